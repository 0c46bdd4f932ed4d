// Serial port over termios; see SerialPort.h. Invariants: `fd_` is -1 or an
// open, flock-ed, exclusive character device whose termios is raw with VMIN 0
// and VTIME 0, so reads never wait. A hang-up or error (an unplugged adapter,
// a closed pty master) reads as "nothing queued", and WaitReadable then still
// waits out its time-out, so a reader loop never spins.
#include "platform/SettingKeys.h"
#include "platform/SerialPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>

#include "platform/FdWait.h"
#include "platform/SerialBaud.h"

namespace platform {
namespace {

struct BaudEntry {
  int baud;
  speed_t code;  // B0 where only termios2 can set it
};

constexpr BaudEntry kBauds[] = {
    {110, B110},       {300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},
    {4800, B4800},     {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600},
    {115200, B115200}, {128000, B0},  {256000, B0},
};

const BaudEntry& BaudFor(int baud) {
  for (const auto& b : kBauds)
    if (b.baud == baud) return b;
  return kBauds[6];  // 9600
}

tcflag_t SizeFor(int dataBits) {
  switch (dataBits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;  // 4 (no termios size) and anything else
  }
}

void SetModemLine(int fd, int line, bool on) {
  // Failure is expected on devices without modem lines (ptys) and harmless.
  (void)ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line);
}

// Name order with the trailing number read as a number: ttyUSB2 before ttyUSB10.
bool DeviceNameLess(const std::string& a, const std::string& b) {
  const auto split = [](const std::string& name) {
    const size_t digits = name.find_last_not_of("0123456789") + 1;
    const std::string number = name.substr(digits);
    return std::pair{name.substr(0, digits), number.size() >= 1 && number.size() <= 9 ? std::stoi(number) : 0};
  };
  return split(a) < split(b);
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

SerialPort::SerialPort(const SettingsSource* settings) : settings_(settings) {}

SerialPort::~SerialPort() {
  Close();
}

std::string SerialPort::DevicePathFor(const PortRef& portRef, const SettingsSource* settings) {
  if (portRef.IsPath()) return portRef.path;
  if (portRef.number <= 0) return {};
  const std::string def = "/dev/ttyS" + std::to_string(portRef.number - 1);
  if (!settings) return def;
  std::string path = settings->GetString(ComDeviceKey(portRef.number), def);
  return path.empty() ? def : path;
}

int SerialPort::Open(const PortRef& portRef, const SerialSettings& settings) {
  Close();
  if (portRef.IsNone()) return kOk;
  const std::string path = DevicePathFor(portRef, settings_);
  if (path.empty()) return kCannotOpen;
  // O_NOCTTY: a line hang-up must never send SIGHUP to the program.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return kCannotOpen;
  struct stat st {};
  termios t{};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || tcgetattr(fd, &t) != 0) {
    close(fd);
    return kNotSerial;
  }
  // TIOCEXCL keeps other users out but not root; the lock keeps out every
  // other open of this program, root or not.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kCannotOpen;
  }
  (void)ioctl(fd, TIOCEXCL);
  fd_ = fd;
  path_ = path;

  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  (void)tcsetattr(fd_, TCSANOW, &t);
  Apply(settings);
  // Opening raises DTR and RTS; no flow control uses them, so both start low.
  // The reader pulses RTS itself.
  SetModemLine(fd_, TIOCM_DTR, false);
  SetRts(false);
  return kOk;
}

void SerialPort::Close() {
  if (fd_ < 0) return;
  // The exclusive flag lives on the tty, not on this descriptor: clear it so
  // the next open by a non-root user is not refused.
  (void)ioctl(fd_, TIOCNXCL);
  close(fd_);  // releases the flock too
  fd_ = -1;
  path_.clear();
}

SerialSettings SerialPort::Normalise(const SerialSettings& s) {
  SerialSettings n;
  n.baud = BaudFor(s.baud).baud;
  n.dataBits = (s.dataBits >= 5 && s.dataBits <= 8) ? s.dataBits : 8;  // 4: no such size here
  n.parity = (s.parity == 'o' || s.parity == 'O')   ? 'O'
             : (s.parity == 'e' || s.parity == 'E') ? 'E'
                                                    : 'N';
  // One and a half becomes two: with 8 data bits the serial driver refuses
  // 1.5 and keeps its previous setting, two for every reader that asks for it.
  n.stopBits = (s.stopBits == 2 || s.stopBits == 15) ? 2 : 1;
  return n;
}

void SerialPort::EncodeLine(const SerialSettings& settings, termios& t) {
  const SerialSettings s = Normalise(settings);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
  t.c_cflag |= SizeFor(s.dataBits);
  if (s.parity == 'O') t.c_cflag |= PARENB | PARODD;
  if (s.parity == 'E') t.c_cflag |= PARENB;
  if (s.stopBits == 2) t.c_cflag |= CSTOPB;
}

SerialSettings SerialPort::DecodeLine(const termios& t, int baud) {
  SerialSettings s;
  s.baud = baud;
  switch (t.c_cflag & CSIZE) {
    case CS5:
      s.dataBits = 5;
      break;
    case CS6:
      s.dataBits = 6;
      break;
    case CS7:
      s.dataBits = 7;
      break;
    default:
      s.dataBits = 8;
      break;
  }
  s.parity = !(t.c_cflag & PARENB) ? 'N' : (t.c_cflag & PARODD) ? 'O' : 'E';
  s.stopBits = (t.c_cflag & CSTOPB) ? 2 : 1;
  return s;
}

bool SerialPort::Apply(const SerialSettings& s) {
  if (fd_ < 0) return false;
  termios old{};
  if (tcgetattr(fd_, &old) != 0) return false;
  const int oldBaud = serial_baud::ReadBaud(fd_);
  termios t = old;
  EncodeLine(s, t);
  const BaudEntry& baud = BaudFor(s.baud);
  if (baud.code != B0) {
    cfsetispeed(&t, baud.code);
    cfsetospeed(&t, baud.code);
  }
  bool ok = tcsetattr(fd_, TCSANOW, &t) == 0;
  if (ok && baud.code == B0) ok = serial_baud::SetAnyBaud(fd_, baud.baud);
  if (!ok) {
    (void)tcsetattr(fd_, TCSANOW, &old);
    if (oldBaud > 0) (void)serial_baud::SetAnyBaud(fd_, oldBaud);
  }
  return ok;
}

SerialSettings SerialPort::Current() const {
  termios t{};
  if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return SerialSettings{};
  return DecodeLine(t, serial_baud::ReadBaud(fd_));
}

size_t SerialPort::Queued() const {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

size_t SerialPort::Read(void* buffer, size_t size) {
  if (fd_ < 0 || size == 0) return 0;
  for (;;) {
    ssize_t n = read(fd_, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    return 0;  // nothing queued, hang-up (EIO) or error
  }
}

bool SerialPort::Write(const void* data, size_t size) {
  return WriteFully(fd_, data, size, 1000);
}

void SerialPort::Purge() {
  if (fd_ >= 0) (void)tcflush(fd_, TCIFLUSH);
}

void SerialPort::SetRts(bool on) {
  if (fd_ >= 0) SetModemLine(fd_, TIOCM_RTS, on);
}

bool SerialPort::WaitReadable(std::initializer_list<int> wakeFds, uint32_t timeoutMs) const {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  bool portDead = fd_ < 0;
  for (;;) {
    pollfd fds[4];
    nfds_t n = 0;
    if (!portDead) fds[n++] = {fd_, POLLIN, 0};
    const nfds_t wakeAt = n;
    for (int fd : wakeFds)
      if (fd >= 0 && n < 4) fds[n++] = {fd, POLLIN, 0};
    if (PollUntil(n ? fds : nullptr, n, deadline) <= 0) return false;
    for (nfds_t i = wakeAt; i < n; ++i)
      if (fds[i].revents & POLLIN) return !portDead && Queued() > 0;
    if (!portDead && fds[0].revents) {
      if (Queued() > 0) return true;
      // Hang-up, error, or readable with nothing to read: keep waiting on
      // the wake-up alone until the time-out, so the caller's loop keeps its
      // idle rate instead of spinning.
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) portDead = true;
    }
  }
}

DeviceExists SystemDeviceExists() {
  return [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  };
}

int FreePortNumber(const SettingsSource* settings, const DeviceExists& exists, int from) {
  for (int n = std::max(from, 1); n <= kMaxPortNumber; ++n) {
    if (settings && settings->Get(ComDeviceKey(n)).has_value()) continue;
    if (exists("/dev/ttyS" + std::to_string(n - 1))) continue;
    return n;
  }
  return 0;
}

std::vector<SerialPortInfo> EnumerateSerialPorts(const SettingsSource* settings, const std::string& sysRoot,
                                                 const std::string& devRoot, const DeviceExists& exists) {
  // The numbers the settings map explicitly, by device path.
  std::map<std::string, int> mapped;
  if (settings) {
    for (int n = 255; n >= 1; --n) {
      auto v = settings->Get(ComDeviceKey(n));
      if (v && !v->empty()) mapped[*v] = n;  // the lowest number wins
    }
  }
  std::vector<SerialPortInfo> out;
  std::vector<std::pair<std::string, SerialPortInfo>> unnumbered;  // by device name
  DIR* dir = opendir(sysRoot.c_str());
  if (!dir) return out;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string base = sysRoot + "/" + name;
    struct stat st {};
    if (lstat((base + "/device").c_str(), &st) != 0) continue;  // virtual terminal, no hardware
    char driver[512];
    ssize_t len = readlink((base + "/device/driver").c_str(), driver, sizeof driver - 1);
    if (len > 0) {
      std::string drv(driver, static_cast<size_t>(len));
      drv = drv.substr(drv.find_last_of('/') + 1);
      // The legacy UART driver registers ports that have no chip behind them.
      if (drv == "serial8250" && ReadLine(base + "/type") == "0") continue;
    }
    const std::string path = devRoot + "/" + name;
    int number = 0;
    if (auto it = mapped.find(path); it != mapped.end()) {
      number = it->second;
    } else if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
               std::all_of(name.begin() + 4, name.end(),
                           [](char c) { return c >= '0' && c <= '9'; }) &&
               name.size() < 9) {
      int k = std::stoi(name.substr(4));
      // Only when that number still names this device (not remapped elsewhere).
      if (SerialPort::DevicePathFor(PortRef::Number(k + 1), settings) == path) number = k + 1;
    }
    std::string product;
    for (const char* rel : {"/device/product", "/device/../product", "/device/../../product"}) {
      product = ReadLine(base + rel);
      if (!product.empty()) break;
    }
    if (number == 0)
      unnumbered.push_back({name, {0, path, product}});
    else
      out.push_back({number, path, product});
  }
  closedir(dir);
  std::sort(unnumbered.begin(), unnumbered.end(),
            [](const auto& a, const auto& b) { return DeviceNameLess(a.first, b.first); });
  const auto listed = [&out](int n) {
    return std::any_of(out.begin(), out.end(), [n](const SerialPortInfo& p) { return p.number == n; });
  };
  int from = 1;
  for (auto& [name, port] : unnumbered) {
    int n = FreePortNumber(settings, exists, from);
    while (n != 0 && listed(n)) n = FreePortNumber(settings, exists, n + 1);
    if (n == 0) break;  // every number is taken
    port.number = n;
    out.push_back(port);
    from = n + 1;
  }
  std::sort(out.begin(), out.end(),
            [](const SerialPortInfo& a, const SerialPortInfo& b) { return a.number < b.number; });
  return out;
}

}  // namespace platform
