// TThSerAMB20: reads AMB20 decoders, which send one ASCII line per passing,
// "@" then two-character decimal fields (transponder, hours, minutes,
// seconds, hundredths, hits) and CR LF, with the decoder's own time of day;
// transponder 0 lines carry the decoder clock. RTS is raised exactly while
// timing runs.
//
// Invariants: a line is parsed only within its own bytes; a passing needs 12
// characters after '@' and a clock line 8; a line with a used field that is
// not wholly a non-negative number ("%d" over both characters) is dropped and
// counted, never filled from an earlier line. Lines that arrive while InitDecoder waits only set
// Connected.
#pragma once

#include <atomic>
#include <string>

#include "decoders/Seriale.h"

namespace decoders {

class TThSerAMB20 : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint32_t kInitWaitMs = 2400;

  TThSerAMB20(int decoderType, const platform::PortRef& port, int portRole, const TReaderEnv& env);
  ~TThSerAMB20() override;

  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;

  // Received bytes through line assembly and line handling (the loop, tests
  // and the fuzz target use it; no port needed).
  void HandleBytes(const uint8_t* data, size_t size);
  // The idle round: a queued manual passing, sent only while timing runs.
  void IdleRound() { TimingRound(TClockMessages::kNone, /*manualAlways=*/false); }

 protected:
  void Execute() override;
  void HandleLine(const std::string& line);

 private:
  TLineAssembler Lines{"@"};
  std::atomic<bool> InitRunning{false};
};

}  // namespace decoders
