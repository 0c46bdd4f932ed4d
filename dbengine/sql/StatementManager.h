// TOstrakStatementManager: one SQL statement of one database. Everything
// that runs SQL enters here: it prepares a text, binds the parameter values,
// executes, hands out the result cursor and the plan, and saves a result.
//
// Rules kept:
// - It is registered with its database from creation to destruction; the
//   database frees its remaining statements when it closes.
// - Local statements own their parser, verifier, query manager, parameter
//   list and plan list; FreeStatement releases them all (and with the query
//   manager its result table, which lives in the session's private folder).
// - A statement of a remote database is one on the server
//   (StatementRemote.cpp): each operation is one request, and a SELECT's
//   result is a cursor attached to the server's result cursor, owned here.
// - Parameter records are outside input on a server: every slot is checked
//   against the record before anything is allocated.
// - Plans, the SQL trigger and logs see the statement text with every
//   ENCRYPTED WITH password replaced.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/sql/SqlStatement.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

class TOstrakExprParser;
class TOstrakExprVerifier;
class TOstrakFieldTransfer;
class TOstrakPlanList;
class TOstrakQueryManager;
class TOstrakStatementHost;

// The handler forms: query progress here; progress, stepped progress, data
// lost and log are the cursor's (Cursor.h). A handler is called as a plain
// function with its data word first.
using TOstrakQueryProgressProc = void (*)(void* data, uint16_t percent, bool& abort);

class TOstrakStatementManager : public TOstrakDatabaseStatement, public IOstrakSqlStatement {
 public:
  explicit TOstrakStatementManager(TOstrakDatabaseManager* database);
  ~TOstrakStatementManager() override;
  TOstrakStatementManager(const TOstrakStatementManager&) = delete;
  TOstrakStatementManager& operator=(const TOstrakStatementManager&) = delete;

  TOstrakDatabaseManager* Database;
  uint32_t RemoteHandle = 0;
  uint32_t ParamCount = 0;
  TOstrakMethodRef QueryProgressHandler;
  TOstrakMethodRef ProgressHandler;
  TOstrakMethodRef SteppedProgressHandler;
  TOstrakMethodRef DataLostHandler;
  TOstrakMethodRef LogHandler;
  uint8_t StatementType = 0;
  double ExecutionTime = 0.0;
  bool RequestLive = false;
  int32_t MaxRowCount = -1;
  bool LiveResult = false;
  bool ResultIsSourceCursor = false;
  bool ResultHasFieldOrigins = false;
  std::string TableName;
  uint32_t RowsAffected = 0;
  std::string ResultDatabaseName;
  TOstrakDatabaseManager* ResultDatabase = nullptr;
  TOstrakCursor* ResultCursor = nullptr;

  // TOstrakDatabaseStatement.
  void FreeStatement() override;
  // Query progress, progress, stepped progress, data lost, log.
  void SetCallbacks(const TOstrakMethodRef callbacks[5]) override;

  void SetMaxRowCount(int32_t value);
  void Prepare(const std::string& text, uint32_t startLine, uint32_t startColumn);
  // Binds `paramCount` values from `record` (recordLength bytes, laid out by
  // `paramDefs`; BLOB slots hold a length and a handle of `transfer`), runs
  // the statement and returns the result cursor (nil unless SELECT) and the
  // plan (empty unless wanted).
  void Execute(TOstrakCursor*& result, uint16_t paramCount, const TOstrakFieldDesc* paramDefs,
               const uint8_t* record, uint32_t recordLength, const TOstrakFieldTransfer* transfer,
               bool planWanted, std::string& planText, bool progressAssigned, bool dataLostAssigned,
               bool logAssigned);
  TOstrakCursor* GetResultCursor();
  void SaveResult(const std::string& databaseName, const std::string& tableName, uint8_t flag);
  TOstrakQueryManager* GetQueryManager() const { return queryManager_.get(); }
  bool IsRemote() const;

  void DoSteppedProgress(const std::string& step, uint16_t percent);
  void DoDataLost(uint8_t cause, const std::string& context, bool& continueIt, bool& stopAsking);
  void DoLog(const std::string& text);

  // IOstrakSqlStatement.
  TOstrakExprParser& GetParser() override;
  TOstrakExprVerifier& GetVerifier() override;
  TOstrakSessionManager* GetSession() override;
  TOstrakDatabaseManager* GetDatabase() override { return Database; }
  TOstrakStatementHost& GetParams() override;
  TOstrakPlanList& GetPlan() override;
  bool PlanWanted() const override { return planWanted_; }
  uint16_t GetProgressStep() override;
  [[noreturn]] void RaiseSqlExecutionError(const std::string& message) override;
  void DoQueryProgress(uint16_t percent, bool& abort) override;
  void DoProgress(uint16_t percent) override;

 private:
  void CreateLocalObjects();
  void BindParameters(uint16_t paramCount, const TOstrakFieldDesc* paramDefs, const uint8_t* record,
                      uint32_t recordLength, const TOstrakFieldTransfer* transfer);
  // The remote half (StatementRemote.cpp).
  TOstrakSessionManager& RemoteSession();
  void RemoteCall(uint16_t code, const std::function<void()>& values, const std::function<void()>& reply);
  void ServeCallback(uint16_t kind, TOstrakRemoteMessage& in, TOstrakRemoteMessage& answer);
  void CreateRemote();
  void FreeRemote();
  void CloseRemoteResult();
  void PrepareRemote(const std::string& text, uint32_t startLine, uint32_t startColumn);
  void OpenRemoteResult();
  void ExecuteRemote(TOstrakCursor*& result, uint16_t paramCount, const TOstrakFieldDesc* paramDefs,
                     const uint8_t* record, uint32_t recordLength, const TOstrakFieldTransfer* transfer,
                     bool planWanted, std::string& planText, bool progressAssigned, bool dataLostAssigned,
                     bool logAssigned);
  void SaveRemoteResult(const std::string& databaseName, const std::string& tableName);

  TOstrakEngineFunctionTable functions_;
  std::unique_ptr<TOstrakExprParser> parser_;
  std::unique_ptr<TOstrakExprVerifier> verifier_;
  std::unique_ptr<TOstrakStatementHost> params_;
  std::unique_ptr<TOstrakPlanList> plan_;
  std::unique_ptr<TOstrakQueryManager> queryManager_;
  bool planWanted_ = false;
};

}  // namespace ostrak
