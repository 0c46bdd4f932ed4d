// Locale ids, byte and locale comparison, Windows-1252 casing, and the frozen
// collation tables (pinned orderings and checksums).
#include "dbengine/os/OsLocale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbengine/os/CollationTables.h"

namespace ostrak {
namespace {

const uint32_t kLocales[] = {1033, 2057, 1040, 1031, 66567, 1036, 3082};

// The Windows-1252 case pairs, written out independently of the code.
std::vector<std::pair<int, int>> CasePairs() {
  std::vector<std::pair<int, int>> pairs;
  for (int c = 'a'; c <= 'z'; ++c) pairs.emplace_back(c, c - 32);
  for (int c = 0xE0; c <= 0xFE; ++c)
    if (c != 0xF7) pairs.emplace_back(c, c - 32);
  pairs.insert(pairs.end(), {{0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E}, {0xFF, 0x9F}});
  return pairs;
}

std::string FoldUpper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = AnsiUpperChar(c);
  return r;
}

int Cmp(uint32_t locale, const std::string& a, const std::string& b, bool ci = false,
        int maxLength = 0) {
  return LocaleCompareStr(locale, a.c_str(), b.c_str(), ci, maxLength);
}

std::string RandomText(std::mt19937& rng, const std::string& alphabet, int maxLen) {
  std::uniform_int_distribution<int> len(0, maxLen), pick(0, int(alphabet.size()) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s.push_back(alphabet[size_t(pick(rng))]);
  return s;
}

TEST(OsLocale, LocaleIdentifiers) {
  EXPECT_EQ(OsMakeLangId(0x07, 0x01), 0x0407);
  EXPECT_EQ(OsMakeLcid(0x0407, 1), 66567u);
  EXPECT_EQ(OsMakeLcid(0x0409, 0), 1033u);
  EXPECT_EQ(OsPrimaryLangId(0x0C0A), 0x0A);
  EXPECT_EQ(OsSubLangId(0x0C0A), 3);
  for (uint32_t id : kLocales) EXPECT_TRUE(OsIsValidLocale(id)) << id;
  for (uint32_t id : {1043u, 2070u, 1053u, 1035u, 1030u, 1044u, 1039u, 3079u, 11274u})
    EXPECT_TRUE(OsIsValidLocale(id)) << id;
  // Other code pages (Czech, Greek, Russian, Turkish, Japanese), and
  // traditional Spanish, whose ch and ll no per-byte table can order.
  for (uint32_t id : {0u, 1034u, 1029u, 1032u, 1049u, 1055u, 1041u, 0x10409u})
    EXPECT_FALSE(OsIsValidLocale(id)) << id;
}

// Lookups binary-search the locale list, and a table made for a locale stays
// that locale's table.
TEST(OsLocale, EveryLocaleReadsItsTable) {
  for (int i = 0; i < kCollationLocaleCount; ++i) {
    ASSERT_LT(kCollationLocales[i].table, kCollationTableCount);
    if (i > 0) {
      ASSERT_LT(kCollationLocales[i - 1].localeId, kCollationLocales[i].localeId);
    }
    EXPECT_TRUE(OsIsValidLocale(kCollationLocales[i].localeId)) << kCollationLocales[i].localeId;
  }
  for (int t = 0; t < kCollationTableCount; ++t) {
    const uint32_t id = kCollationTables[t].localeId;
    const CollationLocale* end = kCollationLocales + kCollationLocaleCount;
    const CollationLocale* own = std::find_if(
        kCollationLocales, end, [&](const CollationLocale& l) { return l.localeId == id; });
    ASSERT_NE(own, end) << id;
    EXPECT_EQ(own->table, t) << id;
  }
}

TEST(OsLocale, CompareBytes) {
  const uint8_t a[] = {1, 2, 0x80}, b[] = {1, 2, 0x7F};
  EXPECT_EQ(CompareBytes(nullptr, b, 3, false), 1);
  EXPECT_EQ(CompareBytes(nullptr, b, 0, true), 1);
  EXPECT_EQ(CompareBytes(nullptr, nullptr, 0, false), 1);
  EXPECT_EQ(CompareBytes(a, nullptr, 3, false), -1);
  EXPECT_EQ(CompareBytes(a, b, 0, false), 0);
  EXPECT_EQ(CompareBytes(a, b, 2, false), 0);
  EXPECT_EQ(CompareBytes(a, b, 3, false), 1);  // unsigned bytes
  EXPECT_EQ(CompareBytes(b, a, 3, false), -1);
  EXPECT_EQ(CompareBytes(a, b, 3, true), -1);
  EXPECT_EQ(CompareBytes(b, a, 3, true), 1);
}

TEST(OsLocale, LocaleZeroCompareStr) {
  EXPECT_EQ(Cmp(0, "abc", "ABD", true), -1);
  EXPECT_EQ(Cmp(0, "abc", "ABD", true, 2), 0);
  EXPECT_EQ(Cmp(0, "ab", "ab", false, 10), 0);
  EXPECT_EQ(Cmp(0, "a", "A"), 1);  // bytes: 0x61 > 0x41
  EXPECT_EQ(Cmp(0, "ab", "abc"), -1);
  EXPECT_EQ(Cmp(0, "abc", "ab"), 1);
  EXPECT_EQ(Cmp(0, "", ""), 0);
  EXPECT_EQ(Cmp(0, "\xE9t\xE9", "\xC9T\xC9", true), 0);  // été / ÉTÉ
  EXPECT_EQ(Cmp(0, "_", "a", true), 1);                  // fold is upper-case: '_' > 'A'
  // Bytes past either terminator are never read: exact-size heap copies.
  auto heap = [](const char* s) {
    std::unique_ptr<char[]> p(new char[strlen(s) + 1]);
    memcpy(p.get(), s, strlen(s) + 1);
    return p;
  };
  auto x = heap("ab"), y = heap("ab");
  EXPECT_EQ(LocaleCompareStr(0, x.get(), y.get(), true, 1000), 0);
  EXPECT_EQ(LocaleCompareStr(1033, x.get(), y.get(), false, 1000), 0);
}

TEST(OsLocale, UnknownLocaleComparesAsLocaleZero) {
  std::mt19937 rng(7);
  const std::string alphabet = "aAbB_\xE9\xC9\xFF\x9F";
  for (int i = 0; i < 2000; ++i) {
    const std::string a = RandomText(rng, alphabet, 5), b = RandomText(rng, alphabet, 5);
    const bool ci = i % 2;
    ASSERT_EQ(Cmp(1049, a, b, ci), Cmp(0, a, b, ci)) << a << " / " << b;
  }
  char s[] = "stra\xDF" "e\xFF";
  LocaleUpperCase(1049, s);
  EXPECT_STREQ(s, "STRA\xDF" "E\x9F");
}

TEST(OsLocale, CasingOfEveryByteFollowsTheMap) {
  int upper[256], lower[256];
  for (int i = 0; i < 256; ++i) upper[i] = lower[i] = i;
  for (auto [lo, up] : CasePairs()) upper[lo] = up, lower[up] = lo;
  std::vector<uint32_t> locales(std::begin(kLocales), std::end(kLocales));
  locales.push_back(0);
  for (uint32_t locale : locales) {
    for (int c = 1; c < 256; ++c) {
      char s[2] = {static_cast<char>(c), 0};
      LocaleUpperCase(locale, s);
      ASSERT_EQ(static_cast<uint8_t>(s[0]), upper[c]) << locale << " byte " << c;
      s[0] = static_cast<char>(c);
      LocaleLowerCase(locale, s);
      ASSERT_EQ(static_cast<uint8_t>(s[0]), lower[c]) << locale << " byte " << c;
    }
  }
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(static_cast<uint8_t>(AnsiUpperChar(static_cast<char>(c))), upper[c]);
    EXPECT_EQ(static_cast<uint8_t>(AnsiLowerChar(static_cast<char>(c))), lower[c]);
  }
}

TEST(OsLocale, CompareTextIgnoreCaseIsATotalOrder) {
  std::mt19937 rng(11);
  const std::string alphabet = std::string("aAzZ_[\xE0\xC0\xFF\x9F\xF7\xD7\x01", 13) + '\0';
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) texts.push_back(RandomText(rng, alphabet, 4));
  for (const auto& a : texts)
    for (const auto& b : texts) {
      const int r = CompareTextIgnoreCase(a, b);
      ASSERT_TRUE(r == -1 || r == 0 || r == 1);
      ASSERT_EQ(r, -CompareTextIgnoreCase(b, a));
      ASSERT_EQ(r == 0, FoldUpper(a) == FoldUpper(b));
      const std::string fa = FoldUpper(a), fb = FoldUpper(b);
      ASSERT_EQ(r < 0, std::lexicographical_compare(
                           fa.begin(), fa.end(), fb.begin(), fb.end(),
                           [](char x, char y) { return uint8_t(x) < uint8_t(y); }));
    }
  // Sorting with it is consistent: every later text compares >= every earlier.
  std::sort(texts.begin(), texts.end(),
            [](const std::string& a, const std::string& b) { return CompareTextIgnoreCase(a, b) < 0; });
  for (size_t i = 1; i < texts.size(); ++i)
    ASSERT_LE(CompareTextIgnoreCase(texts[0], texts[i]), 0);
  for (size_t i = 0; i + 1 < texts.size(); ++i)
    ASSERT_LE(CompareTextIgnoreCase(texts[i], texts[i + 1]), 0);
}

// Orderings every locale of the set shares.
TEST(OsLocale, FrozenLocalesCommonOrderings) {
  for (uint32_t l : kLocales) {
    SCOPED_TRACE(l);
    EXPECT_EQ(Cmp(l, "a", "B"), -1);       // letters before case
    EXPECT_EQ(Cmp(l, "a", "A"), -1);       // lower case first
    EXPECT_EQ(Cmp(l, "a", "A", true), 0);
    EXPECT_EQ(Cmp(l, "Aa", "ab"), -1);     // case only after all letters
    EXPECT_EQ(Cmp(l, "ab", "Ab"), -1);
    EXPECT_EQ(Cmp(l, "r\xE9sum\xE9", "resume"), 0);  // accents equal
    EXPECT_EQ(Cmp(l, "R\xC9SUM\xC9", "resume", true), 0);
    EXPECT_EQ(Cmp(l, "\xE6" "bler", "aebler"), 0);   // æ expands to ae
    EXPECT_EQ(Cmp(l, "\x9C" "uvre", "oeuvre"), 0);   // œ
    EXPECT_EQ(Cmp(l, "stra\xDF" "e", "strasse"), 0);  // ß
    EXPECT_EQ(Cmp(l, "stra\xDF" "e", "strast"), -1);
    EXPECT_EQ(Cmp(l, "\xC6", "ae"), 1);                // Æ: same letters, upper case
    EXPECT_EQ(Cmp(l, "-", "0"), -1);                   // symbols, digits, letters
    EXPECT_EQ(Cmp(l, "9", "a"), -1);
    EXPECT_EQ(Cmp(l, "z", "\xFE"), -1);                // thorn after z
    EXPECT_EQ(Cmp(l, "abcX", "abcY", false, 3), 0);    // MaxLength cuts first
    EXPECT_EQ(Cmp(l, "abc", "ab"), 1);
    EXPECT_EQ(LocaleCompareChar(l, 'a', 'A'), -1);
    EXPECT_EQ(LocaleCompareChar(l, '\xE9', 'e'), 0);
    EXPECT_EQ(CompareLocaleChars(l, 'b', 'a'), 1);
  }
  EXPECT_EQ(LocaleCompareChar(0, 'a', 'A'), 1);
}

TEST(OsLocale, FrozenLocalesTailorings) {
  // German dictionary order: ü is u; phone book: ü is ue.
  EXPECT_EQ(Cmp(1031, "M\xFCller", "Mueller"), 1);
  EXPECT_EQ(Cmp(66567, "M\xFCller", "Mueller"), 0);
  EXPECT_EQ(Cmp(1031, "M\xFCller", "Muffe"), 1);
  EXPECT_EQ(Cmp(66567, "M\xFCller", "Muffe"), -1);
  EXPECT_EQ(Cmp(66567, "\xC4rger", "AErger"), 0);  // both halves of Ä are upper case
  EXPECT_EQ(Cmp(66567, "\xC4rger", "Aerger", true), 0);
  EXPECT_EQ(Cmp(66567, "\xF6l", "oel"), 0);
  EXPECT_EQ(Cmp(1031, "\xF6l", "ol"), 0);
  // Spanish: ñ is a letter of its own after n.
  EXPECT_EQ(Cmp(3082, "ca\xF1" "a", "canoa"), 1);
  EXPECT_EQ(Cmp(1033, "ca\xF1" "a", "canoa"), -1);
  EXPECT_EQ(Cmp(3082, "\xD1", "\xF1", true), 0);
  EXPECT_EQ(Cmp(3082, "\xF1", "o"), -1);
  EXPECT_EQ(Cmp(1040, "\xF1", "n"), 0);
  // The Nordic letters are letters of their own; the neighbours' spellings
  // of them are the same letter, and so is ü to y.
  for (uint32_t l : {1053u, 1035u, 2077u}) {
    SCOPED_TRACE(l);
    EXPECT_EQ(Cmp(l, "\xE4ra", "\xE6ra"), 0);
    EXPECT_EQ(Cmp(l, "\xF6l", "\xF8l"), 0);
    EXPECT_EQ(Cmp(l, "m\xFC", "my"), 0);
    EXPECT_EQ(Cmp(l, "\xC5", "\xE5", true), 0);
    EXPECT_EQ(Cmp(l, "\xE5", "a"), 1);
    EXPECT_EQ(Cmp(l, "v", "w"), -1);  // two letters, as today's Swedish has them
  }
  for (uint32_t l : {1030u, 1044u, 2068u}) {
    SCOPED_TRACE(l);
    EXPECT_EQ(Cmp(l, "\xE4ra", "\xE6ra"), 0);
    EXPECT_EQ(Cmp(l, "\xF6l", "\xF8l"), 0);
    EXPECT_EQ(Cmp(l, "\xC6", "\xE6", true), 0);
    EXPECT_EQ(Cmp(l, "aa", "\xE5"), -1);  // aa stays two letters
  }
  EXPECT_EQ(Cmp(1039, "\xC1", "\xE1", true), 0);
  EXPECT_EQ(Cmp(1039, "\xE1", "a"), 1);
  EXPECT_EQ(Cmp(1039, "\xE0", "a"), 0);  // not an Icelandic letter: an accented a
  EXPECT_EQ(Cmp(1039, "\xE4", "\xE6"), 0);
  // Base-order locales of other languages share their language's table.
  EXPECT_EQ(Cmp(1043, "\xE5", "a"), 0);
  EXPECT_EQ(Cmp(11274, "ca\xF1" "a", "canoa"), 1);
  EXPECT_EQ(Cmp(1110, "ca\xF1" "a", "canoa"), 1);
}

TEST(OsLocale, FrozenLocalesAreTotalOrders) {
  std::mt19937 rng(3);
  const std::string alphabet = "aAeE\xE6\xC6\xDF\xFC\xDC\xF1s-1\xE5\xD8\xF0\xE1vw";
  for (const CollationTable& table : kCollationTables) {
    const uint32_t l = table.localeId;
    std::vector<std::string> t;
    for (int i = 0; i < 120; ++i) t.push_back(RandomText(rng, alphabet, 4));
    for (bool ci : {false, true}) {
      for (const auto& a : t)
        for (const auto& b : t) ASSERT_EQ(Cmp(l, a, b, ci), -Cmp(l, b, a, ci)) << l;
      std::sort(t.begin(), t.end(),
                [&](const std::string& a, const std::string& b) { return Cmp(l, a, b, ci) < 0; });
      for (size_t i = 0; i < t.size(); ++i)
        for (size_t j = i; j < t.size(); ++j) ASSERT_LE(Cmp(l, t[i], t[j], ci), 0) << l;
    }
  }
}

uint32_t Fnv1a(const CollationTable& t) {
  uint32_t h = 2166136261u;
  auto add = [&h](const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  };
  const uint8_t id[4] = {uint8_t(t.localeId), uint8_t(t.localeId >> 8), uint8_t(t.localeId >> 16),
                         uint8_t(t.localeId >> 24)};
  add(id, 4);
  add(t.primary, sizeof t.primary);
  add(t.caseWeight, sizeof t.caseWeight);
  add(t.upper, sizeof t.upper);
  add(t.lower, sizeof t.lower);
  return h;
}

// Stored index order depends on these tables: any change to them must fail here.
TEST(OsLocale, FrozenTablesKeepTheirChecksums) {
  const std::pair<uint32_t, uint32_t> pinned[] = {
      {1033, 1619335677u}, {2057, 688368665u},    {1040, 2738701224u}, {1031, 2221009231u},
      {66567, 394382086u}, {1036, 4159230860u}, {3082, 3510382058u}, {1053, 389608542u},
      {1030, 594937225u},  {1039, 2787732680u},
  };
  ASSERT_EQ(kCollationTableCount, static_cast<int>(std::size(pinned)));
  for (int i = 0; i < kCollationTableCount; ++i) {
    EXPECT_EQ(kCollationTables[i].localeId, pinned[i].first);
    EXPECT_EQ(Fnv1a(kCollationTables[i]), pinned[i].second) << pinned[i].first;
  }
}

}  // namespace
}  // namespace ostrak
