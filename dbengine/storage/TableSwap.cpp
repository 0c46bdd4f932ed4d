// TOstrakDatabaseManager::ReplaceTableFiles: one table's files replaced by
// those of another, closed table (a rebuilt copy in a work database), the
// one swap that optimize, alter and upgrade share.
//
// Steps, all through the registry's renames (never replacing a file; across
// file systems a rename copies, syncs and deletes):
//   1. the new files move into the table's folder under a free temporary
//      name;
//   2. with backups kept, older backups of the table are deleted;
//   3. the old files take the backup names, or for an upgrade the upgrade
//      names (without backup, or a backup in memory, a second temporary
//      name);
//   4. the new files take the table's name;
//   5. without backup, the set-aside old files are deleted;
//   6. the folder is synced.
// Rules kept:
// - Until step 4 is complete the table keeps its old files: a failure in
//   steps 1-4 renames the old files back, removes the new table (its
//   temporaries and what had not moved yet) and raises. When a rename back
//   fails too nothing is removed, so no file is lost; the first error is
//   the one raised. On success the new table is gone from its database.
// - A process killed between steps 3 and 4 leaves the old files under the
//   backup or "~old" names and the new ones under "~new": nothing is
//   deleted, and no sweep removes them.
// - The old files are deleted only after the new names are synced.
// - Both tables must be closed here; a table only KeepTablesOpen holds is
//   closed and leaves the registry, so the next open reads the new files.
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/PrivateFiles.h"

namespace ostrak {

namespace {

constexpr int kFileKinds = 3;  // data, index, BLOBs

struct TMove {
  std::string From;
  std::string To;
};

// The three names of a table in `directory`, lower case (the one file-name
// rule of the table manager).
std::vector<std::string> TableFileNames(TOstrakTableManager& names, const std::string& directory,
                                        const std::string& table, const std::string (&exts)[3]) {
  std::vector<std::string> files;
  for (const std::string& ext : exts) files.push_back(names.FileNameWith(directory, table, ext));
  return files;
}

// A stem in `directory` under which no file of any of `exts` exists.
std::string FreeStem(TOstrakSharedFileRegistry& registry, const std::string& directory,
                     const std::string& tag, const std::string (&exts)[3], bool inMemory) {
  for (uint32_t n = 0; n < 1000; ++n) {
    const std::string stem =
        directory + "~" + tag + "." + std::to_string(OsGetProcessId()) + "." + std::to_string(n);
    bool free = true;
    for (const std::string& ext : exts) free = free && !registry.FileExists(stem + ext, inMemory, false);
    if (free) return stem;
  }
  return {};
}

}  // namespace

void TOstrakDatabaseManager::ReleaseClosedTable(const std::string& tableName) {
  TOstrakTableManager* table = FindTable(tableName);
  if (table == nullptr) return;
  if (table->OpenCount != 0 || table->InTrans) Raise(OSTRAK_OSEACCES, tableName);
  CloseKeptOpenFiles(table);
  RemoveTable(table);
}

void TOstrakDatabaseManager::ReplaceTableFiles(const std::string& tableName,
                                               TOstrakDatabaseManager* source,
                                               const std::string& newName, bool keepBackup,
                                               TKeptFiles kept) {
  if (ReadOnly || source->ReadOnly) Raise(OSTRAK_OSEACCES, tableName);
  if (IsRemote() || source->IsRemote()) RaiseRemoteCallSite();
  const bool inMemory = IsMemoryDatabase();
  // Memory files and disk files never rename into each other.
  if (source->IsMemoryDatabase() != inMemory) Raise(OSTRAK_OSEACCES, tableName);
  const std::string key = TableKey(tableName, false);
  if (CompareTextIgnoreCase(source->TableKey(newName, false), key) == 0 && source->Directory == Directory)
    Raise(OSTRAK_OSEACCES, tableName);
  // An upgraded table's old files are its only copy in the older format:
  // they are kept in memory too.
  keepBackup = keepBackup && (!inMemory || kept == TKeptFiles::Upgrade);
  ReleaseClosedTable(tableName);
  source->ReleaseClosedTable(newName);
  UndoLeftJournal(tableName);
  source->UndoLeftJournal(newName);

  TOstrakEngineManager& e = GetEngine();
  TOstrakSharedFileRegistry registry = SharedFiles(e);
  const std::string exts[kFileKinds] = {e.TableDataExtension, e.TableIndexExtension,
                                        e.TableBlobExtension};
  const std::string backupExts[kFileKinds] = {
      kept == TKeptFiles::Upgrade ? e.TableDataUpgradeExtension : e.TableDataBackupExtension,
      kept == TKeptFiles::Upgrade ? e.TableIndexUpgradeExtension : e.TableIndexBackupExtension,
      kept == TKeptFiles::Upgrade ? e.TableBlobUpgradeExtension : e.TableBlobBackupExtension};
  TOstrakTableManager names(this);
  const std::vector<std::string> oldFiles = TableFileNames(names, Directory, tableName, exts);
  const std::vector<std::string> newFiles = TableFileNames(names, source->Directory, newName, exts);
  const std::vector<std::string> backups = TableFileNames(names, Directory, tableName, backupExts);
  if (!registry.FileExists(oldFiles[0], inMemory, false)) Raise(OSTRAK_OSENOENT, tableName);
  if (!registry.FileExists(newFiles[0], inMemory, false)) Raise(OSTRAK_OSENOENT, newName);

  auto check = [&](int32_t result, const std::string& table) {
    if (result < 0) Raise(static_cast<uint16_t>(-result), table);
  };
  // The new files under their temporary names (removed on failure) and the
  // renames of the old files and of the new ones into place (undone).
  TOstrakPrivateFiles temporaries(e, inMemory);
  std::vector<std::string> freshFiles(kFileKinds), asideFiles(kFileKinds);
  std::vector<TMove> moved;
  auto move = [&](const std::string& from, const std::string& to) {
    check(registry.RenameSharedFile(from, inMemory, to), tableName);
    moved.push_back({from, to});
  };
  try {
    const std::string fresh = FreeStem(registry, Directory, "new", exts, inMemory);
    const std::string aside = keepBackup ? std::string() : FreeStem(registry, Directory, "old", exts, inMemory);
    if (fresh.empty() || (!keepBackup && aside.empty())) Raise(OSTRAK_OSEACCES, tableName);
    // 1.
    for (int k = 0; k < kFileKinds; ++k) {
      if (!registry.FileExists(newFiles[k], inMemory, false)) continue;
      check(registry.RenameSharedFile(newFiles[k], inMemory, fresh + exts[k]), tableName);
      freshFiles[k] = fresh + exts[k];
      temporaries.Add(freshFiles[k]);
    }
    // 2. An older backup set goes whole, so the backups never mix two
    // generations.
    if (keepBackup) {
      for (const std::string& backup : backups)
        if (registry.FileExists(backup, inMemory, false))
          check(registry.DeleteSharedFile(backup, inMemory), tableName);
    }
    // 3.
    for (int k = 0; k < kFileKinds; ++k) {
      if (!registry.FileExists(oldFiles[k], inMemory, false)) continue;
      asideFiles[k] = keepBackup ? backups[k] : aside + exts[k];
      move(oldFiles[k], asideFiles[k]);
    }
    // 4.
    for (int k = 0; k < kFileKinds; ++k)
      if (!freshFiles[k].empty()) move(freshFiles[k], oldFiles[k]);
  } catch (...) {
    bool restored = true;
    for (auto it = moved.rbegin(); it != moved.rend() && restored; ++it)
      restored = registry.RenameSharedFile(it->To, inMemory, it->From) >= 0;
    if (restored) {
      // The old table is whole again; the new one is given up: its
      // temporaries go with `temporaries`, what had not moved goes here.
      for (const std::string& f : newFiles)
        if (registry.FileExists(f, inMemory, false)) registry.DeleteSharedFile(f, inMemory);
    } else {
      for (const std::string& f : freshFiles) temporaries.Forget(f);
    }
    throw;
  }
  for (const std::string& f : freshFiles) temporaries.Forget(f);
  // 5. and 6.: the new names are made durable before the old files go.
  if (!inMemory) TOstrakPrivateFiles::SyncFolder(Directory);
  if (!keepBackup) {
    for (const std::string& f : asideFiles)
      // The table is replaced already: an aside file that cannot go only
      // takes room, and is no reason to report the swap as failed.
      if (!f.empty()) registry.DeleteSharedFile(f, inMemory);
  }
  if (inMemory) return;
  TOstrakPrivateFiles::SyncFolder(Directory);
  if (source->Directory != Directory) TOstrakPrivateFiles::SyncFolder(source->Directory);
}

}  // namespace ostrak
