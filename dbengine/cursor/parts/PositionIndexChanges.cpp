// TOstrakPosition: adding, deleting and choosing indexes as operations: the
// index set's steps (IndexSetManagement.cpp), then the current index taken
// back and the view and the position settled.
//
// Rules kept here:
// - A build is all or nothing (see IndexSetManagement.cpp); its copy of the
//   index file goes only once the build is on disk.
// - Every change of the index definitions reloads the current-index
//   description, since slots move when a secondary index goes.
// - A remote cursor's operations are the remote part's (the face hands them
//   over).
#include <exception>
#include <functional>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/Position.h"

namespace ostrak {

// Adding.

void TOstrakPosition::AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates) {
  core_.RequireOpen();
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  core_.Indexes().CompleteNewIndexKey(definition, primary);
  const uint8_t saved = core_.Index.Number;
  core_.table_->BackupIndexFile(core_.database_);
  bool filesBack = false;
  bool built = false;
  try {
    built = core_.Indexes().BuildAddedIndex(definition, primary, removeDuplicates, filesBack);
  } catch (...) {
    Quietly([&] { ReturnToIndex(saved); });
    if (filesBack) Quietly([&] { SettleAfterIndexChange(); });
    throw;
  }
  // The build is on disk: only now does its copy go.
  if (built) core_.table_->RestoreIndexFile(core_.database_, true, true);
  ReturnToIndex(saved);
  SettleAfterIndexChange();
}

// Deleting.

void TOstrakPosition::DeleteIndex(const std::string& name) {
  core_.RequireOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  const uint32_t slot = core_.Indexes().IndexSlotNamed(name, true);
  core_.View().ClearRange();
  ChangeIndexes([&] { DeleteIndexSlot(slot, true, true); });
}

void TOstrakPosition::DeleteAllIndexes() {
  core_.RequireOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  core_.View().ClearRange();
  ChangeIndexes([&] {
    for (uint32_t n = core_.table_->GetSecondaryIndexCount() + 1; n-- > 0;) DeleteIndexSlot(n, true, true);
  });
}

void TOstrakPosition::ChangeIndexes(const std::function<void()>& change) {
  // One change unit: a failure part way leaves every definition with its
  // tree, as before.
  {
    TOstrakCursorCore::TChangeScope scope(core_, false);
    try {
      change();
      core_.TableAccess().FlushBuffers(false, false, true, true, false);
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

void TOstrakPosition::DeleteIndexSlot(uint32_t indexNumber, bool rebuildPrimary, bool removeDefinition) {
  if (indexNumber >= kIndexSlotCount) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const bool defaultPrimary = core_.table_->IsDefaultPrimaryIndex();
  core_.Indexes().FreeSlotPages(indexNumber);
  ReturnToIndex(core_.Indexes().DropIndexDefinition(indexNumber, removeDefinition, core_.Index.Number));
  if (indexNumber == 0 && !defaultPrimary && rebuildPrimary) {
    const uint8_t current = core_.Index.Number;
    core_.Indexes().RebuildPrimaryIndex();
    core_.SelectIndex(current);
  }
}

// Choosing.

void TOstrakPosition::SetIndexNumber(uint32_t indexNumber) {
  core_.RequireOpen();
  if (indexNumber == core_.Index.Number) return;
  if (indexNumber != kPhysicalOrder && indexNumber > core_.table_->GetSecondaryIndexCount())
    core_.RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, std::to_string(indexNumber));
  SwitchIndex(indexNumber);
}

void TOstrakPosition::SetIndexName(const std::string& name) {
  core_.RequireOpen();
  if (!core_.IsPhysicalOrder() && SameNameIgnoreCase(name, core_.Index.Name)) return;
  const uint32_t slot = core_.Indexes().IndexSlotNamed(name, false);
  SwitchIndex(slot);
}

void TOstrakPosition::SwitchIndex(uint32_t indexNumber) {
  core_.Bracketed([&] {
    core_.View().ClearRange();
    core_.SelectIndex(indexNumber);
    core_.View().UpdateViewActive();
    core_.View().RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakPosition::ReturnToIndex(uint32_t indexNumber) {
  // Forced: the number may be the current one with another definition now.
  core_.Index.Number = static_cast<uint8_t>(indexNumber);
  core_.Indexes().LoadIndexDescription();
  if (indexNumber == kPhysicalOrder) core_.View().PhysicalOrderChosen();
}

void TOstrakPosition::SettleAfterIndexChange() {
  core_.View().ClearRange();
  core_.View().UpdateViewActive();
  core_.View().RebuildRangeAndFilter();
  SetToBegin();
}

}  // namespace ostrak
