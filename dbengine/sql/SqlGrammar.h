// What the three statement-parser units share: the expression option sets of
// each place in a statement, and keyword tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "dbengine/expr/ExprParser.h"

namespace ostrak::sqlgrammar {

// Option sets by place (sums of the grammar's option bits).
inline constexpr uint32_t kColumnOptions = poAggregates | poStar | poPredicates | poQualified;        // 39
inline constexpr uint32_t kSelectWhereOptions = poPredicates | poParameters | poSubQueries | poQualified;  // 60
inline constexpr uint32_t kChangeOptions = poPredicates | poParameters | poQualified;                 // 44
inline constexpr uint32_t kHavingOptions = poAggregates | poPredicates | poQualified;                 // 37
inline constexpr uint32_t kValuesOptions = poPredicates | poParameters;                               // 12
inline constexpr uint32_t kTermOptions = poQualified;                                                 // 32
inline constexpr uint32_t kPlainOptions = 0;

// Whether the current token is one of the keywords (identifiers only).
inline bool TokenIsOneOf(const TOstrakExprParser& p, const std::vector<const char*>& words) {
  for (const char* w : words) {
    if (p.TokenIsKeyword(w)) return true;
  }
  return false;
}

inline bool TokenIsOneOf(const TOstrakExprParser& p, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (p.TokenIsKeyword(w)) return true;
  }
  return false;
}

// Steps over the keyword when it is the current token; whether it was.
inline bool SkipKeyword(TOstrakExprParser& p, const char* word) {
  if (!p.TokenIsKeyword(word)) return false;
  p.NextToken();
  return true;
}

// An optional ASC/ASCENDING or DESC/DESCENDING after a sort term, stepped
// over; whether it asks for descending order.
inline bool ParseDescending(TOstrakExprParser& p) {
  if (TokenIsOneOf(p, {"ASC", "ASCENDING"})) {
    p.NextToken();
    return false;
  }
  return SkipKeyword(p, "DESC") || SkipKeyword(p, "DESCENDING");
}

}  // namespace ostrak::sqlgrammar
