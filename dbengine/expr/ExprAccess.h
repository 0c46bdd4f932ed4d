// Typed access to node values, shared by the evaluator's units (evaluation,
// conversion, operators, functions, rewriting).
//
// Rules kept here:
// - Reads go through the const view of the value (ExprValue.h) and never
//   allocate; writes go through the writable view, which holds the whole
//   capacity from the first write on, so a node that has produced one value
//   produces every later one without allocating.
// - A null value is read as nothing: texts as empty, truth values as false.
//   Null results are null-and-clear (IsNull set, the value's bytes zeroed),
//   so no byte of an earlier row survives in a null.
// - Texts stop at DataSize: a STRING or memo value ends at its first zero
//   byte within DataSize, a BLOB or Bytes value has no terminator of its
//   own. TerminatedText ends the text inside the buffer before it is handed
//   to routines that read zero-terminated texts.
// - Values are little-endian and unaligned: every access copies bytes.
#pragma once

#include <cstdint>
#include <cstring>

#include "dbengine/expr/ExprToken.h"

namespace ostrak {

inline bool IsSmallIntegerType(uint8_t t) { return t == dtSmallInt || t == dtWord || t == dtInteger; }
inline bool IsIntegerValueType(uint8_t t) { return IsSmallIntegerType(t) || t == dtLargeInt; }
inline bool IsTextValueType(uint8_t t) { return t == dtString || t == dtBlob; }
inline bool IsRawBytesType(uint8_t t) { return t == dtBytes || t == dtVarBytes; }

// Bytes the value of a fixed-size type takes, 0 for texts and raw bytes.
int32_t FixedValueSize(uint8_t type);

// A value of type T from unaligned bytes.
template <typename T>
T LoadBytes(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
T ReadValue(const TOstrakExprToken& t) {
  T v{};
  const char* p = t.Value;
  if (p != nullptr) std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void WriteValue(TOstrakExprToken& t, T v) {
  char* p = t.Value;
  if (p != nullptr) std::memcpy(p, &v, sizeof v);
}

// SMALLINT and INTEGER sign-extended, WORD zero-extended, LARGEINT as is.
int64_t ReadInteger(const TOstrakExprToken& t);
// The currency value (ten-thousandths) of a BCD value; raises EConvertError
// for a malformed one.
int64_t ReadCurrency(const TOstrakExprToken& t);
// Stores a currency value as a BCD with `scale` decimals.
void WriteCurrency(TOstrakExprToken& t, int64_t currency, int scale);

// A boolean result: 0 or 1, never null.
void WriteBoolean(TOstrakExprToken& t, bool value);
// IsNull cleared and the 32-bit zero of an empty count.
void WriteZero(TOstrakExprToken& t);
// Null-and-clear.
void SetNullClear(TOstrakExprToken& t);

// The truth of a value by its type: a null is false; BOOLEAN, the integer
// types, FLOAT and BCD are true when not zero; other types are false.
bool ValueIsTrue(const TOstrakExprToken& t);

// The text of a STRING or BLOB value, zero-terminated inside the buffer, and
// its length; "" for a null or a value of another type.
const char* TerminatedText(TOstrakExprToken& t, size_t& length);
inline const char* TerminatedText(TOstrakExprToken& t) {
  size_t length = 0;
  return TerminatedText(t, length);
}

// A text result: `length` bytes of `text` and a terminator; DataSize is
// length + 1. Raises the text-size error past MaxTextResultSize.
void WriteText(TOstrakExprToken& t, const char* text, size_t length);
// Room for a text result of `length` characters (DataSize length + 1, the
// size checked as by WriteText); returns the buffer to fill.
char* PrepareText(TOstrakExprToken& t, int64_t length);

// Date and time values. A DATE is a day number (1 January of year 1 is day
// 1), a TIME milliseconds of the day, a TIMESTAMP day number x 86400000 +
// milliseconds as a double.
inline constexpr int64_t kMsPerDay = 86400000;
inline constexpr int32_t kFirstDayNumber = 1;         // 0001-01-01
inline constexpr int32_t kLastDayNumber = 3652059;    // 9999-12-31
// The day number and milliseconds of a TIMESTAMP, its milliseconds rounded;
// false when it is not finite or lies outside years 1 to 9999.
bool SplitTimestamp(double stamp, int32_t& dayNumber, int32_t& msOfDay);
// The day-fraction date-time of a day number and milliseconds of the day.
double DayNumberToDateTime(int32_t dayNumber, int32_t msOfDay = 0);
// Now, from the engine's injectable clock (Today()); false when the clock
// gives no valid date.
bool CurrentDayAndTime(int32_t& dayNumber, int32_t& msOfDay);

// "Internal error: " + what, as the statement execution error (11950).
[[noreturn]] void RaiseInternalExprError(const std::string& what);
// The text-size error (11950) for a result that would pass MaxTextResultSize.
[[noreturn]] void RaiseTextSizeError();

}  // namespace ostrak
