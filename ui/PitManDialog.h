// The pit-time dialog (TDLG_pitMan): a time field set to the wall clock's now
// each time it is shown; its result is the date of showing with the time the
// operator chose, to the second.
#pragma once

#include <QDialog>
#include <cstdint>

class QTimeEdit;

namespace ui {

class TDLG_pitMan : public QDialog {
 public:
  explicit TDLG_pitMan(QWidget* parent = nullptr);

  // Local milliseconds since 30 December 1899: the day of showing plus the
  // chosen time.
  int64_t ChosenMs() const;
  QTimeEdit* DTP_orario() const { return time_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QTimeEdit* time_;
  int64_t shownDayMs_ = 0;
};

}  // namespace ui
