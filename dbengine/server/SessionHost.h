// IOstrakSessionHost: what server sessions and their request handlers use of
// the server: the configuration's answers for one user, the log, the clocks
// and the engine. The server manager implements it; tests use a fake.
//
// Rules kept: user and database names compare without regard to case inside
// the configuration; every answer is for the user given, never for "any".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/server/ServerConfiguration.h"
#include "dbengine/server/ServerLogRecord.h"

namespace ostrak {

class TOstrakEngineManager;

class IOstrakSessionHost {
 public:
  virtual ~IOstrakSessionHost() = default;

  virtual TOstrakEngineManager& Engine() = 0;
  virtual std::string ServerName() = 0;
  virtual std::string ServerDescription() = 0;
  // The folder under which each engine session gets its own directory.
  virtual std::string TempDirectory() = 0;
  // A monotonic clock in ms (ages, delays) and the local date-time.
  virtual int64_t MonotonicNowMs() = 0;
  virtual double LocalNow() = 0;
  virtual double UtcNow() = 0;
  // Hands an entry to the host's log; never raises.
  virtual void LogEvent(const TOstrakLogEntry& entry) = 0;

  // Configuration.
  virtual bool IsAdministrator(const std::string& userName) = 0;
  virtual uint32_t GetDatabaseRights(const std::string& userName, const std::string& databaseName) = 0;
  // True with the full directory when the user may open the database.
  virtual bool GetDatabaseDirectory(const std::string& userName, const std::string& databaseName,
                                    std::string& directory) = 0;
  // Whether the database is configured at all.
  virtual bool DatabaseExists(const std::string& databaseName) = 0;
  // The rights of exactly that user's entry on the database.
  virtual bool GetDatabaseUser(const std::string& databaseName, const std::string& userName,
                               uint32_t& rights) = 0;
  virtual void GetDatabaseNamesForUser(const std::string& userName, std::vector<std::string>& list) = 0;
  virtual void GetProcedureNamesForUser(const std::string& userName, std::vector<std::string>& list) = 0;
  virtual bool CanExecuteProcedure(const std::string& userName, const std::string& procedureName) = 0;
  // Stores the password's hash and saves; false when the user is unknown.
  virtual bool SetUserPassword(const std::string& userName, const std::string& password) = 0;
  // A user's change of its own password is counted: false when the user has
  // changed it too often in the last minute (each change is a hash and a
  // synced rewrite of the configuration).
  virtual bool TakePasswordChange(const std::string& userName) = 0;
};

}  // namespace ostrak
