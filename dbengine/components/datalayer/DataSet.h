// TDataSet: the state machine, buffer ring, fields, data links and events a
// record source plugs into by overriding the record protocol below.
//
// The ring (BufferCount 1): the active record, one spare, and the
// calculation buffer (the ring buffer whose calculated fields are being
// computed). A record is always read into the spare and then swapped in, so
// a failed read leaves the active record as it was (Eof on the last record
// still shows it). Resync reads the current record, else the next, else the
// prior; a sequential Next is one GetRecord(gmNext).
//
// Buffers are written only through the virtual operations (AllocRecordBuffer,
// InitRecord, GetRecord, ClearCalcFields, Set...Flag/Data, SetFieldData):
// the layer moves buffer pointers but never touches their bytes, so a
// dataset may answer one buffer for every slot (the trigger record does).
//
// Temporary states (SetTempState/RestoreState, TTempState) change what field
// reads see without events; every bracket in this layer is undone on every
// path. Row windows (ReadRows) read into buffers apart from the ring and
// leave the active record, the state and the events alone.
//
// View changes (ViewChange.h): the layer places its own posts and deletes
// (the row a record had from its RecNo before, the row it has from the
// RecNo after, the record told apart by RecordIdentity) and tells a refresh
// and changes made while the controls were off as the whole view; the
// record source tells the rest (WholeViewChanges) and reports another
// writer's change it found (ViewChangedElsewhere), also one that its own
// write found: the own change is then told as part of the whole view. What
// is pending goes out before the data event that ends the operation
// (TellViewChanges, called by every deDataSetChange, deDataSetScroll,
// deRecordChange and deLayoutChange and by the operations that end without
// one, a row window read among them). Without record numbers (IsSequenced
// false) nothing is placed.
//
// A derived dataset calls Destroying() and Close() in its own destructor:
// by the time this class's destructor runs, the record protocol is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/Classes.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/FieldDefs.h"
#include "dbengine/components/datalayer/Fields.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/components/datalayer/Variant.h"
#include "dbengine/components/datalayer/ViewChange.h"

namespace datalayer {

class TDataSet;
class TDataSource;
class TParams;

using TDataSetNotifyEvent = std::function<void(TDataSet* dataSet)>;
using TDataSetErrorEvent =
    std::function<void(TDataSet* dataSet, platform::EDatabaseError& error, TDataAction& action)>;
using TFilterRecordEvent = std::function<void(TDataSet* dataSet, bool& accept)>;
using TUpdateRecordEvent =
    std::function<void(TDataSet* dataSet, TUpdateKind kind, TUpdateAction& action)>;

// One row read apart from the ring.
struct TRowBuffer {
  int32_t RecNo = 0;
  TBookmark Bookmark;
  TRecordBuffer Buffer = nullptr;
};

// Where a row window starts: a record number (1-based), or a bookmark's
// record (After: the record following it).
struct TRowStart {
  bool ByBookmark = false;
  int32_t RecNo = 1;
  TBookmark Bookmark;
  bool After = false;
  static TRowStart AtRecNo(int32_t recNo) { return {false, recNo, {}, false}; }
  static TRowStart AtBookmark(TBookmark bookmark, bool after) {
    return {true, 0, std::move(bookmark), after};
  }
};

// Buffers of one window, allocated and freed through the dataset.
class TRowWindow {
 public:
  explicit TRowWindow(TDataSet& dataSet) : dataSet_(&dataSet) {}
  ~TRowWindow();
  TRowWindow(const TRowWindow&) = delete;
  TRowWindow& operator=(const TRowWindow&) = delete;
  int Count() const { return count_; }
  const TRowBuffer& Row(int index) const { return rows_.at(index); }
  // Makes room for `count` rows and empties the window (for ReadRows).
  void Reset(int count);
  // Row `index` (at most Count(), allocated on first use).
  TRowBuffer& Slot(int index);
  void SetCount(int count) { count_ = count; }

 private:
  TDataSet* dataSet_;
  std::vector<TRowBuffer> rows_;
  int count_ = 0;
};

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  ~TDataSet() override;
  const char* ClassName() const override { return "TDataSet"; }

  // Opening.
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  bool Active() const { return state_ != dsInactive && state_ != dsOpening; }
  void SetActive(bool value);
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

  // Navigation.
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  int MoveBy(int distance);
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  bool IsEmpty() const;
  void Refresh();
  virtual void Resync(TResyncMode mode);
  void CursorPosChanged() { currentRecord_ = -1; }
  void UpdateCursorPos();

  // Bookmarks (an empty bookmark is none).
  TBookmark GetBookmark() const;
  void GotoBookmark(const TBookmark& bookmark);
  bool BookmarkAvailable() const;
  virtual bool BookmarkValid(const TBookmark& bookmark);
  // Absent bookmarks: both 0, only the first 1, only the second -1.
  virtual int CompareBookmarks(const TBookmark& a, const TBookmark& b);

  // Editing.
  void Edit();
  void Insert();
  void Append();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  void CheckBrowseMode();
  void UpdateRecord();
  void ClearFields();
  bool CanModify() { return GetCanModify(); }

  // Searching. Key fields are ";"-separated names; several keys take an
  // array of values.
  virtual bool Locate(const std::string& keyFields, const Variant& keyValues,
                      TLocateOptions options);
  virtual Variant Lookup(const std::string& keyFields, const Variant& keyValues,
                         const std::string& resultFields);
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }
  bool Found() const { return found_; }

  // Fields.
  TFieldDefs& FieldDefs() { return *fieldDefs_; }
  TIndexDefs* IndexDefs() { return indexDefs_.get(); }
  TFields& Fields() { return fields_; }
  int FieldCount() const { return fields_.Count(); }
  TField* FieldByName(const std::string& name) const { return fields_.FieldByName(name); }
  TField* FindField(const std::string& name) const { return fields_.FindField(name); }
  TField* FieldByNumber(int fieldNo) const { return fields_.FieldByNumber(fieldNo); }
  // The fields of a ";"-separated list, in list order ("Field '%s' not found").
  void GetFieldList(std::vector<TField*>& list, const std::string& fieldNames) const;
  bool DefaultFields() const { return defaultFields_; }
  // Reads the definitions without opening (FieldDefs.Update).
  virtual void InitFieldDefs();

  // Counts and positions.
  int RecordCount() { return GetRecordCount(); }
  int RecNo() { return GetRecNo(); }
  void SetRecNo(int value) { SetRecNoValue(value); }
  virtual bool IsSequenced() { return false; }
  int RecordSize() { return GetRecordSize(); }

  // Data links.
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }
  // Whether this dataset reaches `source` through its master links.
  bool IsLinkedTo(TDataSource* source) const;
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // The datasets that follow this one through detail links of its sources.
  void GetDetailDataSets(std::vector<TDataSet*>& list) const;
  // The master's fields and this dataset's fields that a master link joins,
  // in link order; none without a link.
  virtual void GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields);

  // Filters.
  const std::string& Filter() const { return filterText_; }
  void SetFilter(const std::string& text) { SetFilterText(text); }
  bool Filtered() const { return filtered_; }
  TFilterOptions FilterOptions() const { return filterOptions_; }
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetFiltered(bool value);
  virtual void SetFilterText(const std::string& text);
  virtual void SetFilterOptions(TFilterOptions options);
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // Block reads and calculated fields.
  int BlockReadSize() const { return blockReadSize_; }
  virtual void SetBlockReadSize(int value);
  bool AutoCalcFields() const { return autoCalcFields_; }
  void SetAutoCalcFields(bool value) { autoCalcFields_ = value; }
  int CalcFieldsSize() const { return calcFieldsSize_; }

  // Row windows: reads up to `count` rows from `start` into `window`
  // (answers the rows read); CursorPosChanged afterwards. Browse state only
  // ("Dataset not in browse mode").
  virtual int ReadRows(const TRowStart& start, int count, TRowWindow& window);

  // Record access (public as in the class library; fields call these).
  TRecordBuffer ActiveBuffer() const;
  virtual bool GetFieldData(TField* field, void* buffer);
  virtual bool GetFieldData(int fieldNo, void* buffer);
  // nullptr writes null.
  virtual void SetFieldData(TField* field, const void* buffer);
  virtual int GetBlobFieldData(int fieldNo, TBlobByteData& buffer);
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  virtual void CloseBlob(TField* /*field*/) {}
  // Converts between a field's native buffer and its value form (BCD and
  // Currency: precision 32, the field's Size as scale); others copy.
  virtual void DataConvert(TField* field, const void* source, void* dest, bool toNative);
  virtual bool GetCurrentRecord(TRecordBuffer /*buffer*/) { return false; }

  // Temporary states.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);

  // Provider operations (plain virtual methods; no provider is built).
  virtual std::unique_ptr<EUpdateError> PSGetUpdateException(const std::exception& error,
                                                             const EUpdateError* previous);
  virtual bool PSIsSQLSupported() { return false; }
  virtual bool PSIsSQLBased() { return false; }
  virtual std::string PSGetQuoteChar() { return "\""; }
  virtual void PSReset();
  virtual bool PSUpdateRecord(TUpdateKind /*kind*/, TDataSet* /*delta*/) { return false; }
  virtual bool PSInTransaction() { return false; }
  virtual void PSStartTransaction() {}
  virtual void PSEndTransaction(bool /*commit*/) {}
  virtual int PSExecuteStatement(const std::string& sql, TParams* params,
                                 std::unique_ptr<TDataSet>* resultSet);
  // The table a provider resolves to, and its command text.
  virtual std::string PSGetTableName() { return {}; }
  virtual void PSSetCommandText(const std::string& /*text*/) {}
  // The ";" list of the fields that identify a record (empty: none known).
  virtual std::string PSGetKeyFields() { return {}; }
  // A copy of the index the records come in (none: no order known).
  virtual std::unique_ptr<TIndexDef> PSGetDefaultOrder() { return nullptr; }
  // Copies of the indexes having one of `types` (all for an empty set).
  virtual std::unique_ptr<TIndexDefs> PSGetIndexDefs(TIndexOptions /*types*/) { return nullptr; }
  virtual std::unique_ptr<TParams> PSGetParams() { return nullptr; }
  virtual void PSSetParams(TParams* params);
  virtual void PSExecute();

  // Events.
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
  TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
  TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
  TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
  TDataSetNotifyEvent BeforeRefresh, AfterRefresh, OnCalcFields, OnNewRecord;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

 protected:
  // The record protocol.
  virtual TRecordBuffer AllocRecordBuffer() = 0;
  virtual void FreeRecordBuffer(TRecordBuffer& buffer) = 0;
  virtual void GetBookmarkData(TRecordBuffer buffer, void* data) = 0;
  virtual void SetBookmarkData(TRecordBuffer buffer, const void* data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) = 0;
  virtual void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) = 0;
  virtual TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) = 0;
  virtual int GetRecordSize() = 0;
  virtual void InternalAddRecord(TRecordBuffer buffer, bool append) = 0;
  virtual void InternalClose() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual void InternalGotoBookmark(const void* bookmark) = 0;
  virtual void InternalHandleException();
  virtual void InternalInitFieldDefs() = 0;
  virtual void InternalInitRecord(TRecordBuffer /*buffer*/) {}
  virtual void InternalOpen() = 0;
  virtual void InternalPost();
  virtual void InternalSetToRecord(TRecordBuffer buffer) = 0;
  virtual bool IsCursorOpen() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  virtual void InitRecord(TRecordBuffer buffer);
  virtual void ClearCalcFields(TRecordBuffer /*buffer*/) {}
  virtual void CalculateFields(TRecordBuffer buffer);
  void GetCalcFields(TRecordBuffer buffer);
  virtual int GetRecordCount() { return -1; }
  virtual int GetRecNo() { return -1; }
  virtual void SetRecNoValue(int /*value*/) {}
  virtual bool GetCanModify() { return true; }
  virtual bool GetIsIndexField(TField* /*field*/) { return false; }
  virtual void SetStateFieldValue(TDataSetState state, TField* field, const Variant& value);
  virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
  virtual void OpenCursor(bool infoQuery);
  virtual void CloseCursor();
  virtual void UpdateIndexDefs() {}
  virtual void DataEvent(TDataEvent event, TField* field);
  void Loaded() override;

  // The window reads of Resync, First and Last happen between these two
  // calls and their events after the second: a dataset may read the whole
  // window under one read bracket of its own, taken before the first read.
  // Both may be called more than once; the first end counts.
  virtual void BeginWindowRead() {}
  virtual void EndWindowRead() {}
  // Ring steps the overrides call.
  virtual bool GetNextRecord();
  virtual bool GetPriorRecord();
  virtual int GetNextRecords();
  virtual int GetPriorRecords();
  void ClearBuffers();
  void ActivateBuffers();
  virtual void SetBufListSize(int value);
  int BufferCount() const { return bufferCount_; }
  int ActiveRecord() const { return activeRecord_; }
  int BufferedRecordCount() const { return recordCount_; }
  TRecordBuffer TempBuffer() const { return buffers_.empty() ? nullptr : buffers_.back(); }
  TRecordBuffer CalcBuffer() const { return calcBuffer_; }
  int BookmarkSize() const { return bookmarkSize_; }
  void SetBookmarkSize(int size) { bookmarkSize_ = size; }

  // Guards and steps of the state machine.
  void CheckActive() const;
  void CheckInactive() const;
  void CheckCanModify();
  void CheckRequiredFields();
  void SetState(TDataSetState value);
  void CheckOperation(const std::function<void()>& operation, const TDataSetErrorEvent& onError);
  void CreateFields();
  void DestroyFields();
  virtual void BindFields(bool binding);
  void FreeFieldBuffers() {}
  void SetFound(bool value) { found_ = value; }
  void SetDefaultFields(bool value) { defaultFields_ = value; }
  // Stores a filter setting without any other action (the overrides call these).
  void StoreFiltered(bool value) { filtered_ = value; }
  void StoreFilterText(const std::string& text) { filterText_ = text; }
  void StoreFilterOptions(TFilterOptions options) { filterOptions_ = options; }
  void StoreOnFilterRecord(TFilterRecordEvent handler) { onFilterRecord_ = std::move(handler); }
  void SetIndexDefs(std::unique_ptr<TIndexDefs> defs) { indexDefs_ = std::move(defs); }

  virtual void DoBeforeClose();
  virtual void DoBeforeDelete();
  virtual void DoOnNewRecord();
  void DoBeforeScroll();
  void DoAfterScroll();

  // Whether field reads see a row window's buffer (TRowView).
  bool ShowsRowView() const { return viewBuffer_ != nullptr && state_ == dsBrowse; }

  // View changes (see the top of this file).
  // The whole view changes with the operation running: told before its
  // next data event, or at TellViewChanges.
  void WholeViewChanges(TViewChangeCause cause);
  // Tells what is pending now, and first asks the record source whether it
  // found another writer's change; while the controls are off, keeps it for
  // EnableControls (an own change pending then becomes the whole view).
  void TellViewChanges();
  // As TellViewChanges on an operation's error path: the operation's error
  // is the one the caller sees.
  void TellViewChangesAfterError() noexcept;
  // Whether the record source found, since it was last asked, that another
  // writer changed what its view holds.
  virtual bool ViewChangedElsewhere() { return false; }
  // Which record a buffer holds, told apart from every other record of the
  // view (a record number, an id), or -1 when it cannot tell.
  virtual int64_t RecordIdentity(TRecordBuffer /*buffer*/) { return -1; }
  // The active record's number as the view holds it now, the record source
  // standing on it (UpdateCursorPos): the number read with the record is
  // old once another writer's change came to the view since.
  virtual int32_t RecNoAtCursor() { return RecNo(); }
  // The record just posted (the active buffer right after InternalPost), as
  // RecordIdentity tells records apart; -1: it cannot be placed.
  virtual int64_t PostedRecordIdentity(bool /*inserted*/) { return RecordIdentity(ActiveBuffer()); }
  // The record the source stands on right after InternalPost, as the post's
  // write left it, into `buffer` as GetRecord(gmCurrent) gives it; false
  // when the source cannot tell without reading again. Serves a window of
  // one record.
  virtual bool GetPostedWindowRecord(TRecordBuffer /*buffer*/) { return false; }

 private:
  friend class TField;
  friend class TIndexDefs;
  friend class TDataSource;
  friend class TRowWindow;
  friend class TRowView;

  void OpenCursorComplete();
  void DoInternalOpen();
  void SetCurrentRecord(int index);
  void MoveBuffer(int from, int to);
  void FreeBuffers();
  void BeginInsertAppend();
  void EndInsertAppend();
  void UpdateCalcFields();
  void CalculateLayout();
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void NotifySources(TDataEvent event, TField* field, int distance);
  void Fire(const TDataSetNotifyEvent& event);
  int ReadRowsByProtocol(const TRowStart& start, int count, TRowWindow& window);

  // A post or delete of this dataset waiting for the end of its operation,
  // where it is placed in the view (PlaceOwnChange).
  struct TOwnChange {
    enum TKind : uint8_t { None, Posted, Deleted } Kind = None;
    bool Inserted = false;
    int64_t Identity = -1;  // the record posted
    int32_t FromRow = -1;   // the row it had (an edit, a delete)
  };
  void NoteOwnChange(const TOwnChange& change);
  // The notice of the pending own change, the dataset browsing after it;
  // false when it changed nothing the view shows (an insert out of it).
  bool PlaceOwnChange(TViewChange& change);
  void SendViewChange(const TViewChange& change);
  void ForgetViewChanges();

  TDataSetState state_ = dsInactive;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
  int disableCount_ = 0;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;
  bool found_ = false;
  bool defaultFields_ = false;
  bool internalOpenComplete_ = false;
  bool streamedActive_ = false;
  bool autoCalcFields_ = true;
  bool filtered_ = false;
  std::string filterText_;
  TFilterOptions filterOptions_;
  TFilterRecordEvent onFilterRecord_;
  int blockReadSize_ = 0;
  int calcFieldsSize_ = 0;
  int bookmarkSize_ = 0;

  std::vector<TRecordBuffer> buffers_;  // bufferCount_ ring slots and the spare
  int bufferCount_ = 0;
  int recordCount_ = 0;
  int activeRecord_ = 0;
  int currentRecord_ = -1;
  TRecordBuffer calcBuffer_ = nullptr;
  // A row window's buffer shown to field reads (TRowView), browse state only.
  TRecordBuffer viewBuffer_ = nullptr;
  TOwnChange ownChange_;
  bool wholePending_ = false;
  TViewChangeCause wholeCause_ = TViewChangeCause::Refresh;

  std::unique_ptr<TFieldDefs> fieldDefs_;
  std::unique_ptr<TIndexDefs> indexDefs_;
  TFields fields_;
  std::vector<TDataSource*> dataSources_;
};

// Brackets a temporary state; the previous one comes back on every path.
class TTempState {
 public:
  TTempState(TDataSet& dataSet, TDataSetState state)
      : dataSet_(dataSet), saved_(dataSet.SetTempState(state)) {}
  ~TTempState() { dataSet_.RestoreState(saved_); }
  TTempState(const TTempState&) = delete;
  TTempState& operator=(const TTempState&) = delete;

 private:
  TDataSet& dataSet_;
  TDataSetState saved_;
};

// Shows one row window buffer to field reads while it lives (browse state only).
class TRowView {
 public:
  TRowView(TDataSet& dataSet, const TRowBuffer& row);
  ~TRowView();
  TRowView(const TRowView&) = delete;
  TRowView& operator=(const TRowView&) = delete;

 private:
  TDataSet& dataSet_;
  TRecordBuffer saved_;
};

}  // namespace datalayer
