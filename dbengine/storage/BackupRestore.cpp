// Backup and restore of a database's tables into and from one backup file.
//
// Backup file (little-endian): 16-byte signature digest, i64 engine version
// 44600, f64 backup time, short string description, u32 table count N, N
// short-string table names, then per table: data file name, u32 BLOB field
// count, i64 size, stream; index file name, i64 size, stream; and the BLOB
// file's name, size and stream when the count is above 0. A stream is the raw
// bytes, or the compression marker, a level byte and length-prefixed blocks.
//
// Rules kept:
// - Nothing from the backup file is trusted: names are one path component
//   with the table's base name and the extension of their place, sizes lie in
//   0..MaxTableFileSize; else 12036.
// - A backup is written to a new private file beside the target, synced, and
//   swapped in whole; a failed backup leaves the older one in place.
// - A restored table is filled into new private files in the database folder,
//   synced, and swapped in only when all its files are complete, all of them
//   under the table's swap intent (a kill leaves the old table or the
//   restored one); a table still open anywhere is refused with 11013 and
//   keeps its files.
// - In a server session, backup files must lie inside the database's folder,
//   and an existing file is replaced only when it is a backup file.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/JournalFile.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "dbengine/storage/LocalTimeText.h"
#include "dbengine/storage/ServerPaths.h"
#include "dbengine/storage/PrivateFiles.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/SwapIntent.h"
#include "dbengine/util/Md5.h"
#include "platform/WinFile.h"

namespace ostrak {

namespace {

constexpr int64_t kBackupEngineVersion = 44600;

double LocalNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return static_cast<double>(now + local.tm_gmtoff) / 86400.0 + 25569.0;
}

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

uint16_t TOstrakDatabaseManager::PercentStep() {
  uint16_t steps = Session != nullptr ? Session->ProgressSteps : 20;
  return steps == 0 ? 100 : static_cast<uint16_t>(100 / steps);
}

void TOstrakDatabaseManager::DoProgress(const std::string& fileName, uint16_t percent) {
  if (!OnProgress) return;
  if (IsRemote()) {
    OnProgress(fileName, percent);
    return;
  }
  TOstrakEngineManager& e = GetEngine();
  std::string name = NameOf(fileName);
  size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  if (CompareTextIgnoreCase(ext, e.TableDataExtension) == 0)
    OnProgress(base + " (data)", percent);
  else if (CompareTextIgnoreCase(ext, e.TableIndexExtension) == 0)
    OnProgress(base + " (indexes)", percent);
  else if (CompareTextIgnoreCase(ext, e.TableBlobExtension) == 0)
    OnProgress(base + " (BLOBs)", percent);
}

void TOstrakDatabaseManager::DoLogMessage(const std::string& message) {
  if (OnLog) OnLog(message);
}

std::string TOstrakDatabaseManager::ConfineServerFileName(const std::string& fileName, TServerFileUse use) {
  if (Session == nullptr || !Session->IsServerSession()) return fileName;
  const TOstrakEngineManager& e = GetEngine();
  // A backup may not take the name of a table file, the lock file or the
  // server's configuration either: it would replace them.
  const std::vector<std::string> engineFiles = {
      e.TableDataExtension,        e.TableIndexExtension,        e.TableBlobExtension,
      e.TableDataBackupExtension,  e.TableIndexBackupExtension,  e.TableBlobBackupExtension,
      e.TableDataUpgradeExtension, e.TableIndexUpgradeExtension, e.TableBlobUpgradeExtension,
      e.TableDataTempExtension,    e.TableIndexTempExtension,    e.TableBlobTempExtension,
      ".scf",                      ".scb"};
  // "Memory" has no folder on disk; its backups stay in the session's own
  // directory, which no other session can reach.
  const std::string folder =
      use == TServerFileUse::Backup && IsMemoryDatabase() ? Session->GetPrivateDirectory() : Directory;
  const std::string confined = ConfineTransferFileName(fileName, folder, engineFiles, e.LockFileName);
  if (confined.empty()) Raise(OSTRAK_OSEACCES, fileName);
  return confined;
}

bool TOstrakDatabaseManager::Backup(const std::string& requestedName, const std::string& description,
                                    uint8_t compressionLevel,
                                    const std::vector<std::string>& tableNames, bool progress,
                                    bool log) {
  CommitActiveTransaction();
  if (IsRemote()) return RemoteBackup(requestedName, description, compressionLevel, tableNames, progress, log);
  const std::string fileName = ConfineServerFileName(requestedName, TServerFileUse::Backup);
  if (Session != nullptr && Session->IsServerSession() && OsFileExists(fileName)) {
    std::string d;
    double t = 0;
    std::vector<std::string> n;
    if (!ReadBackupInfo(fileName, d, t, n)) Raise(OSTRAK_OSEACCES, requestedName);
  }
  TOstrakEngineManager& e = GetEngine();
  const std::string db = GetDatabaseName();
  DoLogMessage("Backup of database " + db + " started at " + LocalTimeText());
  bool locked = false;
  const bool inMemory = IsMemoryDatabase();
  try {
    if (LockManager) LockManager->TransactionLock();
    locked = true;
    // Copies of killed backups to the same file go first.
    TOstrakLeftoverSweep::SweepBackupTemporaries(FolderOf(fileName), NameOf(fileName));
    TOstrakPrivateFiles privateFiles(e, false);
    std::string temp =
        TOstrakPrivateFiles::Create(e, FolderOf(fileName), "~" + NameOf(fileName) + ".",
                                    TOstrakJournalFile::ModeOf(fileName), false);
    if (temp.empty()) Raise(OsErrorToEngineError(), fileName);
    privateFiles.Add(temp);
    TOstrakEngineFile out(&e);
    out.FileName = temp;
    out.Exclusive = true;
    out.Open();
    DoLogMessage("Backup file " + fileName + " created");
    out.Write(e.EngineSignatureDigest.data(), 16);
    out.Write(&kBackupEngineVersion, 8);
    double now = LocalNow();
    out.Write(&now, 8);
    out.WriteShortString(description);
    uint32_t count = static_cast<uint32_t>(tableNames.size());
    out.Write(&count, 4);
    std::vector<std::string> bases;
    for (const auto& name : tableNames) {
      std::string base;
      RemoveFileExt(NameOf(name), e.TableDataExtension, base);
      bases.push_back(base);
      out.WriteShortString(base);
    }
    for (const auto& base : bases) {
      DoLogMessage("Starting backup of table " + base);
      TOstrakTableManager* table = OpenTable(base, base, false, false, false, false, false, true);
      try {
        const uint32_t blobCount = table->GetBlobFieldCount();
        struct Part {
          std::string file;
          const char* label;
        };
        std::vector<Part> parts = {{table->DataFileName, " (data) "},
                                   {table->IndexFileName, " (index) "}};
        if (blobCount > 0) parts.push_back({table->BlobFileName, " (BLOBs) "});
        for (size_t i = 0; i < parts.size(); ++i) {
          TOstrakEngineFile source(&e);
          source.FileName = parts[i].file;
          source.InMemory = inMemory;
          source.ReadOnly = true;
          source.Open();
          int64_t size = source.GetFileSize();
          out.WriteShortString(NameOf(parts[i].file));
          if (i == 0) out.Write(&blobCount, 4);
          out.Write(&size, 8);
          DoLogMessage("Backing up table " + base + parts[i].label + std::to_string(size) +
                       " bytes");
          const std::string progressName = parts[i].file;
          source.CopyToFile(
              out, compressionLevel, PercentStep(),
              [&](const std::string&, uint16_t percent) { DoProgress(progressName, percent); });
          source.Close();
        }
      } catch (...) {
        try {
          CloseTable(table, false, false, false, false);
        } catch (...) {
          // The copy's error is the one to report.
        }
        throw;
      }
      CloseTable(table, false, false, false, false);
      DoLogMessage("Backup of table " + base + " completed");
    }
    out.Flush();
    out.Close();
    int32_t noHold = -1;
    if (!TOstrakPrivateFiles::SwapIn(temp, fileName, noHold)) Raise(OsErrorToEngineError(), fileName);
    privateFiles.Forget(temp);
    TOstrakPrivateFiles::SyncFolder(FolderOf(fileName));
    DoLogMessage("Backup of database " + db + " completed at " + LocalTimeText());
  } catch (const std::exception& error) {
    if (locked && LockManager) {
      try {
        LockManager->TransactionUnlock();
      } catch (...) {
        // Reported through the error line below.
      }
    }
    DoLogMessage("Error during backup of database " + db + " - " + error.what());
    return false;
  }
  if (LockManager) {
    try {
      LockManager->TransactionUnlock();
    } catch (const std::exception& error) {
      DoLogMessage("Error during backup of database " + db + " - " + error.what());
      return false;
    }
  }
  return true;
}

bool TOstrakDatabaseManager::GetBackupInfo(const std::string& fileName, std::string& description,
                                           double& backupTime,
                                           std::vector<std::string>& tableNames) {
  tableNames.clear();
  if (IsRemote()) return RemoteGetBackupInfo(fileName, description, backupTime, tableNames);
  // A server session probes only files inside its database's folder: the
  // open below is exclusive and would hold any other file meanwhile.
  return ReadBackupInfo(ConfineServerFileName(fileName, TServerFileUse::Backup), description, backupTime,
                        tableNames);
}

bool TOstrakDatabaseManager::ReadBackupInfo(const std::string& fileName, std::string& description,
                                            double& backupTime, std::vector<std::string>& tableNames) {
  tableNames.clear();
  TOstrakEngineManager& e = GetEngine();
  try {
    TOstrakEngineFile in(&e);
    in.FileName = fileName;
    in.Exclusive = true;
    in.ReadOnly = true;
    in.Open();
    int64_t size = in.GetFileSize();
    TOstrakMD5Digest signature{}, fallback{};
    in.Read(signature.data(), 16, false);
    MD5DigestOfStr(DefaultEngineSignature, fallback);
    if (!SameMD5Digest(signature, e.EngineSignatureDigest) && !SameMD5Digest(signature, fallback))
      Raise(OSTRAK_BADSIGNATURE, fileName);
    int64_t version = 0;
    in.Read(&version, 8, false);
    in.Read(&backupTime, 8, false);
    in.ReadShortString(description, false);
    uint32_t count = 0;
    in.Read(&count, 4, false);
    if (count > size) Raise(OSTRAK_BADSIGNATURE, fileName);
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
      std::string name;
      in.ReadShortString(name, false);
      names.push_back(name);
    }
    tableNames = std::move(names);
    return true;
  } catch (...) {
    // Not a backup file (missing, short or foreign): no error, no names.
    tableNames.clear();
    return false;
  }
}

bool TOstrakDatabaseManager::Restore(const std::string& requestedName,
                                     const std::vector<std::string>& tableNames, bool progress,
                                     bool log) {
  CommitActiveTransaction();
  if (IsRemote()) return RemoteRestore(requestedName, tableNames, progress, log);
  const std::string fileName = ConfineServerFileName(requestedName, TServerFileUse::Backup);
  TOstrakEngineManager& e = GetEngine();
  const std::string db = GetDatabaseName();
  DoLogMessage("Restore of database " + db + " started at " + LocalTimeText());
  bool transLocked = false, regionsLocked = false;
  const bool inMemory = IsMemoryDatabase();
  std::string failure;
  try {
    // A table only KeepTablesOpen holds is closed first (its files would keep
    // the replaced ones); a table in use here is refused.
    for (const auto& wanted : tableNames) {
      std::string w;
      RemoveFileExt(NameOf(wanted), e.TableDataExtension, w);
      if (!IsSafeTableName(w)) continue;
      if (TOstrakTableManager* open = FindTable(w)) {
        if (open->OpenCount != 0 || open->InTrans()) Raise(OSTRAK_OSEACCES, w);
        CloseKeptOpenFiles(open);
        RemoveTable(open);
      }
    }
    if (LockManager) LockManager->TransactionLock();
    transLocked = true;
    TOstrakEngineFile in(&e);
    in.FileName = fileName;
    in.Exclusive = true;
    in.ReadOnly = true;
    in.Open();
    DoLogMessage("Backup file " + fileName + " read");
    if (LockManager) LockManager->WriteLockAll();
    regionsLocked = true;

    auto bad = [&]() { Raise(OSTRAK_BADSIGNATURE, fileName); };
    TOstrakMD5Digest signature{}, fallback{};
    in.Read(signature.data(), 16, false);
    MD5DigestOfStr(DefaultEngineSignature, fallback);
    if (!SameMD5Digest(signature, e.EngineSignatureDigest) && !SameMD5Digest(signature, fallback))
      bad();
    uint8_t skip[16];
    in.Read(skip, 16, false);  // engine version and backup time
    std::string description;
    in.ReadShortString(description, false);
    uint32_t count = 0;
    in.Read(&count, 4, false);
    if (count > in.GetFileSize()) bad();
    for (uint32_t i = 0; i < count; ++i) {
      std::string ignored;
      in.ReadShortString(ignored, false);
    }
    auto readSize = [&]() {
      int64_t size = 0;
      in.Read(&size, 8, false);
      if (size < 0 || size > e.MaxTableFileSize) bad();
      return size;
    };
    for (uint32_t section = 0; section < count; ++section) {
      std::string dataName;
      in.ReadShortString(dataName, false);
      uint32_t blobCount = 0;
      in.Read(&blobCount, 4, false);
      int64_t dataSize = readSize();
      std::string base;
      RemoveFileExt(dataName, e.TableDataExtension, base);
      bool selected = false;
      for (const auto& wanted : tableNames) {
        std::string w;
        RemoveFileExt(NameOf(wanted), e.TableDataExtension, w);
        if (CompareTextIgnoreCase(w, base) == 0) selected = true;
      }
      if (!selected) {
        in.SkipInFile(in, dataSize);
        std::string name;
        in.ReadShortString(name, false);
        in.SkipInFile(in, readSize());
        if (blobCount > 0) {
          in.ReadShortString(name, false);
          in.SkipInFile(in, readSize());
        }
        continue;
      }
      // A stored name is one component: the table's base name with the
      // extension of its place.
      auto checkName = [&](const std::string& stored, const std::string& ext) {
        std::string expected = base + ext;
        if (!IsSafeTableName(base) || stored.find_first_of("/\\") != std::string::npos ||
            CompareTextIgnoreCase(stored, expected) != 0)
          bad();
      };
      checkName(dataName, e.TableDataExtension);
      DoLogMessage("Starting restore of table " + base);
      // Each target is held exclusively from its check until after the swap:
      // a process that opens the table meanwhile gets 11013 instead of files
      // that are about to be replaced under it.
      struct Part {
        std::string target, temp;
        int32_t hold = -1;
        std::unique_ptr<TOstrakEngineFile> memoryHold;
        Part() = default;
        Part(Part&& other) noexcept
            : target(std::move(other.target)),
              temp(std::move(other.temp)),
              hold(std::exchange(other.hold, -1)),
              memoryHold(std::move(other.memoryHold)) {}
        ~Part() {
          if (hold >= 0) OsCloseFile(hold);
        }
      };
      std::vector<Part> parts;
      TOstrakPrivateFiles privateFiles(e, inMemory);
      const char* labels[3] = {" (data) ", " (indexes) ", " (BLOBs) "};
      const std::string exts[3] = {e.TableDataExtension, e.TableIndexExtension,
                                   e.TableBlobExtension};
      const int files = blobCount > 0 ? 3 : 2;
      for (int f = 0; f < files; ++f) {
        std::string stored = dataName;
        int64_t size = dataSize;
        if (f > 0) {
          in.ReadShortString(stored, false);
          size = readSize();
          checkName(stored, exts[f]);
        }
        Part part;
        part.target = Directory + LowerAscii(stored);
        // Refuse a file that another process or table has open.
        if (inMemory) {
          auto hold = std::make_unique<TOstrakEngineFile>(&e);
          hold->FileName = part.target;
          hold->InMemory = true;
          hold->Exclusive = true;
          if (hold->FileExists()) {
            try {
              hold->Open();
            } catch (const EOstrakEngineError&) {
              Raise(OSTRAK_OSEACCES, base);
            }
            part.memoryHold = std::move(hold);
          }
        } else if (OsFileExists(part.target)) {
          part.hold = OsOpenFile(part.target, true, true, false, false);
          if (part.hold < 0) Raise(OSTRAK_OSEACCES, base);
        }
        part.temp = TOstrakPrivateFiles::Create(e, Directory, TOstrakLeftoverSweep::RestorePrefix,
                                                TOstrakJournalFile::ModeOf(part.target), inMemory);
        if (part.temp.empty()) Raise(OsErrorToEngineError(), base);
        privateFiles.Add(part.temp);
        TOstrakEngineFile target(&e);
        target.FileName = part.temp;
        target.InMemory = inMemory;
        target.Exclusive = true;
        target.Open();
        DoLogMessage("Restoring table " + base + labels[f] + std::to_string(size) + " bytes");
        const std::string progressName = part.target;
        target.CopyFromFile(in, size, PercentStep(), [&](const std::string&, uint16_t percent) {
          DoProgress(progressName, percent);
        });
        target.Flush();
        target.Close();
        parts.push_back(std::move(part));
      }
      if (inMemory) {
        for (auto& part : parts) {
          if (!TOstrakPrivateFiles::SwapInMemory(e, part.temp, part.target, part.memoryHold))
            Raise(OSTRAK_OSEACCES, base);
          privateFiles.Forget(part.temp);
        }
      } else {
        // The table's files change together under its swap intent; the
        // journal of the replaced files goes with them (it would undo the
        // restore).
        TOstrakTableManager scratch(this);
        scratch.Name = base;
        scratch.BuildFileNames(false);
        const std::string aside = TOstrakPrivateFiles::FreeStem(e, Directory, TOstrakSwapIntent::AsidePrefix,
                                                                {exts[0], exts[1], exts[2]}, false);
        if (aside.empty()) Raise(OSTRAK_OSEACCES, base);
        std::vector<TOstrakSwapIntent::TFile> swap;
        for (size_t f = 0; f < parts.size(); ++f) {
          swap.push_back({TOstrakJournalFile::NameOf(parts[f].target), TOstrakJournalFile::NameOf(parts[f].temp),
                          TOstrakJournalFile::NameOf(aside + exts[f])});
          // The exclusive handles go only now: an opener meets the intent.
          if (parts[f].hold >= 0) OsCloseFile(std::exchange(parts[f].hold, -1));
        }
        const std::string intent = TOstrakSwapIntent::PathFor(parts[0].target);
        const auto left = TOstrakSwapIntent::Recover(intent);
        if (left == TOstrakSwapIntent::TRecovery::Busy || left == TOstrakSwapIntent::TRecovery::Failed)
          Raise(OSTRAK_OSEACCES, base);
        const auto outcome =
            TOstrakSwapIntent::Run(intent, Directory, swap, TOstrakJournalFile::NameOf(scratch.JournalFileName),
                                   false, OsRenameFile, OsDeleteFile);
        if (outcome != TOstrakSwapIntent::TOutcome::Undone)
          for (auto& part : parts) privateFiles.Forget(part.temp);
        if (outcome != TOstrakSwapIntent::TOutcome::Swapped) Raise(OSTRAK_OSEACCES, base);
      }
      DoLogMessage("Restore of table " + base + " completed");
    }
  } catch (const std::exception& error) {
    failure = error.what();
  }
  if (regionsLocked && LockManager) {
    try {
      LockManager->WriteUnlockAll();
    } catch (const std::exception& error) {
      if (failure.empty()) failure = error.what();
    }
  }
  if (failure.empty())
    DoLogMessage("Restore of database " + db + " completed at " + LocalTimeText());
  if (transLocked && LockManager) {
    try {
      LockManager->TransactionUnlock();
    } catch (const std::exception& error) {
      if (failure.empty()) failure = error.what();
    }
  }
  if (!failure.empty()) {
    DoLogMessage("Error during restore of database " + db + " - " + failure);
    return false;
  }
  return true;
}

}  // namespace ostrak
