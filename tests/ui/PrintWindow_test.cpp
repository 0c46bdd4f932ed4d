// The print window's lap prints over the real engine: which rows a print
// selects and marks, where it goes, and what a failure shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <fstream>

#include "tests/ui/PrintWindowFixture.h"

namespace uitest {
namespace {

using ui::TFormStampa;

TEST_F(PrintWindowTest, ByTransponderPrintsAndMarksItsLatestDayOnTheRoll) {
  Open();
  Lap(7, Day1("10:00:00"), "00:00:45.100", 1, "Rossi", "Mario");  // idx 1, an older day
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi", "Mario");  // 2
  Lap(7, Day2("10:00:45"), "00:00:43.900", 2, "Rossi", "Mario");  // 3
  Lap(8, Day2("10:01:00"), "00:00:50.000", 1);                    // 4, another driver
  Pit(7, Day2("10:05:00"), 2);                                    // 5, a pit-out of that day
  form_->PrintLaps(7, true, TFormStampa::TOrigin::Scanner);
  ASSERT_EQ(printers_.files.size(), 1u) << (logs_.empty() ? "" : logs_.back());
  EXPECT_EQ(printers_.files[0], printFolder_.Path("roll-1.pdf"));
  EXPECT_EQ(printers_.jobNames[0], "Rossi - giri 2018-12-25 12h00m00s");
  const std::string text = PrintedText(0);
  EXPECT_NE(text.find("Tempi del: 26/12/2018"), std::string::npos) << text;
  EXPECT_NE(text.find("Migliore: 0:43.900 Giri: 2"), std::string::npos) << text;
  EXPECT_EQ(text.find("45.100"), std::string::npos) << "the older day printed:\n" << text;
  EXPECT_EQ(Printed(), (std::vector<int>{2, 3, 5}));
  EXPECT_TRUE(prompts_.boxes.empty());

  // "solo Non stampati": the next slip of the same day has nothing left, and
  // says nothing.
  form_->PrintLaps(7, true, TFormStampa::TOrigin::Scanner);
  EXPECT_EQ(printers_.files.size(), 1u);
  form_->PrintLaps(99, true, TFormStampa::TOrigin::Scanner);  // no row at all
  EXPECT_EQ(printers_.files.size(), 1u);
  EXPECT_TRUE(prompts_.boxes.empty());
  EXPECT_TRUE(status_.empty());
}

// A print by transponder previews; while the preview is open a lap of that
// transponder is stored and a scanner print of another runs and prints; then
// Print in the first preview marks only what it showed.
TEST_F(PrintWindowTest, MarkingCoversOnlyTheRowsEachPrintSelected) {
  Open();
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi");  // 1
  Lap(8, Day2("10:00:10"), "00:00:51.000", 1, "Verdi");  // 2
  // A preview opens only for a print from the dialog; the marking's scope is
  // the same from either.
  form_->CHB_anteprima->setChecked(true);
  int previews = 0;
  std::function<void()> inPreview = [&] {
    QWidget* preview = QApplication::activeModalWidget();
    ASSERT_NE(preview, nullptr);
    if (++previews == 1) {
      Lap(7, Day2("10:00:45"), "00:00:43.000", 2, "Rossi");  // 3: stored while the preview is open
      form_->CHB_anteprima->setChecked(false);
      form_->PrintLaps(8, true, TFormStampa::TOrigin::Scanner);  // prints at once
      form_->CHB_anteprima->setChecked(true);
    }
    preview->findChild<QPushButton*>("BBT_print")->click();
  };
  QObject scope;  // the check must not outlive the locals it reaches
  QTimer::singleShot(0, &scope, inPreview);
  form_->PrintLaps(7, true, TFormStampa::TOrigin::Dialog);
  ASSERT_EQ(printers_.files.size(), 2u);
  EXPECT_NE(PrintedText(0).find("Verdi"), std::string::npos);
  EXPECT_NE(PrintedText(1).find("44.200"), std::string::npos);
  EXPECT_EQ(PrintedText(1).find("43.000"), std::string::npos);
  EXPECT_EQ(Printed(), (std::vector<int>{1, 2}));

  // The lap stored meanwhile comes on the next "solo Non stampati" slip.
  form_->CHB_anteprima->setChecked(false);
  form_->PrintLaps(7, true, TFormStampa::TOrigin::Scanner);
  ASSERT_EQ(printers_.files.size(), 3u);
  EXPECT_NE(PrintedText(2).find("43.000"), std::string::npos);
  EXPECT_EQ(PrintedText(2).find("44.200"), std::string::npos);
  EXPECT_EQ(Printed(), (std::vector<int>{1, 2, 3}));
}

TEST_F(PrintWindowTest, FailuresAreShownAndMarkNothing) {
  Open();
  Lap(7, Day2("10:00:00"), "00:00:44.200", 1, "Rossi");
  db_->selection.idx = 1;
  struct Case {
    const char* what;
    bool brokenTemplate;
    TFormStampa::TOrigin origin;
  } cases[] = {
      {"no printer, scanner", false, TFormStampa::TOrigin::Scanner},
      {"no printer, dialog", false, TFormStampa::TOrigin::Dialog},
      {"broken template, scanner", true, TFormStampa::TOrigin::Scanner},
      {"broken template, dialog", true, TFormStampa::TOrigin::Dialog},
  };
  for (const auto& c : cases) {
    report::PdfPrintTarget none(printFolder_.Path());
    report::PdfPrintTarget* target = c.brokenTemplate ? &printers_ : &none;
    report::SetPrintTarget(target);
    std::remove(reportFolder_.Path("Rgiricont.fr3").c_str());
    std::remove(reportFolder_.Path("Rgiri.fr3").c_str());
    if (c.brokenTemplate) {
      std::ofstream(reportFolder_.Path("Rgiricont.fr3")) << R"({"page": {"size": "roll", "width": 500}})";
      std::ofstream(reportFolder_.Path("Rgiri.fr3")) << R"({"page": {"size": "roll", "width": 500}})";
    }
    prompts_.boxes.clear();
    status_.clear();
    logs_.clear();
    const size_t before = printers_.files.size();
    if (c.origin == TFormStampa::TOrigin::Scanner) form_->PrintLaps(7, true, c.origin);
    else form_->BBT_stampaClick();
    EXPECT_EQ(printers_.files.size(), before) << c.what;
    EXPECT_TRUE(Printed().empty()) << c.what;
    ASSERT_EQ(logs_.size(), 1u) << c.what;
    const std::string reason = c.brokenTemplate ? "page.width: out of range" : "no printer is installed";
    EXPECT_NE(logs_[0].find(reason), std::string::npos) << logs_[0];
    // The box says it in the program's language.
    const std::string shown = c.brokenTemplate ? "il modello di stampa non \xC3\xA8 leggibile: "
                                               : "nessuna stampante \xC3\xA8 installata";
    if (c.origin == TFormStampa::TOrigin::Scanner) {
      EXPECT_TRUE(prompts_.boxes.empty()) << c.what;
      ASSERT_EQ(status_.size(), 1u) << c.what;
      EXPECT_EQ(status_[0], std::make_pair(std::string("Errore nella stampa giri! 7"), 10000));
    } else {
      ASSERT_EQ(prompts_.boxes.size(), 1u) << c.what;
      EXPECT_EQ(prompts_.boxes[0].kind, platform::NoticeKind::Error);
      const std::string text = prompts_.boxes[0].text.toStdString();
      EXPECT_EQ(text.rfind("Errore nella preparazione della stampa!\n", 0), 0u) << text;
      EXPECT_NE(text.find(shown), std::string::npos) << text;
    }
  }
  report::SetPrintTarget(&printers_);
}

TEST_F(PrintWindowTest, RaceFailureShowsItsBoxAndAMissingTemplateIsNoFailure) {
  Open();
  report::PdfPrintTarget none(printFolder_.Path());
  report::SetPrintTarget(&none);
  form_->PrintRace(false);
  ASSERT_EQ(BoxTexts().size(), 1u);
  EXPECT_EQ(BoxTexts()[0], "Errore nella stampa della gara!\nnessuna stampante \xC3\xA8 installata");
  report::SetPrintTarget(&printers_);
  form_->PrintRace(false);  // no Rgara.fr3 in the folder: the built-in copy prints
  EXPECT_EQ(printers_.files.size(), 1u);
  EXPECT_EQ(printers_.files[0], printFolder_.Path("race-1.pdf"));
  EXPECT_EQ(BoxTexts().size(), 1u);
}

// Nothing to print decides on this transponder's own rows, after a driver
// with pit rows printed.
TEST_F(PrintWindowTest, NothingToPrintLooksAtThisTransponderOnly) {
  Open();
  Lap(5, Day2("09:00:00"), "00:00:40.000", 1, "Neri");
  Pit(5, Day2("09:01:00"), 2);
  Lap(1, Day2("10:00:00"), "00:00:41.000", 1, "Laps");  // laps only
  Pit(2, Day2("10:00:00"), 2);                           // pits only
  Pit(2, Day2("10:10:00"), 1);
  form_->RAB_tutti->setChecked(true);  // every print of driver 5 keeps its pit rows selected
  struct Case {
    int transp;
    bool prints;
  } cases[] = {{1, true}, {2, true}, {3, false}};
  for (const auto& c : cases) {
    form_->PrintLaps(5, true, TFormStampa::TOrigin::Scanner);  // the driver with pit rows
    const size_t before = printers_.files.size();
    form_->PrintLaps(c.transp, true, TFormStampa::TOrigin::Scanner);
    EXPECT_EQ(printers_.files.size(), before + (c.prints ? 1 : 0)) << c.transp;
    if (c.transp == 2 && c.prints) {
      const std::string text = PrintedText(printers_.files.size() - 1);
      EXPECT_NE(text.find("Out 10:00:00 In 10:10:00"), std::string::npos) << text;
      EXPECT_NE(text.find("2\n"), std::string::npos) << text;
    }
  }
  EXPECT_TRUE(prompts_.boxes.empty());
}

TEST_F(PrintWindowTest, KioskChoicesStayFixedThroughShows) {
  Open(2);
  auto check = [&](const char* when) {
    for (QWidget* w : std::initializer_list<QWidget*>{form_->RAB_tutti, form_->RAB_noStampati, form_->CHB_termica})
      EXPECT_FALSE(w->isEnabled()) << when;
    EXPECT_TRUE(form_->RAB_noStampati->isChecked()) << when;
    EXPECT_FALSE(form_->RAB_tutti->isChecked()) << when;
    EXPECT_TRUE(form_->CHB_termica->isChecked()) << when;
  };
  check("created");
  struct Step {
    int mode;
    bool sortEnabled;
  } steps[] = {{0, true}, {1, false}, {0, true}};
  for (const auto& s : steps) {
    form_->printMode = s.mode;
    form_->show();
    check(s.mode ? "best-laps mode" : "lap mode");
    EXPECT_EQ(form_->RAB_migliore->isEnabled(), s.sortEnabled);
    EXPECT_EQ(form_->RAB_recente->isEnabled(), s.sortEnabled);
    form_->hide();
  }
  // Without the kiosk the dialog follows the mode.
  form_.reset();
  Stop();
  Open(0);
  form_->printMode = 1;
  form_->show();
  EXPECT_FALSE(form_->RAB_tutti->isEnabled());
  form_->hide();
  form_->printMode = 0;
  form_->show();
  EXPECT_TRUE(form_->RAB_tutti->isEnabled());
  EXPECT_TRUE(form_->CHB_termica->isEnabled());
  form_->hide();
}

}  // namespace
}  // namespace uitest
