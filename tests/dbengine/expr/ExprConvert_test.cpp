// Value conversion: ConvertDataValue from each type to each, the checked
// float-to-integer steps, CoerceValue's clamps, and AssignConvertedValue with
// texts longer than its old 513-byte work buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/util/Bcd.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// CAST goes through AssignConvertedValue and ConvertDataValue.
TEST(ExprConvert, CastFromEachTypeToEach) {
  // Each case is evaluated to text and compared as text. Narrowing depends on the source: the
  // string '70000' keeps its low 16 bits as a SMALLINT (70000 - 65536 = 4464), while out-of-range
  // floats give null.
  const struct {
    const char* Text;
    // Index into LapRows(). Cases that name no column still need a valid one, because a row is
    // always passed.
    size_t Row;
    // Expected text; backslash-N stands for a null result, which keeps it distinct from an empty
    // string.
    const char* Value;
  } cases[] = {
      {"CAST('12' AS SMALLINT)", 0, "12"},             {"CAST('70000' AS SMALLINT)", 0, "4464"},
      {"CAST('x' AS INTEGER)", 0, "\\N"},              {"CAST(' -5' AS LARGEINT)", 0, "-5"},
      {"CAST(2.9 AS INTEGER)", 0, "2"},                {"CAST(-2.9 AS INTEGER)", 0, "-2"},
      {"CAST(CAST('2019-02-22' AS DATE) AS VARCHAR(10))", 0, "2019-02-22"},
      {"CAST(CAST('13:05' AS TIME) AS VARCHAR(12))", 0, "13:05"},
      {"CAST(CAST('13:05:07.250' AS TIME) AS VARCHAR(12))", 0, "13:05:07.250"},
      {"CAST('true' AS BOOLEAN)", 0, "TRUE"},          {"CAST('yes' AS BOOLEAN)", 0, "\\N"},
      {"CAST('abcdefghijklmnopqrst' AS VARCHAR(10))", 0, "abcdefghij"},
      {"CAST('1.5' AS FLOAT)", 0, "1.5"},              {"CAST('1.235' AS DECIMAL(10,2))", 0, "1.24"},
      {"CAST('2024-03-10 12:00' AS TIMESTAMP)", 0, "2024-03-10 12:00:00.000"},
      {"CAST(Stamp AS DATE)", 1, "2024-03-10"},        {"CAST(Stamp AS TIME)", 1, "12:00:00.000"},
      {"CAST(Stamp AS VARCHAR(30))", 3, "2024-03-11 23:59:59.999"},
      {"CAST(LapDate AS TIMESTAMP)", 0, "2024-03-10 00:00:00.000"},
      {"CAST(Active AS VARCHAR(5))", 1, "False"},      {"CAST(Active AS DECIMAL(10,2))", 0, "1.00"},
      {"CAST(Active AS FLOAT)", 0, "1"},               {"CAST(Small AS WORD)", 1, "65535"},
      {"CAST(Wrd AS SMALLINT)", 3, "-1"},              {"CAST(Qty AS SMALLINT)", 3, "32767"},
      {"CAST(Qty AS SMALLINT)", 4, "-32768"},          {"CAST(Big AS INTEGER)", 3, "-2147483648"},
      {"CAST(Big AS FLOAT)", 5, "9.22337203685478E18"}, {"CAST(Big AS VARCHAR(25))", 6, "-9223372036854775808"},
      {"CAST(Qty AS BOOLEAN)", 6, "TRUE"},             {"CAST(Amount AS VARCHAR(10))", 0, "1.25"},
      {"CAST(Amount AS INTEGER)", 9, "1"},             {"CAST(Amount AS FLOAT)", 1, "-1.25"},
      {"CAST(Amount4 AS VARCHAR(10))", 1, "-1.2345"},  {"CAST(Speed AS DECIMAL(10,4))", 9, "1.2340"},
      {"CAST(Speed AS VARCHAR(20))", 4, "1E300"},      {"CAST(Qty AS BYTES(2))", 8, "0200"},
      {"CAST(Name AS BYTES(3))", 0, "526F73"},         {"CAST(Raw AS VARCHAR(4))", 0, "ab"},
      // Out of range, NaN and infinities fail: null, never undefined.
      {"CAST(Speed AS INTEGER)", 4, "\\N"},            {"CAST(Speed AS LARGEINT)", 5, "\\N"},
      {"CAST(Speed AS DECIMAL(10,2))", 4, "\\N"},      {"CAST(SQRT(-1) AS INTEGER)", 0, "\\N"},
      {"CAST(EXP(100000) AS LARGEINT)", 0, "\\N"},     {"CAST(-EXP(100000) AS SMALLINT)", 0, "\\N"},
      {"CAST(1e18 AS LARGEINT)", 0, "1000000000000000000"},
      {"CAST(Stamp AS DATE)", 10, "0001-01-01"},       {"CAST(Stamp AS VARCHAR(30))", 11, "9999-12-31 23:59:59.999"},
  };
  // at() throws on a bad row index instead of reading past the table, and the streamed text tells
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(EvalText(c.Text, &LapRows().at(c.Row)), c.Value) << c.Text;
}

TEST(ExprConvert, CheckedFloatToInteger) {
  // Starts at a value no check expects, so a call that returns true without storing anything is
  // noticed.
  int64_t v = 7;
  EXPECT_TRUE(TruncToInt64(-2.9L, v));
  EXPECT_EQ(v, -2);
  // The largest accepted value, 2^63 - 1. Holding it exactly takes a long double with at least 64
  // bits of mantissa; in a 53-bit one the literal rounds up to 2^63, which is out of range.
  EXPECT_TRUE(TruncToInt64(9223372036854775807.0L, v));
  EXPECT_EQ(v, INT64_MAX);
  // The negative side reaches one further than the positive, so -2^63 itself must still pass.
  EXPECT_TRUE(TruncToInt64(-9223372036854775808.0L, v));
  EXPECT_EQ(v, INT64_MIN);
  // The first two values lie just one outside the range on either side, so they catch a wrong
  // comparison at the limits; the rest are far out or not numbers at all.
  for (long double bad : {9223372036854775808.0L, -9223372036854775809.0L, 1e300L, -1e300L,
                          std::numeric_limits<long double>::infinity(), std::numeric_limits<long double>::quiet_NaN()}) {
    EXPECT_FALSE(TruncToInt64(bad, v)) << static_cast<double>(bad);
    EXPECT_FALSE(RoundToInt64(bad, v)) << static_cast<double>(bad);
  }
  // 2.5 is the telling case, since rounding halves away from zero would give 3. -3.5 gives -4
  // under both rules and checks the sign.
  EXPECT_TRUE(RoundToInt64(2.5L, v));
  EXPECT_EQ(v, 2);  // ties to even
  EXPECT_TRUE(RoundToInt64(-3.5L, v));
  EXPECT_EQ(v, -4);
}

// Fills with a nonzero byte so that the tests can tell a zero-filled result from an untouched
// buffer. The one extra byte leaves room beyond the stated size.
std::vector<char> Buffer(size_t size) { return std::vector<char>(size + 1, '\x55'); }

// ConvertDataValue works in place: the source bytes are put in b and the result is read from the
// same address. The buffer must therefore hold the larger of the two, and it is refilled wherever
// an earlier result could hide a failure.
TEST(ExprConvert, ConvertDataValueFailuresZeroFill) {
  // A pair no row lists: false and ToSize zero bytes.
  std::vector<char> b = Buffer(8);
  int32_t day = 738000;
  std::memcpy(b.data(), &day, 4);
  EXPECT_FALSE(ConvertDataValue(dtDate, 4, 0, b.data(), 0, 4, dtInteger));
  EXPECT_EQ(std::string(b.data(), 4), std::string(4, '\0'));
  // BYTES to BLOB: false; BLOB to anything: true, untouched.
  b = Buffer(8);
  // The source is 4 bytes and the target 8, so the check of 8 zero bytes shows that the clearing
  // follows the target size.
  EXPECT_FALSE(ConvertDataValue(dtBytes, 4, 0, b.data(), 0, 8, dtBlob));
  EXPECT_EQ(std::string(b.data(), 8), std::string(8, '\0'));
  b = Buffer(8);
  EXPECT_TRUE(ConvertDataValue(dtBlob, 4, 0, b.data(), 0, 4, dtInteger));
  EXPECT_EQ(b[0], '\x55');
  // BYTES longer than the target: cut with a zero at ToSize - 1.
  std::strcpy(b.data(), "abcdef");
  // The source size of 6 leaves out the terminator. With 4 bytes of target, three characters and
  // the zero fit: "abc".
  EXPECT_TRUE(ConvertDataValue(dtBytes, 6, 0, b.data(), 0, 4, dtString));
  EXPECT_STREQ(b.data(), "abc");
  // A malformed BCD fails instead of raising.
  b = Buffer(40);
  // Zeroes all 34 bytes of the value first, so the fill pattern cannot be what makes it malformed.
  std::memset(b.data(), 0, 34);
  b[0] = 2;
  b[2] = static_cast<char>(0xAA);  // digit nibbles above 9
  EXPECT_FALSE(ConvertDataValue(dtBCD, 34, 2, b.data(), 0, 8, dtFloat));
  EXPECT_EQ(std::string(b.data(), 8), std::string(8, '\0'));
  // Texts that do not fit their target are cut, terminated.
  b = Buffer(16);
  const double big = 123456.5;
  std::memcpy(b.data(), &big, 8);
  // Five bytes hold four characters and the zero, so 123456.5 becomes "1234". A true result here
  // does not mean that the whole number fitted.
  EXPECT_TRUE(ConvertDataValue(dtFloat, 8, 0, b.data(), 0, 5, dtString));
  EXPECT_STREQ(b.data(), "1234");
}

TEST(ExprConvert, CoerceValueClamps) {
  struct Case {
    uint8_t From;
    // Wide enough for every integer and float in the table; the switch below narrows it to the
    // source type.
    long double Value;
    uint8_t To;
    // Text of the converted value; empty marks a pair that must be refused.
    const char* Result;
    bool Overflow;
  };
  // Integers of different width clamp: INTEGER -1 to WORD gives 0 with overflow. SMALLINT -1 to
  // WORD instead keeps its 16 bits and gives 65535 without overflow, yet WORD 40000 to SMALLINT
  // does clamp, to 32767.
  const Case cases[] = {
      {dtInteger, 100000, dtSmallInt, "32767", true},     {dtInteger, -100000, dtSmallInt, "-32768", true},
      {dtInteger, -1, dtWord, "0", true},                 {dtSmallInt, -1, dtWord, "65535", false},
      {dtWord, 40000, dtSmallInt, "32767", true},         {dtWord, 40000, dtInteger, "40000", false},
      {dtLargeInt, 3e9L, dtInteger, "2147483647", true},  {dtLargeInt, 70000, dtWord, "65535", true},
      {dtFloat, -2.9L, dtInteger, "-2", false},           {dtFloat, 1e300L, dtLargeInt, "9223372036854775807", true},
      {dtFloat, -1e300L, dtSmallInt, "-32768", true},     {dtFloat, 2.5L, dtFloat, "", false},
      {dtSmallInt, 5, dtBoolean, "TRUE", false},          {dtLargeInt, 0, dtBoolean, "FALSE", false},
      {dtInteger, 7, dtFloat, "7", false},                {dtInteger, 7, dtBCD, "7.00", false},
      {dtFloat, 1.234L, dtBCD, "1.23", false},            {dtLargeInt, 9e18L, dtBCD, "922337203685477.58", true},
      {dtFloat, 70000, dtWord, "65535", true},
  };
  for (const Case& c : cases) {
    TOstrakExprToken from, to;
    from.DataType = c.From;
    from.SetDataSize(FixedValueSize(c.From));
    char* p = from.Value;
    // Stores the value in the exact width and format of its type, as CoerceValue reads raw bytes.
    // A new source type of another layout needs its own case, because the default writes a double.
    switch (c.From) {
      case dtSmallInt: { const int16_t v = static_cast<int16_t>(c.Value); std::memcpy(p, &v, 2); break; }
      case dtWord: { const uint16_t v = static_cast<uint16_t>(c.Value); std::memcpy(p, &v, 2); break; }
      case dtInteger: { const int32_t v = static_cast<int32_t>(c.Value); std::memcpy(p, &v, 4); break; }
      case dtLargeInt: { const int64_t v = static_cast<int64_t>(c.Value); std::memcpy(p, &v, 8); break; }
      default: { const double v = static_cast<double>(c.Value); std::memcpy(p, &v, 8); break; }
    }
    to.DataType = c.To;
    // Must agree with the scale passed as CoerceValue's last argument, so that 7 is both converted
    // and printed as 7.00.
    to.Scale = 2;
    to.SetDataSize(FixedValueSize(c.To));
    // Starts as the opposite of the expected flag, so a call that leaves it unset fails, even for
    // a refused pair.
    bool overflow = !c.Overflow;
    const bool converted = CoerceValue(c.From, p, c.To, overflow, static_cast<char*>(to.Value), 2);
    if (c.Result[0] == 0) {
      EXPECT_FALSE(converted);  // a pair CoerceValue does not convert
      EXPECT_FALSE(overflow);
      continue;
    }
    // Stops the whole test, since the target would hold nothing worth printing. The types are cast
    // to int because a uint8_t streams as a character.
    ASSERT_TRUE(converted) << int(c.From) << " to " << int(c.To);
    EXPECT_EQ(ValueText(to), c.Result) << int(c.From) << " " << static_cast<double>(c.Value) << " to " << int(c.To);
    EXPECT_EQ(overflow, c.Overflow) << int(c.From) << " " << static_cast<double>(c.Value) << " to " << int(c.To);
  }
  // NaN becomes 0 with Overflow; TIMESTAMP and DATE meet at midnight.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  int32_t i = 9;
  bool overflow = false;
  EXPECT_TRUE(CoerceValue(dtFloat, &nan, dtInteger, overflow, &i, 0));
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(overflow);
  // Timestamps count milliseconds, 86400000 to a day, so the half day adds 43200000.
  const double noon = 738955.5 * 86400000.0;
  EXPECT_TRUE(CoerceValue(dtTimestamp, &noon, dtDate, overflow, &i, 0));
  EXPECT_EQ(i, 738955);  // noon of that day: its midnight
  double stamp = 0;
  // Feeds back the day from the previous step. The time of day is gone by then, so midnight comes
  // back, not noon.
  EXPECT_TRUE(CoerceValue(dtDate, &i, dtTimestamp, overflow, &stamp, 0));
  EXPECT_EQ(stamp, 738955.0 * 86400000.0);
}

// Passes size + 1 so that the terminator is stored too, and clears IsNull because the tokens are
// reused.
void SetText(TOstrakExprToken& t, uint8_t type, uint8_t subType, const std::string& text) {
  t.DataType = type;
  t.SubType = subType;
  t.IsNull = false;
  t.SetValue(text.c_str(), static_cast<int32_t>(text.size() + 1));
}

// Texts longer than 513 bytes keep their terminator and nothing of an
// earlier, longer value survives a shorter one.
TEST(ExprConvert, AssignConvertedValueOfLongTexts) {
  const std::string long2000(2000, 'x');
  TOstrakExprToken source, wide, narrow;
  wide.DataType = dtString;
  wide.SetDataSize(2001);
  narrow.DataType = dtString;
  // Room for ten characters and the terminator.
  narrow.SetDataSize(11);
  SetText(source, dtString, 0, long2000);
  AssignConvertedValue(wide, source);
  EXPECT_EQ(ValueText(wide), long2000);
  AssignConvertedValue(narrow, source);
  EXPECT_EQ(ValueText(narrow), "xxxxxxxxxx");
  SetText(source, dtString, 0, "short");
  // Must follow the 2000-character assignment to wide: only then would leftover characters show up
  // after "short".
  AssignConvertedValue(wide, source);
  EXPECT_EQ(ValueText(wide), "short");
  // A memo BLOB into a STRING: terminated after the bytes copied.
  TOstrakExprToken memo;
  SetText(memo, dtBlob, stMemo, std::string(1500, 'm'));
  AssignConvertedValue(wide, memo);
  EXPECT_EQ(ValueText(wide), std::string(1500, 'm'));
  SetText(memo, dtBlob, stMemo, "tiny");
  AssignConvertedValue(wide, memo);
  EXPECT_EQ(ValueText(wide), "tiny");
  // A STRING into a memo BLOB takes the source's size; a null clears.
  TOstrakExprToken blob;
  blob.DataType = dtBlob;
  blob.SubType = stMemo;
  // The blob was given no size beforehand, and source still holds "short" from above.
  AssignConvertedValue(blob, source);
  EXPECT_EQ(ValueText(blob), "short");
  source.IsNull = true;
  AssignConvertedValue(blob, source);
  EXPECT_TRUE(blob.IsNull);
  EXPECT_EQ(blob.DataSize, 1);
  // A failed conversion: null, buffer cleared.
  TOstrakExprToken number;
  number.DataType = dtInteger;
  number.SetDataSize(4);
  // A nonzero start value, so that the final 0 proves the buffer was cleared.
  WriteValue<int32_t>(number, 77);
  // Also resets IsNull, left true by the blob check. Otherwise the null would come from a null
  // source and not from the failed conversion.
  SetText(source, dtString, 0, "not a number");
  AssignConvertedValue(number, source);
  EXPECT_TRUE(number.IsNull);
  EXPECT_EQ(ReadValue<int32_t>(number), 0);
}

}  // namespace
