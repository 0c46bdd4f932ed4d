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
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"

namespace ostrak {

void TOstrakCursor::SetRangeStartKey(const uint8_t* key) {
  std::fill(RangeStartKey.begin(), RangeStartKey.end(), 0);
  if (key != nullptr) std::memcpy(RangeStartKey.data(), key, Index.KeySize);
  rangeKeysSet_ = true;
}

void TOstrakCursor::SetRangeEndKey(const uint8_t* key) {
  std::fill(RangeEndKey.begin(), RangeEndKey.end(), 0);
  if (key != nullptr) std::memcpy(RangeEndKey.data(), key, Index.KeySize);
  rangeKeysSet_ = true;
}

// Both key buffers are kMaxKeyBufferSize long; a cursor opened and closed
// for every statement clears them only when a range was set since.
void TOstrakCursor::ClearRangeKeys() {
  if (!rangeKeysSet_) return;
  std::fill(RangeStartKey.begin(), RangeStartKey.end(), 0);
  std::fill(RangeEndKey.begin(), RangeEndKey.end(), 0);
  rangeKeysSet_ = false;
}

void TOstrakCursor::SetRangeActive() { RangeActive = true; }

void TOstrakCursor::BuildRangeBound(bool isKey, const uint8_t* source, int32_t fieldCount, bool highest,
                                    uint8_t* key) const {
  std::fill(key, key + kMaxKeyBufferSize, 0);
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

void TOstrakCursor::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                             int32_t endFieldCount) {
  RequireOpen();
  if (IsRemote()) {
    std::vector<uint8_t> low(kMaxKeyBufferSize), high(kMaxKeyBufferSize);
    BuildRangeBound(isKey, start, startFieldCount, false, low.data());
    BuildRangeBound(isKey, end, endFieldCount, true, high.data());
    RemoteStateCall(REQUEST_SETRANGE, [&] {
      WritePositionValues();
      WriteRequestData(low.data(), Index.KeySize);
      WriteRequestU32(static_cast<uint32_t>(startFieldCount));
      WriteRequestData(high.data(), Index.KeySize);
      WriteRequestU32(static_cast<uint32_t>(endFieldCount));
    });
    RangeActive = true;
    return;
  }
  Bracketed([&] {
    // BuildRangeBound clears the whole buffer itself.
    std::unique_ptr<uint8_t[]> low(new uint8_t[kMaxKeyBufferSize]), high(new uint8_t[kMaxKeyBufferSize]);
    BuildRangeBound(isKey, start, startFieldCount, false, low.get());
    BuildRangeBound(isKey, end, endFieldCount, true, high.get());
    SetRangeStartKey(low.get());
    SetRangeEndKey(high.get());
    SetRangeActive();
    RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakCursor::ClearRange() {
  RangeActive = false;
  if (IsRemote()) return;
  ClearRangeKeys();
  RangeFirst = 1;
  RangeLast = GetTableRecordCount();
}

void TOstrakCursor::ResetRange() {
  RequireOpen();
  if (IsRemote()) {
    RemoteStateCall(REQUEST_RESETRANGE, [&] { WritePositionValues(); });
    RangeActive = false;
    return;
  }
  Bracketed([&] {
    ClearRange();
    RebuildRangeAndFilter();
    Resync();
  });
}

void TOstrakCursor::RebuildAfterRecordChange(uint32_t recordNumber, const uint8_t* newRecord,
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

void TOstrakCursor::RebuildAfterRecordDelete(uint32_t recordNumber, const uint8_t* record) {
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

bool TOstrakCursor::MarkRecordsUpToKey(uint32_t page, TOstrakSparseBitmap& bitmap, uint32_t position,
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

void TOstrakCursor::ComputeRangeBounds() {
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

bool TOstrakCursor::RangeBoundsAttempt() {
  uint32_t first = 0, last = 0;
  bool retry = false;
  if (!RangeBound(true, first, retry) && retry) return false;
  if (!RangeBound(false, last, retry) && retry) return false;
  RangeFirst = first;
  RangeLast = last;
  return true;
}

bool TOstrakCursor::RangeBound(bool start, uint32_t& bound, bool& retry) {
  bound = 0;
  TLeafWalk walk;
  bool hit = false;
  const uint8_t* key = start ? RangeStartKey.data() : RangeEndKey.data();
  if (!Descend(start ? TDescent::LowerBound : TDescent::UpperBound, key, Index.KeySize, false, walk,
               hit, retry))
    return false;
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
  return true;
}

void TOstrakCursor::RebuildRangeAndFilter() {
  if (RebuildGuard || !IsOpenNow()) return;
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
