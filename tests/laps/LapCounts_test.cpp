// Practice lap counts loaded from the lap table: a reload fills the entries
// in query order, a transponder's count is reset alone, a reload after a
// deletion by date follows the laps that remain, and more transponders than
// entries never write past the array.
#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "tests/laps/DataBTestSupport.h"

namespace laps_test {
namespace {

class LapCounts : public DataBTest {
 protected:
  LapCounts() { UseFakeServer(); }
  void Lap(int transp, int lap, const char* day = "2026-05-01") {
    Sql("INSERT INTO girifree (transp, nGiro, data) VALUES (" + std::to_string(transp) + ", " +
        std::to_string(lap) + ", '" + day + " 10:00:00')");
  }
  std::vector<std::pair<uint32_t, int32_t>> Entries() const {
    std::vector<std::pair<uint32_t, int32_t>> out;
    for (const laps::TTranspLapState& e : db_->practiceStates)
      if (e.transp != 0 || e.lapCount != 0) out.emplace_back(e.transp, e.lapCount);
    return out;
  }
};

TEST_F(LapCounts, ModesOnASmallTable) {
  ASSERT_TRUE(Start());
  for (int lap = 1; lap <= 12; ++lap) Lap(101, lap);
  for (int lap = 1; lap <= 3; ++lap) Lap(205, lap, "2026-05-02");
  using E = std::vector<std::pair<uint32_t, int32_t>>;
  struct Step {
    int32_t mode;
    E expected;
  };
  db_->practiceStates[5].lapStart = 99;  // a reload clears every field
  for (const Step& s : {Step{-1, E{{101, 12}, {205, 3}}}, Step{205, E{{101, 12}, {205, 0}}},
                        Step{77, E{{101, 12}, {205, 0}}}, Step{-1, E{{101, 12}, {205, 3}}}}) {
    db_->LoadLapCounts(s.mode);
    EXPECT_EQ(Entries(), s.expected) << s.mode;
    EXPECT_FALSE(db_->Q_contaGiri->Active());
  }
  EXPECT_EQ(db_->practiceStates[5].lapStart, 0);
  // Deleting one of the two days: the counts follow the laps that remain.
  db_->Q_delGiri->ParamByName("Pdata")->SetAsDate(platform::EncodeDate(2026, 5, 1));
  db_->Q_delGiri->ParamByName("Pdata2")->SetAsDate(platform::EncodeDate(2000, 1, 1));
  db_->Q_delGiri->ExecSQL();
  db_->LoadLapCounts(0);
  EXPECT_EQ(Entries(), (E{{205, 3}}));
  EXPECT_TRUE(logs_.empty());
}

TEST_F(LapCounts, MoreTranspondersThanEntries) {
  ASSERT_TRUE(Start());
  db_->DBDatabase1->StartTransaction();
  for (int t = 1; t <= 2500; ++t) Lap(t, 1);
  db_->DBDatabase1->Commit();
  db_->LoadLapCounts(-1);
  int filled = 0;
  for (const laps::TTranspLapState& e : db_->practiceStates) filled += e.transp != 0;
  EXPECT_EQ(filled, laps::kLapStateCount);
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_NE(logs_[0].find("500 transponders"), std::string::npos) << logs_[0];
}

}  // namespace
}  // namespace laps_test
