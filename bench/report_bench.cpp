// The lap sheet rendered to PDF with 300 and with 3000 lap rows in one run:
// preparation and painting must grow with the rows, no faster, so the time
// ratio stays near 10 (at most 12). Prints both times and the ratio.
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/report/JsonDataSet.h"
#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "platform/report/ReportTemplate.h"

namespace {

// Builds the rows the report repeats over. Laps are 45 seconds apart, written as fractions of a
// day, so 3000 of them span about 1.56 days. One row alone carries the flmeglio flag: integer
// division picks row 150 of 300. The tgiro decimals run from 100 to 999, keeping every text the
// same length.
std::unique_ptr<report::JsonDataSet> Laps(int count) {
  std::vector<report::JsonDataSet::Row> rows;
  for (int i = 1; i <= count; ++i)
    rows.push_back({{"ngiro", int64_t{i}},
                    {"data", report::TDateTimeValue{43459.4 + i / 86400.0 * 45}},
                    {"flmeglio", i == count / 2},
                    {"tgiro", "0:44." + std::to_string(100 + i % 900)},
                    {"interm1", "15.200"},
                    {"interm2", "30.100"},
                    {"interm3", ""}});
  return std::make_unique<report::JsonDataSet>(std::move(rows));
}

double RenderSeconds(const report::TReportTemplate& tpl, int laps, const QString& out) {
  auto giri = Laps(laps);
  report::JsonDataSet nome({{{"transp", "1234567"}, {"nome", "Rossi Mario"}, {"giri", int64_t{laps}}}});
  report::TReportSources sources;
  // The sources take plain pointers, so both data sets are locals that live until this function
  // returns.
  sources.dataSets = {{"nome", &nome}, {"giri", giri.get()}};
  sources.variables = {{"cliente", "Pista"}, {"descrizione", "\"Tempi del: 25/12/2018\""}};
  // The rows are built before the clock starts; only preparation and the PDF writing are timed.
  const auto start = std::chrono::steady_clock::now();
  const report::TPrepareResult r = report::PrepareReport(tpl, sources);
  // WriteReportPdf returns an empty text on success, so a non-empty one counts as failure.
  if (!r.value || !report::WriteReportPdf(*r.value, out.toStdString(), "bench").empty()) {
    std::fprintf(stderr, "render failed: %s\n", r.error.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QGuiApplication is constructed, which picks its platform plugin then;
  // offscreen needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const report::TTemplateResult tpl = report::LoadReportTemplate(KORVEX_SOURCE_DIR "/ui/reports/Rgiri.fr3");
  if (!tpl.value) {
    std::fprintf(stderr, "%s\n", tpl.error.Text().c_str());
    return 1;
  }
  QTemporaryDir dir;
  // The result is dropped: first-use costs would otherwise swell the 300-row time and flatter the
  // ratio.
  RenderSeconds(*tpl.value, 30, dir.filePath("warm.pdf"));  // fonts and caches
  const double small = RenderSeconds(*tpl.value, 300, dir.filePath("300.pdf"));
  const double large = RenderSeconds(*tpl.value, 3000, dir.filePath("3000.pdf"));
  std::printf("lap sheet  300 rows: %.3f s  (%lld bytes)\n", small, static_cast<long long>(QFile(dir.filePath("300.pdf")).size()));
  std::printf("lap sheet 3000 rows: %.3f s  (%lld bytes)\n", large, static_cast<long long>(QFile(dir.filePath("3000.pdf")).size()));
  std::printf("ratio 3000/300: %.2f (at most 12)\n", large / small);
  return 0;
}
