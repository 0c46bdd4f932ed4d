// Hostile expression texts, shared by the limit tests (which check the
// outcome and the memory they take) and bench/expr_limits_bench (which
// times them). Each text either parses or ends in its budget error; the
// growing texts evaluate to a value past the text cap and must raise.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace exprtest {

inline std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

inline std::string List(const std::string& item, int n) {
  std::string out = item;
  for (int i = 1; i < n; ++i) out += "," + item;
  return out;
}

// Simple CASE over simple CASE: each level copies its operand into each WHEN.
inline std::string NestedSimpleCase(int levels) {
  return Repeat("CASE ", levels) + "Qty" + Repeat(" WHEN 1 THEN 2 WHEN 3 THEN 4 END", levels) + " > 0";
}

// Casts whose type arguments are parenthesised expressions: each level adds
// a chain of 990 additions below the previous cast.
inline std::string CastChain(int levels) {
  std::string s = "1";
  for (int i = 0; i < levels; ++i) s = "CAST(1 AS CHAR((" + s + Repeat("+1", 990) + ")))";
  return s;
}

inline const char* const kTooLarge = "Expression too large in filter expression";
inline const char* const kTooDeep = "Expression nested too deeply in filter expression";

struct HostileText {
  const char* What;
  std::string Text;
  const char* Outcome;  // "parsed" or the engine error's message
};

// Before the limits these took from 25 s to "out of memory" to parse. Each
// is built only when asked: some are megabytes long.
inline constexpr size_t kHostileTextCount = 13;

inline HostileText HostileTextAt(size_t i) {
  const auto literal100k = [] { return "'" + std::string(100000, 'x') + "'"; };
  switch (i) {
    case 0: return {"simple CASE nested 16 deep (599 bytes)", NestedSimpleCase(16), kTooLarge};
    case 1: return {"simple CASE nested 18 deep (673 bytes)", NestedSimpleCase(18), kTooLarge};
    case 2:
      return {"simple CASE of a 3000-item IN with 3000 WHENs",
              "CASE Qty IN (" + List("1", 3000) + ") " + Repeat("WHEN TRUE THEN 1 ", 3000) + "END", kTooLarge};
    case 3: return {"CAST type arguments 100 levels deep", CastChain(100), kTooDeep};
    case 4: return {"IN with a million items", "a IN (" + List("1", 1000000) + ")", kTooLarge};
    case 5: return {"COALESCE with a million arguments", "COALESCE(" + List("1", 1000000) + ")", kTooLarge};
    case 6:
      return {"100,000 nested parentheses", std::string(100000, '(') + "1" + std::string(100000, ')'), kTooDeep};
    case 7: return {"a chain of 100,000 additions", "Qty" + Repeat("+Qty", 100000), kTooDeep};
    case 8: return {"a 4 MB string constant", "Name = '" + std::string(4 * 1024 * 1024, 'x') + "'", "parsed"};
    case 9:
      return {"999 signs over a 100 KB literal", Repeat("-(", 999) + literal100k() + std::string(999, ')'),
              kTooLarge};
    case 10:
      return {"simple CASE of a 100 KB literal with 2000 WHENs",
              "CASE " + literal100k() + " " + Repeat("WHEN 1 THEN 1 ", 2000) + "END", kTooLarge};
    case 11: return {"IN with 200,000 items (within the budget)", "a IN (" + List("1", 200000) + ")", "parsed"};
    default: return {"COALESCE of 100,000 function calls", "COALESCE(" + List("ABS(1)", 100000) + ")", "parsed"};
  }
}

inline std::vector<HostileText> HostileTexts() {
  std::vector<HostileText> texts;
  for (size_t i = 0; i < kHostileTextCount; ++i) texts.push_back(HostileTextAt(i));
  return texts;
}

// Texts that would grow past the text cap when Qty is 32768; they raise the
// text-size error before building anything that large.
inline std::vector<std::string> GrowingTexts() {
  return {
      "REPEAT(REPEAT('x' FOR 1500) FOR Qty * 32768)",  // 2^30 repeats
      "REPEAT('ab' FOR Qty * 300)",
      "REPLACE('a' WITH REPEAT('b' FOR Qty * 4) IN REPEAT('a' FOR 200))",
      "REPEAT('a' FOR Qty * 512)",
      "REPEAT(REPEAT('a' FOR 1024) FOR Qty - 24576) + REPEAT(REPEAT('b' FOR 1024) FOR Qty - 24576)",
      "CONCAT(REPEAT(REPEAT('a' FOR 1024) FOR Qty - 16384) WITH 'b')",
  };
}

}  // namespace exprtest
