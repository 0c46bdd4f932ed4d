/*
 * Turns lap times and transponder numbers into display text, and reads whole numbers and host
 * addresses from text. Both time overloads end in the millisecond one, which calls itself once
 * with the absolute value when the time is negative. ParseWholeNumber decides what counts as a
 * number for the search text, the port and the address parts alike. No state is shared.
 */
#include "laps/LapFormat.h"

#include <charconv>
#include <cstdio>

#include "platform/DateTime.h"

namespace laps {

std::string FormatLapTime(bool forceMinutes, int64_t ms) {
  if (ms < 0) {
    // Through unsigned arithmetic, so the smallest value has an absolute too.
    const uint64_t magnitude = 0 - static_cast<uint64_t>(ms);
    // Only INT64_MIN gets here: its magnitude, 2^63, does not fit int64, and cast back it would be
    // negative again and recurse without end.
    if (magnitude > static_cast<uint64_t>(INT64_MAX)) return "-" + FormatLapTime(forceMinutes, INT64_MAX);
    return "-" + FormatLapTime(forceMinutes, static_cast<int64_t>(magnitude));
  }
  // 93784005 ms gives 26 hours, 3 minutes, 4 seconds and 5 ms: "26:03:04.005".
  const int64_t hours = ms / 3600000;  // counted through the days
  const int minutes = static_cast<int>(ms / 60000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int millis = static_cast<int>(ms % 1000);
  char text[48];
  if (hours != 0)
    std::snprintf(text, sizeof text, "%lld:%02d:%02d.%03d", static_cast<long long>(hours), minutes,
                  seconds, millis);
  else if (minutes != 0 || forceMinutes)
    std::snprintf(text, sizeof text, "%d:%02d.%03d", minutes, seconds, millis);
  else
    std::snprintf(text, sizeof text, "%02d.%03d", seconds, millis);
  return text;
}

std::string FormatLapTime(bool forceMinutes, double dateTime) {
  return FormatLapTime(forceMinutes, platform::MsFromDateTime(dateTime));
}

std::string FormatTransponder(uint32_t transponder) { return std::to_string(transponder); }

bool ParseWholeNumber(std::string_view text, int32_t& value) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b < e && *b == '+') {
    ++b;
    // from_chars takes a "-" but no "+", so the plus is skipped by hand; without this test "+-5"
    // would read as -5.
    if (b < e && *b == '-') return false;
  }
  if (b == e) return false;
  const auto r = std::from_chars(b, e, value);
  return r.ec == std::errc() && r.ptr == e;
}

int32_t SearchNumber(std::string_view text) {
  int32_t value = 0;
  return ParseWholeNumber(text, value) ? value : -1;
}

THostPort ParseHostPort(std::string_view address) {
  THostPort out;
  if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    // A failed parse can still have written the port: "80x" stores 80 before the trailing "x"
    // fails it.
    if (!ParseWholeNumber(address.substr(colon + 1), out.port)) out.port = 0;
    address = address.substr(0, colon);
  }
  std::string_view rest = address;
  int parts = 0;
  bool allWhole = true;
  for (size_t dot; !rest.empty() && (dot = rest.find('.')) != std::string_view::npos;) {
    int32_t ignored = 0;
    if (!ParseWholeNumber(rest.substr(0, dot), ignored)) allWhole = false;
    rest = rest.substr(dot + 1);
    ++parts;
  }
  if (parts == 3 && allWhole) {
    out.ipAddress = std::string(address);
  } else {
    out.hostName = std::string(address);
  }
  return out;
}

}  // namespace laps
