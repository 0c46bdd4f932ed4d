// The deletion of many laps in steps, on the data module over the real
// engine: the size of each step follows the time the one before took, within
// its bounds; laps stored while it runs are not taken, even those its date
// names; an empty table takes no step.
#include "laps/LapDeletion.h"

#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "platform/TickSource.h"
#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

class LapDeletion : public DataBTest {
 protected:
  LapDeletion() : useTicks_(&ticks_) { UseFakeServer(); }
  void Laps(int count, const char* day) {
    db_->DBDatabase1->StartTransaction();
    for (int i = 0; i < count; ++i)
      Sql(std::string("INSERT INTO girifree (transp, nGiro, data) VALUES (7, 1, '") + day + " 10:00:00')");
    db_->DBDatabase1->Commit();
  }
  int32_t Count(const std::string& where) {
    ostraktb::TOstrakQuery q(nullptr);
    q.SetSessionName(db_->DBSession1->SessionName());
    q.SetDatabaseName(db_->DBDatabase1->DatabaseName());
    q.SetSQL("SELECT COUNT(*) AS n FROM girifree " + where);
    q.Open();
    return q.FieldByName("n")->AsInteger();
  }

  platform::FakeTickSource ticks_{1000};
  platform::ScopedTickSource useTicks_;
};

TEST_F(LapDeletion, StepsFollowTheirTimeWithinTheirBounds) {
  ASSERT_TRUE(Start());
  Laps(200, "2026-05-01");
  const int32_t first = db_->HighestLapIdx() - 199;
  db_->lapDeletionSteps = laps::TLapDeletionSteps{8, 4, 32, 100, 0};
  // Each step's time, and the keys the step after it covers: under half the
  // target doubles, over the target halves, between keeps.
  const struct {
    uint32_t tookMs;
    int32_t keys;
  } steps[] = {{10, 8}, {49, 16}, {10, 32}, {10, 32}, {101, 32}, {100, 16}, {50, 16}, {300, 16},
               {300, 8}, {300, 4}, {0, 4}};
  std::vector<std::pair<int32_t, int32_t>> ranges;
  size_t step = 0;
  db_->Q_delGiri->AfterExecute = [&](datalayer::TObject*) {
    ranges.emplace_back(db_->Q_delGiri->ParamByName("PminIdx")->AsInteger(),
                        db_->Q_delGiri->ParamByName("PmaxIdx")->AsInteger());
    ticks_.Advance(step < std::size(steps) ? steps[step].tookMs : 0);
    ++step;
  };
  const laps::TLapDeletionResult result = db_->DeleteLapsByDate(true, platform::EncodeDate(2026, 5, 1));
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.deleted, 200);
  ASSERT_GE(ranges.size(), std::size(steps));
  int32_t next = first;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ranges[i], std::make_pair(next, next + steps[i].keys - 1));
    next += steps[i].keys;
  }
  EXPECT_EQ(ranges.back().second, first + 199);
  EXPECT_EQ(static_cast<size_t>(result.steps), ranges.size());
}

// On a busy machine, where a key costs 2 ms, the first step holds the lap
// table no longer than the target: the steps start small and grow from the
// time they take. Before, the first step covered 4,096 keys whatever the
// machine, and held the table for seconds before its time was known.
TEST_F(LapDeletion, TheFirstStepOnABusyMachineIsShort) {
  ASSERT_TRUE(Start());
  Laps(125, "2026-05-01");
  for (int i = 0; i < 3; ++i) Sql("INSERT INTO girifree (transp, nGiro, data) SELECT transp, nGiro, data FROM girifree");
  const laps::TLapDeletionSteps steps;  // as the program runs them
  constexpr uint32_t kMsPerKey = 2;
  std::vector<uint32_t> took;
  db_->Q_delGiri->AfterExecute = [&](datalayer::TObject*) {
    const int32_t keys = db_->Q_delGiri->ParamByName("PmaxIdx")->AsInteger() -
                         db_->Q_delGiri->ParamByName("PminIdx")->AsInteger() + 1;
    took.push_back(kMsPerKey * static_cast<uint32_t>(keys));
    ticks_.Advance(took.back());
  };
  const laps::TLapDeletionResult result = db_->DeleteLapsByDate(true, platform::EncodeDate(2026, 5, 1));
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.deleted, 1000);
  ASSERT_GE(took.size(), 3u);
  EXPECT_LE(took.front(), steps.targetMs) << ::testing::PrintToString(took);
  for (const uint32_t ms : took) EXPECT_LE(ms, 2 * steps.targetMs) << ::testing::PrintToString(took);
}

TEST_F(LapDeletion, LapsStoredWhileItRunsStay) {
  ASSERT_TRUE(Start());
  Laps(20, "2026-05-01");
  Laps(5, "2026-05-03");
  db_->lapDeletionSteps = laps::TLapDeletionSteps{4, 4, 4, 100, 0};
  std::vector<int> shown;
  const laps::TLapDeletionResult result =
      db_->DeleteLapsByDate(false, platform::EncodeDate(2026, 5, 2), [&](int percent) {
        shown.push_back(percent);
        Laps(1, "2026-05-01");  // the day it deletes, but stored after it began
      });
  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.deleted, 20);
  EXPECT_EQ(result.steps, 7);
  EXPECT_EQ(shown, (std::vector<int>{16, 32, 48, 64, 80, 96, 100}));
  EXPECT_EQ(Count("WHERE CAST(data AS DATE) = CAST('2026-05-01' AS DATE)"), 7);
  EXPECT_EQ(Count("WHERE CAST(data AS DATE) = CAST('2026-05-03' AS DATE)"), 5);

  Sql("DELETE FROM girifree");
  const laps::TLapDeletionResult none = db_->DeleteTransponderLaps(7, db_->HighestLapIdx());
  EXPECT_EQ(none.steps, 0);
  EXPECT_EQ(none.deleted, 0);
  EXPECT_EQ(none.failure, "");
}

}  // namespace
}  // namespace laps_test
