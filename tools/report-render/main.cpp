// report-render --template FILE --data FILE --out FILE.pdf
// Renders a report template with a JSON file of data sets and variables (the
// form of the built-in sample data) into a PDF, with the program's own
// formats. Runs on Qt's offscreen platform: no display is needed. Exit 0 on
// success, 1 when the template, the data or the output fails, 2 on a usage
// error.
#include <QFile>
#include <QGuiApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/report/JsonDataSet.h"
#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "ui/ReportFormat.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: report-render --template FILE --data FILE --out FILE.pdf\n");
  return 2;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "report-render: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string templatePath, dataPath, outPath;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--template") && hasValue) templatePath = argv[++i];
    else if (!std::strcmp(argv[i], "--data") && hasValue) dataPath = argv[++i];
    else if (!std::strcmp(argv[i], "--out") && hasValue) outPath = argv[++i];
    else return Usage();
  }
  if (templatePath.empty() || dataPath.empty() || outPath.empty()) return Usage();
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);

  const report::TTemplateResult tpl = report::LoadReportTemplate(templatePath);
  if (!tpl.value) return Fail(tpl.error.Text());
  QFile dataFile(QString::fromStdString(dataPath));
  if (!dataFile.open(QIODevice::ReadOnly)) return Fail(dataPath + ": cannot be read");
  report::TJsonReportData data;
  std::string error;
  if (!report::ParseReportData(dataFile.readAll().toStdString(), data, error)) return Fail(dataPath + ": " + error);
  const report::TPrepareResult prepared = report::PrepareReport(*tpl.value, data.Sources(ui::ProgramReportFormat));
  if (!prepared.value) return Fail(prepared.error);
  error = report::WriteReportPdf(*prepared.value, outPath, templatePath);
  return error.empty() ? 0 : Fail(error);
}
