// The lap-deletion dialog: deletes the stored rows (laps and pit rows) up to
// and including a chosen day, or of that day only. Italian texts only.
//
// Invariants:
// - The dialog ends with 6 when a deletion ran since it was shown (even one
//   that failed part way) and with 7 otherwise, however it is closed: the
//   buttons, Escape and the close box all end in `done`.
// - The deletion runs in steps (LapData::DeleteLapsByDate), so another copy's
//   timing goes on meanwhile; the progress bar shows each step, and the
//   buttons and user input wait until it ends. A deletion that stops early
//   says how many laps it deleted before the error.
// - After a button the lap table is refreshed (or opened when closed) and the
//   practice lap counts follow the rows that remain.
#pragma once

#include <QDate>
#include <QDialog>
#include <QProgressBar>
#include <QPushButton>

#include "laps/LapData.h"
#include "platform/UserNotifier.h"

class QDateEdit;

namespace ui {

class TFormCancella : public QDialog {
 public:
  static constexpr int kLapsDeleted = 6;  // "yes"
  static constexpr int kNothingDeleted = 7;  // "no"

  TFormCancella(laps::LapData& data, platform::UserNotifier& prompts, QWidget* parent = nullptr);

  // Today (from the wall clock) in the calendar, nothing deleted yet.
  void FormShow();
  // `sender` is LMDButton1 (up to the day) or LMDButton2 (that day only).
  void LMDButton1Click(QObject* sender);
  void LMDButton2Click() { LMDButton1Click(LMDButton2); }
  // Every way out: the result follows `lapsDeleted`.
  void done(int ignored) override;

  bool lapsDeleted = false;
  QDateEdit* LMDCalendarEdit1;
  QPushButton* LMDButton1;
  QPushButton* LMDButton2;
  // The share of the deletion done; shown while one runs.
  QProgressBar* progress;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void DeleteByDate(bool onlyThatDay, const QDate& day);
  void RefreshLapTable();

  laps::LapData& data_;
  platform::UserNotifier& prompts_;
};

// "dd/mm/yyyy ?" of the deletion questions.
QString DeletionQuestionDate(const QDate& day);

}  // namespace ui
