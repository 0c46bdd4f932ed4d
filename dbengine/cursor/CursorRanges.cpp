// TOstrakCursor: the range of the current index (its two keys and the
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
#include "dbengine/cursor/parts/Parts.h"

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

void TOstrakCursorCore::SetRangeStartKey(const uint8_t* key) {
  PutRangeKey(RangeStartKey, key, Index.KeySize, rangeKeyBytes_);
  rangeKeyBytes_ = std::max<uint32_t>(rangeKeyBytes_, Index.KeySize);
  rangeEdges_ = {};
  inRange_ = {};
  rangeKeysSet_ = true;
}

void TOstrakCursorCore::SetRangeEndKey(const uint8_t* key) {
  PutRangeKey(RangeEndKey, key, Index.KeySize, rangeKeyBytes_);
  rangeKeyBytes_ = std::max<uint32_t>(rangeKeyBytes_, Index.KeySize);
  rangeEdges_ = {};
  inRange_ = {};
  rangeKeysSet_ = true;
}

// Both key buffers are kMaxKeyBufferSize long; a cursor opened and closed
// for every statement clears them only when a range was set since.
void TOstrakCursorCore::ClearRangeKeys() {
  rangeEdges_ = {};
  inRange_ = {};
  if (!rangeKeysSet_) return;
  std::fill(RangeStartKey.begin(), RangeStartKey.end(), 0);
  std::fill(RangeEndKey.begin(), RangeEndKey.end(), 0);
  rangeKeysSet_ = false;
  rangeKeyBytes_ = 0;
}

void TOstrakCursorCore::SetRangeActive() { RangeActive = true; }

void TOstrakCursorCore::BuildRangeBound(bool isKey, const uint8_t* source, int32_t fieldCount, bool highest,
                                    uint8_t* key) const {
  // Only the key's own bytes are read from the buffer.
  std::fill(key, key + std::min<uint32_t>(Index.KeySize, kMaxKeyBufferSize), 0);
  if (source == nullptr) return;
  if (isKey)
    std::memcpy(key, source, Index.KeySize);
  else
    BuildKeyFromRecord(source, key);
  const bool someFields = fieldCount > 0 && fieldCount < Index.FieldCount;
  if (!someFields && Index.Unique != 0) return;
  // The first fields bound the range; a non-unique key's RecordID tail
  // takes the lowest (start) or highest (end) value.
  const uint16_t length = KeyPrefixLength(someFields ? static_cast<uint32_t>(fieldCount) : 0);
  if (highest)
    FillKeyHighest(key, length);
  else
    FillKeyLowest(key, length);
}

void TOstrakCursorCore::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                             int32_t endFieldCount) {
  RequireOpen();
  if (IsRemote()) {
    std::vector<uint8_t> low(kMaxKeyBufferSize), high(kMaxKeyBufferSize);
    BuildRangeBound(isKey, start, startFieldCount, false, low.data());
    BuildRangeBound(isKey, end, endFieldCount, true, high.data());
    parts_->remote.RemoteStateCall(REQUEST_SETRANGE, [&] {
      parts_->remote.WritePositionValues();
      parts_->remote.WriteRequestData(low.data(), Index.KeySize);
      parts_->remote.WriteRequestU32(static_cast<uint32_t>(startFieldCount));
      parts_->remote.WriteRequestData(high.data(), Index.KeySize);
      parts_->remote.WriteRequestU32(static_cast<uint32_t>(endFieldCount));
    });
    RangeActive = true;
    return;
  }
  Bracketed([&] {
    // BuildRangeBound clears the key's bytes itself.
    std::array<uint8_t, kMaxKeyBufferSize> low, high;
    BuildRangeBound(isKey, start, startFieldCount, false, low.data());
    BuildRangeBound(isKey, end, endFieldCount, true, high.data());
    SetRangeStartKey(low.data());
    SetRangeEndKey(high.data());
    SetRangeActive();
    RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakCursorCore::ClearRange() {
  RangeActive = false;
  if (IsRemote()) return;
  ClearRangeKeys();
  RangeFirst = 1;
  RangeLast = GetTableRecordCount();
}

void TOstrakCursorCore::ResetRange() {
  RequireOpen();
  if (IsRemote()) {
    parts_->remote.RemoteStateCall(REQUEST_RESETRANGE, [&] { parts_->remote.WritePositionValues(); });
    RangeActive = false;
    return;
  }
  Bracketed([&] {
    ClearRange();
    RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakCursorCore::RebuildAfterRecordChange(uint32_t recordNumber, const uint8_t* newRecord,
                                             const uint8_t* oldRecord) {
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

void TOstrakCursorCore::RebuildAfterRecordDelete(uint32_t recordNumber, const uint8_t* record) {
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

bool TOstrakCursorCore::MarkRecordsUpToKey(uint32_t page, TOstrakSparseBitmap& bitmap, uint32_t position,
                                       const uint8_t* endKey) {
  TLeafWalk walk;
  if (!FetchPage(page, walk.Page)) return false;
  const uint32_t count = walk.Page->GetEntryCount();
  if (count == 0 || position < 1 || position > count) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  walk.Entry = position;
  for (;;) {
    if (CompareKeys(walk.Page->GetEntryKey(walk.Entry), endKey, Index.KeySize) > 0) return true;
    const uint32_t record = walk.Page->GetEntryPointer(walk.Entry);
    if (record >= 1 && record <= 0x7FFFFFFFu) bitmap.SetBit(static_cast<int32_t>(record));
    const TStepResult r = StepNextEntry(walk);
    if (r.Retry) return false;
    if (!r.Accepted) return true;
  }
}

void TOstrakCursorCore::ComputeRangeBounds() {
  rangeEdges_ = {};
  inRange_ = {};
  if (IsPhysicalOrder() || !RangeActive || FilterActive || Index.Number >= kIndexSlotCount) {
    RangeFirst = 1;
    RangeLast = GetTableRecordCount();
    return;
  }
  if (CompareKeys(RangeStartKey.data(), RangeEndKey.data(), Index.KeySize) > 0) {
    RangeFirst = RangeLast = 0;
    return;
  }
  Restarting(OSTRAK_INDEXCORRUPT, [&] { return RangeBoundsAttempt(); });
}

bool TOstrakCursorCore::RangeBoundsAttempt() {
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

bool TOstrakCursorCore::RangeBound(bool start, TLeafWalk& walk, uint32_t& bound, bool& retry) {
  bound = 0;
  bool hit = false;
  const uint8_t* key = start ? RangeStartKey.data() : RangeEndKey.data();
  const TOstrakPage* leaf = walk.Page ? &*walk.Page : nullptr;
  if (!start && leaf != nullptr &&
      (leaf->GetPageType() == kPageLeaf || leaf->GetPageType() == kPageRootLeaf) && leaf->GetEntryCount() > 0 &&
      CompareKeys(leaf->GetEntryKey(1), key, Index.KeySize) <= 0 &&
      CompareKeys(leaf->GetEntryKey(leaf->GetEntryCount()), key, Index.KeySize) > 0) {
    // The end key lies inside the leaf the start's descent reached (a short
    // range): the end's descent would come to this leaf too, and choose the
    // same entry in it.
    const uint32_t entry = PageUpperBound(Index, *leaf, key);
    walk.Sequence = walk.Sequence - walk.Entry + entry;
    walk.Entry = entry;
  } else if (!Descend(start ? TDescent::LowerBound : TDescent::UpperBound, key, Index.KeySize, false, walk, hit,
                      retry)) {
    return false;
  }
  const bool outside = start ? EntryBelowRangeStart(*walk.Page, walk.Entry)
                             : EntryAboveRangeEnd(*walk.Page, walk.Entry);
  if (outside) {
    // Every entry of that leaf lies outside: the bound is the neighbour
    // entry across the leaf edge, when it lies inside.
    const TStepResult r = Step(walk, TStepKind::Plain, start);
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
  edge.Stamp = NoteTree();
  return true;
}

bool TOstrakCursorCore::LandOnKeptRangeEdge(bool first, TLeafWalk& walk, bool& retry) {
  retry = false;
  const TRangeEdge& edge = rangeEdges_[first ? 0 : 1];
  // Trusted in place of the descent: the stamp holds and no commit can have
  // come unchecked since it was noted.
  if (edge.Page == 0 || edge.Stamp.Index != Index.Number || !RangeActive || FilterActive ||
      !MayTrustInsteadOfRead(edge.Stamp))
    return false;
  if (!FetchPage(edge.Page, walk.Page)) {
    retry = true;
    return false;
  }
  const bool inside = edge.Entry >= 1 && edge.Entry <= walk.Page->GetEntryCount() &&
                      !EntryBelowRangeStart(*walk.Page, edge.Entry) && !EntryAboveRangeEnd(*walk.Page, edge.Entry);
  if (!inside) {
    walk.Page.Release();
    return false;
  }
  walk.Entry = edge.Entry;
  walk.Sequence = edge.Sequence;
  return true;
}

void TOstrakCursorCore::RebuildRangeAndFilter() {
  if (RebuildGuard || !IsOpenNow()) return;
  viewIndex_ = Index.Number;
  RebuildGuard = true;
  ++Stats.ViewRebuilds;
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

}  // namespace ostrak
