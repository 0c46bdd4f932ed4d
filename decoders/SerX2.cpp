// TThSerX2: see SerX2.h. Lock order: a connection's hand-over mutex before a
// delivery state's mutex; the table mutex is never held with either, nor
// across an SDK pump or a hand-over.
#include "decoders/SerX2.h"

#include <array>
#include <mutex>

#include "platform/Exceptions.h"
#include "platform/TickSource.h"
#include "platform/TrimBlanks.h"

namespace decoders {

// What a callback needs of a reader, kept alive by the callback while it
// delivers even if the reader is destroyed meanwhile.
struct TX2Delivery {
  uint32_t role = 0;
  std::atomic<platform::MessageTarget*> window{nullptr};
  std::atomic<bool> connected{false};
  std::atomic<bool> awaitingData{false};
  std::atomic<uint32_t> lastDataTick{0};
  std::mutex mutex;  // guards the two below
  bool closed = false;
  platform::SenderToken inflight = 0;
};

struct TX2Connection {
  explicit TX2Connection(platform::X2Sdk& s) : sdk(s) {}
  ~TX2Connection();

  platform::X2Sdk& sdk;
  platform::X2SdkHandle sdkHandle{};
  platform::X2MtaHandle mta{};
  platform::X2EventHandle event{};
  bool connectCalled = false;
  std::atomic<uint64_t> startUtc{0};  // the owner's reference

  // The owner thread's hand-over in progress.
  std::mutex handOverMutex;
  bool stopping = false;
  platform::MessageTarget* handOverTarget = nullptr;
  platform::SenderToken handOverToken = 0;
};

TX2Connection::~TX2Connection() {
  // Release in the SDK's order; a failing call must not stop the others.
  try {
    if (connectCalled) sdk.mta_disconnect(mta);
  } catch (...) {
  }
  try {
    if (event != platform::X2EventHandle{0}) sdk.mta_eventdata_handle_dealloc(mta, event);
  } catch (...) {
  }
  try {
    if (mta != platform::X2MtaHandle{0}) sdk.mta_handle_dealloc(sdkHandle, mta);
  } catch (...) {
  }
  try {
    if (sdkHandle != platform::X2SdkHandle{0}) sdk.mdp_sdk_dealloc(sdkHandle);
  } catch (...) {
  }
}

namespace {

struct TableEntry {
  std::shared_ptr<TX2Delivery> delivery;
  std::string decoderName;
};

// The one table of X2 readers and the current connection owner.
struct Registry {
  std::mutex mutex;
  std::array<TableEntry, TThSerX2::kTableSize> entries;
  std::weak_ptr<TX2Connection> owner;
};

Registry& Table() {
  static Registry registry;
  return registry;
}

std::shared_ptr<TX2Delivery> FindDelivery(const std::string& loopName) {
  const std::string_view name = platform::TrimBlanks(loopName);
  Registry& r = Table();
  std::lock_guard lock(r.mutex);
  for (const TableEntry& e : r.entries)
    if (e.delivery && e.decoderName == name) return e.delivery;
  return nullptr;
}

// One hand-over from the owner's thread. Its token is its own, so the target
// reader's destructor or the owner's can cancel exactly this send.
void Deliver(TX2Connection& c, TX2Delivery& d, uint32_t kind, const TDecoderRecord& record) {
  platform::MessageTarget* target = d.window.load(std::memory_order_acquire);
  if (!target) return;
  const platform::SenderToken token = target->NewSenderToken();
  {
    std::lock_guard a(c.handOverMutex);
    if (c.stopping) return;
    std::lock_guard b(d.mutex);
    if (d.closed) return;
    d.inflight = token;
    c.handOverTarget = target;
    c.handOverToken = token;
  }
  target->Send(token, WM_DECODER, kind, reinterpret_cast<platform::LParam>(&record));
  std::lock_guard a(c.handOverMutex);
  std::lock_guard b(d.mutex);
  d.inflight = 0;
  c.handOverTarget = nullptr;
  c.handOverToken = 0;
}

void NoteData(TX2Delivery& d) {
  d.awaitingData = false;
  d.connected = true;
  d.lastDataTick = platform::Ticks().Now();
}

void OnPassing(platform::X2EventHandle event, uint32_t kind,
               const platform::X2PassingRecord* records, uint32_t count, void* user) {
  auto* c = static_cast<TX2Connection*>(user);
  if (kind != 1 || !c || !records) return;
  const platform::X2ApplianceHandle appliance = c->sdk.mta_eventdata_get_appliance_handle(event);
  for (uint32_t i = 0; i < count; ++i) {
    const platform::X2PassingRecord& p = records[i];
    const auto transponder = c->sdk.mta_transponder_find(appliance, p.transponderId);
    if (!transponder) continue;
    const auto loop = c->sdk.mta_loop_find(appliance, p.loopId);
    if (!loop) continue;
    const std::shared_ptr<TX2Delivery> d = FindDelivery(loop->name);
    if (!d) continue;
    NoteData(*d);
    const uint64_t start = c->startUtc.load();
    if (start == 0 || p.utcTime < start) continue;  // no defined time
    const TSplitTime t =
        SplitMilliseconds(static_cast<uint64_t>(static_cast<int64_t>((p.utcTime - start) / 1000)));
    if (t.hours > 0xFFFF) continue;
    TDecoderRecord r{};
    r.role = d->role;
    r.transponder = transponder->number;
    r.hours = static_cast<uint16_t>(t.hours);
    r.minutes = t.minutes;
    r.seconds = t.seconds;
    r.milliseconds = t.milliseconds;
    r.passingNumber = kNoValue;
    r.hits = p.hits;
    r.strength = X2StrengthScale(p.strength);
    r.batteryLow = transponder->batteryLow;
    r.decoderFlags = 0;
    r.transponderVoltage = -1.0f;
    r.transponderTemperature = -1.0f;
    Deliver(*c, *d, dmkPassing, r);
  }
}

void OnStatus(platform::X2EventHandle event, uint32_t kind,
              const platform::X2DecoderStatusRecord* record, void* user) {
  auto* c = static_cast<TX2Connection*>(user);
  if (kind == 4 || !c || !record) return;
  const platform::X2ApplianceHandle appliance = c->sdk.mta_eventdata_get_appliance_handle(event);
  const auto loop = c->sdk.mta_loop_find(appliance, record->loopId);
  if (!loop) return;
  const std::shared_ptr<TX2Delivery> d = FindDelivery(loop->name);
  if (!d) return;
  NoteData(*d);
  TDecoderRecord r{};
  r.role = d->role;
  r.connected = true;
  r.noise = static_cast<int32_t>(X2NoiseScale(record->noiseFlags, record->noise1, record->noise2));
  r.inputVoltage = static_cast<float>(record->inputVoltage) * 0.1f;
  r.temperature = static_cast<float>(record->temperature);
  r.satellites = 0;
  r.satelliteData = false;
  Deliver(*c, *d, dmkStatus, r);
}

// Opens a connection in the SDK's set-up order; raises the reader's texts.
std::shared_ptr<TX2Connection> OpenConnection(platform::X2Sdk& sdk, const std::string& host,
                                              const std::string& user,
                                              const std::string& password) {
  auto c = std::make_shared<TX2Connection>(sdk);
  try {
    c->sdkHandle = sdk.mdp_sdk_alloc("C: Decoder", 0);
    c->mta = sdk.mta_handle_alloc(c->sdkHandle, 0);
    c->event = sdk.mta_eventdata_handle_alloc_live_with_resend(c->mta, 0, 0, 0);
  } catch (const platform::X2SdkMissing& e) {
    throw platform::Exception(std::string(kX2ConnectionFailed) + "\n" + e.what());
  } catch (...) {
    throw platform::Exception(kX2ConnectionFailed);
  }
  // (The handles already allocated are released by `c` on the way out.)
  if (c->event == platform::X2EventHandle{0}) throw platform::Exception(kX2HandlesFailed);
  try {
    sdk.mta_notify_passing(c->event, OnPassing, c.get());
    sdk.mta_notify_decoderstatus(c->event, OnStatus, c.get());
    sdk.mta_eventdata_subscribe(c->event, 4, 0, 0);
    sdk.mta_eventdata_subscribe(c->event, 2, 0, 0);
    sdk.mta_objectdata_subscribe(c->mta, 2);
    sdk.mta_objectdata_subscribe(c->mta, 6);
    sdk.mta_objectdata_subscribe(c->mta, 0);
    c->connectCalled = true;
    sdk.mta_connect(c->mta, host.c_str(), user.c_str(), password.c_str(), 1);
  } catch (...) {
    throw platform::Exception(kX2ConnectionFailed);
  }
  return c;
}

}  // namespace

TX2Login ReadX2Login(const platform::SettingsSource* settings) {
  if (!settings) return {kX2DefaultLogin, kX2DefaultLogin};
  return {settings->GetString(kX2UserKey, kX2DefaultLogin),
          settings->GetString(kX2PasswordKey, kX2DefaultLogin)};
}

uint32_t X2StrengthScale(int32_t hundredths) {
  // 20/7 x (h / 100) + 284 = (20 h + 198800) / 700.
  const int64_t v = (20 * static_cast<int64_t>(hundredths) + 198800) / 700;
  return v > 0 ? static_cast<uint32_t>(v) : 0;
}

uint32_t X2NoiseScale(uint16_t flags, uint8_t noise1, uint8_t noise2) {
  const unsigned a = flags >> 2 & 7u;
  const unsigned b = flags >> 5 & 7u;
  // Level -n/2: 20/7 x (-n/2) + 284 = (3976 - 20 n) / 14. Level -127.5 gives 0.
  if (a != 1 && b != 1) return 0;
  const int n = a == 1 ? noise1 : noise2;
  const int v = (3976 - 20 * n) / 14;
  return v > 0 ? static_cast<uint32_t>(v) : 0;
}

// ---------------------------------------------------------------- lifecycle

TThSerX2::TThSerX2(int decoderType, const std::string& host, int portRole,
                   const std::string& decoderName, const std::string& user,
                   const std::string& password, const TReaderEnv& env)
    : TThSeriale(decoderType, platform::PortRef{}, 9600, 'N', 8, 1, portRole, env), Host(host) {
  TimeSynchronised = false;
  delivery_ = std::make_shared<TX2Delivery>();
  delivery_->role = static_cast<uint32_t>(portRole);
  delivery_->awaitingData = !host.empty();
  delivery_->lastDataTick = platform::Ticks().Now();  // the first-record limit counts from here

  Registry& r = Table();
  std::lock_guard lock(r.mutex);
  conn_ = r.owner.lock();
  if (!conn_) {
    // No callback runs meanwhile: only an owner pumps, and there is none.
    conn_ = OpenConnection(platform::GetX2Sdk(), host, user, password);
    owner_ = true;
    r.owner = conn_;
  }
  for (size_t i = 0; i < r.entries.size(); ++i) {
    if (r.entries[i].delivery) continue;
    r.entries[i].delivery = delivery_;
    r.entries[i].decoderName = decoderName;
    entry_ = static_cast<int>(i);
    break;
  }
}

TThSerX2::~TThSerX2() {
  {
    Registry& r = Table();
    std::lock_guard lock(r.mutex);
    if (entry_ >= 0) r.entries[static_cast<size_t>(entry_)] = TableEntry{};
    if (owner_ && r.owner.lock() == conn_) r.owner.reset();
  }
  StopThread();
  conn_.reset();  // the last reference disconnects and releases the handles
}

void TThSerX2::StopSignals() {
  // No new hand-over to this reader starts; one under way is cancelled.
  platform::MessageTarget* target = nullptr;
  platform::SenderToken token = 0;
  {
    std::lock_guard lock(delivery_->mutex);
    delivery_->closed = true;
    token = delivery_->inflight;
    target = delivery_->window.load();
  }
  if (token != 0 && target) target->Cancel(token);
  if (!owner_) return;
  // The pump stops, and a hand-over it makes for another reader is released.
  {
    std::lock_guard lock(conn_->handOverMutex);
    conn_->stopping = true;
    target = conn_->handOverTarget;
    token = conn_->handOverToken;
  }
  if (token != 0 && target) target->Cancel(token);
}

std::atomic<uint64_t>& TThSerX2::StartUtc() {
  return owner_ ? conn_->startUtc : ownStartUtc_;
}

uint64_t TThSerX2::GetOwnerStartUtc() const {
  return conn_->startUtc.load();
}

// The creating thread (InitDecoder) and the reader's loop both get here, in
// either order: a window is stored only over none, never none over a window
// (the loop could read none before SetWindow and store it after the creating
// thread stored the window, and a passing then found none and was lost).
void TThSerX2::SyncWindow() {
  platform::MessageTarget* window = GetWindow();
  platform::MessageTarget* none = nullptr;
  if (window) delivery_->window.compare_exchange_strong(none, window, std::memory_order_acq_rel);
}

// ---------------------------------------------------------------- operations

void TThSerX2::InitDecoder() {
  SyncWindow();
  if (Host.empty()) return;
  if (conn_->sdk.mta_is_authenticated(conn_->mta)) {
    StartUtc() = conn_->sdk.mta_time_get_utc(conn_->mta);
    TimeSynchronised = true;
  }
}

uint64_t TThSerX2::StartTiming() {
  const uint64_t utc = conn_->sdk.mta_time_get_utc(conn_->mta);
  StartUtc() = utc;
  BeginTiming();
  return utc;
}

void TThSerX2::StopTiming() {
  TimingRunning = false;
}

std::string TThSerX2::GetPortDescription() {
  return Host;
}

bool TThSerX2::IsConnected() const {
  return delivery_->connected.load();
}

// ---------------------------------------------------------------- loop

void TThSerX2::Execute() {
  platform::X2Sdk& sdk = conn_->sdk;
  while (!Terminated()) {
    try {
      SyncWindow();
      // No lock is held here: the callbacks block in hand-overs.
      if (owner_ && !Host.empty())
        sdk.mdp_sdk_messagequeue_process(conn_->sdkHandle, 1, 100000, 0);
      else
        IdleWait(kPeriodMs);
      if (Terminated()) break;

      if (!TimeSynchronised.load() && sdk.mta_is_authenticated(conn_->mta)) {
        StartUtc() = sdk.mta_time_get_utc(conn_->mta);
        TimeSynchronised = true;
      }

      TX2Delivery& d = *delivery_;
      const bool awaiting = d.awaitingData.load();
      const uint32_t limit = awaiting ? kFirstDataMs : kSilenceMs;
      if (platform::TicksSince(d.lastDataTick.load(), platform::Ticks().Now()) > limit) {
        const bool wasConnected = d.connected.exchange(false);
        d.awaitingData = false;
        if (wasConnected || awaiting) SendNoDataStatus(false);
      }

      // Manual passings are timed on the SDK's clock from the owner's reference.
      const uint32_t manual = ManualTransponder.exchange(0);
      if (manual != 0 && TimingRunning.load()) {
        const uint64_t now = sdk.mta_time_get_utc(conn_->mta);
        const uint64_t start = conn_->startUtc.load();
        const uint64_t ms = now > start ? (now - start) / 1000 : 0;
        SendManualPassing(manual, static_cast<uint32_t>(ms > 0xFFFFFFFFull ? 0xFFFFFFFFull : ms));
      }
      TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);
    } catch (...) {
      // One bad round never ends the reader.
    }
  }
}

}  // namespace decoders
