// The TranX line protocol without any port. A line starts with '$' (passing)
// or '#' (status) and ends with CR LF; its fields are hexadecimal at fixed
// positions (counted from 1 at the start character).
// Invariants: a field is read only when it lies wholly inside the text before
// CR; an absent, empty or non-hexadecimal field reads 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace decoders::tranx {

// The text before CR of a line that starts with '$' or '#' and ends with CR LF.
std::optional<std::string_view> LineText(std::string_view line);

// The field at positions first..last (1-based, inclusive) as signed 32 bits.
int32_t Field(std::string_view text, size_t first, size_t last);

struct Status {
  int32_t noise;  // positions 4-5
};
struct Passing {
  int32_t flags;        // 4-5, bit 7 = battery low
  int32_t transponder;  // 6-11
  int32_t decoderTime;  // 12-19, milliseconds
  int32_t hits;         // 20-21
  int32_t strength;     // 22-23
};
Status ParseStatus(std::string_view text);
Passing ParsePassing(std::string_view text);

// The transponder whose passing marks time zero.
constexpr int32_t kSyncTransponder = 9993;

}  // namespace decoders::tranx
