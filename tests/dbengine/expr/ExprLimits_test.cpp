// The parse limits: hostile texts end in their error or parse, in bounded
// memory; the node budget covers one loaded text; the height limit
// holds for every construct, and every tree walk works at exactly the limit.
#include "dbengine/expr/ExprLimits.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/dbengine/expr/HostileExprTexts.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;
using exprtest::Height;
using exprtest::CastChain;
using exprtest::HostileText;
using exprtest::HostileTextAt;
using exprtest::kHostileTextCount;
using exprtest::kTooDeep;
using exprtest::kTooLarge;
using exprtest::List;
using exprtest::NestedSimpleCase;
using exprtest::Parse;
using exprtest::Repeat;

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

struct Measured {
  std::string Outcome;  // "parsed" or the engine error's message
  long PeakMb = 0;      // growth of the resident set while parsing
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
    std::string outcome = "parsed";
    try {
      (void)Parse(text, 4 | 8 | 32);
    } catch (const EOstrakEngineError& e) {
      outcome = e.MessageText;
    }
    const long peakMb = (StatusKb("VmHWM") - before) / 1024;
    char line[512];
    const int n = std::snprintf(line, sizeof line, "%ld %s", peakMb, outcome.c_str());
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
  if (std::sscanf(report.c_str(), "%ld %479[^\n]", &m.PeakMb, outcome) == 2) m.Outcome = outcome;
  return m;
}

// The parse of each hostile text ends in its budget error (or parses) and
// its memory stays bounded; bench/expr_limits_bench times them. One test
// per text, so that a run spreads them over its processes.
class HostileTextParse : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileTextParse, EndsInItsErrorInBoundedMemory) {
  const HostileText c = HostileTextAt(GetParam());
  const Measured m = MeasureParse(c.Text);
  EXPECT_EQ(m.Outcome, c.Outcome) << c.What;
  EXPECT_LT(m.PeakMb, 256) << c.What;
}

INSTANTIATE_TEST_SUITE_P(ExprLimits, HostileTextParse, ::testing::Range(size_t{0}, kHostileTextCount));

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
