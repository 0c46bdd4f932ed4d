// TOstrakView: what the cursor shows of its table: the range of the current
// index (its two keys, the sequence numbers of its first and last entry and
// its bitmap), the filters and their handles, the view bitmap and its count,
// the key list of a small filtered view, the live set of a build, and the
// memos kept over them (the range's edges and the held leaf's span, the
// composed view's count, the last visible entry, the last hidden run).
//
// Rules it keeps:
// - The view never moves the position. An operation that changes the view
//   and then positions (activating, deactivating, dropping or refreshing
//   filters, setting or resetting the range: the position's,
//   PositionViewChanges.cpp; a locate through a temporary filter, a rebuild
//   for another writer's change: the core's) builds or changes the view
//   through this part inside the operation's bracket (Settle: the count and
//   the key list), and then positions (Resync). The seeks that stand on an
//   entry the view remembered are the position's; the view's own walks (the
//   range's bounds, the checks of its memos) are local walks of the current
//   index's tree (IndexTree.h) that write no position field.
// - The view is told of this cursor's edits by the record hooks
//   (FilterAppendedRecord, RebuildAfterRecordChange, RebuildAfterRecordDelete):
//   they change only the edited record's bits and the count by it, as a full
//   recount would (CheckViewUpkeepAfterEdits compares the two).
// - Every memo keeps the stamp of the tree it describes (TreeStamp.h) and is
//   trusted in place of a read only while that stamp holds and the table
//   manager answers that no other writer can commit unseen
//   (MayTrustInsteadOfRead); rangeEdges_ and inRange_ are forgotten with the
//   range's keys, lastVisible_ and hiddenRun_ whenever the view is composed
//   afresh, and the record hooks carry them over an edit of this cursor only
//   when their stamp was the edit's starting one (editStart_).
// - The range's keys and bitmap and the key list are those of the index the
//   view was built on last (the core's viewIndex_).
// - A remote cursor's view lives on its server: here only the flags
//   (FilterActive, RangeActive), the filters and the last build time.
// - The state is the view's own: the position, the core and the other parts
//   read it through the const accessors and change it only through the
//   verbs below, each naming the event (an open, a close, the position
//   finding the view empty, a reply of the server).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/FilterRating.h"
#include "dbengine/cursor/MadeOnUse.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

// The entries of the held leaf's copy that lie inside the range: First ..
// Last (none when First > Last), found for that copy (its page, and its
// stamp: the copy's own) by comparing its entries with the bounds once, by
// halves. The leaf's keys are in order, so a step inside them and the
// record read there need no comparison with either bound. Forgotten with
// the range's keys.
struct TOstrakRangeSpan {
  uint32_t Page = 0;
  uint32_t First = 0;
  uint32_t Last = 0;
  TTreeStamp Stamp;
};

class TOstrakView {
 public:
  explicit TOstrakView(TOstrakCursorCore& core);
  TOstrakView(const TOstrakView&) = delete;
  TOstrakView& operator=(const TOstrakView&) = delete;
  using TLeafWalk = TOstrakIndexTree::TLeafWalk;
  using TStepResult = TOstrakIndexTree::TStepResult;
  using TDescent = TOstrakIndexTree::TDescent;
  using TWalkKeys = TOstrakConditions::TWalkKeys;

  // The view and range bitmaps of a local cursor (made at construction), and
  // what the cursor's cleanup frees.
  void MakeLocalBitmaps();
  void ReleaseBitmaps();
  void ReleaseFilters();

  // Whether a range is set, whether the view counts its records itself (a
  // filter is on, or the order is physical) instead of by the index, how
  // many filters the cursor holds, and how long the last filter build took
  // (seconds).
  bool IsRangeActive() const { return RangeActive; }
  bool IsFilterActive() const { return FilterActive; }
  uint32_t FilterCount() const { return Filters ? static_cast<uint32_t>(Filters->Count()) : 0; }
  double GetFilterBuildTime() const { return FilterBuildTime; }

  // Filters (ViewFilters.cpp: the list, adding, the builds; ViewFilterRecords.cpp:
  // record evaluation, the record hooks, the key list). A text is parsed,
  // verified, normalised and rewritten; a given tree is used as it is.
  // Errors name the table name. A statement's rating of the tree (Cursor.h)
  // spares the filter's index walks.
  void AddFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree, const TOstrakMethodRef& callback,
                 bool evaluateLast, bool useStatistics, bool caseInsensitive, bool noPartialCompare,
                 uint32_t& handle, TOstrakFilterRating rating = {});
  // AddFilter's steps, which the remote part takes too: the checks before
  // anything is made (a full list, a filter of nothing), the filter made,
  // and the filter joining the list (behind the others, or before the first
  // evaluated last).
  void CheckNewFilter(bool hasText, const TOstrakExprToken* tree, const TOstrakMethodRef& callback) const;
  std::unique_ptr<TOstrakFilter> MakeFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree,
                                            const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics,
                                            bool caseInsensitive, bool noPartialCompare);
  void JoinFilter(std::unique_ptr<TOstrakFilter> filter, bool evaluateLast, uint32_t& handle);
  TOstrakFilter* GetFilter(uint32_t handle) const;
  TOstrakFilter* FindFilter(uint32_t handle) const;
  // Record evaluation into `bitmap`: every record (mode 0) or the records it
  // holds (mode 10); a deleted record's bit is cleared.
  static constexpr uint8_t kEvaluateAll = 0;
  static constexpr uint8_t kEvaluateSet = 10;
  void EvaluateFilterRecords(TOstrakSparseBitmap& bitmap, TOstrakExprToken* tree, uint8_t mode,
                             const TOstrakMethodRef& callback);
  // The tree (or the callback) on one record; a failing record's bit is
  // cleared in `bitmap` when given.
  bool TestFilterRecord(const uint8_t* record, uint32_t recordNumber, TOstrakSparseBitmap* bitmap,
                        TOstrakExprToken* tree, const TOstrakMethodRef& callback);
  bool HasActiveCallbackFilter() const;
  // Whether the record is in the view (its bit in the view bitmap), and
  // the same for the record of a leaf entry of the current index.
  bool ViewVisible(uint32_t recordNumber) const;
  bool EntryVisible(const TOstrakPage& page, uint32_t entry) const {
    return ViewVisible(page.GetEntryPointer(entry));
  }
  // Whether a leaf entry of the current index lies past the range's end
  // (before its start).
  bool EntryAboveRangeEnd(const TOstrakPage& page, uint32_t entry) const {
    return core_.CompareKeys(core_.Index, page.GetEntryKey(entry), RangeEndKey.data(), core_.Index.KeySize) > 0;
  }
  bool EntryBelowRangeStart(const TOstrakPage& page, uint32_t entry) const {
    return core_.CompareKeys(core_.Index, page.GetEntryKey(entry), RangeStartKey.data(), core_.Index.KeySize) < 0;
  }
  void UpdateViewActive();
  void DiscardFilterConditionBitmaps();
  void CountFilteredRecords();
  void BuildAllFilterBitmaps();
  void BuildFilterBitmap(TOstrakFilter& filter);
  // Builds the filters' bitmaps with the rebuild guard set and the build
  // time measured.
  void BuildWithGuard(TOstrakFilter* filter);
  // The filters' state after their bitmaps changed: recount and key list
  // (the core's operation then positions).
  void Settle();
  // A tree's text form parsed, verified, normalised and rewritten.
  TOstrakExprToken* PrepareFilterTree(const std::string& text, bool caseInsensitive, bool noPartialCompare);

  // The view's side of the position's filter operations
  // (PositionViewChanges.cpp), which open the bracket and position
  // afterwards. Filter `handle` (0: every filter) taken out of the list:
  // false when the view stays as it is (a local cursor without filters);
  // the server's handle of the filter and whether an active filter left
  // (`narrowing`).
  bool RemoveFilters(uint32_t handle, uint32_t& remoteHandle, bool& narrowing);
  // The view after filters went off or left: with `narrowed` the filters
  // built within the filters before them built again; the key list dropped
  // with the view.
  void RebuildAfterRemoval(bool narrowed);
  // Filter `one` (nullptr: every filter) switched on or off; the filters
  // whose state it changed.
  std::vector<TOstrakFilter*> SwitchFilters(TOstrakFilter* one, bool on);
  // The view after `one` (nullptr: every filter) went on; `rangeKept`: the
  // view was on over the range before, so the range's bitmap followed the
  // table.
  void BuildActivated(TOstrakFilter* one, bool rangeKept);
  // New parameter values for `one` (nullptr: every filter); the active
  // filters whose values changed built again. Whether any changed.
  bool RefreshFilterValues(TOstrakFilter* one, const TOstrakGetColumnValue& valueCallback, uint32_t localeId);

  // The record hooks.
  bool FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record);
  bool PhysicalRecordPasses(uint32_t recordNumber, const uint8_t* record);
  void FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record);
  void FilterDeletedRecord(uint32_t recordNumber);
  void ClearFromViewBitmaps(uint32_t recordNumber);
  void RebuildAfterRecordChange(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RebuildAfterRecordDelete(uint32_t recordNumber, const uint8_t* record);

  // The key list.
  void BuildFilterKeyList();
  void UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RemoveFilterKey(const uint8_t* record);
  bool FilterKeyListInUse() const;
  // Whether the view wants a key list; the list made to agree with that.
  bool FilterKeyListWanted() const;
  void SettleFilterKeyList();
  // The key list's position of `record` for a step in the direction given,
  // also after its entry left the list (or the list was just built).
  void StandAtFilterKey(const uint8_t* record, bool forward);
  void ClearFilterKeyList();
  bool FindFilterKey(const uint8_t* key, int32_t& position) const;

  // The table's live records (the primary index's record numbers).
  void LiveRecords(TOstrakSparseBitmap& bitmap);
  // The live records; computed once while a TLiveSetScope lives (a build),
  // else every time.
  const TOstrakSparseBitmap& LiveSet();
  class TLiveSetScope {
   public:
    explicit TLiveSetScope(TOstrakView& view) : view_(view) { ++view_.liveSetUsers_; }
    ~TLiveSetScope() {
      if (--view_.liveSetUsers_ == 0) view_.liveSet_.reset();
    }
    TLiveSetScope(const TLiveSetScope&) = delete;
    TLiveSetScope& operator=(const TLiveSetScope&) = delete;

   private:
    TOstrakView& view_;
  };

  // Ranges (ViewRanges.cpp).
  void RebuildRangeAndFilter();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void ClearRangeKeys();
  void SetRangeActive();
  void ClearRange();
  // The range of a key or record pair set and the view built on it (the
  // position's SetRange then positions).
  void BuildRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                  int32_t endFieldCount);
  // Range bounds from a key or record (missing: the all-zero key).
  void BuildRangeBound(bool isKey, const uint8_t* source, int32_t fieldCount, bool highest, uint8_t* key) const;
  // The range's bitmap: the records of the entries between its keys in the
  // current index.
  void BuildRangeBitmap();
  void ComputeRangeBounds();
  bool RangeBoundsAttempt();
  // One bound of the range; the end's starts from the leaf the start's walk
  // stands on when the end key lies inside it.
  bool RangeBound(bool start, TLeafWalk& walk, uint32_t& bound, bool& retry);
  // Stands the walk on the range's first (last) entry where the bound's
  // descent found it, when that still holds (see rangeEdges_); false when a
  // descent must find it (retry: the fetch found another writer's commit).
  bool LandOnKeptRangeEdge(bool first, TLeafWalk& walk, bool& retry);
  // Sets the record of every leaf entry from `position` of page `page` up to
  // the last key not above `endKey`; false when a page could not be fetched
  // (the table changed).
  bool MarkRecordsUpToKey(uint32_t page, TOstrakSparseBitmap& bitmap, uint32_t position,
                          const uint8_t* endKey);

  // The view's count kept over edits.
  // Tests switch this on: every one-record upkeep is compared with a full
  // recount and a difference raises.
  void CheckViewUpkeepAfterEdits(bool on) { checkViewUpkeep_ = on; }
  // The view and count after one record's bits changed, as
  // CountFilteredRecords would make them; a full recount when the view
  // changed otherwise since it was composed.
  void CountFilteredRecord(uint32_t recordNumber);
  bool ViewFollowsRecord(uint32_t recordNumber) const;
  // The range and the active filters combined into `view` (sized to the
  // table's slots); its set count.
  uint32_t ComposeView(TOstrakSparseBitmap& view, bool ranged) const;
  uint32_t ViewCountOf(uint32_t set, bool ranged) const;
  void CheckViewUpkeep();

  // The last visible entry and the last hidden run (ViewLastVisible.cpp).
  bool LastVisibleUsable() const;
  void RememberLastVisible(const TOstrakPage& page, uint32_t entry);
  // After the hooks changed one record's view bit: `oldRecord` was visible
  // (`wasVisible`) and `newRecord` is visible now (nullptr: it is not).
  void KeepLastVisible(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord);
  void CheckLastVisible();
  bool HiddenRunUsable() const;
  void RememberHiddenRun(const uint8_t* low, const TOstrakPage& page, uint32_t entry);
  void KeepHiddenRun(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord);
  void CheckHiddenRun();

  // The view's state as the position, the core and the other parts read it.
  // The sequence numbers of the range's first and last entry in the current
  // index (1 and the index's count without a range; 0 and 0 for an empty
  // view), and the number of records a view that counts itself shows.
  uint32_t RangeFirstSequence() const { return RangeFirst; }
  uint32_t RangeLastSequence() const { return RangeLast; }
  uint32_t FilteredRecordCount() const { return FilteredCount; }
  // The range's keys (kMaxKeyBufferSize bytes each; all 0 while none is set).
  const uint8_t* RangeStart() const { return RangeStartKey.data(); }
  const uint8_t* RangeEnd() const { return RangeEndKey.data(); }
  // The view bitmap of a local cursor (nullptr for a remote one).
  const TOstrakSparseBitmap* ViewBits() const { return ViewBitmap.get(); }
  // The key list and the entry of it the position stands at.
  const std::vector<std::vector<uint8_t>>& FilterKeys() const { return FilterKeyList; }
  int32_t FilterKeyEntry() const { return FilterKeyPosition; }
  // Filter `i` of the list (0 .. FilterCount() - 1), in evaluation order.
  TOstrakFilter* ListedFilter(int32_t i) const;
  // Whether a rebuild of the view is under way (a restart then rebuilds
  // nothing: the rebuild itself works from fresh bounds).
  bool InRebuild() const { return RebuildGuard; }
  // The memos the position's seeks stand on (see lastVisible_, hiddenRun_
  // and inRange_ below).
  const std::vector<uint8_t>& LastVisibleKey() const { return lastVisible_.Key; }
  const std::vector<uint8_t>& HiddenRunLow() const { return hiddenRun_.Low; }
  const std::vector<uint8_t>& HiddenRunEnd() const { return hiddenRun_.End; }
  const TOstrakRangeSpan& RangeSpan() const { return inRange_; }

  // What others change in the view, one verb per event.
  // A local table opened: the whole index in view (`recordCount` entries),
  // no range and no filter on, nothing counted, the key list at its start.
  void Open(uint32_t recordCount);
  // The whole index in view and no filter on, the range's keys left as they
  // are (the primary index rebuilt at the open read in physical order).
  void ShowWholeIndex(uint32_t recordCount);
  // The cursor closing: no range and no filter on; a local cursor's key
  // list, range keys, bounds and count forgotten.
  void Close(bool remote);
  // The position found the view empty: no entry in range, nothing counted,
  // the key list at its start.
  void SetEmpty();
  // The current index became physical order: the view counts its records
  // itself (as UpdateViewActive would judge it).
  void PhysicalOrderChosen() { FilterActive = true; }
  // The range left out of the view, its keys kept, while a caller walks
  // another order; ResumeRange puts back what SuspendRange answered.
  bool SuspendRange() {
    const bool was = RangeActive;
    RangeActive = false;
    return was;
  }
  void ResumeRange(bool wasActive) { RangeActive = wasActive; }
  // The position stands at key list entry `position`.
  void StandAtFilterKeyEntry(int32_t position) { FilterKeyPosition = position; }
  // The span of the range the position worked out for its held leaf copy,
  // kept until the range's keys change.
  const TOstrakRangeSpan& KeepRangeSpan(const TOstrakRangeSpan& span) {
    inRange_ = span;
    return inRange_;
  }
  // The memos a seek found wrong: the remembered entry is not where it was.
  void ForgetLastVisible() { lastVisible_.Known = false; }
  void ForgetHiddenRun() { hiddenRun_.Known = false; }
  // Nothing is visible from `key` (of `size` bytes) up to the hidden run:
  // the run starts there now.
  void LowerHiddenRun(const uint8_t* key, uint16_t size) { hiddenRun_.Low.assign(key, key + size); }
  // A record change of this cursor starts on the tree of `stamp`.
  void NoteEditStart(const TTreeStamp& stamp) { editStart_ = stamp; }
  // A filter leaving the list: its handle is free again.
  void ForgetFilterHandle(TOstrakFilter* filter);
  // A remote cursor's view lives on its server; here only what the replies
  // say of it: the open (no range, no filter), the filters gone with a
  // renewed result, the range set or reset, the last filter build's time.
  void ServerViewOpened() { FilterActive = RangeActive = false; }
  void ServerFiltersDropped() { FilterActive = false; }
  void ServerRangeSet(bool set) { RangeActive = set; }
  void ServerBuildTime(double seconds) { FilterBuildTime = seconds; }

 private:
  // The rebuild guard held while a build runs, let go also when it raises.
  class TRebuildScope {
   public:
    explicit TRebuildScope(TOstrakView& view) : guard_(view.RebuildGuard) { guard_ = true; }
    ~TRebuildScope() { guard_ = false; }
    TRebuildScope(const TRebuildScope&) = delete;
    TRebuildScope& operator=(const TRebuildScope&) = delete;

   private:
    bool& guard_;
  };
  // The state (its names are those the view's own files use).
  uint32_t RangeFirst = 0;
  uint32_t RangeLast = 0;
  uint32_t FilteredCount = 0;
  std::vector<uint8_t> RangeStartKey;
  std::vector<uint8_t> RangeEndKey;
  bool RangeActive = false;
  TMadeOnUse<TOstrakHandleObjects, TOstrakView> FilterHandles;
  TMadeOnUse<TOstrakObjectList, TOstrakView> Filters;  // of TOstrakFilter, owned
  bool FilterActive = false;
  std::unique_ptr<TOstrakSparseBitmap> ViewBitmap;
  std::vector<std::vector<uint8_t>> FilterKeyList;
  uint32_t FilterKeyListIndex = kNoIndexChosen;
  int32_t FilterKeyPosition = 0;
  double FilterBuildTime = 0.0;
  std::unique_ptr<TOstrakSparseBitmap> RangeBitmap;
  bool RebuildGuard = false;
  // Whether RangeStartKey or RangeEndKey may hold a byte other than 0.
  bool rangeKeysSet_ = false;
  // How many leading bytes of RangeStartKey and RangeEndKey may be other
  // than 0: a new key clears only what a longer one before it wrote.
  uint32_t rangeKeyBytes_ = 0;
  // Where the range bounds' descents landed: the leaf, the entry and its
  // sequence number, under the stamp of the tree they were found in.
  // Positioning at the range's edge (the range's own set-up, SetToBegin,
  // SetToEnd) stands there again instead of descending once more while the
  // stamp holds and commits are shut out, i.e. nothing can have changed the
  // tree since, by this process or another.
  struct TRangeEdge {
    uint32_t Page = 0;
    uint32_t Entry = 0;
    uint32_t Sequence = 0;
    TTreeStamp Stamp;
  };
  std::array<TRangeEdge, 2> rangeEdges_{};  // start, end
  TOstrakRangeSpan inRange_{};
  // The key a record is checked against the range with, kept so that a
  // scan's record checks allocate nothing.
  std::vector<uint8_t> rangeCheckKey_;
  std::unique_ptr<TOstrakSparseBitmap> liveSet_;
  int liveSetUsers_ = 0;
  // The view as CountFilteredRecords last composed it (its size, set count
  // and whether the range took part): an edit of one record starts from it
  // instead of composing the view again.
  struct TViewCount {
    bool Valid = false;
    bool Ranged = false;
    int32_t Size = 0;
    uint32_t Set = 0;
  };
  TViewCount viewCount_;
  bool checkViewUpkeep_ = false;
  // The key of the view's last visible entry in the index its stamp names,
  // once a seek's walk met it: a later seek past it (an appended record the
  // view hides) stands there without walking the hidden entries to the end
  // of the index and back. It holds while the view is the one last composed
  // and its stamp holds: the hooks of a record change of this cursor carry
  // it over the change (stamping it again); any other change of the tree
  // leaves it unused.
  struct TLastVisible {
    bool Known = false;
    TTreeStamp Stamp;
    std::vector<uint8_t> Key;
  };
  TLastVisible lastVisible_;
  TTreeStamp editStart_;  // the stamp as the record change running began
  // A run of hidden entries a seek's forward walk crossed: every entry with
  // a key from `Low` up to (not including) `End` is hidden and the entry of
  // `End` is visible. A later seek into the run stands on `End` at once, one
  // below it walks only up to `Low` (records appended before the view's
  // first visible entry otherwise walk the hidden entries ahead each time).
  // It holds under the same conditions as the last visible entry, with no
  // range set.
  struct THiddenRun {
    bool Known = false;
    TTreeStamp Stamp;
    std::vector<uint8_t> Low, End;
  };
  THiddenRun hiddenRun_;
  TOstrakCursorCore& core_;
};

}  // namespace ostrak
