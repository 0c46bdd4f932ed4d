// Table, index and transaction statements: the grammar table.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlGrammarRows.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

TEST(SqlParseDdl, GrammarTable) {
  StartedEngine started;
  TOstrakSqlParseContext context;
  for (const GrammarRow& row : TableGrammarRows()) {
    EXPECT_EQ(CheckGrammarRow(context, row), "") << row.Text;
  }
}

}  // namespace
}  // namespace ostrak::testing
