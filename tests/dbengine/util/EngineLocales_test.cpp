// The locale list, sort tables, locale format settings, the user-default
// settings, and conversions in several locales at once.
#include "dbengine/util/EngineLocales.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/os/CollationTables.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"

namespace ostrak {
namespace {

TEST(EngineLocales, AnsiStandardFirstThenByName) {
  TOstrakLocales list;
  list.LoadLocales(nullptr);
  ASSERT_EQ(list.Count(), 71);
  EXPECT_EQ(list.Item(0).LocaleID, 0u);
  EXPECT_EQ(list.Item(0).Name, "ANSI Standard");
  EXPECT_EQ(list.Item(0).Abbreviation, "ANSI");
  std::vector<std::string> names;
  // The loop starts at 1 because ANSI Standard keeps entry 0 whatever its name. The others are
  // compared as std::string, so the order is by byte value and case counts.
  for (int i = 1; i < list.Count(); ++i) names.push_back(list.Item(i).Name);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  bool phoneBook = false;
  for (int i = 0; i < list.Count(); ++i) {
    const TOstrakLocale& l = list.Item(i);
    EXPECT_TRUE(TOstrakLocales::IsValidLocaleID(l.LocaleID)) << l.Name;
    // 66567 is 65536 + 1031: the id of German (Germany) with a sort variant in the bits above the
    // low 16. It has to appear as an entry of its own, not fold into 1031.
    if (l.LocaleID == 66567) {
      phoneBook = true;
      EXPECT_EQ(l.Name, "German (German Phone Book)");
      EXPECT_EQ(l.Abbreviation, "DEP");
    }
  }
  EXPECT_TRUE(phoneBook);
  // Every locale with a table is listed, once.
  for (const CollationLocale& c : kCollationLocales) {
    int listed = 0;
    // Each match adds 1, so a missing locale shows as 0 and a duplicate as 2.
    for (int i = 0; i < list.Count(); ++i) listed += list.Item(i).LocaleID == c.localeId;
    EXPECT_EQ(listed, 1) << c.localeId;
  }
  list.LoadLocales(nullptr);  // reloading does not duplicate
  EXPECT_EQ(list.Count(), 71);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(EngineLocales, FrozenDataIsPinned) {
  // One less than the 71 entries expected of a loaded list, so the two numbers have to be kept in
  // step.
  EXPECT_EQ(FrozenLocaleCount(), 70);
  const uint32_t firstShipped[] = {1031, 66567, 1033, 1036, 1040, 2057, 3082};
  // These seven ids have a checksum of their own. When only the second check fails, their data
  // still gives its pinned value.
  EXPECT_EQ(FrozenLocaleDataChecksum(firstShipped), 915610323u) << "shipped locale data changed";
  EXPECT_EQ(FrozenLocaleDataChecksum(), 3584683886u) << "frozen locale data changed";
}

// Slips in the checked-in data that no compiler sees: a blank or padded
// name, a separator that is also the other separator, a missing format part.
TEST(EngineLocales, FrozenDataIsWellFormed) {
  TOstrakLocales list;
  list.LoadLocales(nullptr);
  const auto trimmed = [](const std::string& t) {
    // Emptiness is tested first because front() and back() are undefined on an empty string. Only
    // the space character counts as padding.
    return !t.empty() && t.front() != ' ' && t.back() != ' ';
  };
  std::vector<std::string> abbreviations;
  // ANSI Standard is skipped because it breaks these rules by design: its abbreviation has four
  // letters, its currency string is empty, and its short date format writes the month in lower
  // case.
  for (int i = 1; i < list.Count(); ++i) {
    const TOstrakLocale& l = list.Item(i);
    SCOPED_TRACE(l.Name);
    EXPECT_TRUE(trimmed(l.Name));
    EXPECT_EQ(l.Abbreviation.size(), 3u);
    abbreviations.push_back(l.Abbreviation);
    if (i > 1) {
      // The strict comparison of neighbours proves both the order and that no name repeats. Entry
      // 1 is not compared with ANSI Standard, which stands outside the order.
      EXPECT_LT(list.Item(i - 1).Name, l.Name);  // names are unique
    }
    TOstrakLocaleSettings s;
    TOstrakLocales::GetLocaleSettings(l.LocaleID, s);
    // Were both '.', the text 1.234 could mean a little over one or more than a thousand.
    EXPECT_NE(s.DecimalSeparator, s.ThousandSeparator);
    EXPECT_NE(s.DecimalSeparator, '\0');
    EXPECT_NE(s.DateSeparator, '\0');
    EXPECT_NE(s.TimeSeparator, '\0');
    EXPECT_TRUE(trimmed(s.CurrencyString));
    // The search is case-sensitive and accepts longer runs: "M/d/yyyy" passes, since "yy" is found
    // in "yyyy", but a lower-case "mm" does not count as the month.
    for (const char* part : {"d", "M", "yy"}) {
      EXPECT_NE(s.ShortDateFormat.find(part), std::string::npos) << part;
      EXPECT_NE(s.LongDateFormat.find(part), std::string::npos) << part;
    }
    for (const std::string& t : s.ShortMonthNames) EXPECT_TRUE(trimmed(t));
    for (const std::string& t : s.LongMonthNames) EXPECT_TRUE(trimmed(t));
    for (const std::string& t : s.ShortDayNames) EXPECT_TRUE(trimmed(t));
    for (const std::string& t : s.LongDayNames) EXPECT_TRUE(trimmed(t));
    EXPECT_TRUE(trimmed(s.TimeAMString));
    EXPECT_TRUE(trimmed(s.TimePMString));
  }
  // adjacent_find compares neighbours only, so equal abbreviations must first be sorted next to
  // each other.
  std::sort(abbreviations.begin(), abbreviations.end());
  EXPECT_EQ(std::adjacent_find(abbreviations.begin(), abbreviations.end()), abbreviations.end());
}

TEST(EngineLocales, LookupByNameIgnoresCase) {
  TOstrakLocales list;
  list.LoadLocales(nullptr);
  EXPECT_EQ(list.GetLocaleIDByName("ansi standard"), 0u);
  EXPECT_EQ(list.GetLocaleIDByName("GERMAN (GERMANY)"), 1031u);
  EXPECT_EQ(list.GetLocaleIDByName("German (German Phone Book)"), 66567u);
  // An unknown name gives 0, which is also the id of ANSI Standard. LocaleNameExists is what tells
  // the two apart.
  EXPECT_EQ(list.GetLocaleIDByName("Klingon"), 0u);
  EXPECT_EQ(list.GetLocaleIDByName("dutch (netherlands)"), 1043u);
  EXPECT_EQ(list.GetLocaleIDByName("NORWEGIAN BOKM\xC5L (NORWAY)"), 1044u);  // å folds to Å
  EXPECT_EQ(list.GetLocaleIDByName("Swedish (Finland)"), 2077u);
  EXPECT_FALSE(list.LocaleNameExists("Spanish (Spain, Traditional Sort)"));
  EXPECT_TRUE(list.LocaleNameExists("english (united states)"));
  // The start of a listed name is not enough; the whole name has to match.
  EXPECT_FALSE(list.LocaleNameExists("English"));
  EXPECT_TRUE(TOstrakLocales::IsValidLocaleID(0));
  EXPECT_TRUE(TOstrakLocales::IsValidLocaleID(1040));
  EXPECT_FALSE(TOstrakLocales::IsValidLocaleID(1041));
  // Both names share "German (German"; then the space (0x20) sorts before 'y' (0x79).
  EXPECT_EQ(CompareLocaleNames("German (German Phone Book)", "German (Germany)"), -1);
  EXPECT_EQ(CompareLocaleNames("b", "B"), 1);  // byte order, case-sensitive
  EXPECT_EQ(CompareLocaleNames("x", "x"), 0);
}

TEST(EngineLocales, SortTables) {
  TOstrakLocales list;
  // Before the list is loaded, and for unknown ids, the identity.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(list.GetLocaleSortTable(1033)[static_cast<size_t>(i)], i);
  list.LoadLocales(nullptr);
  const TOstrakSortTable& ansi = list.GetLocaleSortTable(0);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(ansi[static_cast<size_t>(i)], i);
  // Addresses are compared: an unknown id gets the very table of id 0, not an equal copy.
  EXPECT_EQ(&list.GetLocaleSortTable(12345), &ansi);

  for (uint32_t id : {1033u, 1031u, 66567u, 3082u, 1053u, 1030u, 1039u}) {
    // In a sort table the index is the position and the value is the character code found there.
    // Positions 0 to 31 keep the control characters, and the locale orders the 224 codes after
    // them.
    const TOstrakSortTable& t = list.GetLocaleSortTable(id);
    EXPECT_EQ(&list.GetLocaleSortTable(id), &t);  // built once, kept
    for (int i = 0; i < 32; ++i) ASSERT_EQ(t[static_cast<size_t>(i)], i);
    std::vector<int> seen(t.begin() + 32, t.end());
    std::sort(seen.begin(), seen.end());
    for (int k = 0; k < 224; ++k) ASSERT_EQ(seen[static_cast<size_t>(k)], 32 + k);  // a permutation
    // The first pair is positions 32 and 33, so the fixed control characters are never compared by
    // locale.
    for (int k = 33; k < 256; ++k) {
      const char a = static_cast<char>(t[static_cast<size_t>(k - 1)]),
                 b = static_cast<char>(t[static_cast<size_t>(k)]);
      const int c = LocaleCompareChar(id, a, b);
      ASSERT_LE(c, 0) << id << " at " << k;
      if (c == 0) {
        ASSERT_LT(static_cast<uint8_t>(a), static_cast<uint8_t>(b));  // ties in code order
      }
    }
    // Turns the table around, from character to position. The permutation check above guarantees
    // that the character is found.
    const auto pos = [&](char ch) {
      return std::find(t.begin(), t.end(), static_cast<uint8_t>(ch)) - t.begin();
    };
    EXPECT_LT(pos('9'), pos('a'));
    // By byte value 'B' (66) comes before 'a' (97), so a table left as the identity would fail
    // here.
    EXPECT_LT(pos('a'), pos('B'));
  }
  // Tables are built on request. 1036 must therefore stay out of the ids used above, or this check
  // fails.
  for (int i = 0; i < list.Count(); ++i)
    if (list.Item(i).LocaleID == 1036) {
      EXPECT_FALSE(list.Item(i).SortTableBuilt());
    }
}

TEST(EngineLocales, AnsiStandardSettings) {
  TOstrakLocaleSettings s;
  // A wrong value set beforehand shows that GetLocaleSettings overwrites what the struct held.
  s.DecimalSeparator = '#';
  TOstrakLocales::GetLocaleSettings(0, s);
  EXPECT_EQ(s, AnsiStandardLocaleSettings());
  EXPECT_EQ(s.CurrencyString, "");
  EXPECT_EQ(s.ThousandSeparator, ',');
  EXPECT_EQ(s.DecimalSeparator, '.');
  EXPECT_EQ(s.CurrencyDecimals, 2);
  EXPECT_EQ(s.DateSeparator, '-');
  EXPECT_EQ(s.ShortDateFormat, "yyyy-mm-dd");
  EXPECT_EQ(s.LongDateFormat, "dddd, mmmm dd, yyyy");
  EXPECT_EQ(s.TimeSeparator, ':');
  EXPECT_EQ(s.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(s.LongTimeFormat, "hh:mm:ss");
  // Month and day names count from 0, so 11 is December and day 0 is Sunday.
  EXPECT_EQ(s.ShortMonthNames[11], "Dec");
  EXPECT_EQ(s.LongDayNames[0], "Sunday");
  EXPECT_EQ(s.TwoDigitYearCenturyWindow, 50);
  TOstrakLocales::GetLocaleSettings(999999, s);  // unknown ids fall back to ANSI Standard
  EXPECT_EQ(s, AnsiStandardLocaleSettings());
}

TEST(EngineLocales, TimeFormatRule) {
  std::string shortFormat, longFormat;
  // Both flags set and both clear are checked. The long format is the short one with ":ss" added
  // after the minutes, before any AMPM.
  BuildLocaleTimeFormats(1, 1, shortFormat, longFormat);
  EXPECT_EQ(shortFormat, "hh:mm");
  EXPECT_EQ(longFormat, "hh:mm:ss");
  BuildLocaleTimeFormats(0, 0, shortFormat, longFormat);
  EXPECT_EQ(shortFormat, "h:mm AMPM");
  EXPECT_EQ(longFormat, "h:mm:ss AMPM");
  TOstrakLocaleSettings s;
  TOstrakLocales::GetLocaleSettings(1033, s);
  EXPECT_EQ(s.ShortTimeFormat, "h:mm AMPM");
  EXPECT_EQ(s.ShortDateFormat, "M/d/yyyy");
  TOstrakLocales::GetLocaleSettings(2057, s);
  EXPECT_EQ(s.ShortTimeFormat, "hh:mm");
  EXPECT_EQ(s.CurrencyString, "\xA3");
  TOstrakLocales::GetLocaleSettings(1031, s);
  EXPECT_EQ(s.DecimalSeparator, ',');
  EXPECT_EQ(s.DateSeparator, '.');
  // Texts hold one byte per character: 0xE4 is the a-umlaut, as 0xA3 above is the pound sign.
  EXPECT_EQ(s.LongMonthNames[2], "M\xE4rz");
}

TEST(EngineLocales, UserDefaultSettingsAreReplacedWhole) {
  const auto before = UserFormatSettings();
  // Holds only if every earlier test in the process has put the default back, as this one does at
  // its end.
  EXPECT_EQ(*before, AnsiStandardLocaleSettings());
  TOstrakLocaleSettings german;
  TOstrakLocales::GetLocaleSettings(1031, german);
  SetUserFormatSettings(german);
  EXPECT_EQ(FloatToAnsiStr(2.5), "2,5");
  // FloatToAnsiStr without settings follows the user default and writes a comma, while
  // EngineTextToFloat still reads the point.
  EXPECT_EQ(EngineTextToFloat("2.5"), 2.5);
  EXPECT_EQ(before->DecimalSeparator, '.');  // an old snapshot stays intact
  SetUserFormatSettings(*before);
  EXPECT_EQ(FloatToAnsiStr(2.5), "2.5");
}

// Conversions in two locales at once, while the user default is replaced and
// a sort table is built concurrently: each thread sees only its own settings.
TEST(ThreadedEngineLocales, ConversionsInDifferentLocalesAtOnce) {
  TOstrakLocales list;
  list.LoadLocales(nullptr);
  const double when = platform::ComposeDateTime(platform::EncodeDate(2019, 3, 5),
                                                platform::EncodeTime(15, 7, 0, 0));
  std::atomic<int> failures{0};
  // Start gate: the threads spin until it is set, so that their loops overlap instead of one
  // finishing before the next is created.
  std::atomic<bool> go{false};
  auto worker = [&](uint32_t id, const std::string& number, const std::string& date,
                    const std::string& longDate) {
    while (!go.load()) std::this_thread::yield();
    TOstrakLocaleSettings s;
    TOstrakLocales::GetLocaleSettings(id, s);
    // Neither worker uses 66567 as its own locale. Both ask for its table, not yet built in this
    // list, so the first request may come from two threads at once.
    const TOstrakSortTable& table = list.GetLocaleSortTable(66567);
    for (int i = 0; i < 500; ++i) {
      std::string text;
      // 1.5 is exact in binary, so the value read back can be compared without a tolerance.
      if (FloatToAnsiStr(1.5, s) != number) ++failures;
      if (FormattedTextToFloat(number, s.DecimalSeparator, s) != 1.5) ++failures;
      if (!TryFormatDateTime(s.ShortDateFormat, when, s, text) || text != date) ++failures;
      // The short format carries no time, so the date read back is compared without the 15:07 held
      // in when.
      if (FormattedTextToDate(date, s.ShortDateFormat, s) != platform::EncodeDate(2019, 3, 5))
        ++failures;
      if (!TryFormatDateTime(s.LongDateFormat, when, s, text) || text != longDate) ++failures;
      if (table[32] != list.GetLocaleSortTable(66567)[32]) ++failures;
    }
  };
  std::thread writer([&] {
    while (!go.load()) std::this_thread::yield();
    TOstrakLocaleSettings french;
    TOstrakLocales::GetLocaleSettings(1036, french);
    for (int i = 0; i < 200; ++i) {
      // The workers pass their own settings to every conversion, so this switching must not reach
      // them. The last round, 199, is odd and leaves French in place, hence the reset after the
      // loop.
      SetUserFormatSettings(i % 2 ? french : AnsiStandardLocaleSettings());
      if (UserFormatSettings()->ShortMonthNames.size() != 12) ++failures;
    }
    SetUserFormatSettings(AnsiStandardLocaleSettings());
  });
  std::thread german(worker, 1031u, "1,5", "05.03.2019", "Dienstag, 5. M\xE4rz 2019");
  std::thread english(worker, 1033u, "1.5", "3/5/2019", "Tuesday, March 5, 2019");
  go = true;
  // All three threads are joined before the count is read and before the locals they capture by
  // reference go out of scope.
  german.join();
  english.join();
  writer.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace ostrak
