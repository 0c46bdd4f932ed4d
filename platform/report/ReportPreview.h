// The preview window: a modal dialog over the prepared pages with page
// navigation, zoom, Print and Close. It reports whether the user printed, and
// whether the printer took the job, which the platform's own preview dialog
// cannot tell.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

#include "platform/report/PreparedReport.h"

class QLabel;

namespace report {

struct TPreviewOutcome {
  bool printed = false;  // Print pressed and the printer took the job
  std::string error;     // Print pressed and the print failed
};

class TReportPreview : public QDialog {
 public:
  // `print` returns "" when the printer took the job, else the failure.
  TReportPreview(const TPreparedReport& report, const std::string& title, std::function<std::string()> print,
                 QWidget* parent = nullptr);
  void Print();
  void ShowPage(int index);
  int PageIndex() const { return page_; }
  void Zoom(double factor);
  const TPreviewOutcome& Outcome() const { return outcome_; }

 private:
  void Render();
  const TPreparedReport& report_;
  std::function<std::string()> print_;
  QLabel* pageView_ = nullptr;
  QLabel* pageNumber_ = nullptr;
  int page_ = 0;
  double zoom_ = 1.0;
  TPreviewOutcome outcome_;
};

// Shows the preview modally and returns what the user did.
TPreviewOutcome ShowReportPreview(const TPreparedReport& report, const std::string& title,
                                  std::function<std::string()> print, QWidget* parent = nullptr);

}  // namespace report
