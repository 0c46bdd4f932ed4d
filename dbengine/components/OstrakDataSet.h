// The cursor-backed dataset behind tables and queries: the layer's record
// protocol over one TOstrakCursor, with filters, ranges and key editing.
//
// Record buffer (one per ring slot, whole buffer size, zero-filled):
//   [record data: the cursor's record size][calculated fields: CalcFieldsSize]
//   [record information: i32 sequence number, u8 bookmark flag][bookmark]
// The sizes are taken from the cursor at open and after each index switch.
//
// Rules kept:
// - Every temporary state (dsFilter of Locate and of the filter callback,
//   the filters-for-find flag, the partial-key mark, the dsSetKey of the
//   master link) is undone on every path before an error passes on.
// - A filter that cannot be added leaves the previous filter in place.
// - Beside other writers: an edit the cursor refuses (record changed,
//   deleted or locked) leaves the view re-read as the table holds it now; a
//   bookmark names one record, and one that is gone raises 8708 instead of
//   landing on a neighbour; a rollback of the database cancels a pending
//   edit and re-reads the view through Refresh.
// - The cursor is the statement's when the query owns it; only a cursor the
//   dataset made is closed and freed here (DestroyCursor).
// - The seams a later unit fills: CreateBlobStream, the four transfers and
//   the provider operations (their bodies live in OstrakDataSetSeams.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/FieldTypeMapping.h"
#include "dbengine/components/datalayer/DataSet.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/cursor/Cursor.h"

namespace ostraktb {

using datalayer::TRecordBuffer;

class TOstrakDataSetUpdateObject;

// A dataset that holds a cursor (closed: none).
class TOstrakBaseDataSet : public datalayer::TDataSet {
 public:
  explicit TOstrakBaseDataSet(datalayer::TComponent* owner) : TDataSet(owner) {}
  const char* ClassName() const override { return "TOstrakBaseDataSet"; }
  ostrak::TOstrakCursor* Cursor() const { return cursor_; }

 protected:
  // The buffer field reads and writes see in the current state (none: nullptr).
  virtual TRecordBuffer GetActiveRecordBuffer() = 0;
  friend class TOstrakBlobStream;
  // One definition into FieldDefs (nothing for ftUnknown; AutoInc never required).
  virtual void AddFieldDefinition(const TOstrakFieldValues& values);

  ostrak::TOstrakCursor* cursor_ = nullptr;
};

// Progress of a table operation: sender, percent done.
using TOstrakProgressEvent = std::function<void(datalayer::TObject* sender, uint16_t percent)>;
// Progress of a stepped operation (verify, repair, upgrade): the step's text.
using TSteppedProgressEvent =
    std::function<void(datalayer::TObject* sender, const std::string& step, uint16_t percent)>;
using TLogEvent = std::function<void(datalayer::TObject* sender, const std::string& message)>;
// Why an operation would lose data.
enum TDataLossCause : uint8_t { dlUnknown, dlKeyViolation, dlValidityCheckFail, dlFieldDeletion, dlFieldConversion };
// Whether an operation goes on although it loses data (continueIt), and
// whether it asks again.
using TDataLostEvent = std::function<void(datalayer::TObject* sender, TDataLossCause cause, const std::string& context,
                                          bool& continueIt, bool& stopAsking)>;
using TCachedUpdateErrorEvent = std::function<void(datalayer::TObject* sender, const std::exception& error,
                                                   datalayer::TUpdateKind kind, datalayer::TUpdateAction& action)>;

// The key buffers of ranges and key editing.
enum TKeyIndex : uint8_t { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };
inline constexpr int kKeyBufferCount = 6;

struct TKeyBuffer {
  bool Modified = false;
  bool Exclusive = false;
  int32_t FieldCount = 0;
  std::vector<uint8_t> Record;
  bool operator==(const TKeyBuffer&) const = default;
};

class TOstrakDataSet : public TOstrakBaseDataSet {
 public:
  explicit TOstrakDataSet(datalayer::TComponent* owner);
  ~TOstrakDataSet() override;
  const char* ClassName() const override { return "TOstrakDataSet"; }

  // Settings.
  bool AutoDisplayLabels() const { return autoDisplayLabels_; }
  void SetAutoDisplayLabels(bool value);
  bool CopyOnAppend() const { return copyOnAppend_; }
  void SetCopyOnAppend(bool value) { copyOnAppend_ = value; }
  bool StoreActive() const { return storeActive_; }
  void SetStoreActive(bool value) { storeActive_ = value; }
  // Seconds the cursor spent activating the current filters.
  double FilterTime() const { return filterTime_; }
  TOstrakDataSetUpdateObject* UpdateObject() const { return updateObject_; }
  void SetUpdateObject(TOstrakDataSetUpdateObject* object);

  // The layer's operations over the cursor.
  bool Locate(const std::string& keyFields, const datalayer::Variant& keyValues,
              datalayer::TLocateOptions options) override;
  datalayer::Variant Lookup(const std::string& keyFields, const datalayer::Variant& keyValues,
                            const std::string& resultFields) override;
  bool IsSequenced() override;
  bool BookmarkValid(const datalayer::TBookmark& bookmark) override;
  int CompareBookmarks(const datalayer::TBookmark& a, const datalayer::TBookmark& b) override;
  void Post() override;
  void Cancel() override;
  bool GetCurrentRecord(TRecordBuffer buffer) override;
  void SetBlockReadSize(int value) override;
  int ReadRows(const datalayer::TRowStart& start, int count, datalayer::TRowWindow& window) override;

  // Field access.
  using TDataSet::GetFieldData;
  bool GetFieldData(datalayer::TField* field, void* buffer) override;
  void SetFieldData(datalayer::TField* field, const void* buffer) override;
  int GetBlobFieldData(int fieldNo, datalayer::TBlobByteData& buffer) override;
  void CloseBlob(datalayer::TField* field) override;
  // A BLOB stream over the field (filled in by the BLOB stream unit).
  std::unique_ptr<datalayer::TStream> CreateBlobStream(datalayer::TField* field,
                                                      datalayer::TBlobStreamMode mode) override;

  // Filters.
  void SetFiltered(bool value) override;
  void SetFilterText(const std::string& text) override;
  void SetFilterOptions(datalayer::TFilterOptions options) override;
  void SetOnFilterRecord(datalayer::TFilterRecordEvent handler) override;

  // Ranges.
  void SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
  void ApplyRange();
  void CancelRange();

  // View state for applications that set a view aside.
  virtual void SaveViewState();
  virtual void ClearViewState();
  virtual void RestoreViewState();

  // Transfers (Transfers.cpp). Field lists name the table's fields in file
  // column order; none: every field (import with names in the first line:
  // the file's header names them).
  virtual void ImportTable(const std::string& fileName, char delimiter, const std::vector<std::string>& fields,
                           const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                           bool firstLineNames);
  virtual void ExportTable(const std::string& fileName, char delimiter, const std::vector<std::string>& fields,
                           const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                           bool firstLineNames);
  virtual void LoadFromStream(datalayer::TStream& stream);
  virtual void SaveToStream(datalayer::TStream& stream);

  // The events of the engine's long operations; the table and the query
  // hand the engine a relay (below) for each one that has a handler.
  TOstrakProgressEvent OnImportProgress, OnExportProgress, OnLoadFromStreamProgress, OnSaveToStreamProgress;
  TOstrakProgressEvent OnIndexProgress, OnCopyProgress, OnOptimizeProgress, OnAlterProgress;
  TSteppedProgressEvent OnVerifyProgress, OnRepairProgress, OnUpgradeProgress;
  TLogEvent OnVerifyLog, OnRepairLog, OnUpgradeLog;
  TDataLostEvent OnDataLost;

  // The engine callback that calls the event with this dataset as sender;
  // none while the event has no handler.
  template <TOstrakProgressEvent TOstrakDataSet::*Event>
  ostrak::TOstrakMethodRef ProgressRelay() {
    return this->*Event ? ostrak::TOstrakMethodRef{reinterpret_cast<void*>(&RelayProgress<Event>), this}
                        : ostrak::TOstrakMethodRef{};
  }
  template <TSteppedProgressEvent TOstrakDataSet::*Event>
  ostrak::TOstrakMethodRef SteppedProgressRelay() {
    return this->*Event ? ostrak::TOstrakMethodRef{reinterpret_cast<void*>(&RelaySteppedProgress<Event>), this}
                        : ostrak::TOstrakMethodRef{};
  }
  template <TLogEvent TOstrakDataSet::*Event>
  ostrak::TOstrakMethodRef LogRelay() {
    return this->*Event ? ostrak::TOstrakMethodRef{reinterpret_cast<void*>(&RelayLog<Event>), this}
                        : ostrak::TOstrakMethodRef{};
  }
  ostrak::TOstrakMethodRef DataLostRelay() {
    return OnDataLost ? ostrak::TOstrakMethodRef{reinterpret_cast<void*>(&RelayDataLost), this}
                      : ostrak::TOstrakMethodRef{};
  }

  // Provider operations.
  std::unique_ptr<datalayer::EUpdateError> PSGetUpdateException(const std::exception& error,
                                                                 const datalayer::EUpdateError* previous) override;
  bool PSIsSQLSupported() override { return true; }
  void PSReset() override;
  bool PSUpdateRecord(datalayer::TUpdateKind kind, datalayer::TDataSet* delta) override;

  // The cursor's view count (0 without a cursor).
  virtual int GetExactRecordCount();

  // The database threw a transaction's work away. A pending edit, insert or
  // key edit was part of that work: it is cancelled, never posted afterwards
  // outside any transaction. Then the whole view is read again through
  // Refresh, the one path that tells the view's users it changed as a whole.
  void ResyncAfterRollback();

  datalayer::TUpdateRecordEvent OnUpdateRecord;
  TCachedUpdateErrorEvent OnCachedUpdateError;

 protected:
  // Cursor life (the table and query make theirs).
  virtual ostrak::TOstrakCursor* CreateCursor() { return nullptr; }
  virtual void DestroyCursor();
  virtual bool CursorOwnedByStatement() const { return false; }
  // Whether the cursor is a live query result.
  virtual bool LiveResult() const { return false; }
  virtual void ClearFieldDefinitions();
  // ClearFieldDefinitions, then AddFieldDefinition for every field of
  // `cursor` that is not hidden, inside one update of FieldDefs.
  void ReadFieldDefinitions(ostrak::TOstrakCursor& cursor);
  virtual void AfterOpenCursor() {}
  virtual void UpdateDisplayLabels();
  virtual void UpdateFieldOrigins();
  // Runs a transfer on the cursor: the open dataset's (the default, which
  // requires it open); the table's temporary one while closed.
  virtual void WithTransferCursor(const std::function<void(ostrak::TOstrakCursor&)>& body);

  // The record protocol.
  TRecordBuffer GetActiveRecordBuffer() override;
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
  datalayer::TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, datalayer::TBookmarkFlag flag) override;
  datalayer::TGetResult GetRecord(TRecordBuffer buffer, datalayer::TGetMode mode, bool doCheck) override;
  int GetRecordSize() override { return cursor_ != nullptr ? cursor_->GetRecordSize() : 0; }
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalClose() override;
  void InternalDelete() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalHandleException() override;
  void InternalInitFieldDefs() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalOpen() override;
  void InternalPost() override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  bool IsCursorOpen() override { return cursor_ != nullptr; }
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalRefresh() override;
  void InitRecord(TRecordBuffer buffer) override;
  void ClearCalcFields(TRecordBuffer buffer) override;
  int GetRecordCount() override;
  int GetRecNo() override;
  void SetRecNoValue(int value) override;
  bool GetCanModify() override { return canModify_; }
  bool GetIsIndexField(datalayer::TField* field) override;
  void SetStateFieldValue(datalayer::TDataSetState state, datalayer::TField* field,
                          const datalayer::Variant& value) override;
  bool FindRecord(bool restart, bool goForward) override;
  void OpenCursor(bool infoQuery) override;
  void CloseCursor() override;
  int GetNextRecords() override;
  int GetPriorRecords() override;
  bool FullWindowNeedsNoBracket();
  void BeginWindowRead() override;
  void EndWindowRead() override;
  void DoBeforeClose() override;
  void DoBeforeDelete() override;
  void DoOnNewRecord() override;
  // View changes: another writer's change is one that moved the table's
  // change stamp outside this dataset's own writes, one for which the
  // cursor built its view again, or one that a write of its own met
  // (AsOwnWrite); a record is told apart by its record ID.
  bool ViewChangedElsewhere() override;
  int32_t RecNoAtCursor() override;
  int64_t RecordIdentity(TRecordBuffer buffer) override;
  int64_t PostedRecordIdentity(bool inserted) override;
  // The record the last insert posted, as stored; empty when none or when
  // the cursor is remote.
  const std::vector<uint8_t>& PostedRecord() const { return postedRecord_; }
  bool GetPostedWindowRecord(TRecordBuffer buffer) override;
  void TakeCurrentRecord(TRecordBuffer buffer);

  // The dispatchers behind the relays: the engine's plain callbacks, data first.
  template <TOstrakProgressEvent TOstrakDataSet::*Event>
  static void RelayProgress(void* data, uint16_t percent) {
    auto* dataSet = static_cast<TOstrakDataSet*>(data);
    if (dataSet->*Event) (dataSet->*Event)(dataSet, percent);
  }
  template <TSteppedProgressEvent TOstrakDataSet::*Event>
  static void RelaySteppedProgress(void* data, const std::string& step, uint16_t percent) {
    auto* dataSet = static_cast<TOstrakDataSet*>(data);
    if (dataSet->*Event) (dataSet->*Event)(dataSet, step, percent);
  }
  template <TLogEvent TOstrakDataSet::*Event>
  static void RelayLog(void* data, const std::string& message) {
    auto* dataSet = static_cast<TOstrakDataSet*>(data);
    if (dataSet->*Event) (dataSet->*Event)(dataSet, message);
  }
  static void RelayDataLost(void* data, uint8_t cause, const std::string& context, bool& continueIt,
                            bool& stopAsking);

  // Key buffers and index fields for the table and the master link.
  // dsSetKey on one key buffer for a scope, without events; the state and
  // the current key buffer come back on every path.
  class TKeyScope {
   public:
    TKeyScope(TOstrakDataSet& dataSet, TKeyIndex index);
    ~TKeyScope();
    TKeyScope(const TKeyScope&) = delete;
    TKeyScope& operator=(const TKeyScope&) = delete;

   private:
    TOstrakDataSet& dataSet_;
    TKeyBuffer* saved_;
    datalayer::TTempState temp_;
  };
  TKeyBuffer& KeyBuffer(TKeyIndex index) { return keyBuffers_[index]; }
  void SetKeyBuffer(TKeyIndex index, bool clear);
  void InitKeyBuffer(TKeyBuffer& buffer);
  bool SetCursorRange();
  bool ResetCursorRange();
  // Index field i of the current index ("Field index out of range",
  // "Cannot access index field '%s'").
  datalayer::TField* IndexField(int index);
  int IndexFieldCount() const { return indexFieldCount_; }
  // Re-reads the record layout and index after the cursor changed index.
  void ReadIndexInfo();
  void ComputeBufferLayout();
  void SetCanModify(bool value) { canModify_ = value; }
  // The record-count rule of the engine component.
  static bool FilterRecordCounts();

 private:
  struct TRecordInfo {
    int32_t SequenceNumber;
    datalayer::TBookmarkFlag Flag;
  };
  static constexpr uint16_t kRecordInfoSize = 5;
  struct TViewState {
    bool Saved = false;
    bool Filtered = false;
    bool FiltersForFind = false;
    std::string FilterText;
    datalayer::TFilterOptions FilterOptions;
    uint32_t ExpressionHandle = 0;
    uint32_t CallbackHandle = 0;
    double FilterTime = 0.0;
    std::array<TKeyBuffer, kKeyBufferCount> Keys;
  };
  // The filter buffer and dsFilter of one search or filter test, undone on
  // every path.
  class TFilterBufferScope {
   public:
    TFilterBufferScope(TOstrakDataSet& dataSet, TRecordBuffer buffer)
        : dataSet_(dataSet), savedBuffer_(dataSet.filterBuffer_), temp_(dataSet, datalayer::dsFilter) {
      dataSet_.filterBuffer_ = buffer;
    }
    ~TFilterBufferScope() { dataSet_.filterBuffer_ = savedBuffer_; }
    TFilterBufferScope(const TFilterBufferScope&) = delete;
    TFilterBufferScope& operator=(const TFilterBufferScope&) = delete;

   private:
    TOstrakDataSet& dataSet_;
    TRecordBuffer savedBuffer_;
    datalayer::TTempState temp_;
  };

  TRecordInfo Info(TRecordBuffer buffer) const;
  void SetSequence(TRecordBuffer buffer, int32_t sequence) const;
  void SetFlag(TRecordBuffer buffer, datalayer::TBookmarkFlag flag) const;
  void AllocKeyBuffers();
  void ReadTableField(datalayer::TField* field, TRecordBuffer record, void* target, bool& present);
  void NotifyDependentFields(datalayer::TField* written);
  void CopyRecordToOldValues(const uint8_t* record);
  void ShowFreshRecords();
  // Stands on the bookmark's record as the table holds it now; false when
  // it is gone (the cursor then stands on the nearest record).
  bool SeekBookmark(const uint8_t* bookmark);
  void ClearOldValues();
  // Runs one of this dataset's own writes (an edit's lock, a post, a
  // delete, a cancel): the stamp it moves is no other writer's change,
  // unless the write answers that it met one. A change found before it, or
  // a write that fails, counts as one.
  void AsOwnWrite(const std::function<ostrak::TOstrakCursor::TWriteResult()>& write);

  // Locate and Lookup.
  bool LocateRecord(const std::string& keyFields, const datalayer::Variant& keyValues,
                    datalayer::TLocateOptions options);
  void PutKeyValue(datalayer::TField* field, const datalayer::Variant& value);

  // Filters.
  uint32_t AddExpressionFilter(const std::string& text, datalayer::TFilterOptions options);
  uint32_t AddCallbackFilter();
  void ReplaceFilter(uint32_t& handle, uint32_t newHandle);
  void ApplyFilters();
  void RemoveFilters();
  void SetFiltersForFind(bool value);
  void ChangeFilterExpression(const std::string& text, datalayer::TFilterOptions options);
  static bool FilterCallback(void* data, ostrak::TOstrakCursor* cursor, uint16_t recordSize,
                             const uint8_t* record, uint32_t recordNumber);
  bool FilterRecord(const uint8_t* record);

  // Key editing.
  void PostKeyBuffer(bool commit);
  int32_t GivenKeyFields(const TKeyBuffer& key) const;

  bool filtersForFind_ = false;
  uint32_t expressionHandle_ = 0;
  uint32_t callbackHandle_ = 0;
  TRecordBuffer filterBuffer_ = nullptr;
  std::vector<uint8_t> filterCopy_;
  double filterTime_ = 0.0;
  TViewState viewState_;
  std::array<uint16_t, 128> indexFields_{};
  bool caseInsensitiveIndex_ = false;
  bool canModify_ = false;
  uint16_t keyLength_ = 0;
  std::vector<uint8_t> oldValues_;
  std::array<TKeyBuffer, kKeyBufferCount> keyBuffers_;
  TKeyBuffer* currentKey_ = nullptr;
  int indexFieldCount_ = 0;
  uint16_t recordSize_ = 0;
  uint16_t recordInfoOffset_ = 0;
  uint16_t bookmarkOffset_ = 0;
  uint16_t bufferSize_ = 0;
  bool autoDisplayLabels_ = false;
  bool copyOnAppend_ = false;
  bool storeActive_ = true;
  uint32_t readAhead_ = 1;
  bool windowScan_ = false;  // a read bracket of BeginWindowRead's open
  uint32_t readAhead2_ = 1;
  TOstrakDataSetUpdateObject* updateObject_ = nullptr;
  std::vector<uint8_t> postedRecord_;
  bool postWrote_ = false;  // InternalPost's write done, its window not yet shown
  // The cursor's change stamp and its count of other writers' changes met,
  // as when the view was last told.
  struct TToldAt {
    uint64_t Stamp = 0;
    uint64_t OtherWriters = 0;
    bool operator==(const TToldAt&) const = default;
  };
  TToldAt CursorNow() const;
  TToldAt toldAt_;
  bool changedElsewhere_ = false;  // found before one of its own writes
};

// The abstract update object a provider applies changes through.
class TOstrakDataSetUpdateObject : public datalayer::TComponent {
 public:
  explicit TOstrakDataSetUpdateObject(datalayer::TComponent* owner) : TComponent(owner) {}
  const char* ClassName() const override { return "TOstrakDataSetUpdateObject"; }
  virtual TOstrakDataSet* GetDataSet() const = 0;
  virtual void SetDataSet(TOstrakDataSet* dataSet) = 0;
  virtual void Apply(datalayer::TUpdateKind kind) = 0;
};

// An update object that supplies SQL per update kind.
class TOstrakSQLUpdateObject : public TOstrakDataSetUpdateObject {
 public:
  explicit TOstrakSQLUpdateObject(datalayer::TComponent* owner) : TOstrakDataSetUpdateObject(owner) {}
  const char* ClassName() const override { return "TOstrakSQLUpdateObject"; }
  virtual std::string GetSQL(datalayer::TUpdateKind kind) const = 0;
};

}  // namespace ostraktb
