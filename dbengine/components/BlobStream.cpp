// The BLOB stream (see BlobStream.h).
#include "dbengine/components/BlobStream.h"

#include <algorithm>
#include <limits>

#include "dbengine/components/OstrakDataSet.h"
#include "dbengine/components/TriggerRecord.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"

namespace ostraktb {

using datalayer::TDataSetState;

namespace {

// The engine's BLOB offsets and sizes are 32-bit and stop below 2^31.
constexpr int64_t kMaxBlobSize = std::numeric_limits<int32_t>::max();

bool EditState(TDataSetState state) {
  return state == datalayer::dsEdit || state == datalayer::dsInsert || state == datalayer::dsSetKey;
}

// Close frees the BLOB in these states even if it was modified.
bool ReadOnlyState(TDataSetState state) { return state == datalayer::dsFilter || state == datalayer::dsOldValue; }

}  // namespace

// Without a cursor, a record buffer or a field number the stream stays unopened rather than
// raising: Read, Write and Size then return 0.
TOstrakBlobStream::TOstrakBlobStream(datalayer::TField* field, datalayer::TBlobStreamMode mode)
    : field_(field), dataSet_(dynamic_cast<TOstrakBaseDataSet*>(field->DataSet())) {
  // The cast gives null for a field without a data set and also for a data set of another kind, so
  // both end in this error.
  if (dataSet_ == nullptr) datalayer::DatabaseErrorFmt(datalayer::texts::kDataSetMissing, {field->DisplayName()});
  // Negative field numbers become 0, which is refused below; a plain cast would turn -1 into 65535
  // and pass as a real field.
  fieldNo_ = static_cast<uint16_t>(std::max(field->FieldNo(), 0));
  if (const auto* record = dynamic_cast<const TOstrakRecordDataSet*>(dataSet_)) {
    tableNumbering_ = record->TableNumbering();
  }
  cursor_ = dataSet_->Cursor();
  record_ = dataSet_->GetActiveRecordBuffer();
  if (cursor_ == nullptr || record_ == nullptr || fieldNo_ == 0) return;
  Open(mode);
}

void TOstrakBlobStream::Open(datalayer::TBlobStreamMode mode) {
  const TDataSetState state = dataSet_->State();
  bool write = mode != datalayer::bmRead;
  if (write) {
    if (field_->ReadOnly()) {
      datalayer::DatabaseErrorFmt(datalayer::texts::kFieldReadOnly, {field_->DisplayName()}, dataSet_);
    }
    if (!EditState(state)) {
      // The trigger record outside an edit is read only; others refuse.
      if (dynamic_cast<TOstrakRecordDataSet*>(dataSet_) == nullptr) {
        datalayer::DatabaseError(datalayer::texts::kNotEditing, dataSet_);
      }
      // The stream then opens for reading, and later Write calls return 0 without an error.
      write = false;
    }
  }
  uint32_t size = 0;
  cursor_->OpenBlob(fieldNo_, record_, write ? ostrak::kBlobReadWrite : ostrak::kBlobRead, tableNumbering_, false,
                    size);
  // Both flags must be set before Truncate, which does nothing unless they are true.
  opened_ = true;
  writable_ = write;
  // Truncate also sets modified_, so opening with bmWrite counts as a change even if nothing is
  // written afterwards.
  if (write && mode == datalayer::bmWrite) Truncate();
}

TOstrakBlobStream::~TOstrakBlobStream() {
  try {
    // An exception leaving a destructor would end the program, so it goes to the data set's
    // handler instead.
    Close();
  } catch (...) {
    dataSet_->InternalHandleException();
  }
}

void TOstrakBlobStream::Close() {
  if (!opened_) return;
  // Cleared first, so a second Close, or the destructor after a failed one, does nothing.
  opened_ = false;
  // A modified BLOB is otherwise left open on the record buffer, and the event below reports the
  // change.
  if (!modified_ || ReadOnlyState(dataSet_->State())) cursor_->FreeBlob(fieldNo_, record_, tableNumbering_);
  if (modified_) dataSet_->DataEvent(datalayer::deFieldChange, field_);
}

void TOstrakBlobStream::CheckRange(int64_t offset, int64_t count) const {
  // Subtracting avoids a sum that could overflow. With offset 2147483600 only 47 bytes remain, so
  // a count of 100 raises the error.
  if (offset >= 0 && count >= 0 && offset <= kMaxBlobSize && count <= kMaxBlobSize - offset) return;
  ostrak::TOstrakEngineManager* manager = ostrak::GetEngineManager();
  // This call has to throw, because the next line uses manager.
  if (manager == nullptr) ostrak::RaiseEngineException(ostrak::OSTRAK_INVALIDBLOBLEN);
  manager->RaiseError(ostrak::OSTRAK_INVALIDBLOBLEN, {}, {}, {}, cursor_->GetTableName(), field_->FieldName());
}

int64_t TOstrakBlobStream::Read(void* buffer, int64_t count) {
  if (!opened_ || count <= 0) return 0;
  // Only the position is checked; the count is then cut to what fits, so 100 bytes wanted at
  // 2147483600 become 47. Write instead raises when its whole count does not fit.
  CheckRange(position_, 0);
  const auto wanted = static_cast<uint32_t>(std::min(count, kMaxBlobSize - position_));
  uint32_t read = 0;
  cursor_->GetBlob(fieldNo_, record_, static_cast<uint32_t>(position_), buffer, wanted, read, tableNumbering_);
  // Moves by the bytes actually delivered, which may be fewer than wanted.
  position_ += read;
  return read;
}

int64_t TOstrakBlobStream::Write(const void* buffer, int64_t count) {
  if (!opened_ || !writable_ || count <= 0) return 0;
  CheckRange(position_, count);
  cursor_->PutBlob(fieldNo_, record_, static_cast<uint32_t>(position_), buffer, static_cast<uint32_t>(count),
                   tableNumbering_);
  position_ += count;
  modified_ = true;
  return count;
}

// The position may end up negative or past the end; Read, Write and Truncate check it when they
// use it. With a size of 100, soEnd and -10 give 90.
int64_t TOstrakBlobStream::Seek(int64_t offset, datalayer::TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == datalayer::soCurrent) base = position_;
  if (origin == datalayer::soEnd) base = Size();
  int64_t target = 0;
  // Seeking checks no range; a sum past the 64-bit range stays at its end.
  if (__builtin_add_overflow(base, offset, &target)) {
    // A sum overflows only when both parts have the same sign, so the sign of offset tells which
    // end was passed.
    target = offset < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  position_ = target;
  return position_;
}

int64_t TOstrakBlobStream::Size() {
  if (!opened_) return 0;
  uint32_t size = 0;
  cursor_->GetBlobSize(fieldNo_, record_, size, tableNumbering_);
  return size;
}

// Leaves position_ where it was, even if that is now past the end. An unchanged size returns early
// and does not count as a modification.
void TOstrakBlobStream::SetSize(int64_t size) {
  if (!opened_ || !writable_) return;
  CheckRange(size, 0);
  const int64_t current = Size();
  if (size == current) return;
  if (size < current) {
    cursor_->TruncateBlob(fieldNo_, record_, static_cast<uint32_t>(size), tableNumbering_);
  } else {
    // A write of no bytes at the new size grows the BLOB, zero-filled.
    cursor_->PutBlob(fieldNo_, record_, static_cast<uint32_t>(size), nullptr, 0, tableNumbering_);
  }
  modified_ = true;
}

// Cuts the BLOB at the current position, so the caller seeks first to choose the new length.
void TOstrakBlobStream::Truncate() {
  if (!opened_ || !writable_) return;
  CheckRange(position_, 0);
  cursor_->TruncateBlob(fieldNo_, record_, static_cast<uint32_t>(position_), tableNumbering_);
  modified_ = true;
}

std::unique_ptr<datalayer::TStream> TOstrakDataSet::CreateBlobStream(datalayer::TField* field,
                                                                    datalayer::TBlobStreamMode mode) {
  return std::make_unique<TOstrakBlobStream>(field, mode);
}

}  // namespace ostraktb
