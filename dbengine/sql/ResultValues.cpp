// Reading result fields (see ResultValues.h).
//
// A result cursor's definitions are its own: a live result's plain field
// takes its value from the table field its source number names, and a
// calculated field's value is computed into a copy of the record, after the
// table's part, where its definition lies.
#include "dbengine/sql/ResultValues.h"

#include <cstring>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"

namespace ostrak {

namespace {

void ReadCalculatedValue(TOstrakCursor& cursor, const uint8_t* record, const TOstrakFieldDesc& def,
                         TOstrakExprToken& value) {
  std::vector<uint8_t> copy(record, record + cursor.GetRecordSize());
  cursor.EvaluateComputedFields(copy.data());
  const uint16_t size = def.PhysicalSize();
  std::vector<uint8_t> bytes(size + 1u, 0);
  bool isNull = false;
  cursor.GetFieldValueByDef(def, copy.data(), bytes.data(), isNull);
  int32_t length = size;
  if (def.DataType() == dtString) {
    length = static_cast<int32_t>(strnlen(reinterpret_cast<const char*>(bytes.data()), size)) + 1;
  }
  value.SetValue(bytes.data(), length);
  value.IsNull = isNull;
}

}  // namespace

void ReadResultFieldValue(TOstrakCursor& cursor, const uint8_t* record, const TOstrakFieldDesc& def,
                          TOstrakExprToken& value) {
  value.Kind = tkColumn;
  if (def.Calculated() != 0) {
    value.FieldNumber = def.Number();
    ReadCalculatedValue(cursor, record, def, value);
  } else {
    value.FieldNumber = def.SourceFieldNumber() != 0 ? def.SourceFieldNumber() : def.Number();
    cursor.ReadColumnValue(record, value);
  }
  value.DataType = def.DataType();
  value.SubType = def.SubType();
  value.Scale = def.Scale();
}

}  // namespace ostrak
