// Index key encoders and the engine's small stateless utilities. See the header
// for the invariants; nothing here keeps state.
#include "dbengine/os/KeyEncoders.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "dbengine/os/OsLocale.h"
#include "platform/DateTime.h"

namespace ostrak {

namespace {

void WriteBigEndian(uint64_t v, int width, uint8_t* key) {
  for (int i = width - 1; i >= 0; --i) {
    key[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

// The week rules look one year past the last valid date (week one of year
// 10000), so they use the calendar's unchecked whole-day arithmetic.
int64_t YearOfDay(int64_t day) { return platform::CivilOfDayNumber(day).year; }

// The day of a date-time: its integer part towards zero (the time is dropped).
int64_t DayOf(double date) { return static_cast<int64_t>(std::trunc(date)); }

int IsoDayOfDay(int64_t day) {
  // Day 0 was a Saturday (6).
  int64_t r = (day + 5) % 7;
  if (r < 0) r += 7;
  return static_cast<int>(r) + 1;
}

int64_t WeekOneStartDay(int64_t year) {
  const int64_t jan4 = platform::DayNumberOfCivil(year, 1, 4);
  return jan4 - (IsoDayOfDay(jan4) - 1);
}

bool CharsEqual(char a, char b, bool caseSensitive) {
  return caseSensitive ? a == b : AnsiUpperChar(a) == AnsiUpperChar(b);
}

}  // namespace

void EncodeInt32Key(int32_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, 4, key);
}

void EncodeSmallIntKey(int16_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint16_t>(value) ^ 0x8000u, 2, key);
}

void EncodeWordKey(uint16_t value, uint8_t* key) { WriteBigEndian(value, 2, key); }

void EncodeLargeIntKey(int64_t value, uint8_t* key) {
  WriteBigEndian(static_cast<uint64_t>(value) ^ 0x8000000000000000ull, 8, key);
}

void EncodeCurrencyKey(int64_t value, uint8_t* key) { EncodeLargeIntKey(value, key); }

void EncodeFloatKey(double value, uint8_t* key) {
  // Every NaN takes the one key of the canonical quiet NaN with the top bit
  // set, which sorts above +infinity; a NaN's own sign and payload never split
  // equal values across an index.
  if (std::isnan(value)) value = std::numeric_limits<double>::quiet_NaN();
  uint64_t bits = std::bit_cast<uint64_t>(value);
  if (value < 0)
    bits = ~bits;
  else
    bits = (bits & 0x7FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // -0.0 joins +0.0
  WriteBigEndian(bits, 8, key);
}

// Both counters run for every key an index page takes (its compression):
// they compare eight bytes at a time, a byte order free of the machine's.
int CommonPrefixLength(const void* a, const void* b, uint16_t maxLength) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  const int limit = maxLength < 254 ? maxLength : 254;
  int n = 0;
  for (; n + 8 <= limit; n += 8) {
    uint64_t x, y;
    std::memcpy(&x, p + n, 8);
    std::memcpy(&y, q + n, 8);
    if (x != y) {
      // The first differing byte is the lowest-addressed one.
      const uint64_t d = x ^ y;
      return n + (std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d)) / 8;
    }
  }
  while (n < limit && p[n] == q[n]) ++n;
  return n;
}

int CountTrailingZeroBytes(const void* last, uint16_t maxLength) {
  const auto* p = static_cast<const uint8_t*>(last);
  const int limit = maxLength < 254 ? maxLength : 254;
  int n = 0;
  for (; n + 8 <= limit; n += 8) {
    // The eight bytes ending at p - n, the highest-addressed counted first.
    uint64_t x;
    std::memcpy(&x, p - n - 7, 8);
    if (x != 0)
      return n + (std::endian::native == std::endian::little ? std::countl_zero(x) : std::countr_zero(x)) / 8;
  }
  while (n < limit && *(p - n) == 0) ++n;
  return n;
}

void FieldTypeToSqlText(int type, int subtype, int size, std::string& text, int scale) {
  text.clear();
  const std::string chars = std::to_string(static_cast<int64_t>(size) - 1);
  switch (type) {
    case 1:
      if (subtype == 31) text = "CHAR(" + chars + ")";
      else if (subtype == 32) text = "WIDECHAR(" + chars + ")";
      else if (subtype == 50) text = "GUID";
      else text = "VARCHAR(" + chars + ")";
      break;
    case 2: text = "DATE"; break;
    case 3: text = subtype == 22 ? "MEMO" : subtype == 26 ? "GRAPHIC" : "BLOB"; break;
    case 4: text = "BOOLEAN"; break;
    case 5: text = "SMALLINT"; break;
    case 6: text = subtype == 29 ? "AUTOINC" : "INTEGER"; break;
    case 7: text = subtype == 21 ? "MONEY" : "FLOAT"; break;
    case 8: text = "DECIMAL(0," + std::to_string(scale) + ")"; break;
    case 9: text = "BYTES(" + std::to_string(size) + ")"; break;
    case 10: text = "TIME"; break;
    case 11: text = "TIMESTAMP"; break;
    case 12: text = "WORD"; break;
    case 15: text = "VARBYTES(" + std::to_string(size) + ")"; break;
    case 18: text = "LARGEINT"; break;
    default: break;
  }
}

// The matcher follows the recursive rule of the engine (a wildcard first tries
// an empty run, then takes one more character) without recursion: only the
// latest any-run wildcard is ever resumed, which gives the same answers because
// every other pattern element takes exactly one character. The recursion's
// first two steps are kept in order: a remaining pattern that is exactly the
// wildcard matches anything, even nothing; an ended text matches only an ended
// pattern.
bool MatchWildcard(std::string_view text, std::string_view pattern, bool sqlStyle,
                   std::string_view escape, bool caseSensitive) {
  const char anyRun = sqlStyle ? '%' : '*';
  const size_t n = text.size(), m = pattern.size();
  size_t ti = 0, pi = 0;
  bool haveStar = false;
  size_t starP = 0, starT = 0;
  for (;;) {
    bool ok;
    if (m - pi == 1 && pattern[pi] == anyRun) return true;
    if (ti == n) {
      if (pi == m) return true;
      ok = false;
    } else if (!escape.empty() && m - pi > escape.size() &&
               pattern.substr(pi, escape.size()) == escape) {
      ok = CharsEqual(text[ti], pattern[pi + escape.size()], caseSensitive);
      if (ok) ++ti, pi += escape.size() + 1;
    } else if (pi < m && pattern[pi] == anyRun) {
      haveStar = true, starP = pi, starT = ti;
      ++pi;
      continue;
    } else if (pi < m && ((sqlStyle && pattern[pi] == '_') ||
                          CharsEqual(text[ti], pattern[pi], caseSensitive))) {
      ++ti, ++pi;
      ok = true;
    } else {
      ok = false;
    }
    if (ok) continue;
    // The run of the latest wildcard takes one more character; once it would
    // take the whole text, the rule's "text empty" step fails it.
    if (!haveStar || starT + 1 >= n) return false;
    ++starT;
    ti = starT;
    pi = starP + 1;
  }
}

void ScrambleBuffer(void* buffer, uint32_t count, uint8_t lowSeed, uint8_t highSeed) {
  if ((count & 0xFFFF) == 0) return;
  auto* p = static_cast<uint8_t*>(buffer);
  uint8_t l = lowSeed, h = highSeed;
  for (uint32_t i = 0; i < count; ++i) {
    p[i] = static_cast<uint8_t>(p[i] ^ h ^ l);
    l = static_cast<uint8_t>(l + 1);
    h = static_cast<uint8_t>(h - 1);
  }
}

int IsoDayOfWeek(double date) { return IsoDayOfDay(DayOf(date)); }

int DayOfYear(double date) {
  const int64_t day = DayOf(date);
  return static_cast<int>(day - platform::DayNumberOfCivil(YearOfDay(day), 1, 1) + 1);
}

double IsoWeekOneStart(int year) { return static_cast<double>(WeekOneStartDay(year)); }

int IsoWeekOfYear(double date) {
  const int64_t day = DayOf(date);
  const int64_t year = YearOfDay(day);
  const int64_t w1 = WeekOneStartDay(year);
  const int64_t w2 = WeekOneStartDay(year + 1);
  int64_t d;
  if (day >= w2) d = day - w2;
  else if (day >= w1) d = day - w1;
  else d = day - WeekOneStartDay(year - 1);
  return static_cast<int>(d / 7 + 1);
}

bool IsBitSet(uint32_t word, int n) { return n >= 0 && n < 32 && ((word >> n) & 1u) != 0; }

void ChangeBit(uint32_t& word, int n, bool value) {
  if (n < 0 || n >= 32) return;
  if (value) word |= 1u << n;
  else word &= ~(1u << n);
}

int32_t IncrementChangeCount(int32_t n) {
  return n == std::numeric_limits<int32_t>::max() ? 1 : n + 1;
}

int32_t NegateInteger(int32_t n) {
  return n == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -n;
}

void ZeroSmallBuffer(void* buffer, int32_t length) {
  if (length <= 0) return;
  std::memset(buffer, 0, static_cast<size_t>(length % 256));
}

bool IsIdentStartChar(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

bool IsDigitChar(char ch) { return ch >= '0' && ch <= '9'; }

bool IsIdentChar(char ch) { return IsIdentStartChar(ch) || IsDigitChar(ch); }

bool IsIdentSymbolChar(char ch) { return ch == '!' || ch == '$' || ch == '@'; }

bool IsOperatorChar(char ch) {
  const auto c = static_cast<uint8_t>(ch);
  return (c >= 42 && c <= 47) || (c >= 58 && c <= 62) || c == 92 || c == 96;
}

}  // namespace ostrak
