// Reading one field of a result cursor's record as an expression value:
// plain fields as the cursor stores them (BLOBs read in full), calculated
// fields of a live result computed. Tools and tests print results through it.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakCursor;
class TOstrakExprToken;
struct TOstrakFieldDesc;

// `value` becomes a column token holding the field's value, typed as the
// field's definition.
void ReadResultFieldValue(TOstrakCursor& cursor, const uint8_t* record, const TOstrakFieldDesc& def,
                          TOstrakExprToken& value);

}  // namespace ostrak
