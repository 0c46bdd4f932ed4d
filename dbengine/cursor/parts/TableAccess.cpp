// TOstrakTableAccess: change counters, locks, scan brackets, record slots and
// the table header's counters (see TableAccess.h).
//
// Numbers that come from the files (free heads, record numbers) are checked
// against the file's unit count before a fetch: only TakeFreeRecord may
// append a unit.
#include "dbengine/cursor/parts/TableAccess.h"

#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

bool TOstrakTableAccess::Guarded() const {
  return IsOpenNow() && !cursor_.IsRemote() && !cursor_.Exclusive && !filesReadOnly_;
}

bool TOstrakTableAccess::YieldReleasesReadLock() const {
  if (!Guarded() || (cursor_.Session() != nullptr && cursor_.Session()->StrictChangeDetection)) return false;
  // Inside another operation's bracket the lock is that operation's; under a
  // scan's (a statement's) it is the scan's, which yields only at its steps,
  // so that the statement reads one state between them.
  return Table().OperationMayYield();
}

void TOstrakTableAccess::YieldReadLock() {
  if (YieldReleasesReadLock()) Table().ReadUnlock();
}

void TOstrakTableAccess::TakeFilesReadOnly() {
  filesReadOnly_ = Table().FilesReadOnly;
  if (filesReadOnly_) cursor_.ReadOnly = true;
}

void TOstrakTableAccess::SaveChangeCounts() {
  if (!IsOpenNow()) return;
  savedDataChangeCount_ = Table().GetDataChangeCount();
  savedIndexChangeCount_ = Table().GetIndexChangeCount();
  savedBlobChangeCount_ = Table().GetBlobChangeCount();
}

bool TOstrakTableAccess::HasTableChanged() const {
  if (!IsOpenNow() || cursor_.Exclusive || filesReadOnly_) return false;
  return Table().GetDataChangeCount() != savedDataChangeCount_ ||
         Table().GetIndexChangeCount() != savedIndexChangeCount_ ||
         Table().GetBlobChangeCount() != savedBlobChangeCount_;
}

bool TOstrakTableAccess::ReadLock() {
  if (!Guarded()) return false;
  return Table().ReadLock();
}

void TOstrakTableAccess::ReadUnlock() {
  if (!Guarded()) return;
  Table().CloseReadBracket();
}

void TOstrakTableAccess::WriteLock() {
  if (!Guarded()) return;
  changeHook_(cursor_, Table().WriteLock());
}

void TOstrakTableAccess::WriteUnlock() {
  if (!Guarded()) return;
  Table().WriteUnlock();
}

void TOstrakTableAccess::OpenScanBracket() {
  if (!Guarded()) return;
  Table().OpenScanBracket();
  ++scanBrackets_;
  // The lock and the checks at the start: nothing cached from before another
  // process's commit is read unchecked, and a change found goes into the
  // view and the walk's position at once.
  const bool changed = Table().ReadLock();
  if (!cursor_.NoChangeCheck) changeHook_(cursor_, changed);
  const uint32_t most = std::max<uint32_t>(cursor_.Engine().TableMaxReadLockCount, 1);
  scanInterval_ = std::max(most, Table().GetRecordCount() / most);
  scanSteps_ = 0;
}

void TOstrakTableAccess::CloseScanBracket() {
  if (scanBrackets_ == 0) return;
  --scanBrackets_;
  if (cursor_.Table() != nullptr) Table().CloseScanBracket();
}

void TOstrakTableAccess::CloseScanBrackets() {
  while (scanBrackets_ > 0) CloseScanBracket();
}

void TOstrakTableAccess::ScanStep() {
  if (scanBrackets_ == 0) return;
  if (TOstrakCursor::ScanStepHook) TOstrakCursor::ScanStepHook();
  if (++scanSteps_ < scanInterval_ || !Guarded()) return;
  scanSteps_ = 0;
  // What another writer did while the lock was given up, as at the start.
  const bool changed = Table().YieldScanLock();
  if (!cursor_.NoChangeCheck) changeHook_(cursor_, changed);
}

bool TOstrakTableAccess::TakeFreeRecord(TOstrakRecord*& record) {
  record = nullptr;
  const uint32_t n = Table().GetNextFreeRecord();
  const uint32_t count = Table().GetPhysicalRecordCount();
  if (n < 1 || n > count + 1) cursor_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
  TOstrakBuffer* buffer = nullptr;
  // No free slot: the record goes past the last, a unit nobody reads yet.
  if (n == count + 1)
    buffer = Table().DataFile().GetAppendedBuffer(0, static_cast<int32_t>(n));
  else if (!Table().GetRecord(&cursor_.face_, static_cast<int32_t>(n), buffer, 0, false))
    return false;
  auto* r = static_cast<TOstrakRecord*>(buffer);
  try {
    Table().DataFile().TakeRecordSlot(*r);
  } catch (...) {
    Table().ReleaseRecord(r);
    throw;
  }
  record = r;
  return true;
}

void TOstrakTableAccess::MarkRecordDeleted(TOstrakRecord& record) {
  if (cursor_.SourceCopy) {
    record.SetStatus(1);
    return;
  }
  Table().DataFile().ReleaseRecordSlot(record);
}

bool TOstrakTableAccess::GetRecordBuffer(uint32_t number, TOstrakRecord*& record, bool ownNumber,
                                         uint8_t direction) {
  record = nullptr;
  if (number < 1 || number > Table().GetPhysicalRecordCount()) cursor_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
  TOstrakBuffer* buffer = nullptr;
  if (!Table().GetRecord(&cursor_.face_, static_cast<int32_t>(number), buffer, direction, direction != kNoDirection))
    return false;
  record = static_cast<TOstrakRecord*>(buffer);
  // Most reads find the number there already: no change, so nothing for a
  // change unit to keep.
  if (ownNumber && !cursor_.SourceCopy && record->GetStatus() != 1 && GetLE32(record->Data.data() + 1) != number)
    record->SetNextFreeQuiet(number);
  return true;
}

void TOstrakTableAccess::ReleaseRecordBuffer(TOstrakRecord* record) { Table().ReleaseRecord(record); }

void TOstrakTableAccess::SetFreeRecordHead(uint32_t record) { Table().SetFreeRecordHead(record); }

void TOstrakTableAccess::SetFreeBlobBlockHead(uint32_t block) { Table().SetFreeBlobBlockHead(block); }

uint32_t TOstrakTableAccess::NextRecordID() { return Table().NextRecordID(); }
void TOstrakTableAccess::SetLastRecordID(uint32_t id) { Table().SetLastRecordID(id); }
uint32_t TOstrakTableAccess::NextBlobID() { return Table().NextBlobID(); }
void TOstrakTableAccess::SetTableRecordCount(uint32_t n) { Table().SetRecordCount(n); }
void TOstrakTableAccess::IncTableRecordCount() { Table().IncRecordCount(); }
void TOstrakTableAccess::DecTableRecordCount() { Table().DecRecordCount(); }

}  // namespace ostrak
