// TOstrakCursorCore: change detection and the cursor's side of the table's read
// and write locks and of flushing.
//
// Brackets: CheckForChanges opens an operation bracket on the table manager
// and ReadUnlock closes it; the read lock goes when the table's last bracket
// closes, so an operation nested in another (a second cursor, a handler) never
// drops the lock its caller reads under. A scan bracket holds the lock across
// operations and yields it only while no operation is inside the table.
// Exclusive and files-read-only cursors neither check nor lock.
#include <algorithm>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

bool Strict(const TOstrakSessionManager* session) {
  return session != nullptr && session->StrictChangeDetection;
}

}  // namespace

void TOstrakCursorCore::AcceptOwnChanges() { parts_->table.SaveChangeCounts(); }

bool TOstrakCursorCore::HasTableChanged() const { return parts_->table.HasTableChanged(); }

TTreeStamp TOstrakCursorCore::NoteTree(uint8_t index) const {
  if (!IsOpenNow()) return {};
  return {index, table_->ChangeStamp(), table_->GetDataChangeCount(), table_->GetIndexChangeCount(),
          parts_->tree.TreeEdits()};
}

bool TOstrakCursorCore::TreeAsNoted(const TTreeStamp& stamp) const {
  return IsOpenNow() && stamp.Content == table_->ChangeStamp() && stamp.Edits == parts_->tree.TreeEdits() &&
         stamp.DataChanges == table_->GetDataChangeCount() && stamp.IndexChanges == table_->GetIndexChangeCount();
}

bool TOstrakCursorCore::MayTrustInsteadOfRead(const TTreeStamp& stamp) const {
  return TreeAsNoted(stamp) && table_->CommitsShutOut();
}

void TOstrakCursorCore::RebuildViewForChange(bool found) {
  if (found || HasTableChanged()) ++otherWritersMet_;
  parts_->table.SaveChangeCounts();
  const uint8_t away = Index.Number;
  if (viewIndex_ == away || viewIndex_ == kNoIndexChosen || (!parts_->view.IsRangeActive() && !parts_->view.IsFilterActive())) {
    parts_->view.RebuildRangeAndFilter();
    return;
  }
  SelectIndex(viewIndex_);
  try {
    parts_->view.RebuildRangeAndFilter();
  } catch (...) {
    Quietly([&] { SelectIndex(away); });
    throw;
  }
  SelectIndex(away);
}
bool TOstrakCursorCore::AreFilesReadOnly() const { return parts_->table.FilesReadOnly(); }
bool TOstrakCursorCore::ReadLock() { return parts_->table.ReadLock(); }
void TOstrakCursorCore::OpenScanBracket() { parts_->table.OpenScanBracket(); }
void TOstrakCursorCore::CloseScanBracket() { parts_->table.CloseScanBracket(); }
void TOstrakCursorCore::ScanStep() { parts_->table.ScanStep(); }

void TOstrakCursorCore::ResyncIfChanged() {
  if (NoChangeCheck || !HasTableChanged()) return;
  parts_->position.ResyncAfterChange();
}

void TOstrakCursorCore::CheckForChanges() {
  if (!parts_->table.Guarded()) return;
  table_->OpenReadBracket();
  try {
    if (Strict(Session()))
      ReadLockAndCheck();
    else
      ResyncIfChanged();
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
}

void TOstrakCursorCore::ReadUnlock() { parts_->table.ReadUnlock(); }

void TOstrakCursorCore::RestartAfterChange() {
  if (!parts_->view.InRebuild()) RebuildViewForChange(true);
}

void TOstrakCursorCore::ReadLockAndCheck() {
  if (!parts_->table.Guarded()) return;
  const bool changed = table_->ReadLock();
  if (changed || HasTableChanged() || parts_->view.HasActiveCallbackFilter()) parts_->position.ResyncAfterChange();
}

void TOstrakCursorCore::ResetView() {
  // Callers outside an operation use it too: the pages it reads are read
  // under a bracket of its own.
  if (parts_->table.Guarded()) table_->OpenReadBracket();
  try {
    parts_->table.SaveChangeCounts();
    parts_->view.RebuildRangeAndFilter();
    parts_->position.Resync();
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
  parts_->table.ReadUnlock();
}

void TOstrakCursorCore::Refresh() {
  if (!IsOpenNow() || Exclusive || parts_->table.FilesReadOnly()) return;
  table_->OpenReadBracket();
  try {
    ReadLockAndCheck();
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
  parts_->table.ReadUnlock();
}

void TOstrakCursorCore::RebuildOnChange(bool changed) {
  if (!changed && !HasTableChanged()) return;
  parts_->position.ResyncAfterChange();
}

void TOstrakCursorCore::FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                                 bool blobChanged) {
  if (!IsOpenNow()) return;
  table_->Fault(TOstrakTableManager::TFaultPoint::Flush);
  ++Stats.FlushCalls;
  if (!Exclusive || force)
    table_->FlushBuffers(trimCache, dataChanged, indexChanged, blobChanged, false);
  else
    table_->MarkHeadersChanged(dataChanged, indexChanged, blobChanged);
  // Our own change must not read as another writer's.
  parts_->table.SaveChangeCounts();
}

// Record, table and semaphore locks.

void TOstrakCursorCore::LockRecord(uint32_t recNo) {
  if (!IsOpenNow() || Exclusive || parts_->table.FilesReadOnly()) return;
  if (recNo == 0) recNo = parts_->position.CurrentRecordNumber();
  // The lock takes the table's read lock to look for changes: a bracket of
  // its own gives it back unless an enclosing operation still reads.
  table_->OpenReadBracket();
  try {
    RebuildOnChange(table_->LockRecordWithRetry(recNo));
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
  parts_->table.ReadUnlock();
}

void TOstrakCursorCore::UnlockRecord(uint32_t recNo) {
  if (!IsOpenNow() || Exclusive || parts_->table.FilesReadOnly()) return;
  if (recNo == 0) recNo = parts_->position.CurrentRecordNumber();
  table_->UnlockRecord(recNo);
}

void TOstrakCursorCore::LockTable() {
  if (!IsOpenNow() || Exclusive || parts_->table.FilesReadOnly()) return;
  RebuildOnChange(table_->LockTable());
}

void TOstrakCursorCore::UnlockTable() {
  if (!IsOpenNow() || Exclusive || parts_->table.FilesReadOnly()) return;
  table_->UnlockTable();
}

bool TOstrakCursorCore::LockSemaphore(uint32_t number) {
  // Exclusive cursors take semaphores too: they are the application's.
  return IsOpenNow() && table_->LockSemaphore(number);
}

bool TOstrakCursorCore::UnlockSemaphore(uint32_t number) {
  return IsOpenNow() && table_->UnlockSemaphore(number);
}

void TOstrakCursorCore::FlushOSBuffers() {
  if (IsOpenNow()) table_->FlushOSBuffers();
}

// Sizes.

int64_t TOstrakCursorCore::GetDataFileSize() const { return IsOpenNow() ? table_->GetDataFileSize() : 0; }
int64_t TOstrakCursorCore::GetIndexFileSize() const { return IsOpenNow() ? table_->GetIndexFileSize() : 0; }
int64_t TOstrakCursorCore::GetBlobFileSize() const { return IsOpenNow() ? table_->GetBlobFileSize() : 0; }

int64_t TOstrakCursorCore::GetTableSize() const {
  if (!IsOpenNow()) return 0;
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

// One cursor onto another's record.

void TOstrakCursorCore::SetToCursor(TOstrakCursor& source) {
  RequireOpen();
  Bracketed([&] {
    bool found = false;
    if (IsPhysicalOrder()) {
      const uint32_t wanted = CoreOf(source).parts_->position.CurrentRecordNumber();
      if (wanted != 0) {
        parts_->position.SeekPhysicalRecordNumber(static_cast<int32_t>(std::min<uint32_t>(wanted, 0x7FFFFFFFu)));
        parts_->position.LoadCurrentRecord(kForward);
        parts_->position.SkipRejectedRecords(kForward);
        found = !(parts_->position.IsBof() || parts_->position.IsEof()) && parts_->position.GetPhysicalRecNo() == wanted;
      }
    } else {
      std::vector<uint8_t> key(kMaxKeyBufferSize);
      BuildKeyFromRecord(source.CurrentRecord(), key.data());
      found = parts_->position.SeekKey(key.data(), false, false);
      parts_->position.LoadCurrentRecord(kForward);
      parts_->position.SkipRejectedRecords(kForward);
      if (found) found = CurrentKeyEquals(key.data(), Index.KeySize);
    }
    if (!found) RaiseNamedByTable(OSTRAK_RECNOTFOUND);
  });
}

}  // namespace ostrak
