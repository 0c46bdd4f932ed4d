// The SQL parse fuzz target in the normal test run: its seeds are the
// program's statements and the grammar tables (KORVEX_UPDATE_SEEDS writes
// them), replayed and then mutated (FuzzMutation.h).
#define KORVEX_FUZZ_NO_ENTRY
#include "tools/fuzz/sql_parse.cpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/dbengine/sql/SqlGrammarRows.h"
#include "tests/dbengine/sql/SqlTestSupport.h"
#include "tests/support/FuzzMutation.h"
#include "tests/support/TestPaths.h"

namespace ostrak::testing {
namespace {

using namespace fuzzrun;

// Pieces of the grammar handed to RunTarget, among them lone quotes and a comment opener that can
// leave a text unclosed, an integer beyond 32 bits, and the byte E9, which is not valid UTF-8 on
// its own.
const std::vector<const char*> kSqlFragments = {
    "(", ")", "'", "\"", "[", "]", "\\", ".", ",", "*", "?", ";", "=", "@", "\r\n", "--", "/*", "*/",
    " SELECT ", " FROM ", " WHERE ", " IN (SELECT a FROM u)", " UNION ", " ALL ", " ORDER BY ", " GROUP BY 1",
    " HAVING ", " JOIN u ON ", " LEFT OUTER ", " AS ", " INTO ", " TOP 9", " LOCALE CODE 1033",
    " ENCRYPTED WITH 'pw'", " COMMIT INTERVAL 5", " VALUES (", " SET a = ", " ADD ", " DROP ", " REDEFINE ",
    " PRIMARY KEY ", " UNIQUE ", " CONSTRAINT ", " TEXT INDEX (a) STOP WORDS ", " USER MAJOR VERSION ",
    " INTEGER", " CHAR(20)", " DEFAULT -", " SUM(", " LIST(a, ", " COUNT(*)", "99999999999", "\xE9"};

// The texts the seeds hold, each under a stable file name.
std::vector<std::pair<std::string, std::string>> SeedTexts() {
  std::vector<std::pair<std::string, std::string>> seeds;
  for (const ProgramStatement& s : LoadProgramStatements()) seeds.emplace_back("program_" + s.Name, s.Text);
  const std::pair<const char*, const std::vector<GrammarRow>*> tables[] = {
      {"select", &SelectGrammarRows()}, {"change", &ChangeGrammarRows()}, {"table", &TableGrammarRows()}};
  for (const auto& [name, rows] : tables) {
    for (size_t i = 0; i < rows->size(); ++i) {
      char file[64];
      // The number is the row's place in its table, from 1: the first SELECT row is
      // grammar_select_001. A row put in the middle renames the seeds after it.
      std::snprintf(file, sizeof file, "grammar_%s_%03zu", name, i + 1);
      seeds.emplace_back(file, (*rows)[i].Text);
    }
  }
  return seeds;
}

TEST(SqlFuzz, SeedsAreTheFixtureAndTheGrammarTables) {
  const std::filesystem::path dir = std::filesystem::path(KORVEX_SOURCE_DIR) / "tools/fuzz/seeds/sql_parse";
  const auto texts = SeedTexts();
  if (std::getenv("KORVEX_UPDATE_SEEDS") != nullptr) {
    // The directory is emptied first so that seeds of removed rows do not stay behind; the checks
    // below then read what was just written.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const auto& [name, text] : texts) std::ofstream(dir / name, std::ios::binary) << text;
  }
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.insert(entry.path().filename().string());
  // The count is needed besides the texts: it finds files no row stands for, and a missing file
  // for the row with the empty text, which would read as empty and match.
  EXPECT_EQ(files.size(), texts.size());
  for (const auto& [name, text] : texts) {
    // Binary mode, as some rows hold CR LF, which a text stream would change on Windows.
    std::ifstream in(dir / name, std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(stored, text) << name;
  }
}

TEST(SqlFuzz, SeedsAndMutations) {
  RunTarget("sql_parse", MutationsPerSeed(100), sqlfuzz::ParseText, kSqlFragments, 0);
}

}  // namespace
}  // namespace ostrak::testing
