// The engine's locales: the list of locales it knows, each locale's character
// sort order, and the format settings (dates, times, numbers) of a locale.
//
// Rules kept here:
// - Format settings are a value (`TOstrakLocaleSettings`) passed to every
//   conversion that needs one; nothing swaps process-wide settings. The one
//   shared value is the user-default settings: it starts as the ANSI Standard
//   values, is replaced whole and read as an immutable snapshot.
// - The locale list is the frozen locale set of the collation tables, with
//   names, abbreviations and settings checked in as data (FrozenLocales.h):
//   "ANSI Standard" (id 0) first, then the others by name in byte order. No
//   system locale service is asked, so every machine lists and formats the
//   same way.
// - A sort table is built once per locale (std::call_once); characters the
//   locale compares as equal keep their code order, so tables are
//   deterministic. Entries 0..31 are their own index.
// - The list is filled before the engine runs and only read while it runs;
//   its owner (the engine manager) serialises LoadLocales and Clear.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak {

class TOstrakEngineManager;

// The format settings of one locale (8-bit Windows-1252 texts).
struct TOstrakLocaleSettings {
  std::string CurrencyString;
  int32_t CurrencyFormat = 0;
  int32_t NegCurrFormat = 0;
  char ThousandSeparator = ',';
  char DecimalSeparator = '.';
  int32_t CurrencyDecimals = 2;
  char DateSeparator = '-';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongDateFormat = "dddd, mmmm dd, yyyy";
  char TimeSeparator = ':';
  std::string TimeAMString = "AM";
  std::string TimePMString = "PM";
  std::string ShortTimeFormat = "hh:mm";
  std::string LongTimeFormat = "hh:mm:ss";
  std::array<std::string, 12> ShortMonthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string, 12> LongMonthNames{"January",   "February", "March",    "April",
                                             "May",       "June",     "July",     "August",
                                             "September", "October",  "November", "December"};
  // Sunday first.
  std::array<std::string, 7> ShortDayNames{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string, 7> LongDayNames{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // Two-digit years are placed within this many years before the current year
  // (0: in the current century).
  int32_t TwoDigitYearCenturyWindow = 50;

  bool operator==(const TOstrakLocaleSettings&) const = default;
};

// The ANSI Standard values (the defaults above).
const TOstrakLocaleSettings& AnsiStandardLocaleSettings();

// The user-default settings: a snapshot that stays valid while held, however
// often the value is replaced meanwhile.
std::shared_ptr<const TOstrakLocaleSettings> UserFormatSettings();
// Replaces the user-default settings whole (the application does this once at
// start-up; the engine manager's RestoreFormatSettings writes it).
void SetUserFormatSettings(const TOstrakLocaleSettings& settings);

// Now, as a day-fraction date-time (local time, to the millisecond). Tests
// inject a fixed source; an empty function restores the system clock. Returns the previous one.
using TodaySource = std::function<double()>;
TodaySource SetTodaySource(TodaySource source);
double Today();

// The hour, minute and suffix rule of a locale's time formats: hour part "h"
// when leading zeros are off (ITLZERO 0), else "hh"; suffix " AMPM" on the
// 12-hour clock (ITIME 0), else empty.
void BuildLocaleTimeFormats(int leadingZero, int clock24, std::string& shortFormat,
                            std::string& longFormat);

using TOstrakSortTable = std::array<uint8_t, 256>;

// One entry of the sort-table building: a character and the locale that orders it.
struct TOstrakSortChar {
  uint32_t LocaleID = 0;
  uint8_t Char = 0;
};

// Sort callbacks; each returns exactly -1, 0 or 1.
int CompareLocaleNames(std::string_view a, std::string_view b);
int CompareLocaleSortChar(const TOstrakSortChar& a, const TOstrakSortChar& b);

class TOstrakLocale {
 public:
  explicit TOstrakLocale(TOstrakEngineManager* owner) : Owner(owner) {}
  TOstrakLocale(const TOstrakLocale&) = delete;
  TOstrakLocale& operator=(const TOstrakLocale&) = delete;

  // Built on first use, once, whichever thread asks first.
  const TOstrakSortTable& GetSortTable();
  bool SortTableBuilt() const;

  TOstrakEngineManager* Owner;
  uint32_t LocaleID = 0;
  std::string Name;
  std::string Abbreviation;

 private:
  TOstrakSortTable sortTable_{};
  std::once_flag sortTableOnce_;
  std::atomic<bool> sortTableBuilt_{false};
};

// The locale list of the engine manager (its `Locales`). The manager's
// LoadLocales, IsValidLocaleID, LocaleNameExists, GetLocaleIDByName,
// GetLocaleSortTable and GetLocaleSettings forward here.
class TOstrakLocales {
 public:
  TOstrakLocales() = default;
  TOstrakLocales(const TOstrakLocales&) = delete;
  TOstrakLocales& operator=(const TOstrakLocales&) = delete;

  // Clears the list, then lists ANSI Standard and the frozen locale set.
  void LoadLocales(TOstrakEngineManager* owner);
  void Clear();
  int Count() const { return static_cast<int>(items_.size()); }
  TOstrakLocale& Item(int index) const { return *items_[static_cast<size_t>(index)]; }

  // True for 0 and for every locale with collation tables (OsIsValidLocale);
  // it does not consult the list.
  static bool IsValidLocaleID(uint32_t localeId);
  // Names compare ignoring case through the Windows-1252 fold.
  bool LocaleNameExists(std::string_view name) const;
  // 0 (ANSI Standard) when no listed locale has the name.
  uint32_t GetLocaleIDByName(std::string_view name) const;
  // The table of the first listed locale with the id, else ANSI Standard's
  // (the identity). The reference lives as long as the list entry.
  const TOstrakSortTable& GetLocaleSortTable(uint32_t localeId) const;
  // Id 0 (and any id outside the frozen set): the ANSI Standard values.
  static void GetLocaleSettings(uint32_t localeId, TOstrakLocaleSettings& settings);

 private:
  std::vector<std::unique_ptr<TOstrakLocale>> items_;
};

// Checked-in locale data (the set listed after ANSI Standard), for tests that pin it.
int FrozenLocaleCount();
// A checksum over every frozen name, abbreviation and setting.
uint32_t FrozenLocaleDataChecksum();
// The same over the entries of the given ids, in that order (0 when an id
// has none), so that data already shipped stays pinned as entries are added.
uint32_t FrozenLocaleDataChecksum(std::span<const uint32_t> ids);

}  // namespace ostrak
