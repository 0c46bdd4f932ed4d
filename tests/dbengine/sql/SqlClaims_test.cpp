// Statement results that must not depend on the path the engine takes to
// them: a text MIN or MAX answered from an index agrees with the scan at
// the statement's own locale; a table's primary key survives every ALTER
// TABLE but the one that drops it.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlClaims : public SqlRunTest {};

// The index orders by bytes ("B" < "C" < "a"); at locale 1033 "a" comes
// first. A statement with another locale than its table's must scan.
TEST_F(SqlClaims, TextMinMaxFromAnIndexFollowTheStatementsLocale) {
  const std::vector<std::vector<FieldValue>> rows = {
      {std::string("B")}, {std::string("a")}, {std::string("C")}};
  Fill("cs", {{"name", kTypeString, 10}}, rows, {IndexShape{"byname", {1}, {}}});
  Fill("plain", {{"name", kTypeString, 10}}, rows);
  const struct {
    const char* sql;
    const char* expected;
  } cases[] = {
      {"SELECT MIN(name) FROM %", "B"},
      {"SELECT MAX(name) FROM %", "a"},
      {"SELECT MIN(name) FROM % LOCALE CODE 1033", "a"},
      {"SELECT MAX(name) FROM % LOCALE CODE 1033", "C"},
  };
  for (const auto& c : cases) {
    for (const char* table : {"cs", "plain"}) {
      std::string sql = c.sql;
      sql.replace(sql.find('%'), 1, table);
      EXPECT_EQ(Ordered(sql), c.expected) << sql;
    }
  }
}

TEST_F(SqlClaims, OnlyDropPrimaryKeyGivesUpThePrimaryKey) {
  Exec("CREATE TABLE pk (a INTEGER, b INTEGER, PRIMARY KEY (a))");
  Exec("INSERT INTO pk (a, b) VALUES (1, 10)");
  auto duplicate = [&] { Exec("INSERT INTO pk (a) VALUES (1)"); };
  for (const char* alter : {"ALTER TABLE pk ADD c INTEGER", "ALTER TABLE pk REDEFINE b bb INTEGER",
                            "ALTER TABLE pk DROP c"}) {
    Exec(alter);
    EXPECT_EQ(EngineErrorOf(duplicate), OSTRAK_KEYVIOL) << alter;
  }
  // Key options are not taken as a new primary key in ALTER TABLE.
  EXPECT_NE(EngineErrorOf([&] { Exec("ALTER TABLE pk ADD d INTEGER UNIQUE"); }), 0);
  EXPECT_EQ(EngineErrorOf(duplicate), OSTRAK_KEYVIOL);
  EXPECT_EQ(Sorted("SELECT * FROM pk"), "1\t10");
  Exec("ALTER TABLE pk DROP PRIMARY KEY");
  EXPECT_EQ(EngineErrorOf(duplicate), 0);
  EXPECT_EQ(Sorted("SELECT a, bb FROM pk"), "1\t10|1\t\\N");
}

}  // namespace
}  // namespace ostrak::testing
