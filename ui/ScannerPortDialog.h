// The scanner port's configuration: a dialog listing the machine's serial
// ports (number, device, product) with the scanner's fixed line settings shown
// read-only, which returns a listed port (its number and device) or a number
// or device path typed in; and the mapping of a device path to a port number.
//
// Invariants: a device path maps to the number that already names it (its
// comDevice<n> setting or the default /dev/ttyS<n-1>), else to the number
// the port list gave it while that one is still free, else to the lowest free
// one (platform::FreePortNumber), written as comDevice<n>; 0 when no number
// is free (nothing written).
#pragma once

#include <QDialog>
#include <optional>
#include <string>

#include "platform/SerialPort.h"
#include "platform/settings/SettingsStore.h"

class QComboBox;

namespace ui {

using platform::DeviceExists;
using platform::kMaxPortNumber;
using platform::SystemDeviceExists;

// A port chosen: a number, a device path typed in (number 0), or a listed
// port with both.
struct TScannerChoice {
  int number = 0;
  std::string path;
};

// The number that names `path`, as described above (`listed`: the number
// the port list gave it, 0 for a path typed in); 0 when none is free.
int PortNumberForDevice(const std::string& path, platform::SettingsStore& settings, const DeviceExists& exists,
                        int listed = 0);

class TScannerPortDialog : public QDialog {
 public:
  TScannerPortDialog(const platform::SettingsSource& settings, int current, const std::string& sysRoot,
                     const DeviceExists& exists, QWidget* parent = nullptr);
  // The entry chosen or the text typed (after exec() returned Accepted).
  std::optional<TScannerChoice> Choice() const;

 private:
  QComboBox* ports_;
};

}  // namespace ui
