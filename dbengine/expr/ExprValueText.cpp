// Values as the tools print them (see ExprValueText.h).
#include "dbengine/expr/ExprValueText.h"

#include <cstdio>
#include <cstring>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// Turns a typed value into one text. The switch in FieldValueToText picks the form by data type;
// the three helpers here format times, dates and raw bytes, and ExprValueToText feeds it the
// fields of a token. NULL is settled before the switch, so the cases below it have bytes to read.
// A date, time or timestamp that does not fit the calendar falls back to its stored number instead
// of failing.
std::string TimeText(int32_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
  return buf;
}

// The range is tested before the conversion, so DecodeDate sees just day numbers inside the
// calendar; any other prints as a plain integer.
std::string DateText(int32_t day) {
  platform::DateParts d;
  if (day < kFirstDayNumber || day > kLastDayNumber || !platform::DecodeDate(DayNumberToDateTime(day), d)) {
    return std::to_string(day);
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string HexText(const uint8_t* p, int32_t size) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int32_t i = 0; i < size; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

}  // namespace

std::string FieldValueToText(uint8_t type, uint8_t subType, const void* value, int32_t size, bool isNull) {
  if (isNull || value == nullptr) return "\\N";
  const auto* bytes = static_cast<const uint8_t*>(value);
  switch (type) {
    case dtString:
      // The size bounds the search for the terminator, so a text that fills its buffer without one
      // is not read past its end. A negative size counts as 0 and gives an empty text.
      return std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size > 0 ? size : 0));
    case dtBlob:
      if (subType == stMemo) {
        return std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size > 0 ? size : 0));
      }
      return HexText(bytes, size);
    case dtBytes: case dtVarBytes: return HexText(bytes, size);
    case dtBoolean: return LoadBytes<uint16_t>(value) != 0 ? "TRUE" : "FALSE";
    case dtSmallInt: return std::to_string(LoadBytes<int16_t>(value));
    case dtWord: return std::to_string(LoadBytes<uint16_t>(value));
    case dtInteger: return std::to_string(LoadBytes<int32_t>(value));
    case dtLargeInt: return std::to_string(LoadBytes<int64_t>(value));
    case dtFloat: return FloatToEngineText(LoadBytes<double>(value));
    case dtBCD:
      try {
        // The value's own decimals: a result keeps its operand's.
        const auto bcd = LoadBytes<TBcd>(value);
        return CurrencyToFixedText(BcdToCurrency(bcd), bcd.SignSpecialPlaces & 0x3F, '.');
      } catch (const platform::EConvertError&) {
        return "(malformed BCD)";
      }
    case dtDate: return DateText(LoadBytes<int32_t>(value));
    case dtTime: {
      const auto ms = LoadBytes<int32_t>(value);
      // 3723004 prints as 01:02:03.004; a negative count, or one of a full day or more, prints as
      // its number.
      return ms >= 0 && ms < kMsPerDay ? TimeText(ms) : std::to_string(ms);
    }
    case dtTimestamp: {
      int32_t day = 0, ms = 0;
      const auto stamp = LoadBytes<double>(value);
      if (!SplitTimestamp(stamp, day, ms)) return FloatToEngineText(stamp);
      return DateText(day) + " " + TimeText(ms);
    }
    default:
      return "";
  }
}

std::string ExprValueToText(const TOstrakExprToken& token) {
  // The token is const, so this takes the read view and allocates nothing. A buffer of capacity 0
  // gives nullptr, which prints like NULL.
  const char* value = token.Value;
  return FieldValueToText(token.DataType, token.SubType, value, token.DataSize, token.IsNull);
}

}  // namespace ostrak
