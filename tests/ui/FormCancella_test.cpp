// The lap-deletion dialog on the data module over the real engine: laps of
// three days deleted up to a day or of one day, the query's two parameters,
// the lap counts and the lap table afterwards, the result however the dialog
// ends, a deletion that fails on a locked table, and one in many steps with
// its progress shown that fails half-way and says how many laps went.
#include "ui/FormCancella.h"

#include <gtest/gtest.h>

#include <QDateEdit>
#include <QPushButton>
#include <functional>

#include "laps/ProgramQueries.h"
#include "platform/DateTime.h"
#include "platform/WallClock.h"
#include "tests/laps/DataBTestSupport.h"

namespace {

using platform::TAnswer;

class FormCancellaTest : public laps_test::DataBTest {
 protected:
  FormCancellaTest() : clock_(DayMs(2026, 5, 3) + 12 * 3600000LL), scopedClock_(&clock_) { UseFakeServer(); }
  static int64_t DayMs(int y, int m, int d) {
    return static_cast<int64_t>(platform::EncodeDate(y, m, d)) * 86400000LL;
  }
  void ThreeDays() {
    Sql("DELETE FROM girifree");
    for (int day = 1; day <= 3; ++day)
      for (int lap = 1; lap <= day; ++lap)
        Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (" + std::to_string(100 + day) + ", " +
            std::to_string(lap) + ", '2026-05-0" + std::to_string(day) + " 10:00:00')");
    db_->LoadLapCounts(-1);
  }
  std::string DaysLeft() {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetDatabaseName(db_->DBDatabase1->DatabaseName());
    q.SetSessionName(db_->DBSession1->SessionName());
    q.SetSQL("SELECT transp, COUNT(*) AS n FROM girifree GROUP BY transp ORDER BY transp");
    q.Open();
    std::string out;
    for (; !q.Eof(); q.Next())
      out += q.FieldByName("transp")->AsString() + "x" + q.FieldByName("n")->AsString() + " ";
    return out;
  }
  int32_t Count(uint32_t transp) const {
    for (const auto& e : db_->practiceStates)
      if (e.transp == transp) return e.lapCount;
    return 0;
  }

  platform::FakeWallClock clock_;
  platform::ScopedWallClock scopedClock_;
};

TEST_F(FormCancellaTest, DeletesByDay) {
  ASSERT_TRUE(Start());
  struct Case {
    bool onlyThatDay;
    QDate day;
    TAnswer answer;
    std::string left;
    int result;
    std::string question;
  };
  const Case cases[] = {
      {false, {2026, 5, 2}, TAnswer::Ok, "103x3 ", 6, "Cancellare tutti i giri fino al 02/05/2026 ?"},
      {true, {2026, 5, 2}, TAnswer::Ok, "101x1 103x3 ", 6, "Cancellare tutti i giri in data 02/05/2026 ?"},
      {true, {2026, 5, 9}, TAnswer::Ok, "101x1 102x2 103x3 ", 6, "Cancellare tutti i giri in data 09/05/2026 ?"},
      {false, {2026, 5, 3}, TAnswer::Ok, "", 6, "Cancellare tutti i giri fino al 03/05/2026 ?"},
      {false, {2026, 5, 3}, TAnswer::Cancel, "101x1 102x2 103x3 ", 7, "Cancellare tutti i giri fino al 03/05/2026 ?"},
  };
  int closedOnce = 0;
  for (const Case& c : cases) {
    ThreeDays();
    if (closedOnce++ == 1) db_->giri->Close();  // a closed lap table is opened
    ui::TFormCancella dialog(*db_, notifier_);
    dialog.show();
    EXPECT_EQ(dialog.LMDCalendarEdit1->date(), QDate(2026, 5, 3));
    dialog.LMDCalendarEdit1->setDate(c.day);
    notifier_.ScriptAnswer(c.answer);
    (c.onlyThatDay ? dialog.LMDButton2 : dialog.LMDButton1)->click();
    EXPECT_EQ(dialog.result(), c.result) << c.question;
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(DaysLeft(), c.left) << c.question;
    EXPECT_EQ(notifier_.Notices().back().text, c.question);
    EXPECT_TRUE(db_->giri->Active());
    if (c.answer == TAnswer::Ok) {
      // One parameter carries the day, the other none.
      EXPECT_EQ(db_->Q_delGiri->ParamByName("Pdata")->IsNull(), !c.onlyThatDay);
      EXPECT_EQ(db_->Q_delGiri->ParamByName("Pdata2")->IsNull(), c.onlyThatDay);
      // The practice counts follow the laps that remain.
      EXPECT_EQ(Count(103), c.left.empty() ? 0 : 3) << c.question;
      EXPECT_EQ(Count(102), c.left.find("102x2") != std::string::npos ? 2 : 0) << c.question;
    }
  }
}

TEST_F(FormCancellaTest, EveryWayOutGivesTheResultOfWhatHappened) {
  ASSERT_TRUE(Start());
  ui::TFormCancella dialog(*db_, notifier_);
  for (int way = 0; way < 3; ++way) {
    dialog.show();
    if (way == 0) dialog.close();
    if (way == 1) dialog.reject();
    if (way == 2) dialog.accept();
    EXPECT_EQ(dialog.result(), ui::TFormCancella::kNothingDeleted) << way;
  }
  dialog.show();
  dialog.lapsDeleted = true;
  dialog.close();
  EXPECT_EQ(dialog.result(), ui::TFormCancella::kLapsDeleted);
  dialog.show();  // a new show starts afresh
  EXPECT_FALSE(dialog.lapsDeleted);
}

// Another copy's timing stores a lap of the day while the question is open:
// the deletion takes the day's laps stored when it starts, that one too, as
// the question said "every lap up to today".
TEST_F(FormCancellaTest, ALapOfTheDayStoredWhileAskingGoesToo) {
  class TimingWhileAsked : public platform::UserNotifier {
   public:
    explicit TimingWhileAsked(std::function<void()> meanwhile) : meanwhile_(std::move(meanwhile)) {}
    void Notify(platform::NoticeKind, const std::string& text) override { notices.push_back(text); }
    TAnswer Ask(platform::NoticeKind, const std::string&, platform::TButtons) override {
      meanwhile_();
      return TAnswer::Ok;
    }
    std::vector<std::string> notices;

   private:
    std::function<void()> meanwhile_;
  };
  ASSERT_TRUE(Start());
  ThreeDays();
  TimingWhileAsked prompts(
      [&] { Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (103, 4, '2026-05-03 12:00:00')"); });
  ui::TFormCancella dialog(*db_, prompts);
  dialog.show();
  dialog.LMDButton1->click();  // up to today
  EXPECT_EQ(dialog.result(), ui::TFormCancella::kLapsDeleted);
  EXPECT_TRUE(prompts.notices.empty());
  EXPECT_EQ(DaysLeft(), "");
  EXPECT_EQ(Count(103), 0);
}

// A deletion the engine refuses (here: its table is gone; a table locked by
// another session ends the same way, only after the engine's lock waits).
TEST_F(FormCancellaTest, AFailedDeletionIsReportedAndStillCountsAsDeleted) {
  ASSERT_TRUE(Start());
  ThreeDays();
  db_->Q_delGiri->SetSQL("DELETE FROM nosuchtable WHERE :Pdata IS NULL AND :Pdata2 IS NULL");
  ui::TFormCancella dialog(*db_, notifier_);
  dialog.show();
  notifier_.ScriptAnswer(TAnswer::Ok);
  dialog.LMDButton1->click();
  EXPECT_EQ(dialog.result(), ui::TFormCancella::kLapsDeleted);
  const auto notices = notifier_.Notices();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].kind, platform::NoticeKind::Error);
  EXPECT_EQ(notices[1].text.rfind("Errore durante la cancellazione!\nGiri cancellati prima dell'errore: 0\n", 0), 0u)
      << notices[1].text;
  EXPECT_EQ(DaysLeft(), "101x1 102x2 103x3 ");
}

// 40 laps of May 1 deleted four at a time: the bar shows each step while the
// buttons wait. When a step fails, the steps before it stay done and the box
// says how many laps went; the counts follow what is left.
TEST_F(FormCancellaTest, ManyLapsGoInStepsAndAFailureSaysHowManyWent) {
  ASSERT_TRUE(Start());
  db_->lapDeletionSteps = laps::TLapDeletionSteps{4, 4, 4, 100, 1};
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing half-way" : "to the end");
    Sql("DELETE FROM girifree");
    for (int lap = 1; lap <= 40; ++lap)
      Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (101, " + std::to_string(lap) +
          ", '2026-05-01 10:00:00')");
    for (int day = 2; day <= 3; ++day)
      for (int lap = 1; lap <= day; ++lap)
        Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (" + std::to_string(100 + day) + ", " +
            std::to_string(lap) + ", '2026-05-0" + std::to_string(day) + " 10:00:00')");
    db_->LoadLapCounts(-1);
    ui::TFormCancella dialog(*db_, notifier_);
    dialog.show();
    dialog.LMDCalendarEdit1->setDate(QDate(2026, 5, 1));
    std::vector<int> shown;
    bool waiting = true;
    QObject::connect(dialog.progress, &QProgressBar::valueChanged, [&](int value) {
      shown.push_back(value);
      waiting = waiting && dialog.progress->isVisible() && !dialog.LMDButton1->isEnabled();
      if (failing && shown.size() == 2)
        db_->Q_delGiri->SetSQL("DELETE FROM nosuchtable WHERE idx >= :PminIdx AND idx <= :PmaxIdx\n"
                               "AND :Pdata IS NULL AND :Pdata2 IS NULL\n");
    });
    notifier_.ScriptAnswer(TAnswer::Ok);
    dialog.LMDButton1->click();
    db_->Q_delGiri->SetSQL(laps::ProgramQueryText("Q_delGiri"));
    EXPECT_EQ(dialog.result(), ui::TFormCancella::kLapsDeleted);
    EXPECT_TRUE(waiting);
    EXPECT_FALSE(dialog.progress->isVisible());
    EXPECT_TRUE(dialog.LMDButton1->isEnabled());
    const auto notices = notifier_.Notices();
    if (failing) {
      // Shown: 0 at the start, then one value per step that went.
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(notices.back().kind, platform::NoticeKind::Error);
      EXPECT_EQ(notices.back().text.rfind("Errore durante la cancellazione!\nGiri cancellati prima dell'errore: 4\n", 0),
                0u)
          << notices.back().text;
      EXPECT_EQ(DaysLeft(), "101x36 102x2 103x3 ");
      EXPECT_EQ(Count(101), 40);
    } else {
      EXPECT_GE(shown.size(), 11u);
      EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
      EXPECT_EQ(shown.back(), 100);
      EXPECT_TRUE(notices.back().question) << notices.back().text;
      EXPECT_EQ(DaysLeft(), "102x2 103x3 ");
      EXPECT_EQ(Count(101), 0);
    }
  }
}

}  // namespace
