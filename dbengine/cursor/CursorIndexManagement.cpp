// TOstrakCursor: adding, deleting and choosing indexes, and removing a record
// that broke a unique key while keys were being built.
//
// Rules kept here:
// - A build is all or nothing. The index file is copied before the new
//   definition is stored. Records whose key is refused (a duplicate, or any
//   other failure of their key steps) get no key in the new index and are
//   only collected during the loop; each key insert is one change unit, so a
//   failed insert leaves nothing behind. The collected records leave the
//   table after the loop, and only when the build goes on to the end. An
//   abandoned build (Continue false) or any error outside the per-record
//   steps copies the index file back and drops the table's cache, so data,
//   index and BLOB files are as they were; the copy stays on disk only when
//   putting it back fails.
// - A build covers the table's records, whatever range or filter the cursor
//   has.
// - Every change of the index definitions reloads the current-index
//   description, since slots move when a secondary index goes.
// - Remote sessions stop at their requests (11276) until the remote client
//   exists.
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

namespace {

constexpr uint16_t kProgressDone = 100;
constexpr uint8_t kPageHeaderBytes = 13;

// While it lasts, the cursor's record reads announce `run` (records read in
// ascending order, as a filter evaluation reads its bitmap's) to the cache,
// which then reads them in stretches instead of one record per read.
class TReadRunScope {
 public:
  TReadRunScope(const TOstrakSparseBitmap*& run, uint32_t& record, const TOstrakSparseBitmap& bitmap)
      : run_(run), record_(record), savedRun_(run), savedRecord_(record) {
    run_ = &bitmap;
  }
  ~TReadRunScope() {
    run_ = savedRun_;
    record_ = savedRecord_;
  }
  TReadRunScope(const TReadRunScope&) = delete;
  TReadRunScope& operator=(const TReadRunScope&) = delete;

 private:
  const TOstrakSparseBitmap*& run_;
  uint32_t& record_;
  const TOstrakSparseBitmap* savedRun_;
  uint32_t savedRecord_;
};

int32_t RunSize(uint32_t physical) { return static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu)); }

}  // namespace

// Adding.

void TOstrakCursorCore::AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                    bool sendDataLost) {
  (void)sendProgress;  // both flags only tell a server what to relay
  (void)sendDataLost;
  AddIndex(definition, true, removeDuplicates);
}

void TOstrakCursorCore::AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                      bool sendDataLost) {
  (void)sendProgress;
  (void)sendDataLost;
  AddIndex(definition, false, removeDuplicates);
}

void TOstrakCursorCore::CompleteNewIndexKey(TOstrakIndexDesc& definition, bool primary) {
  std::vector<TOstrakFieldDesc> fields;
  for (uint32_t p = 1; p <= GetFieldCount(); ++p)
    if (const TOstrakFieldDesc* f = GetTableFieldDefByPosition(p)) fields.push_back(*f);
  const std::string name = primary ? std::string("Primary") : definition.Name();
  uint32_t count = 0;
  uint16_t size = IndexKeySize(fields, definition, true, true, count);
  // A key of no bytes would make every record collide, the primary's too.
  if (size == 0 || size > kMaxKeySum || size > (GetIndexPageSize() - kPageHeaderBytes) / 3)
    RaiseNamedByDisplay(OSTRAK_INVALIDKEY, {}, name);
  if (!primary && definition.Unique() == 0) size = static_cast<uint16_t>(size + 4);
  definition.SetFieldCount(static_cast<uint8_t>(count));
  definition.SetKeySize(size);
}

void TOstrakCursorCore::AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates) {
  RequireOpen();
  CommitBeforeTableChange();
  CheckExclusive();
  CheckWritable();
  CompleteNewIndexKey(definition, primary);
  if (IsRemote()) {
    parts_->remote.RemoteCall(
        primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX,
        [&] {
          parts_->remote.WritePositionValues();
          parts_->remote.WriteRequestData(definition.Bytes.data(), kIndexDescSize);
          parts_->remote.WriteRequestU8(ProgressCallback.Code != nullptr ? 1 : 0);
          if (parts_->remote.GetRemoteEngineVersion() >= kRemoteIndexDataLostVersion)
            parts_->remote.WriteRequestU8(DataLostCallback.Code != nullptr ? 1 : 0);
        },
        [&] {
          // The server built it: the client's copy of the definitions
          // follows, before the state, whose bookmark is the current
          // index's (a new primary changes index 0's).
          if (primary)
            table_->AddPrimaryIndex(definition);
          else
            table_->AddSecondaryIndex(definition);
          ReturnToIndex(Index.Number);
          parts_->remote.ReadRemoteCursorState();
        });
    return;
  }
  const uint8_t saved = Index.Number;
  BackupIndexFile();
  TBuildAnswers answers;
  try {
    if (primary) {
      // The tree on RecordID the new primary index replaces gives its pages
      // back, as a deleted index does.
      if (table_->IsDefaultPrimaryIndex()) ReleaseDefaultPrimaryPages();
      table_->AddPrimaryIndex(definition);
    } else
      table_->AddSecondaryIndex(definition);
    const uint32_t slot = primary ? 0 : table_->GetSecondaryIndexCount();
    // The table's count: a range or filter of this cursor must not leave
    // the new index empty.
    if (GetTableRecordCount() > 0) BuildNewIndexKeys(slot, removeDuplicates, answers);
    if (answers.Continue) {
      RemoveRefusedRecords(slot, answers.Refused);
      FlushBuffers(true, false, true, true, GetBlobFieldCount() > 0);
    } else {
      AbandonIndexBuild();
    }
  } catch (...) {
    // Whatever failed, the table goes back to the copy; a failed copy keeps
    // the backup file and raises its own error.
    try {
      AbandonIndexBuild();
    } catch (...) {
      Quietly([&] { ReturnToIndex(saved); });
      throw;
    }
    Quietly([&] { ReturnToIndex(saved); });
    Quietly([&] { SettleAfterIndexChange(); });
    throw;
  }
  // The build is on disk: only now does its copy go.
  if (answers.Continue) table_->RestoreIndexFile(database_, true, true);
  ReturnToIndex(saved);
  SettleAfterIndexChange();
}

void TOstrakCursorCore::ReleaseDefaultPrimaryPages() {
  const TIndexDescription& tree = parts_->indexes.Tree(0);
  if (const uint32_t root = GetIndexRootPage(tree); root != 0) FreeIndexPages(tree, root);
}

void TOstrakCursorCore::AbandonIndexBuild() {
  RestoreIndexFile();
  DiscardBuffers(false, true, true);
}

void TOstrakCursorCore::BuildNewIndexKeys(uint32_t slot, bool removeDuplicates, TBuildAnswers& answers) {
  const bool unique = slot == 0 || GetIndexDef(slot).Unique() != 0;
  const uint16_t step = std::max<uint16_t>(GetProgressStep(), 1);
  uint16_t reported = 0;
  std::vector<uint8_t> record(RecordSize), key(kMaxKeyBufferSize);
  TOstrakSparseBitmap every(true, false);
  every.SetSize(RunSize(table_->GetPhysicalRecordCount()));
  every.SetAll();
  TReadRunScope run(evaluationRun_, evaluationRecord_, every);
  SelectIndex(kPhysicalOrder);
  for (uint32_t r = 1; r <= table_->GetPhysicalRecordCount(); ++r) {
    evaluationRecord_ = r;
    ReadRecordInto(r, record.data(), kForward);
    if (GetRecordStatus(record.data()) != 1) {
      try {
        const TIndexDescription& tree = parts_->indexes.Tree(slot);
        BuildKeyFromRecord(tree, record.data(), key.data());
        if (unique && parts_->tree.KeyExists(tree, key.data())) {
          if (!removeDuplicates) RaiseKeyViolation(tree);
          answers.Refused.push_back(r);
        } else {
          InsertKeyAtomically(tree, key.data(), r);
        }
      } catch (const EOstrakEngineError& e) {
        const bool violation = e.ErrorCode == OSTRAK_KEYVIOL;
        if (!answers.StopAsking)
          DoDataLost(violation ? dlKeyViolation : dlUnknown, violation ? e.IndexName : std::string(),
                     answers.Continue, answers.StopAsking);
        if (answers.Continue) answers.Refused.push_back(r);
      } catch (const std::exception&) {
        DoDataLost(dlUnknown, {}, answers.Continue, answers.StopAsking);
        if (answers.Continue) answers.Refused.push_back(r);
      }
    }
    const uint64_t physical = std::max<uint32_t>(table_->GetPhysicalRecordCount(), 1);
    const auto progress = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{r} * 100 / physical, 100));
    if (progress >= reported + step) {
      DoProgress(progress);
      reported = progress;
    }
    if (!answers.Continue) break;
  }
  if (reported != kProgressDone) DoProgress(kProgressDone);
}

void TOstrakCursorCore::InsertKeyAtomically(const TIndexDescription& tree, const uint8_t* key, uint32_t recordNumber) {
  const bool began = table_->BeginChange();
  try {
    parts_->tree.InsertKey(tree, key, recordNumber);
  } catch (...) {
    if (began) Quietly([&] { table_->RollbackChange(); });
    throw;
  }
  if (began) table_->CommitChange();
}

void TOstrakCursorCore::RemoveRefusedRecords(uint32_t slot, const std::vector<uint32_t>& refused) {
  // The indexes that hold the records' keys: those before a new secondary
  // index, and every secondary one when the primary is new.
  const uint32_t all = AllIndexSlots();
  const uint32_t holding = slot == 0 ? all & ~1u : all & ((1u << slot) - 1);
  std::vector<uint8_t> record(RecordSize);
  // The refused records, in ascending order, announced as the run to read.
  TOstrakSparseBitmap wanted(true, false);
  wanted.SetSize(RunSize(table_->GetPhysicalRecordCount()));
  for (const uint32_t r : refused) {
    if (r <= 0x7FFFFFFFu) wanted.SetBit(static_cast<int32_t>(r));
  }
  TReadRunScope run(evaluationRun_, evaluationRecord_, wanted);
  for (const uint32_t r : refused) {
    evaluationRecord_ = r;
    ReadRecordInto(r, record.data(), kForward);
    RemoveViolatingRecord(record.data(), r, holding);
  }
}

void TOstrakCursorCore::RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots) {
  RemoveRecordFromTable(record, recordNumber, indexSlots);
  if (GetBlobFieldCount() > 0) parts_->blobs.FreeAllBlobs(false, true);
}

// Deleting.

uint32_t TOstrakCursorCore::IndexSlotNamed(const std::string& name, bool trimmed) const {
  const uint32_t count = std::min<uint32_t>(table_->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t s = 0; s <= count; ++s) {
    const std::string stored = GetIndexDef(s).Name();
    if (trimmed ? SameNameIgnoreCase(TrimName(stored), TrimName(name)) : SameNameIgnoreCase(stored, name))
      return s;
  }
  RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, name);
}

void TOstrakCursorCore::DeleteIndex(const std::string& name) {
  RequireOpen();
  CheckExclusive();
  CheckWritable();
  const uint32_t slot = IndexSlotNamed(name, true);
  if (IsRemote()) {
    parts_->remote.RemoteCall(
        REQUEST_DELETEINDEX,
        [&] {
          parts_->remote.WritePositionValues();
          parts_->remote.WriteRequestString(name);
        },
        [&] { ForgetRemoteIndexes({slot}); });
    return;
  }
  ClearRange();
  ChangeIndexes([&] { DeleteIndexSlot(slot, true, true); });
}

void TOstrakCursorCore::DeleteAllIndexes() {
  RequireOpen();
  CheckExclusive();
  CheckWritable();
  if (IsRemote()) {
    std::vector<uint32_t> slots;
    for (uint32_t n = table_->GetSecondaryIndexCount() + 1; n-- > 0;) slots.push_back(n);
    return parts_->remote.RemoteCall(REQUEST_DELETEALLINDEXES, [&] { parts_->remote.WritePositionValues(); }, [&] { ForgetRemoteIndexes(slots); });
  }
  ClearRange();
  ChangeIndexes([&] {
    for (uint32_t n = table_->GetSecondaryIndexCount() + 1; n-- > 0;) DeleteIndexSlot(n, true, true);
  });
}

void TOstrakCursorCore::ForgetRemoteIndexes(const std::vector<uint32_t>& slots) {
  // The server deleted them and moved to the primary index: the client's
  // copy of the definitions follows (no pages here), then the state, whose
  // bookmark is the primary index's.
  for (const uint32_t slot : slots) DeleteIndexSlot(slot, true, true);
  ReturnToIndex(0);
  parts_->remote.ReadRemoteCursorState();
}

void TOstrakCursorCore::ChangeIndexes(const std::function<void()>& change) {
  // One change unit: a failure part way leaves every definition with its
  // tree, as before.
  {
    TChangeScope scope(*this, false);
    try {
      change();
      FlushBuffers(false, false, true, true, false);
      scope.Commit();
    } catch (...) {
      scope.Rollback();
      Quietly([&] { ReturnToIndex(0); });
      Quietly([&] { SettleAfterIndexChange(); });
      throw;
    }
  }
  ReturnToIndex(0);
  SettleAfterIndexChange();
}

void TOstrakCursorCore::DeleteIndexSlot(uint32_t indexNumber, bool rebuildPrimary, bool removeDefinition) {
  if (indexNumber >= kIndexSlotCount) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const bool defaultPrimary = table_->IsDefaultPrimaryIndex();
  const uint8_t saved = Index.Number;
  if (!IsRemote() && (indexNumber != 0 || !defaultPrimary)) {
    const TIndexDescription& tree = parts_->indexes.Tree(indexNumber);
    if (const uint32_t root = GetIndexRootPage(tree); root != 0) FreeIndexPages(tree, root);
  }
  table_->DeleteIndex(indexNumber, removeDefinition);
  // The slots may have moved under the description.
  ReturnToIndex(saved <= table_->GetSecondaryIndexCount() || saved == kPhysicalOrder ? saved : 0);
  if (!IsRemote() && indexNumber == 0 && !defaultPrimary && rebuildPrimary) {
    const uint8_t current = Index.Number;
    ReturnToIndex(0);
    RebuildPrimaryIndex();
    SelectIndex(current);
  }
}

void TOstrakCursorCore::FreeIndexPages(const TIndexDescription& tree, uint32_t pageNumber) {
  // Depth first, one page held at a time; a tree deeper than any descent
  // accepts, or one that leads to more pages than the file holds, is damaged.
  uint32_t freed = 0;
  const std::function<void(uint32_t, uint32_t)> free = [&](uint32_t number, uint32_t depth) {
    if (depth > kMaxPathDepth || ++freed > table_->GetIndexPageCount()) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    TPageRef page;
    FetchForUpdate(tree, number, page, depth > 1);
    if (const uint8_t type = page->GetPageType(); type == kPageRootNode || type == kPageNode) {
      std::vector<uint32_t> children;
      for (uint32_t e = 1; e <= page->GetEntryCount(); ++e) children.push_back(page->GetEntryPointer(e));
      page.Release();
      for (const uint32_t child : children) free(child, depth + 1);
      FetchForUpdate(tree, number, page, depth > 1);
    }
    FreeIndexPageToList(*page);
  };
  free(pageNumber, 1);
}

// Choosing.

void TOstrakCursorCore::SetIndexNumber(uint32_t indexNumber) {
  RequireOpen();
  if (indexNumber == Index.Number) return;
  if (indexNumber != kPhysicalOrder && indexNumber > table_->GetSecondaryIndexCount())
    RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, std::to_string(indexNumber));
  // A server cursor chooses its index by name only.
  if (IsRemote()) {
    if (indexNumber == kPhysicalOrder) return RemoteSetIndex(kPhysicalOrder, kPhysicalOrderIndexName);
    return SetIndexName(GetIndexDef(indexNumber).Name());
  }
  SwitchIndex(indexNumber);
}

void TOstrakCursorCore::SetIndexName(const std::string& name) {
  RequireOpen();
  if (!IsPhysicalOrder() && SameNameIgnoreCase(name, Index.Name)) return;
  const uint32_t slot = IndexSlotNamed(name, false);
  if (IsRemote() && slot == Index.Number) return;
  if (IsRemote()) return RemoteSetIndex(slot, name);
  SwitchIndex(slot);
}

void TOstrakCursorCore::RemoteSetIndex(uint32_t slot, const std::string& name) {
  // The state that comes back is in the new index's bookmark size.
  const uint8_t saved = Index.Number;
  SelectIndex(slot);
  try {
    parts_->remote.RemoteStateCall(REQUEST_SETINDEXNAME, [&] {
      // The position the server synchronises to is in the old index.
      SelectIndex(saved);
      parts_->remote.WritePositionValues();
      SelectIndex(slot);
      parts_->remote.WriteRequestString(name);
    });
  } catch (...) {
    Quietly([&] { SelectIndex(saved); });
    throw;
  }
}

void TOstrakCursorCore::SwitchIndex(uint32_t indexNumber) {
  Bracketed([&] {
    ClearRange();
    SelectIndex(indexNumber);
    UpdateViewActive();
    RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakCursorCore::ReturnToIndex(uint32_t indexNumber) {
  // Forced: the number may be the current one with another definition now.
  Index.Number = static_cast<uint8_t>(indexNumber);
  parts_->indexes.LoadIndexDescription();
  if (indexNumber == kPhysicalOrder) FilterActive = true;
}

void TOstrakCursorCore::SettleAfterIndexChange() {
  ClearRange();
  UpdateViewActive();
  RebuildRangeAndFilter();
  SetToBegin();
}

// Definitions.

void TOstrakCursorCore::SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition) {
  table_->SetIndexDef(slot, definition);
  if (slot == Index.Number) ReturnToIndex(slot);
}

void TOstrakCursorCore::UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& definition) {
  table_->UpdateIndexDef(slot, definition);
  if (slot == Index.Number) ReturnToIndex(slot);
}

bool TOstrakCursorCore::FindIndexByName(const std::string& name) const { return table_->IndexExists(name); }

bool TOstrakCursorCore::IsDefaultPrimaryIndex() const { return table_->IsDefaultPrimaryIndex(); }

uint8_t TOstrakCursorCore::GetSecondaryIndexCount() const { return table_->GetSecondaryIndexCount(); }

bool TOstrakCursorCore::IsTextIndexField(uint16_t fieldNumber) const {
  if (!IsOpenNow() || fieldNumber == 0) return false;
  const TOstrakIndexDesc& def = table_->GetIndexDef(kTextIndexSlot);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = def.FieldNumber(i);
    if (n == 0) return false;
    if (n == fieldNumber) return true;
  }
  return false;
}

void TOstrakCursorCore::SetSecondaryIndexCount(uint8_t count) { table_->SetSecondaryIndexCount(count); }

}  // namespace ostrak
