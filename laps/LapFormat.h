// Small text helpers of the lap engine and the data module. Nothing here
// throws: a text that does not fit gives the documented empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace laps {

// An optional sign and decimal digits within int32, nothing else.
bool ParseWholeNumber(std::string_view text, int32_t& value);

// The parts of an address setting "host[:port]" or "a.b.c.d[:port]".
struct THostPort {
  std::string hostName;  // set when the text is not a numeric address
  std::string ipAddress;  // set when it is
  int32_t port = 0;       // 0: none, or not a whole number
};

// The port is what follows the first ":"; the rest is a numeric address when
// three whole-number parts, each ended by a ".", come before its last part
// (which is not checked), else a host name.
THostPort ParseHostPort(std::string_view address);

}  // namespace laps
