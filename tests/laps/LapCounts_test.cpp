// Practice lap counts loaded from the lap table: a reload fills the entries
// in query order, a transponder's count is read again alone, a reload after a
// deletion by date follows the laps that remain and keeps every running lap,
// and a history of more transponders than entries leaves room for new ones
// without losing a lap number.
#include <gtest/gtest.h>

#include <QTimer>

#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "platform/DateTime.h"
#include "tests/laps/FeedTestSupport.h"
#include "tests/laps/LapEngineTestSupport.h"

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
  for (const Step& s : {Step{-1, E{{101, 12}, {205, 3}}}, Step{205, E{{101, 12}, {205, 3}}},
                        Step{77, E{{101, 12}, {205, 3}}}, Step{-1, E{{101, 12}, {205, 3}}}}) {
    db_->LoadLapCounts(s.mode);
    EXPECT_EQ(Entries(), s.expected) << s.mode;
    EXPECT_FALSE(db_->Q_contaGiri->Active());
  }
  EXPECT_EQ(db_->practiceStates[5].lapStart, 0);
  // Deleting one of the two days: the counts follow the laps that remain.
  EXPECT_EQ(db_->DeleteLapsByDate(true, platform::EncodeDate(2026, 5, 1)).deleted, 12);
  EXPECT_EQ(Entries(), (E{{205, 3}}));
  // A transponder's laps deleted: its count starts again.
  db_->DeleteTransponderLaps(205, db_->HighestLapIdx());
  EXPECT_EQ(Entries(), (E{{205, 0}}));
  EXPECT_TRUE(logs_.empty());
}

// Thirty karts on track while the operator deletes laps by date: every
// running lap is timed at the next finish, numbered on from the laps that
// remain, also where the deletion took the row a lap had opened at the
// intermediate loop. Before, the reload cleared every entry, and each kart's
// next passing was stored without a lap time and as lap 0.
TEST_F(LapEngineTest, ADeletionByDateKeepsEveryRunningLap) {
  struct Case {
    const char* what;
    bool intermediate;
    bool upToToday;       // "Canc. fino al" today, else "Canc. solo il" yesterday
    int32_t nextLap;      // of the kart that ran one lap today after 5 stored
  };
  const Case cases[] = {
      {"finish only, yesterday's laps", false, false, 7},
      {"finish only, all laps", false, true, 1},
      {"intermediate loop, yesterday's laps", true, false, 7},
      {"intermediate loop, all laps: the open rows go too", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartEngine(c.intermediate ? std::map<int, std::string>{{1, "1"}, {2, "2"}} : std::map<int, std::string>{{1, "1"}});
    Sql("DELETE FROM girifree");
    for (int lap = 1; lap <= 5; ++lap)
      for (uint32_t kart = 1; kart <= 30; ++kart)
        Sql("INSERT INTO girifree (transp, nGiro, tempo, data) VALUES (" + std::to_string(kart) + ", " +
            std::to_string(lap) + ", '00:01:00', '2026-12-13 10:00:00')");
    db_->LoadLapCounts(-1);
    // One lap today, the next one running (past the intermediate loop).
    for (int64_t t = 1000; t <= 91000; t += 30000)
      for (uint32_t kart = 1; kart <= 30; ++kart)
        if (t % 60000 == 1000 || c.intermediate) Pass(t % 60000 == 1000 ? 1 : 2, kart, t + kart);
    if (c.upToToday) {
      db_->DeleteLapsByDate(false, platform::EncodeDate(2026, 12, 14));
    } else {
      db_->DeleteLapsByDate(true, platform::EncodeDate(2026, 12, 13));
    }
    for (uint32_t kart = 1; kart <= 30; ++kart) Pass(1, kart, 121000 + kart);
    for (uint32_t kart = 1; kart <= 30; ++kart) {
      const std::vector<LapRow> rows = LapRows("WHERE transp = " + std::to_string(kart));
      ASSERT_FALSE(rows.empty()) << kart;
      EXPECT_EQ(rows.back().nGiro, c.nextLap) << kart;
      EXPECT_EQ(rows.back().tempo, 60000) << kart;
      if (c.intermediate && !c.upToToday) {
        EXPECT_EQ(rows.back().interm1, 30000) << kart;
      }
    }
    engine_.reset();
    board_.reset();
    Stop();
  }
}

// The master deletes the laps of a past day while a kart runs. After the
// last deletion step the counts are read again, in steps of idx as the
// deletion ran, and the kart's passings that come meanwhile are stored
// between the steps; laps are numbered on from the laps that remain, without
// a repeat, and a kart whose laps all went counts from 0. Before, the counts
// were read by one query over the whole table with the window thread
// stopped: no passing was stored until it ended (seconds for a large table,
// more on a busy machine).
TEST_F(LapEngineTest, PassingsAreStoredWhileTheCountsAreReadAgain) {
  EnsureQtApp();
  StartEngine();
  Sql("DELETE FROM girifree");
  for (uint32_t kart = 1; kart <= 8; ++kart)
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) VALUES (" + std::to_string(kart) +
        ", 1, '00:01:00', '2026-12-13 10:00:00')");
  for (int i = 0; i < 5; ++i)  // 32 laps each, numbered 1 to 32
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) SELECT transp, nGiro + " +
        std::to_string(1 << i) + ", tempo, data FROM girifree");
  Sql("UPDATE girifree SET data = '2026-12-12 10:00:00' WHERE nGiro <= 16");
  for (int lap = 1; lap <= 3; ++lap)
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) VALUES (9, " + std::to_string(lap) +
        ", '00:01:00', '2026-12-12 10:00:00')");
  db_->LoadLapCounts(-1);
  ASSERT_EQ(Practice(7)->lapCount, 32);
  Pass(1, 7, 1000);  // kart 7's lap of today starts
  db_->lapDeletionSteps = laps::TLapDeletionSteps{8, 8, 8, 100, 1};

  // From the last deletion step on, kart 7 crosses the line at every turn
  // of the window's event loop, six times.
  int sent = 0;
  QTimer kart7;
  kart7.setInterval(0);
  QObject::connect(&kart7, &QTimer::timeout, [&] {
    Pass(1, 7, 61000 + 60000 * sent);
    if (++sent == 6) kart7.stop();
  });
  int deletionSteps = 0;
  const laps::TLapDeletionResult result =
      db_->DeleteLapsByDate(true, platform::EncodeDate(2026, 12, 12), [&](int percent) {
        ++deletionSteps;
        if (percent == 100) {
          EXPECT_EQ(sent, 0);
          kart7.start();
        }
      });
  EXPECT_EQ(result.deleted, 131);
  EXPECT_EQ(result.steps, deletionSteps);
  // All six were stored before the counts were taken, as they came.
  EXPECT_EQ(sent, 6) << "no passing was stored while the counts were read";
  kart7.stop();
  std::vector<int32_t> laps;
  for (const LapRow& r : LapRows("WHERE transp = 7 AND (nGiro = 0 OR nGiro > 32)")) laps.push_back(r.nGiro);
  const std::vector<int32_t> numbered = {0, 33, 34, 35, 36, 37, 38};
  EXPECT_EQ(laps, std::vector<int32_t>(numbered.begin(), numbered.begin() + 1 + sent));
  Pass(1, 7, 61000 + 60000 * 6);
  EXPECT_EQ(LapRows("WHERE transp = 7").back().nGiro, 39);
  for (const uint32_t kart : {3u, 9u}) {
    Pass(1, kart, 500000);
    Pass(1, kart, 560000);
  }
  EXPECT_EQ(LapRows("WHERE transp = 3").back().nGiro, 33);
  EXPECT_EQ(LapRows("WHERE transp = 9").back().nGiro, 1);
  EXPECT_TRUE(logs_.empty());
}

// A season's history: 2,500 transponders in the lap table, none of today.
// Their counts fill the 2,000 entries and the rest are kept aside; a new
// transponder still gets an entry (one at rest makes room), and every
// transponder that runs goes on from its stored lap number, in an entry or
// aside. Before, the history filled the array and every new transponder got
// "memory full" and lost its passings.
TEST_F(LapEngineTest, ALongHistoryLeavesRoomForNewTransponders) {
  StartEngine();
  db_->DBDatabase1->StartTransaction();
  for (int t = 1; t <= 2500; ++t)
    Sql("INSERT INTO girifree (transp, nGiro, tempo, data) VALUES (" + std::to_string(t) + ", " +
        std::to_string(t % 7 + 1) + ", '00:01:00', '2026-05-01 10:00:00')");
  db_->DBDatabase1->Commit();
  db_->LoadLapCounts(-1);
  int filled = 0;
  for (const laps::TTranspLapState& e : db_->practiceStates) filled += e.transp != 0;
  EXPECT_EQ(filled, laps::kLapStateCount);
  EXPECT_EQ(db_->practiceStates.AsideCount(), 500u);
  EXPECT_TRUE(logs_.empty());

  const struct {
    uint32_t transp;
    int32_t secondLap;
  } runners[] = {{5000, 1}, {10, 10 % 7 + 2}, {2400, 2400 % 7 + 2}};
  for (const auto& r : runners) {
    Pass(1, r.transp, 1000);
    Pass(1, r.transp, 61000);
  }
  for (const auto& r : runners) {
    std::vector<int32_t> laps;  // today's rows
    for (const LapRow& row : LapRows("WHERE transp = " + std::to_string(r.transp) + " AND data > '2026-06-01'"))
      laps.push_back(row.nGiro);
    EXPECT_EQ(laps, (std::vector<int32_t>{0, r.secondLap})) << r.transp;
  }
  EXPECT_EQ(engine_->Stats().memoryFull, 0u);
  EXPECT_TRUE(window_.warnings.empty());
  window_.RunDeferred();
  EXPECT_TRUE(window_.warnings.empty());
  // The settings dialog's clearing starts every transponder afresh, those
  // kept aside too.
  db_->practiceStates = {};
  EXPECT_EQ(db_->practiceStates.AsideCount(), 0u);
}

}  // namespace
}  // namespace laps_test

// Entries are written through operator[] as well as through the class, so a
// remembered place of a transponder must never be given once the entry moved
// or was cleared: after every step, each transponder is found where a plain
// search finds it. Transponders that share a remembered place are included.
TEST(LapStateLookup, FollowsEveryWayTheEntriesChange) {
  auto states = std::make_unique<laps::TTranspLapStates>();
  auto plain = [&](uint32_t transp) {
    for (size_t i = 0; i < 64; ++i)  // Load and Find fill from the first entry
      if ((*states)[i].transp == transp) return static_cast<int>(i);
    return -1;
  };
  std::vector<uint32_t> transps;
  for (uint32_t t = 1; transps.size() < 12; ++t) transps.push_back(t * 1048576u + 7);  // some share a place
  for (uint32_t t = 1; t <= 12; ++t) transps.push_back(t);
  std::mt19937 random(7);
  auto pick = [&] { return transps[random() % transps.size()]; };
  for (int step = 0; step < 3000; ++step) {
    const size_t slot = random() % 64;
    switch (random() % 8) {
      case 0: (*states)[slot].transp = pick(); break;  // may repeat one held elsewhere: cleared below
      case 1: (*states)[slot] = laps::TTranspLapState{}; break;
      case 2: std::swap((*states)[slot], (*states)[(slot + 1) % 64]); break;
      case 3: states->Find(pick()); break;
      case 4: states->SetCount(pick(), step); break;
      case 5:
        if (random() % 50 == 0) *states = laps::TTranspLapStates{};
        break;
      case 6:
        if (random() % 50 == 0) states->Load({{pick(), 3}, {pick(), 4}});
        break;
      default:
        if (random() % 20 == 0) states->ReloadCounts({{pick(), 5}});
        break;
    }
    // One entry per transponder, as the engine keeps it.
    for (size_t i = 0; i < 64; ++i)
      for (size_t j = i + 1; j < 64; ++j)
        if ((*states)[j].transp == (*states)[i].transp) (*states)[j].transp = 0;
    for (uint32_t t : transps) ASSERT_EQ(states->IndexOf(t), plain(t)) << "step " << step << ", transponder " << t;
  }
}
