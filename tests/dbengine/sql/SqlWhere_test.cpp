// The WHERE clause divided between joins, the scan expression, cursor
// filters and the per-row remainder, and applied whatever the top node's
// kind.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlWhere : public SqlRunTest {
 protected:
  void SetUp() override {
    // Row 2 has a null Name and row 3 a null Active, so the tests meet nulls in both. The index
    // byX is on field 2, x: conditions on x can use it, while those on k cannot.
    Fill("a", {{"k", kTypeInteger}, {"x", kTypeInteger}, {"Name", kTypeString, 10}, {"Active", kTypeBoolean}},
         {{int64_t{1}, int64_t{10}, std::string("abc"), int64_t{1}},
          {int64_t{2}, int64_t{20}, FieldValue{}, int64_t{0}},
          {int64_t{3}, int64_t{30}, std::string("x"), FieldValue{}}},
         {IndexShape{"byX", {2}, {}}});
    Fill("b", {{"k", kTypeInteger}, {"y", kTypeInteger}, {"Active", kTypeBoolean}},
         {{int64_t{1}, int64_t{5}, int64_t{1}}, {int64_t{2}, int64_t{6}, int64_t{0}}, {int64_t{3}, int64_t{7}, int64_t{1}}});
  }
};

// Every WHERE node is a condition, whatever its kind; none is dropped.
TEST_F(SqlWhere, EveryKindOfConditionSelects) {
  const struct {
    const char* where;
    const char* ids;
  } cases[] = {
      {"Active", "1"},
      {"NOT Active", "2|3"},
      {"FALSE", ""},
      {"NULL", ""},
      {"1 = 0", ""},
      {"1 = 1", "1|2|3"},
      {"CASE WHEN k > 1 THEN TRUE ELSE FALSE END", "2|3"},
      {"IF(k = 1 THEN TRUE ELSE FALSE)", "1"},
      {"Active OR x = 30", "1|3"},
      {"x = 20 AND Name IS NULL", "2"},
  };
  // Row 3 tells the null cases apart: its null Active fails "Active" but passes "NOT Active",
  // whereas a bare NULL selects nothing.
  for (const auto& c : cases) EXPECT_EQ(Sorted(std::string("SELECT k FROM a WHERE ") + c.where), c.ids) << c.where;
  // Row 3 is true in b but null in a, so getting 3 here shows that the condition was read from b.
  EXPECT_EQ(Sorted("SELECT a.k FROM a, b WHERE a.k = b.k AND b.Active"), "1|3");
}

TEST_F(SqlWhere, JoinsAndScanConditionsAreTakenOut) {
  const struct {
    const char* where;
    const char* join;  // a's join to b: type and condition
    const char* remaining;
    const char* scan;
  } cases[] = {
      {"a.k = b.k", "1 a.k = b.k", "", ""},
      {"b.k = a.k", "1 a.k = b.k", "", ""},
      {"a.k = b.k NOWHEREJOINS", "0 ", "", "a.k = b.k"},
      {"a.k = b.k OR a.x = 1", "0 ", "", "a.k = b.k OR a.x = 1"},
      {"a.k = b.k AND a.x = 1", "1 a.k = b.k", "a.x = 1", ""},
      {"a.x + b.y > 3 AND 7 = b.y", "0 ", "b.y = 7", "a.x + b.y > 3"},
      {"a.k = b.k + 1", "0 ", "", "a.k = b.k + 1"},
  };
  for (const auto& c : cases) {
    // The rows themselves are ignored. Running the statement leaves its query behind, and Query()
    // then shows how the WHERE clause was divided.
    Rows(std::string("SELECT * FROM a, b WHERE ") + c.where);
    const TOstrakSourceTable& a = *Query().FirstSourceTable();
    ASSERT_EQ(a.Joins.size(), 1u) << c.where;
    // Only a plain equality between columns of both tables becomes the join, turned so that a's
    // column stands first. Otherwise the text is "0 " with an empty condition. What concerns one
    // table stays in WhereExpr, and the rest that spans both goes to ScanExpression.
    EXPECT_EQ(std::to_string(a.Joins[0]->JoinType) + " " + TreeText(a.Joins[0]->Condition), c.join) << c.where;
    EXPECT_EQ(TreeText(Query().WhereExpr), c.remaining) << c.where;
    EXPECT_EQ(TreeText(Query().ScanExpression), c.scan) << c.where;
  }
}

TEST_F(SqlWhere, PlanSaysWhereEachConditionIsApplied) {
  const struct {
    const char* sql;
    const char* text;
  } cases[] = {
      {"SELECT * FROM a WHERE x = 10",
       "is OPTIMIZED, covers 1 rows or index keys, costs"},
      {"SELECT * FROM a WHERE x = 10", "bytes, and will be applied to the a table (a) before any joins"},
      {"SELECT * FROM a WHERE k + 1 = 2",
       "is UN-OPTIMIZED and will be applied to each candidate row in the a table (a) as the result set is generated"},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.y = 5",
       "as the result set is generated due to the b table (b) being the target of an OUTER join"},
      {"SELECT * FROM a, b WHERE a.k = b.k", "WHERE Clause Execution (Optimized Only)"},
      {"SELECT * FROM a, b WHERE a.k = b.k", "WHERE Clause Execution (Optimized and Un-Optimized)"},
  };
  for (const auto& c : cases) {
    std::string plan;
    Rows(c.sql, &plan);
    // The fragments avoid measured costs: the first stops at "costs" and the second resumes at
    // "bytes", so the figure between them can change without failing the test.
    EXPECT_NE(FlatPlan(plan).find(c.text), std::string::npos) << c.sql << "\n" << plan;
  }
  std::string plan;
  Rows("SELECT * FROM a", &plan);
  // A statement without a WHERE clause must not get the plan section at all.
  EXPECT_EQ(plan.find("WHERE Clause"), std::string::npos);
}

TEST_F(SqlWhere, AConditionOnAnOuterTargetIsTestedPerRow) {
  // Each row of a finds its partner in b, so b.y is never null and only y = 5 passes. If the
  // condition were applied to b before the join, rows 2 and 3 would lose their partners, get a
  // null y and wrongly be selected.
  EXPECT_EQ(Sorted("SELECT a.k, b.y FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.y = 5 OR b.y IS NULL"), "1\t5");
  // b.k + 2 gives 3, 4 and 5, so only a.k = 3 has a partner, and the null test keeps 1 and 2.
  EXPECT_EQ(Sorted("SELECT a.k FROM a LEFT OUTER JOIN b ON a.k = b.k + 2 WHERE b.y IS NULL"), "1|2");
  EXPECT_NE(Query().UnoptimizedWhere, nullptr);
}

TEST_F(SqlWhere, TextSearchConditionsSelect) {
  TableShape tableShape;
  tableShape.Fields = {{"id", kTypeInteger}, {"Notes", kTypeString, 40}};
  // Field 2 is Notes, the only column put in the text index.
  tableShape.TextFields = {2};
  CreateTestTable(*db.Db, "n", tableShape);
  {
    // The inner block destroys the cursor before the SELECT statements below open the table.
    auto c = OpenCursor(*db.Db, "n", true);
    AppendValues(*c, {int64_t{1}, std::string("fast lap w")});
    AppendValues(*c, {int64_t{2}, std::string("slow lap")});
    AppendValues(*c, {int64_t{3}, FieldValue{}});
  }
  // The search matches whole words: "slow" in row 2 contains a w but does not count.
  EXPECT_EQ(Sorted("SELECT id FROM n WHERE TEXTSEARCH('w' IN Notes)"), "1");
  EXPECT_EQ(Sorted("SELECT id FROM n WHERE TEXTSEARCH('lap' IN Notes) AND id > 1"), "2");
  // Row 3 has null Notes. It does not match the search, so the negated condition selects it.
  EXPECT_EQ(Sorted("SELECT id FROM n WHERE NOT TEXTSEARCH('lap' IN Notes)"), "3");
}

// A live result takes every condition as a filter of its table, whether
// or not an index answers it.
TEST_F(SqlWhere, ALiveResultFiltersItsTable) {
  // Has to be set before the statement runs, since it asks for the live result checked below.
  requestLive = true;
  // x > 10 leaves 2 and 3, k + 1 < 4 leaves 1 and 2, so only row 2 passes both. The first
  // condition has an index to use and the second has none.
  EXPECT_EQ(Sorted("SELECT k, x FROM a WHERE x > 10 AND k + 1 < 4"), "2\t20");
  EXPECT_TRUE(Query().LiveResult);
  EXPECT_EQ(Query().UnoptimizedWhere, nullptr);
  EXPECT_EQ(Sorted("SELECT k FROM a WHERE Active OR NOT Active"), "1|2|3");
}

// The join tree read backwards gives the rows read forwards, reversed.
TEST_F(SqlWhere, CandidatesReadBackwardsMirrorTheForwardOrder) {
  // b.y * 5 gives 25, 30 and 35, while a.x is 10, 20 and 30. Only row 3 finds a partner, the one
  // with y = 6.
  Rows("SELECT a.k, b.y FROM a LEFT OUTER JOIN b ON a.x = b.y * 5");
  TOstrakQueryManager& q = Query();
  // Reads the row straight from the record buffers: k of a, then y of b, or "-" when the outer
  // join found no partner, as the buffer of b then holds no row to read.
  auto current = [&] {
    const TOstrakSourceTable& a = *q.FindSourceTableByName("a");
    const TOstrakSourceTable& b = *q.FindSourceTableByName("b");
    return std::to_string(IntOf(*a.Cursor, a.RecordBuffer.data(), 1)) + ":" +
           (b.NoCurrentRow ? std::string("-") : std::to_string(IntOf(*b.Cursor, b.RecordBuffer.data(), 2)));
  };
  std::vector<std::string> forward, backward;
  // The walk is repeated by hand on the query that Rows left behind. FirstCandidate and
  // LastCandidate each start it afresh, so the two directions do not depend on each other.
  for (bool row = q.FirstCandidate(); row; row = q.NextCandidate()) forward.push_back(current());
  for (bool row = q.LastCandidate(); row; row = q.PriorCandidate()) backward.push_back(current());
  std::reverse(backward.begin(), backward.end());
  // The forward order is pinned as well, since two walks that were both empty would also mirror
  // each other.
  EXPECT_EQ(forward, (std::vector<std::string>{"1:-", "2:-", "3:6"}));
  EXPECT_EQ(backward, forward);
}

}  // namespace
}  // namespace ostrak::testing
