// Tables under each locale of the set: SQL's LOCALE CODE creates them, they
// open, and their index walks and a statement's ORDER BY in the same locale
// give the language's order. One case per sort table: the locales that share
// a table are checked together. Locales the engine cannot order are still
// refused by SQL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlLocales : public SqlRunTest {};

struct LocaleOrder {
  const char* Tailoring;
  std::vector<uint32_t> Locales;
  std::vector<std::string> Words;  // in the language's order
};

TEST_F(SqlLocales, IndexesSortByTheirLocale) {
  const LocaleOrder cases[] = {
      // Accented and Nordic letters sort as their base letter.
      {"base order",
       {1043, 2070, 1046, 1027, 2108, 3079, 4105, 3084},
       {"abacate", "a\xE7\xE3o", "acre", "\xE1gua", "\xE5l", "azul"}},
      // ñ after n; ch and ll are two letters each (modern order).
      {"Spanish",
       {2058, 11274, 21514, 1110},
       {"cana", "canoa", "ca\xF1\xF3n", "cena", "chico", "cuna", "llama", "luz"}},
      // å, ä, ö after z; æ and ø are ä and ö, ü is y.
      {"Swedish and Finnish",
       {1053, 2077, 1035},
       {"apa", "mygga", "m\xFCsli", "myta", "zebra", "\xE5sna", "\xE4ra", "\xE6ter", "\xF6ga",
        "\xF8rn"}},
      // æ, ø, å after z; ä and ö are æ and ø.
      {"Danish and Norwegian",
       {1030, 1044, 2068},
       {"abe", "zebra", "\xE6g", "\xE4rger", "\xF8l", "\xF6re", "\xE5l"}},
      // Accented vowels and ð after their letters; þ, æ, ö after z.
      {"Icelandic",
       {1039},
       {"akur", "auga", "\xE1s", "b\xF3k", "gudda", "gu\xF0r\xFAn", "gufa", "yfir", "\xFDsa",
        "\xFEing", "\xE6\xF0ur", "\xF6r"}},
  };
  for (const LocaleOrder& c : cases) {
    std::string expected;
    for (const std::string& w : c.Words) expected += (expected.empty() ? "" : "|") + w;
    for (uint32_t locale : c.Locales) {
      SCOPED_TRACE(std::string(c.Tailoring) + ", locale " + std::to_string(locale));
      const std::string table = "t" + std::to_string(locale);
      const std::string code = " LOCALE CODE " + std::to_string(locale);
      Exec("CREATE TABLE " + table + " (s VARCHAR(20), PRIMARY KEY (s)" + code + ")");
      for (auto w = c.Words.rbegin(); w != c.Words.rend(); ++w)
        Exec("INSERT INTO " + table + " (s) VALUES ('" + *w + "')");
      auto cursor = OpenCursor(*db.Db, table);
      EXPECT_EQ(cursor->GetLocaleID(), locale);
      EXPECT_EQ(JoinLines(ResultLines(*cursor), false), expected);
      EXPECT_EQ(Ordered("SELECT s FROM " + table + " ORDER BY s DESC" + code),
                JoinLines(std::vector<std::string>(c.Words.rbegin(), c.Words.rend()), false));
    }
  }
}

TEST_F(SqlLocales, LocalesWithoutATableAreRefused) {
  // Traditional Spanish (its ch and ll are letters of their own), and
  // locales of other code pages: Czech, Greek, Russian, Japanese.
  for (uint32_t locale : {1034u, 1029u, 1032u, 1049u, 1041u}) {
    const std::string id = std::to_string(locale);
    EXPECT_EQ(
        EngineMessageOf([&] { Exec("CREATE TABLE x (s VARCHAR(10), LOCALE CODE " + id + ")"); }),
        "OSTRAK Engine Error # 11949 SQL parsing error - Expected locale code but instead found " +
            id + " in CREATE TABLE SQL statement at line 1, column 44");
  }
  Exec("CREATE TABLE nl (s VARCHAR(10), LOCALE \"Dutch (Netherlands)\")");
  EXPECT_EQ(OpenCursor(*db.Db, "nl")->GetLocaleID(), 1043u);
}

}  // namespace
}  // namespace ostrak::testing
