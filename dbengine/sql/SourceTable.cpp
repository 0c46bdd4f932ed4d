// A statement's source table (see SourceTable.h).
#include "dbengine/sql/SourceTable.h"

#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

// The source owns its condition trees, joins and cursor, and frees them before the directory is
// closed. The database object is not deleted here, only handed back to its session, and that step
// is skipped when there is no database or session.
TOstrakSourceTable::~TOstrakSourceTable() {
  FreeExprTree(ResidualCondition);
  FreeExprTree(KeyCondition);
  Joins.clear();
  delete Cursor;
  Cursor = nullptr;
  if (Database != nullptr && Database->Session != nullptr) Database->Session->CloseDataDirectory(Database, false);
}

bool TOstrakSourceTable::CursorOpen() const { return Cursor != nullptr && Cursor->IsOpen(); }

// Works out TableName and DatabaseDirectory from a name with or without a path. An open cursor
// makes the call a no-op, so the names cannot drift from the table being read.
void TOstrakSourceTable::SetName(const std::string& name) {
  if (CursorOpen()) return;
  std::string normal;
  NormalizePathDelimiters(name, normal);
  if (normal == givenName_) return;
  givenName_ = normal;
  TOstrakSessionManager* session = Owner != nullptr ? Owner->GetSession() : nullptr;
  const bool server = session != nullptr && session->IsServerSession();
  if (ContainsPath(normal)) {
    // The delimiter stays with the directory: a normalised "sales/orders" cuts at 5, giving
    // "sales/" and "orders". Without a delimiter the directory is empty and the whole name is the
    // table's.
    const size_t cut = normal.find_last_of("/:");
    const std::string directory = cut == std::string::npos ? std::string() : normal.substr(0, cut + 1);
    TableName = WithoutTableExtension(cut == std::string::npos ? normal : normal.substr(cut + 1));
    if (server) {
      TrimPathDelimiters(directory, DatabaseDirectory);
    } else if (IsMemoryDatabaseName(directory)) {
      DatabaseDirectory = "Memory";
    } else {
      RemoveTrailingPathDelimiters(directory, DatabaseDirectory);
    }
  } else {
    TableName = WithoutTableExtension(normal);
    TOstrakDatabaseManager* database = Owner != nullptr ? Owner->GetDatabase() : nullptr;
    if (database == nullptr) {
      DatabaseDirectory.clear();
    } else if (server) {
      // A server session identifies the database by its name here, where a local one uses its
      // directory.
      DatabaseDirectory = database->Name;
    } else if (database->IsMemoryDatabase()) {
      DatabaseDirectory = "Memory";
    } else {
      RemoveTrailingPathDelimiters(database->Directory, DatabaseDirectory);
    }
  }
  // Only an empty correlation name takes the table name, so one set earlier, whether given or
  // defaulted, outlives a later SetName.
  if (CorrelationName.empty()) CorrelationName = TableName;
}

void TOstrakSourceTable::SetCorrelationName(const std::string& name) {
  if (!CursorOpen()) CorrelationName = name;
}

// Gives 0 while the cursor is missing or closed.
uint16_t TOstrakSourceTable::GetFieldNumber(const std::string& name) const {
  return CursorOpen() ? Cursor->GetTableFieldNumber(name) : 0;
}

// Positions count from 1. On false, both outputs are left untouched.
bool TOstrakSourceTable::GetFirstField(uint16_t& number, std::string& name) const {
  if (!CursorOpen()) return false;
  const TOstrakFieldDesc* def = Cursor->GetTableFieldDefByPosition(1);
  if (def == nullptr) return false;
  number = def->Number();
  name = def->Name();
  return true;
}

// Null when there is no cursor or it does not implement the interface, so callers test the result
// before use.
IOstrakExprSource* TOstrakSourceTable::CursorSource() const { return dynamic_cast<IOstrakExprSource*>(Cursor); }

// The cursor's own name wins, even when it is closed; TableName serves until the cursor has one.
std::string TOstrakSourceTable::GetTableName() const {
  return Cursor != nullptr && !Cursor->GetTableName().empty() ? Cursor->GetTableName() : TableName;
}

bool TOstrakSourceTable::TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                                    const char* value, int32_t wordsLength, const char* words) {
  IOstrakExprSource* source = CursorSource();
  return source != nullptr && source->TextSearch(fieldNumber, columnName, valueLength, value, wordsLength, words);
}

// Without an expression source the count is 0, matching the false that TextSearch gives.
int32_t TOstrakSourceTable::TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                                       const char* value, int32_t wordsLength, const char* words) {
  IOstrakExprSource* source = CursorSource();
  return source != nullptr ? source->TextOccurs(fieldNumber, columnName, valueLength, value, wordsLength, words)
                           : 0;
}

uint32_t TOstrakSourceTable::GetLastAutoIncValue() { return Cursor != nullptr ? Cursor->GetLastAutoIncValue() : 0; }

}  // namespace ostrak
