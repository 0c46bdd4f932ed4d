// A copy with remote data deletes old laps on its master's database server
// while the master times passings: the deletion runs as many transactions,
// the master's laps are stored between them, and none of its passings waits
// long enough to be held. Before, the deletion was one statement whose
// transaction the master's lap engine waited for as a whole. The client
// copy, which times nothing, does not read its lap counts again after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/DateTime.h"
#include "platform/SettingKeys.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/FeedTestSupport.h"
#include "tests/laps/MasterCopy.h"

namespace laps_test {
namespace {

class DeletionBesideTiming : public DataBTest {
 protected:
  DeletionBesideTiming() { EnsureQtApp(); }

  korvextest::TempFolder masterHome_;
};

TEST_F(DeletionBesideTiming, TheMastersLapsAreStoredBetweenTheSteps) {
  const std::string home = masterHome_.Path("master");
  ::mkdir(home.c_str(), 0700);
  MasterCopy master(home, 0, 0);
  ASSERT_TRUE(master.Ready()) << master.Log();
  store_->SetBool(platform::kArchRemotoKey, true);
  store_->SetBool(platform::kClientKey, true);
  store_->SetString(platform::kAddrServerKey, "127.0.0.1:" + std::to_string(master.DbPort()));
  ASSERT_TRUE(Start());
  // 640 laps of a past day on the master.
  for (int i = 0; i < 10; ++i)
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) VALUES (" + std::to_string(100 + i) +
        ", 1, '00:01:00', '2020-01-01 10:00:00')");
  for (int i = 0; i < 6; ++i)
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) SELECT transp, nGiro, tempo, data FROM "
        "girifree");
  db_->lapDeletionSteps = laps::TLapDeletionSteps{32, 32, 32, 100, 20};

  ostraktb::TOstrakQuery timed(nullptr);
  timed.SetSessionName(db_->DBSession1->SessionName());
  timed.SetDatabaseName(db_->DBDatabase1->DatabaseName());
  timed.SetSQL("SELECT COUNT(*) AS n FROM girifree WHERE transp = 900");
  const auto timedLaps = [&] {
    timed.Close();
    timed.Open();
    return timed.FieldByName("n")->AsInteger();
  };
  // A client copy times nothing: its counts are not read again after the
  // deletion (that kept its dialog waiting for seconds), an entry stays.
  db_->practiceStates[0].transp = 100;
  db_->practiceStates[0].lapCount = 1;
  ASSERT_TRUE(master.StartPace(300, 10));
  std::vector<int> seen;  // the master's laps after each step
  const laps::TLapDeletionResult result = db_->DeleteLapsByDate(
      false, platform::EncodeDate(2020, 1, 1), [&](int) { seen.push_back(timedLaps()); });
  const MasterCopy::PaceResult pace = master.WaitForPace();

  EXPECT_EQ(result.failure, "");
  EXPECT_EQ(result.deleted, 640);
  EXPECT_GE(result.steps, 20);
  ASSERT_EQ(seen.size(), static_cast<size_t>(result.steps));
  EXPECT_LT(seen.front(), seen.back()) << "no lap of the master was stored between the steps";
  EXPECT_EQ(pace.sent, 300);
  EXPECT_EQ(pace.stored, 300);
  EXPECT_EQ(pace.held, 0) << "a passing waited past the write wait";
  EXPECT_EQ(timedLaps(), 300);
  EXPECT_EQ(db_->practiceStates[0].transp, 100u);
  EXPECT_EQ(db_->practiceStates[0].lapCount, 1);
  EXPECT_EQ(Sql("DELETE FROM girifree WHERE transp <> 900"), 0);
  Stop();
  EXPECT_EQ(master.Quit(), 0) << master.Log();
}

}  // namespace
}  // namespace laps_test
