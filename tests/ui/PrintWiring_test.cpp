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
#include <QRadioButton>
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
#include "ui/QtTexts.h"
#include "tests/ui/UserInput.h"
#include "ui/FormImposta.h"
#include "ui/MainWindow.h"
#include <QComboBox>
#include <QMessageBox>
#include <QTabWidget>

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
  void Open(int pubblic = 0) {
    Set(platform::ComDeviceKey(3), pty_.SlavePath());
    store_->SetInt(platform::kPubblicKey, pubblic);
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
        ui::TOperatorParts{*window_, *db_, *store_, prompts_, targets_, *lang_, nullptr, form_.get(), &qtTexts_});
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

  // Closes every print preview that opens from now on, counting them; a
  // preview nobody closes would hold the test.
  void ClosePreviews(int& count, QObject& scope) {
    auto* timer = new QTimer(&scope);
    QObject::connect(timer, &QTimer::timeout, [&count] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* preview = dynamic_cast<report::TReportPreview*>(w); preview && preview->isVisible()) {
          ++count;
          preview->reject();
        }
    });
    timer->start(20);
  }

  ui::TQtTexts qtTexts_;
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
  db_->selection.transp = 7;
  db_->selection.idx = 1;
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
  db_->selection.transp = 7;
  db_->selection.idx = 1;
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

// A slip the scanner asks for prints at once, never through the preview,
// even with "Anteprima" ticked in the print dialog: nobody at the kiosk is
// there to close it, and every later scan would wait.
TEST_F(ProgramPrints, ScannerSlipsNeverOpenThePreview) {
  Open();
  Lap(7, "09:00:00", "00:00:44.200", 1, "Rossi");
  form_->show();
  uitest::Click(form_->CHB_anteprima, form_->CHB_anteprima->rect().center());
  ASSERT_TRUE(form_->CHB_anteprima->isChecked());
  form_->hide();
  int previews = 0;
  QObject scope;
  ClosePreviews(previews, scope);
  ASSERT_TRUE(pty_.Write("7\r"));
  uitest::PumpUntil([&] { return printers_.files.size() >= 1; });
  EXPECT_EQ(previews, 0);
  EXPECT_EQ(PrintedFile(0), "roll-1.pdf");
}

// In kiosk mode ("pubblic" 2) the print dialog's preview box stays off: a
// click on it does nothing, and the dialog's print goes to the printer.
TEST_F(ProgramPrints, KioskHasNoPreview) {
  Open(2);
  Lap(7, "09:00:00", "00:00:44.200", 1, "Rossi");
  db_->selection.transp = 7;
  db_->selection.idx = 1;
  int previews = 0;
  QObject scope;
  ClosePreviews(previews, scope);
  QTimer::singleShot(0, form_.get(), [&] {
    EXPECT_FALSE(form_->CHB_anteprima->isEnabled());
    uitest::Click(form_->CHB_anteprima, form_->CHB_anteprima->rect().center());
    EXPECT_FALSE(form_->CHB_anteprima->isChecked());
    form_->BBT_stampa->click();
  });
  window_->SetPrintActionEnabled(true);
  window_->findChild<QAction*>("ACT_stampa")->trigger();
  EXPECT_EQ(previews, 0);
  ASSERT_EQ(printers_.files.size(), 1u);
  EXPECT_EQ(PrintedFile(0), "roll-1.pdf");  // the kiosk's continuous form
  ASSERT_TRUE(pty_.Write("7\r"));
  uitest::PumpUntil([&] { return printers_.files.size() >= 2 || !prompts_.boxes.empty(); });
  EXPECT_EQ(previews, 0);
}

// A language chosen in the settings dialog reaches every text at once: the
// main window, the print window (captions and its boxes), the print preview's
// buttons and Qt's standard buttons of every box.
TEST_F(ProgramPrints, LanguageSwitchReachesEveryWindowAndQtsOwnTexts) {
  Open();
  // The standard buttons of a real box, as shown: "Yes|No" without the
  // keyboard marks.
  const auto boxButtons = [] {
    ui::QtPrompts real;
    QString seen;
    QObject scope;
    QTimer::singleShot(0, &scope, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        for (QAbstractButton* b : box->buttons()) seen += (seen.isEmpty() ? "" : "|") + b->text().remove('&');
        box->button(QMessageBox::No)->click();
      }
    });
    real.Show(platform::NoticeKind::Warning, "?", platform::TButtons::YesNo);
    return seen;
  };
  const auto previewButtons = [&] {
    QString seen;
    QObject scope;
    QTimer::singleShot(0, &scope, [&] {
      if (auto* preview = dynamic_cast<report::TReportPreview*>(QApplication::activeModalWidget())) {
        seen = preview->findChild<QPushButton*>("BBT_print")->text() + "|" +
               preview->findChild<QPushButton*>("BBT_close")->text();
        preview->reject();
      }
    });
    window_->CHB("CHB_anteprima")->setChecked(true);
    window_->BUT_stampaGaraClick();
    return seen;
  };
  // The language combo of the settings dialog, as a hand picks an entry.
  const auto chooseLanguage = [&](int entry) {
    QObject scope;
    QTimer::singleShot(0, &scope, [&] {
      auto* dialog = dynamic_cast<ui::TFormImposta*>(QApplication::activeModalWidget());
      if (dialog == nullptr) return;
      dialog->CBX_lingua->setCurrentIndex(entry);
      emit dialog->CBX_lingua->activated(entry);
      dialog->BBT_ok->click();
    });
    window_->findChild<QPushButton*>("BBT_setup")->click();
  };
  const bool catalogue = qtTexts_.CatalogueLoaded();
  if (catalogue) {
    EXPECT_EQ(boxButtons(), QString::fromUtf8("S\xC3\xAC|No"));
  }
  EXPECT_EQ(previewButtons(), "Stampa|Chiudi");

  chooseLanguage(1);
  EXPECT_EQ(lang_->Language(), 2);
  EXPECT_EQ(boxButtons(), "Yes|No");
  EXPECT_EQ(previewButtons(), "Print|Close");
  EXPECT_EQ(window_->Pages()->tabText(0), "All");
  EXPECT_EQ(form_->windowTitle(), "Print");
  EXPECT_EQ(form_->CHB_anteprima->text(), "Preview");
  EXPECT_EQ(form_->RAB_noStampati->text(), "only Not printed");
  prompts_.boxes.clear();
  form_->PrintToday();
  ASSERT_EQ(prompts_.boxes.size(), 1u);
  EXPECT_EQ(prompts_.boxes[0].text, "There are no drivers to print!");
  // The lap sheet's date heading follows too.
  Lap(7, "09:00:00", "00:00:44.200", 1, "Rossi");
  form_->CHB_anteprima->setChecked(false);
  form_->PrintLaps(7, true, ui::TFormStampa::TOrigin::Scanner);
  ASSERT_FALSE(printers_.files.empty());
  EXPECT_NE(PrintedText(printers_.files.size() - 1).find("Time of: 11/12/2095"), std::string::npos)
      << PrintedText(printers_.files.size() - 1);

  chooseLanguage(0);
  EXPECT_EQ(lang_->Language(), 1);
  if (catalogue) {
    EXPECT_EQ(boxButtons(), QString::fromUtf8("S\xC3\xAC|No"));
  }
  EXPECT_EQ(previewButtons(), "Stampa|Chiudi");
  EXPECT_EQ(form_->CHB_anteprima->text(), "Anteprima");
  EXPECT_EQ(window_->Pages()->tabText(0), "Tutti");
}

}  // namespace
