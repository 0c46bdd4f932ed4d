// The XTra line protocol without any port, and its repeat filter. A line
// starts with '$' or '#' and ends with CR LF. A passing line holds "/S", the
// transponder in decimal, ':', and later "\LAP" followed by six numbers read
// as "%d,%d,%d,%d,%d,%d" (3 decoder time, 5 hits, 6 strength). A time reply
// holds "HOST TIME" and the decoder time after it.
// Invariants: every read stays inside the text; numbers are read by a bounded
// reader (never sscanf); a number outside int32 ends the scan.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>

namespace decoders::xtra {

// The text before CR LF of a line that starts with '$' or '#' and ends so.
std::optional<std::string_view> LineText(std::string_view line);

bool IsPassingLine(std::string_view text);  // holds "/S"
bool IsTimeReply(std::string_view text);    // holds "HOST TIME"

struct Passing {
  uint32_t transponder = 0;          // 0: none (no number between "/S" and ':')
  std::array<int32_t, 6> numbers{};  // after "\LAP"; missing ones stay 0
  int32_t DecoderTime() const { return numbers[2]; }
  int32_t Hits() const { return numbers[4]; }
  int32_t Strength() const { return numbers[5]; }
};
Passing ParsePassing(std::string_view text);

// The first decimal number (optional '-') after "HOST TIME"; 0 when none or
// when it does not fit 32 bits.
int32_t ParseTimeReply(std::string_view text);

// Drops a transponder's detections within 5000 ms (decoder time) of its last
// accepted one. One entry per transponder; a repeat does not move its time.
class RepeatFilter {
 public:
  // True when the passing is accepted (and its time recorded).
  bool Accept(uint32_t transponder, int32_t decoderTime);
  size_t Size() const { return last_.size(); }

 private:
  std::map<uint32_t, int32_t> last_;
};

}  // namespace decoders::xtra
