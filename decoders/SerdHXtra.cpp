// TThSerdHXtra: see SerdHXtra.h.
#include "decoders/SerdHXtra.h"

#include "decoders/DecoderFields.h"
#include "platform/TickSource.h"

namespace decoders {

TThSerdHXtra::TThSerdHXtra(int decoderType, const platform::PortSpec& port, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, port, 19200, 'N', 8, 1, portRole, env) {}

TThSerdHXtra::~TThSerdHXtra() {
  StopThread();
}

void TThSerdHXtra::SetManualTransponder(uint32_t transponder) {
  ManualTransponder = transponder;
}

uint64_t TThSerdHXtra::StartTiming() {
  if (!IsPortOpen()) return 0;
  TimeBase = -1;
  SendCommand("HOST TIME");
  StartTick = platform::Ticks().Now();
  LastSecond = -1;
  TimingRunning = true;
  return 0;
}

void TThSerdHXtra::StopTiming() {
  if (!IsPortOpen()) return;
  TimingRunning = false;
}

void TThSerdHXtra::SendCommand(const std::string& text) {
  if (IsPortOpen()) (void)Port.Write("#0:2" + text + "\r\n");
}

std::string TThSerdHXtra::GetPortDescription() {
  return IsPortOpen() ? "Com. " + ComNumber.Text() : std::string();
}

void TThSerdHXtra::HandleBytes(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i)
    if (Lines.Feed(data[i])) HandleLine(Lines.Line());
}

void TThSerdHXtra::HandleLine(const std::string& line) {
  const auto text = xtra::LineText(line);
  if (!text) {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  Connected = true;
  LastDataTick = now;

  if (xtra::IsPassingLine(*text)) {
    if (!TimingRunning.load()) return;
    const xtra::Passing p = xtra::ParsePassing(*text);
    if (p.transponder == 0) {  // no number between "/S" and ':': no kart
      CountMalformed();
      return;
    }
    if (!RecentPassings.Accept(p.transponder, p.DecoderTime())) return;  // a repeat
    const auto t = PassingTime(p.DecoderTime(), TimeBase.load());
    if (!t) {
      CountDropped();
      return;
    }
    SendPassing(static_cast<uint32_t>(PortRole), p.transponder, t->hours, t->minutes, t->seconds,
                t->milliseconds, 0, static_cast<uint32_t>(p.Hits()),
                static_cast<uint32_t>(p.Strength()), false, 0, -1.0f, -1.0f, 0, false);
  } else if (xtra::IsTimeReply(*text)) {
    TimeBase = xtra::ParseTimeReply(*text);
    StartTick = now;
    TimeSynchronised = true;
  }
}

void TThSerdHXtra::Execute() {
  while (!Terminated() && IsPortOpen()) {
    try {
      const std::vector<uint8_t> bytes = ReadQueued();
      if (!bytes.empty()) HandleBytes(bytes.data(), bytes.size());
      TimingRound(/*clockMessages=*/true, /*manualAlways=*/false);
      if (bytes.empty()) IdleWait(kPeriodMs);
    } catch (...) {
      // One bad line or delivery must not end the reader; the loop goes on.
    }
  }
}

}  // namespace decoders
