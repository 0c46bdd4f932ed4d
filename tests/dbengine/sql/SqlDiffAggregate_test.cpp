// Aggregates against sqlite3: every aggregate over each column type with
// NULLs interspersed, with and without GROUP BY, and the cases where SQL's
// answer is plain: COUNT is never NULL, a deviation of equal values is 0,
// long AVG sums do not wrap. Mapping onto sqlite3:
//
//   ours                          sqlite3
//   AVG of an integer type        SUM(x) / COUNT(x)
//   STDDEV (sample, 0 for one)    see StdDevOf
//   RUNSUM over groups            SUM(s) OVER (ORDER BY k ROWS UNBOUNDED PRECEDING)
//   DATE, TIME values             day numbers, milliseconds (PeerDate, PeerTime)
//   DECIMAL                       currency units (1/10000)
#include <gtest/gtest.h>

#include <random>

#include "tests/dbengine/sql/SqlDiff.h"

namespace ostrak::testing {
namespace {

std::string StdDevOf(const std::string& x) {
  return "CASE WHEN COUNT(" + x + ") = 1 THEN 0 ELSE sqrt(max(0, (SUM(" + x + "*" + x + ") - SUM(" + x + ")*SUM(" + x +
         ")*1.0/COUNT(" + x + "))/(COUNT(" + x + ")-1))) END";
}

// sqlite3 texts of our DATE and TIME values.
std::string PeerDate(const std::string& days) { return "date(julianday('0001-01-01') + (" + days + ") - 1)"; }

std::string PeerTime(const std::string& ms) {
  return "CASE WHEN (" + ms + ") IS NULL THEN NULL ELSE printf('%02d:%02d:%02d.%03d', (" + ms + ") / 3600000, (" + ms +
         ") / 60000 % 60, (" + ms + ") / 1000 % 60, (" + ms + ") % 1000) END";
}

class SqlDiffAggregate : public SqlDiffTest {
 protected:
  void FillMixed(size_t count) {
    const auto pick = [&](int n) { return static_cast<int64_t>(rng() % static_cast<uint32_t>(n)); };
    const char* names[] = {"rossi", "bianchi", "verdi", "neri", "gialli"};
    std::vector<std::vector<FieldValue>> rows;
    for (size_t r = 0; r < count; ++r) {
      const auto maybe = [&](FieldValue v) { return pick(7) == 0 ? FieldValue{} : v; };
      rows.push_back({maybe(pick(6)), maybe(pick(2000001) - 1000000), maybe(pick(601) - 300),
                      maybe(static_cast<double>(pick(200001) - 100000) / 1000.0), maybe(pick(20000001) - 10000000),
                      maybe(738000 + pick(400)), maybe(pick(86400000)), maybe(std::string(names[pick(5)]))});
    }
    AddTable("t",
             {{{"g", kTypeInteger}, "INTEGER"},
              {{"i", kTypeInteger}, "INTEGER"},
              {{"si", kTypeSmallInt}, "INTEGER"},
              {{"f", kTypeFloat}, "REAL"},
              {{"c", kTypeBcd, 0, 0, 4}, "INTEGER"},
              {{"d", kTypeDate}, "INTEGER"},
              {{"tm", kTypeTime}, "INTEGER"},
              {{"s", kTypeString, 12}, "TEXT"}},
             rows);
  }
};

TEST_F(SqlDiffAggregate, EveryAggregateOverEveryTypeWithNulls) {
  FillMixed(400);
  const std::string ours =
      "COUNT(*), COUNT(i), SUM(i), AVG(i), MIN(i), MAX(i), SUM(si), AVG(si), MIN(si), MAX(si), "
      "SUM(f), AVG(f), MIN(f), MAX(f), STDDEV(f), STDDEV(i), SUM(c), MIN(c), MAX(c), "
      "MIN(d), MAX(d), AVG(d), MIN(tm), MAX(tm), AVG(tm), MIN(s), MAX(s), COUNT(s)";
  const std::string theirs =
      "COUNT(*), COUNT(i), SUM(i), SUM(i)/COUNT(i), MIN(i), MAX(i), SUM(si), SUM(si)/COUNT(si), MIN(si), MAX(si), "
      "SUM(f), AVG(f), MIN(f), MAX(f), " + StdDevOf("f") + ", " + StdDevOf("i") +
      ", SUM(c)/10000.0, MIN(c)/10000.0, MAX(c)/10000.0, " + PeerDate("MIN(d)") + ", " + PeerDate("MAX(d)") + ", " +
      PeerDate("SUM(d)/COUNT(d)") + ", " + PeerTime("MIN(tm)") + ", " + PeerTime("MAX(tm)") + ", " +
      PeerTime("SUM(tm)/COUNT(tm)") + ", MIN(s), MAX(s), COUNT(s)";
  Check({
      {"SELECT " + ours + " FROM t", "SELECT " + theirs + " FROM t"},
      {"SELECT g, " + ours + " FROM t GROUP BY g", "SELECT g, " + theirs + " FROM t GROUP BY g"},
      {"SELECT g, " + ours + " FROM t WHERE i > 0 GROUP BY g HAVING COUNT(*) > 5",
       "SELECT g, " + theirs + " FROM t WHERE COALESCE(i > 0, 0) GROUP BY g HAVING COUNT(*) > 5"},
      {"SELECT s, g, SUM(si), COUNT(*) FROM t GROUP BY s, g", "SELECT s, g, SUM(si), COUNT(*) FROM t GROUP BY s, g"},
      // Empty input: one row; no groups.
      {"SELECT " + ours + " FROM t WHERE g > 100", "SELECT " + theirs + " FROM t WHERE g > 100"},
      {"SELECT g, COUNT(*) FROM t WHERE g > 100 GROUP BY g", "SELECT g, COUNT(*) FROM t WHERE g > 100 GROUP BY g"},
      {"SELECT g, RUNSUM(si) FROM t GROUP BY g",
       "SELECT g, SUM(x) OVER (ORDER BY g ROWS UNBOUNDED PRECEDING) FROM "
       "(SELECT g, SUM(si) AS x FROM t GROUP BY g) ORDER BY g",
       true},
  });
}

// COUNT of a column is never NULL, in a group or in the single row, when
// its first row (or every row) holds NULL, also over a LEFT JOIN's
// null-extended column.
TEST_F(SqlDiffAggregate, CountIsNeverNull) {
  const FieldValue null;
  AddTable("a", {{{"k", kTypeInteger}, "INTEGER"}, {{"v", kTypeInteger}, "INTEGER"}},
           {{int64_t{1}, null},
            {int64_t{2}, null},
            {int64_t{2}, null},
            {int64_t{3}, null},
            {int64_t{3}, int64_t{1}},
            {int64_t{4}, int64_t{1}},
            {int64_t{4}, null}});
  AddTable("b", {{{"k", kTypeInteger}, "INTEGER"}, {{"w", kTypeInteger}, "INTEGER"}},
           {{int64_t{3}, int64_t{9}}, {int64_t{4}, null}});
  std::vector<DiffCase> cases;
  for (const char* sql : {"SELECT k, COUNT(v) FROM a GROUP BY k", "SELECT COUNT(v) FROM a WHERE k = 1",
                          "SELECT COUNT(v) FROM a WHERE k = 2", "SELECT COUNT(v), COUNT(*) FROM a WHERE k = 3",
                          "SELECT COUNT(v), COUNT(*) FROM a WHERE k = 4",
                          "SELECT a.k, COUNT(b.w) FROM a LEFT OUTER JOIN b ON a.k = b.k GROUP BY a.k",
                          "SELECT COUNT(b.w) FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE a.k = 1"}) {
    cases.push_back({sql, sql});
  }
  Check(cases);
}

// Rounding leaves the sum of squares of equal values a little below S*S/N:
// the deviation is 0, not NaN.
TEST_F(SqlDiffAggregate, DeviationOfEqualValuesIsZero) {
  AddTable("e", {{{"k", kTypeInteger}, "INTEGER"}, {{"x", kTypeFloat}, "REAL"}},
           {{int64_t{1}, 0.1}, {int64_t{1}, 0.1}, {int64_t{1}, 0.1},
            {int64_t{2}, 1e9 + 0.1}, {int64_t{2}, 1e9 + 0.1}, {int64_t{2}, 1e9 + 0.1}});
  EXPECT_EQ(Ordered("SELECT k, STDDEV(x) FROM e GROUP BY k"), "1\t0|2\t0");
  Check({{"SELECT k, STDDEV(x) FROM e GROUP BY k", "SELECT k, " + StdDevOf("x") + " FROM e GROUP BY k"}});
}

// 3,000 times of 23:59:59.999 sum past 2^32 ms, and as many dates of the
// year 7940 past 2^32 days: the averages are still the time and the date.
TEST_F(SqlDiffAggregate, LongAveragesDoNotWrap) {
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t r = 0; r < 3000; ++r) {
    rows.push_back({FieldValue{r % 2}, FieldValue{int64_t{86399999}}, FieldValue{int64_t{2900000} + r % 3},
                    FieldValue{int64_t{30000} + r % 5}});
  }
  AddTable("laps",
           {{{"g", kTypeInteger}, "INTEGER"},
            {{"tempo", kTypeTime}, "INTEGER"},
            {{"d", kTypeDate}, "INTEGER"},
            {{"sm", kTypeSmallInt}, "INTEGER"}},
           rows);
  EXPECT_EQ(Ordered("SELECT AVG(tempo) FROM laps"), "23:59:59.999");
  const std::string averages = PeerTime("SUM(tempo)/COUNT(tempo)") + ", " + PeerDate("SUM(d)/COUNT(d)") +
                               ", SUM(sm)/COUNT(sm)";
  Check({{"SELECT AVG(tempo), AVG(d), AVG(sm) FROM laps", "SELECT " + averages + " FROM laps"},
         {"SELECT g, AVG(tempo), AVG(d), AVG(sm) FROM laps GROUP BY g",
          "SELECT g, " + averages + " FROM laps GROUP BY g"}});
}

}  // namespace
}  // namespace ostrak::testing
