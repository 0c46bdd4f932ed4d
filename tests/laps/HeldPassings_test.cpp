// Passings while another session or another process holds the lap table's
// transaction: the first one waits the short write wait and is held, those
// after it join the queue untried; once the table is free the retry stores
// every one in the order they came, each with the time it came at. One held
// past the limit is logged with its transponder and time, and the passings
// behind it are still stored. Before, each passing waited on the window
// thread for the engine's lock wait and its row was lost, counted only; a lap
// stored and not sent was counted only too.
#include <gtest/gtest.h>

#include <atomic>

#include "dbengine/core/LockWait.h"
#include "dbengine/storage/DatabaseLockManager.h"

#include "tests/laps/LapEngineTestSupport.h"

namespace laps_test {
namespace {

using laps::LapEngine;

// Real time, which the engine's lock waits need, moved on at will.
class ShiftedTicks : public platform::TickSource {
 public:
  uint32_t Now() override { return real_.Now() + shift_.load(); }
  void Advance(uint32_t ms) { shift_ += ms; }

 private:
  platform::MonotonicTickSource real_;
  std::atomic<uint32_t> shift_{0};
};

class HeldPassings : public LapEngineTest {
 protected:
  ~HeldPassings() override { useTicks_.reset(); }
  void StartWithShiftedTicks(const std::map<int, std::string>& ports) {
    StartEngine(ports);
    useTicks_.reset();
    useTicks_.emplace(&shifted_);
    Sql("DELETE FROM girifree");
    db_->LoadLapCounts(-1);
  }
  size_t Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(logsMutex_);
    size_t n = 0;
    for (const std::string& line : logs_) n += line.find(text) != std::string::npos;
    return n;
  }
  // transp, tipo, interm1, tempo, nGiro and the wall-clock ms of `data`.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const LapRow& r : LapRows())
      out.push_back(std::to_string(r.transp) + " " + std::to_string(r.tipo) + " " +
                    std::to_string(r.interm1) + " " + std::to_string(r.tempo) + " " +
                    std::to_string(r.nGiro) + " +" + std::to_string(r.data - kToday));
    return out;
  }

  ShiftedTicks shifted_;
};

TEST_F(HeldPassings, StoredInTheOrderTheyCameOnceTheTableIsFree) {
  for (const bool otherProcess : {false, true}) {
    SCOPED_TRACE(otherProcess ? "another process" : "another session");
    // Finish line and intermediate 1 (rows opened there), pit in.
    StartWithShiftedTicks({{1, "1"}, {2, "2"}, {4, "4"}});
    Pass(1, 71, 10000);  // 71's lap starts; nothing to store yet
    std::optional<TransactionHolder> session;
    std::optional<TableHolder> process;
    if (otherProcess) {
      process.emplace(DataFolder(), "girifree", "", true);
      ASSERT_TRUE(process->Holding());
    } else {
      session.emplace(DataFolder(), "girifree");
    }
    // 71's lap, opened at intermediate 1 and completed; 72 starts, goes to
    // the pits (its lap start cleared), starts again and opens a row.
    const struct {
      uint32_t role, transp;
      int64_t t;
    } passings[] = {{2, 71, 30000}, {1, 71, 70000},  {1, 72, 71000},
                    {4, 72, 80000}, {1, 72, 131000}, {2, 72, 151000}};
    for (const auto& p : passings) {
      wall_->Advance(1000);
      Pass(p.role, p.transp, p.t);
    }
    EXPECT_EQ(engine_->HeldPassings(), 6u);
    EXPECT_TRUE(Rows().empty());
    ASSERT_EQ(window_.later.size(), 1u);
    EXPECT_EQ(window_.later[0].delayMs, LapEngine::kHeldRetryMs);
    EXPECT_EQ(broadcast_->sent.size(), 1u);  // 71's first passing
    EXPECT_EQ(Logged("the lap table takes no rows now"), 1u);

    session.reset();
    process.reset();
    EXPECT_EQ(window_.RunLater(), 1u);
    EXPECT_EQ(engine_->HeldPassings(), 0u);
    EXPECT_TRUE(window_.later.empty());
    EXPECT_EQ(Rows(), (std::vector<std::string>{"71 0 20000 60000 1 +1000", "72 1 0 0 0 +4000",
                                                "72 0 20000 0 0 +6000"}));
    std::vector<std::pair<uint32_t, int32_t>> sent;
    for (const laps::s_giri& lap : broadcast_->sent) sent.emplace_back(lap.transp, lap.lapNumber);
    EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, int32_t>>{
                        {71, 0}, {71, 1}, {72, 0}, {72, 0}, {72, 0}}));
    const LapEngine::Counters& stats = engine_->Stats();
    EXPECT_EQ(stats.heldPassings, 6u);
    EXPECT_EQ(stats.passingFailures, 0u);
    EXPECT_EQ(Logged("6 held passings stored"), 1u);

    engine_.reset();
    board_.reset();
    Stop();
    {
      std::lock_guard<std::mutex> g(logsMutex_);
      logs_.clear();
    }
    window_.later.clear();
  }
}

TEST_F(HeldPassings, OneHeldPastTheLimitIsLoggedAndTheRestStored) {
  StartWithShiftedTicks({{1, "1"}});
  auto holder = std::make_optional<TransactionHolder>(DataFolder(), "girifree");
  Pass(1, 81, 5000);
  shifted_.Advance(60000);
  Pass(1, 82, 6000);
  EXPECT_EQ(engine_->HeldPassings(), 2u);
  // Tried again within the limit: still held, nothing logged of it.
  EXPECT_EQ(window_.RunLater(), 1u);
  EXPECT_EQ(engine_->HeldPassings(), 2u);
  EXPECT_EQ(Logged("passing not stored"), 0u);
  // Past the limit for 81 (not for 82): 81 is given up and logged.
  shifted_.Advance(LapEngine::kHeldLimitMs - 60000);
  EXPECT_EQ(window_.RunLater(), 1u);
  EXPECT_EQ(engine_->HeldPassings(), 1u);
  EXPECT_EQ(engine_->Stats().passingFailures, 1u);
  EXPECT_EQ(
      Logged("passing not stored: transponder 81 at 10:00:00.000 (loop 1, decoder time 0:00:05.000), "
             "given up after 90 s"),
      1u);
  EXPECT_EQ(Logged("transponder 82"), 0u);
  holder.reset();
  EXPECT_EQ(window_.RunLater(), 1u);
  EXPECT_EQ(engine_->HeldPassings(), 0u);
  EXPECT_EQ(Rows(), std::vector<std::string>{"82 0 0 0 0 +0"});
  EXPECT_EQ(engine_->Stats().passingFailures, 1u);
  // One still held when the program ends is logged too.
  holder.emplace(DataFolder(), "girifree");
  Pass(1, 83, 7000);
  EXPECT_EQ(engine_->HeldPassings(), 1u);
  engine_.reset();
  EXPECT_EQ(Logged("passing not stored: transponder 83 at 10:00:00.000 (loop 1, decoder time 0:00:07.000), the "
                   "program ended while it was held"),
            1u);
}

// The engine's lock waits of the module's session on a clock that never
// sleeps: it counts the milliseconds a wait would have slept.
class SleeplessLockClock : public ostrak::TOstrakLockClock {
 public:
  explicit SleeplessLockClock(laps::TDataB& db) : locks_(*db.DBDatabase1->Handle()->LockManager) {
    locks_.Clock = this;
  }
  ~SleeplessLockClock() override { locks_.Clock = &ostrak::DefaultLockClock(); }
  uint32_t GetTickCount() override { return now_; }
  void Yield() override {}
  void Sleep(uint32_t ms) override { now_ += ms; }
  uint32_t Slept() {
    const uint32_t slept = now_ - counted_;
    counted_ = now_;
    return slept;
  }

 private:
  ostrak::TOstrakDatabaseLockManager& locks_;
  uint32_t now_ = 0, counted_ = 0;
};

// While another session holds the lap table, only the passing that found it
// taken waits the write wait; each retry tries the table once and the window
// goes on at once, and once the table is free a retry stores the passings.
// Before, every retry waited the whole write wait on the window thread,
// which froze the window 1 s in every 2.
TEST_F(HeldPassings, RetriesLeaveTheWindowLive) {
  StartWithShiftedTicks({{1, "1"}});
  SleeplessLockClock clock(*db_);
  auto holder = std::make_optional<TransactionHolder>(DataFolder(), "girifree");
  Pass(1, 81, 5000);
  EXPECT_EQ(engine_->HeldPassings(), 1u);
  EXPECT_GE(clock.Slept(), laps::TDataB::kTableWriteWaitSeconds * 1000u);
  Pass(1, 82, 6000);
  EXPECT_EQ(clock.Slept(), 0u);  // behind the held one, untried
  for (int retry = 0; retry < 3; ++retry) {
    EXPECT_EQ(window_.RunLater(), 1u);
    EXPECT_EQ(clock.Slept(), 0u) << "retry " << retry << " waited for the table";
    EXPECT_EQ(engine_->HeldPassings(), 2u);
  }
  holder.reset();
  EXPECT_EQ(window_.RunLater(), 1u);
  EXPECT_EQ(engine_->HeldPassings(), 0u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"81 0 0 0 0 +0", "82 0 0 0 0 +0"}));
}

// A passing whose row is stored but whose lap cannot be sent (the black list
// unreadable) is logged and counted, and never held or stored again.
TEST_F(HeldPassings, ALapStoredButNotSentIsLoggedNotStoredAgain) {
  StartWithShiftedTicks({{1, "1"}});
  db_->blackList->BeforeScroll = [](datalayer::TDataSet*) { throw std::runtime_error("black list unreadable"); };
  Pass(1, 91, 5000);
  db_->blackList->BeforeScroll = nullptr;
  Pass(1, 91, 65000);
  EXPECT_EQ(engine_->HeldPassings(), 0u);
  EXPECT_EQ(Rows(), (std::vector<std::string>{"91 0 0 0 0 +0", "91 0 0 60000 1 +0"}));
  EXPECT_EQ(engine_->Stats().broadcastFailures, 1u);
  EXPECT_EQ(Logged("passing of transponder 91 stored, not sent: black list unreadable"), 1u);
  ASSERT_EQ(broadcast_->sent.size(), 1u);
  EXPECT_EQ(broadcast_->sent[0].lapNumber, 1);
}

}  // namespace
}  // namespace laps_test
