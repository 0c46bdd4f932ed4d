// TOstrakWorkTable: see the header for the rules kept.
#include "dbengine/cursor/maintenance/WorkTable.h"

#include "dbengine/core/EngineManager.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

// Carries one database and at most one cursor on it through an operation, and hands the database
// back to the session on destruction.
TOstrakWorkTable::TOstrakWorkTable(TOstrakSessionManager* session, TOstrakDatabaseManager* database)
    : session_(session), database_(database) {}

TOstrakWorkTable::~TOstrakWorkTable() {
  cursor_.reset();
  if (database_ != nullptr) Quietly([&] { session_->CloseDataDirectory(database_, false); });
}

std::string TOstrakWorkTable::FreeTableName() const {
  std::string name;
  RemoveFileExt(database_->MakeTempTableName(), database_->GetEngine().TableDataTempExtension, name);
  return name;
}

TOstrakCursor& TOstrakWorkTable::NewCursor(const std::string& tableName, const std::string& displayName) {
  // The new cursor is created before the earlier one is destroyed; references returned by previous
  // calls are invalid afterwards.
  cursor_.reset(TOstrakCursor::Create(database_, false));
  cursor_->SetTableName(tableName);
  cursor_->SetDisplayName(displayName);
  cursor_->Exclusive = true;
  return *cursor_;
}

}  // namespace ostrak
