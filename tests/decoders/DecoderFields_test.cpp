// Number readers and the passing-time split shared by the text decoders.
#include "decoders/DecoderFields.h"

#include <gtest/gtest.h>

#include <string>

namespace decoders {
namespace {

// All 100,000 texts are tried because most decimal fractions have no exact binary form: a parser
// going through floating point could lose a millisecond for a few of them only.
TEST(DecimalMillis, EverySecondsAndMillisecondsUpTo99AreExact) {
  for (int s = 0; s <= 99; ++s)
    for (int ms = 0; ms <= 999; ++ms) {
      char text[16];
      std::snprintf(text, sizeof text, "%d.%03d", s, ms);
      ASSERT_EQ(ParseDecimalMillis(text), std::optional<int64_t>(s * 1000 + ms)) << text;
    }
}

// Digits after the third decimal are cut, not rounded (162.3459 gives 162345), and leading zeros
// don't count towards overflow. A minus sign holds even without whole digits (-.001 gives -1), but
// a plus sign or a space is refused. The limit is INT64_MAX counted in milliseconds, so one more
// in the last decimal fails.
TEST(DecimalMillis, Cases) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"0.5", 500},
      {"1.", 1000},
      {".25", 250},
      {"162.3459", 162345},
      {"-1.5", -1500},
      {"-.001", -1},
      {"1.001", 1001},
      {"100.000", 100000},
      {"000000000000000000000000012.3", 12300},
      {"1.2.3", std::nullopt},
      {"1.x", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"", std::nullopt},
      {"+1.0", std::nullopt},
      {" 1.0", std::nullopt},
      {"9223372036854775.807", 9223372036854775807},
      {"9223372036854775.808", std::nullopt},
      {"99999999999999999999.0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalMillis(c.text), c.ms) << c.text;
}

// 0 is also the answer for bad or overflowing text, so a caller can't tell "1x" from "0". Unlike
// ParseDecimalMillis, this one takes a plus sign.
TEST(IntegerOrZero, Cases) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"12", 12},
      {"-7", -7},
      {"+3", 3},
      {"", 0},
      {"-", 0},
      {"1x", 0},
      {" 1", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"123456789012345678901234567890", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIntegerOrZero(c.text), c.value) << c.text;
}

// The digits are a 32-bit pattern read as signed, so 80000000 and above come out negative. 2709 is
// 2*4096 + 7*256 + 9 = 9993. A ninth digit or a sign gives 0.
TEST(Hex32OrZero, Cases) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"FFFFFFFF", -1},
               {"7fffffff", INT32_MAX},
               {"80000000", INT32_MIN},
               {"2709", 9993},
               {"", 0},
               {"G1", 0},
               {"123456789", 0},
               {"-1", 0}};
  for (const auto& c : cases) EXPECT_EQ(ParseHex32OrZero(c.text), c.value) << c.text;
}

// Unlike the readers above, this one skips leading spaces and stops at the first character that is
// no digit. `end` is the index there: two spaces and "-42" make 5, the place of the comma.
TEST(ScanInt32, FollowsPercentDWithinInt32) {
  EXPECT_EQ(ScanInt32("  -42,", 0)->value, -42);
  EXPECT_EQ(ScanInt32("  -42,", 0)->end, 5u);
  EXPECT_EQ(ScanInt32("2147483647", 0)->value, INT32_MAX);
  EXPECT_EQ(ScanInt32("-2147483648", 0)->value, INT32_MIN);
  EXPECT_FALSE(ScanInt32("2147483648", 0));
  EXPECT_FALSE(ScanInt32("99999999999999999999999", 0));
  EXPECT_FALSE(ScanInt32("-", 0));
  EXPECT_FALSE(ScanInt32("x1", 0));
  EXPECT_FALSE(ScanInt32("12", 5));  // past the end
  // Inside a field of a line: the view ends the digits.
  struct Case {
    std::string_view field;
    bool ok;
    int value;
    size_t end;
  };
  // The view of "12345" cut to two characters must give 12 with end 2; a reader relying on a
  // terminating zero would run on into the 345.
  for (const Case& c : {Case{"05", true, 5, 2}, Case{" 7", true, 7, 2}, Case{"-1", true, -1, 2},
                        Case{"5x", true, 5, 1}, Case{"x5", false, 0, 0}, Case{"  ", false, 0, 0},
                        Case{"-", false, 0, 0}, Case{std::string_view("12345", 2), true, 12, 2},
                        Case{"", false, 0, 0}}) {
    const auto scanned = ScanInt32(c.field, 0);
    ASSERT_EQ(scanned.has_value(), c.ok) << c.field;
    // A refused scan holds no result, so the comparisons below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(scanned->value, c.value) << c.field;
    EXPECT_EQ(scanned->end, c.end) << c.field;
  }
}

// 162345 - 100000 leaves 62345 ms, which is 1 minute, 2 seconds and 345 ms.
TEST(PassingTime, SplitsAndBounds) {
  auto t = PassingTime(162345, 100000);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hours, 0);
  EXPECT_EQ(t->minutes, 1);
  EXPECT_EQ(t->seconds, 2);
  EXPECT_EQ(t->milliseconds, 345);
  // Hours don't wrap into days: 25 stays 25.
  t = PassingTime(25 * 3'600'000LL, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->hours, 25);
  EXPECT_EQ(t->minutes + t->seconds + t->milliseconds, 0);
  // 65535:59:59.999 is the last time accepted, as the hours must fit in 16 bits.
  EXPECT_TRUE(PassingTime(65535 * 3'600'000LL + 3'599'999, 0));
  EXPECT_FALSE(PassingTime(65536 * 3'600'000LL, 0));  // hours beyond 16 bits
  EXPECT_FALSE(PassingTime(5, 5));                    // elapsed 0
  EXPECT_FALSE(PassingTime(4, 5));                    // before the base
  EXPECT_FALSE(PassingTime(1000, kNoTimeBase));       // no base yet
  // INT64_MAX - (-2) doesn't fit in 64 bits. Signed overflow is undefined in C++, so it has to be
  // caught before subtracting.
  EXPECT_FALSE(PassingTime(INT64_MAX, -2));           // difference overflows
}

}  // namespace
}  // namespace decoders
