// TOstrakDatabaseManager: one open database of a session: a folder of tables,
// the in-memory database "Memory", or a database on a server. It holds the
// lock file and its lock manager, the registry of open tables (one table
// manager per table, shared by the database's cursors), the database's cursors
// and SQL statements, its transaction and the callbacks of backup and restore.
//
// Rules kept:
// - Handle is the database's slot in its session's Databases (0 while not
//   registered); UseCount counts the session's openers of it.
// - Closing is set only while CloseAll runs, so a close that arrives meanwhile
//   leaves the database alone. Clearing is set while a list is emptied, so
//   objects that unregister while being freed leave the list alone.
// - Directory ends with "/" for a local database, and is empty for "Memory"
//   without a directory and for remote databases.
// - Tables is sorted by table name without its data-file extension, trimmed
//   and compared without regard to case. Table names are one path component.
// - A failed open or create leaves the registry as it was. Create, delete and
//   rename first close the files that KeepTablesOpen alone holds.
// - Transaction bytes of a table list are taken in ascending slot order; a
//   whole-database transaction takes all of them in one range.
// - The last few tables SQL statements closed as their sources stay idle
//   (unregistered, their files parked: no lock or share lock held, see
//   TOstrakTableManager::ParkFiles) for the next open of each, which takes
//   it again only when ResumeFiles finds it unchanged; any other table
//   operation of this database but an open lets them all go first.
// - A commit is all or nothing over its tables: each table writes under its
//   journal, and with two or more a master journal names them all; its
//   removal commits them together. A commit that fails puts every table
//   back. Only when a table cannot be put back (its journal stays for the
//   next opener) is the failure reported twice: by the commit, and again by
//   the rollback after its clean-up.
// - Backup and restore never leave a partial file under a final name: both
//   write temporaries in the target folder and swap them in only when whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/LockWait.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/TableManager.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakSessionManager;
class TOstrakEngineManager;

// A method reference (code and data) the database stores but never calls.
struct TOstrakMethodRef {
  void* Code = nullptr;
  void* Data = nullptr;
};

// What the database needs of a cursor (the cursor subsystem implements it).
// A cursor is a handle object, so this interface is its one root.
class TOstrakDatabaseCursor : public TOstrakHandleObject {
 public:
  virtual uint32_t GetRemoteHandle() const = 0;
  virtual void Cleanup() = 0;
  // Stepped progress, log, progress, data lost.
  virtual void SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                            const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost) = 0;
  virtual void SetFilterCallbacks(const TOstrakMethodRef& filter) = 0;
};

// What the database needs of an SQL statement. A statement is a handle
// object (its 32-bit handle through this one base).
class TOstrakDatabaseStatement : public TOstrakHandleObject {
 public:
  virtual void FreeStatement() = 0;
  // In this order: query progress, progress, stepped progress, data lost,
  // log. A handler whose Code is set is called as a plain function taking
  // Data first (the forms are in dbengine/sql/StatementManager.h).
  virtual void SetCallbacks(const TOstrakMethodRef callbacks[5]) = 0;
};

class TOstrakDatabaseManager : public TOstrakHandleObject, public TOstrakLockFileOwner {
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
  // A server session's user rights on this database (bits 0 to 10), looked
  // up through the session's rights callback when a statement opens it.
  uint32_t Rights = 0;
  bool KeepTablesOpen = false;
  std::unique_ptr<TOstrakDatabaseLockManager> LockManager;  // local databases
  bool Clearing = false;
  TOstrakObjectList Tables{true};              // of TOstrakTableManager
  TOstrakObjectList TransactionTables{false};  // of TOstrakTableManager
  TOstrakObjectList Cursors{true};             // of TOstrakDatabaseCursor
  TOstrakObjectList Statements{true};          // of TOstrakDatabaseStatement
  bool TransactionActive = false;
  // The last identity value a statement generated (0 at open).
  int32_t LastIdentity = 0;
  bool TransactionOverList = false;
  std::function<void(const std::string& step, uint16_t percent)> OnProgress;
  std::function<void(const std::string& message)> OnLog;
  // Time and pauses of every lock wait of this database; tests replace it.
  TOstrakLockClock* LockClock = &DefaultLockClock();
  // The component that wraps this database (not owned), and a wrapper that a
  // handler bridge made for it: owned, freed first when the database goes.
  TOstrakBaseObject* Component = nullptr;
  std::unique_ptr<TOstrakBaseObject> OwnedComponent;

  void AddUse();
  // Not below 0.
  void ReleaseUse();
  void IncUseCount() { AddUse(); }
  void DecUseCount() { ReleaseUse(); }
  // Rolls back a local transaction and frees the statements' resources; with
  // the flag the cursors are cleaned up too.
  virtual void CloseAll(bool includingCursorsAndTables);
  // The directory without its trailing delimiter for a local session that is
  // not a server session; the name otherwise.
  void GetDatabaseName(std::string& name);
  void SetLockClock(TOstrakLockClock* clock);

  // TOstrakLockFileOwner.
  TOstrakEngineManager& GetEngine() override;
  std::string GetDatabaseName() override;
  std::string GetDirectory() override { return Directory; }
  bool IsMemoryDatabase() override;
  void GetTableNames(std::vector<std::string>& list) override;
  void BeforeLockWait() override;

  bool IsRemote() const;

  // Cursors and statements.
  void AddCursor(TOstrakDatabaseCursor* cursor);
  void RemoveCursor(TOstrakDatabaseCursor* cursor);
  TOstrakDatabaseCursor* FindCursor(uint32_t remoteHandle);
  void SetCursorCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                          const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost,
                          const TOstrakMethodRef& filter);
  void AddStatement(TOstrakDatabaseStatement* statement);
  void RemoveStatement(TOstrakDatabaseStatement* statement);
  void SetStatementCallbacks(const TOstrakMethodRef callbacks[5]);

  // Tables.
  TOstrakTableManager* OpenTable(const std::string& tableName, const std::string& displayName,
                                 bool exclusive, bool temporary, bool resultSet, bool sqlSource,
                                 bool uncounted, bool validate);
  void CloseTable(TOstrakTableManager* table, bool discard, bool resultSet, bool sqlSource,
                  bool uncounted);
  TOstrakTableManager* CreateTable(const std::string& tableName, bool temporary,
                                   const TOstrakTableManager::TCreateParams& params);
  void DeleteTable(const std::string& tableName);
  void RenameTable(const std::string& tableName, TOstrakDatabaseManager* target,
                   const std::string& newName, bool backupNames);
  // The names a table swap keeps the old files under: the backup
  // extensions (optimize, alter) or the upgrade extensions.
  enum class TKeptFiles : uint8_t { Backup, Upgrade };
  // Puts the closed table `newName` of `source` (same kind: disk or memory)
  // in the place of the closed table `tableName` (TableSwap.cpp); the old
  // files stay under the `kept` extensions when `keepBackup` (backups not
  // in memory; upgraded tables' old files in memory too).
  void ReplaceTableFiles(const std::string& tableName, TOstrakDatabaseManager* source,
                         const std::string& newName, bool keepBackup,
                         TKeptFiles kept = TKeptFiles::Backup);
  bool TableExists(const std::string& tableName, bool registeredOnly, bool temporary);
  // Statement results let go open and empty, each under the shape it was
  // created with (its definitions and creation values, as the statement
  // layer writes them), for the next result of the same shape in this
  // database: at most kMaxKeptResults, the oldest going first. They stay
  // registered (their cursor and table), so KeptResultCount tells how many
  // of Cursors and Tables they are. KeepResult owns `cursor` from then on;
  // TakeResult hands one back to its caller, who owns it again. One is
  // kept: a result of another shape lets it go first (DropKeptResults), so
  // that its files, spares again, serve the new one and the session's
  // folder holds no more files than without it.
  void KeepResult(TOstrakDatabaseCursor* cursor, std::string shape);
  TOstrakDatabaseCursor* TakeResult(const std::string& shape);
  size_t KeptResultCount() const { return keptResults_.size(); }
  void DropKeptResults();
  std::string MakeTempTableName();
  void CloseUnusedTables();
  TOstrakTableManager* FindTable(const std::string& tableName);

  // Transactions.
  void StartTransaction(bool localOnly, const std::vector<std::string>& tableNames);
  void Commit(bool forceOSFlush, bool end, bool localOnly);
  void Rollback(bool localOnly);
  void CommitActiveTransaction();

  // Backup and restore.
  bool Backup(const std::string& fileName, const std::string& description, uint8_t compressionLevel,
              const std::vector<std::string>& tableNames, bool progress, bool log);
  bool GetBackupInfo(const std::string& fileName, std::string& description, double& backupTime,
                     std::vector<std::string>& tableNames);
  bool Restore(const std::string& fileName, const std::vector<std::string>& tableNames,
               bool progress, bool log);

  // The one rule for file names a server session gives (nothing for local
  // sessions, whose names are used as given): a relative name without ".."
  // resolved in this database's folder, whose folder stays inside it, naming
  // no symbolic link, no other kind of file than a regular one, and none of
  // the engine's own files nor the server's configuration. Backup files of
  // "Memory" resolve in the session's private directory instead. Returns the
  // name to open; raises 11013 otherwise.
  enum class TServerFileUse : uint8_t { Backup, Transfer };
  std::string ConfineServerFileName(const std::string& fileName, TServerFileUse use);
  void DoProgress(const std::string& fileName, uint16_t percent);
  void DoLogMessage(const std::string& message);

  // The error of a commit that failed after other tables were written; the
  // rollback raises it after its clean-up.
  uint16_t PartialCommitError = 0;
  std::string PartialCommitTable;

 private:
  // GetBackupInfo of a name already confined.
  bool ReadBackupInfo(const std::string& fileName, std::string& description, double& backupTime,
                      std::vector<std::string>& tableNames);
  // The journalled writes of a commit over `tables` (their regions held).
  void CommitWrites(const std::vector<TOstrakTableManager*>& tables, bool forceOSFlush);
  // Registry key of a table name: no directory, no data-file extension,
  // trimmed; raises 11013 for a name that is not one path component.
  std::string TableKey(const std::string& tableName, bool temporary);
  int32_t FindIndex(const std::string& key, bool& found);
  void Insert(TOstrakTableManager* table);
  void CloseKeptOpenFiles(TOstrakTableManager* table);
  // A journal left beside a table that is about to be renamed is undone
  // first: it would not follow the files.
  void UndoLeftJournal(const std::string& tableName);
  void RemoveTable(TOstrakTableManager* table);
  // The idle table of `tableName` as this open may take it (registered
  // again), or nothing: an idle table of that name that it may not take goes.
  TOstrakTableManager* TakeIdleTable(const std::string& tableName, const std::string& displayName,
                                     bool exclusive, bool temporary, bool uncounted, bool validate);
  void DropIdleTables();
  // Enough for the sources of a join and the statement after it; the
  // oldest goes first.
  static constexpr size_t kMaxIdleTables = 4;
  std::vector<std::unique_ptr<TOstrakTableManager>> idleTables_;
  // Closed temporary tables of the session's own folder, kept as objects
  // for the next temporary table created here (a statement's result makes
  // one each time): at most kMaxSpareTables, the files themselves gone or
  // kept as spares by the registry.
  static constexpr size_t kMaxSpareTables = 3;
  struct TKeptResult {
    std::string Shape;
    TOstrakDatabaseCursor* Cursor;  // owned through Cursors
  };
  static constexpr size_t kMaxKeptResults = 1;
  std::vector<TKeptResult> keptResults_;
  std::vector<std::unique_ptr<TOstrakTableManager>> spareTables_;
  // Whether `table`, closed and registered, went to the spares.
  bool KeepSpareTable(TOstrakTableManager* table);
  // A registered table's files closed and the table dropped from the
  // registry; 11013 while it is open or in a transaction.
  void ReleaseClosedTable(const std::string& tableName);
  [[noreturn]] void Raise(uint16_t code, const std::string& table = {});
  uint16_t PercentStep();
  // One request on the server's copy of this database (DatabaseRemote.cpp):
  // the server handle, then `write`'s values; `read` reads the reply; the
  // progress and log callbacks of a backup or restore are served meanwhile.
  void RunRemote(uint16_t code, const std::function<void()>& write, const std::function<void()>& read = {});
  void RemoteGetTableNames(std::vector<std::string>& list);
  bool RemoteTableExists(const std::string& tableName);
  bool RemoteBackup(const std::string& fileName, const std::string& description, uint8_t compressionLevel,
                    const std::vector<std::string>& tableNames, bool progress, bool log);
  bool RemoteGetBackupInfo(const std::string& fileName, std::string& description, double& backupTime,
                           std::vector<std::string>& tableNames);
  bool RemoteRestore(const std::string& fileName, const std::vector<std::string>& tableNames, bool progress,
                     bool log);
};

}  // namespace ostrak
