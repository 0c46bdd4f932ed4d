// TOstrakCursor: rebuilding the primary index from the records, which the
// open runs once after the table manager had to create the index file anew.
//
// Rule: the rebuild runs once per recreation. A successful one clears the
// table manager's IndexFileRecreated, so a second cursor opening the table
// does not insert every key again; a failed one drops what it cached,
// keeps the flag, and the open fails.
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

void TOstrakCursorCore::RebuildPrimaryIndex() {
  parts_->table.SetTableRecordCount(0);
  SelectIndex(kPhysicalOrder);
  std::vector<uint8_t> record(RecordSize);
  std::vector<uint8_t> key;
  for (uint32_t r = 1; r <= table_->GetPhysicalRecordCount(); ++r) {
    ReadRecordInto(r, record.data(), kNoDirection);
    if (GetRecordStatus(record.data()) == 1) continue;
    const TIndexDescription& tree = parts_->indexes.Tree(0);
    parts_->table.IncTableRecordCount();
    key.assign(tree.KeySize, 0);
    BuildKeyFromRecord(tree, record.data(), key.data());
    parts_->tree.InsertKey(tree, key.data(), r);
  }
}

void TOstrakCursorCore::RebuildPrimaryIndexAtOpen() {
  const uint8_t previous = Index.Number;
  parts_->table.WriteLock();
  try {
    RebuildPrimaryIndex();
    table_->MarkHeadersChanged(false, true, false);
    // Written now, also by an exclusive cursor: the flag clears only when
    // the rebuilt index is in the file.
    FlushBuffers(true, false, false, true, false);
  } catch (...) {
    // Nothing of the failed rebuild stays cached; the flag stays set, so the
    // next open tries again.
    Quietly([&] { table_->DiscardBuffers(false, true, true); });
    Quietly([&] { parts_->table.WriteUnlock(); });
    Index.Number = previous;
    Quietly([&] { parts_->indexes.LoadIndexDescription(); });
    throw;
  }
  parts_->table.WriteUnlock();
  table_->IndexFileRecreated = false;
  SelectIndex(previous);
  FilterActive = false;
}

}  // namespace ostrak
