// The first steps of a local Prepare (see SqlStatement.h).
#include "dbengine/sql/SqlStatement.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/storage/DatabaseManager.h"

namespace ostrak {

std::string StatementDatabaseText(IOstrakSqlStatement& statement) {
  TOstrakDatabaseManager* database = statement.GetDatabase();
  return database != nullptr ? database->GetDatabaseName() : std::string();
}

void BeginSqlParse(IOstrakSqlStatement& statement, TOstrakQueryManager& query, const std::string& text,
                   int32_t line, int32_t column) {
  // Emptied first: the parameters of an earlier text point into trees that
  // are gone, and loading the new text may already fail.
  statement.GetParams().Clear();
  const std::string database = StatementDatabaseText(statement);
  TOstrakExprParser& parser = statement.GetParser();
  parser.ErrorCode = OSTRAK_SQLPARSE;
  parser.DatabaseName = database;
  parser.TableName.clear();
  parser.ContextName = "SQL statement";
  parser.Context = &query;
  parser.Host = &statement.GetParams();
  parser.SetExpression(text, line, column);
  parser.NextToken();
  TOstrakExprVerifier& verifier = statement.GetVerifier();
  verifier.ErrorCode = OSTRAK_SQLPARSE;
  verifier.DatabaseName = database;
  verifier.TableName.clear();
  verifier.ContextName = "SQL statement";
}

}  // namespace ostrak
