// TOstrakView: the range of the current index (its two keys and the
// sequence numbers of its first and last entry) and the general rebuild of
// range and filters after the index, the range, the filters or the table
// changed.
//
// Without a range, in physical order, or while filters are active (the
// range is then one more bitmap of the view) the bounds are 1 and the
// table's record count. A start key after the end key, or no key between
// them, gives an empty range; no error is raised. A bound that is not given
// is the all-zero key, as peers send it: on an ascending index it sorts
// before every stored key.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

namespace {

// Copies a range key (all zeros without one) and clears what a longer key
// before it left past its end; the rest of the buffer is zero already.
void PutRangeKey(std::vector<uint8_t>& buffer, const uint8_t* key, uint32_t size, uint32_t& written) {
  size = std::min<uint32_t>(size, static_cast<uint32_t>(buffer.size()));
  if (written > size) std::fill(buffer.begin() + size, buffer.begin() + std::min<size_t>(written, buffer.size()), 0);
  if (key != nullptr)
    std::memcpy(buffer.data(), key, size);
  else
    std::fill(buffer.begin(), buffer.begin() + size, 0);
}

}  // namespace

void TOstrakView::SetRangeStartKey(const uint8_t* key) {
  PutRangeKey(RangeStartKey, key, core_.Index.KeySize, rangeKeyBytes_);
  rangeKeyBytes_ = std::max<uint32_t>(rangeKeyBytes_, core_.Index.KeySize);
  rangeEdges_ = {};
  inRange_ = {};
  rangeKeysSet_ = true;
}

void TOstrakView::SetRangeEndKey(const uint8_t* key) {
  PutRangeKey(RangeEndKey, key, core_.Index.KeySize, rangeKeyBytes_);
  rangeKeyBytes_ = std::max<uint32_t>(rangeKeyBytes_, core_.Index.KeySize);
  rangeEdges_ = {};
  inRange_ = {};
  rangeKeysSet_ = true;
}

// Both key buffers are kMaxKeyBufferSize long; a cursor opened and closed
// for every statement clears them only when a range was set since.
void TOstrakView::ClearRangeKeys() {
  rangeEdges_ = {};
  inRange_ = {};
  if (!rangeKeysSet_) return;
  std::fill(RangeStartKey.begin(), RangeStartKey.end(), 0);
  std::fill(RangeEndKey.begin(), RangeEndKey.end(), 0);
  rangeKeysSet_ = false;
  rangeKeyBytes_ = 0;
}

void TOstrakView::SetRangeActive() { RangeActive = true; }

void TOstrakView::BuildRangeBound(bool isKey, const uint8_t* source, int32_t fieldCount, bool highest,
                                  uint8_t* key) const {
  // Only the key's own bytes are read from the buffer.
  std::fill(key, key + std::min<uint32_t>(core_.Index.KeySize, kMaxKeyBufferSize), 0);
  if (source == nullptr) return;
  if (isKey)
    std::memcpy(key, source, core_.Index.KeySize);
  else
    core_.BuildKeyFromRecord(source, key);
  const bool someFields = fieldCount > 0 && fieldCount < core_.Index.FieldCount;
  if (!someFields && core_.Index.Unique != 0) return;
  // The first fields bound the range; a non-unique key's RecordID tail
  // takes the lowest (start) or highest (end) value.
  const uint16_t length = core_.Indexes().KeyPrefixLength(someFields ? static_cast<uint32_t>(fieldCount) : 0);
  if (highest)
    core_.Indexes().FillKeyHighest(key, length);
  else
    core_.Indexes().FillKeyLowest(key, length);
}

void TOstrakView::BuildRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                             int32_t endFieldCount) {
  // BuildRangeBound clears the key's bytes itself.
  std::array<uint8_t, kMaxKeyBufferSize> low, high;
  BuildRangeBound(isKey, start, startFieldCount, false, low.data());
  BuildRangeBound(isKey, end, endFieldCount, true, high.data());
  SetRangeStartKey(low.data());
  SetRangeEndKey(high.data());
  SetRangeActive();
  RebuildRangeAndFilter();
}

void TOstrakView::ClearRange() {
  RangeActive = false;
  ClearRangeKeys();
  RangeFirst = 1;
  RangeLast = core_.TableAccess().GetTableRecordCount();
}

void TOstrakView::RebuildAfterRecordChange(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord) {
  ComputeRangeBounds();
  if (!FilterActive) return;
  const bool wasVisible = ViewVisible(recordNumber);
  FilterModifiedRecord(recordNumber, newRecord);
  CountFilteredRecord(recordNumber);
  const bool visible = ViewVisible(recordNumber);
  KeepLastVisible(wasVisible, oldRecord, visible ? newRecord : nullptr);
  KeepHiddenRun(wasVisible, oldRecord, visible ? newRecord : nullptr);
  if (checkViewUpkeep_) {
    CheckLastVisible();
    CheckHiddenRun();
  }
  UpdateFilterKeyList(recordNumber, newRecord, oldRecord);
}

void TOstrakView::RebuildAfterRecordDelete(uint32_t recordNumber, const uint8_t* record) {
  ComputeRangeBounds();
  if (!FilterActive) return;
  const bool wasVisible = ViewVisible(recordNumber);
  FilterDeletedRecord(recordNumber);
  CountFilteredRecord(recordNumber);
  KeepLastVisible(wasVisible, record, nullptr);
  KeepHiddenRun(wasVisible, record, nullptr);
  if (checkViewUpkeep_) {
    CheckLastVisible();
    CheckHiddenRun();
  }
  RemoveFilterKey(record);
}

bool TOstrakView::MarkRecordsUpToKey(uint32_t page, TOstrakSparseBitmap& bitmap, uint32_t position,
                                     const uint8_t* endKey) {
  TLeafWalk walk;
  if (!core_.Tree().FetchPage(core_.Index, page, walk.Page)) return false;
  const uint32_t count = walk.Page->GetEntryCount();
  if (count == 0 || position < 1 || position > count) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  walk.Entry = position;
  for (;;) {
    if (core_.CompareKeys(walk.Page->GetEntryKey(walk.Entry), endKey, core_.Index.KeySize) > 0) return true;
    const uint32_t record = walk.Page->GetEntryPointer(walk.Entry);
    if (record >= 1 && record <= 0x7FFFFFFFu) bitmap.SetBit(static_cast<int32_t>(record));
    const TStepResult r = core_.Tree().StepEntry(core_.Index, walk, true);
    if (r.Retry) return false;
    if (!r.Accepted) return true;
  }
}

void TOstrakView::BuildRangeBitmap() {
  if (!RangeActive || core_.IsPhysicalOrder() || core_.Index.Number >= kIndexSlotCount) return;
  RangeBitmap->SetSize(
      static_cast<int32_t>(std::min<uint32_t>(core_.table_->GetPhysicalRecordCount(), 0x7FFFFFFFu)));
  RangeBitmap->Clear();
  if (core_.CompareKeys(RangeStartKey.data(), RangeEndKey.data(), core_.Index.KeySize) > 0) return;
  TOstrakKeyRange range;
  range.Lower.Present = range.Upper.Present = true;
  range.Lower.Length = range.Upper.Length = core_.Index.KeySize;
  range.Lower.Key.assign(RangeStartKey.begin(), RangeStartKey.begin() + core_.Index.KeySize);
  range.Upper.Key.assign(RangeEndKey.begin(), RangeEndKey.begin() + core_.Index.KeySize);
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    RangeBitmap->Clear();
    return core_.Conditions().MarkRangeAttempt(core_.Index, range, *RangeBitmap);
  });
  core_.TableAccess().YieldReadLock();
}

void TOstrakView::ComputeRangeBounds() {
  rangeEdges_ = {};
  inRange_ = {};
  if (core_.IsPhysicalOrder() || !RangeActive || FilterActive || core_.Index.Number >= kIndexSlotCount) {
    RangeFirst = 1;
    RangeLast = core_.TableAccess().GetTableRecordCount();
    return;
  }
  if (core_.CompareKeys(RangeStartKey.data(), RangeEndKey.data(), core_.Index.KeySize) > 0) {
    RangeFirst = RangeLast = 0;
    return;
  }
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return RangeBoundsAttempt(); });
}

bool TOstrakView::RangeBoundsAttempt() {
  rangeEdges_ = {};
  inRange_ = {};
  uint32_t first = 0, last = 0;
  bool retry = false;
  TLeafWalk walk;
  if (!RangeBound(true, walk, first, retry) && retry) return false;
  if (!RangeBound(false, walk, last, retry) && retry) return false;
  RangeFirst = first;
  RangeLast = last;
  return true;
}

bool TOstrakView::RangeBound(bool start, TLeafWalk& walk, uint32_t& bound, bool& retry) {
  bound = 0;
  bool hit = false;
  const uint8_t* key = start ? RangeStartKey.data() : RangeEndKey.data();
  const TOstrakPage* leaf = walk.Page ? &*walk.Page : nullptr;
  if (!start && leaf != nullptr &&
      (leaf->GetPageType() == kPageLeaf || leaf->GetPageType() == kPageRootLeaf) && leaf->GetEntryCount() > 0 &&
      core_.CompareKeys(leaf->GetEntryKey(1), key, core_.Index.KeySize) <= 0 &&
      core_.CompareKeys(leaf->GetEntryKey(leaf->GetEntryCount()), key, core_.Index.KeySize) > 0) {
    // The end key lies inside the leaf the start's descent reached (a short
    // range): the end's descent would come to this leaf too, and choose the
    // same entry in it.
    const uint32_t entry = core_.Tree().PageUpperBound(core_.Index, *leaf, key);
    walk.Sequence = walk.Sequence - walk.Entry + entry;
    walk.Entry = entry;
  } else if (!core_.Tree().Descend(core_.Index, start ? TDescent::LowerBound : TDescent::UpperBound, key,
                                         core_.Index.KeySize, false, walk, hit, retry)) {
    return false;
  }
  const bool outside = start ? EntryBelowRangeStart(*walk.Page, walk.Entry)
                             : EntryAboveRangeEnd(*walk.Page, walk.Entry);
  if (outside) {
    // Every entry of that leaf lies outside: the bound is the neighbour
    // entry across the leaf edge, when it lies inside.
    const TStepResult r = core_.Tree().StepEntry(core_.Index, walk, start);
    if (r.Retry) {
      retry = true;
      return false;
    }
    if (!r.Accepted) return true;
    const bool stillOutside = start ? EntryBelowRangeStart(*walk.Page, walk.Entry)
                                    : EntryAboveRangeEnd(*walk.Page, walk.Entry);
    if (stillOutside) return true;
  }
  bound = walk.Sequence;
  TRangeEdge& edge = rangeEdges_[start ? 0 : 1];
  edge.Page = static_cast<uint32_t>(walk.Page.Number());
  edge.Entry = walk.Entry;
  edge.Sequence = walk.Sequence;
  edge.Stamp = core_.NoteTree();
  return true;
}

bool TOstrakView::LandOnKeptRangeEdge(bool first, TLeafWalk& walk, bool& retry) {
  retry = false;
  const TRangeEdge& edge = rangeEdges_[first ? 0 : 1];
  // Trusted in place of the descent: the stamp holds and no commit can have
  // come unchecked since it was noted.
  if (edge.Page == 0 || edge.Stamp.Index != core_.Index.Number || !RangeActive || FilterActive ||
      !core_.MayTrustInsteadOfRead(edge.Stamp))
    return false;
  if (!core_.Tree().FetchPage(core_.Index, edge.Page, walk.Page)) {
    retry = true;
    return false;
  }
  const bool inside = edge.Entry >= 1 && edge.Entry <= walk.Page->GetEntryCount() &&
                      !EntryBelowRangeStart(*walk.Page, edge.Entry) &&
                      !EntryAboveRangeEnd(*walk.Page, edge.Entry);
  if (!inside) {
    walk.Page.Release();
    return false;
  }
  walk.Entry = edge.Entry;
  walk.Sequence = edge.Sequence;
  return true;
}

void TOstrakView::RebuildRangeAndFilter() {
  if (RebuildGuard || !core_.IsOpenNow()) return;
  core_.viewIndex_ = core_.Index.Number;
  RebuildGuard = true;
  ++core_.Stats.ViewRebuilds;
  try {
    ComputeRangeBounds();
    if (FilterActive) {
      DiscardFilterConditionBitmaps();
      BuildAllFilterBitmaps();
      CountFilteredRecords();
      BuildFilterKeyList();
    }
  } catch (...) {
    RebuildGuard = false;
    throw;
  }
  RebuildGuard = false;
}

bool TOstrakView::ViewVisible(uint32_t recordNumber) const {
  return ViewBitmap != nullptr && recordNumber <= 0x7FFFFFFFu && ViewBitmap->IsSet(static_cast<int32_t>(recordNumber));
}

}  // namespace ostrak
