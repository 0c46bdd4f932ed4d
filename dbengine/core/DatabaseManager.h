// TOstrakDatabaseManager: one open database of a session. This unit holds
// what the session manager uses of it; the table, statement, cursor and lock
// file work joins it with the table managers.
//
// Rules kept:
// - Handle is the database's slot in its session's Databases (0 while not
//   registered); UseCount counts the session's openers of it.
// - Closing is set only while CloseAll runs, so a close that arrives meanwhile
//   leaves the database alone.
// - Directory ends with "/" for a local database, and is empty for "Memory"
//   without a directory and for remote databases.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/ObjectLists.h"

namespace ostrak {

class TOstrakSessionManager;

class TOstrakDatabaseManager : public TOstrakHandleObject {
 public:
  TOstrakDatabaseManager(TOstrakSessionManager* session, const std::string& name,
                         const std::string& directory);
  ~TOstrakDatabaseManager() override;
  TOstrakDatabaseManager(const TOstrakDatabaseManager&) = delete;
  TOstrakDatabaseManager& operator=(const TOstrakDatabaseManager&) = delete;

  TOstrakSessionManager* Session;
  uint16_t UseCount = 0;
  bool Closing = false;
  std::string Name;
  std::string Directory;
  // From the reply of the server's open request.
  uint32_t ServerHandle = 0;
  bool ReadOnly = false;
  bool KeepTablesOpen = false;

  void AddUse();
  // Not below 0.
  void ReleaseUse();
  // Ends the database's work and closes its statements, and with the flag its
  // cursors and tables too.
  virtual void CloseAll(bool includingCursorsAndTables);
  // The directory without its trailing delimiter for a local session that is
  // not a server session; the name otherwise.
  void GetDatabaseName(std::string& name);
};

}  // namespace ostrak
