// Serial ports over termios. A port is named by a number n (the device in
// setting "comDevice<n>", default /dev/ttyS<n-1>) or by a device path. The
// port is opened non-blocking, without becoming the controlling terminal, and
// exclusively (TIOCEXCL plus flock, since root ignores TIOCEXCL). Reads never
// wait; `WaitReadable` bounds every wait so reader loops keep their period.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/SettingsSource.h"

struct termios;

namespace platform {

// A port as the settings name it: a number, or a path when `path` is not empty.
struct PortRef {
  int number = 0;
  std::string path;

  static PortRef Number(int n) { return PortRef{n, {}}; }
  static PortRef Path(std::string p) { return PortRef{0, std::move(p)}; }
  bool IsPath() const { return !path.empty(); }
  bool IsNone() const { return path.empty() && number == 0; }
  // The number, or the path where a text shows the port ("Com: %s").
  std::string Text() const { return IsPath() ? path : std::to_string(number); }
};

// Line settings as the readers ask for them. `parity` is 'o'/'O' odd,
// 'e'/'E' even, anything else none; `stopBits` 1, 2 or 15 (one and a half).
struct SerialSettings {
  int baud = 9600;
  char parity = 'N';
  int dataBits = 8;
  int stopBits = 1;
};

class SerialPort {
 public:
  // Open results, the readers' error codes.
  static constexpr int kOk = 0;
  static constexpr int kCannotOpen = -2;  // missing, refused, busy, negative number
  static constexpr int kNotSerial = -3;   // not a character device, or no termios

  explicit SerialPort(const SettingsSource* settings = nullptr);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The device path a port names (setting comDevice<n>, else /dev/ttyS<n-1>).
  static std::string DevicePathFor(const PortRef& portRef, const SettingsSource* settings);

  // Opens and applies `settings` (normalised as below), raw, no flow
  // control, DTR and RTS low. Returns kOk, kCannotOpen or kNotSerial; nothing
  // is left open on failure. A port of number 0 names no port: kOk, nothing open.
  int Open(const PortRef& portRef, const SerialSettings& settings);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& DevicePath() const { return path_; }

  // Applies line settings: a baud not in the supported list becomes 9600,
  // data bits other than 5..8 become 8, stop bits 15 become two. A failed
  // apply keeps the previous settings. Returns whether it was applied.
  bool Apply(const SerialSettings& settings);
  // The settings read back from the device. A pty keeps only the speed and
  // the stop bits: it always reports 8 data bits and no parity.
  SerialSettings Current() const;

  // Settings as applied: baud outside the list -> 9600, data bits outside
  // 5..8 -> 8, parity 'N', 'E' or 'O', stop bits 15 -> 2, other than 2 -> 1.
  static SerialSettings Normalise(const SerialSettings& settings);
  // Writes data bits, parity and stop bits (not the speed) into `t`.
  static void EncodeLine(const SerialSettings& settings, ::termios& t);
  // Reads data bits, parity and stop bits back; `baud` is left as given.
  static SerialSettings DecodeLine(const ::termios& t, int baud);

  // Bytes queued for reading; 0 on hang-up or error (never a busy loop).
  size_t Queued() const;
  // Reads up to `size` queued bytes without waiting; returns the count (0 when none).
  size_t Read(void* buffer, size_t size);
  // Writes all bytes (waits for room); false on error.
  bool Write(const void* data, size_t size);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Drops unread input.
  void Purge();
  // Sets or clears RTS; ignored where the device has no modem lines.
  void SetRts(bool on);
  // Waits up to `timeoutMs` for input or for one of `wakeFds` (-1: none) to
  // become readable. True when the port has input.
  bool WaitReadable(std::initializer_list<int> wakeFds, uint32_t timeoutMs) const;
  bool WaitReadable(int wakeFd, uint32_t timeoutMs) const {
    return WaitReadable({wakeFd}, timeoutMs);
  }

 private:
  const SettingsSource* settings_;
  int fd_ = -1;
  std::string path_;
};

inline constexpr int kMaxPortNumber = 255;

// Whether a device file exists (tests give a fake).
using DeviceExists = std::function<bool(const std::string& path)>;
DeviceExists SystemDeviceExists();

// The lowest number from `from` up to kMaxPortNumber that no comDevice<n>
// setting holds and whose default device /dev/ttyS<n-1> does not exist; 0
// when none is left.
int FreePortNumber(const SettingsSource* settings, const DeviceExists& exists, int from = 1);

// One serial port of the machine as the settings dialog lists it.
struct SerialPortInfo {
  int number;           // see EnumerateSerialPorts
  std::string path;     // <devRoot>/<name>
  std::string product;  // sysfs product name, may be empty
};

// Ports with hardware under `sysRoot` (normally /sys/class/tty): devices with
// a "device" link; serial8250 ports of type 0 are skipped. A port's number
// is the n whose comDevice<n> names it, else k+1 for ttyS<k> while that
// number still names it. A port that no number names (a USB adapter, ttyUSB*
// or ttyACM*, as a rule) gets the next free one (FreePortNumber) in name
// order, which nothing writes here: choosing it writes it as comDevice<n>
// (ui/ScannerPortDialog.h). Sorted by number.
std::vector<SerialPortInfo> EnumerateSerialPorts(const SettingsSource* settings,
                                                 const std::string& sysRoot = "/sys/class/tty",
                                                 const std::string& devRoot = "/dev",
                                                 const DeviceExists& exists = SystemDeviceExists());

}  // namespace platform
