// TOstrakWorkTable: a database of the session opened for one operation that
// makes a table from another (alter, optimize, copy), and the second cursor
// on it, which makes the new table there.
//
// Rules kept: the cursor goes first, then the database's use; both go when
// the object ends, whatever happened.
#pragma once

#include <memory>
#include <string>

#include "dbengine/cursor/Cursor.h"

namespace ostrak {

class TOstrakSessionManager;

class TOstrakWorkTable {
 public:
  TOstrakWorkTable(TOstrakSessionManager* session, TOstrakDatabaseManager* database);
  ~TOstrakWorkTable();
  TOstrakWorkTable(const TOstrakWorkTable&) = delete;
  TOstrakWorkTable& operator=(const TOstrakWorkTable&) = delete;

  TOstrakDatabaseManager* Database() const { return database_; }
  // A table name free in the work database.
  std::string FreeTableName() const;
  // A new exclusive cursor on `tableName` there, shown in errors as
  // `displayName`.
  TOstrakCursor& NewCursor(const std::string& tableName, const std::string& displayName);

 private:
  TOstrakSessionManager* session_;
  TOstrakDatabaseManager* database_;
  std::unique_ptr<TOstrakCursor> cursor_;
};

}  // namespace ostrak
