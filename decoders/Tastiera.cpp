// TThTastiera: see Tastiera.h. The loop keeps no state of its own beyond the
// base's StartTick and LastSecond.
#include "decoders/Tastiera.h"

namespace decoders {

TThTastiera::TThTastiera(const TReaderEnv& env)
    : TThSeriale(0, platform::PortRef{}, 9600, 'N', 8, 1, env) {
  Connected = true;
  TimeSynchronised = true;
}

TThTastiera::~TThTastiera() {
  StopThread();
}

void TThTastiera::InitDecoder() {
  SendDecoderStatus(0, true, -1, -1.0f, -1.0f, false, -1);
}

uint64_t TThTastiera::StartTiming() {
  BeginTiming();
  return 0;
}

void TThTastiera::StopTiming() {
  TimingRunning = false;
}

void TThTastiera::Round() {
  TimingRound(TClockMessages::kWholeSeconds, /*manualAlways=*/true);
}

void TThTastiera::Execute() {
  while (!Terminated()) {
    Round();
    IdleWait(kPeriodMs);
  }
}

}  // namespace decoders
