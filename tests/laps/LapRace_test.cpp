// Race mode through the real engine: lap and time limits, the minimum lap,
// first crossings, the automatic start, a reset that fails, and the race end
// whose report is printed only after the passing's handling returned.
#include <gtest/gtest.h>

#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

using laps::LapEngine;

struct RaceRow {
  int32_t transp = 0, nGiro = 0;
  int64_t tempo = 0;
};

class LapRaceTest : public LapEngineTest {
 protected:
  std::vector<RaceRow> RaceLaps() {
    auto query = OpenQuery("SELECT transp, nGiro, tempo FROM giriGaraFree ORDER BY transp, nGiro");
    ostraktb::TOstrakQuery& q = *query;
    std::vector<RaceRow> rows;
    for (q.First(); !q.Eof(); q.Next())
      rows.push_back({q.FieldByName("transp")->AsInteger(), q.FieldByName("nGiro")->AsInteger(),
                      q.FieldByName("tempo")->AsMilliseconds()});
    return rows;
  }
  void StartRace(int64_t at) {
    engine_->ResetRace();
    engine_->SetRaceRunning(true);
    Pass(1, decoders::kStartSignal, at);
  }
};

TEST_F(LapRaceTest, LapLimitThreeKarts) {
  StartEngine();
  window_.laps = 3;
  window_.autoPrint = true;
  window_.preview = true;
  StartRace(1000);
  EXPECT_EQ(engine_->RaceStart(), 1000);
  EXPECT_EQ(window_.progressMaximum, 3);
  // Three karts, 60 s laps, kart 3 one lap down.
  for (int lap = 0; lap <= 3; ++lap) {
    Pass(1, 1, 2000 + lap * 60000);
    Pass(1, 2, 3000 + lap * 60000);
    if (lap < 3) Pass(1, 3, 4000 + lap * 61000);
  }
  // Kart 1 finished on lap 3; kart 2 on its third too; kart 3 still runs.
  EXPECT_TRUE(engine_->RaceRunning());
  EXPECT_TRUE(engine_->RaceEnding());
  EXPECT_EQ(window_.progressText, "In Stop");
  EXPECT_EQ(window_.progressColour, 0x0080FFu);
  EXPECT_TRUE(window_.closeTimer);
  Pass(1, 1, 500000);  // a finished kart changes nothing
  Pass(1, 3, 4000 + 3 * 61000);
  EXPECT_FALSE(engine_->RaceRunning());
  EXPECT_FALSE(window_.closeTimer);
  EXPECT_EQ(window_.raceCaption, "Start (F9)");
  EXPECT_EQ(window_.progressText, "FINE!");
  EXPECT_TRUE(window_.prints.empty());  // not inside the handling
  window_.RunDeferred();
  EXPECT_EQ(window_.prints, std::vector<bool>{true});
  EXPECT_EQ(engine_->LeaderLaps(), 3);

  const auto rows = RaceLaps();
  ASSERT_EQ(rows.size(), 4u + 4u + 4u);
  EXPECT_EQ(rows[0].nGiro, 0);  // the first crossing
  EXPECT_EQ(rows[0].tempo, LapEngine::kNoLap);
  EXPECT_EQ(rows[1].tempo, 60000);
  EXPECT_EQ(rows[11].transp, 3);
  EXPECT_EQ(rows[11].nGiro, 3);
}

TEST_F(LapRaceTest, Limits) {
  StartEngine();
  struct Case {
    const char* what;
    double minutes, laps;
    int32_t tMinimo;
    int64_t secondPassing;  // race time of the kart's next passing
    bool ending;
    int32_t nGiro;  // of the kart's standings row
  };
  const Case cases[] = {
      {"90 minutes reached", 90, 0, 0, 90 * 60000, true, 1},
      {"a millisecond short", 90, 0, 0, 90 * 60000 - 1, false, 1},
      {"minutes truncated", 90.9, 0, 0, 90 * 60000, true, 1},
      {"minimum lap counts 20.000", 0, 0, 20, 20000 + 10, false, 1},
      {"not 19.999", 0, 0, 20, 19999 + 10, false, 0},
      {"no limits never end", 0, 0, 0, 30 * 3600000, false, 1},
      {"a day and more", 1500, 0, 0, 1500 * 60000, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    window_.minutes = c.minutes;
    window_.laps = c.laps;
    db_->tMinimo = c.tMinimo;
    StartRace(0);
    Pass(1, 9, 10);  // first crossing at race time 10
    Pass(1, 9, c.secondPassing);
    EXPECT_EQ(engine_->RaceEnding(), c.ending);
    EXPECT_EQ(engine_->RaceRunning(), !c.ending);
    ASSERT_TRUE(db_->gara->Locate("transp", datalayer::Variant(int32_t{9}), {}));
    EXPECT_EQ(db_->gara->FieldByName("nGiro")->AsInteger(), c.nGiro);
  }
}

TEST_F(LapRaceTest, ShortLapShowsItsTimeAndCountsNothing) {
  StartEngine();
  db_->tMinimo = 20;
  StartRace(0);
  Pass(1, 5, 1000);
  Pass(1, 5, 61000);
  Pass(1, 5, 73000);  // 12 s later
  ASSERT_TRUE(db_->gara->Locate("transp", datalayer::Variant(int32_t{5}), {}));
  EXPECT_EQ(db_->gara->FieldByName("tempo")->AsMilliseconds(), 12000);
  EXPECT_EQ(db_->gara->FieldByName("nGiro")->AsInteger(), 1);
  EXPECT_EQ(db_->gara->FieldByName("best")->AsMilliseconds(), 60000);
  EXPECT_EQ(RaceLaps().size(), 2u);
}

TEST_F(LapRaceTest, AutoStartByAnyRole) {
  StartEngine({{1, "1"}, {4, "4"}});
  window_.autoStart = true;
  window_.minutes = 10;
  Pass(4, 77, 50000);
  EXPECT_TRUE(engine_->RaceRunning());
  EXPECT_EQ(engine_->RaceStart(), 50000 - 1);
  EXPECT_EQ(engine_->RaceStartTick(), ticks_->Now() - 1);
  EXPECT_EQ(window_.raceCaption, "Stop");
  EXPECT_EQ(window_.progressMaximum, 600);
  EXPECT_EQ(window_.raceTag, 0);
  // The pit passing is stored; it is no race lap.
  EXPECT_EQ(LapRows().size(), 1u);
  EXPECT_TRUE(RaceLaps().empty());
  EXPECT_TRUE(window_.closeTimer);
  EXPECT_EQ(engine_->lastRacePassingTick(), ticks_->Now());
}

TEST_F(LapRaceTest, ResetFailureWarnsAfterTheHandling) {
  StartEngine();
  window_.autoStart = true;
  StartRace(0);
  Pass(1, 3, 1000);
  engine_->SetRaceRunning(false);
  // Another copy holds the race table exclusively.
  TableHolder holder(DataFolder(), "garafree");
  Pass(1, 4, 5000);  // autostarts; the reset cannot empty the table
  EXPECT_TRUE(window_.errors.empty());
  window_.RunDeferred();
  EXPECT_EQ(window_.errors, std::vector<std::string>{"Errore nell'azzeramento della gara!"});
  EXPECT_TRUE(engine_->RaceRunning());
  EXPECT_EQ(engine_->LeaderLaps(), 0);
  for (const auto& e : db_->raceStates)
    if (e.transp == 3) ADD_FAILURE() << "the race array was not reset";
  // Outside a delivery the box is direct.
  engine_->ResetRace();
  EXPECT_EQ(window_.errors.size(), 2u);
}

}  // namespace
}  // namespace laps_test
