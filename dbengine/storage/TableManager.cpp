// TOstrakTableManager: see TableManager.h.
#include "dbengine/storage/TableManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/core/SharedFiles.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/SwapIntent.h"

namespace ostrak {

namespace {

std::string LowerFileName(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Closes `file` if it is open and sets its name and flags for an open or a
// create.
void PrepareFile(TOstrakTableFileBase& file, const std::string& name, bool inMemory,
                 bool exclusive, bool readOnly, bool temporary) {
  if (file.Opened) file.TOstrakEngineFile::Close();
  file.FileName = name;
  file.InMemory = inMemory;
  file.Exclusive = exclusive;
  file.ReadOnly = readOnly;
  file.Temporary = temporary;
}

}  // namespace

bool IsSafeTableName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

TOstrakTableManager::TOstrakTableManager(TOstrakDatabaseManager* database)
    : Database(database),
      dataFile_(std::make_unique<TOstrakDataFile>(*this, nullptr)),
      indexFile_(std::make_unique<TOstrakIndexFile>(*this, nullptr, *dataFile_)),
      blobFile_(std::make_unique<TOstrakBlobFile>(*this, nullptr, *dataFile_)) {
  MoveChangeStamp();
}

void TOstrakTableManager::MoveChangeStamp() {
  // One sequence for every table of the process: a stamp kept from one
  // table (or an earlier one at the same address) never matches another's.
  static std::atomic<uint64_t> next{1};
  changeStamp_ = next.fetch_add(1, std::memory_order_relaxed);
}

TOstrakTableManager::~TOstrakTableManager() {
  // A destructor must not raise: close as well as the files allow.
  Quietly([&] { Close(true, false); });
  if (!Opened) return;
  // Kept open, or held by a transaction that was never ended: the locks and
  // files go with the object.
  Quietly([&] { ReleaseAllLocks(); });
  CloseFiles();
  Opened = false;
}

TOstrakSessionManager* TOstrakTableManager::Session() const {
  return Database->Session;
}

int64_t TOstrakTableManager::GetServerVersion() const {
  const TOstrakSessionManager* session = Database != nullptr ? Database->Session : nullptr;
  return session != nullptr ? session->ServerVersion : 0;
}

TOstrakEngineManager& TOstrakTableManager::Engine() const {
  return Database->GetEngine();
}

bool TOstrakTableManager::IsRemote() const {
  return Session() != nullptr && Session()->Remote;
}

void TOstrakTableManager::ReadRemoteHeaders(TOstrakRemoteReplyReader& reply) {
  uint8_t flags[2];
  for (uint8_t& flag : flags)
    if (reply.ReadReplyData(&flag, 1) != 1) Engine().RaiseError(OSTRAK_UNCOMPRESS);
  ReadOnly = flags[0] != 0;
  FilesReadOnly = flags[1] != 0;
  if (FilesReadOnly) ReadOnly = true;
  dataFile_->ReadRemoteHeader(reply);
  indexFile_->ReadRemoteHeader(reply);
  blobFile_->ReadRemoteHeader(reply);
  RemoteHeadersRead = true;
}

bool TOstrakTableManager::ForceBufferFlush() const {
  return Session() != nullptr && Session()->ForceBufferFlush;
}

double TOstrakTableManager::Now() const {
  return OsGetUtcNow();
}

std::string TOstrakTableManager::GetTableName() const {
  return DisplayName.empty() ? Name : DisplayName;
}

std::string TOstrakTableManager::GetDatabaseName() const {
  std::string name;
  Database->GetDatabaseName(name);
  return name;
}

void TOstrakTableManager::Raise(uint16_t code) const {
  Engine().RaiseError(code, {}, {}, GetDatabaseName(), GetTableName());
}

TOstrakLockClock& TOstrakTableManager::Clock() const {
  return *Database->LockClock;
}

bool TOstrakTableManager::HasBlobFile() const {
  return blobOpen_ && dataFile_->GetBlobFieldCount() > 0;
}

std::string TOstrakTableManager::FileNameWith(const std::string& directory, const std::string& name,
                                              const std::string& extension) const {
  return FileNameWith(Engine(), directory, name, extension);
}

std::string TOstrakTableManager::FileNameWith(TOstrakEngineManager& engine, const std::string& directory,
                                              const std::string& name, const std::string& extension) {
  std::string withExt;
  AppendFileExt(name, engine.TableDataExtension, extension, withExt);
  return directory + LowerFileName(withExt);
}

void TOstrakTableManager::BuildFileNames(bool applyTemporary) {
  std::string base;
  RemoveFileExt(Name, Engine().TableDataExtension, base);
  if (!IsSafeTableName(base)) Raise(OSTRAK_OSEACCES);
  TOstrakEngineManager& e = Engine();
  const bool temp = applyTemporary && Temporary;
  DataFileName = FileNameWith(Database->Directory, Name,
                              temp ? e.TableDataTempExtension : e.TableDataExtension);
  IndexFileName = FileNameWith(Database->Directory, Name,
                               temp ? e.TableIndexTempExtension : e.TableIndexExtension);
  BlobFileName = FileNameWith(Database->Directory, Name,
                              temp ? e.TableBlobTempExtension : e.TableBlobExtension);
  JournalFileName = FileNameWith(Database->Directory, Name, TOstrakTableJournal::JournalExtension);
}

void TOstrakTableManager::OpenFile(TOstrakTableFileBase& file, const std::string& name,
                                   bool& readOnly, bool& forced) {
  PrepareFile(file, name, Database->IsMemoryDatabase(), Exclusive, ReadOnly, Temporary);
  // The file's own open: 11010 when missing, 11013 when held exclusively
  // elsewhere or open while asked for exclusively. A file the system will not
  // let us write opens read-only.
  file.Open();
  readOnly = file.ReadOnly;
  forced = file.ReadOnlyAttribute;
}

void TOstrakTableManager::CreateOsFile(TOstrakTableFileBase& file, const std::string& name) {
  // A temporary create never replaces a file: a name taken meanwhile is 11013.
  PrepareFile(file, name, Database->IsMemoryDatabase(), true, false, Temporary);
  file.CreateFile();
  // Nobody else writes the session's own folder: the delete at close need
  // not look the name up again.
  if (file.SharedFile != nullptr && InOwnFolder()) file.SharedFile->OwnFolder = true;
}

bool TOstrakTableManager::InOwnFolder() const {
  return Temporary && Session() != nullptr && Session()->IsOwnPrivateDirectory(Database->Directory);
}

TOstrakUnitWriter TOstrakTableManager::Units(TOstrakBufferedFile& file) {
  return [&file] {
    bool wrote = file.FlushBuffers();
    // Units written change the file: its header follows them.
    if (wrote) file.MarkHeaderChanged();
    return wrote;
  };
}

void TOstrakTableManager::CloseFiles() {
  // A journal still active stays on disk for the next opener to undo.
  journal_.reset();
  dataFile_->Close();
  indexFile_->Close();
  blobFile_->Close();
  blobOpen_ = false;
  locks_.Entry = nullptr;
}

void TOstrakTableManager::OpenIndexOrRecreate() {
  bool readOnly = false, forced = false;
  try {
    OpenFile(*indexFile_, IndexFileName, readOnly, forced);
  } catch (const EOstrakEngineError& e) {
    if (e.ErrorCode != OSTRAK_OSENOENT && e.ErrorCode != OSTRAK_READERR) throw;
    // The real index may wait under a swap's name: never replace it by an
    // empty one.
    if (e.ErrorCode == OSTRAK_OSENOENT && SwapPending()) throw;
    indexFile_->Close();
    // An unreadable index file keeps its keys under a backup name; when it
    // cannot be moved the open fails rather than destroying it.
    if (e.ErrorCode == OSTRAK_READERR)
      TOstrakIndexFile::MoveAsideUnreadable(IndexFileName, GetTableName(), e.ErrorCode);
    IndexFileRecreated = true;
    CreateOsFile(*indexFile_, IndexFileName);
    indexFile_->SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
    indexFile_->SetIndexDef(31, MakeTextIndexDesc());
    indexFile_->WriteIndexDefs(true);
    indexFile_->WriteHeader(true);
    indexFile_->Close();
    OpenFile(*indexFile_, IndexFileName, readOnly, forced);
  }
  if (readOnly) ReadOnly = true;
  if (forced) FilesReadOnly = true;
}

void TOstrakTableManager::SettleSwap() {
  if (Database->IsMemoryDatabase()) return;
  const TOstrakSwapIntent::TRecovery r = TOstrakSwapIntent::Recover(TOstrakSwapIntent::PathFor(DataFileName));
  if (r == TOstrakSwapIntent::TRecovery::Busy || r == TOstrakSwapIntent::TRecovery::Failed) Raise(OSTRAK_OSEACCES);
}

bool TOstrakTableManager::SwapPending() const {
  if (Database->IsMemoryDatabase()) return false;
  if (OsFileExists(TOstrakSwapIntent::PathFor(DataFileName))) return true;
  std::vector<std::string> fresh;
  OsListFiles(fresh, Database->Directory + TOstrakSwapIntent::FreshPrefix + "*" + Engine().TableIndexExtension, true);
  return !fresh.empty();
}

void TOstrakTableManager::Open(bool uncounted, bool validate) {
  if (!uncounted && OpenCount < UINT16_MAX) ++OpenCount;
  if (Opened) return;
  if (IsRemote()) {
    // The remote cursor fills the headers from the server's reply.
    Opened = true;
    return;
  }
  MoveChangeStamp();
  try {
    IndexFileRecreated = false;
    Opened = true;
    FilesReadOnly = false;
    checkUnitCounts_ = validate;
    BuildFileNames(true);
    SettleSwap();
    // OpenFile's open is the file's own (virtual) one: it reads the header
    // and definitions once.
    bool readOnly = false, forced = false;
    OpenFile(*dataFile_, DataFileName, readOnly, forced);
    if (readOnly) ReadOnly = true;
    if (forced) FilesReadOnly = true;
    OpenIndexOrRecreate();
    if (dataFile_->GetBlobFieldCount() > 0) {
      OpenFile(*blobFile_, BlobFileName, readOnly, forced);
      if (readOnly) ReadOnly = true;
      if (forced) FilesReadOnly = true;
      blobOpen_ = true;
    }
    // A swap begun since the check above may have opened some files old and
    // some new: the table is busy.
    if (!Database->IsMemoryDatabase() && OsFileExists(TOstrakSwapIntent::PathFor(DataFileName)))
      Raise(OSTRAK_OSEACCES);
    if (FilesReadOnly) ReadOnly = true;
    locks_.Entry = nullptr;
    if (!Exclusive && !FilesReadOnly && Database->LockManager) {
      std::string base;
      RemoveFileExt(Name, Engine().TableDataExtension, base);
      locks_.Entry = Database->LockManager->GetTableLockManager(base);
    }
    MakeJournal();
    if (JournalLeft()) {
      // A flush cut short: undone before anything of the table is trusted.
      RecoverJournal();
      DiscardBuffers(false, true, true);
    }
    DiskChangeCount = dataFile_->GetChangeCount();
    if (locks_.Entry != nullptr) {
      locks_.Entry->ReadLock();
      try {
        ReadHeaders();
        if (validate) ValidateHeaders();
      } catch (...) {
        Quietly([&] { locks_.Entry->ReadUnlock(); });
        throw;
      }
      locks_.Entry->ReadUnlock();
    } else {
      // Nobody else writes: the headers read by the file opens stand, and
      // only now, with a journal left undone, do they match the files.
      CheckUnitCounts();
    }
  } catch (...) {
    Quietly([&] { Close(true, uncounted); });
    if (Opened) {
      // Close keeps a table a transaction holds; a failed open holds nothing.
      Quietly([&] { ReleaseAllLocks(); });
      CloseFiles();
      Opened = false;
    }
    throw;
  }
  CheckLockState();
}

bool TOstrakTableManager::ParkFiles() {
  if (!Opened || IsRemote() || Database->IsMemoryDatabase() || Exclusive || Temporary || FilesReadOnly ||
      locks_.Entry == nullptr || locks_.Entry->Locks != 0 || JournalActive() || journalAbandoned_ || forceReread_ ||
      IndexFileRecreated || FaultHook || HasUnwrittenChanges())
    return false;
  if (!dataFile_->Park() || !indexFile_->Park()) return false;
  if (blobOpen_ && !blobFile_->Park()) return false;
  dataFile_->ReleaseSpareRoom();
  indexFile_->ReleaseSpareRoom();
  if (blobOpen_) blobFile_->ReleaseSpareRoom();
  return true;
}

bool TOstrakTableManager::ResumeFiles(bool validate) {
  if (!Opened || validate != checkUnitCounts_) return false;
  // A swap settles at a fresh open only.
  if (OsFileExists(TOstrakSwapIntent::PathFor(DataFileName))) return false;
  if (!dataFile_->Resume() || !indexFile_->Resume() || (blobOpen_ && !blobFile_->Resume())) return false;
  return dataFile_->DiskHeaderMatches();
}

void TOstrakTableManager::CheckUnitCounts() {
  dataFile_->CheckStoredUnits();
  indexFile_->CheckStoredUnits();
  if (HasBlobFile()) blobFile_->CheckStoredUnits();
}

void TOstrakTableManager::ReleaseAllLocks() {
  UnlockAllRecords(false);
  UnlockAllRecords(true);
  UnlockAllSemaphores();
  if (locks_.Entry != nullptr) {
    locks_.Entry->ReadUnlock();
    locks_.Entry->WriteUnlock(true);
    if (locks_.OwnTransByte) locks_.Entry->TransactionUnlock();
    locks_.OwnTransByte = false;
  }
}

void TOstrakTableManager::Close(bool discard, bool uncounted, bool park) {
  if (!Opened) return;
  if (!uncounted && OpenCount > 0) --OpenCount;
  if (locks_.InTrans || OpenCount != 0) return;
  if (IsRemote()) {
    UnlockAllRecords(false);
    Opened = false;
    return;
  }
  if (Exclusive && !ReadOnly) {
    if (discard && Temporary)
      DiscardBuffers(true, false, false);
    else
      FlushBuffers(true, false, false, false, false);
  } else if (JournalActive()) {
    // Writes made without a flush (past the cache) are finished, not left
    // for the next opener to undo.
    FlushBuffers(true, false, false, false, false);
  }
  ReleaseAllLocks();
  if (Database->KeepTablesOpen && !Exclusive && !uncounted) return;
  if (park && !uncounted && ParkFiles()) {
    locks_.ReadBrackets = 0;
    locks_.ScanBrackets = 0;
    return;
  }
  CloseFiles();
  IndexFileRecreated = false;
  HeadersChanged = false;
  locks_.ReadBrackets = 0;
  locks_.ScanBrackets = 0;
  Opened = false;
}

bool TOstrakTableManager::GoesAtNextClose() {
  if (!Temporary || !Exclusive || !Opened || IsRemote() || locks_.InTrans || OpenCount != 1) return false;
  for (TOstrakFile* shared : {dataFile_->SharedFile, indexFile_->SharedFile})
    if (shared == nullptr || !shared->Temporary || shared->OpenCount() != 1) return false;
  return true;
}

bool TOstrakTableManager::NothingOnDisk() const {
  for (TOstrakFile* shared : {dataFile_->SharedFile, indexFile_->SharedFile})
    if (shared == nullptr || !shared->NothingOnDisk()) return false;
  return true;
}

bool TOstrakTableManager::MayBeKeptAsSpare() const {
  const TLockState& l = locks_;
  const bool noLocks = l.Entry == nullptr && l.Records.empty() && l.DeferredUnlocks.empty() && !l.TableLocked &&
                       !l.TableUnlockDeferred && l.Semaphores.empty() && !l.OwnTransByte && l.ReadBrackets == 0 &&
                       l.ScanBrackets == 0 && !l.InTrans && !l.Committing;
  return !Opened && OpenCount == 0 && HoldCount == 0 && noLocks && Temporary && Exclusive && !IsRemote() &&
         InOwnFolder() && !journal_ && journalPaused_ == 0 && changeDepth_ == 0 && !journalAbandoned_ &&
         !forceReread_ && !blobOpen_ && !encrypted_ && password_.empty() && keySchedule_ == nullptr && !FaultHook &&
         !dataFile_->Opened && !indexFile_->Opened && !blobFile_->Opened;
}

void TOstrakTableManager::ResetForReuse() {
  // What a fresh object would hold; the file objects are made afresh by
  // their own creates (header, definitions, cache size, counters).
  MoveChangeStamp();
  Name.clear();
  DisplayName.clear();
  Exclusive = false;
  ReadOnly = false;
  FilesReadOnly = false;
  Temporary = false;
  IndexFileRecreated = false;
  HeadersChanged = false;
  DiskChangeCount = 0;
  RemoteHeadersRead = false;
  BuiltFieldDefs = TBuiltFieldDefs{};
  keptHeaders_ = {};
  journalMode_ = TOstrakJournalFile::NewFileMode;
  checkUnitCounts_ = true;
}

void TOstrakTableManager::CreateTable(const TCreateParams& p) {
  if (OpenCount < UINT16_MAX) ++OpenCount;
  Opened = true;
  if (IsRemote()) return;
  bool dataMade = false, indexMade = false, blobMade = false;
  // New files need no journal; one left by the table this one replaces would
  // undo its writes. The session's own folder holds none: only its temporary
  // tables live there, and they never journal.
  ++journalPaused_;
  struct TResume {
    int& paused;
    ~TResume() { --paused; }
  } resume{journalPaused_};
  try {
    BuildFileNames(p.ApplyTemporary);
    CreateOsFile(*dataFile_, DataFileName);
    if (!Database->IsMemoryDatabase() && !InOwnFolder()) TOstrakJournalFile::RemovePath(JournalFileName);
    dataMade = true;
    uint8_t digest[16] = {};
    if (p.Encrypted) {
      Session()->AddPassword(p.Password);
      SetCreatePassword(p.Password, digest);
    }
    std::vector<TOstrakFieldDesc> fields = p.Fields;
    const TOstrakRecordLayout layout = LayoutTableFields(fields);
    if (layout.ErrorCode != 0) Raise(layout.ErrorCode);
    dataFile_->DefineFields(fields);
    dataFile_->SetHeaderInfo(
        p.LocaleID, p.UserMajorVersion, p.UserMinorVersion, p.Encrypted, digest,
        p.Description.substr(0, 100), p.IndexPageSize, p.BlobBlockSize,
        p.LastAutoIncValue == -1 ? 0 : static_cast<uint32_t>(p.LastAutoIncValue));
    // A temporary table's new files take their definitions and header in
    // one write each: nothing opens a half-made one after a crash (the
    // leftover sweep deletes it), so the order of the two does not count.
    const bool oneWrite = Temporary;
    if (oneWrite) {
      dataFile_->WriteHeaderAndFieldDefs();
    } else {
      dataFile_->WriteFieldDefs();
      dataFile_->WriteHeader(true);
    }

    CreateOsFile(*indexFile_, IndexFileName);
    indexMade = true;
    indexFile_->NoEviction = p.IndexNoEviction && !Database->IsMemoryDatabase();
    if (p.Indexes.size() == kIndexSlotCount) {
      indexFile_->AddPrimaryIndex(p.Indexes[0]);
      for (uint32_t slot = 1; slot <= p.HighestIndexSlot && slot < 31; ++slot)
        indexFile_->AddSecondaryIndex(p.Indexes[slot]);
      indexFile_->SetIndexDef(31, p.Indexes[31]);
    } else {
      indexFile_->SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
      indexFile_->SetIndexDef(31, MakeTextIndexDesc());
    }
    if (oneWrite) {
      // Created just now, or a spare cut to nothing: the file is empty.
      indexFile_->WriteHeaderAndIndexDefs(!Database->IsMemoryDatabase());
    } else {
      indexFile_->WriteIndexDefs(true);
      indexFile_->WriteHeader(true);
    }

    if (dataFile_->GetBlobFieldCount() > 0) {
      CreateOsFile(*blobFile_, BlobFileName);
      blobMade = true;
      blobFile_->WriteHeader(true);
      blobOpen_ = true;
    }
    MakeJournal();
    DiskChangeCount = dataFile_->GetChangeCount();
  } catch (...) {
    CloseFiles();
    const bool inMemory = Database->IsMemoryDatabase();
    TOstrakSharedFileRegistry registry = SharedFiles(Engine());
    if (blobMade) registry.DeleteSharedFile(BlobFileName, inMemory);
    if (indexMade) registry.DeleteSharedFile(IndexFileName, inMemory);
    if (dataMade) registry.DeleteSharedFile(DataFileName, inMemory);
    if (OpenCount > 0) --OpenCount;
    Opened = false;
    throw;
  }
}

void TOstrakTableManager::DeleteFiles() {
  if (IsRemote()) return;
  BuildFileNames(true);
  const bool inMemory = Database->IsMemoryDatabase();
  TOstrakSharedFileRegistry registry = SharedFiles(Engine());
  auto check = [&](int32_t result) {
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  };
  // Refused (11013) while the file is open anywhere.
  check(registry.DeleteSharedFile(DataFileName, inMemory));
  if (registry.FileExists(IndexFileName, inMemory, false))
    check(registry.DeleteSharedFile(IndexFileName, inMemory));
  if (registry.FileExists(BlobFileName, inMemory, false))
    check(registry.DeleteSharedFile(BlobFileName, inMemory));
  // A journal of the deleted files has nothing left to undo.
  if (!inMemory) TOstrakJournalFile::RemovePath(JournalFileName);
}

void TOstrakTableManager::RenameFiles(const std::string& targetDirectory,
                                      const std::string& newName, bool backupNames) {
  if (IsRemote()) return;
  std::string base;
  RemoveFileExt(newName, Engine().TableDataExtension, base);
  if (!IsSafeTableName(base)) Raise(OSTRAK_OSEACCES);
  BuildFileNames(true);
  TOstrakEngineManager& e = Engine();
  const std::string exts[3] = {backupNames ? e.TableDataBackupExtension : e.TableDataExtension,
                               backupNames ? e.TableIndexBackupExtension : e.TableIndexExtension,
                               backupNames ? e.TableBlobBackupExtension : e.TableBlobExtension};
  const std::string* from[3] = {&DataFileName, &IndexFileName, &BlobFileName};
  const bool inMemory = Database->IsMemoryDatabase();
  TOstrakSharedFileRegistry registry = SharedFiles(Engine());
  auto check = [&](int32_t result) {
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  };
  // A table never ends split between two names: when a later file cannot
  // move, the files moved before it go back.
  std::vector<std::pair<std::string, std::string>> moved;
  try {
    for (int i = 0; i < 3; ++i) {
      if (!registry.FileExists(*from[i], inMemory, false)) continue;
      std::string target = targetDirectory + LowerFileName(base + exts[i]);
      if (backupNames && registry.FileExists(target, inMemory, false))
        check(registry.DeleteSharedFile(target, inMemory));
      // Never replaces a file; refused while the file is open anywhere.
      check(registry.RenameSharedFile(*from[i], inMemory, target));
      moved.emplace_back(*from[i], target);
    }
  } catch (...) {
    // A move back that fails too cannot be mended here; the error that
    // stopped the rename is the one to report.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      registry.RenameSharedFile(it->second, inMemory, it->first);
    throw;
  }
}

void TOstrakTableManager::ReadHeaders() {
  MoveChangeStamp();
  dataFile_->ReadHeader();
  indexFile_->ReadHeader();
  if (HasBlobFile()) blobFile_->ReadHeader();
  DiskChangeCount = dataFile_->GetChangeCount();
}

void TOstrakTableManager::ValidateHeaders() {
  dataFile_->ValidateHeader();
  if (!IndexFileRecreated) indexFile_->ValidateHeader();
  if (HasBlobFile()) blobFile_->ValidateHeader();
}

bool TOstrakTableManager::CheckForChanges() {
  // The disk's counter against the one this table last read or wrote: the
  // counter in memory also moves with changes not yet written, and those
  // must not be replaced by the disk's header while nobody else wrote.
  if (!forceReread_ && dataFile_->ReadDiskChangeCount() == DiskChangeCount) return false;
  forceReread_ = false;
  MoveChangeStamp();
  dataFile_->FreeAllBuffers();
  dataFile_->ReadHeader();
  indexFile_->ReadHeader();
  indexFile_->FreeAllBuffers();
  if (HasBlobFile()) {
    blobFile_->ReadHeader();
    blobFile_->FreeAllBuffers();
  }
  DiskChangeCount = dataFile_->GetChangeCount();
  return true;
}

void TOstrakTableManager::MarkHeadersChanged(bool data, bool index, bool blob) {
  if (data && dataFile_->IsOpen()) dataFile_->MarkHeaderChanged();
  if (index && indexFile_->Opened) indexFile_->MarkHeaderChanged();
  if (blob && HasBlobFile()) blobFile_->MarkHeaderChanged();
}

void TOstrakTableManager::FlushBuffers(bool trimCache, bool forceDataHeader, bool forceIndexHeader,
                                       bool forceBlobHeader, bool forceOSFlush) {
  if (ReadOnly || !Opened || IsRemote()) return;
  if (!Writes()) {
    MarkHeadersChanged(forceDataHeader, forceIndexHeader, forceBlobHeader);
    return;
  }
  const bool sync = forceOSFlush || ForceBufferFlush();
  MarkHeadersChanged(forceDataHeader, forceIndexHeader, forceBlobHeader);
  if (Journalled()) {
    WriteJournalled({}, sync, true);
  } else {
    WriteCached(sync);
    DiskChangeCount = dataFile_->GetChangeCount();
  }
  if (trimCache) TrimCaches();
}

void TOstrakTableManager::WriteCached(bool syncEach) {
  // Each file: its units, then its definitions, then its header; the data
  // header is the last write, and it follows every other header written.
  bool others = false;
  if (indexFile_->Opened) {
    if (indexFile_->IndexDefsChanged()) indexFile_->MarkHeaderChanged();
    bool wrote = FlushIndexFile(*indexFile_, Units(*indexFile_));
    if (wrote && syncEach) indexFile_->Flush();
    others = others || wrote;
  }
  if (HasBlobFile()) {
    bool wrote = FlushBlobFile(*blobFile_, Units(*blobFile_));
    if (wrote && syncEach) blobFile_->Flush();
    others = others || wrote;
  }
  if (dataFile_->IsOpen()) {
    if (others || dataFile_->FieldDefsChanged()) dataFile_->MarkHeaderChanged();
    bool wrote = FlushDataFile(*dataFile_, Units(*dataFile_));
    if (wrote && syncEach) dataFile_->Flush();
  }
}

void TOstrakTableManager::TrimCaches() {
  if (dataFile_->IsOpen()) dataFile_->TrimBuffers();
  if (indexFile_->Opened) indexFile_->TrimBuffers();
  if (HasBlobFile()) blobFile_->TrimBuffers();
}

bool TOstrakTableManager::HasUnwrittenChanges() {
  if (!Opened || IsRemote()) return false;
  if (dataFile_->IsOpen() && (dataFile_->HasUnwrittenUnits() || dataFile_->IsHeaderChanged() ||
                              dataFile_->FieldDefsChanged()))
    return true;
  if (indexFile_->Opened && (indexFile_->HasUnwrittenUnits() || indexFile_->IsHeaderChanged() ||
                             indexFile_->IndexDefsChanged()))
    return true;
  return HasBlobFile() && (blobFile_->HasUnwrittenUnits() || blobFile_->IsHeaderChanged());
}

void TOstrakTableManager::DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs) {
  if (!Opened || IsRemote()) return;
  MoveChangeStamp();
  // Back to the files as the last complete flush left them: units an
  // exclusive table wrote to make room since then go too.
  if (rereadHeaders) UndoJournal();
  if (dataFile_->IsOpen()) {
    dataFile_->FreeAllBuffers();
    if (trimCache) dataFile_->TrimBuffers();
    if (rereadHeaders) {
      dataFile_->ReadHeader();
      dataFile_->FreeFieldDefs();
      dataFile_->ReadFieldDefs();
      DiskChangeCount = dataFile_->GetChangeCount();
    }
  }
  if (indexFile_->Opened) {
    indexFile_->FreeAllBuffers();
    if (trimCache) indexFile_->TrimBuffers();
    if (rereadHeaders) indexFile_->ReadHeader();
    if (rereadIndexDefs) indexFile_->ReadIndexDefs();
  }
  if (HasBlobFile()) {
    blobFile_->FreeAllBuffers();
    if (trimCache) blobFile_->TrimBuffers();
    if (rereadHeaders) blobFile_->ReadHeader();
  }
}

void TOstrakTableManager::FlushOSBuffers() {
  if (ReadOnly || ForceBufferFlush() || !Opened || IsRemote()) return;
  if (dataFile_->IsOpen()) dataFile_->Flush();
  if (indexFile_->Opened) indexFile_->Flush();
  if (HasBlobFile()) blobFile_->Flush();
}

void TOstrakTableManager::TruncateFiles() {
  MoveChangeStamp();
  if (dataFile_->IsOpen()) dataFile_->Truncate();
  if (indexFile_->Opened) indexFile_->Truncate();
  if (HasBlobFile()) blobFile_->Truncate();
}

int64_t TOstrakTableManager::GetDataFileSize() const {
  return dataFile_->IsOpen() ? dataFile_->UnitsOffset() +
                                   int64_t{dataFile_->UnitSize()} * dataFile_->StoredUnitCount()
                             : 0;
}

int64_t TOstrakTableManager::GetIndexFileSize() const {
  return indexFile_->Opened ? indexFile_->UnitsOffset() +
                                  int64_t{indexFile_->UnitSize()} * indexFile_->StoredUnitCount()
                            : 0;
}

int64_t TOstrakTableManager::GetBlobFileSize() const {
  return HasBlobFile() ? blobFile_->UnitsOffset() +
                             int64_t{blobFile_->UnitSize()} * blobFile_->StoredUnitCount()
                       : 0;
}

void TOstrakTableManager::BackupIndexFile(TOstrakDatabaseManager* database) {
  FlushBuffers(false, false, false, false, false);
  std::string base;
  RemoveFileExt(Name, Engine().TableDataExtension, base);
  indexFile_->CopyToNamedFile(
      database->Directory + LowerFileName(base + Engine().TableIndexBackupExtension), 0, 100, {});
}

void TOstrakTableManager::RestoreIndexFile(TOstrakDatabaseManager* backupDatabase, bool skipCopy,
                                           bool deleteBackup) {
  std::string base;
  RemoveFileExt(Name, Engine().TableDataExtension, base);
  const std::string fileName = LowerFileName(base + Engine().TableIndexBackupExtension);
  const std::string backup = backupDatabase->Directory + fileName;
  const bool inMemory = Database->IsMemoryDatabase();
  TOstrakSharedFileRegistry registry = SharedFiles(Engine());
  auto check = [&](int32_t result) {
    if (result < 0) Raise(static_cast<uint16_t>(-result));
  };
  if (!skipCopy) {
    MoveChangeStamp();
    indexFile_->FreeAllBuffers();
    indexFile_->CopyFromNamedFile(backup, 100, {});
    indexFile_->ReadHeader();
    indexFile_->ReadIndexDefs();
  }
  if (deleteBackup) {
    if (registry.FileExists(backup, inMemory, false))
      check(registry.DeleteSharedFile(backup, inMemory));
  } else if (backupDatabase != Database && registry.FileExists(backup, inMemory, false)) {
    TOstrakEngineFile copy(&Engine());
    copy.FileName = backup;
    copy.InMemory = inMemory;
    copy.ReadOnly = true;
    copy.Open();
    copy.CopyToNamedFile(Database->Directory + fileName, 0, 100, {});
    copy.Close();
    check(registry.DeleteSharedFile(backup, inMemory));
  }
}

void TOstrakTableManager::EmptyTable() {
  TruncateFiles();
  DiscardBuffers(true, false, false);
}

void TOstrakTableManager::EmptyIndexFile() {
  if (!indexFile_->Opened) return;
  MoveChangeStamp();
  indexFile_->Truncate();
  indexFile_->FreeAllBuffers();
}

void TOstrakTableManager::VerifyHeaders(const TOstrakLogLine& log, bool verifyOnly, bool& data,
                                        bool& index, bool& blob) {
  data = dataFile_->VerifyRepairHeader(log, verifyOnly);
  index = indexFile_->VerifyRepairHeader(log, verifyOnly);
  blob = HasBlobFile() ? blobFile_->VerifyRepairHeader(log, verifyOnly) : true;
}

// Locks.

bool TOstrakTableManager::RetryLock(const std::function<bool()>& attempt,
                                    const std::function<void()>& afterRefusal) {
  const uint32_t retries = Session() != nullptr ? Session()->LockRetryCount : 15;
  const uint32_t pause = Session() != nullptr ? Session()->LockWaitTime : 100;
  uint32_t attempts = 0;
  for (;;) {
    if (attempt()) return true;
    ++attempts;
    if (attempts > retries) return false;
    if (afterRefusal) afterRefusal();
    Clock().Sleep(pause);
  }
}

bool TOstrakTableManager::LockRecordWithRetry(uint32_t record) {
  if (locks_.TableLocked || locks_.TableUnlockDeferred) return false;
  if (record == 0 || RecordLocked(record)) Raise(OSTRAK_RECLOCKFAILED);
  bool changed = false;
  if (!RecordLockHeld(record) && !IsRemote()) {
    const bool strict = Session() != nullptr && Session()->StrictChangeDetection;
    if (!strict) changed = ReadLock();
    bool granted = RetryLock([&] { return dataFile_->LockRecord(record); },
                             [&] {
                               ReadUnlock();
                               changed = ReadLock() || changed;
                             });
    if (!granted) {
      ReadUnlock();
      Raise(OSTRAK_RECLOCKFAILED);
    }
  }
  locks_.Records.insert(record);
  locks_.DeferredUnlocks.erase(record);
  CheckLockState();
  return changed;
}

void TOstrakTableManager::UnlockRecord(uint32_t record) {
  if (locks_.TableLocked || locks_.TableUnlockDeferred) return;
  if (record == 0 || (!RecordLocked(record) && !RecordLockHeld(record))) Raise(OSTRAK_UNLOCKFAILED);
  if (locks_.InTrans) {
    locks_.DeferredUnlocks.insert(record);
  } else {
    if (!IsRemote() && !dataFile_->UnlockRecord(record)) Raise(OSTRAK_UNLOCKFAILED);
    locks_.DeferredUnlocks.erase(record);
  }
  locks_.Records.erase(record);
  CheckLockState();
}

void TOstrakTableManager::UnlockAllRecords(bool deferred) {
  if (!deferred) {
    const std::vector<uint32_t> records = locks_.Records.Ascending();
    for (uint32_t r : records) UnlockRecord(r);
    if (locks_.TableLocked) UnlockTable();
    return;
  }
  if (!locks_.DeferredUnlocks.empty()) {
    if (IsRemote()) {
      locks_.DeferredUnlocks.clear();
    } else {
      // In ascending order, so a run of record numbers is a run of lock bytes.
      const std::vector<uint32_t> records = locks_.DeferredUnlocks.Ascending();
      const size_t released = dataFile_->UnlockRecords(records);
      locks_.DeferredUnlocks.EraseSmallest(released);
      if (released < records.size()) Raise(OSTRAK_UNLOCKFAILED);
    }
  }
  if (locks_.TableUnlockDeferred) {
    if (!IsRemote() && !dataFile_->UnlockTable()) Raise(OSTRAK_UNLOCKFAILED);
    locks_.TableUnlockDeferred = false;
  }
  CheckLockState();
}

bool TOstrakTableManager::LockTable() {
  if (locks_.TableLocked || !locks_.Records.empty() || !locks_.DeferredUnlocks.empty()) Raise(OSTRAK_LOCKED);
  if (locks_.TableUnlockDeferred) {
    locks_.TableLocked = true;
    CheckLockState();
    return false;
  }
  bool changed = false;
  if (!IsRemote()) {
    const bool fresh = locks_.Entry != nullptr && locks_.Entry->Locks == 0;
    if (!RetryLock([&] { return TryTableRangeAndByte(); })) Raise(OSTRAK_LOCKED);
    if (fresh) {
      locks_.TableLocked = true;
      try {
        RecoverJournal();
        changed = CheckForChanges();
      } catch (...) {
        locks_.TableLocked = false;
        Quietly([&] { dataFile_->UnlockTable(); });
        Quietly([&] { SettleTransByte(); });
        throw;
      }
    }
  }
  locks_.TableLocked = true;
  CheckLockState();
  return changed;
}

// One attempt at the record range and then the transaction byte. The byte
// keeps out writers that take no record lock and transactions of other
// processes, which the range alone would not. Every appender and editor of
// the table takes the byte for its flushes, so it is never held between
// attempts; under the range (no record lock anywhere) it is waited for one
// pause, long enough for a flush, and a running transaction only as long
// as the retries last.
bool TOstrakTableManager::TryTableRangeAndByte() {
  if (!dataFile_->LockTable()) return false;
  if (locks_.Entry == nullptr || (locks_.Entry->Locks & TOstrakTableLockManager::TransLockHeld) != 0)
    return true;
  const uint32_t pause = Session() != nullptr ? Session()->LockWaitTime : 100;
  bool tookByte = false;
  try {
    tookByte = WaitForLock(Clock(), pause, [&] { return locks_.Entry->TryTransactionLock(); });
  } catch (...) {
    Quietly([&] { dataFile_->UnlockTable(); });
    throw;
  }
  if (!tookByte) {
    if (!dataFile_->UnlockTable()) Raise(OSTRAK_UNLOCKFAILED);
    return false;
  }
  locks_.OwnTransByte = true;
  return true;
}

void TOstrakTableManager::UnlockTable() {
  if (!locks_.TableLocked && !locks_.TableUnlockDeferred) Raise(OSTRAK_UNLOCKFAILED);
  if (locks_.InTrans) {
    locks_.TableUnlockDeferred = true;
  } else {
    if (!IsRemote() && !dataFile_->UnlockTable()) Raise(OSTRAK_UNLOCKFAILED);
    locks_.TableUnlockDeferred = false;
  }
  locks_.TableLocked = false;
  if (!locks_.InTrans) SettleTransByte();
  CheckLockState();
}

void TOstrakTableManager::SettleTransByte() {
  if (locks_.Entry == nullptr || IsRemote()) return;
  const bool needed =
      locks_.TableLocked || locks_.TableUnlockDeferred || (locks_.InTrans && Database->TransactionOverList);
  const bool held = (locks_.Entry->Locks & TOstrakTableLockManager::TransLockHeld) != 0;
  if (needed && !held) {
    // A whole-database transaction ended under a table lock: its range took
    // the byte along and has given it back, and a writer waiting on it may
    // have committed before this call takes it again. So it is taken as a
    // fresh table lock takes it: a journal left is undone and a commit is
    // found (what was read before it is no longer trusted), before anything
    // is read under the lock.
    locks_.OwnTransByte = locks_.Entry->TransactionLock();
    if (locks_.OwnTransByte) {
      RecoverJournal();
      CheckForChanges();
    }
  } else if (!needed && locks_.OwnTransByte) {
    locks_.Entry->TransactionUnlock();
    locks_.OwnTransByte = false;
  }
  CheckLockState();
}

bool TOstrakTableManager::LockSemaphore(uint32_t number) {
  if (number < 1 || number > static_cast<uint32_t>(Engine().MaxSemaphore)) return false;
  // Write locks need a handle that may write.
  if (FilesReadOnly) return false;
  if (!RetryLock([&] { return dataFile_->LockSemaphore(number); })) return false;
  locks_.Semaphores.insert(number);
  CheckLockState();
  return true;
}

bool TOstrakTableManager::UnlockSemaphore(uint32_t number) {
  if (number < 1 || number > static_cast<uint32_t>(Engine().MaxSemaphore)) return false;
  if (!dataFile_->UnlockSemaphore(number)) return false;
  locks_.Semaphores.erase(number);
  CheckLockState();
  return true;
}

void TOstrakTableManager::UnlockAllSemaphores() {
  std::vector<uint32_t> held(locks_.Semaphores.begin(), locks_.Semaphores.end());
  for (uint32_t n : held) UnlockSemaphore(n);
}

bool TOstrakTableManager::ReadLock() {
  if (locks_.Entry == nullptr || locks_.TableLocked) return false;
  if (!locks_.Entry->ReadLock()) return false;
  if (JournalLeft()) {
    // A writer died in the middle of a flush: undo it (under the write
    // region) before reading anything.
    locks_.Entry->ReadUnlock();
    RecoverJournal();
    locks_.Entry->ReadLock();
  }
  bool changed = false;
  try {
    changed = CheckForChanges();
  } catch (...) {
    Quietly([&] { locks_.Entry->ReadUnlock(); });
    throw;
  }
  CheckLockState();
  return changed;
}

void TOstrakTableManager::ReadUnlock() {
  if (locks_.Entry != nullptr && !locks_.TableLocked) locks_.Entry->ReadUnlock();
  CheckLockState();
}

void TOstrakTableManager::CloseReadBracket() {
  if (locks_.ReadBrackets > 0) --locks_.ReadBrackets;
  if (locks_.ReadBrackets == 0) ReadUnlock();
  CheckLockState();
}

void TOstrakTableManager::CloseScanBracket() {
  if (locks_.ScanBrackets > 0) --locks_.ScanBrackets;
  CloseReadBracket();
}

bool TOstrakTableManager::YieldScanLock() {
  if (locks_.Entry == nullptr || locks_.TableLocked || !ScanIdle()) return false;
  if ((locks_.Entry->Locks & ~TOstrakTableLockManager::ReadLockHeld) != 0) return false;
  ReadUnlock();
  locks_.Entry->LetWriterIn();
  return ReadLock();
}

void TOstrakTableManager::DropIdleScanLock() {
  if (ScanIdle()) ReadUnlock();
}

bool TOstrakTableManager::WriteLock() {
  if (locks_.Entry == nullptr || locks_.TableLocked) return false;
  if (!locks_.Entry->WriteLock(!locks_.InTrans)) return false;
  bool changed = false;
  try {
    RecoverJournal();
    changed = CheckForChanges();
  } catch (...) {
    Quietly([&] { locks_.Entry->WriteUnlock(!locks_.InTrans); });
    throw;
  }
  CheckLockState();
  return changed;
}

void TOstrakTableManager::WriteUnlock() {
  if (locks_.Entry == nullptr || locks_.TableLocked) return;
  // Releasing the write lock ends a flush: writes made past the cache since
  // the last one are finished under the journal first.
  if (JournalActive() && !locks_.InTrans &&
      (locks_.Entry->Locks & TOstrakTableLockManager::WriteLockHeld) != 0) {
    try {
      FlushBuffers(false, false, false, false, false);
    } catch (...) {
      Quietly([&] { locks_.Entry->WriteUnlock(true); });
      throw;
    }
  }
  locks_.Entry->WriteUnlock(!locks_.InTrans);
  CheckLockState();
}

// Transactions.

void TOstrakTableManager::StartTransaction() {
  if (ReadOnly || locks_.InTrans) return;
  if (!IsRemote()) {
    // Spilled units and writes past the cache are finished before the
    // transaction: its commit journals only what it wrote itself.
    if (Exclusive || JournalActive()) FlushBuffers(false, false, false, false, false);
    bool check = true;
    if (Database->TransactionOverList) {
      check = locks_.Entry != nullptr && locks_.Entry->TransactionLock();
      locks_.OwnTransByte = locks_.OwnTransByte || check;
    } else if (locks_.Entry != nullptr) {
      locks_.Entry->Locks |= TOstrakTableLockManager::TransLockHeld;
    }
    if (check) {
      RecoverJournal();
      CheckForChanges();
    }
  }
  locks_.InTrans = true;
  CheckLockState();
}

void TOstrakTableManager::CommitTransaction(bool forceOSFlush, bool end) {
  if (ReadOnly || !locks_.InTrans) return;
  if (!IsRemote()) {
    LockForCommit();
    try {
      if (HasUnwrittenChanges()) {
        WriteCommit({}, forceOSFlush);
        try {
          FinishCommit();
        } catch (...) {
          Quietly([&] { AbortCommit(); });
          throw;
        }
      }
    } catch (...) {
      // The table stays in the transaction, so the rollback still drops its
      // changes and frees its locks; the commit's write lock goes now.
      Quietly([&] { UnlockAfterCommit(); });
      throw;
    }
    UnlockAfterCommit();
  }
  EndCommit(end);
}

void TOstrakTableManager::LockForCommit() {
  if (IsRemote() || !Database->TransactionOverList || locks_.Entry == nullptr) return;
  locks_.Entry->WriteLock(false);
}

void TOstrakTableManager::UnlockAfterCommit() {
  if (IsRemote() || !Database->TransactionOverList || locks_.Entry == nullptr) return;
  locks_.Entry->WriteUnlock(false);
}

void TOstrakTableManager::EndCommit(bool end) {
  locks_.Committing = false;
  if (!end) {
    // The index pages an interim commit wrote stay for the next batch; the
    // records are mostly not visited again.
    if (!IsRemote() && indexFile_->Opened) indexFile_->KeepRoomForNextBatch();
    return;
  }
  if (!IsRemote()) TrimCaches();
  locks_.InTrans = false;
  UnlockAllRecords(true);
  SettleTransByte();
  CheckLockState();
}

void TOstrakTableManager::RollbackTransaction() {
  if (ReadOnly || !locks_.InTrans) return;
  locks_.InTrans = false;
  locks_.Committing = false;
  // Every step runs whatever an earlier one raised, so no lock outlives the
  // transaction; the first error is raised at the end.
  std::exception_ptr failure;
  auto step = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (!IsRemote()) {
    step([&] { AbortCommit(); });
    step([&] {
      DiscardBuffers(true, true, true);
      CutFilesToHeaders();
    });
  }
  step([&] { UnlockAllRecords(true); });
  step([&] { SettleTransByte(); });
  if (failure) std::rethrow_exception(failure);
}

bool TOstrakTableManager::StrictChangeDetection() {
  return Session() != nullptr && Session()->StrictChangeDetection;
}

// Encryption.

void TOstrakTableManager::EncryptBuffer(void* buffer, int32_t size) {
  if (keySchedule_ != nullptr) Engine().EncryptBuffer(keySchedule_, buffer, size);
}

void TOstrakTableManager::DecryptBuffer(void* buffer, int32_t size) {
  if (keySchedule_ != nullptr) Engine().DecryptBuffer(keySchedule_, buffer, size);
}

bool TOstrakTableManager::RequestPassword() {
  return Session() != nullptr && Session()->DoPassword();
}

void TOstrakTableManager::SetCreatePassword(const std::string& text, uint8_t digest[16]) {
  TOstrakPassword* password = nullptr;
  while ((password = Session() != nullptr ? Session()->FindPassword(text) : nullptr) == nullptr)
    if (!RequestPassword()) Raise(OSTRAK_NOTSUFFTABLERIGHTS);
  std::memcpy(digest, password->Digest.data(), 16);
  Engine().EncryptBuffer(password->KeySchedule, digest, 16);
  keySchedule_ = password->KeySchedule;
  password_ = text;
}

void TOstrakTableManager::SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc,
                                            uint32_t blobBlockSize, uint32_t indexPageSize,
                                            const std::string& description, const std::string& password,
                                            bool encrypted, uint16_t userMinor) {
  uint8_t digest[16] = {};
  if (encrypted) SetCreatePassword(password, digest);
  dataFile_->SetHeaderInfo(localeId, userMajor, userMinor, encrypted, digest, description.substr(0, 100),
                           indexPageSize, blobBlockSize, lastAutoInc);
}

void TOstrakTableManager::ResolvePassword(const uint8_t* storedDigest) {
  // Ask for passwords until one fits or none is given.
  TOstrakPassword* password = nullptr;
  while ((password = Session() != nullptr ? Session()->FindPasswordForDigest(storedDigest)
                                          : nullptr) == nullptr) {
    if (!RequestPassword()) Raise(OSTRAK_NOTSUFFTABLERIGHTS);
  }
  password_ = password->Text;
  keySchedule_ = password->KeySchedule;
}

}  // namespace ostrak
