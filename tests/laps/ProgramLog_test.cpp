// The program's log file across rotations: korvex.log and its older
// generations korvex.log.1 (the newest) to korvex.log.5, the lines in order
// from the oldest generation kept to the current file, the oldest dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "laps/ProgramLog.h"
#include "tests/support/TempFolder.h"

namespace laps_test {
namespace {

TEST(ProgramLog, KeepsItsGenerationsNewestFirstAndDropsTheOldest) {
  korvextest::TempFolder folder;
  const std::string path = folder.Path() + "/korvex.log";
  laps::TProgramLog log(folder.Path() + "/", 200);  // a few lines a generation
  const int written = 100;
  for (int i = 0; i < written; ++i) log.Write("line " + std::to_string(i));

  const int generations = 5;  // korvex.log.1 to korvex.log.5, as the README says
  std::vector<int> kept;
  for (int n = generations; n >= 0; --n) {
    const std::string file = n == 0 ? path : path + "." + std::to_string(n);
    std::ifstream in(file);
    ASSERT_TRUE(in) << file;
    int lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      const size_t at = line.find(" line ");
      ASSERT_NE(at, std::string::npos) << line;
      kept.push_back(std::stoi(line.substr(at + 6)));
    }
    EXPECT_GT(lines, 0) << file;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  struct stat none {};
  EXPECT_NE(::stat((path + "." + std::to_string(generations + 1)).c_str(), &none), 0);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), written - 1);
  EXPECT_GT(kept.front(), 0);  // the oldest lines are gone
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1) << i;
}

}  // namespace
}  // namespace laps_test
