// TOstrakSqlParseContext: a statement that only parses. It owns the parser,
// verifier, parameter list and plan list a query manager asks of its
// statement, set up as a local Prepare sets them up; tools, tests and the
// fuzz target parse SQL through it. A database is optional: without one,
// names are recorded without a database directory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/PlanList.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SqlStatement.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakSqlParseContext : public TOstrakBaseObject, public IOstrakSqlStatement {
 public:
  explicit TOstrakSqlParseContext(TOstrakDatabaseManager* database = nullptr);
  ~TOstrakSqlParseContext() override;
  TOstrakSqlParseContext(const TOstrakSqlParseContext&) = delete;
  TOstrakSqlParseContext& operator=(const TOstrakSqlParseContext&) = delete;

  // Parses one statement starting at the given line and column of the
  // caller's whole text. A failure raises the engine error and leaves the
  // parameter list empty.
  std::unique_ptr<TOstrakQueryManager> Parse(const std::string& text, int32_t line = 1, int32_t column = 1);

  TOstrakExprParser& GetParser() override { return parser_; }
  TOstrakExprVerifier& GetVerifier() override { return verifier_; }
  TOstrakSessionManager* GetSession() override;
  TOstrakDatabaseManager* GetDatabase() override { return database_; }
  TOstrakStatementHost& GetParams() override { return params_; }
  TOstrakPlanList& GetPlan() override { return plan_; }
  bool PlanWanted() const override { return planWanted_; }
  uint16_t GetProgressStep() override;
  [[noreturn]] void RaiseSqlExecutionError(const std::string& message) override;

  void SetPlanWanted(bool wanted) { planWanted_ = wanted; }

 private:
  TOstrakDatabaseManager* database_;
  TOstrakEngineFunctionTable functions_;
  TOstrakExprParser parser_;
  TOstrakExprVerifier verifier_;
  TOstrakStatementHost params_;
  TOstrakPlanList plan_;
  bool planWanted_ = false;
};

}  // namespace ostrak
