// Report templates: parse any bytes strictly, and lay out and paint what
// parses over a small sample of every data set the program offers, so a
// hostile template can neither crash the renderer nor make it run away.
#include <QGuiApplication>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/report/JsonDataSet.h"
#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "platform/report/ReportTemplate.h"

namespace {

const char* kSample = R"({"variables": {"cliente": "Pista", "descrizione": "\"Tempi del: 25/12/2018\""},
 "dataSets": {
  "nome": [{"transp": "12", "nome": "Rossi", "tmeglio": "0:44.210", "meglio": "no", "giri": 2}],
  "giri": [{"ngiro": 1, "data": {"dateTime": 43459.5}, "flmeglio": true, "tgiro": "0:44.210"},
           {"ngiro": 2, "data": {"dateTime": 43459.6}, "flmeglio": false, "tgiro": "cut", "interm1": ""}],
  "giriPIT": [{"pitout": "10:05:00", "pitin": "-", "parz": "-", "totale": "-", "totsec": "-"}],
  "migliori": [{"transp": "12", "data": {"dateTime": 43459.5}, "nome": "Rossi", "tMeglio": "0:44.210"}],
  "gara": [{"transp": 12, "nGiro": 3, "tTotale": {"dateTime": 0.001}, "best": {"dateTime": 0.99999998}}],
  "nomiOggi": [{"transp": 12, "cognome": "Rossi", "totale": 2}]}})";

QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "fuzz_report_template";
  static char* argv[] = {name, nullptr};
  static const bool offscreen = qputenv("QT_QPA_PLATFORM", "offscreen");
  (void)offscreen;
  static QGuiApplication app(argc, argv);
  return app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App();
  static report::TJsonReportData sample = [] {
    report::TJsonReportData d;
    std::string error;
    report::ParseReportData(kSample, d, error);
    return d;
  }();
  const report::TTemplateResult t = report::ParseReportTemplate(std::string(reinterpret_cast<const char*>(data), size), "");
  if (!t.value) return 0;
  const report::TPrepareResult r = report::PrepareReport(*t.value, sample.Sources());
  if (!r.value) return 0;
  // A few pages at a coarse resolution: painting is what is under test, not the pixels.
  for (size_t i = 0; i < r.value->pages.size() && i < 3; ++i) report::RenderPageImage(r.value->pages[i], 12);
  return 0;
}
