// sqlparse against golden output: two statements and one error from one
// script, the ways to give the text, and refused input.
#include "tools/sqlparse/SqlParse.cpp"

#include <gtest/gtest.h>

#include <sstream>

#include "tests/dbengine/sql/SqlTestSupport.h"

namespace {

struct Result {
  int Code;
  std::string Out, Err;
};

// Runs the tool in-process, with string streams standing in for its input, output and error, so a
// test can check all three along with the exit code.
Result RunTool(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = sqlparse::Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(SqlParseTool, GoldenOutput) {
  // CR LF line ends, a comment inside a statement and a last statement with no semicolon all have
  // to get through the splitting.
  const std::string script =
      "SELECT nome, COUNT(*) AS giri FROM girifree\r\n"
      "WHERE data > ? -- today\r\n"
      "GROUP BY nome;\r\n"
      "INSERT INTO girifree (transp, nome) VALUES (?, 'Ren\xC3\xA9');\r\n"
      "DELETE FROM girifree WHERE\r\n"
      "  transp = = 5\r\n";
  const Result r = RunTool({}, script);
  // One failed statement makes the code 1, yet the two before it still print.
  EXPECT_EQ(r.Code, 1);
  EXPECT_EQ(r.Out, ostrak::testing::Golden("sqlparse_out.txt", r.Out));
  EXPECT_EQ(r.Err,
            "OSTRAK Engine Error # 11949 SQL parsing error - Expected expression but instead found = in DELETE SQL "
            "statement at line 6, column 12\n");
}

TEST(SqlParseTool, TextFromTheCommandLineOrAFile) {
  const Result e = RunTool({"-e", "COMMIT WORK"});
  EXPECT_EQ(e.Code, 0);
  EXPECT_EQ(e.Out, "-- line 1, column 1: 0 parameters\nCOMMIT\n  StatementText: \"COMMIT WORK\"\n");
  const Result missing = RunTool({"/nonexistent/statements.sql"});
  EXPECT_EQ(missing.Code, 2);
  // Code 2 also covers bad arguments: "--plan", "-e" without its text, and "-e" text together with
  // a file.
  EXPECT_EQ(RunTool({"--plan"}).Code, 2);
  EXPECT_EQ(RunTool({"-e"}).Code, 2);
  EXPECT_EQ(RunTool({"-e", "COMMIT", "file.sql"}).Code, 2);
  // Text that is not UTF-8 is refused, not guessed at.
  const Result refused = RunTool({}, "SELECT '\xE9' FROM t");
  // In UTF-8, E9 opens a three-byte sequence, but a quote follows it here.
  EXPECT_EQ(refused.Code, 2);
  EXPECT_EQ(refused.Out, "");
}

}  // namespace
