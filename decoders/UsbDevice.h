// The USB link of an AMBrc decoder: a character device named by the setting
// "usbDecoder" (device paths separated by ';'). Device index i is the i-th
// listed path that exists and is a character device; no path is ever guessed,
// since a guessed tty could be another device (a scanner, say).
//
// Invariants: the device is opened only when it is a character device,
// read-write, non-blocking, exclusive (flock, plus TIOCEXCL on a tty), with
// O_NOCTTY | O_CLOEXEC and never O_CREAT, so a wrong setting cannot create or
// truncate a file or take a controlling terminal. A tty is switched to raw
// 9600 8N2; any other character device is used as it is. All state is per
// instance. A hang-up (EOF, EIO, ENODEV, POLLHUP) reads as nothing, and the
// waits then last their whole period: never a busy loop. The reader thread
// alone reads and waits; writes may come from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SettingKeys.h"
#include "platform/SettingsSource.h"

namespace decoders {

class TUsbDevice {
 public:
  static constexpr const char* kSetting = platform::kUsbDecoderKey;

  TUsbDevice() = default;
  ~TUsbDevice() { Close(); }
  TUsbDevice(const TUsbDevice&) = delete;
  TUsbDevice& operator=(const TUsbDevice&) = delete;

  // The path of device `index` (see above); empty when there is none.
  static std::string DevicePathFor(const platform::SettingsSource* settings, int index);

  // Opens `path` as described above; false (nothing open) when it is missing,
  // no character device, or already in use.
  bool Open(const std::string& path);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool HungUp() const { return hungUp_; }

  // Reads what is there without waiting; 0 when nothing (or hung up).
  size_t Read(void* buffer, size_t size);
  // Writes all bytes, waiting at most about a second for room; false on error.
  bool Write(const void* data, size_t size);
  // Waits up to `timeoutMs` for input or for `wakeFd` (-1: none) to become
  // readable; true when input came.
  bool WaitReadable(int wakeFd, uint32_t timeoutMs);

 private:
  int fd_ = -1;
  bool hungUp_ = false;            // EIO, ENODEV or POLLHUP seen
  bool pollSaidReadable_ = false;  // the last wait reported input
  bool idleNext_ = false;          // ... and the read found none: idle once
};

}  // namespace decoders
