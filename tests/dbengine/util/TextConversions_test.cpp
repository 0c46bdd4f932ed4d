// Engine text formats, given formats, field-buffer conversions, float and
// currency texts, and the validity tests.
#include "dbengine/util/TextConversions.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "dbengine/util/Bcd.h"
#include "dbengine/util/EngineLocales.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "tests/support/TestPaths.h"

namespace ostrak {
namespace {

// Fixes today's date for the given-format parsers and restores the clock.
class ScopedToday {
 public:
  // The date is 15 June of the given year, so only the year matters to the tests. SetTodaySource
  // returns the source it replaces; it is kept here and put back by the destructor, also when an
  // ASSERT leaves the test early.
  explicit ScopedToday(int year) {
    const double day = platform::EncodeDate(year, 6, 15);
    previous_ = SetTodaySource([day] { return day; });
  }
  ~ScopedToday() { SetTodaySource(std::move(previous_)); }

 private:
  TodaySource previous_;
};

// Date and time are joined by ComposeDateTime and not simply added, because before day 0 the time
// fraction counts away from zero.
double DateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  return platform::ComposeDateTime(platform::EncodeDate(y, mo, d),
                                   platform::EncodeTime(h, mi, s, ms));
}

// Times are compared as whole milliseconds, since two doubles for the same time may differ in
// their last bits. A value that cannot be split records a failure and yields 0.
int32_t MsOf(double value) {
  int32_t day = 0, ms = 0;
  EXPECT_TRUE(platform::SplitDateTime(value, day, ms));
  return ms;
}

int32_t DayOf(double value) {
  int32_t day = 0, ms = 0;
  EXPECT_TRUE(platform::SplitDateTime(value, day, ms));
  return day;
}

// Only EConvertError is turned into text; another exception type passes through and fails the
// test. The fixed answer for a call that does not throw cannot match an expected message.
std::string ConvertMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const platform::EConvertError& e) {
    return e.what();
  }
  return "(no error)";
}

// The digits after the point are a plain count of milliseconds, not a decimal fraction: 5 ms is
// written ".5" and 500 ms ".500". Mode 1 gives the 24-hour clock, while modes 0 and 2 give the
// 12-hour clock, where hour 0 becomes 12 AM.
TEST(EngineTimeText, WritesBothClocksAndKeepsMilliseconds) {
  struct Case {
    int h, m, s, ms, mode;
    const char* text;
  } cases[] = {
      {10, 15, 0, 500, 1, "10:15:00.500"},  // seconds written because milliseconds follow
      {10, 15, 7, 5, 1, "10:15:07.5"},     {10, 15, 0, 0, 1, "10:15"},
      {10, 15, 7, 0, 1, "10:15:07"},       {0, 0, 0, 0, 1, "00:00"},
      {0, 30, 0, 0, 0, "12:30 AM"},        {12, 30, 0, 0, 0, "12:30 PM"},
      {13, 5, 0, 0, 0, "01:05 PM"},        {23, 59, 59, 999, 0, "11:59:59.999 PM"},
      {0, 0, 0, 1, 2, "12:00:00.1 AM"},
  };
  for (const Case& c : cases) {
    const double t = platform::EncodeTime(c.h, c.m, c.s, c.ms);
    EXPECT_EQ(TimeToEngineText(c.mode, t), c.text);
    EXPECT_EQ(MsOf(EngineTextToTime(c.text)), MsOf(t)) << c.text;
  }
}

TEST(EngineTimeText, ReadsTable) {
  struct Case {
    const char* text;
    // These are the expected clock fields on a 24-hour scale: "12:30 am" is hour 0 and "12:30 PM"
    // stays 12. The marker may stand before the time or directly after it, and outer blanks are
    // skipped.
    int h, m, s, ms;
  } cases[] = {
      {"12:30 am", 0, 30, 0, 0},    {"12:30 PM", 12, 30, 0, 0},        {"1:05pm", 13, 5, 0, 0},
      {"10:15:07.5", 10, 15, 7, 5}, {"10:15:07.500", 10, 15, 7, 500},  {" 10:15 ", 10, 15, 0, 0},
      {"AM 11:00", 11, 0, 0, 0},    {"23:59:59.999", 23, 59, 59, 999}, {"10:15:00", 10, 15, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MsOf(EngineTextToTime(c.text)), MsOf(platform::EncodeTime(c.h, c.m, c.s, c.ms)))
        << c.text;
  // The limits are taken one at a time: minute 60, hour 25, four digits of milliseconds, a 24-hour
  // value with a marker, and an hour too long for an int. The validity test and the reader have to
  // agree on each text, and the message quotes the text as it was given.
  for (const char* bad : {"25:00", "10", "10:60", "ab:cd", "", "10:15:07.1000", "13:00 PM", "-1:00",
                          "10:15:", "99999999999:00"}) {
    EXPECT_FALSE(IsValidTimeText(bad)) << bad;
    EXPECT_EQ(ConvertMessage([&] { EngineTextToTime(bad); }),
              std::string("'") + bad + "' is not a valid time");
  }
}

TEST(EngineTimeText, EveryMillisecondPatternRoundTrips) {
  std::mt19937 rng(7);
  // Draws 20000 of the day's 86400000 milliseconds from a fixed seed, so a failure repeats. Most
  // of these fractions have no exact binary form, yet text and back must give the same
  // millisecond.
  for (int i = 0; i < 20000; ++i) {
    const int32_t ms = static_cast<int32_t>(rng() % platform::kMillisecondsPerDay);
    const double t = static_cast<double>(ms) / platform::kMillisecondsPerDay;
    for (int mode : {0, 1}) ASSERT_EQ(MsOf(EngineTextToTime(TimeToEngineText(mode, t))), ms);
  }
}

TEST(EngineDateText, MatchesProlepticOrdinalsOfTheFixture) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) +
                   "/tests/dbengine/util/fixtures/date_ordinals.txt");
  ASSERT_TRUE(in);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    // Blank lines and lines starting with # are skipped; the others hold a date text and its day
    // number.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string text;
    int32_t ordinal = 0;
    fields >> text >> ordinal;
    const double value = EngineTextToDate(text);
    EXPECT_EQ(DateToEngineText(value), text);
    char buffer[16] = {};
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    // The conversion works in place: the text in the buffer is replaced by a 4-byte day number.
    // For 2019-02-03 that is 737093, which is 43499 days after day 0 plus the offset 693594.
    ASSERT_TRUE(TextToDateTimeField(buffer, sizeof buffer, kFieldTypeDate)) << text;
    int32_t dayNumber = 0;
    std::memcpy(&dayNumber, buffer, 4);
    EXPECT_EQ(dayNumber, ordinal) << text;
    ++count;
  }
  // Without this check a fixture that had lost its lines would pass, because the loop would
  // compare nothing.
  EXPECT_GT(count, 300);
}

TEST(EngineDateText, ReadsLooseNumbersAndRejectsOthers) {
  // Month and day need no leading zeros when read, while writing pads the year to four digits. The
  // rejected texts include 29 February 1900, which was no leap year, and the years 0 and 10000
  // just outside the range.
  EXPECT_EQ(EngineTextToDate("2019-2-3"), platform::EncodeDate(2019, 2, 3));
  EXPECT_EQ(DateToEngineText(platform::EncodeDate(33, 7, 4)), "0033-07-04");
  for (const char* bad :
       {"2019/02/03", "1900-02-29", "0000-01-01", "10000-01-01", "2019-02", "", "x-1-1"})
    EXPECT_EQ(ConvertMessage([&] { EngineTextToDate(bad); }),
              std::string("'") + bad + "' is not a valid date");
  EXPECT_THROW(DateToEngineText(std::nan("")), platform::EConvertError);
}

TEST(EngineTimestampText, ComposesBeforeAndAfter1899) {
  // The date-time rule before 30 December 1899: the time is the absolute fraction.
  const double v = EngineTextToTimestamp("1800-01-01 06:00");
  platform::DateParts d;
  platform::TimeParts t;
  ASSERT_TRUE(platform::DecodeDate(v, d) && platform::DecodeTime(v, t));
  // Packs the date into one number so that a single comparison covers year, month and day. The
  // value itself is -36522.25: day -36522 with 06:00 as a quarter day away from zero. Adding the
  // two would give -36521.75, which reads as 18:00 a day later.
  EXPECT_EQ(d.year * 10000 + d.month * 100 + d.day, 18000101);
  EXPECT_EQ(t.hour, 6);
  EXPECT_EQ(TimestampToEngineText(1, v), "1800-01-01 06:00");

  EXPECT_EQ(EngineTextToTimestamp("10:30"), platform::EncodeTime(10, 30, 0, 0));  // day 0
  EXPECT_EQ(EngineTextToTimestamp("2019-02-03"), platform::EncodeDate(2019, 2, 3));
  EXPECT_EQ(TimestampToEngineText(0, DateTime(2019, 2, 3, 22, 1)), "2019-02-03 10:01 PM");
  // The date part and the time part fail with their own messages, but both quote the whole text.
  EXPECT_EQ(ConvertMessage([] { EngineTextToTimestamp("2019-02-30 10:00"); }),
            "'2019-02-30 10:00' is not a valid date");
  EXPECT_EQ(ConvertMessage([] { EngineTextToTimestamp("2019-02-03 10:75"); }),
            "'2019-02-03 10:75' is not a valid time");
}

TEST(EngineTimestampText, TextValueTextRoundTripsFromYear1To9999) {
  std::mt19937 rng(11);
  for (int year = 1; year <= 9999; year += 3) {
    const int month = 1 + static_cast<int>(rng() % 12);
    const int day = 1 + static_cast<int>(rng() % platform::DaysInMonth(year, month));
    // Odd years take a random time. Even years take the edges of the day, where a rounding error
    // would slip into the neighbouring day: 1 ms after midnight, or 23:59:59.999 when the year is
    // divisible by 4.
    const int32_t ms = year % 2 ? static_cast<int32_t>(rng() % platform::kMillisecondsPerDay)
                                : (year % 4 ? 1 : 86399999);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %s", year, month, day,
                  TimeToEngineText(1, ms / 86400000.0).c_str());
    const double v = EngineTextToTimestamp(text);
    ASSERT_EQ(TimestampToEngineText(1, v), text);
    ASSERT_EQ(MsOf(v), ms) << text;
    // And through the stored form.
    char buffer[64];
    std::memcpy(buffer, text, std::strlen(text) + 1);
    ASSERT_TRUE(TextToDateTimeField(buffer, sizeof buffer, kFieldTypeTimestamp));
    double stamp = 0;
    std::memcpy(&stamp, buffer, 8);
    // The stored form counts milliseconds on a straight line, also before day 0, so day and time
    // are simply added here. For 1800-01-01 the day part is -36522 + 693594 = 657072.
    ASSERT_EQ(stamp, (DayOf(v) + 693594.0) * 86400000.0 + ms) << text;
  }
}

TEST(EngineBooleanText, ReadsAnyCaseOfTheTwoWords) {
  EXPECT_TRUE(EngineTextToBoolean("true"));
  EXPECT_TRUE(EngineTextToBoolean("TRUE"));
  EXPECT_FALSE(EngineTextToBoolean("fAlSe"));
  EXPECT_EQ(BooleanToEngineText(true), "True");
  EXPECT_EQ(BooleanToEngineText(false), "False");
  // Unlike the time and number readers, this one skips no blanks, so " true" is refused.
  for (const char* bad : {"yes", "1", " true", ""}) {
    EXPECT_FALSE(IsValidBooleanText(bad));
    EXPECT_EQ(ConvertMessage([&] { EngineTextToBoolean(bad); }),
              std::string("'") + bad + "' is not a valid boolean");
  }
}

// Numbers are written with up to 15 significant digits. Plain notation covers 0.0001 up to below
// 1E15, and values outside that range get an exponent without a plus sign. 999999999999999.9 has
// 16 digits, so it rounds up to 1E15 and changes notation. Negative zero loses its sign.
TEST(FloatText, GeneralFormatTable) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.5, "1.5"},
      {-1.5, "-1.5"},
      {100, "100"},
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {1e-5, "1E-5"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {123456789012345.0, "123456789012345"},
      {1e15, "1E15"},
      {999999999999999.9, "1E15"},
      {0.1 + 0.2, "0.3"},
      {1.0 / 3, "0.333333333333333"},
      {-2.5e300, "-2.5E300"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {std::nan(""), "NAN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToEngineText(c.v), c.text) << c.v;
}

TEST(FloatText, ParserTable) {
  const TOstrakLocaleSettings ansi;
  struct Case {
    const char* text;
    double v;
  } good[] = {{"  -1.5E3 ", -1500}, {"1e-400", 0}, {".5", 0.5}, {"5.", 5}, {"+2", 2},
              {"1.5e+2", 150},      {"0001", 1}};
  for (const Case& c : good) EXPECT_EQ(EngineTextToFloat(c.text, ansi), c.v) << c.text;
  for (const char* bad :
       {"1e400", "-1e400", "1.2.3", "abc", "", "1E", ".", "1,5x", "INF", "1 2", "- 1"}) {
    EXPECT_FALSE(IsValidFloatText(bad, ansi)) << bad;
    EXPECT_EQ(ConvertMessage([&] { EngineTextToFloat(bad, ansi); }),
              std::string("'") + bad + "' is not a valid floating point value");
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 2000; ++i) {
    double v = 0;
    // Random bit patterns reach all sizes of double, which random values from a range would not.
    // Infinities and NaNs are skipped because their texts cannot be read back.
    const uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    // 15 significant digits: the text reads back to the same text.
    const std::string text = FloatToEngineText(v);
    // Texts are compared, not values, because 15 digits do not always identify the double: 1.0 / 3
    // reads back slightly smaller, but is then written the same way again.
    ASSERT_EQ(FloatToEngineText(EngineTextToFloat(text, ansi)), text);
  }
}

// Where 15 digits would round past the largest double the text would not
// read back; there the shortest text that does is written. Everywhere else,
// denormals included, 15 digits stay.
TEST(FloatText, ExtremesReadBackToThemselves) {
  const TOstrakLocaleSettings ansi;
  // Cut to 15 digits, the largest double would become 1.79769313486232E308, which lies above it
  // and overflows on reading. Its lower neighbour rounds to the same text, so both are written
  // with 17 digits.
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  const double below = std::nextafter(max, 0.0);
  struct Case {
    double v;
    const char* text;
    bool exact;  // reads back to the very same value
  } cases[] = {
      {max, "1.7976931348623157E308", true},
      {-max, "-1.7976931348623157E308", true},
      {below, "1.7976931348623155E308", true},
      {1.79769313486231e308, "1.79769313486231E308", true},
      {tiny, "4.94065645841247E-324", true},
      {-tiny, "-4.94065645841247E-324", true},
      {1e-310, "9.99999999999997E-311", true},
      {std::numeric_limits<double>::min(), "2.2250738585072E-308", false},
      {1.0 / 3, "0.333333333333333", false},
      {2.0 / 3 * 1e300, "6.66666666666667E299", false},
  };
  for (const Case& c : cases) {
    const std::string text = FloatToEngineText(c.v);
    EXPECT_EQ(text, c.text) << c.v;
    // The formatted writer must give the same digits and differ only in the separator, so the
    // expected text is made from the one above.
    std::string comma = c.text;
    std::replace(comma.begin(), comma.end(), '.', ',');
    EXPECT_EQ(FloatToFormattedText(',', c.v), comma);
    EXPECT_TRUE(IsValidFloatText(text, ansi)) << text;
    if (c.exact) {
      EXPECT_EQ(EngineTextToFloat(text, ansi), c.v) << text;
    }
  }
}

TEST(FloatText, UserDecimalSeparatorComma) {
  TOstrakLocaleSettings comma;
  comma.DecimalSeparator = ',';
  EXPECT_EQ(FloatToEngineText(1.5), "1.5");
  // The engine form with "." is read under any separator setting, because "." is exchanged for the
  // user's separator first. A comma is therefore accepted here only because the settings name it,
  // as the last check of this test shows.
  EXPECT_EQ(EngineTextToFloat("1.5", comma), 1.5);
  EXPECT_EQ(EngineTextToFloat("1,5", comma), 1.5);  // no "." to replace
  EXPECT_EQ(FloatToAnsiStr(1.5, comma), "1,5");
  EXPECT_EQ(FormattedTextToFloat("1;5", ';', comma), 1.5);
  EXPECT_EQ(FloatToFormattedText(';', 1.5), "1;5");
  // Currency is an int64_t that counts ten-thousandths, so 1.25 is 12500.
  EXPECT_EQ(EngineTextToCurrency("1.25", comma), 12500);
  EXPECT_EQ(FormattedTextToCurrency("1;25", ';', comma), 12500);
  EXPECT_EQ(CurrencyToFormattedText(';', 12500), "1;25");
  EXPECT_FALSE(IsValidFloatText("1,5", TOstrakLocaleSettings()));
}

TEST(CurrencyText, ExactTextAndRoundingHalfAwayFromZero) {
  // The smallest int64_t has no positive counterpart, so neither direction may get its digits by
  // negating it in that type.
  const int64_t kMax = std::numeric_limits<int64_t>::max(),
                kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(CurrencyToEngineText(15000), "1.5");
  EXPECT_EQ(CurrencyToEngineText(-5), "-0.0005");
  EXPECT_EQ(CurrencyToEngineText(0), "0");
  EXPECT_EQ(CurrencyToEngineText(kMin), "-922337203685477.5808");
  EXPECT_EQ(CurrencyToEngineText(kMax), "922337203685477.5807");
  const TOstrakLocaleSettings ansi;
  struct Case {
    const char* text;
    int64_t v;
  } good[] = {{"1.23456", 12346},
              {"-1.23455", -12346},
              {"1.23454", 12345},
              {"922337203685477.5807", kMax},
              {"-922337203685477.5808", kMin},
              {" 7. ", 70000},
              {"0.00005", 1}};
  for (const Case& c : good) EXPECT_EQ(EngineTextToCurrency(c.text, ansi), c.v) << c.text;
  // 922337203685477.58075 is refused although its first four decimals fit: rounding takes it one
  // unit past the maximum. Exponents are not allowed for currency, unlike for floats.
  for (const char* bad : {"922337203685477.5808", "922337203685477.58075", "1e3", "", "1,5", "--1"})
    EXPECT_FALSE(IsValidCurrencyText(bad, ansi)) << bad;
}

// The last decimal digit tells how many of the digits before it are decimals. In 1502 the digits
// are 150 with 2 decimals, so 1.50, and 13 is 1 with 3 decimals, so 0.001. The result is currency,
// counted in ten-thousandths.
TEST(DecodeScaledDecimal, LastDigitIsTheScale) {
  const TOstrakLocaleSettings ansi;
  TOstrakLocaleSettings comma;
  comma.DecimalSeparator = ',';
  struct Case {
    int64_t v, currency;
  } cases[] = {
      {1502, 15000},  // 1.50
      {70, 70000},    // 7
      {13, 10},       // 0.001
      {-1502, -15000},
      {5, 0},
      {0, 0},
      {123456789012345674, 12345678901234567},   // 18 digits: 1234567890123.4567
      {-123456789012345675, -1234567890123457},  // 123456789012.34567 rounded
  };
  for (const Case& c : cases) {
    // Both settings must give the same number, so the user's separator has no influence on the
    // result. The long cases carry 17 digits, more than a 15-digit float text would keep.
    EXPECT_EQ(DecodeScaledDecimal(c.v, ansi), c.currency) << c.v;
    EXPECT_EQ(DecodeScaledDecimal(c.v, comma), c.currency) << c.v;
  }
  // The final 0 means no decimals, which leaves 922337203685477580; times 10000 that no longer
  // fits an int64_t.
  EXPECT_THROW(DecodeScaledDecimal(9223372036854775800, ansi), platform::EConvertError);
}

TEST(Integers, DecimalTextWithRangeChecks) {
  // Written as a subtraction because 2147483648 does not fit an int, so its negated literal would
  // have a wider type.
  EXPECT_EQ(IntToAnsiStr(-2147483647 - 1), "-2147483648");
  EXPECT_EQ(Int64ToAnsiStr(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(AnsiStrToInt("  -12"), -12);
  EXPECT_EQ(AnsiStrToInt("+7"), 7);
  EXPECT_EQ(AnsiStrToInt("-2147483648"), -2147483647 - 1);
  // Leading blanks are skipped, but a trailing one is an error. Hexadecimal spellings are refused
  // as well, and 2147483648 is one past the range.
  for (const char* bad : {"12 ", "2147483648", "", "-", "0x10", "$10", "1.0"})
    EXPECT_EQ(ConvertMessage([&] { AnsiStrToInt(bad); }),
              std::string("'") + bad + "' is not a valid integer value");
}

TEST(ValidityTests, Table) {
  struct Case {
    // All the tests share one signature, so a row can name the function it checks. Most rows come
    // in pairs that sit on either side of a limit.
    bool (*test)(std::string_view);
    const char* text;
    bool valid;
  } cases[] = {
      {IsValidWordText, "65535", true},
      {IsValidWordText, "65536", false},
      {IsValidWordText, "-1", false},
      {IsValidSmallIntText, "-32768", true},
      {IsValidSmallIntText, "32768", false},
      {IsValidIntegerText, "2147483647", true},
      {IsValidIntegerText, "2147483648", false},
      {IsValidLargeIntText, "-9223372036854775808", true},
      {IsValidLargeIntText, "9223372036854775808", false},
      {IsValidDateText, "2024-02-29", true},
      {IsValidDateText, "2023-02-29", false},
      {IsValidTimestampText, "2024-02-29 23:59:59.999", true},
      {IsValidTimestampText, "2024-02-29 24:00", false},
      {IsValidTimestampText, "12:00", true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.test(c.text), c.valid) << c.text;
}

TEST(GivenFormats, TwoDigitYearsFollowTheWindow) {
  ScopedToday today(2026);
  TOstrakLocaleSettings s;
  EXPECT_EQ(CurrentYear(), 2026);
  // With today in 2026 the hundred years start at 1976, so 19 means 2019, 80 means 1980 and 76 is
  // the first year of the window. Three digits are taken literally: 019 is the year 19.
  EXPECT_EQ(FormattedTextToDate("05/03/19", "dd/mm/yy", s), platform::EncodeDate(2019, 3, 5));
  EXPECT_EQ(FormattedTextToDate("05/03/80", "dd/mm/yy", s), platform::EncodeDate(1980, 3, 5));
  EXPECT_EQ(FormattedTextToDate("05/03/76", "dd/mm/yy", s), platform::EncodeDate(1976, 3, 5));
  EXPECT_EQ(FormattedTextToDate("3/5/2019", "M/d/yyyy", s), platform::EncodeDate(2019, 3, 5));
  EXPECT_EQ(FormattedTextToDate("2019.03.05", "yyyy.mm.dd", s), platform::EncodeDate(2019, 3, 5));
  EXPECT_EQ(FormattedTextToDate("05/03/019", "dd/mm/yy", s), platform::EncodeDate(19, 3, 5));
  // A window of 0 places two-digit years in the century of today, so 80 changes from 1980 to 2080.
  s.TwoDigitYearCenturyWindow = 0;
  EXPECT_EQ(FormattedTextToDate("05/03/80", "dd/mm/yy", s), platform::EncodeDate(2080, 3, 5));
  EXPECT_EQ(ConvertMessage([&] { FormattedTextToDate("31/02/19", "dd/mm/yy", s); }),
            "'31/02/19' is not a valid date");
  // "/" in the format is the settings' date separator ("-" here), as the
  // formatter writes it; the "/" itself is read too, another character is not.
  EXPECT_EQ(FormattedTextToDate("05-03-19", "dd/mm/yy", s), platform::EncodeDate(2019, 3, 5));
  EXPECT_EQ(ConvertMessage([&] { FormattedTextToDate("05.03.19", "dd/mm/yy", s); }),
            "'05.03.19' is not a valid date");
}

TEST(GivenFormats, TimesWithMillisecondsAndTwelveHourClock) {
  struct Case {
    const char* text;
    const char* format;
    int h, m, s, ms;
  } cases[] = {
      {"10:30:15.250", "hh:mm:ss.zzz", 10, 30, 15, 250},
      {"10:30 pm", "hh:mm am/pm", 22, 30, 0, 0},
      {"12:05 AM", "hh:mm am/pm", 0, 5, 0, 0},
      {"12:05 pm", "h:mm AMPM", 12, 5, 0, 0},
      {"1:05:07 PM", "h:mm:ss AMPM", 13, 5, 7, 0},
      {"10.30", "hh.mm", 10, 30, 0, 0},
      {"10:30", "hh:mm", 10, 30, 0, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MsOf(FormattedTextToTime(c.text, c.format)),
              MsOf(platform::EncodeTime(c.h, c.m, c.s, c.ms)))
        << c.text << " / " << c.format;
  // The text has to fill the whole format; a missing seconds part is not taken as 0.
  EXPECT_EQ(ConvertMessage([] { FormattedTextToTime("10:30", "hh:mm:ss"); }),
            "'10:30' is not a valid time");
  // With a marker in the format the hour may not exceed 12, so 13 is refused even though it would
  // be clear on a 24-hour clock.
  EXPECT_EQ(ConvertMessage([] { FormattedTextToTime("13:30 pm", "hh:mm am/pm"); }),
            "'13:30 pm' is not a valid time");
}

// Exported text imports back to the same value: every day from year 1 to
// 9999 and random times, through each format the program names, under the
// default settings and settings whose separators and 12-hour texts differ.
TEST(GivenFormats, ExportedTextReadsBackToTheSameValue) {
  ScopedToday today(2026);
  TOstrakLocaleSettings other;
  // These separators and markers differ from the defaults, so a formatter or parser with a fixed
  // "/", ":" or "am" would break the round trip.
  other.DateSeparator = '.';
  other.TimeSeparator = ';';
  other.TimeAMString = "vm";
  other.TimePMString = "nm";
  TOstrakLocaleSettings us;
  TOstrakLocales::GetLocaleSettings(1033, us);
  const TOstrakLocaleSettings* const all[] = {&AnsiStandardLocaleSettings(), &other, &us};
  for (const TOstrakLocaleSettings* s : all) {
    SCOPED_TRACE(std::string("date separator ") + s->DateSeparator);
    std::string text;
    // Four-digit years: every day once with the default settings, the formats
    // taking turns (every day through every format takes minutes under the
    // sanitizers); every 97th day with the others.
    const std::string formats[] = {"yyyy-mm-dd", "dd/mm/yyyy", "M/d/yyyy", s->ShortDateFormat};
    const int32_t step = s == all[0] ? 1 : 97;
    // Failures are counted, not asserted, because one broken format could fail on hundreds of
    // thousands of days. The report then gives their number and the first failing text.
    int failures = 0;
    std::string first;
    for (int32_t day = platform::kMinDateDay, turn = 0; day <= platform::kMaxDateDay;
         day += step, turn = (turn + 1) % 4) {
      bool same = false;
      try {
        same = TryFormatDateTime(formats[turn], day, *s, text) &&
               FormattedTextToDate(text, formats[turn], *s) == day;
      } catch (const platform::EConvertError&) {
      }
      if (!same && failures++ == 0) first = formats[turn] + ": " + text;
    }
    EXPECT_EQ(failures, 0) << "first: " << first;
    // Two-digit years: every day of the century the window gives (1976-2075).
    for (int32_t day = static_cast<int32_t>(platform::EncodeDate(1976, 1, 1));
         day <= static_cast<int32_t>(platform::EncodeDate(2075, 12, 31)); ++day) {
      ASSERT_TRUE(TryFormatDateTime("dd/mm/yy", day, *s, text));
      ASSERT_EQ(FormattedTextToDate(text, "dd/mm/yy", *s), day) << text;
    }
    // Times, compared at what each format writes.
    struct TimeFormat {
      std::string format;
      // The smallest unit the format writes. The random time is cut down to a multiple of it by
      // integer division, since the rest could not come back: for "hh:mm", 10:30:15.250 is
      // 37815250 ms and becomes 37800000, which is 10:30.
      int32_t resolutionMs;
    };
    const TimeFormat times[] = {
        {"hh:mm:ss.zzz", 1},       {"hh:nn:ss.zzz", 1},     {"hh:mm:ss.zzz ampm", 1},
        {"h:n:s.z", 1},            {"hh:nn:ss", 1000},      {"hh:mm:ss", 1000},
        {"h:mm:ss AMPM", 1000},    {"hh:mm", 60000},        {"hh:mm am/pm", 60000},
        {"h:mm AMPM", 60000},      {"h a/p", 3600000},      {s->LongTimeFormat, 1000},
        {s->ShortTimeFormat, 60000},
    };
    std::mt19937 random(20260613);
    for (const TimeFormat& t : times) {
      for (int i = 0; i < 5000; ++i) {
        const int32_t ms =
            static_cast<int32_t>(random() % platform::kMillisecondsPerDay) / t.resolutionMs *
            t.resolutionMs;
        const double value = static_cast<double>(ms) / platform::kMillisecondsPerDay;
        ASSERT_TRUE(TryFormatDateTime(t.format, value, *s, text));
        double back = 0;
        // An exception would otherwise end the test without telling which format and text caused
        // it.
        ASSERT_NO_THROW(back = FormattedTextToTime(text, t.format, *s)) << t.format << ": " << text;
        ASSERT_EQ(MsOf(back), ms) << t.format << ": " << text;
      }
    }
  }
}

// The two round trips of the fault report, through the field buffers an
// export writes and an import reads.
TEST(GivenFormats, FieldBufferExportImportsBack) {
  ScopedToday today(2026);
  const TOstrakLocaleSettings& s = AnsiStandardLocaleSettings();
  for (const auto& [dateFormat, timeFormat] :
       {std::pair<const char*, const char*>{"dd/mm/yyyy", "hh:mm:ss"},
        std::pair<const char*, const char*>{"yyyy-mm-dd", "hh:nn:ss.zzz"}}) {
    char buffer[64] = {};
    const double value = DateTime(2019, 3, 5, 22, 46, 0, 125);
    const int32_t dayNumber = DayOf(value) + kDateTimeZeroDayNumber;
    // The product is formed in 64 bits because a day number times 86400000 is far beyond an
    // int32_t.
    const double stamp = static_cast<double>(int64_t{dayNumber} * 86400000 + MsOf(value));
    std::memcpy(buffer, &stamp, sizeof stamp);
    // The same buffer holds the stamp, then its text, then the stamp again, as each conversion
    // overwrites its input. The expected value is therefore kept in a separate variable.
    ASSERT_TRUE(DateTimeFieldToFormattedText(buffer, sizeof buffer, kFieldTypeTimestamp,
                                             dateFormat, timeFormat, s));
    const std::string text = buffer;
    ASSERT_TRUE(FormattedTextToDateTimeField(buffer, sizeof buffer, kFieldTypeTimestamp,
                                             dateFormat, timeFormat, s))
        << text;
    double back = 0;
    std::memcpy(&back, buffer, sizeof back);
    const bool withMs = std::string(timeFormat).find('z') != std::string::npos;
    // A format without z does not write the 125 ms, so the stamp comes back smaller by exactly
    // that amount.
    EXPECT_EQ(back, withMs ? stamp : stamp - 125) << text;
  }
}

TEST(GivenFormats, DateTimeComposesByTheDayFractionRule) {
  ScopedToday today(2026);
  const TOstrakLocaleSettings s;
  const double v = FormattedTextToDateTime("01/01/1800 06:00", "dd/mm/yyyy", "hh:mm", s);
  EXPECT_EQ(v, DateTime(1800, 1, 1, 6));
  std::string text;
  ASSERT_TRUE(TryFormatDateTime("dd/mm/yyyy hh:nn", v, s, text));
  EXPECT_EQ(text, "01-01-1800 06:00");  // "/" is the settings' date separator
  EXPECT_EQ(FormattedTextToDateTime("05/03/19 10:30 pm", "dd/mm/yy", "hh:mm am/pm", s),
            DateTime(2019, 3, 5, 22, 30));
  // Both parts are required here, unlike in EngineTextToTimestamp, which takes a date or a time
  // alone. A missing part or an empty date format gives the combined message, while a part that is
  // there but invalid, such as month 13, is reported as a bad date.
  for (const char* bad : {"05/03/19", " 10:30", "05/03/19 "})
    EXPECT_EQ(ConvertMessage([&] { FormattedTextToDateTime(bad, "dd/mm/yy", "hh:mm", s); }),
              std::string("'") + bad + "' is not a valid date and time");
  EXPECT_EQ(ConvertMessage([&] { FormattedTextToDateTime("05/03/19 10:30", "", "hh:mm", s); }),
            "'05/03/19 10:30' is not a valid date and time");
  EXPECT_EQ(
      ConvertMessage([&] { FormattedTextToDateTime("05/13/19 10:30", "dd/mm/yy", "hh:mm", s); }),
      "'05/13/19 10:30' is not a valid date");
}

TEST(Formatter, TokensTable) {
  TOstrakLocaleSettings s;
  // Unusual separators and markers show which output comes from the settings: "/" turns into "."
  // and ":" into ";". Of the markers only ampm uses the settings' texts; am/pm and a/p write their
  // own letters in the case given.
  s.DateSeparator = '.';
  s.TimeSeparator = ';';
  s.TimeAMString = "vm";
  s.TimePMString = "nm";
  // One value serves all rows. The hour 15 becomes 3 as soon as the format has a marker, and 45 ms
  // is written as 045 by zzz but as 45 by z.
  const double v = DateTime(2019, 3, 5, 15, 7, 9, 45);
  struct Case {
    const char* format;
    const char* text;
  } cases[] = {
      {"dddd, mmmm d, yyyy", "Tuesday, March 5, 2019"},
      {"ddd dd/mm/yy", "Tue 05.03.19"},
      {"d/m/yyyy", "5.3.2019"},
      {"mmm", "Mar"},
      {"h:mm am/pm", "3;07 pm"},
      {"hh:mm AM/PM", "03;07 PM"},
      {"h a/p", "3 p"},
      {"h:nn ampm", "3;07 nm"},
      {"hh:nn:ss.zzz", "15;07;09.045"},
      {"h:n:s.z", "15;7;9.45"},
      {"'yyyy' \"mm\" yyyy", "yyyy mm 2019"},
      {"hh:mm:ss", "15;07;09"},  // m after h is minutes
      {"q!", "q!"},
  };
  for (const Case& c : cases) {
    std::string text;
    ASSERT_TRUE(TryFormatDateTime(c.format, v, s, text));
    EXPECT_EQ(text, c.text) << c.format;
  }
  std::string text;
  // A value that cannot be formatted is reported by the result, while DateToEngineText throws for
  // the same input.
  EXPECT_FALSE(TryFormatDateTime("yyyy", std::nan(""), s, text));
}

TEST(FieldBuffers, FailuresStoreTheZeroValueOrAnEmptyText) {
  char buffer[32];
  auto load = [&](const char* text) { std::snprintf(buffer, sizeof buffer, "%s", text); };
  int32_t i32 = -1;
  double f64 = -1;

  load("not a date");
  EXPECT_FALSE(TextToDateTimeField(buffer, sizeof buffer, kFieldTypeDate));
  std::memcpy(&i32, buffer, 4);
  // The zero value is day 0 in stored form: 693594 for a date, 0 for a time, and 693594 * 86400000
  // = 59926521600000 for a timestamp. A failed conversion thus overwrites the text and leaves a
  // readable field behind.
  EXPECT_EQ(i32, 693594);
  load("25:00");
  EXPECT_FALSE(TextToDateTimeField(buffer, sizeof buffer, kFieldTypeTime));
  std::memcpy(&i32, buffer, 4);
  EXPECT_EQ(i32, 0);
  load("2019-02-30 10:00");
  EXPECT_FALSE(TextToDateTimeField(buffer, sizeof buffer, kFieldTypeTimestamp));
  std::memcpy(&f64, buffer, 8);
  EXPECT_EQ(f64, 59926521600000.0);
  load("abc");
  EXPECT_TRUE(TextToDateTimeField(buffer, sizeof buffer, 1));  // other types untouched
  EXPECT_STREQ(buffer, "abc");

  // A text without a terminator inside the capacity is refused.
  std::memset(buffer, '1', sizeof buffer);
  EXPECT_FALSE(TextToDateTimeField(buffer, 10, kFieldTypeDate));
  std::memcpy(&i32, buffer, 4);
  EXPECT_EQ(i32, 693594);
  // The byte just past the given capacity must be unchanged, though the array itself goes on.
  EXPECT_EQ(buffer[10], '1');
  // Too small for the value: false, nothing written.
  load("2019-02-03");
  // A date needs 4 bytes. With a capacity of 3 not even the zero value fits, so the text stays as
  // it was.
  EXPECT_FALSE(TextToDateTimeField(buffer, 3, kFieldTypeDate));
  EXPECT_STREQ(buffer, "2019-02-03");

  // A text that does not fit the capacity becomes empty.
  const int32_t day = 737093;  // 2019-02-03
  std::memset(buffer, 'x', sizeof buffer);
  std::memcpy(buffer, &day, 4);
  EXPECT_FALSE(
      DateTimeFieldToFormattedText(buffer, 8, kFieldTypeDate, "dddd d mmmm yyyy", "hh:nn"));
  // "Sunday 3 February 2019" needs 23 bytes with its terminator, and only 8 are allowed. The text
  // is dropped as a whole, not cut, and the byte after the capacity keeps its x.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[8], 'x');
  std::memcpy(buffer, &day, 4);
  // A capacity of 11 is an exact fit: ten characters and the terminator.
  EXPECT_TRUE(DateTimeFieldToFormattedText(buffer, 11, kFieldTypeDate, "yyyy-mm-dd", "hh:nn"));
  EXPECT_STREQ(buffer, "2019-02-03");
  // Day number 1 is the first day of year 1, so 0 lies before the supported range.
  const int32_t badDay = 0;
  std::memcpy(buffer, &badDay, 4);
  EXPECT_FALSE(DateTimeFieldToFormattedText(buffer, sizeof buffer, kFieldTypeDate, "yyyy", "hh"));
  EXPECT_EQ(buffer[0], 0);

  // An empty buffer (no room even for a terminator) is a failed read.
  EXPECT_FALSE(TextToDateTimeField(nullptr, 0, kFieldTypeDate));
  EXPECT_FALSE(FormattedTextToNumberField(nullptr, 0, kFieldTypeFloat, 0, '.'));
  EXPECT_FALSE(FormattedTextToDateTimeField(nullptr, 0, kFieldTypeTimestamp, "dd/mm/yy", "hh:mm"));
}

TEST(FieldBuffers, GivenFormatsBothWays) {
  ScopedToday today(2026);
  const TOstrakLocaleSettings s;
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "05/03/19 10:30:15");
  ASSERT_TRUE(FormattedTextToDateTimeField(buffer, sizeof buffer, kFieldTypeTimestamp, "dd/mm/yy",
                                           "hh:mm:ss", s));
  double stamp = 0;
  std::memcpy(&stamp, buffer, 8);
  // The day number is 30 more than that of 2019-02-03, and the time of day is added in
  // milliseconds.
  EXPECT_EQ(stamp, 737123.0 * 86400000 + (10 * 3600 + 30 * 60 + 15) * 1000.0);  // 2019-03-05
  ASSERT_TRUE(DateTimeFieldToFormattedText(buffer, sizeof buffer, kFieldTypeTimestamp, "dd/mm/yyyy",
                                           "hh:nn:ss", s));
  // The text was read with slashes but is written with "-", because "/" in a format stands for the
  // settings' date separator.
  EXPECT_STREQ(buffer, "05-03-2019 10:30:15");
  std::snprintf(buffer, sizeof buffer, "10:30 pm");
  // A time field makes no use of the date format, so an empty one is accepted here.
  ASSERT_TRUE(
      FormattedTextToDateTimeField(buffer, sizeof buffer, kFieldTypeTime, "", "hh:mm am/pm", s));
  int32_t ms = 0;
  std::memcpy(&ms, buffer, 4);
  EXPECT_EQ(ms, 22 * 3600000 + 30 * 60000);
  std::snprintf(buffer, sizeof buffer, "05/03/19");
  // A date without a time is not a valid timestamp in given formats, so the buffer ends up with
  // the zero value.
  EXPECT_FALSE(FormattedTextToDateTimeField(buffer, sizeof buffer, kFieldTypeTimestamp, "dd/mm/yy",
                                            "hh:mm", s));
  std::memcpy(&stamp, buffer, 8);
  EXPECT_EQ(stamp, 59926521600000.0);
}

TEST(FieldBuffers, NumbersWithADecimalCharacter) {
  TOstrakLocaleSettings s;
  alignas(8) char buffer[40];
  std::snprintf(buffer, sizeof buffer, "1,25");
  ASSERT_TRUE(FormattedTextToNumberField(buffer, sizeof buffer, kFieldTypeFloat, 0, ',', s));
  double v = 0;
  std::memcpy(&v, buffer, 8);
  EXPECT_EQ(v, 1.25);
  ASSERT_TRUE(NumberFieldToFormattedText(buffer, sizeof buffer, kFieldTypeFloat, ','));
  EXPECT_STREQ(buffer, "1,25");

  // The text has one decimal more than the scale of 2, so the half is rounded away from zero to
  // -1.26. In SignSpecialPlaces, 0x82 combines 0x80 for the minus sign with the 2 decimal places.
  std::snprintf(buffer, sizeof buffer, "-1,255");
  ASSERT_TRUE(FormattedTextToNumberField(buffer, sizeof buffer, kFieldTypeBcd, 2, ',', s));
  TBcd bcd;
  std::memcpy(&bcd, buffer, sizeof bcd);
  EXPECT_EQ(bcd.Precision, 32);
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x82);
  EXPECT_EQ(BcdToCurrency(bcd), -12600);  // -1.26 at scale 2
  ASSERT_TRUE(NumberFieldToFormattedText(buffer, sizeof buffer, kFieldTypeBcd, ','));
  EXPECT_STREQ(buffer, "-1,26");

  std::snprintf(buffer, sizeof buffer, "12x");
  EXPECT_FALSE(FormattedTextToNumberField(buffer, sizeof buffer, kFieldTypeBcd, 2, ',', s));
  std::memcpy(&bcd, buffer, sizeof bcd);
  // A failed read stores a BCD of precision 0, which still converts to currency as 0.
  EXPECT_EQ(bcd.Precision, 0);
  EXPECT_EQ(BcdToCurrency(bcd), 0);
  // A float field buffer of 8 bytes has no room for a long text.
  v = 1.0 / 3;
  std::memcpy(buffer, &v, 8);
  // The text "0.333333333333333" takes 17 characters and a terminator, so the 8 bytes that hold
  // the double cannot hold it, and the buffer becomes an empty text.
  EXPECT_FALSE(NumberFieldToFormattedText(buffer, 8, kFieldTypeFloat, '.'));
  EXPECT_EQ(buffer[0], 0);
  // The text fits but the value does not: the BCD needs 34 bytes.
  std::snprintf(buffer, sizeof buffer, "1");
  EXPECT_FALSE(FormattedTextToNumberField(buffer, 20, kFieldTypeBcd, 2, '.', s));
}

TEST(LocalTexts, UseTheGivenSettingsFormats) {
  ScopedToday today(2026);
  TOstrakLocaleSettings us;
  TOstrakLocales::GetLocaleSettings(1033, us);
  EXPECT_TRUE(IsValidLocalDateText("3/5/2019", us));
  EXPECT_FALSE(IsValidLocalDateText("2019-03-05", us));
  // A time may follow either the short or the long format of the settings, so it passes with or
  // without seconds. The minutes are needed in both, which is why "1 PM" fails.
  EXPECT_TRUE(IsValidLocalTimeText("1:05 PM", us));
  EXPECT_TRUE(IsValidLocalTimeText("1:05:07 PM", us));
  EXPECT_FALSE(IsValidLocalTimeText("1 PM", us));
  EXPECT_TRUE(IsValidLocalDateTimeText("3/5/2019 1:05 PM", us));
  // A date alone passes as a local date and time, but once a time part is there it has to be
  // valid.
  EXPECT_TRUE(IsValidLocalDateTimeText("3/5/2019", us));
  EXPECT_FALSE(IsValidLocalDateTimeText("3/5/2019 25:00", us));
  const TOstrakLocaleSettings ansi;
  EXPECT_TRUE(IsValidLocalDateText("2019-03-05", ansi));
  EXPECT_TRUE(IsValidLocalTimeText("10:30", ansi));
}

}  // namespace
}  // namespace ostrak
