// The text of the lap feed, without sockets: the blocks the server sends,
// the assembler of what a client sends back, and the test a client copy
// applies to what its master sends.
//
// Invariants:
// - Blocks are bytes: names go out as stored (the engine's 8-bit text), with
//   nothing converted or escaped. Numbers never depend on the C library's
//   locale ("." is the decimal point whatever LC_NUMERIC says).
// - A block carries the number it is given; counting is the server's.
// - The assembler never holds more than kClientLineLimit bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "laps/LapRing.h"
#include "laps/LapState.h"

namespace laps {

// Every block, the banner and each client line end with this byte.
inline constexpr char kFeedLineEnd = '\x03';
inline constexpr size_t kClientLineLimit = 1000;

// "<LAP_FREE><Lap = hh:nn:ss.zzz,D<days>,T<transp>,N"<name>",G<lap>,V<speed>>
// <id = n><END_LAP_FREE>" (one line), without the line end.
std::string LapBlockText(const s_giri& lap, int32_t id);
// "<RECORD_FREE>", one "<Record = T<days>,N"<name>",C"<category>">" per
// entry in the given order, "<id = n><END_RECORD_FREE>", without the line end.
std::string RecordBlockText(const std::vector<const TDatiRecord*>& records, int32_t id);

// A block number after `n`, wrapping from 2147483647 to -2147483648.
inline int32_t NextBlockNumber(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) + 1u); }

// True when one read from the master holds both lap markers, anywhere and in
// any order.
bool HoldsLapMarkers(std::string_view read);

// What one client sent, cut at kFeedLineEnd. A line longer than the limit
// is dropped whole, up to its line end, and counted.
class ClientLineAssembler {
 public:
  void Feed(std::string_view bytes);
  // The last complete line, trimmed of blanks and control characters.
  const std::string& LastLine() const { return lastLine_; }
  size_t Held() const { return held_.size(); }
  uint64_t DiscardedLines() const { return discarded_; }

 private:
  std::string held_;
  std::string lastLine_;
  bool skipping_ = false;  // inside a line that went over the limit
  uint64_t discarded_ = 0;
};

}  // namespace laps
