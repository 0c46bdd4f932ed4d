// TUsbDevice; see UsbDevice.h.
#include "decoders/UsbDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace decoders {
namespace {

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

bool IsCharacterDevice(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// Raw 9600 8N2: echo or CR translation would corrupt the protocol; a virtual
// CDC device ignores the speed, a USB-serial bridge needs it.
void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD | CSTOPB;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | PARENB);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  (void)tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

std::string TUsbDevice::DevicePathFor(const platform::SettingsSource* settings, int index) {
  if (!settings || index < 0) return {};
  const std::string list = settings->GetString(kSetting, "");
  int seen = 0;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    const std::string path = Trim(list.substr(start, end - start));
    if (!path.empty() && IsCharacterDevice(path)) {
      if (seen == index) return path;
      ++seen;
    }
    start = end + 1;
  }
  return {};
}

bool TUsbDevice::Open(const std::string& path) {
  Close();
  if (path.empty()) return false;
  // No O_CREAT: a wrong setting must never make or truncate a file.
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return false;
  }
  if (isatty(fd)) {
    (void)ioctl(fd, TIOCEXCL);
    MakeRaw(fd);
  }
  fd_ = fd;
  hungUp_ = pollSaidReadable_ = idleNext_ = false;
  return true;
}

void TUsbDevice::Close() {
  if (fd_ < 0) return;
  if (isatty(fd_)) (void)ioctl(fd_, TIOCNXCL);
  close(fd_);
  fd_ = -1;
}

size_t TUsbDevice::Read(void* buffer, size_t size) {
  if (fd_ < 0 || hungUp_ || size == 0) return 0;
  const bool promised = pollSaidReadable_;
  pollSaidReadable_ = false;
  for (;;) {
    const ssize_t n = read(fd_, buffer, size);
    if (n > 0) return static_cast<size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // EIO and ENODEV: the device is gone until the decoders are re-created.
    if (n < 0 && (errno == EIO || errno == ENODEV)) hungUp_ = true;
    // A raw tty reads 0 when empty, so 0 is "no byte", not the end; but when
    // poll promised data and none came (EOF), the next wait idles.
    if (promised) idleNext_ = true;
    return 0;
  }
}

bool TUsbDevice::Write(const void* data, size_t size) {
  if (fd_ < 0) return false;
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd_, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{fd_, POLLOUT, 0};
    const int r = poll(&pfd, 1, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

bool TUsbDevice::WaitReadable(int wakeFd, uint32_t timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // After a hang-up, or a promise of data that read nothing, only the wake-up
  // may end the wait early: the device is left out of the poll.
  bool watchDevice = fd_ >= 0 && !hungUp_ && !idleNext_;
  idleNext_ = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (watchDevice) fds[n++] = {fd_, POLLIN, 0};
    const nfds_t wakeAt = n;
    if (wakeFd >= 0) fds[n++] = {wakeFd, POLLIN, 0};
    const int r = poll(n ? fds : nullptr, n, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    if (wakeFd >= 0 && (fds[wakeAt].revents & POLLIN)) return false;
    if (watchDevice && (fds[0].revents & POLLIN)) {
      pollSaidReadable_ = true;
      return true;
    }
    if (watchDevice && fds[0].revents) {
      // Hang-up or error without data: from now on only wait out the period.
      hungUp_ = true;
      watchDevice = false;
    }
  }
}

}  // namespace decoders
