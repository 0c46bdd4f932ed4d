// TThTastiera: the reader used when no decoder is configured. It has no port;
// it produces the manual passings the windows queue (the race start signal),
// whether or not timing runs, and while timing runs one clock message per new
// second. Role and type are 0; it is connected and synchronised from the start.
#pragma once

#include "decoders/Seriale.h"

namespace decoders {

class TThTastiera : public TThSeriale {
 public:
  static constexpr uint32_t kPeriodMs = 15;

  explicit TThTastiera(const TReaderEnv& env = {});
  ~TThTastiera() override;

  // A status with connected true and every value unknown (inline on the
  // window's thread).
  void InitDecoder() override;
  uint64_t StartTiming() override;
  void StopTiming() override;
  std::string GetPortDescription() override { return "Kbd"; }

  // One round of the loop (tests call it on the window's thread).
  void Round();

 protected:
  void Execute() override;
};

}  // namespace decoders
