// TOstrakTableManager: the journalled writes of a table, the recovery of a
// journal left by a writer that is gone, and the steps of a commit. See
// TableManager.h and TableJournal.h for the rules.
#include <exception>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableManager.h"

namespace ostrak {

namespace {

// Bits of ProtectUnwritten's result.
constexpr uint32_t kDataBit = 1, kIndexBit = 2, kBlobBit = 4;

// Pauses the journal for the writes of a scope (a create, a recovery).
class TJournalPause {
 public:
  explicit TJournalPause(int& paused) : paused_(paused) { ++paused_; }
  ~TJournalPause() { --paused_; }
  TJournalPause(const TJournalPause&) = delete;
  TJournalPause& operator=(const TJournalPause&) = delete;

 private:
  int& paused_;
};

// Keeps each file's list of written units for the scope of one flush.
class TWriteTracking {
 public:
  explicit TWriteTracking(std::initializer_list<TOstrakBufferedFile*> files) : files_(files) {
    for (TOstrakBufferedFile* f : files_) {
      f->WrittenUnits.clear();
      f->TrackWrites = true;
    }
  }
  ~TWriteTracking() {
    for (TOstrakBufferedFile* f : files_) {
      f->TrackWrites = false;
      f->WrittenUnits.clear();
    }
  }
  TWriteTracking(const TWriteTracking&) = delete;
  TWriteTracking& operator=(const TWriteTracking&) = delete;

 private:
  std::vector<TOstrakBufferedFile*> files_;
};

// The bytes of `file` a flush of its cached changes overwrites: its header,
// its definitions when changed, and its queued units.
void ProtectFile(TOstrakTableJournal& journal, TOstrakTableFileBase& file, bool defsChanged) {
  const int64_t header = static_cast<int64_t>(kTableHeaderSize);
  journal.Protect(file, 0, header);
  if (defsChanged) journal.Protect(file, header, file.UnitsOffset() - header);
  const int64_t size = file.UnitSize();
  const std::vector<TOstrakBuffer*> units = file.UnitsToWrite();
  // Units numbered one after the other (a run of records changed in order)
  // are kept together.
  for (size_t k = 0; k < units.size();) {
    size_t n = 1;
    while (k + n < units.size() && static_cast<int64_t>(units[k + n]->Number) ==
                                       static_cast<int64_t>(units[k]->Number) + static_cast<int64_t>(n))
      ++n;
    journal.ProtectUnits(file, file.UnitsOffset() + size * (units[k]->Number - 1), size, static_cast<int32_t>(n));
    k += n;
  }
}

}  // namespace

void TOstrakTableManager::MakeJournal() {
  journal_.reset();
  journalAbandoned_ = false;
  for (TOstrakBufferedFile* f : std::initializer_list<TOstrakBufferedFile*>{
           dataFile_.get(), indexFile_.get(), blobFile_.get()})
    f->KeepDiskImages = false;
  if (IsRemote() || Database->IsMemoryDatabase() || Temporary || ReadOnly ||
      !Engine().JournalTableWrites)
    return;
  journal_ = std::make_unique<TOstrakTableJournal>(JournalFileName, JournalFiles());
  journalMode_ = TOstrakJournalFile::ModeOf(DataFileName);
  // The journal takes the bytes a flush replaces from the cache where it
  // knows them.
  for (TOstrakBufferedFile* f : std::initializer_list<TOstrakBufferedFile*>{
           dataFile_.get(), indexFile_.get(), blobFile_.get()})
    f->KeepDiskImages = true;
}

TOstrakTableJournal::TFiles TOstrakTableManager::JournalFiles() {
  return {dataFile_.get(), indexFile_->Opened ? indexFile_.get() : nullptr,
          HasBlobFile() ? blobFile_.get() : nullptr};
}

void TOstrakTableManager::BeforeFileWrite(TOstrakTableFileBase& file, int64_t offset,
                                          int32_t count) {
  if (!Journalled() || journalPaused_ > 0) return;
  // A write outside a flush (the cache making room, a write past the cache,
  // a cut) opens the journal, which the next flush finishes. Inside a
  // transaction only its commit writes: a journal begun earlier would not
  // name the commit's master, and a crash after the commit point would undo
  // this table alone.
  if (!journal_->Active()) {
    if (journalAbandoned_ || !Writes()) Raise(OSTRAK_WRITEERR);
    journal_->Begin({}, ForceBufferFlush(), journalMode_);
  }
  journal_->Protect(file, offset, count == 0 ? -1 : count);
  journal_->WritePending();
}

uint32_t TOstrakTableManager::ProtectUnwritten() {
  uint32_t files = kDataBit;  // the data header follows every flush that writes
  const bool indexDefs = indexFile_->Opened && indexFile_->IndexDefsChanged();
  if (indexFile_->Opened &&
      (indexDefs || indexFile_->IsHeaderChanged() || indexFile_->HasUnwrittenUnits())) {
    files |= kIndexBit;
    ProtectFile(*journal_, *indexFile_, indexDefs);
  }
  if (HasBlobFile() && (blobFile_->IsHeaderChanged() || blobFile_->HasUnwrittenUnits())) {
    files |= kBlobBit;
    ProtectFile(*journal_, *blobFile_, false);
  }
  ProtectFile(*journal_, *dataFile_, dataFile_->FieldDefsChanged());
  return files;
}

void TOstrakTableManager::SyncWrittenFiles(uint32_t files) {
  if ((files & kIndexBit) != 0 && indexFile_->Opened) indexFile_->RawSync();
  if ((files & kBlobBit) != 0 && HasBlobFile()) blobFile_->RawSync();
  if ((files & kDataBit) != 0) dataFile_->RawSync();
}

void TOstrakTableManager::WriteJournalled(const std::string& masterJournal, bool sync,
                                          bool commit) {
  if (!HasUnwrittenChanges() && !journal_->Active() && !journalAbandoned_) return;
  // Under a table lock the cursor holds no write region; the flush takes it
  // so that no reader sees the files half-written.
  bool region = false;
  if (locks_.Entry != nullptr && !Exclusive &&
      (locks_.Entry->Locks &
       (TOstrakTableLockManager::ReadLockHeld | TOstrakTableLockManager::WriteLockHeld)) == 0) {
    locks_.Entry->WriteLock(false);
    region = true;
  }
  try {
    // A journal left beside the table (a writer that died, or this table's
    // own that could not be undone) goes first; only under the write region.
    if (!journal_->Active() &&
        (locks_.Entry == nullptr || (locks_.Entry->Locks & TOstrakTableLockManager::WriteLockHeld) != 0))
      RecoverJournalHeld();
  } catch (...) {
    if (region) Quietly([&] { locks_.Entry->WriteUnlock(false); });
    throw;
  }
  if (!HasUnwrittenChanges() && !journal_->Active()) {
    if (region) locks_.Entry->WriteUnlock(false);
    return;
  }
  const bool begunHere = !journal_->Active();
  const bool dataDefs = dataFile_->FieldDefsChanged();
  const bool indexDefs = indexFile_->Opened && indexFile_->IndexDefsChanged();
  try {
    TWriteTracking tracking({dataFile_.get(), indexFile_.get(), blobFile_.get()});
    try {
      if (begunHere) journal_->Begin(masterJournal, sync, journalMode_);
      // Writes made before this flush under the same journal (units an
      // exclusive table spilled) may have touched any file.
      const uint32_t files = ProtectUnwritten() | (begunHere ? 0 : kDataBit | kIndexBit | kBlobBit);
      // One write (and with sync one sync) of the journal before the first
      // byte of a table file changes.
      journal_->WritePending();
      WriteCached(false);
      if (sync) SyncWrittenFiles(files);
      if (commit) {
        journal_->Commit();
        DiskChangeCount = dataFile_->GetChangeCount();
      }
    } catch (...) {
      UndoFailedFlush(begunHere, dataDefs, indexDefs);
      throw;
    }
  } catch (...) {
    if (region) Quietly([&] { locks_.Entry->WriteUnlock(false); });
    throw;
  }
  if (region) locks_.Entry->WriteUnlock(false);
}

void TOstrakTableManager::UndoFailedFlush(bool journalBegunHere, bool dataDefs, bool indexDefs) {
  // An exclusive table's earlier spills live only on disk: its journal stays
  // and the next flush goes on from what was written. A commit is always
  // undone: the rollback that follows drops the cache.
  if (Exclusive && !locks_.Committing) return;
  try {
    journal_->Rollback();
  } catch (...) {
    // The journal stays on disk, hot; what this table holds may be neither
    // the old nor the new state.
    journalAbandoned_ = true;
    forceReread_ = true;
    Quietly([&] { DiscardBuffers(false, false, false); });
    return;
  }
  if (!journalBegunHere) {
    // Writes from before this flush were undone too: start from the disk.
    Quietly([&] { DiscardBuffers(false, true, true); });
    return;
  }
  // The disk is as it was before the flush; all it wrote is unwritten again.
  for (TOstrakTableFileBase* f : std::initializer_list<TOstrakTableFileBase*>{
           dataFile_.get(), indexFile_.get(), blobFile_.get()})
    f->RedirtyWritten();
  MarkHeadersChanged(true, true, true);
  if (dataDefs) dataFile_->MarkFieldDefsChanged();
  if (indexDefs) indexFile_->MarkIndexDefsChanged();
}

bool TOstrakTableManager::JournalLeft() {
  if (IsRemote() || Database->IsMemoryDatabase() || Temporary || JournalActive()) return false;
  if (journalAbandoned_) return true;
  // The journal keeps its name in the system's text: no conversion per look.
  if (journal_ != nullptr && journal_->Path() == JournalFileName) return journal_->OnDisk();
  return TOstrakJournalFile::Exists(JournalFileName);
}

bool TOstrakTableManager::RecoverJournalHeld() {
  if (!JournalLeft()) return false;
  TOstrakTableJournal::TRecovery result;
  {
    TJournalPause pause(journalPaused_);
    result = TOstrakTableJournal::Recover(JournalFileName, JournalFiles());
  }
  // A writer that still holds its journal while this table holds the write
  // region (or its files exclusively) is not possible; refuse rather than
  // read what it writes.
  if (result == TOstrakTableJournal::TRecovery::Busy) Raise(OSTRAK_WRITELOCK);
  // Not a journal of this engine's making: the operator decides.
  if (result == TOstrakTableJournal::TRecovery::Refused) Raise(OSTRAK_OSEACCES);
  if (journalAbandoned_) {
    // This table's own journal: what it holds is neither state; read the
    // disk again and let the next change check report it.
    journalAbandoned_ = false;
    DiscardBuffers(false, true, true);
    forceReread_ = true;
  }
  if (result == TOstrakTableJournal::TRecovery::RolledBack)
    Engine().LogDiagnostic("Table '" + GetTableName() +
                           "': an interrupted write was undone from its journal");
  return result == TOstrakTableJournal::TRecovery::RolledBack;
}

void TOstrakTableManager::RecoverJournal() {
  if (!JournalLeft()) return;
  // A table that may not write cannot put the files back, and must never
  // read them half-written.
  if (!Journalled()) Raise(OSTRAK_OSEACCES);
  if (locks_.Entry == nullptr || (locks_.Entry->Locks & TOstrakTableLockManager::WriteLockHeld) != 0) {
    RecoverJournalHeld();
    return;
  }
  locks_.Entry->WriteLock(false);
  try {
    RecoverJournalHeld();
  } catch (...) {
    Quietly([&] { locks_.Entry->WriteUnlock(false); });
    throw;
  }
  locks_.Entry->WriteUnlock(false);
}

void TOstrakTableManager::CutFilesToHeaders() {
  if (FilesReadOnly || ReadOnly || !Opened || IsRemote()) return;
  TJournalPause pause(journalPaused_);
  auto cut = [](TOstrakTableFileBase& f) {
    const int64_t end = f.UnitsOffset() + int64_t{f.UnitSize()} * f.StoredUnitCount();
    if (f.RawSize() > end) f.RawTruncate(end);
  };
  if (dataFile_->IsOpen()) cut(*dataFile_);
  if (indexFile_->Opened) cut(*indexFile_);
  if (HasBlobFile()) cut(*blobFile_);
}

void TOstrakTableManager::WriteCommit(const std::string& masterJournal, bool forceOSFlush) {
  if (ReadOnly || IsRemote()) return;
  locks_.Committing = true;
  try {
    const bool sync = forceOSFlush || ForceBufferFlush();
    if (Journalled()) {
      WriteJournalled(masterJournal, sync, false);
    } else {
      WriteCached(sync);
      DiskChangeCount = dataFile_->GetChangeCount();
    }
  } catch (...) {
    locks_.Committing = false;
    throw;
  }
}

void TOstrakTableManager::FinishCommit() {
  if (!JournalActive()) return;
  journal_->Commit();
  DiskChangeCount = dataFile_->GetChangeCount();
}

void TOstrakTableManager::AbortCommit() {
  locks_.Committing = false;
  UndoJournal();
}

void TOstrakTableManager::UndoJournal() {
  if (!JournalActive()) return;
  try {
    journal_->Rollback();
  } catch (...) {
    journalAbandoned_ = true;
    forceReread_ = true;
    throw;
  }
}

}  // namespace ostrak
