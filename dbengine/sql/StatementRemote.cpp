// TOstrakStatementManager, remote half: a statement of a remote database is
// a statement object on the server (RemoteHandle, from request 790 to 820);
// prepare, execute and save are one request each, and a SELECT's result is
// a client cursor attached to the server's result cursor.
//
// Rules kept here:
// - Every request runs under the session's request lock; the callbacks the
//   server sends meanwhile (progress, query progress, stepped progress, log,
//   data lost) reach the statement's handlers, and a handler's error is
//   raised once the request's final reply is in, never resent.
// - The remote result (its cursor and database use) belongs to the
//   statement: a new prepare closes the old one first; freeing the
//   statement closes it. Freeing never fails because of the server.
// - Reply values are read at their exact widths; a reply that ends early or
//   carries a value of another size raises 15002.
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/RemoteRequest.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/sql/StatementTypes.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Servers from these versions send or take the values named.
constexpr int64_t kTableNameVersion = 40100;
constexpr int64_t kParamCountVersion = 40300;  // sent above it
constexpr int64_t kTransactionTablesVersion = 40600;
constexpr int64_t kStartPositionVersion = 40900;
constexpr int64_t kPlanVersion = 41100;
constexpr int64_t kResultDatabaseHandleVersion = 42400;
// The database a separate result table lives in on the server.
constexpr const char kRemoteQueryDatabase[] = "Remote_Query";

}  // namespace

TOstrakSessionManager& TOstrakStatementManager::RemoteSession() { return *Database->Session; }

void TOstrakStatementManager::RemoteCall(uint16_t code, const std::function<void()>& values,
                                         const std::function<void()>& reply) {
  RunRemoteRequest(
      RemoteSession(), code,
      [&] {
        if (code != REQUEST_CREATESTMT) RemoteSession().WriteRequestU32(RemoteHandle);
        values();
      },
      [this](uint16_t kind, TOstrakRemoteMessage& in, TOstrakRemoteMessage& answer) { ServeCallback(kind, in, answer); },
      reply);
}

void TOstrakStatementManager::ServeCallback(uint16_t kind, TOstrakRemoteMessage& in, TOstrakRemoteMessage& answer) {
  // Answers replace the session's neutral one only once the handler returned.
  switch (kind) {
    case rckProgress:
      DoProgress(in.ReadU16());
      return;
    case rckQueryProgress: {
      const uint16_t percent = in.ReadU16();
      bool abort = in.ReadU8() != 0;
      DoQueryProgress(percent, abort);
      answer.Reset();
      answer.WriteU8(abort ? 1 : 0);
      return;
    }
    case rckSteppedProgress: {
      const std::string step = in.ReadString();
      DoSteppedProgress(step, in.ReadU16());
      return;
    }
    case rckLog:
      DoLog(in.ReadString());
      return;
    case rckDataLost: {
      const uint8_t cause = in.ReadU8();
      const std::string context = in.ReadString();
      bool continueIt = in.ReadU8() != 0;
      bool stopAsking = in.ReadU8() != 0;
      DoDataLost(cause, context, continueIt, stopAsking);
      answer.Reset();
      answer.WriteU8(continueIt ? 1 : 0);
      answer.WriteU8(stopAsking ? 1 : 0);
      return;
    }
    default:
      return;
  }
}

void TOstrakStatementManager::CreateRemote() {
  RemoteCall(
      REQUEST_CREATESTMT, [&] { RemoteSession().WriteRequestU32(Database->ServerHandle); },
      [&] { RemoteHandle = RemoteSession().ReadReplyU32(); });
}

void TOstrakStatementManager::FreeRemote() {
  CloseRemoteResult();
  if (RemoteHandle == 0) return;
  // The server frees its statement with the session when this fails (or
  // when the session logged out).
  if (RemoteSession().LoggedIn.load()) Quietly([&] { RemoteCall(REQUEST_FREESTMT, [] {}, {}); });
  RemoteHandle = 0;
}

void TOstrakStatementManager::CloseRemoteResult() {
  if (ResultCursor != nullptr) {
    TOstrakCursor* cursor = ResultCursor;
    ResultCursor = nullptr;
    Quietly([&] { delete cursor; });
  }
  if (ResultDatabase != nullptr) {
    TOstrakDatabaseManager* database = ResultDatabase;
    ResultDatabase = nullptr;
    // Opened from a reply: the server's side goes with the statement.
    Quietly([&] { RemoteSession().CloseDataDirectory(database, true); });
  }
  ResultDatabaseName.clear();
}

void TOstrakStatementManager::PrepareRemote(const std::string& text, uint32_t startLine, uint32_t startColumn) {
  TOstrakSessionManager& s = RemoteSession();
  const int64_t version = s.ServerVersion;
  StatementType = stUnknown;
  RemoteCall(
      REQUEST_PREPARESTMT,
      [&] {
        s.WriteRequestU32(static_cast<uint32_t>(text.size()));
        s.WriteRequestData(text.data(), static_cast<uint32_t>(text.size()));
        s.WriteRequestU8(RequestLive ? 1 : 0);
        s.WriteRequestU32(static_cast<uint32_t>(MaxRowCount));
        if (version >= kStartPositionVersion) {
          s.WriteRequestU32(startLine);
          s.WriteRequestU32(startColumn);
        }
      },
      [&] {
        const uint8_t type = s.ReadReplyU8();
        LiveResult = s.ReadReplyU8() != 0;
        ResultIsSourceCursor = s.ReadReplyU8() != 0;
        ResultHasFieldOrigins = s.ReadReplyU8() != 0;
        ParamCount = version > kParamCountVersion ? s.ReadReplyU32() : 0;
        TableName.clear();
        if (type == stSelect) {
          CloseRemoteResult();
          OpenRemoteResult();
        } else if (version >= kTableNameVersion) {
          TableName = s.ReadReplyString();
        }
        StatementType = type;
      });
}

void TOstrakStatementManager::OpenRemoteResult() {
  TOstrakSessionManager& s = RemoteSession();
  std::string name = kRemoteQueryDatabase;
  uint32_t serverHandle = 0;
  if (LiveResult) {
    name = s.ReadReplyString();
    if (s.ServerVersion >= kResultDatabaseHandleVersion) serverHandle = s.ReadReplyU32();
  }
  ResultDatabase = s.OpenDataDirectory(name, std::string(), true, true, false);
  ResultDatabaseName = name;
  if (ResultDatabase->ServerHandle == 0) ResultDatabase->ServerHandle = serverHandle;
  ResultCursor = TOstrakCursor::Create(ResultDatabase, true);
  ResultCursor->ReadRemoteCursorInfo();
  ResultCursor->Open(true);
  // A result that is the source table's view comes with the fields the
  // statement gives it; a separate result table's fields are its own.
  if (ResultHasFieldOrigins)
    ResultCursor->SetFieldOrigins();
  else if (!s.ReplyAtEnd())
    ResultCursor->ReadRemoteFieldDefs();
}

void TOstrakStatementManager::ExecuteRemote(TOstrakCursor*& result, uint16_t paramCount,
                                            const TOstrakFieldDesc* paramDefs, const uint8_t* record,
                                            uint32_t recordLength, const TOstrakFieldTransfer* transfer,
                                            bool planWanted, std::string& planText, bool progressAssigned,
                                            bool dataLostAssigned, bool logAssigned) {
  TOstrakSessionManager& s = RemoteSession();
  const int64_t version = s.ServerVersion;
  const TOstrakBlobBytes blobBytes = [transfer](uint32_t handle) -> std::string_view {
    const TOstrakFieldTransfer::Entry* entry = transfer != nullptr ? transfer->Resolve(handle) : nullptr;
    if (entry == nullptr || entry->Data == nullptr) return {};
    return {static_cast<const char*>(entry->Data), entry->Length};
  };
  std::vector<std::string> tables;
  RemoteCall(
      REQUEST_EXECUTESTMT,
      [&] {
        if (paramCount > 0 && (paramDefs == nullptr || record == nullptr))
          RaiseSqlExecutionError("Invalid parameter record: no record");
        s.WriteRecordValues(paramDefs == nullptr ? 0 : paramCount, paramDefs, record, recordLength, blobBytes);
        if (version >= kPlanVersion) s.WriteRequestU8(planWanted ? 1 : 0);
        s.WriteRequestU8(progressAssigned ? 1 : 0);
        s.WriteRequestU8(dataLostAssigned ? 1 : 0);
        s.WriteRequestU8(logAssigned ? 1 : 0);
      },
      [&] {
        ExecutionTime = s.ReadReplyF64();
        RowsAffected = s.ReadReplyU32();
        if (version >= kPlanVersion && planWanted) {
          const uint32_t length = s.ReadReplyU32();
          planText = s.ReadReplyString(length);
          if (planText.size() != length) Database->GetEngine().RaiseError(OSTRAK_UNCOMPRESS);
        }
        // A SELECT stopped in a sub-query or set query has no result: the
        // reply ends before the cursor state.
        if (StatementType == stSelect && ResultCursor != nullptr && !s.ReplyAtEnd()) {
          ResultCursor->RenewRemoteResult();
          result = ResultCursor;
        } else if (StatementType == stStartTransaction && version >= kTransactionTablesVersion) {
          const uint32_t count = s.ReadReplyU32();
          // Each name takes at least its length's four bytes.
          if (uint64_t{count} * 4 > s.Reply().Header.TotalLength) Database->GetEngine().RaiseError(OSTRAK_UNCOMPRESS);
          for (uint32_t i = 0; i < count; ++i) tables.push_back(s.ReadReplyString());
        }
      });
  // The server ran the transaction statement; the local database follows.
  if (StatementType == stStartTransaction && !Database->TransactionActive)
    Database->StartTransaction(true, tables);
  else if (StatementType == stRollbackTransaction && Database->TransactionActive)
    Database->Rollback(true);
  else if (StatementType == stCommitTransaction && Database->TransactionActive)
    Database->Commit(false, true, true);
}

void TOstrakStatementManager::SaveRemoteResult(const std::string& databaseName, const std::string& tableName) {
  TOstrakSessionManager& s = RemoteSession();
  RemoteCall(
      REQUEST_SAVERESULT,
      [&] {
        s.WriteRequestString(databaseName);
        s.WriteRequestString(tableName);
        s.WriteRequestU8(ProgressHandler.Code != nullptr ? 1 : 0);
      },
      {});
}

}  // namespace ostrak
