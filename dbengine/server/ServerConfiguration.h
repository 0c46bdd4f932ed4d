// TOstrakServerConfiguration: the database server's persistent configuration
// (allowed and blocked client addresses, limits and time-outs, users,
// databases with their users' rights, procedures, scheduled events) and the
// encrypted file it lives in.
//
// Rules kept:
// - Every operation runs under the one re-entrant lock; a password is hashed
//   or checked outside it (a login only copies the stored hash under it),
//   and at most kConcurrentPasswordHashes hashes run at once, the others
//   waiting their turn. An unknown user's check costs one hash as a known
//   user's does.
// - An operation that changes anything sets Modified and saves before it
//   returns, after leaving the lock: the image is built under the lock, the
//   file written under the save lock alone, newer images never overwritten
//   by older ones. A failed save is logged, keeps the change in memory and
//   leaves Modified set. Lock order: the configuration's lock, then the save
//   lock; never the other way.
// - Names of users, databases, procedures and events, and the user entries
//   of databases and procedures, are unique without regard to letter case;
//   every list is walked in that sorted order.
// - Passwords are kept as salted hashes; a clear password read from an older
//   file is accepted and replaced by its hash at load.
// - The six limits below are atomics, read without the lock.
// - A file that exists but cannot be read fails the load: the configuration
//   stays empty and is never saved, so the file on disk is left as it is.
//   Only a missing file gives the defaults.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/os/OsLocale.h"
#include "dbengine/server/PasswordHash.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"

namespace ostrak {

class TOstrakEngineManager;
class TOstrakPassword;
class TOstrakConfigBody;

// The format version written into every configuration file.
inline constexpr int64_t ServerConfigVersion = 44600;
// The server log's category of configuration file entries and its event
// types.
inline constexpr uint8_t ConfigLogCategory = 14;
inline constexpr uint8_t ConfigLogInformation = 0;
inline constexpr uint8_t ConfigLogError = 2;

// Bits 0..10: every right on a database (2047).
uint32_t AllDatabaseRights();

// The server's log routine as the configuration uses it.
using TOstrakConfigLogEvent =
    std::function<void(uint8_t eventType, uint8_t category, const std::string& message)>;

struct TOstrakTextLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return CompareTextIgnoreCase(a, b) < 0;
  }
};
template <class T>
using TOstrakConfigList = std::map<std::string, std::unique_ptr<T>, TOstrakTextLess>;

class TOstrakConfigUser : public TOstrakBaseObject {
 public:
  std::string FullName;
  std::string Password;  // a hash (or a clear entry of an older file until loaded)
  std::string Description;
  bool IsAdministrator = false;
  uint16_t MaxConnections = 100;
  uint16_t Connections = 0;  // run time only

  void LoadFromBody(TOstrakConfigBody& body, int64_t version);
  void LoadOldLayout(TOstrakConfigBody& body);
  void SaveToBody(TOstrakConfigBody& body) const;
};

// One user entry (a user name or a pattern with "*") of a database or a
// procedure and its rights.
class TOstrakConfigRightsEntry : public TOstrakBaseObject {
 public:
  uint32_t Rights = 0;
};
using TOstrakConfigDatabaseUser = TOstrakConfigRightsEntry;
using TOstrakConfigProcedureUser = TOstrakConfigRightsEntry;

// What databases and procedures share: a description and the rights of
// their user entries.
class TOstrakConfigRightsItem : public TOstrakBaseObject {
 public:
  std::string Description;
  TOstrakConfigList<TOstrakConfigRightsEntry> Users;

  // The rights of the first entry, in sorted order, whose name matches the
  // user name as a pattern; 0 when none does.
  uint32_t GetUserRights(const std::string& userName) const;
  // Exact entries (letter case ignored), never patterns.
  bool AddUser(const std::string& entry, uint32_t rights);
  bool ModifyUser(const std::string& entry, uint32_t rights);
  bool DeleteUser(const std::string& entry);
  bool GetUser(const std::string& entry, uint32_t& rights) const;
  void GetUserNames(std::vector<std::string>& list) const;

 protected:
  void LoadUsers(TOstrakConfigBody& body);
  void SaveUsers(TOstrakConfigBody& body) const;
};

class TOstrakConfigDatabase : public TOstrakConfigRightsItem {
 public:
  std::string Directory;  // as given, with "\" for every "/"

  void LoadFromBody(TOstrakConfigBody& body, int64_t version);
  void LoadOldLayout(TOstrakConfigBody& body);
  void SaveToBody(TOstrakConfigBody& body) const;
};

class TOstrakConfigProcedure : public TOstrakConfigRightsItem {
 public:
  void LoadFromBody(TOstrakConfigBody& body, int64_t version);
  void SaveToBody(TOstrakConfigBody& body) const;
};

// When an event may run; the scheduled-event machinery reads it.
struct TOstrakConfigEventSchedule {
  uint8_t RunKind = 0;  // 0 once, 1 hourly, 2 daily, 3 weekly, 4 monthly, 5 every N minutes
  double StartDate = 0;
  double EndDate = 0;
  double StartTime = 0;
  double EndTime = 0;
  uint16_t Interval = 0;
  std::array<uint8_t, 7> Weekdays{};  // Sunday first
  uint8_t MonthDay = 0;
  uint8_t MonthWeekday = 0;
  std::array<uint8_t, 12> Months{};  // January first
};

class TOstrakConfigEvent : public TOstrakBaseObject {
 public:
  std::string Description;
  TOstrakConfigEventSchedule Schedule;
  double LastRun = 0;
  bool Running = false;   // run time only
  double RunStarted = 0;  // run time only

  void LoadFromBody(TOstrakConfigBody& body);
  void SaveToBody(TOstrakConfigBody& body) const;
};

// The settings an administrator reads and changes as one.
struct TOstrakConfigServerSettings {
  bool RejectNewLogins = false;
  uint16_t MaxConnections = 100;
  uint16_t ConnectionTimeout = 300;
  uint16_t DeadSessionCheckInterval = 30;
  uint16_t DeadSessionExpiry = 43200;
  uint16_t MaxDeadSessions = 64;
  std::string TempDirectory;
  std::vector<std::string> AllowedAddresses;
  std::vector<std::string> BlockedAddresses;
};

class TOstrakServerConfiguration : public TOstrakBaseObject {
 public:
  // `engine` gives the cipher, the compression and the file services; `log`
  // is the server's log routine; `defaultAdminPassword` is the password of
  // the default administrator (the engine's setting, never logged).
  TOstrakServerConfiguration(TOstrakEngineManager& engine, TOstrakConfigLogEvent log,
                             std::string defaultAdminPassword);
  ~TOstrakServerConfiguration() override;
  TOstrakServerConfiguration(const TOstrakServerConfiguration&) = delete;
  TOstrakServerConfiguration& operator=(const TOstrakServerConfiguration&) = delete;

  // Read by connection threads and the server manager without the lock.
  std::atomic<bool> RejectNewLogins{false};
  std::atomic<uint16_t> MaxConnections{100};
  std::atomic<uint16_t> ConnectionTimeout{300};
  std::atomic<uint16_t> DeadSessionCheckInterval{30};
  std::atomic<uint16_t> DeadSessionExpiry{43200};
  std::atomic<uint16_t> MaxDeadSessions{64};

  // The clock of event runs: local time as a day-fraction date-time, the
  // time the event check compares run starts with; tests replace it.
  std::function<double()> Now;

  // The file and its password.
  void SetConfigFileName(const std::string& fileName);
  std::string GetConfigFileName();
  // The previous version's file: ".scf" replaced by ".scb", or ".scb"
  // appended to any other name.
  std::string GetBackupFileName();
  // Changes the password (and the key of the file) when it differs from the
  // current one ignoring letter case.
  void SetConfigPassword(const std::string& password);

  // Life cycle. Load: true with the file's configuration, or with the
  // defaults when there is no file; false (logged) when the file exists but
  // cannot be read, leaving the configuration empty and unsaveable.
  bool LoadServerConfiguration();
  // Writes the file when Modified: the new version is written whole beside
  // it and swapped in, the previous one kept as ".scb" (a second name of the
  // same file where the file system allows, else a copy), so a failure at
  // any point leaves a loadable file. One data sync and one folder sync.
  // Never raises.
  void SaveServerConfiguration();
  void SetDefaultServerConfiguration();
  // Creates TempDirectory (0700) and its missing parents; an empty text uses
  // the system's temporary folder. False when it cannot be made.
  bool EnsureTempDirectory();
  bool IsModified();
  // Fills the configuration from a whole file image as LoadServerConfiguration
  // does (the same checks, no log, no defaults, no conversion).
  bool LoadFromImage(const std::vector<uint8_t>& image);
  // The file image of the current configuration.
  std::vector<uint8_t> SaveToImage();

  // The most password hashes that ran at once so far.
  uint32_t PeakConcurrentHashes() { return hashGate_.Peak(); }
  uint64_t PasswordHashesRun() { return hashGate_.Served(); }

  // The default administrator still has the built-in password.
  bool UsesBuiltInAdminPassword();

  // Access checks.
  bool IsAddressAllowed(const std::string& address);
  bool CheckUserPassword(const std::string& userName, const std::string& password);
  // A connection's login: its hash waits for the gate in `turn`; NoTurn when
  // the wait ended first (nothing was checked).
  enum class TLoginCheck { Matches, Refused, NoTurn };
  TLoginCheck CheckLoginPassword(const std::string& userName, const std::string& password,
                                 const TOstrakPasswordHashGate::TTurn& turn);
  bool IsAdministrator(const std::string& userName);
  bool AddUserConnection(const std::string& userName);
  void RemoveUserConnection(const std::string& userName);
  uint32_t GetDatabaseRights(const std::string& userName, const std::string& databaseName);
  bool GetDatabaseDirectory(const std::string& userName, const std::string& databaseName,
                            std::string& directory);
  bool CanExecuteProcedure(const std::string& userName, const std::string& procedureName);

  // Name lists: append in sorted order.
  void GetUserNames(std::vector<std::string>& list);
  void GetDatabaseNames(std::vector<std::string>& list);
  void GetDatabaseNamesForUser(const std::string& userName, bool visibleOnly, std::vector<std::string>& list);
  void GetProcedureNamesForUser(const std::string& userName, bool visibleOnly, std::vector<std::string>& list);
  bool GetDatabaseUserNames(const std::string& databaseName, std::vector<std::string>& list);
  bool GetProcedureUserNames(const std::string& procedureName, std::vector<std::string>& list);
  void GetEventNames(std::vector<std::string>& list);

  // Users. The password given is stored as its hash (a password holding a
  // zero byte cannot be hashed and raises); ModifyUser with an empty
  // password keeps the stored hash, so an empty password is set only by
  // AddUser. GetUser hands out the stored hash (never past the server).
  bool AddUser(const std::string& name, const std::string& password, const std::string& description,
               bool administrator, uint16_t maxConnections);
  bool ModifyUser(const std::string& name, const std::string& password, const std::string& description,
                  bool administrator, uint16_t maxConnections);
  bool SetUserPassword(const std::string& name, const std::string& password);
  bool DeleteUser(const std::string& name);
  bool GetUser(const std::string& name, std::string& password, uint16_t& maxConnections, bool& administrator,
               std::string& description);

  // Databases. `directoryFailed` is set when a missing directory could not
  // be created.
  bool AddDatabase(const std::string& name, const std::string& description, const std::string& directory,
                   bool& directoryFailed);
  bool ModifyDatabase(const std::string& name, const std::string& description, const std::string& directory,
                      bool& directoryFailed);
  bool DeleteDatabase(const std::string& name);
  bool GetDatabase(const std::string& name, std::string& description, std::string& directory);
  bool AddDatabaseUser(const std::string& databaseName, const std::string& entry, uint32_t rights);
  bool ModifyDatabaseUser(const std::string& databaseName, const std::string& entry, uint32_t rights);
  bool DeleteDatabaseUser(const std::string& databaseName, const std::string& entry);
  bool GetDatabaseUser(const std::string& databaseName, const std::string& entry, uint32_t& rights);

  // Procedures.
  bool AddProcedure(const std::string& name, const std::string& description);
  bool ModifyProcedure(const std::string& name, const std::string& description);
  bool DeleteProcedure(const std::string& name);
  bool GetProcedure(const std::string& name, std::string& description);
  bool AddProcedureUser(const std::string& procedureName, const std::string& entry, uint32_t rights);
  bool ModifyProcedureUser(const std::string& procedureName, const std::string& entry, uint32_t rights);
  bool DeleteProcedureUser(const std::string& procedureName, const std::string& entry);
  bool GetProcedureUser(const std::string& procedureName, const std::string& entry, uint32_t& rights);

  // Events.
  bool AddEvent(const std::string& name, const std::string& description, const TOstrakConfigEventSchedule& schedule);
  bool ModifyEvent(const std::string& name, const std::string& description,
                   const TOstrakConfigEventSchedule& schedule);
  bool DeleteEvent(const std::string& name);
  bool GetEvent(const std::string& name, std::string& description, TOstrakConfigEventSchedule& schedule,
                double& lastRun, bool& running);
  bool SetEventRunning(const std::string& name, bool running);
  bool SetEventCompleted(const std::string& name);

  // Server settings.
  void GetServerSettings(TOstrakConfigServerSettings& settings);
  void ModifyServerSettings(const TOstrakConfigServerSettings& settings);

  // Test seam: called with a step name while a save runs ("written" once the
  // new version's private file is complete).
  std::function<void(const std::string& step)> OnSaveStep;

 private:
  // Everything the file holds but the six atomic limits.
  struct Contents {
    TOstrakConfigServerSettings Settings;
    TOstrakConfigList<TOstrakConfigUser> Users;
    TOstrakConfigList<TOstrakConfigDatabase> Databases;
    TOstrakConfigList<TOstrakConfigProcedure> Procedures;
    TOstrakConfigList<TOstrakConfigEvent> Events;
  };

  // Holds the lock for a changing operation and, once it is left, saves
  // what the operation changed.
  class TChange {
   public:
    explicit TChange(TOstrakServerConfiguration& owner);
    ~TChange();
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;

   private:
    TOstrakServerConfiguration& owner_;
  };

  // Marks the contents changed (under the lock); TChange saves.
  void Changed();
  // Changed() when `changed`; answers `changed`.
  bool SaveIf(bool changed);
  // The stored form of a new password, hashed in turn with the other hashes.
  std::string HashForStorage(const std::string& password);
  void StoreLimits(const TOstrakConfigServerSettings& settings);
  void ReadLimits(TOstrakConfigServerSettings& settings) const;
  TOstrakConfigUser* FindUser(const std::string& name);
  bool IsAdministratorLocked(const std::string& userName);
  bool PrepareDirectory(const std::string& directory, bool& directoryFailed);
  bool HashClearPasswords();

  // The file (ServerConfigFile.cpp).
  bool ReadImage(const std::vector<uint8_t>& image, Contents& into);
  void ReadBody(TOstrakConfigBody& body, int64_t version, Contents& into);
  void ReadOldLayout(TOstrakConfigBody& body, Contents& into);
  void WriteBody(TOstrakConfigBody& body);
  std::vector<uint8_t> BuildImage();
  bool ReadFile(std::vector<uint8_t>& image);
  void WriteFile(const std::vector<uint8_t>& image, const std::string& fileName, const std::string& backupName);
  void Adopt(Contents& contents);
  void Log(uint8_t eventType, const std::string& message);

  TOstrakEngineManager& engine_;
  TOstrakConfigLogEvent log_;
  std::string defaultAdminPassword_;
  TOstrakCriticalSection lock_;
  std::unique_ptr<TOstrakPassword> configPassword_;
  std::string fileName_;
  Contents contents_;
  bool modified_ = false;
  bool unreadable_ = false;  // the last load failed: never save over that file
  uint64_t generation_ = 0;  // counts the changes (under the lock)
  std::mutex saveLock_;      // one file write at a time
  uint64_t writtenGeneration_ = 0;  // the newest change on disk (under saveLock_)
  TOstrakPasswordHashGate hashGate_{kConcurrentPasswordHashes};
  std::once_flag decoyMade_;
  std::string decoyHash_;  // what an unknown user's password is checked against
};

}  // namespace ostrak
