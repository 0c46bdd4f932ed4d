// TThSerTranX: see SerTranX.h.
#include "decoders/SerTranX.h"

#include "decoders/DecoderFields.h"
#include "decoders/TranXLine.h"
#include "platform/TickSource.h"

namespace decoders {

// Turns serial decoder lines into passings timed from a sync passing. The port loop feeds bytes to
// the line assembler, and each complete line reaches HandleLine on the reader's thread. There a
// '#' line becomes a status, the sync transponder sets TimeBase, and other passings are sent
// relative to it. StartTiming clears TimeBase, so a new run needs a new sync passing.
TThSerTranX::TThSerTranX(int decoderType, const platform::PortRef& port, int portRole,
                         const TReaderEnv& env)
    : TThSeriale(decoderType, port, 9600, 'N', 8, 2, portRole, env) {}

TThSerTranX::~TThSerTranX() {
  // Must happen here: the thread runs this class's Execute and uses Lines, which is gone before
  // the base destructor runs.
  StopThread();
}

uint64_t TThSerTranX::StartTiming() {
  if (!IsPortOpen()) return 0;
  TimeBase = -1;
  (void)Port.Write("t\r\n");
  BeginTiming();
  return 0;
}

void TThSerTranX::StopTiming() {
  if (!IsPortOpen()) return;
  TimingRunning = false;
}

void TThSerTranX::SendCommand(const std::string& text) {
  if (IsPortOpen()) (void)Port.Write(text + "\r\n");
}

std::string TThSerTranX::GetPortDescription() {
  return SerialDescription();
}

void TThSerTranX::HandleBytes(const uint8_t* data, size_t size) {
  Lines.FeedAll(data, size, [this](const std::string& line) { HandleLine(line); });
}

void TThSerTranX::HandleLine(const std::string& line) {
  const auto text = tranx::LineText(line);
  if (!text) {
    CountMalformed();
    return;
  }
  const uint32_t now = platform::Ticks().Now();
  NoteData(now);
  const uint32_t role = static_cast<uint32_t>(PortRole);

  // Handled before the TimingRunning check, so status lines are passed on while timing is stopped
  // too.
  if ((*text)[0] == '#') {
    SendDecoderStatus(role, Connected.load(), tranx::ParseStatus(*text).noise, -1.0f, -1.0f, false,
                      -1);
    return;
  }
  if (!TimingRunning.load()) return;
  const tranx::Passing p = tranx::ParsePassing(*text);
  if (p.transponder == tranx::kSyncTransponder) {
    TimeBase = p.decoderTime;
    // Moves the tick reference to the sync passing's arrival, so clock messages and manual
    // passings count from the same zero as decoder passings.
    StartTick = now;
    TimeSynchronised = true;
    return;
  }
  if (p.transponder == 0) {  // an empty or garbled field: no kart
    CountMalformed();
    return;
  }
  // With a base of 5000, a decoder time of 66234 is 61234 ms elapsed, sent as 0:01:01.234.
  const auto t = PassingTime(p.decoderTime, TimeBase.load());
  if (!t) {
    CountDropped();
    return;
  }
  SendPassing(role, static_cast<uint32_t>(p.transponder), static_cast<uint16_t>(t->hours),
              t->minutes, t->seconds, t->milliseconds, 0, static_cast<uint32_t>(p.hits),
              static_cast<uint32_t>(p.strength), (p.flags & 0x80) != 0, 0, -1.0f, -1.0f, 0, false);
}

void TThSerTranX::Execute() {
  LastDataTick = platform::Ticks().Now();
  RunPortLoop(
      kPeriodMs, /*guarded=*/true, [this](const uint8_t* d, size_t n) { HandleBytes(d, n); },
      [this] {
        CheckSilence(kSilenceMs);
        TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false);
      });
}

}  // namespace decoders
