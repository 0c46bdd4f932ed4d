// INSERT, UPDATE and DELETE: values assigned to the target's record buffer,
// records appended, modified or deleted through the target's cursor, inside
// the user's transaction or one the statement starts on the target alone.
//
// Rules kept:
// - The statement's own transaction is rolled back on every error and stop
//   (TChangeRun's destructor), so only interim commits already made stay;
//   the user's transaction is never committed at its end or rolled back here.
// - An interim commit comes only when the interval is positive: COMMIT
//   INTERVAL 0 means a commit at the end only, and the computed default is
//   at least 1.
// - The skip-change-check flag of the target's own sources is cleared on
//   every path.
// - UPDATE evaluates every SET value on the row as read, then assigns them,
//   so SET a = b, b = a swaps.
// - A text is cut to the column before it is converted, and always ends; a
//   decimal is stored at the column's scale.
// - After each INSERT row the database's last identity takes the session's
//   last auto-increment value; result-table appends never change it.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/ScanScope.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// Texts longer than this go to non-text columns cut here (as wide as the
// longest result text).
constexpr size_t kMaxConvertedText = 512;

// One bulk statement's transaction: the user's or the statement's own, the
// written-row count and the interim commits.
class TChangeRun {
 public:
  TChangeRun(TOstrakQueryManager& query, TOstrakSourceTable& target)
      : query_(query), target_(target) {
    database_ = target.Database != nullptr ? target.Database : query.GetDatabase();
    if (database_ == nullptr)
      query.RaiseExecutionError("Internal error: the statement has no database");
    if (!database_->TransactionActive) {
      interval_ = query.CommitIntervalGiven ? query.CommitInterval : DefaultInterval();
      query.TransactionTables.clear();
      query.TransactionTables.push_back(target.TableName);
      database_->StartTransaction(false, query.TransactionTables);
      own_ = true;
    } else {
      interval_ = query.CommitIntervalGiven ? query.CommitInterval : 0;
    }
  }
  ~TChangeRun() {
    if (own_ && !finished_) Quietly([&] { database_->Rollback(false); });
    if (marked_) Quietly([&] { query_.MarkSameTableSources(false); });
  }
  TChangeRun(const TChangeRun&) = delete;
  TChangeRun& operator=(const TChangeRun&) = delete;

  void MarkSources() {
    marked_ = true;
    query_.MarkSameTableSources(true);
  }
  void RowWritten() {
    ++count_;
    if (interval_ > 0 && count_ % static_cast<uint32_t>(interval_) == 0) {
      database_->Commit(query_.CommitFlush, false, false);
      target_.Cursor->AcceptOwnChanges();
    }
    query_.RowsAffected = count_;
  }
  // The end without stop.
  void Finish() {
    if (own_) database_->Commit(query_.CommitFlush, true, false);
    finished_ = true;
    query_.RowsAffected = count_;
    if (marked_) {
      marked_ = false;
      query_.MarkSameTableSources(false);
    }
  }

 private:
  int32_t DefaultInterval() const {
    const TOstrakEngineManager& engine = target_.Cursor->Engine();
    const int64_t size = std::max<int64_t>(1, target_.Cursor->GetPhysicalRecordSize());
    const int64_t bySize = (2 * static_cast<int64_t>(engine.MaxTableDataBufferSize)) / size;
    const int64_t interval = std::min<int64_t>(bySize, engine.MaxTableDataBufferCount);
    return static_cast<int32_t>(std::clamp<int64_t>(interval, 1, INT32_MAX));
  }

  TOstrakQueryManager& query_;
  TOstrakSourceTable& target_;
  TOstrakDatabaseManager* database_ = nullptr;
  int32_t interval_ = 0;
  uint32_t count_ = 0;
  bool own_ = false;
  bool finished_ = false;
  bool marked_ = false;
};

bool IsTextValue(const TOstrakExprToken& value) {
  return value.DataType == dtString || (value.DataType == dtBlob && value.SubType == stMemo);
}

std::string ValueTextForError(TOstrakExprToken& value) {
  if (IsTextValue(value)) return TerminatedText(value);
  return ExprValueToText(value);
}

// Writes a BLOB column's new content: a text without its terminator, any
// other value whole.
void WriteBlobValue(TOstrakCursor& cursor, uint16_t fieldNo, uint8_t* record,
                    TOstrakExprToken& value, bool update) {
  uint32_t size = 0;
  cursor.OpenBlob(fieldNo, record, 2, false, false, size);
  if (update) cursor.TruncateBlob(fieldNo, record, 0, false);
  if (value.IsNull) return;
  size_t length = static_cast<size_t>(value.DataSize);
  const char* bytes = nullptr;
  if (IsTextValue(value)) {
    bytes = TerminatedText(value, length);
  } else {
    bytes = static_cast<const char*>(std::as_const(value).Value);
  }
  if (length > 0) cursor.PutBlob(fieldNo, record, 0, bytes, static_cast<uint32_t>(length), false);
}

// A decimal brought to the column's scale through currency, as the engine's
// decimal arithmetic goes; false when it does not fit.
bool RescaleDecimal(char* bytes, uint8_t scale) {
  TBcd bcd;
  std::memcpy(&bcd, bytes, sizeof bcd);
  try {
    CurrToBcdScaled(scale, bcd, BcdToCurrency(bcd));
  } catch (const platform::EConvertError&) {
    return false;
  }
  std::memcpy(bytes, &bcd, sizeof bcd);
  return true;
}

}  // namespace

void TOstrakQueryManager::MarkSameTableSources(bool flag) {
  TOstrakSourceTable* target = FirstSourceTable();
  if (target == nullptr) return;
  for (auto& table : SourceTables) {
    if (table->Cursor == nullptr || table->Database != target->Database) continue;
    if (CompareTextIgnoreCase(table->TableName, target->TableName) != 0) continue;
    table->Cursor->NoChangeCheck = flag;
  }
}

void TOstrakQueryManager::AssignUpdateValue(const TOstrakUpdateField& field,
                                            TOstrakExprToken& value, bool update,
                                            TOstrakCursor& cursor, uint8_t* record) {
  const uint16_t fieldNo = field.FieldNumber;
  if (field.DataType == dtBlob) {
    if (value.IsNull && !update) {
      cursor.SetFieldValue(fieldNo, record, nullptr, true, 0);
    } else {
      WriteBlobValue(cursor, fieldNo, record, value, update);
    }
    return;
  }
  if (value.IsNull) {
    cursor.SetFieldValue(fieldNo, record, nullptr, true, 0);
    return;
  }
  const TOstrakFieldDesc& def = cursor.GetFieldDef(fieldNo);
  const int32_t toSize = def.PhysicalSize();
  const int32_t fromSize = std::max<int32_t>(0, value.DataSize);
  // A value of the column's own type and width (a bound parameter, mostly)
  // needs no conversion: its bytes go to the record as they are, as the
  // copy below would hand them on. Texts are cut and decimals scaled there.
  if (fromSize == toSize && toSize > 0 && value.DataType == field.DataType && !IsTextValue(value) &&
      field.DataType != dtBCD) {
    cursor.SetFieldValueByDef(def, record, static_cast<const char*>(std::as_const(value).Value), true, 0);
    return;
  }
  const size_t size = static_cast<size_t>(std::max(fromSize, toSize)) + 2;
  // A row assigns every column: most values fit on the stack. Only the
  // value's `size` bytes are used, zeroed as a fresh buffer would be.
  std::array<char, 256> small;
  std::vector<char> large;
  char* bytes = small.data();
  if (size > small.size()) {
    large.assign(size, 0);
    bytes = large.data();
  } else {
    std::memset(bytes, 0, size);
  }
  int32_t copied = fromSize;
  if (IsTextValue(value)) {
    size_t length = 0;
    const char* text = TerminatedText(value, length);
    const size_t limit = field.DataType == dtString ? field.Size : kMaxConvertedText;
    length = std::min(length, std::min(limit, size - 1));
    std::memcpy(bytes, text, length);
    copied = static_cast<int32_t>(length) + 1;
  } else {
    std::memcpy(bytes, static_cast<const char*>(std::as_const(value).Value), static_cast<size_t>(fromSize));
  }
  const bool textToText = IsTextValue(value) && field.DataType == dtString;
  const bool rescale =
      field.DataType == dtBCD && value.DataType == dtBCD && value.Scale != field.Scale;
  bool converted = true;
  if (rescale) {
    converted = RescaleDecimal(bytes, field.Scale);
  } else if (!textToText && value.DataType != field.DataType) {
    converted = ConvertDataValue(value.DataType, copied, value.Scale, bytes, field.Scale,
                                 toSize, field.DataType);
  }
  if (!converted) {
    RaiseExecutionError("Internal error: type mismatch between column " + field.ColumnName +
                        " and constant value " + ValueTextForError(value) +
                        (update ? " in UPDATE statement" : " in INSERT statement"));
  }
  // The definition found above: no second lookup per column.
  cursor.SetFieldValueByDef(def, record, bytes, true, 0);
}

void TOstrakQueryManager::AppendInsertRecord(TOstrakSourceTable& target) {
  TOstrakCursor& cursor = *target.Cursor;
  cursor.AppendRecord(target.RecordBuffer.data(), true, true, false, false, false);
  TOstrakSessionManager* session = cursor.Session();
  TOstrakDatabaseManager* database = GetDatabase();
  if (session != nullptr && database != nullptr)
    database->LastIdentity = static_cast<int32_t>(session->LastAutoIncValue);
}

void TOstrakQueryManager::FillInsertDefaults(TOstrakSourceTable& target) {
  target.Cursor->ClearRecordBuffer(target.RecordBuffer.data());
  target.Cursor->ApplyDefaultValues(target.RecordBuffer.data());
}

void TOstrakQueryManager::ExecuteInsertValues() {
  TOstrakSourceTable* target = FirstSourceTable();
  if (target == nullptr || target->Cursor == nullptr)
    RaiseExecutionError("Internal error: INSERT has no target");
  RowsAffected = 0;
  FillInsertDefaults(*target);
  const size_t count = std::min(UpdateFields.size(), UpdateValues.size());
  for (size_t i = 0; i < count; ++i) {
    TOstrakExprToken* value = UpdateValues[i]->Expression;
    if (value == nullptr) continue;
    EvaluateExpression(value, nullptr, LocaleID, TOstrakGetColumnValue{});
    AssignUpdateValue(*UpdateFields[i], *value, false, *target->Cursor,
                      target->RecordBuffer.data());
  }
  AppendInsertRecord(*target);
  RowsAffected = 1;
  Executed = true;
}

bool TOstrakQueryManager::ReportChangeProgress(uint32_t done, uint32_t total, uint16_t step,
                                               uint16_t& reported, bool final) {
  if (!final && total == 0) return true;
  const uint64_t percent = final ? 100 : static_cast<uint64_t>(done) * 100 / total;
  return PassProgress(static_cast<uint16_t>(std::min<uint64_t>(100, percent)), step, reported, final);
}

void TOstrakQueryManager::ExecuteInsertSelect() {
  TOstrakSourceTable* target = FirstSourceTable();
  if (target == nullptr || target->Cursor == nullptr || SubQueries.empty() ||
      SubQueries.front()->ResultCursor == nullptr) {
    RaiseExecutionError("Internal error: INSERT has no target or source");
  }
  TOstrakQueryManager& sourceQuery = *SubQueries.front();
  TOstrakCursor& source = *sourceQuery.ResultCursor;
  TChangeRun run(*this, *target);
  RowsAffected = 0;
  const uint32_t total = source.GetRecordCount();
  const uint16_t step = target->Cursor->GetProgressStep();
  uint16_t reported = 0;
  uint32_t visited = 0;
  std::vector<uint8_t> row(source.GetRecordSize(), 0);
  const size_t count = std::min(UpdateFields.size(), UpdateValues.size());
  source.SetToBegin();
  while (source.GetNextRecord(row.data()) == 0) {
    if (!ReportChangeProgress(++visited, total, step, reported, false)) return;
    if (row[0] != 0) continue;
    FillInsertDefaults(*target);
    for (size_t i = 0; i < count; ++i) {
      TOstrakExprToken* value = UpdateValues[i]->Expression;
      if (value == nullptr) continue;
      sourceQuery.EvaluateOnResultRow(value, row.data());
      AssignUpdateValue(*UpdateFields[i], *value, false, *target->Cursor,
                        target->RecordBuffer.data());
    }
    AppendInsertRecord(*target);
    run.RowWritten();
  }
  run.Finish();
  ReportChangeProgress(visited, total, step, reported, true);
  Executed = true;
}

// The WHERE passes, join ordering and the scan-expression plan section UPDATE
// and DELETE share with SELECT.
void TOstrakQueryManager::PrepareChangeWalk() {
  ApplyWhereConditions(true);
  if (HasJoins) OptimizeJoinOrder();
  ApplyWhereConditions(false);
  if (PlanWanted()) WriteExecutionSections();
}

void TOstrakQueryManager::UpdateCurrentRecord(TOstrakSourceTable& driver) {
  TOstrakCursor& cursor = *driver.Cursor;
  uint8_t* record = driver.RecordBuffer.data();
  const uint16_t read = cursor.GetCurRecord(record, true);
  if (read != 0) cursor.RaiseNamedByTable(read);
  try {
    const size_t count = std::min(UpdateFields.size(), UpdateValues.size());
    for (size_t i = 0; i < count; ++i) {
      if (UpdateValues[i]->Expression != nullptr) EvaluateOnSourceRow(UpdateValues[i]->Expression);
    }
    for (size_t i = 0; i < count; ++i) {
      TOstrakExprToken* value = UpdateValues[i]->Expression;
      if (value != nullptr) AssignUpdateValue(*UpdateFields[i], *value, true, cursor, record);
    }
    cursor.ModifyRecord(record, true, false, false);
  } catch (...) {
    Quietly([&] { cursor.CancelRecord(); });
    throw;
  }
  cursor.GetCurRecord(record, false);
}

void TOstrakQueryManager::ExecuteUpdate() {
  ExecuteChange(true);
}
void TOstrakQueryManager::ExecuteDelete() {
  ExecuteChange(false);
}

void TOstrakQueryManager::ExecuteChange(bool update) {
  TOstrakSourceTable* driver = FirstSourceTable();
  if (driver == nullptr || driver->Cursor == nullptr)
    RaiseExecutionError("Internal error: the statement has no table");
  PrepareChangeWalk();
  TChangeRun run(*this, *driver);
  run.MarkSources();
  RowsAffected = 0;
  TRowProgress progress;
  progress.Count = driver->Cursor->GetRecordCount();
  bool haveLast = false;
  uint32_t lastUpdated = 0;
  TOstrakScanScope scans;
  AddSourceScans(scans);
  bool candidate = FirstCandidate();
  while (candidate) {
    if (!ReportRowProgress(progress, false)) return;
    const bool skip =
        !ScanExpressionHolds() || !RemainderHolds() ||
        (update && !HasJoins && haveLast && driver->Cursor->GetPhysicalRecNo() == lastUpdated);
    if (skip) {
      ReleaseSourceBlobs();
      candidate = NextCandidate();
      continue;
    }
    if (update) {
      UpdateCurrentRecord(*driver);
      lastUpdated = driver->Cursor->GetPhysicalRecNo();
      haveLast = true;
      run.RowWritten();
      ReleaseSourceBlobs();
      candidate = NextCandidate();
    } else {
      driver->Cursor->DeleteRecord(driver->RecordBuffer.data(), false);
      run.RowWritten();
      ReleaseSourceBlobs();
      candidate = NextCandidateAfterDelete();
    }
  }
  run.Finish();
  ReportRowProgress(progress, true);
  Executed = true;
}

}  // namespace ostrak
