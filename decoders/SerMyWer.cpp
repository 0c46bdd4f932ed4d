// TThSerMyWer: see SerMyWer.h. Byte positions below are those of the whole
// frame (type at 1, payload from 3); every message is checked against its
// type's minimum length before any position is read.
#include "decoders/SerMyWer.h"

#include <algorithm>
#include <cstring>

#include "decoders/NetworkedReader.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"

namespace decoders {

namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int32_t Signed(uint8_t sign, uint8_t magnitude) {
  return sign != 0 ? -static_cast<int32_t>(magnitude) : magnitude;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

TThSerMyWer::TThSerMyWer(int decoderType, const std::string& host, int portRole,
                         const TReaderEnv& env)
    : TThSeriale(decoderType, platform::PortRef{}, 115200, 'N', 8, 1, portRole, env) {
  NetworkMode = true;
  Host = host;
  tcp_ = std::make_unique<TcpClient>(
      host, DecoderTcpOptions(kDefaultTcpPort, static_cast<uint8_t>('}'), kMyWerMaxMessage,
                              env.resolver));
  udpBuffer_.resize(65536);  // any datagram fits; only its first 800 bytes are kept
  ReadSettings();
}

TThSerMyWer::TThSerMyWer(int decoderType, const platform::PortRef& port, int portRole,
                         const TReaderEnv& env)
    : TThSeriale(decoderType, port, 115200, 'N', 8, 1, portRole, env) {
  SerialMode = true;
  ReadSettings();
}

TThSerMyWer::~TThSerMyWer() {
  // The loop may still append to the list or hold the sockets: stop it first.
  StopThread();
  if (tcp_) tcp_->Close();
  udp_.Close();
  DiscoveryList.clear();
}

void TThSerMyWer::ReadSettings() {
  const platform::SettingsSource* s = Env.settings;
  if (s) broadcastAddress_ = s->GetString(platform::kMyWerBroadcastAddressKey, broadcastAddress_);
  discoveryPort_ = PortSetting(s, platform::kMyWerDiscoveryPortKey, discoveryPort_);
  discoveryLocalPort_ = PortSetting(s, platform::kMyWerDiscoveryLocalPortKey, discoveryLocalPort_);
  localClock_ = MyWerLocalNow;
}

void TThSerMyWer::SetLocalClock(std::function<TMyWerLocalTime()> clock) {
  localClock_ = clock ? std::move(clock) : std::function<TMyWerLocalTime()>(MyWerLocalNow);
}

// ---------------------------------------------------------------- sending and waits

bool TThSerMyWer::SendMyWerMessage(const uint8_t* message, size_t length) {
  LastReplyType = 0;
  if (length == 0) return false;
  // Built in a local buffer: several threads may send at once.
  const std::vector<uint8_t> frame =
      BuildMyWerFrame(std::vector<uint8_t>(message, message + length));
  if (NetworkMode) {
    const std::string wrapped = WrapMyWerNetwork(frame);
    return tcp_->Send(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size());
  }
  std::lock_guard lock(serialWriteMutex_);
  return IsPortOpen() && Port.Write(frame.data(), frame.size());
}

bool TThSerMyWer::Send(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> message{type};
  message.insert(message.end(), payload.begin(), payload.end());
  return SendMyWerMessage(message.data(), message.size());
}

bool TThSerMyWer::WaitForReply(uint8_t type, uint32_t countBefore, uint32_t timeoutMs) {
  return WaitOnWindow([&] { return replyCount_[type].load() != countBefore; }, timeoutMs);
}

void TThSerMyWer::Pause(uint32_t ms) {
  WaitOnWindow([] { return false; }, ms);
}

// ---------------------------------------------------------------- operations

bool TThSerMyWer::HasTransport() const {
  return NetworkMode ? !Host.empty() : IsPortOpen();
}

void TThSerMyWer::InitDecoder() {
  // Without a port or a host nothing can ever answer (the discovery proxy,
  // a port that failed to open): no waits.
  if (!HasTransport()) return;
  // Each wait runs whether or not its send succeeded: a TCP session that is
  // still connecting gets its chance during the first wait.
  const std::vector<uint8_t> clock = MyWerClockPayload(localClock_());
  const uint32_t clockBase = replyCount_[kMyWerClockSet].load();
  for (int i = 0; i < 3 && replyCount_[kMyWerClockSet].load() == clockBase; ++i) {
    Send(kMyWerSetClock, clock);
    WaitForReply(kMyWerClockSet, clockBase, 3000);
  }
  Pause(200);
  const uint32_t textBase = replyCount_[kMyWerText].load();
  for (int i = 0; i < 3 && replyCount_[kMyWerText].load() == textBase; ++i) {
    Send(kMyWerAskText, {});
    WaitForReply(kMyWerText, textBase, 2000);
  }
  Pause(200);
  const uint32_t timeBase = replyCount_[kMyWerDateTime].load();
  for (int i = 0; i < 3 && !HasReference(); ++i) {
    Send(kMyWerAskDateTime, {});
    WaitForReply(kMyWerDateTime, timeBase, 2000);
  }
}

uint64_t TThSerMyWer::StartTiming() {
  RefDateTime = kNoReference;
  const uint32_t base = replyCount_[kMyWerDateTime].load();
  for (int i = 0; i < 2 && !HasReference() && HasTransport(); ++i) {
    Send(kMyWerAskDateTime, {});
    WaitOnWindow([&] { return HasReference() || replyCount_[kMyWerDateTime].load() != base; }, 400);
  }
  BeginTiming();
  return 0;
}

void TThSerMyWer::StopTiming() {
  TimingRunning = false;
}

void TThSerMyWer::SendCommand(const std::string& text) {
  SendMyWerMessage(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string TThSerMyWer::GetPortDescription() {
  if (NetworkMode) return Host;
  return SerialDescription();
}

std::string TThSerMyWer::GetVersionInfo() {
  std::lock_guard lock(valuesMutex_);
  return decoderText_;
}

void TThSerMyWer::DiscoverDecoders() {
  if (!NetworkMode) return;
  discoverRequested_ = true;
  commandWake_.Signal();
}

void TThSerMyWer::SetSensitivityLevel(int32_t sensitivity, int32_t level) {
  if (!HasTransport()) return;
  const std::vector<uint8_t> payload{static_cast<uint8_t>(sensitivity != 0 ? 1 : 0),
                                     static_cast<uint8_t>(level >= 1 && level <= 5 ? level : 4)};
  uint32_t base = replyCount_[kMyWerSettingsAnswer].load();
  Send(kMyWerWriteSettings, payload);
  WaitForReply(kMyWerSettingsAnswer, base, 1000);
  Pause(400);
  base = replyCount_[kMyWerSettingsAnswer].load();
  Send(kMyWerWriteSettings, payload);
  WaitForReply(kMyWerSettingsAnswer, base, 1000);
  base = replyCount_[kMyWerSettings].load();
  Send(kMyWerReadSettings, {});
  WaitForReply(kMyWerSettings, base, 1000);
  Pause(200);
}

void TThSerMyWer::GetSensitivityLevel(int32_t& sensitivity, int32_t& level) {
  const uint32_t base = replyCount_[kMyWerSettings].load();
  if (HasTransport()) {
    Send(kMyWerReadSettings, {});
    WaitForReply(kMyWerSettings, base, 1000);
  }
  {
    std::lock_guard lock(valuesMutex_);
    sensitivity = Sensitivity;
    level = Level;
  }
  if (HasTransport()) Pause(200);
}

void TThSerMyWer::GetStatusValues(int32_t& v1, int32_t& v2, int32_t& v3, float& v4, int32_t& v5) {
  std::lock_guard lock(valuesMutex_);
  v1 = status_.v14;
  v2 = status_.v15;
  v3 = status_.temperature;
  v4 = status_.inputVoltage;
  v5 = status_.v20;
}

// ---------------------------------------------------------------- parsing

int TThSerMyWer::Century() const {
  const int year = localClock_().year;
  return year - ((year % 100) + 100) % 100;
}

std::optional<int64_t> TThSerMyWer::FrameDateTime(const uint8_t* f, int yearAt, int monthAt,
                                                  int dayAt, int hourAt, int minuteAt, int secondAt,
                                                  int msAt) const {
  return MyWerDateTimeMs(Century() + f[yearAt], f[monthAt], f[dayAt], f[hourAt], f[minuteAt],
                         f[secondAt], Be16(f + msAt));
}

bool TThSerMyWer::ParseMyWerMessage(const uint8_t* frame, size_t length) {
  NoteData(platform::Ticks().Now());
  if (length < 2) return false;
  const std::optional<size_t> minimum = MyWerMinimumLength(frame[1]);
  if (!minimum || length < *minimum) return false;

  const uint8_t type = frame[1];
  switch (type) {
    case kMyWerPassing:
      HandlePassing(frame);
      break;
    case kMyWerStatus:
      HandleStatus(frame);
      break;
    case kMyWerText: {
      // Up to the first NUL, never into the checksum.
      const size_t end = length - 6;
      const uint8_t* start = frame + 3;
      const void* nul = std::memchr(start, 0, end - 3);
      const size_t n =
          nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - start) : end - 3;
      std::lock_guard lock(valuesMutex_);
      decoderText_.assign(reinterpret_cast<const char*>(start), n);
      break;
    }
    case kMyWerDateTime: {
      const std::optional<int64_t> t = FrameDateTime(frame, 3, 4, 5, 7, 8, 9, 12);
      if (!t) {
        CountMalformed();
        return true;  // consumed, but no reply: an impossible date is no answer
      }
      RefDateTime = *t;
      StartTick = platform::Ticks().Now();
      TimeSynchronised = true;
      break;
    }
    case kMyWerSettings: {
      std::lock_guard lock(valuesMutex_);
      Sensitivity = frame[3];
      Level = frame[4];
      break;
    }
    default:
      break;  // 'S', 0x83, 0xB5 and others: only their type is kept
  }
  LastReplyType = type;
  replyCount_[type].fetch_add(1);
  return true;
}

void TThSerMyWer::HandlePassing(const uint8_t* f) {
  if (!TimingRunning.load()) return;
  const int64_t ref = RefDateTime.load();
  if (ref == kNoReference) {  // a lap timed 0 would reset the kart's lap start
    CountDropped();
    return;
  }
  const std::optional<int64_t> t = FrameDateTime(f, 3, 4, 5, 6, 7, 8, 19);
  if (!t) {
    CountMalformed();
    return;
  }
  // At or before the reference (the decoder clock was set back, or the very
  // reference), or beyond 16 bits of hours.
  const std::optional<TSplitTime> s = SplitPassingTime(*t - ref);
  if (!s) {
    CountDropped();
    return;
  }
  SendPassing(static_cast<uint32_t>(PortRole), Be32(f + 13), static_cast<uint16_t>(s->hours),
              s->minutes, s->seconds, s->milliseconds, 0, Be16(f + 21), kNoValue, f[23] != 0, 0,
              -1.0f, -1.0f, 0, false);
}

void TThSerMyWer::HandleStatus(const uint8_t* f) {
  StatusValues v;
  v.v14 = f[14];
  v.v15 = Signed(f[15], f[16]);
  v.temperature = Signed(f[18], f[19]);
  v.inputVoltage = static_cast<float>(f[17]) * 0.1f;
  v.v20 = f[20];
  {
    std::lock_guard lock(valuesMutex_);
    status_ = v;
  }
  SendDecoderStatus(static_cast<uint32_t>(PortRole), Connected.load(), f[13],
                    static_cast<float>(v.temperature), v.inputVoltage, false, -1);
}

// ---------------------------------------------------------------- input paths

void TThSerMyWer::FeedSerial(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    serialBuffer_.push_back(data[i]);
    const size_t n = serialBuffer_.size();
    if (n >= 2 && serialBuffer_[n - 2] == '\r' && serialBuffer_[n - 1] == '\n' &&
        ParseMyWerMessage(serialBuffer_.data(), n)) {
      serialBuffer_.clear();
      continue;
    }
    if (serialBuffer_.size() >= kMyWerMaxMessage) {
      // No message in 800 bytes: throw away what is queued and start again.
      CountMalformed();
      serialBuffer_.clear();
      if (IsPortOpen()) Port.Purge();
      return;
    }
  }
}

void TThSerMyWer::FeedNetworkLine(const uint8_t* data, size_t size) {
  // The client hands on a line at its end byte or at 800 bytes: a piece
  // without the end byte starts an over-long line, dropped up to its end.
  const bool ended = size > 0 && data[size - 1] == '}';
  if (!ended) {
    if (!discardLine_) CountMalformed();
    discardLine_ = true;
    return;
  }
  if (discardLine_) {  // the tail of an over-long line
    discardLine_ = false;
    return;
  }
  std::vector<uint8_t> frame;
  if (!DecodeBase64(reinterpret_cast<const char*>(data), size, frame)) {
    CountMalformed();
    return;
  }
  const size_t n = frame.size();
  if (n > 2 && frame[0] == 0x00 && frame[n - 2] == '\r' && frame[n - 1] == '\n') {
    if (!ParseMyWerMessage(frame.data(), n)) CountMalformed();
  } else {
    CountMalformed();
  }
}

// ---------------------------------------------------------------- discovery

void TThSerMyWer::StartDiscovery() {
  DiscoveryList.clear();
  // A bind or send failure ends the search without a list.
  if (!udp_.Open("0.0.0.0", discoveryLocalPort_, broadcastAddress_, discoveryPort_)) return;
  if (!udp_.Send(reinterpret_cast<const uint8_t*>(kMyWerDiscoveryText), kMyWerDiscoverySize)) {
    udp_.Close();
    return;
  }
  DiscoveryStart = platform::Ticks().Now();
  Discovering = true;
}

void TThSerMyWer::ReceiveDiscovery() {
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = udp_.Receive(udpBuffer_.data(), udpBuffer_.size());
    if (n < 0) return;
    if (auto line = MyWerDiscoveryLine(udpBuffer_.data(), static_cast<size_t>(n)))
      DiscoveryList.push_back(std::move(*line));
  }
}

void TThSerMyWer::FinishDiscovery() {
  ReceiveDiscovery();  // replies already queued belong to this search
  udp_.Close();
  Discovering = false;
  SendDiscoveryList(DiscoveryList);
}

// ---------------------------------------------------------------- loop

void TThSerMyWer::Execute() {
  SessionClosed = true;
  LastDataTick = platform::Ticks().Now();

  while (!Terminated() && (IsPortOpen() || NetworkMode)) {
    try {
      if (NetworkMode) {
        commandWake_.Clear();
        // A request made during a search is ignored.
        if (discoverRequested_.exchange(false) && !Discovering) StartDiscovery();
        RunNetworkRound(
            {*tcp_, udp_, Host, SessionClosed, commandWake_.Fd(), WakeFd()},
            platform::Ticks().Now(), static_cast<int>(kPeriodMs),
            [this](const uint8_t* d, size_t s) { FeedNetworkLine(d, s); },
            [this] { discardLine_ = false; }, [this] { ReceiveDiscovery(); });
        if (Discovering &&
            platform::TicksSince(DiscoveryStart, platform::Ticks().Now()) > kDiscoveryMs)
          FinishDiscovery();
      } else {
        const std::vector<uint8_t> bytes = ReadQueued(kMyWerMaxMessage);
        if (!bytes.empty())
          FeedSerial(bytes.data(), bytes.size());
        else
          Port.WaitReadable(WakeFd(), kPeriodMs);
      }

      if (SilenceEndsConnection(kSilenceMs)) SendNoDataStatus(false);
      TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);
    } catch (...) {
      // One bad round never ends the reader.
    }
  }
  if (tcp_) tcp_->Close();
  udp_.Close();
}

}  // namespace decoders
