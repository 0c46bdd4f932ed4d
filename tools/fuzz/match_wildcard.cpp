// Fuzz target: MatchWildcard on any text and pattern. Input: one flag byte
// (bit 0 SQL style, bit 1 case-sensitive, bit 2 one escape byte follows,
// bit 3 a second escape byte follows it), then text, a zero byte, pattern.
// Short inputs are checked against a plain recursive form of the matching rule;
// long ones only have to end quickly (inputs are cut at 4096 bytes each).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"

namespace {

bool SameChar(char a, char b, bool caseSensitive) {
  return caseSensitive ? a == b : ostrak::AnsiUpperChar(a) == ostrak::AnsiUpperChar(b);
}

// The rule, step by step, as a recursion on the remaining text and pattern.
bool Reference(std::string_view t, std::string_view p, bool sql, std::string_view esc, bool cs) {
  const char anyRun = sql ? '%' : '*';
  if (p.size() == 1 && p[0] == anyRun) return true;
  if (t.empty()) return p.empty();
  if (!esc.empty() && p.size() > esc.size() && p.substr(0, esc.size()) == esc)
    return SameChar(t[0], p[esc.size()], cs) && Reference(t.substr(1), p.substr(esc.size() + 1), sql, esc, cs);
  if (!p.empty() && p[0] == anyRun)
    return Reference(t, p.substr(1), sql, esc, cs) || Reference(t.substr(1), p, sql, esc, cs);
  if (sql && !p.empty() && p[0] == '_') return Reference(t.substr(1), p.substr(1), sql, esc, cs);
  if (!p.empty() && SameChar(t[0], p[0], cs))
    return Reference(t.substr(1), p.substr(1), sql, esc, cs);
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t flags = data[0];
  in.remove_prefix(1);
  const bool sql = flags & 1, cs = flags & 2;
  size_t escLen = (flags & 4) ? ((flags & 8) ? 2 : 1) : 0;
  if (escLen > in.size()) escLen = in.size();
  const std::string_view esc = in.substr(0, escLen);
  in.remove_prefix(escLen);
  const size_t zero = in.find('\0');
  std::string_view text = zero == std::string_view::npos ? std::string_view() : in.substr(0, zero);
  std::string_view pattern = zero == std::string_view::npos ? in : in.substr(zero + 1);
  if (text.size() > 4096) text = text.substr(0, 4096);
  if (pattern.size() > 4096) pattern = pattern.substr(0, 4096);

  const bool got = ostrak::MatchWildcard(text, pattern, sql, esc, cs);
  size_t wildcards = 0;
  for (char c : pattern) wildcards += c == (sql ? '%' : '*');
  if (text.size() <= 12 && pattern.size() <= 12 && wildcards <= 4 &&
      got != Reference(text, pattern, sql, esc, cs))
    std::abort();
  return 0;
}
