// A fixture for tests that run statements through the statement manager on
// a database the session opened by name (as OpenResultTable reaches it):
// new statements, and one call that prepares and executes a text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/sql/StatementManager.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {

class SqlStatementTest : public SqlRunTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TOstrakStatementManager> NewStatement();
  // Prepares and executes; the result cursor (nil unless SELECT).
  TOstrakCursor* Run(TOstrakStatementManager& statement, const std::string& text, bool plan = false);

  TOstrakDatabaseManager* own = nullptr;
  std::string planText;
};

}  // namespace ostrak::testing
