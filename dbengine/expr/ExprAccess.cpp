// Typed access to node values (see ExprAccess.h).
#include "dbengine/expr/ExprAccess.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/EngineLocales.h"
#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"

namespace ostrak {

// Reads and writes the values held in expression nodes by data type, and converts between them and
// the forms that calculations use: 64-bit integers, currency, day number with milliseconds, and
// terminated text. The readers choose the stored width from the node's type and fall back to zero,
// false or empty text for a type they do not handle. Text results go through PrepareText, which
// checks the size limit and sets the node's size before any character is stored. A fixed size of 0
// here means that the type has none.
int32_t FixedValueSize(uint8_t type) {
  switch (type) {
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBCD: return BcdValueSize;
    default: return 0;
  }
}

// The stored type decides the sign: bytes FF FF give -1 as dtSmallInt but 65535 as dtWord. The
// null flag is not looked at, so a caller that cares must test it first.
int64_t ReadInteger(const TOstrakExprToken& t) {
  switch (t.DataType) {
    case dtSmallInt: return ReadValue<int16_t>(t);
    case dtWord: return ReadValue<uint16_t>(t);
    case dtInteger: return ReadValue<int32_t>(t);
    case dtLargeInt: return ReadValue<int64_t>(t);
    default: return 0;
  }
}

int64_t ReadCurrency(const TOstrakExprToken& t) { return BcdToCurrency(ReadValue<TBcd>(t)); }

void WriteCurrency(TOstrakExprToken& t, int64_t currency, int scale) {
  TBcd bcd;
  CurrToBcdScaled(scale, bcd, currency);
  WriteValue(t, bcd);
}

void WriteBoolean(TOstrakExprToken& t, bool value) {
  t.IsNull = false;
  WriteValue<uint16_t>(t, value ? 1 : 0);
}

void WriteZero(TOstrakExprToken& t) {
  t.IsNull = false;
  WriteValue<int32_t>(t, 0);
}

void SetNullClear(TOstrakExprToken& t) {
  t.IsNull = true;
  // Bytes never written still read as zero; only held ones need clearing,
  // so a node that is null from its first row allocates nothing.
  const int32_t held = t.Value.Held();
  // At least one byte is cleared if any is held, so a node with DataSize 0 still reads as empty
  // text. With DataSize 4 and nothing held, n is 0 and the buffer is left alone.
  const int32_t n = std::min(std::max(t.DataSize, 1), held);
  if (n > 0) {
    char* p = t.Value;
    std::memset(p, 0, static_cast<size_t>(n));
  }
}

bool ValueIsTrue(const TOstrakExprToken& t) {
  if (t.IsNull) return false;
  switch (t.DataType) {
    // One unsigned read serves all three 16-bit types, since only zero or nonzero counts: a
    // dtSmallInt of -1 reads as 65535 and is true.
    case dtBoolean: case dtSmallInt: case dtWord: return ReadValue<uint16_t>(t) != 0;
    case dtInteger: return ReadValue<int32_t>(t) != 0;
    case dtLargeInt: return ReadValue<int64_t>(t) != 0;
    case dtFloat: return ReadValue<double>(t) != 0.0;
    case dtBCD: return ReadCurrency(t) != 0;
    default: return false;
  }
}

const char* TerminatedText(TOstrakExprToken& t, size_t& length) {
  length = 0;
  if (t.IsNull || !IsTextValueType(t.DataType) || t.DataSize <= 0 || t.ValueCapacity <= 0) return "";
  // Reading through a const reference picks the read-only view of Value; the writable one is taken
  // below only when a terminator has to be stored.
  const TOstrakExprToken& view = t;
  const char* p = view.Value;
  // What the read view reaches: the held bytes, or the zeros of an unwritten
  // buffer; each followed by a readable zero byte.
  const int32_t held = t.Value.Held();
  const int32_t readable = held > 0 ? held : std::min(t.ValueCapacity, 1024);
  const auto size = static_cast<size_t>(std::min(t.DataSize, readable));
  length = strnlen(p, size);
  // The byte after DataSize may be an earlier row's; end the text there.
  if (length == size && static_cast<int32_t>(size) < t.Value.Held() && p[size] != 0) {
    // With DataSize 5 and held bytes "helloXY", the scan stops at 5 and finds X there; the zero
    // replaces X, so the caller sees "hello".
    char* w = t.Value;
    w[size] = 0;
    return w;
  }
  return p;
}

bool SplitTimestamp(double stamp, int32_t& dayNumber, int32_t& msOfDay) {
  // The limits sit half a millisecond early because llround comes after them: a stamp that would
  // round up into the day after the last is refused here. NaN and infinities must go first, as
  // llround has no defined result for them. On false the outputs are untouched.
  if (!std::isfinite(stamp) || stamp < static_cast<double>(kFirstDayNumber * kMsPerDay) - 0.5 ||
      stamp >= static_cast<double>((int64_t{kLastDayNumber} + 1) * kMsPerDay) - 0.5) {
    return false;
  }
  const int64_t t = std::llround(stamp);
  dayNumber = static_cast<int32_t>(t / kMsPerDay);
  msOfDay = static_cast<int32_t>(t % kMsPerDay);
  return true;
}

double DayNumberToDateTime(int32_t dayNumber, int32_t msOfDay) {
  // The time becomes a fraction of a day: 43,200,000 ms is noon, 0.5.
  return platform::ComposeDateTime(static_cast<double>(dayNumber - kDateTimeZeroDayNumber),
                                   static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay));
}

bool CurrentDayAndTime(int32_t& dayNumber, int32_t& msOfDay) {
  int32_t day = 0;
  // msOfDay is filled directly by the split, so after a false result neither output may be used.
  if (!platform::SplitDateTime(Today(), day, msOfDay)) return false;
  dayNumber = day + kDateTimeZeroDayNumber;
  return dayNumber >= kFirstDayNumber && dayNumber <= kLastDayNumber;
}

void RaiseInternalExprError(const std::string& what) {
  RaiseExprError(OSTRAK_SQLEXEC, std::string(), std::string(), "Internal error: " + what, 0, 0);
}

void RaiseTextSizeError() {
  RaiseExprError(OSTRAK_SQLEXEC, std::string(), std::string(), TextSizeMessage, 0, 0);
}

char* PrepareText(TOstrakExprToken& t, int64_t length) {
  if (length < 0) length = 0;
  // The terminator counts towards the limit and the node's size: "abc" gives DataSize 4, with the
  // zero at p[3].
  if (length + 1 > MaxTextResultSize) RaiseTextSizeError();
  t.SetDataSize(static_cast<int32_t>(length + 1));
  t.IsNull = false;
  char* p = t.Value;
  p[length] = 0;
  return p;
}

void WriteText(TOstrakExprToken& t, const char* text, size_t length) {
  char* p = PrepareText(t, static_cast<int64_t>(length));
  // With length 0 the source is not touched, so it may then be null.
  if (length > 0) std::memmove(p, text, length);
}

}  // namespace ostrak
