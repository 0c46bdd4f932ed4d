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
  // A cursor over a remote statement's result: its handle, table name and
  // open flags, and its field definitions (calculated ones with their trees,
  // which this cursor then owns) from the statement's reply.
  void ReadRemoteCursorInfo();
  void ReadRemoteFieldDefs();
  // A remote result cursor whose statement ran again: its BLOBs and filters
  // let go here only (the server's result is a new one), its view taken as
  // unfiltered and its state read from the statement's reply.
  void RenewRemoteResult();
  // A server's cursor: the handle its client names it by.
  void AssignRemoteHandle(uint32_t handle);
  // A server's cursor may no longer stand where its client does (it ran
  // ahead, or the client came back): the next SyncToBookmark moves it.
  void ForgetClientPosition();
  // A server's cursor: whether it met another writer's change since the
  // last reply that carried the mark, now taken as marked.
  bool TakeOtherWritersMark();
  // The record object that triggers see this cursor's record through, made
  // by `make` on first use and kept until the cursor is cleaned up.
  TOstrakBaseObject* TriggerRecordMadeBy(const std::function<std::unique_ptr<TOstrakBaseObject>()>& make);
  bool IsPhysicalOrder() const;
  // The current index: its slot number, and how the cursor compares and
  // walks it.
  uint8_t IndexNumber() const;
  const TIndexDescription& CurrentIndex() const;
  // Where the position stands: before the first record, past the last.
  bool IsBof() const;
  bool IsEof() const;
  // The view: whether a range is set, whether the view counts its records
  // itself (a filter is on, or the order is physical) instead of by the
  // index, how many filters the cursor holds, and how long the last filter
  // build took (seconds).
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
  // How often the cursor built its view again for another writer's change
  // (a remote cursor: as its server reported it). A server marks its
  // replies by it.
  uint64_t OtherWritersMet() const;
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
  // A filter text parsed (BETWEEN, LIKE and IN lists admitted) and verified
  // against the table's fields; the caller owns the tree. Errors raise 10051
  // naming the table.
  TOstrakExprToken* ParseFilterText(const std::string& text);
  // The verifier's column callback: a table field (or RecordID, RecordHash)
  // by name ignoring case.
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
  void SetRecordErrorCallback(const TOstrakMethodRef& callback);
  // The copy cursor's table refilled from this cursor's view.
  void ReloadFromSource();
  void GetIndexHeader(uint8_t* header) const;
  void GetBlobHeader(uint8_t* header) const;
  // Growths of the saver's output in the last save (for the benchmark).
  uint32_t GetStreamGrowths() const;

  // Verify and repair (CursorRepair.cpp): true when nothing was found.
  bool RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                   bool forceIndexRebuild);
  void VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob);

  // Upgrade of a table of versions 0 to 5 (CursorUpgrade.cpp). Encrypted
  // older tables need the older engines' scramble seeds, which this build
  // does not ship: none here, and they cannot be upgraded.
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  const TOstrakScrambleSeeds* OldTableSeeds = nullptr;

  // The data header of the table, open or closed (CursorDataHeader.cpp),
  // with the password that opens it (empty when none is known).
  void GetDataHeader(uint8_t* header, std::string& password) const;
  // New table attributes, passed on to the table manager unchanged.
  void SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc, uint32_t blobBlockSize,
                         uint32_t indexPageSize, const std::string& description, const std::string& password,
                         bool encrypted, uint16_t userMinor);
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
  TOstrakExprToken* CalculatedTree(uint32_t position) const;
  // The calculated fields' reader: the column as ReadColumnValue gives it,
  // with the computing guard set while it reads.
  void GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column);
  uint8_t OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics);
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
  // The server's cursor brought to where its client stands (once after its
  // positioned flag was cleared).
  void SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof);
  int64_t GetTableSize() const;
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;
  const uint8_t* GetCurrentRecordData() const;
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

  // Reading records and record blocks (CursorRecordReads.cpp,
  // CursorRecordBlocks.cpp): 0, 8705, 8706 or 8709. A block is `count`
  // records end to end and `count` bookmarks of the bookmark size.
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

  // BLOB access (CursorBlobs.cpp, CursorBlobChains.cpp).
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

  // Full-text index (CursorTextIndex.cpp) and its parameters
  // (CursorTextParams.cpp).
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
  friend class TOstrakCursorCore;
  friend TOstrakCursorCore& CoreOf(TOstrakCursor& cursor);
  friend const TOstrakCursorCore& CoreOf(const TOstrakCursor& cursor);
  // The table manager's call for the read lock (TableAccess's).
  bool ReadLock() override;
  std::unique_ptr<TOstrakCursorCore> core_;
};

// The scan brackets of one scope (a statement's read phase, a loop), over
// the cursors added; all closed when the scope ends.
class TOstrakScanScope {
 public:
  TOstrakScanScope() = default;
  ~TOstrakScanScope() {
    for (TOstrakCursor* cursor : cursors_) Quietly([&] { cursor->CloseScanBracket(); });
  }
  TOstrakScanScope(const TOstrakScanScope&) = delete;
  TOstrakScanScope& operator=(const TOstrakScanScope&) = delete;
  void Add(TOstrakCursor& cursor) {
    cursors_.push_back(&cursor);
    cursor.OpenScanBracket();
  }

 private:
  std::vector<TOstrakCursor*> cursors_;
};


}  // namespace ostrak
