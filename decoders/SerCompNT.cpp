// TThSerCompNT: see SerCompNT.h.
#include "decoders/SerCompNT.h"

#include <algorithm>

#include "platform/TickSource.h"

namespace decoders {

TThSerCompNT::TThSerCompNT(int decoderType, const platform::PortSpec& port, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 1, portRole, env) {
  TimeSynchronised = true;
}

TThSerCompNT::~TThSerCompNT() {
  StopThread();
}

uint64_t TThSerCompNT::StartTiming() {
  if (!IsPortOpen()) return 0;
  try {
    SetRts(true);
  } catch (...) {
    // Timing starts without RTS then.
  }
  StartTick = platform::Ticks().Now();
  LastSecond = -1;
  TimingRunning = true;
  return 0;
}

void TThSerCompNT::StopTiming() {
  if (!IsPortOpen()) return;
  SetRts(false);
  TimingRunning = false;
}

void TThSerCompNT::HandleBytes(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (Lines.Feed(data[i])) HandleLine(Lines.Line());
}

void TThSerCompNT::HandleLine(const std::string& line) {
  const size_t n = line.size();
  if (n < 3 || line[0] != '@' || line[n - 2] != '\r' || line[n - 1] != '\n') {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  Connected = true;
  LastDataTick = now;
  const uint32_t elapsed = ElapsedMs(StartTick.load(), now);
  int transponder = 0;
  if (!ScanInt(line.data() + 1, std::min<size_t>(2, n - 3), transponder)) {
    CountMalformed();
    return;
  }
  if (transponder <= 0) return;
  const TSplitTime t = SplitMilliseconds(elapsed);
  SendPassing(static_cast<uint32_t>(PortRole), static_cast<uint32_t>(transponder),
              static_cast<uint16_t>(t.hours), t.minutes, t.seconds, t.milliseconds, kNoValue,
              kNoValue, kNoValue, false, 0, -1.0f, -1.0f, 0, false);
}

void TThSerCompNT::Execute() {
  while (!Terminated() && IsPortOpen()) {
    const std::vector<uint8_t> bytes = ReadQueued();
    if (!bytes.empty()) HandleBytes(bytes.data(), bytes.size());
    // Also between lines, so a steady stream never holds a manual passing back.
    IdleRound();
    if (bytes.empty()) IdleWait(kPeriodMs);
  }
}

}  // namespace decoders
