// The SQL statement requests of a remote client: a statement per client
// statement in the session, prepared and executed here; a query's result
// cursor is registered in the session so the client drives it with cursor
// requests.
//
// Rules kept beyond ServerCursorSupport.h:
// - The statement text is exactly the length announced before it (else
//   15002) and lives in a std::string.
// - Parameter values go through ReadProcedureParams (at most 1023, every
//   slot rebuilt by the server); the statement checks each slot again.
// - A result cursor is registered once and freed only by its statement.
// - A result gets no rights of its own: the session's rights on its database
//   hold (RightsOn), every right only in the session's private folder, where
//   a result table without INTO lives. A SELECT ... INTO a shared database
//   leaves the session's rights there as they were.
// - Log lines carry the statement text with its passwords removed.
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/server/ProcedureParams.h"
#include "dbengine/server/ServerCallbacks.h"
#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/server/ServerCursorSupport.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr int64_t kParamCountVersion = 40300, kStartPositionVersion = 40900, kPlanVersion = 41100,
                  kTransactionListVersion = 40600, kResultDatabaseHandleVersion = 42400;

TOstrakStatementManager& RequestStatement(TOstrakRequestContext& x, bool forRemoval = false) {
  return *static_cast<TOstrakStatementManager*>(x.Session.GetRequestStatement(ReadU32(C(x)), forRemoval));
}

// An error of a prepared statement is logged with its text, passwords
// removed; a text that did not parse is not known to be free of them and is
// left out.
void LogStatementText(TOstrakRequestContext& x, TOstrakStatementManager& statement) {
  const TOstrakQueryManager* query = statement.GetQueryManager();
  x.AdditionalInfo = query != nullptr ? query->RedactedStatementText() : std::string();
}

void CreateStatement(TOstrakRequestContext& x) {
  TOstrakDatabaseManager* database = x.Session.GetRequestDatabase(ReadU32(C(x)));
  auto statement = std::make_unique<TOstrakStatementManager>(database);
  const uint32_t handle = x.Session.AddStatement(statement.get());
  statement->RemoteHandle = handle;
  statement.release();  // its database frees it, or request 820
  BeginReply(x);
  WriteU32(C(x), handle);
}

void FreeStatement(TOstrakRequestContext& x) {
  TOstrakStatementManager& statement = RequestStatement(x, true);
  // It leaves the session's list through the closed notice.
  delete &statement;
  BeginReply(x);
}

void WriteRemoteCursorInfo(IOstrakServerConnection& c, uint32_t handle, TOstrakCursor& cursor) {
  WriteU32(c, handle);
  WriteString(c, cursor.GetTableName());
  WriteU8(c, cursor.Exclusive ? 1 : 0);
  WriteU8(c, cursor.TemporaryTable ? 1 : 0);
  WriteU8(c, cursor.ResultSet ? 1 : 0);
  WriteU8(c, cursor.SqlSource ? 1 : 0);
}

void WriteRemoteFieldDefs(IOstrakServerConnection& c, TOstrakCursor& cursor) {
  const uint16_t count = cursor.GetFieldCount();
  WriteU16(c, count);
  uint8_t image[kFieldDescSize];
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc& field = cursor.GetFieldDefByPosition(p);
    EncodeRemoteFieldDesc(field, image);
    c.WriteValue(image, sizeof image);
    TOstrakExprToken* tree = cursor.CalculatedTree(p);
    if (tree == nullptr) continue;
    if (IsOlderExprPeer(c.ClientVersion())) DowngradeExprTokenKinds(tree);
    const std::vector<uint8_t> bytes = SaveExprTree(tree);
    if (IsOlderExprPeer(c.ClientVersion())) UpgradeExprTokenKinds(tree);
    WriteU32(c, static_cast<uint32_t>(bytes.size()));
    c.WriteValue(bytes.data(), bytes.size());
  }
}

void WriteResultPart(TOstrakRequestContext& x, TOstrakStatementManager& statement) {
  TOstrakCursor* result = statement.GetResultCursor();
  if (statement.StatementType != stSelect || result == nullptr) {
    WriteString(C(x), statement.TableName);
    return;
  }
  if (statement.LiveResult) {
    WriteString(C(x), result->Database()->GetDatabaseName());
    if (C(x).ClientVersion() >= kResultDatabaseHandleVersion)
      WriteU32(C(x), static_cast<uint32_t>(result->Database()->Handle));
  }
  const uint32_t handle = x.Session.AddResultCursor(result);
  result->AssignRemoteHandle(handle);
  WriteRemoteCursorInfo(C(x), handle, *result);
  if (!statement.LiveResult || FirstHoldOfTable(*result))
    WriteTableDefinition(C(x), *result, x.Session.RightsOn(*result->Database()));
  WriteCursorState(C(x), *result);
  WriteU8(C(x), result->IndexNumber());
  if (statement.LiveResult && !statement.ResultHasFieldOrigins) WriteRemoteFieldDefs(C(x), *result);
}

void PrepareStatement(TOstrakRequestContext& x) {
  TOstrakStatementManager& statement = RequestStatement(x);
  const uint32_t length = ReadU32(C(x));
  const std::string text = ReadExact(C(x), length);
  const uint8_t requestLive = ReadU8(C(x));
  const uint32_t maxRowCount = ReadU32(C(x));
  uint32_t line = 1, column = 1;
  if (C(x).ClientVersion() >= kStartPositionVersion) {
    line = ReadU32(C(x));
    column = ReadU32(C(x));
  }
  TOstrakServerSession::TBusyMark mark(x.Session, static_cast<TOstrakHandleObject*>(&statement));
  statement.RequestLive = requestLive != 0;
  statement.SetMaxRowCount(static_cast<int32_t>(maxRowCount));
  statement.Prepare(text, line, column);
  BeginReply(x);
  WriteU8(C(x), statement.StatementType);
  WriteU8(C(x), statement.LiveResult ? 1 : 0);
  WriteU8(C(x), statement.ResultIsSourceCursor ? 1 : 0);
  WriteU8(C(x), statement.ResultHasFieldOrigins ? 1 : 0);
  if (C(x).ClientVersion() > kParamCountVersion) WriteU32(C(x), statement.ParamCount);
  WriteResultPart(x, statement);
}

// The callbacks a statement of its type relays, each removed again when the
// request ends.
class TStatementCallbacks {
 public:
  TStatementCallbacks(IOstrakServerConnection& c, TOstrakStatementManager& statement, bool progress, bool dataLost,
                      bool log)
      : statement_(statement) {
    TOstrakMethodRef methods[5] = {};
    const uint8_t type = statement.StatementType;
    auto set = [&](int slot, bool wanted, uint16_t kind) {
      if (wanted) methods[slot] = CallbackMethod(kind, c);
    };
    if (type >= stSelect && type <= stDelete) set(0, progress, sckQueryProgress);
    if (type == stAlterTable || type == stCreateIndex) {
      set(1, progress, sckProgress);
      set(3, dataLost, sckDataLost);
    }
    if (type >= stOptimizeTable && type <= stImportTable) set(1, progress, sckProgress);
    if (type >= stVerifyTable && type <= stUpgradeTable) {
      set(2, progress, sckSteppedProgress);
      set(4, log, sckLog);
    }
    statement_.SetCallbacks(methods);
  }
  ~TStatementCallbacks() {
    const TOstrakMethodRef none[5] = {};
    statement_.SetCallbacks(none);
  }
  TStatementCallbacks(const TStatementCallbacks&) = delete;
  TStatementCallbacks& operator=(const TStatementCallbacks&) = delete;

 private:
  TOstrakStatementManager& statement_;
};

void LogTransaction(TOstrakRequestContext& x, const std::string& text) {
  TOstrakLogEntry entry;
  entry.LogDateTime = x.Host.LocalNow();
  entry.Message = text;
  entry.ClientVersion = C(x).ClientVersion();
  entry.ClientAddress = C(x).PeerAddress();
  entry.Encrypted = C(x).ConnectionEncrypted();
  entry.UserName = x.Session.UserName();
  entry.RequestCode = REQUEST_EXECUTESTMT;
  entry.ThreadID = C(x).ServingThreadId();
  entry.SessionID = static_cast<uint32_t>(x.Session.Handle);
  x.Host.LogEvent(entry);
}

void WriteTransactionPart(TOstrakRequestContext& x, TOstrakStatementManager& statement) {
  TOstrakQueryManager* query = statement.GetQueryManager();
  const std::string text = query != nullptr ? query->RedactedStatementText() : std::string();
  switch (statement.StatementType) {
    case stStartTransaction: {
      if (C(x).ClientVersion() < kTransactionListVersion) return;
      const std::vector<std::string> tables = query != nullptr ? query->TransactionTables : std::vector<std::string>();
      WriteU32(C(x), static_cast<uint32_t>(tables.size()));
      for (const auto& table : tables) WriteString(C(x), table);
      LogTransaction(x, (tables.empty() ? "Transaction started [" : "Restricted transaction started [") + text + "]");
      return;
    }
    case stCommitTransaction:
      LogTransaction(x, "Transaction committed [" + text + "]");
      return;
    case stRollbackTransaction:
      LogTransaction(x, "Transaction rolled back [" + text + "]");
      return;
    default:
      return;
  }
}

void ExecuteStatement(TOstrakRequestContext& x) {
  TOstrakStatementManager& statement = RequestStatement(x);
  LogStatementText(x, statement);
  TOstrakProcedureParams params;
  ReadProcedureParams(C(x), params);
  const bool planWanted = C(x).ClientVersion() >= kPlanVersion && ReadU8(C(x)) != 0;
  const bool progress = ReadU8(C(x)) != 0, dataLost = ReadU8(C(x)) != 0, log = ReadU8(C(x)) != 0;
  TOstrakServerSession::TBusyMark mark(x.Session, static_cast<TOstrakHandleObject*>(&statement));
  TOstrakServerSession::TBusyMark databaseMark(x.Session, static_cast<TOstrakHandleObject*>(statement.Database));
  TOstrakCursor* result = nullptr;
  std::string plan;
  {
    TStatementCallbacks callbacks(C(x), statement, progress, dataLost, log);
    statement.Execute(result, static_cast<uint16_t>(params.Definitions.size()), params.Definitions.data(),
                      params.Record.data(), static_cast<uint32_t>(params.Record.size()), &params.Transfer,
                      planWanted, plan, progress, dataLost, log);
  }
  BeginReply(x);
  WriteF64(C(x), statement.ExecutionTime);
  WriteU32(C(x), statement.RowsAffected);
  if (planWanted) {
    WriteU32(C(x), static_cast<uint32_t>(plan.size()));
    WriteString(C(x), plan);
  }
  if (statement.StatementType == stSelect && result != nullptr) {
    // The prepare registered it; the client keeps that handle. Registering
    // it again each run left entries behind that outlived the cursor.
    if (!x.Session.IsResultCursor(result)) result->AssignRemoteHandle(x.Session.AddResultCursor(result));
    WriteCursorState(C(x), *result);
    return;
  }
  WriteTransactionPart(x, statement);
}

void SaveResult(TOstrakRequestContext& x) {
  TOstrakStatementManager& statement = RequestStatement(x);
  LogStatementText(x, statement);
  x.Session.CheckRight(statement.Database, RequiredDatabaseRight(REQUEST_SAVERESULT));
  const std::string database = ReadString(C(x)), table = ReadString(C(x));
  const bool progress = ReadU8(C(x)) != 0;
  TOstrakServerSession::TBusyMark mark(x.Session, static_cast<TOstrakHandleObject*>(&statement));
  TOstrakServerSession::TBusyMark databaseMark(x.Session, static_cast<TOstrakHandleObject*>(statement.Database));
  statement.ProgressHandler = progress ? CallbackMethod(sckProgress, C(x)) : TOstrakMethodRef{};
  try {
    statement.SaveResult(database, table, 0);
  } catch (...) {
    statement.ProgressHandler = TOstrakMethodRef{};
    throw;
  }
  statement.ProgressHandler = TOstrakMethodRef{};
  BeginReply(x);
}

}  // namespace

void AddSqlRequestHandlers(TOstrakRequestHandler* t) {
  t[REQUEST_CREATESTMT] = CreateStatement;
  t[REQUEST_PREPARESTMT] = PrepareStatement;
  t[REQUEST_EXECUTESTMT] = ExecuteStatement;
  t[REQUEST_FREESTMT] = FreeStatement;
  t[REQUEST_SAVERESULT] = SaveResult;
}

}  // namespace ostrak
