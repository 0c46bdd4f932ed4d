// The data and condition generator of the differential SQL tests, and the
// mapping of our engine's rules onto sqlite3's SQL:
//
//   ours                                   sqlite3
//   a = b, a <> b (two NULLs equal)        a IS b, a IS NOT b
//   a < b on numbers or dates, a NULL:     COALESCE(a < b, 0)
//     false, also under NOT
//   a < b on texts: NULL reads as ''       COALESCE(a, '') < COALESCE(b, '')
//   AND, OR never NULL; NULL Boolean false COALESCE(x, 0)
//   integer x / y is FLOAT                 CAST(x AS REAL) / y
//   s1 + s2, a NULL text is empty          COALESCE(s1, '') || COALESCE(s2, '')
//   LIKE is case-sensitive                 PRAGMA case_sensitive_like = ON
//   ON a.k = b.k joins NULL keys           ON a.k IS b.k
//   x IN (SELECT c ...), NOT IN            EXISTS (... WHERE c IS x), NOT EXISTS
//   ... ORDER BY k TOP n                   ... ORDER BY k LIMIT n
//   ORDER BY ... NOCASE                    COLLATE NOCASE
//   x RIGHT OUTER JOIN y ON c              y LEFT JOIN x ON c (sqlite3 3.40's
//                                            RIGHT JOIN drops rows when a WHERE
//                                            term is pushed into its left side)
//
// Data: ASCII texts at locale 0 (sqlite's BINARY) without '', trailing
// blanks or tabs; small integers; dates as day numbers in sqlite.
#pragma once

#include <random>
#include <string>
#include <vector>

#include "tests/dbengine/sql/SqlDiff.h"

namespace ostrak::testing {

// A condition or expression in both languages.
struct DiffText {
  std::string Ours;
  std::string Sqlite;
};

// Tables a (id, k, n, s, f, d, b), b (id, k, m, t) and c (id, m, w) with
// NULLs, duplicates and ties; id is unique in each.
// `keyed`: the join keys a.k, b.k, b.m and c.m carry indexes (not unique).
void AddDiffTables(SqlDiffTest& test, std::mt19937& rng, int aRows, int bRows, int cRows, bool keyed = false);

// A random condition on the columns of `table` (one of "a", "b", "c"),
// nested up to `depth` levels of AND, OR and NOT.
DiffText RandomCondition(std::mt19937& rng, const std::string& table, int depth);

}  // namespace ostrak::testing
