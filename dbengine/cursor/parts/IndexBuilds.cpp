// TOstrakIndexSet: index builds: a new index's keys from the table's
// records, with the answers of the build's data-loss callback and the
// records refused; the primary index rebuilt from the records; a tree's
// pages freed.
//
// Rules kept here:
// - Each key insert of a build is one change unit, so a failed insert
//   leaves nothing behind; refused records are only collected while the
//   keys are built (see IndexSetManagement.cpp for the build as a whole).
// - A build covers the table's records, whatever range or filter the cursor
//   has, and reads them in physical order.
// - The primary index rebuild at open runs once per recreation of the index
//   file: a successful one clears the table manager's IndexFileRecreated, so
//   a second cursor opening the table does not insert every key again; a
//   failed one drops what it cached, keeps the flag, and the open fails.
#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

namespace {

constexpr uint16_t kProgressDone = 100;
constexpr uint8_t kPageHeaderBytes = 13;

// While it lasts, the cursor's record reads announce `run` (records read in
// ascending order, as a filter evaluation reads its bitmap's) to the cache,
// which then reads them in stretches instead of one record per read.
class TReadRunScope {
 public:
  TReadRunScope(const TOstrakSparseBitmap*& run, uint32_t& record,
                const TOstrakSparseBitmap& bitmap)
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

int32_t RunSize(uint32_t physical) {
  return static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu));
}

}  // namespace

void TOstrakIndexSet::RebuildPrimaryIndex() {
  core_.TableAccess().SetTableRecordCount(0);
  core_.SelectIndex(kPhysicalOrder);
  std::vector<uint8_t> record(core_.Fields().RecordSize);
  std::vector<uint8_t> key;
  for (uint32_t r = 1; r <= core_.table_->GetPhysicalRecordCount(); ++r) {
    core_.ReadRecordInto(r, record.data(), kNoDirection);
    if (TOstrakCursor::GetRecordStatus(record.data()) == 1) continue;
    const TIndexDescription& tree = Tree(0);
    core_.TableAccess().IncTableRecordCount();
    key.assign(tree.KeySize, 0);
    core_.BuildKeyFromRecord(tree, record.data(), key.data());
    core_.Tree().InsertKey(tree, key.data(), r);
  }
}

void TOstrakIndexSet::RebuildPrimaryIndexAtOpen() {
  const uint8_t previous = core_.Index.Number;
  core_.TableAccess().WriteLock();
  try {
    RebuildPrimaryIndex();
    core_.table_->MarkHeadersChanged(false, true, false);
    // Written now, also by an exclusive cursor: the flag clears only when
    // the rebuilt index is in the file.
    core_.TableAccess().FlushBuffers(true, false, false, true, false);
  } catch (...) {
    // Nothing of the failed rebuild stays cached; the flag stays set, so the
    // next open tries again.
    Quietly([&] { core_.table_->DiscardBuffers(false, true, true); });
    Quietly([&] { core_.TableAccess().WriteUnlock(); });
    core_.Index.Number = previous;
    Quietly([&] { LoadIndexDescription(); });
    throw;
  }
  core_.TableAccess().WriteUnlock();
  core_.table_->IndexFileRecreated = false;
  core_.SelectIndex(previous);
}

void TOstrakIndexSet::CompleteNewIndexKey(TOstrakIndexDesc& definition, bool primary) {
  std::vector<TOstrakFieldDesc> fields;
  for (uint32_t p = 1; p <= core_.Fields().FieldCount; ++p)
    if (const TOstrakFieldDesc* f = core_.Fields().GetTableFieldDefByPosition(p)) fields.push_back(*f);
  const std::string name = primary ? std::string("Primary") : definition.Name();
  uint32_t count = 0;
  uint16_t size = core_.Fields().IndexKeySize(fields, definition, true, true, count);
  // A key of no bytes would make every record collide, the primary's too.
  if (size == 0 || size > kMaxKeySum || size > (core_.TableAccess().GetIndexPageSize() - kPageHeaderBytes) / 3)
    core_.RaiseNamedByDisplay(OSTRAK_INVALIDKEY, {}, name);
  if (!primary && definition.Unique() == 0) size = static_cast<uint16_t>(size + 4);
  definition.SetFieldCount(static_cast<uint8_t>(count));
  definition.SetKeySize(size);
}

void TOstrakIndexSet::ReleaseDefaultPrimaryPages() {
  const TIndexDescription& tree = Tree(0);
  if (const uint32_t root = core_.TableAccess().GetIndexRootPage(tree); root != 0) FreeIndexPages(tree, root);
}

void TOstrakIndexSet::AbandonIndexBuild() {
  core_.table_->RestoreIndexFile(core_.database_, false, true);
  core_.DiscardBuffers(false, true, true);
}

void TOstrakIndexSet::BuildNewIndexKeys(uint32_t slot, bool removeDuplicates,
                                        TBuildAnswers& answers) {
  const bool unique = slot == 0 || core_.GetIndexDef(slot).Unique() != 0;
  const uint16_t step = std::max<uint16_t>(core_.GetProgressStep(), 1);
  uint16_t reported = 0;
  std::vector<uint8_t> record(core_.Fields().RecordSize), key(kMaxKeyBufferSize);
  TOstrakSparseBitmap every(true, false);
  every.SetSize(RunSize(core_.table_->GetPhysicalRecordCount()));
  every.SetAll();
  TReadRunScope run(core_.evaluationRun_, core_.evaluationRecord_, every);
  core_.SelectIndex(kPhysicalOrder);
  for (uint32_t r = 1; r <= core_.table_->GetPhysicalRecordCount(); ++r) {
    core_.evaluationRecord_ = r;
    core_.ReadRecordInto(r, record.data(), kForward);
    if (TOstrakCursor::GetRecordStatus(record.data()) != 1) {
      try {
        const TIndexDescription& tree = Tree(slot);
        core_.BuildKeyFromRecord(tree, record.data(), key.data());
        if (unique && core_.Tree().KeyExists(tree, key.data())) {
          if (!removeDuplicates) core_.RaiseKeyViolation(tree);
          answers.Refused.push_back(r);
        } else {
          InsertKeyAtomically(tree, key.data(), r);
        }
      } catch (const EOstrakEngineError& e) {
        const bool violation = e.ErrorCode == OSTRAK_KEYVIOL;
        if (!answers.StopAsking)
          core_.DoDataLost(violation ? dlKeyViolation : dlUnknown,
                           violation ? e.IndexName : std::string(), answers.Continue,
                           answers.StopAsking);
        if (answers.Continue) answers.Refused.push_back(r);
      } catch (const std::exception&) {
        core_.DoDataLost(dlUnknown, {}, answers.Continue, answers.StopAsking);
        if (answers.Continue) answers.Refused.push_back(r);
      }
    }
    const uint64_t physical = std::max<uint32_t>(core_.table_->GetPhysicalRecordCount(), 1);
    const auto progress =
        static_cast<uint16_t>(std::min<uint64_t>(uint64_t{r} * 100 / physical, 100));
    if (progress >= reported + step) {
      core_.DoProgress(progress);
      reported = progress;
    }
    if (!answers.Continue) break;
  }
  if (reported != kProgressDone) core_.DoProgress(kProgressDone);
}

void TOstrakIndexSet::InsertKeyAtomically(const TIndexDescription& tree, const uint8_t* key,
                                          uint32_t recordNumber) {
  const bool began = core_.table_->BeginChange();
  try {
    core_.Tree().InsertKey(tree, key, recordNumber);
  } catch (...) {
    if (began) Quietly([&] { core_.table_->RollbackChange(); });
    throw;
  }
  if (began) core_.table_->CommitChange();
}

void TOstrakIndexSet::RemoveRefusedRecords(uint32_t slot, const std::vector<uint32_t>& refused) {
  // The indexes that hold the records' keys: those before a new secondary
  // index, and every secondary one when the primary is new.
  const uint32_t all = AllIndexSlots();
  const uint32_t holding = slot == 0 ? all & ~1u : all & ((1u << slot) - 1);
  std::vector<uint8_t> record(core_.Fields().RecordSize);
  // The refused records, in ascending order, announced as the run to read.
  TOstrakSparseBitmap wanted(true, false);
  wanted.SetSize(RunSize(core_.table_->GetPhysicalRecordCount()));
  for (const uint32_t r : refused) {
    if (r <= 0x7FFFFFFFu) wanted.SetBit(static_cast<int32_t>(r));
  }
  TReadRunScope run(core_.evaluationRun_, core_.evaluationRecord_, wanted);
  for (const uint32_t r : refused) {
    core_.evaluationRecord_ = r;
    core_.ReadRecordInto(r, record.data(), kForward);
    core_.RemoveViolatingRecord(record.data(), r, holding);
  }
}

void TOstrakIndexSet::FreeIndexPages(const TIndexDescription& tree, uint32_t pageNumber) {
  // Depth first, one page held at a time; a tree deeper than any descent
  // accepts, or one that leads to more pages than the file holds, is damaged.
  uint32_t freed = 0;
  const std::function<void(uint32_t, uint32_t)> free = [&](uint32_t number, uint32_t depth) {
    if (depth > kMaxPathDepth || ++freed > core_.table_->GetIndexPageCount())
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    TPageRef page;
    core_.Tree().FetchForUpdate(tree, number, page, depth > 1);
    if (const uint8_t type = page->GetPageType(); type == kPageRootNode || type == kPageNode) {
      std::vector<uint32_t> children;
      for (uint32_t e = 1; e <= page->GetEntryCount(); ++e)
        children.push_back(page->GetEntryPointer(e));
      page.Release();
      for (const uint32_t child : children) free(child, depth + 1);
      core_.Tree().FetchForUpdate(tree, number, page, depth > 1);
    }
    core_.Tree().FreeIndexPageToList(*page);
  };
  free(pageNumber, 1);
}

bool TOstrakIndexSet::IsDefaultPrimaryIndex() const {
  return core_.table_->IsDefaultPrimaryIndex();
}

bool TOstrakIndexSet::IsUniqueIndex(uint32_t indexNumber) const {
  return core_.GetIndexDef(indexNumber).Unique() != 0;
}

}  // namespace ostrak
