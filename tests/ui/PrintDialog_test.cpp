// The print dialog's own prints (by lap, best laps, today's drivers), the
// report folder, the scanner's message, the race print's deferral and the
// template designer's live preview.
#include <gtest/gtest.h>

#include <atomic>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <thread>

#include "laps/NetMessages.h"
#include "tests/ui/PrintWindowFixture.h"
#include "ui/TemplatePreview.h"

namespace uitest {
namespace {

using ui::TFormStampa;

TEST_F(PrintWindowTest, ReportFolderRules) {
  Open();
  struct Case {
    std::string argument, pathStampe, expected;
  } cases[] = {
      {"/srv/reports", "/ignored", "/srv/reports/Rgiri.fr3"},
      {"/srv/reports/", "", "/srv/reports/Rgiri.fr3"},
      {"", "/home/u/stampe", "/home/u/stampe/Rgiri.fr3"},
      {"", "/home/u/stampe/", "/home/u/stampe/Rgiri.fr3"},
      {"", "", home_.Path("Documents") + "/Tarnquil/KorvexFREE/Rgiri.fr3"},
  };
  for (const auto& c : cases) {
    db_->pathStampe = c.pathStampe;
    form_->SetReportFiles(c.argument);
    EXPECT_EQ(form_->FRX_giri.FileName, c.expected) << c.argument << " / " << c.pathStampe;
    EXPECT_EQ(form_->FRX_termica.FileName.substr(0, c.expected.size() - 9) + "Rgiri.fr3", c.expected);
  }
}

TEST_F(PrintWindowTest, ByLapPrintsEveryDayAndMarksNothing) {
  Open();
  Lap(7, Day1("10:00:00"), "00:00:45.100", 1, "Rossi");  // 1
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi");  // 2
  struct Case {
    bool termica;
    const char* file;
  } cases[] = {{false, "sheets-1.pdf"}, {true, "roll-1.pdf"}};
  for (const auto& c : cases) {
    form_->CHB_termica->setChecked(c.termica);
    db_->selection.idx = 2;
    form_->BBT_stampaClick();
    ASSERT_EQ(printers_.files.back(), printFolder_.Path(c.file));
    const std::string text = PrintedText(printers_.files.size() - 1);
    EXPECT_NE(text.find("45.100"), std::string::npos) << text;
    EXPECT_NE(text.find("44.200"), std::string::npos) << text;
    EXPECT_EQ(text.find("Tempi del"), std::string::npos) << text;  // every day: no date
  }
  EXPECT_TRUE(Printed().empty());
  // A row that is gone: the warning, and nothing printed.
  db_->selection.idx = 99;
  form_->BBT_stampaClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Non ci sono giri da stampare!"});
  EXPECT_EQ(printers_.files.size(), 2u);
  // No row selected: the message, and the dialog stays open.
  prompts_.boxes.clear();
  db_->selection.idx = 0;
  form_->show();
  form_->BBT_stampaClick();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Nessun concorrente selezionato!"});
  EXPECT_TRUE(form_->isVisible());
  form_->hide();
}

TEST_F(PrintWindowTest, SurnamePromptAndReportName) {
  Open();
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "", "");      // 1: no name
  Lap(8, Day2("10:00:00"), "00:00:44.300", 1, "123", "");   // 2: a number for a surname
  Lap(9, Day2("10:00:00"), "00:00:44.400", 1, "Rossi", ""); // 3: a surname
  struct Case {
    int idx;
    bool ownArchive;
    std::optional<QString> typed;  // what the prompt gets; nothing: Cancel
    bool asked;
    const char* jobName;           // nullptr: nothing printed
  } cases[] = {
      {1, true, QString("Bianchi"), true, "Bianchi"},
      {1, true, std::nullopt, true, nullptr},
      {2, true, QString("Neri"), true, "123"},  // the archive's surname comes first
      {3, true, QString("x"), false, "Rossi"},
      {1, false, QString("x"), false, "7"},      // no own archive: no prompt, the number
  };
  for (const auto& c : cases) {
    db_->ownDriverArchive = c.ownArchive;
    prompts_.inputs.clear();
    prompts_.typed = {c.typed};
    const size_t before = printers_.files.size();
    db_->selection.idx = c.idx;
    form_->BBT_stampaClick();
    EXPECT_EQ(prompts_.inputs.size(), c.asked ? 1u : 0u) << c.idx;
    if (c.asked) {
      EXPECT_EQ(prompts_.inputs[0].caption, "Inserimento Dati");
      EXPECT_EQ(prompts_.inputs[0].prompt, "Cognome del pilota?");
    }
    if (!c.jobName) {
      EXPECT_EQ(printers_.files.size(), before) << c.idx;
      continue;
    }
    ASSERT_EQ(printers_.files.size(), before + 1) << c.idx;
    EXPECT_EQ(printers_.jobNames.back(), std::string(c.jobName) + " - giri 2018-12-25 12h00m00s") << c.idx;
    if (c.idx == 1 && c.typed == QString("Bianchi")) {
      EXPECT_NE(PrintedText(printers_.files.size() - 1).find("Transponder 7 Bianchi"), std::string::npos);
    }
  }
  // The typed surname served that one report only.
  db_->ownDriverArchive = false;
  db_->selection.idx = 1;
  form_->BBT_stampaClick();
  EXPECT_EQ(PrintedText(printers_.files.size() - 1).find("Bianchi"), std::string::npos);
  EXPECT_TRUE(Printed().empty());
}

TEST_F(PrintWindowTest, DescriptionInEnglish) {
  store_->SetInt(platform::kLinguaKey, 2);
  Open();
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi");
  form_->PrintLaps(7, true, TFormStampa::TOrigin::Scanner);
  EXPECT_NE(PrintedText(0).find("Time of: 26/12/2018"), std::string::npos) << PrintedText(0);
}

// The dialog shows only its options column, and every caption whole in
// either language. Before, the English window cut "from the old one".
TEST_F(PrintWindowTest, EveryCaptionFitsInBothLanguages) {
  Open();
  form_->show();
  for (int language : {laps::TLangDispatcher::kItalian, laps::TLangDispatcher::kEnglish}) {
    lang_.SetLanguage(language);
    form_->ApplyLanguage();
    QCoreApplication::processEvents();
    EXPECT_GE(form_->width(), 156);
    for (QAbstractButton* b : form_->findChildren<QAbstractButton*>()) {
      EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
      EXPECT_LE(b->mapTo(form_.get(), QPoint(b->width(), 0)).x(), form_->width()) << b->text().toStdString();
    }
  }
  EXPECT_EQ(form_->RAB_vecchio->text(), "from the old one");
  form_->hide();
}

TEST_F(PrintWindowTest, TodaysDrivers) {
  Open();
  form_->PrintToday();
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Non ci sono concorrenti da stampare!"});
  Lap(7, Day1("10:00:00"), "00:00:44.200", 1, "Rossi", "Mario");  // the wall clock's day
  Lap(7, Day1("10:01:00"), "00:00:44.100", 2, "Rossi", "Mario");
  Lap(8, Day2("10:00:00"), "00:00:45.000", 1, "Verdi");           // another day
  form_->PrintToday();
  ASSERT_EQ(printers_.files.size(), 1u) << (logs_.empty() ? "" : logs_.back());
  EXPECT_EQ(printers_.jobNames[0], "concorrenti di oggi 2018-12-25 12h00m00s");
  const std::string text = PrintedText(0);
  EXPECT_NE(text.find("7 Rossi Mario 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("Verdi"), std::string::npos) << text;
}

TEST_F(PrintWindowTest, ScannerMessagePrintsFromTheLoopNotInsideTheHandler) {
  Open();
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi");
  form_->Target().Post(laps::WM_PRINTTRANSPONDER, 1, 7);
  ASSERT_TRUE(SpinUntil([&] { return printers_.files.size() == 1; }));
  EXPECT_EQ(printers_.files[0], printFolder_.Path("roll-1.pdf"));

  // Sent from a reader thread: the sender returns before anything prints.
  Lap(7, Day2("10:01:00"), "00:00:43.000", 2, "Rossi");
  std::atomic<bool> sent = false;
  std::thread reader([&] {
    form_->Target().Send(42, laps::WM_PRINTTRANSPONDER, 1, 7);
    sent = true;
  });
  ASSERT_TRUE(SpinUntil([&] { return sent.load(); }));
  reader.join();
  ASSERT_TRUE(SpinUntil([&] { return printers_.files.size() == 2; }));
  form_->RAB_tutti->setChecked(true);  // the same laps again

  // Posted while the window waits for a reader: it prints after the wait.
  auto readerWindow = targets_.MakeTarget([](uint32_t, platform::WParam, platform::LParam) {});
  form_->Target().Post(laps::WM_PRINTTRANSPONDER, 1, 7);
  bool stop = false;
  QObject scope;  // the timer must not outlive the locals it reaches
  QTimer::singleShot(100, &scope, [&] { stop = true; });
  readerWindow->WaitUntil([&] { return stop; }, 20000);
  EXPECT_EQ(printers_.files.size(), 2u);
  ASSERT_TRUE(SpinUntil([&] { return printers_.files.size() == 3; }));

  // Any other WParam runs the print button (nothing selected: its message).
  form_->Target().Post(laps::WM_PRINTTRANSPONDER, 2, 0);
  ASSERT_TRUE(SpinUntil([&] { return !prompts_.boxes.empty(); }));
  EXPECT_EQ(BoxTexts(), std::vector<std::string>{"Nessun concorrente selezionato!"});
}

TEST_F(PrintWindowTest, RaceInsideAHandlerPreviewsAfterItReturns) {
  Open();
  form_->CHB_anteprima->setChecked(true);
  bool handlerDone = false, previewAfterHandler = false;
  auto other = targets_.MakeTarget([&](uint32_t, platform::WParam, platform::LParam) {
    form_->PrintRace(true);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    handlerDone = true;
  });
  bool previewed = false;
  QObject scope;  // the watch must not outlive the locals it reaches
  std::function<void()> watch = [&] {
    if (QWidget* preview = QApplication::activeModalWidget()) {
      previewed = true;
      previewAfterHandler = handlerDone;
      preview->findChild<QPushButton*>("BBT_close")->click();
      return;
    }
    QTimer::singleShot(5, &scope, watch);
  };
  QTimer::singleShot(0, &scope, watch);
  other->Post(1, 0, 0);
  ASSERT_TRUE(SpinUntil([&] { return previewed; }));
  EXPECT_TRUE(previewAfterHandler);
  EXPECT_TRUE(printers_.files.empty());  // closed without printing
}

TEST_F(PrintWindowTest, DesignerWritesTheBuiltInCopyAndFollowsSaves) {
  Open();
  const std::string folder = reportFolder_.Path("new/sub");
  form_->EditReportTemplate(form_->FRX_gara, folder);
  const std::string file = folder + "/Rgara.fr3";
  ui::TTemplatePreview* preview = form_->DesignPreview();
  ASSERT_NE(preview, nullptr);
  std::ifstream written(file);
  ASSERT_TRUE(written.good());
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(written), {}).find("Classifica gara"), std::string::npos);
  EXPECT_NE(preview->StatusText().toStdString().find("Pagine: 1"), std::string::npos)
      << preview->StatusText().toStdString();
  if (!preview->EditorOpened()) { EXPECT_NE(preview->StatusText().toStdString().find(file), std::string::npos); }

  // A save that breaks the template shows the error as text; the next save renders again.
  const int renders = preview->RenderCount();
  { std::ofstream(file) << R"({"bands": [{"kind": "page"}]})"; }
  ASSERT_TRUE(SpinUntil([&] { return preview->RenderCount() > renders; }));
  EXPECT_NE(preview->StatusText().toStdString().find("bands[0].kind: one of"), std::string::npos);
  // An editor that replaces the file by renaming a new one over it.
  const int again = preview->RenderCount();
  { std::ofstream(file + ".tmp") << R"({"bands": [{"kind": "summary", "height": 5}]})"; }
  std::rename((file + ".tmp").c_str(), file.c_str());
  ASSERT_TRUE(SpinUntil([&] {
    return preview->RenderCount() > again && preview->StatusText().contains("Pagine: 1");
  }));
}

}  // namespace
}  // namespace uitest
