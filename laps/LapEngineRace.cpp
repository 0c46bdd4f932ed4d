// Race mode of the lap engine: the reset, one race lap per finish passing and
// the progress bar. Race time `rt` is decoder time minus `RaceStart`; a kart's
// lap start is the race time of its last counted passing (0 until its first
// crossing). Once the end condition is reached every kart finishes at its
// next counted passing; the race is over when every kart has finished. Rows
// that fail to write are dropped (counted): the race goes on.
#include <exception>

#include "laps/DataB.h"
#include "laps/LapEngine.h"
#include "laps/LapRowFields.h"
#include "platform/WallClock.h"

namespace laps {

namespace {

constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kOrange = 0x0080FF;
constexpr uint32_t kGreen = 0x008000;

void EmptyAndReopen(ostraktb::TOstrakTable& table) {
  table.Close();
  table.EmptyTable();
  table.Open();
}

// The kart's standings row, appended when it has none yet.
void LocateOrAppend(ostraktb::TOstrakTable& gara, uint32_t transponder) {
  if (gara.Locate("transp", datalayer::Variant(AsInt32(transponder)), {}))
    gara.Edit();
  else
    gara.Append();
}

}  // namespace

void LapEngine::ResetRace() {
  if (data_.client) return;  // the race tables are the master's
  for (TTranspLapState& e : data_.raceStates) {
    e = TTranspLapState{};
    e.bestLap = kNoLap;
  }
  LeaderLaps_ = 0;
  RaceEnding_ = false;
  window_.SetRaceActionTag(0);
  try {
    EmptyAndReopen(*data_.gara);
    EmptyAndReopen(*data_.giriGara);
  } catch (const std::exception&) {
    ShowOrDefer([this] { window_.ShowError(texts_.GetText("IDS_9")); });
  }
}

bool LapEngine::UpdateRaceStandings(const decoders::TPassingRecord& passing, int32_t minutes,
                                    int32_t laps) {
  if (passing.role != 1) return false;
  const int64_t rt = decoders::RecordTimeMs(passing) - RaceStart_;
  int64_t lapValue = kNoLap;
  int32_t lapCount = 0;
  TTranspLapStates& states = data_.raceStates;
  int entry = states.IndexOf(passing.transponder);
  if (entry >= 0) {
    TTranspLapState& e = states[entry];
    if (e.finished) return false;
    if (rt > e.lapStart && e.lapStart == 0) {
      e.lapStart = rt;  // the first crossing counts no lap
    } else {
      if (rt > e.lapStart) {
        const int64_t lap = rt - e.lapStart;
        if (lap < int64_t{data_.tMinimo} * 1000) {
          WriteShortRaceLap(passing.transponder, lap);
          return false;
        }
        lapValue = lap;
      }
      e.lapStart = rt;
      lapCount = ++e.lapCount;
      if (lapCount > LeaderLaps_) LeaderLaps_ = lapCount;
    }
  } else {
    for (int i = 0; i < kLapStateCount && entry < 0; ++i)
      if (states[i].transp == 0) entry = i;
    if (entry < 0) return false;  // a kart beyond the race array is ignored
    states[entry].transp = passing.transponder;
    states[entry].lapStart = rt;
    states[entry].lapCount = 0;
  }
  WriteRaceRows(passing, entry, rt, lapValue, lapCount);

  TTranspLapState& e = states[entry];
  if ((laps != 0 && e.lapCount >= laps) || (minutes != 0 && rt >= int64_t{minutes} * 60000))
    RaceEnding_ = true;
  e.finished = RaceEnding_;
  for (const TTranspLapState& s : states)
    if (s.transp != 0 && !s.finished) return false;
  return true;
}

void LapEngine::WriteShortRaceLap(uint32_t transponder, int64_t lap) {
  try {
    ostraktb::TOstrakTable& gara = *data_.gara;
    LocateOrAppend(gara, transponder);
    SetInteger(gara, "transp", transponder);
    SetDuration(gara, "tempo", lap);
    gara.Post();
  } catch (const std::exception&) {
    // The race goes on without this row.
    ++counters_.raceFailures;
    CancelPendingRows();
  }
}

void LapEngine::WriteRaceRows(const decoders::TPassingRecord& passing, int entry, int64_t rt,
                              int64_t lapValue, int32_t lapCount) {
  TTranspLapState& e = data_.raceStates[entry];
  try {
    const Driver driver = LookUpDriver(passing.transponder);
    ostraktb::TOstrakTable& gara = *data_.gara;
    LocateOrAppend(gara, passing.transponder);
    SetInteger(gara, "transp", passing.transponder);
    SetInteger(gara, "nGiro", static_cast<uint32_t>(lapCount));
    SetDuration(gara, "tempo", lapValue);
    SetDuration(gara, "tTotale", rt);
    SetTimestamp(gara, "data", platform::LocalNowMs());
    SetPassingValues(gara, passing);
    SetDriverNames(gara, driver.nome, driver.cognome, driver.categoria);
    if (lapValue < e.bestLap) e.bestLap = lapValue;
    SetDuration(gara, "best", e.bestLap);
    gara.Post();

    ostraktb::TOstrakTable& giriGara = *data_.giriGara;
    giriGara.Append();
    SetInteger(giriGara, "transp", passing.transponder);
    SetInteger(giriGara, "nGiro", static_cast<uint32_t>(lapCount));
    SetDuration(giriGara, "tempo", lapValue);
    giriGara.Post();
  } catch (const std::exception&) {
    // A row that cannot be written (a duplicate lap, a lost table) is
    // dropped; the end test still runs.
    ++counters_.raceFailures;
    CancelPendingRows();
  }
}

void LapEngine::ShowRaceState() {
  if (!RaceRunning_) {
    window_.SetProgressText(texts_.GetText("IDS_1"));
    window_.SetProgressValue(0);
    window_.SetProgressColour(kBlack);
  } else if (RaceEnding_) {
    window_.SetProgressText(texts_.GetText("IDS_2"));
    window_.SetProgressColour(kOrange);
  } else {
    window_.SetProgressColour(kGreen);
  }
}

}  // namespace laps
