// Runs of one report component; see Report.h for the held template rule.
#include "platform/report/Report.h"

#include <QFileInfo>

#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "platform/report/ReportPreview.h"

namespace report {

// Holds one template and turns it into a printed or previewed report on demand. Run prepares all
// pages from the held template, then either prints them or passes a print callback to the preview,
// and both ways report back one error text. The built-in text is parsed without an image folder;
// when it does not parse, the template stays default-constructed.
TReport::TReport(const std::string& builtIn) {
  TTemplateResult r = ParseReportTemplate(builtIn, "");
  if (r.value) template_ = std::move(*r.value);
}

void TReport::SetVariable(const std::string& name, const std::string& value) {
  for (auto& [n, v] : Variables)
    if (n == name) {
      v = value;
      return;
    }
  Variables.emplace_back(name, value);
}

std::string TReport::LoadFromFile() {
  if (FileName.empty() || !QFileInfo::exists(QString::fromStdString(FileName))) return "";
  TTemplateResult r = LoadReportTemplate(FileName);
  if (!r.value) return r.error.Text();
  template_ = std::move(*r.value);
  return "";
}

std::string TReport::Run(TReportSources sources, bool preview, QWidget* parent) {
  // The hook of this run: a run started while this one's preview is open may
  // set another.
  const std::function<void()> afterPrint = OnAfterPrint;
  // Added to this run's own copy of the sources, so the caller's object stays untouched.
  for (const auto& v : Variables) sources.variables.push_back(v);
  TPrepareResult prepared = PrepareReport(template_, sources);
  if (!prepared.value) return prepared.error;
  const TPreparedReport& pages = *prepared.value;
  // Captures by reference, which works because the preview is modal and returns before these
  // locals go.
  auto print = [&] { return PrintTarget().Print(pages, Printer, Name); };
  std::string error;
  bool printed = false;
  if (preview) {
    const TPreviewOutcome outcome = ShowReportPreview(pages, Name, print, parent);
    error = outcome.error;
    printed = outcome.printed;
  } else {
    error = print();
    printed = error.empty();
  }
  if (printed && afterPrint) afterPrint();
  return error;
}

}  // namespace report
