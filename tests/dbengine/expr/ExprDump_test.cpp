// exprdump against golden output: a filter, a SQL expression and an error.
#include "tools/exprdump/ExprDump.cpp"
#include "tests/support/TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Reads in binary mode so that line ends compare byte for byte. A file that cannot be opened
// yields an empty string, which shows up as a mismatch against any real output.
std::string Golden(const char* name) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  // Exit code: 0 for success, 1 for an expression that fails, 2 for wrong usage.
  int Code;
  std::string Out, Err;
};

// Calls the tool's Run in this process, with string streams in place of the console; input plays
// the part of stdin.
Result RunDump(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = exprdump::Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(ExprDump, GoldenOutput) {
  // The trailing word after the complete filter does not make the run fail; the code stays 0.
  const Result filter = RunDump({"--col", "Qty:INTEGER", "--col", "Name:VARCHAR(40)", "--col", "Active:BOOLEAN",
                                 "Active AND Qty > 5 OR Name LIKE 'R%' garbage"});
  EXPECT_EQ(filter.Code, 0);
  EXPECT_EQ(filter.Out, Golden("exprdump_filter.txt"));

  // The same SQL text from stdin.
  const Result sql = RunDump({"--sql", "--col", "LapDate:DATE", "--col", "Price:MONEY"},
                             "CASE WHEN LapDate = '2019-02-22' THEN -Price * 2 ELSE NULL END >= ?");
  EXPECT_EQ(sql.Code, 0);
  EXPECT_EQ(sql.Out, Golden("exprdump_sql.txt"));

  // On an error the output stream must stay empty, with the message going to the error stream
  // alone.
  const Result error = RunDump({"--col", "Qty:INTEGER", "Qty > 'abc'"});
  EXPECT_EQ(error.Code, 1);
  EXPECT_EQ(error.Out, "");
  EXPECT_EQ(error.Err, Golden("exprdump_error.txt"));
}

TEST(ExprDump, EvalAndRewriteGoldenOutput) {
  const std::string rows = std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/exprdump_rows.tsv";
  const std::vector<std::string> columns = {"--col", "Name:VARCHAR(20)", "--col", "Qty:INTEGER", "--col", "LapDate:DATE",
                                            "--col", "Amount:DECIMAL(8,2)", "--col", "LapTime:TIME"};
  std::vector<std::string> eval = columns;
  // Casts each column to text and joins them, so one line per row covers integer, date, decimal
  // and time conversion together.
  eval.insert(eval.end(), {"--rows", rows,
                           "CAST(Qty AS VARCHAR(12)) + ' ' + UPPER(Name) + ' ' + CAST(LapDate + 1 AS VARCHAR(10)) + ' ' + "
                           "CAST(Amount / 3 AS VARCHAR(10)) + ' ' + CAST(LapTime AS VARCHAR(12))"});
  const Result values = RunDump(eval);
  EXPECT_EQ(values.Code, 0) << values.Err;
  EXPECT_EQ(values.Out, Golden("exprdump_eval.txt"));

  const Result rewritten =
      RunDump({"--rewrite", "--col", "Name:VARCHAR(20)", "--col", "Small:SMALLINT", "--col", "Qty:INTEGER",
               "Name LIKE 'R%' AND Small = 70000 AND UPPER(Name) = UPPER('ros*') AND Qty > -5 AND Name NOT LIKE '%'"});
  EXPECT_EQ(rewritten.Code, 0) << rewritten.Err;
  EXPECT_EQ(rewritten.Out, Golden("exprdump_rewrite.txt"));

  // One value without rows; the locale decides text order; bad rows are usage errors.
  EXPECT_EQ(RunDump({"--eval", "7 / 2"}).Out, "3.5\n");
  // Without a locale 'a' (97) sorts after 'B' (66), as their character codes do; the next check
  // gets the opposite answer from the same text.
  EXPECT_EQ(RunDump({"--eval", "'a' < 'B'"}).Out, "FALSE\n");
  EXPECT_EQ(RunDump({"--eval", "--locale", "1033", "'a' < 'B'"}).Out, "TRUE\n");
  // The same rows file is refused when only one of its columns is declared.
  EXPECT_EQ(RunDump({"--col", "Qty:INTEGER", "--rows", rows, "Qty"}).Code, 2);
  // The expression itself is fine; it is the pair of options that is rejected.
  EXPECT_EQ(RunDump({"--eval", "--no-verify", "1"}).Code, 2);
  EXPECT_EQ(RunDump({"--eval", "Qty"}).Code, 1);  // a column without rows to read
}

TEST(ExprDump, TextIsConvertedFromUtf8) {
  // No column is declared, so verification is turned off and the name is only parsed. The two
  // bytes C3 A9 form one character and must be printed as the same two bytes.
  const Result r = RunDump({"--no-verify", "N\xC3\xA9 = 'x'"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_NE(r.Out.find("column=\"N\xC3\xA9\""), std::string::npos);
  EXPECT_EQ(RunDump({"--bogus"}).Code, 2);
}

}  // namespace
