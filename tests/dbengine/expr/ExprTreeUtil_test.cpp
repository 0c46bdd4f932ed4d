// Whole-tree utilities: copies, equality, text, and the structural tests.
#include "dbengine/expr/ExprTreeUtil.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/dbengine/expr/ExprTestSupport.h"

namespace {

using namespace ostrak;
using exprtest::Parse;
using exprtest::ParseVerify;

std::string TextOf(const TOstrakExprToken* t) {
  std::string s;
  ExprTreeToText(t, s);
  return s;
}

TEST(ExprTreeUtil, CopySharesNoNode) {
  for (const char* text : {"CASE Qty WHEN 1 THEN Name ELSE 'z' END = 'a' AND NOT Active",
                           "NULLIF(Name, 'x') = 'y'", "CAST(Qty AS DECIMAL(5, 2)) > 1", "Qty IN (1, 2, 3)"}) {
    TOstrakExprToken* original = ParseVerify(text).release();
    TOstrakExprToken* copy = CopyExprTree(original);
    EXPECT_TRUE(ExprTreesEqual(original, copy)) << text;
    EXPECT_EQ(copy->Parent, nullptr);
    TOstrakExprToken* child = copy->Left != nullptr ? copy->Left : copy->GetParam(0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Parent, copy) << text;
    const std::string before = TextOf(original);
    FreeExprTree(original);
    EXPECT_EQ(original, nullptr);
    // Reading every node of the copy after the original is gone (ASan).
    EXPECT_EQ(TextOf(copy), before) << text;
    auto again = ParseVerify(text);
    EXPECT_TRUE(ExprTreesEqual(copy, again.get())) << text;
    FreeExprTree(copy);
  }
  EXPECT_EQ(CopyExprTree(nullptr), nullptr);
}

TEST(ExprTreeUtil, TreesEqual) {
  struct Case {
    const char* A;
    const char* B;
    bool Equal;
  };
  const Case cases[] = {
      {"Laps = 1", "LAPS = 1", true},
      {"t.Laps = 1", "T.laps = 1", true},
      {"Name = 'a'", "Name = 'A'", false},
      {"Qty = 1", "Qty = 2", false},
      {"Qty = 1", "Qty = 1.0", false},
      {"a + b", "a - b", false},
      {"a IN (1, 2)", "a IN (1, 2, 3)", false},
      {"IF(a THEN b ELSE c)", "IF(a THEN b ELSE c)", true},
  };
  for (const Case& c : cases) {
    auto a = Parse(c.A, 32 | 4);
    auto b = Parse(c.B, 32 | 4);
    EXPECT_EQ(ExprTreesEqual(a.get(), b.get()), c.Equal) << c.A << " vs " << c.B;
  }
  EXPECT_TRUE(ExprTreesEqual(nullptr, nullptr));
  auto one = Parse("x", 4);
  EXPECT_FALSE(ExprTreesEqual(one.get(), nullptr));

  // Empty parameter slots are equal only to empty slots.
  TOstrakExprToken a, b, pa, pb;
  pa.Kind = pb.Kind = tkConstant;
  a.SetParam(1, &pa);
  b.SetParam(1, &pb);
  EXPECT_TRUE(ExprTreesEqual(&a, &b));
  b.SetParam(0, &pb);
  b.SetParam(1, nullptr);
  EXPECT_FALSE(ExprTreesEqual(&a, &b));
  a.Params->Clear();
  b.Params->Clear();
}

TEST(ExprTreeUtil, TextPerKind) {
  struct Case {
    const char* Text;
    const char* Printed;
  };
  const Case cases[] = {
      {"Qty IN (1, 2, 3)", "Qty IN (1 , 2 , 3)"},
      {"Qty NOT BETWEEN 1 AND 2", "Qty NOT BETWEEN 1 AND 2"},
      {"Name LIKE 'a%' ESCAPE '!'", "Name LIKE 'a%' '!'"},
      {"TRIM(LEADING ' ' FROM Name) = 'x'", "TRIM(LEADING ' ',Name) = 'x'"},
      {"LTRIM(Name) = 'x'", "LTRIM(LEADING  ,Name) = 'x'"},
      {"CAST(Qty AS VARCHAR(10)) = 'x'", "CAST(Qty,VARCHAR(10)) = 'x'"},
      {"CAST(Name AS DECIMAL(8, 2)) > 1", "CAST(Name,DECIMAL(0,2)) > 1"},
      {"EXTRACT(YEAR FROM LapDate) = 2019", "EXTRACT(YEAR,LapDate) = 2019"},
      {"Qty > -5", "Qty > -5"},
      {"NOT Active", "NOT Active = TRUE"},
      {"MOD(Qty, 2) = 1", "MOD(Qty,2) = 1"},
      {"Qty IS NULL", "Qty IS NULL"},
      {"Qty IS  not NULL", "Qty IS  not NULL"},
      {"CASE WHEN Active THEN 1 END = 1", "CASE(WHEN(Active),THEN(1,NULL)) = 1"},
      {"PI > 3", "PI() > 3"},
  };
  for (const Case& c : cases) {
    auto t = ParseVerify(c.Text);
    EXPECT_EQ(TextOf(t.get()), c.Printed) << c.Text;
  }
  EXPECT_EQ(TextOf(nullptr), "");
}

TEST(ExprTreeUtil, StructuralTests) {
  struct Case {
    const char* Text;
    bool Column, ColumnOutsideAggregate, Constant, Not, TextSearch, Aggregate;
    const char* FirstColumn;  // "" for none
    const char* Last;         // Name of LastTokenInText
  };
  const Case cases[] = {
      {"Qty", true, true, false, false, false, false, "Qty", "Qty"},
      {"1 + 2", false, false, true, false, false, false, "", "2"},
      {"NOT (Qty = 1)", true, true, true, true, false, false, "Qty", "1"},
      {"-Qty > 1", true, true, true, false, false, false, "Qty", "1"},
      {"-(NOT a)", true, true, false, false, false, false, "a", "a"},
      {"SUM(Qty) > 5", true, false, true, false, false, true, "Qty", "5"},
      {"COUNT(*) + Qty", true, true, false, false, false, true, "*", "Qty"},
      {"TEXTSEARCH('x' IN Notes) AND Active", true, true, true, false, true, false, "Notes", "Active"},
      {"Name LIKE 'a%'", true, true, true, false, false, false, "Name", "LIKE"},
      {"UPPER(Name) = 'A'", true, true, true, false, false, false, "Name", "'A'"},
      {"NOT Active OR Qty IN (1, 2)", true, true, true, true, false, false, "Active", "IN"},
      {"1 = Qty", true, true, true, false, false, false, "Qty", "Qty"},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.Text, 1 | 2 | 4);
    EXPECT_EQ(ExprReferencesColumn(t.get()), c.Column) << c.Text;
    EXPECT_EQ(ExprReferencesColumnOutsideAggregate(t.get()), c.ColumnOutsideAggregate) << c.Text;
    EXPECT_EQ(ExprContainsConstant(t.get()), c.Constant) << c.Text;
    EXPECT_EQ(ExprContainsNot(t.get()), c.Not) << c.Text;
    EXPECT_EQ(ExprContainsTextSearch(t.get()), c.TextSearch) << c.Text;
    EXPECT_EQ(ExprContainsAggregate(t.get()), c.Aggregate) << c.Text;
    TOstrakExprToken* first = FirstColumnToken(t.get());
    EXPECT_EQ(first == nullptr ? std::string() : first->ColumnName, c.FirstColumn) << c.Text;
    EXPECT_EQ(LastTokenInText(t.get())->Name, c.Last) << c.Text;
  }
  // A compare operator is not searched for aggregates.
  auto compare = Parse("SUM(Qty) = 1", 1);
  compare->Kind = tkCompareOp;
  EXPECT_FALSE(ExprContainsAggregate(compare.get()));
  EXPECT_TRUE(ExprReferencesColumn(compare.get()));
  // On a tie of positions the right operand is the later one.
  TOstrakExprToken node, l, r;
  node.Kind = tkBinaryOp;
  node.Left = &l;
  node.Right = &r;
  l.Line = r.Line = 1;
  l.Column = r.Column = 4;
  EXPECT_EQ(LastTokenInText(&node), &r);
  node.Left = node.Right = nullptr;
}

}  // namespace
