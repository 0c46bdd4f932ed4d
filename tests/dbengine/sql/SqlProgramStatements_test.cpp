// Every SQL statement the program issues, as its query components hand them
// to Prepare, parses and registers its "?" parameters; a few are compared
// with golden dumps. The fixture (fixtures/program_statements.txt) also
// serves the preparation and execution tests.
#include <gtest/gtest.h>

#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/StatementHost.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

class SqlProgramStatements : public ::testing::Test {
 protected:
  StartedEngine started;
  TOstrakSqlParseContext context;
  const std::vector<ProgramStatement> statements = LoadProgramStatements();
};

TEST_F(SqlProgramStatements, EveryStatementParsesWithItsParameters) {
  ASSERT_GE(statements.size(), 50u);
  for (const ProgramStatement& s : statements) {
    SCOPED_TRACE(s.Name);
    std::unique_ptr<TOstrakQueryManager> query;
    EXPECT_EQ(EngineMessageOf([&] { query = context.Parse(s.Text, s.Line, s.Column); }), "");
    if (!query) continue;
    EXPECT_EQ(context.GetParams().Count(), s.Parameters);
    EXPECT_NE(query->StatementType, stUnknown);
  }
}

TEST_F(SqlProgramStatements, GoldenDumps) {
  for (const char* name : {"schema2_cat", "schema9_alter_laps", "schema12a_index", "Q_migliori1", "Q_migliori2",
                           "Q_nomeTransp", "Q_oggi", "Q_nomeTransp_archive"}) {
    SCOPED_TRACE(name);
    const ProgramStatement& s = ProgramStatementNamed(statements, name);
    const std::string dump = ParseResult(context, s.Text, s.Line, s.Column);
    EXPECT_EQ(dump, Golden(std::string(name) + ".txt", dump));
  }
}

}  // namespace
}  // namespace ostrak::testing
