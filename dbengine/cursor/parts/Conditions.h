// TOstrakConditions: condition analysis: which filter conditions an index
// answers and how well (ConditionRating.cpp: each node's optimise level and,
// with statistics, its estimated record count and cost; AND chains
// reordered best first), their key ranges on the index's first field, and
// the record sets taken from those ranges (ConditionRanges.cpp: a filter's
// bitmaps, a join's condition records and seeks, index-only key rows). It
// keeps nothing between calls: what a seek keeps lives in the caller's
// TOstrakConditionSeek, what a key-row read keeps in its TOstrakKeyRows,
// what a statement's rating keeps in its TOstrakFilterRating; its range
// walks note only the last leaf they took entries from (LastWalkedLeaf), for
// the position to use as its own memo's rules allow, and, while a view's
// build asks for them (TWalkKeysScope), the keys they pass, for the view's
// key list.
//
// Rules it keeps:
// - Nothing here switches the cursor's current index: a walk names the tree
//   it walks by its handle (IndexSet.h; TreeForField: the index answering a
//   field), and writers get in before each walk (the table access's read-lock
//   yield). SelectConditionIndex alone makes the answering index current,
//   on purpose.
// - Only the conditions AnalyzeCondition accepts are answered from an index
//   or rated above 0: there the index path selects exactly the records
//   evaluation selects (ConditionRanges.cpp says why each form is exact).
// - Walks hold one page across a fetch and restart when the table changed
//   (Restarting); between the walks of one build writers get in (the view's
//   read-lock yield, reached through the core).
// - What a seek or a key-row read kept keeps the stamp of the tree it
//   describes (TreeStamp.h) and is given in place of a walk only while that
//   stamp holds and the table manager answers that no other writer can
//   commit unseen (MayTrustInsteadOfRead); without an operation bracket only
//   when no read lock is held that a bracket would give back
//   (KeptWithoutBracket).
// - Rating and reordering recurse along NOT, AND and OR only, one small
//   frame per level of a tree the filter bounds in height.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/cursor/FilterRating.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

class TOstrakConditions {
 public:
  explicit TOstrakConditions(TOstrakCursorCore& core) : core_(core) {}
  TOstrakConditions(const TOstrakConditions&) = delete;
  TOstrakConditions& operator=(const TOstrakConditions&) = delete;
  using TPageRef = TOstrakIndexTree::TPageRef;
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  using TLeafWalk = TOstrakIndexTree::TLeafWalk;
  using TStepResult = TOstrakIndexTree::TStepResult;
  using TKeyStep = TOstrakCursorCore::TKeyStep;

  // A condition an index answers: a comparison, compare operator, BETWEEN,
  // IN list or TEXTSEARCH on one column (or UPPER/LOWER of it) against
  // constants of the column's type. Its record set is computed for the
  // positive form; "<>", NOT BETWEEN and NOT IN are that set's complement
  // among the live records.
  struct TIndexCondition {
    enum TShape : uint8_t { None, Compare, Between, InList, TextSearch };
    TShape Shape = None;
    uint8_t Code = 0;
    bool Negated = false;
    const TOstrakExprToken* Column = nullptr;
    bool CaseInsensitive = false;
    uint16_t PartialLength = 0;
    std::vector<const TOstrakExprToken*> Constants;
  };

  // Rating (ConditionRating.cpp).
  uint8_t OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics);
  static uint8_t CombineOptimizeLevels(uint8_t a, uint8_t b);
  static uint8_t CombineOrOptimizeLevels(uint8_t a, uint8_t b);
  // The index that answers conditions on a field (the smallest key among
  // those whose first field it is, its case rule matching unless
  // `anyCase`): its slot, or made current (SelectIndexForField), or its
  // handle (TreeForField: nullptr when none).
  bool IndexSlotForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase, uint32_t& slot) const;
  bool SelectIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase);
  const TIndexDescription* TreeForField(uint16_t fieldNumber, bool caseInsensitive);
  uint8_t RateCondition(TOstrakExprToken* node, bool useStatistics);
  uint8_t RateIndexCondition(TOstrakExprToken& node, bool useStatistics);
  bool ReorderAndConditions(TOstrakExprToken* tree, bool useStatistics);
  // A condition's own rating (level, count and cost), kept while one filter
  // rates, reorders and rates again: the moves change how conditions
  // combine, not what each costs, so the second rating does not walk the
  // index again. Set only for the length of that one call.
  using TRatedCondition = TOstrakRatedCondition;
  std::vector<TRatedCondition>* RatedOnce = nullptr;
  // A statement's rating of a condition it places, given back to it with
  // the stamp noted before (FilterRating.h), and the conditions' ratings the
  // filter it then adds over the same tree takes from it: those of a rating
  // whose stamp still stands, none otherwise. One rating walks the index
  // once.
  TOstrakFilterRating RateForFilter(TOstrakExprToken* tree);
  std::vector<TRatedCondition> TakeRatings(TOstrakFilterRating&& rating) const;
  bool ReorderNode(TOstrakExprToken* node, bool useStatistics);
  static TOstrakExprToken* BetterCondition(TOstrakExprToken* a, TOstrakExprToken* b, bool useStatistics);
  TOstrakExprToken* BestInAndChain(TOstrakExprToken* node, TOstrakExprToken* parent, bool useStatistics);

  // Analysis (ConditionRanges.cpp).
  bool AnalyzeCondition(const TOstrakExprToken& node, TIndexCondition& condition);
  bool AnalyzeTextSearch(const TOstrakExprToken& node, TIndexCondition& condition);
  // The search words of a TEXTSEARCH condition the index answers (a word,
  // or a prefix when true); false when the index cannot answer it.
  bool TextSearchTerms(const TIndexCondition& condition, std::vector<std::pair<std::string, bool>>& terms);
  // The ranges of `tree` (an index that serves the condition's column)
  // holding the condition's positive record set.
  void ConditionRanges(const TIndexDescription& tree, TOstrakExprToken& node, const TIndexCondition& condition,
                       std::vector<TOstrakKeyRange>& ranges);
  uint32_t CountKeysInRange(const TIndexDescription& tree, const TOstrakKeyRange& range);
  // The first field's key of a value (null: `value` nullptr) as `tree`
  // stores it.
  std::vector<uint8_t> FirstFieldKey(const TIndexDescription& tree, const void* value) const;
  // The same into `key` (the first step's length, zeroed).
  void WriteFirstFieldKey(const TIndexDescription& tree, const void* value, uint8_t* key) const;

  // Record sets for the view's filters.
  // The node's record set from the index that serves it; false (nothing
  // built) when no index does any more. With `complement` set the bitmap
  // holds the records the node leaves out, and its set is the live records
  // not in it (KeepLiveComplement with the view's live set: the caller's).
  bool BuildConditionFromIndex(TOstrakExprToken& node, TOstrakSparseBitmap& bitmap, bool& complement);
  // The records both conditions take, from one walk of the index that
  // serves both; false (nothing built) when no one index does or their
  // ranges cannot be cut to one another.
  bool BuildConjunctionFromIndex(TOstrakExprToken& left, TOstrakExprToken& right, TOstrakSparseBitmap& bitmap);
  // The records an AND chain of `leaves` takes, from one walk of the index
  // answering the first of them an index answers: the others on its field
  // narrow the walk, the rest are evaluated on each entry's key, and those
  // rated 0 that read more than the key on the records that passed. False
  // (nothing built) when no index answers one, or one that another index
  // answers reads anything but fields that index's key holds exactly (as
  // ConditionKeyRows) or calls a function. The conditions left to the
  // records come back in `onRecords`: the caller evaluates them on the
  // records the keys left (the view's record evaluation).
  bool BuildAndChainFromIndexKeys(const std::vector<TOstrakExprToken*>& leaves, TOstrakSparseBitmap& bitmap,
                                  std::vector<TOstrakExprToken*>& onRecords);
  void BuildIndexRangeBitmap(const TIndexDescription& tree, const TOstrakKeyRange& range, TOstrakSparseBitmap& bitmap);
  bool BuildTextSearchFromIndex(const TIndexCondition& condition, TOstrakSparseBitmap& bitmap, bool& complement);
  // The records of `live` (the live records) that `bitmap` does not hold.
  static void KeepLiveComplement(TOstrakSparseBitmap& bitmap, const TOstrakSparseBitmap& live);

  // The live records one condition takes, in record-number order (the order
  // a filter of it shows in physical order), taken from the index that
  // answers it alone; false when none does (not negated, no text search).
  // A join seeks its target's rows this way instead of filtering.
  bool ConditionRecords(TOstrakExprToken& condition, std::vector<uint32_t>& records);
  // The index that answers `condition` alone made current, the view kept
  // (SetIndexKeepingView); false, and the index as it was, when none does.
  // While it stays current, ConditionRecords does not switch indexes.
  bool SelectConditionIndex(const TOstrakExprToken& condition);
  // ConditionRecords of one "column = constant" for many values of the
  // constant (KeyRange.h, TOstrakConditionSeek). Prepare is false (nothing
  // prepared) for any other form than an index-answered "=" of the column
  // itself; seeking is ConditionRecords(*seek.Condition, records).
  bool PrepareConditionSeek(TOstrakExprToken& condition, TOstrakConditionSeek& seek);
  bool SeekConditionRecords(TOstrakConditionSeek& seek, std::vector<uint32_t>& records);
  // A condition seek's key of its constant (SeekConditionRecords), and
  // whether what was kept under a stamp (a seek's records, key rows) may be
  // given without an operation bracket.
  bool WriteSeekKey(TOstrakConditionSeek& seek);
  bool KeptWithoutBracket(const TTreeStamp& stamp) const;
  void KeepEveryKey(TOstrakConditionSeek& seek);
  // Where `tree`'s key holds each of `fields` exactly, added to `rows` in
  // their order; false when one is not there so.
  bool KeyRowFields(const TIndexDescription& tree, const std::vector<uint16_t>& fields, TOstrakKeyRows& rows) const;
  // An index-only read (KeyRange.h, TOstrakKeyRows): the records of
  // `condition` (one condition, or two bounding the same column) with their
  // keys, from the index that answers it alone; false, and nothing walked,
  // unless that index's key holds every one of `fields` exactly (integer
  // fields: no text, which may be folded or cut, no float, whose -0.0 and
  // NaNs share keys) and a RecordID tail, the table computes no field, and
  // the condition takes at most 65,536 keys (they are kept in memory).
  bool ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields, TOstrakKeyRows& rows);
  // The first `limit` entries of index `indexNumber` in its order after the
  // key `after` (from the start when empty), with their keys (Cursor.h).
  bool OrderedKeyRows(uint8_t indexNumber, const std::vector<uint16_t>& fields, const std::vector<uint8_t>& after,
                      size_t limit, TOstrakKeyRows& rows);
  // Whether the table is still as it was when `rows` were walked: another
  // writer's commit or a change of this process since makes them old.
  bool KeyRowsStand(const TOstrakKeyRows& rows);
  // Row `i` of `rows` into `record` as a read of it gives the fields asked
  // for: status, record number, RecordID and those fields; the rest zero.
  void KeyRowInto(const TOstrakKeyRows& rows, size_t i, uint8_t* record) const;
  // The table's contents as this process knows them (its change stamp, see
  // TableManager.h), for callers outside the cursor that keep what they
  // read; 0 when not open. ContentUnchanged: a read made at `mark` still
  // gives what it gave: the stamp has not moved and no other writer's commit
  // can have come unchecked since (the table manager's CommitsShutOut).
  uint64_t ContentMark() const;
  bool ContentUnchanged(uint64_t mark) const;
  // The same for a caller that keeps records under the cursor's tree stamp
  // (Cursor.h): a stamp noted now; whether one stands without a bracket.
  TTreeStamp NoteTreeStamp() const;
  bool TreeStampStands(const TTreeStamp& stamp) const;

  // Walks of one index's tree, named by its handle (IndexSet.h).
  bool KeyAboveLower(const TIndexDescription& tree, const TOstrakKeyBound& bound, const uint8_t* key) const;
  bool KeyBelowUpper(const TIndexDescription& tree, const TOstrakKeyBound& bound, const uint8_t* key) const;
  // The first (last) entry inside the bound; found false when none.
  bool RangeLowerEdge(const TIndexDescription& tree, const TOstrakKeyBound& bound, TLeafWalk& walk, bool& found,
                      bool& retry);
  bool RangeUpperEdge(const TIndexDescription& tree, const TOstrakKeyBound& bound, TLeafWalk& walk, bool& found,
                      bool& retry);
  bool MarkRangeAttempt(const TIndexDescription& tree, const TOstrakKeyRange& range, TOstrakSparseBitmap& bitmap);
  // Calls `take` with each record number of the range's entries and the
  // entry's key, in key order; false when the walk must restart (the table
  // changed).
  bool WalkRangeAttempt(const TIndexDescription& tree, const TOstrakKeyRange& range,
                        const std::function<void(uint32_t, const uint8_t*)>& take);
  // The same walk a leaf at a time: `run` gets each leaf with the first and
  // last of its entries inside the range.
  // A `stop` set by `run` ends the walk after that leaf.
  bool WalkRangeRuns(const TIndexDescription& tree, const TOstrakKeyRange& range,
                     const std::function<void(const TOstrakPage&, uint32_t, uint32_t)>& run,
                     const bool* stop = nullptr);
  // Walks every range, calling `take` per record; when the table changed
  // under a walk, all start again after `restart`.
  void WalkRanges(const TIndexDescription& tree, const std::vector<TOstrakKeyRange>& ranges,
                  const std::function<void()>& restart, const std::function<void(uint32_t, const uint8_t*)>& take);
  // The ranges' records marked in `bitmap`, sized to the table; with
  // `keyTest`, only those whose key it passes.
  void MarkRanges(const TIndexDescription& tree, const std::vector<TOstrakKeyRange>& ranges,
                  TOstrakSparseBitmap& bitmap, const std::function<bool(const uint8_t*)>& keyTest = {});
  // The last leaf a range walk took entries from: the page, one entry and
  // its sequence, under the stamp of its tree, and how many such leaves the
  // walks met so far. The position takes it as the leaf it knows when it is
  // newer than its own (Position.h, knownLeaf_); the walk writes nothing of
  // the position's.
  struct TWalkedLeaf {
    TOstrakLeafMemo Leaf;
    uint64_t Walks = 0;
  };
  const TWalkedLeaf& LastWalkedLeaf() const { return walkedLeaf_; }
  // While a TWalkKeysScope lives (a view's build and its key list), the
  // range walks that mark records (MarkRanges) on the cursor's own index
  // keep the keys they pass, by record, up to the most a key list holds;
  // the view's key list takes those instead of reading the records. A walk
  // that restarts drops them all. A view over a range keeps none.
  struct TWalkKeys {
    int Users = 0;
    uint8_t IndexNumber = kNoIndexChosen;
    size_t Limit = 0;
    std::vector<uint32_t> Records;
    std::vector<uint8_t> Bytes;  // Records.size() keys of the index's key size
  };
  class TWalkKeysScope {
   public:
    TWalkKeysScope(TOstrakConditions& conditions, bool rangeActive) : conditions_(conditions) {
      if (conditions_.walkKeys_.Users++ == 0) conditions_.StartWalkKeys(rangeActive);
    }
    ~TWalkKeysScope() {
      if (--conditions_.walkKeys_.Users == 0) conditions_.DropWalkKeys();
    }
    TWalkKeysScope(const TWalkKeysScope&) = delete;
    TWalkKeysScope& operator=(const TWalkKeysScope&) = delete;

   private:
    TOstrakConditions& conditions_;
  };
  const TWalkKeys& WalkKeys() const { return walkKeys_; }

 private:
  void StartWalkKeys(bool rangeActive);
  void DropWalkKeys();
  void NoteWalkedLeaf(const TIndexDescription& tree, const TLeafWalk& walk);

  TOstrakCursorCore& core_;
  TWalkedLeaf walkedLeaf_;
  TWalkKeys walkKeys_;
};

}  // namespace ostrak
