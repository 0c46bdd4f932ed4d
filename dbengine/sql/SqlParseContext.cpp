// A parse-only statement (see SqlParseContext.h).
#include "dbengine/sql/SqlParseContext.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

TOstrakSqlParseContext::TOstrakSqlParseContext(TOstrakDatabaseManager* database)
    : database_(database), parser_(this), verifier_(this) {
  // Parser and verifier share the one function table owned here; it is declared before both, so it
  // is destroyed after them and their pointers stay valid.
  parser_.Functions = &functions_;
  verifier_.Functions = &functions_;
}

// The parameters point into trees of query managers the caller owns; none
// of them is touched here.
TOstrakSqlParseContext::~TOstrakSqlParseContext() { params_.Clear(); }

std::unique_ptr<TOstrakQueryManager> TOstrakSqlParseContext::Parse(const std::string& text, int32_t line,
                                                                   int32_t column) {
  auto query = std::make_unique<TOstrakQueryManager>(this);
  // Hands over the text and its start position, which ParseSqlStatement is not given, so this has
  // to run first. If either call throws, the unique_ptr frees the half-built query.
  BeginSqlParse(*this, *query, text, line, column);
  query->ParseSqlStatement(nullptr);
  return query;
}

TOstrakSessionManager* TOstrakSqlParseContext::GetSession() {
  // Null when the context was made without a database, so callers must test the result, as
  // GetProgressStep does before falling back to 100.
  return database_ != nullptr ? database_->Session : nullptr;
}

uint16_t TOstrakSqlParseContext::GetProgressStep() {
  TOstrakSessionManager* session = GetSession();
  return session != nullptr ? session->GetProgressPercentStep() : 100;
}

void TOstrakSqlParseContext::RaiseSqlExecutionError(const std::string& message) {
  // The declaration is [[noreturn]], so this call must throw; coming back from it would be
  // undefined behaviour.
  RaiseExprError(OSTRAK_SQLEXEC, StatementDatabaseText(*this), std::string(), message, 0, 0);
}

}  // namespace ostrak
