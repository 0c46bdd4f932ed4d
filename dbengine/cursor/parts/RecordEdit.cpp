// TOstrakCursor: records appended, changed and deleted: triggers and the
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
#include "dbengine/core/RequestCodes.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/Exceptions.h"
#include "dbengine/cursor/parts/Parts.h"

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
  states_ = cursor_.parts_->blobs.SaveBlobStates();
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
  cursor_.parts_->blobs.RestoreBlobStates(states_);
  if (resync_) {
    // The view may show what was just put back.
    Quietly([&] {
      cursor_.parts_->view.RebuildRangeAndFilter();
      cursor_.parts_->position.Resync();
    });
  }
}

// Helpers.

void TOstrakCursorCore::RequireOpen() const {
  if (!IsOpenNow()) throw platform::Exception("The table '" + tableName_ + "' is not open");
}

void TOstrakCursorCore::FireTrigger(uint8_t kind, int32_t recordNumber, void* first, void* second) {
  if (NoTriggers) return;
  Engine().DoRecordTrigger(kind, Session(), database_, &face_, recordNumber, first, second);
}

uint32_t TOstrakCursorCore::CurrentRecordNumber() const {
  // A source copy records no own number, and a deleted record's bytes 1-4
  // are its free-list link.
  const uint8_t* current = CurrentRecord();
  const uint32_t own = GetRecordPhysicalNo(current);
  return own != 0 && GetRecordStatus(current) != 1 ? own : GetPhysicalRecNo();
}

bool TOstrakCursorCore::LockForEdit() {
  if (InTransaction()) {
    // The transaction holds the table: only see whether others changed it.
    RebuildOnChange(false);
    return false;
  }
  parts_->table.WriteLock();
  return true;
}

template <typename Pass>
void TOstrakCursorCore::RunRecordChange(uint8_t errorKind, uint8_t* buffer, Pass&& pass) {
  for (;;) {
    parts_->view.editStart_ = NoteTree();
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

bool TOstrakCursorCore::RetryRecordChange(uint8_t errorKind, uint8_t* buffer, const std::exception& error) {
  if (NoTriggers) return false;
  uint8_t action = daFail;
  const int32_t recordNumber = errorKind == kInsertError ? -1 : static_cast<int32_t>(CurrentRecordNumber());
  Engine().DoRecordErrorTrigger(errorKind, Session(), database_, &face_, recordNumber, buffer, error, action);
  if (action == daAbort) throw platform::ESilentAbort();
  return action == daRetry;
}

void TOstrakCursorCore::CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, bool primaryChecked) {
  TKeyBytes key, oldKey;
  for (uint32_t i = 0; i <= table_->GetSecondaryIndexCount(); ++i) {
    if (!parts_->indexes.IsUniqueIndex(i) || (i == 0 && primaryChecked)) continue;
    const TIndexDescription& tree = parts_->indexes.Tree(i);
    BuildKeyFromRecord(tree, record, key.data());
    if (oldRecord != nullptr) {
      // An unchanged key is not searched: the record may keep it.
      BuildKeyFromRecord(tree, oldRecord, oldKey.data());
      if (CompareKeys(tree, key.data(), oldKey.data(), tree.KeySize) == 0) continue;
    }
    if (parts_->tree.KeyExists(tree, key.data())) RaiseKeyViolation(tree);
  }
}

void TOstrakCursorCore::TakeStoredBlobReferences(uint8_t* staging, const uint8_t* stored,
                                             const std::vector<TOstrakBlobBuffer*>& posted) {
  for (uint32_t p = 1; p <= table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = parts_->fields.GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    uint8_t* to = FieldBytes(*def, staging);
    const uint8_t* from = FieldBytes(*def, stored);
    const int32_t storedReference = std::max(static_cast<int32_t>(GetLE32(from + 1)), 0);
    TOstrakBlobBuffer* blob = parts_->blobs.OpenBlobOf(*def, staging);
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

TOstrakCursor::TWriteResult TOstrakCursorCore::AppendRecord(uint8_t* buffer, bool reposition, bool computeHash,
                                                        bool skipUniqueCheck, bool keepAutoInc, bool keepNextFree) {
  CheckWritable();
  RequireOpen();
  const uint64_t met = otherWritersMet_;
  // Keys of held appends go in before a record of another kind.
  PlaceHeldKeys();
  if (IsRemote()) {
    parts_->remote.RemoteRecordChange(REQUEST_APPENDRECORD, buffer, {reposition}, true);
    // The new record's number, as a local append leaves it, when the record
    // is in the view: the state names the record the cursor stands on.
    SetLE32(buffer + 1, parts_->position.PhysicalRecordNumber);
    return MetSince(met);
  }
  RunRecordChange(kInsertError, buffer, [&] {
    uint8_t* before = BeforeImage();
    ClearRecordBuffer(before);
    FireTrigger(kBeforeInsert, -1, buffer, before);
    const bool writeLocked = LockForEdit();
    uint32_t slot = 0;
    bool recordLocked = false;
    try {
      slot = GetNextFreeRecord();
      SetRecordPhysicalNo(before, slot);
      // A transaction holds the table for writing: a new slot past its
      // records is none another process can reach, so a lock on it guards
      // nothing. A reused slot is locked as always.
      if (writeLocked || slot <= table_->GetPhysicalRecordCount()) {
        LockRecord(slot);
        recordLocked = true;
      }
      AppendWrite(buffer, slot, computeHash, skipUniqueCheck, keepAutoInc, keepNextFree);
      FireTrigger(kAfterInsert, static_cast<int32_t>(slot), CurrentRecord(), before);
      if (reposition) {
        parts_->view.RebuildAfterRecordChange(slot, CurrentRecord(), CurrentRecord());
        // On the record (its neighbour after a delete), not in a crack.
        parts_->position.Bof = parts_->position.Eof = false;
        parts_->position.Resync();
      }
    } catch (...) {
      if (recordLocked) Quietly([&] { UnlockRecord(slot, false); });
      if (writeLocked) Quietly([&] { parts_->table.WriteUnlock(); });
      ClearRecordBuffer(before);
      throw;
    }
    if (recordLocked) UnlockRecord(slot, false);
    if (writeLocked) parts_->table.WriteUnlock();
    ClearRecordBuffer(before);
  });
  return MetSince(met);
}

bool TOstrakCursorCore::HeldAppendPossible() const {
  if (!Exclusive || !IsOpenNow() || IsRemote() || !table_->InChange() || parts_->fields.GetBlobFieldCount() > 0 ||
      SourceCopy)
    return false;
  // Without an error trigger a failed append is never tried again.
  return NoTriggers || !Engine().RecordErrorHandler;
}

void TOstrakCursorCore::AppendHeldRecord(uint8_t* buffer, bool computeHash, bool skipUniqueCheck) {
  if (!HeldAppendPossible()) {
    AppendRecord(buffer, false, computeHash, skipUniqueCheck, true, false);
    return;
  }
  CheckWritable();
  parts_->view.editStart_ = NoteTree();
  uint8_t* before = BeforeImage();
  ClearRecordBuffer(before);
  try {
    FireTrigger(kBeforeInsert, -1, buffer, before);
    const uint32_t slot = GetNextFreeRecord();
    SetRecordPhysicalNo(before, slot);
    AppendWrite(buffer, slot, computeHash, skipUniqueCheck, true, false, true);
    FireTrigger(kAfterInsert, static_cast<int32_t>(slot), CurrentRecord(), before);
  } catch (...) {
    ClearRecordBuffer(before);
    throw;
  }
  ClearRecordBuffer(before);
}

void TOstrakCursorCore::FinishHeldAppends() {
  if (!IsOpenNow() || IsRemote()) return;
  PlaceHeldKeys();
  FlushBuffers(false, false, true, true, false);
}

void TOstrakCursorCore::DropHeldAppends() {
  heldKeys_.clear();
  heldSlots_.clear();
}

bool TOstrakCursorCore::HoldAppendedKey(const TIndexDescription& tree, const uint8_t* key,
                                        uint32_t slot, bool uniqueChecked) {
  // Only where nothing reads the index before the keys are placed, and the
  // index pages are changed in the same order as by one insert per row:
  // the one index of the table (another index, or a text index, takes pages
  // of the same file in between), no unique check searching it, no record
  // trigger looking at the table.
  if (tree.Number != 0 || table_->GetSecondaryIndexCount() != 0 ||
      table_->GetIndexDef(kTextIndexSlot).FieldNumber(0) != 0 ||
      (!uniqueChecked && parts_->indexes.IsUniqueIndex(0)) ||
      (!NoTriggers && Engine().RecordTriggerHandler))
    return false;
  // Keys out of order are placed as InsertKey would place them then.
  heldKeys_.insert(heldKeys_.end(), key, key + tree.KeySize);
  heldSlots_.push_back(slot);
  return true;
}

void TOstrakCursorCore::PlaceHeldKeys() {
  if (heldSlots_.empty()) return;
  // Taken out first: after a failure the caller rolls the unit back, and no
  // key is placed twice.
  std::vector<uint8_t> keys;
  std::vector<uint32_t> slots;
  keys.swap(heldKeys_);
  slots.swap(heldSlots_);
  parts_->tree.InsertKeysInOrder(parts_->indexes.Tree(0), keys.data(), slots.data(), slots.size());
  // The buffers serve the next run.
  keys.clear();
  slots.clear();
  heldKeys_.swap(keys);
  heldSlots_.swap(slots);
}

void TOstrakCursorCore::AppendWrite(uint8_t* buffer, uint32_t slot, bool computeHash,
                                    bool skipUniqueCheck, bool keepAutoInc, bool keepNextFree,
                                    bool unitHeld) {
  uint8_t* staging = Staging();
  // Every byte of the staging record is the caller's.
  std::memcpy(staging, buffer, parts_->fields.RecordSize);
  // A live record, whatever status the caller's bytes carry.
  SetRecordStatus(staging, 0);
  if (!keepNextFree) SetRecordPhysicalNo(staging, 0);
  if (parts_->fields.HasAutoInc && !keepAutoInc) AssignAutoIncValues(staging, false);
  if (parts_->fields.HasConstraints) CheckConstraints(staging);
  AssignRecordID(staging, false);
  // The RecordID probe has searched the default primary index already.
  const bool primaryChecked = table_->IsDefaultPrimaryIndex() && !KeepRecordIDs;
  if (computeHash) StampRecordHash(staging);
  // A record change of its own (not inside another unit of the table) leaves
  // the unique check to the key inserts: each refuses an equal key at the
  // leaf its descent reaches, and the unit's rollback puts back every byte
  // changed before. Otherwise a failure would leave the earlier keys in
  // place, so the check searches first.
  const bool refuseAtInsert = !skipUniqueCheck && !unitHeld && !table_->InChange();
  if (!skipUniqueCheck && !refuseAtInsert) CheckUniqueKeys(staging, nullptr, primaryChecked);
  // Without BLOB fields no BLOB of the record can be open: the search per
  // field is left out (a result row appends many).
  const bool blobFields = parts_->fields.GetBlobFieldCount() > 0;
  const std::vector<TOstrakBlobBuffer*> blobs =
      blobFields ? parts_->blobs.BlobsOfRecord(buffer) : std::vector<TOstrakBlobBuffer*>{};

  // A held unit is the caller's to roll back.
  std::optional<TChangeScope> scope;
  if (!unitHeld) scope.emplace(*this);
  // The session's last auto-increment value is no part of the unit.
  TOstrakSessionManager* session = refuseAtInsert ? Session() : nullptr;
  const auto lastAutoInc = session != nullptr ? session->LastAutoIncValue : 0;
  try {
    TRecordHold record(parts_->table);
    if (!parts_->table.TakeFreeRecord(record.Ref()) || record->RecordNumber() != slot) RaiseNamedByTable(OSTRAK_FILECORRUPT);
    // The slot's old chains (a reused deleted record) serve the new BLOBs.
    if (parts_->fields.GetBlobFieldCount() > 0) {
      parts_->blobs.CopyBlobReferences(record->Data.data(), staging, true);
      for (TOstrakBlobBuffer* blob : blobs) {
        const int32_t reference = std::max(static_cast<int32_t>(GetLE32(FieldBytes(*blob->FieldDef, staging) + 1)), 0);
        if (blob->FirstBlock != static_cast<uint32_t>(reference)) {
          blob->FirstBlock = static_cast<uint32_t>(reference);
          blob->Modified = 1;
        }
      }
    }
    if (SourceCopy) SetRecordStatus(staging, kSourceCopyStatus);
    record->SetData(staging);
    parts_->table.IncTableRecordCount();
    if (parts_->fields.HasAutoInc) AssignAutoIncValues(staging, true);
    AssignRecordID(staging, true);
    TKeyBytes key;
    for (uint32_t i = 0; i <= table_->GetSecondaryIndexCount(); ++i) {
      const TIndexDescription& tree = parts_->indexes.Tree(i);
      BuildKeyFromRecord(tree, staging, key.data());
      if (unitHeld && HoldAppendedKey(tree, key.data(), slot, skipUniqueCheck)) continue;
      parts_->tree.InsertKey(tree, key.data(), slot,
                             refuseAtInsert && parts_->indexes.IsUniqueIndex(i));
    }
    bool blobChanged = false;
    {
      TOstrakTextIndex::TPosting posting(parts_->text, blobs);
      parts_->text.AddRecordText(staging, slot);
      if (parts_->fields.GetBlobFieldCount() > 0) {
        blobChanged = parts_->blobs.PostRecordBlobs(blobs, staging);
        record->SetData(staging);
      }
    }
    std::memcpy(CurrentRecord(), staging, parts_->fields.RecordSize);
    SetRecordPhysicalNo(CurrentRecord(), slot);
    parts_->position.ForgetResume();
    parts_->position.PhysicalRecordNumber = slot;
    record.Release();
    if (!unitHeld) {
      FlushBuffers(false, false, true, true, blobChanged);
      scope->Commit();
    }
  } catch (...) {
    if (scope) scope->Rollback();
    if (session != nullptr) session->LastAutoIncValue = lastAutoInc;
    throw;
  }
  SetRecordPhysicalNo(buffer, slot);
  // A table without BLOB fields has none open to free.
  if (blobFields) parts_->blobs.FreeAllBlobs(false, true);
}

// Modify.

TOstrakCursor::TWriteResult TOstrakCursorCore::ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition,
                                                        bool skipUniqueCheck) {
  CheckWritable();
  RequireOpen();
  const uint64_t met = otherWritersMet_;
  if (IsRemote()) {
    const uint32_t number = parts_->position.PhysicalRecordNumber;
    parts_->remote.RemoteRecordChange(REQUEST_MODIFYRECORD, buffer, {unlockAfter, reposition}, true);
    if (unlockAfter && Session()->LockProtocol == lpPessimistic) table_->ForgetServerRecordLock(number);
    return MetSince(met);
  }
  RunRecordChange(kUpdateError, buffer, [&] {
    uint8_t* before = BeforeImage();
    uint8_t* current = CurrentRecord();
    const bool optimistic = Session() != nullptr && Session()->LockProtocol == lpOptimistic;
    FireTrigger(kBeforeUpdate, static_cast<int32_t>(CurrentRecordNumber()), buffer, before);
    const bool writeLocked = LockForEdit();
    bool recordLocked = false;
    uint32_t number = 0;
    try {
      if (parts_->position.Bof && parts_->position.Eof) RaiseNamedByTable(OSTRAK_NOCURRREC);
      number = CurrentRecordNumber();
      if (optimistic && !Exclusive) {
        if (!SameHash(before, current) || GetRecordStatus(current) == 1)
          RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
        LockRecord(number);
        recordLocked = true;
      }
      // The view's upkeep takes the old keys from the stored record, as the
      // index upkeep does: the before image is filled only by a locked read.
      const std::vector<uint8_t> stored(current, current + parts_->fields.RecordSize);
      ModifyWrite(buffer, number, skipUniqueCheck);
      FireTrigger(kAfterUpdate, static_cast<int32_t>(number), Staging(), before);
      if (unlockAfter && !optimistic && table_->RecordLocked(number)) UnlockRecord(number, false);
      if (reposition) {
        parts_->view.RebuildAfterRecordChange(number, current, stored.data());
        // On the record (its neighbour after a delete), not in a crack.
        parts_->position.Bof = parts_->position.Eof = false;
        parts_->position.Resync();
      }
    } catch (...) {
      EndRecordEdit(before, number, recordLocked, writeLocked, true);
      throw;
    }
    EndRecordEdit(before, number, recordLocked, writeLocked, false);
  });
  return MetSince(met);
}

void TOstrakCursorCore::EndRecordEdit(uint8_t* before, uint32_t number, bool recordLocked, bool writeLocked,
                                  bool failed) {
  const auto step = [failed](const auto& f) {
    if (failed)
      Quietly(f);
    else
      f();
  };
  if (recordLocked) step([&] { UnlockRecord(number, false); });
  if (writeLocked) step([&] { parts_->table.WriteUnlock(); });
  if (!NoTriggers && parts_->fields.GetBlobFieldCount() > 0)
    step([&] { parts_->blobs.ReleaseRecordBlobHandles(before, true); });
  ClearRecordBuffer(before);
}

void TOstrakCursorCore::ModifyWrite(uint8_t* buffer, uint32_t number, bool skipUniqueCheck) {
  uint8_t* current = CurrentRecord();
  uint8_t* staging = Staging();
  ClearRecordBuffer(staging);
  std::memcpy(staging, buffer, parts_->fields.RecordSize);
  SetRecordPhysicalNo(staging, number);
  // The stored status stays: a caller cannot mark a live record deleted.
  SetRecordStatus(staging, SourceCopy ? kSourceCopyStatus : GetRecordStatus(current));
  if (parts_->fields.HasConstraints) CheckConstraints(staging);
  if (!KeepRecordIDs) SetRecordID(staging, GetRecordID(current));
  if (!SourceCopy) StampRecordHash(staging);
  if (!skipUniqueCheck) CheckUniqueKeys(staging, current, false);
  const std::vector<TOstrakBlobBuffer*> blobs = parts_->blobs.BlobsOfRecord(buffer);

  TChangeScope scope(*this);
  try {
    TRecordHold record(parts_->table);
    if (!parts_->table.GetRecordBuffer(number, record.Ref(), true)) RaiseNamedByTable(OSTRAK_FILECORRUPT);
    if (parts_->fields.GetBlobFieldCount() > 0) TakeStoredBlobReferences(staging, record->Data.data(), blobs);
    record->SetData(staging);
    AssignRecordID(staging, true);
    bool indexChanged = false;
    TKeyBytes key, oldKey;
    for (uint32_t i = 0; i <= table_->GetSecondaryIndexCount(); ++i) {
      const TIndexDescription& tree = parts_->indexes.Tree(i);
      BuildKeyFromRecord(tree, staging, key.data());
      BuildKeyFromRecord(tree, current, oldKey.data());
      if (CompareKeys(tree, key.data(), oldKey.data(), tree.KeySize) == 0) continue;
      parts_->tree.ReplaceKey(tree, oldKey.data(), key.data(), number);
      indexChanged = true;
    }
    bool blobChanged = false;
    {
      TOstrakTextIndex::TPosting posting(parts_->text, blobs);
      const bool textChanged = parts_->text.ModifyRecordText(staging, current, number);
      if (!indexChanged) indexChanged = textChanged;
      if (parts_->fields.GetBlobFieldCount() > 0) {
        blobChanged = parts_->blobs.PostRecordBlobs(blobs, staging);
        record->SetData(staging);
      }
    }
    std::memcpy(current, staging, parts_->fields.RecordSize);
    record.Release();
    FlushBuffers(false, false, true, indexChanged, blobChanged);
    scope.Commit();
  } catch (...) {
    scope.Rollback();
    throw;
  }
  parts_->blobs.FreeAllBlobs(false, true);
}

// Delete.

TOstrakCursor::TWriteResult TOstrakCursorCore::DeleteRecord(uint8_t* buffer, bool reposition) {
  CheckWritable();
  RequireOpen();
  const uint64_t met = otherWritersMet_;
  if (IsRemote()) {
    parts_->remote.RemoteRecordChange(REQUEST_DELETERECORD, buffer, {reposition}, false);
    return MetSince(met);
  }
  RunRecordChange(kDeleteError, buffer, [&] {
    uint8_t* before = BeforeImage();
    uint8_t* current = CurrentRecord();
    std::memcpy(before, current, parts_->fields.RecordSize);
    FireTrigger(kBeforeDelete, static_cast<int32_t>(CurrentRecordNumber()), current, before);
    const bool writeLocked = LockForEdit();
    uint32_t number = 0;
    bool recordLocked = false;
    try {
      // An empty view has no record to lock.
      if (parts_->position.Bof && parts_->position.Eof) {
        ClearRecordBuffer(buffer);
        RaiseNamedByTable(OSTRAK_NOCURRREC);
      }
      number = CurrentRecordNumber();
      LockRecord(number);
      recordLocked = true;
      if (!Exclusive && (!SameHash(buffer, current) || GetRecordStatus(current) == 1))
        RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
      DeleteWrite(number);
      uint8_t* staging = Staging();
      ClearRecordBuffer(staging);
      SetRecordPhysicalNo(staging, number);
      FireTrigger(kAfterDelete, static_cast<int32_t>(number), staging, before);
      if (reposition) {
        parts_->view.RebuildAfterRecordDelete(number, before);
        // On the record (its neighbour after a delete), not in a crack.
        parts_->position.Bof = parts_->position.Eof = false;
        parts_->position.Resync();
      }
    } catch (...) {
      EndRecordEdit(before, number, recordLocked, writeLocked, true);
      throw;
    }
    EndRecordEdit(before, number, recordLocked, writeLocked, false);
  });
  return MetSince(met);
}

uint32_t TOstrakCursorCore::AllIndexSlots() const {
  const uint32_t count = std::min<uint32_t>(table_->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  return static_cast<uint32_t>((uint64_t{1} << (count + 1)) - 1);
}

bool TOstrakCursorCore::RemoveRecordFromTable(uint8_t* staging, uint32_t number, uint32_t indexSlots) {
  TRecordHold record(parts_->table);
  if (!parts_->table.GetRecordBuffer(number, record.Ref(), true)) RaiseNamedByTable(OSTRAK_FILECORRUPT);
  record->SetData(staging);
  TKeyBytes key;
  for (uint32_t i = 0; i <= kMaxSecondaryIndexes; ++i) {
    if ((indexSlots & (1u << i)) == 0) continue;
    const TIndexDescription& tree = parts_->indexes.Tree(i);
    BuildKeyFromRecord(tree, staging, key.data());
    parts_->tree.DeleteKey(tree, key.data());
  }
  parts_->table.DecTableRecordCount();
  bool blobChanged = false;
  if (parts_->fields.GetBlobFieldCount() > 0) {
    // Emptied BLOBs keep their blocks: the slot's next record reuses them.
    parts_->blobs.TruncateRecordBlobs(staging);
    const std::vector<TOstrakBlobBuffer*> blobs = parts_->blobs.BlobsOfRecord(staging);
    TOstrakTextIndex::TPosting posting(parts_->text, blobs);
    parts_->text.RemoveRecordText(staging, number);
    blobChanged = parts_->blobs.PostRecordBlobs(blobs, staging);
  } else {
    parts_->text.RemoveRecordText(staging, number);
  }
  record->SetData(staging);
  parts_->table.MarkRecordDeleted(*record.Ref());
  // The cursor's record is wider than the table's when it has calculated
  // fields; only the table's part comes from the file.
  std::memcpy(staging, record->Data.data(),
              std::min<size_t>(parts_->fields.RecordSize, static_cast<size_t>(record->Size)));
  return blobChanged;
}

void TOstrakCursorCore::DeleteWrite(uint32_t number) {
  uint8_t* staging = Staging();
  std::memcpy(staging, CurrentRecord(), parts_->fields.RecordSize);
  TChangeScope scope(*this);
  try {
    const bool blobChanged = RemoveRecordFromTable(staging, number, AllIndexSlots());
    std::memcpy(CurrentRecord(), staging, parts_->fields.RecordSize);
    FlushBuffers(false, false, true, true, blobChanged);
    scope.Commit();
  } catch (...) {
    scope.Rollback();
    throw;
  }
  parts_->blobs.FreeAllBlobs(false, true);
}

// Cancel.

void TOstrakCursorCore::CancelRecord() {
  if (!IsOpenNow()) return;
  if (IsRemote()) {
    const uint32_t number = parts_->position.PhysicalRecordNumber;
    parts_->remote.RemoteCall(REQUEST_CANCELRECORD, {}, {});
    if (Session()->LockProtocol == lpPessimistic) table_->ForgetServerRecordLock(number);
    return;
  }
  const bool optimistic = Session() != nullptr && Session()->LockProtocol == lpOptimistic;
  const uint32_t number = CurrentRecordNumber();
  // Only a lock the edit took is released: cancelling a new record, or an
  // edit under the optimistic protocol, has none.
  if (!optimistic && !Exclusive && !parts_->table.FilesReadOnly() && number != 0 && table_->RecordLocked(number))
    UnlockRecord(number, false);
  ClearRecordBuffer(BeforeImage());
}

}  // namespace ostrak
