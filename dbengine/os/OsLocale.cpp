// Locale-aware comparison and casing. Locale 0 and unknown ids work on bytes
// (case folded through the Windows-1252 map); the ids of the fixed set read
// their frozen table, which several locales may share. Nothing here keeps
// state, so every routine may run on any thread.
#include "dbengine/os/OsLocale.h"

#include <algorithm>
#include <cstring>

#include "dbengine/os/CollationTables.h"

namespace ostrak {

namespace {

struct AnsiCaseMap {
  uint8_t upper[256];
  uint8_t lower[256];
  constexpr AnsiCaseMap() : upper(), lower() {
    for (int i = 0; i < 256; ++i) upper[i] = lower[i] = static_cast<uint8_t>(i);
    auto pair = [this](int lo, int up) {
      upper[lo] = static_cast<uint8_t>(up);
      lower[up] = static_cast<uint8_t>(lo);
    };
    for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 0x20);
    for (int c = 0xE0; c <= 0xFE; ++c)
      if (c != 0xF7) pair(c, c - 0x20);
    pair(0x9A, 0x8A);
    pair(0x9C, 0x8C);
    pair(0x9E, 0x8E);
    pair(0xFF, 0x9F);
  }
};

constexpr AnsiCaseMap kAnsiCase;

const CollationTable* FindTable(uint32_t locale) {
  if (locale == 0) return nullptr;
  // Every comparison looks its table up: the list is sorted by id.
  const CollationLocale* end = kCollationLocales + kCollationLocaleCount;
  const CollationLocale* l = std::lower_bound(
      kCollationLocales, end, locale,
      [](const CollationLocale& entry, uint32_t id) { return entry.localeId < id; });
  return l != end && l->localeId == locale ? &kCollationTables[l->table] : nullptr;
}

// Walks the collation elements of a text: each byte gives one or two primary
// weights, each carrying the byte's case weight.
struct ElementCursor {
  const CollationTable& table;
  const uint8_t* text;
  size_t length;
  size_t pos = 0;
  int half = 0;

  // False at the end of the text.
  bool Next(uint8_t& primary, uint8_t& caseWeight) {
    while (pos < length) {
      const uint8_t b = text[pos];
      const uint8_t w = table.primary[2 * b + half];
      if (half == 0 && table.primary[2 * b + 1] != 0) {
        half = 1;
      } else {
        half = 0;
        ++pos;
      }
      if (w != 0) {
        primary = w;
        caseWeight = table.caseWeight[b];
        return true;
      }
    }
    return false;
  }
};

size_t CutLength(const char* s, int maxLength) {
  return maxLength > 0 ? strnlen(s, static_cast<size_t>(maxLength)) : strlen(s);
}

int TableCompare(const CollationTable& table, const char* s1, size_t n1, const char* s2,
                 size_t n2, bool caseInsensitive) {
  const auto* b1 = reinterpret_cast<const uint8_t*>(s1);
  const auto* b2 = reinterpret_cast<const uint8_t*>(s2);
  // Pass 0: primary weights decide; pass 1: case weights, only when asked.
  for (int pass = 0; pass < (caseInsensitive ? 1 : 2); ++pass) {
    ElementCursor a{table, b1, n1};
    ElementCursor b{table, b2, n2};
    for (;;) {
      uint8_t pa = 0, ca = 0, pb = 0, cb = 0;
      const bool more1 = a.Next(pa, ca);
      const bool more2 = b.Next(pb, cb);
      if (!more1 || !more2) {
        if (more1 != more2) return more1 ? 1 : -1;
        break;
      }
      const int d = pass == 0 ? int(pa) - int(pb) : int(ca) - int(cb);
      if (d != 0) return SignOf(d);
    }
  }
  return 0;
}

// Locale 0: bytes compared up to `count` positions, stopping where both texts
// end; a terminator is smaller than any byte.
int ByteCompare(const char* s1, const char* s2, size_t count, bool caseInsensitive) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t a = static_cast<uint8_t>(s1[i]);
    uint8_t b = static_cast<uint8_t>(s2[i]);
    if (caseInsensitive) {
      a = kAnsiCase.upper[a];
      b = kAnsiCase.upper[b];
    }
    if (a != b) return a > b ? 1 : -1;
    if (a == 0) return 0;
  }
  return 0;
}

}  // namespace

uint32_t OsMakeLcid(uint16_t langId, uint16_t sortId) {
  return (static_cast<uint32_t>(sortId) << 16) | langId;
}

uint16_t OsMakeLangId(uint8_t primary, uint8_t sub) {
  return static_cast<uint16_t>((static_cast<uint32_t>(sub) << 10) | primary);
}

uint16_t OsPrimaryLangId(uint16_t langId) { return langId & 0x3FF; }

uint16_t OsSubLangId(uint16_t langId) { return langId >> 10; }

bool OsIsValidLocale(uint32_t lcid) { return FindTable(lcid) != nullptr; }

char AnsiUpperChar(char c) {
  return static_cast<char>(kAnsiCase.upper[static_cast<uint8_t>(c)]);
}

char AnsiLowerChar(char c) {
  return static_cast<char>(kAnsiCase.lower[static_cast<uint8_t>(c)]);
}

int CompareBytes(const void* p1, const void* p2, uint16_t length, bool descending) {
  if (p1 == nullptr) return 1;
  if (p2 == nullptr) return -1;
  const auto* a = static_cast<const uint8_t*>(p1);
  const auto* b = static_cast<const uint8_t*>(p2);
  for (uint16_t i = 0; i < length; ++i) {
    if (a[i] != b[i]) {
      const int r = a[i] > b[i] ? 1 : -1;
      return descending ? -r : r;
    }
  }
  return 0;
}

int LocaleCompareChar(uint32_t locale, char c1, char c2) {
  if (const CollationTable* t = FindTable(locale)) return TableCompare(*t, &c1, 1, &c2, 1, false);
  return CompareBytes(&c1, &c2, 1, false);
}

int CompareLocaleChars(uint32_t locale, char c1, char c2) {
  return LocaleCompareChar(locale, c1, c2);
}

int LocaleCompareStr(uint32_t locale, const char* s1, const char* s2, bool caseInsensitive,
                     int maxLength) {
  // A missing text counts as the empty one.
  if (s1 == nullptr) s1 = "";
  if (s2 == nullptr) s2 = "";
  if (const CollationTable* t = FindTable(locale))
    return TableCompare(*t, s1, CutLength(s1, maxLength), s2, CutLength(s2, maxLength),
                        caseInsensitive);
  const size_t count = maxLength > 0 ? static_cast<size_t>(maxLength) : strlen(s1) + 1;
  return ByteCompare(s1, s2, count, caseInsensitive);
}

void LocaleUpperCase(uint32_t locale, char* s) {
  if (s == nullptr) return;
  const CollationTable* t = FindTable(locale);
  const uint8_t* map = t ? t->upper : kAnsiCase.upper;
  for (; *s; ++s) *s = static_cast<char>(map[static_cast<uint8_t>(*s)]);
}

void LocaleLowerCase(uint32_t locale, char* s) {
  if (s == nullptr) return;
  const CollationTable* t = FindTable(locale);
  const uint8_t* map = t ? t->lower : kAnsiCase.lower;
  for (; *s; ++s) *s = static_cast<char>(map[static_cast<uint8_t>(*s)]);
}

int CompareTextIgnoreCase(std::string_view s1, std::string_view s2) {
  const size_t n = s1.size() < s2.size() ? s1.size() : s2.size();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t a = kAnsiCase.upper[static_cast<uint8_t>(s1[i])];
    const uint8_t b = kAnsiCase.upper[static_cast<uint8_t>(s2[i])];
    if (a != b) return a > b ? 1 : -1;
  }
  // Only the sign of the length difference matters.
  return s1.size() == s2.size() ? 0 : (s1.size() > s2.size() ? 1 : -1);
}

}  // namespace ostrak
