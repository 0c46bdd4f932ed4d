// TOstrakCursorCore: the column reader of filters and calculated fields:
// a column's table field read from a record buffer (a row context).
#include <cstring>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprToken.h"

namespace ostrak {

// Lets expression evaluation read a table column out of a raw record buffer. The returned value
// pairs a plain function with this cursor; each call casts the object and row back and ends in
// ReadColumnValue, which fills the token's null flag, data size and value. BLOB columns are
// opened, read whole and freed again, while other types are copied straight from the record's
// bytes. The reader holds a bare pointer to the cursor, so it must not outlive it.
TOstrakGetColumnValue TOstrakCursorCore::ColumnReader() {
  return TOstrakGetColumnValue{[](void* object, void* row, TOstrakExprToken& column) {
                                 static_cast<TOstrakCursorCore*>(object)->ReadColumnValue(
                                     static_cast<const uint8_t*>(row), column);
                               },
                               this};
}

void TOstrakCursorCore::ReadColumnValue(const uint8_t* record, TOstrakExprToken& column) {
  const TOstrakFieldDesc* def = record != nullptr ? parts_->fields.GetTableFieldDef(column.FieldNumber) : nullptr;
  if (def == nullptr) {
    column.IsNull = true;
    return;
  }
  const uint8_t* bytes = FieldBytes(*def, record);
  const uint16_t size = def->PhysicalSize();
  // Fields numbered from here up have no leading null byte: their value starts at bytes[0] and is
  // never null.
  if (def->Number() >= kRecordHashFieldNumber) {
    column.IsNull = false;
    column.SetDataSize(size);
    std::memcpy(static_cast<char*>(column.Value), bytes, size);
    return;
  }
  column.IsNull = bytes[0] != 1;
  const uint8_t type = def->DataType();
  if (type == kTypeString) {
    const char* text = reinterpret_cast<const char*>(bytes + 1);
    // The scan is bounded, so text without a terminator cannot run past the field: with size 21 at
    // most 20 bytes are taken. The data size counts the added zero, so a null gives 1.
    const size_t length = column.IsNull ? 0 : strnlen(text, size > 0 ? size - 1u : 0u);
    column.SetDataSize(static_cast<int32_t>(length + 1));
    char* value = column.Value;
    std::memcpy(value, text, length);
    value[length] = 0;
    return;
  }
  if (type == kTypeBlob) {
    const bool memo = def->SubType() == kSubTypeMemo;
    std::vector<uint8_t> content;
    if (!column.IsNull) {
      // Opened on a copy: an open BLOB writes its handle into the record.
      std::vector<uint8_t> copy(record, record + parts_->fields.RecordSize);
      const uint16_t fieldNo = static_cast<uint16_t>(AlterMode ? def->Number() : column.FieldNumber);
      uint32_t blobSize = 0;
      // A remote cursor's BLOB comes from its server, whole.
      if (IsRemote())
        parts_->remote.OpenBlob(fieldNo, copy.data(), kBlobRead, true, true, blobSize, false);
      else
        parts_->blobs.OpenBlobHere(fieldNo, copy.data(), kBlobRead, true, true, blobSize);
      content.resize(blobSize);
      uint32_t read = 0;
      try {
        if (blobSize > 0) parts_->blobs.GetBlob(fieldNo, copy.data(), 0, content.data(), blobSize, read, true);
      } catch (...) {
        Quietly([&] { parts_->blobs.FreeBlob(fieldNo, copy.data(), true); });
        throw;
      }
      parts_->blobs.FreeBlob(fieldNo, copy.data(), true);
      // The read may return less than the announced size, so the content is cut to what arrived.
      content.resize(read);
    }
    const size_t length = content.size();
    // A null memo still gets its terminator and size 1; any other null BLOB has size 0.
    column.SetDataSize(static_cast<int32_t>(length + (memo ? 1 : 0)));
    char* value = column.Value;
    if (length > 0) std::memcpy(value, content.data(), length);
    if (memo) value[length] = 0;
    return;
  }
  column.SetDataSize(size);
  std::memcpy(static_cast<char*>(column.Value), bytes + 1, size);
}

}  // namespace ostrak
