// Key encoders sort like their numbers; page counters, SQL type text, the
// wildcard matcher (against fnmatch and the engine's own quirks), the
// scrambler, ISO weeks (against a fixture from an independent calendar) and
// the small helpers.
#include "dbengine/os/KeyEncoders.h"
#include "tests/support/TestPaths.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace ostrak {
namespace {

// Sorts the values, encodes each one and compares neighbouring keys by memcmp. Neighbours are
// enough, since byte order is transitive. N must be the exact key length in bytes, as both arrays
// are compared over their whole size.
template <typename T, size_t N, typename Enc>
void ExpectKeysSortLikeValues(std::vector<T> values, Enc encode) {
  std::sort(values.begin(), values.end());
  std::array<uint8_t, N> prev{}, key{};
  for (size_t i = 0; i < values.size(); ++i) {
    encode(values[i], key.data());
    if (i > 0) {
      const int c = std::memcmp(prev.data(), key.data(), N);
      // Equality is judged on the values and not on their bits, so -0.0 and 0.0 must share one
      // key. Different neighbours must be strictly less, which also catches an encoder that maps
      // two numbers to one key.
      if (values[i - 1] == values[i])
        ASSERT_EQ(c, 0) << +values[i];
      else
        ASSERT_LT(c, 0) << +values[i - 1] << " vs " << +values[i];
    }
    prev = key;
  }
}

// Puts the limits of T and their neighbours in front of 3000 random values. Duplicates are
// welcome: for uint16_t both T(1) and min + 1 are 1, which exercises the equal-key branch.
template <typename T>
std::vector<T> RandomWithExtremes(std::mt19937_64& rng) {
  std::vector<T> v = {std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), T(0), T(1),
                      T(std::numeric_limits<T>::min() + 1), T(std::numeric_limits<T>::max() - 1)};
  // For an unsigned type T(-1) would merely be the maximum again.
  if (std::numeric_limits<T>::is_signed) v.push_back(T(-1));
  // Drawing in int64_t works for each T used here, because the limits of all of them fit in it.
  std::uniform_int_distribution<int64_t> d(std::numeric_limits<T>::min(),
                                           std::numeric_limits<T>::max());
  for (int i = 0; i < 3000; ++i) v.push_back(T(d(rng)));
  return v;
}

// Gives two upper-case digits per byte with a space between, so 7F and FE become "7F FE". The
// buffer of four holds a space, two digits and the terminating zero.
std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", p[i]);
    s += b;
  }
  return s;
}

// Signed keys are big-endian with the sign bit flipped: -1 is FF FF FF FF in memory order and
// becomes 7F FF FF FF, just below 80 00 00 00 for zero. The unsigned word key needs no flip, so 1
// is 00 01.
TEST(KeyEncoders, IntegerKeysSortLikeTheirNumbers) {
  std::mt19937_64 rng(1);
  ExpectKeysSortLikeValues<int32_t, 4>(RandomWithExtremes<int32_t>(rng), EncodeInt32Key);
  ExpectKeysSortLikeValues<int16_t, 2>(RandomWithExtremes<int16_t>(rng), EncodeSmallIntKey);
  ExpectKeysSortLikeValues<uint16_t, 2>(RandomWithExtremes<uint16_t>(rng), EncodeWordKey);
  ExpectKeysSortLikeValues<int64_t, 8>(RandomWithExtremes<int64_t>(rng), EncodeLargeIntKey);
  ExpectKeysSortLikeValues<int64_t, 8>(RandomWithExtremes<int64_t>(rng), EncodeCurrencyKey);

  uint8_t k[8];
  EncodeInt32Key(-1, k);
  EXPECT_EQ(Hex(k, 4), "7F FF FF FF");
  EncodeInt32Key(0, k);
  EXPECT_EQ(Hex(k, 4), "80 00 00 00");
  EncodeInt32Key(1, k);
  EXPECT_EQ(Hex(k, 4), "80 00 00 01");
  EncodeWordKey(1, k);
  EXPECT_EQ(Hex(k, 2), "00 01");
  EncodeSmallIntKey(-2, k);
  EXPECT_EQ(Hex(k, 2), "7F FE");
  EncodeLargeIntKey(std::numeric_limits<int64_t>::min(), k);
  EXPECT_EQ(Hex(k, 8), "00 00 00 00 00 00 00 00");
}

TEST(KeyEncoders, FloatKeysSortLikeTheirNumbers) {
  std::mt19937_64 rng(2);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> v = {-inf, inf, -0.0, 0.0, -1.0, 1.0, -2.0, 2.0,
                           std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::min(), -std::numeric_limits<double>::min()};
  std::uniform_real_distribution<double> small(-1e6, 1e6);
  // Random bit patterns reach exponents of every size, which the range of plus or minus one
  // million would hardly touch.
  std::uniform_int_distribution<uint64_t> bits;
  for (int i = 0; i < 3000; ++i) {
    v.push_back(small(rng));
    const double any = std::bit_cast<double>(bits(rng));
    // NaN has no place under the < that std::sort uses and would break its ordering rule, so it is
    // left out here and tested by itself below.
    if (!std::isnan(any)) v.push_back(any);
  }
  ExpectKeysSortLikeValues<double, 8>(v, EncodeFloatKey);

  uint8_t k[8], k2[8];
  EncodeFloatKey(0.0, k);
  EXPECT_EQ(Hex(k, 8), "80 00 00 00 00 00 00 00");
  // The two zeros differ in their sign bit but compare equal, so an index must find both under the
  // same key.
  EncodeFloatKey(-0.0, k2);
  EXPECT_EQ(Hex(k2, 8), Hex(k, 8));
}

// Decided: every NaN has the one key FF F8 00 .. 00, above +infinity.
TEST(KeyEncoders, NaNHasOneKeyAboveInfinity) {
  uint8_t inf[8], k[8];
  EncodeFloatKey(std::numeric_limits<double>::infinity(), inf);
  // These patterns have all exponent bits set and a nonzero fraction, which makes each a NaN. They
  // vary in sign, quiet bit and payload, and none of that may reach the key.
  for (uint64_t bits : {0x7FF8000000000000ull, 0xFFF8000000000000ull, 0x7FF0000000000001ull,
                        0xFFFFFFFFFFFFFFFFull, 0x7FF4000000000123ull}) {
    EncodeFloatKey(std::bit_cast<double>(bits), k);
    EXPECT_EQ(Hex(k, 8), "FF F8 00 00 00 00 00 00") << std::hex << bits;
    EXPECT_GT(std::memcmp(k, inf, 8), 0);
  }
}

// Both counters stop at 254 even when 300 bytes agree, and a shorter length limits them further. A
// difference at byte 5 ends the common prefix at 5.
TEST(KeyEncoders, PageCountersStopAt254) {
  std::vector<uint8_t> a(300, 7), b(300, 7);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 254);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 10), 10);
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 0), 0);
  b[5] = 8;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 5);
  b[0] = 8;
  EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), 300), 0);

  std::vector<uint8_t> z(300, 0);
  // CountTrailingZeroBytes takes a pointer to the last byte and counts backwards from it, not
  // forwards from the start.
  const uint8_t* last = z.data() + z.size() - 1;
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 254);
  EXPECT_EQ(CountTrailingZeroBytes(last, 5), 5);
  // Bytes 297, 298 and 299 stay zero behind this one, hence the count of 3.
  z[296] = 1;
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 3);
  z[299] = 1;
  EXPECT_EQ(CountTrailingZeroBytes(last, 300), 0);
}

// The counters take eight bytes at a time: every place of the first
// difference (or nonzero byte) against every length, across the word seams.
TEST(KeyEncoders, PageCountersAgreeWithByteCounts) {
  // The expected count is the smaller of the two numbers: a difference at 9 within length 40 gives
  // 9, while one at 12 lies outside length 10 and gives 10. Where both are equal, the first
  // difference sits just past the end and must not be seen.
  for (int length = 0; length <= 40; ++length) {
    for (int at = 0; at <= 40; ++at) {
      std::vector<uint8_t> a(48, 0x5A), b(48, 0x5A);
      if (at < 48) b[static_cast<size_t>(at)] = 0xA5;
      EXPECT_EQ(CommonPrefixLength(a.data(), b.data(), static_cast<uint16_t>(length)), std::min(at, length))
          << length << " " << at;

      std::vector<uint8_t> z(48, 0);
      const uint8_t* last = z.data() + 47;
      // Mirrors the prefix case from the end: exactly `at` zero bytes follow this one. Only its
      // top bit is set, so a word-wise test that overlooks high bits would fail.
      z[static_cast<size_t>(47 - at)] = 0x80;
      EXPECT_EQ(CountTrailingZeroBytes(last, static_cast<uint16_t>(length)), std::min(at, length))
          << length << " " << at;
    }
  }
}

TEST(KeyEncoders, FieldTypeToSqlText) {
  // Character types carry a size one larger than the SQL length, so size 21 prints VARCHAR(20),
  // while BYTES and VARBYTES print their size unchanged. For types such as 1, 3, 6 and 7 the
  // subtype selects another name. Types 13 and 0 have no text.
  struct Case {
    int type, subtype, size, scale;
    const char* text;
  } cases[] = {
      {1, 0, 21, 0, "VARCHAR(20)"}, {1, 31, 11, 0, "CHAR(10)"}, {1, 32, 5, 0, "WIDECHAR(4)"},
      {1, 50, 39, 0, "GUID"},       {2, 0, 4, 0, "DATE"},       {3, 0, 8, 0, "BLOB"},
      {3, 22, 8, 0, "MEMO"},        {3, 26, 8, 0, "GRAPHIC"},   {4, 0, 2, 0, "BOOLEAN"},
      {5, 0, 2, 0, "SMALLINT"},     {6, 0, 4, 0, "INTEGER"},    {6, 29, 4, 0, "AUTOINC"},
      {7, 0, 8, 0, "FLOAT"},        {7, 21, 8, 0, "MONEY"},     {8, 0, 34, 2, "DECIMAL(0,2)"},
      {9, 0, 16, 0, "BYTES(16)"},   {10, 0, 4, 0, "TIME"},      {11, 0, 8, 0, "TIMESTAMP"},
      {12, 0, 2, 0, "WORD"},        {15, 0, 100, 0, "VARBYTES(100)"}, {18, 0, 8, 0, "LARGEINT"},
      {13, 0, 4, 0, ""},            {0, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    // The old content must be replaced in each case, also when the result is empty.
    std::string text = "stale";
    FieldTypeToSqlText(c.type, c.subtype, c.size, text, c.scale);
    EXPECT_EQ(text, c.text) << c.type << "/" << c.subtype;
  }
}

bool FileMatch(const std::string& t, const std::string& p, bool cs = false) {
  return MatchWildcard(t, p, false, "", cs);
}

TEST(KeyEncoders, MatchWildcardQuirks) {
  struct Case {
    const char* text;
    const char* pattern;
    // The style decides which characters are wild: "*" in file style, "%" and "_" in SQL style.
    // The characters of the other style then stand for themselves.
    bool sql;
    // The escape is a string and may be longer than one character, as "!!" in the table. Placed
    // before a wildcard it makes that character literal: "50\%" matches "50%" but not "500".
    const char* escape;
    bool cs;
    bool match;
  } cases[] = {
      {"ABC.DAT", "*.dat", false, "", false, true},
      {"ABC.DAT", "*.dat", false, "", true, false},
      {"abc", "a*c", false, "", false, true},
      {"abc", "a*d", false, "", false, false},
      {"", "*", false, "", false, true},
      {"", "**", false, "", false, false},  // the empty text matches only a lone wildcard
      {"", "", false, "", false, true},
      {"a", "", false, "", false, false},
      {"a", "a**", false, "", false, false},  // ...also at the end of a longer text
      {"ab", "a**", false, "", false, true},
      {"a", "**", false, "", false, true},
      {"a_c", "a_c", false, "", false, true},  // "_" and "%" are literal in file style
      {"abc", "a_c", false, "", false, false},
      {"a%c", "a%c", false, "", false, true},
      {"abc", "a%c", false, "", false, false},
      {"abc", "a_c", true, "", false, true},
      {"abbc", "a%c", true, "", false, true},
      {"a*c", "a*c", true, "", false, true},  // "*" is literal in SQL style
      {"abc", "a*c", true, "", false, false},
      {"", "%", true, "", false, true},
      {"", "%%", true, "", false, false},
      {"50%", "50\\%", true, "\\", false, true},
      {"500", "50\\%", true, "\\", false, false},
      {"a_b", "a\\_b", true, "\\", false, true},
      {"axb", "a\\_b", true, "\\", false, false},
      {"a\\", "a\\", true, "\\", false, true},  // escape without a following character
      {"a%x", "a!!%x", true, "!!", false, true},
      {"\xE9t\xE9", "\xC9T*", false, "", false, true},  // Windows-1252 case fold
      {"\xFF", "\x9F", false, "", false, true},
      {"\xFF", "\x9F", false, "", true, false},
      {"192.168.1.17", "192.168.1.*", false, "", false, true},
      {"192.168.2.17", "192.168.1.*", false, "", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MatchWildcard(c.text, c.pattern, c.sql, c.escape, c.cs), c.match)
        << c.text << " ~ " << c.pattern;
}

// The length runs from 0 to maxLen inclusive, so empty texts and empty patterns turn up as well.
// With the fixed seed of its caller the sequence repeats from run to run.
std::string Random(std::mt19937& rng, const char* alphabet, int maxLen) {
  const int n = int(std::strlen(alphabet));
  std::string s;
  for (int len = int(rng() % unsigned(maxLen + 1)); len > 0; --len) s += alphabet[rng() % unsigned(n)];
  return s;
}

// Drops a wildcard that directly follows the same wildcard, so "a**b*" becomes "a*b*". The
// emptiness check must come first, because back() on an empty string is undefined.
std::string CollapseRuns(std::string p, char wildcard) {
  std::string r;
  for (char c : p)
    if (!(c == wildcard && !r.empty() && r.back() == wildcard)) r += c;
  return r;
}

// Without repeated wildcards the engine's rule and fnmatch agree.
TEST(KeyEncoders, MatchWildcardAgreesWithFnmatch) {
  std::mt19937 rng(5);
  for (int i = 0; i < 20000; ++i) {
    const std::string t = Random(rng, "abAB.", 8);
    // Runs have to be collapsed before comparing: fnmatch accepts "**" for an empty text, but the
    // engine does not.
    const std::string p = CollapseRuns(Random(rng, "abAB.*", 6), '*');
    const bool expected = fnmatch(p.c_str(), t.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0;
    ASSERT_EQ(FileMatch(t, p), expected) << t << " ~ " << p;
    const bool expectedCs = fnmatch(p.c_str(), t.c_str(), FNM_NOESCAPE) == 0;
    ASSERT_EQ(FileMatch(t, p, true), expectedCs) << t << " ~ " << p;

    // The alphabet holds neither "*" nor "?", so turning "%" and "_" into them gives a glob with
    // the same meaning and no accidental wildcards.
    std::string sql = CollapseRuns(Random(rng, "abAB.%_", 6), '%'), glob = sql;
    std::replace(glob.begin(), glob.end(), '%', '*');
    std::replace(glob.begin(), glob.end(), '_', '?');
    ASSERT_EQ(MatchWildcard(t, sql, true, "", false),
              fnmatch(glob.c_str(), t.c_str(), FNM_NOESCAPE | FNM_CASEFOLD) == 0)
        << t << " ~ " << sql;
  }
}

// Fifty wildcards over 20000 equal letters leave a huge number of placements to try, and the final
// "b" fails in all of them. The second text ends in "b" and must match, so giving up early is no
// way to pass.
TEST(KeyEncoders, MatchWildcardEndsQuicklyOnHardPatterns) {
  const std::string text(20000, 'a');
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "*a";
  pattern += "b";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(FileMatch(text, pattern));
  EXPECT_TRUE(FileMatch(text + "b", pattern));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));  // backtracking: ages
}

// The scrambler XORs the data with two running bytes, so a second pass with the same count and
// start bytes restores it. The counts lie around 256 and 65536, where a one-byte key or a 16-bit
// counter wraps.
TEST(KeyEncoders, ScrambleBuffer) {
  std::mt19937 rng(9);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = uint8_t(rng());
  const std::vector<uint8_t> original = data;

  for (uint32_t count : {1u, 255u, 256u, 65535u, 65537u, 70000u}) {
    ScrambleBuffer(data.data(), count, 0x5A, 0xC3);
    EXPECT_NE(data, original) << count;
    ScrambleBuffer(data.data(), count, 0x5A, 0xC3);
    EXPECT_EQ(data, original) << count;
  }
  ScrambleBuffer(data.data(), 3, 0x12, 0x34);
  // The first key byte counts up and the second counts down: 12, 13, 14 against 34, 33, 32 in hex.
  EXPECT_EQ(data[0], original[0] ^ 0x12 ^ 0x34);
  EXPECT_EQ(data[1], original[1] ^ 0x13 ^ 0x33);
  EXPECT_EQ(data[2], original[2] ^ 0x14 ^ 0x32);
  // Undoes the three bytes just changed; the loop below compares against the original and needs
  // the data restored.
  ScrambleBuffer(data.data(), 3, 0x12, 0x34);
  // Counts whose low 16 bits are zero change nothing.
  for (uint32_t count : {0u, 65536u}) {
    ScrambleBuffer(data.data(), count, 0x5A, 0xC3);
    EXPECT_EQ(data, original) << count;
  }
  // With a count of zero the null pointer must not be touched.
  ScrambleBuffer(nullptr, 0, 1, 2);
}

// Day number of a date (day 0 = 1899-12-30), independent of the code under test.
int64_t DayNumber(int y, int m, int d) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = m - 1, t.tm_mday = d, t.tm_hour = 12;
  const time_t secs = timegm(&t);
  return static_cast<int64_t>(std::floor(secs / 86400.0)) + 25569;
}

TEST(KeyEncoders, IsoWeeksMatchTheFixture) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/os/fixtures/iso_weeks.txt");
  // Without the file the loop would simply check nothing, so the test has to stop here.
  ASSERT_TRUE(in.good());
  int lines = 0;
  std::string ymd;
  int week, weekday;
  while (in >> ymd >> week >> weekday) {
    const int y = std::stoi(ymd.substr(0, 4)), m = std::stoi(ymd.substr(4, 2)),
              d = std::stoi(ymd.substr(6, 2));
    const double date = double(DayNumber(y, m, d));
    // The time of day never matters, also before 1899-12-30 where the
    // fraction counts away from zero.
    const double withTime = date < 0 ? date - 0.75 : date + 0.75;
    ASSERT_EQ(IsoWeekOfYear(date), week) << ymd;
    ASSERT_EQ(IsoWeekOfYear(withTime), week) << ymd;
    ASSERT_EQ(IsoDayOfWeek(withTime), weekday) << ymd;
    ++lines;
  }
  // Extraction stops silently at the first malformed line; the fixed count shows whether the whole
  // fixture was read.
  EXPECT_EQ(lines, 1612);
}

TEST(KeyEncoders, DateHelpers) {
  // An ISO week belongs to the year of its Thursday. 2021-01-01 was a Friday and so still lies in
  // week 53 of 2020, while 2024-12-31 was a Tuesday and already lies in week 1 of 2025.
  EXPECT_EQ(IsoWeekOfYear(double(DayNumber(2021, 1, 1))), 53);
  EXPECT_EQ(IsoWeekOfYear(double(DayNumber(2021, 1, 4))), 1);
  EXPECT_EQ(IsoWeekOfYear(double(DayNumber(2024, 12, 31))), 1);
  EXPECT_EQ(IsoWeekOfYear(double(DayNumber(2020, 6, 15))), 25);
  // Week 1 is the week that contains 4 January, and its start is a Monday. In 2021 that is 4
  // January itself, for 2020 it is 30 December of the year before.
  EXPECT_EQ(IsoWeekOneStart(2021), double(DayNumber(2021, 1, 4)));
  EXPECT_EQ(IsoWeekOneStart(2020), double(DayNumber(2019, 12, 30)));
  EXPECT_EQ(DayOfYear(double(DayNumber(2024, 1, 1)) + 0.5), 1);
  EXPECT_EQ(DayOfYear(double(DayNumber(2024, 12, 31))), 366);
  // 31 days of January, 28 of February and 1 make 60 in a common year.
  EXPECT_EQ(DayOfYear(double(DayNumber(2023, 3, 1))), 60);
  EXPECT_EQ(IsoDayOfWeek(0.0), 6);  // 1899-12-30 was a Saturday
}

TEST(KeyEncoders, BitsCountersAndCharacterClasses) {
  uint32_t w = 0;
  ChangeBit(w, 31, true);
  ChangeBit(w, 0, true);
  EXPECT_EQ(w, 0x80000001u);
  EXPECT_TRUE(IsBitSet(w, 31));
  EXPECT_FALSE(IsBitSet(w, 30));
  ChangeBit(w, 31, false);
  EXPECT_EQ(w, 1u);
  // A bit number outside the word reads as not set. Bit 0 is set at this point, so a shift count
  // wrapping from 32 to 0 would wrongly return true.
  EXPECT_FALSE(IsBitSet(w, 32));

  // At the largest value the counter goes on with 1 instead of overflowing, and it skips zero on
  // the way.
  EXPECT_EQ(IncrementChangeCount(2147483647), 1);
  EXPECT_EQ(IncrementChangeCount(0), 1);
  EXPECT_EQ(IncrementChangeCount(-5), -4);
  EXPECT_EQ(NegateInteger(5), -5);
  // The smallest integer has no positive counterpart, so the result is held at the largest one.
  EXPECT_EQ(NegateInteger(std::numeric_limits<int32_t>::min()), std::numeric_limits<int32_t>::max());

  std::vector<uint8_t> buf(300, 0xAA);
  // The count acts by its low byte only: 256 clears nothing and 257 clears a single byte.
  ZeroSmallBuffer(buf.data(), 256);
  EXPECT_EQ(buf[0], 0xAA);
  ZeroSmallBuffer(buf.data(), 257);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0xAA);

  std::string start, ident, symbol, op;
  // Characters are collected in ascending code order, so the expected strings below must be
  // written in that order too. Zero is left out of the walk.
  for (int c = 1; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (IsIdentStartChar(ch)) start += ch;
    if (IsIdentSymbolChar(ch)) symbol += ch;
    if (IsOperatorChar(ch)) op += ch;
    EXPECT_EQ(IsIdentChar(ch), IsIdentStartChar(ch) || IsDigitChar(ch));
    EXPECT_EQ(IsDigitChar(ch), c >= '0' && c <= '9');
  }
  // The sum is 52 letters, one more character and 127 high codes. The range 0x80 to 0xFF has 128
  // codes, and 0xFF is the one excluded.
  EXPECT_EQ(start.size(), 26u + 26u + 1u + 127u);
  EXPECT_FALSE(IsIdentStartChar('\xFF'));
  EXPECT_EQ(symbol, "!$@");
  EXPECT_EQ(op, "*+,-./:;<=>\\`");
  EXPECT_EQ(MaxInteger(-1, 2), 2);
  EXPECT_EQ(MinLargeInt(-1, 2), -1);
  EXPECT_EQ(MaxWord(1, 65535), 65535);
  EXPECT_EQ(MinSmallInt(-32768, 0), -32768);
}

}  // namespace
}  // namespace ostrak
