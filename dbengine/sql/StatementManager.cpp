// The SQL statement manager (see StatementManager.h).
#include "dbengine/sql/StatementManager.h"

#include <cstring>
#include <utility>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/sql/PlanList.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/StatementHost.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Calls a handler of form `Proc` when its code word is set.
template <typename Proc, typename... Args>
void CallMethodRef(const TOstrakMethodRef& handler, Args&&... args) {
  if (handler.Code == nullptr) return;
  reinterpret_cast<Proc>(handler.Code)(handler.Data, std::forward<Args>(args)...);
}

bool IsEngineType(uint8_t type) {
  switch (type) {
    case dtString: case dtDate: case dtBlob: case dtBoolean: case dtSmallInt: case dtInteger:
    case dtFloat: case dtBCD: case dtBytes: case dtTime: case dtTimestamp: case dtWord:
    case dtVarBytes: case dtLargeInt:
      return true;
    default:
      return false;
  }
}

// The size a fixed-width type's value has; 0 for texts, bytes and BLOBs. A
// value of another size would be read past its end by the evaluator.
uint16_t FixedSize(uint8_t type) {
  switch (type) {
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBCD: return 34;
    default: return 0;
  }
}

[[noreturn]] void RaiseMalformedParameters(const std::string& what) {
  RaiseExprError(ExprRecordErrorCode, std::string(), std::string(), "Invalid parameter record: " + what, 0, 0);
}

// The bytes a parameter's slot holds after its presence byte.
uint32_t SlotSize(const TOstrakFieldDesc& def) { return def.DataType() == dtBlob ? 8u : def.Size(); }

// The value a checked slot gives: its bytes, and for a BLOB the registered
// bytes its handle names. They point into the caller's record or BLOB, which
// outlive the binding; only a MEMO, which needs its closing zero, is copied.
struct BoundValue {
  uint8_t Type = 0;
  uint8_t SubType = 0;
  uint8_t Scale = 0;
  bool IsNull = true;
  const uint8_t* Data = nullptr;
  uint32_t Size = 0;
  std::vector<uint8_t> Memo;
};

// The checks of a slot: refuses a parameter record the caller built wrong.
// A BLOB's handle and length are checked by ReadParameter.
void CheckParameter(const TOstrakFieldDesc& def, uint32_t recordLength, int32_t index) {
  const auto which = [index] { return "parameter " + std::to_string(index + 1); };
  if (!IsEngineType(def.DataType())) RaiseMalformedParameters(which() + " has no engine type");
  const uint16_t fixed = FixedSize(def.DataType());
  if (fixed != 0 && def.Size() != fixed) RaiseMalformedParameters(which() + " has a size its type does not have");
  const uint64_t end = uint64_t{def.Offset()} + 1 + SlotSize(def);
  if (end > recordLength) RaiseMalformedParameters(which() + " lies outside the record");
}

// The value of a slot CheckParameter passed.
BoundValue ReadParameter(const TOstrakFieldDesc& def, const uint8_t* record, const TOstrakFieldTransfer* transfer,
                         int32_t index) {
  const auto which = [index] { return "parameter " + std::to_string(index + 1); };
  const uint8_t* slot = record + def.Offset();
  BoundValue value;
  value.Type = def.DataType();
  value.SubType = def.SubType();
  value.IsNull = (slot[0] ^ 1) != 0;
  if (def.DataType() != dtBlob) {
    value.Scale = def.Scale();
    value.Data = slot + 1;
    value.Size = def.Size();
    return value;
  }
  uint32_t length = 0;
  uint32_t handle = 0;
  std::memcpy(&length, slot + 1, 4);
  std::memcpy(&handle, slot + 5, 4);
  const TOstrakFieldTransfer::Entry* entry = nullptr;
  if (length > 0 || handle != 0) {
    entry = transfer != nullptr ? transfer->Resolve(handle) : nullptr;
    if (entry == nullptr) RaiseMalformedParameters(which() + " names an unknown BLOB handle");
    if (length > entry->Length) RaiseMalformedParameters(which() + " is longer than its BLOB bytes");
  }
  const auto* bytes = entry != nullptr ? static_cast<const uint8_t*>(entry->Data) : nullptr;
  if (def.SubType() != stMemo) {
    value.Data = bytes;
    value.Size = length;
    return value;
  }
  // A MEMO value ends with a zero byte that its size counts.
  if (length > 0) value.Memo.assign(bytes, bytes + length);
  value.Memo.push_back(0);
  return value;
}

void AssignParameter(TOstrakExprToken& token, const BoundValue& value) {
  token.DataType = value.Type;
  token.SubType = value.SubType;
  token.Scale = value.Scale;
  if (value.Memo.empty())
    token.SetValue(value.Data, static_cast<int32_t>(value.Size));
  else
    token.SetValue(value.Memo.data(), static_cast<int32_t>(value.Memo.size()));
  token.IsNull = value.IsNull;
}

}  // namespace

TOstrakStatementManager::TOstrakStatementManager(TOstrakDatabaseManager* database) : Database(database) {
  if (IsRemote())
    CreateRemote();
  else
    CreateLocalObjects();
  Database->AddStatement(this);
}

TOstrakStatementManager::~TOstrakStatementManager() {
  Database->RemoveStatement(this);
  FreeStatement();
}

void TOstrakStatementManager::CreateLocalObjects() {
  parser_ = std::make_unique<TOstrakExprParser>(this);
  verifier_ = std::make_unique<TOstrakExprVerifier>(this);
  parser_->Functions = &functions_;
  verifier_->Functions = &functions_;
  params_ = std::make_unique<TOstrakStatementHost>();
  plan_ = std::make_unique<TOstrakPlanList>();
}

bool TOstrakStatementManager::IsRemote() const { return Database->IsRemote(); }

// The parameters point into the query's trees, and the query manager's
// trees and texts into the parser's text: freed in that order.
void TOstrakStatementManager::FreeStatement() {
  if (params_) params_->Clear();
  queryManager_.reset();
  if (parser_) parser_->Reset();
  params_.reset();
  parser_.reset();
  verifier_.reset();
  plan_.reset();
  ParamCount = 0;
  if (IsRemote()) FreeRemote();
}

void TOstrakStatementManager::SetCallbacks(const TOstrakMethodRef callbacks[5]) {
  QueryProgressHandler = callbacks[0];
  ProgressHandler = callbacks[1];
  SteppedProgressHandler = callbacks[2];
  DataLostHandler = callbacks[3];
  LogHandler = callbacks[4];
}

void TOstrakStatementManager::SetMaxRowCount(int32_t value) {
  if (value == MaxRowCount) return;
  MaxRowCount = value;
  if (queryManager_) queryManager_->MaxRowCount = value;
}

void TOstrakStatementManager::Prepare(const std::string& text, uint32_t startLine, uint32_t startColumn) {
  if (IsRemote()) return PrepareRemote(text, startLine, startColumn);
  if (!parser_) CreateLocalObjects();
  // A new text replaces the old parse, its result table included.
  params_->Clear();
  queryManager_.reset();
  plan_->Clear();
  ParamCount = 0;
  StatementType = stUnknown;
  LiveResult = ResultIsSourceCursor = ResultHasFieldOrigins = false;
  TableName.clear();
  queryManager_ = std::make_unique<TOstrakQueryManager>(this);
  TOstrakQueryManager& query = *queryManager_;
  try {
    BeginSqlParse(*this, query, text, static_cast<int32_t>(startLine), static_cast<int32_t>(startColumn));
    query.ParseSqlStatement(nullptr);
    StatementType = query.StatementType;
    if (StatementType == stSelect) {
      query.RequestLive = RequestLive;
      query.MaxRowCount = MaxRowCount;
    } else {
      query.RequestLive = true;
      query.MaxRowCount = -1;
    }
    query.PrepareSqlStatement();
  } catch (...) {
    // Not executable until prepared again.
    params_->Clear();
    queryManager_.reset();
    StatementType = stUnknown;
    throw;
  }
  LiveResult = query.LiveResult;
  ResultIsSourceCursor = query.ResultIsSourceCursor;
  ResultHasFieldOrigins = false;  // set only by a remote reply
  ParamCount = static_cast<uint32_t>(params_->Count());
  if (StatementType >= stInsert && StatementType <= stDelete) {
    TOstrakSourceTable* first = query.FirstSourceTable();
    TableName = first != nullptr ? first->TableName : std::string();
  } else if (StatementType >= stCreateTable && StatementType <= stDropIndex) {
    TableName = query.TargetTableName;
  }
}

void TOstrakStatementManager::BindParameters(uint16_t paramCount, const TOstrakFieldDesc* paramDefs,
                                             const uint8_t* record, uint32_t recordLength,
                                             const TOstrakFieldTransfer* transfer) {
  const int32_t count = std::min<int32_t>(paramCount, params_->Count());
  if (count <= 0) return;
  if (paramDefs == nullptr || record == nullptr) RaiseMalformedParameters("no record");
  // Every slot is checked, and every BLOB handle resolved, before any token
  // changes. Only BLOB values are kept in a list (a MEMO is copied): the
  // others are read where they lie, with no list per execution (an INSERT
  // run per row binds every column each time).
  std::vector<BoundValue> blobs;
  for (int32_t i = 0; i < count; ++i) {
    const TOstrakFieldDesc& def = paramDefs[i];
    CheckParameter(def, recordLength, i);
    if (def.DataType() != dtBlob) continue;
    if (blobs.empty()) blobs.resize(static_cast<size_t>(count));
    blobs[static_cast<size_t>(i)] = ReadParameter(def, record, transfer, i);
  }
  for (int32_t i = 0; i < count; ++i) {
    const TOstrakFieldDesc& def = paramDefs[i];
    const BoundValue value =
        def.DataType() == dtBlob ? std::move(blobs[static_cast<size_t>(i)]) : ReadParameter(def, record, transfer, i);
    for (TOstrakExprToken* token : params_->Holders(i)) AssignParameter(*token, value);
  }
}

void TOstrakStatementManager::Execute(TOstrakCursor*& result, uint16_t paramCount,
                                      const TOstrakFieldDesc* paramDefs, const uint8_t* record,
                                      uint32_t recordLength, const TOstrakFieldTransfer* transfer,
                                      bool planWanted, std::string& planText, bool progressAssigned,
                                      bool dataLostAssigned, bool logAssigned) {
  result = nullptr;
  planText.clear();
  // Only a remote request carries the three flags: the server relays the
  // callbacks the client has handlers for.
  if (IsRemote()) {
    ExecuteRemote(result, paramCount, paramDefs, record, recordLength, transfer, planWanted, planText,
                  progressAssigned, dataLostAssigned, logAssigned);
    return;
  }
  if (!queryManager_) RaiseSqlExecutionError("Internal error: the statement is not prepared");
  planWanted_ = planWanted;
  plan_->Clear();
  BindParameters(paramCount, paramDefs, record, recordLength, transfer);
  TOstrakQueryManager& query = *queryManager_;
  query.ExecuteStatement(result);
  ExecutionTime = query.ExecutionTime;
  RowsAffected = query.RowsAffected;
  TOstrakSessionManager* session = GetSession();
  // The statement's text is copied for a handler only: a prepared INSERT run
  // per row would copy it each time for nobody.
  if (session->Owner->SQLTriggerHandler)
    session->Owner->DoSQLTrigger(session, Database, StatementType, query.RedactedStatementText(), ExecutionTime,
                                 static_cast<int32_t>(RowsAffected));
  if (planWanted_) planText = plan_->Text();
}

TOstrakCursor* TOstrakStatementManager::GetResultCursor() {
  if (IsRemote()) return ResultCursor;
  return queryManager_ ? queryManager_->ResultCursor : nullptr;
}

void TOstrakStatementManager::SaveResult(const std::string& databaseName, const std::string& tableName,
                                         uint8_t flag) {
  if (IsRemote()) return SaveRemoteResult(databaseName, tableName);
  TOstrakQueryManager* query = queryManager_.get();
  TOstrakCursor* source = query != nullptr ? query->ResultCursor : nullptr;
  if (query != nullptr && query->ResultIsSourceCursor) {
    TOstrakSourceTable* first = query->FirstSourceTable();
    source = first != nullptr ? first->Cursor : nullptr;
  }
  if (source == nullptr) RaiseSqlExecutionError("Internal error: the statement has no result to save");
  // The copy reports its progress through the cursor's progress callback,
  // which is the statement's progress handler for the copy.
  const TOstrakMethodRef stepped = source->SteppedProgressCallback, log = source->LogCallback,
                         progress = source->ProgressCallback, lost = source->DataLostCallback;
  source->SetCallbacks(stepped, log, ProgressHandler, lost);
  struct Restore {
    TOstrakCursor* cursor;
    TOstrakMethodRef stepped, log, progress, lost;
    ~Restore() { cursor->SetCallbacks(stepped, log, progress, lost); }
  } restore{source, stepped, log, progress, lost};
  source->CopyTable(databaseName, tableName, true, flag != 0, true);
}

TOstrakExprParser& TOstrakStatementManager::GetParser() { return *parser_; }
TOstrakExprVerifier& TOstrakStatementManager::GetVerifier() { return *verifier_; }
TOstrakSessionManager* TOstrakStatementManager::GetSession() { return Database->Session; }
TOstrakStatementHost& TOstrakStatementManager::GetParams() { return *params_; }
TOstrakPlanList& TOstrakStatementManager::GetPlan() { return *plan_; }

uint16_t TOstrakStatementManager::GetProgressStep() { return GetSession()->GetProgressPercentStep(); }

void TOstrakStatementManager::RaiseSqlExecutionError(const std::string& message) {
  RaiseExprError(OSTRAK_SQLEXEC, StatementDatabaseText(*this), std::string(), message, 0, 0);
}

void TOstrakStatementManager::DoQueryProgress(uint16_t percent, bool& abort) {
  CallMethodRef<TOstrakQueryProgressProc>(QueryProgressHandler, percent, abort);
}

void TOstrakStatementManager::DoProgress(uint16_t percent) {
  CallMethodRef<TOstrakProgressProc>(ProgressHandler, percent);
}

void TOstrakStatementManager::DoSteppedProgress(const std::string& step, uint16_t percent) {
  CallMethodRef<TOstrakSteppedProgressProc>(SteppedProgressHandler, step, percent);
}

void TOstrakStatementManager::DoDataLost(uint8_t cause, const std::string& context, bool& continueIt,
                                         bool& stopAsking) {
  CallMethodRef<TOstrakDataLostProc>(DataLostHandler, cause, context, continueIt, stopAsking);
}

void TOstrakStatementManager::DoLog(const std::string& text) { CallMethodRef<TOstrakLogProc>(LogHandler, text); }

}  // namespace ostrak
