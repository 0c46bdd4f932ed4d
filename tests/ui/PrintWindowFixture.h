// The print window over the data module and the real engine: a home of its
// own, lap rows written by SQL, printers that write PDF into a temporary
// folder, scripted boxes and a fixed wall clock.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRadioButton>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/Query.h"
#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "platform/WallClock.h"
#include "platform/report/ReportOutput.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/report/PdfTools.h"
#include "tests/ui/ScriptedPrompts.h"
#include "ui/FormStampa.h"
#include "ui/GuiTargets.h"

namespace uitest {

// 25/12/2018 and the next day, as SQL timestamps.
inline std::string Day1(const char* time) { return std::string("'2018-12-25 ") + time + "'"; }
inline std::string Day2(const char* time) { return std::string("'2018-12-26 ") + time + "'"; }

class PrintWindowTest : public laps_test::DataBTest {
 protected:
  PrintWindowTest() : printers_(printFolder_.Path()) {
    UseFakeServer();
    platform::SetWallClock(&clock_);
    report::SetPrintTarget(&printers_);
  }
  ~PrintWindowTest() override {
    form_.reset();
    report::SetPrintTarget(nullptr);
    platform::SetWallClock(nullptr);
  }

  // Starts the module and makes the window; `pubblic` is written first.
  void Open(int pubblic = 0) {
    store_->SetInt(platform::kPubblicKey, pubblic);
    ASSERT_TRUE(Start());
    db_->stampante = "sheets";
    db_->stampanteT = "roll";
    db_->stampanteGara = "race";
    for (const char* p : {"sheets", "roll", "race"}) printers_.AddPrinter(p);
    printers_.defaultPrinter = "sheets";
    lang_ = laps::TLangDispatcher::FromSettings(*store_);
    form_ = std::make_unique<ui::TFormStampa>(*db_, targets_, prompts_, *store_, lang_);
    form_->Log = [this](const std::string& line) { logs_.push_back(line); };
    form_->ShowStatusText = [this](const std::string& text, int ms) { status_.push_back({text, ms}); };
    form_->SetReportFiles(reportFolder_.Path());
  }

  void Lap(int transp, const std::string& when, const char* tempo, int nGiro = 1, const char* cognome = "",
           const char* nome = "", int tipo = 0, const char* interm1 = "00:00:00.000") {
    Sql("INSERT INTO girifree (transp, tempo, interm1, data, flStampa, tipo, nGiro, nome, cognome) VALUES (" +
        std::to_string(transp) + ", '" + tempo + "', '" + interm1 + "', " + when + ", false, " +
        std::to_string(tipo) + ", " + std::to_string(nGiro) + ", '" + nome + "', '" + cognome + "')");
  }
  void Pit(int transp, const std::string& when, int tipo) { Lap(transp, when, "00:00:00.000", 0, "", "", tipo); }

  // The idx of every row marked printed, in order.
  std::vector<int> Printed() {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName("Korvex");
    q.SetDatabaseName("Korvex");
    q.SetSQL("SELECT idx FROM girifree WHERE flStampa ORDER BY idx");
    q.Open();
    std::vector<int> idx;
    for (; !q.Eof(); q.Next()) idx.push_back(q.FieldByName("idx")->AsInteger());
    return idx;
  }

  // The texts of the PDFs printed so far.
  std::string PrintedText(size_t job) {
    if (job >= printers_.files.size()) return {};
    std::string all;
    for (const auto& page : pdftest::PageTexts(printers_.files[job])) all += page;
    return all;
  }
  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const auto& b : prompts_.boxes) texts.push_back(b.text.toStdString());
    return texts;
  }
  // Runs deferred work (and whatever else the loop has) until `done` or a time-out.
  // The bound is time, not turns: with nothing queued a turn returns at once, so
  // a count of turns ran out before a slow reader thread had even sent.
  template <class Pred>
  bool SpinUntil(Pred done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  }

  korvextest::TempFolder printFolder_, reportFolder_;
  report::PdfPrintTarget printers_;
  platform::FakeWallClock clock_{platform::MsFromDateTime(43459.5)};  // 25/12/2018 12:00
  ui::GuiTargets targets_;
  ScriptedPrompts prompts_;
  laps::TLangDispatcher lang_;  // the program's language, which the window follows
  std::unique_ptr<ui::TFormStampa> form_;
  std::vector<std::string> logs_;
  std::vector<std::pair<std::string, int>> status_;
};

}  // namespace uitest
