// Built-in functions: the table of their results (empty and null texts,
// rounding, EXTRACT, millisecond parts, conditionals), growing texts that must
// end quickly, the clock, TEXTSEARCH through a source, custom functions
// through a fake handler, and RAND on two threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprFunctions.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprSource.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/EngineLocales.h"
#include "platform/DateTime.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"
#include "tests/dbengine/expr/HostileExprTexts.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// Row is an index into LapRows(). In Value, "\\N" means null and "" means a text that is present
// but empty; many cases below turn on that difference.
struct Case {
  const char* Text;
  size_t Row;
  const char* Value;
};

// Parses a new tree for each case, so the order of cases does not matter. The row is fetched with
// at(), so a wrong index throws instead of reading past the table.
void ExpectValues(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(EvalText(c.Text, &LapRows().at(c.Row)), c.Value) << c.Text << " on row " << c.Row;
}

// Most functions turn an empty result into null, but CONCAT of two nulls is an empty text. Matches
// do not overlap and replaced text is not scanned again: in 'aaaaa' the pair 'aa' is found twice,
// and replacing it by 'a' leaves 'aaa'. LEFT with too large a count gives the whole text, whereas
// RIGHT gives null: 6 of the 5 letters of "Rossi".
TEST(ExprFunctions, TextFunctions) {
  ExpectValues({
      {"UPPER(Name)", 16, "ZO\xCB"},               {"LOWER(Name)", 9, "rossi"},
      {"UPPER(Name)", kNullRow, "\\N"},            {"LOWER(Notes)", 1, "slow lap"},
      {"SUBSTRING(Name FROM 2 FOR 3)", 0, "oss"},  {"SUBSTRING(Name FROM 0)", 0, "Rossi"},
      {"SUBSTRING(Name FROM 6)", 0, "\\N"},        {"SUBSTRING(Name FROM 2 FOR -1)", 0, "\\N"},
      {"SUBSTRING(Name FROM 2 FOR Qty)", kNullRow, "\\N"},
      {"REPLACE('s' WITH 'z' IN Name)", 0, "Rozzi"}, {"REPLACE('Rossi' WITH '' IN Name)", 0, "\\N"},
      {"REPLACE('' WITH 'x' IN 'abc')", 0, "abc"},  {"REPLACE(Code WITH 'x' IN 'abc')", kNullRow, "abc"},
      {"REPLACE('a' WITH Code IN 'banana')", kNullRow, "bnn"}, {"REPLACE('aa' WITH 'a' IN 'aaaaa')", 0, "aaa"},
      {"POS('ss' IN Name)", 0, "3"},               {"POS('' IN Name)", 0, "0"},
      {"POS(Code IN 'abc')", kNullRow, "0"},       {"POS('a' IN Name)", kNullRow, "0"},
      {"OCCURS('lap' IN Notes)", 3, "3"},          {"OCCURS('' IN Name)", 0, "0"},
      {"OCCURS('aa' IN 'aaaaa')", 0, "2"},         {"LENGTH(Name)", kNullRow, "0"},
      {"LENGTH(Notes)", 0, "8"},                   {"TRIM(BOTH 'a' FROM 'aaa')", 0, "\\N"},
      {"TRIM(LEADING '' FROM '  x')", 0, "  x"},   {"TRIM(TRAILING 'xy' FROM 'axxx')", 0, "a"},
      {"LTRIM('  x  ')", 0, "x  "},                {"RTRIM('  x  ')", 0, "  x"},
      {"ALLTRIM('  x  ')", 0, "x"},                {"TRIM(BOTH Code FROM 'abc')", kNullRow, "abc"},
      {"LEFT(Name FOR 0)", 0, "\\N"},              {"LEFT(Name FOR 100)", 0, "Rossi"},
      {"LEFT(Name FOR -3)", 0, "\\N"},             {"RIGHT(Name FOR 3)", 0, "ssi"},
      {"RIGHT(Name FOR -1)", 0, "\\N"},            {"RIGHT(Name FOR 6)", 0, "\\N"},
      {"REPEAT('ab' FOR 3)", 0, "ababab"},         {"REPEAT('ab' FOR 1)", 0, "ab"},
      {"REPEAT('ab' FOR 0)", 0, "\\N"},            {"REPEAT('ab' FOR -1)", 0, "\\N"},
      {"REPEAT('' FOR 5)", 0, "\\N"},              {"REPEAT(Name FOR Qty)", 8, "RosRos"},
      {"CONCAT(Name WITH Code)", 0, "Rossiab"},    {"CONCAT(Name WITH Code)", kNullRow, ""},
      {"Name + Code", 16, "Zo\xEBzo\xEB"},
  });
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. ROUND(-1.005 TO 2) is still -1,
// because the nearest double lies slightly closer to zero than -1.005. Amount4 keeps its four
// decimals in print whatever the rounding, hence "1.2300". A zero divisor, and a CEILING or FLOOR
// of 1e300 or NaN, give null.
TEST(ExprFunctions, NumericFunctions) {
  ExpectValues({
      {"ABS(-5)", 0, "5"},                         {"ABS(Speed)", 5, "1E300"},
      {"ABS(Amount)", 1, "1.25"},                  {"ABS(Wrd)", 3, "65535"},
      {"ABS(Qty)", kNullRow, "\\N"},               {"ROUND(-1.005 TO 2)", 0, "-1"},
      {"ROUND(2.5)", 0, "3"},                      {"ROUND(-2.5)", 0, "-3"},
      {"ROUND(1.2355 TO 3)", 0, "1.236"},          {"TRUNC(1.239 TO 2)", 0, "1.23"},
      {"TRUNC(-1.239 TO 2)", 0, "-1.23"},          {"TRUNC(Speed)", 1, "2"},
      {"ROUND(Amount4 TO 2)", 0, "1.2300"},        {"ROUND(Amount4 TO 3)", 0, "1.2350"},
      {"ROUND(Amount4 TO 3)", 1, "-1.2350"},       {"TRUNC(Amount4 TO 1)", 1, "-1.2000"},
      {"ROUND(Amount4 TO 9)", 0, "1.2345"},        {"ROUND(Amount4)", 0, "1.0000"},
      {"ROUND(123.456 TO 25)", 0, "123.456"},      {"ROUND(1.25 TO Qty)", 1, "1.25"},
      {"ROUND(Qty TO 2)", 3, "32767"},             {"ROUND(Speed TO Qty)", kNullRow, "\\N"},
      {"MOD(7, -2)", 0, "1"},                      {"MOD(Qty, 0)", 3, "\\N"},
      {"SQRT(16)", 0, "4"},                        {"POWER(2 TO 10)", 0, "1024"},
      {"ATAN2(1, 1)", 0, "0.785398163397448"},     {"ATAN2(Qty, 1)", kNullRow, "\\N"},
      {"PI", 0, "3.14159265358979"},               {"DEGREES(PI)", 0, "180"},
      {"RADIANS(180)", 0, "3.14159265358979"},     {"LOG(EXP(1))", 0, "1"},
      {"LOG10(1000)", 0, "3"},                     {"COT(1)", 0, "0.642092615934331"},
      {"ACOS(1)", 0, "0"},                         {"SIN(0)", 0, "0"},
      {"CEILING(2.1)", 0, "3"},                    {"FLOOR(-2.1)", 0, "-3"},
      {"CEILING(Speed)", 5, "\\N"},                {"FLOOR(Speed)", 4, "\\N"},
      {"CEILING(SQRT(-1))", 0, "\\N"},             {"FLOOR(1e12 + 0.5)", 0, "1000000000000"},
      {"CEILING(Big)", 5, "9223372036854775807"}, {"SIGN(-0.5)", 0, "-1"},
      {"SIGN(Qty)", kNullRow, "\\N"},              {"SIGN(Amount)", 0, "1"},
      {"RAND(RANGE 1)", 0, "0"},                   {"RAND(RANGE 0)", 0, "0"},
      {"RAND(RANGE -5)", 0, "0"},
  });
}

// The millisecond functions return one part, not a total: 61999 ms is 1 minute, 1 second and 999
// ms, so SECSFROMMSECS gives 1. A year counts as 365 days, which is 31536000000 ms. In the time
// "06:30:15.5" the digits after the point are a count of milliseconds, so MSECOND is 5 and not
// 500. Sunday is day 7.
TEST(ExprFunctions, DatesAndMilliseconds) {
  ExpectValues({
      {"EXTRACT(YEAR FROM LapDate)", 0, "2024"},   {"EXTRACT(MONTH FROM LapDate)", 0, "3"},
      {"EXTRACT(DAY FROM LapDate)", 0, "10"},      {"EXTRACT(WEEK FROM LapDate)", 0, "10"},
      {"EXTRACT(DAYOFWEEK FROM LapDate)", 0, "7"}, {"EXTRACT(DAYOFYEAR FROM LapDate)", 0, "70"},
      {"EXTRACT(HOUR FROM Stamp)", 1, "12"},       {"EXTRACT(MSECOND FROM Stamp)", 3, "999"},
      {"EXTRACT(SECOND FROM LapTime)", 5, "15"},   {"EXTRACT(MSECOND FROM LapTime)", 5, "5"},
      {"EXTRACT(WEEK FROM LapTime)", 0, "0"},      {"EXTRACT(HOUR FROM LapDate)", 0, "0"},
      {"EXTRACT(YEAR FROM LapTime)", 0, "0"},      {"EXTRACT(YEAR FROM Stamp)", 10, "1"},
      {"EXTRACT(WEEK FROM LapDate)", 10, "1"},     {"EXTRACT(YEAR FROM LapDate)", kNullRow, "\\N"},
      // Outside years 1 to 9999: null.
      {"EXTRACT(YEAR FROM LapDate - 1)", 10, "\\N"}, {"EXTRACT(DAY FROM LapDate + 1)", 11, "\\N"},
      {"EXTRACT(HOUR FROM Stamp + 1)", 11, "\\N"},
      {"YEARSFROMMSECS(31536000000)", 0, "1"},     {"DAYSFROMMSECS(31536000000 + 86400000)", 0, "1"},
      {"HOURSFROMMSECS(-3600000)", 0, "-1"},       {"MINSFROMMSECS(Big)", 6, "-12"},
      {"SECSFROMMSECS(61999)", 0, "1"},            {"MSECSFROMMSECS(61999)", 0, "999"},
      {"YEARSFROMMSECS(Speed)", 4, "\\N"},         {"DAYSFROMMSECS(SQRT(-1))", 0, "\\N"},
      {"YEARSFROMMSECS(Big)", 5, "292471208"},     {"HOURSFROMMSECS(Qty)", kNullRow, "\\N"},
  });
}

// Timestamps that are no date: NaN, infinities, beyond year 9999.
TEST(ExprFunctions, ExtractOfImpossibleTimestamps) {
  for (double stamp : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), 1e300, -1e300, 0.0}) {
    // Tokens built by hand hand the raw double straight to EvaluateExtract, without a parser or a
    // column conversion that might refuse the value first.
    TOstrakExprToken source, result;
    source.DataType = dtTimestamp;
    source.SetValue(&stamp, 8);
    result.DataType = dtInteger;
    result.Code = fnYear;
    result.SetDataSize(4);
    // The leftover 77 makes an early return visible: the result must be marked null and its bytes
    // must also be reset to 0.
    WriteValue<int32_t>(result, 77);
    EvaluateExtract(source, result);
    EXPECT_TRUE(result.IsNull) << stamp;
    EXPECT_EQ(ReadValue<int32_t>(result), 0) << stamp;
  }
}

// A CASE without ELSE gives null when nothing matches, and NULLIF gives null both for equal values
// and for a null first argument. The last case shows that a cast to VARCHAR(3) cuts the text:
// 32767 becomes "327".
TEST(ExprFunctions, Conditionals) {
  ExpectValues({
      {"IF(Active THEN Name ELSE Code)", 1, "AB"},   {"IF(Active THEN Qty ELSE Speed)", 0, "0"},
      {"COALESCE(Qty, Small)", kNullRow, "\\N"},     {"COALESCE(Name, 'none')", kNullRow, "none"},
      {"IFNULL(Qty THEN 'null' ELSE 'set')", kNullRow, "null"}, {"IFNULL(Qty THEN 'null' ELSE 'set')", 0, "set"},
      {"NULLIF(Qty, 0)", 0, "\\N"},                  {"NULLIF(Qty, 1)", 0, "0"},
      {"NULLIF(Name, 'x')", kNullRow, "\\N"},        {"CASE WHEN FALSE THEN 1 END", 0, "\\N"},
      {"CASE Qty WHEN 0 THEN 'zero' WHEN -1 THEN 'minus' ELSE 'other' END", 1, "minus"},
      {"CASE WHEN Qty > 5 THEN Name ELSE 'small' END", 3, "100%"},
      {"IF(Qty > 5 THEN CAST(Qty AS VARCHAR(3)) ELSE 'no')", 3, "327"},
  });
}

// Texts that would grow past the cap raise the text-size error, whatever the
// count; bench/expr_limits_bench times them.
TEST(ExprFunctions, GrowingTextsRaiseTheTextSizeError) {
  const LapRow& r4 = LapRows().at(4);  // Qty 32768
  for (const std::string& text : exprtest::GrowingTexts()) {
    // Parsing and evaluation both run inside the lambda, so the error is caught at whichever stage
    // it is raised.
    const Caught c = CatchEngineError([&] { EvalText(text, &r4); });
    EXPECT_TRUE(c.Raised) << text;
    EXPECT_EQ(c.Code, 11950) << text;
    EXPECT_EQ(c.Message, TextSizeMessage) << text;
  }
  // Just below the cap is a value.
  Tree tree = ParseExpression("LENGTH(REPEAT('a' FOR Qty * 512 - 1))");
  // Qty is 32768 here, so the count is 32768 * 512 - 1 = 16777215, one less than
  // MaxTextResultSize.
  EvaluateExpression(tree.get(), const_cast<LapRow*>(&r4), 0, LapReader());
  EXPECT_EQ(ValueText(*tree), std::to_string(MaxTextResultSize - 1));
}

// The first argument is the number of decimals. The currency helpers take integers scaled by
// 10000: 25000 is 2.5 and rounds to 30000, which is 3, while -12350 at two decimals becomes
// -12400, which is -1.24.
TEST(ExprFunctions, RoundingHelpers) {
  EXPECT_DOUBLE_EQ(static_cast<double>(TruncateFloat(2, 1.239L)), 1.23);
  EXPECT_DOUBLE_EQ(static_cast<double>(TruncateFloat(2, -1.239L)), -1.23);
  EXPECT_DOUBLE_EQ(static_cast<double>(RoundFloat(2, 1.235L)), 1.24);
  EXPECT_DOUBLE_EQ(static_cast<double>(RoundFloat(0, -2.5L)), -3);
  EXPECT_DOUBLE_EQ(static_cast<double>(RoundFloat(-1, 1.25L)), 1.25);  // 255 decimals: capped at 20
  int64_t c = 0;
  EXPECT_TRUE(RoundCurrency(0, 25000, c));
  EXPECT_EQ(c, 30000);
  EXPECT_TRUE(RoundCurrency(2, -12350, c));
  EXPECT_EQ(c, -12400);
  EXPECT_TRUE(TruncateCurrency(1, -12399, c));
  EXPECT_EQ(c, -12000);
  EXPECT_TRUE(TruncateCurrency(9, 12345, c));  // above 4: 4
  EXPECT_EQ(c, 12345);
  // INT64_MAX stands for 922337203685477.5807; rounding up to the next whole unit would need a
  // larger integer, so the helper reports false. Truncation moves towards zero, so it succeeds
  // even for INT64_MIN.
  EXPECT_FALSE(RoundCurrency(0, INT64_MAX, c));  // rounds past the range
  EXPECT_TRUE(TruncateCurrency(0, INT64_MIN, c));
  EXPECT_EQ(YearsFromMSecs(365LL * 86400000), 1);
  // 366 days are one year of 365 days with 1 day left over.
  EXPECT_EQ(DaysFromMSecs(366LL * 86400000), 1);
  // The part keeps the sign of the input: INT64_MIN ends in 808, so the remainder by 1000 is -808.
  EXPECT_EQ(MSecsFromMSecs(INT64_MIN), -808);
}

TEST(ExprFunctions, ClockFunctionsReadTheEngineClock) {
  double now = 0;
  ASSERT_TRUE(platform::TryEncodeDate(2024, 3, 10, now));
  double time = 0;
  ASSERT_TRUE(platform::TryEncodeTime(13, 5, 7, 250, time));
  // The lambda holds references to two locals, so the previous source has to be back before this
  // test returns. The checks in between are EXPECT, not ASSERT, because a failed ASSERT would
  // return at once and skip that step.
  const TodaySource previous = SetTodaySource([&] { return platform::ComposeDateTime(now, time); });
  EXPECT_EQ(EvalText("CURRENT_DATE"), "2024-03-10");
  EXPECT_EQ(EvalText("CURRENT_TIME"), "13:05:07.250");
  EXPECT_EQ(EvalText("CURRENT_TIMESTAMP"), "2024-03-10 13:05:07.250");
  // A time has no date of its own, so the cast takes the day from the same replaced clock.
  EXPECT_EQ(EvalText("CAST(CAST('08:00' AS TIME) AS TIMESTAMP)"), "2024-03-10 08:00:00.000");
  SetTodaySource(previous);
  const std::string guid = EvalText("CURRENT_GUID");
  // 32 hexadecimal digits, 4 hyphens and 2 braces make 38 characters.
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  EXPECT_EQ(guid.back(), '}');
  // The system clock has milliseconds.
  bool fraction = false;
  // A single reading may fall on a whole second by chance, so up to 20 are taken, about 3 ms
  // apart, and one with a non-zero millisecond part is enough.
  for (int i = 0; i < 20 && !fraction; ++i) {
    fraction = EvalText("EXTRACT(MSECOND FROM CURRENT_TIME)") != "0";
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  EXPECT_TRUE(fraction);
}

// Stands in for a table and keeps the arguments of the last search, so a test can check both what
// the engine passed and what it did with the answer.
class FakeSource : public TOstrakBaseObject, public IOstrakExprSource {
 public:
  std::string Value, Words;
  uint16_t Field = 0;
  std::string GetTableName() const override { return "laps"; }
  bool TextSearch(uint16_t field, const std::string&, int32_t valueLength, const char* value, int32_t wordsLength,
                  const char* words) override {
    Field = field;
    // Copying by the given length, not up to a zero, makes a wrong length show up in the
    // comparison: a counted terminator would be part of Value.
    Value.assign(value, static_cast<size_t>(valueLength));
    Words.assign(words, static_cast<size_t>(wordsLength));
    return Value.find(Words) != std::string::npos;
  }
  int32_t TextOccurs(uint16_t field, const std::string& column, int32_t valueLength, const char* value,
                     int32_t wordsLength, const char* words) override {
    TextSearch(field, column, valueLength, value, wordsLength, words);
    // A fixed answer unrelated to the text proves that the engine passes on the source's count and
    // does not count by itself.
    return 42;
  }
  // Above 2147483647, so the value is right only if its 32 bits are treated as unsigned.
  uint32_t GetLastAutoIncValue() override { return 4000000000u; }
};

TEST(ExprFunctions, SourcesAnswerTextSearchAndAutoIncrement) {
  // Declared before the trees, so it is destroyed after them and their Source pointers stay valid
  // throughout.
  FakeSource source;
  Tree search = ParseExpression("TEXTSEARCH('lap' IN Notes)");
  Tree occurs = ParseExpression("TEXTOCCURS('lap' IN Notes)");
  Tree autoInc = ParseExpression("LASTAUTOINC('laps')");
  // Without a source: false, 0 and 0.
  EvaluateExpression(search.get(), const_cast<LapRow*>(&LapRows()[0]), 0, LapReader());
  EvaluateExpression(occurs.get(), const_cast<LapRow*>(&LapRows()[0]), 0, LapReader());
  EvaluateExpression(autoInc.get(), nullptr, 0, LapReader());
  EXPECT_EQ(ValueText(*search), "FALSE");
  EXPECT_EQ(ValueText(*occurs), "0");
  EXPECT_EQ(ValueText(*autoInc), "0");
  // The text functions find their source on the second parameter, the column searched, while
  // LASTAUTOINC has no column and takes it from its own node.
  search->GetParam(1)->Source = &source;
  occurs->GetParam(1)->Source = &source;
  autoInc->Source = &source;
  EvaluateExpression(search.get(), const_cast<LapRow*>(&LapRows()[0]), 0, LapReader());
  EXPECT_EQ(ValueText(*search), "TRUE");
  EXPECT_EQ(source.Value, "fast lap");
  EXPECT_EQ(source.Words, "lap");
  EXPECT_EQ(source.Field, 9);
  // Row 1 holds "slow LAP", which does not contain 'lap' in that case; the 42 is the source's
  // answer all the same.
  EvaluateExpression(occurs.get(), const_cast<LapRow*>(&LapRows()[1]), 0, LapReader());
  EXPECT_EQ(ValueText(*occurs), "42");
  EvaluateExpression(autoInc.get(), nullptr, 0, LapReader());
  EXPECT_EQ(ReadValue<uint32_t>(*autoInc), 4000000000u);
}

// The definition record of a custom function, as the engine component
// registers it: name length and 128 bytes, result type and subtype, count,
// then type and subtype of each parameter.
uint8_t* Definition(const std::string& name, uint8_t resultType, const std::vector<uint8_t>& params) {
  // The layout is: byte 0 the name length, 1 to 128 the name, 129 and 130 the result type and
  // subtype, 131 the count, then two bytes per parameter. The last 128 bytes hold 64 parameters.
  // Calloc leaves the subtypes and the rest of the name at 0.
  auto* d = static_cast<uint8_t*>(std::calloc(1, 1 + 128 + 3 + 128));
  d[0] = static_cast<uint8_t>(name.size());
  std::memcpy(d + 1, name.data(), name.size());
  d[129] = resultType;
  d[131] = static_cast<uint8_t>(params.size());
  // Types go to the even offsets 132, 134 and so on; the byte after each is the subtype and stays
  // 0.
  for (size_t i = 0; i < params.size(); ++i) d[132 + 2 * i] = params[i];
  return d;
}

// Copies of what the handler was given, so the test can look at them after the call without
// relying on the engine's own buffers. Referenced is the text found through a BLOB handle, and is
// empty when the argument came inline.
struct Seen {
  std::string Name;
  uint16_t Count = 0;
  std::vector<TOstrakFieldDesc> Definitions;
  std::vector<uint8_t> Record;
  std::string Referenced;
};

// Registers one function and a handler that records its arguments in seen_. A test picks the
// handler's behaviour through result_ and evaluates a tree, then checks seen_ and the value of the
// tree.
class CustomFunctionTest : public ostrak_test::EngineTest {
 protected:
  CustomFunctionTest() {
    manager_.CustomFunctions[0] = Definition("Bonus", dtInteger, {dtInteger, dtString});
    manager_.CustomFunctionCount = 1;
    manager_.CustomFunctionHandler = [this](const std::string& name, uint16_t count, const void* defs, uint16_t,
                                            const void* record, uint8_t, uint8_t, int32_t& size, void*& block,
                                            const TOstrakFieldTransfer* transfer) {
      seen_.Name = name;
      seen_.Count = count;
      const auto* d = static_cast<const TOstrakFieldDesc*>(defs);
      seen_.Definitions.assign(d, d + count);
      size_t total = 0;
      // In the record each value follows a presence byte, so a field takes 1 + Size() bytes. An
      // INTEGER of 4 bytes takes 5, which puts the second parameter at offset 5.
      for (const auto& f : seen_.Definitions) total += 1 + f.Size();
      const auto* r = static_cast<const uint8_t*>(record);
      seen_.Record.assign(r, r + total);
      // The handler reads the second definition without a check, so a function registered here
      // needs at least two parameters.
      const TOstrakFieldDesc& text = seen_.Definitions[1];
      seen_.Referenced.clear();
      // A BLOB argument holds a 4-byte length and a 4-byte handle after its presence byte, not the
      // text itself. They are copied with memcpy because the offsets are not aligned, and the
      // handle is resolved during the call.
      if (text.DataType() == dtBlob && r[text.Offset()] == 1) {
        uint32_t length = 0, handle = 0;
        std::memcpy(&length, r + text.Offset() + 1, 4);
        std::memcpy(&handle, r + text.Offset() + 5, 4);
        const TOstrakFieldTransfer::Entry* e = transfer->Resolve(handle);
        if (e != nullptr) seen_.Referenced.assign(static_cast<const char*>(e->Data), length);
      }
      if (result_ < -1) return;  // no block
      // For -1 the announced size is one past the cap although the block has 4 bytes, so the
      // engine has to refuse the size before it copies anything.
      size = result_ == -1 ? static_cast<int32_t>(MaxTextResultSize + 1) : 4;
      block = std::malloc(4);
      std::memcpy(block, &result_, 4);
    };
  }

  Seen seen_;
  // Zero or more is returned as the INTEGER result, -1 announces too large a size, and anything
  // lower returns without a block.
  int32_t result_ = 7;
};

TEST_F(CustomFunctionTest, ArgumentsResultAndFailures) {
  Tree tree = ParseExpression("Bonus(Qty, Code)");
  EvaluateExpression(tree.get(), const_cast<LapRow*>(&LapRows()[0]), 0, LapReader());
  EXPECT_EQ(ValueText(*tree), "7");
  // The handler gets the name in upper case, although it was registered and called as "Bonus".
  EXPECT_EQ(seen_.Name, "BONUS");
  ASSERT_EQ(seen_.Count, 2);
  // A column argument is named after its column and its position counted from 1; an argument that
  // is no column becomes "Param_" and the position, as checked below.
  EXPECT_EQ(seen_.Definitions[0].Name(), "_Qty_1");
  EXPECT_EQ(seen_.Definitions[1].Name(), "_Code_2");
  EXPECT_EQ(seen_.Definitions[0].DataType(), dtInteger);
  EXPECT_EQ(seen_.Definitions[0].Offset(), 0);
  EXPECT_EQ(seen_.Definitions[1].Offset(), 5);
  EXPECT_EQ(seen_.Record[0], 1);  // Qty present
  EXPECT_EQ(seen_.Record[5], 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(&seen_.Record[6]), "ab");
  // Trailing blanks go (a fixed-length CHAR keeps them); an empty text is null.
  Tree blanks = ParseExpression("Bonus(1, 'ab   ')");
  EvaluateExpression(blanks.get(), nullptr, 0, LapReader());
  EXPECT_EQ(seen_.Definitions[1].Name(), "Param_2");
  // The field keeps the five characters of the literal, with zeros in place of the trailing
  // blanks. The expected string is built with an explicit length because a plain literal would end
  // at the first zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&seen_.Record[6]), 5), std::string("ab\0\0\0", 5));
  Tree spaces = ParseExpression("Bonus(1, '   ')");
  EvaluateExpression(spaces.get(), nullptr, 0, LapReader());
  // Three blanks trim down to nothing, so the argument arrives as null.
  EXPECT_EQ(seen_.Record[5], 0);
  // A null argument: indicator 0.
  EvaluateExpression(tree.get(), const_cast<LapRow*>(&LapRows()[kNullRow]), 0, LapReader());
  EXPECT_EQ(seen_.Record[0], 0);
  EXPECT_EQ(seen_.Record[5], 0);
  // A text above 512 characters goes as a memo BLOB by reference.
  Tree longText = ParseExpression("Bonus(1, REPEAT('y' FOR 600) + '  ')");
  // The text has 602 characters with its two blanks. The referenced text must have 600, so
  // trailing blanks are dropped from BLOB arguments too.
  EvaluateExpression(longText.get(), nullptr, 0, LapReader());
  EXPECT_EQ(seen_.Definitions[1].DataType(), dtBlob);
  EXPECT_EQ(seen_.Definitions[1].SubType(), stMemo);
  EXPECT_EQ(seen_.Referenced, std::string(600, 'y'));
  // No block: null. A size past the cap: "Internal error:", block freed.
  result_ = -2;
  EvaluateExpression(tree.get(), const_cast<LapRow*>(&LapRows()[0]), 0, LapReader());
  EXPECT_TRUE(tree->IsNull);
  result_ = -1;
  const Caught bad = CatchEngineError([&] { EvaluateExpression(tree.get(), nullptr, 0, LapReader()); });
  EXPECT_EQ(bad.Code, 11950);
  EXPECT_EQ(bad.Message.rfind("Internal error:", 0), 0u) << bad.Message;
  // A function the engine does not know.
  Tree unknown = ParseExpression("IsFast(Speed)");
  // The parse above already succeeded: an unknown function is an error only when it is evaluated,
  // and the message keeps the name as it was written.
  const Caught missing = CatchEngineError([&] { EvaluateExpression(unknown.get(), nullptr, 0, LapReader()); });
  EXPECT_EQ(missing.Code, 11950);
  EXPECT_NE(missing.Message.find("IsFast"), std::string::npos);
}

// RAND draws from one generator per thread; two threads evaluate it at once.
TEST(ThreadedExprRand, TwoThreadsDrawInRange) {
  // Each thread parses its own trees, because evaluation writes results into the nodes. Neither
  // expression has a column, so an empty reader is enough.
  auto draw = [](std::vector<double>& out) {
    Tree any = ParseExpression("RAND()");
    Tree range = ParseExpression("RAND(RANGE 10)");
    for (int i = 0; i < 2000; ++i) {
      EvaluateExpression(any.get(), nullptr, 0, TOstrakGetColumnValue{});
      EvaluateExpression(range.get(), nullptr, 0, TOstrakGetColumnValue{});
      // The two results alternate in the vector, RAND() at even indexes and RAND(RANGE 10) at odd
      // ones; the checks below step by two for that reason.
      out.push_back(ReadValue<double>(*any));
      out.push_back(ReadValue<double>(*range));
    }
  };
  std::vector<double> a, b;
  std::thread first(draw, std::ref(a));
  std::thread second(draw, std::ref(b));
  // Both threads must have ended before the vectors are read, since nothing else orders their
  // writes with the checks.
  first.join();
  second.join();
  for (const auto* values : {&a, &b}) {
    for (size_t i = 0; i < values->size(); i += 2) {
      EXPECT_GE((*values)[i], 0.0);
      EXPECT_LT((*values)[i], 1.0);
      const double r = (*values)[i + 1];
      // RANGE 10 gives whole numbers from 0 to 9; the comparison with the cast value fails for any
      // fraction.
      EXPECT_TRUE(r >= 0 && r <= 9 && r == static_cast<int>(r)) << r;
    }
  }
  // Generators started from the same seed would give both threads the same 4000 values, and this
  // check would fail.
  EXPECT_NE(a, b);
}

}  // namespace
