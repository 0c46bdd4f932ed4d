// The cursor-backed dataset (see OstrakDataSet.h): opening, the record
// protocol, field access, editing, counts and Locate/Lookup.
#include "dbengine/components/OstrakDataSet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/ScanScope.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;
using datalayer::TDataSetState;
using datalayer::TField;
using datalayer::Variant;
namespace texts = datalayer::texts;

namespace {

constexpr char kCreateHandleError[] = "Error creating table handle";
constexpr char kNoLocateFields[] = "No fields specified for locate";
constexpr char kTooManyLocateFields[] = "Too many fields for locate";
constexpr char kBlobInLocate[] = "Blob field '%s' not allowed in locate or lookup";
constexpr int kMaxLocateFields = 128;

bool ReadsCalculatedValues(TDataSetState state) {
  switch (state) {
    case datalayer::dsBrowse:
    case datalayer::dsEdit:
    case datalayer::dsInsert:
    case datalayer::dsCalcFields:
    case datalayer::dsBlockRead:
    case datalayer::dsFilter:
      return true;
    default:
      return false;
  }
}

bool WritableState(TDataSetState state) {
  switch (state) {
    case datalayer::dsEdit:
    case datalayer::dsInsert:
    case datalayer::dsSetKey:
    case datalayer::dsCalcFields:
    case datalayer::dsFilter:
    case datalayer::dsNewValue:
    case datalayer::dsInternalCalc:
      return true;
    default:
      return false;
  }
}

// Raises the cursor's read-ahead for one ring fill and puts it back.
class TReadAheadScope {
 public:
  TReadAheadScope(ostrak::TOstrakCursor* cursor, int bufferCount) : cursor_(cursor) {
    if (cursor_ == nullptr) return;
    saved_ = cursor_->RemoteReadAhead;
    cursor_->RemoteReadAhead = std::max<uint32_t>(saved_, static_cast<uint32_t>(std::max(bufferCount, 1)));
  }
  ~TReadAheadScope() {
    if (cursor_ != nullptr) cursor_->RemoteReadAhead = saved_;
  }
  TReadAheadScope(const TReadAheadScope&) = delete;
  TReadAheadScope& operator=(const TReadAheadScope&) = delete;

 private:
  ostrak::TOstrakCursor* cursor_;
  uint32_t saved_ = 1;
};

}  // namespace

// ---------------------------------------------------------------- base

void TOstrakBaseDataSet::AddFieldDefinition(const TOstrakFieldValues& values) {
  if (values.DataType == datalayer::ftUnknown) return;
  const bool required = values.Required && values.DataType != datalayer::ftAutoInc;
  datalayer::TFieldDef* def = FieldDefs().AddFieldDef();
  def->SetName(values.Name);
  def->SetDataType(values.DataType);
  def->SetSize(values.Size);
  def->SetRequired(required);
  def->SetFieldNo(static_cast<int>(values.Number));
}

// ---------------------------------------------------------------- life

TOstrakDataSet::TOstrakDataSet(datalayer::TComponent* owner) : TOstrakBaseDataSet(owner) {}

TOstrakDataSet::~TOstrakDataSet() {
  Destroying();
  try {
    SetUpdateObject(nullptr);
    Close();
  } catch (...) {
    // Destruction goes on; the cursor is dropped below.
  }
  if (cursor_ != nullptr) {
    try {
      DestroyCursor();
    } catch (...) {
    }
    cursor_ = nullptr;
  }
}

void TOstrakDataSet::SetAutoDisplayLabels(bool value) {
  if (value == autoDisplayLabels_) return;
  autoDisplayLabels_ = value;
  UpdateDisplayLabels();
}

void TOstrakDataSet::SetUpdateObject(TOstrakDataSetUpdateObject* object) {
  if (object == updateObject_) return;
  if (updateObject_ != nullptr && updateObject_->GetDataSet() == this) updateObject_->SetDataSet(nullptr);
  updateObject_ = object;
  if (object == nullptr) return;
  TOstrakDataSet* previous = object->GetDataSet();
  if (previous != nullptr && previous != this) previous->SetUpdateObject(nullptr);
  object->SetDataSet(this);
}

bool TOstrakDataSet::FilterRecordCounts() {
  TOstrakEngineInstance* instance = GetEngineInstance();
  return instance == nullptr || instance->Settings().FilterRecordCounts;
}

// ---------------------------------------------------------------- opening

void TOstrakDataSet::OpenCursor(bool infoQuery) {
  if (cursor_ == nullptr) cursor_ = CreateCursor();
  if (cursor_ == nullptr) DatabaseError(kCreateHandleError, this);
  TDataSet::OpenCursor(infoQuery);
}

void TOstrakDataSet::CloseCursor() {
  try {
    TDataSet::CloseCursor();
  } catch (...) {
    DestroyCursor();
    cursor_ = nullptr;
    throw;
  }
  DestroyCursor();
  cursor_ = nullptr;
}

void TOstrakDataSet::DestroyCursor() {
  if (cursor_ == nullptr || CursorOwnedByStatement()) return;
  std::unique_ptr<ostrak::TOstrakCursor> owned(cursor_);
  cursor_ = nullptr;
  owned->Close(true);
}

void TOstrakDataSet::InternalOpen() {
  recordSize_ = cursor_->GetRecordSize();
  SetBookmarkSize(cursor_->GetBookmarkSize());
  canModify_ = !cursor_->ReadOnly;
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  UpdateDisplayLabels();
  UpdateFieldOrigins();
  ComputeBufferLayout();
  oldValues_.assign(bufferSize_, 0);
  AllocKeyBuffers();
  cursor_->RemoteReadAhead = readAhead_;
  cursor_->LocalReadAheadMinimum = readAhead2_;
  AfterOpenCursor();
  if (Filtered()) ApplyFilters();
  cursor_->SetToBegin();
}

void TOstrakDataSet::ReadIndexInfo() {
  indexFields_.fill(0);
  indexFieldCount_ = 0;
  caseInsensitiveIndex_ = false;
  keyLength_ = 0;
  if (cursor_ == nullptr || CursorOwnedByStatement() || cursor_->IsPhysicalOrder()) return;
  const auto& index = cursor_->CurrentIndex();
  indexFieldCount_ = std::min<int>(index.FieldCount, static_cast<int>(indexFields_.size()));
  for (int i = 0; i < indexFieldCount_; ++i) indexFields_[static_cast<size_t>(i)] = index.FieldNumbers[static_cast<size_t>(i)];
  caseInsensitiveIndex_ = index.CaseInsensitive != 0;
  keyLength_ = index.KeySize;
  WholeViewChanges(datalayer::TViewChangeCause::Index);
}

void TOstrakDataSet::ComputeBufferLayout() {
  recordSize_ = cursor_ != nullptr ? cursor_->GetRecordSize() : 0;
  recordInfoOffset_ = static_cast<uint16_t>(recordSize_ + CalcFieldsSize());
  bookmarkOffset_ = static_cast<uint16_t>(recordInfoOffset_ + kRecordInfoSize);
  bufferSize_ = static_cast<uint16_t>(bookmarkOffset_ + std::max(BookmarkSize(), 0));
}

void TOstrakDataSet::AllocKeyBuffers() {
  for (TKeyBuffer& key : keyBuffers_) InitKeyBuffer(key);
  for (TKeyBuffer& key : viewState_.Keys) InitKeyBuffer(key);
  currentKey_ = &keyBuffers_[kiLookup];
}

void TOstrakDataSet::InitKeyBuffer(TKeyBuffer& buffer) {
  buffer.Modified = false;
  buffer.Exclusive = false;
  buffer.FieldCount = 0;
  buffer.Record.assign(recordSize_, 0);
  if (cursor_ != nullptr && recordSize_ > 0) cursor_->ClearRecordBuffer(buffer.Record.data());
}

void TOstrakDataSet::InternalClose() {
  expressionHandle_ = 0;
  callbackHandle_ = 0;
  for (TKeyBuffer& key : keyBuffers_) key = TKeyBuffer{};
  currentKey_ = nullptr;
  oldValues_.clear();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  indexFieldCount_ = 0;
  caseInsensitiveIndex_ = false;
  keyLength_ = 0;
}

void TOstrakDataSet::InternalInitFieldDefs() { ReadFieldDefinitions(*cursor_); }

void TOstrakDataSet::ReadFieldDefinitions(ostrak::TOstrakCursor& cursor) {
  ClearFieldDefinitions();
  FieldDefs().BeginUpdate();
  try {
    for (uint32_t number = 1; number <= cursor.GetFieldCount(); ++number) {
      const ostrak::TOstrakFieldDesc& def = cursor.GetFieldDef(number);
      if (def.Hidden() != 0) continue;
      AddFieldDefinition(UnpackFieldDefinition(def));
    }
  } catch (...) {
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

void TOstrakDataSet::ClearFieldDefinitions() { FieldDefs().Clear(); }

void TOstrakDataSet::UpdateDisplayLabels() {
  if (!autoDisplayLabels_ || cursor_ == nullptr) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields()[i];
    if (field->FieldKind() != datalayer::fkData || field->FieldNo() < 1) continue;
    const std::string description = cursor_->GetFieldDef(static_cast<uint32_t>(field->FieldNo())).Description();
    if (!description.empty()) field->SetDisplayLabel(description);
  }
}

void TOstrakDataSet::UpdateFieldOrigins() {
  if (cursor_ == nullptr) return;
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields()[i];
    if (field->FieldKind() != datalayer::fkData || field->FieldNo() < 1) continue;
    field->SetOrigin(cursor_->GetFieldDef(static_cast<uint32_t>(field->FieldNo())).Origin());
  }
}

void TOstrakDataSet::InternalHandleException() { datalayer::HandleCurrentException(); }

// ---------------------------------------------------------------- buffers

// The record information sits after the record and calculated fields, at
// any alignment: it is copied, never addressed in place.
TOstrakDataSet::TRecordInfo TOstrakDataSet::Info(TRecordBuffer buffer) const {
  TRecordInfo info{};
  std::memcpy(&info.SequenceNumber, buffer + recordInfoOffset_, sizeof info.SequenceNumber);
  info.Flag = static_cast<datalayer::TBookmarkFlag>(buffer[recordInfoOffset_ + sizeof info.SequenceNumber]);
  return info;
}

void TOstrakDataSet::SetSequence(TRecordBuffer buffer, int32_t sequence) const {
  std::memcpy(buffer + recordInfoOffset_, &sequence, sizeof sequence);
}

void TOstrakDataSet::SetFlag(TRecordBuffer buffer, datalayer::TBookmarkFlag flag) const {
  buffer[recordInfoOffset_ + sizeof(int32_t)] = static_cast<uint8_t>(flag);
}

TRecordBuffer TOstrakDataSet::AllocRecordBuffer() {
  auto* buffer = new uint8_t[std::max<size_t>(bufferSize_, 1)];
  std::memset(buffer, 0, std::max<size_t>(bufferSize_, 1));
  return buffer;
}

void TOstrakDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  delete[] buffer;
  buffer = nullptr;
}

void TOstrakDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) {
  std::memcpy(data, buffer + bookmarkOffset_, static_cast<size_t>(BookmarkSize()));
}

void TOstrakDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  std::memcpy(buffer + bookmarkOffset_, data, static_cast<size_t>(BookmarkSize()));
}

datalayer::TBookmarkFlag TOstrakDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return Info(buffer).Flag;
}

void TOstrakDataSet::SetBookmarkFlag(TRecordBuffer buffer, datalayer::TBookmarkFlag flag) {
  SetFlag(buffer, flag);
}

TRecordBuffer TOstrakDataSet::GetActiveRecordBuffer() {
  switch (State()) {
    case datalayer::dsInactive:
    case datalayer::dsBrowse:
    case datalayer::dsBlockRead:
      // A row window's buffer is shown whether or not the ring holds a
      // record (rows another writer added to an empty view).
      return IsEmpty() && !ShowsRowView() ? nullptr : ActiveBuffer();
    case datalayer::dsEdit:
    case datalayer::dsInsert:
    case datalayer::dsNewValue:
      return ActiveBuffer();
    case datalayer::dsSetKey:
      return currentKey_ != nullptr && !currentKey_->Record.empty() ? currentKey_->Record.data() : nullptr;
    case datalayer::dsCalcFields:
      return CalcBuffer();
    case datalayer::dsFilter:
      return filterBuffer_;
    case datalayer::dsOldValue:
      return oldValues_.empty() ? nullptr : oldValues_.data();
    default:
      return nullptr;
  }
}

void TOstrakDataSet::InitRecord(TRecordBuffer buffer) {
  std::memset(buffer, 0, bufferSize_);
  TDataSet::InitRecord(buffer);
  SetSequence(buffer, 0);
  SetFlag(buffer, datalayer::bfInserted);
}

void TOstrakDataSet::InternalInitRecord(TRecordBuffer buffer) {
  if (cursor_ != nullptr) cursor_->ApplyDefaultValues(buffer);
}

void TOstrakDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(CalcFieldsSize()));
}

// ---------------------------------------------------------------- reading

datalayer::TGetResult TOstrakDataSet::GetRecord(TRecordBuffer buffer, datalayer::TGetMode mode, bool doCheck) {
  if (cursor_ == nullptr) return datalayer::grError;
  uint16_t code = 0;
  std::string message;
  try {
    switch (mode) {
      case datalayer::gmCurrent:
        code = cursor_->GetCurRecord(buffer, false);
        break;
      case datalayer::gmNext:
        code = cursor_->GetNextRecord(buffer);
        cursor_->ScanStep();
        break;
      case datalayer::gmPrior:
        code = cursor_->GetPriorRecord(buffer);
        cursor_->ScanStep();
        break;
    }
  } catch (const std::exception& e) {
    code = ostrak::GetEngineErrorCode(e);
    message = e.what();
  }
  switch (code) {
    case 0:
      TakeCurrentRecord(buffer);
      return datalayer::grOK;
    case ostrak::OSTRAK_BOF:
      SetSequence(buffer, static_cast<int32_t>(cursor_->GetRecNo()));
      return datalayer::grBOF;
    case ostrak::OSTRAK_EOF:
      SetSequence(buffer, static_cast<int32_t>(cursor_->GetRecNo()));
      return datalayer::grEOF;
    default:
      if (code == ostrak::OSTRAK_NOCURRREC) SetSequence(buffer, static_cast<int32_t>(cursor_->GetRecNo()));
      if (doCheck) cursor_->RaiseError(code, message);
      return datalayer::grError;
  }
}

// What a record read leaves beside the record's bytes.
void TOstrakDataSet::TakeCurrentRecord(TRecordBuffer buffer) {
  SetFlag(buffer, datalayer::bfCurrent);
  SetSequence(buffer, static_cast<int32_t>(cursor_->GetRecNo()));
  GetCalcFields(buffer);
  cursor_->GetBookmark(buffer + bookmarkOffset_);
}

// A local write with reposition leaves the cursor on the posted record (on
// its neighbour when the filter or range leaves it out), read under the
// write's own lock: the window of one record is that one, without a read
// bracket (a read lock and its change check) of its own. A commit of
// another writer since is as if it came just after the post; the next read
// finds it in its bracket and tells it. Only right after this dataset's own
// write, the cursor's stamp as the write left it.
bool TOstrakDataSet::GetPostedWindowRecord(TRecordBuffer buffer) {
  const bool fresh = postWrote_;
  postWrote_ = false;
  if (!fresh || changedElsewhere_ || cursor_ == nullptr || cursor_->IsRemote() || CursorNow() != toldAt_ ||
      cursor_->IsBof() || cursor_->IsEof())
    return false;
  const uint8_t* current = cursor_->GetCurrentRecordData();
  if (current == nullptr) return false;
  std::memcpy(buffer, current, cursor_->GetRecordSize());
  TakeCurrentRecord(buffer);
  return true;
}

void TOstrakDataSet::InternalFirst() { cursor_->SetToBegin(); }
void TOstrakDataSet::InternalLast() { cursor_->SetToEnd(); }

// A bookmark names one record: whether it is still there is asked of the
// table as it is now. Without strict change detection a seek trusts cached
// pages until one is missing, so the cursor first looks for other writers'
// changes (Refresh takes the table's read lock and rebuilds on a change).
bool TOstrakDataSet::SeekBookmark(const uint8_t* bookmark) {
  cursor_->Refresh();
  return cursor_->SetToBookmark(bookmark, false, false);
}

// A bookmark whose record is gone (deleted, or moved out of the view by
// another session) is an error: the cursor stands on the nearest record, and
// landing there silently would show a record the caller never named.
void TOstrakDataSet::InternalGotoBookmark(const void* bookmark) {
  if (SeekBookmark(static_cast<const uint8_t*>(bookmark))) return;
  CursorPosChanged();
  cursor_->RaiseError(ostrak::OSTRAK_KEYORRECDELETED, "");
}

void TOstrakDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  cursor_->SetToBookmark(buffer + bookmarkOffset_, false, false);
}

void TOstrakDataSet::InternalRefresh() { cursor_->Refresh(); }

void TOstrakDataSet::ResyncAfterRollback() {
  if (!Active() || cursor_ == nullptr) return;
  const TDataSetState state = State();
  if (state == datalayer::dsEdit || state == datalayer::dsInsert || state == datalayer::dsSetKey) Cancel();
  // A temporary state means the rollback ran from a handler inside one of
  // this dataset's own cursor calls (a filter or calculation): re-reading
  // there would move the cursor under that call.
  if (State() != datalayer::dsBrowse && State() != datalayer::dsBlockRead) return;
  Refresh();
}

// The read bracket (a read lock and its change check) is where a window read
// without strict change detection meets another writer's commit. A full
// window reads nothing more, and needs no bracket of its own only where one
// is open already (First, Last, Resync, Locate took it before their first
// read) or where it shows no record the table gave (an Append's new record,
// whose post checks under the write's own lock).
bool TOstrakDataSet::FullWindowNeedsNoBracket() {
  if (BufferedRecordCount() < BufferCount()) return false;
  return windowScan_ || cursor_ == nullptr ||
         (BufferCount() == 1 && GetBookmarkFlag(ActiveBuffer()) != datalayer::bfCurrent);
}

int TOstrakDataSet::GetNextRecords() {
  if (FullWindowNeedsNoBracket()) return 0;
  TReadAheadScope scope(cursor_, BufferCount());
  // One read bracket for the whole window.
  ostrak::TOstrakScanScope scan;
  if (cursor_ != nullptr) scan.Add(*cursor_);
  return TDataSet::GetNextRecords();
}

int TOstrakDataSet::GetPriorRecords() {
  if (FullWindowNeedsNoBracket()) return 0;
  TReadAheadScope scope(cursor_, BufferCount());
  // One read bracket for the whole window.
  ostrak::TOstrakScanScope scan;
  if (cursor_ != nullptr) scan.Add(*cursor_);
  return TDataSet::GetPriorRecords();
}

void TOstrakDataSet::SetBlockReadSize(int value) {
  TDataSet::SetBlockReadSize(value);
  if (value <= 0 || static_cast<uint32_t>(value) == readAhead_) return;
  readAhead_ = static_cast<uint32_t>(value);
  if (cursor_ != nullptr) cursor_->RemoteReadAhead = readAhead_;
}

void TOstrakDataSet::BeginWindowRead() {
  if (cursor_ == nullptr || windowScan_) return;
  cursor_->OpenScanBracket();
  windowScan_ = true;
}

void TOstrakDataSet::EndWindowRead() {
  if (!windowScan_) return;
  windowScan_ = false;
  if (cursor_ != nullptr) cursor_->CloseScanBracket();
}

bool TOstrakDataSet::GetCurrentRecord(TRecordBuffer buffer) {
  if (cursor_ == nullptr || IsEmpty() || GetBookmarkFlag(ActiveBuffer()) != datalayer::bfCurrent) return false;
  UpdateCursorPos();
  return cursor_->GetCurRecord(buffer, false) == 0;
}

// Row windows: one block read per window.
int TOstrakDataSet::ReadRows(const datalayer::TRowStart& start, int count, datalayer::TRowWindow& window) {
  CheckActive();
  if (State() != datalayer::dsBrowse) DatabaseError(texts::kNotBrowsing, this);
  window.Reset(count);
  if (count <= 0 || cursor_ == nullptr) {
    window.SetCount(0);
    return 0;
  }
  const size_t bookmarkSize = static_cast<size_t>(std::max(BookmarkSize(), 0));
  std::vector<uint8_t> records(static_cast<size_t>(count) * recordSize_);
  std::vector<uint8_t> bookmarks(static_cast<size_t>(count) * std::max<size_t>(bookmarkSize, 1));
  int32_t read = count;
  int32_t firstRecNo = 0;
  try {
    if (start.ByBookmark) {
      if (start.Bookmark.size() < bookmarkSize || bookmarkSize == 0) {
        read = 0;
      } else {
        cursor_->ReadBookmarkRecordBlock(start.After ? 1 : 0, start.Bookmark.data(), true, read, records.data(),
                                         bookmarks.data());
        const int32_t at = static_cast<int32_t>(cursor_->GetRecNo());
        firstRecNo = at > 0 ? at + (start.After ? 1 : 0) : 0;
      }
    } else if (start.RecNo < 1) {
      read = 0;
    } else {
      cursor_->ReadAbsoluteRecordBlock(start.RecNo, read, records.data(), bookmarks.data());
      firstRecNo = start.RecNo;
    }
  } catch (...) {
    CursorPosChanged();
    TellViewChangesAfterError();
    throw;
  }
  read = std::clamp(read, 0, count);
  for (int i = 0; i < read; ++i) {
    datalayer::TRowBuffer& row = window.Slot(i);
    std::memset(row.Buffer, 0, bufferSize_);
    std::memcpy(row.Buffer, records.data() + static_cast<size_t>(i) * recordSize_, recordSize_);
    std::memcpy(row.Buffer + bookmarkOffset_, bookmarks.data() + static_cast<size_t>(i) * bookmarkSize, bookmarkSize);
    SetFlag(row.Buffer, datalayer::bfCurrent);
    SetSequence(row.Buffer, firstRecNo > 0 ? firstRecNo + i : 0);
    row.RecNo = Info(row.Buffer).SequenceNumber;
    row.Bookmark.assign(row.Buffer + bookmarkOffset_, row.Buffer + bookmarkOffset_ + bookmarkSize);
    GetCalcFields(row.Buffer);
  }
  window.SetCount(read);
  CursorPosChanged();
  TellViewChanges();  // the read may have met another writer's change
  return read;
}

// ---------------------------------------------------------------- counts

int TOstrakDataSet::GetExactRecordCount() {
  CheckActive();
  return cursor_ != nullptr ? static_cast<int>(cursor_->GetRecordCount()) : 0;
}

int TOstrakDataSet::GetRecordCount() {
  CheckActive();
  if (cursor_ == nullptr) return 0;
  if (FilterRecordCounts() || (!cursor_->IsFilterActive() && !LiveResult())) {
    return static_cast<int>(cursor_->GetRecordCount());
  }
  return static_cast<int>(cursor_->GetTableRecordCount());
}

bool TOstrakDataSet::IsSequenced() {
  if (cursor_ == nullptr) return false;
  if (!FilterRecordCounts()) return true;
  return !cursor_->IsFilterActive() && !LiveResult();
}

int TOstrakDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer buffer = State() == datalayer::dsCalcFields ? CalcBuffer() : ActiveBuffer();
  return buffer != nullptr ? Info(buffer).SequenceNumber : 0;
}

void TOstrakDataSet::SetRecNoValue(int value) {
  CheckBrowseMode();
  if (value == RecNo()) return;
  DoBeforeScroll();
  cursor_->SetToRecNo(value);
  Resync({datalayer::rmCenter});
  DoAfterScroll();
}

// ---------------------------------------------------------------- bookmarks

bool TOstrakDataSet::BookmarkValid(const datalayer::TBookmark& bookmark) {
  if (cursor_ == nullptr || bookmark.empty() || bookmark.size() < static_cast<size_t>(BookmarkSize())) return false;
  CursorPosChanged();
  return SeekBookmark(bookmark.data());
}

int TOstrakDataSet::CompareBookmarks(const datalayer::TBookmark& a, const datalayer::TBookmark& b) {
  if (a.empty() || b.empty()) return TDataSet::CompareBookmarks(a, b);
  if (cursor_ == nullptr) return 0;
  const size_t size = static_cast<size_t>(BookmarkSize());
  if (a.size() < size || b.size() < size) return TDataSet::CompareBookmarks(a, b);
  const int result = cursor_->CompareBookmarks(a.data(), b.data());
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// ---------------------------------------------------------------- fields

bool TOstrakDataSet::GetIsIndexField(TField* field) {
  if (field->FieldNo() < 1) return false;
  for (int i = 0; i < indexFieldCount_; ++i) {
    if (indexFields_[static_cast<size_t>(i)] == field->FieldNo()) return true;
  }
  return false;
}

bool TOstrakDataSet::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr) return false;
  if (field->FieldNo() < 1) {
    if (!ReadsCalculatedValues(State())) return true;
    const uint8_t* slot = record + recordSize_ + field->Offset();
    if (slot[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, slot + 1, static_cast<size_t>(field->DataSize()));
    return true;
  }
  bool present = false;
  ReadTableField(field, record, field->IsBlob() ? nullptr : buffer, present);
  return present;
}

void TOstrakDataSet::ReadTableField(TField* field, TRecordBuffer record, void* target, bool& present) {
  bool isNull = true;
  cursor_->GetFieldValue(static_cast<uint32_t>(field->FieldNo()), record, target, isNull);
  present = !isNull;
}

void TOstrakDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (!WritableState(state)) DatabaseError(texts::kNotEditing, this);
  if (state == datalayer::dsSetKey &&
      (field->FieldNo() < 0 || (indexFieldCount_ > 0 && !GetIsIndexField(field)))) {
    DatabaseErrorFmt(texts::kNotIndexField, {field->DisplayName()}, this);
  }
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr) DatabaseError(texts::kNotEditing, this);
  if (field->FieldNo() < 1) {
    uint8_t* slot = record + recordSize_ + field->Offset();
    slot[0] = buffer != nullptr ? 1 : 0;
    std::memset(slot + 1, 0, static_cast<size_t>(field->DataSize()));
    if (buffer != nullptr) std::memcpy(slot + 1, buffer, static_cast<size_t>(field->DataSize()));
  } else {
    if (state == datalayer::dsCalcFields) DatabaseError(texts::kNotEditing, this);
    if (field->ReadOnly() && state != datalayer::dsSetKey && state != datalayer::dsFilter) {
      DatabaseErrorFmt(texts::kFieldReadOnly, {field->DisplayName()}, this);
    }
    field->Validate(buffer);
    if (field->FieldKind() != datalayer::fkInternalCalc) {
      cursor_->SetFieldValue(static_cast<uint32_t>(field->FieldNo()), record, buffer, false, 0);
    }
  }
  if (state == datalayer::dsCalcFields || state == datalayer::dsFilter || state == datalayer::dsNewValue) return;
  DataEvent(datalayer::deFieldChange, field);
  if (field->FieldKind() == datalayer::fkData && cursor_->HasComputedFields()) NotifyDependentFields(field);
}

void TOstrakDataSet::NotifyDependentFields(TField* written) {
  for (int i = 0; i < FieldCount(); ++i) {
    TField* field = Fields()[i];
    if (field->FieldNo() < 1 || field->FieldKind() != datalayer::fkData) continue;
    if (cursor_->GetFieldDef(static_cast<uint32_t>(field->FieldNo())).Calculated() == 0) continue;
    if (field == written) continue;
    DataEvent(datalayer::deFieldChange, field);
  }
}

int TOstrakDataSet::GetBlobFieldData(int fieldNo, datalayer::TBlobByteData& buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr) return 0;
  const auto number = static_cast<uint16_t>(fieldNo);
  uint32_t size = 0;
  cursor_->OpenBlob(number, record, ostrak::kBlobRead, false, false, size);
  try {
    if (size > 0) {
      if (size > static_cast<uint32_t>(INT32_MAX)) {
        DatabaseErrorFmt(texts::kFieldAccessError, {std::to_string(fieldNo), "Blob"}, this);
      }
      buffer.resize(size);
      uint32_t bytesRead = 0;
      cursor_->GetBlob(number, record, 0, buffer.data(), size, bytesRead, false);
      buffer.resize(bytesRead);
      size = bytesRead;
    } else {
      buffer.clear();
    }
  } catch (...) {
    try {
      cursor_->FreeBlob(number, record, false);
    } catch (...) {
    }
    throw;
  }
  cursor_->FreeBlob(number, record, false);
  return static_cast<int>(size);
}

void TOstrakDataSet::CloseBlob(TField* field) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr || field->FieldNo() < 1) return;
  cursor_->FreeBlob(static_cast<uint16_t>(field->FieldNo()), record, false);
}

void TOstrakDataSet::SetStateFieldValue(TDataSetState state, TField* field, const Variant& value) {
  if (state == datalayer::dsOldValue) DatabaseErrorFmt(texts::kFieldReadOnly, {field->DisplayName()}, this);
  TDataSet::SetStateFieldValue(state, field, value);
}

// ---------------------------------------------------------------- editing

void TOstrakDataSet::CopyRecordToOldValues(const uint8_t* record) {
  if (oldValues_.size() < recordSize_) return;
  std::memcpy(oldValues_.data(), record, recordSize_);
}

void TOstrakDataSet::ClearOldValues() {
  if (cursor_ == nullptr || oldValues_.size() < recordSize_) return;
  std::fill(oldValues_.begin(), oldValues_.end(), 0);
  cursor_->ClearRecordBuffer(oldValues_.data());
}

void TOstrakDataSet::InternalEdit() {
  TRecordBuffer buffer = ActiveBuffer();
  uint16_t code = 0;
  try {
    AsOwnWrite([&] {
      ostrak::TOstrakCursor::TWriteResult result;
      code = cursor_->GetCurRecord(buffer, true, result);
      return result;
    });
  } catch (const ostrak::EOstrakEngineError&) {
    ShowFreshRecords();
    throw;
  }
  CopyRecordToOldValues(buffer);
  if (code != 0) cursor_->RaiseError(code, "");
}

// A refused edit (the record changed, deleted or locked by another session)
// leaves the view as the table holds it now, so that the next Edit compares
// against the fresh record instead of failing on the stale copy for ever.
// The whole view is read again: a deleted record's neighbours move up. The
// cursor then stands on the active record again, for a retry from OnEditError.
void TOstrakDataSet::ShowFreshRecords() {
  try {
    Resync({});
    UpdateCursorPos();
  } catch (const std::exception&) {
    // The refused edit's error is the one reported; the view keeps what it
    // could read.
  }
}

void TOstrakDataSet::InternalPost() {
  TDataSet::InternalPost();
  postedRecord_.clear();
  postWrote_ = false;
  const bool inserting = State() == datalayer::dsInsert;
  AsOwnWrite([this]() -> ostrak::TOstrakCursor::TWriteResult {
    if (State() == datalayer::dsEdit) return cursor_->ModifyRecord(ActiveBuffer(), true, true, false);
    if (State() == datalayer::dsInsert) return cursor_->AppendRecord(ActiveBuffer(), true, true, false, false, false);
    return {};
  });
  postWrote_ = true;
  // The new record as stored (its record ID, auto-increment values): the
  // posted buffer has only its number, and the cursor stands on a neighbour
  // when the record falls outside the filter or range. A remote append
  // takes the number from the cursor's state, which then names that
  // neighbour: its callers fall back on what the cursor stands on.
  if (inserting && !cursor_->IsRemote()) {
    postedRecord_.assign(cursor_->GetRecordSize(), 0);
    cursor_->ReadRecordByNumber(ostrak::TOstrakCursor::GetRecordPhysicalNo(ActiveBuffer()), postedRecord_.data());
  }
}

void TOstrakDataSet::InternalAddRecord(TRecordBuffer buffer, bool /*append*/) {
  cursor_->AppendRecord(buffer, true, true, false, false, false);
}

void TOstrakDataSet::InternalCancel() {
  try {
    AsOwnWrite([this] {
      if (State() == datalayer::dsEdit) cursor_->CancelRecord();
      cursor_->FreeRecordBlobs(ActiveBuffer());
      return ostrak::TOstrakCursor::TWriteResult{};
    });
  } catch (...) {
    if (!ComponentState().Contains(datalayer::csDestroying)) throw;
  }
}

void TOstrakDataSet::InternalDelete() {
  InternalCancel();
  FreeFieldBuffers();
  AsOwnWrite([this] { return cursor_->DeleteRecord(ActiveBuffer(), true); });
}

TOstrakDataSet::TToldAt TOstrakDataSet::CursorNow() const {
  if (cursor_ == nullptr) return {};
  return {cursor_->ContentMark(), cursor_->OtherWritersMet()};
}

void TOstrakDataSet::AsOwnWrite(const std::function<ostrak::TOstrakCursor::TWriteResult()>& write) {
  if (CursorNow() != toldAt_) changedElsewhere_ = true;
  try {
    // The write's own lock is where another writer's commit is found: the
    // stamp then moves by both, and only the write can tell them apart.
    if (write().OtherWriterMet) changedElsewhere_ = true;
  } catch (...) {
    // What a failed write left (a rolled-back unit, a view rebuilt on a
    // change it found) is told as the whole view.
    changedElsewhere_ = true;
    toldAt_ = CursorNow();
    throw;
  }
  toldAt_ = CursorNow();
}

bool TOstrakDataSet::ViewChangedElsewhere() {
  const TToldAt now = CursorNow();
  const bool changed = changedElsewhere_ || now != toldAt_;
  toldAt_ = now;
  changedElsewhere_ = false;
  return changed;
}

int32_t TOstrakDataSet::RecNoAtCursor() {
  return cursor_ != nullptr ? static_cast<int32_t>(cursor_->GetRecNo()) : RecNo();
}

int64_t TOstrakDataSet::PostedRecordIdentity(bool inserted) {
  if (!inserted) return RecordIdentity(ActiveBuffer());
  return postedRecord_.empty() ? -1 : RecordIdentity(postedRecord_.data());
}

int64_t TOstrakDataSet::RecordIdentity(TRecordBuffer buffer) {
  if (buffer == nullptr || cursor_ == nullptr) return -1;
  const uint32_t id = ostrak::TOstrakCursor::GetRecordID(buffer);
  return id != 0 ? static_cast<int64_t>(id) : -1;
}

void TOstrakDataSet::DoBeforeClose() {
  TDataSet::DoBeforeClose();
  const TDataSetState state = State();
  if (state == datalayer::dsEdit || state == datalayer::dsInsert || state == datalayer::dsSetKey) Cancel();
}

void TOstrakDataSet::DoBeforeDelete() {
  if (!IsEmpty()) CopyRecordToOldValues(ActiveBuffer());
  TDataSet::DoBeforeDelete();
}

void TOstrakDataSet::DoOnNewRecord() {
  if (copyOnAppend_ && cursor_ != nullptr) {
    UpdateCursorPos();
    TRecordBuffer buffer = GetActiveRecordBuffer();
    if (buffer != nullptr) {
      cursor_->CloneCurRecord(buffer);
      CopyRecordToOldValues(buffer);
    } else {
      ClearOldValues();
    }
  } else {
    ClearOldValues();
  }
  TDataSet::DoOnNewRecord();
}

void TOstrakDataSet::Post() {
  TDataSet::Post();
  if (State() == datalayer::dsSetKey) PostKeyBuffer(true);
}

void TOstrakDataSet::Cancel() {
  TDataSet::Cancel();
  if (State() == datalayer::dsSetKey) PostKeyBuffer(false);
}

// ---------------------------------------------------------------- Locate and Lookup

void TOstrakDataSet::PutKeyValue(TField* field, const Variant& value) {
  if (field->IsBlob()) DatabaseErrorFmt(kBlobInLocate, {field->DisplayName()}, this);
  if (value.IsClear()) {
    field->Clear();
  } else if (field->DataType() == datalayer::ftLargeint) {
    field->SetAsLargeInt(value.AsInt64());
  } else if (dynamic_cast<datalayer::TStringField*>(field) != nullptr) {
    field->SetAsString(value.AsString());
  } else {
    field->SetAsVariant(value);
  }
}

bool TOstrakDataSet::LocateRecord(const std::string& keyFields, const Variant& keyValues,
                                  datalayer::TLocateOptions options) {
  CheckBrowseMode();
  CursorPosChanged();
  std::vector<TField*> fields;
  GetFieldList(fields, keyFields);
  if (fields.empty()) DatabaseError(kNoLocateFields, this);
  if (static_cast<int>(fields.size()) > kMaxLocateFields) DatabaseError(kTooManyLocateFields, this);
  // One value per field: an array for several, a value (or an array of one) for one.
  const bool several = fields.size() > 1 || keyValues.IsArray();
  if (several && (!keyValues.IsArray() || keyValues.Elements().size() != fields.size())) {
    DatabaseErrorFmt("Locate of %s fields needs as many values", {std::to_string(fields.size())}, this);
  }
  TRecordBuffer search = TempBuffer();
  if (search == nullptr || cursor_ == nullptr) DatabaseError(texts::kDataSetClosed, this);
  std::memset(search, 0, bufferSize_);
  cursor_->ClearRecordBuffer(search);
  TFilterBufferScope scope(*this, search);
  for (size_t i = 0; i < fields.size(); ++i) {
    PutKeyValue(fields[i], several ? keyValues.Elements()[i] : keyValues);
  }
  uint16_t partialLength = 0;
  if (options.Contains(datalayer::loPartialKey) && fields.back()->DataType() == datalayer::ftString) {
    partialLength = static_cast<uint16_t>(std::min<size_t>(fields.back()->AsString().size(), UINT16_MAX));
  }
  std::array<uint16_t, kMaxLocateFields> numbers{};  // on the stack: a search runs per passing
  for (size_t i = 0; i < fields.size(); ++i) {
    const ostrak::TOstrakFieldDesc* def = cursor_->FindTableFieldDef(fields[i]->FieldName());
    if (def == nullptr) DatabaseErrorFmt(texts::kFieldNotFound, {fields[i]->FieldName()}, this);
    numbers[i] = static_cast<uint16_t>(def->Number());
  }
  return cursor_->Locate(static_cast<uint16_t>(fields.size()), numbers.data(), search,
                         options.Contains(datalayer::loCaseInsensitive), partialLength, search);
}

bool TOstrakDataSet::Locate(const std::string& keyFields, const Variant& keyValues,
                            datalayer::TLocateOptions options) {
  DoBeforeScroll();
  // The search and the window around the record found under one read
  // bracket, which Resync ends before it tells anyone.
  BeginWindowRead();
  bool found = false;
  try {
    found = LocateRecord(keyFields, keyValues, options);
    SetFound(found);
    if (found) {
      Resync({datalayer::rmExact, datalayer::rmCenter});
    } else if (!IsEmpty() && (changedElsewhere_ || CursorNow() != toldAt_)) {
      // The search met another writer's change: the record on show may be
      // gone. It is read again as the table holds it (its neighbour when
      // it is gone, none when the view is empty now).
      UpdateCursorPos();
      Resync({});
    }
  } catch (...) {
    // The search's or the window's error is the one to report.
    try {
      EndWindowRead();
    } catch (...) {
    }
    throw;
  }
  EndWindowRead();
  if (found) {
    DoAfterScroll();
  } else {
    TellViewChanges();  // the search may have found another writer's change
  }
  return found;
}

Variant TOstrakDataSet::Lookup(const std::string& keyFields, const Variant& keyValues,
                               const std::string& resultFields) {
  std::vector<TField*> results;
  GetFieldList(results, resultFields);
  if (results.empty()) DatabaseErrorFmt(texts::kFieldNotFound, {resultFields}, this);
  const bool located = LocateRecord(keyFields, keyValues, {});
  TellViewChanges();  // the search may have found another writer's change
  if (!located) return Variant::Null();
  TRecordBuffer found = TempBuffer();
  GetCalcFields(found);
  TFilterBufferScope scope(*this, found);
  if (results.size() == 1) return results[0]->Value();
  std::vector<Variant> values;
  values.reserve(results.size());
  for (TField* field : results) values.push_back(field->Value());
  return Variant::FromArray(std::move(values));
}

}  // namespace ostraktb
