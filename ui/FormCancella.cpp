// See FormCancella.h. One guarded block asks and deletes; a failure there is
// reported and the dialog still closes with 6, since rows may already be gone
// and the best laps must be rebuilt.
#include "ui/FormCancella.h"

#include <QDateEdit>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "dbengine/components/datalayer/DataSet.h"
#include "platform/DateTime.h"
#include "platform/WallClock.h"
#include "ui/TextFormat.h"

namespace ui {
namespace {

// Day zero of the day numbers used here. Counted from it, 1 January 1900 is day 2, and DateValue
// hands that number to the deletion.
const QDate kDateEpoch(1899, 12, 30);
constexpr int64_t kMsPerDay = 86400000;

QDate Today() {
  const int64_t ms = platform::LocalNowMs();
  // Rounds down, where plain integer division would round towards zero. One millisecond before the
  // epoch gives -((1 + 86399999) / 86400000) = -1, the day before, while 0 ms gives day 0.
  return kDateEpoch.addDays(ms >= 0 ? ms / kMsPerDay : -((-ms + kMsPerDay - 1) / kMsPerDay));
}

double DateValue(const QDate& day) { return static_cast<double>(kDateEpoch.daysTo(day)); }

const char kDeletionFailed[] = "Errore durante la cancellazione!";

}  // namespace

// The formatter takes milliseconds since the epoch, so the day count is scaled up. Both factors
// are 64-bit: day 45000 becomes 3888000000000, which a 32-bit product could not hold.
QString DeletionQuestionDate(const QDate& day) {
  return FormatDateTime("dd/mm/yyyy ?", kDateEpoch.daysTo(day) * kMsPerDay);
}

TFormCancella::TFormCancella(laps::LapData& data, platform::UserNotifier& prompts, QWidget* parent)
    : QDialog(parent), data_(data), prompts_(prompts) {
  setWindowTitle("Cancellazione giri");
  LMDCalendarEdit1 = new QDateEdit(this);
  LMDCalendarEdit1->setCalendarPopup(true);
  LMDCalendarEdit1->setDisplayFormat("dd/MM/yyyy");
  QFont bold = LMDCalendarEdit1->font();
  bold.setBold(true);
  LMDCalendarEdit1->setFont(bold);
  LMDButton1 = new QPushButton("Canc. fino al...", this);
  LMDButton2 = new QPushButton("Canc. solo il...", this);
  // In a dialog, push buttons are auto-default unless told otherwise, and Enter in the date field
  // would then press one of them and start a deletion.
  LMDButton1->setAutoDefault(false);
  LMDButton2->setAutoDefault(false);
  progress = new QProgressBar(this);
  progress->setRange(0, 100);
  QSizePolicy keepRoom = progress->sizePolicy();
  keepRoom.setRetainSizeWhenHidden(true);  // the dialog's layout stays as it is
  progress->setSizePolicy(keepRoom);
  connect(LMDButton1, &QPushButton::clicked, this, [this] { LMDButton1Click(LMDButton1); });
  connect(LMDButton2, &QPushButton::clicked, this, [this] { LMDButton2Click(); });
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(LMDButton1);
  buttons->addWidget(LMDButton2);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(LMDCalendarEdit1);
  layout->addLayout(buttons);
  layout->addWidget(progress);
  setFixedSize(sizeHint());
  progress->hide();
}

void TFormCancella::showEvent(QShowEvent* event) {
  FormShow();
  QDialog::showEvent(event);
}

void TFormCancella::FormShow() {
  // Cleared on each showing, so a reused dialog does not report an earlier deletion as its own.
  lapsDeleted = false;
  LMDCalendarEdit1->setDate(Today());
}

// Serves both buttons, with `sender` telling them apart. A refused question also goes on to the
// refresh and the close, and ends with 7 because `lapsDeleted` is still false.
void TFormCancella::LMDButton1Click(QObject* sender) {
  const bool onlyThatDay = sender == LMDButton2;
  // Read once, so the question and the deletion name the same day.
  const QDate day = LMDCalendarEdit1->date();
  try {
    const std::string question =
        std::string(onlyThatDay ? "Cancellare tutti i giri in data " : "Cancellare tutti i giri fino al ") +
        DeletionQuestionDate(day).toStdString();
    if (prompts_.Ask(platform::NoticeKind::Warning, question, platform::TButtons::OkCancel) ==
        platform::TAnswer::Ok)
      DeleteByDate(onlyThatDay, day);
  } catch (const std::exception&) {
    prompts_.Notify(platform::NoticeKind::Error, kDeletionFailed);
  }
  RefreshLapTable();
  done(0);
}

void TFormCancella::DeleteByDate(bool onlyThatDay, const QDate& day) {
  // Set before the first row goes, so a deletion that throws part way still ends the dialog with
  // 6.
  lapsDeleted = true;
  LMDButton1->setEnabled(false);
  LMDButton2->setEnabled(false);
  progress->show();
  progress->setValue(0);
  const laps::TLapDeletionResult result =
      data_.DeleteLapsByDate(onlyThatDay, DateValue(day), [this](int percent) { progress->setValue(percent); });
  progress->hide();
  LMDButton1->setEnabled(true);
  LMDButton2->setEnabled(true);
  // A failure can come back in the result instead of as an exception. It is reported here with the
  // count reached; a thrown one is caught in LMDButton1Click and reported without a count.
  if (!result.failure.empty())
    prompts_.Notify(platform::NoticeKind::Error, std::string(kDeletionFailed) + "\nGiri cancellati prima dell'errore: " +
                                                     std::to_string(result.deleted) + "\n" + result.failure);
}

void TFormCancella::RefreshLapTable() {
  try {
    datalayer::TDataSet& giri = *data_.Source(laps::TLapGrid::kAllLaps);
    // A closed set has no rows to read again, so it is opened instead of refreshed.
    if (giri.Active()) {
      giri.Refresh();
    } else {
      giri.Open();
    }
  } catch (const std::exception& e) {
    // The rows are already deleted; the grid simply shows the old state
    // until the next refresh, so say why and go on closing.
    prompts_.Notify(platform::NoticeKind::Error, e.what());
  }
}

void TFormCancella::done(int /*ignored*/) {
  QDialog::done(lapsDeleted ? kLapsDeleted : kNothingDeleted);
}

}  // namespace ui
