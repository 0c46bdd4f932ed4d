// The trigger record and its one-record dataset (see TriggerRecord.h).
#include "dbengine/components/TriggerRecord.h"

#include <algorithm>
#include <cstdint>

#include "dbengine/components/BlobStream.h"
#include "dbengine/components/FieldTypeMapping.h"
#include "dbengine/cursor/Cursor.h"

namespace ostraktb {

using datalayer::TDataSetState;
using datalayer::TField;

// It has no owner, so no other component frees it: TOstrakRecord holds it in a unique_ptr. It
// starts closed and unbound, and the first Bind opens it.
TOstrakRecordDataSet::TOstrakRecordDataSet() : TOstrakBaseDataSet(nullptr) {}

TOstrakRecordDataSet::~TOstrakRecordDataSet() {
  Destroying();
  // Closing here, not in a base destructor, lets the virtual calls still reach this class's
  // InternalClose. An exception must not leave a destructor, as that would end the program.
  try {
    Close();
  } catch (...) {
    // The engine's buffers are not ours; nothing is left to release.
  }
}

void TOstrakRecordDataSet::Bind(ostrak::TOstrakCursor* cursor, int32_t recordNumber, uint8_t* record,
                                uint8_t* oldRecord, bool tableNumbering) {
  // The field definitions depend on the cursor and the numbering. If either changes, the dataset
  // closes while the old cursor is still set and opens again with new definitions. Two changed
  // records of one cursor in a row only swap the buffers and refresh.
  const bool sameLayout = cursor == cursor_ && tableNumbering == tableNumbering_;
  if (Active() && !sameLayout) Close();
  cursor_ = cursor;
  recordNumber_ = recordNumber;
  record_ = record;
  oldRecord_ = oldRecord;
  tableNumbering_ = tableNumbering;
  if (Active()) {
    // Earlier navigation may have left the position before or after the record. Put on 1, a read
    // that doesn't move answers grOK instead of grBOF or grEOF.
    position_ = 1;
    Refresh();
  } else {
    Open();
  }
}

// The readers of values and blobs all take their buffer from here, so the same code serves current
// and old values. The result is null when there is no old record, which each of them checks.
TRecordBuffer TOstrakRecordDataSet::GetActiveRecordBuffer() {
  return State() == datalayer::dsOldValue ? oldRecord_ : record_;
}

int TOstrakRecordDataSet::GetRecordSize() { return cursor_ != nullptr ? cursor_->GetRecordSize() : 0; }

// The buffer argument is ignored because each slot already is the engine's record. From 0, gmNext
// moves to 1 (grOK), a second one to 2 (grEOF), and gmPrior then returns to 1. Other modes leave
// the position alone.
datalayer::TGetResult TOstrakRecordDataSet::GetRecord(TRecordBuffer, datalayer::TGetMode mode, bool) {
  if (cursor_ == nullptr || record_ == nullptr) return datalayer::grError;
  if (mode == datalayer::gmNext) position_ = std::min(position_ + 1, 2);
  if (mode == datalayer::gmPrior) position_ = std::max(position_ - 1, 0);
  if (position_ == 0) return datalayer::grBOF;
  if (position_ == 2) return datalayer::grEOF;
  return datalayer::grOK;
}

// Definitions and index.

void TOstrakRecordDataSet::InternalInitFieldDefs() {
  FieldDefs().Clear();
  if (cursor_ == nullptr) return;
  FieldDefs().BeginUpdate();
  try {
    const uint32_t count = tableNumbering_ ? cursor_->Table()->GetFieldCount() : cursor_->GetFieldCount();
    for (uint32_t number = 1; number <= count; ++number) {
      const ostrak::TOstrakFieldDesc* def =
          tableNumbering_ ? cursor_->GetTableFieldDef(number) : &cursor_->GetFieldDef(number);
      // The lookup by table number answers a pointer that may be null. Such a number, like a
      // hidden field, gets no definition.
      if (def == nullptr || def->Hidden() != 0) continue;
      AddFieldDefinition(UnpackFieldDefinition(*def));
    }
  } catch (...) {
    // EndUpdate has to match BeginUpdate on the failing path too, or the definitions would stay in
    // update mode.
    FieldDefs().EndUpdate();
    throw;
  }
  FieldDefs().EndUpdate();
}

// Takes a copy of the current index's field numbers for GetIsIndexField. In physical order there
// is no index, so the count stays 0 and no field counts as indexed.
void TOstrakRecordDataSet::ReadIndexInfo() {
  indexFields_.fill(0);
  indexFieldCount_ = 0;
  if (cursor_ == nullptr || cursor_->IsPhysicalOrder()) return;
  const auto& index = cursor_->CurrentIndex();
  // The array has 128 places; of an index with more fields only the first 128 are kept.
  indexFieldCount_ = std::min<int>(index.FieldCount, static_cast<int>(indexFields_.size()));
  for (int i = 0; i < indexFieldCount_; ++i) {
    indexFields_[static_cast<size_t>(i)] = index.FieldNumbers[static_cast<size_t>(i)];
  }
}

void TOstrakRecordDataSet::InternalOpen() {
  // Clearing the updated mark makes Update read the definitions again, since they may stem from an
  // earlier cursor. The fields are created from them, and only then bound.
  FieldDefs().SetUpdated(false);
  FieldDefs().Update();
  ReadIndexInfo();
  if (DefaultFields()) CreateFields();
  BindFields(true);
  position_ = 0;
}

// Undoes InternalOpen in reverse: the fields are unbound before they are destroyed. The cursor and
// record pointers stay as they are, because they belong to the engine and Bind replaces them.
void TOstrakRecordDataSet::InternalClose() {
  BindFields(false);
  if (DefaultFields()) DestroyFields();
  indexFields_.fill(0);
  indexFieldCount_ = 0;
}

void TOstrakRecordDataSet::InternalHandleException() { datalayer::HandleCurrentException(); }

bool TOstrakRecordDataSet::GetIsIndexField(TField* field) {
  // Only the filled part of the array is searched, so the zeros behind it can't match.
  const auto end = indexFields_.begin() + indexFieldCount_;
  return field->FieldNo() > 0 && std::find(indexFields_.begin(), end, field->FieldNo()) != end;
}

// Field values.

bool TOstrakRecordDataSet::GetFieldData(TField* field, void* buffer) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr || field->FieldNo() < 1) return false;
  const auto number = static_cast<uint32_t>(field->FieldNo());
  // For a blob a null target asks only whether the value is null; its bytes are fetched by
  // GetBlobFieldData.
  void* target = field->IsBlob() ? nullptr : buffer;
  bool isNull = true;
  if (tableNumbering_) {
    cursor_->GetTableFieldValue(number, record, target, isNull);
  } else {
    cursor_->GetFieldValue(number, record, target, isNull);
  }
  return !isNull;
}

void TOstrakRecordDataSet::SetFieldData(TField* field, const void* buffer) {
  const TDataSetState state = State();
  if (state != datalayer::dsEdit && state != datalayer::dsInsert && state != datalayer::dsSetKey) return;
  if (record_ == nullptr || cursor_ == nullptr || field->FieldNo() < 1) return;
  // Validation runs before the write, so a value it rejects by raising never reaches the engine's
  // buffer. The write then goes to record_ itself, not to the active buffer, which keeps the old
  // record unchanged.
  field->Validate(buffer);
  const auto number = static_cast<uint32_t>(field->FieldNo());
  if (tableNumbering_) {
    cursor_->SetTableFieldValue(number, record_, buffer, 0);
  } else {
    cursor_->SetFieldValue(number, record_, buffer, false, 0);
  }
  DataEvent(datalayer::deFieldChange, field);
}

// Assigning an old value is dropped without an error; other states take the base class's route.
void TOstrakRecordDataSet::SetStateFieldValue(TDataSetState state, TField* field, const datalayer::Variant& value) {
  if (state == datalayer::dsOldValue) return;
  TOstrakBaseDataSet::SetStateFieldValue(state, field, value);
}

int TOstrakRecordDataSet::GetBlobFieldData(int fieldNo, datalayer::TBlobByteData& buffer) {
  buffer.clear();
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr || fieldNo < 1) return 0;
  const auto number = static_cast<uint16_t>(fieldNo);
  uint32_t size = 0;
  // Opening reports the blob's size and stands outside the try block: if it raises, there is
  // nothing to free. Once open, the blob is freed on both the normal and the failing path.
  cursor_->OpenBlob(number, record, ostrak::kBlobRead, tableNumbering_, false, size);
  try {
    buffer.resize(size);
    uint32_t read = 0;
    if (size > 0) cursor_->GetBlob(number, record, 0, buffer.data(), size, read, tableNumbering_);
    // Cuts the buffer to what was really read: with a size of 100 and 80 bytes read, 80 are
    // returned.
    buffer.resize(read);
  } catch (...) {
    ostrak::Quietly([&] { cursor_->FreeBlob(number, record, tableNumbering_); });
    throw;
  }
  cursor_->FreeBlob(number, record, tableNumbering_);
  return static_cast<int>(buffer.size());
}

void TOstrakRecordDataSet::CloseBlob(TField* field) {
  TRecordBuffer record = GetActiveRecordBuffer();
  if (record == nullptr || cursor_ == nullptr || field->FieldNo() < 1) return;
  cursor_->FreeBlob(static_cast<uint16_t>(field->FieldNo()), record, tableNumbering_);
}

std::unique_ptr<datalayer::TStream> TOstrakRecordDataSet::CreateBlobStream(TField* field,
                                                                          datalayer::TBlobStreamMode mode) {
  return std::make_unique<TOstrakBlobStream>(field, mode);
}

// The record.

TOstrakRecord::TOstrakRecord() : dataSet_(std::make_unique<TOstrakRecordDataSet>()) {}

TOstrakRecord::~TOstrakRecord() = default;

void TOstrakRecord::Bind(ostrak::TOstrakCursor* cursor, int32_t recordNumber, void* record, void* oldRecord) {
  // Triggers address fields by their numbers in the table's definitions, hence the fixed true.
  dataSet_->Bind(cursor, recordNumber, static_cast<uint8_t*>(record), static_cast<uint8_t*>(oldRecord), true);
}

// Does nothing unless Edit was called. The changed values are already in the engine's buffer and
// InternalPost is empty, so Post only completes the edit state; an edit without changes is
// cancelled instead.
void TOstrakRecord::Finish() {
  if (dataSet_->State() != datalayer::dsEdit) return;
  if (dataSet_->Modified()) {
    dataSet_->Post();
  } else {
    dataSet_->Cancel();
  }
}

std::unique_ptr<TOstrakTriggerRecord> MakeTriggerRecord() { return std::make_unique<TOstrakRecord>(); }

}  // namespace ostraktb
