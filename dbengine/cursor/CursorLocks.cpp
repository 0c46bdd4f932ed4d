// TOstrakCursor: change detection and the cursor's side of the table's read
// and write locks and of flushing.
//
// Brackets: CheckForChanges opens an operation bracket on the table manager
// and ReadUnlock closes it; the read lock goes when the table's last bracket
// closes, so an operation nested in another (a second cursor, a handler) never
// drops the lock its caller reads under. Exclusive and files-read-only cursors
// neither check nor lock.
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

bool Strict(const TOstrakSessionManager* session) {
  return session != nullptr && session->StrictChangeDetection;
}

}  // namespace

void TOstrakCursor::SaveChangeCounts() {
  if (!IsOpenNow()) return;
  SavedDataChangeCount = table_->GetDataChangeCount();
  SavedIndexChangeCount = table_->GetIndexChangeCount();
  SavedBlobChangeCount = table_->GetBlobChangeCount();
}

bool TOstrakCursor::HasTableChanged() const {
  if (!IsOpenNow() || Exclusive || FilesReadOnly) return false;
  return table_->GetDataChangeCount() != SavedDataChangeCount ||
         table_->GetIndexChangeCount() != SavedIndexChangeCount ||
         table_->GetBlobChangeCount() != SavedBlobChangeCount;
}

void TOstrakCursor::ResyncIfChanged() {
  if (NoChangeCheck || !HasTableChanged()) return;
  SaveChangeCounts();
  RebuildRangeAndFilter();
  Resync();
}

void TOstrakCursor::CheckForChanges() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return;
  table_->OpenReadBracket();
  try {
    if (Strict(Session()))
      ReadLockAndCheck();
    else
      ResyncIfChanged();
  } catch (...) {
    Quietly([&] { ReadUnlock(); });
    throw;
  }
}

void TOstrakCursor::ReadLockAndCheck() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return;
  const bool changed = table_->ReadLock();
  if (changed || HasTableChanged() || HasActiveCallbackFilter()) {
    SaveChangeCounts();
    RebuildRangeAndFilter();
    Resync();
  }
}

void TOstrakCursor::ResetView() {
  SaveChangeCounts();
  RebuildRangeAndFilter();
  Resync();
}

void TOstrakCursor::Refresh() {
  if (IsRemote()) RaiseRemoteRequest(REQUEST_REFRESH);
  if (!IsOpenNow() || Exclusive || FilesReadOnly) return;
  table_->OpenReadBracket();
  try {
    ReadLockAndCheck();
  } catch (...) {
    Quietly([&] { ReadUnlock(); });
    throw;
  }
  ReadUnlock();
}

bool TOstrakCursor::ReadLock() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return false;
  return table_->ReadLock();
}

void TOstrakCursor::ReadUnlock() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return;
  table_->CloseReadBracket();
}

void TOstrakCursor::WriteLock() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return;
  RebuildOnChange(table_->WriteLock());
}

void TOstrakCursor::WriteUnlock() {
  if (!IsOpenNow() || IsRemote() || Exclusive || FilesReadOnly) return;
  table_->WriteUnlock();
}

void TOstrakCursor::RebuildOnChange(bool changed) {
  if (!changed && !HasTableChanged()) return;
  SaveChangeCounts();
  RebuildRangeAndFilter();
  Resync();
}

void TOstrakCursor::FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                                 bool blobChanged) {
  if (IsRemote()) RaiseRemoteRequest(REQUEST_FLUSHBUFFERS);
  if (!IsOpenNow()) return;
  ++Stats.FlushCalls;
  if (!Exclusive || force)
    table_->FlushBuffers(trimCache, dataChanged, indexChanged, blobChanged, false);
  else
    table_->MarkHeadersChanged(dataChanged, indexChanged, blobChanged);
  // Our own change must not read as another writer's.
  SaveChangeCounts();
}

bool TOstrakCursor::HasActiveCallbackFilter() const {
  if (!Filters) return false;
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    const auto* f = static_cast<const TOstrakFilter*>(static_cast<TOstrakBaseObject*>(Filters->GetItem(i)));
    if (f->IsCallback && f->Active) return true;
  }
  return false;
}

}  // namespace ostrak
