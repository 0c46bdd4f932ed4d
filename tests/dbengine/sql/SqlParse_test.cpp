// The statement grammar: the grammar tables (SELECT and the dispatch;
// INSERT, UPDATE and DELETE; table, index and transaction statements), the
// one full message text, IN sub-queries nested past the limit, and the
// 127-item limit of ORDER BY and GROUP BY.
#include <gtest/gtest.h>

#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/StatementHost.h"
#include "tests/dbengine/sql/SqlGrammarRows.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

class SqlParse : public ::testing::Test {
 protected:
  StartedEngine started;
  TOstrakSqlParseContext context;
};

TEST_F(SqlParse, GrammarTables) {
  for (const auto* rows : {&SelectGrammarRows(), &ChangeGrammarRows(), &TableGrammarRows()}) {
    for (const GrammarRow& row : *rows) EXPECT_EQ(CheckGrammarRow(context, row), "") << row.Text;
  }
}

TEST_F(SqlParse, FullMessageOfADuplicateCorrelationName) {
  EXPECT_EQ(EngineMessageOf([&] { context.Parse("SELECT a FROM t x, u x"); }),
            "OSTRAK Engine Error # 11949 SQL parsing error - Duplicate table or table correlation name x in SELECT SQL "
            "statement at line 1, column 15");
}

TEST_F(SqlParse, InSubQueryTokenHoldsItsQueryAndText) {
  auto query = context.Parse("SELECT a FROM t WHERE a NOT IN (SELECT b FROM u)");
  ASSERT_EQ(query->SubQueries.size(), 1u);
  TOstrakExprToken* in = query->WhereExpr;
  ASSERT_EQ(in->Code, opNotInSelect);
  TOstrakExprToken* token = in->GetParam(1);
  EXPECT_EQ(token->Context, query->SubQueries[0].get());
  EXPECT_EQ(token->Name, "SELECT b FROM u");
  EXPECT_EQ(query->SubQueries[0]->ParentQuery, query.get());
  EXPECT_EQ(in->GetParam(0)->Context, query.get());
}

// Each IN (SELECT ...) is one level of nesting: past the limit the parse
// ends with the nesting error, nothing registered and nothing leaked.
TEST_F(SqlParse, InSubQueriesNestedPastTheLimit) {
  auto nested = [](int depth) {
    std::string text = "SELECT a FROM t WHERE ? = 1";
    for (int i = 0; i < depth; ++i) text = "SELECT a FROM t WHERE a IN (" + text + ")";
    return text;
  };
  auto query = context.Parse(nested(MaxExprNesting - 1));
  EXPECT_EQ(context.GetParams().Count(), 1);
  query.reset();
  const std::string message = EngineMessageOf([&] { context.Parse(nested(MaxExprNesting + 5)); });
  EXPECT_NE(message.find(ExprNestingMessage), std::string::npos) << message;
  EXPECT_EQ(context.GetParams().Count(), 0);
}

TEST_F(SqlParse, OrderByAndGroupByHoldAtMost127Items) {
  auto items = [](int n) {
    std::string list;
    for (int i = 1; i <= n; ++i) list += (i > 1 ? ", c" : "c") + std::to_string(i);
    return list;
  };
  auto query = context.Parse("SELECT a FROM t GROUP BY " + items(127) + " ORDER BY " + items(127));
  EXPECT_EQ(query->OrderByFields.size(), 127u);
  EXPECT_EQ(query->GroupByFields.size(), 127u);
  // Item 128 starts after "SELECT a FROM t ORDER BY " and 127 items.
  const std::string order = "SELECT a FROM t ORDER BY " + items(128);
  const size_t at = order.find("c128") + 1;
  EXPECT_EQ(EngineMessageOf([&] { context.Parse(order); }),
            "OSTRAK Engine Error # 11949 SQL parsing error - Maximum number of ORDER BY columns (127) exceeded in "
            "SELECT SQL statement at line 1, column " +
                std::to_string(at));
  const std::string group = "SELECT a FROM t GROUP BY " + items(128);
  EXPECT_NE(EngineMessageOf([&] { context.Parse(group); })
                .find("Maximum number of GROUP BY columns (127) exceeded in SELECT SQL statement at line 1, column " +
                      std::to_string(group.find("c128") + 1)),
            std::string::npos);
}

}  // namespace
}  // namespace ostrak::testing
