// Whole-tree utilities: copies, equality, text, and the structural tests.
#include "dbengine/expr/ExprTreeUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/dbengine/expr/FailingNew.h"

namespace {

using namespace ostrak;
using exprtest::Parse;
using exprtest::ParseVerify;

// Checks the functions that walk whole trees: copying, comparing, printing and searching. Most
// inputs are parsed from text, and verified where the verifier's changes matter; a few nodes are
// built by hand for shapes the texts do not give. CopyExprTree returns a raw pointer that the
// caller must free, either through FreeExprTree, which also nulls the variable, or by wrapping it
// in a Tree. TextOf serves as a full read of a tree whose result can be compared later.
std::string TextOf(const TOstrakExprToken* t) {
  std::string s;
  ExprTreeToText(t, s);
  return s;
}

TEST(ExprTreeUtil, CopySharesNoNode) {
  for (const char* text : {"CASE Qty WHEN 1 THEN Name ELSE 'z' END = 'a' AND NOT Active",
                           "NULLIF(Name, 'x') = 'y'", "CAST(Qty AS DECIMAL(5, 2)) > 1", "Qty IN (1, 2, 3)"}) {
    // Released because the test frees the original itself, before it is done with the copy.
    TOstrakExprToken* original = ParseVerify(text).release();
    TOstrakExprToken* copy = CopyExprTree(original);
    EXPECT_TRUE(ExprTreesEqual(original, copy)) << text;
    EXPECT_EQ(copy->Parent, nullptr);
    // Some roots keep their children as operands and others, such as IN, as parameters.
    TOstrakExprToken* child = copy->Left != nullptr ? copy->Left : copy->GetParam(0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->Parent, copy) << text;
    // Taken while the original still exists, to compare with the copy afterwards.
    const std::string before = TextOf(original);
    FreeExprTree(original);
    EXPECT_EQ(original, nullptr);
    // Reading every node of the copy after the original is gone (ASan).
    EXPECT_EQ(TextOf(copy), before) << text;
    // A fresh parse stands in for the freed original.
    auto again = ParseVerify(text);
    EXPECT_TRUE(ExprTreesEqual(copy, again.get())) << text;
    FreeExprTree(copy);
  }
  EXPECT_EQ(CopyExprTree(nullptr), nullptr);
}

// Every node below the root points at its parent.
void ExpectParentsLinked(const TOstrakExprToken* t) {
  auto check = [t](const TOstrakExprToken* child) {
    // Operands and parameter slots may be empty; an empty one has no parent to check.
    if (child == nullptr) return;
    EXPECT_EQ(child->Parent, t) << child->Name;
    ExpectParentsLinked(child);
  };
  check(t->Left);
  check(t->Right);
  for (int32_t i = 0; i < t->ParamCount(); ++i) check(t->GetParam(i));
}

TEST(ExprTreeUtil, CopiesOfUnverifiedTreesLinkTheirParents) {
  // Parsed only: the original has no Parent links, its copy has them all.
  auto original = Parse("CASE Qty WHEN 1 THEN -Name END = 'a' AND Qty IN (1, ABS(2))", 4);
  EXPECT_EQ(original->Left->Parent, nullptr);
  exprtest::Tree copy(CopyExprTree(original.get()));
  EXPECT_EQ(copy->Parent, nullptr);
  ExpectParentsLinked(copy.get());
}

TEST(ExprTreeUtil, CopiesWithAHostReceiveTheParameterValues) {
  exprtest::FakeHost host;
  // The three question marks get positions 0, 1 and 2 in the order of the text.
  auto tree = Parse("? AND Qty IN (?, 2) AND CASE ? WHEN 1 THEN TRUE END", 4 | 8, nullptr, &host);
  ASSERT_EQ(host.Positions.size(), 3u);
  exprtest::Tree plain(CopyExprTree(tree.get()));
  EXPECT_EQ(host.Positions[0].size(), 1u);  // a plain copy is registered nowhere
  exprtest::Tree copy(CopyExprTree(tree.get(), host));
  ASSERT_EQ(host.Positions[0].size(), 2u);
  EXPECT_EQ(host.Positions[1].size(), 2u);
  EXPECT_EQ(host.Positions[2].size(), 2u);  // one copy of the CASE operand in each tree
  // AND groups to the left, so the first question mark lies two steps down the left side.
  EXPECT_EQ(host.Positions[0][1], copy->Left->Left);
  // Binding reaches the copy only because the copy was registered under the same position as the
  // original.
  host.BindBoolean(0, true);
  uint16_t v = 0;
  std::memcpy(&v, static_cast<const TOstrakExprToken*>(copy->Left->Left)->Value, 2);
  EXPECT_EQ(v, 1);

  // A copy that fails part-way takes its registrations back.
  for (long n = 1; n < 200; ++n) {
    TOstrakExprToken* failed = nullptr;
    bool raised = false;
    {
      exprtest::FailingNew failing(n);
      try {
        failed = CopyExprTree(tree.get(), host);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
    }
    if (!raised) {
      // Three holders now: the original, the first copy and this one.
      for (auto& holders : host.Positions) EXPECT_EQ(holders.size(), 3u);
      // The newest holder stands last. It is dropped from the lists before its tree is freed, so
      // that the host keeps no pointer to a dead node.
      for (auto& holders : host.Positions) holders.pop_back();
      FreeExprTree(failed);
      break;
    }
    // A failed copy must leave just the original and the first copy registered, whichever
    // allocation failed.
    for (auto& holders : host.Positions) EXPECT_EQ(holders.size(), 2u) << n;
  }
}

TEST(ExprTreeUtil, CopyingSurvivesFailedAllocations) {
  // Each allocation of a copy fails once in turn: the copy is freed whole and
  // the original keeps every node (the sanitizers report a double free, a
  // use after free or a leak).
  auto parsed = ParseVerify("CASE Qty WHEN 1 THEN Name ELSE 'z' END = 'a' AND NOT Active AND Qty IN (1, 2, 3)");
  // A node with operands and parameters both, as a peer's record may
  // describe one: its parameters are copied after its operands.
  exprtest::Tree original(new TOstrakExprToken());
  original->Kind = tkBinaryOp;
  original->Code = opAnd;
  // Each child is a copy of its own, since original frees all it holds and parsed still owns its
  // nodes.
  original->Left = CopyExprTree(parsed.get());
  original->Right = CopyExprTree(parsed->Right);
  original->AddParam(CopyExprTree(parsed->Left));
  // Made before any failure is injected, as the yardstick for damage to the original.
  exprtest::Tree reference(CopyExprTree(original.get()));
  bool finished = false;
  // Fails a later allocation on each pass until one copy goes through; the bound only ends the
  // loop if that never happens.
  for (long n = 1; !finished && n < 1000; ++n) {
    TOstrakExprToken* copy = nullptr;
    {
      exprtest::FailingNew failing(n);
      try {
        copy = CopyExprTree(original.get());
      } catch (const std::bad_alloc&) {
      }
      finished = !failing.Failed();
    }
    // A copy exists exactly when nothing failed: no partial tree may come back, and no failure may
    // be hidden.
    EXPECT_EQ(copy != nullptr, finished) << n;
    ASSERT_TRUE(ExprTreesEqual(original.get(), reference.get())) << n;
    std::string text;
    // Printing visits the original's nodes again, which gives the sanitizers a chance to notice
    // one that was freed along with the copy.
    ExprTreeToText(original.get(), text);
    FreeExprTree(copy);
  }
  EXPECT_TRUE(finished);
}

TEST(ExprTreeUtil, TreesEqual) {
  struct Case {
    const char* A;
    const char* B;
    bool Equal;
  };
  // Names compare without letter case but string constants with it, and 1 differs from 1.0
  // although the values agree.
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
    // Parsed but not verified, so names the fake table lacks, such as Laps or a, can be used.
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
  // b now has its constant in slot 0 and nothing in slot 1, the mirror image of a, so the same
  // children in other slots must count as different.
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
  // The printed text shows the verified tree, not the source. NOT Active gains = TRUE, a CASE
  // without ELSE gains a NULL, LTRIM prints as its TRIM arguments, and ESCAPE disappears while its
  // character stays.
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
  // The star of COUNT(*) counts as a column, and as the first one. Qty inside SUM is a column but
  // not one outside an aggregate. For LIKE and IN the last token is the operator itself although
  // its parameters stand further right, because they are not considered.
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
    // Left unverified, so unknown names pass and the tree keeps the shape the parser gave it.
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
  // Changing only the kind shows that the aggregate search stops at such a node, while the column
  // search still goes below it.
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
  // The operands are stack objects, so they are unlinked before the nodes are destroyed.
  node.Left = node.Right = nullptr;
}

}  // namespace
