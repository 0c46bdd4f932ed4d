// Values as the command-line tools print them (exprdump --eval, the SQL
// command line): one text per value, locale-independent.
//
//   NULL                  \N
//   STRING, memo          the text (up to its terminator within the size)
//   BLOB, BYTES, VARBYTES the bytes as upper-case hex digits
//   BOOLEAN               TRUE or FALSE
//   SMALLINT .. LARGEINT  decimal digits
//   FLOAT                 at most 15 significant digits, "." as separator
//                         (the engine's float text: 1E20, NAN, INF)
//   BCD                   fixed point with the value's own decimals, "."
//   DATE                  yyyy-mm-dd
//   TIME                  hh:nn:ss.zzz
//   TIMESTAMP             yyyy-mm-dd hh:nn:ss.zzz
// A date or time outside what the calendar holds prints its stored number.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakExprToken;

std::string FieldValueToText(uint8_t type, uint8_t subType, const void* value, int32_t size, bool isNull);
std::string ExprValueToText(const TOstrakExprToken& token);

}  // namespace ostrak
