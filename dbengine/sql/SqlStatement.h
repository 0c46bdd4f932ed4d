// What a query manager asks of the statement that owns it: the narrow side of
// the statement manager that parsing, verification and result tables need.
//
// The statement manager implements it beside its database-side interface; a
// parse-only context (SqlParseContext.h) implements it for tools, tests and
// fuzzing. Every query manager of one statement (sub-queries, set-operation
// queries, the source query of INSERT) shares the one statement, and with it
// one parser, one verifier and one parameter list.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakExprParser;
class TOstrakExprVerifier;
class TOstrakSessionManager;
class TOstrakDatabaseManager;
class TOstrakStatementHost;
class TOstrakPlanList;
class TOstrakQueryManager;

class IOstrakSqlStatement {
 public:
  virtual ~IOstrakSqlStatement() = default;
  virtual TOstrakExprParser& GetParser() = 0;
  virtual TOstrakExprVerifier& GetVerifier() = 0;
  // Nil for a statement parsed without a database (tools).
  virtual TOstrakSessionManager* GetSession() = 0;
  virtual TOstrakDatabaseManager* GetDatabase() = 0;
  // The "?" parameters in text order; also the parser's expression host.
  virtual TOstrakStatementHost& GetParams() = 0;
  virtual TOstrakPlanList& GetPlan() = 0;
  virtual bool PlanWanted() const = 0;
  // The session's progress step (100 / progress steps).
  virtual uint16_t GetProgressStep() = 0;
  // OSTRAK_SQLEXEC (11950) with the database's text and the message.
  [[noreturn]] virtual void RaiseSqlExecutionError(const std::string& message) = 0;
  // The statement's query progress handler (percent, var abort) and
  // progress handler (percent); nothing when none is assigned, so abort
  // keeps the value the caller put in.
  virtual void DoQueryProgress(uint16_t percent, bool& abort) {
    (void)percent;
    (void)abort;
  }
  virtual void DoProgress(uint16_t percent) { (void)percent; }
};

// The text a statement's messages name its database by: the database's name
// for server and remote sessions, its directory otherwise; empty without one.
std::string StatementDatabaseText(IOstrakSqlStatement& statement);

// The first steps of a local Prepare: the parser set up for SQL (error 11949,
// the database text, no table text, context "SQL statement", `query` as its
// Context and the statement's parameter list as its host), the text loaded
// with the line and column it starts at in the caller's whole text and its
// first token read; the verifier set up the same way; the parameters emptied.
// Parsing follows with query.ParseSqlStatement(nullptr).
void BeginSqlParse(IOstrakSqlStatement& statement, TOstrakQueryManager& query, const std::string& text,
                   int32_t line, int32_t column);

}  // namespace ostrak
