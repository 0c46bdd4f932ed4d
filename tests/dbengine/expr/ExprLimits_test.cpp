// The parse limits: hostile texts end in their error or parse, in bounded
// time and memory; the node budget covers one loaded text; the height limit
// holds for every construct, and every tree walk works at exactly the limit.
#include "dbengine/expr/ExprLimits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "tests/dbengine/expr/ExprTestSupport.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;
using exprtest::Height;
using exprtest::Parse;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::string List(const std::string& item, int n) {
  std::string out = item;
  for (int i = 1; i < n; ++i) out += "," + item;
  return out;
}

// Simple CASE over simple CASE: each level copies its operand into each WHEN.
std::string NestedSimpleCase(int levels) {
  return Repeat("CASE ", levels) + "Qty" + Repeat(" WHEN 1 THEN 2 WHEN 3 THEN 4 END", levels) + " > 0";
}

// Casts whose type arguments are parenthesised expressions: each level adds
// a chain of 990 additions below the previous cast.
std::string CastChain(int levels) {
  std::string s = "1";
  for (int i = 0; i < levels; ++i) s = "CAST(1 AS CHAR((" + s + Repeat("+1", 990) + ")))";
  return s;
}

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Processor time, which a loaded machine does not stretch as it does the
// wall clock.
double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Measured {
  std::string Outcome;  // "parsed" or the engine error's message
  double Seconds = 0;   // processor time
  long PeakMb = 0;  // growth of the resident set while parsing
};

// Parses (as a statement would: predicates, parameters, qualified names) in
// a child process, so that the child's peak resident set is this text's.
Measured MeasureParse(const std::string& text) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const long before = StatusKb("VmRSS");
    const double start = CpuSeconds();
    std::string outcome = "parsed";
    try {
      (void)Parse(text, 4 | 8 | 32);
    } catch (const EOstrakEngineError& e) {
      outcome = e.MessageText;
    }
    const double seconds = CpuSeconds() - start;
    const long peakMb = (StatusKb("VmHWM") - before) / 1024;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%.3f %ld %s", seconds, peakMb, outcome.c_str());
    if (write(fds[1], line, static_cast<size_t>(n)) != n) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the parse died";
  Measured m;
  char outcome[480] = {};
  if (std::sscanf(report.c_str(), "%lf %ld %479[^\n]", &m.Seconds, &m.PeakMb, outcome) == 3) m.Outcome = outcome;
  return m;
}

const char* const kTooLarge = "Expression too large in filter expression";
const char* const kTooDeep = "Expression nested too deeply in filter expression";

TEST(ExprLimits, HostileTextsEndQuicklyInBoundedMemory) {
  struct Case {
    const char* What;
    std::string Text;
    const char* Outcome;
  };
  const std::string longText(4 * 1024 * 1024, 'x');
  const std::string literal100k = "'" + std::string(100000, 'x') + "'";
  const Case cases[] = {
      {"simple CASE nested 16 deep (599 bytes)", NestedSimpleCase(16), kTooLarge},
      {"simple CASE nested 18 deep (673 bytes)", NestedSimpleCase(18), kTooLarge},
      {"simple CASE of a 3000-item IN with 3000 WHENs",
       "CASE Qty IN (" + List("1", 3000) + ") " + Repeat("WHEN TRUE THEN 1 ", 3000) + "END", kTooLarge},
      {"CAST type arguments 100 levels deep", CastChain(100), kTooDeep},
      {"IN with a million items", "a IN (" + List("1", 1000000) + ")", kTooLarge},
      {"COALESCE with a million arguments", "COALESCE(" + List("1", 1000000) + ")", kTooLarge},
      {"100,000 nested parentheses", std::string(100000, '(') + "1" + std::string(100000, ')'), kTooDeep},
      {"a chain of 100,000 additions", "Qty" + Repeat("+Qty", 100000), kTooDeep},
      {"a 4 MB string constant", "Name = '" + longText + "'", "parsed"},
      {"999 signs over a 100 KB literal", Repeat("-(", 999) + literal100k + std::string(999, ')'), kTooLarge},
      {"simple CASE of a 100 KB literal with 2000 WHENs",
       "CASE " + literal100k + " " + Repeat("WHEN 1 THEN 1 ", 2000) + "END", kTooLarge},
      {"IN with 200,000 items (within the budget)", "a IN (" + List("1", 200000) + ")", "parsed"},
      {"COALESCE of 100,000 function calls", "COALESCE(" + List("ABS(1)", 100000) + ")", "parsed"},
  };
  for (const Case& c : cases) {
    const Measured m = MeasureParse(c.Text);
    EXPECT_EQ(m.Outcome, c.Outcome) << c.What;
    // Before the limits these took from 25 s to "out of memory"; linear
    // work takes about a second here under the sanitizers.
    EXPECT_LT(m.Seconds, 4.0) << c.What;
    EXPECT_LT(m.PeakMb, 256) << c.What;
    std::printf("%-50s %8zu bytes %6.2f s %5ld MB  %s\n", c.What, c.Text.size(), m.Seconds, m.PeakMb,
                m.Outcome.c_str());
  }
}

TEST(ExprLimits, TheBudgetCoversEveryExpressionOfOneText) {
  // Two lists that fit alone but not together, read from one text as a
  // statement reads its expressions; loading the text again starts afresh.
  const std::string half = "a IN (" + List("1", static_cast<int>(MaxExprNodes * 6 / 10)) + ")";
  const std::string text = half + ", " + half;
  TOstrakExprParser parser(nullptr);
  exprtest::SetUpFilterParser(parser);
  for (int round = 0; round < 2; ++round) {
    parser.SetExpression(text, 1, 1);
    parser.NextToken();
    exprtest::Tree first(parser.ParseExpression(4));
    ASSERT_TRUE(parser.SkipToken(','));
    const auto c = CatchEngineError([&] { exprtest::Tree second(parser.ParseExpression(4)); });
    EXPECT_EQ(c.Message, kTooLarge);
    EXPECT_EQ(c.Line, 1);
    EXPECT_GT(c.Column, static_cast<int32_t>(half.size()));
  }
}

TEST(ExprLimits, HeightIsMeasuredWhateverBuiltIt) {
  // Each text makes a tree of exactly the limit with `k` = limit - overhead,
  // and one level more with k + 1.
  struct Case {
    const char* What;
    std::function<std::string(int)> Text;
    int Overhead;
  };
  const Case cases[] = {
      {"operator chain", [](int k) { return "Qty" + Repeat("+Qty", k); }, 1},
      {"signs", [](int k) { return Repeat("-(", k) + "Qty" + std::string(static_cast<size_t>(k), ')'); }, 1},
      {"function arguments", [](int k) { return Repeat("ABS(", k) + "Qty" + std::string(static_cast<size_t>(k), ')'); }, 1},
      {"a CAST type argument",
       [](int k) { return "CAST(Qty AS DECIMAL((1" + Repeat("+1", k) + "), 2)) > 0"; }, 3},
      {"a simple CASE operand",
       [](int k) { return "CASE Qty" + Repeat("+Qty", k) + " WHEN 1 THEN 2 END"; }, 4},
  };
  for (const Case& c : cases) {
    const int k = MaxExprNesting - c.Overhead;
    auto tree = Parse(c.Text(k), 4);
    EXPECT_EQ(Height(tree.get()), MaxExprNesting) << c.What;
    const auto deeper = CatchEngineError([&] { (void)Parse(c.Text(k + 1), 4); });
    EXPECT_EQ(deeper.Message, kTooDeep) << c.What;
  }
  // The deepest node is where the error points.
  const auto at = CatchEngineError([] { (void)Parse("Qty" + Repeat("\n+Qty", MaxExprNesting), 4); });
  EXPECT_EQ(at.Line, 1);
  EXPECT_EQ(at.Column, 1);

  // The statement parser's column types: ParseDataType alone.
  for (int k : {MaxExprNesting - 2, MaxExprNesting - 1}) {
    TOstrakExprParser parser(nullptr);
    exprtest::SetUpFilterParser(parser);
    parser.SetExpression("DECIMAL((1" + Repeat("+1", k) + "), 2)", 1, 1);
    parser.NextToken();
    TOstrakExprToken type;
    const auto c = CatchEngineError([&] { parser.ParseDataType(type, 0, false); });
    if (k == MaxExprNesting - 2) {
      EXPECT_FALSE(c.Raised) << c.Message;
      EXPECT_EQ(Height(&type), MaxExprNesting);
    } else {
      EXPECT_EQ(c.Message, kTooDeep);
    }
    for (int32_t i = 0; i < type.ParamCount(); ++i) {
      TOstrakExprToken* p = type.GetParam(i);
      FreeExprTree(p);
    }
    type.Params->Clear();
  }
  // A 200 KB chain of casts 99,000 levels high: refused, not overflowing a stack.
  EXPECT_EQ(CatchEngineError([] { (void)Parse(CastChain(100), 4); }).Message, kTooDeep);
}

TEST(ExprLimits, EveryWalkWorksAtTheLimit) {
  // Verified trees of exactly the limit, built four ways, through every walk
  // of a tree (the default stack, sanitizers on).
  const std::string chain = "Qty" + Repeat("+Qty", MaxExprNesting - 2) + " > 1";
  const std::string functions = Repeat("ABS(", MaxExprNesting - 2) + "Qty" +
                                std::string(static_cast<size_t>(MaxExprNesting - 2), ')') + " > 1";
  const std::string cast = "CAST(Qty AS DECIMAL((1" + Repeat("+1", MaxExprNesting - 3) + "), 2)) > 0";
  const std::string booleans = Repeat("NOT (", MaxExprNesting - 2) + "Active" +
                               std::string(static_cast<size_t>(MaxExprNesting - 2), ')');
  exprtest::FakeHost host;
  for (const std::string& text : {chain, functions, cast, booleans}) {
    auto tree = exprtest::ParseVerify(text);
    ASSERT_GE(Height(tree.get()), MaxExprNesting) << text.substr(0, 40);
    TOstrakExprToken* copy = CopyExprTree(tree.get());
    TOstrakExprToken* registered = CopyExprTree(tree.get(), host);
    EXPECT_TRUE(ExprTreesEqual(copy, tree.get()));
    EXPECT_TRUE(ExprTreesEqual(registered, tree.get()));
    std::string a, b;
    ExprTreeToText(tree.get(), a);
    ExprTreeToText(copy, b);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(ExprReferencesColumn(copy));
    (void)ExprReferencesColumnOutsideAggregate(copy);
    (void)ExprContainsConstant(copy);
    (void)ExprContainsNot(copy);
    EXPECT_FALSE(ExprContainsTextSearch(copy));
    EXPECT_FALSE(ExprContainsAggregate(copy));
    EXPECT_NE(FirstColumnToken(copy), nullptr);
    EXPECT_NE(LastTokenInText(copy), nullptr);
    // Each node's wire record reads back the same.
    std::vector<TOstrakExprToken*> nodes{copy};
    size_t records = 0;
    while (!nodes.empty()) {
      TOstrakExprToken* t = nodes.back();
      nodes.pop_back();
      std::vector<uint8_t> record;
      const int32_t end = t->WriteRecord(record, 0);
      record.resize(record.size() + static_cast<size_t>(t->ParamCount()) * MinExprRecordSize);
      TOstrakExprToken back;
      back.TableName = t->TableName;  // the compared field that does not travel
      EXPECT_EQ(back.ReadRecord(record.data(), static_cast<int32_t>(record.size()), 0), end);
      EXPECT_TRUE(back.SameAs(*t));
      ++records;
      if (t->Left != nullptr) nodes.push_back(t->Left);
      if (t->Right != nullptr) nodes.push_back(t->Right);
      for (int32_t i = 0; i < t->ParamCount(); ++i) {
        if (t->GetParam(i) != nullptr) nodes.push_back(t->GetParam(i));
      }
    }
    EXPECT_GE(records, static_cast<size_t>(MaxExprNesting));
    // Verifying again, and freeing all three.
    exprtest::Tree again(registered);
    TOstrakExprVerifier v(nullptr);
    exprtest::SetUpFilterVerifier(v);
    exprtest::VerifyTree(v, again, true, true);
    EXPECT_TRUE(ExprTreesEqual(again.get(), tree.get()));
    FreeExprTree(copy);
  }
}

}  // namespace
