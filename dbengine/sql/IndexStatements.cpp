// CREATE INDEX, DROP INDEX, OPTIMIZE TABLE and ALTER TABLE over the cursor's
// index and restructuring operations (the other table statements are in
// TableStatements.cpp, which this file shares its rules with).
//
// Rules kept:
// - CREATE INDEX looks for the name with the table opened shared, and
//   reopens it exclusive only to build the index.
// - DROP INDEX IF EXISTS of "PRIMARY" on the default primary index (on
//   RecordID), or of a name no index has, does nothing.
// - OPTIMIZE reports the records written: the cursor counts from 1.
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/TableStatementScope.h"

namespace ostrak {

void TOstrakQueryManager::ExecuteCreateIndex() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IndexDefCount == 0 || IndexDefs.empty())
    RaiseExecutionError("Internal error: CREATE INDEX has no index");
  const TOstrakIndexDesc& index = IndexDefs[IndexDefCount - 1];
  cursor.Exclusive = false;
  cursor.Open();
  if (IfNotExists && cursor.FindIndexByName(index.Name())) return;
  cursor.Close();
  cursor.Exclusive = true;
  cursor.Open();
  scope.Connect(Statement, false, false, true, true);
  cursor.AddSecondaryIndex(index, false, true, true);
  cursor.Close();
}

void TOstrakQueryManager::ExecuteDropIndex() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  cursor.Open();
  if (CompareTextIgnoreCase(IndexName, "PRIMARY") == 0) {
    if (IfExists && cursor.IsDefaultPrimaryIndex()) return;
    cursor.DeleteIndex("");
  } else {
    if (IfExists && !cursor.FindIndexByName(IndexName)) return;
    cursor.DeleteIndex(IndexName);
  }
  cursor.Close();
}

void TOstrakQueryManager::ExecuteOptimizeTable() {
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  scope.Connect(Statement, false, false, true, false);
  const uint32_t counted = cursor.OptimizeTable(IndexName, NoBackup, true);
  RowsAffected = counted > 0 ? counted - 1 : 0;
}

void TOstrakQueryManager::ExecuteAlterTable() {
  if (!OptionsChanged) return;
  TOstrakCursor& cursor = TableStatementCursor();
  TOstrakTableStatementScope scope(cursor);
  if (IfExists && !TargetTableExists()) return;
  scope.Connect(Statement, false, false, true, true);
  const bool textSettings = StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven;
  const uint8_t secondary = IndexDefCount > 0 ? static_cast<uint8_t>(IndexDefCount - 1) : 0;
  std::vector<TOstrakIndexDesc> indexes = IndexDefs;
  indexes.resize(kIndexSlotCount);
  cursor.AlterTable(LocaleID, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description,
                    IndexPageSize, BlobBlockSize, LastAutoInc, textSettings ? &StopWords : nullptr,
                    textSettings ? SpaceChars : TOstrakCharSet{},
                    textSettings ? IncludeChars : TOstrakCharSet{}, NoBackup, true, true, FieldDefs,
                    secondary, std::move(indexes));
}

}  // namespace ostrak
