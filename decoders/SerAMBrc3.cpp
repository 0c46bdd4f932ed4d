// TThSerAMBrc3: see SerAMBrc3.h. Passing times are integers throughout:
// t = (field 4 - DecoderTime) in microseconds as int64, / 1000 for
// milliseconds. A passing without a time base, at or before it, with hours
// beyond 16 bits, while timing is stopped, beyond the held ones' bound,
// without a transponder number, outside a resend's window, or whose hand-over
// a stop cancelled is dropped, counted and logged; a transponder field wider
// than 32 bits makes the passing malformed (counted so, and logged).
#include "decoders/SerAMBrc3.h"

#include <poll.h>

#include <cctype>
#include <iterator>

#include "decoders/NetworkedReader.h"
#include "decoders/P3Texts.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"

namespace decoders {

namespace {

constexpr uint16_t kTypePassing = 1;
constexpr uint16_t kTypeStatus = 2;
constexpr uint16_t kTypeVersion = 3;
constexpr uint16_t kTypeResendEnd = 4;
constexpr uint16_t kTypeNetwork = 22;
constexpr uint16_t kTypeAuth = 28;
constexpr uint16_t kTypeTime = 36;
constexpr uint16_t kTypeName = 74;
constexpr uint8_t kTagMacTail = 0x81;
constexpr size_t kReplayRecordsPerRound = 64;

bool ParseHex(const std::string& text, size_t digits, uint64_t& value) {
  if (text.size() != digits) return false;
  value = 0;
  for (char c : text) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                  : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                              : -1;
    if (d < 0) return false;
    value = value << 4 | static_cast<uint64_t>(d);
  }
  return true;
}

// The number written from the fourth character of a transponder code
// ("AB-1234567"): blanks trimmed, digits only, at most 32 bits; else 11.
uint32_t TransponderFromCode(const std::string& code) {
  size_t b = 3, e = code.size();
  while (b < e && code[b] == ' ') ++b;
  while (e > b && code[e - 1] == ' ') --e;
  if (b < e && code[b] == '+') ++b;
  if (b == e) return 11;
  uint64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(code[i]))) return 11;
    v = v * 10 + static_cast<uint64_t>(code[i] - '0');
    if (v > 0xFFFFFFFFull) return 11;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

bool ParseP3AuthSettings(const platform::SettingsSource* settings, TeaKey& key,
                         uint32_t& programId) {
  if (!settings) return false;
  const auto k = settings->Get(platform::kP3AuthKeyKey);
  const auto id = settings->Get(platform::kP3ProgramIdKey);
  if (!k || !id) return false;
  uint64_t part = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (!ParseHex(k->substr(std::min(k->size(), i * 8), 8), 8, part) || k->size() != 32)
      return false;
    key[i] = static_cast<uint32_t>(part);
  }
  if (!ParseHex(*id, 8, part)) return false;
  programId = static_cast<uint32_t>(part);
  return true;
}

// ---------------------------------------------------------------- lifecycle

TThSerAMBrc3::TThSerAMBrc3(int decoderType, const std::string& host, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, platform::PortRef{}, 9600, 'N', 8, 1, portRole, env) {
  NetworkMode = true;
  Host = host;
  tcp_ = std::make_unique<TcpClient>(
      host, DecoderTcpOptions(kDefaultTcpPort, kP3End, kP3MaxRecord, env.resolver));
  TimeSynchronised = false;
  DecoderTime = 0;
  ReadSettings();
}

TThSerAMBrc3::TThSerAMBrc3(int decoderType, const platform::PortRef& port, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 1, portRole, env) {
  SerialMode = true;
  ReadSettings();
}

TThSerAMBrc3::~TThSerAMBrc3() {
  StopThread();
}

void TThSerAMBrc3::StopSignals() {
  commandWake_.Signal();  // a window wait for a command or a replay ends too
}

void TThSerAMBrc3::ReadSettings() {
  const platform::SettingsSource* s = Env.settings;
  authConfigured_ = ParseP3AuthSettings(s, authKey_, programId_);
  if (s) broadcastAddress_ = s->GetString(platform::kP3BroadcastAddressKey, broadcastAddress_);
  discoveryPort_ = PortSetting(s, platform::kP3DiscoveryPortKey, discoveryPort_);
  discoveryLocalPort_ = PortSetting(s, platform::kP3DiscoveryLocalPortKey, discoveryLocalPort_);
}

P3CrcFunction TThSerAMBrc3::Crc() const {
  return [this](const uint8_t* d, size_t n) { return Crc16Buffer(d, static_cast<long>(n)); };
}

// ---------------------------------------------------------------- waits and commands

// The target names the sender token of the message being handled, but the
// reader's token is the base's own; so this asks whether the window thread is
// inside some handler while this reader is blocked in a send. When another
// reader's message is handled at that moment the answer is a harmless "yes":
// the call then only sends its requests, as for a nested call.
bool TThSerAMBrc3::InOwnHandler() const {
  platform::MessageTarget* target = GetWindow();
  return target && target->IsOwnerThread() && sending_.load() > 0 &&
         target->HandlingToken().has_value();
}

bool TThSerAMBrc3::Wait(const std::function<bool()>& pred, uint32_t timeoutMs) {
  if (InOwnHandler()) return pred();
  return WaitOnWindow(pred, timeoutMs);
}

bool TThSerAMBrc3::RunOnReader(std::function<void()> fn) {
  if (Terminated() || loopEnded_.load() || (!NetworkMode && !IsPortOpen())) return false;
  auto cmd = std::make_shared<Command>();
  cmd->run = std::move(fn);
  {
    std::lock_guard lock(commandMutex_);
    commands_.push_back(cmd);
  }
  commandWake_.Signal();
  if (InOwnHandler()) return true;  // runs once the handler returns
  // No time-out of its own: the command runs within a loop round. Terminate
  // ends the wait, since a stopped reader never runs it.
  const auto over = [&] { return cmd->done.load() || Terminated() || loopEnded_.load(); };
  while (!over()) WaitOnWindow(over, 1000);
  return cmd->done.load();
}

void TThSerAMBrc3::RunCommands() {
  commandWake_.Clear();
  for (;;) {
    std::shared_ptr<Command> cmd;
    {
      std::lock_guard lock(commandMutex_);
      if (commands_.empty()) return;
      cmd = commands_.front();
      commands_.pop_front();
    }
    try {
      cmd->run();
    } catch (...) {
      // A failed search or settings send leaves no socket half set up.
      udp_.Close();
      Discovering = false;
    }
    cmd->done = true;  // the caller stops waiting either way
  }
}

void TThSerAMBrc3::AdvanceReplay() {
  size_t records = 0;
  while (!replays_.empty() && records < kReplayRecordsPerRound && !Terminated()) {
    Replay& r = replays_.front();
    while (r.position < r.bytes.size() && records < kReplayRecordsPerRound) {
      switch (r.assembler.Feed(r.bytes[r.position++])) {
        case P3FrameAssembler::Result::kRecord: {
          const std::vector<uint8_t> record = r.assembler.Record();
          ParseP3Record(record.data(), record.size());
          ++records;
          break;
        }
        case P3FrameAssembler::Result::kOverflow:
          CountMalformed();
          break;
        default:
          break;
      }
    }
    if (r.position >= r.bytes.size()) {
      r.completion->done = true;
      replays_.pop_front();
    }
  }
}

// ---------------------------------------------------------------- requests

bool TThSerAMBrc3::WriteP3Frame(const std::vector<uint8_t>& body) {
  const std::vector<uint8_t> frame = BuildP3Frame(body, Crc());
  if (NetworkMode) return tcp_ && tcp_->Send(frame.data(), frame.size());
  std::lock_guard lock(serialWriteMutex_);
  return IsPortOpen() && Port.Write(frame.data(), frame.size());
}

bool TThSerAMBrc3::SendTimeRequest() {
  return WriteP3Frame(P3BodyBuilder(kTypeTime).Empty(4).Empty(1).Body());
}

bool TThSerAMBrc3::SendVersionRequest() {
  return WriteP3Frame(P3BodyBuilder(kTypeVersion).Empty(1).Empty(2).Empty(3).Empty(4).Body());
}

bool TThSerAMBrc3::SendNameRequest() {
  return WriteP3Frame(P3BodyBuilder(kTypeName).Empty(1).Empty(2).Empty(4).Empty(7).Body());
}

bool TThSerAMBrc3::SendChallengeRequest() {
  return WriteP3Frame(P3BodyBuilder(kTypeAuth).Empty(1).Body());
}

void TThSerAMBrc3::AnswerChallenge() {
  const uint64_t challenge = Challenge.load();
  uint32_t y = static_cast<uint32_t>(challenge >> 32);
  uint32_t z = static_cast<uint32_t>(challenge);
  TeaEncipher(y, z, authKey_);
  WriteP3Frame(P3BodyBuilder(kTypeAuth)
                   .U64(2, static_cast<uint64_t>(y) << 32 | z)
                   .U32(3, programId_)
                   .Body());
}

bool TThSerAMBrc3::AskTime() {
  timeAskedTick_ = platform::Ticks().Now();
  timeAwaited_ = true;
  if (SendTimeRequest()) return true;
  timeAwaited_ = false;
  return false;
}

void TThSerAMBrc3::AskTimeAgain() {
  if (!AskTime()) return;
  VersionReceived = false;
  SendVersionRequest();
  NameReceived = false;
  SendNameRequest();
  if (authConfigured_) {
    ChallengePending = true;
    Challenge = 0;
    SendChallengeRequest();
  }
}

void TThSerAMBrc3::TakeFirstBase(uint64_t clock) {
  // A margin for passings stamped before the reply that come after it; those
  // held for this reply were sent before it, and the base goes back far
  // enough that each is at least 1 ms after it. The reader's clock goes back
  // with the base.
  uint64_t base = clock > kFirstBaseMarginUs ? clock - kFirstBaseMarginUs : 0;
  for (const THeldPassing& h : heldPassings_) {
    const uint64_t at = h.record.NumberOr(4, 0);
    if (h.base == 0 && at > 1000 && at - 1000 < base) base = at - 1000;
  }
  if (base == 0) base = 1;  // 0 means no base
  std::lock_guard lock(baseMutex_);
  DecoderTime = base;
  StartTick = platform::Ticks().Now() - static_cast<uint32_t>((clock - base) / 1000);
  LastSecond = -1;
}

void TThSerAMBrc3::TakeNewSessionTime(uint64_t clock) {
  std::unique_lock lock(baseMutex_);
  const uint64_t base = DecoderTime.load();
  const uint64_t elapsedUs =
      uint64_t{ElapsedMs(StartTick.load(), platform::Ticks().Now())} * 1000;
  // Unsigned arithmetic wraps; the difference read as signed is how far the
  // decoder's clock strayed from the reader's since the base was taken.
  const int64_t stray = static_cast<int64_t>(clock - base - elapsedUs);
  const uint64_t magnitude = stray < 0 ? 0 - static_cast<uint64_t>(stray) : static_cast<uint64_t>(stray);
  if (magnitude <= kClockToleranceUs + elapsedUs / 1000 * kClockDriftPerMille) return;
  uint64_t carried = clock - elapsedUs;
  if (carried == 0) carried = 1;  // 0 means no base
  DecoderTime = carried;
  lock.unlock();
  LogLine("P3 decoder " + GetPortDescription() + ": its clock does not go on from before the new " +
          "session (" + std::to_string(stray / 1000) + " ms apart): new time base, timing goes on");
}

void TThSerAMBrc3::EndTimeWait() {
  timeAwaited_ = false;
  const uint64_t base = DecoderTime.load();
  LogLine("P3 decoder " + GetPortDescription() + ": no time reply; " +
          (base != 0 ? "the time base stays" : "there is no time base yet"));
  std::deque<THeldPassing> kept;
  for (THeldPassing& h : heldPassings_) {
    if (h.base == 0 && base == 0) {
      DropPassing(h.record, "no time base (the decoder has not told its time)");
      continue;
    }
    if (h.base == 0) h.base = base;
    kept.push_back(std::move(h));
  }
  heldPassings_.swap(kept);
}

void TThSerAMBrc3::HoldPassing(const P3Record& r, uint64_t base) {
  if (heldPassings_.size() >= kMaxHeldPassings) {
    DropPassing(r, "too many passings wait to be timed");
    return;
  }
  heldPassings_.push_back({r, base});
}

void TThSerAMBrc3::ReleaseHeldPassings(bool untimed) {
  if (heldPassings_.empty() || timeAwaited_.load() || !(untimed || TimingRunning.load())) return;
  std::deque<THeldPassing> held;
  held.swap(heldPassings_);
  for (const THeldPassing& h : held) TimePassing(h.record, h.base);
}

void TThSerAMBrc3::DropPassing(const P3Record& r, const std::string& why) {
  CountDropped();
  LogDropped(r, why);
}

void TThSerAMBrc3::LogDropped(const P3Record& r, const std::string& why) {
  LogLine("P3 decoder " + GetPortDescription() + ": passing " + std::to_string(r.NumberOr(1, 0)) +
          " (transponder field " + std::to_string(r.NumberOr(3, 0)) + ", code \"" + r.TextOf(10) +
          "\") dropped: " + why);
}

// ---------------------------------------------------------------- operations

// Over TCP the reader asks the time, texts and challenge itself when a
// session opens without a base (so a decoder that comes up after this gave
// up is asked too); this waits for the answers. On a serial line it asks.
void TThSerAMBrc3::InitDecoder() {
  if (NetworkMode) {
    if (Host.empty()) return;
    Wait([this] { return IsTcpConnected(); }, kConnectWaitMs);
    if (!IsTcpConnected()) return;
    Wait([this] { return TimeSynchronised.load(); }, kReplyWaitMs);
    Wait([this] { return VersionReceived.load(); }, kReplyWaitMs);
    Wait([this] { return NameReceived.load(); }, kReplyWaitMs);
    if (authConfigured_) Wait([this] { return Challenge.load() != 0; }, kReplyWaitMs);
    return;
  }
  TimeSynchronised = false;
  if (AskTime()) Wait([this] { return TimeSynchronised.load(); }, kReplyWaitMs);
  VersionReceived = false;
  if (SendVersionRequest()) Wait([this] { return VersionReceived.load(); }, kReplyWaitMs);
  NameReceived = false;
  if (SendNameRequest()) Wait([this] { return NameReceived.load(); }, kReplyWaitMs);
  if (!authConfigured_) return;
  ChallengePending = true;
  Challenge = 0;
  if (SendChallengeRequest()) Wait([this] { return Challenge.load() != 0; }, kReplyWaitMs);
}

// Timing runs from the reader's synchronisation: a reader with a base from a
// time reply keeps it (passings held since go out in the frame they belong
// to); only a reader without one asks the time here.
uint64_t TThSerAMBrc3::StartTiming() {
  ResendMode = false;
  timingStopped_ = false;
  {
    std::lock_guard lock(baseMutex_);
    if (baseFromReply_.load() && DecoderTime.load() != 0) {
      LastSecond = -1;
      TimingRunning = true;
      return DecoderTime.load();
    }
    DecoderTime = 0;
  }
  const bool nested = InOwnHandler();
  if (AskTime() && !nested) Wait([this] { return DecoderTime.load() != 0; }, kTimeWaitMs);
  {
    std::lock_guard lock(baseMutex_);
    if (DecoderTime.load() == 0) StartTick = platform::Ticks().Now();  // the reply sets it
    LastSecond = -1;
    TimingRunning = true;
  }
  return nested ? 0 : DecoderTime.load();
}

void TThSerAMBrc3::StopTiming() {
  timingStopped_ = true;
  TimingRunning = false;
}

void TThSerAMBrc3::SendCommand(const std::string& text) {
  WriteP3Frame(std::vector<uint8_t>(text.begin(), text.end()));
}

bool TThSerAMBrc3::RequestResend(uint32_t from, uint32_t to, bool useTo, uint64_t timeReference,
                                 std::istream* stream) {
  ResendFrom = from;
  ResendTo = to;
  ResendUseTo = useTo;
  {
    std::lock_guard lock(baseMutex_);
    DecoderTime = timeReference;
    baseFromReply_ = false;
  }
  ResendMode = true;
  if (!stream) {
    P3BodyBuilder body(kTypeResendEnd);
    body.U32(1, from);
    if (useTo) body.U32(2, to);
    return WriteP3Frame(body.Body());
  }
  // Copied here: the caller's stream may be gone before the reader gets to it.
  stream->clear();
  stream->seekg(0);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(*stream)),
                             std::istreambuf_iterator<char>());
  auto completion = std::make_shared<Command>();
  const bool queued = RunOnReader([this, completion, data = std::move(bytes)]() mutable {
    Replay r;
    r.bytes = std::move(data);
    r.completion = completion;
    replays_.push_back(std::move(r));
  });
  if (!queued) return false;
  if (InOwnHandler()) return true;
  const auto over = [&] { return completion->done.load() || Terminated() || loopEnded_.load(); };
  while (!over()) WaitOnWindow(over, 1000);
  return completion->done.load();
}

void TThSerAMBrc3::BeginFinalDelivery() {
  finalAsked_ = true;
  commandWake_.Signal();
}

bool TThSerAMBrc3::FinalDeliveryDone() const {
  return loopEnded_.load() || !ThreadStarted() || Terminated();
}

std::string TThSerAMBrc3::GetPortDescription() {
  if (NetworkMode) return Host;
  return SerialDescription();
}

void TThSerAMBrc3::DiscoverDecoders() {
  if (!NetworkMode) return;
  RunOnReader([this] { StartDiscovery(); });
}

void TThSerAMBrc3::SetNetworkSettings(const uint8_t macTail[3], const uint8_t address[4],
                                      const uint8_t mask[4]) {
  if (!NetworkMode) return;
  const uint8_t tail[4] = {macTail[0], macTail[1], macTail[2], 0};
  const uint8_t zero[4] = {0, 0, 0, 0};
  const std::vector<uint8_t> settings = P3BodyBuilder(kTypeNetwork)
                                            .Bytes(2, address, 4)
                                            .Bytes(3, mask, 4)
                                            .Bytes(4, zero, 4)
                                            .Bytes(5, zero, 4)
                                            .Bytes(kTagMacTail, tail, 4)
                                            .Body();
  const std::vector<uint8_t> follow = P3BodyBuilder(0).Bytes(kTagMacTail, tail, 4).Body();
  RunOnReader([this, settings, follow] {
    // A socket of its own, so that a search in progress keeps its socket.
    UdpBroadcastSocket socket;
    if (!OpenUdp(socket)) return;
    const auto a = BuildP3Frame(settings, Crc());
    const auto b = BuildP3Frame(follow, Crc());
    socket.Send(a.data(), a.size());
    socket.Send(b.data(), b.size());
  });
}

void TThSerAMBrc3::SetTimeReference(uint64_t micros) {
  std::lock_guard lock(baseMutex_);
  DecoderTime = micros;
  baseFromReply_ = true;
  TimeSynchronised = true;
}

// ---------------------------------------------------------------- discovery

bool TThSerAMBrc3::OpenUdp(UdpBroadcastSocket& socket) {
  return socket.Open("0.0.0.0", discoveryLocalPort_, broadcastAddress_, discoveryPort_);
}

void TThSerAMBrc3::StartDiscovery() {
  if (Discovering) return;  // a second search during one is ignored
  udp_.Close();
  if (!OpenUdp(udp_)) return;
  DiscoveryList.clear();
  const std::vector<uint8_t> bodies[] = {
      P3BodyBuilder(kTypeVersion).Empty(1).Empty(2).Empty(3).Empty(4).Empty(12).Body(),
      P3BodyBuilder(kTypeName).Empty(1).Empty(2).Body(),
      [] {
        P3BodyBuilder b(kTypeNetwork);
        for (uint8_t tag = 2; tag <= 11; ++tag) b.Empty(tag);
        return b.Body();
      }(),
  };
  for (const auto& body : bodies) {
    const auto frame = BuildP3Frame(body, Crc());
    if (!udp_.Send(frame.data(), frame.size())) {
      udp_.Close();
      return;
    }
  }
  DiscoveryStart = platform::Ticks().Now();
  Discovering = true;
}

void TThSerAMBrc3::FinishDiscovery() {
  udp_.Close();
  Discovering = false;
  SendScope scope(sending_);
  SendDiscoveryList(DiscoveryList);
}

void TThSerAMBrc3::ReceiveDiscovery() {
  uint8_t buffer[kP3MaxRecord];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = udp_.Receive(buffer, sizeof buffer);
    if (n < 0) return;
    // Each datagram through an assembler of its own.
    P3FrameAssembler assembler;
    bool any = false;
    for (ssize_t k = 0; k < n; ++k) {
      if (assembler.Feed(buffer[k]) == P3FrameAssembler::Result::kRecord) {
        any = true;
        ParseP3DiscoveryReply(assembler.Record().data(), assembler.Record().size());
      }
    }
    if (!any) CountMalformed();
  }
}

void TThSerAMBrc3::ParseP3DiscoveryReply(const uint8_t* frame, size_t length) {
  P3Record r;
  const P3ParseStatus status = r.Parse(frame, length, Crc());
  if (status == P3ParseStatus::kBadChecksum) {
    CountChecksum();
    return;
  }
  if (status != P3ParseStatus::kOk) {
    CountMalformed();
    return;
  }
  if (auto line = FormatP3DiscoveryLine(r)) DiscoveryList.push_back(std::move(*line));
}

// ---------------------------------------------------------------- records

void TThSerAMBrc3::ParseP3Record(const uint8_t* frame, size_t length) {
  // On a serial line a decoder that fell silent long enough to end the
  // connection and now speaks again may have been restarted.
  const bool seen = sessionSeen_;
  const bool resumed = SerialMode && seen && !Connected.load();
  NoteData(platform::Ticks().Now());
  if (resumed) AskTimeAgain();
  P3Record r;
  const P3ParseStatus status = r.Parse(frame, length, Crc());
  if (status == P3ParseStatus::kBadChecksum) {
    ErrorCode = kErrCrc;
    CountChecksum();
    return;
  }
  if ((status == P3ParseStatus::kOk || status == P3ParseStatus::kFieldPastEnd) && logMode_.load()) {
    SendScope scope(sending_);
    SendRawRecord(static_cast<uint32_t>(PortRole), r.Type(),
                  static_cast<uint32_t>(r.Bytes().size()), r.Bytes().data(), FormatP3RawFields(r));
  }
  if (status != P3ParseStatus::kOk) {
    CountMalformed();
    return;
  }
  if (SerialMode && !seen) {
    // The line's first record: a decoder without a base is asked at once
    // (its passings wait for the reply), unless this is the reply.
    sessionSeen_ = true;
    if (r.Type() != kTypeTime && DecoderTime.load() == 0 && !timeAwaited_.load()) AskTimeAgain();
  }
  switch (r.Type()) {
    case kTypePassing:
      HandlePassing(r);
      break;
    case kTypeStatus:
      HandleStatus(r);
      break;
    case kTypeVersion:
      SetVersionInfo(FormatP3VersionInfo(r));
      VersionReceived = true;
      break;
    case kTypeResendEnd: {
      ResendMode = false;
      SendScope scope(sending_);
      SendPassing(static_cast<uint32_t>(PortRole), 0, 0, 0, 0, 0,
                  static_cast<uint32_t>(r.NumberOr(2, 0)), kNoValue, kNoValue, false, 0, -1.0f,
                  -1.0f, 0, true);
      break;
    }
    case kTypeAuth:
      if (const P3Field* f = r.Find(1)) {
        Challenge = r.Number(*f);
        if (ChallengePending.load() && authConfigured_) AnswerChallenge();
      }
      break;
    case kTypeTime:
      if (const P3Field* f = r.Find(1)) {
        const uint64_t clock = r.Number(*f);
        timeAwaited_ = false;
        if (ResendMode.load()) {
          DecoderTime = clock;
        } else if (DecoderTime.load() == 0) {
          TakeFirstBase(clock);
        } else {
          TakeNewSessionTime(clock);
        }
        baseFromReply_ = true;
        TimeSynchronised = true;
        for (THeldPassing& h : heldPassings_)
          if (h.base == 0) h.base = DecoderTime.load();
        ReleaseHeldPassings();
      }
      break;
    case kTypeName:
      SetNameInfo(FormatP3NameInfo(r));
      NameReceived = true;
      break;
    default:
      break;  // other records, and 65535 and above, are read and ignored
  }
}

void TThSerAMBrc3::HandlePassing(const P3Record& r) {
  if (ResendMode.load()) {
    TimePassing(r, DecoderTime.load());
    return;
  }
  if (timingStopped_.load()) {
    DropPassing(r, "timing is stopped");
    return;
  }
  const uint64_t base = DecoderTime.load();
  if (timeAwaited_.load()) {
    HoldPassing(r, 0);
    return;
  }
  if (!TimingRunning.load() && base != 0) {  // synchronised: timed once StartTiming runs
    HoldPassing(r, base);
    return;
  }
  ReleaseHeldPassings();  // those that came first go first
  TimePassing(r, base);
}

void TThSerAMBrc3::TimePassing(const P3Record& r, uint64_t base) {
  if (base == 0) {  // no time reply yet: the decoder clock's zero means nothing
    DropPassing(r, "no time base (the decoder has not told its time)");
    return;
  }
  const int64_t micros = static_cast<int64_t>(r.NumberOr(4, 0) - base);
  // At or before the base (an all-zero time), or beyond 16 bits of hours.
  const std::optional<TSplitTime> t = SplitPassingTime(micros / 1000);
  if (!t) {
    DropPassing(r, micros / 1000 <= 0
                       ? "at or before the time base (" + std::to_string(micros / 1000) + " ms)"
                       : std::string("beyond the time range of a passing"));
    return;
  }

  uint32_t transponder = 0;
  const std::string code = r.TextOf(10);
  if (code.size() > 3 && code[2] == '-') {
    transponder = TransponderFromCode(code);
  } else {
    const uint64_t field = r.NumberOr(3, 0);
    if (field > 0xFFFFFFFFu) {  // cut to 32 bits it would be another kart
      CountMalformed();
      LogDropped(r, "its transponder number is wider than 32 bits");
      return;
    }
    transponder = static_cast<uint32_t>(field);
  }
  if (transponder == 0) {  // 0 marks a free entry of the lap engine
    DropPassing(r, "no transponder number");
    return;
  }

  const uint32_t number = static_cast<uint32_t>(r.NumberOr(1, 0));
  if (ResendMode.load() &&
      (number < ResendFrom.load() || (ResendUseTo.load() && number > ResendTo.load()))) {
    DropPassing(r, "outside the passing numbers asked to resend");
    return;
  }
  const P3Field* volt = r.Find(0x30);
  const P3Field* temp = r.Find(0x31);
  const float voltage = volt ? static_cast<float>(r.Number(*volt)) * 0.1f : -1.0f;
  const float temperature =
      temp ? static_cast<float>(static_cast<int64_t>(r.Number(*temp)) - 100) : -1.0f;
  const uint32_t flags = static_cast<uint32_t>(r.NumberOr(8, 0));

  SendScope scope(sending_);
  const bool delivered = SendPassing(
      static_cast<uint32_t>(PortRole), transponder, static_cast<uint16_t>(t->hours), t->minutes,
      t->seconds, t->milliseconds, number, static_cast<uint32_t>(r.NumberOr(6, 0)),
      static_cast<uint32_t>(r.NumberOr(5, 0)), (flags & 1) != 0, flags, voltage, temperature,
      static_cast<uint32_t>(r.NumberOr(0x40, 0)), false);
  // Only a stop cancels a hand-over (or there is no window at all).
  if (!delivered && GetWindow()) DropPassing(r, "not delivered: the reader was stopped");
}

void TThSerAMBrc3::HandleStatus(const P3Record& r) {
  const P3Field* noise = r.Find(1);
  const P3Field* temp = r.Find(7);
  const P3Field* input = r.Find(12);
  if (const P3Field* f = r.Find(6)) SatelliteDataFlag = (r.Number(*f) & 1) != 0;
  if (const P3Field* f = r.Find(10)) SatelliteCount = static_cast<uint32_t>(r.Number(*f));
  {
    SendScope scope(sending_);
    SendDecoderStatus(static_cast<uint32_t>(PortRole), Connected.load(),
                      noise ? static_cast<int32_t>(static_cast<uint32_t>(r.Number(*noise))) : -1,
                      temp ? static_cast<float>(r.Number(*temp)) : -1.0f,
                      input ? static_cast<float>(r.Number(*input)) * 0.1f : -1.0f,
                      SatelliteDataFlag, static_cast<int32_t>(SatelliteCount));
  }
  if (!TimeSynchronised.load() && !timeAwaited_.load()) {
    AskTime();
    SendVersionRequest();
    SendNameRequest();
    if (authConfigured_) SendChallengeRequest();
  }
}

// ---------------------------------------------------------------- loop

void TThSerAMBrc3::FeedLive(P3FrameAssembler& assembler, const uint8_t* data, size_t size,
                            bool serial) {
  for (size_t i = 0; i < size; ++i) {
    switch (assembler.Feed(data[i])) {
      case P3FrameAssembler::Result::kRecord: {
        const std::vector<uint8_t> record = assembler.Record();
        ParseP3Record(record.data(), record.size());
        break;
      }
      case P3FrameAssembler::Result::kOverflow:
        CountMalformed();
        if (serial) Port.Purge();
        break;
      default:
        break;
    }
  }
}

bool TThSerAMBrc3::ReadLineFor(uint32_t waitMs) {
  if (NetworkMode) {
    const int fd = tcp_->Fd();
    if (fd < 0 || !tcp_->IsConnected()) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(waitMs)) <= 0 || p.revents == 0) return false;
    const auto event = tcp_->Service(p.revents, [this](const uint8_t* d, size_t n) {
      FeedLive(tcpAssembler_, d, n, false);
    });
    if (event == TcpClient::Event::kClosed) {
      SessionClosed = true;
      tcpAssembler_.Reset();
    }
    return true;
  }
  if (!IsPortOpen() || !Port.WaitReadable(-1, waitMs)) return false;
  const std::vector<uint8_t> bytes = ReadQueued(kP3MaxRecord);
  FeedLive(serialAssembler_, bytes.data(), bytes.size(), true);
  return !bytes.empty();
}

// Runs on the reader thread, whose loop ends after it. Bounded by its rounds,
// not by time, so that delivering a long backlog does not cut the reading
// short; each round reads or waits kQuietMs at most.
void TThSerAMBrc3::FinalDelivery() {
  for (uint32_t round = 0; round < kFinalRounds; ++round) {
    if (timeAwaited_.load() &&
        platform::TicksSince(timeAskedTick_.load(), platform::Ticks().Now()) > kReplyWaitMs)
      EndTimeWait();
    if (ReadLineFor(kQuietMs)) continue;
    const bool lineGone = NetworkMode ? !tcp_->IsConnected() : !IsPortOpen();
    if (!timeAwaited_.load() || lineGone) break;
  }
  if (timeAwaited_.load()) EndTimeWait();
  if (NetworkMode && tcp_->IsConnected()) {
    // Closed from our side first: a decoder that closes its side in turn
    // sends what it had on the way before its end of stream. Read to that
    // end, or until the line stays quiet kCloseQuietMs.
    tcp_->ShutdownSend();
    uint32_t quietMs = 0;
    for (uint32_t round = 0; round < kFinalRounds && tcp_->IsConnected() && quietMs < kCloseQuietMs;
         ++round)
      quietMs = ReadLineFor(kQuietMs) ? 0 : quietMs + kQuietMs;
  }
  if (tcp_) tcp_->Close();
  ReleaseHeldPassings(/*untimed=*/true);
  SendScope scope(sending_);
  TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);  // a manual passing queued
}

void TThSerAMBrc3::Execute() {
  SessionClosed = true;
  LastDataTick = platform::Ticks().Now();
  Connected = !(NetworkMode && Host.empty());

  while (!Terminated() && (IsPortOpen() || NetworkMode)) {
    if (finalAsked_.load()) {
      try {
        FinalDelivery();
      } catch (...) {
        // The reader goes either way; what it still holds is logged below.
      }
      break;
    }
    try {
      RunCommands();
      AdvanceReplay();
      const uint32_t now = platform::Ticks().Now();
      if (timeAwaited_.load() && platform::TicksSince(timeAskedTick_.load(), now) > kReplyWaitMs)
        EndTimeWait();
      if (Discovering && platform::TicksSince(DiscoveryStart, now) > kDiscoveryMs)
        FinishDiscovery();

      if (NetworkMode) {
        // No wait while a replay is under way.
        const int timeout = replays_.empty() ? static_cast<int>(kPeriodMs) : 0;
        RunNetworkRound(
            {*tcp_, udp_, Host, SessionClosed, commandWake_.Fd(), WakeFd()}, now, timeout,
            [this](const uint8_t* d, size_t s) { FeedLive(tcpAssembler_, d, s, false); },
            [this] { tcpAssembler_.Reset(); }, [this] { ReceiveDiscovery(); },
            [this] {
              // InitDecoder may have given up before the decoder came up:
              // a session without a base asks, the first one too.
              if (sessionSeen_ || DecoderTime.load() == 0) AskTimeAgain();
              sessionSeen_ = true;
            });
      } else {
        const std::vector<uint8_t> bytes = ReadQueued(kP3MaxRecord);
        if (!bytes.empty())
          FeedLive(serialAssembler_, bytes.data(), bytes.size(), true);
        else if (replays_.empty())
          IdleWait(kPeriodMs, commandWake_.Fd());
      }

      if (SilenceEndsConnection(kSilenceMs)) {
        SendScope scope(sending_);
        SendNoDataStatus(false);
      }
      ReleaseHeldPassings();  // before a manual passing, which is later than they
      SendScope scope(sending_);
      TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);
    } catch (...) {
      // One bad round never ends the reader; the loop goes on while it runs.
    }
  }
  if (tcp_) tcp_->Close();
  udp_.Close();
  replays_.clear();
  for (const THeldPassing& h : heldPassings_) DropPassing(h.record, "held when the reader stopped");
  heldPassings_.clear();
  loopEnded_ = true;  // waiters for commands and replays stop waiting
}

}  // namespace decoders
