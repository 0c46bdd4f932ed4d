// TOstrakCursor: the engine's cursor over one table of one database, as the
// rest of the engine sees it. Every other engine part reaches table data
// through it: open and close, keys and indexes, navigation by index or in
// physical order, ranges, filters, record numbers, field values, BLOBs and
// bookmarks, record edits, the table's locks, and table maintenance.
//
// - The face: operations, each keeping the lock rules alone (it ends with
//   the read lock released, also on failure); definitions, figures and
//   buffer helpers that touch no page; the options a caller sets before or
//   between operations. Nothing else is public. The cursor's state and the
//   steps its operations are built from sit in its core (parts/Core.h)
//   behind one pointer, so that a change inside recompiles only the cursor
//   and its tests; the core's header states the rules they keep.
// - Callbacks arrive as TOstrakMethodRef (code, data); each is called through
//   its plain function type (CursorTypes.h), data first; a null code is
//   never called.
// - Remote sessions: the cursor keeps no files; each operation is one
//   request to its server and the reply's state is the cursor's state.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RemoteMessage.h"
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
#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/cursor/CursorTypes.h"
#include "dbengine/cursor/FilterRating.h"
#include "dbengine/cursor/KeyRange.h"
#include "dbengine/cursor/MadeOnUse.h"
#include "dbengine/cursor/TreeStamp.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprSource.h"

namespace ostrak {

class TOstrakFieldTransfer;
struct TOstrakScrambleSeeds;
class TOstrakCursorCore;

class TOstrakCursor : public TOstrakDatabaseCursor,
                      public TOstrakBufferCursor,
                      public TOstrakKeyComparer,
                      public IOstrakExprSource {
 public:
  using TKeyStep = TOstrakKeyStep;
  using TIndexDescription = TOstrakIndexDescription;
  using TWriteResult = TOstrakWriteResult;
  using TCursorStats = TOstrakCursorStats;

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
  std::string GetTableName() const override;
  void Open(bool replyReceived = false, TOstrakTableManager* givenTable = nullptr);
  void Close(bool discard = true);
  bool IsOpen() const;

  // Mode and guards.
  bool IsRemote() const;
  uint16_t GetLastRequestCode() const;
  void KeepReplyCopy();
  uint32_t ReadRemoteReplyData(void* buffer, uint32_t capacity);
  uint32_t SkipRemoteReplyData();
  uint32_t GetRemoteReplyRemaining() const;
  void ReadRemoteCursorState();
  void ReadRemoteCursorStateFromCopy();
  // A cursor over a remote statement's result, from the statement's reply.
  void ReadRemoteCursorInfo();
  void ReadRemoteFieldDefs();
  // A remote result cursor whose statement ran again.
  void RenewRemoteResult();
  // A server's cursor: the handle its client names it by.
  void AssignRemoteHandle(uint32_t handle);
  // A server's cursor: the next SyncToBookmark moves it to its client.
  void ForgetClientPosition();
  // A server's cursor: another writer's change met since the last mark.
  bool TakeOtherWritersMark();
  // The record object triggers see this cursor's record through (made once).
  TOstrakBaseObject* TriggerRecordMadeBy(const std::function<std::unique_ptr<TOstrakBaseObject>()>& make);
  bool IsPhysicalOrder() const;
  // The current index: its slot, and how the cursor compares and walks it.
  uint8_t IndexNumber() const;
  const TIndexDescription& CurrentIndex() const;
  // Where the position stands: before the first record, past the last.
  bool IsBof() const;
  bool IsEof() const;
  // The view: a range set, a filter on, the filters held, the last build (s).
  bool IsRangeActive() const;
  bool IsFilterActive() const;
  uint32_t FilterCount() const;
  double GetFilterBuildTime() const;
  // The table's files opened read-only (the cursor then writes nothing).
  bool AreFilesReadOnly() const;
  // The expression verifier of this cursor's filters.
  TOstrakExprVerifier& ExprVerifier() const;
  std::string GetDatabaseName() const;
  TOstrakDatabaseManager* Database() const;
  TOstrakTableManager* Table() const;
  TOstrakSessionManager* Session() const;
  TOstrakEngineManager& Engine() const;

  // Errors (the general routine and the display-name rule).
  void RaiseError(uint16_t code, const std::string& message) const;
  [[noreturn]] void RaiseNamedByTable(uint16_t code, const std::string& message = {},
                                      const std::string& field = {}) const;

  // Change detection.
  bool HasTableChanged() const;
  // How often the cursor built its view again for another writer's change.
  uint64_t OtherWritersMet() const;
  // The table's change counters taken as seen after this cursor's commit.
  void AcceptOwnChanges();
  void ResetView();
  void Refresh();
  // Scan brackets: the read lock kept across a loop of operations; ScanStep
  // after each record read yields to waiting writers now and then
  // (TableAccess.h). Close ends the cursor's brackets.
  void OpenScanBracket();
  void CloseScanBracket();
  void ScanStep();
  // Tests only: called at every ScanStep of a cursor in a scan bracket.
  static inline std::function<void()> ScanStepHook;

  // Callbacks.
  void SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                    const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost) override;
  void SetFilterCallbacks(const TOstrakMethodRef& filter) override;
  uint32_t GetRemoteHandle() const override;
  void DoSteppedProgress(const std::string& step, uint16_t percent);
  void DoLog(const std::string& message);
  void DoProgress(uint16_t percent);
  void DoDataLost(uint8_t cause, const std::string& context, bool& continueOn, bool& stopAsking);
  // DoLog as the log line the table files' header checks write to.
  TOstrakLogLine LogLine();
  uint16_t GetProgressStep() const;

  // Expressions: the cursor's one parser and verifier, set up for a filter.
  void PrepareFilterExpression();
  // A filter text parsed and verified; the caller owns the tree (10051).
  TOstrakExprToken* ParseFilterText(const std::string& text);
  // The verifier's column callback: a table field by name ignoring case.
  bool ResolveColumn(TOstrakExprToken& token) const;

  // Table-manager accessors.
  uint32_t GetNextFreeIndexPage() const;
  uint32_t GetIndexRootPage() const;
  uint32_t GetLastRecordID() const;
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
  uint32_t GetNextFreeRecord() const;
  uint32_t GetNextFreeBlobBlock() const;
  uint32_t GetBlobBlockSize() const;
  uint32_t GetIndexPageSize() const;
  uint32_t GetLocaleID() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  // The data header of the named table for the getters of a closed cursor.
  void GetDataHeader(uint8_t* header) const;
  void EvaluateComputedFields(uint8_t* record);

  // Keys (index keys, comparisons, bookmarks).
  void BuildKeyFromRecord(const uint8_t* record, uint8_t* key) const;
  int CompareKeys(const void* keyA, const void* keyB, uint16_t length) const override;
  uint16_t KeySize() const override;
  uint16_t GetBookmarkSize() const;
  void FillKeyLowest(uint8_t* key, uint16_t length) const;
  void FillKeyHighest(uint8_t* key, uint16_t length) const;
  // Bytes of the first `fieldCount` key fields (all of them for 0 or more).
  uint16_t KeyPrefixLength(uint32_t fieldCount) const;
  // Whether the first `fieldCount` key fields compare as bytes.
  bool KeyPrefixBytewise(uint32_t fieldCount) const;

  // Indexes.
  // The current index switched keeping the view and the position.
  void SetIndexKeepingView(uint32_t indexNumber);
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const;
  void AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void DeleteIndex(const std::string& name);
  void DeleteAllIndexes();
  void SetIndexNumber(uint32_t indexNumber);
  void SetIndexName(const std::string& name);
  void SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  bool FindIndexByName(const std::string& name) const;
  bool IsDefaultPrimaryIndex() const;
  uint8_t GetSecondaryIndexCount() const;

  [[noreturn]] void RaiseKeyViolation() const;

  // Navigation.
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t recNo);
  int32_t GetReadAheadCount(int32_t limit, int32_t direction) override;
  void GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below, int32_t& above) override;
  int32_t NextLoneUnit(int32_t direction) override;
  int32_t GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const;
  uint32_t GetBlobReadAheadCount(uint32_t limit) const override;
  uint32_t GetBlobBlockCount(uint32_t size, uint32_t offset) const;

  // Record numbers and counts.
  uint32_t GetRecNo() const;
  uint32_t GetPhysicalRecNo() const;
  uint32_t GetRecordCount() const;
  uint32_t GetTableRecordCount() const;
  bool InTransaction() const;

  // Field values and definitions.
  uint16_t GetPhysicalRecordSize() const;
  uint16_t GetFieldCount() const;
  // The record buffer's size: the table's record and any calculated fields.
  uint16_t GetRecordSize() const;
  // Field definitions by position (position p at p - 1).
  const std::vector<TOstrakFieldDesc>& GetFieldDefs() const;
  bool HasComputedFields() const;
  bool HasDefaultValues() const;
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

  // Bookmarks.
  void GetBookmark(uint8_t* bookmark) const;
  void ClearBookmark(uint8_t* bookmark) const;
  int CompareBookmarks(const uint8_t* a, const uint8_t* b) const;
  bool SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck);

  void DropFilter(uint32_t handle, bool cursorClosing);
  void DropAllFilters(bool cursorClosing);

  // Filters: a text is parsed, verified and rewritten; a tree used as given,
  // with the caller's rating of it (RateFilterCondition) when it has one.
  void AddFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree, const TOstrakMethodRef& callback,
                 bool evaluateLast, bool useStatistics, bool caseInsensitive, bool noPartialCompare,
                 uint32_t& handle, TOstrakFilterRating rating = {});
  TOstrakFilter* GetFilter(uint32_t handle) const;
  void ActivateFilter(uint32_t handle);
  void DeactivateFilter(uint32_t handle);
  void RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback, uint32_t localeId);
  // The live records one condition takes, in record-number order, from the
  // index that answers it alone; false when none does.
  bool ConditionRecords(TOstrakExprToken& condition, std::vector<uint32_t>& records);
  // The index that answers `condition` alone made current; false: none does.
  bool SelectConditionIndex(const TOstrakExprToken& condition);
  // ConditionRecords of one "column = constant" for many constants (KeyRange.h).
  bool PrepareConditionSeek(TOstrakExprToken& condition, TOstrakConditionSeek& seek);
  bool SeekConditionRecords(TOstrakConditionSeek& seek, std::vector<uint32_t>& records);
  // An index-only read (KeyRange.h): the records of `condition` with their
  // keys; false, and nothing walked, unless the index's key holds `fields`
  // exactly (integers) and the condition takes at most 65,536 keys.
  bool ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields, TOstrakKeyRows& rows);
  // An index-only read in index order: the first `limit` live entries of
  // index `indexNumber` whose keys follow `after` (a whole key; empty: from
  // the first entry), in key order, with their keys; false, and nothing
  // walked, unless that index's key holds `fields` exactly as for
  // ConditionKeyRows.
  bool OrderedKeyRows(uint8_t indexNumber, const std::vector<uint16_t>& fields, const std::vector<uint8_t>& after,
                      size_t limit, TOstrakKeyRows& rows);
  // Whether the table is still as it was when `rows` were walked.
  bool KeyRowsStand(const TOstrakKeyRows& rows);
  // Row `i` of `rows` into `record` (the fields asked for; the rest zero).
  void KeyRowInto(const TOstrakKeyRows& rows, size_t i, uint8_t* record) const;
  // The table's change stamp (0 when not open), and whether a read made at
  // `mark` still gives what it gave (no change, no other writer unseen).
  uint64_t ContentMark() const;
  bool ContentUnchanged(uint64_t mark) const;
  // The stamp of the table's trees now (TreeStamp.h), for callers outside
  // the cursor that keep records they read, and whether what was read under
  // it may be used in place of reading again: nothing changed since and no
  // other writer can have committed unseen. A remote table's never may.
  TTreeStamp NoteTreeStamp() const;
  bool TreeStampStands(const TTreeStamp& stamp) const;
  // Record `number` as a read gives it, whatever the view; the position stays.
  void ReadRecordByNumber(uint32_t number, uint8_t* buffer);
  // The column reader of filters and calculated fields (a row is a record).
  void ReadColumnValue(const uint8_t* record, TOstrakExprToken& column);
  TOstrakGetColumnValue ColumnReader();

  // Definition checks for create and alter: 32 index slots, completed in place.
  void CheckTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                            std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                            std::vector<TOstrakIndexDesc>& indexes, uint32_t indexPageSize,
                            uint32_t blobBlockSize, uint32_t lastAutoIncValue, bool calculatedAllowed);
  void CheckFieldDefs(bool assignOffsets, std::vector<TOstrakFieldDesc>& fields, bool calculatedAllowed);
  // Completes the indexes of a result table; its index page size.
  uint32_t BuildIndexDefs(std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                          std::vector<TOstrakIndexDesc>& indexes);

  // Table operations. `stopWords` none, a zero set: the defaults.
  void CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                   const std::string& password, const std::string& description, uint32_t indexPageSize,
                   uint32_t blobBlockSize, uint32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                   const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool replaceExisting,
                   std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                   std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate);
  void DeleteTable();
  void RenameTable(const std::string& newName);
  void EmptyTable();
  // A statement's temporary result emptied for the next of the same shape;
  // false, and nothing done, unless nothing else holds or hangs on it.
  bool EmptyResultForReuse();
  void BackupIndexFile();
  void RestoreIndexFile();

  // Text import and export: `fieldCount` definitions (nil skips a column),
  // matched by number, else name, else 9985; `capacity` <= 1024 columns.
  uint32_t ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  uint32_t ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);

  // Table streams.
  void SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress);
  void LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                      bool relayRecordErrors);
  // The record-error callback: 0 raise again, 1 abort, 2 retry, else skip.
  void DoRecordError(uint32_t recordNumber, uint8_t* record, uint8_t* current, const std::exception& error,
                     uint8_t kind, bool valuesRead, uint8_t& action);
  void SetRecordErrorCallback(const TOstrakMethodRef& callback);
  // The copy cursor's table refilled from this cursor's view.
  void ReloadFromSource();
  void GetIndexHeader(uint8_t* header) const;
  void GetBlobHeader(uint8_t* header) const;
  // Growths of the saver's output in the last save (for the benchmark).
  uint32_t GetStreamGrowths() const;

  // Verify and repair: true when nothing was found.
  bool RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                   bool forceIndexRebuild);
  void VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob);

  // Upgrade of a table of versions 0 to 5; encrypted ones need OldTableSeeds.
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  const TOstrakScrambleSeeds* OldTableSeeds = nullptr;

  // The data header, open or closed, with the password that opens it.
  void GetDataHeader(uint8_t* header, std::string& password) const;
  // New table attributes, passed on to the table manager unchanged.
  void SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc, uint32_t blobBlockSize,
                         uint32_t indexPageSize, const std::string& description, const std::string& password,
                         bool encrypted, uint16_t userMinor);
  // Copying and optimizing (Optimize: records written plus 1).
  uint32_t OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress);
  void CopyTable(const std::string& destinationDatabase, const std::string& destinationTable, bool copyIndexes,
                 bool reportProgress, bool copyData);

  // Alter table: field numbers name the old fields; `indexDefs` the 32 slots.
  void AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                  const std::string& password, const std::string& description, uint32_t indexPageSize,
                  uint32_t blobBlockSize, int32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                  const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool noBackup,
                  bool relayProgress, bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs,
                  uint8_t indexCount, std::vector<TOstrakIndexDesc> indexDefs);

  // Field definitions of a local cursor over a statement's result, with the
  // trees of calculated fields (the caller's, living as long as they do).
  void SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                    const std::vector<TOstrakExprToken*>& expressions);
  void SetFieldOrigins();
  // The tree of the calculated field at `position` (nil for any other).
  TOstrakExprToken* CalculatedTree(uint32_t position) const;
  // The calculated fields' reader.
  void GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column);
  uint8_t OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics);
  // OptimizeFilterCondition with statistics, its conditions' ratings given
  // to the caller for the AddFilter of this same tree (FilterRating.h).
  [[nodiscard]] TOstrakFilterRating RateFilterCondition(TOstrakExprToken* tree);
  static uint8_t CombineOptimizeLevels(uint8_t a, uint8_t b);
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
  // The server's cursor brought to where its client stands.
  void SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof);
  int64_t GetTableSize() const;
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;
  const uint8_t* GetCurrentRecordData() const;
  // Stands on the source cursor's current record (8710 when not in view).
  void SetToCursor(TOstrakCursor& source);

  // Record edits, on buffers of the cursor's record size.
  TWriteResult AppendRecord(uint8_t* buffer, bool reposition, bool computeHash, bool skipUniqueCheck,
                            bool keepAutoInc, bool keepNextFree);
  // Appends a row of a private result inside the caller's own change unit,
  // its keys held until FinishHeldAppends; the caller reads nothing of the
  // table until then, and DropHeldAppends forgets them on a rollback.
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

  // Reading records and blocks (`count` records, then `count` bookmarks):
  // 0, 8705, 8706 or 8709.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock);
  // The read an edit begins with (the lock asked for): what its lock met too.
  uint16_t GetCurRecord(uint8_t* buffer, bool lock, TWriteResult& result);
  uint16_t CloneCurRecord(uint8_t* buffer);
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                   int32_t& count, uint8_t* records, uint8_t* bookmarks);
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  // `packed`: a packed field block; a BLOB's slot is a handle of `transfer`.
  void AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                         const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks);

  // Search (parts/PositionFind.cpp).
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

  // Ranges.
  void SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                int32_t endFieldCount);
  void ResetRange();

  // BLOB access.
  void OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                uint32_t& size, bool noRequest = false);
  TOstrakBlobBuffer& GetOpenBlob(int32_t handle) const;
  bool IsOpenBlob(int32_t handle) const;
  // Every open BLOB, in handle order.
  void ForEachOpenBlob(const std::function<void(const TOstrakBlobBuffer&)>& visit) const;
  void GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
               uint32_t& bytesRead, bool useTableDefs);
  void PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
               bool useTableDefs);
  void TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs);
  void GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs);
  void FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag = false);
  void FreeAllBlobs(bool all, bool localOnly);
  void FreeRecordBlobs(uint8_t* record);
  // Every BLOB field of a record opened preloaded, each through OpenBlob (a
  // trigger's view of the record).
  void OpenRecordBlobs(uint8_t* record, bool useTableDefs);
  uint32_t GetPhysicalRecordCount() const;
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  std::string GetDescription() const;
  double GetLastUpdated() const;
  bool IsEncrypted() const;
  std::string GetPassword() const;

  // Full-text index and its parameters.
  void SplitWords(const std::string& tableName, const std::string& fieldName, const char* text,
                  int32_t length, TOstrakLocaleStringList& words, bool countOccurrences,
                  bool allowWildcards);
  bool TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                  const char* fieldText, int32_t fieldLength);
  int32_t TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                     const char* fieldText, int32_t fieldLength);
  // IOstrakExprSource (the evaluator's TEXTSEARCH, TEXTOCCURS, LASTAUTOINC).
  bool TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                  const char* value, int32_t wordsLength, const char* words) override;
  int32_t TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                     const char* value, int32_t wordsLength, const char* words) override;
  uint32_t GetLastAutoIncValue() override;
  void LoadTextIndexParams();
  const TOstrakLocaleStringList& GetTextIndexStopWords();
  void GetTextIndexSpaceChars(TOstrakCharSet& set);
  void GetTextIndexIncludeChars(TOstrakCharSet& set);
  void SetTextIndexParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                          const TOstrakCharSet& includeChars);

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
  // Callbacks (set before the operation that calls them).
  TOstrakMethodRef SteppedProgressCallback, LogCallback, ProgressCallback, DataLostCallback;
  TOstrakMethodRef RecordErrorCallback;
  // Read-ahead: the records a remote read asks its server for at once, and
  // the least a local read-ahead announces.
  uint32_t RemoteReadAhead = 1;
  uint32_t LocalReadAheadMinimum = 1;
  // The current record buffer.
  uint8_t* CurrentRecord() const;
  const TCursorStats& GetStats() const;

 private:
  friend TOstrakCursorCore& CoreOf(TOstrakCursor& cursor);
  friend const TOstrakCursorCore& CoreOf(const TOstrakCursor& cursor);
  // The table manager's call for the read lock (TableAccess's).
  bool ReadLock() override;
  // Everything the cursor keeps, made with it (parts/Core.h).
  std::unique_ptr<TOstrakCursorCore> core_;
};

}  // namespace ostrak
