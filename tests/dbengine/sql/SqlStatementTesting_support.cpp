// The statement fixture (see SqlStatementTesting.h).
#include "tests/dbengine/sql/SqlStatementTesting.h"

#include "dbengine/storage/SessionManager.h"

namespace ostrak::testing {

void SqlStatementTest::SetUp() { own = db.Session->OpenDataDirectory("db", folder.Path(), false, false, false); }

void SqlStatementTest::TearDown() {
  // Still null if the open in SetUp threw, since TearDown runs even then.
  if (own != nullptr) db.Session->CloseDataDirectory(own, false);
}

// Closing the database frees its remaining statements, so the returned pointer must be gone before
// TearDown.
std::unique_ptr<TOstrakStatementManager> SqlStatementTest::NewStatement() {
  return std::make_unique<TOstrakStatementManager>(own);
}

// The cursor belongs to the statement and lasts until its next Prepare or its end.
TOstrakCursor* SqlStatementTest::Run(TOstrakStatementManager& statement, const std::string& text, bool plan) {
  statement.Prepare(text, 1, 1);
  TOstrakCursor* result = nullptr;
  statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, plan, planText, false, false, false);
  return result;
}

}  // namespace ostrak::testing
