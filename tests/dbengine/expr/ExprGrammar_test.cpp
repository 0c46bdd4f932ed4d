// The expression grammar: precedence, options, literals, keyword forms,
// exact messages, parameters and the nesting limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/util/EngineLocales.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/dbengine/expr/FailingNew.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;
using exprtest::Dump;
using exprtest::Parse;
using exprtest::ParseVerify;

// Scope guard for the global engine registration. It does not own m, so the manager must be
// declared before the guard: locals die in reverse order, and the pointer is then cleared while
// the manager is still alive. The destructor registers nullptr, not the previous manager, so
// guards do not nest.
struct Registered {
  explicit Registered(TOstrakEngineManager* m) { RegisterEngineManager(m); }
  ~Registered() { RegisterEngineManager(nullptr); }
};

// Table test of message text, code and position together. Lines and columns count from 1, and an
// operand missing at the end of the text is reported one past the last character: "Qty > " has six
// characters, so its error stands at column 7.
TEST(ExprGrammar, ExactMessagesAndPositions) {
  struct Case {
    const char* Text;
    // Bit mask of allowed constructs. Bit 4 lets LIKE, BETWEEN, IN and IS NULL through and 32 lets
    // a table qualifier through, which is why "t. 5" gets as far as the missing identifier.
    uint32_t Options;
    // Set for the rows whose grammar is fine but whose operand types or arguments are not, such as
    // Qty > 'abc'. Those errors are expected from ParseVerify.
    bool Verify;
    const char* Message;
    int Line, Column;
  };
  // The strings are compared whole, so the double space in "found  in" belongs to the message.
  // Changing any wording in the parser means changing its row here.
  const Case cases[] = {
      {"Name = 'abc", 4, false, "Expected ' but instead found 'abc in filter expression", 1, 8},
      {"Qty > ", 4, false, "Missing expression in filter expression", 1, 7},
      {"City LIKE 'R%'", 0, false, "Invalid expression LIKE found  in filter expression", 1, 6},
      {"1.2.3 = x", 4, false, "Expected numeric expression but instead found 1.2.3 in filter expression", 1, 1},
      {"Qty > 'abc'", 4, true,
       "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found 'abc' in filter expression",
       1, 7},
      {"LapDate = '22/02/2019'", 4, true,
       "Expected NULL, Date, Time, or Timestamp expression but instead found '22/02/2019' in filter expression", 1,
       11},
      {"IF(Active, NULL, NULL)", 4, true,
       "At least one of the IF expression arguments must be a non-NULL value in filter expression", 1, 12},
      {"UPPER(", 4, false, "Missing expression in filter expression", 1, 7},
      {"LEFT(Name; 2)", 4, false, "Expected FOR or , but instead found ; in filter expression", 1, 10},
      {"TRIM(x FROM Name)", 4, false,
       "Expected LEADING, TRAILING, or BOTH but instead found x in filter expression", 1, 6},
      {"EXTRACT(CENTURY FROM LapDate)", 4, false,
       "Expected YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND but instead "
       "found CENTURY in filter expression",
       1, 9},
      {"CASE WHEN Active THEN 1", 4, false, "Missing END in filter expression", 1, 24},
      {"CASE Qty THEN 1 END", 4, false, "Expected WHEN but instead found THEN in filter expression", 1, 10},
      {"Qty BETWEEN 1 OR 2", 4, false, "Expected AND but instead found OR in filter expression", 1, 15},
      {"Qty IS 1", 4, false, "Expected NULL or NOT but instead found 1 in filter expression", 1, 8},
      {"Qty IS NOT 1", 4, false, "Expected NULL but instead found 1 in filter expression", 1, 12},
      {"Qty NOT 1", 4, false, "Expected expression but instead found 1 in filter expression", 1, 9},
      {"Name | 'x'", 4, false, "Expected | but instead found 'x' in filter expression", 1, 8},
      {"CAST(Qty AS FOO)", 4, false, "Expected SQL data type but instead found FOO in filter expression", 1, 13},
      {"t. 5", 32, false, "Expected identifier but instead found 5 in filter expression", 1, 4},
      {"#256", 4, false, "Expected character constant but instead found #256 in filter expression", 1, 1},
      {"# = 1", 4, false, "Expected character constant but instead found # in filter expression", 1, 1},
      {"Qty IN (1, 2", 4, false, "Missing ) in filter expression", 1, 13},
      {"(Qty", 4, false, "Missing ) in filter expression", 1, 5},
      {"1e999", 4, false, "Expected numeric expression but instead found 1e999 in filter expression", 1, 1},
      {"Bonus(1)", 4, false, "Expected , but instead found ) in filter expression", 1, 8},
      {"Bonus(1, 'a', 2)", 4, false, "Expected ) but instead found , in filter expression", 1, 13},
      {"Now2", 4, false, "Missing ( in filter expression", 1, 5},
  };
  for (const Case& c : cases) {
    const auto caught = CatchEngineError([&] {
      if (c.Verify) {
        (void)ParseVerify(c.Text, c.Options);
      } else {
        (void)Parse(c.Text, c.Options);
      }
    });
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it; the streamed text
    // tells which row failed.
    EXPECT_TRUE(caught.Raised) << c.Text;
    EXPECT_EQ(caught.Code, 10051) << c.Text;
    EXPECT_EQ(caught.Message, c.Message) << c.Text;
    EXPECT_EQ(caught.Line, c.Line) << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
}

// The parser also serves SQL statements: code and context words come from its fields, and the
// start position passed with the text shifts the reported one.
TEST(ExprGrammar, SqlContextUsesItsCodeAndWords) {
  TOstrakExprParser p(nullptr);
  p.ErrorCode = 11949;
  p.ContextName = "SQL statement";
  p.SetExpression("SELECT a FROM t WHERE\n  x >", 3, 5);
  // Six steps pass SELECT, a, FROM, t and WHERE and leave x as the current token, which is where
  // ParseExpression has to begin.
  for (int i = 0; i < 6; ++i) p.NextToken();
  // 63 is the sum of the option bits 1, 2, 4, 8, 16 and 32, so no construct is refused for its
  // option and the error is purely one of grammar.
  const auto c = CatchEngineError([&] { (void)p.ParseExpression(63); });
  EXPECT_EQ(c.Code, 11949);
  EXPECT_EQ(c.Message, "Missing expression in SQL statement");
  EXPECT_EQ(c.Line, 4);
  EXPECT_EQ(c.Column, 6);
  EXPECT_EQ(c.FullText, "OSTRAK Engine Error # 11949 SQL parsing error - Missing expression in SQL statement at line 4, "
                        "column 6");
}

// Trees are compared in prefix form, operator first, so the brackets show which operator binds
// tighter and which side groups first.
TEST(ExprGrammar, PrecedenceAndAssociativity) {
  struct Case {
    const char* Text;
    const char* Tree;
    // The token the parser stopped at, not all the remaining text: "a = b = c" leaves "=", not "=
    // c".
    const char* Rest;
  };
  // Comparisons do not chain, so the second "=" ends the expression without an error. NOT is an
  // operator only at its own level: to the right of "=" it is read as a plain name, unless
  // brackets start a new expression. The first AND after BETWEEN belongs to BETWEEN, the next one
  // is logical.
  const Case cases[] = {
      {"a OR b AND c", "(OR a (AND b c))", ""},
      {"NOT a = b", "(NOT (= a b))", ""},
      {"-a * b", "(* (-a) b)", ""},
      {"a + b * c", "(+ a (* b c))", ""},
      {"a - b - c", "(- (- a b) c)", ""},
      {"a MOD b * c", "(* (MOD a b) c)", ""},
      {"a || b + c", "(+ (+ a b) c)", ""},
      {"a = b = c", "(= a b)", "="},
      {"x = NOT a", "(= x NOT)", "a"},
      {"NOT NOT a", "(NOT NOT)", "a"},
      {"NOT x IS NULL", "(NOT (= x NULL))", ""},
      {"x IS NOT NULL", "(<> x NULL)", ""},
      {"a < > b", "(<> a b)", ""},
      {"a >< b", "(<> a b)", ""},
      {"a <= b", "(<= a b)", ""},
      {"a > = b", "(>= a b)", ""},
      {"a < b", "(< a b)", ""},
      {"x = (NOT a)", "(= x (NOT a))", ""},
      {"a OR b OR c", "(OR (OR a b) c)", ""},
      {"a NOT LIKE 'x' ESCAPE '!'", "(NOT LIKE a 'x' '!')", ""},
      {"a NOT IN (1, 2)", "(NOT IN a 1 2)", ""},
      {"a BETWEEN 1 AND 2 AND b", "(AND (BETWEEN a 1 2) b)", ""},
      {"a garbage", "a", "garbage"},
  };
  for (const Case& c : cases) {
    std::string rest;
    auto tree = Parse(c.Text, 4, &rest);
    EXPECT_EQ(Dump(tree.get()), c.Tree) << c.Text;
    EXPECT_EQ(rest, c.Rest) << c.Text;
  }
  // The dump writes "||" and "+" alike and "< >" as "<>", so the table cannot tell the spellings
  // apart. Code and Name are checked directly here: the code is shared, while the name keeps the
  // text as it was typed.
  auto concat = Parse("a || b + c", 4);
  EXPECT_EQ(concat->Code, opAdd);
  EXPECT_EQ(concat->Left->Code, opAdd);
  EXPECT_EQ(concat->Left->Name, "||");
  auto ne = Parse("a < > b", 4);
  EXPECT_EQ(ne->Code, opNE);
  EXPECT_EQ(ne->Name, "< >");
  auto neg = Parse("-a", 4);
  EXPECT_EQ(neg->Name, "-a");
}

using exprtest::FakeHost;

// Gathers the "?" tokens of a tree in the order left, right, then parameters. The order matters,
// because the caller compares the result with the host's list element by element. The pointers are
// borrowed and valid only while the tree lives.
void CollectParameters(TOstrakExprToken* t, std::vector<TOstrakExprToken*>& out) {
  if (t == nullptr) return;
  if (t->Kind == tkConstant && t->Name == "?") out.push_back(t);
  CollectParameters(t->Left, out);
  CollectParameters(t->Right, out);
  for (int32_t i = 0; i < t->ParamCount(); ++i) CollectParameters(t->GetParam(i), out);
}

// The host keeps one entry per "?" in the text, and each entry lists the tokens that stand for it.
// Normally that is one token, but copying a subtree adds more, and freeing a token must take its
// pointer out again.
TEST(ExprGrammar, ParametersStayRegisteredOnlyWhileTheirTokensLive) {
  FakeHost host;
  {
    auto tree = Parse("Qty = ? AND Name = ?", 8 | 4, nullptr, &host);
    // ASSERT, since the next lines index into the list and would read past its end if a position
    // were missing.
    ASSERT_EQ(host.Positions.size(), 2u);
    EXPECT_EQ(host.Positions[0][0], tree->Left->Right);
    EXPECT_EQ(host.Positions[1][0], tree->Right->Right);
  }
  host.Positions.clear();
  {
    // The CASE operand is freed after copying: its copies hold the position.
    auto tree = Parse("CASE ? WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", 8, nullptr, &host);
    std::vector<TOstrakExprToken*> inTree;
    CollectParameters(tree.get(), inTree);
    ASSERT_EQ(host.Positions.size(), 1u);
    // CASE ? WHEN 1 ... WHEN 2 becomes the two comparisons ? = 1 and ? = 2, so the single position
    // in the text ends up with two tokens in the tree.
    EXPECT_EQ(inTree.size(), 2u);
    EXPECT_EQ(host.Positions[0], inTree);
  }
  host.Positions.clear();
  {
    // The text breaks off after the last bracket, when the parameters before it have already been
    // registered. The error must free the partial trees and so withdraw those registrations,
    // leaving the host's list empty.
    const auto c = CatchEngineError([&] { (void)Parse("? = 1 AND CASE ? WHEN 1 THEN ? END = (", 8, nullptr, &host); });
    EXPECT_TRUE(c.Raised);
    EXPECT_TRUE(host.Positions.empty());
  }
  // Without a host "?" parses and is registered nowhere.
  auto alone = Parse("Qty = ?", 8);
  EXPECT_TRUE(alone->Right->IsNull);
  EXPECT_EQ(alone->Right->DataType, dtNull);
}

// Runs each text again and again, failing the first allocation, then the second, and so on, until
// a parse gets through without reaching the failing one.
TEST(ExprGrammar, AFailedAllocationTakesEveryParameterBack) {
  // The CASE operand's copies are registered too; whichever allocation
  // fails, the host is left holding nothing and nothing leaks. The other
  // texts pass every level and function form of the grammar, each holding
  // its partial subtree in its own way: freed once, whichever allocation
  // fails (the sanitizers see a leak or a second free).
  const char* const texts[] = {
      "? = 1 AND CASE ? + ? WHEN 1 THEN ? WHEN 2 THEN 3 END = 2",
      "NOT ? OR Qty * -2 MOD 3 >= ABS(-(Qty)) AND Name NOT LIKE UPPER(?) ESCAPE '!' OR Qty IN (1, ?, (2)) AND "
      "Qty NOT BETWEEN ? AND 9 OR Name IS NOT NULL OR Qty <> 1 OR Qty / 2 - 1 < +3",
      "IF(Active THEN CAST(Qty AS DECIMAL(10, 2)) ELSE ROUND(Amount TO 2)) = COALESCE(?, 1) AND "
      "SUBSTRING(Name FROM 1 FOR 2) || TRIM(BOTH ' ' FROM Name) || LTRIM(Name) = REPLACE('a' WITH ? IN Name) AND "
      "EXTRACT(YEAR FROM LapDate) > NULLIF(MOD(Qty, 7), 0) AND RAND(RANGE 3) + PI < LENGTH(LEFT(Name FOR 2)) AND "
      "CASE WHEN TRUE THEN NULL END IS NULL",
  };
  for (const char* text : texts) {
    bool finished = false;
    // n is the number of the allocation to fail. The cap keeps the loop finite if the parse never
    // gets through; finished then stays false and the check after the loop reports the text.
    for (long n = 1; !finished && n < 5000; ++n) {
      FakeHost host;
      {
        // Lives in its own block so that it is gone before the checks below, whose own allocations
        // must not fail. The host is made before it and outlives the tree, which has parameters to
        // take back when it is freed.
        exprtest::FailingNew failing(n);
        try {
          exprtest::Tree tree = Parse(text, 8 | 4, nullptr, &host);
        } catch (const std::bad_alloc&) {
        }
        // No failure was triggered, so this parse needed fewer than n allocations and every
        // earlier one has had its turn. It has to be read inside the block, while the object still
        // exists.
        finished = !failing.Failed();
      }
      if (!finished) {
        EXPECT_TRUE(host.Positions.empty()) << n;
      }
    }
    EXPECT_TRUE(finished) << text;
  }
}

// Each option bit is tried both ways: the construct parses with its bit and is refused, with the
// offending words quoted, without it.
TEST(ExprGrammar, OptionsAllowConstructs) {
  struct Case {
    const char* Text;
    // As the rows show, 1 admits aggregate functions, 2 the star, 4 the predicates such as LIKE
    // and IN, 8 the "?" parameter and 32 the table qualifier. Bit 16, for sub-queries, is tested
    // further down.
    uint32_t Allowed;
    // Usually another bit instead of none, so the refusal is shown to depend on the missing bit.
    // "t.* " keeps 32 and lacks 2: the qualifier passes and the error moves on to the star in
    // column 3.
    uint32_t Refused;
    const char* Invalid;  // the text quoted by the error
    int Column;
  };
  const Case cases[] = {
      {"a LIKE 'x'", 4, 0, "LIKE", 3},
      {"a NOT LIKE 'x'", 4, 0, "NOT LIKE", 3},
      {"a BETWEEN 1 AND 2", 4, 0, "BETWEEN", 3},
      {"a NOT BETWEEN 1 AND 2", 4, 0, "NOT BETWEEN", 3},
      {"a IN (1, 2)", 4, 0, "IN", 3},
      {"a NOT IN (1)", 4, 0, "NOT IN", 3},
      {"a IS NULL", 4, 0, "IS NULL", 3},
      {"a IS NOT NULL", 4, 0, "IS NOT NULL", 3},
      {"a = ?", 8, 4, "?", 5},
      {"*", 2, 4, "*", 1},
      {"t.c = 1", 32, 4, ".", 2},
      {"t.* ", 32 | 2, 32, "*", 3},
      {"SUM(Qty)", 1, 4, "SUM", 1},
      {"LIST(Name, ',')", 1, 4, "LIST", 1},
      {"COUNT(*)", 1, 4, "COUNT", 1},
      {"IF(a LIKE 'x' THEN 1 ELSE 2)", 0, 0, nullptr, 0},  // IF adds option 4 itself
  };
  for (const Case& c : cases) {
    EXPECT_NO_THROW((void)Parse(c.Text, c.Allowed)) << c.Text;
    // The IF row has no refused half: it parses with no option at all, so there is no error to
    // compare.
    if (c.Invalid == nullptr) continue;
    const auto caught = CatchEngineError([&] { (void)Parse(c.Text, c.Refused); });
    EXPECT_EQ(caught.Message, std::string("Invalid expression ") + c.Invalid + " found  in filter expression") << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
  // COUNT takes its star with option 1 alone; bit 2 is for a star that stands as an expression of
  // its own.
  for (uint32_t options : {1u, 3u, 63u}) EXPECT_NO_THROW((void)Parse("COUNT(*)", options));
  struct Star {
    const char* Text;
    uint32_t Options;
    int Column;
  };
  // Option 2 is set in every row and the star is still refused, because it is used as an operand
  // or as the argument of a function other than COUNT.
  const Star stars[] = {{"SUM(*)", 1 | 2, 5}, {"* + 1", 2, 1}, {"* = 1", 2, 1}, {"* AND a", 2, 1}, {"1 + *", 2, 5}};
  for (const Star& s : stars) {
    const auto caught = CatchEngineError([&] { (void)Parse(s.Text, s.Options); });
    EXPECT_EQ(caught.Message, "Invalid expression * found  in filter expression") << s.Text;
    EXPECT_EQ(caught.Column, s.Column) << s.Text;
  }
  // A qualified star is refused at the star, not at its table name.
  const auto qualified = CatchEngineError([] { (void)Parse("t.* = 1", 32 | 2); });
  EXPECT_EQ(qualified.Message, "Invalid expression t.* found  in filter expression");
  EXPECT_EQ(qualified.Line, 1);
  EXPECT_EQ(qualified.Column, 3);
  const auto broken = CatchEngineError([] { (void)Parse("laps.\r\n  * OR x", 32 | 2); });
  EXPECT_EQ(broken.Line, 2);
  EXPECT_EQ(broken.Column, 3);
  // IN (SELECT ...) needs both option 16 and a host.
  FakeHost host;
  auto sub = Parse("a IN (SELECT b FROM t)", 16 | 4, nullptr, &host);
  EXPECT_EQ(sub->Code, opInSelect);
  // The second parameter holds the sub-query as text, without its brackets.
  EXPECT_EQ(sub->GetParam(1)->Name, "SELECT b FROM t");
  EXPECT_EQ(host.SubQueries, 1);
  // Each pass lacks one of the two requirements: first a host without option 16, then option 16
  // without a host. Both must give the same error at SELECT, which follows the ten characters "a
  // NOT IN (".
  for (IOstrakExprHost* h : {static_cast<IOstrakExprHost*>(&host), static_cast<IOstrakExprHost*>(nullptr)}) {
    const uint32_t options = h == nullptr ? (16u | 4u) : 4u;
    const auto caught = CatchEngineError([&] { (void)Parse("a NOT IN (SELECT b FROM t)", options, nullptr, h); });
    EXPECT_EQ(caught.Message, "Invalid expression SELECT found  in filter expression");
    EXPECT_EQ(caught.Column, 11);
  }
}

// Reads the raw bytes of a constant as T. Copying avoids alignment and aliasing trouble with the
// byte buffer. Nothing checks T against the token's DataType, so the caller must pick the matching
// type.
template <typename T>
T ValueOf(const TOstrakExprToken* t) {
  T v;
  std::memcpy(&v, t->Value, sizeof v);
  return v;
}

TEST(ExprGrammar, Literals) {
  struct Case {
    const char* Text;
    uint8_t Type;
    int32_t Size;
  };
  // A whole number takes the smallest type that holds it: 2147483647 is still an Integer, one more
  // makes a LargeInt, and one past 9223372036854775807 falls over to Float. String sizes include
  // the terminator, so O'Brien has 7 characters and size 8, and #65 is one character with size 2.
  const Case cases[] = {
      {"2147483647", dtInteger, 4}, {"2147483648", dtLargeInt, 8}, {"9223372036854775807", dtLargeInt, 8},
      {"9223372036854775808", dtFloat, 8}, {"3000000000", dtLargeInt, 8}, {"1e3", dtFloat, 8}, {".5", dtFloat, 8},
      {"'O''Brien'", dtString, 8}, {"#65", dtString, 2}, {"TRUE", dtBoolean, 2}, {"false", dtBoolean, 2},
  };
  for (const Case& c : cases) {
    auto t = Parse(c.Text, 4);
    EXPECT_EQ(t->Kind, tkConstant) << c.Text;
    EXPECT_EQ(t->DataType, c.Type) << c.Text;
    EXPECT_EQ(t->DataSize, c.Size) << c.Text;
  }
  // A leading zero does not mean octal: 010 is ten. The temporary tree lives to the end of the
  // full expression, so its value is read before the token is freed.
  EXPECT_EQ(ValueOf<int32_t>(Parse("010", 4).get()), 10);
  EXPECT_EQ(ValueOf<int64_t>(Parse("2147483648", 4).get()), 2147483648LL);
  EXPECT_EQ(ValueOf<double>(Parse("1E+3", 4).get()), 1000.0);
  EXPECT_EQ(ValueOf<double>(Parse(".5", 4).get()), 0.5);
  {
    // A comma as the user's decimal separator changes nothing.
    const TOstrakLocaleSettings saved = *UserFormatSettings();
    TOstrakLocaleSettings comma = saved;
    comma.DecimalSeparator = ',';
    SetUserFormatSettings(comma);
    const double v = ValueOf<double>(Parse("2.25", 4).get());
    const auto c = CatchEngineError([] { (void)Parse("2,25", 4); });
    // The format settings are shared with the code that runs after this block, so they go back
    // before anything is checked.
    SetUserFormatSettings(saved);
    EXPECT_EQ(v, 2.25);
    EXPECT_FALSE(c.Raised);  // "2" then "," left over
  }
  EXPECT_STREQ(Parse("'O''Brien'", 4)->Value, "O'Brien");
  EXPECT_STREQ(Parse("#65", 4)->Value, "A");
  EXPECT_EQ(ValueOf<uint16_t>(Parse("TRUE", 4).get()), 1);
  auto empty = Parse("Name = ''", 4);
  EXPECT_TRUE(empty->Right->IsNull);
  EXPECT_EQ(empty->Right->DataType, dtString);
  auto null = Parse("NULL", 4);
  EXPECT_TRUE(null->IsNull);
  EXPECT_EQ(null->DataType, dtNull);
  // Blanks just inside the brackets are dropped, while the one within the name stays.
  auto quoted = Parse("[  My Col ]", 4);
  EXPECT_EQ(quoted->ColumnName, "My Col");
  {
    // The table qualifier loses its directory and the engine's data-file
    // extension, whatever the engine is set to.
    TOstrakEngineManager engine;
    // Declared after the engine so that it is destroyed first and the global pointer is cleared
    // before the engine goes away.
    Registered registered(&engine);
    // Both slash styles end a directory, and the extension is matched without regard to case: .DAT
    // here and .dat below are removed under the same setting.
    auto qualified = Parse("[\\data\\laps.DAT].Qty", 32);
    EXPECT_EQ(qualified->TableName, "laps");
    EXPECT_EQ(qualified->ColumnName, "Qty");
    auto slashed = Parse("[/srv/db/Laps.dat].[Lap No]", 32);
    EXPECT_EQ(slashed->TableName, "Laps");
    EXPECT_EQ(slashed->ColumnName, "Lap No");
    // Name keeps the source text in full; the trimming applies to TableName and ColumnName.
    EXPECT_EQ(slashed->Name, "[/srv/db/Laps.dat].[Lap No]");
    // The extension is looked up at parse time, so the change takes effect at once: .tbl is now
    // removed and .dat stays as part of the name.
    engine.TableDataExtension = ".tbl";
    EXPECT_EQ(Parse("[laps.tbl].Qty", 32)->TableName, "laps");
    EXPECT_EQ(Parse("[laps.dat].Qty", 32)->TableName, "laps.dat");
  }
  // Without an engine there is no extension to remove.
  EXPECT_EQ(Parse("[/srv/db/laps.dat].Qty", 32)->TableName, "laps.dat");
}

// The keyword and comma spellings of a function must build the same tree, and the function name
// keeps the letter case of the text.
TEST(ExprGrammar, KeywordForms) {
  struct Case {
    const char* Text;
    const char* Tree;
  };
  // Some trees hold more than was typed. LTRIM(a) gets a blank as its first parameter, seen as the
  // extra space in the dump. A CASE without ELSE gets NULL, and CASE x WHEN 1 turns into the
  // condition x = 1. For CAST, the length and scale appear as parameters but the target type does
  // not.
  const Case cases[] = {
      {"LEFT(Name FOR 2)", "(LEFT Name 2)"},
      {"right(Name, 2)", "(right Name 2)"},
      {"REPEAT(Name FOR 3)", "(REPEAT Name 3)"},
      {"CONCAT(a WITH b)", "(CONCAT a b)"},
      {"SUBSTRING(a FROM 1 FOR 2)", "(SUBSTRING a 1 2)"},
      {"SUBSTRING(a, 1)", "(SUBSTRING a 1)"},
      {"REPLACE(a WITH b IN c)", "(REPLACE a b c)"},
      {"POSITION(a IN b)", "(POSITION a b)"},
      {"OCCURS(a, b)", "(OCCURS a b)"},
      {"TRIM(LEADING ' ' FROM a)", "(TRIM ' ' a)"},
      {"LTRIM(a)", "(LTRIM   a)"},
      {"EXTRACT(YEAR FROM d)", "(EXTRACT d)"},
      {"ROUND(a TO 2)", "(ROUND a 2)"},
      {"TRUNC(a)", "(TRUNC a)"},
      {"MOD(a, b)", "(MOD a b)"},
      {"POWER(a TO 2)", "(POWER a 2)"},
      {"ATAN2(a, b)", "(ATAN2 a b)"},
      {"PI", "(PI)"},
      {"PI()", "(PI)"},
      {"RAND", "(RAND)"},
      {"RAND()", "(RAND)"},
      {"RAND(RANGE 10)", "(RAND 10)"},
      {"IF(a THEN b ELSE c)", "(IF a b c)"},
      {"IFNULL(a, b, c)", "(IFNULL a b c)"},
      {"NULLIF(a, b)", "(NULLIF a b)"},
      {"COALESCE(a)", "(COALESCE a)"},
      {"COALESCE(a, b, c)", "(COALESCE a b c)"},
      {"CASE WHEN a THEN 1 END", "(CASE (WHEN a) (THEN 1 NULL))"},
      {"CASE x WHEN 1 THEN 2 ELSE 3 END", "(CASE (WHEN (= x 1)) (THEN 2 3))"},
      {"CURRENT_DATE", "(CURRENT_DATE)"},
      {"current_timestamp()", "(current_timestamp)"},
      {"TEXTSEARCH('x' IN Notes)", "(TEXTSEARCH 'x' Notes)"},
      {"LASTAUTOINC('laps')", "(LASTAUTOINC 'laps')"},
      {"CAST(a AS VARCHAR(10))", "(CAST a 10)"},
      {"CAST(a, DECIMAL(10, 2))", "(CAST a 10 2)"},
      {"CAST(a AS INTEGER)", "(CAST a)"},
      {"Bonus(1, 'a')", "(Bonus 1 'a')"},
      {"Now2()", "(Now2)"},
      {"UCASE(a)", "(UCASE a)"},
  };
  for (const Case& c : cases) {
    std::string rest;
    auto t = Parse(c.Text, 1 | 4, &rest);
    EXPECT_EQ(Dump(t.get()), c.Tree) << c.Text;
    EXPECT_EQ(rest, "") << c.Text;
  }
  // What the dump leaves out: the EXTRACT unit and the side of a trim are held in the function
  // code and not in a parameter, so LTRIM, ALLTRIM and TRIM with a keyword differ by Code.
  EXPECT_EQ(Parse("EXTRACT(MSECOND, d)", 4)->Code, fnMSecond);
  EXPECT_EQ(Parse("LTRIM(a)", 4)->Code, fnTrimLeading);
  EXPECT_EQ(Parse("ALLTRIM(a)", 4)->Code, fnTrimBoth);
  EXPECT_EQ(Parse("TRIM(TRAILING 'x' FROM a)", 4)->Code, fnTrimTrailing);
  EXPECT_EQ(Parse("TEXTOCCURS('x', Notes)", 4)->DataType, dtWord);
  EXPECT_EQ(Parse("CURRENT_GUID", 4)->DataSize, 39);
  EXPECT_EQ(Parse("Bonus(1, 'a')", 4)->Code, fnCustom);
}

// Every type word is parsed as the target of a CAST, whose token takes on the type and subtype.
TEST(ExprGrammar, DataTypeWords) {
  struct Case {
    const char* Word;
    uint8_t Type;
    // Tells apart words that share a base type: INTEGER and AUTOINC are both dtInteger, and FLOAT
    // and MONEY are both dtFloat.
    uint8_t SubType;
  };
  const Case cases[] = {
      {"SMALLINT", dtSmallInt, 0}, {"WORD", dtWord, 0},          {"INTEGER", dtInteger, 0},
      {"INT IDENTITY", dtInteger, stAutoInc}, {"LARGEINT", dtLargeInt, 0}, {"AUTOINC", dtInteger, stAutoInc},
      {"DECIMAL(5,2)", dtBCD, 0}, {"NUMERIC", dtBCD, 0},        {"FLOAT(8,2)", dtFloat, 0},
      {"MONEY", dtFloat, stCurrency}, {"CHARACTER(4)", dtString, stFixedChar}, {"CHAR(4)", dtString, stFixedChar},
      {"VARCHAR(4)", dtString, 0}, {"WIDECHAR(4)", dtString, stWideChar}, {"GUID", dtString, stGuid},
      {"BYTES(4)", dtBytes, 0},   {"BINARY(4)", dtBytes, 0},     {"VARBYTES(4)", dtVarBytes, 0},
      {"VARBINARY(4)", dtVarBytes, 0}, {"DATE", dtDate, 0},      {"TIME", dtTime, 0},
      {"TIMESTAMP", dtTimestamp, 0}, {"BOOLEAN", dtBoolean, 0},  {"BOOL", dtBoolean, 0},
      {"BIT", dtBoolean, 0},      {"BLOB", dtBlob, 0},          {"LONGVARBINARY", dtBlob, 0},
      {"LONGVARCHAR", dtBlob, stMemo}, {"MEMO", dtBlob, stMemo}, {"GRAPHIC", dtBlob, stGraphic},
  };
  for (const Case& c : cases) {
    auto t = Parse(std::string("CAST(a AS ") + c.Word + ")", 4);
    EXPECT_EQ(t->DataType, c.Type) << c.Word;
    EXPECT_EQ(t->SubType, c.SubType) << c.Word;
  }
  // CHAR must have a length, so the closing bracket of the CAST is reported where the opening
  // bracket of the length was expected.
  const auto required = CatchEngineError([] { (void)Parse("CAST(a AS CHAR)", 4); });
  EXPECT_EQ(required.Message, "Expected ( but instead found ) in filter expression");

  // Called directly, ParseDataType answers false for a word that is no type, which leaves the
  // choice of error to its caller; CAST raises "Expected SQL data type". NextToken has to run
  // first to load the word.
  TOstrakExprParser p(nullptr);
  exprtest::SetUpFilterParser(p);
  p.SetExpression("nothing", 1, 1);
  p.NextToken();
  TOstrakExprToken t;
  EXPECT_FALSE(p.ParseDataType(t, 0, true));
}

// Four shapes reach the limit in different ways: a chain of operators, brackets, signs and
// function calls. In each, one level below MaxExprNesting passes and MaxExprNesting itself is
// refused.
TEST(ExprGrammar, NestingLimit) {
  // The text has no brackets, but left association makes the tree one level deeper with each
  // operator: chain(3) gives (((Qty+Qty)+Qty)+Qty). The limit therefore has to cover loops as well
  // as recursion.
  auto chain = [](int operators) {
    std::string s = "Qty";
    for (int i = 0; i < operators; ++i) s += "+Qty";
    return s;
  };
  auto parens = [](int levels) { return std::string(static_cast<size_t>(levels), '(') + "Qty" + std::string(static_cast<size_t>(levels), ')'); };
  auto negations = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "-(";
    s += "Qty";
    return s + std::string(static_cast<size_t>(levels), ')');
  };
  auto functions = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "ABS(";
    s += "Qty";
    return s + std::string(static_cast<size_t>(levels), ')');
  };
  EXPECT_NO_THROW((void)Parse(chain(MaxExprNesting - 1), 4));
  EXPECT_NO_THROW((void)Parse(parens(MaxExprNesting - 1), 4));
  EXPECT_NO_THROW((void)Parse(negations(MaxExprNesting - 1), 4));
  EXPECT_NO_THROW((void)Parse(functions(MaxExprNesting - 1), 4));
  // The texts with 100000 levels show that the limit acts while parsing, before deep recursion
  // could use up the stack.
  for (const std::string& text :
       {chain(MaxExprNesting), parens(MaxExprNesting), negations(MaxExprNesting), functions(MaxExprNesting),
        chain(100000), parens(100000)}) {
    const auto c = CatchEngineError([&] { (void)Parse(text, 4); });
    // Prints the length instead of the text, which for chain(100000) is 400003 characters.
    EXPECT_EQ(c.Message, "Expression nested too deeply in filter expression") << text.size();
  }
}

TEST(ExprGrammar, RaisesThroughTheEngineManager) {
  TOstrakEngineManager manager;
  // Outside the block, because the text is compared again after the manager has been unregistered.
  exprtest::Caught c;
  {
    Registered r(&manager);
    c = CatchEngineError([] { (void)Parse("Qty > ", 4); });
  }
  EXPECT_EQ(c.FullText,
            "OSTRAK Engine Error # 10051 Filter error for the table 'laps' - Missing expression in filter "
            "expression at line 1, column 7");
  // Without a manager the same exception carries the same text.
  const auto alone = CatchEngineError([] { (void)Parse("Qty > ", 4); });
  EXPECT_EQ(alone.FullText, c.FullText);
}

// Pins the byte layout of a definition record from both sides, encoding and decoding.
TEST(ExprGrammar, EncodedDefinitionRecordsReadBack) {
  // The bytes the hand-laid record of the next test holds.
  TOstrakCustomFunctionInfo info;
  info.Name = "Bonus";
  info.ResultType = dtInteger;
  info.ParamTypes = {dtInteger, dtString};
  info.ParamSubTypes = {0, 31};
  // Filled with a non-zero byte so that the comparison also proves that EncodeDefinition writes
  // the unused parts of the record as zeros.
  std::vector<uint8_t> record(kFunctionDefinitionSize, 0xEE);
  TOstrakEngineFunctionTable::EncodeDefinition(info, record.data());
  std::vector<uint8_t> expected(kFunctionDefinitionSize, 0);
  // A length byte and then the characters, six bytes in all. The literal is split because B is a
  // hex digit: joined, "\x05B" would be read as one escape.
  std::memcpy(expected.data(), "\x05" "Bonus", 6);
  // The name field takes a length byte and 128 characters, offsets 0 to 128. The result type and
  // subtype follow at 129 and 130, the count at 131, then a type and subtype pair per parameter
  // from 132; the second pair is 134 and 135.
  expected[129] = dtInteger;
  expected[131] = 2;
  expected[132] = dtInteger;
  expected[134] = dtString;
  expected[135] = 31;
  EXPECT_EQ(record, expected);
  const TOstrakCustomFunctionInfo back = TOstrakEngineFunctionTable::DecodeDefinition(record.data());
  EXPECT_EQ(back.Name, "Bonus");
  EXPECT_EQ(back.ParamSubTypes, info.ParamSubTypes);

  // Names are cut at 128 bytes; 64 parameters fit and 65 are refused with
  // the record untouched.
  info.Name.assign(200, 'n');
  info.ParamTypes.assign(64, dtInteger);
  info.ParamSubTypes.assign(64, 0);
  TOstrakEngineFunctionTable::EncodeDefinition(info, record.data());
  EXPECT_EQ(record[0], 128);
  EXPECT_EQ(TOstrakEngineFunctionTable::DecodeDefinition(record.data()).ParamTypes.size(), 64u);
  info.ParamTypes.push_back(dtInteger);
  info.ParamSubTypes.push_back(0);
  // A copy taken before the refused call, to show that the parameter count is checked before the
  // first byte is written.
  const std::vector<uint8_t> before = record;
  EXPECT_THROW(TOstrakEngineFunctionTable::EncodeDefinition(info, record.data()), platform::EDatabaseError);
  EXPECT_EQ(record, before);
}

// The lookup goes from the function table to the registered manager and its records, so it works
// only while a manager is registered.
TEST(ExprGrammar, EngineCustomFunctionsAreFoundThroughTheManager) {
  TOstrakEngineManager manager;
  // A definition record: name, result type and subtype, count, slots.
  auto* record = static_cast<uint8_t*>(std::calloc(1, 260));
  std::memcpy(record, "\x05" "Bonus", 6);
  record[129] = dtInteger;
  record[131] = 2;
  record[132] = dtInteger;
  record[134] = dtString;
  manager.CustomFunctions[0] = record;
  manager.CustomFunctionCount = 1;
  TOstrakEngineFunctionTable table;
  // Held by pointer so that the manager can be unregistered in the middle of the test, with the
  // table still in use.
  auto registered = std::make_unique<Registered>(&manager);
  // Found regardless of letter case; the result carries the spelling of the definition.
  const TOstrakCustomFunctionInfo* info = table.FindCustomFunction("BONUS");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name, "Bonus");
  EXPECT_EQ(info->ResultType, dtInteger);
  EXPECT_EQ(info->ParamTypes, (std::vector<uint8_t>{dtInteger, dtString}));
  EXPECT_EQ(table.FindCustomFunction("Malus"), nullptr);
  registered.reset();
  // The same name was found a moment ago, so this also shows that the table does not go on
  // answering from an earlier lookup.
  EXPECT_EQ(table.FindCustomFunction("Bonus"), nullptr);
}

}  // namespace

namespace {

// Uses the parser as a statement parser would: it calls single grammar levels in turn on one text,
// and each call must stop at the first token it cannot use. The host and the parser are declared
// before the trees, so they outlive the tokens.
TEST(ExprGrammar, StatementEntryPointsAndContext) {
  FakeHost host;
  TOstrakExprParser p(nullptr);
  exprtest::SetUpFilterParser(p);
  p.Host = &host;
  TOstrakObjectList owner(false);  // any object stands for the statement's context
  p.Context = &owner;
  p.SetExpression("a + b * 2, ?, c IN (SELECT x FROM t) FROM", 1, 1);
  p.NextToken();
  // Stops at the comma and leaves it as the current token; the SkipToken call below consumes it
  // before the next part is parsed.
  exprtest::Tree sum(p.ParseAdditive(0));
  EXPECT_EQ(Dump(sum.get()), "(+ a (* b 2))");
  EXPECT_EQ(sum->Context, &owner);
  EXPECT_TRUE(p.SkipToken(','));
  exprtest::Tree param(p.ParsePrimary(8));
  EXPECT_EQ(host.Positions.size(), 1u);
  EXPECT_TRUE(p.SkipToken(','));
  exprtest::Tree in(p.ParseExpression(16 | 4));
  EXPECT_EQ(p.Context, &owner);  // restored after the sub-query
  // The closing bracket of the sub-query is consumed and the parser stands on the outer FROM,
  // ready for the caller to go on.
  EXPECT_TRUE(p.TokenIsKeyword("FROM"));
}

}  // namespace
