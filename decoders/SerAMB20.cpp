// TThSerAMB20: see SerAMB20.h. Field positions count from the character after
// '@': 1-2 transponder, 3-4 hours, 5-6 minutes, 7-8 seconds, 9-10 hundredths,
// 11-12 hits.
#include "decoders/SerAMB20.h"

#include "platform/TickSource.h"

namespace decoders {

namespace {

// A two-character field that "%d" reads completely and that is not negative.
// "0x" or "5?" would scan as a number, yet they are garbled fields: taking
// them would credit a passing to the wrong kart.
bool Field(const char* f, int& value) {
  const std::optional<ScannedInt> scanned = ScanInt32(std::string_view(f, 2), 0);
  if (!scanned || scanned->end != 2 || scanned->value < 0) return false;
  value = scanned->value;
  return true;
}

}  // namespace

TThSerAMB20::TThSerAMB20(int decoderType, const platform::PortRef& port, int portRole,
                         const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 2, portRole, env) {
  TimeSynchronised = true;
}

TThSerAMB20::~TThSerAMB20() {
  StopThread();
}

void TThSerAMB20::InitDecoder() {
  if (!IsPortOpen()) return;
  InitRunning = true;
  try {
    SetRts(true);
    WaitOnWindow([this] { return Connected.load(); }, kInitWaitMs);
    SetRts(false);
    SendNoDataStatus(Connected.load());
  } catch (...) {
    InitRunning = false;
    throw;
  }
  InitRunning = false;
}

uint64_t TThSerAMB20::StartTiming() {
  if (!IsPortOpen()) return 0;
  SetRts(true);
  StartTick = platform::Ticks().Now();
  TimingRunning = true;
  return 0;
}

void TThSerAMB20::StopTiming() {
  if (!IsPortOpen()) return;
  SetRts(false);
  TimingRunning = false;
}

void TThSerAMB20::HandleBytes(const uint8_t* data, size_t size) {
  Lines.FeedAll(data, size, [this](const std::string& line) { HandleLine(line); });
}

void TThSerAMB20::HandleLine(const std::string& line) {
  const size_t n = line.size();
  if (n < 3 || line[0] != '@' || line[n - 2] != '\r' || line[n - 1] != '\n') {
    CountMalformed();
    return;
  }
  NoteData(platform::Ticks().Now());
  if (InitRunning.load()) return;

  const char* f = line.data() + 1;  // position 1
  const size_t length = n - 3;      // characters between '@' and CR
  int transponder = 0, hours = 0, minutes = 0, seconds = 0;
  if (length < 8 || !Field(f, transponder) || !Field(f + 2, hours) || !Field(f + 4, minutes) ||
      !Field(f + 6, seconds)) {
    CountMalformed();
    return;
  }
  const uint32_t role = static_cast<uint32_t>(PortRole);
  if (transponder == 0) {
    SendDecoderClock(role, static_cast<uint16_t>(hours), static_cast<uint16_t>(minutes),
                     static_cast<uint16_t>(seconds), 0);
    return;
  }
  int hundredths = 0, hits = 0;
  if (length < 12 || !Field(f + 8, hundredths) || !Field(f + 10, hits)) {
    CountMalformed();
    return;
  }
  SendPassing(role, static_cast<uint32_t>(transponder), static_cast<uint16_t>(hours),
              static_cast<uint16_t>(minutes), static_cast<uint16_t>(seconds),
              static_cast<uint16_t>(hundredths * 10), kNoValue, static_cast<uint32_t>(hits),
              kNoValue, false, 0, -1.0f, -1.0f, 0, false);
}

void TThSerAMB20::Execute() {
  // Unguarded: an exception that leaves a round ends the reader.
  RunPortLoop(
      kPeriodMs, /*guarded=*/false, [this](const uint8_t* d, size_t n) { HandleBytes(d, n); },
      [this] { IdleRound(); });
}

}  // namespace decoders
