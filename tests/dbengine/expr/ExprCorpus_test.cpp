// Leak and robustness runs over every expression of the test tables: each
// prefix ending at a token boundary is parsed, verified, copied, compared,
// printed, evaluated on the fake table's rows, rewritten, saved, loaded and
// freed; engine errors are expected, nothing else is. A tree at
// the nesting limit goes through every routine.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprSerial.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"
#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace ostrak;

// The fixture holds one expression a line, written with C escapes.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < s.size() + 1) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

std::vector<std::string> Corpus() {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/expressions.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Unescape(line));
  return lines;
}

// Offsets at which tokens start, as far as the tokenizer gets.
std::vector<size_t> Boundaries(const std::string& text) {
  TOstrakExprParser p(nullptr);
  exprtest::SetUpFilterParser(p);
  p.SetExpression(text, 1, 1);
  std::vector<size_t> out;
  try {
    size_t guard = 0;
    while (p.NextToken() != ptEnd && ++guard < 10000) {
      out.push_back(static_cast<size_t>(p.PrevEnd()));
    }
  } catch (const EOstrakEngineError&) {
  }
  out.push_back(text.size());
  return out;
}

bool Qualified(const TOstrakExprToken* t) {
  if (t == nullptr) return false;
  if (!t->TableName.empty() || Qualified(t->Left) || Qualified(t->Right)) return true;
  for (int32_t i = 0; i < t->ParamCount(); ++i) {
    if (Qualified(t->GetParam(i))) return true;
  }
  return false;
}

void RunEverything(const std::string& text, uint32_t options) {
  exprtest::Tree tree;
  try {
    tree = exprtest::Parse(text, options);
    TOstrakExprVerifier v(nullptr);
    exprtest::SetUpFilterVerifier(v);
    exprtest::VerifyTree(v, tree, true, true);
  } catch (const EOstrakEngineError&) {
    return;  // a parse or verify error: the tree is freed or partial
  }
  TOstrakExprToken* copy = CopyExprTree(tree.get());
  ASSERT_TRUE(ExprTreesEqual(copy, tree.get())) << text;
  std::string a, b;
  ExprTreeToText(tree.get(), a);
  ExprTreeToText(copy, b);
  EXPECT_EQ(a, b) << text;
  FreeExprTree(copy);
  // Evaluated on every row, rewritten, sent: engine errors only.
  try {
    for (const exprtest::LapRow& row : exprtest::LapRows()) exprtest::FilterHolds(tree.get(), row);
    exprtest::Tree rewritten(RewriteExprTree(tree.get(), 0, false, true, exprtest::LapReader()));
    const std::vector<uint8_t> bytes = SaveExprTree(tree.get());
    TOstrakExprToken* back = nullptr;
    LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), back);
    // A table qualifier does not travel; everything else does.
    if (!Qualified(tree.get())) {
      EXPECT_TRUE(ExprTreesEqual(back, tree.get())) << text;
    }
    FreeExprTree(back);
  } catch (const EOstrakEngineError&) {
  }
}

TEST(ExprCorpus, EveryPrefixParsesOrRaisesWithoutLeaks) {
  const auto corpus = Corpus();
  ASSERT_GT(corpus.size(), 100u);
  for (const std::string& text : corpus) {
    for (size_t cut : Boundaries(text)) {
      if (cut > text.size()) continue;
      for (uint32_t options : {0u, 4u, 63u}) RunEverything(text.substr(0, cut), options);
    }
  }
}

TEST(ExprCorpus, TreeAtTheNestingLimitGoesThroughEveryRoutine) {
  std::string text = "Qty";
  for (int i = 1; i < MaxExprNesting; ++i) text += i % 2 ? "+Qty" : "*Small";
  std::string nested = "Qty";
  for (int i = 1; i < MaxExprNesting; ++i) nested = "ABS(" + nested + ")";
  for (const std::string& t : {text + " > 1", nested}) {
    auto tree = exprtest::ParseVerify(t);
    TOstrakExprToken* copy = CopyExprTree(tree.get());
    EXPECT_TRUE(ExprTreesEqual(copy, tree.get()));
    std::string printed;
    ExprTreeToText(copy, printed);
    EXPECT_GT(printed.size(), 1000u);
    EXPECT_TRUE(ExprReferencesColumn(copy));
    EXPECT_TRUE(ExprReferencesColumnOutsideAggregate(copy));
    (void)ExprContainsConstant(copy);
    EXPECT_FALSE(ExprContainsNot(copy));
    EXPECT_FALSE(ExprContainsTextSearch(copy));
    EXPECT_FALSE(ExprContainsAggregate(copy));
    EXPECT_NE(FirstColumnToken(copy), nullptr);
    EXPECT_NE(LastTokenInText(copy), nullptr);
    FreeExprTree(copy);
  }
}

}  // namespace
