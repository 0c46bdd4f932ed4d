#include "laps/LapFormat.h"

#include <charconv>

namespace laps {

bool ParseWholeNumber(std::string_view text, int32_t& value) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b < e && *b == '+') {
    ++b;
    if (b < e && *b == '-') return false;
  }
  if (b == e) return false;
  const auto r = std::from_chars(b, e, value);
  return r.ec == std::errc() && r.ptr == e;
}

THostPort ParseHostPort(std::string_view address) {
  THostPort out;
  if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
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
