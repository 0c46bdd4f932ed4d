// The race page on fake ticks: the race button and F9, the race clock and
// progress, the automatic close and its print, the race order; and the
// antenna panels' sensitivity setting.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "laps/DataB.h"
#include "laps/LapEngine.h"
#include "tests/ui/MainWindowFixture.h"
#include "ui/LapGrid.h"
#include "ui/RaceBar.h"

namespace uitest {
namespace {

using platform::TAnswer;

class RacePanelTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Set("tipoTransp", "2");
    Set("porta1", "1");
    MakeWindow();
    window_->FormShow();
    ASSERT_EQ(MadeReaders().size(), 1u);
    finish_ = MadeReaders()[0];
  }
  // The race button, then the start signal the finish line sends back.
  void StartRace() {
    window_->ACT_garaExecute();
    ASSERT_TRUE(window_->Engine().RaceRunning());
    ASSERT_EQ(finish_->manual.back(), 0xFFFFFFFFu);
    finish_->Pass(0xFFFFFFFFu, 1000);
  }
  FakeReader* finish_ = nullptr;
};

TEST_F(RacePanelTest, RaceButtonStartsAndAsksBeforeAUserStop) {
  int shown = 0;
  QObject scope;  // its connections end with the locals they write
  QObject::connect(window_.get(), &ui::TFormMain::raceStateShown, &scope, [&] { ++shown; });
  StartRace();
  EXPECT_EQ(window_->ACT_gara()->text(), "Stop");
  EXPECT_EQ(shown, 1);
  // No keeps the race and shows its state.
  prompts_.answers = {TAnswer::No};
  window_->ACT_garaExecute();
  EXPECT_TRUE(window_->Engine().RaceRunning());
  EXPECT_EQ(prompts_.boxes.back().text, "Confermi lo stop della gara in corso?");
  EXPECT_EQ(shown, 2);
  // Yes stops; a stop by the user never prints, even with automatic printing.
  window_->CHB("CHB_stampaAuto")->setChecked(true);
  prompts_.answers = {TAnswer::Yes};
  window_->ACT_garaExecute();
  EXPECT_FALSE(window_->Engine().RaceRunning());
  EXPECT_EQ(window_->ACT_gara()->text(), "Start (F9)");
  EXPECT_TRUE(print_.races.empty());
  EXPECT_EQ(window_->ACT_gara()->shortcut(), QKeySequence(Qt::Key_F9));
}

// The automatic close: a table of settings and the time since the last race
// passing, which lies just before the tick counter wraps.
TEST_F(RacePanelTest, AutomaticCloseAfterTheLastPassing) {
  struct Case {
    int closeAfter;
    bool onlyEnded;
    uint32_t after;  // ms since the last race passing
    bool stops;
  } cases[] = {
      {20, false, 20000, false},
      {20, false, 20001, true},
      {0, false, 900000, false},
      {20, true, 60000, false},  // the race has not ended
  };
  for (const Case& c : cases) {
    print_.races.clear();
    window_->EDI("EDI_chiusura")->setValue(c.closeAfter);
    window_->CHB("CHB_seGaraFinita")->setChecked(c.onlyEnded);
    window_->CHB("CHB_stampaAuto")->setChecked(true);
    window_->CHB("CHB_anteprima")->setChecked(true);
    ticks_.Set(0xFFFFFF00u);
    StartRace();
    finish_->Pass(4711, 30000);
    ASSERT_EQ(window_->Engine().lastRacePassingTick(), 0xFFFFFF00u);
    EXPECT_TRUE(window_->TIM_chiudi().isActive());
    ticks_.Advance(c.after);
    window_->TIM_chiudiTimer();
    EXPECT_EQ(!window_->Engine().RaceRunning(), c.stops) << c.closeAfter << " " << c.after;
    PumpUntil([&] { return targets_.DeferredCount() == 0; });
    EXPECT_EQ(print_.races, c.stops ? std::vector<bool>{true} : std::vector<bool>{});
    if (window_->Engine().RaceRunning()) {
      prompts_.answers = {TAnswer::Yes};
      window_->ACT_garaExecute();
    }
  }
}

TEST_F(RacePanelTest, RaceClockAndProgress) {
  StartRace();
  ticks_.Advance(25 * 3600000u);  // wraps at 24 hours
  window_->EDI("EDI_gDurata")->setValue(0);
  window_->EDI("EDI_tDurata")->setValue(5);
  window_->Timer1Timer();
  EXPECT_EQ(window_->LAB_stato()->Text(), "01:00:00");
  EXPECT_EQ(window_->LAB_stato()->Value(), 25 * 3600);
  window_->EDI("EDI_tDurata")->setValue(0);
  window_->LAB_stato()->SetValue(7);
  window_->Timer1Timer();
  EXPECT_EQ(window_->LAB_stato()->Value(), 7);  // neither length: unchanged
  window_->EDI("EDI_gDurata")->setValue(10);
  window_->Timer1Timer();
  EXPECT_EQ(window_->LAB_stato()->Value(), window_->Engine().LeaderLaps());
  wall_.Set(46000LL * 86400000 + (13 * 3600 + 4 * 60 + 5) * 1000LL);
  window_->Timer1Timer();
  EXPECT_EQ(window_->LAB_ora()->text(), "13:04:05");
}

// The race button shows its caption from the start, in either language, and
// follows the race.
TEST_F(RacePanelTest, RaceButtonShowsItsCaptionFromTheStart) {
  auto* button = window_->findChild<QPushButton*>("Button2");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), "Start (F9)");
  lang_->SetLanguage(laps::TLangDispatcher::kEnglish);
  window_->ApplyLanguage();
  EXPECT_EQ(button->text(), "Start (F9)");
  button->click();
  EXPECT_TRUE(window_->Engine().RaceRunning());
  EXPECT_EQ(button->text(), "Stop");
  prompts_.answers = {TAnswer::Yes};
  button->click();
  EXPECT_FALSE(window_->Engine().RaceRunning());
  EXPECT_EQ(button->text(), "Start (F9)");
}

// The stop question is about the race running when it was asked. While it is
// open the race may close by itself (and print), and with "Autostart" the
// next passing starts another: a Yes then stops nothing and prints nothing
// more, and says why.
TEST_F(RacePanelTest, AStopAskedAboutARaceThatEndedMeanwhileStopsNothing) {
  for (const bool nextRace : {false, true}) {
    SCOPED_TRACE(nextRace ? "another race started" : "the race closed by itself");
    print_.races.clear();
    prompts_.boxes.clear();
    window_->EDI("EDI_chiusura")->setValue(20);
    window_->CHB("CHB_seGaraFinita")->setChecked(false);
    window_->CHB("CHB_stampaAuto")->setChecked(true);
    window_->CHB("CHB_autostart")->setChecked(false);
    StartRace();
    finish_->Pass(4711, 30000);
    prompts_.answers = {TAnswer::Yes};
    prompts_.onShow = [&] {
      prompts_.onShow = nullptr;
      ticks_.Advance(20001);
      window_->TIM_chiudiTimer();  // the automatic close, while the box is open
      ASSERT_FALSE(window_->Engine().RaceRunning());
      if (nextRace) {
        window_->CHB("CHB_autostart")->setChecked(true);
        finish_->Pass(4712, 90000);
        ASSERT_TRUE(window_->Engine().RaceRunning());
      }
    };
    window_->findChild<QPushButton*>("Button2")->click();
    PumpUntil([&] { return targets_.DeferredCount() == 0; });
    EXPECT_EQ(window_->Engine().RaceRunning(), nextRace);
    EXPECT_EQ(print_.races.size(), 1u);  // the automatic close's print only
    ASSERT_EQ(prompts_.boxes.size(), 2u);
    EXPECT_EQ(prompts_.boxes[0].text, "Confermi lo stop della gara in corso?");
    EXPECT_EQ(prompts_.boxes[1].text, QString::fromUtf8("La gara era gi\xC3\xA0 terminata: nulla \xC3\xA8 stato fermato."));
    if (window_->Engine().RaceRunning()) {
      window_->CHB("CHB_autostart")->setChecked(false);
      prompts_.answers = {TAnswer::Yes};
      window_->ACT_garaExecute();
    }
  }
}

TEST_F(RacePanelTest, TitleClickSwitchesTheRaceOrder) {
  ui::LapGrid* race = window_->Grid(6);
  struct Case {
    const char* key;
    const char* index;
  } cases[] = {{"ngiro", "idGiri"}, {"best", "idTempo"}, {"ttotale", "idGiri"}, {"cognome", "idTempo"}};
  for (const Case& c : cases) {
    window_->XDBGrid6TitleClick(race->ColumnOf(c.key));
    EXPECT_EQ(db_->gara->IndexName(), c.index) << c.key;
  }
}

class AntennaTest : public MainWindowTest {
 protected:
  void SetUp() override {
    Set("tipoTransp", "8");
    Set("porta1", "1");
    MakeWindow();
    ASSERT_EQ(MadeReaders().size(), 1u);
    mywer_ = MadeReaders()[0];
  }
  FakeReader* mywer_ = nullptr;
};

TEST_F(AntennaTest, SensitivityAndLevelAreCheckedBeforeTheyAreSent) {
  struct Case {
    const char* sensitivity;
    const char* level;
    std::pair<int32_t, int32_t> sent;
  } cases[] = {
      {"0", "5", {0, 5}}, {"2", "4", {1, 4}},   {"1", "0", {1, 3}},
      {"0", "6", {0, 3}}, {"abc", "-1", {1, 3}}, {"-1", "2", {1, 2}},
  };
  for (const Case& c : cases) {
    mywer_->sets.clear();
    prompts_.typed = {QString(c.sensitivity), QString(c.level)};
    window_->PAN_rx1MouseDown(0, Qt::RightButton);
    ASSERT_EQ(mywer_->sets.size(), 1u) << c.sensitivity;
    EXPECT_EQ(mywer_->sets[0], c.sent) << c.sensitivity << " " << c.level;
  }
  ASSERT_GE(prompts_.inputs.size(), 2u);
  EXPECT_EQ(prompts_.inputs[0].caption, QString::fromUtf8("Settaggio Sensibilit\xC3\xA0"));
  EXPECT_EQ(prompts_.inputs[0].shown, "1");
  EXPECT_EQ(prompts_.inputs[1].prompt, "Valore (1-5):");
  EXPECT_EQ(prompts_.inputs[1].shown, "3");
}

TEST_F(AntennaTest, OnlyARightClickOnAMyWerLoopActs) {
  prompts_.typed = {QString("0"), std::nullopt};  // the level box cancelled
  window_->PAN_rx1MouseDown(0, Qt::RightButton);
  EXPECT_TRUE(mywer_->sets.empty());
  prompts_.typed = {QString("0"), QString("2")};
  window_->PAN_rx1MouseDown(0, Qt::LeftButton);
  window_->PAN_rx1MouseDown(1, Qt::RightButton);  // no decoder on role 2
  window_->PAN_rx1MouseDown(7, Qt::RightButton);
  EXPECT_TRUE(mywer_->sets.empty());
  // The free area of the right panel counts as the finish line's panel.
  QWidget* panel = window_->findChild<QWidget*>("LMDBackPanel2");
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                    Qt::RightButton, Qt::NoModifier);
  QCoreApplication::sendEvent(panel, &press);
  EXPECT_EQ(mywer_->sets, (std::vector<std::pair<int32_t, int32_t>>{{0, 2}}));
}

}  // namespace
}  // namespace uitest
