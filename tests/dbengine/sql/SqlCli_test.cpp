// sqlcli against golden output: every printed type, -e and stdin, --plan,
// statements that give no result, refused input and an engine error.
#include "tools/sqlcli/SqlCli.cpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/TickSource.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

// What one run of the tool leaves behind. In these tests the code is 0 for success, 1 when a
// statement or the database fails and 2 for refused arguments or input text.
struct Result {
  int Code;
  std::string Out, Err;
};

// The tool's source is included above, so the tests call sqlcli::Run in this process with string
// streams in place of the console.
class SqlCli : public SqlRunTest {
 protected:
  void SetUp() override {
    // The first row has a value in each field, among them a tab, a backslash, a line break and
    // bytes above 0x7F. The second has NULLs but for `b`. The time 49530250 is in milliseconds,
    // 13:45:30.250, and the timestamp adds it to the day times 86400000, computed as a double
    // because the product exceeds 32 bits.
    Fill("types",
         {{"s", kTypeString, 12}, {"d", kTypeDate}, {"b", kTypeBoolean}, {"si", kTypeSmallInt},
          {"i", kTypeInteger}, {"f", kTypeFloat}, {"bcd", kTypeBcd, 0, 0, 2}, {"by", kTypeBytes, 3},
          {"tm", kTypeTime}, {"ts", kTypeTimestamp}, {"w", kTypeWord}, {"li", kTypeLargeInt},
          {"m", kTypeBlob, 0, kSubTypeMemo}, {"g", kTypeBlob}},
         {{std::string("a\tb\\c\xE9"), int64_t{739023}, int64_t{1}, int64_t{-7}, int64_t{42}, 0.1, int64_t{123456},
           std::string("\x01\xAB\xFF"), int64_t{49530250}, 739023.0 * 86400000 + 49530250, int64_t{65535},
           int64_t{-5000000000}, std::string("two\nlines"), std::string("\x05\x10\xEE")},
          {FieldValue{}, FieldValue{}, int64_t{0}}});
  }

  Result RunTool(const std::vector<std::string>& extra, const std::string& input = "") {
    // The directory is the tool's first argument, so `extra` holds just what follows it.
    std::vector<std::string> args{folder.Path()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = sqlcli::Run(args, in, out, err);
    return {code, out.str(), err.str()};
  }
};

TEST_F(SqlCli, PrintsEveryType) {
  const Result r = RunTool({"-e", "SELECT * FROM types"});
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out, Golden("sqlcli_types.txt", r.Out));
}

TEST_F(SqlCli, ScriptFromStdinWithPlans) {
  // The first statement spans two lines, a blank line follows it, and the last one ends without a
  // semicolon.
  const std::string script =
      "SELECT i, s FROM types\n"
      "WHERE i = 42;\n"
      "\n"
      "START TRANSACTION;\n"
      "COMMIT\n";
  // A clock that stands still: the plans say 0 seconds.
  platform::FakeTickSource ticks{1000};
  // Holds the address of `ticks`, so it is declared after it and destroyed before it.
  platform::ScopedTickSource scope{&ticks};
  const Result r = RunTool({"--plan"}, script);
  EXPECT_EQ(r.Code, 0) << r.Err;
  EXPECT_EQ(r.Out.find('\r'), std::string::npos);
  EXPECT_EQ(r.Out, Golden("sqlcli_plan.txt", r.Out));
}

TEST_F(SqlCli, ErrorsAndUsage) {
  const Result engine = RunTool({}, "SELECT i FROM types;\nSELECT zz\n  FROM types;\nSELECT s FROM types");
  EXPECT_EQ(engine.Code, 1);
  // The first statement's output stays, and the third never runs after the error in the second.
  EXPECT_EQ(engine.Out, "i\n42\n\\N\n");
  EXPECT_NE(engine.Err.find("zz"), std::string::npos) << engine.Err;
  EXPECT_NE(engine.Err.find("line 2, column 8"), std::string::npos) << engine.Err;
  // Two texts that are not valid UTF-8, a lone 0xFF and a lead byte with nothing after it, then an
  // unknown option and -e without its SQL.
  const struct {
    std::vector<std::string> args;
    std::string input;
  } usage[] = {
      {{"-e", "SELECT '\xFF' FROM types"}, ""},
      {{}, "SELECT 1\xC3"},
      {{"--verbose"}, ""},
      {{"-e"}, ""},
  };
  for (const auto& u : usage) {
    const Result r = RunTool(u.args, u.input);
    EXPECT_EQ(r.Code, 2) << r.Err;
    EXPECT_NE(r.Err.find("usage: sqlcli DIR [--plan] [-e SQL]"), std::string::npos);
  }
  // Called directly, because RunTool always passes an existing directory. No arguments at all is a
  // usage error, a directory that is missing is a failed run.
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(sqlcli::Run({}, in, out, err), 2);
  EXPECT_EQ(sqlcli::Run({folder.Path() + "missing/", "-e", "SELECT 1 FROM t"}, in, out, err), 1);
}

// A zero byte inside a statement would cut it short and run the prefix: the
// statement is refused at that byte and nothing of it runs. A zero byte
// that only ends the text is its terminator.
TEST_F(SqlCli, AZeroByteInsideAStatementRefusesIt) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes after \0; a plain literal would end there. In the first script
  // "DELETE FROM types WHERE i > 0" has 29 characters, so the zero byte is at column 30, and that
  // prefix alone would delete the row with i = 42.
  const struct {
    std::string script;
    const char* where;
  } refused[] = {
      {"DELETE FROM types WHERE i > 0\0 AND i = 5"s, "line 1, column 30"},
      {"SELECT i FROM types;\nDELETE FROM types\n  WHERE s = 'x\0y'"s, "line 3, column 15"},
      {"DELETE FROM types -- note\0\nWHERE i = 5"s, "line 1, column 26"},
  };
  for (const auto& c : refused) {
    const Result r = RunTool({}, c.script);
    EXPECT_EQ(r.Code, 1) << r.Err;
    EXPECT_NE(r.Err.find("Invalid expression #0 found"), std::string::npos) << r.Err;
    EXPECT_NE(r.Err.find(c.where), std::string::npos) << r.Err;
    // Both rows are still there, so no prefix was run as a DELETE.
    EXPECT_EQ(RunTool({"-e", "SELECT COUNT(*) AS n FROM types"}).Out, "n\n2\n") << r.Err;
  }
  const Result terminated = RunTool({}, "SELECT COUNT(*) AS n FROM types\0\0"s);
  EXPECT_EQ(terminated.Code, 0) << terminated.Err;
  EXPECT_EQ(terminated.Out, "n\n2\n");
}

}  // namespace
}  // namespace ostrak::testing
