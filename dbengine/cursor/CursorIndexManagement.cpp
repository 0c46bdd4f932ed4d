// TOstrakCursorCore: adding, deleting and choosing indexes as operations:
// the index set's steps (parts/IndexSetManagement.cpp), then the current
// index taken back and the view and the position settled; and removing a
// record that broke a unique key while keys were being built (the index
// set's builds reach the edits through it).
//
// Rules kept here:
// - A build is all or nothing (see IndexSetManagement.cpp); its copy of the
//   index file goes only once the build is on disk.
// - Every change of the index definitions reloads the current-index
//   description, since slots move when a secondary index goes.
// - A remote cursor's operations are the remote part's (the face hands them
//   over).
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

void TOstrakCursorCore::AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates) {
  RequireOpen();
  CommitBeforeTableChange();
  CheckExclusive();
  CheckWritable();
  parts_->indexes.CompleteNewIndexKey(definition, primary);
  const uint8_t saved = Index.Number;
  table_->BackupIndexFile(database_);
  bool filesBack = false;
  bool built = false;
  try {
    built = parts_->indexes.BuildAddedIndex(definition, primary, removeDuplicates, filesBack);
  } catch (...) {
    Quietly([&] { ReturnToIndex(saved); });
    if (filesBack) Quietly([&] { SettleAfterIndexChange(); });
    throw;
  }
  // The build is on disk: only now does its copy go.
  if (built) table_->RestoreIndexFile(database_, true, true);
  ReturnToIndex(saved);
  SettleAfterIndexChange();
}

void TOstrakCursorCore::RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots) {
  parts_->edits.RemoveRecordFromTable(record, recordNumber, indexSlots);
  if (parts_->fields.GetBlobFieldCount() > 0) parts_->blobs.FreeAllBlobs(false, true);
}

// Deleting.

void TOstrakCursorCore::DeleteIndex(const std::string& name) {
  RequireOpen();
  CheckExclusive();
  CheckWritable();
  const uint32_t slot = parts_->indexes.IndexSlotNamed(name, true);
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
      parts_->table.FlushBuffers(false, false, true, true, false);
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
  parts_->indexes.FreeSlotPages(indexNumber);
  ReturnToIndex(parts_->indexes.DropIndexDefinition(indexNumber, removeDefinition, Index.Number));
  if (indexNumber == 0 && !defaultPrimary && rebuildPrimary) {
    const uint8_t current = Index.Number;
    parts_->indexes.RebuildPrimaryIndex();
    SelectIndex(current);
  }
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
  const uint32_t slot = parts_->indexes.IndexSlotNamed(name, false);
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
  if (indexNumber == kPhysicalOrder) parts_->view.PhysicalOrderChosen();
}

void TOstrakCursorCore::SettleAfterIndexChange() {
  parts_->view.ClearRange();
  parts_->view.UpdateViewActive();
  parts_->view.RebuildRangeAndFilter();
  parts_->position.SetToBegin();
}

}  // namespace ostrak
