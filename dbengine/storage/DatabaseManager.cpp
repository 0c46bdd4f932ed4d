// TOstrakDatabaseManager: use counting, the table registry, table files by
// name, cursors and statements, and transactions. Backup and restore are in
// BackupRestore.cpp.
#include "dbengine/storage/DatabaseManager.h"

#include <algorithm>
#include <cstdlib>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "dbengine/storage/MasterJournal.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/LocaleStringList.h"

namespace ostrak {

namespace {

// Strips spaces only, so tabs and other white space stay part of the name. A string of nothing but
// spaces gives an empty string.
std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return s.substr(b, e - b + 1);
}

// The key is worked out from Name on every call and stored nowhere. A registered table's Name may
// therefore change only while the table is out of Tables, or the sort order FindIndex relies on
// breaks.
std::string TableKeyOf(const TOstrakTableManager& table, const std::string& dataExt) {
  std::string base;
  RemoveFileExt(Trimmed(table.Name), dataExt, base);
  return base;
}

// The name without any directory part.
std::string ExtractFileNameOnly(const std::string& name) {
  // Accepts both delimiters whatever the platform: "a/b\c" gives "c".
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

}  // namespace

// The name is cut to 60 bytes. A remote session gets no LockManager at all, so later code tests
// that pointer before taking database-wide locks.
TOstrakDatabaseManager::TOstrakDatabaseManager(TOstrakSessionManager* session,
                                               const std::string& name,
                                               const std::string& directory)
    : Session(session), Name(name.substr(0, 60)), Directory(directory) {
  if (!IsRemote()) {
    LockManager = std::make_unique<TOstrakDatabaseLockManager>(this);
    // The clock is set before the lock file is opened, so a wait during the open already runs on
    // it.
    LockManager->Clock = LockClock;
    LockManager->OpenLockFile();
    // A database that cannot lock counts as read-only: create, delete and rename then raise, and
    // StartTransaction, Commit and Rollback return without doing anything.
    ReadOnly = LockManager->NoLocking;
    // Copies, temporaries and master journals of killed processes go now.
    if (!ReadOnly && !IsMemoryDatabase() && !Directory.empty())
      TOstrakLeftoverSweep::SweepDatabaseFolder(Directory, GetEngine().LockFileName);
  }
}

// The order matters: the open transaction is rolled back while tables and lock manager still
// exist, then the lists are emptied, and the lock file goes last. Each step that may raise runs in
// Quietly, so one failure does not keep the later steps from running.
TOstrakDatabaseManager::~TOstrakDatabaseManager() {
  // The wrapper unlinks itself through Component while the database is whole.
  Quietly([&] { OwnedComponent.reset(); });
  Quietly([&] { CloseAll(false); });
  Quietly([&] { DropKeptResults(); });
  // While this is set, RemoveCursor and RemoveStatement leave their lists alone, so an object that
  // signs off as it is destroyed does not change the list that is just being cleared.
  Clearing = true;
  Statements.Clear();
  Cursors.Clear();
  TransactionTables.Clear();
  Tables.Clear();
  Clearing = false;
  DropIdleTables();
  spareTables_.clear();
  // Tables reach their slot through LockFileEntry, so the lock manager has to outlive the
  // registered, idle and spare tables dropped above.
  LockManager.reset();
}

// Without a session, or with a session that has no owner, the process-wide engine is used.
TOstrakEngineManager& TOstrakDatabaseManager::GetEngine() {
  return Session != nullptr && Session->Owner != nullptr ? *Session->Owner : *GetEngineManager();
}

// The clock is kept here as well as passed on, since a remote database has no lock manager to hold
// it.
void TOstrakDatabaseManager::SetLockClock(TOstrakLockClock* clock) {
  LockClock = clock;
  if (LockManager) LockManager->Clock = clock;
}

void TOstrakDatabaseManager::AddUse() {
  // A counter that wrapped would free a database still in use.
  if (UseCount < UINT16_MAX) ++UseCount;
}

// A release at zero is ignored; the unsigned counter would otherwise wrap to its maximum.
void TOstrakDatabaseManager::ReleaseUse() {
  if (UseCount > 0) --UseCount;
}

// Rolls back, then frees the statements, and cleans up the cursors only on request. Objects stay
// in their lists; only their resources are released here. Closing is set from before the rollback
// until the last clean-up.
void TOstrakDatabaseManager::CloseAll(bool includingCursorsAndTables) {
  DropIdleTables();
  if (includingCursorsAndTables) Quietly([&] { DropKeptResults(); });
  Closing = true;
  try {
    // Rollback can raise on purpose at its very end, when it reports a partly failed commit. That
    // must not stop the statements and cursors below from being released.
    if (!IsRemote()) Rollback(false);
  } catch (...) {
    // Closing goes on; the rollback's own clean-up has run.
  }
  for (int32_t i = 0; i < Statements.Count(); ++i)
    Quietly(
        [&] { static_cast<TOstrakDatabaseStatement*>(Statements.GetItem(i))->FreeStatement(); });
  if (includingCursorsAndTables)
    for (int32_t i = 0; i < Cursors.Count(); ++i)
      Quietly([&] { static_cast<TOstrakDatabaseCursor*>(Cursors.GetItem(i))->Cleanup(); });
  Closing = false;
}

// A local session outside the server reports the folder without its trailing delimiter, so
// "/data/shop/" becomes "/data/shop". Remote and server sessions, and a database without a
// session, report the logical name, so a server's folder does not show up in messages.
void TOstrakDatabaseManager::GetDatabaseName(std::string& name) {
  if (Session != nullptr && !Session->Remote && !Session->IsServerSession()) {
    RemoveTrailingPathDelimiter(Directory, name);
  } else {
    name = Name;
  }
}

std::string TOstrakDatabaseManager::GetDatabaseName() {
  std::string name;
  GetDatabaseName(name);
  return name;
}

bool TOstrakDatabaseManager::IsMemoryDatabase() {
  return IsMemoryDatabaseName(Name);
}

bool TOstrakDatabaseManager::IsRemote() const {
  return Session != nullptr && Session->Remote;
}

void TOstrakDatabaseManager::Raise(uint16_t code, const std::string& table) {
  GetEngine().RaiseError(code, {}, {}, GetDatabaseName(), table);
}

// Reaches the tables registered in Tables. They stay open and registered; only the read lock kept
// for an idle scan is given up, so that the waiting lock is not blocked by this database itself.
void TOstrakDatabaseManager::BeforeLockWait() {
  for (int32_t i = 0; i < Tables.Count(); ++i)
    static_cast<TOstrakTableManager*>(Tables.GetItem(i))->DropIdleScanLock();
}

void TOstrakDatabaseManager::GetTableNames(std::vector<std::string>& list) {
  list.clear();
  if (IsRemote()) {
    RemoteGetTableNames(list);
    return;
  }
  // The mask is joined without a delimiter, so Directory has to end with one.
  const std::string mask = Directory + "*" + GetEngine().TableDataExtension;
  if (IsMemoryDatabase()) {
    // A memory database has no folder to list; its files exist only in the shared file registry.
    SharedFiles(GetEngine()).GetFileNames(true, mask, false, false, list);
    return;
  }
  OsListFiles(list, mask, false);
}

// Cursors and statements.

void TOstrakDatabaseManager::AddCursor(TOstrakDatabaseCursor* cursor) {
  Cursors.Add(cursor);
}

void TOstrakDatabaseManager::RemoveCursor(TOstrakDatabaseCursor* cursor) {
  // The kept entry goes first, so no pointer to a closing cursor stays behind for TakeResult to
  // hand out.
  keptResults_.erase(std::remove_if(keptResults_.begin(), keptResults_.end(),
                                    [&](const TKeptResult& kept) { return kept.Cursor == cursor; }),
                     keptResults_.end());
  if (Session != nullptr) Session->DoCursorClosed(cursor);
  // Extract takes the entry out without destroying it; the cursor belongs to whoever is deleting
  // it.
  if (!Clearing) Cursors.Extract(Cursors.IndexOf(cursor));
}

// Takes over the cursor: from here on it is deleted by eviction or DropKeptResults unless
// TakeResult hands it out again. The vector is ordered by age, with the oldest at the front.
void TOstrakDatabaseManager::KeepResult(TOstrakDatabaseCursor* cursor, std::string shape) {
  if (keptResults_.size() >= kMaxKeptResults) {
    // The entry is erased before the delete, because RemoveCursor searches and changes the same
    // vector.
    TOstrakDatabaseCursor* oldest = keptResults_.front().Cursor;
    keptResults_.erase(keptResults_.begin());
    delete oldest;
  }
  keptResults_.push_back(TKeptResult{std::move(shape), cursor});
}

// Gives the oldest kept cursor of exactly this shape back to the caller, who owns it again. The
// entry is removed, so one result is not handed out twice.
TOstrakDatabaseCursor* TOstrakDatabaseManager::TakeResult(const std::string& shape) {
  for (auto it = keptResults_.begin(); it != keptResults_.end(); ++it) {
    if (it->Shape != shape) continue;
    TOstrakDatabaseCursor* cursor = it->Cursor;
    keptResults_.erase(it);
    return cursor;
  }
  return nullptr;
}

void TOstrakDatabaseManager::DropKeptResults() {
  // The loop tests the vector afresh after each delete instead of iterating, so it stays valid if
  // closing a cursor calls RemoveCursor and changes the vector.
  while (!keptResults_.empty()) {
    TOstrakDatabaseCursor* cursor = keptResults_.back().Cursor;
    keptResults_.pop_back();
    delete cursor;
  }
}

// Returns the first cursor with this handle, or null when there is none.
TOstrakDatabaseCursor* TOstrakDatabaseManager::FindCursor(uint32_t remoteHandle) {
  for (int32_t i = 0; i < Cursors.Count(); ++i) {
    auto* c = static_cast<TOstrakDatabaseCursor*>(Cursors.GetItem(i));
    if (c->GetRemoteHandle() == remoteHandle) return c;
  }
  return nullptr;
}

// Reaches only the cursors registered now; AddCursor does not pass these callbacks to later ones.
void TOstrakDatabaseManager::SetCursorCallbacks(const TOstrakMethodRef& steppedProgress,
                                                const TOstrakMethodRef& log,
                                                const TOstrakMethodRef& progress,
                                                const TOstrakMethodRef& dataLost,
                                                const TOstrakMethodRef& filter) {
  for (int32_t i = 0; i < Cursors.Count(); ++i) {
    auto* c = static_cast<TOstrakDatabaseCursor*>(Cursors.GetItem(i));
    c->SetCallbacks(steppedProgress, log, progress, dataLost);
    c->SetFilterCallbacks(filter);
  }
}

void TOstrakDatabaseManager::AddStatement(TOstrakDatabaseStatement* statement) {
  Statements.Add(statement);
}

void TOstrakDatabaseManager::RemoveStatement(TOstrakDatabaseStatement* statement) {
  if (Session != nullptr) Session->DoStatementClosed(statement);
  if (!Clearing) Statements.Extract(Statements.IndexOf(statement));
}

void TOstrakDatabaseManager::SetStatementCallbacks(const TOstrakMethodRef callbacks[5]) {
  for (int32_t i = 0; i < Statements.Count(); ++i)
    static_cast<TOstrakDatabaseStatement*>(Statements.GetItem(i))->SetCallbacks(callbacks);
}

// The registry of tables.

std::string TOstrakDatabaseManager::TableKey(const std::string& tableName, bool temporary) {
  TOstrakEngineManager& e = GetEngine();
  std::string base;
  RemoveFileExt(Trimmed(tableName), temporary ? e.TableDataTempExtension : e.TableDataExtension,
                base);
  // The check runs on the whole name, before it is cut to 60 bytes. Open, create, delete and
  // rename also call TableKey for this check alone and ignore the result.
  if (!IsSafeTableName(base)) Raise(OSTRAK_OSEACCES, tableName);
  return base.substr(0, 60);
}

// Binary search, so Tables must stay sorted by key without regard to case. When nothing matches,
// the result is the place to insert. With keys a, c, e and the search for d: mid 1 (c) moves lo to
// 2, mid 2 (e) moves hi to 1, and 2 is returned, between c and e.
int32_t TOstrakDatabaseManager::FindIndex(const std::string& key, bool& found) {
  int32_t lo = 0, hi = Tables.Count() - 1;
  const std::string& ext = GetEngine().TableDataExtension;
  while (lo <= hi) {
    int32_t mid = (lo + hi) / 2;
    int c = CompareTextIgnoreCase(
        TableKeyOf(*static_cast<TOstrakTableManager*>(Tables.GetItem(mid)), ext), key);
    if (c == 0) {
      found = true;
      return mid;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  found = false;
  return lo;
}

// Null means not registered; an unsafe name raises instead. Idle and spare tables are not found
// here.
TOstrakTableManager* TOstrakDatabaseManager::FindTable(const std::string& tableName) {
  bool found = false;
  int32_t i = FindIndex(TableKey(tableName, false), found);
  return found ? static_cast<TOstrakTableManager*>(Tables.GetItem(i)) : nullptr;
}

// Inserts at the position FindIndex gives, which keeps the order. Name has to be final before this
// call.
void TOstrakDatabaseManager::Insert(TOstrakTableManager* table) {
  bool found = false;
  int32_t i = FindIndex(TableKey(table->Name, false), found);
  Tables.Insert(i, table);
}

// Tables owns its entries, so the pointer must not be used afterwards. A table that is not
// registered is ignored.
void TOstrakDatabaseManager::RemoveTable(TOstrakTableManager* table) {
  int32_t i = Tables.IndexOf(table);
  if (i >= 0) Tables.Delete(i);
}

// Idle tables hold open files but are outside Tables, so FindTable cannot see them. Create,
// delete, rename and the start of a transaction therefore drop them first.
void TOstrakDatabaseManager::DropIdleTables() {
  // Their destructors close the files (parked handles through the registry).
  idleTables_.clear();
}

TOstrakTableManager* TOstrakDatabaseManager::TakeIdleTable(const std::string& tableName,
                                                           const std::string& displayName, bool exclusive,
                                                           bool temporary, bool uncounted, bool validate) {
  if (idleTables_.empty()) return nullptr;
  const std::string& ext = GetEngine().TableDataExtension;
  const std::string key = TableKey(tableName, false);
  auto it = std::find_if(idleTables_.begin(), idleTables_.end(), [&](const auto& idle) {
    return CompareTextIgnoreCase(TableKeyOf(*idle, ext), key) == 0;
  });
  if (it == idleTables_.end()) return nullptr;
  // The table leaves the idle list before it is known to be usable. If it is refused or cannot
  // resume, the local pointer destroys it, so its files do not stand in the way of the fresh open
  // that follows.
  std::unique_ptr<TOstrakTableManager> table = std::move(*it);
  idleTables_.erase(it);
  // An idle table was parked by a plain shared open, so only another open of that kind may take it
  // over.
  bool usable = !exclusive && !temporary && !uncounted;
  try {
    usable = usable && table->ResumeFiles(validate);
  } catch (...) {
    // A header that cannot be read: the fresh open reports what is wrong.
    usable = false;
  }
  // An unusable one goes (its destructor closes the files).
  if (!usable) return nullptr;
  // Named as this open names it, as a fresh table would be.
  table->Name = Trimmed(tableName);
  table->DisplayName = displayName;
  // Registered while the local pointer still owns it, so a raise during the insert destroys the
  // table instead of leaking it.
  Insert(table.get());
  return table.release();
}

TOstrakTableManager* TOstrakDatabaseManager::OpenTable(const std::string& tableName,
                                                       const std::string& displayName,
                                                       bool exclusive, bool temporary,
                                                       bool resultSet, bool sqlSource,
                                                       bool uncounted, bool validate) {
  // True when both flags are equal: a plain open (neither set) takes a hold, an open with only one
  // of them set does not. CloseTable makes the same comparison, so both calls must pass the same
  // flags or HoldCount drifts.
  const bool takesHold = resultSet == sqlSource;
  TOstrakTableManager* table = FindTable(tableName);
  if (table == nullptr) table = TakeIdleTable(tableName, displayName, exclusive, temporary, uncounted, validate);
  if (table != nullptr) {
    // An uncounted open of a registered table leaves its state, its counts and its Exclusive flag
    // untouched.
    if (uncounted) return table;
    if (table->OpenCount > 0 || table->InTrans() || KeepTablesOpen) {
      // Sharing is refused if either side is exclusive. The exception is a table with OpenCount 0
      // that is registered only because its transaction still runs: nobody uses it, so it may be
      // opened again, and it keeps its old Exclusive and Temporary flags.
      if ((table->Exclusive || exclusive) && !(table->OpenCount == 0 && table->InTrans()))
        Raise(OSTRAK_OSEACCES, tableName);
      table->Open(false, validate);
      if (takesHold && table->HoldCount < UINT16_MAX) ++table->HoldCount;
      return table;
    }
    // Registered but unused: this open decides the flags anew.
    table->Exclusive = exclusive;
    table->Temporary = temporary;
    table->Open(false, validate);
    if (takesHold && table->HoldCount < UINT16_MAX) ++table->HoldCount;
    // A table opened during a whole-database transaction joins it at once. A transaction over a
    // list stays limited to that list, and result sets stay outside.
    if (TransactionActive && !TransactionOverList && !resultSet) table->StartTransaction();
    return table;
  }
  // Held locally until the open and the transaction start have succeeded. If either raises, the
  // table is destroyed and the registry never saw it.
  auto fresh = std::make_unique<TOstrakTableManager>(this);
  fresh->Name = Trimmed(tableName);
  fresh->DisplayName = displayName;
  fresh->Exclusive = exclusive;
  fresh->Temporary = temporary;
  fresh->ReadOnly = ReadOnly;
  TableKey(tableName, false);  // refuses unsafe names before any file is touched
  fresh->Open(uncounted, validate);
  if (!uncounted && takesHold) ++fresh->HoldCount;
  if (TransactionActive && !TransactionOverList && !resultSet) fresh->StartTransaction();
  table = fresh.release();
  Insert(table);
  return table;
}

// Undoes one OpenTable with the same flags. The table may be destroyed, parked as idle or kept as
// a spare in this call, so the caller must not use the pointer afterwards.
void TOstrakDatabaseManager::CloseTable(TOstrakTableManager* table, bool discard, bool resultSet,
                                        bool sqlSource, bool uncounted) {
  if (Tables.IndexOf(table) < 0)
    Raise(OSTRAK_OSENOENT, table != nullptr ? table->GetTableName() : std::string());
  if (!uncounted) {
    // A statement's source table closed for the last time may stay idle for
    // the next statement.
    const bool park = sqlSource && !resultSet && !KeepTablesOpen && !TransactionActive && table->OpenCount == 1;
    // CloseUnusedTables passes tables whose OpenCount is already 0; for those only the step below
    // runs.
    if (table->OpenCount > 0) table->Close(discard, false, park);
    // The table leaves the registry only when it has no opens and no transaction. KeepTablesOpen
    // also keeps it there, except when it is exclusive, since that would block every later open.
    if (table->OpenCount == 0 && !table->InTrans() && (!KeepTablesOpen || table->Exclusive)) {
      // The park argument only asks for it; Opened tells whether Close really left the files open.
      if (park && table->Opened) {
        // The oldest idle table goes when there are too many.
        if (idleTables_.size() >= kMaxIdleTables) idleTables_.erase(idleTables_.begin());
        table->HoldCount = 0;
        // Ownership moves from Tables to the idle list. From here only TakeIdleTable can bring the
        // table back into use.
        idleTables_.emplace_back(static_cast<TOstrakTableManager*>(Tables.Extract(Tables.IndexOf(table))));
        return;
      }
      if (!KeepSpareTable(table)) RemoveTable(table);
      return;
    }
    // The table stays registered, so the hold this open took is given back on its own.
    if (resultSet == sqlSource && table->HoldCount > 0) --table->HoldCount;
    return;
  }
  table->Close(discard, true);
  if (table->OpenCount == 0 && !table->InTrans()) RemoveTable(table);
}

// On true the table has moved from Tables to the spare list, on false nothing has changed and the
// caller still has to remove it. A full list drops its oldest spare.
bool TOstrakDatabaseManager::KeepSpareTable(TOstrakTableManager* table) {
  if (!table->MayBeKeptAsSpare()) return false;
  const int32_t i = Tables.IndexOf(table);
  if (i < 0) return false;
  if (spareTables_.size() >= kMaxSpareTables) spareTables_.erase(spareTables_.begin());
  spareTables_.emplace_back(static_cast<TOstrakTableManager*>(Tables.Extract(i)));
  return true;
}

void TOstrakDatabaseManager::CloseKeptOpenFiles(TOstrakTableManager* table) {
  if (!table->Opened) return;
  // Only KeepTablesOpen holds these files: close them as if it were off.
  bool keep = KeepTablesOpen;
  KeepTablesOpen = false;
  try {
    table->Close(true, false);
  } catch (...) {
    // Restored before the error goes on; otherwise one failed close would switch the setting off
    // for the whole database.
    KeepTablesOpen = keep;
    throw;
  }
  KeepTablesOpen = keep;
}

TOstrakTableManager* TOstrakDatabaseManager::CreateTable(
    const std::string& tableName, bool temporary,
    const TOstrakTableManager::TCreateParams& params) {
  DropIdleTables();
  if (ReadOnly) Raise(OSTRAK_OSEACCES, tableName);
  TableKey(tableName, temporary);
  TOstrakTableManager* table = FindTable(tableName);
  // A registered but unused table object is used again for the new files. One that is open or in a
  // transaction is refused before anything on disk changes.
  if (table != nullptr) {
    if (table->OpenCount > 0 || table->InTrans()) Raise(OSTRAK_OSEACCES, tableName);
    CloseKeptOpenFiles(table);
    table->Exclusive = true;
    table->Temporary = temporary;
    table->CreateTable(params);
    return table;
  }
  std::unique_ptr<TOstrakTableManager> fresh;
  if (temporary && !spareTables_.empty()) {
    // Only temporary tables use spares, the most recently kept first. The reset comes before the
    // new name and flags are set, so nothing of the old table carries over.
    fresh = std::move(spareTables_.back());
    spareTables_.pop_back();
    fresh->ResetForReuse();
  } else {
    fresh = std::make_unique<TOstrakTableManager>(this);
  }
  fresh->Name = Trimmed(tableName);
  fresh->Exclusive = true;
  fresh->Temporary = temporary;
  fresh->CreateTable(params);
  // Registered only after the files exist; a failed create destroys the object and leaves no
  // entry.
  table = fresh.release();
  Insert(table);
  return table;
}

void TOstrakDatabaseManager::DeleteTable(const std::string& tableName) {
  DropIdleTables();
  if (ReadOnly) Raise(OSTRAK_OSEACCES, tableName);
  TableKey(tableName, false);
  TOstrakTableManager* table = FindTable(tableName);
  if (table != nullptr) {
    if (table->OpenCount != 0) Raise(OSTRAK_OSEACCES, tableName);
    // The files KeepTablesOpen still holds are closed before they are deleted.
    CloseKeptOpenFiles(table);
    table->DeleteFiles();
    RemoveTable(table);
    return;
  }
  // A table that is not registered is handled through a local object, which only serves to find
  // its files and never enters Tables.
  TOstrakTableManager scratch(this);
  scratch.Name = Trimmed(tableName);
  scratch.DeleteFiles();
}

void TOstrakDatabaseManager::RenameTable(const std::string& tableName,
                                         TOstrakDatabaseManager* target, const std::string& newName,
                                         bool backupNames) {
  DropIdleTables();
  if (ReadOnly) Raise(OSTRAK_OSEACCES, tableName);
  TableKey(tableName, false);
  TableKey(newName, false);
  // A null target means a rename within this database.
  TOstrakDatabaseManager* into = target != nullptr ? target : this;
  TOstrakTableManager* table = FindTable(tableName);
  if (table != nullptr) {
    if (table->OpenCount != 0) Raise(OSTRAK_OSEACCES, tableName);
    CloseKeptOpenFiles(table);
    // The journal is found by the table's name, so it has to be undone while the files still carry
    // the old one.
    UndoLeftJournal(tableName);
    table->RenameFiles(into->Directory, Trimmed(newName), backupNames);
    // The table is taken out before Name changes and put back afterwards. Changed in place, a
    // rename of "a" to "z" would leave it first in the list, and the binary search would miss it.
    Tables.Extract(Tables.IndexOf(table));
    table->Name = Trimmed(newName);
    Insert(table);
    return;
  }
  UndoLeftJournal(tableName);
  TOstrakTableManager scratch(this);
  scratch.Name = Trimmed(tableName);
  scratch.RenameFiles(into->Directory, Trimmed(newName), backupNames);
}

void TOstrakDatabaseManager::UndoLeftJournal(const std::string& tableName) {
  if (IsMemoryDatabase() || IsRemote()) return;
  TOstrakTableManager scratch(this);
  scratch.Name = Trimmed(tableName);
  scratch.BuildFileNames(true);
  if (!TOstrakJournalFile::Exists(scratch.JournalFileName)) return;
  // The open undoes the journal; the files alone are renamed after it.
  scratch.Exclusive = true;
  scratch.Open(true, false);
  scratch.Close(true, true);
}

// Asks the registry first and stops there when registeredOnly is set. After that come the server
// for a remote database, the shared file registry for a memory one, and the disk otherwise. A
// directory part in the name is ignored for local look-ups.
bool TOstrakDatabaseManager::TableExists(const std::string& tableName, bool registeredOnly,
                                         bool temporary) {
  std::string key = TableKey(ExtractFileNameOnly(tableName), temporary);
  bool found = false;
  FindIndex(key, found);
  if (found) return true;
  if (registeredOnly) return false;
  if (IsRemote()) return RemoteTableExists(tableName);
  TOstrakEngineManager& e = GetEngine();
  const std::string file =
      TOstrakTableManager::FileNameWith(e, Directory, Trimmed(ExtractFileNameOnly(tableName)),
                                        temporary ? e.TableDataTempExtension : e.TableDataExtension);
  if (IsMemoryDatabase()) return SharedFiles(e).FileExists(file, true, false);
  return OsFileExists(file);
}

// Builds the name from the first five digits of the thread id and a counter: id 1234567 gives
// "123450", then "123451", each with the temporary extension. Threads may share those digits; the
// existence checks keep the names apart. The name is not reserved, so the caller has to create the
// table itself.
std::string TOstrakDatabaseManager::MakeTempTableName() {
  std::string id =
      std::to_string(std::llabs(static_cast<long long>(static_cast<int32_t>(OsGetThreadId()))));
  id = id.substr(0, 5);
  TOstrakEngineManager& e = GetEngine();
  const std::string& ext = e.TableDataTempExtension;
  const bool disk = !IsMemoryDatabase() && !IsRemote();
  // The counter is wider than 16 bits so that it can pass 65535 and end the loop; after 65536
  // taken names the call raises.
  for (uint32_t counter = 0; counter <= 65535; ++counter) {
    std::string name = id + std::to_string(counter) + ext;
    if (TableExists(name, true, true)) continue;
    // A spare file left by an earlier temporary table of this name is
    // taken by the create as it is.
    if (disk && SharedFiles(e).IsSpareFile(TOstrakTableManager::FileNameWith(e, Directory, Trimmed(name), ext)))
      return name;
    if (!TableExists(name, false, true)) return name;
  }
  Raise(OSTRAK_OSEACCES);
}

void TOstrakDatabaseManager::CloseUnusedTables() {
  DropIdleTables();
  // Runs backwards because CloseTable takes entries out, which shifts only those already visited.
  // The range test covers a close that removes more than one.
  for (int32_t i = Tables.Count() - 1; i >= 0; --i) {
    if (i >= Tables.Count()) continue;
    auto* table = static_cast<TOstrakTableManager*>(Tables.GetItem(i));
    if (table->OpenCount == 0) CloseTable(table, true, false, false, false);
  }
}

// Transactions.

void TOstrakDatabaseManager::StartTransaction(bool localOnly,
                                              const std::vector<std::string>& tableNames) {
  // A start inside a running transaction is silently ignored; transactions do not nest, and the
  // first Commit with end set finishes it.
  if (ReadOnly || TransactionActive) return;
  DropIdleTables();
  if (IsRemote() && !localOnly) {
    constexpr int64_t kTableListVersion = 40600;
    RunRemote(REQUEST_STARTTRANS, [&] {
      // A server older than this gets the request without a table list.
      if (Session->ServerVersion < kTableListVersion) return;
      Session->WriteRequestU32(static_cast<uint32_t>(tableNames.size()));
      for (const std::string& name : tableNames) Session->WriteRequestString(name);
    });
  }
  // Leftovers of an earlier failed commit are cleared, so Rollback reports only errors of this
  // transaction.
  PartialCommitError = 0;
  PartialCommitTable.clear();
  if (!tableNames.empty()) {
    TransactionOverList = true;
    TransactionTables.Clear();
    try {
      for (const auto& name : tableNames)
        if (!TableExists(name, true, false))
          OpenTable(name, name, false, false, false, false, true, true);
      std::vector<std::string> keys;
      for (const auto& name : tableNames)
        keys.push_back(TableKey(ExtractFileNameOnly(name), false));
      const std::string& ext = GetEngine().TableDataExtension;
      // Collected by walking Tables rather than the given names, so a table named twice, or in
      // different case, is started only once.
      for (int32_t i = 0; i < Tables.Count(); ++i) {
        auto* table = static_cast<TOstrakTableManager*>(Tables.GetItem(i));
        for (const auto& key : keys)
          if (CompareTextIgnoreCase(TableKeyOf(*table, ext), key) == 0) {
            TransactionTables.Add(table);
            break;
          }
      }
      // Tables are locked in slot order, whatever order the caller named them in. Two sessions
      // naming slots 2 and 5 in opposite order both begin with 2, so neither holds one while
      // waiting for the other. A table without a lock file entry counts as slot 0.
      TransactionTables.Sort([](void* a, void* b) -> int32_t {
        auto* x = static_cast<TOstrakTableManager*>(a);
        auto* y = static_cast<TOstrakTableManager*>(b);
        int32_t sx = x->LockFileEntry() != nullptr ? x->LockFileEntry()->Slot : 0;
        int32_t sy = y->LockFileEntry() != nullptr ? y->LockFileEntry()->Slot : 0;
        return sx < sy ? -1 : (sx > sy ? 1 : 0);
      });
      for (int32_t i = 0; i < TransactionTables.Count(); ++i)
        static_cast<TOstrakTableManager*>(TransactionTables.GetItem(i))->StartTransaction();
      TransactionActive = true;
      TOstrakLocaleStringList names;
      for (const auto& name : tableNames) names.Add(name);
      // Runs after all tables have started. If the trigger raises, the start is undone like any
      // other failure.
      GetEngine().DoTransactionTrigger(0, Session, &names, this);
    } catch (...) {
      for (int32_t i = TransactionTables.Count() - 1; i >= 0; --i)
        Quietly([&] {
          static_cast<TOstrakTableManager*>(TransactionTables.GetItem(i))->RollbackTransaction();
        });
      TransactionTables.Clear();
      TransactionActive = false;
      TransactionOverList = false;
      // The tables opened for this start are no one's: close them again.
      Quietly([&] { CloseUnusedTables(); });
      throw;
    }
    return;
  }
  TransactionOverList = false;
  // Taken outside the try block: if it raises, no table has started and there is nothing to undo.
  if (LockManager) LockManager->TransactionLock();
  try {
    for (int32_t i = 0; i < Tables.Count(); ++i)
      static_cast<TOstrakTableManager*>(Tables.GetItem(i))->StartTransaction();
    TransactionActive = true;
    GetEngine().DoTransactionTrigger(0, Session, nullptr, this);
  } catch (...) {
    for (int32_t i = Tables.Count() - 1; i >= 0; --i)
      Quietly([&] { static_cast<TOstrakTableManager*>(Tables.GetItem(i))->RollbackTransaction(); });
    if (LockManager) Quietly([&] { LockManager->TransactionUnlock(); });
    TransactionActive = false;
    throw;
  }
}

// Writes the changed tables, all or none. The caller holds their write regions. Each table first
// writes its changes with its journal in place, and only then is the commit made final, by the
// master journal or by FinishCommit.
void TOstrakDatabaseManager::CommitWrites(const std::vector<TOstrakTableManager*>& tables,
                                          bool forceOSFlush) {
  std::vector<TOstrakTableManager*> writers;
  std::vector<std::string> journals;
  uint32_t mode = TOstrakJournalFile::NewFileMode;
  for (TOstrakTableManager* t : tables) {
    if (t->ReadOnly || !t->InTrans() || t->IsRemote() || !t->HasUnwrittenChanges()) continue;
    writers.push_back(t);
    if (!t->Journalled()) continue;
    if (journals.empty()) mode = TOstrakJournalFile::ModeOf(t->DataFileName);
    journals.push_back(TOstrakJournalFile::NameOf(t->JournalFileName));
  }
  // Several journalled tables commit together through a master journal whose
  // removal is the commit point of all of them.
  TOstrakMasterJournal master;
  if (journals.size() > 1) {
    const bool sync = forceOSFlush || (Session != nullptr && Session->ForceBufferFlush);
    // Created before any table is written, so a failure here leaves nothing to put back.
    if (!master.Create(Directory, journals, sync, mode))
      Raise(OSTRAK_WRITEERR, writers.front()->GetTableName());
  }
  size_t written = 0;
  try {
    for (TOstrakTableManager* t : writers) {
      t->WriteCommit(master.Name(), forceOSFlush);
      // Counts only tables that were written completely. If the third of three fails, written is 2
      // and the handler puts back the first two.
      ++written;
    }
    if (master.Active()) {
      if (!master.Commit()) Raise(OSTRAK_WRITEERR, writers.front()->GetTableName());
    } else {
      // At most one journal: its removal is the commit point.
      for (TOstrakTableManager* t : writers) t->FinishCommit();
    }
  } catch (...) {
    // Nothing is committed: every table written so far is put back. The
    // failing table undid its own writes already.
    bool undone = true;
    for (size_t i = 0; i < written; ++i) {
      try {
        writers[i]->AbortCommit();
      } catch (...) {
        // That table's journal stays hot; the next opener undoes it.
        undone = false;
      }
    }
    // Removing the master journal would count as the commit. It is discarded only when every table
    // was put back; with one journal still hot it is abandoned instead, so that journal can still
    // be undone.
    if (undone) {
      master.Discard();
    } else {
      master.Abandon();
      uint16_t code = OSTRAK_WRITEERR;
      try {
        // Rethrown only to read its type and code. The original error is still the current one
        // afterwards and goes on to the caller.
        throw;
      } catch (const EOstrakEngineError& e) {
        code = e.ErrorCode;
      } catch (...) {
        // Not an engine error: the write error stands for it.
      }
      // Kept for Rollback, which raises it once its own clean-up is done.
      PartialCommitError = code;
      // When the failure came after all writes, written equals the number of writers. The minimum
      // keeps the index on the last one: with 3 writers, index 2.
      PartialCommitTable = writers[std::min(written, writers.size() - 1)]->GetTableName();
    }
    throw;
  }
  // Past the master's removal the journals are stale: a removal that fails
  // here only leaves a file the next opener removes unread.
  if (journals.size() > 1)
    for (TOstrakTableManager* t : writers) Quietly([&] { t->FinishCommit(); });
}

// With end false the changes are committed but the transaction goes on, keeping its tables and its
// transaction bytes. With localOnly the server is not asked.
void TOstrakDatabaseManager::Commit(bool forceOSFlush, bool end, bool localOnly) {
  if (ReadOnly || !TransactionActive) return;
  if (IsRemote() && !localOnly) {
    RunRemote(REQUEST_COMMITTRANS, [&] {
      Session->WriteRequestU8(end ? 1 : 0);
      Session->WriteRequestU8(forceOSFlush ? 1 : 0);
    });
  }
  TOstrakObjectList& list = TransactionOverList ? TransactionTables : Tables;
  // A fixed copy, so the lock, unlock and end steps all see the same tables in the same order.
  std::vector<TOstrakTableManager*> tables;
  for (int32_t i = 0; i < list.Count(); ++i)
    tables.push_back(static_cast<TOstrakTableManager*>(list.GetItem(i)));
  // Every table's write region is held from the first write to the last, so
  // nobody reads one table committed and another not yet.
  size_t locked = 0;
  auto unlock = [&] {
    for (size_t i = locked; i > 0; --i) Quietly([&] { tables[i - 1]->UnlockAfterCommit(); });
    locked = 0;
    if (!TransactionOverList && LockManager) Quietly([&] { LockManager->WriteUnlockAll(); });
  };
  // Taken before the try block, so the unlock step runs only if these locks were granted.
  if (!TransactionOverList && LockManager) LockManager->WriteLockAll();
  try {
    for (TOstrakTableManager* t : tables) {
      if (t->InTrans() && !t->ReadOnly) t->LockForCommit();
      // Counted after the lock succeeds, so a table whose LockForCommit raised is not unlocked.
      // Tables that were skipped count too, which keeps the number in step with the positions in
      // tables.
      ++locked;
    }
    CommitWrites(tables, forceOSFlush);
  } catch (...) {
    unlock();
    throw;
  }
  for (size_t i = locked; i > 0; --i) tables[i - 1]->UnlockAfterCommit();
  locked = 0;
  if (!TransactionOverList && LockManager) LockManager->WriteUnlockAll();
  for (TOstrakTableManager* t : tables)
    if (t->InTrans() && !t->ReadOnly) t->EndCommit(end);
  if (!TransactionOverList && end && LockManager) {
    // The transaction bytes are given back only after every table has ended its commit, so no
    // other whole-database transaction starts in between.
    LockManager->TransactionUnlock();
    // A table lock taken during the transaction keeps its own byte.
    for (TOstrakTableManager* t : tables) t->SettleTransByte();
  }
  if (!end) return;
  // Cleared before the trigger runs and before the unused tables are closed, so both see the
  // transaction as ended.
  TransactionActive = false;
  TransactionTables.Clear();
  GetEngine().DoTransactionTrigger(1, Session, nullptr, this);
  // Tables that stayed registered only because of the transaction leave now.
  CloseUnusedTables();
}

void TOstrakDatabaseManager::Rollback(bool localOnly) {
  if (ReadOnly || !TransactionActive) return;
  if (IsRemote() && !localOnly) RunRemote(REQUEST_ROLLBACKTRANS, {});
  TOstrakObjectList& list = TransactionOverList ? TransactionTables : Tables;
  // Goes backwards through the tables, each on its own, so one that fails does not keep the others
  // from being undone.
  for (int32_t i = list.Count() - 1; i >= 0; --i)
    Quietly([&] { static_cast<TOstrakTableManager*>(list.GetItem(i))->RollbackTransaction(); });
  if (!TransactionOverList && LockManager) {
    // Comes after all tables are undone; until then other holders stay locked out.
    Quietly([&] { LockManager->TransactionUnlock(); });
    // A table lock taken during the transaction keeps its own byte; failing
    // that, the rollback has still ended.
    for (int32_t i = 0; i < list.Count(); ++i)
      Quietly([&] { static_cast<TOstrakTableManager*>(list.GetItem(i))->SettleTransByte(); });
  }
  // The state is reset even if steps above failed, so a new transaction can start.
  TransactionActive = false;
  TransactionTables.Clear();
  Quietly([&] { GetEngine().DoTransactionTrigger(2, Session, nullptr, this); });
  CloseUnusedTables();
  if (PartialCommitError != 0) {
    // Tables written before the failure cannot be undone: say so.
    uint16_t code = PartialCommitError;
    std::string table = PartialCommitTable;
    // Both fields are copied and cleared before the raise, which does not return, so the error is
    // reported only once.
    PartialCommitError = 0;
    PartialCommitTable.clear();
    Raise(code, table);
  }
}

// Commits with a forced flush and ends the transaction; without an active one it does nothing.
void TOstrakDatabaseManager::CommitActiveTransaction() {
  if (TransactionActive) Commit(true, true, false);
}

}  // namespace ostrak
