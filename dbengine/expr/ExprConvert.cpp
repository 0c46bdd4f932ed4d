// Value conversion and coercion (see ExprConvert.h).
#include "dbengine/expr/ExprConvert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/TextConversions.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// Moves engine values between types by two routes. ConvertDataValue works in place: it dispatches
// on the source type and then on the target type, loads the value out of the buffer, and lets a
// TargetBytes write the result over the same bytes; exceptions from the parsers end as a zeroed
// target and false. CoerceValue first reads its source as a boolean, integer, float or currency
// number, then clamps that into the target's range and reports the clamping through a flag.
// AssignConvertedValue serves whole nodes: it settles nulls and BLOBs itself and sends other pairs
// through a work buffer to ConvertDataValue.
constexpr long double kInt64Low = -9223372036854775808.0L;
constexpr long double kInt64High = 9223372036854775807.0L;

// The target bytes: `toSize` of them, zero past what the value fills.
class TargetBytes {
 public:
  // A negative size becomes 0, so the casts to size_t in the members below cannot turn it into a
  // huge count.
  TargetBytes(void* buffer, int32_t toSize) : buffer_(static_cast<char*>(buffer)), size_(std::max(toSize, 0)) {}

  // Returns false so that a caller can end with "return out.Fail()", which ties the zeroed target
  // to the failure result.
  bool Fail() {
    std::memset(buffer_, 0, static_cast<size_t>(size_));
    return false;
  }
  // v is a copy, so it survives the memset even when it was loaded from this same buffer. A
  // BOOLEAN's 2 bytes put into a 4-byte target leave bytes 2 and 3 zero; a target smaller than T
  // takes the leading bytes.
  template <typename T>
  bool Put(T v) {
    std::memset(buffer_, 0, static_cast<size_t>(size_));
    std::memcpy(buffer_, &v, std::min(sizeof v, static_cast<size_t>(size_)));
    return true;
  }
  // A text cut to the target's room, terminated.
  bool PutText(const std::string& text) {
    std::memset(buffer_, 0, static_cast<size_t>(size_));
    // One byte is held back for the terminator, which the memset has already supplied: with a size
    // of 5, "ABCDEFG" is stored as "ABCD" and a zero.
    if (size_ > 0) std::memcpy(buffer_, text.data(), std::min(text.size(), static_cast<size_t>(size_ - 1)));
    return true;
  }
  // The first min(fromSize, toSize) bytes stay; the rest is zeroed.
  bool KeepRaw(int32_t fromSize) {
    // The source bytes already lie in the buffer, so just the tail is touched: 4 source bytes in a
    // target of 10 clear 6, while 10 in a target of 4 clear none.
    const int32_t keep = std::clamp(fromSize, 0, size_);
    std::memset(buffer_ + keep, 0, static_cast<size_t>(size_ - keep));
    return true;
  }
  bool PutCurrency(int64_t currency, int scale) {
    TBcd bcd;
    // Encoding comes before Put clears the buffer; an EConvertError raised here is left to the
    // caller to handle.
    CurrToBcdScaled(scale, bcd, currency);
    return Put(bcd);
  }
  // An integer in the target integer type's width: the low bits.
  bool PutInteger(uint8_t toType, int64_t v) {
    // Each cast goes through the unsigned type of the target's width, which reduces the value
    // modulo a power of two: 70000 becomes 4464 as a WORD, and 40000 becomes -25536 as a SMALLINT.
    switch (toType) {
      case dtSmallInt: return Put(static_cast<int16_t>(static_cast<uint16_t>(v)));
      case dtWord: return Put(static_cast<uint16_t>(v));
      case dtInteger: return Put(static_cast<int32_t>(static_cast<uint32_t>(v)));
      case dtLargeInt: return Put(v);
      default: return Fail();
    }
  }

 private:
  char* buffer_;
  int32_t size_;
};

bool IsRawTarget(uint8_t t) { return t == dtBytes || t == dtVarBytes; }

// Gives 1 for n of 0 or less. The result fits up to n = 19; the calls in CurrencyToFixedText pass
// 0 to 4.
uint64_t PowerOfTen(int n) {
  uint64_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

// The text of a STRING source: up to its terminator within FromSize.
std::string SourceText(const char* buffer, int32_t fromSize) {
  // The text is copied out because the converted value is written over the same buffer. strnlen
  // keeps the scan within fromSize when no terminator is there.
  return std::string(buffer, strnlen(buffer, static_cast<size_t>(std::max(fromSize, 0))));
}

// The date and time parser reports bad text by its result. The other parsers have no failure
// branch here: what they raise is turned into a failed conversion by ConvertDataValue.
bool FromText(const std::string& text, int32_t fromSize, TargetBytes& out, uint8_t toType, uint8_t toScale) {
  switch (toType) {
    case dtDate:
    case dtTime:
    case dtTimestamp: {
      std::string field = text;
      // The parser puts its binary result over the text, so the field needs at least the 8 bytes
      // of a double. A text such as "1" would otherwise give 2 bytes, and the loads below would
      // read past them.
      field.resize(std::max<size_t>(text.size() + 1, 8), '\0');
      if (!TextToDateTimeField(field.data(), field.size(), toType)) return out.Fail();
      return toType == dtTimestamp ? out.Put(LoadBytes<double>(field.data())) : out.Put(LoadBytes<int32_t>(field.data()));
    }
    case dtBoolean: return out.Put<uint16_t>(EngineTextToBoolean(text) ? 1 : 0);
    case dtSmallInt:
    case dtWord:
    case dtInteger: return out.PutInteger(toType, AnsiStrToInt(text));
    case dtLargeInt: return out.Put(AnsiStrToInt64(text));
    case dtFloat: return out.Put(EngineTextToFloat(text));
    case dtBCD: return out.PutCurrency(EngineTextToCurrency(text), toScale);
    case dtBytes:
    case dtVarBytes: return out.KeepRaw(fromSize);
    default: return out.Fail();
  }
}

bool FromDateTime(uint8_t fromType, const char* buffer, int32_t fromSize, TargetBytes& out, uint8_t toType) {
  // Settled before the value is looked at, so an out-of-range date or time still keeps its bytes
  // in a raw target.
  if (IsRawTarget(toType)) return out.KeepRaw(fromSize);
  if (fromType == dtDate) {
    const auto day = LoadBytes<int32_t>(buffer);
    if (toType == dtString) return out.PutText(DateToEngineText(DayNumberToDateTime(day)));
    // Day 2 becomes 172800000, midnight of that day.
    if (toType == dtTimestamp) return out.Put(static_cast<double>(day) * static_cast<double>(kMsPerDay));
    return out.Fail();
  }
  if (fromType == dtTime) {
    const auto ms = LoadBytes<int32_t>(buffer);
    // The last valid time is 86399999; 86400000 would already be the next day.
    if (ms < 0 || ms >= kMsPerDay) return out.Fail();
    if (toType == dtString) {
      // The formatter takes a fraction of a day: 43200000 ms gives 0.5, noon.
      return out.PutText(TimeToEngineText(1, static_cast<double>(ms) / static_cast<double>(kMsPerDay)));
    }
    if (toType == dtTimestamp) {
      int32_t today = 0, now = 0;
      // A time alone has no date, so the current day is supplied. The clock's own time of day is
      // read into now and dropped.
      if (!CurrentDayAndTime(today, now)) return out.Fail();
      // Widened to 64 bits before multiplying: a day number near 738000 gives about 6.4e13
      // milliseconds.
      return out.Put(static_cast<double>(int64_t{today} * kMsPerDay + ms));
    }
    return out.Fail();
  }
  int32_t day = 0, ms = 0;
  // Checks finiteness and the year range once for the three targets below, so a TIMESTAMP outside
  // years 1 to 9999 fails for each of them.
  if (!SplitTimestamp(LoadBytes<double>(buffer), day, ms)) return out.Fail();
  switch (toType) {
    case dtString: return out.PutText(TimestampToEngineText(1, DayNumberToDateTime(day, ms)));
    case dtDate: return out.Put(day);
    case dtTime: return out.Put(ms);
    default: return out.Fail();
  }
}

// isFloat tells which of asFloat and asInteger carries the value; the other is ignored by the
// numeric targets. text is used for a STRING target alone, so callers may leave it empty for the
// rest.
bool FromNumber(long double asFloat, int64_t asInteger, bool isFloat, const std::string& text, int32_t fromSize,
                TargetBytes& out, uint8_t toType, uint8_t toScale) {
  switch (toType) {
    case dtString: return out.PutText(text);
    case dtBoolean: return out.Put<uint16_t>((isFloat ? asFloat != 0 : asInteger != 0) ? 1 : 0);
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt: {
      int64_t v = asInteger;
      // The float has to fit 64 bits, not the target's width; narrowing then keeps the low bits.
      // So 70000.9 becomes 70000 and, as a WORD, 4464.
      if (isFloat && !TruncToInt64(asFloat, v)) return out.Fail();
      return out.PutInteger(toType, v);
    }
    case dtFloat: return out.Put(static_cast<double>(isFloat ? asFloat : static_cast<long double>(asInteger)));
    case dtBCD: {
      int64_t currency = 0;
      if (isFloat) {
        // Currency counts ten-thousandths: 1.23456 becomes 12345.6 and is rounded to 12346.
        if (!RoundToInt64(asFloat * 10000.0L, currency)) return out.Fail();
      } else if (__builtin_mul_overflow(asInteger, int64_t{10000}, &currency)) {
        // Whole numbers beyond about 922337203685477 no longer fit 64 bits once multiplied by
        // 10000.
        return out.Fail();
      }
      return out.PutCurrency(currency, toScale);
    }
    case dtBytes:
    case dtVarBytes: return out.KeepRaw(fromSize);
    default: return out.Fail();
  }
}

// Lets exceptions from the parsers and the BCD routines pass, so it is to be called through
// ConvertDataValue. Typed values are loaded into locals before out is written, because out covers
// the same bytes.
bool ConvertUnguarded(uint8_t fromType, int32_t fromSize, uint8_t fromScale, char* buffer, uint8_t toScale,
                      TargetBytes& out, uint8_t toType) {
  switch (fromType) {
    case dtString: return FromText(SourceText(buffer, fromSize), fromSize, out, toType, toScale);
    case dtDate:
    case dtTime:
    case dtTimestamp: return FromDateTime(fromType, buffer, fromSize, out, toType);
    case dtBoolean: {
      const bool v = LoadBytes<uint16_t>(buffer) != 0;
      if (toType == dtString) return out.PutText(BooleanToEngineText(v));
      // The empty text is harmless: a STRING target has already returned above.
      return FromNumber(v ? 1 : 0, v ? 1 : 0, false, std::string(), fromSize, out, toType, toScale);
    }
    case dtSmallInt:
    case dtWord:
    case dtInteger:
    case dtLargeInt: {
      int64_t v = 0;
      switch (fromType) {
        case dtSmallInt: v = LoadBytes<int16_t>(buffer); break;
        case dtWord: v = LoadBytes<uint16_t>(buffer); break;
        case dtInteger: v = LoadBytes<int32_t>(buffer); break;
        default: v = LoadBytes<int64_t>(buffer); break;
      }
      // The text is built just for a STRING target, which spares the other conversions the
      // formatting.
      return FromNumber(static_cast<long double>(v), v, false, toType == dtString ? std::to_string(v) : std::string(),
                        fromSize, out, toType, toScale);
    }
    case dtFloat: {
      const double v = LoadBytes<double>(buffer);
      return FromNumber(v, 0, true, toType == dtString ? FloatToEngineText(v) : std::string(), fromSize, out, toType,
                        toScale);
    }
    case dtBCD: {
      // Decoded before the target type is considered, so a malformed BCD fails even when the
      // target is raw bytes.
      const int64_t currency = BcdToCurrency(LoadBytes<TBcd>(buffer));
      switch (toType) {
        // The source's scale sets the number of decimals in the text; toScale plays no part in
        // this branch.
        case dtString: return out.PutText(CurrencyToFixedText(currency, fromScale, UserFormatSettings()->DecimalSeparator));
        case dtBoolean: return out.Put<uint16_t>(currency != 0 ? 1 : 0);
        case dtSmallInt:
        case dtWord:
        case dtInteger:
        // Integer division cuts toward zero: -19999, which is -1.9999, becomes -1.
        case dtLargeInt: return out.PutInteger(toType, currency / 10000);
        case dtFloat: return out.Put(static_cast<double>(static_cast<long double>(currency) / 10000.0L));
        case dtBytes:
        case dtVarBytes: return out.KeepRaw(fromSize);
        default: return out.Fail();
      }
    }
    default: return out.Fail();
  }
}

// Clamps an integer into [low, high], raising Overflow when it had to.
int64_t Clamp(int64_t v, int64_t low, int64_t high, bool& overflow) {
  // overflow is set here but not cleared, so a flag raised by an earlier step, as in the DATE case
  // of CoerceValue, survives the call.
  if (v < low) {
    overflow = true;
    return low;
  }
  if (v > high) {
    overflow = true;
    return high;
  }
  return v;
}

// A float truncated toward zero and clamped; NaN is 0 with Overflow.
int64_t ClampFloat(long double v, int64_t low, int64_t high, bool& overflow) {
  // NaN has to be caught first: it compares false with both bounds and would reach the cast at the
  // end, which is undefined for it.
  if (std::isnan(v)) {
    overflow = true;
    return 0;
  }
  // Truncated before the range test, so 32767.9 fits a SMALLINT as 32767 without Overflow, while
  // 32768.0 is clamped.
  const long double t = std::trunc(v);
  if (t < static_cast<long double>(low)) {
    overflow = true;
    return low;
  }
  if (t > static_cast<long double>(high)) {
    overflow = true;
    return high;
  }
  return static_cast<int64_t>(t);
}

// The source as a number, for the numeric targets of CoerceValue.
enum class Source { None, Boolean, Integer, Float, Currency };

// Fills i or f to suit the returned kind and leaves the other alone. For Currency, i holds
// ten-thousandths, so users must divide by 10000. Texts, dates and times give None, which
// CoerceToInteger refuses.
Source ReadSource(uint8_t fromType, const void* from, int64_t& i, long double& f) {
  switch (fromType) {
    case dtBoolean: i = LoadBytes<uint16_t>(from) != 0 ? 1 : 0; return Source::Boolean;
    case dtSmallInt: i = LoadBytes<int16_t>(from); return Source::Integer;
    case dtWord: i = LoadBytes<uint16_t>(from); return Source::Integer;
    case dtInteger: i = LoadBytes<int32_t>(from); return Source::Integer;
    case dtLargeInt: i = LoadBytes<int64_t>(from); return Source::Integer;
    case dtFloat: f = LoadBytes<double>(from); return Source::Float;
    case dtBCD: i = BcdToCurrency(LoadBytes<TBcd>(from)); return Source::Currency;
    default: return Source::None;
  }
}

// The size of T decides how many bytes are written, so callers cast to the exact target type
// first; an int64_t passed for a SMALLINT would overwrite 6 bytes after it.
template <typename T>
bool Write(void* target, T v) {
  std::memcpy(target, &v, sizeof v);
  return true;
}

// To one of the integer types: `low`..`high` its range.
bool CoerceToInteger(uint8_t fromType, Source s, int64_t i, long double f, int64_t low, int64_t high, bool& overflow,
                     int64_t& out) {
  switch (s) {
    case Source::Boolean: out = i; return true;
    case Source::Integer:
      // A SMALLINT read as a WORD keeps its 16 bits (without Overflow).
      if (fromType == dtSmallInt && low == 0 && high == 65535) {
        // -1 becomes 65535 here, whereas an INTEGER of -1 takes the clamp below and gives 0 with
        // Overflow.
        out = static_cast<uint16_t>(i);
        return true;
      }
      out = Clamp(i, low, high, overflow);
      return true;
    case Source::Float: out = ClampFloat(f, low, high, overflow); return true;
    case Source::Currency: out = Clamp(i / 10000, low, high, overflow); return true;
    default: return false;
  }
}

}  // namespace

std::string CurrencyToFixedText(int64_t currency, int scale, char separator) {
  const bool negative = currency < 0;
  // Negated in unsigned arithmetic, because INT64_MIN has no positive int64_t counterpart; its
  // magnitude 2^63 does fit uint64_t.
  uint64_t m = negative ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
  const int kept = std::clamp(scale, 0, 4);
  const uint64_t drop = PowerOfTen(4 - kept);
  // Adding half the divisor to the magnitude rounds both signs alike. With scale 2, drop is 100:
  // 12345 gives 123 and so "1.23", while 12350 gives 124 and so "1.24".
  if (drop > 1) m = (m + drop / 2) / drop;
  const uint64_t unit = PowerOfTen(kept);
  std::string text;
  // The sign is decided after rounding, so -4 (-0.0004) with scale 2 reads "0.00" and not "-0.00".
  if (negative && m != 0) text += '-';
  text += std::to_string(m / unit);
  if (scale > 0) {
    std::string fraction;
    if (kept > 0) {
      const std::string digits = std::to_string(m % unit);
      // Restores the leading zeros to_string drops: for 1.05 with scale 2 the remainder 5 becomes
      // "05".
      fraction.assign(static_cast<size_t>(kept) - digits.size(), '0');
      fraction += digits;
    }
    // Pads decimals past the fourth: with scale 6, "2345" becomes "234500".
    fraction.resize(static_cast<size_t>(scale), '0');
    text += separator;
    text += fraction;
  }
  return text;
}

// On failure result keeps its former value, so a caller must test the return value before using
// it.
bool TruncToInt64(long double value, int64_t& result) {
  if (!std::isfinite(value)) return false;
  const long double t = std::trunc(value);
  if (t < kInt64Low || t > kInt64High) return false;
  result = static_cast<int64_t>(t);
  return true;
}

// Like TruncToInt64, leaves result alone on failure. 2.5 gives 2 and 3.5 gives 4, as long as the
// thread's rounding mode is the default one.
bool RoundToInt64(long double value, int64_t& result) {
  if (!std::isfinite(value)) return false;
  const long double r = std::nearbyint(value);  // the default mode: ties to even
  if (r < kInt64Low || r > kInt64High) return false;
  result = static_cast<int64_t>(r);
  return true;
}

bool ConvertDataValue(uint8_t fromType, int32_t fromSize, uint8_t fromScale, void* buffer, uint8_t toScale,
                      int32_t toSize, uint8_t toType) {
  auto* bytes = static_cast<char*>(buffer);
  if (fromType == toType) {
    // Equal types need no conversion, but a text longer than its target still has to end within
    // toSize bytes.
    if (fromType == dtString && fromSize > toSize && toSize > 0) bytes[toSize - 1] = 0;
    return true;
  }
  // The buffer stays as it is. AssignConvertedValue copies BLOBs itself and does not reach this
  // point with one.
  if (fromType == dtBlob) return true;
  TargetBytes out(buffer, toSize);
  if (IsRawBytesType(fromType)) {
    if (toType == dtBlob) return out.Fail();
    if (fromSize > toSize && toSize > 0) bytes[toSize - 1] = 0;
    return true;
  }
  // Conversion errors and the two standard exceptions count as a value that cannot be converted.
  // Exceptions of other types pass on to the caller.
  try {
    return ConvertUnguarded(fromType, fromSize, fromScale, bytes, toScale, out, toType);
  } catch (const platform::EConvertError&) {
    return out.Fail();
  } catch (const std::out_of_range&) {
    return out.Fail();
  } catch (const std::invalid_argument&) {
    return out.Fail();
  }
}

bool CoerceValue(uint8_t fromType, const void* fromValue, uint8_t toType, bool& overflow, void* target,
                 uint8_t toScale) {
  // Cleared before any return, so a refused pair leaves no stale flag behind.
  overflow = false;
  int64_t i = 0;
  long double f = 0;
  Source s = Source::None;
  try {
    s = ReadSource(fromType, fromValue, i, f);
  } catch (const platform::EConvertError&) {
    return false;  // a malformed BCD converts to nothing
  }
  int64_t v = 0;
  switch (toType) {
    case dtDate: {
      if (fromType != dtTimestamp) return false;
      int64_t ms = 0;
      const long double stamp = LoadBytes<double>(fromValue);
      if (!RoundToInt64(stamp, ms)) {
        // RoundToInt64 left ms unset, so the saturated value is chosen here: 0 for NaN, otherwise
        // the limit on the stamp's side.
        ms = std::isnan(stamp) ? 0 : (stamp < 0 ? INT64_MIN : INT64_MAX);
        overflow = true;
      }
      // The quotient still needs a clamp: INT64_MAX / 86400000 is about 1.07e11, well past 32
      // bits. A stamp of 172805000 gives day 2.
      return Write(target, static_cast<int32_t>(Clamp(ms / kMsPerDay, INT32_MIN, INT32_MAX, overflow)));
    }
    case dtTimestamp:
      if (fromType != dtDate) return false;
      return Write(target, static_cast<double>(LoadBytes<int32_t>(fromValue)) * static_cast<double>(kMsPerDay));
    case dtBoolean:
      // Integers alone become BOOLEAN here; FLOAT and BCD are refused, although ConvertDataValue
      // accepts them.
      if (s != Source::Integer) return false;
      return Write<uint16_t>(target, i != 0 ? 1 : 0);
    case dtSmallInt:
      if (!CoerceToInteger(fromType, s, i, f, INT16_MIN, INT16_MAX, overflow, v)) return false;
      return Write(target, static_cast<int16_t>(v));
    case dtWord:
      if (!CoerceToInteger(fromType, s, i, f, 0, UINT16_MAX, overflow, v)) return false;
      return Write(target, static_cast<uint16_t>(v));
    case dtInteger:
      if (!CoerceToInteger(fromType, s, i, f, INT32_MIN, INT32_MAX, overflow, v)) return false;
      return Write(target, static_cast<int32_t>(v));
    case dtLargeInt:
      if (!CoerceToInteger(fromType, s, i, f, INT64_MIN, INT64_MAX, overflow, v)) return false;
      return Write(target, v);
    case dtFloat:
      // A LARGEINT beyond 2^53 can be rounded to a nearby double; that does not count as Overflow.
      if (s == Source::Integer) return Write(target, static_cast<double>(i));
      if (s == Source::Currency) return Write(target, static_cast<double>(static_cast<long double>(i) / 10000.0L));
      return false;
    case dtBCD: {
      int64_t currency = 0;
      if (s == Source::Integer) {
        if (__builtin_mul_overflow(i, int64_t{10000}, &currency)) {
          currency = i < 0 ? INT64_MIN : INT64_MAX;
          overflow = true;
        }
      } else if (s == Source::Float) {
        if (!RoundToInt64(f * 10000.0L, currency)) {
          currency = std::isnan(f) ? 0 : (f < 0 ? INT64_MIN : INT64_MAX);
          overflow = true;
        }
      } else {
        return false;
      }
      TBcd bcd;
      try {
        CurrToBcdScaled(toScale, bcd, currency);
      } catch (const platform::EConvertError&) {
        // Saturation above may have set the flag already, and a false result must come with
        // Overflow clear.
        overflow = false;
        return false;
      }
      return Write(target, bcd);
    }
    default:
      return false;
  }
}

void AssignConvertedValue(TOstrakExprToken& target, TOstrakExprToken& source) {
  if (source.IsNull) {
    if (target.DataType == dtBlob) target.SetDataSize(1);
    SetNullClear(target);
    return;
  }
  // Reading through a const reference picks the const view of the value, which does not allocate.
  const TOstrakExprToken& from = source;
  const char* sourceBytes = from.Value;
  const int32_t sourceSize = std::max(source.DataSize, 0);
  if (target.DataType == dtBlob || source.DataType == dtBlob) {
    if (target.DataType != dtString) {
      int32_t size = sourceSize;
      // A STRING source's DataSize already counts its terminator. A BLOB of another subtype has
      // none, so a memo target takes one more byte for it.
      if (source.DataType != dtString && target.SubType == stMemo && target.SubType != source.SubType) ++size;
      target.SetDataSize(size);
      char* p = target.Value;
      std::memcpy(p, sourceBytes, static_cast<size_t>(sourceSize));
      // Clears the added memo byte, if any, and one byte after the value, so the target's buffer
      // must hold size + 1 bytes.
      std::memset(p + sourceSize, 0, static_cast<size_t>(size - sourceSize) + 1);
      if (target.SubType == stMemo && size > 0) p[size - 1] = 0;
    } else {
      const int32_t size = target.DataSize;
      // A STRING target keeps its declared size, so a longer BLOB is cut; the last byte is given
      // up to the terminator below.
      const int32_t n = std::min(sourceSize, size);
      char* p = target.Value;
      std::memcpy(p, sourceBytes, static_cast<size_t>(n));
      // Terminated right after the copied bytes: nothing of an earlier row.
      std::memset(p + n, 0, static_cast<size_t>(size - n));
      if (size > 0) p[size - 1] = 0;
    }
    target.IsNull = false;
    return;
  }
  // Holds the larger of both values and a spare byte. Sizes up to 513 give 514 and use the stack
  // buffer; a size of 600 gives 601 and goes to the heap.
  const int32_t room = std::max({513, sourceSize, target.DataSize}) + 1;
  char small[514];
  std::vector<char> large;
  char* work = small;
  if (room > static_cast<int32_t>(sizeof small)) {
    large.assign(static_cast<size_t>(room), 0);
    work = large.data();
  } else {
    std::memset(small, 0, sizeof small);
  }
  std::memcpy(work, sourceBytes, static_cast<size_t>(sourceSize));
  if (!ConvertDataValue(source.DataType, sourceSize, source.Scale, work, target.Scale, target.DataSize,
                        target.DataType)) {
    SetNullClear(target);
    return;
  }
  char* p = target.Value;
  // Copies the target's full size; the buffer was zeroed at the start, so bytes beyond a short
  // value are zeros.
  std::memcpy(p, work, static_cast<size_t>(target.DataSize));
  if (target.DataType == dtString && target.DataSize > 0) p[target.DataSize - 1] = 0;
  target.IsNull = false;
  // A BOOLEAN copied from a BOOLEAN or from raw bytes is not normalised on the way and may hold
  // any word, such as 65535; it is stored as 1.
  if (target.DataType == dtBoolean) WriteValue<uint16_t>(target, ReadValue<uint16_t>(target) != 0 ? 1 : 0);
}

}  // namespace ostrak
