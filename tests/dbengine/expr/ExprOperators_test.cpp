// Binary operators and comparisons: the pair tables, wrapping integers,
// BCD through currency, date arithmetic, Bytes and Boolean order, pairs no
// table computes, and the compare operator of rewritten text comparisons.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprOperators.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// A case pairs an expression text with the row of LapRows() it is evaluated on and the text its
// value must print as. The tests keep these in local tables and hand a begin and end pointer to
// ExpectValues, so a new case is one more entry. A null result prints as \N.
struct OperatorCase {
  const char* Text;
  size_t Row;  // kNoRow: no columns
  const char* Value;
};
// The value has to stay outside the indexes of LapRows(), because ExpectValues tests for it before
// it looks up a row.
constexpr size_t kNoRow = 999;

// A case without columns passes a null row pointer. EXPECT_EQ lets the loop go on after a
// mismatch, so one run reports all failing cases, with the text and row that identify them.
void ExpectValues(const OperatorCase* begin, const OperatorCase* end, uint32_t locale = 0) {
  for (const OperatorCase* c = begin; c != end; ++c) {
    const LapRow* row = c->Row == kNoRow ? nullptr : &LapRows().at(c->Row);
    EXPECT_EQ(EvalText(c->Text, row, locale), c->Value) << c->Text << " on row " << c->Row;
  }
}

// A plain number counts days next to a date but milliseconds next to a time or timestamp, so the
// 43200000 of Stamp - LapDate is twelve hours. MOD takes the sign of its left operand: 7 MOD -2 is
// 1 and -7 MOD 2 is -1. Division by zero yields null and raises nothing. The 98302 of Small + Wrd
// fits no 16-bit type, so that pair must be computed wider.
TEST(ExprOperators, ArithmeticByTypePair) {
  const OperatorCase cases[] = {
      {"7 / 2", kNoRow, "3.5"},                      // integer "/" is float
      {"7 MOD -2", kNoRow, "1"},                      {"-7 MOD 2", kNoRow, "-1"},
      {"1 / 0", kNoRow, "\\N"},                       {"5 MOD 0", kNoRow, "\\N"},
      {"1.5 / 0.0", kNoRow, "\\N"},                   {"Small + Wrd", 3, "98302"},
      {"Small * Wrd", 4, "-1073741824"},              {"Qty + Big", 3, "2147516415"},
      {"Qty * Speed", 1, "-2.5"},                     {"Qty / Big", 9, "1"},
      {"Qty MOD Big", 8, "0"},                        {"Big MOD Qty", 3, "2"},
      {"LapDate - LapDate", 0, "0"},                  {"LapDate + 1", 0, "2024-03-11"},
      {"1 + LapDate", 0, "2024-03-11"},               {"LapDate - 1", 0, "2024-03-09"},
      {"LapDate + Big", 1, "2024-03-09"},             {"LapTime - LapTime", 0, "0"},
      {"LapTime + 1000", 0, "00:01:01.000"},          {"Stamp - LapDate", 1, "43200000"},
      {"Stamp - LapTime", 1, "63845712000000"},       {"Stamp + 1", 0, "2024-03-10 00:00:00.001"},
      {"Stamp - Stamp", 1, "0"},
  };
  ExpectValues(std::begin(cases), std::end(cases));
}

// int32 and int64 wrap through unsigned arithmetic; MIN MOD -1 is 0.
TEST(ExprOperators, IntegersWrap) {
  // On row 6 both Qty and Big hold the minimum of their type. Qty - 1 therefore wraps to
  // 2147483647, and negation or ABS returns the minimum itself, since its positive counterpart is
  // one above the maximum. MIN MOD -1 needs care because the plain C++ remainder is undefined
  // there.
  const OperatorCase cases[] = {
      {"2147483647 + 1", kNoRow, "-2147483648"},     {"Qty - 1", 6, "2147483647"},
      {"Qty * 2", 6, "0"},                            {"Qty MOD -1", 6, "0"},
      {"Big + 1", 5, "-9223372036854775808"},         {"Big * -1", 6, "-9223372036854775808"},
      {"Big MOD -1", 6, "0"},                         {"-Big", 6, "-9223372036854775808"},
      {"ABS(Qty)", 6, "-2147483648"},                 {"ABS(Big)", 6, "-9223372036854775808"},
      {"ABS(Small)", 4, "-32768"},                    {"MOD(Qty, -1)", 6, "0"},
  };
  ExpectValues(std::begin(cases), std::end(cases));
}

TEST(ExprOperators, BcdThroughCurrency) {
  // Currency values are integers in ten-thousandths. 922337203685477 becomes 9223372036854770000,
  // which still fits 64 bits; adding 1 adds 10000 and passes 9223372036854775807, hence null.
  // 0.0005 x 0.5 is 0.00025, halfway between two steps, and goes to the even 0.0002. Amount +
  // Amount4 is 2.4845 before it is cut to two places.
  const OperatorCase cases[] = {
      {"Amount * 2", 0, "2.50"},                      {"Amount / 3", 0, "0.42"},
      {"Amount4 / 3", 0, "0.4115"},                   {"Amount4 * Amount4", 0, "1.5240"},
      {"Amount + Amount4", 0, "2.48"},                {"Amount - 2", 0, "-0.75"},
      {"2 - Amount", 0, "0.75"},                      {"Amount4 * 3", 1, "-3.7035"},
      {"Amount / 0", 0, "\\N"},                       {"Amount / Amount4", 6, "\\N"},
      {"Amount * 1.5", 0, "1.875"},                   {"Amount = 1.25", 0, "TRUE"},
      {"Amount4 = 1.2345", 0, "TRUE"},                {"Amount4 > 1.2344", 0, "TRUE"},                 {"Amount4 < 1.2346", 0, "TRUE"},
      {"CAST(1.5 AS DECIMAL(10,2)) = 1.5", kNoRow, "TRUE"},
      {"2 = CAST(2 AS DECIMAL(10,4))", kNoRow, "TRUE"},
      // 0.00005 x 0.5 rounds to even in ten-thousandths.
      {"CAST(0.0005 AS DECIMAL(10,4)) * CAST(0.5 AS DECIMAL(10,4))", kNoRow, "0.0002"},
      // Beyond the 64-bit currency range: null.
      {"CAST(922337203685477 AS DECIMAL(10,4)) * 10", kNoRow, "\\N"},
      {"CAST(922337203685477 AS DECIMAL(10,4)) + 1", kNoRow, "\\N"},
      {"CAST(-922337203685477 AS DECIMAL(10,4)) - 1", kNoRow, "\\N"},
  };
  ExpectValues(std::begin(cases), std::end(cases));
}

TEST(ExprOperators, ComparisonsByTypePair) {
  // Against a Boolean, a nonzero number counts as true, so Active = 2 holds where Active is true.
  // The 16-bit pairs must be widened by their own signedness: 65536 cut to 16 bits would equal 0,
  // and 65535 and -1 share one bit pattern. A date compares with a timestamp as its midnight.
  const OperatorCase cases[] = {
      {"Active = 2", 0, "TRUE"},                      {"Active = 2", 1, "FALSE"},
      {"Active <> 0", 0, "TRUE"},                     {"65536 = CAST(0 AS SMALLINT)", kNoRow, "FALSE"},
      {"CAST(65535 AS WORD) > CAST(-1 AS SMALLINT)", kNoRow, "TRUE"},
      {"Big > Qty", 3, "TRUE"},                       {"Speed < Qty", 4, "FALSE"},
      {"LapDate = Stamp", 0, "TRUE"},                 {"LapDate < Stamp", 1, "TRUE"},
      {"Stamp > LapDate", 1, "TRUE"},                 {"LapTime <= LapTime", 0, "TRUE"},
      {"'abc' < 'abd'", kNoRow, "TRUE"},              {"Name = 'rossi'", 0, "FALSE"},
      // Bytes compare unsigned over the shorter size, then the shorter first.
      {"CAST('ab' AS BYTES(2)) = CAST('abc' AS BYTES(3))", kNoRow, "FALSE"},
      {"CAST('ab' AS BYTES(2)) < CAST('abc' AS BYTES(3))", kNoRow, "TRUE"},
      {"CAST('b' AS BYTES(1)) > CAST('abc' AS BYTES(3))", kNoRow, "TRUE"},
      {"CAST('a' AS VARBYTES(3)) = CAST('a' AS BYTES(1))", kNoRow, "FALSE"},
      {"CAST(#200 AS BYTES(1)) > CAST('a' AS BYTES(1))", kNoRow, "TRUE"},
      // Truth values order false first.
      {"FALSE BETWEEN FALSE AND TRUE", kNoRow, "TRUE"},
      {"TRUE BETWEEN FALSE AND FALSE", kNoRow, "FALSE"},
      {"Active BETWEEN TRUE AND TRUE", 0, "TRUE"},
  };
  ExpectValues(std::begin(cases), std::end(cases));
  // Text comparison follows the locale: bytes at 0, the sort table at 1033.
  EXPECT_EQ(EvalText("'a' < 'B'", nullptr, 0), "FALSE");
  // 'a' is byte 97 and 'B' is byte 66, so byte order and alphabetical order disagree on this pair.
  EXPECT_EQ(EvalText("'a' < 'B'", nullptr, 1033), "TRUE");
}

// Copies the low bytes of v, which gives the right number for types narrower than 8 bytes on
// little-endian machines. The data size must be set first because the copy length is read from it,
// and it must not exceed the 8 bytes of v.
void SetValue(TOstrakExprToken& t, uint8_t type, int64_t v) {
  t.DataType = type;
  t.SetDataSize(FixedValueSize(type));
  std::memcpy(static_cast<char*>(t.Value), &v, static_cast<size_t>(t.DataSize));
}

// The stored size counts the terminating zero, so "ros" takes 4 bytes.
void SetText(TOstrakExprToken& t, const char* s) {
  t.DataType = dtString;
  t.SetValue(s, static_cast<int32_t>(std::strlen(s) + 1));
}

// Pairs no table computes give null (arithmetic) or false (comparison), never
// what the result held before.
TEST(ExprOperators, PairsNotComputed) {
  TOstrakExprToken date, time;
  SetValue(date, dtDate, 738000);
  SetValue(time, dtTime, 1000);
  // A timestamp's value is a double, so it cannot go through the integer bytes of SetValue above.
  double stampValue = 63845668800000.0;
  TOstrakExprToken stamp;
  stamp.DataType = dtTimestamp;
  stamp.SetValue(&stampValue, 8);
  TOstrakExprToken result;
  result.DataType = dtDate;
  result.SetDataSize(4);
  // A recognisable leftover is planted here; an operator that returned without touching the result
  // would leave 12345 behind.
  WriteValue<int32_t>(result, 12345);
  EvaluateBinaryOperator(opAdd, &date, &stamp, 0, result);
  EXPECT_TRUE(result.IsNull);
  EXPECT_EQ(ReadValue<int32_t>(result), 0);
  TOstrakExprToken truth;
  truth.DataType = dtBoolean;
  truth.SetDataSize(2);
  for (uint8_t code : {opEQ, opNE, opLT, opGE}) {
    // Truth is planted again for each operator, since the previous pass left false and would hide
    // an operator that writes nothing. Even <> must give false here: not computed does not mean
    // different.
    WriteValue<uint16_t>(truth, 1);
    EvaluateBinaryOperator(code, &time, &stamp, 0, truth);
    EXPECT_EQ(ValueText(truth), "FALSE") << int(code);
  }
}

TEST(ExprOperators, CompareOperatorOfRewrittenTexts) {
  TOstrakExprToken name, prefix, result;
  SetText(name, "Rossi");
  SetText(prefix, "ros");
  result.DataType = dtBoolean;
  result.SetDataSize(2);
  const struct {
    uint8_t Code;
    uint32_t Length;
    bool CaseInsensitive;
    const char* Value;
  } cases[] = {{opEQ, 3, true, "TRUE"},  {opEQ, 3, false, "FALSE"}, {opEQ, 0, true, "FALSE"},
               {opNE, 3, true, "FALSE"}, {opNE, 0, false, "TRUE"},  {opGT, 3, true, "FALSE"}};
  // Length 3 compares the first three characters, so "Rossi" matches "ros" once case is ignored.
  // Length 0 compares whole texts, which differ.
  for (const auto& c : cases) {
    CompareTextOperands(c.Code, c.Length, c.CaseInsensitive, 0, result, &prefix, &name);
    EXPECT_EQ(ValueText(result), c.Value) << int(c.Code) << " " << c.Length << " " << c.CaseInsensitive;
  }
  // Nulls: two are equal, one is not.
  name.IsNull = true;
  CompareTextOperands(opEQ, 3, true, 0, result, &prefix, &name);
  EXPECT_EQ(ValueText(result), "FALSE");
  // With both operands null, = gives true and <> gives false, so the two operators remain
  // opposites instead of both being unknown.
  prefix.IsNull = true;
  CompareTextOperands(opEQ, 3, true, 0, result, &prefix, &name);
  EXPECT_EQ(ValueText(result), "TRUE");
  CompareTextOperands(opNE, 3, true, 0, result, &prefix, &name);
  EXPECT_EQ(ValueText(result), "FALSE");
}

}  // namespace
