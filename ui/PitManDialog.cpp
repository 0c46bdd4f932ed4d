// TDLG_pitMan; see PitManDialog.h. Its texts are the same in every language.
#include "ui/PitManDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QPushButton>
#include <QTimeEdit>
#include <QVBoxLayout>

#include "platform/WallClock.h"

namespace ui {
namespace {
// Asks for a time of day and joins it to the date on which the dialog was shown. showEvent splits
// the wall clock into midnight, kept in shownDayMs_, and a time of day, put in the field; ChosenMs
// adds the two again, so it has a meaningful date only after a showing.
constexpr int64_t kMsPerDay = 86400000;
}

TDLG_pitMan::TDLG_pitMan(QWidget* parent) : QDialog(parent) {
  setObjectName("DLG_pitMan");
  setWindowTitle("Inserimento orario Pit");
  resize(384, 179);
  time_ = new QTimeEdit(this);
  time_->setObjectName("DTP_orario");
  time_->setDisplayFormat("HH:mm:ss");
  auto* form = new QFormLayout;
  form->addRow("Orario", time_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton("OK", QDialogButtonBox::AcceptRole)->setDefault(true);
  buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(buttons);
}

void TDLG_pitMan::showEvent(QShowEvent* event) {
  const int64_t now = platform::LocalNowMs();
  int64_t ofDay = now % kMsPerDay;
  // The remainder of a negative number is negative in C++: -1 becomes 86399999, the last
  // millisecond of the day before.
  if (ofDay < 0) ofDay += kMsPerDay;
  shownDayMs_ = now - ofDay;
  // Cuts to whole seconds: 45296789 becomes 45296000, shown as 12:34:56.
  time_->setTime(QTime::fromMSecsSinceStartOfDay(static_cast<int>(ofDay / 1000 * 1000)));
  QDialog::showEvent(event);
}

int64_t TDLG_pitMan::ChosenMs() const {
  return shownDayMs_ + int64_t(time_->time().msecsSinceStartOfDay()) / 1000 * 1000;
}

}  // namespace ui
