// See ScannerPortDialog.h. Only the port is chosen here: the scanner's line
// settings are fixed, so they are shown and not editable.
#include "ui/ScannerPortDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "decoders/Decoder.h"
#include "platform/SerialPort.h"
#include "platform/SettingKeys.h"
#include "platform/TextEncoding.h"

namespace ui {

namespace {

// Lets the user choose a serial port and maps a device path to a port number. The constructor
// fills an editable list whose items carry the number under Qt::UserRole and the path under this
// next role; Choice reads them back or parses typed text. PortNumberForDevice works without the
// dialog and may write a setting.
constexpr int kPathRole = Qt::UserRole + 1;

}  // namespace

int PortNumberForDevice(const std::string& path, platform::SettingsStore& settings, const DeviceExists& exists,
                        int listed) {
  // Looked up first, so a path that already has a number keeps it, the lowest if several match,
  // and nothing is written.
  for (int n = 1; n <= kMaxPortNumber; ++n)
    if (platform::SerialPort::DevicePathFor(platform::PortRef::Number(n), &settings) == path) return n;
  // The listed number counts as free only if the search, given that number, returns the same one.
  const bool listedFree = listed > 0 && platform::FreePortNumber(&settings, exists, listed) == listed;
  const int n = listedFree ? listed : platform::FreePortNumber(&settings, exists);
  if (n == 0) return 0;
  // 0 also reports a failed write, not just that no number was free.
  return settings.SetString(platform::ComDeviceKey(n), path) ? n : 0;
}

TScannerPortDialog::TScannerPortDialog(const platform::SettingsSource& settings, int current,
                                       const std::string& sysRoot, const DeviceExists& exists, QWidget* parent)
    : QDialog(parent) {
  setWindowTitle("COM");
  ports_ = new QComboBox(this);
  ports_->setEditable(true);
  ports_->setInsertPolicy(QComboBox::NoInsert);
  decoders::TStringList list;
  decoders::ListSerialPorts(list, &settings, sysRoot, "/dev", exists);
  for (const std::string& entry : list) {
    const decoders::TPortEntry port = decoders::ParsePortEntry(entry);
    const size_t semicolon = entry.find(';');
    const std::string name = semicolon == std::string::npos ? entry : entry.substr(semicolon + 1);
    ports_->addItem(QString::fromStdString(std::to_string(port.number) + " - " + platform::Cp1252ToUtf8(name)),
                    port.number);
    ports_->setItemData(ports_->count() - 1, QString::fromStdString(port.path), kPathRole);
    if (port.number == current) ports_->setCurrentIndex(ports_->count() - 1);
  }
  // A current port missing from the list is shown as a bare number; 0 or less leaves the field
  // empty.
  if (ports_->findData(current) < 0) ports_->setEditText(current > 0 ? QString::number(current) : QString());
  auto* line = new QLabel("9600, 8, N, 1", this);
  line->setEnabled(false);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(ports_);
  layout->addWidget(line);
  layout->addWidget(buttons);
}

std::optional<TScannerChoice> TScannerPortDialog::Choice() const {
  const QString text = ports_->currentText().trimmed();
  const int index = ports_->currentIndex();
  // Typing can leave the old index selected, so the item counts only while its text still matches.
  // With port 7 unlisted, the field shows "7" and falls through to the number below.
  if (index >= 0 && text == ports_->itemText(index))
    return TScannerChoice{ports_->itemData(index).toInt(), ports_->itemData(index, kPathRole).toString().toStdString()};
  if (text.startsWith('/')) return TScannerChoice{0, text.toStdString()};
  bool ok = false;
  const int number = text.toInt(&ok);
  // Empty text fails the conversion and gives no choice, while "0" is accepted.
  if (ok && number >= 0 && number <= kMaxPortNumber) return TScannerChoice{number, {}};
  return std::nullopt;
}

}  // namespace ui
