// The engine's locale list, sort tables and format settings. See EngineLocales.h.
// The locales and their format items are the checked-in data of
// FrozenLocales.h; the time formats are built from its leading-zero and clock
// items by BuildLocaleTimeFormats.
#include "dbengine/util/EngineLocales.h"

#include <ctime>

#include "dbengine/os/OsLocale.h"
#include "dbengine/util/FrozenLocales.h"
#include "platform/DateTime.h"

namespace ostrak {

namespace {

// The user-default settings and the date source: the engine's settings, the
// only shared mutable state of this unit, each behind its own mutex.
struct UserSettingsHolder {
  std::mutex mutex;
  std::shared_ptr<const TOstrakLocaleSettings> value =
      std::make_shared<const TOstrakLocaleSettings>();
};
// The holder is built on the first call, and C++ makes that initialisation thread-safe, so code
// that runs during static initialisation can already use it.
UserSettingsHolder& UserSettings() {
  static UserSettingsHolder holder;
  return holder;
}

struct TodayHolder {
  std::mutex mutex;
  TodaySource source;
};
TodayHolder& TodayState() {
  static TodayHolder holder;
  return holder;
}

// Local date and time to the millisecond: CURRENT_TIME and CURRENT_TIMESTAMP
// read it, so the clock must not stop at whole seconds.
double SystemToday() {
  timespec clock{};
  if (clock_gettime(CLOCK_REALTIME, &clock) != 0) return 0.0;
  const std::time_t now = clock.tv_sec;
  // The division truncates: 999999999 ns gives 999, so the value stays within 0..999 and never
  // carries into the next second.
  const int millisecond = static_cast<int>(clock.tv_nsec / 1000000);
  std::tm parts{};
  if (localtime_r(&now, &parts) == nullptr) return 0.0;
  double date = 0.0, time = 0.0;
  // tm_year counts from 1900 and tm_mon from 0, hence the two offsets. A date that cannot be
  // encoded gives 0.0, as the clock failures above do.
  if (!platform::TryEncodeDate(parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, date))
    return 0.0;
  const int second = parts.tm_sec > 59 ? 59 : parts.tm_sec;  // a leap second
  platform::TryEncodeTime(parts.tm_hour, parts.tm_min, second, millisecond, time);
  return platform::ComposeDateTime(date, time);
}

// Maps each byte to itself. GetLocaleSortTable falls back on it when the list has no entry with id
// 0, as before LoadLocales or after Clear.
const TOstrakSortTable& IdentitySortTable() {
  static const TOstrakSortTable table = [] {
    TOstrakSortTable t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    return t;
  }();
  return table;
}

// 32-bit FNV-1a: xor the byte in, then multiply modulo 2^32. The cast to uint8_t matters where
// char is signed: 0xE9 would otherwise widen to 0xFFFFFFE9 and change the checksum from one
// platform to another.
void Hash(uint32_t& h, std::string_view s) {
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  h ^= 0xFFu;  // field end, so that "ab","c" differs from "a","bc"
  h *= 16777619u;
}

// Hashes the decimal text, so neither the field's width nor the machine's byte order affects the
// result: 12 goes in as '1', '2' and the end mark.
void HashInt(uint32_t& h, int64_t v) {
  Hash(h, std::to_string(v));
}

// Every field of an entry, in order.
void HashFrozenLocale(uint32_t& h, const FrozenLocale& f) {
  HashInt(h, f.id);
  Hash(h, f.name);
  Hash(h, f.abbreviation);
  Hash(h, f.currency);
  HashInt(h, f.currencyFormat);
  HashInt(h, f.negCurrencyFormat);
  // A single char has no terminator, so the view is given length 1 explicitly; a zero character
  // would still count as one byte.
  Hash(h, std::string_view(&f.thousand, 1));
  Hash(h, std::string_view(&f.decimal, 1));
  HashInt(h, f.currencyDigits);
  Hash(h, std::string_view(&f.dateSeparator, 1));
  Hash(h, f.shortDate);
  Hash(h, f.longDate);
  Hash(h, std::string_view(&f.timeSeparator, 1));
  Hash(h, f.am);
  Hash(h, f.pm);
  HashInt(h, f.leadingZero);
  HashInt(h, f.clock24);
  for (const char* s : f.shortMonths) Hash(h, s);
  for (const char* s : f.longMonths) Hash(h, s);
  for (const char* s : f.shortDays) Hash(h, s);
  for (const char* s : f.longDays) Hash(h, s);
}

}  // namespace

const TOstrakLocaleSettings& AnsiStandardLocaleSettings() {
  static const TOstrakLocaleSettings settings;
  return settings;
}

std::shared_ptr<const TOstrakLocaleSettings> UserFormatSettings() {
  UserSettingsHolder& h = UserSettings();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.value;
}

void SetUserFormatSettings(const TOstrakLocaleSettings& settings) {
  // The copy is made before the lock is taken: readers do not wait for the string copies, and if
  // an allocation throws, the old value stays in place.
  auto fresh = std::make_shared<const TOstrakLocaleSettings>(settings);
  UserSettingsHolder& h = UserSettings();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.value = std::move(fresh);
}

TodaySource SetTodaySource(TodaySource source) {
  TodayHolder& h = TodayState();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Taking the old source and storing the new one under one lock means a concurrent Today sees one
  // or the other, never the moved-from state between.
  TodaySource previous = std::move(h.source);
  h.source = std::move(source);
  return previous;
}

double Today() {
  TodaySource source;
  {
    TodayHolder& h = TodayState();
    std::lock_guard<std::mutex> lock(h.mutex);
    // The source is copied under the lock but called outside it, so it may itself call Today or
    // SetTodaySource without deadlock. In return, a source that has just been replaced may still
    // be running in another thread.
    source = h.source;
  }
  return source ? source() : SystemToday();
}

void BuildLocaleTimeFormats(int leadingZero, int clock24, std::string& shortFormat,
                            std::string& longFormat) {
  // For example, 0 and 0 give "h:mm AMPM" and "h:mm:ss AMPM"; 1 and 1 give "hh:mm" and "hh:mm:ss".
  // Any nonzero value counts as on.
  const std::string hour = leadingZero == 0 ? "h" : "hh";
  const std::string suffix = clock24 == 0 ? " AMPM" : "";
  shortFormat = hour + ":mm" + suffix;
  longFormat = hour + ":mm:ss" + suffix;
}

int CompareLocaleNames(std::string_view a, std::string_view b) {
  // Compares bytes as unsigned and is case-sensitive, unlike the name lookups below, which ignore
  // case.
  return SignOf(a.compare(b));
}

int CompareLocaleSortChar(const TOstrakSortChar& a, const TOstrakSortChar& b) {
  // Only a's LocaleID is used, so both entries must carry the same locale.
  return SignOf(LocaleCompareChar(a.LocaleID, static_cast<char>(a.Char), static_cast<char>(b.Char)));
}

const TOstrakSortTable& TOstrakLocale::GetSortTable() {
  // Threads that arrive during the build wait for it to finish. If the build throws, the flag
  // stays unset and the next call tries again.
  std::call_once(sortTableOnce_, [this] {
    TOstrakSortChar entries[224];
    for (int i = 0; i < 224; ++i)
      entries[i] = TOstrakSortChar{LocaleID, static_cast<uint8_t>(32 + i)};
    // Locale 0 skips the sort, so its entries stay in code order and the table is the identity.
    if (LocaleID != 0) {
      // Stable insertion sort: characters the locale ranks equal keep their
      // code order, and no ordering the comparison might give can misbehave.
      for (int i = 1; i < 224; ++i) {
        TOstrakSortChar e = entries[i];
        int j = i - 1;
        while (j >= 0 && CompareLocaleSortChar(entries[j], e) > 0) {
          entries[j + 1] = entries[j];
          --j;
        }
        entries[j + 1] = e;
      }
    }
    for (int i = 0; i < 32; ++i) sortTable_[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // The table goes from position to character, not from character to rank: if the locale puts
    // 'a' (97) first, slot 32 holds 97.
    for (int k = 0; k < 224; ++k) sortTable_[static_cast<size_t>(32 + k)] = entries[k].Char;
    // Stored last, with release order, so a thread that reads true in SortTableBuilt also sees the
    // filled table.
    sortTableBuilt_.store(true, std::memory_order_release);
  });
  return sortTable_;
}

bool TOstrakLocale::SortTableBuilt() const {
  return sortTableBuilt_.load(std::memory_order_acquire);
}

void TOstrakLocales::LoadLocales(TOstrakEngineManager* owner) {
  Clear();
  std::vector<std::unique_ptr<TOstrakLocale>> found;
  for (const FrozenLocale& f : FrozenLocales()) {
    auto locale = std::make_unique<TOstrakLocale>(owner);
    locale->LocaleID = f.id;
    locale->Name = f.name;
    locale->Abbreviation = f.abbreviation;
    found.push_back(std::move(locale));
  }
  // Stable, so that equal names (none today) keep the enumeration order.
  for (size_t i = 1; i < found.size(); ++i) {
    for (size_t j = i; j > 0 && CompareLocaleNames(found[j - 1]->Name, found[j]->Name) > 0; --j)
      std::swap(found[j - 1], found[j]);
  }
  auto ansi = std::make_unique<TOstrakLocale>(owner);
  ansi->LocaleID = 0;
  ansi->Name = "ANSI Standard";
  ansi->Abbreviation = "ANSI";
  // ANSI Standard is added after the sort and ahead of the others, so it is item 0 whatever their
  // names are.
  items_.push_back(std::move(ansi));
  for (auto& l : found) items_.push_back(std::move(l));
}

void TOstrakLocales::Clear() {
  // Destroys the locales with their sort tables, so references obtained from Item or
  // GetLocaleSortTable dangle afterwards.
  items_.clear();
}

bool TOstrakLocales::IsValidLocaleID(uint32_t localeId) {
  return localeId == 0 || OsIsValidLocale(localeId);
}

bool TOstrakLocales::LocaleNameExists(std::string_view name) const {
  for (const auto& l : items_)
    if (CompareTextIgnoreCase(l->Name, name) == 0) return true;
  return false;
}

uint32_t TOstrakLocales::GetLocaleIDByName(std::string_view name) const {
  for (const auto& l : items_)
    if (CompareTextIgnoreCase(l->Name, name) == 0) return l->LocaleID;
  // An unknown name and ANSI Standard both give 0; LocaleNameExists tells them apart.
  return 0;
}

const TOstrakSortTable& TOstrakLocales::GetLocaleSortTable(uint32_t localeId) const {
  // Although this method is const, the first request for a locale builds its table here, since a
  // const unique_ptr still gives access to a mutable object.
  for (const auto& l : items_)
    if (l->LocaleID == localeId) return l->GetSortTable();
  for (const auto& l : items_)
    if (l->LocaleID == 0) return l->GetSortTable();
  return IdentitySortTable();
}

void TOstrakLocales::GetLocaleSettings(uint32_t localeId, TOstrakLocaleSettings& settings) {
  // Every field is reset first, so nothing of the caller's old value survives.
  // TwoDigitYearCenturyWindow is not set below and keeps the default of 50 for every locale.
  settings = AnsiStandardLocaleSettings();
  const FrozenLocale* f = localeId == 0 ? nullptr : FindFrozenLocale(localeId);
  if (f == nullptr) return;
  settings.CurrencyString = f->currency;
  settings.CurrencyFormat = f->currencyFormat;
  settings.NegCurrFormat = f->negCurrencyFormat;
  settings.ThousandSeparator = f->thousand;
  settings.DecimalSeparator = f->decimal;
  settings.CurrencyDecimals = f->currencyDigits;
  settings.DateSeparator = f->dateSeparator;
  settings.ShortDateFormat = f->shortDate;
  settings.LongDateFormat = f->longDate;
  settings.TimeSeparator = f->timeSeparator;
  settings.TimeAMString = f->am;
  settings.TimePMString = f->pm;
  BuildLocaleTimeFormats(f->leadingZero, f->clock24, settings.ShortTimeFormat,
                         settings.LongTimeFormat);
  for (size_t i = 0; i < 12; ++i) {
    settings.ShortMonthNames[i] = f->shortMonths[i];
    settings.LongMonthNames[i] = f->longMonths[i];
  }
  for (size_t i = 0; i < 7; ++i) {
    settings.ShortDayNames[i] = f->shortDays[i];
    settings.LongDayNames[i] = f->longDays[i];
  }
}

int FrozenLocaleCount() {
  return static_cast<int>(FrozenLocales().size());
}

uint32_t FrozenLocaleDataChecksum() {
  // The FNV-1a starting value. Entries are chained through one hash, so their order counts as well
  // as their content.
  uint32_t h = 2166136261u;
  for (const FrozenLocale& f : FrozenLocales()) HashFrozenLocale(h, f);
  return h;
}

uint32_t FrozenLocaleDataChecksum(std::span<const uint32_t> ids) {
  uint32_t h = 2166136261u;
  for (uint32_t id : ids) {
    const FrozenLocale* f = FindFrozenLocale(id);
    // One id without an entry discards the whole sum. An empty id list is different: it returns
    // the starting value, not 0.
    if (f == nullptr) return 0;
    HashFrozenLocale(h, *f);
  }
  return h;
}

}  // namespace ostrak
