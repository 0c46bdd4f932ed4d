// TOstrakRecordEdits: records appended, changed and deleted (with their
// triggers, the record-error handler, the unique checks and the upkeep of
// every index and the full-text index), held appends, record blocks added,
// changed, deleted and re-read in one call, and what an edit does
// to a record image on its way to the data file (defaults, constraints,
// auto-increment values, RecordID, RecordHash). It owns the keys of held
// appends that wait to be placed; the record buffers it works in (the
// before image, the staging record, the hash scratch) are the core's.
//
// Rules it keeps:
// - Each change is one change unit of the table (the core's TChangeScope);
//   on failure the unit is put back before the error handler runs, and a
//   retry starts on the restored table (RecordEdit.cpp).
// - Keys are kept per index slot through the slot's tree handle
//   (Indexes().Tree(slot)); an edit never switches the current index.
// - The keys of held appends wait in heldKeys_/heldSlots_ only while the
//   caller reads nothing of the table, and go in before any append of
//   another kind (PlaceHeldKeys).
// - After a change the edit tells the view (its record hooks) and the
//   position stands on the record again. A remote cursor's edits are the
//   remote part's (the face hands them over); none comes here.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

class TOstrakRecordEdits {
 public:
  explicit TOstrakRecordEdits(TOstrakCursorCore& core) : core_(core) {}
  TOstrakRecordEdits(const TOstrakRecordEdits&) = delete;
  TOstrakRecordEdits& operator=(const TOstrakRecordEdits&) = delete;
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  using TWriteResult = TOstrakCursorCore::TWriteResult;
  using TChangeScope = TOstrakCursorCore::TChangeScope;

  // Record edit (RecordEdit.cpp, RecordEditValues.cpp). Buffers are
  // record buffers of the cursor's record size.
  TWriteResult AppendRecord(uint8_t* buffer, bool reposition, bool computeHash, bool skipUniqueCheck,
                            bool keepAutoInc, bool keepNextFree);
  // Appends a row of a private result (exclusive, no BLOB fields) that the
  // caller generates inside a change unit of its own, which it rolls back
  // and empties on any failure: no change unit or flush per row (headers
  // are marked by FinishHeldAppends) and no lock, the triggers as
  // AppendRecord fires them. AutoInc values are kept as given. Falls back to
  // AppendRecord when the table is not such a one or an error trigger could
  // ask for the append again, which needs the row's own unit. Whether a
  // trigger or error handler could act is asked per row
  // (TOstrakEngineManager::AppendEventsMayAct); waiting keys go in before a
  // trigger runs.
  // The keys of held appends to a table of one index, no text index and no
  // record trigger wait until FinishHeldAppends (or the next append of
  // another kind) places them in their order: a run of ascending keys that
  // fits in the rightmost leaf then takes one descent, and the nodes above
  // it the run's count at once; the pages come out byte for byte as one
  // insert per row leaves them. Until then the caller reads
  // nothing of the table. DropHeldAppends forgets waiting keys, for a caller
  // that rolls the unit back.
  void AppendHeldRecord(uint8_t* buffer, bool computeHash, bool skipUniqueCheck);
  void FinishHeldAppends();
  void DropHeldAppends();
  TWriteResult ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition, bool skipUniqueCheck);
  TWriteResult DeleteRecord(uint8_t* buffer, bool reposition);
  void CancelRecord();
  void ApplyDefaultValues(uint8_t* buffer);
  void ClearRecordBuffer(uint8_t* buffer) const;
  void CheckConstraints(const uint8_t* buffer);
  void ComputeRecordHash(const uint8_t* buffer, uint8_t* digest);
  // ComputeRecordHash's path for a record whose digested bytes fit a few
  // MD5 blocks and whose fields' places are known: false where it does not
  // apply (the general path runs).
  bool DigestInPlace(const uint8_t* buffer, uint32_t size, TOstrakMD5Digest& digest);

  // Record blocks in one call, each record reported in its slot
  // (RecordEditBlocks.cpp). `packed`: the packed field block (`packedSize`
  // bytes); a BLOB entry's 32-bit slot is a handle of `transfer`.
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  void AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                         const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks);
  void FillFromPacked(const uint8_t* packed, size_t packedSize, const TOstrakFieldTransfer* transfer,
                      uint8_t* record);
  void FreeBlobsOfRecord(uint8_t* record);

  // `value`: the field's stored bytes (a string's text); false when the
  // value lies below the minimum (which 1) or above the maximum (which 2).
  bool CheckFieldLimit(const std::string& limitText, uint8_t which, uint8_t fieldType,
                       const uint8_t* value) const;
  void AssignAutoIncValues(uint8_t* buffer, bool afterWrite);
  void AssignRecordID(uint8_t* buffer, bool afterWrite);
  // The record's keys in the slots `indexSlots` marks (the core's
  // AllIndexSlots: every index), BLOBs, words and slot removed (true when
  // BLOB blocks changed).
  bool RemoveRecordFromTable(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots);

  void FireTrigger(uint8_t kind, int32_t recordNumber, void* first, void* second);
  // The table's write lock for an edit (inside a transaction only the change
  // test); whether WriteUnlock must follow.
  bool LockForEdit();
  // The retry loop of a record change and its error handler. `pass` is
  // called in place: a std::function around an edit's lambda cost a heap
  // block per record.
  template <typename Pass>
  void RunRecordChange(uint8_t errorKind, uint8_t* buffer, Pass&& pass);
  // After a failed pass: whether to run it again (false: the error goes on).
  bool RetryRecordChange(uint8_t errorKind, uint8_t* buffer, const std::exception& error);
  void CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, bool primaryChecked);
  void TakeStoredBlobReferences(uint8_t* staging, const uint8_t* stored,
                                const std::vector<TOstrakBlobBuffer*>& posted);
  // `keysHeld` (inside a held unit only): the key of the table's one index
  // may wait for PlaceHeldKeys.
  void AppendWrite(uint8_t* buffer, uint32_t slot, bool computeHash, bool skipUniqueCheck,
                   bool keepAutoInc, bool keepNextFree, bool unitHeld = false, bool keysHeld = false);
  // How the next held append goes: in a unit of its own (AppendRecord), held
  // with its triggers fired and its keys put in at once, or held with no
  // record trigger or error handler that could act on it (keys held too).
  enum class THeldAppend : uint8_t { OwnUnit, Triggered, Quiet };
  THeldAppend HeldAppendKind() const;
  // Keeps the key of a held append for PlaceHeldKeys; false where it must go
  // in now (see AppendHeldRecord).
  bool HoldAppendedKey(const TIndexDescription& tree, const uint8_t* key, uint32_t slot,
                       bool uniqueChecked);
  void PlaceHeldKeys();
  void ModifyWrite(uint8_t* buffer, uint32_t number, bool skipUniqueCheck);
  // The end of a modify or delete: the record and write locks it holds and
  // the before image's BLOB handles let go, the before image cleared; after
  // a failure (`failed`) no step raises.
  void EndRecordEdit(uint8_t* before, uint32_t number, bool recordLocked, bool writeLocked, bool failed);
  // The record's hash computed and stored in it.
  void StampRecordHash(uint8_t* record);
  void DeleteWrite(uint32_t number);

 private:
  TOstrakCursorCore& core_;
  // Keys of held appends not placed yet (AppendHeldRecord), back to back,
  // and their record numbers.
  std::vector<uint8_t> heldKeys_;
  std::vector<uint32_t> heldSlots_;
};

}  // namespace ostrak
