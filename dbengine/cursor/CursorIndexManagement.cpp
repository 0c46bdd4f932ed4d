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
// - A remote cursor's operations are the remote part's (the face hands them
//   over); it comes here only to drop its copy of a deleted index's
//   definition (DropIndexDefinition).
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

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

void TOstrakCursorCore::AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates) {
  RequireOpen();
  CommitBeforeTableChange();
  CheckExclusive();
  CheckWritable();
  parts_->indexes.CompleteNewIndexKey(definition, primary);
  const uint8_t saved = Index.Number;
  table_->BackupIndexFile(database_);
  TOstrakIndexSet::TBuildAnswers answers;
  try {
    if (primary) {
      // The tree on RecordID the new primary index replaces gives its pages
      // back, as a deleted index does.
      if (table_->IsDefaultPrimaryIndex()) parts_->indexes.ReleaseDefaultPrimaryPages();
      table_->AddPrimaryIndex(definition);
    } else
      table_->AddSecondaryIndex(definition);
    const uint32_t slot = primary ? 0 : table_->GetSecondaryIndexCount();
    // The table's count: a range or filter of this cursor must not leave
    // the new index empty.
    if (GetTableRecordCount() > 0)
      parts_->indexes.BuildNewIndexKeys(slot, removeDuplicates, answers);
    if (answers.Continue) {
      parts_->indexes.RemoveRefusedRecords(slot, answers.Refused);
      FlushBuffers(true, false, true, true, parts_->fields.GetBlobFieldCount() > 0);
    } else {
      parts_->indexes.AbandonIndexBuild();
    }
  } catch (...) {
    // Whatever failed, the table goes back to the copy; a failed copy keeps
    // the backup file and raises its own error.
    try {
      parts_->indexes.AbandonIndexBuild();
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

void TOstrakCursorCore::RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots) {
  parts_->edits.RemoveRecordFromTable(record, recordNumber, indexSlots);
  if (parts_->fields.GetBlobFieldCount() > 0) parts_->blobs.FreeAllBlobs(false, true);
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
  parts_->view.ClearRange();
  ChangeIndexes([&] { DeleteIndexSlot(slot, true, true); });
}

void TOstrakCursorCore::DeleteAllIndexes() {
  RequireOpen();
  CheckExclusive();
  CheckWritable();
  parts_->view.ClearRange();
  ChangeIndexes([&] {
    for (uint32_t n = table_->GetSecondaryIndexCount() + 1; n-- > 0;) DeleteIndexSlot(n, true, true);
  });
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
  if (indexNumber != 0 || !defaultPrimary) {
    const TIndexDescription& tree = parts_->indexes.Tree(indexNumber);
    if (const uint32_t root = GetIndexRootPage(tree); root != 0)
      parts_->indexes.FreeIndexPages(tree, root);
  }
  DropIndexDefinition(indexNumber, removeDefinition, saved);
  if (indexNumber == 0 && !defaultPrimary && rebuildPrimary) {
    const uint8_t current = Index.Number;
    parts_->indexes.RebuildPrimaryIndex();
    SelectIndex(current);
  }
}

void TOstrakCursorCore::DropIndexDefinition(uint32_t indexNumber, bool removeDefinition, uint8_t saved) {
  table_->DeleteIndex(indexNumber, removeDefinition);
  // The slots may have moved under the description.
  ReturnToIndex(saved <= table_->GetSecondaryIndexCount() || saved == kPhysicalOrder ? saved : 0);
}

// Choosing.

void TOstrakCursorCore::SetIndexNumber(uint32_t indexNumber) {
  RequireOpen();
  if (indexNumber == Index.Number) return;
  if (indexNumber != kPhysicalOrder && indexNumber > table_->GetSecondaryIndexCount())
    RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, std::to_string(indexNumber));
  SwitchIndex(indexNumber);
}

void TOstrakCursorCore::SetIndexName(const std::string& name) {
  RequireOpen();
  if (!IsPhysicalOrder() && SameNameIgnoreCase(name, Index.Name)) return;
  const uint32_t slot = IndexSlotNamed(name, false);
  SwitchIndex(slot);
}

void TOstrakCursorCore::SwitchIndex(uint32_t indexNumber) {
  Bracketed([&] {
    parts_->view.ClearRange();
    SelectIndex(indexNumber);
    parts_->view.UpdateViewActive();
    parts_->view.RebuildRangeAndFilter();
    parts_->position.Resync();
  });
}

void TOstrakCursorCore::ReturnToIndex(uint32_t indexNumber) {
  // Forced: the number may be the current one with another definition now.
  Index.Number = static_cast<uint8_t>(indexNumber);
  parts_->indexes.LoadIndexDescription();
  if (indexNumber == kPhysicalOrder) parts_->view.FilterActive = true;
}

void TOstrakCursorCore::SettleAfterIndexChange() {
  parts_->view.ClearRange();
  parts_->view.UpdateViewActive();
  parts_->view.RebuildRangeAndFilter();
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
