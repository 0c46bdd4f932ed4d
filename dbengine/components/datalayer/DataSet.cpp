// TDataSet's state machine and buffer ring. The ring holds BufferCount
// record slots and one spare after them: GetNextRecord and GetPriorRecord
// read into the slot after the last record (the spare when the ring is
// full) and rotate it in only on success. currentRecord_ is the slot the
// record source's cursor stands on (-1: unknown, CursorPosChanged); every
// operation that needs the cursor on the active record calls
// UpdateCursorPos, which positions it with one InternalSetToRecord.
#include "dbengine/components/datalayer/DataSet.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "dbengine/components/datalayer/DataSource.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/util/Bcd.h"

namespace datalayer {

namespace {

constexpr int kDefaultBufferCount = 1;

bool InEditModes(TDataSetState s) { return s == dsEdit || s == dsInsert || s == dsSetKey; }

bool InWriteModes(TDataSetState s) {
  switch (s) {
    case dsEdit:
    case dsInsert:
    case dsSetKey:
    case dsCalcFields:
    case dsFilter:
    case dsNewValue:
    case dsInternalCalc:
      return true;
    default:
      return false;
  }
}

bool SameFamily(TFieldType a, TFieldType b) {
  auto family = [](TFieldType t) {
    switch (t) {
      case ftString:
      case ftFixedChar:
      case ftWideString:
      case ftGuid:
        return 1;
      case ftInteger:
      case ftAutoInc:
        return 2;
      default:
        return 100 + static_cast<int>(t);
    }
  };
  return family(a) == family(b);
}

bool IsSizedType(TFieldType t) {
  switch (t) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftBytes:
    case ftVarBytes:
    case ftBCD:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Row windows.

TRowWindow::~TRowWindow() {
  for (TRowBuffer& row : rows_) dataSet_->FreeRecordBuffer(row.Buffer);
}

void TRowWindow::Reset(int count) {
  count_ = 0;
  rows_.reserve(static_cast<size_t>(std::clamp(count, 0, 1024)));
}

TRowBuffer& TRowWindow::Slot(int index) {
  if (index == static_cast<int>(rows_.size())) {
    TRowBuffer row;
    row.Buffer = dataSet_->AllocRecordBuffer();
    rows_.push_back(std::move(row));
  }
  return rows_.at(static_cast<size_t>(index));
}

TRowView::TRowView(TDataSet& dataSet, const TRowBuffer& row)
    : dataSet_(dataSet), saved_(dataSet.viewBuffer_) {
  dataSet_.viewBuffer_ = row.Buffer;
}

TRowView::~TRowView() { dataSet_.viewBuffer_ = saved_; }

// Life.

TDataSet::TDataSet(TComponent* owner)
    : TComponent(owner), fieldDefs_(std::make_unique<TFieldDefs>(this)), fields_(this) {}

TDataSet::~TDataSet() {
  Destroying();
  // A derived dataset closes in its own destructor, while its record
  // protocol still exists; here only the links and fields are let go.
  while (!dataSources_.empty()) dataSources_.back()->SetDataSet(nullptr);
  for (int i = 0; i < fields_.Count(); ++i) fields_[i]->dataSet_ = nullptr;
  fields_.Clear();
}

void TDataSet::SetActive(bool value) {
  if (ComponentState().Contains(csReading)) {
    streamedActive_ = value;
    return;
  }
  if (Active() == value) return;
  if (value) {
    Fire(BeforeOpen);
    try {
      internalOpenComplete_ = false;
      OpenCursor(false);
    } catch (...) {
      state_ = dsInactive;
      try {
        CloseCursor();
      } catch (...) {
        // The open's error is the one to report.
      }
      throw;
    }
    OpenCursorComplete();
    return;
  }
  if (!ComponentState().Contains(csDestroying)) DoBeforeClose();
  SetState(dsInactive);
  ForgetViewChanges();
  CloseCursor();
  if (!ComponentState().Contains(csDestroying)) Fire(AfterClose);
}

void TDataSet::OpenCursorComplete() {
  // The links read the view afresh when they see it open: what the record
  // source found while opening is no change to them.
  ForgetViewChanges();
  ViewChangedElsewhere();
  SetState(dsBrowse);
  Fire(AfterOpen);
  if (!IsEmpty()) DoAfterScroll();
}

void TDataSet::OpenCursor(bool infoQuery) {
  if (infoQuery) {
    InternalInitFieldDefs();
  } else {
    DoInternalOpen();
  }
}

void TDataSet::DoInternalOpen() {
  defaultFields_ = fields_.Count() == 0;
  InternalOpen();
  internalOpenComplete_ = true;
  bufferCount_ = kDefaultBufferCount;
  SetBufListSize(bufferCount_ + 1);
  ClearBuffers();
  GetNextRecords();
  bof_ = true;
  eof_ = recordCount_ == 0;
}

void TDataSet::CloseCursor() {
  blockReadSize_ = 0;
  internalOpenComplete_ = false;
  FreeFieldBuffers();
  ClearBuffers();
  SetBufListSize(0);
  InternalClose();
  bufferCount_ = 0;
  defaultFields_ = false;
  calcFieldsSize_ = 0;
}

void TDataSet::Loaded() {
  TComponent::Loaded();
  if (streamedActive_) {
    streamedActive_ = false;
    SetActive(true);
  }
}

void TDataSet::InitFieldDefs() {
  if (IsCursorOpen()) {
    InternalInitFieldDefs();
    return;
  }
  try {
    OpenCursor(true);
  } catch (...) {
    try {
      CloseCursor();
    } catch (...) {
      // The definitions' error is the one to report.
    }
    throw;
  }
  CloseCursor();
}

// Fields.

void TDataSet::CreateFields() {
  for (int i = 0; i < fieldDefs_->Count(); ++i) {
    TFieldDef* def = fieldDefs_->Items(i);
    if (def->DataType() == ftUnknown || def->Attributes().Contains(faHiddenCol)) continue;
    def->CreateField(this);
  }
}

void TDataSet::DestroyFields() {
  const int count = fields_.Count();
  std::vector<TField*> owned;
  for (int i = 0; i < count; ++i) {
    if (fields_[i]->Owner() == this) owned.push_back(fields_[i]);
  }
  for (TField* f : owned) delete f;  // each removes itself from the list
}

void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* field = fields_[i];
    if (!binding) {
      if (field->FieldKind() == fkData) field->SetFieldNo(0);
      continue;
    }
    if (field->FieldKind() == fkCalculated) {
      field->SetFieldNo(-1);
      field->SetOffset(calcFieldsSize_);
      calcFieldsSize_ += field->DataSize() + 1;
      continue;
    }
    const TFieldDef* def = fieldDefs_->Find(field->FieldName());
    if (!SameFamily(def->DataType(), field->DataType())) {
      DatabaseErrorFmt(texts::kFieldTypeMismatch,
                       {field->DisplayName(), FieldTypeName(field->DataType()), FieldTypeName(def->DataType())},
                       this);
    }
    if (IsSizedType(field->DataType()) && def->Size() != field->Size()) {
      DatabaseErrorFmt(texts::kFieldSizeMismatch,
                       {field->DisplayName(), std::to_string(field->Size()), std::to_string(def->Size())},
                       this);
    }
    field->SetFieldNo(def->FieldNo());
  }
}

void TDataSet::GetFieldList(std::vector<TField*>& list, const std::string& fieldNames) const {
  size_t start = 0;
  while (start <= fieldNames.size()) {
    size_t end = fieldNames.find(';', start);
    if (end == std::string::npos) end = fieldNames.size();
    const std::string name = fieldNames.substr(start, end - start);
    if (!name.empty()) list.push_back(FieldByName(name));
    start = end + 1;
  }
}

// Record access defaults.

TRecordBuffer TDataSet::ActiveBuffer() const {
  if (viewBuffer_ != nullptr && state_ == dsBrowse) return viewBuffer_;
  if (buffers_.empty()) return nullptr;
  return buffers_[static_cast<size_t>(activeRecord_)];
}

bool TDataSet::GetFieldData(TField*, void*) { return false; }

bool TDataSet::GetFieldData(int fieldNo, void* buffer) {
  TField* field = FieldByNumber(fieldNo);
  return field != nullptr && GetFieldData(field, buffer);
}

void TDataSet::SetFieldData(TField*, const void*) {}

int TDataSet::GetBlobFieldData(int fieldNo, TBlobByteData& buffer) {
  TField* field = FieldByNumber(fieldNo);
  if (field == nullptr) return 0;
  std::unique_ptr<TStream> stream = CreateBlobStream(field, bmRead);
  if (stream == nullptr) return 0;
  const int64_t size = stream->Size();
  if (size > INT32_MAX) DatabaseErrorFmt(texts::kFieldAccessError, {field->DisplayName(), "Blob"}, this);
  buffer.resize(static_cast<size_t>(size));
  stream->ReadBuffer(buffer.data(), size);
  return static_cast<int>(size);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) { return nullptr; }

void TDataSet::DataConvert(TField* field, const void* source, void* dest, bool toNative) {
  if (field->DataType() != ftBCD) {
    std::memcpy(dest, source, static_cast<size_t>(field->DataSize()));
    return;
  }
  if (toNative) {
    int64_t currency = 0;
    std::memcpy(&currency, source, sizeof currency);
    ostrak::TBcd bcd;
    ostrak::CurrToBcdScaled(field->Size(), bcd, currency);
    std::memcpy(dest, &bcd, sizeof bcd);
    return;
  }
  ostrak::TBcd bcd;
  std::memcpy(&bcd, source, sizeof bcd);
  const int64_t currency = ostrak::BcdToCurrency(bcd);
  std::memcpy(dest, &currency, sizeof currency);
}

void TDataSet::InternalHandleException() {}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::InitRecord(TRecordBuffer buffer) {
  InternalInitRecord(buffer);
  ClearCalcFields(buffer);
  SetBookmarkFlag(buffer, bfInserted);
}

void TDataSet::CalculateFields(TRecordBuffer) { Fire(OnCalcFields); }

void TDataSet::GetCalcFields(TRecordBuffer buffer) {
  if (calcFieldsSize_ == 0) return;
  TRecordBuffer savedCalc = calcBuffer_;
  calcBuffer_ = buffer;
  try {
    TTempState temp(*this, dsCalcFields);
    ClearCalcFields(buffer);
    CalculateFields(buffer);
  } catch (...) {
    calcBuffer_ = savedCalc;
    throw;
  }
  calcBuffer_ = savedCalc;
}

void TDataSet::UpdateCalcFields() {
  if (state_ != dsSetKey && autoCalcFields_ && InEditModes(state_)) GetCalcFields(ActiveBuffer());
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  TTempState temp(*this, state);
  field->SetAsVariant(value);
}

// States and events.

TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState previous = state_;
  state_ = state;
  ++disableCount_;
  return previous;
}

void TDataSet::RestoreState(TDataSetState state) {
  state_ = state;
  if (disableCount_ > 0) --disableCount_;
}

void TDataSet::SetState(TDataSetState value) {
  if (state_ == value) return;
  state_ = value;
  modified_ = false;
  DataEvent(deUpdateState, nullptr);
}

void TDataSet::DataEvent(TDataEvent event, TField* field) {
  switch (event) {
    case deFieldChange:
      if (field != nullptr && (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc)) {
        modified_ = true;
      }
      UpdateCalcFields();
      if (field != nullptr) field->Change();
      break;
    case dePropertyChange:
      fieldDefs_->SetUpdated(false);
      break;
    default:
      break;
  }
  NotifySources(event, field, 0);
}

void TDataSet::NotifySources(TDataEvent event, TField* field, int distance) {
  switch (event) {
    case deDataSetChange:
    case deDataSetScroll:
    case deRecordChange:
    case deLayoutChange:
      TellViewChanges();
      break;
    default:
      break;
  }
  if (disableCount_ == 0 && state_ != dsBlockRead) {
    const std::vector<TDataSource*> sources = dataSources_;
    for (TDataSource* source : sources) source->DataEvent(event, field, distance);
  } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
    enableEvent_ = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  if (disableCount_ == 0 || --disableCount_ != 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, nullptr);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, nullptr);
}

void TDataSet::Fire(const TDataSetNotifyEvent& event) {
  if (event) event(this);
}

void TDataSet::DoBeforeScroll() { Fire(BeforeScroll); }
void TDataSet::DoAfterScroll() { Fire(AfterScroll); }
void TDataSet::DoBeforeClose() { Fire(BeforeClose); }
void TDataSet::DoBeforeDelete() { Fire(BeforeDelete); }
void TDataSet::DoOnNewRecord() { Fire(OnNewRecord); }

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError(texts::kDataSetClosed, this);
}

void TDataSet::CheckInactive() const {
  if (Active()) DatabaseError(texts::kDataSetOpen, this);
}

void TDataSet::CheckCanModify() {
  if (!GetCanModify()) DatabaseError(texts::kDataSetReadOnly, this);
}

void TDataSet::CheckRequiredFields() {
  for (int i = 0; i < fields_.Count(); ++i) {
    TField* f = fields_[i];
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      f->FocusControl();
      DatabaseErrorFmt(texts::kFieldRequired, {f->DisplayName()}, this);
    }
  }
}

void TDataSet::CheckOperation(const std::function<void()>& operation,
                              const TDataSetErrorEvent& onError) {
  for (;;) {
    try {
      operation();
      return;
    } catch (platform::EDatabaseError& error) {
      TDataAction action = daFail;
      if (onError) onError(this, error, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
      // daRetry: run the operation again.
    }
  }
}

// The ring.

void TDataSet::SetBufListSize(int value) {
  value = std::max(value, 0);
  while (static_cast<int>(buffers_.size()) > value) {
    TRecordBuffer buffer = buffers_.back();
    buffers_.pop_back();
    FreeRecordBuffer(buffer);
  }
  while (static_cast<int>(buffers_.size()) < value) buffers_.push_back(AllocRecordBuffer());
  const int slots = std::max(value - 1, 0);
  recordCount_ = std::min(recordCount_, slots);
  activeRecord_ = std::min(activeRecord_, std::max(recordCount_ - 1, 0));
  currentRecord_ = -1;
}

void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::MoveBuffer(int from, int to) {
  if (from == to) return;
  TRecordBuffer buffer = buffers_[static_cast<size_t>(from)];
  buffers_.erase(buffers_.begin() + from);
  buffers_.insert(buffers_.begin() + to, buffer);
}

void TDataSet::SetCurrentRecord(int index) {
  if (currentRecord_ == index) return;
  TRecordBuffer buffer = buffers_[static_cast<size_t>(index)];
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted:
      InternalSetToRecord(buffer);
      break;
    case bfBOF:
      InternalFirst();
      break;
    case bfEOF:
      InternalLast();
      break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    SetCurrentRecord(recordCount_ - 1);
    if (state_ == dsInsert && currentRecord_ == activeRecord_ &&
        GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
      mode = gmCurrent;
    }
  }
  const bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], mode, true) == grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else if (recordCount_ < bufferCount_) {
    ++recordCount_;
  } else {
    MoveBuffer(0, recordCount_);
  }
  currentRecord_ = recordCount_ - 1;
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  const bool ok = GetRecord(buffers_[static_cast<size_t>(recordCount_)], gmPrior, true) == grOK;
  if (!ok) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    MoveBuffer(recordCount_, 0);
    if (recordCount_ < bufferCount_) {
      ++recordCount_;
      ++activeRecord_;
    }
  }
  currentRecord_ = 0;
  return true;
}

int TDataSet::GetNextRecords() {
  int read = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++read;
  return read;
}

int TDataSet::GetPriorRecords() {
  int read = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++read;
  return read;
}

namespace {

// The window's reads between BeginWindowRead and EndWindowRead, which ends
// before any event and on every way out.
class TWindowRead {
 public:
  TWindowRead(const std::function<void()>& begin, std::function<void()> end) : end_(std::move(end)) { begin(); }
  ~TWindowRead() {
    // Left by an error: that error is the one to report, not one of the end.
    try {
      End();
    } catch (...) {
    }
  }
  TWindowRead(const TWindowRead&) = delete;
  TWindowRead& operator=(const TWindowRead&) = delete;
  void End() {
    if (!open_) return;
    open_ = false;
    end_();
  }

 private:
  std::function<void()> end_;
  bool open_ = true;
};

}  // namespace

void TDataSet::Resync(TResyncMode mode) {
  TWindowRead read([this] { BeginWindowRead(); }, [this] { EndWindowRead(); });
  const int spare = bufferCount_;
  TRecordBuffer target = buffers_[static_cast<size_t>(spare)];
  if (mode.Contains(rmExact)) {
    CursorPosChanged();
    if (GetRecord(target, gmCurrent, true) != grOK) DatabaseError(texts::kRecordNotFound, this);
  } else if (GetRecord(target, gmCurrent, false) != grOK && GetRecord(target, gmNext, false) != grOK &&
             GetRecord(target, gmPrior, false) != grOK) {
    read.End();
    ClearBuffers();
    DataEvent(deDataSetChange, nullptr);
    return;
  }
  int count = mode.Contains(rmCenter) ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(spare, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    read.End();
    // The ring is not what the table holds: a pending change of its own
    // cannot be placed against it.
    if (ownChange_.Kind != TOwnChange::None) WholeViewChanges(TViewChangeCause::Unplaced);
    DataEvent(deDataSetChange, nullptr);
    throw;
  }
  read.End();
  DataEvent(deDataSetChange, nullptr);
}

// Navigation.

bool TDataSet::IsEmpty() const { return activeRecord_ >= recordCount_; }

// First and Last read their window as Resync does: the record source's
// window read starts before the move, so the first record is read as the
// table is then.
void TDataSet::First() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    TWindowRead read([this] { BeginWindowRead(); }, [this] { EndWindowRead(); });
    InternalFirst();
    GetNextRecord();
    GetNextRecords();
    read.End();
  } catch (...) {
    bof_ = true;
    DataEvent(deDataSetChange, nullptr);
    throw;
  }
  bof_ = true;
  DataEvent(deDataSetChange, nullptr);
  DoAfterScroll();
}

void TDataSet::Last() {
  CheckBrowseMode();
  DoBeforeScroll();
  ClearBuffers();
  try {
    TWindowRead read([this] { BeginWindowRead(); }, [this] { EndWindowRead(); });
    InternalLast();
    GetPriorRecord();
    GetPriorRecords();
    read.End();
  } catch (...) {
    eof_ = true;
    DataEvent(deDataSetChange, nullptr);
    throw;
  }
  eof_ = true;
  DataEvent(deDataSetChange, nullptr);
  DoAfterScroll();
}

int TDataSet::MoveBy(int distance) {
  CheckBrowseMode();
  int moved = 0;
  DoBeforeScroll();
  if (!((distance > 0 && !eof_) || (distance < 0 && !bof_))) {
    TellViewChanges();
    return 0;
  }
  bof_ = false;
  eof_ = false;
  try {
    while (distance > 0) {
      if (activeRecord_ < recordCount_ - 1) {
        ++activeRecord_;
      } else if (!GetNextRecord()) {
        eof_ = true;
        break;
      }
      --distance;
      ++moved;
    }
    while (distance < 0) {
      if (activeRecord_ > 0) {
        --activeRecord_;
      } else if (!GetPriorRecord()) {
        bof_ = true;
        break;
      }
      ++distance;
      --moved;
    }
  } catch (...) {
    NotifySources(deDataSetChange, nullptr, 0);
    throw;
  }
  if (moved != 0) {
    NotifySources(deDataSetScroll, nullptr, moved);
  } else {
    TellViewChanges();  // a step that found the edge may have found a change too
  }
  DoAfterScroll();
  return moved;
}

void TDataSet::Refresh() {
  Fire(BeforeRefresh);
  CheckBrowseMode();
  UpdateCursorPos();
  WholeViewChanges(TViewChangeCause::Refresh);
  try {
    InternalRefresh();
  } catch (...) {
    Resync({});
    throw;
  }
  Resync({});
  Fire(AfterRefresh);
}

// Bookmarks.

bool TDataSet::BookmarkAvailable() const {
  if (!(state_ == dsBrowse || state_ == dsEdit || state_ == dsInsert) || IsEmpty()) return false;
  auto* self = const_cast<TDataSet*>(this);
  return self->GetBookmarkFlag(ActiveBuffer()) == bfCurrent;
}

TBookmark TDataSet::GetBookmark() const {
  if (!BookmarkAvailable() || bookmarkSize_ <= 0) return {};
  TBookmark bookmark(static_cast<size_t>(bookmarkSize_));
  const_cast<TDataSet*>(this)->GetBookmarkData(ActiveBuffer(), bookmark.data());
  return bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoBeforeScroll();
  try {
    InternalGotoBookmark(bookmark.data());
  } catch (...) {
    TellViewChangesAfterError();
    throw;
  }
  Resync({rmExact, rmCenter});
  DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

int TDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty() && b.empty()) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  return 0;
}

// Editing.

void TDataSet::CheckBrowseMode() {
  CheckActive();
  DataEvent(deCheckBrowseMode, nullptr);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      if (modified_) {
        Post();
      } else {
        Cancel();
      }
      break;
    case dsSetKey:
      Post();
      break;
    default:
      break;
  }
}

void TDataSet::UpdateRecord() {
  if (!InWriteModes(state_)) DatabaseError(texts::kNotEditing, this);
  DataEvent(deUpdateRecord, nullptr);
}

void TDataSet::Edit() {
  if (state_ == dsEdit || state_ == dsInsert) return;
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeEdit);
  try {
    UpdateCursorPos();
    CheckOperation([this] { InternalEdit(); }, OnEditError);
  } catch (...) {
    TellViewChangesAfterError();
    throw;
  }
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, nullptr);
  Fire(AfterEdit);
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  Fire(BeforeInsert);
  DoBeforeScroll();
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoOnNewRecord();
  } catch (...) {
    try {
      UpdateCursorPos();
      FreeFieldBuffers();
      SetState(dsBrowse);
      Resync({});
    } catch (...) {
      // The new-record handler's error is the one to report.
    }
    throw;
  }
  modified_ = false;
  DataEvent(deDataSetChange, nullptr);
  Fire(AfterInsert);
  DoAfterScroll();
}

void TDataSet::Insert() {
  BeginInsertAppend();
  const TBookmark oldCurrent = GetBookmark();
  MoveBuffer(recordCount_, activeRecord_);
  TRecordBuffer buffer = ActiveBuffer();
  InitRecord(buffer);
  if (recordCount_ == 0) {
    SetBookmarkFlag(buffer, bfBOF);
  } else if (!oldCurrent.empty()) {
    SetBookmarkData(buffer, oldCurrent.data());
  }
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  TRecordBuffer buffer = buffers_[0];
  InitRecord(buffer);
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalInsert();
  EndInsertAppend();
}

void TDataSet::Post() {
  UpdateRecord();
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, nullptr);
  Fire(BeforePost);
  const bool inserting = state_ == dsInsert;
  int32_t from = -1;
  try {
    if (!inserting) {
      UpdateCursorPos();
      from = RecNoAtCursor() - 1;
    }
    CheckOperation([this] { InternalPost(); }, OnPostError);
  } catch (...) {
    TellViewChangesAfterError();
    throw;
  }
  NoteOwnChange({TOwnChange::Posted, inserting, PostedRecordIdentity(inserting), from});
  FreeFieldBuffers();
  SetState(dsBrowse);
  // A window of one record is the record the write left: no read again.
  if (bufferCount_ == 1 && GetPostedWindowRecord(buffers_[1])) {
    MoveBuffer(1, 0);
    ActivateBuffers();
    DataEvent(deDataSetChange, nullptr);
  } else {
    Resync({});
  }
  Fire(AfterPost);
}

void TDataSet::Cancel() {
  if (state_ != dsEdit && state_ != dsInsert) return;
  DataEvent(deCheckBrowseMode, nullptr);
  Fire(BeforeCancel);
  const bool scrolls = state_ == dsInsert;
  if (scrolls) DoBeforeScroll();
  UpdateCursorPos();
  InternalCancel();
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterCancel);
  if (scrolls) DoAfterScroll();
}

void TDataSet::Delete() {
  CheckActive();
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError(texts::kDataSetEmpty, this);
  DataEvent(deCheckBrowseMode, nullptr);
  DoBeforeDelete();
  DoBeforeScroll();
  int32_t from = -1;
  try {
    UpdateCursorPos();
    from = RecNoAtCursor() - 1;
    CheckOperation([this] { InternalDelete(); }, OnDeleteError);
  } catch (...) {
    TellViewChangesAfterError();
    throw;
  }
  NoteOwnChange({TOwnChange::Deleted, false, -1, from});
  FreeFieldBuffers();
  SetState(dsBrowse);
  Resync({});
  Fire(AfterDelete);
  DoAfterScroll();
}

void TDataSet::ClearFields() {
  if (!InEditModes(state_)) DatabaseError(texts::kNotEditing, this);
  DataEvent(deCheckBrowseMode, nullptr);
  FreeFieldBuffers();
  InternalInitRecord(ActiveBuffer());
  if (state_ != dsSetKey) GetCalcFields(ActiveBuffer());
  DataEvent(deRecordChange, nullptr);
}

// Searching defaults: a record source that can search overrides these.

bool TDataSet::Locate(const std::string&, const Variant&, TLocateOptions) { return false; }

Variant TDataSet::Lookup(const std::string&, const Variant&, const std::string&) {
  return Variant::Null();
}

// Filters and block reads.

void TDataSet::SetFiltered(bool value) {
  if (Active()) {
    CheckBrowseMode();
    UpdateCursorPos();
  }
  filtered_ = value;
}

void TDataSet::SetFilterText(const std::string& text) {
  if (Active() && filtered_) CheckBrowseMode();
  filterText_ = text;
}

void TDataSet::SetFilterOptions(TFilterOptions options) {
  if (Active() && filtered_) CheckBrowseMode();
  filterOptions_ = options;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active() && filtered_) CheckBrowseMode();
  onFilterRecord_ = std::move(handler);
}

void TDataSet::SetBlockReadSize(int value) {
  if (value > 0) {
    CheckActive();
    SetState(dsBlockRead);
  } else if (state_ == dsBlockRead) {
    SetState(dsBrowse);
  }
  blockReadSize_ = std::max(value, 0);
}

// View changes.

void TDataSet::WholeViewChanges(TViewChangeCause cause) {
  if (!wholePending_) wholeCause_ = cause;
  wholePending_ = true;
  ownChange_ = {};
}

void TDataSet::NoteOwnChange(const TOwnChange& change) {
  if (wholePending_) return;  // the whole view answers for it
  // Two of its own changes before one is told: the rows the first names
  // are gone by the second.
  if (ownChange_.Kind != TOwnChange::None) {
    WholeViewChanges(TViewChangeCause::Unplaced);
    return;
  }
  ownChange_ = change;
}

void TDataSet::ForgetViewChanges() {
  ownChange_ = {};
  wholePending_ = false;
}

void TDataSet::TellViewChanges() {
  if (!Active()) {
    ForgetViewChanges();
    return;
  }
  if (disableCount_ != 0 || state_ == dsBlockRead) {
    // Told once the controls are on again, by then as the whole view: the
    // rows an own change names may have moved meanwhile.
    if (ownChange_.Kind != TOwnChange::None) WholeViewChanges(TViewChangeCause::Controls);
    return;
  }
  if (ViewChangedElsewhere()) WholeViewChanges(TViewChangeCause::Foreign);
  TViewChange change;
  if (wholePending_) {
    change = TViewChange::Whole(wholeCause_);
  } else if (ownChange_.Kind == TOwnChange::None || state_ != dsBrowse || !PlaceOwnChange(change)) {
    // An own change is placed once the dataset browses again.
    return;
  }
  ForgetViewChanges();
  SendViewChange(change);
}

void TDataSet::TellViewChangesAfterError() noexcept {
  try {
    TellViewChanges();
  } catch (...) {
    // The operation's error is the one the caller sees; what could not be
    // told now stays pending for the next data event.
  }
}

bool TDataSet::PlaceOwnChange(TViewChange& change) {
  const TOwnChange own = ownChange_;
  const TViewChange unplaced = TViewChange::Whole(TViewChangeCause::Unplaced);
  if (!IsSequenced()) {
    change = unplaced;
    return true;
  }
  // Another writer's change that came in with it was told by the record
  // source (ViewChangedElsewhere) and made the whole view pending instead.
  if (own.Kind == TOwnChange::Deleted) {
    change = own.FromRow >= 0 ? TViewChange::Deleted(own.FromRow) : unplaced;
    return true;
  }
  if (own.Identity < 0 || (!own.Inserted && own.FromRow < 0)) {
    change = unplaced;
    return true;
  }
  // The record posted stands where the view puts it, or it left the view
  // (its filter, range or master no longer take it): the dataset then
  // shows a neighbour.
  const bool shown = !IsEmpty() && RecordIdentity(ActiveBuffer()) == own.Identity;
  const int32_t row = shown ? RecNo() - 1 : -1;
  if (shown && row < 0) {
    change = unplaced;
    return true;
  }
  if (own.Inserted) {
    if (!shown) {
      ForgetViewChanges();  // posted outside the view: no row changed
      return false;
    }
    change = TViewChange::Inserted(row);
    return true;
  }
  change = shown ? TViewChange::Changed(own.FromRow, row) : TViewChange::Deleted(own.FromRow);
  return true;
}

void TDataSet::SendViewChange(const TViewChange& change) {
  const std::vector<TDataSource*> sources = dataSources_;
  for (TDataSource* source : sources) {
    if (std::find(dataSources_.begin(), dataSources_.end(), source) != dataSources_.end()) source->ViewChange(change);
  }
}

// Links.

bool TDataSet::IsLinkedTo(TDataSource* source) const {
  // Each link was checked when made, so the chain ends; the bound only
  // keeps a corrupted chain from spinning.
  for (int steps = 0; source != nullptr && steps < 10000; ++steps) {
    TDataSet* dataSet = source->DataSet();
    if (dataSet == nullptr) return false;
    if (dataSet == this) return true;
    source = dataSet->GetDataSource();
  }
  return false;
}

void TDataSet::GetDetailDataSets(std::vector<TDataSet*>& list) const {
  list.clear();
  for (const TDataSource* source : dataSources_) {
    for (const TDataLink* link : source->links_) {
      const auto* detail = dynamic_cast<const TDetailDataLink*>(link);
      if (detail != nullptr && detail->GetDetailDataSet() != nullptr) list.push_back(detail->GetDetailDataSet());
    }
  }
}

void TDataSet::AddDataSource(TDataSource* source) {
  dataSources_.push_back(source);
  source->dataSet_ = this;
  source->UpdateState();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  source->dataSet_ = nullptr;
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source),
                     dataSources_.end());
  source->UpdateState();
}

// Row windows.

int TDataSet::ReadRows(const TRowStart& start, int count, TRowWindow& window) {
  CheckActive();
  if (state_ != dsBrowse) DatabaseError(texts::kNotBrowsing, this);
  window.Reset(count);
  int read = 0;
  try {
    read = ReadRowsByProtocol(start, count, window);
  } catch (...) {
    CursorPosChanged();
    TellViewChangesAfterError();
    throw;
  }
  window.SetCount(read);
  CursorPosChanged();
  TellViewChanges();
  return read;
}

int TDataSet::ReadRowsByProtocol(const TRowStart& start, int count, TRowWindow& window) {
  if (count <= 0) return 0;
  TGetMode mode = gmNext;
  if (start.ByBookmark) {
    if (start.Bookmark.empty()) return 0;
    InternalGotoBookmark(start.Bookmark.data());
    if (!start.After) mode = gmCurrent;
  } else {
    if (start.RecNo < 1) return 0;
    InternalFirst();
    TRecordBuffer scratch = window.Slot(0).Buffer;
    for (int32_t i = 1; i < start.RecNo; ++i) {
      if (GetRecord(scratch, gmNext, false) != grOK) return 0;
    }
  }
  int read = 0;
  while (read < count) {
    TRowBuffer& row = window.Slot(read);
    if (GetRecord(row.Buffer, mode, false) != grOK) break;
    mode = gmNext;
    row.Bookmark.assign(static_cast<size_t>(std::max(bookmarkSize_, 0)), 0);
    if (!row.Bookmark.empty()) GetBookmarkData(row.Buffer, row.Bookmark.data());
    TRowView view(*this, row);
    row.RecNo = GetRecNo();
    ++read;
  }
  return read;
}

// Provider defaults.

std::unique_ptr<EUpdateError> TDataSet::PSGetUpdateException(const std::exception& error,
                                                              const EUpdateError* previous) {
  if (const auto* update = dynamic_cast<const EUpdateError*>(&error)) {
    return std::make_unique<EUpdateError>(*update);
  }
  return std::make_unique<EUpdateError>(error.what(), std::string(), 0,
                                        previous != nullptr ? previous->ErrorCode() : 0);
}

void TDataSet::PSReset() {}

int TDataSet::PSExecuteStatement(const std::string&, TParams*, std::unique_ptr<TDataSet>*) {
  DatabaseError(texts::kSQLNotSupported, this);
}

// A dataset without parameters takes none.
void TDataSet::PSSetParams(TParams* params) {
  if (params != nullptr && params->Count() > 0) DatabaseError(texts::kSQLNotSupported, this);
}

void TDataSet::PSExecute() { DatabaseError(texts::kExecuteNotSupported, this); }

void TDataSet::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  masterFields.clear();
  detailFields.clear();
}

}  // namespace datalayer
