// Rewriting: every filter selects the same rows before and after
// RewriteExprTree, and after the rewritten tree went through a peer (save,
// load, check, kinds downgraded and upgraded); "*" and CaseInsensitive
// select what they are defined to; the rewriting's own edge cases; the tree
// utilities of the rewriting.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/os/OsLocale.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"
#include "tests/dbengine/expr/FailingNew.h"
#include "tests/support/TestPaths.h"

namespace {

using namespace ostrak;
using namespace exprtest;

// Wraps the raw result in an owning Tree and leaves the input with the caller. The last flag is
// negative: passing false turns the "*" prefix comparison on, and the default leaves it off. The
// result is empty when RewriteExprTree returns null, so a caller that cannot rule that out must
// check before using it.
Tree Rewrite(TOstrakExprToken* tree, uint32_t locale, bool caseInsensitive = false, bool noPartialCompare = true) {
  return Tree(RewriteExprTree(tree, locale, caseInsensitive, noPartialCompare, LapReader()));
}

// Gathers node addresses, not contents, so that ExpectSameRows can tell whether two trees have a
// node in common. Null children and null parameters are skipped, and the set is added to, never
// cleared.
void Collect(const TOstrakExprToken* t, std::set<const TOstrakExprToken*>& out) {
  if (t == nullptr) return;
  out.insert(t);
  Collect(t->Left, out);
  Collect(t->Right, out);
  for (int32_t i = 0; i < t->ParamCount(); ++i) Collect(t->GetParam(i), out);
}

// Checks the links from children back to t but not t's own Parent, which is why ExpectSameRows
// tests the root for null separately. The argument itself must not be null.
bool ParentsLinked(const TOstrakExprToken* t) {
  if (t->Left != nullptr && (t->Left->Parent != t || !ParentsLinked(t->Left))) return false;
  if (t->Right != nullptr && (t->Right->Parent != t || !ParentsLinked(t->Right))) return false;
  for (int32_t i = 0; i < t->ParamCount(); ++i) {
    const TOstrakExprToken* p = t->GetParam(i);
    if (p != nullptr && (p->Parent != t || !ParentsLinked(p))) return false;
  }
  return true;
}

// The tree a peer receives: saved, loaded, kinds renumbered both ways,
// checked and resolved again.
Tree ThroughPeer(TOstrakExprToken* tree) {
  const std::vector<uint8_t> bytes = SaveExprTree(tree);
  TOstrakExprToken* loaded = nullptr;
  // The loader returns how many bytes it consumed; equality with the size shows that the record
  // was read to its end with nothing left over.
  EXPECT_EQ(LoadExprTree(bytes.data(), static_cast<int32_t>(bytes.size()), loaded), static_cast<int32_t>(bytes.size()));
  DowngradeExprTokenKinds(loaded);
  UpgradeExprTokenKinds(loaded);
  TOstrakExprVerifier verifier(nullptr);
  SetUpFilterVerifier(verifier);
  CheckLoadedExprTree(loaded, verifier, true);
  return Tree(loaded);
}

// The whole property for one filter at one locale.
void ExpectSameRows(const std::string& text, uint32_t locale) {
  SCOPED_TRACE(text + " at locale " + std::to_string(locale));
  Tree original = ParseVerify(text);
  std::string before;
  ExprTreeToText(original.get(), before);
  // The expected rows are taken from the input before it is rewritten, so the rewriting cannot
  // influence what it is measured against.
  const std::vector<bool> expected = FilterRows(original.get(), locale);
  Tree rewritten = Rewrite(original.get(), locale);
  ASSERT_NE(rewritten, nullptr);
  std::string after;
  ExprTreeToText(original.get(), after);
  EXPECT_EQ(before, after);  // the input keeps its shape
  std::set<const TOstrakExprToken*> a, b;
  Collect(original.get(), a);
  Collect(rewritten.get(), b);
  // Both trees own their nodes and free them at the end of this function, so a shared node would
  // be freed twice and a change to one tree would show in the other.
  for (const TOstrakExprToken* t : b) ASSERT_EQ(a.count(t), 0u) << "a node is shared with the input";
  EXPECT_TRUE(ParentsLinked(rewritten.get()));
  EXPECT_EQ(rewritten->Parent, nullptr);
  EXPECT_EQ(FilterRows(rewritten.get(), locale), expected);
  EXPECT_EQ(FilterRows(rewritten.get(), locale, true), expected);
  const auto& rows = LapRows();
  for (size_t i = 0; i < rows.size(); ++i) {
    // Evaluation can change nodes, for example by clearing EvalState. A new copy per row keeps a
    // row's result from depending on what the rows before it left behind in this loop.
    Tree fresh(CopyExprTree(rewritten.get()));
    ASSERT_EQ(FilterHolds(fresh.get(), rows[i], locale), expected[i]) << "row " << i << " on a fresh copy";
  }
  // This comes after the evaluations above, so the tree that is saved has already been used, as
  // well as rewritten.
  Tree received = ThroughPeer(rewritten.get());
  EXPECT_EQ(FilterRows(received.get(), locale), expected) << "through a peer";
}

// Typed constants against each column type, for every operator.
std::vector<std::string> ColumnAgainstConstants() {
  // Many constants sit on or just past the range of the column's type, or have digits it cannot
  // hold. Converting them carelessly would change the selection: 70000 cut to 16 bits is 4464, so
  // Small = 70000 would start to match rows holding 4464.
  const struct {
    const char* Column;
    std::vector<const char*> Constants;
    bool Ordered;
  } columns[] = {
      {"Qty", {"2.5", "70000", "-1", "0", "2147483648", "1.0", "TRUE", "-2147483648.5", "1e300"}, true},
      {"Small", {"70000", "-1", "32767", "32768", "2.5", "-32768.5", "1.0"}, true},
      {"Wrd", {"-1", "0", "65535", "65536", "1.5", "32768"}, true},
      {"Big", {"1.5", "9223372036854775807", "-1", "1e19", "2147483648"}, true},
      {"Speed", {"2", "2.5", "70000", "1e300", "1.234"}, true},
      {"Price", {"1.5", "2", "1.234"}, true},
      {"Amount", {"1.234", "1.25", "2", "1.255", "-1.25", "99.99"}, true},
      {"Amount4", {"1.2345", "1.23456", "0.0001"}, true},
      {"LapDate", {"'2024-03-10'", "CAST('2024-03-10 12:00' AS TIMESTAMP)", "CAST('2024-03-10 00:00' AS TIMESTAMP)"}, true},
      {"Stamp", {"'2024-03-10'", "CAST('2024-03-10' AS DATE)", "'2024-03-10 12:00'"}, true},
      {"LapTime", {"'12:00'", "'00:00:00.5'"}, true},
      {"Active", {"TRUE", "FALSE", "1", "2", "0", "NULL"}, false},
      {"Name", {"'Rossi'", "'ros*'", "'*'", "'a%'", "''", "'R*'", "'Sm*th'"}, true},
      {"Code", {"'ab'", "'a*'", "'*'"}, true},
  };
  const char* ordered[] = {"=", "<>", "<", ">", "<=", ">="};
  std::vector<std::string> out;
  for (const auto& c : columns) {
    for (const char* k : c.Constants) {
      for (const char* op : ordered) {
        // Columns not marked Ordered are combined with = and <> alone; the other four operators
        // are left out for them.
        if (!c.Ordered && std::string(op) != "=" && std::string(op) != "<>") continue;
        const std::string filter = std::string(c.Column) + " " + op + " " + k;
        // Pairs the verifier refuses (an ordering against TRUE) are no filters.
        if (!CatchEngineError([&] { ParseVerify(filter); }).Raised) out.push_back(filter);
      }
    }
  }
  return out;
}

// Built once and returned by reference, so callers may iterate it directly. Two backslashes in
// these literals are one in the filter: 'a\\%%' reaches the parser as a\%%, where the first
// percent sign is a character and the last one the wildcard, so it matches texts that begin with
// a%.
const std::vector<std::string>& HandPicked() {
  static const std::vector<std::string> filters = {
      // LIKE with and without escapes.
      "Name LIKE 'R%'", "Name LIKE 'r%'", "Name LIKE '%'", "Name NOT LIKE '%'", "Name LIKE '%%'", "Name LIKE 'a%%'",
      "Name LIKE 'a\\%%' ESCAPE '\\'", "Name LIKE 'a\\\\%' ESCAPE '\\'", "Name LIKE '100\\%' ESCAPE '\\'",
      "Name LIKE '%ss%'", "Name LIKE '_%'", "Name LIKE 'A\\_%' ESCAPE '\\'", "Name LIKE 'a!%' ESCAPE '!'",
      "Name LIKE 'a%' ESCAPE '%'", "Name LIKE '%' ESCAPE '%'", "Name LIKE 'a\\%b' ESCAPE '\\'",
      "Name NOT LIKE 'R%'", "Name NOT LIKE 'a\\%%' ESCAPE '\\'", "Code LIKE 'a%'", "Notes LIKE 'a%'",
      "Notes NOT LIKE '%'", "Name LIKE 'a\\%%' ESCAPE Code", "Name LIKE Code", "Name LIKE 'R' + '%'",
      "Name LIKE 'Zo%'", "Name LIKE '\xC6%'", "Code LIKE 'ae%'", "Code NOT LIKE 'ae%'", "Name LIKE 'A%'", "Name LIKE 'Sm*%'", "Name LIKE '*%'",
      "Name LIKE 'a\\%' ESCAPE '\\'", "Name LIKE 'a%' ESCAPE ''", "Name LIKE '\\%' ESCAPE '\\'",
      // UPPER and LOWER pairs.
      "UPPER(Name) = UPPER('rossi')", "LOWER(Name) = LOWER('ROSSI')", "UPPER(Name) <> UPPER('rossi')",
      "UPPER(Name) = UPPER('ros*')", "LOWER(Name) LIKE LOWER('R%')", "UPPER(Name) LIKE UPPER('a\\%%') ESCAPE '\\'",
      "UPPER(Name) IN (UPPER('rossi'), UPPER('ros'))", "UPPER(Name) BETWEEN UPPER('a') AND UPPER('s')",
      "UPPER(Name) = LOWER('rossi')", "UPPER(Name) > UPPER('r')",
      // IN and BETWEEN with constants of other types.
      "Qty IN (0, 2.5, 70000)", "Small IN (-1, 70000)", "Wrd NOT IN (-1, 65535)", "Name IN ('Rossi', 'rossi', NULL)",
      "LapDate IN (CAST('2024-03-10 12:00' AS TIMESTAMP), '2024-03-11')", "Qty BETWEEN -1 AND 2.5",
      "Small BETWEEN 0 AND 70000", "Small NOT BETWEEN -1.5 AND 1.5",
      "LapDate BETWEEN '2024-03-01' AND CAST('2024-03-10 12:00' AS TIMESTAMP)", "Amount BETWEEN 1.234 AND 2",
      "Active IN (TRUE, 2)",
      // NOT, AND, OR around them.
      "NOT (Qty = 2.5)", "NOT Name LIKE 'R%'", "Qty > 0 AND Name LIKE 'R%'", "Small = 70000 OR Wrd > -1",
      "NOT (LapDate < CAST('2024-03-10 12:00' AS TIMESTAMP)) AND Active", "Active", "NOT Active", "Qty", "Active OR Big",
      // Folded arithmetic and functions.
      "Qty > 1 + 1", "Speed < ABS(-2.5)", "Name = UPPER('rossi')", "Qty = -(-1)", "Qty * 2 > 3 - 1",
      "LapDate = CAST('2024-03-10' AS DATE) + 0", "Amount > ROUND(1.234 TO 2)", "LENGTH(Name) > 2 * 2",
      "Qty > -5", "Amount = 1.25 * 1", "Name = 'Ros' + '*'", "Qty = CAST('2' AS INTEGER)",
      "IF(Qty > 0 THEN Name ELSE Code) LIKE 'R%'", "Qty = COALESCE(NULL, 2.5)", "SUBSTRING(Name FROM 1 FOR 1) = 'R'",
      "CASE WHEN Qty > 1 THEN 'big' ELSE 'small' END = 'big'", "NULLIF(Qty, 0) IS NULL", "Name + Code = 'Rossiab'",
      "EXTRACT(YEAR FROM LapDate) = 2024", "CAST(Qty AS SMALLINT) = 70000 - 65536", "Qty IN (1 + 1, 2.5 * 2)",
  };
  return filters;
}

// Short filters drawn from a seeded generator: atoms of the tables above
// joined by NOT, AND and OR.
std::vector<std::string> Seeded(size_t count) {
  std::vector<std::string> atoms = ColumnAgainstConstants();
  // The parentheses keep an atom whole. Without them "Active OR Big" joined to another atom by AND
  // would regroup, as AND binds tighter than OR.
  for (const std::string& f : HandPicked()) atoms.push_back("(" + f + ")");
  // The fixed seed repeats the same draws, so both locale tests see the same filters within one
  // build. Adding or removing an atom changes the modulus in pick and with it the filters drawn.
  // Which of two picks in one expression is drawn first is up to the compiler.
  std::mt19937 g(20240310);
  auto pick = [&]() -> const std::string& { return atoms[g() % atoms.size()]; };
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    switch (g() % 4) {
      case 0: out.push_back("NOT (" + pick() + ")"); break;
      case 1: out.push_back(pick() + " AND " + pick()); break;
      case 2: out.push_back(pick() + " OR " + pick()); break;
      default: out.push_back("(" + pick() + " OR " + pick() + ") AND NOT (" + pick() + ")"); break;
    }
  }
  return out;
}

// At locale 0 a pattern such as 'ab%' becomes a prefix comparison, so this run puts the converted
// form of LIKE to the test.
TEST(ExprRewrite, FiltersSelectTheSameRowsAtLocale0) {
  for (const std::string& f : ColumnAgainstConstants()) ExpectSameRows(f, 0);
  for (const std::string& f : HandPicked()) ExpectSameRows(f, 0);
  for (const std::string& f : Seeded(150)) ExpectSameRows(f, 0);
}

// At 1033 the same 'ab%' stays a LIKE, so these filters take a different path through the
// rewriting, and text order comes from the sort table instead of byte values.
TEST(ExprRewrite, FiltersSelectTheSameRowsAtLocale1033) {
  for (const std::string& f : ColumnAgainstConstants()) ExpectSameRows(f, 1033);
  for (const std::string& f : HandPicked()) ExpectSameRows(f, 1033);
  for (const std::string& f : Seeded(150)) ExpectSameRows(f, 1033);
}

// Every filter of the expression tables that verifies as one.
TEST(ExprRewrite, CorpusFiltersSelectTheSameRows) {
  std::ifstream in(std::string(KORVEX_SOURCE_DIR) + "/tests/dbengine/expr/fixtures/expressions.txt");
  int used = 0;
  for (std::string line; std::getline(in, line);) {
    Tree tree;
    const Caught c = CatchEngineError([&] { tree = ParseVerify(line); });
    // Custom functions need an engine (their own tests have one).
    const bool custom = line.find("Bonus") != std::string::npos || line.find("IsFast") != std::string::npos;
    // The order of the tests matters: a line that raised leaves the tree empty, so DataType may be
    // read only after the first two. Expressions that are not Boolean verify but select no rows,
    // so they are skipped too.
    if (c.Raised || tree == nullptr || tree->DataType != dtBoolean || custom) continue;
    ExpectSameRows(line, 0);
    ++used;
  }
  // Keeps the test from passing on nothing. If the fixture cannot be opened, the loop body never
  // runs, used stays 0 and this fails.
  EXPECT_GT(used, 20);
}

// With partial comparison on, "*" marks a prefix; with CaseInsensitive, text
// "=" and "<>" ignore case. The rewritten filters select what that means.
TEST(ExprRewrite, StarAndCaseInsensitiveMeanWhatTheyAreDefinedAs) {
  const auto& rows = LapRows();
  const size_t name = 0;  // LapsColumns() starts with Name
  // The rewritten filter is checked against a predicate on the column's text, not against the
  // original filter, because these options are meant to change what is selected. Here partial is
  // positive, so it is negated on its way to Rewrite.
  auto expect = [&](const std::string& text, uint32_t locale, bool ci, bool partial, auto holds) {
    SCOPED_TRACE(text + " at locale " + std::to_string(locale));
    Tree original = ParseVerify(text);
    Tree rewritten = Rewrite(original.get(), locale, ci, !partial);
    for (size_t i = 0; i < rows.size(); ++i) {
      const std::optional<std::string>& v = rows[i].Text[name];
      EXPECT_EQ(FilterHolds(rewritten.get(), rows[i], locale), holds(v)) << "row " << i;
    }
  };
  for (uint32_t locale : {0u, 1033u}) {
    auto startsWith = [&](const char* prefix) {
      // Captures by copy because the returned predicate outlives the call that made it; a
      // reference to prefix would dangle. The pointer itself remains good since the callers pass
      // literals.
      return [=](const std::optional<std::string>& v) {
        // The last argument limits the comparison to the length of the prefix; the whole-text
        // predicates below pass 0 instead.
        return v.has_value() && LocaleCompareStr(locale, v->c_str(), prefix, false, int(std::strlen(prefix))) == 0;
      };
    };
    expect("Name = 'R*'", locale, false, true, startsWith("R"));
    expect("Name = 'ros*'", locale, false, true, startsWith("ros"));
    // A null name satisfies <>, as it has no prefix to share, so the predicate must accept it
    // explicitly.
    expect("Name <> 'ros*'", locale, false, true, [&](const std::optional<std::string>& v) {
      return !v.has_value() || LocaleCompareStr(locale, v->c_str(), "ros", false, 3) != 0;
    });
    // A lone star selects rows with a null name as well, unlike LIKE '%', which turns into a test
    // for not null. Its <> form below selects nothing at all.
    expect("Name = '*'", locale, false, true, [](const std::optional<std::string>&) { return true; });
    expect("Name <> '**'", locale, false, true, [](const std::optional<std::string>&) { return false; });
    expect("Name = 'rossi'", locale, true, false, [&](const std::optional<std::string>& v) {
      return v.has_value() && LocaleCompareStr(locale, v->c_str(), "rossi", true, 0) == 0;
    });
    expect("Name <> 'ROSSI'", locale, true, false, [&](const std::optional<std::string>& v) {
      return !v.has_value() || LocaleCompareStr(locale, v->c_str(), "ROSSI", true, 0) != 0;
    });
    // Both options at once: the star is removed first, and the remaining three characters are
    // compared without regard to case.
    expect("Name = 'ros*'", locale, true, true, [&](const std::optional<std::string>& v) {
      return v.has_value() && LocaleCompareStr(locale, v->c_str(), "ros", true, 3) == 0;
    });
    // Without partial comparison the "*" is a character like any other.
    expect("Name = 'Sm*'", locale, false, false, [&](const std::optional<std::string>& v) { return v == "Sm*"; });
  }
}

std::string Shape(const TOstrakExprToken* t) { return Dump(t); }

TEST(ExprRewrite, EdgeCases) {
  // Prefix comparisons: kind 3, the compare length and the cut constant.
  {
    Tree t = ParseVerify("Name = 'Sm*'");
    Tree r = Rewrite(t.get(), 0, false, false);
    EXPECT_EQ(r->Kind, tkCompareOp);
    EXPECT_EQ(r->MaxCompareLength, 2u);
    EXPECT_EQ(ValueText(*r->Right), "Sm");
    // Two characters and the terminating zero: the star is really cut from the constant, not
    // merely ignored through the compare length.
    EXPECT_EQ(r->Right->DataSize, 3);
    // The same parsed tree can be rewritten a second time with other options because the first
    // rewriting left it as it was.
    Tree whole = Rewrite(t.get(), 0, false, true);
    EXPECT_EQ(whole->Kind, tkCompareOp);
    EXPECT_EQ(whole->MaxCompareLength, 0u);
    EXPECT_EQ(ValueText(*whole->Right), "Sm*");
  }
  {
    Tree t = ParseVerify("Name = '*'");
    // An empty prefix cannot be expressed as a compare length, since 0 already means the whole
    // text. The comparison is therefore replaced by one that is true for any row.
    Tree r = Rewrite(t.get(), 0, false, false);
    EXPECT_EQ(r->Kind, tkBinaryOp);
    EXPECT_EQ(Shape(r.get()), Shape(ParseVerify("TRUE = TRUE").get()));
  }
  {
    Tree t = ParseVerify("Name LIKE 'ab%'");
    Tree r = Rewrite(t.get(), 0);
    EXPECT_EQ(r->Kind, tkCompareOp);
    EXPECT_EQ(r->Code, opEQ);
    EXPECT_EQ(r->MaxCompareLength, 2u);
    EXPECT_EQ(r->ParamCount(), 0);
    // The same at a locale with a collation table stays LIKE.
    Tree l = Rewrite(t.get(), 1033);
    EXPECT_EQ(l->Kind, tkExtBinaryOp);
  }
  // These stay LIKE because the pattern is more than a plain prefix: an inner "_", a leading
  // wildcard, a doubled one at the end, a final percent sign that is escaped, no wildcard at all,
  // and a pattern that comes from a column and is unknown until a row is read.
  for (const char* keep : {"Name LIKE 'a_b%'", "Name LIKE '%ab'", "Name LIKE 'a%%'", "Name LIKE '\\%' ESCAPE '\\'",
                           "Name LIKE 'ab'", "Name LIKE Code"}) {
    Tree t = ParseVerify(keep);
    Tree r = Rewrite(t.get(), 0);
    EXPECT_EQ(r->Kind, tkExtBinaryOp) << keep;
  }
  {
    // Escapes are dropped, what they escape is kept.
    Tree t = ParseVerify("Name NOT LIKE 'a\\%%' ESCAPE '\\'");
    // The pattern text a\%% loses its escape and its final wildcard, which leaves the two
    // characters a% and a compare length of 2. NOT LIKE turns into <> on that prefix.
    Tree r = Rewrite(t.get(), 0);
    EXPECT_EQ(r->Kind, tkCompareOp);
    EXPECT_EQ(r->Code, opNE);
    EXPECT_EQ(ValueText(*r->Right), "a%");
    EXPECT_EQ(r->MaxCompareLength, 2u);
  }
  {
    // "%" alone: the text is not null (NOT LIKE: it is).
    Tree like = ParseVerify("Name LIKE '%'");
    // This is rewritten even at 1033, where 'ab%' is left alone, because a null test compares no
    // characters and so does not depend on collation.
    Tree r = Rewrite(like.get(), 1033);
    EXPECT_EQ(Shape(r.get()), Shape(ParseVerify("Name <> NULL").get()));
    Tree notLike = ParseVerify("Name NOT LIKE '%'");
    Tree n = Rewrite(notLike.get(), 0);
    EXPECT_EQ(Shape(n.get()), Shape(ParseVerify("Name = NULL").get()));
  }
  {
    // A constant that converts exactly takes the column's type; one that
    // does not keeps its own, marked.
    Tree t = ParseVerify("Small = 70000");
    // 70000 is beyond a 16-bit column. It stays an integer so that the comparison is made on the
    // true value and not on a truncated one.
    Tree r = Rewrite(t.get(), 0);
    EXPECT_EQ(r->Right->DataType, dtInteger);
    EXPECT_EQ(ValueText(*r->Right), "70000");
    EXPECT_EQ(r->Right->EvalState, 1);
    Tree exact = ParseVerify("Small = 7");
    Tree e = Rewrite(exact.get(), 0);
    EXPECT_EQ(e->Right->DataType, dtSmallInt);
    EXPECT_EQ(e->Right->EvalState, 0);
    Tree truth = ParseVerify("Qty");
    // A bare number used as a filter gains a comparison with a truth value. That Boolean constant
    // differs from the integer type of the column, so it carries the mark too.
    Tree q = Rewrite(truth.get(), 0);
    EXPECT_EQ(q->Right->DataType, dtBoolean);
    EXPECT_EQ(q->Right->EvalState, 1);
    Tree date = ParseVerify("LapDate < CAST('2024-03-10 12:00' AS TIMESTAMP)");
    // Noon has no equal among dates. Cutting it to 2024-03-10 would make "<" lose the laps of that
    // very day, whose midnight does lie before noon. The midnight timestamp below loses nothing
    // when it becomes a date.
    Tree d = Rewrite(date.get(), 0);
    EXPECT_EQ(d->Right->DataType, dtTimestamp);
    Tree midnight = ParseVerify("LapDate < CAST('2024-03-10 00:00' AS TIMESTAMP)");
    Tree m = Rewrite(midnight.get(), 0);
    EXPECT_EQ(m->Right->DataType, dtDate);
    // Evaluation clears the mark.
    FilterHolds(r.get(), LapRows()[0]);
    EXPECT_EQ(r->Right->EvalState, 0);
  }
  {
    // The unary minus of Amount > -5 folds into the constant -5.
    Tree t = ParseVerify("Amount > -5");
    // Folding has to come before the conversion to the column's type: the minus is first applied
    // to 5, and the result then becomes a BCD with two decimals like Amount, hence -5.00.
    Tree r = Rewrite(t.get(), 0);
    EXPECT_EQ(r->Right->Kind, tkConstant);
    EXPECT_EQ(r->Right->DataType, dtBCD);
    EXPECT_EQ(ValueText(*r->Right), "-5.00");
  }
  {
    // UPPER/LOWER pairs mark the comparison case-insensitive.
    Tree t = ParseVerify("UPPER(Name) = UPPER('rossi')");
    // The constant side is folded to ROSSI. The pair must use the same function on both sides:
    // UPPER(Name) = LOWER('rossi') compares capitals with small letters, so treating it as
    // case-insensitive would wrongly select Rossi.
    Tree r = Rewrite(t.get(), 0);
    EXPECT_TRUE(r->CaseInsensitive);
    EXPECT_EQ(ValueText(*r->Right), "ROSSI");
    Tree mixed = ParseVerify("UPPER(Name) = LOWER('rossi')");
    EXPECT_FALSE(Rewrite(mixed.get(), 0)->CaseInsensitive);
  }
  // Already rewritten and unknown kinds give nothing.
  Tree t = ParseVerify("Name = 'x'");
  // CaseInsensitive alone is enough to produce a compare operator, with no star in the text. Such
  // a node is not accepted as input again, so a tree must be rewritten once, from its parsed form,
  // and callers have to expect null.
  Tree r = Rewrite(t.get(), 0, true);
  ASSERT_EQ(r->Kind, tkCompareOp);
  EXPECT_EQ(RewriteExprTree(r.get(), 0, false, true, LapReader()), nullptr);
}

// An Escape of -1 means there is none, which is why it is an int. IsPrefixPattern wants wildcards
// at the end and nowhere else, so "**" passes and "S*m*" does not; in a\% the last percent sign is
// escaped and does not count.
TEST(ExprRewrite, IsPrefixPattern) {
  const struct {
    const char* Pattern;
    char Wildcard;
    int Escape;
    bool Prefix;
  } cases[] = {
      {"Sm*", '*', -1, true}, {"*", '*', -1, true},     {"**", '*', -1, true},  {"S*m*", '*', -1, false},
      {"Sm", '*', -1, false}, {"", '*', -1, false},     {"*S", '*', -1, false}, {"ab%", '%', '\\', true},
      {"a\\%", '%', '\\', false}, {"a\\%%", '%', '\\', true}, {"a%b%", '%', -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrefixPattern(c.Pattern, c.Wildcard, c.Escape), c.Prefix) << c.Pattern;
  }
  std::string prefix;
  // LikePatternPrefix also returns the prefix with its escapes removed: a\%% gives a%. It is
  // stricter than the check above, as a second unescaped wildcard makes it fail even at the end.
  EXPECT_TRUE(LikePatternPrefix("a\\%%", '\\', prefix));
  EXPECT_EQ(prefix, "a%");
  // Here the escape character escapes itself, so the percent sign after it is a wildcard again.
  EXPECT_TRUE(LikePatternPrefix("a\\\\%", '\\', prefix));
  EXPECT_EQ(prefix, "a\\");
  // Success with an empty prefix is a valid answer, so callers must go by the returned flag and
  // not by whether prefix is empty.
  EXPECT_TRUE(LikePatternPrefix("%", -1, prefix));
  EXPECT_EQ(prefix, "");
  EXPECT_FALSE(LikePatternPrefix("a\\%", '\\', prefix));
  EXPECT_FALSE(LikePatternPrefix("a%%", -1, prefix));
  EXPECT_FALSE(LikePatternPrefix("a_%", -1, prefix));
  // An escape at the very end has nothing to escape, and no wildcard follows, so this is no
  // prefix.
  EXPECT_FALSE(LikePatternPrefix("a\\", '\\', prefix));
  EXPECT_TRUE(LikePatternPrefix("a\\_%", '\\', prefix));
  EXPECT_EQ(prefix, "a_");
}

// A fold that raises frees everything built so far; so does a failed
// allocation anywhere in the rewriting.
TEST(ExprRewrite, FailuresLeakNothing) {
  Tree t = ParseVerify("Qty > 1 AND Name LIKE 'R%' AND UPPER(Name) = UPPER('x') AND Small IN (1, 70000)");
  // The first REPEAT is small enough to fold, while the one of two billion characters raises. By
  // then other parts of the result have been built, and they have to be released on the way out.
  Tree big = ParseVerify("Qty > 1 AND Name = REPEAT('xy' FOR 1000) + REPEAT('z' FOR 2000000000 + 0 * 0)");
  const Caught c = CatchEngineError([&] { Rewrite(big.get(), 0); });
  EXPECT_TRUE(c.Raised);
  // The count n moves the failing allocation one step further on each pass, until a rewriting
  // completes without meeting it.
  for (long n = 1;; ++n) {
    bool done = false;
    {
      FailingNew failing(n);
      try {
        Tree r = Rewrite(t.get(), 0);
        // Completion alone does not end the loop; the planned failure must also not have occurred.
        // After a bad_alloc done stays false and the next n is tried, whereas an engine error ends
        // the loop.
        done = !failing.Failed();
      } catch (const std::bad_alloc&) {
      } catch (const EOstrakEngineError&) {
        done = true;
      }
    }
    if (done) break;
  }
}

TEST(ExprRewrite, SwapMirrorAndAndTerms) {
  Tree t = ParseVerify("Qty > 1 AND (Small <= 2 OR Wrd = 3)");
  // These raw pointers stay usable throughout because the swaps below relink nodes without freeing
  // them; t goes on owning the whole tree.
  TOstrakExprToken* gt = t->Left;
  TOstrakExprToken* le = t->Right->Left;
  // Reversing exchanges the operands and turns the operator with them, so Qty > 1 becomes 1 < Qty
  // and means the same. It works in place and returns the node itself.
  EXPECT_EQ(gt->ReverseComparison(), gt);
  EXPECT_EQ(Dump(gt), Dump(ParseVerify("1 < Qty").get()));
  le->MirrorComparison();
  // Mirrored is not negated: <= turns into >=, where a negation would give >.
  EXPECT_EQ(le->Code, opGE);
  SwapExprNodes(gt, t->Right);  // the two operands of the AND trade places
  EXPECT_EQ(t->Left->Code, opOr);
  EXPECT_EQ(t->Right, gt);
  EXPECT_EQ(gt->Parent, t.get());
  // After the first swap gt is the right child of the AND and le is still under the OR. Exchanging
  // them has to update two different parents as well as both Parent links.
  SwapExprNodes(gt, le);  // nodes in different subtrees
  EXPECT_EQ(t->Right, le);
  EXPECT_EQ(t->Left->Left, gt);
  EXPECT_EQ(le->Parent, t.get());
  EXPECT_EQ(gt->Parent, t->Left);
  // Swapping a node with its own descendant would make the tree contain itself, so the call must
  // leave both where they are.
  SwapExprNodes(t->Left, gt);  // one under the other: nothing moves
  EXPECT_EQ(t->Left->Left, gt);
  TOstrakExprToken* all = nullptr;
  // The list takes ownership of the term, hence release(). While all is null the term itself
  // becomes the tree; the next one creates an AND node above both, so the single FreeExprTree
  // below frees everything.
  AddAndTerm(all, ParseVerify("Qty = 1").release());
  EXPECT_EQ(all->Code, opEQ);
  AddAndTerm(all, ParseVerify("Small = 2").release());
  EXPECT_EQ(all->Name, "AND");
  EXPECT_EQ(all->Kind, tkBinaryOp);
  EXPECT_EQ(all->Code, opAnd);
  EXPECT_EQ(all->DataType, dtBoolean);
  EXPECT_EQ(all->Left->Parent, all);
  EXPECT_EQ(all->Right->Parent, all);
  FreeExprTree(all);
  // Names are matched without regard to case, and a function that is no aggregate gives 0.
  EXPECT_EQ(AggregateCodeFromName("sum"), fnSum);
  EXPECT_EQ(AggregateCodeFromName("RunSum"), fnRunSum);
  EXPECT_EQ(AggregateCodeFromName("LIST"), fnList);
  EXPECT_EQ(AggregateCodeFromName("UPPER"), 0);
}

}  // namespace
