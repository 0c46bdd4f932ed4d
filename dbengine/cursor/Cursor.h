// TOstrakCursor: the engine's cursor over one table of one database. Every
// other engine part reaches table data through it: open and close, keys and
// the index B-trees, navigation by index or in physical order, ranges, record
// numbers, field values and bookmarks, the table's read and write locks.
//
// The class is split over Cursor*.cpp by area; this header is the one place
// that says what the cursor keeps and which rules hold:
// - Position: in index order a copy of the current leaf page (WorkPage), the
//   1-based CurrentEntry in it and the SequenceNumber (the entry's 1-based
//   place in the whole index); in physical order PhysicalRecordNumber. Bof and
//   Eof both set mean an empty view (position cleared). An operation computes
//   its new position locally and writes it only when it completes.
// - The cache may drop every cached buffer while it fetches one (the read
//   lock found another process's change), freeing the pages in use. Reads
//   therefore hold at most one cache page across a fetch and keep what they
//   need of it (a key, a number) in their own buffers; a fetch that reports
//   the change restarts the operation. Index maintenance holds several pages,
//   so it first makes sure the table cannot change under it (exclusive, or a
//   table lock held); a failed fetch there is a damaged table.
// - Pages from the file steer every walk: a descent accepts below the root
//   only pages of type 1 or 2 with entries and the current index's key size,
//   at most 64 levels; a step to the next (prior) leaf needs a leaf with
//   entries whose first key sorts after (last key before) the key it left;
//   every breach raises 8965 before anything is written.
// - Every positioned operation opens an operation bracket with its change
//   check and closes it with ReadUnlock, also on failure (Bracketed). The
//   table manager counts the brackets of all its cursors and drops the read
//   lock only when the last one closes. Exclusive and files-read-only cursors
//   take no lock and make no change check.
// - Keys are compared only by CompareKeys, prepared per index by
//   LoadIndexDescription: one step per key field, one memcmp for locale 0
//   without descending fields. Texts inside keys are measured within their
//   field, never with strlen.
// - Callbacks arrive as TOstrakMethodRef (code, data); each is called through
//   its plain function type below, data first; a null code is never called.
// - Remote sessions: every call site of a request raises 11276 with the
//   server's address through RaiseRemoteRequest and keeps nothing.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/IndexPage.h"
#include "dbengine/storage/TableFileOwner.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/storage/TableManager.h"
#include "dbengine/util/Bitmaps.h"
#include "dbengine/util/EngineLocales.h"
#include "dbengine/util/LocaleStringList.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakFilter;
class TOstrakExprParser;
class TOstrakExprVerifier;
class TOstrakExprToken;
class TOstrakEngineFunctionTable;
class TOstrakSessionManager;

// The plain function types of the cursor's callbacks (the code word of a
// TOstrakMethodRef); the data word comes first.
using TOstrakSteppedProgressProc = void (*)(void* data, const std::string& step, uint16_t percent);
using TOstrakLogProc = void (*)(void* data, const std::string& message);
using TOstrakProgressProc = void (*)(void* data, uint16_t percent);
using TOstrakDataLostProc = void (*)(void* data, uint8_t cause, const std::string& context,
                                     bool& continueOn, bool& stopAsking);
// A callback filter: true keeps the record.
using TOstrakFilterProc = bool (*)(void* data, TOstrakCursor* cursor, uint16_t recordSize,
                                   const uint8_t* record, uint32_t recordNumber);

// TDataLossCause.
inline constexpr uint8_t dlUnknown = 0;
inline constexpr uint8_t dlKeyViolation = 1;
inline constexpr uint8_t dlValidityCheckFail = 2;
inline constexpr uint8_t dlFieldDeletion = 3;
inline constexpr uint8_t dlFieldConversion = 4;

// Load and skip directions.
inline constexpr uint8_t kNoDirection = 0;
inline constexpr uint8_t kForward = 1;
inline constexpr uint8_t kBackward = 2;

inline constexpr uint32_t kMaxPathDepth = 64;
inline constexpr uint32_t kMaxFilters = 64;
inline constexpr uint32_t kMaxOpenBlobs = 256;
inline constexpr uint32_t kRemoteHeaderSize = 27;

class TOstrakCursor : public TOstrakDatabaseCursor,
                      public TOstrakBufferCursor,
                      public TOstrakKeyComparer {
 public:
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

  // The current index as the cursor compares and walks it (copied from the
  // index definition when the index is selected).
  struct TKeyStep {
    uint16_t Offset = 0;  // of the null-flag byte
    uint16_t Length = 0;  // flag byte + field key size
    bool Descending = false;
    bool LocaleText = false;
  };
  struct TIndexDescription {
    std::string Name;
    uint8_t Number = kNoIndexChosen;
    uint16_t KeySize = 0;
    uint8_t FieldCount = 0;
    std::array<uint16_t, kMaxKeyFields> FieldNumbers{};
    uint8_t Compression = 0;
    uint8_t DescendingOption = 0;
    uint8_t Unique = 0;
    uint8_t CaseInsensitive = 0;
    std::vector<TOstrakFieldDesc> FieldDefs;  // the key fields' table definitions
    std::array<uint8_t, kMaxKeyFields> DescendingFlags{};
    uint8_t NoKeyStats = 0;
    std::vector<TKeyStep> Steps;
    bool PlainBytes = false;  // locale 0 and no descending field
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

  // Figures for tests and benchmarks.
  struct TCursorStats {
    uint64_t ViewRebuilds = 0;
    uint64_t Restarts = 0;
    uint64_t FlushCalls = 0;
    uint64_t LeafCopies = 0;
  };

  // Life cycle.
  TOstrakCursor(TOstrakDatabaseManager* database, bool attached);
  // A new cursor registered with its database, which frees it when it closes.
  static TOstrakCursor* Create(TOstrakDatabaseManager* database, bool attached);
  ~TOstrakCursor() override;
  TOstrakCursor(const TOstrakCursor&) = delete;
  TOstrakCursor& operator=(const TOstrakCursor&) = delete;
  void Cleanup() override;
  void SetTableName(const std::string& name);
  void SetDisplayName(const std::string& name);
  std::string GetDisplayName() const;
  const std::string& GetTableName() const { return tableName_; }
  void Open(bool replyReceived = false, TOstrakTableManager* givenTable = nullptr);
  void Close(bool discard = true);
  bool IsOpen() const { return open_; }

  // Mode and guards.
  bool IsRemote() const;
  bool IsPhysicalOrder() const { return Index.Number == kPhysicalOrder; }
  void CheckExclusive() const;
  void CheckWritable() const;
  void CheckNotOpen() const;
  void CommitBeforeTableChange();
  std::string GetDatabaseName() const;
  TOstrakDatabaseManager* Database() const { return database_; }
  TOstrakTableManager* Table() const { return table_; }
  TOstrakSessionManager* Session() const;
  TOstrakEngineManager& Engine() const;

  // Errors (general routine, 5.126, and the display-name rule).
  void RaiseError(uint16_t code, const std::string& message) const;
  [[noreturn]] void RaiseNamedByTable(uint16_t code, const std::string& message = {},
                                      const std::string& field = {}) const;
  [[noreturn]] void RaiseNamedByDisplay(uint16_t code, const std::string& field = {},
                                        const std::string& index = {},
                                        const std::string& message = {}) const;
  // Every remote request's call site until the remote client exists.
  [[noreturn]] void RaiseRemoteRequest(uint16_t requestCode) const;
  // The index name errors show: "Primary" for the primary index's empty name.
  std::string IndexNameForErrors() const;

  // Change detection.
  void SaveChangeCounts();
  bool HasTableChanged() const;
  void ResyncIfChanged();
  void CheckForChanges();
  void ResetView();
  void Refresh();

  // Field definitions.
  void BuildFieldDefs();
  void FreeFieldDefs();

  // Callbacks.
  void SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                    const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost) override;
  void SetFilterCallbacks(const TOstrakMethodRef& filter) override;
  uint32_t GetRemoteHandle() const override { return RemoteHandle; }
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
  void SetFreeIndexPageHead(uint32_t page);
  void NewIndexPage(TPageRef& page);
  void NewTextDataPage(TPageRef& page);
  void FreeIndexPageToList(TOstrakPage& page);
  uint32_t GetIndexRootPage() const;
  void SetIndexRootPage(uint32_t page);
  uint32_t GetTextDataRootPage() const;
  void SetTextDataRootPage(uint32_t page);
  // False with retry clear when the index is empty, with retry set when the
  // table changed; 8965 unless the root is of a root type with entries.
  bool GetRootPageChecked(TPageRef& page, bool& retry);
  bool GetTextDataRootPageChecked(TPageRef& page);
  // A page of the current index; false when the table changed (restart).
  bool GetIndexPage(uint32_t number, TPageRef& page);
  bool GetTextDataPage(uint32_t number, TPageRef& page);
  std::unique_ptr<TOstrakPage> AllocIndexPageBuffer() const;
  std::unique_ptr<TOstrakRecord> AllocRecordBuffer() const;
  uint32_t GetLastRecordID() const;
  void SetLastRecordID(uint32_t id);
  uint32_t NextRecordID();
  uint32_t GetLastAutoIncValue() const;
  void SetLastAutoIncValue(uint32_t value);
  static uint8_t GetRecordStatus(const uint8_t* record) { return record[0]; }
  static void SetRecordStatus(uint8_t* record, uint8_t status) { record[0] = status; }
  static uint32_t GetRecordPhysicalNo(const uint8_t* record) { return GetLE32(record + 1); }
  static void SetRecordPhysicalNo(uint8_t* record, uint32_t n) { SetLE32(record + 1, n); }
  static uint32_t GetRecordID(const uint8_t* record) { return GetLE32(record + 5); }
  static void SetRecordID(uint8_t* record, uint32_t id) { SetLE32(record + 5, id); }
  static void GetRecordHash(const uint8_t* record, uint8_t* hash);
  static void SetRecordHash(uint8_t* record, const uint8_t* hash);
  uint32_t NextBlobID();
  uint32_t GetRecordBlobStamp(const uint8_t* record, uint32_t fieldNo, bool tableDef) const;
  void SetRecordBlobStamp(uint8_t* record, uint32_t fieldNo, bool tableDef, uint32_t stamp) const;
  uint32_t GetNextFreeRecord() const;
  void SetFreeRecordHead(uint32_t record);
  // The free-list head (or a new record) made live: its number in bytes 1-4.
  bool TakeFreeRecord(TOstrakRecord*& record);
  void MarkRecordDeleted(TOstrakRecord& record);
  // The cache's buffer of a record; false when the table changed. With
  // `ownNumber` a live record gets its number in bytes 1-4 (not for a source
  // copy).
  bool GetRecordBuffer(uint32_t number, TOstrakRecord*& record, bool ownNumber,
                       uint8_t direction = kNoDirection);
  // Copies record `number` into `buffer` (the cursor's record size); a read
  // the table's change made fail is tried once more, and a second failure
  // raises 8962 with the buffer cleared.
  void ReadRecordInto(uint32_t number, uint8_t* buffer, uint8_t direction = kNoDirection);
  void ReleaseRecordBuffer(TOstrakRecord* record);
  uint32_t GetNextFreeBlobBlock() const;
  void SetFreeBlobBlockHead(uint32_t block);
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
  void ClearFilterKeyList();
  bool FindFilterKey(const uint8_t* key, int32_t& position) const;

  // Keys (index keys, comparisons, bookmarks).
  void BuildKeyFromRecord(const uint8_t* record, uint8_t* key) const;
  int CompareKeys(const void* keyA, const void* keyB, uint16_t length) const override;
  uint16_t KeySize() const override { return Index.KeySize; }
  bool CurrentKeyEquals(const uint8_t* key, uint16_t length) const;
  bool IsUniqueIndex(uint32_t indexNumber) const;
  const uint8_t* GetCurrentEntryKey() const;
  uint16_t GetBookmarkSize() const { return IsPhysicalOrder() ? 4 : Index.KeySize; }
  void FillKeyLowest(uint8_t* key, uint16_t length) const { FillKey(key, length, false); }
  void FillKeyHighest(uint8_t* key, uint16_t length) const { FillKey(key, length, true); }
  void FillKey(uint8_t* key, uint16_t length, bool highest) const;
  // Bytes of the first `fieldCount` key fields (all of them for 0 or more).
  uint16_t KeyPrefixLength(uint32_t fieldCount) const;

  // Indexes.
  void SelectIndex(uint32_t indexNumber);
  void LoadIndexDescription();
  void RebuildPrimaryIndex();
  void RebuildPrimaryIndexAtOpen();
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const;

  // B-tree maintenance and verification.
  void InsertKey(const uint8_t* key, uint32_t recordNumber);
  void DeleteKey(const uint8_t* key);
  void ReplaceKey(const uint8_t* oldKey, const uint8_t* newKey, uint32_t recordNumber);
  bool KeyExists(const uint8_t* key);
  bool IsDuplicateKey(const uint8_t* key) { return KeyExists(key); }
  [[noreturn]] void RaiseKeyViolation() const;
  bool VerifyIndexSubtree(uint32_t pageNumber, const uint8_t* firstKey, uint32_t expectedCount);
  bool VerifyKeyPath(const uint8_t* key, uint32_t recordNumber);

  // In-page searches (positions 1-based; 8965 on an empty page).
  uint32_t SearchPage(const TOstrakPage& page, const uint8_t* key, uint16_t length, bool& hit) const;
  uint32_t SearchPageNearest(const TOstrakPage& page, const uint8_t* key, bool nearest,
                             bool& hit) const;
  uint32_t SearchPageInRange(const TOstrakPage& page, const uint8_t* key, bool nearest,
                             bool& hit) const;
  uint32_t PageFirstEntry(const TOstrakPage& page) const;
  uint32_t PageLastEntry(const TOstrakPage& page) const;
  uint32_t PageLowerBound(const TOstrakPage& page, const uint8_t* key) const;
  uint32_t PageUpperBound(const TOstrakPage& page, const uint8_t* key) const;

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
  TStepResult Step(TLeafWalk& walk, TStepKind kind, bool forward);
  TStepKind CurrentStepKind() const;

  // Search.
  bool SeekKey(const uint8_t* key, bool nearest, bool keepCrack);
  bool FindExactKey(const uint8_t* key);
  // Stands on filter key list entry `position`; false (retry set) when the
  // table changed, false (retry clear) when the key is gone.
  bool SeekFilterKeyListEntry(int32_t position, bool& retry);
  void LoadCurrentRecord(uint8_t direction);
  void SkipRejectedRecords(uint8_t direction);
  void Resync();

  // Ranges.
  void ComputeRangeBounds();
  void RebuildRangeAndFilter();
  void SetRangeStartKey(const uint8_t* key);
  void SetRangeEndKey(const uint8_t* key);
  void SetRangeActive();

  // Navigation.
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t recNo);
  void SetEmpty();
  void SetToFirstRecord();
  void SetToLastRecord();
  void MoveBy(int32_t count);
  void RepositionToCurrentRecord();
  void RepositionPhysical();
  // Takes a neighbour entry when the landing entry lies outside the range;
  // false when the range holds no record or (retry set) the table changed.
  bool CheckRangeLanding(TLeafWalk& walk, bool& retry);
  int32_t GetReadAheadCount(int32_t limit, int32_t direction) override;
  int32_t GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const;
  uint32_t GetBlobReadAheadCount(uint32_t limit) const override;
  uint32_t GetBlobBlockCount(uint32_t size, uint32_t offset) const;

  // Record numbers and counts.
  uint32_t GetRecNo() const;
  uint32_t GetPhysicalRecNo() const;
  uint32_t GetRecordCount() const;
  uint32_t GetTableRecordCount() const;
  void SetTableRecordCount(uint32_t n);
  void IncTableRecordCount();
  void DecTableRecordCount();
  bool InTransaction() const;
  void SeekSequenceNumber(int32_t n);
  void SeekPhysicalRecordNumber(int32_t n);
  void LoadPhysicalRecord(uint32_t n);
  uint32_t CountConsecutiveEntries(const TOstrakPage& page, uint32_t maximum, uint32_t position,
                                   uint8_t direction) const;

  // Field values and definitions.
  uint16_t GetPhysicalRecordSize() const;
  uint16_t GetFieldCount() const { return FieldCount; }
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
  void UpdateTableFieldDef(uint32_t position, const TOstrakFieldDesc& def);
  void DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs);

  // Bookmarks.
  void GetBookmark(uint8_t* bookmark) const;
  void ClearBookmark(uint8_t* bookmark) const;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  bool SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck);
  void SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof);

  // Table locks and flushing (the cursor's side).
  bool ReadLock() override;
  void ReadUnlock();
  void ReadLockAndCheck();
  void WriteLock();
  void WriteUnlock();
  void FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                    bool blobChanged);
  // The step several lock operations end with: save the counters, rebuild the
  // view and resynchronise when the lock found a change or the counters moved.
  void RebuildOnChange(bool changed);

  // Filters: the fields of 5.160 and the entry points filters complete.
  bool HasActiveCallbackFilter() const;
  void UpdateViewActive();
  void CountFilteredRecords();
  void DiscardFilterConditionBitmaps();
  void BuildAllFilterBitmaps();
  void BuildFilterKeyList();
  bool FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record);
  void FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record);
  void FilterDeletedRecord(uint32_t recordNumber);
  void UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord, const uint8_t* oldRecord);
  void RemoveFilterKey(const uint8_t* record);
  void DropFilter(uint32_t handle, bool cursorClosing);
  void DropAllFilters(bool cursorClosing);
  bool FilterKeyListInUse() const;
  void ClearFromViewBitmaps(uint32_t recordNumber);
  // BLOBs and full text: what Close needs of them.
  void FreeAllBlobs(bool discard, bool remote);
  void SaveTextIndexParams();

  // Runs a positioned operation: change check first, ReadUnlock last, also
  // when the body raises.
  template <typename F>
  auto Bracketed(F&& body) -> decltype(body());
  // Runs `attempt` until it completes (returns true). A restart is normal
  // after a fetch found the table changed; once the read lock is held no
  // writer gets in, so two more restarts under it raise `code`.
  template <typename F>
  void Restarting(uint16_t code, F&& attempt);

  // Open options (set before Open).
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ResultSet = false;
  bool SqlSource = false;
  bool TemporaryTable = false;
  bool Uncounted = false;
  bool SourceCopy = false;
  bool RepairMode = false;
  bool AlterMode = false;
  bool KeepRecordIDs = false;
  bool NoTriggers = false;
  bool KeepTrailingBlanks = false;
  bool NoChangeCheck = false;

  // State (see the header comment).
  uint32_t RemoteHandle = 0;
  uint32_t SavedDataChangeCount = 0;
  uint32_t SavedIndexChangeCount = 0;
  uint32_t SavedBlobChangeCount = 0;
  bool FilesReadOnly = false;
  std::array<std::unique_ptr<TOstrakRecord>, 4> RecordBuffers;
  TOstrakMethodRef SteppedProgressCallback, LogCallback, ProgressCallback, DataLostCallback;
  uint32_t SequenceNumber = 0;
  std::unique_ptr<TOstrakPage> WorkPage;
  uint32_t CurrentEntry = 0;
  uint8_t PathDepth = 0;
  std::array<uint32_t, kMaxPathDepth + 1> PagePath{};
  std::array<uint32_t, kMaxPathDepth + 1> EntryPath{};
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
  std::unique_ptr<TOstrakExprParser> Parser;
  std::unique_ptr<TOstrakExprVerifier> Verifier;
  std::unique_ptr<TOstrakEngineFunctionTable> Functions;
  std::unique_ptr<TOstrakHandleObjects> FilterHandles;
  std::unique_ptr<TOstrakObjectList> Filters;  // of TOstrakFilter, owned
  bool FilterActive = false;
  std::unique_ptr<TOstrakSparseBitmap> ViewBitmap;
  std::vector<std::vector<uint8_t>> FilterKeyList;
  uint32_t FilterKeyListIndex = kNoIndexChosen;
  int32_t FilterKeyPosition = 0;
  double FilterBuildTime = 0.0;
  std::unique_ptr<TOstrakSparseBitmap> RangeBitmap;
  bool RebuildGuard = false;
  std::unique_ptr<TOstrakHandleObjects> BlobHandles;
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
  // Remote state.
  std::vector<uint8_t> RemoteBookmark;
  uint32_t RemoteRecordCount = 0;
  bool ServerPositioned = true;
  std::array<uint8_t, kRemoteHeaderSize> LastRequestHeader{};
  uint32_t ReplyReadPosition = 0;
  std::array<uint8_t, kRemoteHeaderSize> ReplyHeader{};
  std::vector<uint8_t> ReplyCopy;
  // Full-text parameters.
  std::unique_ptr<TOstrakLocaleStringList> StopWords;
  TOstrakCharSet SpaceChars, IncludeChars;
  bool TextParamsChanged = false;
  bool TextParamsLoaded = false;
  // Read-ahead.
  uint32_t RemoteReadAhead = 1;
  uint32_t LocalReadAheadMinimum = 1;
  uint32_t BlobReadAhead = 1;
  uint32_t ReadAheadRequests = 0;
  uint32_t ReadAheadAnnounced = 0;
  // Repair, reload and SQL support.
  std::array<std::unique_ptr<TOstrakSparseBitmap>, 2> RepairBitmaps;
  std::unique_ptr<TOstrakBaseObject> TriggerRecord;
  std::unique_ptr<TOstrakSessionManager> CopySession;
  TOstrakDatabaseManager* CopyDatabase = nullptr;
  std::unique_ptr<TOstrakCursor> CopyCursor;
  TOstrakMethodRef RecordErrorCallback;
  TCursorStats Stats;

  // The current record buffer.
  uint8_t* CurrentRecord() const { return RecordBuffers[0]->Data.data(); }

 private:
  // Position writes.
  void StandOn(TLeafWalk& walk, bool bof, bool eof);
  void ClearPosition();
  bool ViewEmpty() const { return GetRecordCount() == 0; }
  bool ViewVisible(uint32_t recordNumber) const;
  bool EntryVisible(const TOstrakPage& page, uint32_t entry) const;
  bool EntryAboveRangeEnd(const TOstrakPage& page, uint32_t entry) const;
  bool EntryBelowRangeStart(const TOstrakPage& page, uint32_t entry) const;
  // Page fetches.
  bool FetchPage(uint32_t number, TPageRef& page);
  bool FetchChild(uint32_t number, TPageRef& page);
  void FetchForUpdate(uint32_t number, TPageRef& page, bool child);
  void CheckPageBinding(const TOstrakPage& page) const;
  // The free-list head (a page with no entries) or a new page, unlinked.
  void TakeIndexPage(uint8_t slot, TPageRef& page);
  bool Guarded() const;
  bool IsOpenNow() const;
  // Descents: each chooses an entry per page and sums the keys before it.
  enum class TDescent { First, Last, Nearest, NearestInRange, Exact, LowerBound, UpperBound };
  bool Descend(TDescent how, const uint8_t* key, uint16_t length, bool nearest, TLeafWalk& walk,
               bool& hit, bool& retry);
  uint32_t ChooseEntry(TDescent how, const TOstrakPage& page, const uint8_t* key, uint16_t length,
                       bool nearest, bool& hit) const;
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
  bool MoveByAttempt(int64_t count);
  void MoveByPhysical(int64_t count);
  bool SeekSequenceAttempt(int64_t n);
  bool RangeBoundsAttempt();
  bool RangeBound(bool start, uint32_t& bound, bool& retry);
  void KeepCrack(bool wasBof, bool wasEof);
  bool MaySkipCopy(uint32_t pageNumber) const;
  std::array<uint64_t, 3> PageStamp() const;
  // Maintenance.
  void PrepareForUpdate();
  // From the root to the leaf of `key`, recording the path and adjusting the
  // node counts; `page` ends on the leaf.
  void DescendForUpdate(uint32_t root, const uint8_t* key, bool inserting, TPageRef& page);
  // The equal entry, or 0 with the last entry lower than the key in
  // `lastLower` (0 when none); 8965 on an empty page.
  uint32_t LocateInPage(const TOstrakPage& page, const uint8_t* key, uint16_t length,
                        uint32_t& lastLower) const;
  uint32_t PageInsertPosition(const TOstrakPage& page, const uint8_t* key) const;
  uint32_t PageDeletePosition(const TOstrakPage& page, const uint8_t* key) const;
  // The parent of the page at the current depth and the page's entry in it
  // (8965 unless that entry leads to the page).
  uint32_t FetchParent(const TOstrakPage& page, TPageRef& parent);
  void InsertEntryInPage(TOstrakPage& page, const uint8_t* key, uint32_t keysBelow, uint32_t pointer);
  void SplitPage(TOstrakPage& oldPage, TOstrakPage& newPage);
  void PropagateFirstKey(TOstrakPage& page, const uint8_t* key);
  void DeleteEntryFromPage(TOstrakPage& page);
  void DeleteFromNode(TOstrakPage& page);
  void RemoveEmptyPage(TOstrakPage& page);
  void CollapseRoot(TOstrakPage& root);
  void BorrowOrMerge(TOstrakPage& page, TOstrakPage& parent, uint32_t q);
  void Unlink(TOstrakPage& page);
  static void CopyEntry(const TOstrakPage& from, uint32_t n, TOstrakPage& to, uint32_t after);
  static void RecomputeCompression(TOstrakPage& page);
  bool KeyExistsAttempt(const uint8_t* key, bool& exists);
  // Field access.
  const uint8_t* FieldBytes(const TOstrakFieldDesc& def, const uint8_t* record) const;
  uint8_t* FieldBytes(const TOstrakFieldDesc& def, uint8_t* record) const;
  const TOstrakFieldDesc* BuiltInField(uint32_t number) const;
  [[noreturn]] void RaiseOutOfRange(const std::string& what) const;
  // Fields.
  TOstrakDatabaseManager* database_;
  TOstrakTableManager* table_ = nullptr;
  std::string tableName_;
  std::string displayName_;
  bool open_ = false;
  uint64_t treeEdits_ = 0;  // our own page changes, for the held-leaf check
  std::array<uint64_t, 3> workStamp_{};
  TOstrakFieldDesc recordIdDef_;
  TOstrakFieldDesc recordHashDef_;
};

template <typename F>
auto TOstrakCursor::Bracketed(F&& body) -> decltype(body()) {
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
void TOstrakCursor::Restarting(uint16_t code, F&& attempt) {
  int underLock = 0;
  while (!attempt()) {
    ++Stats.Restarts;
    const bool locked = table_ != nullptr && table_->LockEntry != nullptr &&
                        (table_->LockEntry->Locks & TOstrakTableLockManager::ReadLockHeld) != 0;
    if (locked && ++underLock > 2) {
      if (code == OSTRAK_INDEXCORRUPT) RaiseNamedByDisplay(code);
      RaiseNamedByTable(code);
    }
    // The table changed: the next attempt works from fresh bounds.
    if (!RebuildGuard) {
      SaveChangeCounts();
      RebuildRangeAndFilter();
    }
  }
}

}  // namespace ostrak
