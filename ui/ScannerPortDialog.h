// The scanner port's configuration: a dialog listing the machine's serial
// ports (number, device, product) with the scanner's fixed line settings shown
// read-only, which returns a port number or a device path typed in; and the
// mapping of a device path to a port number.
//
// Invariants: a device path maps to the number that already names it (its
// comDevice<n> setting or the default /dev/ttyS<n-1>), else to the lowest
// n <= 255 that no comDevice setting and no /dev/ttyS device uses, written as
// comDevice<n>; 0 when no number is free (nothing written).
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "platform/settings/SettingsStore.h"

class QComboBox;

namespace ui {

inline constexpr int kMaxPortNumber = 255;

// A port chosen: a number, or a device path when `path` is not empty.
struct TScannerChoice {
  int number = 0;
  std::string path;
};

// Whether a device file exists (tests give a fake).
using DeviceExists = std::function<bool(const std::string& path)>;
DeviceExists SystemDeviceExists();

// The number that names `path`, as described above; 0 when none is free.
int PortNumberForDevice(const std::string& path, platform::SettingsStore& settings,
                        const DeviceExists& exists);

class TScannerPortDialog : public QDialog {
 public:
  TScannerPortDialog(const platform::SettingsSource& settings, int current, const std::string& sysRoot,
                     QWidget* parent = nullptr);
  // The entry chosen or the text typed (after exec() returned Accepted).
  std::optional<TScannerChoice> Choice() const;

 private:
  QComboBox* ports_;
};

}  // namespace ui
