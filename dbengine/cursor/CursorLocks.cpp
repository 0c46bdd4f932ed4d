// TOstrakCursorCore: change detection and the cursor's side of the table's read
// and write locks and of record and table locks.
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

// Record and table locks.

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


}  // namespace ostrak
