// TOstrakPosition: where the cursor stands in its view and how it moves:
// the position itself, the walks (steps, moves, the anchor a walk goes on
// from after another writer's change), the seeks of a key (the current
// index's tree descends and steps, IndexTree.h; the position applies the
// view's range and visibility tests to what the tree steps onto), the seeks
// that stand on an entry the view remembered, the searches by key and by
// field values (Find, FindKey, Locate), record numbers and counts,
// bookmarks, the read-ahead runs the caches ask for while a walk reads,
// the records read where it stands, one by one and in blocks
// (PositionRecordReads.cpp, PositionRecordBlocks.cpp), and the operations
// that change the view and then position (PositionViewChanges.cpp). It owns the position,
// the leaf copy a position in index order holds, and the memos of the walks
// (the resume anchor, the leaf last stood on, the run of stepped loads, the
// cached walk reads).
//
// Rules it keeps:
// - Position: in index order a copy of the current leaf page (WorkPage), the
//   1-based CurrentEntry in it and the SequenceNumber (the entry's 1-based
//   place in the whole index); in physical order PhysicalRecordNumber. Bof and
//   Eof both set mean an empty view (position cleared). An operation computes
//   its new position locally and writes it only when it completes.
// - Pages from the file steer every walk, checked by the tree
//   (IndexTree.h): every breach raises 8965 before anything is written.
// - The leaf copy, the leaf last stood on and a step inside the held leaf
//   are trusted only under the stamp of the tree they were taken from
//   (TreeStamp.h); one taken in place of a read also needs the table
//   manager's answer that no other writer can commit unseen.
// - A search by the first fields of a key, or by a text prefix of the next
//   field, compares the first L bytes of the keys: L is the sum of the
//   whole fields' sizes (flag byte included) plus 1 and the prefix length.
//   A prefix is cut at its field's key size less 1 (room for the
//   terminator) and L at the key size; a field count above the key's field
//   count means all fields. Counts come from peers: no comparison reads
//   past a key.
// - Locate through an index of another order stands on the found record in
//   the cursor's own index afterwards, found or not: the position always
//   belongs to the current index.
// - Where no index serves the fields, Locate goes through a temporary filter
//   (LocateByFilter); whatever fails, the filter goes and the cursor is back
//   on its bookmark.
// - The position's state is its own: others read it through the const
//   accessors and change it only through the verbs that name the event (an
//   open, a close, a remote reply adopted whole, an edit's record).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

class TOstrakPosition {
 public:
  explicit TOstrakPosition(TOstrakCursorCore& core) : core_(core) {}
  TOstrakPosition(const TOstrakPosition&) = delete;
  TOstrakPosition& operator=(const TOstrakPosition&) = delete;
  using TPageRef = TOstrakIndexTree::TPageRef;
  using TLeafWalk = TOstrakIndexTree::TLeafWalk;
  using TStepResult = TOstrakIndexTree::TStepResult;
  using TDescent = TOstrakIndexTree::TDescent;
  // What a step of the view takes: the tree's next entry, then the view's
  // tests (the range's bound in the step's direction, the view bitmap).
  enum class TStepKind { Plain, InRange, Visible, VisibleInRange };
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  using TRangeSpan = TOstrakRangeSpan;

  // Where the position stands: before the first record, past the last.
  bool IsBof() const { return Bof; }
  bool IsEof() const { return Eof; }
  // The position as others read it (see the rules above): the entry's
  // sequence in the index, the physical record number, the leaf copy held
  // (nullptr while the table is closed) and the entry in it.
  uint32_t Sequence() const { return SequenceNumber; }
  uint32_t PhysicalRecord() const { return PhysicalRecordNumber; }
  const TOstrakPage* HeldLeaf() const { return WorkPage.get(); }
  uint32_t HeldEntry() const { return CurrentEntry; }
  // Records this open read through the cache in an index walk that would
  // copy them (see cachedWalkReads_), and one more such read.
  uint32_t CachedWalkReads() const { return cachedWalkReads_; }
  void NoteCachedWalkRead() { ++cachedWalkReads_; }

  // What others change in the position, one verb per event.
  // A local table opened: on the first entry of the leaf buffer given, in
  // no crack, no walk read cached yet.
  void Open(std::unique_ptr<TOstrakPage> leafBuffer);
  // The leaf buffer handed back (to the index file's spares) as the table
  // closes.
  std::unique_ptr<TOstrakPage> ReleaseLeafBuffer() { return std::move(WorkPage); }
  // The cursor closed: no entry, no record, no crack.
  void Clear();
  // A position as another side states it: a remote cursor's server, in the
  // cursor state of every reply. Adopt takes it whole.
  struct TStated {
    uint32_t Sequence = 0;
    uint32_t Physical = 0;
    bool Bof = false;
    bool Eof = false;
  };
  void Adopt(const TStated& stated);
  // The record an append just wrote at `slot` is the current one.
  void TakeAppendedRecord(uint32_t slot);
  // After an edit that repositions: on the record (its neighbour after a
  // delete), not in a crack, as the view is now.
  void ResyncOnEditedRecord();
  // On the view's first record, loaded, the rejected ones skipped; false
  // when the view shows none.
  bool StandOnFirstViewRecord();
  // The crack flags, kept by an operation that puts the position back as it
  // found it (a locate that found nothing) and given back with it.
  struct TCrackFlags {
    bool Bof = false;
    bool Eof = false;
  };
  TCrackFlags CrackFlags() const { return {Bof, Eof}; }
  void RestoreCrackFlags(const TCrackFlags& flags) {
    Bof = flags.Bof;
    Eof = flags.Eof;
  }
  // A read that copies its record past the cache is under way
  // (ReadRecordInto): the data file's call back for the read's run takes
  // its answer that the data do not fit the cache instead of asking again.
  class TCopyingRead {
   public:
    explicit TCopyingRead(TOstrakPosition& position) : fits_(position.readFits_) { fits_ = 0; }
    ~TCopyingRead() { fits_ = -1; }
    TCopyingRead(const TCopyingRead&) = delete;
    TCopyingRead& operator=(const TCopyingRead&) = delete;

   private:
    int8_t& fits_;
  };

  // Navigation.
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t recNo);
  int32_t GetReadAheadCount(int32_t limit, int32_t direction);
  void GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below, int32_t& above);
  int32_t NextLoneUnit(int32_t direction);
  int32_t GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const;

  // Record numbers and counts.
  uint32_t GetRecNo() const;
  uint32_t GetPhysicalRecNo() const;
  uint32_t GetRecordCount() const;
  // The physical number of the current record (its bytes 1-4, else the
  // position's: `positioned`).
  uint32_t CurrentRecordNumber(uint32_t positioned) const;
  uint32_t CurrentRecordNumber() const { return CurrentRecordNumber(GetPhysicalRecNo()); }

  // Bookmarks.
  void GetBookmark(uint8_t* bookmark) const;
  void ClearBookmark(uint8_t* bookmark) const;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  bool SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck);
  // The server's cursor brought to where its client stands (once after its
  // positioned flag was cleared).
  void SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof);

  // The operations that change the view, then position
  // (PositionViewChanges.cpp): the view builds, this part then stands.
  void DropFilter(uint32_t handle, bool cursorClosing);
  void DropAllFilters(bool cursorClosing);
  void ActivateFilter(uint32_t handle);
  void DeactivateFilter(uint32_t handle);
  void RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback, uint32_t localeId);
  void SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                int32_t endFieldCount);
  void ResetRange();
  // The filters' state after their bitmaps changed: the view's recount and
  // key list, then the position.
  void SettleView();

  // Records read where the position stands (PositionRecordReads.cpp,
  // PositionRecordBlocks.cpp): 0, 8705, 8706 or 8709. A block is `count`
  // records end to end and `count` bookmarks of the bookmark size.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock);
  // The read an edit begins with (the lock asked for): what its lock met too.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock, TOstrakCursorCore::TWriteResult& result);
  uint16_t CloneCurRecord(uint8_t* buffer);
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  // Record `number` as a read of it in the view gives it (computed fields
  // included), whatever the view; the position stays.
  void ReadRecordByNumber(uint32_t number, uint8_t* buffer);
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                   int32_t& count, uint8_t* records, uint8_t* bookmarks);
  // The current record into `buffer` (when given) unless the view is empty
  // or `endStatus` is set: the status, the buffer zeroed for any but 0.
  uint16_t CopyCurrentInto(uint8_t* buffer, uint16_t endStatus);
  // A buffer of the record size zeroed (none given: nothing).
  void ClearRecordBuffer(uint8_t* buffer) const;

  // Search by values (PositionFind.cpp).
  bool Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest, uint16_t partialLength,
            uint8_t* result);
  bool FindRecordByKey(const uint8_t* record, uint8_t* result);
  bool FindKey(const uint8_t* record, int32_t fieldCount);
  // `fieldNumbers`: up to 128 numbers (the first 0 ends the list).
  bool Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
              bool caseInsensitive, uint16_t partialLength, uint8_t* result);
  bool LocateByIndex(uint32_t indexNumber, const uint8_t* values, uint8_t* result,
                     uint16_t partialLength, bool nearest, int32_t fieldCount);
  // Stands on the first record whose listed fields hold the values, through
  // a temporary filter; on failure the cursor returns to its bookmark.
  bool LocateByFilter(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                      bool caseInsensitive, uint16_t partialLength, uint8_t* result);
  // Stands on the source cursor's current record in this view and index;
  // 8710 when it is not there.
  void SetToCursor(TOstrakCursor& source);
  // Adding, deleting and choosing indexes as operations, settled afterwards
  // (PositionIndexChanges.cpp); their steps are the index set's (IndexSet.h).
  // Index sets are slot masks (bit i: index i).
  void AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates);
  void DeleteIndex(const std::string& name);
  void DeleteAllIndexes();
  void SetIndexNumber(uint32_t indexNumber);
  void SetIndexName(const std::string& name);
  void ChangeIndexes(const std::function<void()>& change);
  void DeleteIndexSlot(uint32_t indexNumber, bool rebuildPrimary, bool removeDefinition);
  void SwitchIndex(uint32_t indexNumber);
  void ReturnToIndex(uint32_t indexNumber);
  void SettleAfterIndexChange();
  // The prefix a field count and partial length give (cut to the key).
  uint16_t PartialKeyLength(int32_t fieldCount, uint16_t partialLength) const;
  bool CurrentEntryEquals(const uint8_t* key, uint16_t length) const;
  // Whether the current record's key equals `key` in its first `length`
  // bytes; the key of the entry the held leaf copy stands on (none without).
  bool CurrentKeyEquals(const uint8_t* key, uint16_t length) const;
  const uint8_t* GetCurrentEntryKey() const;
  // The seek of Find and LocateByIndex: a partial search (the first fields,
  // a prefix, a non-unique index) fills the key's rest with the lowest
  // values and compares `length` bytes; else an exact (or nearest) seek.
  bool SeekForFind(uint8_t* key, int32_t fieldCount, bool nearest, uint16_t partialLength, uint16_t& length);
  // The current record loaded and the view's rejects skipped forward; at the
  // end, the last record of the view.
  void LandOnViewRecord();

  // Search.
  // The current index's tree stepped until an entry the kind's tests take;
  // not Accepted when the level ends or (InRange) the range does.
  TStepResult Step(TLeafWalk& walk, TStepKind kind, bool forward);
  bool SeekKey(const uint8_t* key, bool nearest, bool keepCrack);
  bool FindExactKey(const uint8_t* key);
  void LoadCurrentRecord(uint8_t direction);
  void SkipRejectedRecords(uint8_t direction);
  void MoveBy(int32_t count);
  void SeekSequenceNumber(int32_t n);
  void SeekPhysicalRecordNumber(int32_t n);
  void LoadPhysicalRecord(uint32_t n);
  uint32_t CountConsecutiveEntries(const TOstrakPage& page, uint32_t maximum, uint32_t position,
                                   uint8_t direction) const;
  // The step kind the view asks for now.
  TStepKind CurrentStepKind() const;
  // Stands on filter key list entry `position`; false (retry set) when the
  // table changed, false (retry clear) when the key is gone.
  bool SeekFilterKeyListEntry(int32_t position, bool& retry);
  void Resync();
  // True when the position already is where RepositionToCurrentRecord's seek
  // of the current record's key would stand.
  bool StandsOnCurrentRecordKey() const;
  void SetEmpty();
  void SetToFirstRecord();
  void SetToLastRecord();
  void RepositionToCurrentRecord();
  void RepositionPhysical();
  // Takes a neighbour entry when the landing entry lies outside the range;
  // false when the range holds no record or (retry set) the table changed.
  bool CheckRangeLanding(TLeafWalk& walk, bool& retry);

  // Read-ahead runs.
  // The run of records the walk meets next on the current leaf, around the
  // current one, spanning at most `span` units.
  void LeafRun(int32_t span, int32_t direction, int32_t& below, int32_t& above) const;
  // Whether LeafRun gives the current record alone whatever the span: the
  // walk's next entry on the leaf names a record too far away, or there is
  // none (its first test, asked before the rest of the run's reckoning).
  bool LoneRecordOnLeaf(int32_t direction) const;
  // Whether every record of the table fits in the data cache; then the run
  // is the aligned block of `span` units holding the current record.
  bool DataFitsCache();
  // A walk of a query's own result table (created for the statement, open
  // exclusively, deleted when done) whose index entries name consecutive
  // records around the current one: its records lie in the order it reads
  // them, so a copying read's run serves the next ones.
  bool ResultWalkFollowsFile() const;
  void BlockRun(int32_t span, int32_t& below, int32_t& above) const;
  // The current entry's record (number `record`) copied into `buffer` from
  // the records the walk copied ahead (see walkBatch_), copying the next
  // ones first where none is held; false when the read of one record must
  // serve instead.
  bool ReadFromWalkBatch(uint32_t record, uint8_t* buffer, uint8_t direction);
  // A step of one to the neighbouring entry of the held leaf whose record
  // the walk copied ahead, loaded into the current record, where the view
  // shows it: false, with nothing changed, when the step must take
  // MoveBy's, LoadCurrentRecord's and SkipRejectedRecords' way.
  bool StepThroughWalkBatch(bool forward);

  // Position writes.
  void StandOn(TLeafWalk& walk, bool bof, bool eof);
  void ClearPosition();
  bool ViewEmpty() const { return GetRecordCount() == 0; }
  // GetRecordCount of a cursor that is not remote.
  uint32_t LocalRecordCount() const;
  // A descent of the current index's tree (IndexTree.h).
  bool Descend(TDescent how, const uint8_t* key, uint16_t length, bool nearest, TLeafWalk& walk, bool& hit,
               bool& retry, const uint8_t* rangeEnd = nullptr);
  bool SeekKeyAttempt(const uint8_t* key, bool nearest, bool& found);
  bool LandNearest(TLeafWalk& walk, const uint8_t* key, bool nearest, bool hit, bool& found,
                   bool& retry);
  // Seeks that stand on an entry the view remembered (its last visible
  // entry, its last hidden run: View.h): on the visible entry of the key
  // remembered, else the memo is dropped and retry set, so the seek goes
  // again the plain way.
  bool LandOnRemembered(TLeafWalk& walk, const std::vector<uint8_t>& remembered, bool& known, bool eof,
                        bool& retry);
  bool LandOnLastVisible(TLeafWalk& walk, bool& retry);
  // The visible entry at or after `key` through the run; false with retry
  // clear when the walk is to be taken as before.
  bool LandThroughHiddenRun(TLeafWalk& walk, const uint8_t* key, bool& retry);
  bool LandOnHiddenRunEnd(TLeafWalk& walk, bool& retry);
  void SetToEdgeRecord(bool first);
  bool SetToEdgeIndexed(bool first, bool& retry);
  // Stands on the filter key list entry `position` names, rebuilding the
  // list while the table changes under the seek; false when the list went
  // out of use (the index serves instead). A key gone empties the view.
  bool StandOnListEntry(const std::function<int32_t()>& position);
  // Stands on the view's record at `position`, else the next one after it,
  // else the last one before it, else the view is empty.
  void StandNearPhysical(int32_t position);
  // Walks after a change (PositionWalks.cpp): the one rule every step of a
  // walk follows once its position may be older than the table.
  struct TWalkAnchor {
    bool Known = false;
    uint8_t Index = kNoIndexChosen;
    std::vector<uint8_t> Key;  // index order: the record's key in Index
    uint32_t Record = 0;       // physical order: its number
  };
  // A move's anchor, taken once, when an attempt first needs it.
  struct TLazyAnchor {
    TWalkAnchor Anchor;
    bool Taken = false;
  };
  const TWalkAnchor& AnchorOf(TLazyAnchor& lazy) const;
  void ForgetResume() { resume_.Known = false; }
  bool PositionTrusted() const;
  TWalkAnchor CurrentAnchor() const;
  TWalkAnchor AnchorAtPosition() const;
  bool StandsOnAnchor(const TWalkAnchor& anchor) const;
  void KeepAnchor(const TWalkAnchor& anchor);
  void ResyncAfterChange();
  // At the view's end (its last record's, or its first's) as the view is
  // now, in the crack beyond it.
  void StandAtEnd(bool last);
  // A step's start: the entry of the position held, or nothing (the walk
  // goes on from its key), or retry (a fetch found the table changed).
  enum class TWalkStart { Held, FromKey, Retry };
  TWalkStart HeldStart(TLeafWalk& walk);
  // The first entry of the view beyond the anchor's key in the direction
  // given; false when there is none (retry set: the table changed).
  bool LandBeyondAnchor(const TWalkAnchor& anchor, bool forward, TLeafWalk& walk, bool& retry);
  bool EntryAcceptable(const TOstrakPage& page, uint32_t entry) const;
  bool MoveInKeyList(int64_t count, TLazyAnchor& anchor);
  // Whether the record just read into `record` is the one the position
  // names (`ownKey`: the key an edit of this cursor gave it, when any).
  bool LoadedRecordStands(const uint8_t* record, const std::vector<uint8_t>& ownKey, uint32_t ownNumber) const;
  // Whether the current record (number `number`, just loaded) passes the
  // view, as FilterAppendedRecord judges it.
  bool StandingRecordPasses(uint32_t number);
  bool MoveByAttempt(int64_t count, TLazyAnchor& anchor);
  // A step of one to the neighbouring entry of the leaf copy held, when
  // nothing calls for the walk: false leaves the position as it was.
  bool StepInHeldLeaf(bool forward);
  // A seek of a key the leaf last stood on or walked holds (and the view
  // shows, with `visibleOnly`): stands on its entry there without the
  // descent from the root, where the descent would land (see knownLeaf_).
  // Retry: fetching the leaf found another writer's commit, as a descent's
  // fetch would.
  enum class TKnownLeafStand { None, Stood, Retry };
  TKnownLeafStand StandOnKnownLeaf(const uint8_t* key, bool visibleOnly);
  void KeepKnownLeaf(uint32_t page, uint32_t entry, uint32_t sequence);
  void MoveByPhysical(int64_t count);
  bool SeekSequenceAttempt(int64_t n);
  void KeepCrack(bool wasBof, bool wasEof);
  bool MaySkipCopy(uint32_t pageNumber) const;
  // The span of the held copy (WorkPage->Number > 0), worked out when not
  // known; only while the copy's stamp holds (the caller knows it does).
  const TRangeSpan& HeldRangeSpan();
  // The current entry lies in the span known for the held copy.
  bool HeldEntryInRange() const;

 private:
  // The position (see the rules above); the names are those the position's
  // own files use.
  uint32_t SequenceNumber = 0;
  std::unique_ptr<TOstrakPage> WorkPage;
  uint32_t CurrentEntry = 0;
  uint32_t PhysicalRecordNumber = 0;
  bool Bof = false;
  bool Eof = false;
  // Records this open has read through the cache in an index walk that
  // would copy them (ReadRecordInto): the first few stay cached, so a short
  // walk repeated by the next statement finds them while the table is
  // unchanged.
  uint32_t cachedWalkReads_ = 0;
  // DataFitsCache's answer for the one record read under way in
  // ReadRecordInto (-1: none under way), which the data file's call back
  // into the cursor for the read's run (GetReadAheadRun) takes instead of
  // asking again; never kept past the read.
  int8_t readFits_ = -1;

  // Block reads: slots `start` .. `count` filled going forward, or slots
  // `count` .. 1 going back (`compact`: moved to the front when fewer).
  uint16_t ReadNextRecords(int32_t start, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecords(int32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  // One slot of a block read: the next record in the direction copied with
  // its bookmark; false at the end (slot and bookmark cleared).
  bool ReadBlockSlot(bool forward, uint8_t* record, uint8_t* bookmark, uint16_t bookmarkSize);

  TOstrakCursorCore& core_;
  // Set when the walk's record turned out gone: the cursor stands on a
  // stand-in and the next step goes on from here (cleared by every new
  // position).
  TWalkAnchor resume_;
  // Records loaded one step after another in index order since the last
  // seek (stepped_: the position moved by one since the last load); the run
  // an index-order read asks for grows with it.
  uint32_t walkSteps_ = 0;
  bool stepped_ = false;
  // The stamp of the tree WorkPage was copied from, noted with the copy.
  TTreeStamp workStamp_;
  // The leaf the cursor last stood on (IndexTree.h): a key the leaf holds
  // exactly (full keys are unique) is where a descent for it ends. A leaf a
  // range walk of the conditions passed since (their LastWalkedLeaf, counted
  // by its Walks beyond walkedLeafTaken_) is the newer one and serves
  // instead (KnownLeaf).
  TOstrakLeafMemo knownLeaf_;
  uint64_t walkedLeafTaken_ = 0;
  const TOstrakLeafMemo& KnownLeaf() const;
  // Records a walk in index order copied ahead, past the cache: those the
  // held leaf copy's entries First .. First + Records.size() - 1 name, as
  // the data file held them under one hold of the read lock, when the copy
  // had the stamp noted here. A record is given from it in place of a read
  // only while that stamp is still the copy's and holds, and the table
  // manager says no other writer can commit unseen (MayTrustInsteadOfRead):
  // no edit of this process and no commit of another lies between the copy
  // and its use. The bytes are the disk's as the data file's copying reads
  // are, only while the file's copy keys hold (the same hold of the lock:
  // a file another process damaged without a commit is read again, as the
  // run a read brought would be). So the copy decision, the lock's check,
  // the run and the mapping's checks come once per leaf and hold of the
  // lock, not once per record.
  struct TWalkBatch {
    uint32_t Page = 0;
    uint32_t First = 0;
    uint32_t Stride = 0;
    TTreeStamp Stamp;
    TOstrakBufferedFile::TCopyKeys Keys;
    std::vector<uint32_t> Records;
    std::vector<uint8_t> Copied;  // per entry: its record is in Bytes
    std::vector<uint8_t> Bytes;   // Stride bytes per entry
  } walkBatch_;
  // Whether the batch holds a copy of `record` for `entry` of the held
  // leaf that may be given now.
  bool WalkBatchHolds(uint32_t entry, uint32_t record) const;
  // The copy in `slot` into `buffer`, zero-filled to the record's size, its
  // number put right.
  void CopyFromWalkBatch(uint32_t slot, uint32_t record, uint8_t* buffer);
  bool FillWalkBatch(uint8_t direction);
};

}  // namespace ostrak
