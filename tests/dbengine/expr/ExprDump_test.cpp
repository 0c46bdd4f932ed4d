// exprdump against golden output: a filter, a SQL expression and an error.
#include "tools/exprdump/ExprDump.cpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

std::string Golden(const char* name) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int Code;
  std::string Out, Err;
};

Result RunDump(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  const int code = exprdump::Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(ExprDump, GoldenOutput) {
  const Result filter = RunDump({"--col", "Qty:INTEGER", "--col", "Name:VARCHAR(40)", "--col", "Active:BOOLEAN",
                                 "Active AND Qty > 5 OR Name LIKE 'R%' garbage"});
  EXPECT_EQ(filter.Code, 0);
  EXPECT_EQ(filter.Out, Golden("exprdump_filter.txt"));

  // The same SQL text from stdin.
  const Result sql = RunDump({"--sql", "--col", "LapDate:DATE", "--col", "Price:MONEY"},
                             "CASE WHEN LapDate = '2019-02-22' THEN -Price * 2 ELSE NULL END >= ?");
  EXPECT_EQ(sql.Code, 0);
  EXPECT_EQ(sql.Out, Golden("exprdump_sql.txt"));

  const Result error = RunDump({"--col", "Qty:INTEGER", "Qty > 'abc'"});
  EXPECT_EQ(error.Code, 1);
  EXPECT_EQ(error.Out, "");
  EXPECT_EQ(error.Err, Golden("exprdump_error.txt"));
}

TEST(ExprDump, TextIsConvertedFromUtf8) {
  const Result r = RunDump({"--no-verify", "N\xC3\xA9 = 'x'"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_NE(r.Out.find("column=\"N\xC3\xA9\""), std::string::npos);
  EXPECT_EQ(RunDump({"--bogus"}).Code, 2);
}

}  // namespace
