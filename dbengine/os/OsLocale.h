// Locale identifiers and the engine's locale-aware comparison and case mapping
// of 8-bit (Windows-1252) text.
//
// Locale 0 works on plain bytes, case-folded through the Windows-1252 case map
// when asked. A locale id of the fixed set (OsIsValidLocale) uses its frozen
// table (CollationTables.h): primary weights first, then case weights unless
// case-insensitive; accents compare equal. Any other id behaves as locale 0, so
// no comparison ever fails. Every result is exactly -1, 0 or 1.
#pragma once

#include <cstdint>
#include <string_view>

namespace ostrak {

// -1, 0 or 1 by the sign of a difference: how comparisons turn differences
// into results.
constexpr int32_t SignOf(int32_t value) { return (value > 0) - (value < 0); }

// Locale identifiers.
uint32_t OsMakeLcid(uint16_t langId, uint16_t sortId);
uint16_t OsMakeLangId(uint8_t primary, uint8_t sub);
uint16_t OsPrimaryLangId(uint16_t langId);
uint16_t OsSubLangId(uint16_t langId);
// True for the locales that have a frozen table (kCollationLocales): the
// locales whose text is Windows-1252, German phone book (66567) among them,
// but not those whose order needs multi-letter elements (traditional Spanish,
// 1034).
bool OsIsValidLocale(uint32_t lcid);

// The Windows-1252 case map (a-z, 0xE0-0xFE but 0xF7, 0x9A/0x8A, 0x9C/0x8C,
// 0x9E/0x8E, 0xFF/0x9F); every other byte maps to itself.
char AnsiUpperChar(char c);
char AnsiLowerChar(char c);

// Compares `length` bytes as unsigned values; `descending` reverses a non-zero
// result. A missing p1 gives 1, else a missing p2 gives -1.
int CompareBytes(const void* p1, const void* p2, uint16_t length, bool descending);

// One character against one, case-sensitive, by the locale.
int LocaleCompareChar(uint32_t locale, char c1, char c2);
int CompareLocaleChars(uint32_t locale, char c1, char c2);

// Compares two zero-terminated texts. maxLength > 0 cuts both texts first;
// 0 compares them whole. Bytes past a terminator are never read.
int LocaleCompareStr(uint32_t locale, const char* s1, const char* s2, bool caseInsensitive,
                     int maxLength);

// Change the case of a zero-terminated text in place.
void LocaleUpperCase(uint32_t locale, char* s);
void LocaleLowerCase(uint32_t locale, char* s);

// Case-insensitive comparison in the user's locale: both texts folded through
// the Windows-1252 upper-case map, then byte order (a shorter prefix first).
// A total order; 0 exactly for texts equal after folding.
int CompareTextIgnoreCase(std::string_view s1, std::string_view s2);

}  // namespace ostrak
