// UNION, INTERSECT and EXCEPT: duplicates of both sides, copies under the
// ALL variants, left-to-right application, conversion between column
// types, rows with hidden aggregate columns, and BLOB contents.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlSetOps : public SqlRunTest {
 protected:
  // s: text of 4 with a repeated row; w: text of 10, longer texts, NULLs.
  void FillTextColumnsOfTwoSizes() {
    Fill("s", {{"a", kTypeInteger}, {"n", kTypeString, 4}},
         {{int64_t{1}, std::string("AB")}, {int64_t{2}, std::string("ABC")}, {int64_t{1}, std::string("AB")}});
    Fill("w", {{"a", kTypeInteger}, {"n", kTypeString, 10}},
         {{int64_t{1}, std::string("AB")}, {int64_t{5}, std::string("ABCDEFGH")}, {int64_t{5}, std::string("ABCDXYZ")},
          {int64_t{6}, FieldValue{}}, {int64_t{2}, std::string("ABC")}, {int64_t{6}, FieldValue{}}});
  }
  void SetUp() override {
    // t holds 1 three times and 2 once; u holds 1 and 2 twice each, 3 once.
    const auto ints = [](std::initializer_list<int64_t> values) {
      std::vector<std::vector<FieldValue>> rows;
      for (int64_t v : values) rows.push_back({FieldValue{v}, FieldValue{v * 10}});
      return rows;
    };
    Fill("t", {{"a", kTypeInteger}, {"b", kTypeInteger}}, ints({1, 1, 2, 1}));
    Fill("u", {{"a", kTypeInteger}, {"b", kTypeInteger}}, ints({2, 1, 3, 2, 1}));
    Fill("v", {{"a", kTypeInteger}, {"b", kTypeInteger}}, ints({3, 4}));
    Fill("x", {{"f", kTypeFloat}}, {{2.5}, {1.0}});
  }
};

TEST_F(SqlSetOps, OperationsAndTheirCopies) {
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT a FROM t UNION SELECT a FROM u", "1|2|3"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u", "1|1|1|1|1|2|2|2|3"},
      {"SELECT a FROM t UNION ALL SELECT a FROM u UNION ALL SELECT a FROM v", "1|1|1|1|1|2|2|2|3|3|4"},
      {"SELECT a FROM t INTERSECT SELECT a FROM u", "1|2"},
      // min(m, n) and max(m - n, 0) copies.
      {"SELECT a FROM t INTERSECT ALL SELECT a FROM u", "1|1|2"},
      {"SELECT a FROM t EXCEPT ALL SELECT a FROM u", "1"},
      {"SELECT a FROM u EXCEPT ALL SELECT a FROM t", "2|3"},
      {"SELECT a FROM u EXCEPT SELECT a FROM t", "3"},
      // Left to right: (t UNION u) EXCEPT v, (t UNION v) INTERSECT u.
      {"SELECT a FROM t UNION SELECT a FROM u EXCEPT SELECT a FROM v", "1|2"},
      {"SELECT a FROM t UNION SELECT a FROM v INTERSECT SELECT a FROM u", "1|2|3"},
      {"SELECT a FROM u INTERSECT SELECT a FROM t INTERSECT SELECT a FROM t WHERE a = 2", "2"},
      {"SELECT a, b FROM t UNION SELECT a, b FROM u WHERE a > 1", "1\t10|2\t20|3\t30"},
      // A right-hand query's column that is not its table's first field.
      {"SELECT b FROM t UNION SELECT b FROM u", "10|20|30"},
      // A right-hand query's calculated column, not its table's first field.
      {"SELECT a FROM v UNION SELECT a + b FROM u WHERE a = 3", "3|33|4"},
      {"SELECT b FROM v UNION ALL SELECT b - a FROM u WHERE a > 1", "18|18|27|30|40"},
      // An INTEGER column under a FLOAT one converts.
      {"SELECT f FROM x UNION SELECT a FROM u", "1|2|2.5|3"},
      // TOP binds to the query it follows, and limits the combined result
      // only after an ORDER BY.
      {"SELECT a FROM v UNION SELECT a FROM u TOP 2", "1|2|3|4"},
      {"SELECT a FROM v UNION SELECT a FROM u ORDER BY a TOP 2", "1|2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.sql), c.rows) << c.sql;
}

// Rows of the right-hand query fill only the visible columns; the main
// rows also carry the hidden count columns of AVG and STDDEV.
TEST_F(SqlSetOps, RowsWithHiddenAggregateColumnsMatch) {
  EXPECT_EQ(Sorted("SELECT a, AVG(b) FROM u GROUP BY a UNION SELECT a, AVG(b) FROM u GROUP BY a"),
            "1\t10|2\t20|3\t30");
  EXPECT_EQ(Sorted("SELECT a, STDDEV(b) FROM u GROUP BY a INTERSECT SELECT a, STDDEV(b) FROM u GROUP BY a"),
            "1\t0|2\t0|3\t0");
  EXPECT_EQ(Sorted("SELECT a, AVG(b) FROM u GROUP BY a EXCEPT SELECT a, AVG(b) FROM t GROUP BY a"), "3\t30");
}

// Under INTERSECT ALL and EXCEPT ALL, memo columns compare by content.
TEST_F(SqlSetOps, MemoColumnsCompareByContent) {
  const std::vector<FieldShape> memo = {{"k", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}};
  const auto text = [](const char* s) { return FieldValue{std::string(s)}; };
  Fill("p", memo, {{int64_t{1}, text("alpha")}, {int64_t{1}, text("beta")}, {int64_t{1}, text("alpha")}, {int64_t{2}}});
  Fill("q", memo, {{int64_t{1}, text("alpha")}, {int64_t{1}, text("gamma")}, {int64_t{2}}});
  EXPECT_EQ(Sorted("SELECT k, m FROM p INTERSECT ALL SELECT k, m FROM q"), "1\talpha|2\t\\N");
  EXPECT_EQ(Sorted("SELECT k, m FROM p EXCEPT ALL SELECT k, m FROM q"), "1\talpha|1\tbeta");
}

// Text moves across columns of other sizes (cut to the main column) and
// UNIONs follow one another, also in a run sharing one merge index; the
// result order is the main query's rows, then each right-hand query's new
// rows as they come.
TEST_F(SqlSetOps, TextAcrossColumnSizesAndUnionsInARow) {
  FillTextColumnsOfTwoSizes();
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT a, n FROM s UNION SELECT a, n FROM w", "1\tAB|2\tABC|5\tABCD|6\t\\N"},
      {"SELECT a, n FROM w UNION SELECT a, n FROM s", "1\tAB|5\tABCDEFGH|5\tABCDXYZ|6\t\\N|2\tABC"},
      {"SELECT a, n FROM s UNION SELECT a, n FROM w UNION SELECT a, n FROM s UNION SELECT a, n FROM w",
       "1\tAB|2\tABC|5\tABCD|6\t\\N"},
      {"SELECT a, n FROM s UNION SELECT a, n FROM w UNION ALL SELECT a, n FROM s",
       "1\tAB|2\tABC|5\tABCD|6\t\\N|1\tAB|2\tABC|1\tAB"},
      {"SELECT a, n FROM s UNION ALL SELECT a, n FROM w UNION SELECT a, n FROM s", "1\tAB|2\tABC|5\tABCD|6\t\\N"},
      {"SELECT a, n FROM s UNION SELECT a, n FROM w EXCEPT SELECT a, n FROM s WHERE a = 1", "2\tABC|5\tABCD|6\t\\N"},
      {"SELECT a, n FROM s UNION SELECT a, n FROM w INTERSECT SELECT a, n FROM w", "1\tAB|2\tABC|5\tABCD|6\t\\N"},
      {"SELECT n FROM w WHERE a > 4 UNION SELECT n FROM s UNION SELECT n FROM w", "ABCDEFGH|ABCDXYZ|\\N|AB|ABC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ordered(c.sql), c.rows) << c.sql;
}

// Rows in result order through runs of UNION and UNION ALL, before and
// after INTERSECT and EXCEPT, with main results that hold repeated rows and
// ones that do not: the main query's rows first (later copies removed), then
// each right-hand query's new rows as they come.
TEST_F(SqlSetOps, UnionRowsInResultOrder) {
  FillTextColumnsOfTwoSizes();
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      {"SELECT a, b FROM v UNION SELECT a, b FROM u", "3\t30|4\t40|2\t20|1\t10"},
      {"SELECT a FROM t UNION SELECT a FROM v", "1|2|3|4"},
      {"SELECT a FROM v UNION ALL SELECT a FROM u UNION SELECT a FROM t", "3|4|2|1"},
      {"SELECT a FROM v UNION SELECT a FROM u UNION ALL SELECT a FROM v", "3|4|2|1|3|4"},
      {"SELECT a FROM v UNION SELECT a FROM u UNION SELECT a FROM t UNION SELECT a + 10 FROM u", "3|4|2|1|12|11|13"},
      {"SELECT a FROM v UNION SELECT a FROM u EXCEPT SELECT a FROM t", "3|4"},
      {"SELECT a FROM u INTERSECT SELECT a FROM t UNION SELECT a FROM v", "2|1|3|4"},
      {"SELECT a FROM t EXCEPT SELECT a FROM v UNION SELECT a FROM u", "1|2|3"},
      {"SELECT a FROM v UNION ALL SELECT a FROM v UNION ALL SELECT a FROM t", "3|4|3|4|1|1|2|1"},
      {"SELECT a FROM v UNION SELECT b FROM u WHERE a = 3 UNION SELECT a FROM v", "3|4|30"},
      {"SELECT n FROM s WHERE a = 2 UNION SELECT n FROM w UNION SELECT n FROM s", "ABC|AB|ABCD|\\N"},
      {"SELECT a, n FROM w WHERE a = 6 UNION SELECT a, n FROM w", "6\t\\N|1\tAB|5\tABCDEFGH|5\tABCDXYZ|2\tABC"},
      {"SELECT f FROM x UNION SELECT a FROM u UNION SELECT a FROM v", "2.5|1|2|3|4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ordered(c.sql), c.rows) << c.sql;
}

}  // namespace
}  // namespace ostrak::testing
