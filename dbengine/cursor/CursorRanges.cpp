// TOstrakCursor: the range of the current index (its two keys and the
// sequence numbers of its first and last entry) and the general rebuild of
// range and filters after the index, the range, the filters or the table
// changed.
//
// Without a range, in physical order, or while filters are active (the
// range is then one more bitmap of the view) the bounds are 1 and the
// table's record count. A start key after the end key, or no key between
// them, gives an empty range; no error is raised.
#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"

namespace ostrak {

void TOstrakCursor::SetRangeStartKey(const uint8_t* key) {
  std::fill(RangeStartKey.begin(), RangeStartKey.end(), 0);
  if (key != nullptr) std::memcpy(RangeStartKey.data(), key, Index.KeySize);
}

void TOstrakCursor::SetRangeEndKey(const uint8_t* key) {
  std::fill(RangeEndKey.begin(), RangeEndKey.end(), 0);
  if (key != nullptr) std::memcpy(RangeEndKey.data(), key, Index.KeySize);
}

void TOstrakCursor::SetRangeActive() { RangeActive = true; }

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
