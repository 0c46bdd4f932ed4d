// TOstrakRecordEdits (and the core's change scope and open guard):
// records appended, changed and deleted: triggers and the
// record-error handler, the table's write lock and the record locks of both
// protocols, checks, the record written, every index and the full-text index
// kept, BLOBs posted, the flush.
//
// Rules kept here:
// - Each change is one change unit of the table (TChangeScope): from the
//   first byte changed to the end of its flush. On any failure in it the
//   table's headers and cached units are put back as they were before it
//   (and what was put back is written by the next flush), the posted BLOBs
//   get back their state, and only then does the error handler run; a
//   retry starts on the restored table. The after-trigger runs once the
//   change is flushed: its failure no longer undoes the change.
// - Buffers from callers are trusted for field values only: an appended
//   record is stored live (status 0, 3 for a source copy), a changed record
//   keeps its stored status, and a BLOB field that does not refer to an open
//   BLOB of this cursor keeps the stored record's reference and stamp. A
//   posted BLOB always writes into the chain of the record it is posted
//   with, never into another record's.
// - The before-image record is clear between operations.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/TextIndex.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/RecordEdits.h"

namespace ostrak {

namespace {

// A key built on the stack: an edit builds several, and a heap block this
// large costs more than the rest of the edit's key work. Left uncleared:
// BuildKeyFromRecord clears the index's key size, and nothing reads past it
// (clearing the whole buffer cost ~500 instructions per key buffer).
using TKeyBytes = std::array<uint8_t, kMaxKeyBufferSize>;

constexpr uint8_t kBeforeInsert = 0;
constexpr uint8_t kAfterInsert = 1;
constexpr uint8_t kBeforeUpdate = 2;
constexpr uint8_t kAfterUpdate = 3;
constexpr uint8_t kBeforeDelete = 4;
constexpr uint8_t kAfterDelete = 5;
constexpr uint8_t kInsertError = 0;
constexpr uint8_t kUpdateError = 1;
constexpr uint8_t kDeleteError = 3;
constexpr uint8_t kSourceCopyStatus = 3;

bool SameHash(const uint8_t* a, const uint8_t* b) { return std::memcmp(a + 9, b + 9, 16) == 0; }

// A record buffer of the cache, given back when the reference ends.
class TRecordHold {
 public:
  explicit TRecordHold(TOstrakTableAccess& table) : table_(table) {}
  ~TRecordHold() { Release(); }
  TRecordHold(const TRecordHold&) = delete;
  TRecordHold& operator=(const TRecordHold&) = delete;
  TOstrakRecord*& Ref() { return record_; }
  TOstrakRecord* operator->() const { return record_; }
  void Release() {
    if (record_ != nullptr) table_.ReleaseRecordBuffer(record_);
    record_ = nullptr;
  }

 private:
  TOstrakTableAccess& table_;
  TOstrakRecord* record_ = nullptr;
};

}  // namespace

// Change scope.

TOstrakCursorCore::TChangeScope::TChangeScope(TOstrakCursorCore& cursor, bool resync)
    : cursor_(cursor), resync_(resync) {
  cursor_.table_->BeginChange();
  states_ = cursor_.Blobs().SaveBlobStates();
}

TOstrakCursorCore::TChangeScope::~TChangeScope() {
  if (!done_) Quietly([&] { Rollback(); });
}

void TOstrakCursorCore::TChangeScope::Commit() {
  if (done_) return;
  done_ = true;
  cursor_.table_->CommitChange();
}

void TOstrakCursorCore::TChangeScope::Rollback() {
  if (done_) return;
  done_ = true;
  cursor_.table_->RollbackChange();
  cursor_.Blobs().RestoreBlobStates(states_);
  if (resync_) {
    // The view may show what was just put back.
    Quietly([&] {
      cursor_.View().RebuildRangeAndFilter();
      cursor_.Position().Resync();
    });
  }
}

// Helpers. RequireOpen is the core's and AllIndexSlots the index set's: the
// other steps use them too.

void TOstrakCursorCore::RequireOpen() const {
  if (!IsOpenNow()) throw platform::Exception("The table '" + tableName_ + "' is not open");
}

void TOstrakRecordEdits::FireTrigger(uint8_t kind, int32_t recordNumber, void* first,
                                     void* second) {
  if (core_.NoTriggers) return;
  core_.Engine().DoRecordTrigger(kind, core_.Session(), core_.database_, &core_.face_, recordNumber,
                                 first, second);
}

bool TOstrakRecordEdits::LockForEdit() {
  if (core_.TableAccess().InTransaction()) {
    // The transaction holds the table: only see whether others changed it.
    core_.RebuildOnChange(false);
    return false;
  }
  core_.TableAccess().WriteLock();
  return true;
}

template <typename Pass>
void TOstrakRecordEdits::RunRecordChange(uint8_t errorKind, uint8_t* buffer, Pass&& pass) {
  for (;;) {
    core_.View().NoteEditStart(core_.NoteTree());
    try {
      pass();
      return;
    } catch (const platform::ESilentAbort&) {
      throw;
    } catch (const std::exception& e) {
      if (!RetryRecordChange(errorKind, buffer, e)) throw;
    }
  }
}

bool TOstrakRecordEdits::RetryRecordChange(uint8_t errorKind, uint8_t* buffer,
                                           const std::exception& error) {
  if (core_.NoTriggers) return false;
  uint8_t action = daFail;
  const int32_t recordNumber =
      errorKind == kInsertError ? -1 : static_cast<int32_t>(core_.Position().CurrentRecordNumber());
  core_.Engine().DoRecordErrorTrigger(errorKind, core_.Session(), core_.database_, &core_.face_,
                                      recordNumber, buffer, error, action);
  if (action == daAbort) throw platform::ESilentAbort();
  return action == daRetry;
}

void TOstrakRecordEdits::CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord,
                                         bool primaryChecked) {
  TKeyBytes key, oldKey;
  for (uint32_t i = 0; i <= core_.table_->GetSecondaryIndexCount(); ++i) {
    if (!core_.Indexes().IsUniqueIndex(i) || (i == 0 && primaryChecked)) continue;
    const TIndexDescription& tree = core_.Indexes().Tree(i);
    core_.BuildKeyFromRecord(tree, record, key.data());
    if (oldRecord != nullptr) {
      // An unchanged key is not searched: the record may keep it.
      core_.BuildKeyFromRecord(tree, oldRecord, oldKey.data());
      if (core_.CompareKeys(tree, key.data(), oldKey.data(), tree.KeySize) == 0) continue;
    }
    if (core_.Tree().KeyExists(tree, key.data())) core_.RaiseKeyViolation(tree);
  }
}

void TOstrakRecordEdits::TakeStoredBlobReferences(uint8_t* staging, const uint8_t* stored,
                                                  const std::vector<TOstrakBlobBuffer*>& posted) {
  for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    uint8_t* to = core_.FieldBytes(*def, staging);
    const uint8_t* from = core_.FieldBytes(*def, stored);
    const int32_t storedReference = std::max(static_cast<int32_t>(GetLE32(from + 1)), 0);
    TOstrakBlobBuffer* blob = core_.Blobs().OpenBlobOf(*def, staging);
    if (blob != nullptr && std::find(posted.begin(), posted.end(), blob) != posted.end()) {
      // The BLOB writes into this record's chain, whatever record it was
      // opened on.
      if (blob->FirstBlock != static_cast<uint32_t>(storedReference)) {
        blob->FirstBlock = static_cast<uint32_t>(storedReference);
        blob->Modified = 1;
      }
      continue;
    }
    // Not an open BLOB of this cursor: the stored reference and stamp stay;
    // the null byte is the caller's.
    std::memcpy(to + 1, from + 1, 8);
  }
}

// Append.

TOstrakCursor::TWriteResult TOstrakRecordEdits::AppendRecord(uint8_t* buffer, bool reposition,
                                                             bool computeHash, bool skipUniqueCheck,
                                                             bool keepAutoInc, bool keepNextFree) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  // Keys of held appends go in before a record of another kind.
  PlaceHeldKeys();
  RunRecordChange(kInsertError, buffer, [&] {
    uint8_t* before = core_.BeforeImage();
    ClearRecordBuffer(before);
    FireTrigger(kBeforeInsert, -1, buffer, before);
    const bool writeLocked = LockForEdit();
    uint32_t slot = 0;
    bool recordLocked = false;
    try {
      slot = core_.TableAccess().GetNextFreeRecord();
      TOstrakCursor::SetRecordPhysicalNo(before, slot);
      // A transaction holds the table for writing: a new slot past its
      // records is none another process can reach, so a lock on it guards
      // nothing. A reused slot is locked as always.
      if (writeLocked || slot <= core_.table_->GetPhysicalRecordCount()) {
        core_.LockRecord(slot);
        recordLocked = true;
      }
      AppendWrite(buffer, slot, computeHash, skipUniqueCheck, keepAutoInc, keepNextFree);
      FireTrigger(kAfterInsert, static_cast<int32_t>(slot), core_.CurrentRecord(), before);
      if (reposition) {
        core_.View().RebuildAfterRecordChange(slot, core_.CurrentRecord(),
                                                    core_.CurrentRecord());
        core_.Position().ResyncOnEditedRecord();
      }
    } catch (...) {
      if (recordLocked) Quietly([&] { core_.UnlockRecord(slot); });
      if (writeLocked) Quietly([&] { core_.TableAccess().WriteUnlock(); });
      ClearRecordBuffer(before);
      throw;
    }
    if (recordLocked) core_.UnlockRecord(slot);
    if (writeLocked) core_.TableAccess().WriteUnlock();
    ClearRecordBuffer(before);
  });
  return core_.MetSince(met);
}

TOstrakRecordEdits::THeldAppend TOstrakRecordEdits::HeldAppendKind() const {
  if (!core_.Exclusive || !core_.IsOpenNow() || !core_.table_->InChange() ||
      core_.Fields().GetBlobFieldCount() > 0 || core_.SourceCopy)
    return THeldAppend::OwnUnit;
  // Asked per row: an event the layer above sets while the statement runs
  // acts from the next row on.
  if (core_.NoTriggers || !core_.Engine().AppendEventsMayAct()) return THeldAppend::Quiet;
  // Without an error trigger a failed append is never tried again.
  return core_.Engine().RecordErrorHandler ? THeldAppend::OwnUnit : THeldAppend::Triggered;
}

void TOstrakRecordEdits::AppendHeldRecord(uint8_t* buffer, bool computeHash, bool skipUniqueCheck) {
  const THeldAppend kind = HeldAppendKind();
  if (kind == THeldAppend::OwnUnit) {
    AppendRecord(buffer, false, computeHash, skipUniqueCheck, true, false);
    return;
  }
  core_.CheckWritable();
  // A trigger sees the keys of the rows before this one.
  const bool quiet = kind == THeldAppend::Quiet;
  if (!quiet) PlaceHeldKeys();
  core_.View().NoteEditStart(core_.NoteTree());
  uint8_t* before = core_.BeforeImage();
  ClearRecordBuffer(before);
  try {
    if (!quiet) FireTrigger(kBeforeInsert, -1, buffer, before);
    const uint32_t slot = core_.TableAccess().GetNextFreeRecord();
    TOstrakCursor::SetRecordPhysicalNo(before, slot);
    AppendWrite(buffer, slot, computeHash, skipUniqueCheck, true, false, true, quiet);
    if (!quiet) FireTrigger(kAfterInsert, static_cast<int32_t>(slot), core_.CurrentRecord(), before);
  } catch (...) {
    ClearRecordBuffer(before);
    throw;
  }
  ClearRecordBuffer(before);
}

void TOstrakRecordEdits::FinishHeldAppends() {
  if (!core_.IsOpenNow()) return;
  PlaceHeldKeys();
  core_.TableAccess().FlushBuffers(false, false, true, true, false);
}

void TOstrakRecordEdits::DropHeldAppends() {
  heldKeys_.clear();
  heldSlots_.clear();
}

bool TOstrakRecordEdits::HoldAppendedKey(const TIndexDescription& tree, const uint8_t* key,
                                         uint32_t slot, bool uniqueChecked) {
  // Only where nothing reads the index before the keys are placed, and the
  // index pages are changed in the same order as by one insert per row:
  // the one index of the table (another index, or a text index, takes pages
  // of the same file in between), no unique check searching it (the caller
  // has left out record triggers looking at the table).
  if (tree.Number != 0 || core_.table_->GetSecondaryIndexCount() != 0 ||
      core_.table_->GetIndexDef(kTextIndexSlot).FieldNumber(0) != 0 ||
      (!uniqueChecked && core_.Indexes().IsUniqueIndex(0)))
    return false;
  // Keys out of order are placed as InsertKey would place them then.
  heldKeys_.insert(heldKeys_.end(), key, key + tree.KeySize);
  heldSlots_.push_back(slot);
  return true;
}

void TOstrakRecordEdits::PlaceHeldKeys() {
  if (heldSlots_.empty()) return;
  // Taken out first: after a failure the caller rolls the unit back, and no
  // key is placed twice.
  std::vector<uint8_t> keys;
  std::vector<uint32_t> slots;
  keys.swap(heldKeys_);
  slots.swap(heldSlots_);
  core_.Tree().InsertKeysInOrder(core_.Indexes().Tree(0), keys.data(), slots.data(),
                                       slots.size());
  // The buffers serve the next run.
  keys.clear();
  slots.clear();
  heldKeys_.swap(keys);
  heldSlots_.swap(slots);
}

void TOstrakRecordEdits::AppendWrite(uint8_t* buffer, uint32_t slot, bool computeHash,
                                     bool skipUniqueCheck, bool keepAutoInc, bool keepNextFree,
                                     bool unitHeld, bool keysHeld) {
  uint8_t* staging = core_.Staging();
  // Every byte of the staging record is the caller's.
  std::memcpy(staging, buffer, core_.Fields().RecordSize);
  // A live record, whatever status the caller's bytes carry.
  TOstrakCursor::SetRecordStatus(staging, 0);
  if (!keepNextFree) TOstrakCursor::SetRecordPhysicalNo(staging, 0);
  if (core_.Fields().HasAutoInc && !keepAutoInc) AssignAutoIncValues(staging, false);
  if (core_.Fields().HasConstraints) CheckConstraints(staging);
  AssignRecordID(staging, false);
  // The RecordID probe has searched the default primary index already.
  const bool primaryChecked = core_.table_->IsDefaultPrimaryIndex() && !core_.KeepRecordIDs;
  if (computeHash) StampRecordHash(staging);
  // A record change of its own (not inside another unit of the table) leaves
  // the unique check to the key inserts: each refuses an equal key at the
  // leaf its descent reaches, and the unit's rollback puts back every byte
  // changed before. Otherwise a failure would leave the earlier keys in
  // place, so the check searches first.
  const bool refuseAtInsert = !skipUniqueCheck && !unitHeld && !core_.table_->InChange();
  if (!skipUniqueCheck && !refuseAtInsert) CheckUniqueKeys(staging, nullptr, primaryChecked);
  // Without BLOB fields no BLOB of the record can be open: the search per
  // field is left out (a result row appends many).
  const bool blobFields = core_.Fields().GetBlobFieldCount() > 0;
  const std::vector<TOstrakBlobBuffer*> blobs =
      blobFields ? core_.Blobs().BlobsOfRecord(buffer) : std::vector<TOstrakBlobBuffer*>{};

  // A held unit is the caller's to roll back.
  std::optional<TChangeScope> scope;
  if (!unitHeld) scope.emplace(core_);
  // The session's last auto-increment value is no part of the unit.
  TOstrakSessionManager* session = refuseAtInsert ? core_.Session() : nullptr;
  const auto lastAutoInc = session != nullptr ? session->LastAutoIncValue : 0;
  try {
    TRecordHold record(core_.TableAccess());
    if (!core_.TableAccess().TakeFreeRecord(record.Ref()) || record->RecordNumber() != slot)
      core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
    // The slot's old chains (a reused deleted record) serve the new BLOBs.
    if (core_.Fields().GetBlobFieldCount() > 0) {
      core_.Blobs().CopyBlobReferences(record->Data.data(), staging, true);
      for (TOstrakBlobBuffer* blob : blobs) {
        const int32_t reference = std::max(
            static_cast<int32_t>(GetLE32(core_.FieldBytes(*blob->FieldDef, staging) + 1)), 0);
        if (blob->FirstBlock != static_cast<uint32_t>(reference)) {
          blob->FirstBlock = static_cast<uint32_t>(reference);
          blob->Modified = 1;
        }
      }
    }
    if (core_.SourceCopy) TOstrakCursor::SetRecordStatus(staging, kSourceCopyStatus);
    record->SetData(staging);
    core_.TableAccess().IncTableRecordCount();
    if (core_.Fields().HasAutoInc) AssignAutoIncValues(staging, true);
    AssignRecordID(staging, true);
    TKeyBytes key;
    for (uint32_t i = 0; i <= core_.table_->GetSecondaryIndexCount(); ++i) {
      const TIndexDescription& tree = core_.Indexes().Tree(i);
      core_.BuildKeyFromRecord(tree, staging, key.data());
      if (keysHeld && HoldAppendedKey(tree, key.data(), slot, skipUniqueCheck)) continue;
      core_.Tree().InsertKey(tree, key.data(), slot,
                                   refuseAtInsert && core_.Indexes().IsUniqueIndex(i));
    }
    bool blobChanged = false;
    {
      TOstrakTextIndex::TPosting posting(core_.Text(), blobs);
      core_.Text().AddRecordText(staging, slot);
      if (core_.Fields().GetBlobFieldCount() > 0) {
        blobChanged = core_.Blobs().PostRecordBlobs(blobs, staging);
        record->SetData(staging);
      }
    }
    std::memcpy(core_.CurrentRecord(), staging, core_.Fields().RecordSize);
    TOstrakCursor::SetRecordPhysicalNo(core_.CurrentRecord(), slot);
    core_.Position().TakeAppendedRecord(slot);
    record.Release();
    if (!unitHeld) {
      core_.TableAccess().FlushBuffers(false, false, true, true, blobChanged);
      scope->Commit();
    }
  } catch (...) {
    if (scope) scope->Rollback();
    if (session != nullptr) session->LastAutoIncValue = lastAutoInc;
    throw;
  }
  TOstrakCursor::SetRecordPhysicalNo(buffer, slot);
  // A table without BLOB fields has none open to free.
  if (blobFields) core_.Blobs().FreeAllBlobs(false, true);
}

// Modify.

TOstrakCursor::TWriteResult TOstrakRecordEdits::ModifyRecord(uint8_t* buffer, bool unlockAfter,
                                                             bool reposition,
                                                             bool skipUniqueCheck) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  RunRecordChange(kUpdateError, buffer, [&] {
    uint8_t* before = core_.BeforeImage();
    uint8_t* current = core_.CurrentRecord();
    const bool optimistic =
        core_.Session() != nullptr && core_.Session()->LockProtocol == lpOptimistic;
    FireTrigger(kBeforeUpdate, static_cast<int32_t>(core_.Position().CurrentRecordNumber()), buffer,
                before);
    const bool writeLocked = LockForEdit();
    bool recordLocked = false;
    uint32_t number = 0;
    try {
      if (core_.Position().IsBof() && core_.Position().IsEof())
        core_.RaiseNamedByTable(OSTRAK_NOCURRREC);
      number = core_.Position().CurrentRecordNumber();
      if (optimistic && !core_.Exclusive) {
        if (!SameHash(before, current) || TOstrakCursor::GetRecordStatus(current) == 1)
          core_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
        core_.LockRecord(number);
        recordLocked = true;
      }
      // The view's upkeep takes the old keys from the stored record, as the
      // index upkeep does: the before image is filled only by a locked read.
      const std::vector<uint8_t> stored(current, current + core_.Fields().RecordSize);
      ModifyWrite(buffer, number, skipUniqueCheck);
      FireTrigger(kAfterUpdate, static_cast<int32_t>(number), core_.Staging(), before);
      if (unlockAfter && !optimistic && core_.table_->RecordLocked(number))
        core_.UnlockRecord(number);
      if (reposition) {
        core_.View().RebuildAfterRecordChange(number, current, stored.data());
        core_.Position().ResyncOnEditedRecord();
      }
    } catch (...) {
      EndRecordEdit(before, number, recordLocked, writeLocked, true);
      throw;
    }
    EndRecordEdit(before, number, recordLocked, writeLocked, false);
  });
  return core_.MetSince(met);
}

void TOstrakRecordEdits::EndRecordEdit(uint8_t* before, uint32_t number, bool recordLocked,
                                       bool writeLocked, bool failed) {
  const auto step = [failed](const auto& f) {
    if (failed)
      Quietly(f);
    else
      f();
  };
  if (recordLocked) step([&] { core_.UnlockRecord(number); });
  if (writeLocked) step([&] { core_.TableAccess().WriteUnlock(); });
  if (!core_.NoTriggers && core_.Fields().GetBlobFieldCount() > 0)
    step([&] { core_.Blobs().ReleaseRecordBlobHandles(before, true); });
  ClearRecordBuffer(before);
}

void TOstrakRecordEdits::ModifyWrite(uint8_t* buffer, uint32_t number, bool skipUniqueCheck) {
  uint8_t* current = core_.CurrentRecord();
  uint8_t* staging = core_.Staging();
  ClearRecordBuffer(staging);
  std::memcpy(staging, buffer, core_.Fields().RecordSize);
  TOstrakCursor::SetRecordPhysicalNo(staging, number);
  // The stored status stays: a caller cannot mark a live record deleted.
  TOstrakCursor::SetRecordStatus(staging,
                        core_.SourceCopy ? kSourceCopyStatus : TOstrakCursor::GetRecordStatus(current));
  if (core_.Fields().HasConstraints) CheckConstraints(staging);
  if (!core_.KeepRecordIDs) TOstrakCursor::SetRecordID(staging, TOstrakCursor::GetRecordID(current));
  if (!core_.SourceCopy) StampRecordHash(staging);
  if (!skipUniqueCheck) CheckUniqueKeys(staging, current, false);
  const std::vector<TOstrakBlobBuffer*> blobs = core_.Blobs().BlobsOfRecord(buffer);

  TChangeScope scope(core_);
  try {
    TRecordHold record(core_.TableAccess());
    if (!core_.TableAccess().GetRecordBuffer(number, record.Ref(), true))
      core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
    if (core_.Fields().GetBlobFieldCount() > 0)
      TakeStoredBlobReferences(staging, record->Data.data(), blobs);
    record->SetData(staging);
    AssignRecordID(staging, true);
    bool indexChanged = false;
    TKeyBytes key, oldKey;
    for (uint32_t i = 0; i <= core_.table_->GetSecondaryIndexCount(); ++i) {
      const TIndexDescription& tree = core_.Indexes().Tree(i);
      core_.BuildKeyFromRecord(tree, staging, key.data());
      core_.BuildKeyFromRecord(tree, current, oldKey.data());
      if (core_.CompareKeys(tree, key.data(), oldKey.data(), tree.KeySize) == 0) continue;
      core_.Tree().ReplaceKey(tree, oldKey.data(), key.data(), number);
      indexChanged = true;
    }
    bool blobChanged = false;
    {
      TOstrakTextIndex::TPosting posting(core_.Text(), blobs);
      const bool textChanged = core_.Text().ModifyRecordText(staging, current, number);
      if (!indexChanged) indexChanged = textChanged;
      if (core_.Fields().GetBlobFieldCount() > 0) {
        blobChanged = core_.Blobs().PostRecordBlobs(blobs, staging);
        record->SetData(staging);
      }
    }
    std::memcpy(current, staging, core_.Fields().RecordSize);
    record.Release();
    core_.TableAccess().FlushBuffers(false, false, true, indexChanged, blobChanged);
    scope.Commit();
  } catch (...) {
    scope.Rollback();
    throw;
  }
  core_.Blobs().FreeAllBlobs(false, true);
}

// Delete.

TOstrakCursor::TWriteResult TOstrakRecordEdits::DeleteRecord(uint8_t* buffer, bool reposition) {
  core_.CheckWritable();
  core_.RequireOpen();
  const uint64_t met = core_.otherWritersMet_;
  RunRecordChange(kDeleteError, buffer, [&] {
    uint8_t* before = core_.BeforeImage();
    uint8_t* current = core_.CurrentRecord();
    std::memcpy(before, current, core_.Fields().RecordSize);
    FireTrigger(kBeforeDelete, static_cast<int32_t>(core_.Position().CurrentRecordNumber()), current,
                before);
    const bool writeLocked = LockForEdit();
    uint32_t number = 0;
    bool recordLocked = false;
    try {
      // An empty view has no record to lock.
      if (core_.Position().IsBof() && core_.Position().IsEof()) {
        ClearRecordBuffer(buffer);
        core_.RaiseNamedByTable(OSTRAK_NOCURRREC);
      }
      number = core_.Position().CurrentRecordNumber();
      core_.LockRecord(number);
      recordLocked = true;
      if (!core_.Exclusive && (!SameHash(buffer, current) || TOstrakCursor::GetRecordStatus(current) == 1))
        core_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
      DeleteWrite(number);
      uint8_t* staging = core_.Staging();
      ClearRecordBuffer(staging);
      TOstrakCursor::SetRecordPhysicalNo(staging, number);
      FireTrigger(kAfterDelete, static_cast<int32_t>(number), staging, before);
      if (reposition) {
        core_.View().RebuildAfterRecordDelete(number, before);
        core_.Position().ResyncOnEditedRecord();
      }
    } catch (...) {
      EndRecordEdit(before, number, recordLocked, writeLocked, true);
      throw;
    }
    EndRecordEdit(before, number, recordLocked, writeLocked, false);
  });
  return core_.MetSince(met);
}

bool TOstrakRecordEdits::RemoveRecordFromTable(uint8_t* staging, uint32_t number,
                                               uint32_t indexSlots) {
  TRecordHold record(core_.TableAccess());
  if (!core_.TableAccess().GetRecordBuffer(number, record.Ref(), true))
    core_.RaiseNamedByTable(OSTRAK_FILECORRUPT);
  record->SetData(staging);
  TKeyBytes key;
  for (uint32_t i = 0; i <= kMaxSecondaryIndexes; ++i) {
    if ((indexSlots & (1u << i)) == 0) continue;
    const TIndexDescription& tree = core_.Indexes().Tree(i);
    core_.BuildKeyFromRecord(tree, staging, key.data());
    core_.Tree().DeleteKey(tree, key.data());
  }
  core_.TableAccess().DecTableRecordCount();
  bool blobChanged = false;
  if (core_.Fields().GetBlobFieldCount() > 0) {
    // Emptied BLOBs keep their blocks: the slot's next record reuses them.
    core_.Blobs().TruncateRecordBlobs(staging);
    const std::vector<TOstrakBlobBuffer*> blobs = core_.Blobs().BlobsOfRecord(staging);
    TOstrakTextIndex::TPosting posting(core_.Text(), blobs);
    core_.Text().RemoveRecordText(staging, number);
    blobChanged = core_.Blobs().PostRecordBlobs(blobs, staging);
  } else {
    core_.Text().RemoveRecordText(staging, number);
  }
  record->SetData(staging);
  core_.TableAccess().MarkRecordDeleted(*record.Ref());
  // The cursor's record is wider than the table's when it has calculated
  // fields; only the table's part comes from the file.
  std::memcpy(staging, record->Data.data(),
              std::min<size_t>(core_.Fields().RecordSize, static_cast<size_t>(record->Size)));
  return blobChanged;
}

void TOstrakRecordEdits::DeleteWrite(uint32_t number) {
  uint8_t* staging = core_.Staging();
  std::memcpy(staging, core_.CurrentRecord(), core_.Fields().RecordSize);
  TChangeScope scope(core_);
  try {
    const bool blobChanged = RemoveRecordFromTable(staging, number, core_.Indexes().AllIndexSlots());
    std::memcpy(core_.CurrentRecord(), staging, core_.Fields().RecordSize);
    core_.TableAccess().FlushBuffers(false, false, true, true, blobChanged);
    scope.Commit();
  } catch (...) {
    scope.Rollback();
    throw;
  }
  core_.Blobs().FreeAllBlobs(false, true);
}

// Cancel.

void TOstrakRecordEdits::CancelRecord() {
  if (!core_.IsOpenNow()) return;
  const bool optimistic =
      core_.Session() != nullptr && core_.Session()->LockProtocol == lpOptimistic;
  const uint32_t number = core_.Position().CurrentRecordNumber();
  // Only a lock the edit took is released: cancelling a new record, or an
  // edit under the optimistic protocol, has none.
  if (!optimistic && !core_.Exclusive && !core_.TableAccess().FilesReadOnly() && number != 0 &&
      core_.table_->RecordLocked(number))
    core_.UnlockRecord(number);
  ClearRecordBuffer(core_.BeforeImage());
}

}  // namespace ostrak
