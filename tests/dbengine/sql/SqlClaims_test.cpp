// Statement results that must not depend on the path the engine takes to
// them: a text MIN or MAX answered from an index agrees with the scan at
// the statement's own locale.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrak::testing
