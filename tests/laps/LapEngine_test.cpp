// Practice passings through the real engine: lap rows, the lap ring and
// broadcast, gap and midnight rules, black list and "Solo Iscritti", pit rows,
// rows opened at intermediate 1 (a missed intermediate never overwrites a
// completed lap), non-passings, and invariants over a long random stream.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <set>

#include "laps/LapFormat.h"
#include "laps/ProgramQueries.h"
#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

using laps::LapEngine;

constexpr int64_t kMidnight = 86400000;

TEST_F(LapEngineTest, FinishOnlyLapsOfThreeKarts) {
  StartEngine();
  db_->lunghezza = 1000;
  AddDriver(7, "ROSSI", "Ada", "Junior", true);
  struct Step {
    uint32_t transp;
    int64_t t;
    int64_t tempo;
    int32_t nGiro;
  };
  const int64_t late = 23 * 3600000 + 59 * 60000 + 30000;  // 23:59:30.000
  const Step steps[] = {
      {7, 1000, 0, 0},                           // first passing: no lap
      {8, 2000, 0, 0},
      {9, late, 0, 0},
      {7, 1000 + 62345, 62345, 1},               // 1:02.345
      {9, late + 62345, 62345, 1},               // across midnight (24:00:32.345)
      {8, 2000 + 900000, 900000, 1},             // 15:00.000 is still timed
      {8, 2000 + 900000 + 900001, 0, 0},         // 15:00.001 is not
      {7, 1000 + 62345, 0, 2},                   // the same time again: a lap, timing nothing
      {7, 1000, 0, 3},                           // the clock went back: likewise
  };
  for (const Step& s : steps) Pass(1, s.transp, s.t);
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), std::size(steps));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<uint32_t>(rows[i].transp), steps[i].transp);
    EXPECT_EQ(rows[i].tempo, steps[i].tempo);
    EXPECT_EQ(rows[i].nGiro, steps[i].nGiro);
    EXPECT_EQ(rows[i].tipo, 0);
    EXPECT_EQ(rows[i].data, kToday);
    EXPECT_EQ(rows[i].hits, -1);  // the no-value marker, wrapped to 32 signed bits
  }
  EXPECT_EQ(rows[0].cognome, "ROSSI");
  EXPECT_EQ(rows[0].categ, "Junior");
  EXPECT_TRUE(rows[0].pagato);
  EXPECT_EQ(rows[1].cognome, "");

  // Every finish passing is broadcast; an unknown driver is named by number.
  const auto& sent = broadcast_->sent;
  ASSERT_EQ(sent.size(), std::size(steps));
  EXPECT_EQ(broadcast_->slotIndexes[0], 0);
  EXPECT_EQ(broadcast_->slotIndexes[3], 3);
  EXPECT_EQ(sent[0].name, "ROSSI Ada");
  EXPECT_EQ(sent[1].name, "8");
  EXPECT_EQ(sent[3].lapTimeMs, 62345);
  EXPECT_EQ(sent[3].lapNumber, 1);
  EXPECT_NEAR(sent[3].speed, 1000 / 62.345 * 3.6, 0.01);
  EXPECT_EQ(sent[0].speed, 0.0f);
  EXPECT_EQ(sent[3].passingMs, kToday);
  // Junior's record: new at the first timed lap only.
  EXPECT_EQ(broadcast_->records, std::vector<int>{0});
  EXPECT_EQ(window_.transponderLabels[1], "7");
}

TEST_F(LapEngineTest, TimesReadBackToTheMillisecond) {
  StartEngine();
  // Starts spread over hours 0 to 30 of decoder time.
  std::mt19937 rng(17);
  const int64_t laps[] = {62345, 899999, 1, 900000};
  uint32_t transp = 100;
  for (int64_t lap : laps) {
    for (int i = 0; i < 5; ++i, ++transp) {
      const int64_t start = std::uniform_int_distribution<int64_t>(1, 30 * 3600000LL)(rng);
      Pass(1, transp, start);
      Pass(1, transp, start + lap);
      const auto rows = LapRows("WHERE transp = " + std::to_string(transp));
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[1].tempo, lap) << start;
      EXPECT_EQ(rows[1].nGiro, 1);
    }
  }
}

TEST_F(LapEngineTest, BlackListAndPaidOnlyStoreButDoNotSend) {
  StartEngine();
  AddDriver(21, "PAGA", "Si", "", true);
  AddDriver(22, "PAGA", "No", "", false);
  Sql("INSERT INTO blacklist (transp) VALUES (23)");
  window_.paidOnly = true;
  for (uint32_t t : {21u, 22u, 23u}) Pass(1, t, 1000);
  EXPECT_EQ(LapRows().size(), 3u);
  ASSERT_EQ(broadcast_->sent.size(), 1u);
  EXPECT_EQ(broadcast_->sent[0].transp, 21u);

  // With the black list closed no finish lap is sent at all.
  db_->blackList->Close();
  Pass(1, 21, 2000);
  EXPECT_EQ(broadcast_->sent.size(), 1u);
  EXPECT_EQ(LapRows().size(), 4u);
}

TEST_F(LapEngineTest, CategoryRecords) {
  StartEngine();
  struct Case {
    const char* name;
    const char* category;
    int64_t lap;
    int32_t result;
    int64_t best;
    const char* holder;
  };
  const Case cases[] = {
      {"A a", "Junior", 62345, 0, 62345, "A a"},  // new
      {"B b", "Junior", 63000, -1, 62345, "A a"},  // slower
      {"C c", "Junior", 62345, -1, 62345, "A a"},  // equal: the first keeps it
      {"D d", "Junior", 61000, 0, 61000, "D d"},  // faster
      {"E e", "", 1000, -1, 61000, "D d"},        // no category: never added
      {"F f", "Junior", 0, -1, 61000, "D d"},     // no lap
      {"G g", "junior", 70000, 1, 61000, "D d"},  // categories compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine_->UpdateCategoryRecord(c.name, c.category, c.lap), c.result);
    auto list = db_->categoryRecords->Lock();
    EXPECT_EQ((*list)[0]->best, c.best);
    EXPECT_EQ((*list)[0]->name, c.holder);
  }
}

TEST_F(LapEngineTest, PitRows) {
  StartEngine({{1, "1"}, {4, "4"}, {5, "5"}});
  AddDriver(31, "BOX", "Pit", "", true);
  Sql("INSERT INTO blacklist (transp) VALUES (31)");
  Pass(1, 31, 1000);
  Pass(1, 31, 61000);  // a lap
  Pass(4, 31, 70000);
  wall_->Advance(4999);
  Pass(4, 31, 74999);  // within 5 s: dropped
  wall_->Advance(2);
  Pass(4, 31, 75001);  // 5.001 s after the first: stored
  Pass(5, 31, 76000);  // another kind: stored
  Pass(1, 31, 100000);  // after a pit: times nothing
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[2].tipo, 1);
  EXPECT_EQ(rows[3].tipo, 1);
  EXPECT_EQ(rows[4].tipo, 2);
  EXPECT_EQ(rows[5].tipo, 0);
  EXPECT_EQ(rows[5].tempo, 0);
  EXPECT_EQ(rows[5].nGiro, 0);
  EXPECT_EQ(Practice(31)->lapCount, 1);
  // Pit passings are sent whatever the black list says, named as laps are.
  ASSERT_EQ(broadcast_->sent.size(), 3u);
  for (const auto& slot : broadcast_->sent) {
    EXPECT_EQ(slot.name, "BOX Pit");
    EXPECT_EQ(slot.lapNumber, 0);
    EXPECT_EQ(slot.lapTimeMs, 0);
  }
  EXPECT_EQ(window_.transponderLabels[4], "31");
}

TEST_F(LapEngineTest, RowsOpenedAtIntermediateOne) {
  StartEngine({{1, "1"}, {2, "2"}, {3, "3"}});
  ASSERT_EQ(db_->lapRowRole, 2);
  Pass(1, 41, 10000);  // the very first finish stores nothing
  EXPECT_TRUE(LapRows().empty());
  wall_->Advance(1000);
  Pass(2, 41, 30000);  // opens the row: its data is this moment
  Pass(3, 41, 50000);
  wall_->Advance(1000);
  Pass(1, 41, 72000);  // completes it
  auto rows = LapRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].data, kToday + 1000);
  EXPECT_EQ(rows[0].interm1, 20000);
  EXPECT_EQ(rows[0].interm2, 20000);
  EXPECT_EQ(rows[0].interm3, 22000);
  EXPECT_EQ(rows[0].tempo, 62000);
  EXPECT_EQ(rows[0].nGiro, 1);
  const std::string completed = rows[0].whole;

  // Intermediate 1 missed: the second split touches nothing, the finish
  // appends a row of its own and the completed lap stays as it was.
  Pass(3, 41, 110000);
  Pass(1, 41, 134000);
  rows = LapRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].whole, completed);
  EXPECT_EQ(rows[1].tempo, 62000);
  EXPECT_EQ(rows[1].nGiro, 2);
  EXPECT_EQ(rows[1].interm1, 0);
  EXPECT_EQ(rows[1].interm2, 0);
  EXPECT_EQ(rows[1].interm3, 24000);
  // An intermediate of a transponder never seen at the finish stores nothing.
  Pass(2, 42, 1000);
  EXPECT_EQ(LapRows().size(), 2u);
}

TEST_F(LapEngineTest, OwnRowWhileAnotherSessionAppends) {
  StartEngine({{1, "1"}, {2, "2"}});
  Pass(1, 51, 10000);
  // Another writer appends right after our row is posted.
  db_->giri->AfterPost = [this](datalayer::TDataSet*) {
    if (Practice(51) && Practice(51)->openRowIdx == 0)
      Sql("INSERT INTO girifree (transp, tipo) VALUES (999, 0)");
  };
  Pass(2, 51, 30000);
  db_->giri->AfterPost = nullptr;
  Pass(1, 51, 70000);
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].transp, 51);
  EXPECT_EQ(rows[0].tempo, 60000);
  EXPECT_EQ(rows[1].transp, 999);
  EXPECT_EQ(rows[1].tempo, 0);
}

// With giri filtered, a row opened at intermediate 1 that the filter does
// not take leaves the dataset on a neighbour: the open row is still the one
// posted.
TEST_F(LapEngineTest, TheOpenRowIsThePostedOneWithGiriFiltered) {
  StartEngine({{1, "1"}, {2, "2"}});
  Pass(1, 52, 10000);
  wall_->Advance(1000);
  Pass(2, 52, 30000);  // opens 52's row
  db_->giri->SetFilter("transp = 52");
  db_->giri->SetFiltered(true);
  Pass(1, 51, 10000);
  wall_->Advance(1000);
  Pass(2, 51, 30000);  // opens 51's row, outside the filter
  ASSERT_TRUE(db_->giri->FieldByName("transp")->AsInteger() == 52);
  int32_t posted = 0;
  for (const LapRow& row : LapRows()) {
    if (row.transp == 51) posted = row.idx;
  }
  ASSERT_NE(Practice(51), nullptr);
  EXPECT_NE(posted, 0);
  EXPECT_EQ(Practice(51)->openRowIdx, posted);
  db_->giri->SetFiltered(false);
}

TEST_F(LapEngineTest, BadInputIsDroppedAndCounted) {
  StartEngine();
  window_.autoStart = false;
  using C = LapEngine::Counters;
  struct Case {
    const char* what;
    uint32_t kind;
    decoders::TDecoderRecord record;
    bool null;
    uint64_t C::*counter;
  };
  auto passing = [](uint32_t role, uint32_t transp) { return PassingRecord(role, transp, 5000); };
  auto resend = passing(1, 61);
  resend.resendEnd = true;
  const Case cases[] = {
      {"resend end", decoders::dmkPassing, resend, false, &C::resendEnd},
      {"transponder 0", decoders::dmkPassing, passing(1, 0), false, &C::transponderZero},
      {"role 0", decoders::dmkPassing, passing(0, 62), false, &C::foreignRole},
      {"role 6", decoders::dmkPassing, passing(6, 63), false, &C::foreignRole},
      {"clock", decoders::dmkClock, passing(1, 64), false, &C::otherKind},
      {"raw", decoders::dmkRaw, passing(1, 64), false, &C::otherKind},
      {"discovery", decoders::dmkDiscovery, passing(1, 64), false, &C::otherKind},
      {"kind 99", 99, passing(1, 64), false, &C::otherKind},
      {"null", decoders::dmkPassing, passing(1, 65), true, &C::nullRecord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t before = engine_->Stats().*c.counter;
    Deliver(c.kind, c.null ? nullptr : &c.record);
    EXPECT_EQ(engine_->Stats().*c.counter, before + 1);
  }
  EXPECT_TRUE(LapRows().empty());
  EXPECT_TRUE(broadcast_->sent.empty());
  for (const auto& e : db_->practiceStates) EXPECT_EQ(e.transp, 0u);

  // Not finite temperature and voltage: unknown, NULL in the row.
  auto odd = passing(1, 66);
  odd.transponderTemperature = std::nanf("");
  odd.transponderVoltage = INFINITY;
  Deliver(decoders::dmkPassing, &odd);
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].trTempNull);
}

TEST_F(LapEngineTest, NonPassingsNeverStartARace) {
  StartEngine();
  window_.autoStart = true;
  auto resend = PassingRecord(1, 0, 5000);
  resend.resendEnd = true;
  Deliver(decoders::dmkPassing, &resend);
  Pass(1, 0, 6000);
  EXPECT_FALSE(engine_->RaceRunning());
  EXPECT_FALSE(window_.closeTimer);
  // A start signal starts the race but is no passing.
  Pass(0, decoders::kStartSignal, 7000);
  EXPECT_TRUE(engine_->RaceRunning());
  EXPECT_EQ(engine_->RaceStart(), 7000 - 1);
  EXPECT_TRUE(LapRows().empty());
  for (const auto& e : db_->raceStates) EXPECT_EQ(e.transp, 0u);
  for (const auto& e : db_->practiceStates) EXPECT_EQ(e.transp, 0u);
}

TEST_F(LapEngineTest, MemoryFullWarnsOnceAfterTheHandling) {
  StartEngine();
  // 2000 transponders timing a lap: none at rest to make room for another.
  for (uint32_t t = 1; t <= laps::kLapStateCount; ++t) {
    db_->practiceStates[t - 1].transp = t;
    db_->practiceStates[t - 1].lapStart = 500;
  }
  Pass(1, 5001, 1000);
  Pass(1, 5002, 1000);  // while the first warning is pending: only dropped
  EXPECT_TRUE(window_.warnings.empty());
  EXPECT_EQ(window_.RunDeferred(), 1u);
  EXPECT_EQ(window_.warnings, std::vector<std::string>{"Memoria transponder piena!"});
  EXPECT_EQ(engine_->Stats().memoryFull, 2u);
  EXPECT_TRUE(LapRows().empty());
  Pass(1, 5003, 1000);  // the box was closed: the next overflow warns again
  EXPECT_EQ(window_.RunDeferred(), 1u);
}

TEST_F(LapEngineTest, DriverReloadAfterItsInterval) {
  StartEngine();
  Pass(1, 71, 1000);  // the interval counts from the first passing
  AddDriver(71, "PRIMA", "", "", true);
  db_->ReopenDrivers();  // as if still holding the old archive
  Sql("UPDATE nomi SET cognome = 'DOPO' WHERE transp = 71");
  ticks_->Advance(laps::LapEngine::kDriverReloadMs);  // exactly the interval: no reload
  Pass(1, 71, 2000);
  ticks_->Advance(1);
  Pass(1, 71, 3000);
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].cognome, "PRIMA");
  EXPECT_EQ(rows[2].cognome, "DOPO");
  EXPECT_EQ(engine_->Stats().driverReloads, 1u);
}

TEST_F(LapEngineTest, FailedDriverReloadKeepsThePassing) {
  StartEngine();
  ticks_->Set(0xFFFFFF00u);  // the interval runs across the tick wrap
  Pass(1, 72, 1000);
  AddDriver(72, "NOME", "", "", true);
  // The archive moved away: its folder is left empty.
  std::filesystem::create_directories(home_.Path("gone"));
  db_->Q_nomeTransp->Close();
  db_->Q_nomeTransp->SetSQL(
      *laps::RedirectQuotedTable(db_->Q_nomeTransp->SQLText(), "nomi", home_.Path("gone")));
  ticks_->Advance(laps::LapEngine::kDriverReloadMs + 1);
  Pass(1, 72, 2000);
  EXPECT_EQ(engine_->Stats().driverReloadFailures, 1u);
  EXPECT_FALSE(db_->Q_nomeTransp->Active());
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].cognome, "");
  EXPECT_EQ(rows[1].nGiro, 1);
  ASSERT_EQ(broadcast_->sent.size(), 2u);
  EXPECT_EQ(broadcast_->sent[1].name, "72");
}

// A passing finds its driver through the index built at each reopen; the
// index must name the row a Locate on the query finds: second transponders,
// linked ones, a transponder given to two drivers, a driver without one.
TEST_F(LapEngineTest, DriverIndexNamesTheRowLocateFinds) {
  StartEngine();
  AddDriver(81, "UNO", "A", "Junior", true);
  AddDriver(81, "DUE", "B", "", false);
  AddDriver(0, "SENZA", "C", "", true);
  Sql("UPDATE nomi SET transp = NULL WHERE cognome = 'SENZA'");
  Sql("UPDATE nomi SET transp2 = 82 WHERE cognome = 'DUE'");
  Sql("INSERT INTO linkTransp (nomeid, transp) SELECT idx, 83 FROM nomi WHERE cognome = 'UNO'");
  Sql("INSERT INTO linkTransp (nomeid, transp) SELECT idx, 81 FROM nomi WHERE cognome = 'DUE'");
  db_->ReopenDrivers();
  ostraktb::TOstrakQuery& q = *db_->Q_nomeTransp;
  for (int32_t transp : {81, 82, 83, 84, 0}) {
    SCOPED_TRACE(transp);
    const laps::DriverEntry* found = db_->FindDriver(transp);
    const bool located = q.Locate("transp", datalayer::Variant(transp), {});
    ASSERT_EQ(found != nullptr, located);
    if (!located) continue;
    EXPECT_EQ(found->cognome, q.FieldByName("cognome")->AsString());
    EXPECT_EQ(found->nome, q.FieldByName("nome")->AsString());
    EXPECT_EQ(found->categoria, q.FieldByName("categoria")->AsString());
    EXPECT_EQ(found->pagato, q.FieldByName("pagato")->AsBoolean());
  }
  EXPECT_NE(db_->FindDriver(83), nullptr);
  q.Close();
  EXPECT_EQ(db_->FindDriver(81), nullptr) << "a closed query names nobody";
}

TEST_F(LapEngineTest, LongNamesAreCutToTheirColumns) {
  StartEngine();
  Sql("INSERT INTO cat (descriz) VALUES ('Cadetti')");
  AddDriver(73, "COGNOMELUNGOMOLTOLUNGO", "", "", true);
  Pass(1, 73, 1000);
  const auto rows = LapRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].cognome.size(), 20u);
}

// Thousands of passings over 50 transponders, every role, gaps, clocks going
// back and pits: the rules that must hold whatever the order.
TEST_F(LapEngineTest, RandomStreamKeepsItsInvariants) {
  StartEngine({{1, "1"}, {2, "2"}, {3, "3"}, {4, "4"}, {5, "5"}});
  std::mt19937 rng(2024);
  std::map<uint32_t, int64_t> clock;
  std::map<int32_t, std::string> completed;
  for (int i = 0; i < 1200; ++i) {
    const uint32_t transp = 1 + rng() % 50;
    const uint32_t role = 1 + rng() % 5;
    int64_t& t = clock[transp];
    const int step = static_cast<int>(rng() % 100);
    t += step < 3 ? -5000 : step < 6 ? 1000000 : 5000 + static_cast<int64_t>(rng() % 60000);
    if (t < 1) t = 1;
    Pass(role, transp, t);
    wall_->Advance(10);
    if (i % 300 == 299) {
      // Rows completed earlier never change.
      for (const LapRow& r : LapRows()) {
        if (completed.count(r.idx)) {
          EXPECT_EQ(completed[r.idx], r.whole) << r.idx;
        }
      }
      for (const LapRow& r : LapRows())
        if (r.tipo != 0 || r.nGiro > 0) completed[r.idx] = r.whole;
    }
  }
  std::map<int32_t, std::vector<int32_t>> lapNumbers;
  for (const LapRow& r : LapRows()) {
    EXPECT_NE(r.transp, 0);
    EXPECT_NE(r.transp, -1);
    if (r.tipo == 0 && r.nGiro > 0) lapNumbers[r.transp].push_back(r.nGiro);
  }
  for (const auto& [transp, numbers] : lapNumbers) {
    std::vector<int32_t> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    for (size_t k = 0; k < sorted.size(); ++k) EXPECT_EQ(sorted[k], static_cast<int32_t>(k + 1)) << transp;
  }
  EXPECT_EQ(engine_->Stats().passingFailures, 0u);
}

}  // namespace
}  // namespace laps_test
