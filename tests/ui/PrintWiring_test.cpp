// The print window inside the program: the main window's print action opens
// it and its print button writes the lap report, and a code read by the
// barcode scanner reaches it and prints that transponder's laps, both as PDF.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QTimer>
#include <memory>
#include <string>

#include "platform/PseudoTerminal.h"
#include "platform/SettingKeys.h"
#include "platform/report/ReportOutput.h"
#include "tests/report/PdfTools.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/FormStampa.h"
#include "ui/OperatorActions.h"

namespace {

class ProgramPrints : public uitest::MainWindowTest {
 protected:
  ProgramPrints() : printers_(printFolder_.Path()) { report::SetPrintTarget(&printers_); }
  ~ProgramPrints() override {
    actions_.reset();
    if (window_) window_->SetPrintWindow(nullptr);
    form_.reset();
    report::SetPrintTarget(nullptr);
  }

  // The window, the print window and the actions, made as the program makes
  // them, with the scanner on a pseudo-terminal.
  void Open() {
    Set(platform::ComDeviceKey(3), pty_.SlavePath());
    MakeWindow();
    store_->SetInt(platform::kComScannerKey, 3);
    db_->stampante = "sheets";
    db_->stampanteT = "roll";
    for (const char* p : {"sheets", "roll"}) printers_.AddPrinter(p);
    printers_.defaultPrinter = "sheets";
    form_ = std::make_unique<ui::TFormStampa>(*db_, targets_, prompts_, *store_, window_.get());
    form_->SetReportFiles(reportFolder_.Path());
    window_->SetPrintWindow(form_.get());
    actions_ = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, form_.get()});
  }

  void Lap(int transp, const char* time, const char* tempo, int nGiro, const char* cognome) {
    Sql(std::string("INSERT INTO girifree (transp, tempo, interm1, data, flStampa, tipo, nGiro, nome, cognome) "
                    "VALUES (") +
        std::to_string(transp) + ", '" + tempo + "', '00:00:00.000', '2095-12-11 " + time + "', false, 0, " +
        std::to_string(nGiro) + ", '', '" + cognome + "')");
  }

  std::string PrintedText(size_t job) {
    if (job >= printers_.files.size()) return {};
    std::string all;
    for (const auto& page : pdftest::PageTexts(printers_.files[job])) all += page;
    return all;
  }

  korvextest::TempFolder printFolder_, reportFolder_;
  report::PdfPrintTarget printers_;
  platform::PseudoTerminal pty_;
  std::unique_ptr<ui::TFormStampa> form_;
  std::unique_ptr<ui::TOperatorActions> actions_;
};

TEST_F(ProgramPrints, PrintActionAndScannerReachThePrintWindow) {
  Open();
  Lap(7, "09:00:00", "00:00:44.200", 1, "Rossi");
  Lap(9, "09:00:10", "00:00:45.300", 1, "Verdi");

  // The print action on the laps page: the dialog opens, its button prints
  // the selected lap's transponder.
  db_->selectedTransp = 7;
  db_->selectedIdx = 1;
  window_->SetPrintActionEnabled(true);
  QAction* print = window_->findChild<QAction*>("ACT_stampa");
  ASSERT_NE(print, nullptr);
  bool shown = false;
  QTimer::singleShot(0, form_.get(), [&] {
    shown = form_->isVisible();
    form_->BBT_stampa->click();
  });
  print->trigger();
  EXPECT_TRUE(shown);
  ASSERT_EQ(printers_.files.size(), 1u) << (prompts_.boxes.empty() ? "" : prompts_.boxes[0].text.toStdString());
  EXPECT_NE(PrintedText(0).find("Rossi"), std::string::npos) << PrintedText(0);
  EXPECT_EQ(PrintedText(0).find("Verdi"), std::string::npos) << PrintedText(0);

  // A scanned code: the scanner's message reaches the print window, which
  // prints that transponder from the loop.
  Lap(9, "09:01:10", "00:00:44.900", 2, "Verdi");
  ASSERT_TRUE(pty_.Write("9\r"));
  uitest::PumpUntil([&] { return printers_.files.size() >= 2; });
  ASSERT_EQ(printers_.files.size(), 2u);
  EXPECT_NE(PrintedText(1).find("Verdi"), std::string::npos) << PrintedText(1);
  EXPECT_EQ(PrintedText(1).find("Rossi"), std::string::npos) << PrintedText(1);
}

}  // namespace
