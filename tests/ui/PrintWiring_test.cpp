// The print window inside the program, the windows made as the program makes
// them: the main window's print action opens it and its print button writes
// the lap report; codes read by the barcode scanner reach it and print each
// transponder's slip; the best-laps, today's drivers and race prints reach
// their printers, through the preview too. Read back as PDF.
#include <gtest/gtest.h>

#include <QAction>
#include <QPushButton>
#include <QApplication>
#include <QCheckBox>
#include <QTimer>
#include <memory>
#include <string>

#include "platform/PseudoTerminal.h"
#include "platform/SettingKeys.h"
#include "platform/report/ReportOutput.h"
#include "platform/report/ReportPreview.h"
#include "tests/report/PdfTools.h"
#include "tests/ui/MainWindowFixture.h"
#include "tests/ui/ScreenShots.h"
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
    db_->stampanteGara = "race";
    for (const char* p : {"sheets", "roll", "race"}) printers_.AddPrinter(p);
    printers_.defaultPrinter = "sheets";
    form_ = std::make_unique<ui::TFormStampa>(*db_, targets_, prompts_, *store_, *lang_, window_.get());
    form_->SetReportFiles(reportFolder_.Path());
    window_->SetPrintWindow(form_.get());
    actions_ = std::make_unique<ui::TOperatorActions>(
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, form_.get()});
  }

  void Lap(int transp, const char* time, const char* tempo, int nGiro, const char* cognome,
           const char* day = "2095-12-11") {
    Sql(std::string("INSERT INTO girifree (transp, tempo, interm1, data, flStampa, tipo, nGiro, nome, cognome) "
                    "VALUES (") +
        std::to_string(transp) + ", '" + tempo + "', '00:00:00.000', '" + day + " " + time + "', false, 0, " +
        std::to_string(nGiro) + ", '', '" + cognome + "')");
  }

  // The file name of print job `job` ("<printer>-<n>.pdf").
  std::string PrintedFile(size_t job) const {
    if (job >= printers_.files.size()) return {};
    const std::string& path = printers_.files[job];
    return path.substr(path.find_last_of('/') + 1);
  }

  // Runs `open`, which shows the preview; the preview is pictured as `shot`
  // and its Print pressed. True when a preview opened.
  template <class Open>
  bool PrintThroughPreview(const char* shot, Open open) {
    bool previewed = false;
    QObject scope;  // the check must not outlive the locals it reaches
    QTimer::singleShot(0, &scope, [&] {
      auto* preview = dynamic_cast<report::TReportPreview*>(QApplication::activeModalWidget());
      if (preview == nullptr) return;
      previewed = true;
      uitest::SaveShot(*preview, shot);
      preview->Print();
      preview->close();
    });
    open();
    return previewed;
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

// Two codes in one read are two prints, in scan order, each of its own
// transponder on the roll.
TEST_F(ProgramPrints, TwoCodesInOneReadPrintTwoSlips) {
  Open();
  Lap(12, "09:00:00", "00:00:44.200", 1, "Rossi");
  Lap(34, "09:00:10", "00:00:45.300", 1, "Verdi");
  ASSERT_TRUE(pty_.Write("12\r34\r"));
  uitest::PumpUntil([&] { return printers_.files.size() >= 2; });
  ASSERT_EQ(printers_.files.size(), 2u);
  EXPECT_EQ(PrintedFile(0), "roll-1.pdf");
  EXPECT_EQ(PrintedFile(1), "roll-2.pdf");
  const std::string first = PrintedText(0), second = PrintedText(1);
  EXPECT_NE(first.find("Rossi"), std::string::npos) << first;
  EXPECT_EQ(first.find("Verdi"), std::string::npos) << first;
  EXPECT_NE(second.find("Verdi"), std::string::npos) << second;
  EXPECT_EQ(second.find("Rossi"), std::string::npos) << second;
  EXPECT_TRUE(prompts_.boxes.empty());
}

// Each print the operator starts from the main window reaches its printer
// with its rows: the lap sheet and the best laps through the print dialog
// and its preview, today's drivers from the today page, the race result from
// the race panel.
TEST_F(ProgramPrints, EveryPrintOfTheWindowReachesItsPrinter) {
  Open();
  const char* today = "2025-12-09";  // the fixture's wall clock
  Lap(7, "09:00:00", "00:00:44.200", 1, "Rossi", today);
  Lap(7, "09:01:00", "00:00:43.900", 2, "Rossi", today);
  Lap(9, "09:00:10", "00:00:45.300", 1, "Verdi", today);
  Sql("INSERT INTO garafree (transp, tempo, tTotale, best, nGiro, nome, cognome, categ) "
      "VALUES (9, '00:00:45.300', '00:05:01.000', '00:00:45.300', 6, 'Luca', 'Verdi', 'C1')");
  QAction* print = window_->findChild<QAction*>("ACT_stampa");
  ASSERT_NE(print, nullptr);
  form_->CHB_anteprima->setChecked(true);

  // The lap sheet of the selected lap's transponder, from the all-laps page.
  window_->ShowPage("PAG_tutti");
  db_->selectedTransp = 7;
  db_->selectedIdx = 1;
  window_->SetPrintActionEnabled(true);
  bool previewed = false;
  QTimer::singleShot(0, form_.get(), [&] {
    uitest::SaveShot(*form_, "print-dialog-laps");
    previewed = PrintThroughPreview("preview-laps", [&] { form_->BBT_stampa->click(); });
  });
  print->trigger();
  EXPECT_TRUE(previewed);
  ASSERT_EQ(printers_.files.size(), 1u);
  EXPECT_EQ(PrintedFile(0), "sheets-1.pdf");
  EXPECT_NE(PrintedText(0).find("Rossi"), std::string::npos) << PrintedText(0);
  EXPECT_NE(PrintedText(0).find("0:43.900"), std::string::npos) << PrintedText(0);

  // The best laps of the day, from the best-laps page.
  window_->ShowPage("PAG_migliori");
  window_->SetPrintActionEnabled(true);
  previewed = false;
  QTimer::singleShot(0, form_.get(), [&] {
    previewed = PrintThroughPreview("preview-best-laps", [&] { form_->BBT_stampa->click(); });
  });
  print->trigger();
  EXPECT_TRUE(previewed);
  ASSERT_EQ(printers_.files.size(), 2u);
  const std::string best = PrintedText(1);
  EXPECT_NE(best.find("7 09:01:00 Rossi 43.900"), std::string::npos) << best;
  EXPECT_NE(best.find("Verdi"), std::string::npos) << best;
  EXPECT_NE(best.find("09/12/2025"), std::string::npos) << best;

  // Today's drivers, from the today page: no dialog, the preview at once.
  window_->ShowPage("PAG_oggi");
  window_->SetPrintActionEnabled(true);
  EXPECT_TRUE(PrintThroughPreview("preview-today", [&] { print->trigger(); }));
  ASSERT_EQ(printers_.files.size(), 3u);
  EXPECT_EQ(PrintedFile(2), "sheets-3.pdf");
  EXPECT_NE(PrintedText(2).find("7 Rossi"), std::string::npos) << PrintedText(2);
  EXPECT_NE(PrintedText(2).find("9 Verdi"), std::string::npos) << PrintedText(2);

  // The race result, from the race panel's button, with the main window's
  // preview choice.
  window_->ShowPage("PAG_gara");
  window_->CHB("CHB_anteprima")->setChecked(true);
  previewed = PrintThroughPreview("preview-race", [&] { window_->BUT_stampaGaraClick(); });
  EXPECT_TRUE(previewed);
  ASSERT_EQ(printers_.files.size(), 4u);
  EXPECT_EQ(PrintedFile(3), "race-1.pdf");
  EXPECT_NE(PrintedText(3).find("Verdi"), std::string::npos) << PrintedText(3);
  EXPECT_TRUE(prompts_.boxes.empty()) << prompts_.boxes[0].text.toStdString();
}

}  // namespace
