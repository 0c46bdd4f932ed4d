// TThSerCompNT: see SerCompNT.h.
#include "decoders/SerCompNT.h"

#include <algorithm>

#include "platform/TickSource.h"

namespace decoders {

// Turns lines from a 9600 baud serial port into passings. Execute's port loop hands received bytes
// to HandleBytes, whose line assembler calls HandleLine to check the framing, read the number and
// send the passing. HandleLine takes the elapsed time from StartTick, which the reader shares with
// its timing calls.
TThSerCompNT::TThSerCompNT(int decoderType, const platform::PortRef& port, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 1, portRole, env) {
  TimeSynchronised = true;
}

TThSerCompNT::~TThSerCompNT() {
  // Stopped here, while Lines and the overrides the loop calls still exist; the base destructor
  // would be too late.
  StopThread();
}

uint64_t TThSerCompNT::StartTiming() {
  if (!IsPortOpen()) return 0;
  try {
    SetRts(true);
  } catch (...) {
    // Timing starts without RTS then.
  }
  BeginTiming();
  return 0;
}

void TThSerCompNT::StopTiming() {
  if (!IsPortOpen()) return;
  SetRts(false);
  TimingRunning = false;
}

void TThSerCompNT::HandleBytes(const uint8_t* data, size_t size) {
  Lines.FeedAll(data, size, [this](const std::string& line) { HandleLine(line); });
}

void TThSerCompNT::HandleLine(const std::string& line) {
  const size_t n = line.size();
  // The length test comes first, so n - 2 and n - 1 stay in range.
  if (n < 3 || line[0] != '@' || line[n - 2] != '\r' || line[n - 1] != '\n') {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  NoteData(now);
  const uint32_t elapsed = ElapsedMs(StartTick.load(), now);
  // Leaves out "@", CR and LF: "@7\r\n" has n = 4, so one character is read; "@\r\n" gives an
  // empty field.
  const std::optional<ScannedInt> scanned =
      ScanInt32(std::string_view(line.data() + 1, std::min<size_t>(2, n - 3)), 0);
  if (!scanned) {
    CountMalformed();
    return;
  }
  const int transponder = scanned->value;
  // Dropped without counting as malformed, though NoteData has already registered the line.
  if (transponder <= 0) return;
  const TSplitTime t = SplitMilliseconds(elapsed);
  SendPassing(static_cast<uint32_t>(PortRole), static_cast<uint32_t>(transponder),
              static_cast<uint16_t>(t.hours), t.minutes, t.seconds, t.milliseconds, kNoValue,
              kNoValue, kNoValue, false, 0, -1.0f, -1.0f, 0, false);
}

void TThSerCompNT::Execute() {
  // Unguarded: an exception that leaves a round ends the reader.
  RunPortLoop(
      kPeriodMs, /*guarded=*/false, [this](const uint8_t* d, size_t n) { HandleBytes(d, n); },
      [this] { IdleRound(); });
}

}  // namespace decoders
