// The lap engine: every decoder message the window receives becomes practice
// lap state, lap-table rows, broadcast laps, category best laps and, while a
// race runs, race standings.
//
// Invariants:
// - Times are int64 milliseconds of decoder time (`RecordTimeMs`, hours not
//   wrapped), compared as integers; a lap start of 0 means no lap running;
//   `kNoLap` (23:59:59.999) stands for no race lap. Wall-clock values come
//   from `platform::LocalNowMs`, ticks from `platform::Ticks`.
// - Nothing inside `OnDecoderMessage` waits, opens a box or prints: those are
//   deferred through `LapWindow::Defer`, after every state change of the
//   passing, and at most one "memory full" warning is pending at a time.
// - A record that is no passing (the resend end, transponder 0) and a start
//   signal never become lap rows; a role outside 1..5 never indexes an array.
// - A passing whose rows cannot be stored (the lap table locked by another
//   session, a lost server) is held: its half-written row is cancelled, its
//   practice entry put back as before the try, and it is tried again from
//   the window's event loop every kHeldRetryMs. While any passing is held,
//   the passings that come join the queue behind it untried, so rows are
//   stored in the order the passings came (each with the wall-clock time it
//   came at); a retry never waits on a local table (TDataB::TWritesTryOnce),
//   so the window stays live however long another holds it. One held for
//   kHeldLimitMs is given up: logged with its transponder, the time of day
//   it came at, its loop and decoder time, and counted in passingFailures;
//   so are those still held when the engine ends. Nothing is counted there
//   unlogged.
// - A first try waits on the lap table as long as the engine's write-lock wait,
//   which the data module keeps short (TDataB::kTableWriteWaitSeconds):
//   the window stays live while another session holds the table, and the
//   program's own deletions hold it one short step at a time.
// - A passing stored but not sent (the black list could not be read) is logged
//   and counted in broadcastFailures; it is never stored again.
// - Window thread only; the category list takes its own lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "decoders/Seriale.h"
#include "laps/DriverEntry.h"
#include "laps/LapBroadcast.h"
#include "laps/LapWindow.h"
#include "laps/Translations.h"
#include "platform/MessageTarget.h"

namespace laps {

class TDataB;
class DecoderBoard;

class LapEngine {
 public:
  // 23:59:59.999: no lap (best-lap preset, the first crossing of a race).
  static constexpr int64_t kNoLap = 86399999;
  // A finish passing more than this after the lap start times nothing.
  static constexpr int64_t kLapGapMs = 900000;
  // The driver archive query is reopened after more than this many ticks.
  static constexpr uint32_t kDriverReloadMs = 360000;
  // Held passings are tried again this often, and given up (logged) once
  // they have been held this long: the engine's own write-lock wait of old,
  // so no passing is lost sooner than a blocked one was before.
  static constexpr uint32_t kHeldRetryMs = 2000;
  static constexpr uint32_t kHeldLimitMs = 90000;

  // Why messages were dropped or steps failed; tests and the bench read them.
  struct Counters {
    uint64_t nullRecord = 0;
    uint64_t otherKind = 0;        // kinds other than passing and status
    uint64_t resendEnd = 0;        // the end marker of a resend
    uint64_t transponderZero = 0;
    uint64_t foreignRole = 0;      // a passing with a role outside 1..5 (processed)
    uint64_t memoryFull = 0;       // the practice array had no free entry
    uint64_t heldPassings = 0;     // passings held to be stored later
    uint64_t passingFailures = 0;  // held passings given up (each logged)
    uint64_t broadcastFailures = 0;  // laps stored and not sent (each logged)
    uint64_t raceFailures = 0;     // a database step of a race lap failed
    uint64_t driverReloads = 0;
    uint64_t driverReloadFailures = 0;
    uint64_t messageFailures = 0;  // anything else inside a message handling
  };

  LapEngine(TDataB& data, LapWindow& window, LapBroadcast& broadcast, DecoderBoard& board,
            const TsiLang& texts);
  ~LapEngine();
  LapEngine(const LapEngine&) = delete;
  LapEngine& operator=(const LapEngine&) = delete;

  // The handler of decoders::WM_DECODER.
  void OnDecoderMessage(platform::WParam kind, platform::LParam record);
  // The practice work on one passing (guarded: never raises): stored now,
  // or held behind the passings held before it.
  void ProcessPassing(const decoders::TPassingRecord& passing);
  // Passings held until the lap table takes their rows.
  size_t HeldPassings() const { return held_.size(); }

  // Race mode.
  void ResetRace();
  // True when every kart of the race has finished.
  bool UpdateRaceStandings(const decoders::TPassingRecord& passing, int32_t minutes, int32_t laps);
  void ShowRaceState();
  // The race button's part: a race runs from now (or stops).
  void SetRaceRunning(bool running) { RaceRunning_ = running; }

  // The index of the category entry changed or added, or -1.
  int32_t UpdateCategoryRecord(const std::string& name, const std::string& category,
                               int64_t lapTimeMs);

  bool RaceRunning() const { return RaceRunning_; }
  bool RaceEnding() const { return RaceEnding_; }
  int64_t RaceStart() const { return RaceStart_; }
  uint32_t RaceStartTick() const { return RaceStartTick_; }
  int32_t LeaderLaps() const { return LeaderLaps_; }
  uint32_t lastRacePassingTick() const { return lastRacePassingTick_; }
  uint32_t lastDriverReload() const { return lastDriverReload_; }
  const Counters& Stats() const { return counters_; }

 private:
  // A driver of the archive; empty and not paid when unknown.
  using Driver = DriverEntry;
  struct Passing;
  // A passing to store: what came, and when (wall clock and tick).
  struct Arrival {
    decoders::TPassingRecord record;
    int64_t now = 0;
    uint32_t tick = 0;
  };

  void HandlePassing(const decoders::TPassingRecord& record);
  void StartRaceByPassing();
  void FinishRaceStep(const decoders::TPassingRecord& record);
  // Stores the passing's rows and sends its lap; false, with nothing of it
  // left behind, when a row could not be stored.
  bool StorePassing(const Arrival& arrival);
  // The steps up to the stored rows; true when the lap or pit passing is to
  // be sent.
  bool StoreSteps(Passing& p);
  // Sends what StoreSteps stored; a failure is logged, never tried again.
  void SendLap(const Passing& p);
  void Hold(const Arrival& arrival);
  void ArmRetry();
  void RetryHeldPassings();
  void GiveUpExpired();
  // Logged with its transponder, loop and time, and counted.
  void GiveUp(const Arrival& arrival, const std::string& why);
  // False for a repeat of the last 5 s, which is dropped.
  bool PitPassing(const Passing& p);
  void SendPit(const Passing& p);
  bool LapAndSplit(Passing& p);
  void ReloadDriversIfDue();
  Driver LookUpDriver(uint32_t transponder);
  void AppendLapRow(const Passing& p);
  void OpenRowAtIntermediate(Passing& p);
  void RowWork(Passing& p);
  void Broadcast(const Passing& p);
  void FillRingSlot(uint32_t transponder, int32_t lapNumber, int64_t lapTimeMs,
                    const std::string& name, float speed);
  void WriteRaceRows(const decoders::TPassingRecord& record, int entry, int64_t rt,
                     int64_t lapValue, int32_t lapCount);
  void WriteShortRaceLap(uint32_t transponder, int64_t lap);
  void CancelPendingRows();
  // A box or print: deferred inside a delivery, direct outside.
  void ShowOrDefer(std::function<void()> box);
  void WarnMemoryFull();
  void Log(const std::string& line);

  TDataB& data_;
  LapWindow& window_;
  LapBroadcast& broadcast_;
  DecoderBoard& board_;
  const TsiLang& texts_;

  bool RaceRunning_ = false;
  bool RaceEnding_ = false;
  int64_t RaceStart_ = 0;
  uint32_t RaceStartTick_ = 0;
  int32_t LeaderLaps_ = 0;
  uint32_t lastRacePassingTick_ = 0;
  uint32_t lastDriverReload_ = 0;
  bool driverReloadStarted_ = false;

  std::deque<Arrival> held_;  // oldest first
  bool retryArmed_ = false;
  std::string refusal_;       // why the last try could not store its rows
  uint32_t heldSinceTick_ = 0;  // when the queue last became non-empty
  uint64_t storedLate_ = 0;     // held passings stored since then

  int delivering_ = 0;  // OnDecoderMessage calls on the stack
  bool memoryFullPending_ = false;
  std::shared_ptr<LapEngine*> alive_;
  Counters counters_;
};

}  // namespace laps
