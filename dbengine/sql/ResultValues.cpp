// Reading result fields (see ResultValues.h).
#include "dbengine/sql/ResultValues.h"

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"

namespace ostrak {

void ReadResultFieldValue(TOstrakCursor& cursor, const uint8_t* record, const TOstrakFieldDesc& def,
                          TOstrakExprToken& value) {
  value.Kind = tkColumn;
  value.FieldNumber = def.Number();
  if (def.Calculated() != 0) {
    cursor.GetComputedColumnValue(record, value);
  } else {
    cursor.ReadColumnValue(record, value);
  }
  value.DataType = def.DataType();
  value.SubType = def.SubType();
  value.Scale = def.Scale();
}

}  // namespace ostrak
