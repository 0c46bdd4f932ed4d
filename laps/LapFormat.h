// Small text helpers of the lap engine and the data module. Nothing here
// throws: a text that does not fit gives the documented empty result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace laps {

// A lap time as the program shows it: hours counted through the days
// ("26:00:00.000") when there are hours, else minutes ("1:02.345") when
// there are minutes or `forceMinutes`, else seconds ("09.870"); always with
// three-digit milliseconds. A negative time (never produced by the lap
// engine) is its absolute value after a "-".
std::string FormatLapTime(bool forceMinutes, int64_t ms);
// The same for a date-time (days as a double), rounded to the nearest
// millisecond first.
std::string FormatLapTime(bool forceMinutes, double dateTime);

// A transponder number as unsigned decimal text ("%u").
std::string FormatTransponder(uint32_t transponder);

// An optional sign and decimal digits within int32, nothing else.
bool ParseWholeNumber(std::string_view text, int32_t& value);

// The search text as a transponder: a whole number, -1 when it is none.
int32_t SearchNumber(std::string_view text);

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
