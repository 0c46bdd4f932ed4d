// TThSeriale: thread lifecycle, port opening, CRC-16, senders, the common
// timing round, silence bookkeeping and port loop, and the line assembly
// shared by the text readers. See Seriale.h for the invariants.
#include "decoders/Seriale.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <climits>
#include <cstring>

#include "platform/TickSource.h"

namespace decoders {

// ---------------------------------------------------------------- helpers

int64_t RecordTimeMs(const TDecoderRecord& r) {
  // Widened before multiplying, because 65535 hours is 235926000000 ms and overflows 32 bits. As
  // an example, 1:02:03.004 gives 3600000 + 120000 + 3000 + 4 = 3723004.
  return static_cast<int64_t>(r.hours) * 3600000 + static_cast<int64_t>(r.minutes) * 60000 +
         static_cast<int64_t>(r.seconds) * 1000 + r.milliseconds;
}

bool TLineAssembler::Feed(uint8_t b) {
  // A finished line is cleared only when the next byte arrives, so the caller can still read it
  // after Feed has returned true.
  if (complete_) {
    line_.clear();
    complete_ = false;
  }
  // A start character discards whatever was collected, so a line that lost its end does not run
  // into the next one. With "$#" as start characters, "$12#34" and a newline yield only "#34" and
  // the newline.
  if (starts_.find(static_cast<char>(b)) != std::string::npos) line_.clear();
  line_.push_back(static_cast<char>(b));
  if (b == '\n') {
    complete_ = true;
    return true;
  }
  // Tested after the newline, so a line that ends exactly at the limit still counts as complete.
  // Discarding here bounds the buffer when no newline ever comes.
  if (line_.size() >= kMaxLine) {
    ++overflows_;
    line_.clear();
  }
  return false;
}

// ---------------------------------------------------------------- lifecycle

TThSeriale::TThSeriale() : Port(nullptr) {
  BuildCrcTable();
  terminated_ = false;
}

TThSeriale::TThSeriale(int decoderType, const platform::PortRef& port, int baud, char parity,
                       int dataBits, int stopBits, int portRole, const TReaderEnv& env)
    : Env(env), Port(env.settings) {
  OpenComPort(decoderType, port, baud, parity, dataBits, stopBits, portRole);
}

TThSeriale::TThSeriale(int decoderType, const platform::PortRef& port, int baud, char parity,
                       int dataBits, int stopBits, const TReaderEnv& env)
    : TThSeriale(decoderType, port, baud, parity, dataBits, stopBits, 0, env) {}

TThSeriale::~TThSeriale() {
  // The derived part is already destroyed, so StopSignals resolves to the base version here.
  // Subclasses whose thread uses their own members must call StopThread in their own destructor;
  // this call then finds nothing to join. The port closes only afterwards, because the loop reads
  // from it.
  StopThread();
  ClosePort();
}

void TThSeriale::OpenComPort(int decoderType, const platform::PortRef& port, int baud, char parity,
                             int dataBits, int stopBits, int portRole) {
  BuildCrcTable();
  Window.store(nullptr);
  Connected = false;
  TimingRunning = false;
  TimeSynchronised = false;
  ErrorCode = 0;
  ComNumber = platform::PortRef{};
  LogMode = false;
  PortRole = portRole;
  DecoderType = decoderType;
  // Having no port is not an error: ErrorCode stays 0 and the thread may still be started, which
  // readers with another data source rely on.
  if (port.IsNone()) return;

  platform::SerialSettings settings;
  settings.baud = baud;
  settings.parity = parity;
  settings.dataBits = dataBits;
  settings.stopBits = stopBits;
  const int rc = Port.Open(port, settings);
  if (rc != platform::SerialPort::kOk) {
    // Only kNotSerial is told apart; every other failure code is reported as an invalid handle.
    const bool notSerial = rc == platform::SerialPort::kNotSerial;
    ErrorCode = notSerial ? kErrNotSerial : kErrInvalidHandle;
    if (Env.notifier)
      Env.notifier->Notify(platform::NoticeKind::Error,
                           "Error opening COM (" + port.Text() + ").\n" +
                               (notSerial ? "Not a COM Handle!" : "Invalid Handle!"));
  } else {
    // A short RTS pulse, as the decoders expect after opening.
    Port.SetRts(true);
    Port.SetRts(false);
  }
  if (ErrorCode != 0) {
    Port.Close();
    terminated_ = true;  // its loop ends at once and it sends nothing
  } else {
    // Set only after a successful open, so after a failure ComNumber still holds the empty
    // reference assigned above.
    ComNumber = port;
  }
}

void TThSeriale::ClosePort() {
  Port.Close();
  ComNumber = platform::PortRef{};
}

void TThSeriale::Start() {
  // Assigning to a std::thread that is still joinable would end the process, so a second call does
  // nothing. After Terminate the reader cannot be started again.
  if (terminated_.load() || thread_.joinable()) return;
  thread_ = std::thread(&TThSeriale::ThreadMain, this);
}

void TThSeriale::ThreadMain() {
  // "Higher" priority is a wish: an unprivileged process may not raise it.
  errno = 0;
  // getpriority may validly return -1, so errno, cleared beforehand, is what tells failure from a
  // real value. A lower number means a higher priority, hence the minus one.
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  if (errno == 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), current - 1);
  try {
    Execute();
  } catch (...) {
    // An exception that leaves the loop ends the thread silently; the
    // readers catch their own inside the loop.
  }
}

void TThSeriale::Terminate() {
  // The flag is set before the signal. The other way round, the loop could wake, see no flag and
  // wait another full period.
  terminated_ = true;
  wake_.Signal();
}

// Safe to repeat, since a joined thread is no longer joinable. The order matters: the flag stops
// further rounds, StopSignals lets a subclass release its own waits, and Cancel frees a Send in
// progress before the join. Joining first could wait forever on a thread blocked in that Send.
void TThSeriale::StopThread() {
  Terminate();
  StopSignals();
  platform::MessageTarget* target = Window.load(std::memory_order_acquire);
  const platform::SenderToken token = token_.load();
  if (target && token != 0) target->Cancel(token);
  // A reader thread that gets here itself must not join itself; the join is then left to a later
  // call from another thread.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TThSeriale::SetWindow(platform::MessageTarget* window) {
  // The token is stored before the window is published with release order, so a thread that sees
  // the new window in Deliver also sees a token made for it.
  if (window) token_.store(window->NewSenderToken());
  Window.store(window, std::memory_order_release);
}

// ---------------------------------------------------------------- operations

void TThSeriale::SetManualTransponder(uint32_t transponder) {
  // There is one slot, and 0 means empty: a second number set before TimingRound takes the first
  // replaces it.
  ManualTransponder = transponder;
}

std::string TThSeriale::GetPortDescription() {
  return "Com: " + ComNumber.Text();
}

std::string TThSeriale::SerialDescription() const {
  return IsPortOpen() ? "Com. " + ComNumber.Text() : std::string();
}

std::string TThSeriale::GetVersionInfo() {
  // The copy is made under the lock, so the caller never reads a string that SetVersionInfo is
  // changing.
  std::lock_guard<std::mutex> g(infoMutex_);
  return versionInfo_;
}

std::string TThSeriale::GetNameInfo() {
  std::lock_guard<std::mutex> g(infoMutex_);
  return nameInfo_;
}

void TThSeriale::SetVersionInfo(const std::string& text) {
  std::lock_guard<std::mutex> g(infoMutex_);
  versionInfo_ = text;
}

void TThSeriale::SetNameInfo(const std::string& text) {
  std::lock_guard<std::mutex> g(infoMutex_);
  nameInfo_ = text;
}

void TThSeriale::LogLine(const std::string& line) const {
  if (Env.log)
    Env.log(line);
  else
    std::fprintf(stderr, "korvex: %s\n", line.c_str());
}

TReaderCounters TThSeriale::GetCounters() const {
  // Each counter is loaded separately, so the three values need not belong to the same moment.
  return TReaderCounters{malformed_.load(), checksum_.load(), dropped_.load()};
}

// ---------------------------------------------------------------- CRC-16

void TThSeriale::BuildCrcTable() {
  // Each entry is the effect of shifting one byte out at the top with polynomial 0x1021. Entry 1
  // starts as 0x0100, reaches 0x8000 after seven shifts, and the eighth drops the top bit and
  // leaves 0x1021.
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i << 8;
    for (int k = 0; k < 8; ++k) c = ((c << 1) ^ ((c & 0x8000u) ? 0x1021u : 0u)) & 0xFFFFu;
    CrcTable[i] = static_cast<uint16_t>(c);
  }
}

uint16_t TThSeriale::Crc16Buffer(const uint8_t* bytes, long length) const {
  unsigned crc = 0xFFFF;
  // The byte is XORed into the low end after the table step, not into the table index as in the
  // common form, so a stock CRC routine is no drop-in replacement. One byte 0x00 gives 0x1EF0 ^
  // 0xFF00 = 0xE1F0; a length of 0 gives 0xFFFF.
  for (long i = 0; i < length; ++i) crc = (CrcTable[crc >> 8] ^ (crc << 8) ^ bytes[i]) & 0xFFFFu;
  return static_cast<uint16_t>(crc);
}

uint16_t TThSeriale::Crc16Text(const char* text) const {
  unsigned crc = 0xFFFF;
  for (const char* p = text; *p; ++p) {
    // The character is sign-extended to 16 bits, so 0x80 enters as 0xFF80 and also changes the
    // high byte. Results match Crc16Buffer for characters below 0x80 only in general, and a NUL
    // ends the text.
    const unsigned b = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(*p)));
    crc = (CrcTable[crc >> 8] ^ (crc << 8) ^ b) & 0xFFFFu;
  }
  return static_cast<uint16_t>(crc);
}

// ---------------------------------------------------------------- senders

bool TThSeriale::Deliver(uint32_t kind, const void* record) {
  // Without a window the record is dropped, not queued, and the caller gets false.
  platform::MessageTarget* target = Window.load(std::memory_order_acquire);
  if (!target) return false;
  // Only the address travels, and most senders build the record on their stack, so a receiver must
  // not keep the pointer once Send has returned.
  return target->Send(token_.load(), WM_DECODER, kind, reinterpret_cast<platform::LParam>(record));
}

bool TThSeriale::SendPassing(uint32_t role, uint32_t transponder, uint16_t hours, uint16_t minutes,
                             uint16_t seconds, uint16_t milliseconds, uint32_t passingNumber,
                             uint32_t hits, uint32_t strength, bool batteryLow,
                             uint32_t decoderFlags, float transponderVoltage,
                             float transponderTemperature, uint32_t extraValue, bool resendEnd) {
  TDecoderRecord r{};
  r.role = role;
  r.transponder = transponder;
  r.hours = hours;
  r.minutes = minutes;
  r.seconds = seconds;
  r.milliseconds = milliseconds;
  r.passingNumber = passingNumber;
  r.hits = hits;
  r.strength = strength;
  r.batteryLow = batteryLow;
  r.decoderFlags = decoderFlags;
  r.transponderVoltage = transponderVoltage;
  r.transponderTemperature = transponderTemperature;
  r.extraValue = extraValue;
  r.resendEnd = resendEnd;
  return Deliver(dmkPassing, &r);
}

bool TThSeriale::SendDecoderStatus(uint32_t role, bool connected, int32_t noise, float temperature,
                                   float inputVoltage, bool satelliteData, int32_t satellites) {
  TDecoderRecord r{};
  r.role = role;
  r.connected = connected;
  r.noise = noise;
  r.temperature = temperature;
  r.inputVoltage = inputVoltage;
  r.satelliteData = satelliteData;
  r.satellites = satellites;
  return Deliver(dmkStatus, &r);
}

bool TThSeriale::SendDecoderClock(uint32_t role, uint16_t hours, uint16_t minutes, uint16_t seconds,
                                  uint16_t milliseconds) {
  TDecoderRecord r{};
  r.role = role;
  r.hours = hours;
  r.minutes = minutes;
  r.seconds = seconds;
  r.milliseconds = milliseconds;
  return Deliver(dmkClock, &r);
}

bool TThSeriale::SendRawRecord(uint32_t role, uint32_t recordType, uint32_t length,
                               const uint8_t* bytes, const std::string& text) {
  TDecoderRawRecord r;
  r.role = role;
  r.recordType = recordType;
  r.length = length;
  r.text = text;
  // The copy stops at kRawRecordBytes while the length field keeps the full value, so a receiver
  // must bound its reads by the size of bytes. A null pointer leaves bytes empty.
  if (bytes) r.bytes.assign(bytes, bytes + std::min<size_t>(length, kRawRecordBytes));
  return Deliver(dmkRaw, &r);
}

bool TThSeriale::SendDiscoveryList(const TStringList& list) {
  return Deliver(dmkDiscovery, &list);
}

bool TThSeriale::SendManualPassing(uint32_t transponder, uint32_t elapsedMs) {
  // The largest 32-bit elapsed time is about 1193 hours, so the narrowing to 16-bit hours loses
  // nothing.
  const TSplitTime t = SplitMilliseconds(elapsedMs);
  return SendPassing(static_cast<uint32_t>(PortRole), transponder, static_cast<uint16_t>(t.hours),
                     t.minutes, t.seconds, t.milliseconds, kNoValue, kNoValue, kNoValue, false, 0,
                     -1.0f, -1.0f, 0, false);
}

bool TThSeriale::SendNoDataStatus(bool connected) {
  return SendDecoderStatus(static_cast<uint32_t>(PortRole), connected, -1, -1.0f, -1.0f, false, -1);
}

void TThSeriale::BeginTiming() {
  StartTick = platform::Ticks().Now();
  // No second equals -1, so the first TimingRound after a start sends a clock message at once.
  LastSecond = -1;
  TimingRunning = true;
}

void TThSeriale::TimingRound(TClockMessages clock, bool manualAlways) {
  const uint32_t elapsed = ElapsedMs(StartTick.load(), platform::Ticks().Now());
  const TSplitTime t = SplitMilliseconds(elapsed);
  // Sends at most one message per change of second: rounds at 1960, 2000 and 2040 ms send for
  // second 1 if not yet sent, then for second 2, then nothing. A late round does not make up for
  // skipped seconds.
  if (clock != TClockMessages::kNone && TimingRunning.load() && LastSecond.load() != t.seconds) {
    LastSecond = t.seconds;
    SendDecoderClock(static_cast<uint32_t>(PortRole), static_cast<uint16_t>(t.hours), t.minutes,
                     t.seconds,
                     clock == TClockMessages::kWholeSeconds ? uint16_t{0} : t.milliseconds);
  }
  // exchange: a number queued while this one is being delivered is kept.
  const uint32_t manual = ManualTransponder.exchange(0);
  // The number has already been taken from the slot, so one entered while timing is stopped is
  // discarded unless manualAlways is set; it does not appear later.
  if (manual != 0 && (manualAlways || TimingRunning.load())) SendManualPassing(manual, elapsed);
}

// ---------------------------------------------------------------- silence

void TThSeriale::NoteData(uint32_t now) {
  Connected = true;
  LastDataTick = now;
  // Rearms CheckSilence, which otherwise stays quiet after its one report.
  silenceSent_ = false;
}

void TThSeriale::CheckSilence(uint32_t silenceMs) {
  if (silenceSent_) return;
  // The limit itself is still allowed: with 7000, a gap of 7000 ms returns here and 7001 ms is
  // reported.
  if (platform::TicksSince(LastDataTick.load(), platform::Ticks().Now()) <= silenceMs) return;
  silenceSent_ = true;
  Connected = false;
  SendNoDataStatus(false);
}

// Sends nothing and returns true only on the change from connected to silent, leaving the reaction
// to the caller. Unlike CheckSilence, it does not fire for a reader that has never been connected.
bool TThSeriale::SilenceEndsConnection(uint32_t silenceMs) {
  if (platform::TicksSince(LastDataTick.load(), platform::Ticks().Now()) <= silenceMs ||
      !Connected.load())
    return false;
  Connected = false;
  return true;
}

// ---------------------------------------------------------------- waits and port

bool TThSeriale::IdleWait(uint32_t periodMs, int extraWakeFd) {
  // Waiting on the wake descriptor as well lets Terminate interrupt the wait instead of costing up
  // to a full period.
  if (Port.IsOpen()) return Port.WaitReadable({wake_.Fd(), extraWakeFd}, periodMs);
  // No port: only a wake-up ends the wait early.
  pollfd p[2] = {{wake_.Fd(), POLLIN, 0}, {extraWakeFd, POLLIN, 0}};
  (void)poll(p, extraWakeFd >= 0 ? 2 : 1, static_cast<int>(periodMs));
  // False even after a wake-up, since there is no port to read; the caller has to check its own
  // conditions.
  return false;
}

std::vector<uint8_t> TThSeriale::ReadQueued(size_t max) {
  std::vector<uint8_t> bytes(max);
  // A closed port yields an empty vector, the same as no data.
  const size_t n = Port.IsOpen() ? Port.Read(bytes.data(), bytes.size()) : 0;
  bytes.resize(n);
  return bytes;
}

void TThSeriale::RunPortLoop(uint32_t periodMs, bool guarded,
                             const std::function<void(const uint8_t*, size_t)>& onBytes,
                             const std::function<void()>& round) {
  const auto once = [&] {
    const std::vector<uint8_t> bytes = ReadQueued();
    if (!bytes.empty()) onBytes(bytes.data(), bytes.size());
    round();
    // Waits only when nothing was read, so a backlog is drained without delay, while round still
    // runs after each chunk and keeps the clock going.
    if (bytes.empty()) IdleWait(periodMs);
  };
  while (!Terminated() && IsPortOpen()) {
    // Unguarded, an exception leaves the loop and ends the thread in ThreadMain. Guarded, it
    // abandons the rest of this pass, including the wait, and the next pass starts at once.
    if (!guarded) {
      once();
      continue;
    }
    try {
      once();
    } catch (...) {
      // One bad line or delivery must not end the reader; the loop goes on.
    }
  }
}

void TThSeriale::SetRts(bool on) {
  Port.SetRts(on);
}

bool TThSeriale::WaitOnWindow(const std::function<bool()>& pred, uint32_t timeoutMs) {
  platform::MessageTarget* target = Window.load(std::memory_order_acquire);
  // The window's own thread uses the target's wait, because sleeping here would keep it from
  // taking the messages that the reader sends.
  if (target && target->IsOwnerThread()) return target->WaitUntil(pred, timeoutMs);
  const uint32_t start = platform::Ticks().Now();
  while (!pred()) {
    // Tests once more at the deadline, so a condition that came true during the last sleep still
    // counts.
    if (platform::TicksSince(start, platform::Ticks().Now()) >= timeoutMs) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace decoders
