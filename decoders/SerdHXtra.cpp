// TThSerdHXtra: see SerdHXtra.h.
#include "decoders/SerdHXtra.h"

#include "decoders/DecoderFields.h"
#include "platform/TickSource.h"

namespace decoders {

// Reports serial decoder passings as time since the decoder answered a time request. StartTiming
// clears TimeBase and sends the request; the port loop passes bytes through the line assembler to
// HandleLine, where the reply sets TimeBase and passings are filtered for repeats and sent.
// Replies are accepted even while timing is stopped, passings are not.
TThSerdHXtra::TThSerdHXtra(int decoderType, const platform::PortRef& port, int portRole,
                           const TReaderEnv& env)
    : TThSeriale(decoderType, port, 19200, 'N', 8, 1, portRole, env) {}

TThSerdHXtra::~TThSerdHXtra() {
  // Joins the thread while Lines and RecentPassings, which its loop uses, still exist.
  StopThread();
}

uint64_t TThSerdHXtra::StartTiming() {
  if (!IsPortOpen()) return 0;
  TimeBase = -1;
  SendCommand("HOST TIME");
  BeginTiming();
  return 0;
}

void TThSerdHXtra::StopTiming() {
  if (!IsPortOpen()) return;
  TimingRunning = false;
}

// Adds the prefix and line end itself, so callers pass the bare command: "HOST TIME" goes out as
// "#0:2HOST TIME" plus CR LF.
void TThSerdHXtra::SendCommand(const std::string& text) {
  if (IsPortOpen()) (void)Port.Write("#0:2" + text + "\r\n");
}

std::string TThSerdHXtra::GetPortDescription() {
  return SerialDescription();
}

void TThSerdHXtra::HandleBytes(const uint8_t* data, size_t size) {
  Lines.FeedAll(data, size, [this](const std::string& line) { HandleLine(line); });
}

void TThSerdHXtra::HandleLine(const std::string& line) {
  const auto text = xtra::LineText(line);
  if (!text) {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  NoteData(now);

  if (xtra::IsPassingLine(*text)) {
    if (!TimingRunning.load()) return;
    const xtra::Passing p = xtra::ParsePassing(*text);
    if (p.transponder == 0) {  // no number between "/S" and ':': no kart
      CountMalformed();
      return;
    }
    // Compares raw decoder times, before the base is subtracted, so a new TimeBase does not
    // disturb the filter.
    if (!RecentPassings.Accept(p.transponder, p.DecoderTime())) return;  // a repeat
    const auto t = PassingTime(p.DecoderTime(), TimeBase.load());
    if (!t) {
      CountDropped();
      return;
    }
    SendPassing(static_cast<uint32_t>(PortRole), p.transponder, static_cast<uint16_t>(t->hours),
                t->minutes, t->seconds, t->milliseconds, 0, static_cast<uint32_t>(p.Hits()),
                static_cast<uint32_t>(p.Strength()), false, 0, -1.0f, -1.0f, 0, false);
  } else if (xtra::IsTimeReply(*text)) {
    TimeBase = xtra::ParseTimeReply(*text);
    // Clock messages and manual passings now count from the reply's arrival, close to the zero
    // used for decoder passings.
    StartTick = now;
    TimeSynchronised = true;
  }
}

void TThSerdHXtra::Execute() {
  RunPortLoop(
      kPeriodMs, /*guarded=*/true, [this](const uint8_t* d, size_t n) { HandleBytes(d, n); },
      [this] { TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false); });
}

}  // namespace decoders
