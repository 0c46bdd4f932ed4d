// The checked-in data of the engine's locales: for each locale of the
// collation set, what the locale service of the original platform reports
// for it without user overrides (language name, abbreviated language name
// and the raw format items). The time formats are not stored; they are built
// from the leading-zero and clock items. Texts are Windows-1252.
//
// This data is part of the engine's behaviour (how tables convert values and
// which names SQL accepts), so it is pinned by checksum tests: entries are
// appended, never changed.
#pragma once

#include <cstdint>
#include <span>

namespace ostrak {

struct FrozenLocale {
  uint32_t id;
  const char* name;
  const char* abbreviation;
  const char* currency;
  int32_t currencyFormat;     // ICURRENCY
  int32_t negCurrencyFormat;  // INEGCURR
  char thousand;
  char decimal;
  int32_t currencyDigits;
  char dateSeparator;
  const char* shortDate;
  const char* longDate;
  char timeSeparator;
  const char* am;
  const char* pm;
  int leadingZero;  // ITLZERO
  int clock24;      // ITIME
  const char* shortMonths[12];
  const char* longMonths[12];
  const char* shortDays[7];  // Sunday first
  const char* longDays[7];
};

// Every entry, in the order shipped (not sorted).
std::span<const FrozenLocale> FrozenLocales();
// Nullptr for an id outside the set.
const FrozenLocale* FindFrozenLocale(uint32_t id);

}  // namespace ostrak
