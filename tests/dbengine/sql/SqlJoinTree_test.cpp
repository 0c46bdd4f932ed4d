// Source tables and join navigation: the rows of INNER, LEFT and RIGHT
// joins, how an ON condition is shared between the join's filter, WHERE and
// the joined table's residual condition, and the join construction errors.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlJoinTree : public SqlRunTest {
 protected:
  void SetUp() override {
    Fill("a", {{"k", kTypeInteger}, {"x", kTypeInteger}, {"name", kTypeString, 10}},
         {{int64_t{1}, int64_t{10}, std::string("a1")},
          {int64_t{2}, int64_t{20}, std::string("a2")},
          {int64_t{3}, int64_t{30}, std::string("a3")},
          {FieldValue{}, int64_t{40}, std::string("a4")}});
    Fill("b", {{"k", kTypeInteger}, {"y", kTypeInteger}},
         {{int64_t{1}, int64_t{100}},
          {int64_t{1}, int64_t{101}},
          {int64_t{3}, int64_t{300}},
          {FieldValue{}, int64_t{400}},
          {int64_t{5}, int64_t{500}}});
    // A NULL key: a target with no current row must not match it.
    Fill("c", {{"y", kTypeInteger}, {"z", kTypeString, 10}},
         {{int64_t{100}, std::string("c100")}, {int64_t{300}, std::string("c300")}, {FieldValue{}, std::string("cn")}});
    Fill("e", {{"s", kTypeString, 10}}, {{std::string("A1")}, {std::string("x")}, {std::string("a3")}});
  }

  TOstrakSourceTable& Table(const std::string& name) { return *Query().FindSourceTableByName(name); }
};

TEST_F(SqlJoinTree, RowsOfInnerOuterAndNestedJoins) {
  const struct {
    const char* sql;
    const char* rows;
  } cases[] = {
      // NULL keys join: "=" holds for two NULLs.
      {"SELECT a.name, b.y FROM a INNER JOIN b ON a.k = b.k", "a1\t100|a1\t101|a3\t300|a4\t400"},
      {"SELECT a.name, b.y FROM a, b WHERE a.k = b.k", "a1\t100|a1\t101|a3\t300|a4\t400"},
      {"SELECT a.name, b.y FROM a LEFT OUTER JOIN b ON a.k = b.k", "a1\t100|a1\t101|a2\t\\N|a3\t300|a4\t400"},
      // The table below an unmatched target has no row either (its NULL
      // key is not matched by the missing b.y).
      {"SELECT a.name, b.y, c.z FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON b.y = c.y",
       "a1\t100\tc100|a1\t101\t\\N|a2\t\\N\t\\N|a3\t300\tc300|a4\t400\t\\N"},
      {"SELECT a.name FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.y IS NULL", "a2"},
      {"SELECT a.name, b.y FROM a RIGHT OUTER JOIN b ON a.k = b.k", "\\N\t500|a1\t100|a1\t101|a3\t300|a4\t400"},
      {"SELECT a.name, b.y, c.z FROM a RIGHT OUTER JOIN b ON a.k = b.k INNER JOIN c ON b.y = c.y",
       "a1\t100\tc100|a3\t300\tc300"},
      {"SELECT a.name, b.y, c.z FROM c RIGHT OUTER JOIN b ON c.y = b.y RIGHT OUTER JOIN a ON b.k = a.k",
       "a1\t100\tc100|a1\t101\t\\N|a2\t\\N\t\\N|a3\t300\tc300|a4\t400\t\\N"},
      // Turned round, the RIGHT join's condition names c, joined below b:
      // that part is tested when c is read.
      {"SELECT a.name, b.y, c.z FROM c INNER JOIN b ON c.y = b.y RIGHT OUTER JOIN a ON b.k = a.k AND c.z > 'c150'",
       "a1\t\\N\t\\N|a2\t\\N\t\\N|a3\t300\tc300|a4\t\\N\t\\N"},
      {"SELECT a.name, b.y FROM a INNER JOIN b ON a.k = b.k AND b.y > 100", "a1\t101|a3\t300|a4\t400"},
      {"SELECT a.name, b.y FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.y > 100",
       "a1\t101|a2\t\\N|a3\t300|a4\t400"},
      {"SELECT a.name, b.y FROM a INNER JOIN b ON a.k = b.k AND a.x + b.y > 115", "a3\t300|a4\t400"},
      {"SELECT a.name, b.y FROM a INNER JOIN b ON a.k = b.k OR b.y = 500",
       "a1\t100|a1\t101|a1\t500|a2\t500|a3\t300|a3\t500|a4\t400|a4\t500"},
      // The joined table's column is brought to the left of its filter.
      {"SELECT a.name, b.y FROM a INNER JOIN b ON a.k < b.k", "a1\t300|a1\t500|a2\t300|a2\t500|a3\t500"},
      {"SELECT a.name, b.y FROM a INNER JOIN b ON b.k > a.k", "a1\t300|a1\t500|a2\t300|a2\t500|a3\t500"},
      {"SELECT a.name, e.s FROM a INNER JOIN e ON UPPER(a.name) = UPPER(e.s)", "a1\tA1|a3\ta3"},
      {"SELECT a.name, e.s FROM a INNER JOIN e ON a.name = e.s", "a3\ta3"},
      // b already has its INNER source (c, naming a): the WHERE comparison
      // cannot turn the driver a into b's target, so it is tested per row.
      {"SELECT a.name, b.y FROM a, c INNER JOIN b ON a.k = b.k AND c.y > 100 WHERE b.y >= a.x",
       "a1\t100|a1\t101|a3\t300|a4\t400"},
      {"SELECT a.name, c.z FROM a, c WHERE a.x = 10", "a1\tc100|a1\tc300|a1\tcn"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sorted(c.sql), c.rows) << c.sql;
}

TEST_F(SqlJoinTree, OnConditionsAreSharedOut) {
  const struct {
    const char* sql;
    const char* join;      // the condition left with the join to b
    const char* where;     // WHERE after preparation
    const char* residual;  // b's residual condition
  } cases[] = {
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND b.y > 100", "a.k = b.k", "b.y > 100", ""},
      {"SELECT * FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.y > 100", "a.k = b.k AND b.y > 100", "", ""},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k AND a.x + b.y > 3", "a.k = b.k", "", "a.x + b.y > 3"},
      {"SELECT * FROM a INNER JOIN b ON a.k = b.k OR b.y = 5", "a.k = b.k OR b.y = 5", "", ""},
  };
  for (const auto& c : cases) {
    Rows(c.sql);
    const TOstrakSourceTable& a = Table("a");
    ASSERT_EQ(a.Joins.size(), 1u) << c.sql;
    EXPECT_EQ(TreeText(a.Joins[0]->Condition), c.join) << c.sql;
    EXPECT_EQ(TreeText(Query().WhereExpr), c.where) << c.sql;
    EXPECT_EQ(TreeText(Table("b").ResidualCondition), c.residual) << c.sql;
  }
}

TEST_F(SqlJoinTree, RightJoinsBecomeLeftJoinsFromTheOtherSide) {
  Rows("SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k");
  TOstrakQueryManager& q = Query();
  ASSERT_EQ(q.SourceTables.size(), 2u);
  EXPECT_EQ(q.SourceTables[0]->CorrelationName, "b");
  ASSERT_EQ(q.SourceTables[0]->Joins.size(), 1u);
  EXPECT_EQ(q.SourceTables[0]->Joins[0]->JoinType, jtLeftOuter);
  EXPECT_EQ(TreeText(q.SourceTables[0]->Joins[0]->Condition), "b.k = a.k");
  EXPECT_TRUE(q.SourceTables[1]->Joins.empty());
}

TEST_F(SqlJoinTree, ConstructionErrors) {
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      // A condition naming only the joined table has no source table.
      {"SELECT * FROM a LEFT OUTER JOIN b ON b.k = 1", "JOIN clause expression for table b is invalid"},
      {"SELECT * FROM a JOIN b ON a.k = c.y JOIN c ON c.y = b.y", "Table correlation name a in JOIN clause expression is invalid"},
      {"UPDATE a SET x = 1 FROM a RIGHT OUTER JOIN b ON a.k = b.k", "a table cannot be the target of a RIGHT OUTER JOIN"},
  };
  for (const auto& c : cases) {
    const std::string message = EngineMessageOf([&] { Rows(c.sql); });
    EXPECT_NE(message.find(c.message), std::string::npos) << c.sql << ": " << message;
  }
}

// A WHERE comparison with an outer join's target is no join (that would
// null-extend rows WHERE must remove): it is tested per row, where a table
// without a row reads NULL (and NULL = NULL holds).
TEST_F(SqlJoinTree, WhereComparisonsWithOuterTargetsStayConditions) {
  EXPECT_EQ(Sorted("SELECT a.name, b.y FROM b LEFT OUTER JOIN a ON b.k = a.k, c WHERE a.x * 10 = c.y"),
            "\\N\t500|a1\t100|a1\t101|a3\t300");
  EXPECT_EQ(Sorted("SELECT b.y, c.z FROM a, b LEFT OUTER JOIN c ON b.y = c.y WHERE a.k = c.y"), "101\t\\N|400\t\\N|500\t\\N");
  EXPECT_EQ(TreeText(Query().ScanExpression), "a.k = c.y");
}

// Every combination of the earlier joins is tried before the driver moves
// on: a later join that finds nothing for one of them (a1 with c.y 100)
// does not skip the rest.
TEST_F(SqlJoinTree, ALaterJoinWithoutRowsDoesNotSkipEarlierCombinations) {
  EXPECT_EQ(Sorted("SELECT a.name, c.y FROM a, c INNER JOIN b ON a.k = b.k AND a.x * 10 < c.y"),
            "a1\t300|a1\t300");
}

// Repeated executions of a prepared join give the same rows (filters and
// the null-extended state are rebuilt each time).
TEST_F(SqlJoinTree, RepeatedExecutionsAgree) {
  const std::string first =
      Sorted("SELECT a.name, b.y, c.z FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON b.y = c.y");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(JoinLines(ResultLines(*ExecutePrepared(*statement)), true), first);
}

}  // namespace
}  // namespace ostrak::testing
