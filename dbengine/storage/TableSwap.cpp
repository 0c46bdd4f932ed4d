// TOstrakDatabaseManager::ReplaceTableFiles: one table's files replaced by
// those of another, closed table (a rebuilt copy in a work database), the
// one swap that optimize, alter and upgrade share.
//
// Steps, all through the registry's renames (never replacing a file; across
// file systems a rename copies, syncs and deletes):
//   1. the new files, synced, move into the table's folder under a free
//      temporary name ("~new.<owner>.<n>"; a kill here leaves only those,
//      which the leftover sweep removes);
//   2. with backups kept, older backups of the table are deleted;
//   3. the old files take the backup names, or for an upgrade the upgrade
//      names (without backup, or a backup in memory, "~old.<owner>.<n>");
//   4. the new files take the table's name;
//   5. without backup, the set-aside old files are deleted.
// On disk steps 3-5 run under the table's swap intent (TOstrakSwapIntent),
// so a kill or power cut anywhere leaves a table that its next open (or the
// folder's sweep) finishes or puts back whole.
// Rules kept:
// - Until step 4 is complete the table keeps its old files: a failure in
//   steps 1-4 renames the old files back, removes the new table (its
//   temporaries and what had not moved yet) and raises. When a rename back
//   fails too nothing is removed and the intent stays, so no file is lost;
//   the first error is the one raised. On success the new table is gone
//   from its database.
// - No file of the new table is renamed before its bytes are synced.
// - The old files are deleted only after the new names are synced.
// - Both tables must be closed here; a table only KeepTablesOpen holds is
//   closed and leaves the registry, so the next open reads the new files.
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/PrivateFiles.h"
#include "dbengine/storage/SwapIntent.h"
#include "dbengine/storage/TableJournal.h"

namespace ostrak {

namespace {

constexpr int kFileKinds = 3;  // data, index, BLOBs

// The three names of a table in `directory`, lower case (the one file-name
// rule of the table manager).
std::vector<std::string> TableFileNames(TOstrakTableManager& names, const std::string& directory,
                                        const std::string& table, const std::vector<std::string>& exts) {
  std::vector<std::string> files;
  for (const std::string& ext : exts) files.push_back(names.FileNameWith(directory, table, ext));
  return files;
}

// Steps 3-5 on disk, under the table's swap intent: the old files aside,
// the fresh ones in (empty: not in the new set), the aside ones deleted
// unless kept.
TOstrakSwapIntent::TOutcome SwapOnDisk(TOstrakSharedFileRegistry& registry, const std::string& directory,
                                       const std::string& journal, const std::vector<std::string>& oldFiles,
                                       const std::vector<std::string>& freshFiles,
                                       const std::vector<std::string>& asideFiles, bool keepAside) {
  std::vector<TOstrakSwapIntent::TFile> files;
  for (size_t k = 0; k < oldFiles.size(); ++k) {
    if (freshFiles[k].empty() && !registry.FileExists(oldFiles[k], false, false)) continue;
    files.push_back({TOstrakJournalFile::NameOf(oldFiles[k]), TOstrakJournalFile::NameOf(freshFiles[k]),
                     TOstrakJournalFile::NameOf(asideFiles[k])});
  }
  const std::string intent = TOstrakSwapIntent::PathFor(oldFiles[0]);
  // A swap a killed process left on this table is settled first.
  const TOstrakSwapIntent::TRecovery left = TOstrakSwapIntent::Recover(intent);
  if (left == TOstrakSwapIntent::TRecovery::Busy || left == TOstrakSwapIntent::TRecovery::Failed)
    return TOstrakSwapIntent::TOutcome::Undone;
  return TOstrakSwapIntent::Run(
      intent, directory, files, journal, keepAside,
      [&](const std::string& from, const std::string& to) {
        return registry.RenameSharedFile(from, false, to) >= 0;
      },
      [&](const std::string& path) { return registry.DeleteSharedFile(path, false) >= 0; });
}

// The same for memory files, which no other process sees: moves undone in
// this process only.
TOstrakSwapIntent::TOutcome SwapInRegistry(TOstrakSharedFileRegistry& registry,
                                           const std::vector<std::string>& oldFiles,
                                           const std::vector<std::string>& freshFiles,
                                           const std::vector<std::string>& asideFiles, bool keepAside) {
  std::vector<std::pair<std::string, std::string>> moved;
  auto move = [&](const std::string& from, const std::string& to) {
    if (registry.RenameSharedFile(from, true, to) < 0) return false;
    moved.emplace_back(from, to);
    return true;
  };
  bool ok = true;
  for (size_t k = 0; k < oldFiles.size(); ++k)
    if (ok && registry.FileExists(oldFiles[k], true, false)) ok = move(oldFiles[k], asideFiles[k]);
  for (size_t k = 0; k < oldFiles.size(); ++k)
    if (ok && !freshFiles[k].empty()) ok = move(freshFiles[k], oldFiles[k]);
  if (!ok) {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      if (registry.RenameSharedFile(it->second, true, it->first) < 0) return TOstrakSwapIntent::TOutcome::Stranded;
    return TOstrakSwapIntent::TOutcome::Undone;
  }
  if (!keepAside)
    for (const std::string& f : asideFiles)
      if (registry.FileExists(f, true, false)) registry.DeleteSharedFile(f, true);
  return TOstrakSwapIntent::TOutcome::Swapped;
}

}  // namespace

void TOstrakDatabaseManager::ReleaseClosedTable(const std::string& tableName) {
  TOstrakTableManager* table = FindTable(tableName);
  if (table == nullptr) return;
  if (table->OpenCount != 0 || table->InTrans()) Raise(OSTRAK_OSEACCES, tableName);
  CloseKeptOpenFiles(table);
  RemoveTable(table);
}

void TOstrakDatabaseManager::ReplaceTableFiles(const std::string& tableName,
                                               TOstrakDatabaseManager* source,
                                               const std::string& newName, bool keepBackup,
                                               TKeptFiles kept) {
  DropIdleTables();
  source->DropIdleTables();
  if (ReadOnly || source->ReadOnly) Raise(OSTRAK_OSEACCES, tableName);
  // A remote database has no files here: its alter, optimize and upgrade
  // swap them on the server.
  if (IsRemote() || source->IsRemote()) Raise(OSTRAK_OSEACCES, tableName);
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
  const std::vector<std::string> exts = {e.TableDataExtension, e.TableIndexExtension,
                                         e.TableBlobExtension};
  const std::vector<std::string> backupExts = {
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
  // A power cut after the renames must not find the new names on empty files.
  if (!inMemory)
    for (const std::string& f : newFiles)
      if (registry.FileExists(f, false, false) && !TOstrakPrivateFiles::SyncFile(f))
        Raise(OsErrorToEngineError(), newName);
  // The new files under their temporary names (removed on failure).
  TOstrakPrivateFiles temporaries(e, inMemory);
  std::vector<std::string> freshFiles(kFileKinds), asideFiles(kFileKinds);
  // The new table is given up: its temporaries go with `temporaries`, what
  // had not moved goes here.
  auto giveUp = [&] {
    for (const std::string& f : newFiles)
      if (registry.FileExists(f, inMemory, false)) registry.DeleteSharedFile(f, inMemory);
  };
  try {
    const std::string fresh = TOstrakPrivateFiles::FreeStem(e, Directory, TOstrakSwapIntent::FreshPrefix, exts, inMemory);
    const std::string aside = keepBackup ? std::string() : TOstrakPrivateFiles::FreeStem(e, Directory, TOstrakSwapIntent::AsidePrefix, exts, inMemory);
    if (fresh.empty() || (!keepBackup && aside.empty())) Raise(OSTRAK_OSEACCES, tableName);
    // 1.
    for (int k = 0; k < kFileKinds; ++k) {
      asideFiles[k] = keepBackup ? backups[k] : aside + exts[k];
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
  } catch (...) {
    giveUp();
    throw;
  }
  // 3., 4. and 5.
  using TOutcome = TOstrakSwapIntent::TOutcome;
  const std::string journal = TOstrakJournalFile::NameOf(
      names.FileNameWith(Directory, tableName, TOstrakTableJournal::JournalExtension));
  const TOutcome outcome =
      inMemory ? SwapInRegistry(registry, oldFiles, freshFiles, asideFiles, keepBackup)
               : SwapOnDisk(registry, Directory, journal, oldFiles, freshFiles, asideFiles, keepBackup);
  // Stranded: every file stays for the recovery, nothing is deleted.
  if (outcome != TOutcome::Undone)
    for (const std::string& f : freshFiles) temporaries.Forget(f);
  if (outcome == TOutcome::Swapped) {
    if (!inMemory && source->Directory != Directory) TOstrakPrivateFiles::SyncFolder(source->Directory);
    return;
  }
  if (outcome == TOutcome::Undone) giveUp();
  Raise(OSTRAK_OSEACCES, tableName);
}

}  // namespace ostrak
