// Table and index statements: each a thin layer over a table operation of
// the statement's target cursor (named and closed by the preparation).
//
// Rules kept:
// - Every executor leaves the cursor as it found it: closed, and with the
//   statement's callbacks disconnected, on every path, errors included
//   (TOstrakTableStatementScope). The transfer field copies and the name list a
//   transfer made are freed on every path too.
// - "Exists" is the database's table-exists test on the statement's target;
//   IF [NOT] EXISTS turns only that case into a silent skip, every other
//   error of the operation passes on unchanged.
// - Rows affected stays 0 for the kinds that do not count rows.
// - File names of server sessions are confined by the database (the cursor's
//   transfers call it), so a remote user's EXPORT or IMPORT stays inside the
//   database's folder.
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/TableStatementScope.h"
#include "dbengine/storage/DatabaseManager.h"

namespace ostrak {

namespace {

constexpr uint16_t kTransferCapacity = 1024;

}  // namespace

TOstrakCursor& TOstrakQueryManager::TableStatementCursor() {
  if (ResultCursor == nullptr || ResultDatabase == nullptr)
    RaiseExecutionError("Internal error: the statement has no table");
  ResultCursor->Exclusive = true;
  ResultCursor->ReadOnly = false;
  return *ResultCursor;
}

bool TOstrakQueryManager::TargetTableExists() {
  return ResultDatabase->TableExists(ResultCursor->GetTableName(), false, false);
}

void TOstrakQueryManager::ExecuteTableStatement() {
  switch (StatementType) {
    case stCreateTable:
      ExecuteCreateTable();
      break;
    case stAlterTable:
      ExecuteAlterTable();
      break;
    case stEmptyTable:
      ExecuteEmptyTable();
      break;
    case stOptimizeTable:
      ExecuteOptimizeTable();
      break;
    case stExportTable:
      ExecuteExportTable();
      break;
    case stImportTable:
      ExecuteImportTable();
      break;
    case stVerifyTable:
      ExecuteVerifyTable();
      break;
    case stRepairTable:
      ExecuteRepairTable();
      break;
    case stUpgradeTable:
      ExecuteUpgradeTable();
      break;
    case stDropTable:
      ExecuteDropTable();
      break;
    case stRenameTable:
      ExecuteRenameTable();
      break;
    case stCreateIndex:
      ExecuteCreateIndex();
      break;
    case stDropIndex:
      ExecuteDropIndex();
      break;
    default:
      RaiseExecutionError("Internal error: unknown table statement");
  }
  Executed = true;
}

void TOstrakQueryManager::ExecuteCreateTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfNotExists && TargetTableExists()) return;
  const bool textSettings = StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven;
  const uint8_t secondary = IndexDefCount > 0 ? static_cast<uint8_t>(IndexDefCount - 1) : 0;
  std::vector<TOstrakIndexDesc> indexes = IndexDefs;
  indexes.resize(kIndexSlotCount);
  cursor.CreateTable(LocaleID, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description,
                     IndexPageSize, BlobBlockSize,
                     LastAutoInc < 0 ? 0u : static_cast<uint32_t>(LastAutoInc),
                     textSettings ? &StopWords : nullptr, SpaceChars, IncludeChars, false,
                     FieldDefs, secondary, std::move(indexes), false);
}

void TOstrakQueryManager::ExecuteEmptyTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  cursor.Open();
  RowsAffected = cursor.GetRecordCount();
  cursor.EmptyTable();
  cursor.Close();
}

void TOstrakQueryManager::ExecuteDropTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  cursor.DeleteTable();
}

void TOstrakQueryManager::ExecuteRenameTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  cursor.RenameTable(NewTableName);
}

void TOstrakQueryManager::ExecuteVerifyTable() {
  RunRepair(true);
}
void TOstrakQueryManager::ExecuteRepairTable() {
  RunRepair(false);
}

void TOstrakQueryManager::RunRepair(bool verifyOnly) {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  scope.Connect(Statement, true, true, false, false);
  cursor.RepairTable(verifyOnly, false, true, true, !verifyOnly && ForceIndexRebuild);
}

void TOstrakQueryManager::ExecuteUpgradeTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  scope.Connect(Statement, true, true, false, false);
  cursor.UpgradeTable(true, true);
}

// EXPORT and IMPORT.

namespace {

// Frees the transfer copies and the name list on every path.
class TTransferFieldsScope {
 public:
  explicit TTransferFieldsScope(TOstrakQueryManager& query) : query_(query) {}
  ~TTransferFieldsScope() { query_.FreeTransferFields(); }
  TTransferFieldsScope(const TTransferFieldsScope&) = delete;
  TTransferFieldsScope& operator=(const TTransferFieldsScope&) = delete;

 private:
  TOstrakQueryManager& query_;
};

}  // namespace

void TOstrakQueryManager::BuildTransferFields(TOstrakCursor& cursor) {
  TransferFields.clear();
  if (ExportColumns.empty()) {
    for (const auto& def : TableFieldDefs(cursor, false)) ExportColumns.push_back(def.Name());
    TransferNamesMade = true;
  }
  for (const auto& name : ExportColumns) TransferFields.push_back(cursor.GetFieldDefByName(name));
}

void TOstrakQueryManager::FreeTransferFields() {
  TransferFields.clear();
  if (TransferNamesMade) ExportColumns.clear();
  TransferNamesMade = false;
}

void TOstrakQueryManager::ExecuteExportTable() {
  RunTransfer(true);
}
void TOstrakQueryManager::ExecuteImportTable() {
  RunTransfer(false);
}

void TOstrakQueryManager::RunTransfer(bool exporting) {
  TOstrakCursor& cursor = TableStatementCursor();
  cursor.Exclusive = ExclusiveTable;
  TOstrakTableStatementScope scope(cursor);
  TTransferFieldsScope fields(*this);
  if (IfExists && !TargetTableExists()) return;
  cursor.Open();
  // With headers the import takes its columns from the file's first line.
  if (exporting || !WithHeaders) BuildTransferFields(cursor);
  std::vector<const TOstrakFieldDesc*> defs;
  for (const auto& def : TransferFields) defs.push_back(&def);
  const auto count = static_cast<uint16_t>(defs.size());
  scope.Connect(Statement, false, false, true, false);
  if (exporting) {
    RowsAffected = cursor.ExportTable(FileName, Delimiter, count, defs.data(), DateFormat,
                                      TimeFormat, DecimalChar, WithHeaders, true);
  } else {
    RowsAffected = cursor.ImportTable(FileName, Delimiter, count, defs.data(), kTransferCapacity,
                                      DateFormat, TimeFormat, DecimalChar, WithHeaders, true);
  }
  cursor.Close();
}

}  // namespace ostrak
