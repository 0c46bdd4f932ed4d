// TThSerdHXtra: reads XTra decoders (type 7) over a serial line (19200 8N1).
// StartTiming asks the decoder for its time ("HOST TIME"); passings are
// reported as decoder time minus the time in the reply, after a filter that
// drops a transponder's detections within 5000 ms of its last accepted one.
//
// Invariants: TimeBase is atomic (-1 = none; StartTiming forgets it). The
// repeat filter lives on the reader thread, keeps one entry per transponder
// for the reader's life (across StartTiming), compares decoder times in 64
// bits, and also takes passings dropped for lack of a time base. No passing
// for transponder 0. No status messages and no silence time-out.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "decoders/Seriale.h"
#include "decoders/XTraLine.h"

namespace decoders {

class TThSerdHXtra : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 40;

  TThSerdHXtra(int decoderType, const platform::PortRef& port, int portRole,
               const TReaderEnv& env);
  ~TThSerdHXtra() override;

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
  xtra::RepeatFilter RecentPassings;  // reader thread only
};

}  // namespace decoders
