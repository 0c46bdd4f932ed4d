// Aggregates, GROUP BY and HAVING: the one grouped row, grouped rows, the
// running-sum, finishing and HAVING passes, TOP, and the index shortcuts.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbengine/core/OstrakEngineError.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

const std::vector<FieldShape> kFields = {{"g", kTypeInteger},  {"i", kTypeInteger},        {"f", kTypeFloat},
                                        {"s", kTypeString, 10}, {"c", kTypeBcd, 0, 0, 2}, {"si", kTypeSmallInt}};

class SqlAggregate : public SqlRunTest {
 protected:
  void SetUp() override {
    const FieldValue null;
    // c holds currency units (1/10000).
    Fill("t", kFields,
         {{int64_t{1}, int64_t{1}, 1.0, std::string("b"), int64_t{12500}, int64_t{3}},
          {int64_t{1}, int64_t{2}, 2.0, std::string("a"), int64_t{25000}, int64_t{4}},
          {int64_t{2}, null, null, null, null, null},
          {int64_t{2}, int64_t{-5}, 4.0, std::string("c"), int64_t{100}, int64_t{-2}},
          {int64_t{3}, int64_t{7}, null, std::string("z"), null, null},
          {int64_t{4}, null, null, null, null, null}});
  }

  std::string Run(const std::string& sql) { return Ordered(sql); }
};

TEST_F(SqlAggregate, EachAggregateWithAndWithoutGroupBy) {
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      // AVG of an integer divides as integers; of a FLOAT it does not.
      {"SELECT AVG(i), AVG(f) FROM t WHERE g = 1", "1\t1.5"},
      // Sample deviation: 2 and 4 give the square root of 2, one value 0.
      {"SELECT STDDEV(f) FROM t WHERE f > 1", "1.4142135623731"},
      {"SELECT STDDEV(f) FROM t WHERE g = 2", "0"},
      {"SELECT MAX(i), MIN(i) FROM t WHERE g = 2", "-5\t-5"},
      {"SELECT COUNT(*), COUNT(i), SUM(i), MIN(s), MAX(s), SUM(si), AVG(si) FROM t", "6\t4\t5\ta\tz\t5\t1"},
      {"SELECT SUM(c), MIN(c), MAX(c), AVG(c) FROM t", "3.76\t0.01\t2.50\t1.25"},
      {"SELECT g, COUNT(*), COUNT(i), SUM(i), MIN(s) FROM t GROUP BY g",
       "1\t2\t2\t3\ta|2\t2\t1\t-5\tc|3\t1\t1\t7\tz|4\t1\t0\t\\N\t\\N"},
      // A running sum carries its total over a group whose values are all NULL.
      {"SELECT g, RUNSUM(i) FROM t GROUP BY g", "1\t3|2\t-2|3\t5|4\t5"},
      {"SELECT g, LIST(s, ';') FROM t GROUP BY g", "1\tb;a|2\tc|3\tz|4\t\\N"},
      {"SELECT g, SUM(i) * 2 + COUNT(*) AS x FROM t GROUP BY g", "1\t8|2\t-8|3\t15|4\t\\N"},
      {"SELECT g, COUNT(*) FROM t GROUP BY g TOP 2", "1\t2|2\t2"},
      {"SELECT g, SUM(i) FROM t GROUP BY g ORDER BY 2 DESC TOP 2", "3\t7|1\t3"},
      // Empty input: one row, counts 0 and the rest NULL; no groups.
      {"SELECT COUNT(*), COUNT(i), SUM(i), MIN(s), AVG(f), STDDEV(f), LIST(s) FROM t WHERE g > 100",
       "0\t0\t\\N\t\\N\t\\N\t\\N\t\\N"},
      {"SELECT g, COUNT(*) FROM t WHERE g > 100 GROUP BY g", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.sql), c.rows) << c.sql;
}

TEST_F(SqlAggregate, HavingFiltersGroupsByTheirAggregates) {
  EXPECT_EQ(Run("SELECT g, SUM(i) FROM t GROUP BY g HAVING SUM(i) > 0"), "1\t3|3\t7");
  EXPECT_EQ(Run("SELECT g, COUNT(*) AS n FROM t GROUP BY g HAVING g > 1 AND COUNT(*) > 1"), "2\t2");
  EXPECT_EQ(Run("SELECT g, MAX(s) FROM t GROUP BY g HAVING MAX(s) IS NULL"), "4\t\\N");
  // Every group deleted, including the last one.
  EXPECT_EQ(Run("SELECT g, COUNT(*) FROM t GROUP BY g HAVING COUNT(*) > 5"), "");
  try {
    Rows("SELECT g FROM t GROUP BY g HAVING SUM(i) > 10");
    FAIL() << "HAVING with an aggregate not in the select list";
  } catch (const EOstrakEngineError& e) {
    EXPECT_NE(std::string(e.what()).find("Expression in HAVING clause not found in source columns"),
              std::string::npos)
        << e.what();
  }
}

// One MIN, MAX or COUNT(*) that an index answers reads up to the first
// non-null value only (progress: 29 NULLs of 200 come first by the index, a
// filtered count reads nothing) and gives what the general path gives on a
// table without the index; an all-NULL column gives NULL.
TEST_F(SqlAggregate, IndexShortcutsReadLittleAndAgreeWithTheScan) {
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t k = 0; k < 200; ++k) {
    rows.push_back({k % 7 == 0 ? FieldValue{} : FieldValue{k * 3 % 101}, FieldValue{k}, FieldValue{}});
  }
  const std::vector<FieldShape> fields = {{"x", kTypeInteger}, {"k", kTypeInteger}, {"n", kTypeInteger}};
  Fill("up", fields, rows, {IndexShape{"byx", {1}, {}}, IndexShape{"byk", {2}, {}}, IndexShape{"byn", {3}, {}}});
  Fill("down", fields, rows, {IndexShape{"byx", {1}, {1}}, IndexShape{"byk", {2}, {}}, IndexShape{"byn", {3}, {1}}});
  Fill("plain", fields, rows);
  const struct {
    const char* sql;
    int maxPercent;  // -1: the whole index is read (every value NULL)
  } queries[] = {{"SELECT MIN(x) FROM %", 20},
                 {"SELECT MAX(x) FROM %", 20},
                 {"SELECT COUNT(*) FROM % WHERE k < 50", 0},
                 {"SELECT MIN(n) FROM %", -1},
                 {"SELECT MAX(n) FROM %", -1}};
  for (const auto& q : queries) {
    const std::string base(q.sql);
    const auto on = [&](const std::string& table) {
      std::string sql = base;
      sql.replace(sql.find('%'), 1, table);
      return sql;
    };
    const std::string expected = Run(on("plain"));
    for (const char* table : {"up", "down"}) {
      ProgressLog progress;
      statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
      statement->QueryProgressHandler = progress.Handler();
      statement->Prepare(on(table), 1, 1);
      TOstrakCursor* result = ExecutePrepared(*statement, nullptr, true);
      ASSERT_NE(result, nullptr);
      const std::vector<std::string> lines = ResultLines(*result);
      ASSERT_FALSE(lines.empty()) << on(table);
      EXPECT_EQ(lines.front(), expected) << on(table);
      // The highest percent before the final 100.
      uint16_t before = 0;
      for (uint16_t percent : progress.Reported) {
        if (percent < 100) before = std::max(before, percent);
      }
      if (q.maxPercent >= 0) {
        EXPECT_LE(before, q.maxPercent) << on(table);
      }
      if (q.maxPercent == 0) {
        EXPECT_EQ(progress.Reported.size(), 1u) << on(table);
      }
    }
  }
  EXPECT_EQ(Run("SELECT MIN(n) FROM up"), "\\N");
  EXPECT_EQ(Run("SELECT COUNT(*) FROM up WHERE k < 50"), "50");
}

}  // namespace
}  // namespace ostrak::testing
