// Small stateless algorithms shared across the engine: index key encoders, the
// prefix and zero-tail counters of compressed index pages, SQL type text of a
// field, the wildcard matcher of names and masks, the XOR scrambler, ISO week
// arithmetic, rights bits, tokenizer character classes and typed min/max.
//
// Key invariant: every encoder writes its value most significant byte first
// with the sign arranged so that unsigned byte order equals numeric order.
// Float keys: -0.0 and +0.0 share one key; every NaN gets one key, above
// +infinity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrak {

// Index keys. Each writes exactly its width: 4, 2, 2, 8, 8 and 8 bytes.
void EncodeInt32Key(int32_t value, uint8_t* key);
void EncodeSmallIntKey(int16_t value, uint8_t* key);
void EncodeWordKey(uint16_t value, uint8_t* key);
void EncodeLargeIntKey(int64_t value, uint8_t* key);
// `value` is a currency: a 64-bit count of ten-thousandths.
void EncodeCurrencyKey(int64_t value, uint8_t* key);
void EncodeFloatKey(double value, uint8_t* key);

// Page counters, both capped at 254.
int CommonPrefixLength(const void* a, const void* b, uint16_t maxLength);
// Zero bytes counted backwards from `last` (itself first).
int CountTrailingZeroBytes(const void* last, uint16_t maxLength);

// Clears `text`, then writes the SQL type of an engine field (empty for an
// unknown type). `size` is the stored size (a string's includes its terminator).
void FieldTypeToSqlText(int type, int subtype, int size, std::string& text, int scale);

// True when the whole text matches the pattern. File style: "*" is any run;
// SQL style: "%" any run and "_" one character. A non-empty `escape` makes the
// character after it literal. An empty text matches only an empty pattern or
// the lone any-run wildcard (not "**"). Characters compare as bytes, or after
// the Windows-1252 upper-case fold when not case-sensitive. Runs in
// O(text x pattern) time and constant stack.
bool MatchWildcard(std::string_view text, std::string_view pattern, bool sqlStyle,
                   std::string_view escape, bool caseSensitive);

// XORs each byte with the two running seeds (low counts up, high down). Applying
// it twice restores the data. A count whose low 16 bits are 0 changes nothing.
void ScrambleBuffer(void* buffer, uint32_t count, uint8_t lowSeed, uint8_t highSeed);

// Dates are day-fraction date-times (days since 1899-12-30); weeks start on Monday.
int IsoDayOfWeek(double date);
int DayOfYear(double date);
double IsoWeekOneStart(int year);
int IsoWeekOfYear(double date);

// Rights bits and counters.
bool IsBitSet(uint32_t word, int n);
void ChangeBit(uint32_t& word, int n, bool value);
// n + 1, except that 2147483647 is followed by 1.
int32_t IncrementChangeCount(int32_t n);
// -n; the one value without a negation, -2147483648, gives 2147483647.
int32_t NegateInteger(int32_t n);
// Zeroes (length mod 256) bytes.
void ZeroSmallBuffer(void* buffer, int32_t length);

// Character classes of the expression tokenizer.
bool IsIdentStartChar(char ch);
bool IsDigitChar(char ch);
bool IsIdentChar(char ch);
bool IsIdentSymbolChar(char ch);
bool IsOperatorChar(char ch);

// Typed minimum and maximum.
inline int32_t MaxInteger(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t MinInteger(int32_t a, int32_t b) { return a < b ? a : b; }
inline int64_t MaxLargeInt(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t MinLargeInt(int64_t a, int64_t b) { return a < b ? a : b; }
inline uint16_t MaxWord(uint16_t a, uint16_t b) { return a > b ? a : b; }
inline uint16_t MinWord(uint16_t a, uint16_t b) { return a < b ? a : b; }
inline int16_t MaxSmallInt(int16_t a, int16_t b) { return a > b ? a : b; }
inline int16_t MinSmallInt(int16_t a, int16_t b) { return a < b ? a : b; }
inline uint8_t MaxByte(uint8_t a, uint8_t b) { return a > b ? a : b; }
inline uint8_t MinByte(uint8_t a, uint8_t b) { return a < b ? a : b; }
// Currency: 64-bit count of ten-thousandths.
inline int64_t MaxCurrency(int64_t a, int64_t b) { return a > b ? a : b; }
inline int64_t MinCurrency(int64_t a, int64_t b) { return a < b ? a : b; }
inline long double MaxFloat(long double a, long double b) { return a > b ? a : b; }
inline long double MinFloat(long double a, long double b) { return a < b ? a : b; }

}  // namespace ostrak
