// TOstrakCursorCore: the cursor's state and the steps its operations are
// built from, behind the face's one pointer (Cursor.h). The face hands every
// operation over to the core; the core's steps call each other directly and
// reach the face only where another engine part must be given the cursor
// itself (the table manager's read-ahead and locks, filters' callbacks,
// triggers, BLOB buffers). Only the cursor library, its tests, the fuzz
// targets and the benchmarks include this header. Its parts sit in parts_
// (Parts.h), each with the rules it keeps on top of its header.
//
// The rules the core keeps:
// - Position: in index order a copy of the current leaf page (WorkPage), the
//   1-based CurrentEntry in it and the SequenceNumber (the entry's 1-based
//   place in the whole index); in physical order PhysicalRecordNumber. Bof and
//   Eof both set mean an empty view (position cleared). An operation computes
//   its new position locally and writes it only when it completes.
// - The cache may drop buffers during a fetch (TableAccess.h). Index
//   maintenance holds several pages: see IndexTree.h.
// - Pages from the file steer every walk: a descent accepts below the root
//   only pages of type 1 or 2 with entries and the current index's key size,
//   at most 64 levels; a step to the next (prior) leaf needs a leaf with
//   entries whose first key sorts after (last key before) the key it left;
//   every breach raises 8965 before anything is written.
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
  static inline std::function<void()>& ScanStepHook = TOstrakCursor::ScanStepHook;
  static uint8_t GetRecordStatus(const uint8_t* record) { return TOstrakCursor::GetRecordStatus(record); }
  static void SetRecordStatus(uint8_t* record, uint8_t status) { return TOstrakCursor::SetRecordStatus(record, status); }
  static uint32_t GetRecordPhysicalNo(const uint8_t* record) { return TOstrakCursor::GetRecordPhysicalNo(record); }
  static void SetRecordPhysicalNo(uint8_t* record, uint32_t n) { return TOstrakCursor::SetRecordPhysicalNo(record, n); }
  static uint32_t GetRecordID(const uint8_t* record) { return TOstrakCursor::GetRecordID(record); }
  static void SetRecordID(uint8_t* record, uint32_t id) { return TOstrakCursor::SetRecordID(record, id); }

  // A pinned page of the table's cache, given back when the reference ends.
  class TPageRef {
   public:
    TPageRef() = default;
    ~TPageRef() { Release(); }
    TPageRef(const TPageRef&) = delete;
    TPageRef& operator=(const TPageRef&) = delete;
    TPageRef(TPageRef&& other) noexcept { *this = std::move(other); }
    TPageRef& operator=(TPageRef&& other) noexcept;
    void Reset(TOstrakTableManager* table, TOstrakPage* page);
    void Release();
    TOstrakPage* operator->() const { return page_; }
    TOstrakPage& operator*() const { return *page_; }
    TOstrakPage* Get() const { return page_; }
    explicit operator bool() const { return page_ != nullptr; }
    uint32_t Number() const { return page_ != nullptr ? static_cast<uint32_t>(page_->Number) : 0; }

   private:
    TOstrakTableManager* table_ = nullptr;
    TOstrakPage* page_ = nullptr;
  };

  // A position in the leaf level while a walk runs.
  struct TLeafWalk {
    TPageRef Page;
    uint32_t Entry = 0;
    uint32_t Sequence = 0;
    uint32_t Crossed = 0;  // pages crossed: never more than the file holds
  };
  enum class TStepKind { Plain, InRange, Visible, VisibleInRange };
  struct TStepResult {
    bool Accepted = false;
    bool Moved = false;
    bool Retry = false;
  };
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
  // The request helpers the parts before the remote one use (their remote
  // BLOB and full-text parameter requests).
  TOstrakSessionManager& RemoteSession() const;
  void RemoteCall(uint16_t code, const std::function<void()>& values, const std::function<void()>& reply);
  void WriteRequestU8(uint8_t value);
  void WriteRequestU16(uint16_t value);
  void WriteRequestRecord(const uint8_t* record);
  uint32_t ReadReplyU32();
  std::string ReadReplyString();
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
  // Where the position stands: before the first record, past the last.
  bool IsBof() const { return Bof; }
  bool IsEof() const { return Eof; }
  // The view: whether a range is set, whether the view counts its records
  // itself (a filter is on, or the order is physical) instead of by the
  // index, how many filters the cursor holds, and how long the last filter
  // build took (seconds).
  bool IsRangeActive() const { return RangeActive; }
  bool IsFilterActive() const { return FilterActive; }
  uint32_t FilterCount() const { return Filters ? static_cast<uint32_t>(Filters->Count()) : 0; }
  double GetFilterBuildTime() const { return FilterBuildTime; }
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
  // Scan brackets: a statement or a loop of operations keeps the table's
  // read lock across its operations, so the lock, the journal check and the
  // change check come once per bracket, not once per fetch. ScanStep, after
  // each record the loop reads, yields (lock given up, a waiting writer let
  // in, lock and checks again; the next operation resumes by key) every
  // max(TableMaxReadLockCount, records div TableMaxReadLockCount) records.
  // Cursors that take no locks open none. Close ends the cursor's brackets.
  void OpenScanBracket();
  void CloseScanBracket();
  void ScanStep();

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
  // The verifier's column callback: a table field (or RecordID, RecordHash)
  // by name ignoring case.
  bool ResolveColumn(TOstrakExprToken& token) const;

  // Table-manager accessors.
  uint32_t GetNextFreeIndexPage() const;
  uint32_t GetIndexRootPage() const { return GetIndexRootPage(Index); }
  uint32_t GetIndexRootPage(const TIndexDescription& tree) const;
  uint32_t GetLastRecordID() const;
  uint32_t GetLastAutoIncValue() const;
  void SetLastAutoIncValue(uint32_t value);
  static void GetRecordHash(const uint8_t* record, uint8_t* hash);
  static void SetRecordHash(uint8_t* record, const uint8_t* hash);
  uint32_t GetNextFreeRecord() const;
  uint32_t GetNextFreeBlobBlock() const;
  uint32_t GetBlobBlockSize() const;
  uint32_t GetBlobBlockDataSize() const;
  uint32_t GetIndexPageSize() const;
  uint32_t GetIndexPageDataSize() const;
  uint32_t GetLocaleID() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  // The data header of the named table for the getters of a closed cursor.
  void GetDataHeader(uint8_t* header) const;
  TOstrakDataHeader ClosedDataHeader() const;
  void EvaluateComputedFields(uint8_t* record);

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
  void FillKeyLowest(uint8_t* key, uint16_t length) const { FillKey(key, length, false); }
  void FillKeyHighest(uint8_t* key, uint16_t length) const { FillKey(key, length, true); }
  void FillKey(uint8_t* key, uint16_t length, bool highest) const;
  // Bytes of the first `fieldCount` key fields (all of them for 0 or more).
  uint16_t KeyPrefixLength(uint32_t fieldCount) const;
  // Whether the first `fieldCount` key fields compare as bytes (none is a
  // text compared by locale): equal prefixes are then equal bytes.
  bool KeyPrefixBytewise(uint32_t fieldCount) const;

  // Indexes.
  // The current index switched (under a bracket) without rebuilding the view
  // or moving: for callers that position themselves afterwards.
  void SetIndexKeepingView(uint32_t indexNumber);
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const;
  // Adding, deleting and choosing (CursorIndexManagement.cpp). Index sets
  // are slot masks (bit i: index i).
  void AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void DeleteIndex(const std::string& name);
  void DeleteAllIndexes();
  void SetIndexNumber(uint32_t indexNumber);
  void SetIndexName(const std::string& name);
  void SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  bool FindIndexByName(const std::string& name) const;
  uint8_t GetSecondaryIndexCount() const;

  // A key violation in `tree`, naming its index.
  [[noreturn]] void RaiseKeyViolation(const TIndexDescription& tree) const;

  // Navigation.
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t recNo);
  int32_t GetReadAheadCount(int32_t limit, int32_t direction);
  void GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below, int32_t& above);
  int32_t NextLoneUnit(int32_t direction);
  int32_t GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const;
  uint32_t GetBlobBlockCount(uint32_t size, uint32_t offset) const;

  // Record numbers and counts.
  uint32_t GetRecNo() const;
  uint32_t GetPhysicalRecNo() const;
  uint32_t GetRecordCount() const;
  uint32_t GetTableRecordCount() const;
  bool InTransaction() const;

  // Field values and definitions.
  uint16_t GetPhysicalRecordSize() const;
  uint16_t GetFieldCount() const { return FieldCount; }
  // The record buffer's size: the table's record and any calculated fields.
  uint16_t GetRecordSize() const { return RecordSize; }
  // Field definitions by position (position p at p - 1).
  const std::vector<TOstrakFieldDesc>& GetFieldDefs() const { return FieldDefs; }
  bool HasComputedFields() const { return HasCalculatedFields; }
  bool HasDefaultValues() const { return HasDefaults; }
  uint16_t GetBlobFieldCount() const;
  void GetFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const;
  void SetFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, bool force,
                     uint8_t blobNull);
  void GetTableFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const;
  void SetTableFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, uint8_t blobNull);
  void GetFieldValueByDef(const TOstrakFieldDesc& def, const uint8_t* buffer, void* value,
                          bool& isNull) const;
  void SetFieldValueByDef(const TOstrakFieldDesc& def, uint8_t* buffer, const void* value,
                          bool force, uint8_t blobNull);
  const TOstrakFieldDesc& GetFieldDef(uint32_t fieldNo) const;
  const TOstrakFieldDesc& GetFieldDefByPosition(uint32_t position) const;
  const TOstrakFieldDesc* GetTableFieldDef(uint32_t fieldNo) const;
  const TOstrakFieldDesc* GetTableFieldDefByPosition(uint32_t position) const;
  const TOstrakFieldDesc& GetFieldDefByName(const std::string& name) const;
  bool FieldExists(const std::string& name) const;
  const TOstrakFieldDesc* GetTableFieldDefByName(const std::string& name) const;
  const TOstrakFieldDesc* FindTableFieldDef(const std::string& name) const;
  uint16_t GetTableFieldNumber(const std::string& name) const;
  void DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs);

  // Bookmarks.
  void GetBookmark(uint8_t* bookmark) const;
  void ClearBookmark(uint8_t* bookmark) const;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  bool SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck);

  void DropFilter(uint32_t handle, bool cursorClosing);
  void DropAllFilters(bool cursorClosing);

  // Filters (CursorFilters.cpp: the list, adding, activating, refreshing;
  // CursorFilterRecords.cpp: record evaluation, the record hooks, the key
  // list). A text is parsed, verified, normalised and rewritten; a given
  // tree is used as it is. Errors name the table name.
  void AddFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree, const TOstrakMethodRef& callback,
                 bool evaluateLast, bool useStatistics, bool caseInsensitive, bool noPartialCompare,
                 uint32_t& handle);
  TOstrakFilter* GetFilter(uint32_t handle) const;
  void ActivateFilter(uint32_t handle);
  void DeactivateFilter(uint32_t handle);
  void RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback, uint32_t localeId);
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
  // An index-only read (KeyRange.h, TOstrakKeyRows): the records of
  // `condition` (one condition, or two bounding the same column) with their
  // keys, from the index that answers it alone; false, and nothing walked,
  // unless that index's key holds every one of `fields` exactly (integer
  // fields: no text, which may be folded or cut, no float, whose -0.0 and
  // NaNs share keys) and a RecordID tail, the table computes no field, and
  // the condition takes at most 65,536 keys (they are kept in memory).
  bool ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields, TOstrakKeyRows& rows);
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
  // Record `number` as a read of it in the view gives it (computed fields
  // included), whatever the view; the position stays.
  void ReadRecordByNumber(uint32_t number, uint8_t* buffer);
  // Record evaluation into `bitmap`: every record (mode 0) or the records it
  // holds (mode 10); a deleted record's bit is cleared.
  static constexpr uint8_t kEvaluateAll = 0;
  static constexpr uint8_t kEvaluateSet = 10;
  // The column reader of filters and calculated fields: the column's table
  // field in `record` (a row context is a record buffer): texts with their
  // terminator, BLOBs read whole (a memo with a terminating zero), other
  // types their stored bytes; the null flag from the field.
  void ReadColumnValue(const uint8_t* record, TOstrakExprToken& column);
  TOstrakGetColumnValue ColumnReader();

  // Definition checks for create and alter (CursorDefinitions.cpp). The
  // index definitions are the 32 slots (0 primary, 1..30 secondary, 31
  // full text); the vectors are completed in place.
  void CheckTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                            std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                            std::vector<TOstrakIndexDesc>& indexes, uint32_t indexPageSize,
                            uint32_t blobBlockSize, uint32_t lastAutoIncValue, bool calculatedAllowed);
  void CheckFieldDefs(bool assignOffsets, std::vector<TOstrakFieldDesc>& fields, bool calculatedAllowed);
  void CheckIndexDefs(uint32_t indexPageSize, const std::vector<TOstrakFieldDesc>& fields,
                      uint8_t secondaryCount, std::vector<TOstrakIndexDesc>& indexes);
  // Completes the indexes of a result table; its index page size.
  uint32_t BuildIndexDefs(std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                          std::vector<TOstrakIndexDesc>& indexes);

  // Table operations (CursorTableOperations.cpp). `stopWords` none: the
  // engine's default words; an all-zero set: the default set.
  void CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                   const std::string& password, const std::string& description, uint32_t indexPageSize,
                   uint32_t blobBlockSize, uint32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                   const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool replaceExisting,
                   std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                   std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate);
  void DeleteTable();
  void RenameTable(const std::string& newName);
  void EmptyTable();
  // A statement's temporary result emptied for the next result of the same
  // shape (its database keeps it open meanwhile): false, and nothing done,
  // unless nothing but this cursor holds the table and nothing of the
  // caller's hangs on it (callbacks, filters, a range, record locks, BLOBs)
  // and its files hold nothing on disk.
  bool EmptyResultForReuse();
  void RenameToBackup();
  void BackupIndexFile();
  void RestoreIndexFile();
  void EmptyIndexFile();

  // Text import and export (CursorImportExport.cpp). `fieldDefs` holds
  // `fieldCount` entries (a nil entry skips its column on import); each
  // resolves to the table's own definition by number, else by name, else
  // 9985. `capacity` (at most 1024) bounds the columns a header line may
  // name. Dates, times and numbers use the given formats.
  uint32_t ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  uint32_t ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);

  // Table streams (CursorStreams.cpp). The saver's output grows
  // geometrically and is trimmed to `size`.
  void SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress);
  void LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                      bool relayRecordErrors);
  // The record-error callback: 0 raise again, 1 abort, 2 retry, else skip.
  void DoRecordError(uint32_t recordNumber, uint8_t* record, uint8_t* current, const std::exception& error,
                     uint8_t kind, bool valuesRead, uint8_t& action);
  void SetRecordErrorCallback(const TOstrakMethodRef& callback) { RecordErrorCallback = callback; }
  // The copy cursor's table refilled from this cursor's view.
  void ReloadFromSource();
  void GetIndexHeader(uint8_t* header) const;
  void GetBlobHeader(uint8_t* header) const;
  // Growths of the saver's output in the last save (for the benchmark).
  uint32_t GetStreamGrowths() const { return StreamGrowths; }

  // Verify and repair (CursorRepair.cpp): true when nothing was found.
  bool RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                   bool forceIndexRebuild);
  void VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob);

  // Upgrade of a table of versions 0 to 5 (CursorUpgrade.cpp). Encrypted
  // older tables need the older engines' scramble seeds, which this build
  // does not ship: none here, and they cannot be upgraded.
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  // A minimum, maximum or default text of an older table in the engine's
  // text forms (the locale's formats given).
  static std::string ConvertOldValueText(uint8_t type, const std::string& text,
                                         const TOstrakLocaleSettings& settings);
  static void ComputeUpgradeRecordHash(const std::vector<TOstrakFieldDesc>& fields, uint16_t recordSize,
                                       const uint8_t* record, uint8_t* digest);

  // The data header of the table, open or closed (CursorDataHeader.cpp),
  // with the password that opens it (empty when none is known).
  void GetDataHeader(uint8_t* header, std::string& password) const;
  // New table attributes, passed on to the table manager unchanged.
  void SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc, uint32_t blobBlockSize,
                         uint32_t indexPageSize, const std::string& description, const std::string& password,
                         bool encrypted, uint16_t userMinor) {
    table_->SetDataHeaderInfo(localeId, userMajor, lastAutoInc, blobBlockSize, indexPageSize, description, password,
                              encrypted, userMinor);
  }
  // Copying and optimizing (CursorCopyOptimize.cpp). Optimize returns the
  // number of records written plus 1.
  uint32_t OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress);
  void CopyTable(const std::string& destinationDatabase, const std::string& destinationTable, bool copyIndexes,
                 bool reportProgress, bool copyData);

  // Alter table (CursorAlter.cpp): the new definitions (numbers name the
  // old fields they take their values from), `indexDefs` the 32 slots.
  void AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                  const std::string& password, const std::string& description, uint32_t indexPageSize,
                  uint32_t blobBlockSize, int32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                  const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool noBackup,
                  bool relayProgress, bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs,
                  uint8_t indexCount, std::vector<TOstrakIndexDesc> indexDefs);

  // Field definitions of a local cursor over a statement's result, with
  // calculated fields (CursorComputedFields.cpp); they replace the cursor's.
  // `expressions[i]` is the tree of a calculated `definitions[i]` (nil or
  // missing: its value is null); the trees stay the caller's, are evaluated
  // in place and must live until the definitions are replaced or the cursor
  // closes. Calculated fields follow the table's record; the record size
  // grows by stored size + 1 for each.
  void SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                    const std::vector<TOstrakExprToken*>& expressions);
  void SetFieldOrigins();
  // The tree of the calculated field at `position` (nil for any other).
  TOstrakExprToken* CalculatedTree(uint32_t position) const {
    return position >= 1 && position <= calculatedTrees_.size() ? calculatedTrees_[position - 1] : nullptr;
  }
  // The calculated fields' reader: the column as ReadColumnValue gives it,
  // with the computing guard set while it reads.
  void GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column);

  // Filter optimisation (CursorFilterRating.cpp, CursorConditionRanges.cpp).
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
  uint8_t OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics);
  static uint8_t CombineOptimizeLevels(uint8_t a, uint8_t b);
  static uint8_t CombineOrOptimizeLevels(uint8_t a, uint8_t b);
  // The cursor's side of locks, flushing and the table's size.
  void LockRecord(uint32_t recNo);
  void UnlockRecord(uint32_t recNo, bool localOnly);
  void LockTable();
  void UnlockTable();
  bool LockSemaphore(uint32_t number);
  bool UnlockSemaphore(uint32_t number);
  void FlushOSBuffers();
  void FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                    bool blobChanged);
  // The server's cursor brought to where its client stands (once after its
  // positioned flag was cleared).
  void SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof);
  int64_t GetTableSize() const;
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;
  const uint8_t* GetCurrentRecordData() const { return CurrentRecord(); }
  // Stands on the source cursor's current record in this cursor's view and
  // index; 8710 when it is not there.
  void SetToCursor(TOstrakCursor& source);

  // Record edit (CursorRecordEdit.cpp, CursorRecordValues.cpp). Buffers are
  // record buffers of the cursor's record size.
  TWriteResult AppendRecord(uint8_t* buffer, bool reposition, bool computeHash, bool skipUniqueCheck,
                            bool keepAutoInc, bool keepNextFree);
  // Appends a row of a private result (exclusive, no BLOB fields) that the
  // caller generates inside a change unit of its own, which it rolls back
  // and empties on any failure: no change unit or flush per row (headers
  // are marked by FinishHeldAppends) and no lock, the triggers as
  // AppendRecord fires them. AutoInc values are kept as given. Falls back to
  // AppendRecord when the table is not such a one or an error trigger could
  // ask for the append again, which needs the row's own unit.
  // The keys of held appends to a table of one index, no text index and no
  // record trigger wait until FinishHeldAppends (or the next append of
  // another kind) places them in their order: a run of ascending keys that
  // fits in the rightmost leaf then takes one descent, and the nodes above
  // it the run's count at once; the pages come out byte for byte as one
  // insert per row leaves them. Until then the caller reads
  // nothing of the table. DropHeldAppends forgets waiting keys, for a caller
  // that rolls the unit back.
  void AppendHeldRecord(uint8_t* buffer, bool computeHash, bool skipUniqueCheck);
  void FinishHeldAppends();
  void DropHeldAppends();
  TWriteResult ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition, bool skipUniqueCheck);
  TWriteResult DeleteRecord(uint8_t* buffer, bool reposition);
  void CancelRecord();
  void ApplyDefaultValues(uint8_t* buffer);
  void ClearRecordBuffer(uint8_t* buffer) const;
  void CheckConstraints(const uint8_t* buffer);
  void ComputeRecordHash(const uint8_t* buffer, uint8_t* digest);
  // ComputeRecordHash's path for a record whose digested bytes fit a few
  // MD5 blocks and whose fields' places are known: false where it does not
  // apply (the general path runs).
  bool DigestInPlace(const uint8_t* buffer, uint32_t size, TOstrakMD5Digest& digest);

  // Reading records and record blocks (CursorRecordReads.cpp,
  // CursorRecordBlocks.cpp): 0, 8705, 8706 or 8709. A block is `count`
  // records end to end and `count` bookmarks of the bookmark size.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock);
  // The read an edit begins with (the lock asked for): what its lock met too.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock, TWriteResult& result);
  uint16_t CloneCurRecord(uint8_t* buffer);
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  uint16_t ReadNextRecords(int32_t start, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecords(int32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact);
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                   int32_t& count, uint8_t* records, uint8_t* bookmarks);
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  // `packed`: the packed field block (`packedSize` bytes); a BLOB entry's
  // 32-bit slot is a handle of `transfer`.
  void AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                         const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks);

  // Search (CursorFind.cpp).
  bool Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest, uint16_t partialLength,
            uint8_t* result);
  bool FindRecordByKey(const uint8_t* record, uint8_t* result);
  bool FindKey(const uint8_t* record, int32_t fieldCount);
  // `fieldNumbers`: up to 128 numbers (the first 0 ends the list).
  bool Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
              bool caseInsensitive, uint16_t partialLength, uint8_t* result);
  bool FindIndexForFields(uint16_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                          bool checkDescending, uint32_t& indexNumber) const;
  bool IndexMatchesFields(const TOstrakIndexDesc& wanted, const TOstrakIndexDesc& candidate,
                          bool checkDescending, bool ignoreFieldCount) const;

  // Ranges (CursorRanges.cpp).
  void SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                int32_t endFieldCount);
  void ResetRange();

  // Counts and header values of the table.
  uint32_t GetPhysicalRecordCount() const;
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  std::string GetDescription() const;
  double GetLastUpdated() const;
  bool IsEncrypted() const;
  std::string GetPassword() const;

  // The evaluator's LASTAUTOINC (the face's expression source).
  uint32_t GetLastAutoIncValue() { return std::as_const(*this).GetLastAutoIncValue(); }
  // The current record buffer.
  uint8_t* CurrentRecord() const { return RecordBuffers[0]->Data.data(); }
  const TCursorStats& GetStats() const { return Stats; }

  void CreateCopyTarget(TOstrakCursor& target, std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                        std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate);
  // The view's records appended to the open target (`positions`: the source
  // position of each target field; `copying`: deleted records skipped and
  // hashes kept); n + 1 for n records; `finished` when 100 was reported.
  uint32_t CopyViewInto(TOstrakCursor& target, const std::vector<uint16_t>& positions, bool copying,
                        bool& finished);
  void SelectOptimizeIndex(const std::string& indexName);
  TOstrakDatabaseManager* OpenWorkDatabase();
  TOstrakDatabaseManager* OpenCopyDestination(const std::string& destinationDatabase,
                                              const std::string& destinationTable);
  // State (see the header comment).
  std::array<std::unique_ptr<TOstrakRecord>, 4> RecordBuffers;
  uint32_t SequenceNumber = 0;
  std::unique_ptr<TOstrakPage> WorkPage;
  uint32_t CurrentEntry = 0;
  uint32_t PhysicalRecordNumber = 0;
  TIndexDescription Index;
  bool Bof = false;
  bool Eof = false;
  uint32_t RangeFirst = 0;
  uint32_t RangeLast = 0;
  uint32_t FilteredCount = 0;
  std::vector<uint8_t> RangeStartKey;
  std::vector<uint8_t> RangeEndKey;
  bool RangeActive = false;
  TMadeOnUse<TOstrakExprParser, TOstrakCursorCore> Parser;
  TMadeOnUse<TOstrakExprVerifier, TOstrakCursorCore> Verifier;
  TMadeOnUse<TOstrakEngineFunctionTable, TOstrakCursorCore> Functions;
  TMadeOnUse<TOstrakHandleObjects, TOstrakCursorCore> FilterHandles;
  TMadeOnUse<TOstrakObjectList, TOstrakCursorCore> Filters;  // of TOstrakFilter, owned
  bool FilterActive = false;
  std::unique_ptr<TOstrakSparseBitmap> ViewBitmap;
  std::vector<std::vector<uint8_t>> FilterKeyList;
  uint32_t FilterKeyListIndex = kNoIndexChosen;
  int32_t FilterKeyPosition = 0;
  double FilterBuildTime = 0.0;
  std::unique_ptr<TOstrakSparseBitmap> RangeBitmap;
  bool RebuildGuard = false;
  std::vector<TOstrakFieldDesc> FieldDefs;  // position p at p - 1
  uint32_t LocaleID = 0;
  const TOstrakSortTable* SortTable = nullptr;
  uint16_t FieldCount = 0;
  uint16_t RecordSize = 0;
  bool HasConstraints = false;
  bool HasDefaults = false;
  bool HasCalculatedFields = false;
  bool HasAutoInc = false;
  bool Computing = false;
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
  // Change detection.
  void CheckForChanges();
  // A page of the current index; false when the table changed (restart).
  bool GetIndexPage(uint32_t number, TPageRef& page);
  std::unique_ptr<TOstrakPage> AllocIndexPageBuffer() const;
  void SetIndexRootPage(const TIndexDescription& tree, uint32_t page);
  // Copies record `number` into `buffer` (the cursor's record size); a read
  // the table's change made fail is tried once more, and a second failure
  // raises 8962 with the buffer cleared.
  void ReadRecordInto(uint32_t number, uint8_t* buffer, uint8_t direction = kNoDirection);

  // Indexes.
  void SelectIndex(uint32_t indexNumber);
  void SetSecondaryIndexCount(uint8_t count);
  TStepResult Step(TLeafWalk& walk, TStepKind kind, bool forward);
  // Search.
  bool SeekKey(const uint8_t* key, bool nearest, bool keepCrack);
  bool FindExactKey(const uint8_t* key);
  void LoadCurrentRecord(uint8_t direction);
  void SkipRejectedRecords(uint8_t direction);
  void RebuildRangeAndFilter();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void ClearRangeKeys();
  void SetRangeActive();
  void MoveBy(int32_t count);
  void SeekSequenceNumber(int32_t n);
  void SeekPhysicalRecordNumber(int32_t n);
  void LoadPhysicalRecord(uint32_t n);
  uint32_t CountConsecutiveEntries(const TOstrakPage& page, uint32_t maximum, uint32_t position,
                                   uint8_t direction) const;
  // The table manager's call for the read lock (TableAccess's).
  bool ReadLock();
  void UpdateViewActive();
  void DiscardFilterConditionBitmaps();
  void EvaluateFilterRecords(TOstrakSparseBitmap& bitmap, TOstrakExprToken* tree, uint8_t mode,
                             const TOstrakMethodRef& callback);
  bool SelectIndexForField(uint16_t fieldNumber, bool caseInsensitive, bool anyCase);
  bool AnalyzeCondition(const TOstrakExprToken& node, TIndexCondition& condition);
  // The ranges of the current index (one that serves the condition's
  // column) holding the condition's positive record set.
  void ConditionRanges(TOstrakExprToken& node, const TIndexCondition& condition,
                       std::vector<TOstrakKeyRange>& ranges);
  uint32_t CountKeysInRange(const TOstrakKeyRange& range);
  // Runs a positioned operation: change check first, ReadUnlock last, also
  // when the body raises. Inside a scan bracket the lock stays with the scan.
  // Defined in parts/Parts.h.
  template <typename F>
  auto Bracketed(F&& body) -> decltype(body());
  const uint8_t* GetCurrentEntryKey() const;
  void CheckExclusive() const;
  void CheckWritable() const;
  void CheckNotOpen() const;
  void CommitBeforeTableChange();
  void AdoptClonedBlobs(uint8_t* record);
  // BLOBs of a remote cursor: the client's open BLOB mirrors the server's
  // (RemoteHandle); the client's record holds minus the client's handle, the
  // server's copy of a record minus the server's.
  std::vector<uint8_t> ServerRecordImage(const uint8_t* record) const;
  void WriteModifiedRemoteBlobs();
  // The open BLOB the server named in a record's field, taken into the
  // client's list with `content` (or its open count raised).
  void OpenRemoteBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                      uint32_t& size, bool noRequest);
  TOstrakBlobBuffer& AdoptRemoteBlob(const TOstrakFieldDesc& def, uint8_t* record, uint8_t mode, bool transient,
                                     uint32_t firstBlock, std::vector<uint8_t> content);
  // A u32 size and that many bytes of a reply.
  std::vector<uint8_t> ReadRemoteBlobContent();
  // The BLOB stays on the server with `size` bytes; the field says so.
  uint32_t HoldRemoteBlob(TOstrakBlobBuffer& blob, uint8_t* record, uint32_t size);
  void WriteRemoteBlobHead(uint16_t fieldNo, const std::vector<uint8_t>& image);
  uint32_t GetRemoteBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, uint8_t* buffer, uint32_t count,
                         bool useTableDefs);
  void PutRemoteBlobPiece(uint16_t fieldNo, const std::vector<uint8_t>& image, uint32_t offset, const uint8_t* bytes,
                          uint32_t count, bool useTableDefs);
  void PutRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t offset,
                     const uint8_t* bytes, uint32_t count, bool useTableDefs);
  void TruncateRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t newSize,
                          bool useTableDefs);
  // Chooses index `slot` (named `name` on the wire) on the server.
  void RemoteSetIndex(uint32_t slot, const std::string& name);
  // The index name errors show: "Primary" for the primary index's empty name.
  std::string IndexNameForErrors(const TIndexDescription& tree) const;
  void ResyncIfChanged();
  // Field definitions.
  // The table's field count, record length and definitions as the cursor
  // works with them: taken at open, and again once a repair has mended the
  // table's header.
  void TakeTableLayout();
  void BuildFieldDefs();
  void BuildFieldDefsFromTable(const std::string& databaseText);
  void BuildFieldSpans();
  void FreeFieldDefs();
  void SetFreeIndexPageHead(uint32_t page);
  void NewIndexPage(const TIndexDescription& tree, TPageRef& page);
  void FreeIndexPageToList(TOstrakPage& page);
  // False with retry clear when the index is empty, with retry set when the
  // table changed; 8965 unless the root is of a root type with entries.
  bool GetRootPageChecked(TPageRef& page, bool& retry) {
    return GetRootPageChecked(Index, page, retry);
  }
  bool GetRootPageChecked(const TIndexDescription& tree, TPageRef& page, bool& retry);
  std::unique_ptr<TOstrakRecord> AllocRecordBuffer() const;
  // The record buffers and work page go back to the table's files as spares
  // (freed when the cursor has no table).
  void KeepSpareBuffers();
  uint32_t GetRecordBlobStamp(const uint8_t* record, uint32_t fieldNo, bool tableDef) const;
  void SetRecordBlobStamp(uint8_t* record, uint32_t fieldNo, bool tableDef, uint32_t stamp) const;
  void ClearFilterKeyList();
  bool FindFilterKey(const uint8_t* key, int32_t& position) const;
  bool CurrentKeyEquals(const uint8_t* key, uint16_t length) const;
  void DeleteIndexSlot(uint32_t indexNumber, bool rebuildPrimary, bool removeDefinition);
  void UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  void RemoveViolatingRecord(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots);
  // In-page searches (positions 1-based; 8965 on an empty page).
  uint32_t SearchPageNearest(const TIndexDescription& tree, const TOstrakPage& page,
                             const uint8_t* key, bool nearest, bool& hit) const;
  uint32_t SearchPageInRange(const TIndexDescription& tree, const TOstrakPage& page,
                             const uint8_t* key, bool nearest, bool& hit) const;
  uint32_t PageFirstEntry(const TOstrakPage& page) const;
  uint32_t PageLastEntry(const TOstrakPage& page) const;
  uint32_t PageLowerBound(const TIndexDescription& tree, const TOstrakPage& page,
                          const uint8_t* key) const;
  uint32_t PageUpperBound(const TIndexDescription& tree, const TOstrakPage& page,
                          const uint8_t* key) const;
  // The eight step operations (one walker; the kind chooses the rule).
  TStepResult StepNextEntry(TLeafWalk& walk) { return Step(walk, TStepKind::Plain, true); }
  TStepResult StepPriorEntry(TLeafWalk& walk) { return Step(walk, TStepKind::Plain, false); }
  TStepResult StepNextEntryInRange(TLeafWalk& walk) { return Step(walk, TStepKind::InRange, true); }
  TStepResult StepPriorEntryInRange(TLeafWalk& walk) { return Step(walk, TStepKind::InRange, false); }
  TStepResult StepNextVisibleEntry(TLeafWalk& walk) { return Step(walk, TStepKind::Visible, true); }
  TStepResult StepPriorVisibleEntry(TLeafWalk& walk) { return Step(walk, TStepKind::Visible, false); }
  TStepResult StepNextVisibleEntryInRange(TLeafWalk& walk) {
    return Step(walk, TStepKind::VisibleInRange, true);
  }
  TStepResult StepPriorVisibleEntryInRange(TLeafWalk& walk) {
    return Step(walk, TStepKind::VisibleInRange, false);
  }
  TStepKind CurrentStepKind() const;
  // Stands on filter key list entry `position`; false (retry set) when the
  // table changed, false (retry clear) when the key is gone.
  bool SeekFilterKeyListEntry(int32_t position, bool& retry);
  void Resync();
  // True when the position already is where RepositionToCurrentRecord's seek
  // of the current record's key would stand.
  bool StandsOnCurrentRecordKey() const;
  // Ranges.
  void ComputeRangeBounds();
  void SetEmpty();
  void SetToFirstRecord();
  void SetToLastRecord();
  void RepositionToCurrentRecord();
  void RepositionPhysical();
  // Takes a neighbour entry when the landing entry lies outside the range;
  // false when the range holds no record or (retry set) the table changed.
  bool CheckRangeLanding(TLeafWalk& walk, bool& retry);
  void UpdateTableFieldDef(uint32_t position, const TOstrakFieldDesc& def);
  void ReadLockAndCheck();
  // The step several lock operations end with: save the counters, rebuild the
  // view and resynchronise when the lock found a change or the counters moved.
  void RebuildOnChange(bool changed);
  // Filters: the view, the record hooks and the rebuild entry points.
  bool HasActiveCallbackFilter() const;
  void CountFilteredRecords();
  void BuildAllFilterBitmaps();
  void BuildFilterKeyList();
  bool FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record);
  bool PhysicalRecordPasses(uint32_t recordNumber, const uint8_t* record);
  void FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record);
  void FilterDeletedRecord(uint32_t recordNumber);
  void UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RemoveFilterKey(const uint8_t* record);
  bool FilterKeyListInUse() const;
  void ClearFromViewBitmaps(uint32_t recordNumber);
  void BuildFilterBitmap(TOstrakFilter& filter);
  // The tree (or the callback) on one record; a failing record's bit is
  // cleared in `bitmap` when given.
  bool TestFilterRecord(const uint8_t* record, uint32_t recordNumber, TOstrakSparseBitmap* bitmap,
                        TOstrakExprToken* tree, const TOstrakMethodRef& callback);
  // Whether the view wants a key list; the list made to agree with that.
  bool FilterKeyListWanted() const;
  void SettleFilterKeyList();
  // The key list's position of `record` for a step in the direction given,
  // also after its entry left the list (or the list was just built).
  void StandAtFilterKey(const uint8_t* record, bool forward);
  // The table's live records (the primary index's record numbers).
  void LiveRecords(TOstrakSparseBitmap& bitmap);
  // Stands on the first record whose listed fields hold the values, through
  // a temporary filter; on failure the cursor returns to its bookmark.
  bool LocateByFilter(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                      bool caseInsensitive, uint16_t partialLength, uint8_t* result);
  void RenameTableFiles(TOstrakDatabaseManager* target, const std::string& newName);
  // The data header of the named table read from its closed data file,
  // version and signature checked.
  void ReadClosedDataHeader(uint8_t* header) const;
  // The table's definition a caller's definition stands for.
  const TOstrakFieldDesc& ResolveCallerFieldDef(const TOstrakFieldDesc& given) const;
  // The name to open: in a server session the database's confinement rule
  // for transfer files (11013 when refused), else the name as given.
  std::string CheckServerFileName(const std::string& fileName) const;
  // One BLOB chain against the pass's claim bitmap; a repair may drop the
  // reference (`firstBlock` 0).
  bool VerifyBlobChain(bool verifyOnly, uint32_t& firstBlock, uint32_t stamp, uint32_t recordNumber,
                       uint32_t recordID, bool assignBlobStamps);
  bool FieldDefChanged(const TOstrakFieldDesc& oldDef, const TOstrakFieldDesc& newDef) const;
  bool IndexDefChanged(const TOstrakIndexDesc& oldDef, const TOstrakIndexDesc& newDef,
                       const std::vector<TOstrakFieldDesc>& newFields) const;
  bool ReorderAndConditions(TOstrakExprToken* tree, bool useStatistics);
  static TOstrakExprToken* BetterCondition(TOstrakExprToken* a, TOstrakExprToken* b, bool useStatistics);
  // The node's record set from the index that serves it; false (nothing
  // built) when no index does any more.
  bool BuildConditionFromIndex(TOstrakExprToken& node, TOstrakSparseBitmap& bitmap);
  // The records both conditions take, from one walk of the index that
  // serves both; false (nothing built) when no one index does or their
  // ranges cannot be cut to one another.
  bool BuildConjunctionFromIndex(TOstrakExprToken& left, TOstrakExprToken& right, TOstrakSparseBitmap& bitmap);
  void BuildIndexRangeBitmap(const TOstrakKeyRange& range, TOstrakSparseBitmap& bitmap);
  void BuildRangeBitmap();
  // `value`: the field's stored bytes (a string's text); false when the
  // value lies below the minimum (which 1) or above the maximum (which 2).
  bool CheckFieldLimit(const std::string& limitText, uint8_t which, uint8_t fieldType,
                       const uint8_t* value) const;
  void AssignAutoIncValues(uint8_t* buffer, bool afterWrite);
  void AssignRecordID(uint8_t* buffer, bool afterWrite);
  // The four record buffers' roles in an edit.
  uint8_t* BeforeImage() const { return RecordBuffers[1]->Data.data(); }
  uint8_t* Staging() const { return RecordBuffers[2]->Data.data(); }
  uint8_t* HashScratch() const { return RecordBuffers[3]->Data.data(); }
  // Taken with the field definitions from the table's own (BuildFieldDefs),
  // for the work every appended record repeats: the fields its digest covers
  // and where its auto-increment fields lie. Valid only when every field lies
  // within the record; else the per-definition loops run (and raise).
  struct TFieldSpan {
    uint32_t Offset;
    uint16_t Size;  // PhysicalSize, without the presence byte
    uint8_t Type;
    uint8_t SubType;
  };
  std::vector<TFieldSpan> digestFields_;
  // Every digested field lies past the record's fixed part and inside the
  // table's record (DigestInPlace).
  bool digestSpansPastFixed_ = false;
  std::vector<uint32_t> autoIncOffsets_;
  bool fieldSpansValid_ = false;
  bool FieldSpansUsable() const { return fieldSpansValid_ && IsOpenNow() && FieldCount == table_->GetFieldCount(); }
  bool LocateByIndex(uint32_t indexNumber, const uint8_t* values, uint8_t* result,
                     uint16_t partialLength, bool nearest, int32_t fieldCount);
  // The prefix a field count and partial length give (cut to the key).
  uint16_t PartialKeyLength(int32_t fieldCount, uint16_t partialLength) const;
  void ClearRange();
  void RebuildAfterRecordChange(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RebuildAfterRecordDelete(uint32_t recordNumber, const uint8_t* record);
  // Sets the record of every leaf entry from `position` of page `page` up to
  // the last key not above `endKey`; false when a page could not be fetched
  // (the table changed).
  bool MarkRecordsUpToKey(uint32_t page, TOstrakSparseBitmap& bitmap, uint32_t position,
                          const uint8_t* endKey);
  // Whether the field is one of the full-text index's.
  bool IsTextIndexField(uint16_t fieldNumber) const;
  // Runs `attempt` until it completes (returns true). A restart is normal
  // after a fetch found the table changed; once the read lock is held no
  // writer gets in, so two more restarts under it raise `code`.
  template <typename F>
  void Restarting(uint16_t code, F&& attempt);

  // Alter: the values of one call, the way chosen, the two ways.
  struct TAlterParams {
    uint32_t LocaleID;
    uint16_t UserMajorVersion, UserMinorVersion;
    bool Encrypted;
    std::string Password, Description;
    uint32_t IndexPageSize, BlobBlockSize, LastAutoIncValue;
    bool NoBackup;
    std::vector<TOstrakFieldDesc> Fields;
    uint8_t IndexCount;
    std::vector<TOstrakIndexDesc> Indexes;
    TOstrakLocaleStringList StopWords;
    TOstrakCharSet SpaceChars, IncludeChars;
  };
  bool AlterNeedsRebuild(const TAlterParams& p) const;
  bool AlterChangesIndexes(const TAlterParams& p, const TOstrakCharSet& oldSpace, const TOstrakCharSet& oldInclude);
  void AlterInPlace(const TAlterParams& p);
  // The changed indexes rebuilt in place; false when `Continue` went false
  // (the index file then is as it was).
  bool AlterIndexesInPlace(const TAlterParams& p, const TOstrakCharSet& oldSpace, const TOstrakCharSet& oldInclude);
  void BuildMarkedIndexes(uint32_t marks, bool& continueOn, bool& stopAsking, std::vector<uint32_t>& violators);
  void AlterByRebuild(const TAlterParams& p);
  // The live records copied into the new table; true when 100 was reported.
  bool CopyIntoAlteredTable(TOstrakCursor& target, const TAlterParams& p, bool& continueOn, bool& stopAsking);
  // One old value into the new field; false when it cannot be carried.
  bool MapAlteredValue(const TOstrakFieldDesc& from, uint16_t fromPosition, uint8_t* record, TOstrakCursor& target,
                       uint16_t to, uint8_t* buffer);
  // Repair: the passes of an open table, and the indexes rebuilt from the
  // records (the live records indexed).
  bool RepairPass(bool verifyOnly, bool assignBlobStamps, bool forceIndexRebuild);
  uint32_t RebuildIndexesFromRecords(bool forced, bool& result);
  void CopyRecordImage(const TOstrakRecord& record, std::vector<uint8_t>& image) const;
  uint32_t RecordsToVisit() const;
  void AddIndex(TOstrakIndexDesc& definition, bool primary, bool removeDuplicates);
  // Every index 0 .. the secondary count; the record's keys there, BLOBs,
  // words and slot removed (true when BLOB blocks changed).
  uint32_t AllIndexSlots() const;
  bool RemoveRecordFromTable(uint8_t* record, uint32_t recordNumber, uint32_t indexSlots);
  uint32_t IndexSlotNamed(const std::string& name, bool trimmed) const;
  // After a remote delete of these slots (in this order).
  void ForgetRemoteIndexes(const std::vector<uint32_t>& slots);
  void ChangeIndexes(const std::function<void()>& change);
  void SwitchIndex(uint32_t indexNumber);
  void ReturnToIndex(uint32_t indexNumber);
  void SettleAfterIndexChange();
  // Filters.
  TOstrakFilter* FindFilter(uint32_t handle) const;
  // The filters' state after their bitmaps changed: recount, key list,
  // position.
  void SettleView();
  // Builds the filters' bitmaps with the rebuild guard set and the build
  // time measured.
  void BuildWithGuard(TOstrakFilter* filter);
  // Lets writers in between steps of a long build: the table's read lock is
  // dropped (not in strict mode, nor inside another operation's bracket);
  // the next fetch takes it again.
  void YieldReadLock();
  // Whether YieldReadLock gives the lock up here.
  bool YieldReleasesReadLock() const;
  // A tree's text form parsed, verified, normalised and rewritten.
  TOstrakExprToken* PrepareFilterTree(const std::string& text, bool caseInsensitive, bool noPartialCompare);
  uint8_t RateCondition(TOstrakExprToken* node, bool useStatistics);
  uint8_t RateIndexCondition(TOstrakExprToken& node, bool useStatistics);
  bool ReorderNode(TOstrakExprToken* node, bool useStatistics);
  TOstrakExprToken* BestInAndChain(TOstrakExprToken* node, TOstrakExprToken* parent, bool useStatistics);
  bool AnalyzeTextSearch(const TOstrakExprToken& node, TIndexCondition& condition);
  // The search words of a TEXTSEARCH condition the index answers (a word,
  // or a prefix when true); false when the index cannot answer it.
  bool TextSearchTerms(const TIndexCondition& condition, std::vector<std::pair<std::string, bool>>& terms);
  bool BuildTextSearchFromIndex(const TIndexCondition& condition, TOstrakSparseBitmap& bitmap);
  // Lets writers in, then runs `body`, which switches the index, and
  // returns to index `saved` (also on failure).
  void OnTemporaryIndex(uint8_t saved, const std::function<void()>& body);
  // The live records `bitmap` does not hold.
  void KeepLiveComplement(TOstrakSparseBitmap& bitmap);
  // Definitions: the key size of an index's fields (RecordID and RecordHash
  // counted when `systemFields`), raising the definition errors when
  // `raise`; `count` the key fields up to the first 0.
  uint16_t IndexKeySize(const std::vector<TOstrakFieldDesc>& fields, TOstrakIndexDesc& index, bool systemFields,
                        bool raise, uint32_t& count);
  void CompleteDefaultPrimary(TOstrakIndexDesc& primary);
  // Calculated fields: offsets after the table's record (the record size
  // they give), the record buffers sized for them, a value stored.
  uint16_t LayOutCalculatedFields(std::vector<TOstrakFieldDesc>& definitions) const;
  void ApplyRecordSize(uint16_t recordSize);
  void StoreComputedValue(const TOstrakFieldDesc& def, uint8_t* record, TOstrakExprToken& result);
  std::string OriginDatabaseText() const;
  void CompleteFieldOrigin(TOstrakFieldDesc& def, const std::string& databaseText) const;
  std::vector<TOstrakExprToken*> calculatedTrees_;  // beside FieldDefs, not owned
  bool KeyAboveLower(const TOstrakKeyBound& bound, const uint8_t* key) const;
  bool KeyBelowUpper(const TOstrakKeyBound& bound, const uint8_t* key) const;
  // The first (last) entry inside the bound; found false when none.
  bool RangeLowerEdge(const TOstrakKeyBound& bound, TLeafWalk& walk, bool& found, bool& retry);
  bool RangeUpperEdge(const TOstrakKeyBound& bound, TLeafWalk& walk, bool& found, bool& retry);
  bool MarkRangeAttempt(const TOstrakKeyRange& range, TOstrakSparseBitmap& bitmap);
  // Calls `take` with each record number of the range's entries and the
  // entry's key, in key order; false when the walk must restart (the table
  // changed).
  bool WalkRangeAttempt(const TOstrakKeyRange& range, const std::function<void(uint32_t, const uint8_t*)>& take);
  // The same walk a leaf at a time: `run` gets each leaf with the first and
  // last of its entries inside the range.
  bool WalkRangeRuns(const TOstrakKeyRange& range,
                     const std::function<void(const TOstrakPage&, uint32_t, uint32_t)>& run);
  // Walks every range, calling `take` per record; when the table changed
  // under a walk, all start again after `restart`.
  void WalkRanges(const std::vector<TOstrakKeyRange>& ranges, const std::function<void()>& restart,
                  const std::function<void(uint32_t, const uint8_t*)>& take);
  // The ranges' records marked in `bitmap`, sized to the table.
  void MarkRanges(const std::vector<TOstrakKeyRange>& ranges, TOstrakSparseBitmap& bitmap);
  // The first field's key of a value (null: `value` nullptr) as the index
  // stores it.
  std::vector<uint8_t> FirstFieldKey(const void* value) const;
  // The same into `key` (the first step's length, zeroed).
  void WriteFirstFieldKey(const void* value, uint8_t* key) const;
  // A condition seek's key of its constant (SeekConditionRecords), and
  // whether what was kept under a stamp (a seek's records, key rows) may be
  // given without an operation bracket.
  bool WriteSeekKey(TOstrakConditionSeek& seek);
  bool KeptWithoutBracket(const TTreeStamp& stamp) const;
  void KeepEveryKey(TOstrakConditionSeek& seek);
  // The live records; computed once while a TLiveSetScope lives (a build),
  // else every time.
  const TOstrakSparseBitmap& LiveSet();
  class TLiveSetScope {
   public:
    explicit TLiveSetScope(TOstrakCursorCore& cursor) : cursor_(cursor) { ++cursor_.liveSetUsers_; }
    ~TLiveSetScope() {
      if (--cursor_.liveSetUsers_ == 0) cursor_.liveSet_.reset();
    }
    TLiveSetScope(const TLiveSetScope&) = delete;
    TLiveSetScope& operator=(const TLiveSetScope&) = delete;

   private:
    TOstrakCursorCore& cursor_;
  };
  std::unique_ptr<TOstrakSparseBitmap> liveSet_;
  int liveSetUsers_ = 0;
  // While a TWalkKeysScope lives (a view's build and its key list), the
  // index walks on the cursor's own index keep the keys they pass, by
  // record, up to the most a key list holds; the key list takes those
  // instead of reading the records. A walk that restarts drops them all.
  struct TWalkKeys {
    int Users = 0;
    uint8_t IndexNumber = kNoIndexChosen;
    size_t Limit = 0;
    std::vector<uint32_t> Records;
    std::vector<uint8_t> Bytes;  // Records.size() keys of the index's key size
  } walkKeys_;
  class TWalkKeysScope {
   public:
    explicit TWalkKeysScope(TOstrakCursorCore& cursor) : cursor_(cursor) {
      if (cursor_.walkKeys_.Users++ == 0) cursor_.StartWalkKeys();
    }
    ~TWalkKeysScope() {
      if (--cursor_.walkKeys_.Users == 0) cursor_.DropWalkKeys();
    }
    TWalkKeysScope(const TWalkKeysScope&) = delete;
    TWalkKeysScope& operator=(const TWalkKeysScope&) = delete;

   private:
    TOstrakCursorCore& cursor_;
  };
  void StartWalkKeys();
  void DropWalkKeys();
  // The record evaluation running (its bitmap and record) for the
  // read-ahead it asks the cache for.
  const TOstrakSparseBitmap* evaluationRun_ = nullptr;
  uint32_t evaluationRecord_ = 0;
  // The records it evaluates before it next gives the read lock up (0: it
  // keeps the lock): a run read past them would be read again after the
  // yield, as another writer may have committed meanwhile.
  uint32_t evaluationLeft_ = 0;
  // Records loaded one step after another in index order since the last
  // seek (stepped_: the position moved by one since the last load); the run
  // an index-order read asks for grows with it.
  uint32_t walkSteps_ = 0;
  bool stepped_ = false;
  // Records this open has read through the cache in an index walk that
  // would copy them (ReadRecordInto): the first few stay cached, so a short
  // walk repeated by the next statement finds them while the table is
  // unchanged.
  uint32_t cachedWalkReads_ = 0;
  // The key a record is checked against the range with, kept so that a
  // scan's record checks allocate nothing.
  std::vector<uint8_t> rangeCheckKey_;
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
  // DataFitsCache's answer for the one record read under way in
  // ReadRecordInto (-1: none under way), which the data file's call back
  // into the cursor for the read's run (GetReadAheadRun) takes instead of
  // asking again; never kept past the read.
  int8_t readFits_ = -1;
  // A walk of a query's own result table (created for the statement, open
  // exclusively, deleted when done) whose index entries name consecutive
  // records around the current one: its records lie in the order it reads
  // them, so a copying read's run serves the next ones.
  bool ResultWalkFollowsFile() const;
  void BlockRun(int32_t span, int32_t& below, int32_t& above) const;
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
  // Tests switch this on: every one-record upkeep is compared with a full
  // recount and a difference raises.
  bool checkViewUpkeep_ = false;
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
  bool LastVisibleUsable() const;
  void RememberLastVisible(const TOstrakPage& page, uint32_t entry);
  // After the hooks changed one record's view bit: `oldRecord` was visible
  // (`wasVisible`) and `newRecord` is visible now (nullptr: it is not).
  void KeepLastVisible(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord);
  bool LandOnRemembered(TLeafWalk& walk, const std::vector<uint8_t>& remembered, bool& known, bool eof,
                        bool& retry);
  bool LandOnLastVisible(TLeafWalk& walk, bool& retry);
  void CheckLastVisible();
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
  bool HiddenRunUsable() const;
  void RememberHiddenRun(const uint8_t* low, const TOstrakPage& page, uint32_t entry);
  void KeepHiddenRun(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord);
  // The visible entry at or after `key` through the run; false with retry
  // clear when the walk is to be taken as before.
  bool LandThroughHiddenRun(TLeafWalk& walk, const uint8_t* key, bool& retry);
  bool LandOnHiddenRunEnd(TLeafWalk& walk, bool& retry);
  void CheckHiddenRun();

  // Record edit: one change unit of the table per change; a rollback puts
  // the table's headers and cached units back, the BLOBs' posting state, and
  // (with resync) the view.
  // What a failed post puts back of a BLOB it wrote.
  struct TBlobState {
    int32_t Handle = 0;
    const TOstrakBlobBuffer* Blob = nullptr;
    uint8_t Modified = 0;
    uint32_t Stamp = 0;
    uint32_t FirstBlock = 0;
    std::vector<uint8_t> SavedContent;
  };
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
    std::vector<TBlobState> states_;
  };
  void RequireOpen() const;
  void FireTrigger(uint8_t kind, int32_t recordNumber, void* first, void* second);
  // The table's write lock for an edit (inside a transaction only the change
  // test); whether WriteUnlock must follow.
  bool LockForEdit();
  // The retry loop of a record change and its error handler. `pass` is
  // called in place: a std::function around an edit's lambda cost a heap
  // block per record.
  template <typename Pass>
  void RunRecordChange(uint8_t errorKind, uint8_t* buffer, Pass&& pass);
  // After a failed pass: whether to run it again (false: the error goes on).
  bool RetryRecordChange(uint8_t errorKind, uint8_t* buffer, const std::exception& error);
  void CheckUniqueKeys(const uint8_t* record, const uint8_t* oldRecord, bool primaryChecked);
  void TakeStoredBlobReferences(uint8_t* staging, const uint8_t* stored,
                                const std::vector<TOstrakBlobBuffer*>& posted);
  void AppendWrite(uint8_t* buffer, uint32_t slot, bool computeHash, bool skipUniqueCheck,
                   bool keepAutoInc, bool keepNextFree, bool unitHeld = false);
  bool HeldAppendPossible() const;
  // Keeps the key of a held append for PlaceHeldKeys; false where it must go
  // in now (see AppendHeldRecord).
  bool HoldAppendedKey(const TIndexDescription& tree, const uint8_t* key, uint32_t slot,
                       bool uniqueChecked);
  void PlaceHeldKeys();
  void ModifyWrite(uint8_t* buffer, uint32_t number, bool skipUniqueCheck);
  // One slot of a block read: the next record in the direction copied with
  // its bookmark; false at the end (slot and bookmark cleared).
  bool ReadBlockSlot(bool forward, uint8_t* record, uint8_t* bookmark, uint16_t bookmarkSize);
  // The end of a modify or delete: the record and write locks it holds and
  // the before image's BLOB handles let go, the before image cleared; after
  // a failure (`failed`) no step raises.
  void EndRecordEdit(uint8_t* before, uint32_t number, bool recordLocked, bool writeLocked, bool failed);
  // The record's hash computed and stored in it.
  void StampRecordHash(uint8_t* record);
  void DeleteWrite(uint32_t number);
  // The physical number of the current record (its bytes 1-4, else the
  // position's).
  uint32_t CurrentRecordNumber() const;

  // Search.
  bool CurrentEntryEquals(const uint8_t* key, uint16_t length) const;
  // The seek of Find and LocateByIndex: a partial search (the first fields,
  // a prefix, a non-unique index) fills the key's rest with the lowest
  // values and compares `length` bytes; else an exact (or nearest) seek.
  bool SeekForFind(uint8_t* key, int32_t fieldCount, bool nearest, uint16_t partialLength, uint16_t& length);
  // The current record loaded and the view's rejects skipped forward; at the
  // end, the last record of the view.
  void LandOnViewRecord();
  // Range bounds from a key or record (missing: the all-zero key).
  void BuildRangeBound(bool isKey, const uint8_t* source, int32_t fieldCount, bool highest, uint8_t* key) const;
  // Record reads.
  uint16_t CopyCurrentInto(uint8_t* buffer, uint16_t endStatus);
  void FillFromPacked(const uint8_t* packed, size_t packedSize, const TOstrakFieldTransfer* transfer,
                      uint8_t* record);
  void FreeBlobsOfRecord(uint8_t* record);


  // Position writes.
  void StandOn(TLeafWalk& walk, bool bof, bool eof);
  void ClearPosition();
  bool ViewEmpty() const { return GetRecordCount() == 0; }
  // GetRecordCount of a cursor that is not remote.
  uint32_t LocalRecordCount() const;
  bool ViewVisible(uint32_t recordNumber) const;
  bool EntryVisible(const TOstrakPage& page, uint32_t entry) const;
  bool EntryAboveRangeEnd(const TOstrakPage& page, uint32_t entry) const;
  bool EntryBelowRangeStart(const TOstrakPage& page, uint32_t entry) const;
  // Page fetches.
  // A page of `tree` (without a handle: of the current index).
  bool FetchPage(uint32_t number, TPageRef& page) { return FetchPage(Index, number, page); }
  bool FetchPage(const TIndexDescription& tree, uint32_t number, TPageRef& page);
  bool FetchChild(uint32_t number, TPageRef& page) { return FetchChild(Index, number, page); }
  bool FetchChild(const TIndexDescription& tree, uint32_t number, TPageRef& page);
  void FetchForUpdate(const TIndexDescription& tree, uint32_t number, TPageRef& page, bool child);
  // The free-list head (a page with no entries) or a new page, unlinked.
  void TakeIndexPage(uint8_t slot, TPageRef& page);
  bool IsOpenNow() const { return open_ && table_ != nullptr; }
  // Descents: each chooses an entry per page and sums the keys before it.
  enum class TDescent { First, Last, Nearest, NearestInRange, Exact, LowerBound, UpperBound };
  // Of `tree`; without a handle: of the current index.
  bool Descend(TDescent how, const uint8_t* key, uint16_t length, bool nearest, TLeafWalk& walk,
               bool& hit, bool& retry) {
    return Descend(Index, how, key, length, nearest, walk, hit, retry);
  }
  bool Descend(const TIndexDescription& tree, TDescent how, const uint8_t* key, uint16_t length,
               bool nearest, TLeafWalk& walk, bool& hit, bool& retry);
  uint32_t ChooseEntry(const TIndexDescription& tree, TDescent how, const TOstrakPage& page,
                       const uint8_t* key, uint16_t length, bool nearest, bool& hit) const;
  bool SeekKeyAttempt(const uint8_t* key, bool nearest, bool& found);
  bool LandNearest(TLeafWalk& walk, const uint8_t* key, bool nearest, bool hit, bool& found,
                   bool& retry);
  void SetToEdgeRecord(bool first);
  bool SetToEdgeIndexed(bool first, bool& retry);
  // Stands on the filter key list entry `position` names, rebuilding the
  // list while the table changes under the seek; false when the list went
  // out of use (the index serves instead). A key gone empties the view.
  bool StandOnListEntry(const std::function<int32_t()>& position);
  // Stands on the view's record at `position`, else the next one after it,
  // else the last one before it, else the view is empty.
  void StandNearPhysical(int32_t position);
  // Walks after a change (CursorWalks.cpp): the one rule every step of a
  // walk follows once its position may be older than the table.
  struct TWalkAnchor {
    bool Known = false;
    uint8_t Index = kNoIndexChosen;
    std::vector<uint8_t> Key;  // index order: the record's key in Index
    uint32_t Record = 0;       // physical order: its number
  };
  // Set when the walk's record turned out gone: the cursor stands on a
  // stand-in and the next step goes on from here (cleared by every new
  // position).
  TWalkAnchor resume_;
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
  bool RangeBoundsAttempt();
  // One bound of the range; the end's starts from the leaf the start's walk
  // stands on when the end key lies inside it.
  bool RangeBound(bool start, TLeafWalk& walk, uint32_t& bound, bool& retry);
  // Stands the walk on the range's first (last) entry where the bound's
  // descent found it, when that still holds (see rangeEdges_); false when a
  // descent must find it (retry: the fetch found another writer's commit).
  bool LandOnKeptRangeEdge(bool first, TLeafWalk& walk, bool& retry);
  void KeepCrack(bool wasBof, bool wasEof);
  bool MaySkipCopy(uint32_t pageNumber) const;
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
  const TOstrakFieldDesc* BuiltInField(uint32_t number) const;
  [[noreturn]] void RaiseOutOfRange(const std::string& what) const;
  // Fields.
  // The parts the cursor is built from (parts/Parts.h).
  std::unique_ptr<TOstrakCursorParts> parts_;
  TOstrakDatabaseManager* database_;
  TOstrakTableManager* table_ = nullptr;
  std::string tableName_;
  std::string displayName_;
  bool open_ = false;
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
  // The entries of the held leaf's copy that lie inside the range: First ..
  // Last (none when First > Last), found for that copy (its page, and its
  // stamp: the copy's own) by comparing its entries with the bounds once, by
  // halves. The leaf's keys are in order, so a step inside them and the
  // record read there need no comparison with either bound. Forgotten with
  // the range's keys.
  struct TRangeSpan {
    uint32_t Page = 0;
    uint32_t First = 0;
    uint32_t Last = 0;
    TTreeStamp Stamp;
  };
  TRangeSpan inRange_{};
  // The span of the held copy (WorkPage->Number > 0), worked out when not
  // known; only while the copy's stamp holds (the caller knows it does).
  const TRangeSpan& HeldRangeSpan();
  // The current entry lies in the span known for the held copy.
  bool HeldEntryInRange() const;
  // Keys of held appends not placed yet (AppendHeldRecord), back to back,
  // and their record numbers.
  std::vector<uint8_t> heldKeys_;
  std::vector<uint32_t> heldSlots_;
  // The stamp of the tree WorkPage was copied from, noted with the copy.
  TTreeStamp workStamp_;
  // A leaf the cursor last stood on or a range walk passed, one entry of it
  // and that entry's place in the index (its sequence), as of the stamp of
  // its tree. While the stamp holds the leaf is as it was then, so any entry
  // of it has the sequence Sequence - Entry + its number: a key the leaf
  // holds exactly (full keys are unique) is where a descent for it ends.
  struct TKnownLeaf {
    uint32_t Page = 0;
    uint32_t Entry = 0;
    uint32_t Sequence = 0;
    TTreeStamp Stamp;
  } knownLeaf_;
  // Fixed for the cursor's life: a kept index description need not check
  // these again (IndexSet.h).
  const TOstrakFieldDesc recordIdDef_;
  const TOstrakFieldDesc recordHashDef_;
};

inline TOstrakCursorCore& CoreOf(TOstrakCursor& cursor) { return *cursor.core_; }
inline const TOstrakCursorCore& CoreOf(const TOstrakCursor& cursor) { return *cursor.core_; }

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
    // The table changed: the next attempt works from fresh bounds.
    if (!RebuildGuard) RebuildViewForChange(true);
  }
}

}  // namespace ostrak
