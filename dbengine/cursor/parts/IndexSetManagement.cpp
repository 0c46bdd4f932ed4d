// TOstrakIndexSet: the table's index definitions as a whole: found by name,
// counted, set and updated, a new index's tree built (all or nothing), a
// slot's tree freed and its definition dropped, and whether a field is one
// of the full-text index's. What settles the view and the position after
// such a change is the core's (CursorIndexManagement.cpp), which calls
// these.
//
// Rules kept here:
// - A build is all or nothing. The index file is copied (by the caller)
//   before the new definition is stored. Records whose key is refused (a
//   duplicate, or any other failure of their key steps) get no key in the
//   new index and are only collected during the loop; each key insert is
//   one change unit, so a failed insert leaves nothing behind. The
//   collected records leave the table after the loop, and only when the
//   build goes on to the end. An abandoned build (Continue false) or any
//   error outside the per-record steps copies the index file back and drops
//   the table's cache, so data, index and BLOB files are as they were; the
//   copy stays on disk only when putting it back fails.
// - A build covers the table's records, whatever range or filter the cursor
//   has.
// - A definition changed under the current index reloads its description.
#include "dbengine/cursor/parts/IndexSet.h"

#include <algorithm>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/TableAccess.h"

namespace ostrak {

bool TOstrakIndexSet::BuildAddedIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates,
                                      bool& filesBack) {
  TOstrakTableManager& table = *core_.table_;
  TBuildAnswers answers;
  try {
    if (primary) {
      // The tree on RecordID the new primary index replaces gives its pages
      // back, as a deleted index does.
      if (table.IsDefaultPrimaryIndex()) ReleaseDefaultPrimaryPages();
      table.AddPrimaryIndex(definition);
    } else
      table.AddSecondaryIndex(definition);
    const uint32_t slot = primary ? 0 : table.GetSecondaryIndexCount();
    // The table's count: a range or filter of this cursor must not leave
    // the new index empty.
    if (core_.TableAccess().GetTableRecordCount() > 0) BuildNewIndexKeys(slot, removeDuplicates, answers);
    if (answers.Continue) {
      RemoveRefusedRecords(slot, answers.Refused);
      core_.TableAccess().FlushBuffers(true, false, true, true, core_.Fields().GetBlobFieldCount() > 0);
    } else {
      AbandonIndexBuild();
    }
  } catch (...) {
    // Whatever failed, the table goes back to the copy; a failed copy keeps
    // the backup file and raises its own error.
    AbandonIndexBuild();
    filesBack = true;
    throw;
  }
  return answers.Continue;
}

uint32_t TOstrakIndexSet::IndexSlotNamed(const std::string& name, bool trimmed) const {
  const uint32_t count = std::min<uint32_t>(core_.table_->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t s = 0; s <= count; ++s) {
    const std::string stored = core_.GetIndexDef(s).Name();
    if (trimmed ? SameNameIgnoreCase(TrimName(stored), TrimName(name)) : SameNameIgnoreCase(stored, name))
      return s;
  }
  core_.RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, name);
}

void TOstrakIndexSet::FreeSlotPages(uint32_t indexNumber) {
  if (indexNumber == 0 && core_.table_->IsDefaultPrimaryIndex()) return;
  const TIndexDescription& tree = Tree(indexNumber);
  if (const uint32_t root = core_.TableAccess().GetIndexRootPage(tree); root != 0) FreeIndexPages(tree, root);
}

uint8_t TOstrakIndexSet::DropIndexDefinition(uint32_t indexNumber, bool removeDefinition, uint8_t saved) {
  core_.table_->DeleteIndex(indexNumber, removeDefinition);
  // The slots may have moved under the description.
  return saved <= core_.table_->GetSecondaryIndexCount() || saved == kPhysicalOrder ? saved : 0;
}

void TOstrakIndexSet::SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition) {
  core_.table_->SetIndexDef(slot, definition);
  if (slot == core_.Index.Number) LoadIndexDescription();
}

void TOstrakIndexSet::UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& definition) {
  core_.table_->UpdateIndexDef(slot, definition);
  if (slot == core_.Index.Number) LoadIndexDescription();
}

bool TOstrakIndexSet::FindIndexByName(const std::string& name) const { return core_.table_->IndexExists(name); }

uint8_t TOstrakIndexSet::GetSecondaryIndexCount() const { return core_.table_->GetSecondaryIndexCount(); }

void TOstrakIndexSet::SetSecondaryIndexCount(uint8_t count) { core_.table_->SetSecondaryIndexCount(count); }

bool TOstrakIndexSet::IsTextIndexField(uint16_t fieldNumber) const {
  if (!core_.IsOpenNow() || fieldNumber == 0) return false;
  const TOstrakIndexDesc& def = core_.table_->GetIndexDef(kTextIndexSlot);
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = def.FieldNumber(i);
    if (n == 0) return false;
    if (n == fieldNumber) return true;
  }
  return false;
}

}  // namespace ostrak
