// Passing processing: from one decoder message to practice lap state, rows of
// the lap table, the lap ring and the broadcast. The steps of a passing run in
// this order, each named below: antenna label, pit row, lap and split, driver,
// row at the intermediate loop, row work, broadcast. A step before the rows
// are stored that fails undoes the passing's practice state and holds the
// passing, to be tried again whole; the broadcast follows stored rows only.
//
// Rows: with the finish line only, each finish passing appends one row. With
// an intermediate-1 loop, that loop opens a row and the next finish completes
// it; the entry's open row is cleared once completed, so a lap whose
// intermediate-1 passing was missed never overwrites an earlier lap: its
// finish appends a complete row of its own when it counted a lap, as does a
// lap whose open row was deleted meanwhile.
#include "laps/LapEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "laps/DataB.h"
#include "laps/DecoderBoard.h"
#include "laps/LapFormat.h"
#include "laps/LapRowFields.h"
#include "platform/DateTime.h"
#include "platform/TickSource.h"
#include "platform/WallClock.h"

namespace laps {

using decoders::TPassingRecord;

struct LapEngine::Passing {
  explicit Passing(const TPassingRecord& r) : record(r) {}
  const TPassingRecord& record;
  int role = 0;  // 0 for a role outside 1..5
  uint32_t transp = 0;
  int64_t t = 0;    // decoder time
  int64_t now = 0;  // wall clock
  int entry = -1;   // practice entry
  TTranspLapState entryBefore;  // the entry as the try found it
  int64_t lapTime = 0;
  int64_t split = 0;
  int32_t lapNumber = 0;
  Driver driver;
};

namespace {

int RoleOf(const TPassingRecord& r) { return r.role >= 1 && r.role <= 5 ? static_cast<int>(r.role) : 0; }

// An edit's value as the whole number the engine takes: truncated, and 0 for
// what is no number.
int32_t Truncate(double value) {
  if (!std::isfinite(value)) return 0;
  return static_cast<int32_t>(std::clamp(std::trunc(value), -2147483648.0, 2147483647.0));
}

}  // namespace

LapEngine::LapEngine(TDataB& data, LapWindow& window, LapBroadcast& broadcast, DecoderBoard& board,
                     const TsiLang& texts)
    : data_(data),
      window_(window),
      broadcast_(broadcast),
      board_(board),
      texts_(texts),
      alive_(std::make_shared<LapEngine*>(this)) {}

// Passings still held when the program ends are not lost unsaid.
LapEngine::~LapEngine() {
  while (!held_.empty()) {
    GiveUp(held_.front(), "the program ended while it was held (" + refusal_ + ")");
    held_.pop_front();
  }
}

void LapEngine::ShowOrDefer(std::function<void()> box) {
  if (delivering_ == 0) {
    box();
    return;
  }
  std::weak_ptr<LapEngine*> alive = alive_;
  window_.Defer([alive, box = std::move(box)] {
    if (alive.lock()) box();
  });
}

void LapEngine::OnDecoderMessage(platform::WParam kind, platform::LParam record) {
  if (record == 0) {
    ++counters_.nullRecord;
    return;
  }
  const auto& r = *reinterpret_cast<const decoders::TDecoderRecord*>(record);
  ++delivering_;
  try {
    if (kind == decoders::dmkStatus) {
      board_.ShowDecoderStatus(r);
    } else if (kind != decoders::dmkPassing) {
      ++counters_.otherKind;
    } else if (r.resendEnd) {
      ++counters_.resendEnd;  // a marker, never a lap
    } else if (r.transponder == 0) {
      ++counters_.transponderZero;  // 0 marks a free practice entry
    } else {
      HandlePassing(r);
    }
  } catch (const std::exception&) {
    // The race engine or a panel failed: that message ends here, the flow of
    // passings goes on.
    ++counters_.messageFailures;
  }
  --delivering_;
}

void LapEngine::HandlePassing(const TPassingRecord& record) {
  if (RoleOf(record) == 0) ++counters_.foreignRole;
  bool started = false;
  if (!RaceRunning_ && window_.AutoStartChecked()) {
    StartRaceByPassing();
    started = true;
  }
  const bool startSignal = record.transponder == decoders::kStartSignal;
  if (startSignal || started) {
    RaceStart_ = decoders::RecordTimeMs(record);
    RaceStartTick_ = platform::Ticks().Now();
    window_.SetProgressValue(0);
    const int32_t laps = Truncate(window_.RaceLaps());
    window_.SetProgressMaximum(laps != 0 ? laps : Truncate(window_.RaceMinutes() * 60));
  }
  if (started) {
    // The starting passing lies after the start.
    RaceStart_ -= 1;
    RaceStartTick_ -= 1;
  }
  // A start signal is never a passing, also when it started the race.
  if (startSignal) return;
  ProcessPassing(record);
  if (RaceRunning_) FinishRaceStep(record);
}

void LapEngine::StartRaceByPassing() {
  ResetRace();
  RaceRunning_ = true;
  window_.SetRaceActionCaption("Stop");
}

void LapEngine::FinishRaceStep(const TPassingRecord& record) {
  const bool finished =
      UpdateRaceStandings(record, Truncate(window_.RaceMinutes()), Truncate(window_.RaceLaps()));
  if (finished) {
    window_.SetCloseTimerEnabled(false);
    RaceRunning_ = false;
    window_.SetRaceActionCaption("Start (F9)");
    if (window_.AutoPrintChecked()) {
      const bool preview = window_.PreviewChecked();
      ShowOrDefer([this, preview] { window_.PrintRace(preview); });
    }
  } else {
    lastRacePassingTick_ = platform::Ticks().Now();
    window_.SetCloseTimerEnabled(true);
  }
  ShowRaceState();
}

void LapEngine::ProcessPassing(const TPassingRecord& record) {
  const int role = RoleOf(record);
  if (role != 0) window_.SetTransponderLabel(role, FormatTransponder(record.transponder));
  if (!driverReloadStarted_) {
    driverReloadStarted_ = true;
    lastDriverReload_ = platform::Ticks().Now();
  }
  const Arrival arrival{record, platform::LocalNowMs(), platform::Ticks().Now()};
  // Behind held passings untried: rows go in the order the passings came,
  // and the window waits on the table once per retry at most.
  if (!held_.empty() || !StorePassing(arrival)) Hold(arrival);
}

bool LapEngine::StorePassing(const Arrival& arrival) {
  Passing p(arrival.record);
  p.role = RoleOf(arrival.record);
  p.transp = arrival.record.transponder;
  p.t = decoders::RecordTimeMs(arrival.record);
  p.now = arrival.now;
  bool send = false;
  try {
    send = StoreSteps(p);
  } catch (const std::exception& e) {
    // Nothing of it stays: the next try starts the passing afresh.
    CancelPendingRows();
    if (p.entry >= 0) data_.practiceStates[p.entry] = p.entryBefore;
    refusal_ = e.what();
    return false;
  }
  if (send) SendLap(p);
  return true;
}

void LapEngine::SendLap(const Passing& p) {
  try {
    if (p.role == 4 || p.role == 5) {
      SendPit(p);
    } else {
      Broadcast(p);
    }
  } catch (const std::exception& e) {
    ++counters_.broadcastFailures;
    Log("passing of transponder " + std::to_string(p.transp) + " stored, not sent: " + e.what());
  }
}

void LapEngine::Hold(const Arrival& arrival) {
  if (held_.empty()) {
    heldSinceTick_ = arrival.tick;
    storedLate_ = 0;
    Log("the lap table takes no rows now; passings are held and stored in order once it does: " + refusal_);
  }
  held_.push_back(arrival);
  ++counters_.heldPassings;
  ArmRetry();
}

void LapEngine::ArmRetry() {
  if (retryArmed_) return;
  retryArmed_ = true;
  std::weak_ptr<LapEngine*> alive = alive_;
  window_.DeferAfter(kHeldRetryMs, [alive] {
    if (auto engine = alive.lock()) (*engine)->RetryHeldPassings();
  });
}

void LapEngine::RetryHeldPassings() {
  retryArmed_ = false;
  // A retry tries the table once: while another session holds it for long,
  // a retry that waited the write wait froze the window that long at every
  // kHeldRetryMs. The first try of a passing still waits, which lets it in
  // between the short steps of another copy's deletion.
  const TDataB::TWritesTryOnce once(data_);
  while (!held_.empty()) {
    if (!StorePassing(held_.front())) {
      GiveUpExpired();
      if (!held_.empty()) ArmRetry();
      return;
    }
    held_.pop_front();
    ++storedLate_;
  }
  Log("the lap table takes rows again after " +
      std::to_string(platform::TicksSince(heldSinceTick_, platform::Ticks().Now()) / 1000) + " s; " +
      std::to_string(storedLate_) + " held passings stored");
}

// The oldest come first: those held past the limit are at the front.
void LapEngine::GiveUpExpired() {
  const uint32_t now = platform::Ticks().Now();
  while (!held_.empty() && platform::TicksSince(held_.front().tick, now) >= kHeldLimitMs) {
    GiveUp(held_.front(), "given up after " + std::to_string(kHeldLimitMs / 1000) + " s: " + refusal_);
    held_.pop_front();
  }
}

// The line names the time of day the passing came at, which is what its row
// would have had and what an operator looks for; the decoder's time counts
// from the reader's time base and is kept beside it for the decoder's logs.
void LapEngine::GiveUp(const Arrival& arrival, const std::string& why) {
  const TPassingRecord& r = arrival.record;
  platform::TimeParts at;
  platform::DecodeTime(platform::DateTimeFromMs(arrival.now), at);
  char time[96];
  std::snprintf(time, sizeof time, "%02d:%02d:%02d.%03d (loop %u, decoder time %u:%02u:%02u.%03u)", at.hour,
                at.minute, at.second, at.millisecond, static_cast<unsigned>(r.role),
                static_cast<unsigned>(r.hours), static_cast<unsigned>(r.minutes),
                static_cast<unsigned>(r.seconds), static_cast<unsigned>(r.milliseconds));
  ++counters_.passingFailures;
  Log("passing not stored: transponder " + std::to_string(r.transponder) + " at " + time + ", " + why);
}

void LapEngine::Log(const std::string& line) {
  if (data_.Log) data_.Log(line);
}

void LapEngine::CancelPendingRows() {
  for (datalayer::TDataSet* d : {static_cast<datalayer::TDataSet*>(data_.giri),
                                 static_cast<datalayer::TDataSet*>(data_.gara),
                                 static_cast<datalayer::TDataSet*>(data_.giriGara)}) {
    try {
      if (d && (d->State() == datalayer::dsInsert || d->State() == datalayer::dsEdit)) d->Cancel();
    } catch (const std::exception&) {  // a dataset that cannot cancel has nothing to post
    }
  }
}

bool LapEngine::StoreSteps(Passing& p) {
  if (p.role == 4 || p.role == 5) return PitPassing(p);
  if (p.role < 1 || p.role > 3) return false;
  if (!LapAndSplit(p)) return false;
  if (p.role == 1 || p.role == data_.lapRowRole) {
    ReloadDriversIfDue();
    p.driver = LookUpDriver(p.transp);
  }
  if (p.role == data_.lapRowRole && data_.lapRowRole > 1) OpenRowAtIntermediate(p);
  RowWork(p);
  return p.role == 1;
}

bool LapEngine::PitPassing(const Passing& p) {
  const int16_t tipo = p.role == 4 ? 1 : 2;
  ostraktb::TOstrakQuery& lastPit = *data_.Q_lastPit;
  lastPit.Close();
  // Kept prepared between passings: each open runs the statement afresh
  // over the table as it is, without parsing and planning it again. A new
  // text, database or session unprepares it, and the next pit prepares again.
  if (!lastPit.Prepared()) lastPit.Prepare();
  lastPit.ParamByName("Ptransp")->SetAsInteger(AsInt32(p.transp));
  lastPit.ParamByName("Pdata")->SetAsDateTime(platform::DateTimeFromMs(p.now));
  lastPit.ParamByName("Ptipo")->SetAsInteger(tipo);
  lastPit.Open();
  const bool repeated = !lastPit.IsEmpty();
  lastPit.Close();
  if (repeated) return false;

  ostraktb::TOstrakTable& giri = *data_.giri;
  giri.Append();
  SetInteger(giri, "transp", p.transp);
  SetTimestamp(giri, "data", p.now);
  giri.FieldByName("flStampa")->SetAsBoolean(false);
  SetPassingValues(giri, p.record);
  giri.FieldByName("tipo")->SetAsInteger(tipo);
  giri.Post();

  // An entry moved aside is at rest already: nothing to reset there.
  const int entry = data_.practiceStates.IndexOf(p.transp);
  if (entry >= 0) {
    data_.practiceStates[entry].lapStart = 0;
    data_.practiceStates[entry].lastPassing = 0;
  }
  return true;
}

void LapEngine::SendPit(const Passing& p) {
  // The slot carries the driver as a lap would, looked up without a reload.
  const Driver driver = LookUpDriver(p.transp);
  const bool named = !driver.cognome.empty() || !driver.nome.empty();
  FillRingSlot(p.transp, 0, 0, named ? driver.cognome + " " + driver.nome : FormatTransponder(p.transp),
               0.0f);
}

bool LapEngine::LapAndSplit(Passing& p) {
  TTranspLapStates& states = data_.practiceStates;
  p.entry = states.Find(p.transp);
  if (p.entry >= 0) p.entryBefore = states[p.entry];
  if (p.entry < 0) {
    if (p.role != 1) return false;  // an intermediate of an unknown transponder
    p.entry = states.TakeFree();
    if (p.entry < 0) {
      WarnMemoryFull();
      return false;
    }
    states[p.entry] = TTranspLapState{};
    states[p.entry].transp = p.transp;
    states[p.entry].lapStart = p.t;
    states[p.entry].lastPassing = p.t;
    return true;
  }
  TTranspLapState& e = states[p.entry];
  if (p.t > e.lapStart) {
    if (e.lapStart == 0 || p.t - e.lapStart > kLapGapMs) {
      if (p.role == 1) e.lapStart = p.t;
      e.lastPassing = p.t;
      return true;
    }
    p.lapTime = p.t - e.lapStart;
    p.split = p.t - e.lastPassing;
    e.lastPassing = p.t;
  }
  // Also when the decoder clock went back: the lap counts, timing nothing.
  if (p.role == 1) {
    e.lapStart = p.t;
    p.lapNumber = ++e.lapCount;
  }
  return true;
}

void LapEngine::WarnMemoryFull() {
  ++counters_.memoryFull;
  if (memoryFullPending_) return;  // one warning at a time; this passing is only dropped
  memoryFullPending_ = true;
  ShowOrDefer([this] {
    window_.ShowWarning(texts_.GetText("IDS_8"));
    memoryFullPending_ = false;
  });
}

void LapEngine::ReloadDriversIfDue() {
  const uint32_t now = platform::Ticks().Now();
  if (platform::TicksSince(lastDriverReload_, now) <= kDriverReloadMs) return;
  lastDriverReload_ = now;
  ++counters_.driverReloads;
  // Guarded on its own: a failed reopen leaves the query closed (names empty,
  // not paid) and the passing goes on; the next try is one interval later.
  try {
    data_.ReopenDrivers();
  } catch (const std::exception&) {
    ++counters_.driverReloadFailures;
    try {
      data_.Q_nomeTransp->Close();
    } catch (const std::exception&) {  // already as closed as it gets
    }
  }
}

LapEngine::Driver LapEngine::LookUpDriver(uint32_t transponder) {
  const Driver* d = data_.FindDriver(AsInt32(transponder));
  return d ? *d : Driver{};
}

void LapEngine::AppendLapRow(const Passing& p) {
  ostraktb::TOstrakTable& giri = *data_.giri;
  giri.Append();
  SetInteger(giri, "transp", p.transp);
  giri.FieldByName("tipo")->SetAsInteger(0);
  SetTimestamp(giri, "data", p.now);
  giri.FieldByName("flStampa")->SetAsBoolean(false);
  SetDriverNames(giri, p.driver.nome, p.driver.cognome, p.driver.categoria);
  giri.FieldByName("pagato")->SetAsBoolean(p.driver.pagato);
}

void LapEngine::OpenRowAtIntermediate(Passing& p) {
  ostraktb::TOstrakTable& giri = *data_.giri;
  AppendLapRow(p);
  SetDuration(giri, "interm1", p.split);
  SetDuration(giri, "interm2", 0);
  SetDuration(giri, "interm3", 0);
  giri.Post();
  // The posted row's own idx, from the posted record: another session's
  // appends may have moved the table's counter on since, and a filter on
  // giri may leave the dataset on a neighbour.
  data_.practiceStates[p.entry].openRowIdx = giri.GetLastAutoIncValue();
}

void LapEngine::RowWork(Passing& p) {
  ostraktb::TOstrakTable& giri = *data_.giri;
  int32_t& openRow = data_.practiceStates[p.entry].openRowIdx;
  const bool lapRowAtFinish = data_.lapRowRole == 1;
  if (p.role == 1) {
    // The open row is completed, and never written again; one that was
    // deleted meanwhile (its day, or its transponder's laps) leaves the lap
    // to a row of its own.
    const int32_t row = lapRowAtFinish ? 0 : std::exchange(openRow, 0);
    if (row != 0 && giri.Locate("idx", datalayer::Variant(row), {})) {
      giri.Edit();
    } else if (lapRowAtFinish || p.lapNumber > 0) {
      AppendLapRow(p);
      if (!lapRowAtFinish) {
        SetDuration(giri, "interm1", 0);
        SetDuration(giri, "interm2", 0);
      }
    }
    if (giri.State() == datalayer::dsInsert || giri.State() == datalayer::dsEdit) {
      SetInteger(giri, "nGiro", static_cast<uint32_t>(p.lapNumber));
      SetPassingValues(giri, p.record);
      SetDuration(giri, "tempo", p.lapTime);
      if (board_.HasDecoder(2) || board_.HasDecoder(3)) SetDuration(giri, "interm3", p.split);
      giri.Post();
    }
    return;
  }
  // Role 2 set interm1 when it opened the row; role 3 adds the second split
  // to an open row, and only where an intermediate-1 loop opens rows.
  if (p.role == 3 && !lapRowAtFinish && openRow != 0 &&
      giri.Locate("idx", datalayer::Variant(openRow), {})) {
    giri.Edit();
    SetDuration(giri, "interm2", p.split);
    giri.Post();
  }
}

void LapEngine::Broadcast(const Passing& p) {
  // Laps of disabled transponders, and every lap while the black list is not
  // open, are stored and not sent.
  if (!data_.blackList->Active() ||
      data_.blackList->Locate("transp", datalayer::Variant(AsInt32(p.transp)), {}))
    return;
  if (!p.driver.pagato && window_.PaidOnlyChecked()) return;
  const Driver& d = p.driver;
  const std::string driverName = d.cognome + " " + d.nome;
  const bool named = !d.cognome.empty() || !d.nome.empty();
  const float speed =
      p.lapTime != 0 ? static_cast<float>(data_.lunghezza / (static_cast<double>(p.lapTime) * 0.001) * 3.6)
                     : 0.0f;
  const int32_t record = UpdateCategoryRecord(driverName, d.categoria, p.lapTime);
  if (record >= 0) broadcast_.SendCategoryRecords(record);
  FillRingSlot(p.transp, p.lapNumber, p.lapTime, named ? driverName : FormatTransponder(p.transp),
               speed);
}

void LapEngine::FillRingSlot(uint32_t transponder, int32_t lapNumber, int64_t lapTimeMs,
                             const std::string& name, float speed) {
  const int32_t index = std::clamp(data_.lapRingIndex, 0, kLapRingSize - 1);
  s_giri& slot = data_.lapRing[index];
  slot.transp = transponder;
  slot.lapNumber = lapNumber;
  slot.passingMs = platform::LocalNowMs();
  slot.lapTimeMs = lapTimeMs;
  slot.name = name;
  slot.speed = speed;
  broadcast_.SendLap(index);
  data_.lapRingIndex = (index + 1) % kLapRingSize;
}

int32_t LapEngine::UpdateCategoryRecord(const std::string& name, const std::string& category,
                                        int64_t lapTimeMs) {
  if (lapTimeMs == 0 || !data_.categoryRecords) return -1;
  auto records = data_.categoryRecords->Lock();
  bool seen = false;
  for (size_t i = 0; i < records->size(); ++i) {
    TDatiRecord& r = *(*records)[i];
    if (r.category != category) continue;
    seen = true;
    if (lapTimeMs < r.best) {
      r.best = lapTimeMs;
      r.name = name;
      return static_cast<int32_t>(i);
    }
  }
  if (seen || category.empty()) return -1;
  records->push_back(std::make_unique<TDatiRecord>(TDatiRecord{lapTimeMs, name, category}));
  return static_cast<int32_t>(records->size() - 1);
}

}  // namespace laps
