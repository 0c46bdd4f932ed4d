// TThSerTranX: reads TranX decoders (type 5) over a serial line (9600 8N2).
// Lines carry fixed-width hexadecimal fields (TranXLine.h). The passing of
// transponder 9993 after StartTiming marks time zero; every other passing is
// reported as its decoder time minus that one.
//
// Invariants: TimeBase is atomic (-1 = none; StartTiming forgets it); no
// passing goes out before the sync passing, at elapsed 0 or below, with timing
// stopped, or for transponder 0. The silence status (connected false) goes
// out once per silence of more than 7000 ms, counted from the loop's start,
// and again only after a new complete line.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "decoders/Seriale.h"

namespace decoders {

class TThSerTranX : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 40;
  static constexpr uint32_t kSilenceMs = 7000;

  TThSerTranX(int decoderType, const platform::PortRef& port, int portRole, const TReaderEnv& env);
  ~TThSerTranX() override;

  uint64_t StartTiming() override;
  void StopTiming() override;
  void SendCommand(const std::string& text) override;
  std::string GetPortDescription() override;

  // Received bytes through line assembly and line handling (no port needed).
  void HandleBytes(const uint8_t* data, size_t size);

 protected:
  void Execute() override;
  void HandleLine(const std::string& line);

  std::atomic<int64_t> TimeBase{-1};  // decoder milliseconds; -1 = none

 private:
  TLineAssembler Lines{"$#"};
};

}  // namespace decoders
