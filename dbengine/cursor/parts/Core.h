// TOstrakCursorCore: the cursor's floor, behind the face's one pointer
// (Cursor.h): its state and the steps every part stands on. The face hands
// each operation to the part that owns it, or to the core where it spans
// them; the core reaches the face only where another engine part must be
// given the cursor itself (the table manager's read-ahead and locks,
// filters' callbacks, triggers, BLOB buffers). Only the cursor library, its
// tests, the fuzz targets and the benchmarks include this header. Its parts
// sit in parts_ (Parts.h), each with the rules it keeps on top of its header.
//
// The rules the core keeps:
// - The cache may drop buffers during a fetch (TableAccess.h). Index pages
//   are the tree's to fetch, and its edits hold several: see IndexTree.h.
// - Every positioned operation opens an operation bracket with its change
//   check and closes it with ReadUnlock, also on failure (Bracketed). Scan
//   brackets and which cursors lock at all: TableAccess.h. The steps
//   (fetches, B-tree edits, view rebuilds, the locks themselves) run inside
//   a bracket or under a lock an operation took; tests that call them keep
//   the lock rules themselves.
// - Every memo of a tree keeps the tree's stamp (TreeStamp.h) and is trusted
//   only while the table manager answers that no other writer can commit
//   unseen (CommitsShutOut).
// - Keys are compared only by CompareKeys, with the steps of the tree handle
//   given (the current index's without one; IndexSet.h prepares them per
//   index): one step per key field, one memcmp for locale 0 without
//   descending fields. Texts inside keys are measured within their field,
//   never with strlen.
// - The current index (Index) is the core's choice of what the cursor walks
//   and shows; edits and index builds name each slot's tree by its handle
//   (parts_->indexes.Tree) instead of switching it.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "dbengine/cursor/Cursor.h"

namespace ostrak {

struct TOstrakCursorParts;
struct TOstrakRangeSpan;
struct TOstrakBlobPostState;
class TOstrakTableAccess;
class TOstrakFieldSet;
class TOstrakIndexTree;
class TOstrakIndexSet;
class TOstrakBlobs;
class TOstrakTextIndex;
class TOstrakConditions;
class TOstrakView;
class TOstrakPosition;
class TOstrakRecordEdits;
class TOstrakRemote;

// All of it is open to the cursor's own files and tests: the face is what
// keeps the rest of the engine out. It compares keys itself, so the index
// pages are given the core, not the face, as their comparer.
class TOstrakCursorCore : public TOstrakKeyComparer {
 public:
  TOstrakCursorCore(TOstrakCursor& face, TOstrakDatabaseManager* database, bool attached);
  ~TOstrakCursorCore();
  TOstrakCursorCore(const TOstrakCursorCore&) = delete;
  TOstrakCursorCore& operator=(const TOstrakCursorCore&) = delete;

  // The face this core serves, and its options, read by the steps under
  // their own names.
  TOstrakCursor& face_;
  const TOstrakScrambleSeeds*& OldTableSeeds;
  bool& Exclusive;
  bool& ReadOnly;
  bool& ResultSet;
  bool& SqlSource;
  bool& TemporaryTable;
  bool& Uncounted;
  bool& SourceCopy;
  bool& RepairMode;
  bool& AlterMode;
  bool& KeepRecordIDs;
  bool& NoTriggers;
  bool& KeepTrailingBlanks;
  bool& NoChangeCheck;
  TOstrakMethodRef& SteppedProgressCallback;
  TOstrakMethodRef& LogCallback;
  TOstrakMethodRef& ProgressCallback;
  TOstrakMethodRef& DataLostCallback;
  TOstrakMethodRef& RecordErrorCallback;
  uint32_t& RemoteReadAhead;
  uint32_t& LocalReadAheadMinimum;
  using TKeyStep = TOstrakCursor::TKeyStep;
  using TIndexDescription = TOstrakCursor::TIndexDescription;
  using TWriteResult = TOstrakCursor::TWriteResult;
  using TCursorStats = TOstrakCursor::TCursorStats;

  // A new cursor registered with its database, which frees it when it closes.
  static TOstrakCursor* Create(TOstrakDatabaseManager* database, bool attached);
  void Cleanup();
  void SetTableName(const std::string& name);
  void SetDisplayName(const std::string& name);
  std::string GetDisplayName() const;
  std::string GetTableName() const { return tableName_; }
  void Open(bool replyReceived = false, TOstrakTableManager* givenTable = nullptr);
  void Close(bool discard = true);
  bool IsOpen() const { return open_; }

  // Mode and guards.
  bool IsRemote() const { return database_->IsRemote(); }
  // The request helpers the parts before the remote one use (the full-text
  // parameter requests), and the remote state the
  // position reads (the last reply's view count, and whether a server's
  // cursor stands where its client does).
  TOstrakSessionManager& RemoteSession() const;
  void RemoteCall(uint16_t code, const std::function<void()>& values, const std::function<void()>& reply);
  uint32_t ReadReplyU32();
  std::string ReadReplyString();
  // The trees of calculated fields a reply brought, freed with the
  // definitions that refer to them.
  void FreeRemoteFieldTrees();
  uint32_t RemoteRecordCount() const;
  bool IsServerPositioned() const;
  void MarkServerPositioned();
  template <typename Make>
  TOstrakBaseObject* TriggerRecordMadeBy(Make&& make) {
    if (!TriggerRecord) TriggerRecord = make();
    return TriggerRecord.get();
  }
  bool IsPhysicalOrder() const { return Index.Number == kPhysicalOrder; }
  // The current index: its slot number, and how the cursor compares and
  // walks it.
  uint8_t IndexNumber() const { return Index.Number; }
  const TIndexDescription& CurrentIndex() const { return Index; }
  // The table's files opened read-only (the cursor then writes nothing).
  bool AreFilesReadOnly() const;
  // The expression verifier of this cursor's filters.
  TOstrakExprVerifier& ExprVerifier() const { return *Verifier; }
  std::string GetDatabaseName() const;
  TOstrakDatabaseManager* Database() const { return database_; }
  TOstrakTableManager* Table() const { return table_; }
  TOstrakSessionManager* Session() const;
  TOstrakEngineManager& Engine() const;

  // Errors (the general routine and the display-name rule).
  void RaiseError(uint16_t code, const std::string& message) const;
  [[noreturn]] void RaiseNamedByTable(uint16_t code, const std::string& message = {},
                                      const std::string& field = {}) const;
  [[noreturn]] void RaiseNamedByDisplay(uint16_t code, const std::string& field = {},
                                        const std::string& index = {},
                                        const std::string& message = {}) const;

  // Change detection.
  void CheckForChanges();
  bool HasTableChanged() const;
  // How often the cursor built its view again for another writer's change
  // (a remote cursor: as its server reported it). A server marks its
  // replies by it.
  uint64_t OtherWritersMet() const { return otherWritersMet_; }
  // The table's change counters taken as seen (after a commit of this
  // cursor's own writes), so the next operation does not rebuild the view.
  void AcceptOwnChanges();
  void ResetView();
  void Refresh();

  // Callbacks.
  void SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                    const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost);
  void SetFilterCallbacks(const TOstrakMethodRef& filter);
  void DoSteppedProgress(const std::string& step, uint16_t percent);
  void DoLog(const std::string& message);
  void DoProgress(uint16_t percent);
  void DoDataLost(uint8_t cause, const std::string& context, bool& continueOn, bool& stopAsking);
  // DoLog as the log line the table files' header checks write to.
  TOstrakLogLine LogLine();
  uint16_t GetProgressStep() const;

  // Expressions: the cursor's one parser and verifier, set up for a filter.
  void PrepareFilterExpression();
  // A filter text parsed (BETWEEN, LIKE and IN lists admitted) and verified
  // against the table's fields; the caller owns the tree. Errors raise 10051
  // naming the table.
  TOstrakExprToken* ParseFilterText(const std::string& text);

  // The data header of the table, open or closed (CursorDataHeader.cpp),
  // with the password that opens it (empty when none is known).
  void GetDataHeader(uint8_t* header, std::string& password) const;

  // Keys (index keys, comparisons, bookmarks).
  // A key of `tree` (a tree handle, IndexSet.h) built from a record, and
  // two keys of it compared; without a handle: of the current index.
  void BuildKeyFromRecord(const TIndexDescription& tree, const uint8_t* record, uint8_t* key) const;
  void BuildKeyFromRecord(const uint8_t* record, uint8_t* key) const {
    BuildKeyFromRecord(Index, record, key);
  }
  int CompareKeys(const TIndexDescription& tree, const void* keyA, const void* keyB,
                  uint16_t length) const;
  int CompareKeys(const void* keyA, const void* keyB, uint16_t length) const override {
    return CompareKeys(Index, keyA, keyB, length);
  }
  uint16_t KeySize() const override { return Index.KeySize; }
  uint16_t GetBookmarkSize() const { return IsPhysicalOrder() ? 4 : Index.KeySize; }

  // Indexes.
  // The current index switched (under a bracket) without rebuilding the view
  // or moving: for callers that position themselves afterwards.
  void SetIndexKeepingView(uint32_t indexNumber);
  void SelectIndex(uint32_t indexNumber);
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const;

  // A key violation in `tree`, naming its index.
  [[noreturn]] void RaiseKeyViolation(const TIndexDescription& tree) const;

  // Field values and definitions: the field set (parts/FieldSet.h). The
  // record buffers sized for the record it lays out.
  void SizeRecordBuffers();
  void DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs);

  // The column reader of filters and calculated fields: the column's table
  // field in `record` (a row context is a record buffer): texts with their
  // terminator, BLOBs read whole (a memo with a terminating zero), other
  // types their stored bytes; the null flag from the field.
  void ReadColumnValue(const uint8_t* record, TOstrakExprToken& column);
  TOstrakGetColumnValue ColumnReader();

  // Record and table locks: they rebuild the view when they find another
  // writer's change (the rest of the cursor's side of locks, flushing and
  // the table's size: TableAccess.h).
  void LockRecord(uint32_t recNo);
  void UnlockRecord(uint32_t recNo);
  void LockTable();

  // The current record buffer.
  uint8_t* CurrentRecord() const { return RecordBuffers[0]->Data.data(); }

  // State (see the header comment).
  std::array<std::unique_ptr<TOstrakRecord>, 4> RecordBuffers;
  TIndexDescription Index;
  TMadeOnUse<TOstrakExprParser, TOstrakCursorCore> Parser;
  TMadeOnUse<TOstrakExprVerifier, TOstrakCursorCore> Verifier;
  TMadeOnUse<TOstrakEngineFunctionTable, TOstrakCursorCore> Functions;
  uint32_t LocaleID = 0;
  const TOstrakSortTable* SortTable = nullptr;
  // The run of records being read in record order (a filter's evaluation,
  // an index build) and the record it reads, for the read-ahead it asks the
  // cache for.
  const TOstrakSparseBitmap* evaluationRun_ = nullptr;
  uint32_t evaluationRecord_ = 0;
  // The records it evaluates before it next gives the read lock up (0: it
  // keeps the lock): a run read past them would be read again after the
  // yield, as another writer may have committed meanwhile.
  uint32_t evaluationLeft_ = 0;
  // Read-ahead figures.
  uint32_t ReadAheadRequests = 0;
  uint32_t ReadAheadAnnounced = 0;
  // Repair, reload and SQL support.
  std::array<TMadeOnUse<TOstrakSparseBitmap, TOstrakCursorCore>, 2> RepairBitmaps;
  std::unique_ptr<TOstrakBaseObject> TriggerRecord;
  std::unique_ptr<TOstrakSessionManager> CopySession;
  TOstrakDatabaseManager* CopyDatabase = nullptr;
  std::unique_ptr<TOstrakCursor> CopyCursor;
  uint32_t StreamGrowths = 0;
  TCursorStats Stats;
  // Copies record `number` into `buffer` (the cursor's record size); a read
  // the table's change made fail is tried once more, and a second failure
  // raises 8962 with the buffer cleared.
  void ReadRecordInto(uint32_t number, uint8_t* buffer, uint8_t direction = kNoDirection);
  // Whether ReadRecordInto copies a read of an index walk in `direction`
  // past the cache (the walk's first few cached reads once spent): the walk
  // may then copy its next records ahead (Position.h).
  bool IndexWalkCopies(uint8_t direction);
  // Records a forward copying read in record order (a filter's evaluation)
  // copied at once past the cache, as ReadRecordInto would copy each: with
  // one lock check and one check of the mapping (CopyUnitsInto). Trusted
  // only while the data file's copy keys hold, so within the hold of the
  // lock they were copied under; the reader asks for no more than it reads
  // before it next gives the lock up.
  struct TRecordBlock {
    uint32_t First = 0;
    uint32_t Stride = 0;
    TOstrakBufferedFile::TCopyKeys Keys;
    std::vector<uint32_t> Numbers;
    std::vector<uint8_t> Copied;
    std::vector<uint8_t> Bytes;
  };
  // Records first .. first + count - 1 into `block`; false when none was
  // copied (the read is not a copying one, or the lock found a change).
  bool CopyRecordBlock(uint32_t first, uint32_t count, TRecordBlock& block);
  // Record `number` from `block` into `buffer` (the record size); false
  // when the block does not hold it (ReadRecordInto serves then).
  bool ReadFromRecordBlock(const TRecordBlock& block, uint32_t number, uint8_t* buffer);

  // The table manager's call for the read lock (TableAccess's).
  bool ReadLock();
  // Runs a positioned operation: change check first, ReadUnlock (the table
  // access's) last, also when the body raises. Inside a scan bracket the
  // lock stays with the scan.
  template <typename F>
  auto Bracketed(F&& body) -> decltype(body());
  void ReadUnlock();
  void CheckExclusive() const;
  void CheckWritable() const;
  void CheckNotOpen() const;
  void CommitBeforeTableChange();
  void ResyncIfChanged();
  std::unique_ptr<TOstrakRecord> AllocRecordBuffer() const;
  // The record buffers and work page go back to the table's files as spares
  // (freed when the cursor has no table).
  void KeepSpareBuffers();
  // A record that broke a unique key while keys were built, removed: the
  // index set's builds reach the edits (listed after it) through this.
  void RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots);
  void ReadLockAndCheck();
  // The step several lock operations end with: save the counters, rebuild the
  // view and resynchronise when the lock found a change or the counters moved.
  void RebuildOnChange(bool changed);
  // The data header of the named table read from its closed data file,
  // version and signature checked.
  void ReadClosedDataHeader(uint8_t* header) const;
  // The four record buffers' roles in an edit.
  uint8_t* BeforeImage() const { return RecordBuffers[1]->Data.data(); }
  uint8_t* Staging() const { return RecordBuffers[2]->Data.data(); }
  uint8_t* HashScratch() const { return RecordBuffers[3]->Data.data(); }
  // Runs `attempt` until it completes (returns true). A restart is normal
  // after a fetch found the table changed; once the read lock is held no
  // writer gets in, so two more restarts under it raise `code`. Between
  // attempts the view is built again (RestartAfterChange), unless its build
  // is what restarts.
  template <typename F>
  void Restarting(uint16_t code, F&& attempt);
  void RestartAfterChange();

  // Record edit: one change unit of the table per change; a rollback puts
  // the table's headers and cached units back, the BLOBs' posting state
  // (Blobs.h), and (with resync) the view.
  class TChangeScope {
   public:
    explicit TChangeScope(TOstrakCursorCore& cursor, bool resync = true);
    ~TChangeScope();
    TChangeScope(const TChangeScope&) = delete;
    TChangeScope& operator=(const TChangeScope&) = delete;
    void Commit();
    void Rollback();

   private:
    TOstrakCursorCore& cursor_;
    bool resync_;
    bool done_ = false;
    std::vector<TOstrakBlobPostState> states_;
  };
  void RequireOpen() const;
  bool IsOpenNow() const { return open_ && table_ != nullptr; }
  // The view built again for another writer's change: found by a fetch
  // (`found`), or what moved the table's change counters since this cursor
  // last saved them. Counted in otherWritersMet_ (the one place that counts
  // it for a local cursor). The view is built on the index it was built on
  // last (viewIndex_): a walk under another index (a search, a filter's
  // rating) may meet the change, and the range's keys, its bitmap and the
  // filter key list are the view index's.
  void RebuildViewForChange(bool found);
  uint64_t otherWritersMet_ = 0;
  uint8_t viewIndex_ = kNoIndexChosen;
  // A write's result: whether the view was built again for another writer's
  // change since otherWritersMet_ stood at `before`.
  TWriteResult MetSince(uint64_t before) const { return {otherWritersMet_ != before}; }
  // The stamp of index `index`'s tree as it is now (TreeStamp.h), by
  // default the current index's; and whether a stamp noted before still
  // holds, without building the stamp of now (asked at every step of a
  // walk).
  TTreeStamp NoteTree(uint8_t index) const;
  TTreeStamp NoteTree() const { return NoteTree(Index.Number); }
  bool TreeAsNoted(const TTreeStamp& stamp) const;
  // A memo trusted in place of a read: its stamp holds and the table
  // manager says no other process can have committed unseen.
  bool MayTrustInsteadOfRead(const TTreeStamp& stamp) const;
  // Field access.
  const uint8_t* FieldBytes(const TOstrakFieldDesc& def, const uint8_t* record) const;
  uint8_t* FieldBytes(const TOstrakFieldDesc& def, uint8_t* record) const;
  [[noreturn]] void RaiseOutOfRange(const std::string& what) const;
  // The parts the cursor is built from (parts/Parts.h), and each by its
  // name, bottom first. A part's sources include only the headers of the
  // parts before it (check-layers): a later part is a name they cannot call.
  std::unique_ptr<TOstrakCursorParts> parts_;
  TOstrakTableAccess& TableAccess() const { return *refs_.TableAccess; }
  TOstrakFieldSet& Fields() const { return *refs_.Fields; }
  TOstrakIndexTree& Tree() const { return *refs_.Tree; }
  TOstrakIndexSet& Indexes() const { return *refs_.Indexes; }
  TOstrakBlobs& Blobs() const { return *refs_.Blobs; }
  TOstrakTextIndex& Text() const { return *refs_.Text; }
  TOstrakConditions& Conditions() const { return *refs_.Conditions; }
  TOstrakView& View() const { return *refs_.View; }
  TOstrakPosition& Position() const { return *refs_.Position; }
  TOstrakRecordEdits& Edits() const { return *refs_.Edits; }
  TOstrakRemote& Remote() const { return *refs_.Remote; }
  struct TPartRefs {
    TOstrakTableAccess* TableAccess;
    TOstrakFieldSet* Fields;
    TOstrakIndexTree* Tree;
    TOstrakIndexSet* Indexes;
    TOstrakBlobs* Blobs;
    TOstrakTextIndex* Text;
    TOstrakConditions* Conditions;
    TOstrakView* View;
    TOstrakPosition* Position;
    TOstrakRecordEdits* Edits;
    TOstrakRemote* Remote;
  };
  const TPartRefs refs_;
  TOstrakDatabaseManager* database_;
  TOstrakTableManager* table_ = nullptr;
  std::string tableName_;
  std::string displayName_;
  bool open_ = false;
};

template <typename F>
auto TOstrakCursorCore::Bracketed(F&& body) -> decltype(body()) {
  CheckForChanges();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      ReadUnlock();
    } else {
      auto result = body();
      ReadUnlock();
      return result;
    }
  } catch (...) {
    Quietly([&] { ReadUnlock(); });
    throw;
  }
}

template <typename F>
void TOstrakCursorCore::Restarting(uint16_t code, F&& attempt) {
  int underLock = 0;
  while (!attempt()) {
    ++Stats.Restarts;
    // Once the read lock is held no fetch can find another writer's change.
    if (table_ != nullptr && table_->HoldsRead() && ++underLock > 2) {
      if (code == OSTRAK_INDEXCORRUPT) RaiseNamedByDisplay(code);
      RaiseNamedByTable(code);
    }
    RestartAfterChange();
  }
}

inline TOstrakCursorCore& CoreOf(TOstrakCursor& cursor) { return *cursor.core_; }
inline const TOstrakCursorCore& CoreOf(const TOstrakCursor& cursor) { return *cursor.core_; }

}  // namespace ostrak
