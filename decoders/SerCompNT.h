// TThSerCompNT: reads receivers that report only which transponder passed:
// "@", two decimal characters, CR LF. The reader times each passing itself as
// the time elapsed since StartTiming (from a StartTick of 0 before it), and
// sends passings whether or not timing runs. RTS is raised while timing runs.
//
// Invariant: the transponder is read from the line's own characters only; a
// field that is no number, or is 0 or less, gives no passing.
#pragma once

#include <string>

#include "decoders/Seriale.h"

namespace decoders {

class TThSerCompNT : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 10;

  TThSerCompNT(int decoderType, const platform::PortRef& port, int portRole,
               const TReaderEnv& env);
  ~TThSerCompNT() override;

  uint64_t StartTiming() override;
  void StopTiming() override;

  // Received bytes through line assembly and line handling (the loop, tests
  // and the fuzz target use it; no port needed).
  void HandleBytes(const uint8_t* data, size_t size);
  // The idle round: clock message and manual passing while timing runs.
  void IdleRound() { TimingRound(TClockMessages::kElapsed, /*manualAlways=*/false); }

 protected:
  void Execute() override;
  void HandleLine(const std::string& line);

 private:
  TLineAssembler Lines{"@"};
};

}  // namespace decoders
