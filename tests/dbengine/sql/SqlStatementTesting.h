// A fixture for tests that run statements through the statement manager: a
// session database over the test folder (result tables are made in the
// session's private folder), statements on it, and one call that prepares
// and executes a text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/sql/StatementManager.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {

class SqlStatementTest : public SqlTablesTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<TOstrakStatementManager> NewStatement();
  // Prepares and executes; the result cursor (nil unless SELECT).
  TOstrakCursor* Run(TOstrakStatementManager& statement, const std::string& text, bool plan = false);
  // The rows of a cursor from its first record, fields by position separated
  // by "|" (NULL as "NULL"), one row per line.
  static std::string Rows(TOstrakCursor& cursor);

  TOstrakDatabaseManager* own = nullptr;
  std::string planText;
};

}  // namespace ostrak::testing
