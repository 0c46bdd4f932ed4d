// The tests-only in-memory record source (see DataLayerMemoryDataSet.h).
// Values enter as texts through a scratch field of the right class, so the
// rows hold exactly the native forms the layer's fields write.
#include "DataLayerMemoryDataSet.h"

#include <algorithm>
#include <cstring>

namespace datalayer::testing {

// Keeps rows in memory as flat byte records and serves them to the dataset layer one buffer at a
// time. Layout turns the field specs into offsets and InternalOpen binds the fields; GetRecord
// then moves position_ and copies a row into a buffer, which GetFieldData and SetFieldData read
// and write. InternalPost copies the edited buffer back into rows_. Bookmarks hold row ids, not
// indexes, so they still find their row after others come or go. NativeSize must agree with each
// field's DataSize(), or copies would run into the next slot.
int NativeSize(TFieldType type, int size) {
  switch (type) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
      return size + 1;
    case ftSmallint:
    case ftWord:
    case ftBoolean:
      return 2;
    case ftInteger:
    case ftAutoInc:
    case ftDate:
    case ftTime:
      return 4;
    case ftLargeint:
    case ftFloat:
    case ftCurrency:
    case ftDateTime:
      return 8;
    case ftBCD:
      return 34;
    case ftBytes:
    case ftVarBytes:
      return size;
    default:
      return 0;
  }
}

MemoryDataSet::MemoryDataSet(TComponent* owner, std::vector<FieldSpec> specs)
    : TDataSet(owner), specs_(std::move(specs)) {
  Layout();
}

MemoryDataSet::~MemoryDataSet() {
  // Closes while this class's overrides can still be called; from the base destructor, virtual
  // calls would no longer reach them.
  Destroying();
  Close();
}

// Each field takes a has-value byte and its native value. An ftInteger and an ftString of size 10
// get offsets 0 and 5 and a record size of 5 + 12 = 17; with no calculated fields the record
// number is then at 17, the flag at 21, the bookmark at 22, and a buffer is 26 bytes.
void MemoryDataSet::Layout() {
  offsets_.clear();
  recordSize_ = 0;
  for (const FieldSpec& s : specs_) {
    offsets_.push_back(recordSize_);
    recordSize_ += 1 + NativeSize(s.type, s.size);
  }
}

std::vector<uint8_t> MemoryDataSet::EncodeRow(const std::vector<const char*>& values) {
  // A closed scratch dataset of one row converts each text through a field.
  std::vector<uint8_t> data(static_cast<size_t>(recordSize_), 0);
  MemoryDataSet scratch(nullptr, specs_);
  // The all-zero row reads as null in every field, so texts that are nullptr or missing stay null.
  // It is pushed directly because AddRow would call EncodeRow again without end.
  scratch.rows_.push_back({0, data});
  scratch.Open();
  scratch.Edit();
  for (size_t i = 0; i < specs_.size() && i < values.size(); ++i) {
    if (values[i] != nullptr) scratch.Fields()[static_cast<int>(i)]->SetAsString(values[i]);
  }
  std::memcpy(data.data(), scratch.ActiveBuffer(), data.size());
  scratch.Cancel();
  return data;
}

void MemoryDataSet::AddRow(const std::vector<const char*>& values) {
  rows_.push_back({nextId_++, EncodeRow(values)});
  if (open_) changedElsewhere_ = true;
}

// Reading the flag clears it: two AddRow calls before one check are reported as a single change.
bool MemoryDataSet::ViewChangedElsewhere() {
  const bool changed = changedElsewhere_;
  changedElsewhere_ = false;
  return changed;
}

int64_t MemoryDataSet::RecordIdentity(TRecordBuffer buffer) {
  if (buffer == nullptr) return -1;
  int32_t id = 0;
  std::memcpy(&id, buffer + BookmarkOffset(), 4);
  return id;
}

// An insert's id is the row's, given at the post; the buffer still holds
// the bookmark of the record it was inserted at.
int64_t MemoryDataSet::PostedRecordIdentity(bool inserted) {
  if (!inserted) return RecordIdentity(ActiveBuffer());
  if (position_ < 0 || position_ >= static_cast<int>(rows_.size())) return -1;
  // Counts on InternalPost having left position_ on the new row: 0 with postAtFront_, otherwise
  // the last index.
  return rows_[static_cast<size_t>(position_)].id;
}

TRecordBuffer MemoryDataSet::AllocRecordBuffer() {
  allocated_.push_back(std::make_unique<uint8_t[]>(static_cast<size_t>(BufferSize())));
  return allocated_.back().get();
}

void MemoryDataSet::FreeRecordBuffer(TRecordBuffer& buffer) {
  allocated_.erase(std::remove_if(allocated_.begin(), allocated_.end(),
                                  [buffer](const auto& b) { return b.get() == buffer; }),
                   allocated_.end());
  buffer = nullptr;
}

void MemoryDataSet::GetBookmarkData(TRecordBuffer buffer, void* data) {
  std::memcpy(data, buffer + BookmarkOffset(), 4);
}

void MemoryDataSet::SetBookmarkData(TRecordBuffer buffer, const void* data) {
  std::memcpy(buffer + BookmarkOffset(), data, 4);
}

TBookmarkFlag MemoryDataSet::GetBookmarkFlag(TRecordBuffer buffer) {
  return static_cast<TBookmarkFlag>(buffer[InfoOffset() + 4]);
}

void MemoryDataSet::SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) {
  buffer[InfoOffset() + 4] = flag;
}

TGetResult MemoryDataSet::GetRecord(TRecordBuffer buffer, TGetMode mode, bool) {
  ++getRecordCalls_;
  const int count = static_cast<int>(rows_.size());
  // The clamps hold the cursor one step outside the rows: with 3 rows, gmNext from 2 gives 3 and
  // grEOF however often it is repeated, and one gmPrior then returns to row 2. Other modes reread
  // the current position.
  if (mode == gmNext) position_ = std::min(position_ + 1, count);
  if (mode == gmPrior) position_ = std::max(position_ - 1, -1);
  if (position_ < 0) return grBOF;
  if (position_ >= count) return grEOF;
  const Row& row = rows_[static_cast<size_t>(position_)];
  std::memcpy(buffer, row.data.data(), row.data.size());
  const int32_t recNo = position_ + 1;
  std::memcpy(buffer + InfoOffset(), &recNo, 4);
  SetBookmarkFlag(buffer, bfCurrent);
  std::memcpy(buffer + BookmarkOffset(), &row.id, 4);
  // Comes last, since calculations may read the record's fields and its number from this buffer.
  GetCalcFields(buffer);
  return grOK;
}

void MemoryDataSet::InternalAddRecord(TRecordBuffer buffer, bool) {
  rows_.push_back({nextId_++, std::vector<uint8_t>(buffer, buffer + recordSize_)});
}

void MemoryDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  open_ = false;
}

void MemoryDataSet::InternalDelete() {
  // position_ keeps its value and so means the row that followed: deleting index 1 of 3 leaves it
  // on the old index 2, and deleting the last leaves it at the new row count.
  if (position_ >= 0 && position_ < static_cast<int>(rows_.size())) rows_.erase(rows_.begin() + position_);
}

void MemoryDataSet::InternalFirst() {
  ++positionCalls_;
  position_ = -1;
}

void MemoryDataSet::InternalLast() {
  ++positionCalls_;
  position_ = static_cast<int>(rows_.size());
}

void MemoryDataSet::InternalGotoBookmark(const void* bookmark) {
  ++positionCalls_;
  int32_t id = 0;
  std::memcpy(&id, bookmark, 4);
  // Searches by id, so a bookmark holds after a post at the front shifts the indexes; an id that
  // was deleted ends in kRecordNotFound with position_ unchanged.
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].id == id) {
      position_ = static_cast<int>(i);
      return;
    }
  }
  DatabaseError(texts::kRecordNotFound, this);
}

void MemoryDataSet::InternalSetToRecord(TRecordBuffer buffer) {
  InternalGotoBookmark(buffer + BookmarkOffset());
}

void MemoryDataSet::InternalInitFieldDefs() {
  FieldDefs().BeginUpdate();
  FieldDefs().Clear();
  for (const FieldSpec& s : specs_) FieldDefs().Add(s.name, s.type, s.size, s.required);
  FieldDefs().EndUpdate();
}

void MemoryDataSet::InternalInitRecord(TRecordBuffer buffer) {
  // Zero has-value bytes make every stored field null; the calculated part, record number and
  // bookmark stay as they were.
  std::memset(buffer, 0, static_cast<size_t>(recordSize_));
}

void MemoryDataSet::ClearCalcFields(TRecordBuffer buffer) {
  std::memset(buffer + recordSize_, 0, static_cast<size_t>(CalcFieldsSize()));
}

void MemoryDataSet::InternalOpen() {
  open_ = true;
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  SetBookmarkSize(4);
  // Takes the whole buffer size, not just recordSize_, since in dsOldValue GetFieldData can also
  // look up a calculated field past the stored ones; InternalEdit never fills those bytes, so they
  // read as null.
  oldValues_.assign(static_cast<size_t>(BufferSize()), 0);
  position_ = -1;
}

void MemoryDataSet::InternalEdit() {
  std::memcpy(oldValues_.data(), ActiveBuffer(), static_cast<size_t>(recordSize_));
}

void MemoryDataSet::InternalPost() {
  TDataSet::InternalPost();
  TRecordBuffer buffer = ActiveBuffer();
  if (State() == dsEdit) {
    rows_.at(static_cast<size_t>(position_)).data.assign(buffer, buffer + recordSize_);
    return;
  }
  InternalAddRecord(buffer, true);
  position_ = static_cast<int>(rows_.size()) - 1;
  if (postAtFront_) {
    // Moves the row just appended to the front and keeps the order of the rest: ids 1, 2, 3, 4
    // become 4, 1, 2, 3.
    std::rotate(rows_.begin(), rows_.end() - 1, rows_.end());
    position_ = 0;
  }
}

int MemoryDataSet::GetRecNo() {
  CheckActive();
  TRecordBuffer buffer = State() == dsCalcFields ? CalcBuffer() : ActiveBuffer();
  if (buffer == nullptr) return 0;
  int32_t recNo = 0;
  std::memcpy(&recNo, buffer + InfoOffset(), 4);
  return recNo;
}

TRecordBuffer MemoryDataSet::BufferForState() {
  switch (State()) {
    case dsBrowse:
    case dsBlockRead:
      // No buffer on an empty set, which makes GetFieldData report every field as null; an insert
      // into an empty set still gets its buffer below.
      return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue:
      return ActiveBuffer();
    case dsCalcFields:
      return CalcBuffer();
    case dsOldValue:
      return oldValues_.data();
    default:
      return nullptr;
  }
}

bool MemoryDataSet::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer record = BufferForState();
  if (record == nullptr) return false;
  const uint8_t* slot = field->FieldNo() > 0 ? record + FieldOffset(field->FieldNo())
                                             : record + recordSize_ + field->Offset();
  if (slot[0] == 0) return false;
  if (buffer != nullptr) std::memcpy(buffer, slot + 1, static_cast<size_t>(field->DataSize()));
  return true;
}

void MemoryDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (state != dsEdit && state != dsInsert && state != dsCalcFields) {
    DatabaseError(texts::kNotEditing, this);
  }
  const bool calculated = field->FieldNo() < 1;
  if (!calculated && state == dsCalcFields) DatabaseError(texts::kNotEditing, this);
  if (!calculated && field->ReadOnly()) DatabaseErrorFmt(texts::kFieldReadOnly, {field->DisplayName()}, this);
  TRecordBuffer record = BufferForState();
  uint8_t* slot = calculated ? record + recordSize_ + field->Offset() : record + FieldOffset(field->FieldNo());
  // Validates before the slot is touched, so if it raises, the old value stays.
  if (!calculated) field->Validate(buffer);
  slot[0] = buffer != nullptr ? 1 : 0;
  std::memset(slot + 1, 0, static_cast<size_t>(field->DataSize()));
  if (buffer != nullptr) std::memcpy(slot + 1, buffer, static_cast<size_t>(field->DataSize()));
  if (state != dsCalcFields) DataEvent(deFieldChange, field);
}

}  // namespace datalayer::testing
