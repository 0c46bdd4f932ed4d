// One report component: the template it holds, its variables, its job name
// and printer, and the hook that follows a print the printer took.
//
// Invariants:
// - The held template is the one last loaded, at first the built-in copy; a
//   missing file keeps it, a file that fails to parse fails the run and keeps
//   it too.
// - A run prepares every page first, then shows the preview or prints;
//   `OnAfterPrint` fires once per run, only when the printer took the job
//   (also from the preview's Print), never on Close or a failure.
// - Variable values are texts and are drawn as texts (see VariableText).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/report/ReportTemplate.h"
#include "platform/report/ReportValue.h"

class QWidget;

namespace report {

class TReport {
 public:
  // `builtIn`: the template text held until a file is loaded.
  explicit TReport(const std::string& builtIn);

  std::string FileName;
  std::string Name;     // the print job's name
  std::string Printer;  // "" is the default printer
  std::function<void()> OnAfterPrint;
  std::vector<std::pair<std::string, std::string>> Variables;

  void SetVariable(const std::string& name, const std::string& value);
  // Loads `FileName` when the file exists: "" when loaded or missing, else
  // the parse failure (the held template stays).
  std::string LoadFromFile();
  const TReportTemplate& Template() const { return template_; }

  // Prepares with `sources` and this report's variables, then previews or
  // prints. "" on success (a preview closed without printing included), else
  // the failure.
  std::string Run(TReportSources sources, bool preview, QWidget* parent = nullptr);

 private:
  TReportTemplate template_;
};

}  // namespace report
