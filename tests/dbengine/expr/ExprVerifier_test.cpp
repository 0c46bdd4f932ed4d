// The verifier: result types and sizes, type and kind errors, constant
// coercion, boolean test completion, and that verifying twice changes nothing.
#include "dbengine/expr/ExprVerifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "dbengine/expr/ExprLimits.h"
#include "platform/DateTime.h"
#include "tests/dbengine/expr/ExprTestSupport.h"
#include "tests/dbengine/expr/FailingNew.h"

namespace {

using namespace ostrak;
using exprtest::CatchEngineError;
using exprtest::Dump;
using exprtest::ParseVerify;

// The masks checked here yield the texts that the error table further down expects inside its
// messages. NULL heads each type text, even for the empty mask 0. A second type name follows a
// plain comma, and ", or" appears once three or more names are listed.
TEST(ExprVerifier, TypeSetTexts) {
  EXPECT_EQ(TypeSetText(typesets::Boolean()), "NULL, Boolean expression");
  EXPECT_EQ(TypeSetText(typesets::StringText()), "NULL, FixedChar, GUID, or String expression");
  EXPECT_EQ(TypeSetText(typesets::Memo()), "NULL, Memo expression");
  EXPECT_EQ(TypeSetText(0), "NULL expression");
  EXPECT_EQ(TypeSetText(typesets::Numeric()),
            "NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression");
  EXPECT_EQ(TypeSetText(typesets::DateTime()), "NULL, Date, Time, or Timestamp expression");
  // A kind mask sets one bit per token kind, at the position of the kind's value. Unlike a type
  // text, two kinds are already joined with ", or", and nothing is put in front.
  EXPECT_EQ(KindSetText((1u << tkColumn) | (1u << tkConstant)), "column name, or constant value");
  EXPECT_EQ(KindSetText(1u << tkColumn), "column name");
}

// Text sizes count one terminating byte. Name is 41, so Name + Name gives 40 + 40 + 1 = 81 and
// REPEAT(Name, 3) gives 3 * 40 + 1 = 121. A count of 0 or below leaves just the terminator, size
// 1, while a count read from a column keeps the argument's own size of 41.
TEST(ExprVerifier, ResultTypesAndSizes) {
  struct Case {
    const char* Text;
    uint8_t Type, SubType;
    int32_t Size;
    uint8_t Scale;
  };
  const Case cases[] = {
      {"Small + Wrd", dtInteger, 0, 4, 0},
      {"Amount4 / Qty", dtBCD, 0, 34, 4},
      {"Qty / Amount", dtBCD, 0, 34, 2},
      {"Speed / Amount", dtFloat, 0, 8, 0},
      {"Qty / Qty", dtFloat, 0, 8, 0},
      {"Stamp - LapDate", dtFloat, 0, 8, 0},
      {"LapDate - LapDate", dtInteger, 0, 4, 0},
      {"Qty + LapDate", dtDate, 0, 4, 0},
      {"LapTime + Small", dtTime, 0, 4, 0},
      {"Name + Name", dtString, 0, 81, 0},
      {"Name + Notes", dtBlob, stMemo, 48, 0},
      {"Price * Qty", dtFloat, stCurrency, 8, 0},
      {"Big * Small", dtLargeInt, 0, 8, 0},
      {"Qty MOD Big", dtLargeInt, 0, 8, 0},
      {"-Small", dtSmallInt, 0, 2, 0},
      {"MIN(Auto)", dtInteger, 0, 4, 0},
      {"MAX(Name)", dtString, 0, 41, 0},
      {"MIN(NULL)", dtFloat, 0, 8, 0},
      {"MOD(Small, Small)", dtInteger, 0, 4, 0},
      {"MOD(Big, Small)", dtLargeInt, 0, 8, 0},
      {"SUM(Qty)", dtLargeInt, 0, 8, 0},
      {"SUM(Amount)", dtBCD, 0, 34, 2},
      {"AVG(Small)", dtInteger, 0, 4, 0},
      {"COUNT(*)", dtInteger, 0, 4, 0},
      {"STDDEV(Qty)", dtFloat, 0, 8, 0},
      {"LIST(Name)", dtBlob, stMemo, 8, 0},
      {"UPPER(Notes)", dtBlob, stMemo, 8, 0},
      {"LOWER(Code)", dtString, stFixedChar, 11, 0},
      {"SUBSTRING(Name FROM 2 FOR 3)", dtString, 0, 41, 0},
      {"REPLACE('a' WITH 'bb' IN Name)", dtString, 0, 41, 0},
      {"TRIM(BOTH ' ' FROM Code)", dtString, stFixedChar, 11, 0},
      {"LENGTH(Name)", dtInteger, 0, 4, 0},
      {"REPEAT(Name, 3)", dtString, 0, 121, 0},
      {"REPEAT(Name, 0)", dtString, 0, 1, 0},
      {"REPEAT(Name, -5)", dtString, 0, 1, 0},
      {"REPEAT(Name, Qty)", dtString, 0, 41, 0},
      {"CONCAT(Name, Code)", dtString, 0, 51, 0},
      {"CAST(Qty AS VARCHAR(20))", dtString, 0, 21, 0},
      {"CAST(Name AS DECIMAL(10, 3))", dtBCD, 0, 34, 3},
      {"CAST(Name AS BYTES(7))", dtBytes, 0, 7, 0},
      {"CAST(Name AS GUID)", dtString, stGuid, 39, 0},
      {"EXTRACT(YEAR FROM LapDate)", dtInteger, 0, 4, 0},
      {"SIGN(Speed)", dtInteger, 0, 4, 0},
      {"IF(Qty > 1 THEN Name ELSE Code)", dtString, 0, 41, 0},
      {"COALESCE(NULL, Code, Name)", dtString, 0, 41, 0},
      {"IFNULL(Qty, Amount, Amount4)", dtBCD, 0, 34, 4},
      {"CASE WHEN Qty > 1 THEN Small ELSE Big END", dtLargeInt, 0, 8, 0},
      {"ABS(Price)", dtFloat, stCurrency, 8, 0},
      {"ROUND(Amount, 1)", dtBCD, 0, 34, 2},
      {"SQRT(Qty)", dtFloat, 0, 8, 0},
      {"FLOOR(Speed)", dtLargeInt, 0, 8, 0},
      {"TEXTOCCURS('lap' IN Notes)", dtInteger, 0, 4, 0},
      {"LASTAUTOINC('laps')", dtInteger, 0, 4, 0},
      {"Bonus(Qty, Name)", dtInteger, 0, 4, 0},
  };
  for (const Case& c : cases) {
    auto t = exprtest::Parse(c.Text, 1 | 2 | 4);
    // Each row gets its own verifier, so nothing one expression leaves behind can influence the
    // next.
    TOstrakExprVerifier v(nullptr);
    exprtest::SetUpFilterVerifier(v);
    // Passing false first keeps the root's own type, so LENGTH(Name) still ends as dtInteger. With
    // true, as in the bound parameter test, a bare root becomes a comparison with TRUE.
    exprtest::VerifyTree(v, t, false, true);
    EXPECT_EQ(t->DataType, c.Type) << c.Text;
    EXPECT_EQ(t->SubType, c.SubType) << c.Text;
    EXPECT_EQ(t->DataSize, c.Size) << c.Text;
    EXPECT_EQ(t->Scale, c.Scale) << c.Text;
  }
}

// Completion applies where a truth value is needed: at the root and at the operands of AND, OR and
// NOT. Operands that are comparisons already stay as written, so "Active OR Qty > 1" changes on
// its left side alone. The condition inside IF is not wrapped either; the wrapper goes around the
// whole IF.
TEST(ExprVerifier, BooleanTestsBecomeComparisonsWithTrue) {
  struct Case {
    const char* Text;
    const char* Tree;
  };
  const Case cases[] = {
      {"Active", "(= Active TRUE)"},
      {"Active AND Qty", "(AND (= Active TRUE) (= Qty TRUE))"},
      {"NOT Active", "(NOT (= Active TRUE))"},
      {"Active OR Qty > 1", "(OR (= Active TRUE) (> Qty 1))"},
      {"IsFast(Speed)", "(= (IsFast Speed) TRUE)"},
      {"TEXTSEARCH('lap' IN Notes)", "(= (TEXTSEARCH 'lap' Notes) TRUE)"},
      {"Qty = 1", "(= Qty 1)"},
      {"IF(Active THEN Qty ELSE Small)", "(= (IF Active Qty Small) TRUE)"},
  };
  for (const Case& c : cases) {
    auto t = ParseVerify(c.Text);
    EXPECT_EQ(Dump(t.get()), c.Tree) << c.Text;
    EXPECT_EQ(t->DataType, dtBoolean) << c.Text;
    // Parents point up through the inserted nodes.
    if (t->Kind == tkBinaryOp && t->Left != nullptr) {
      EXPECT_EQ(t->Left->Parent, t.get()) << c.Text;
    }
  }
  // The column's own node survives as the left operand with its name and resolved field number,
  // and the inserted node becomes the new root.
  auto t = ParseVerify("Active");
  EXPECT_EQ(t->Left->ColumnName, "Active");
  EXPECT_EQ(t->Left->FieldNumber, 3);
  EXPECT_EQ(t->Right->Name, "TRUE");
  std::string text;
  ExprTreeToText(t.get(), text);
  EXPECT_EQ(text, "Active = TRUE");
}

// The string constant is converted in its own node: its type, size and value bytes become those of
// the date or time it is compared with. This works on either side of the operator.
TEST(ExprVerifier, ConstantsMeetingDatesAreConverted) {
  auto t = ParseVerify("LapDate = '2019-02-22'");
  EXPECT_EQ(t->Right->DataType, dtDate);
  EXPECT_EQ(t->Right->DataSize, 4);
  int32_t day = 0;
  std::memcpy(&day, t->Right->Value, 4);
  // The stored day is the whole part of what EncodeDate returns, shifted by 693594. Both sides
  // must keep the same offset, or constants would no longer compare equal to stored days.
  EXPECT_EQ(day, static_cast<int32_t>(platform::EncodeDate(2019, 2, 22)) + 693594);

  auto time = ParseVerify("'10:30' < LapTime");
  EXPECT_EQ(time->Left->DataType, dtTime);
  int32_t ms = 0;
  std::memcpy(&ms, time->Left->Value, 4);
  // Times are held as milliseconds since midnight: 10:30 is 630 minutes, and 630 * 60000 =
  // 37800000.
  EXPECT_EQ(ms, (10 * 60 + 30) * 60000);

  // Parameter 0 is the tested value and parameters 1 and 2 are the bounds. The upper bound has no
  // time part, yet still becomes a timestamp to match Stamp.
  auto between = ParseVerify("Stamp BETWEEN '2019-01-01 08:00' AND '2019-01-02'");
  EXPECT_EQ(between->GetParam(1)->DataType, dtTimestamp);
  EXPECT_EQ(between->GetParam(2)->DataType, dtTimestamp);

  // No column supplies a type here, so EXTRACT itself makes the verifier convert its argument.
  // Text that cannot be converted, such as 'noon', remains a string and raises the type error in
  // the next test.
  auto extract = ParseVerify("EXTRACT(HOUR FROM '10:15') = 10");
  EXPECT_EQ(extract->Left->GetParam(0)->DataType, dtTime);

  auto empty = ParseVerify("LapDate = ''");
  EXPECT_EQ(empty->Right->DataType, dtDate);
  EXPECT_TRUE(empty->Right->IsNull);
}

// Positions count from 1 and name the token at fault, not the start of the expression. Text limits
// are checked on computed sizes: REPEAT(Name, 400000) needs 16000001 bytes and fits under
// 16777216, but joining two does not. Four such values total 64000004 bytes, below 67108864; the
// fifth exceeds that, hence column 97, where it starts.
TEST(ExprVerifier, ErrorsAndTheirPositions) {
  struct Case {
    const char* Text;
    const char* Message;
    int Line, Column;
  };
  const Case cases[] = {
      {"City = 1", "Expected column name but instead found City", 1, 1},
      {"CAST(Qty AS CHAR(600))", "Length argument must be greater than 0 and less than or equal to 512", 1, 18},
      {"CAST(Qty AS WIDECHAR(300))", "Length argument must be greater than 0 and less than or equal to 512", 1, 22},
      {"CAST(Qty AS VARCHAR(0))", "Length argument must be greater than 0 and less than or equal to 512", 1, 21},
      {"CAST(Qty AS BYTES(513))", "Length argument must be greater than 0 and less than or equal to 512", 1, 19},
      {"CAST(Qty AS DECIMAL(10,5))",
       "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0", 1, 24},
      {"CAST(Qty AS CHAR((1 + \n 600)))", "Length argument must be greater than 0 and less than or equal to 512", 2,
       2},
      {"CAST(Qty AS CHAR('x'))",
       "Expected NULL, SmallInt, Word, AutoInc, Integer, or LargeInt expression but instead found 'x'", 1, 18},
      {"IF(Active, NULL, NULL)", "At least one of the IF expression arguments must be a non-NULL value", 1, 12},
      {"COALESCE(NULL, NULL) = 1", "At least one of the COALESCE expression arguments must be a non-NULL value", 1,
       10},
      {"REPEAT(Name, 2147483647) = 'x'", "Text result must not be larger than 16777216 bytes", 1, 1},
      {"REPEAT(Name, 500000) = 'x'", "Text result must not be larger than 16777216 bytes", 1, 1},
      {"REPEAT(Name, 400000) + \n REPEAT(Name, 400000) = 'x'", "Text result must not be larger than 16777216 bytes",
       2, 2},
      {"CONCAT(REPEAT(Name, 400000), REPEAT(Name, 400000)) = 'x'", "Text result must not be larger than 16777216 bytes",
       1, 1},
      {"REPEAT(Name, 400000) = REPEAT(Name, 400000) AND REPEAT(Name, 400000) = REPEAT(Name, 400000) AND "
       "REPEAT(Name, 400000) = 'x'",
       "Expression values must not take more than 67108864 bytes", 1, 97},
      {"TEXTSEARCH('x' IN 'y')", "Expected column name but instead found 'y'", 1, 19},
      {"LASTAUTOINC(Name) = 1", "Expected constant value but instead found Name", 1, 13},
      {"Bonus('a', Name) = 1", "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, "
                                "or BCD expression but instead found 'a'",
       1, 7},
      {"Wide = 'x'", "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc, "
                     "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, Graphic, or BLOB "
                     "expression but instead found Wide",
       1, 1},
      {"UPPER(Qty) = 'A'", "Expected NULL, Memo expression but instead found Qty", 1, 7},
      {"Active > Active", "Expected NULL, FixedChar, GUID, String, Bytes, VarBytes, SmallInt, Word, AutoInc, "
                          "Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo, or BLOB expression "
                          "but instead found Active",
       1, 1},
      {"Qty > Active", "Expected NULL, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD "
                       "expression but instead found Active",
       1, 7},
      {"Photo = Data", "Expected NULL expression but instead found Data", 1, 9},
      {"NOT Name", "Expected NULL, Boolean expression but instead found Name", 1, 5},
      {"EXTRACT(YEAR FROM 'noon') = 1", "Expected NULL, Date, Time, or Timestamp expression but instead found 'noon'",
       1, 19},
      {"Name LIKE 5", "Expected NULL, Memo expression but instead found 5", 1, 11},
      {"Qty IN (1, 'a')", "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or "
                          "BCD expression but instead found 'a'",
       1, 12},
  };
  for (const Case& c : cases) {
    const auto caught = CatchEngineError([&] { (void)ParseVerify(c.Text, 4); });
    EXPECT_TRUE(caught.Raised) << c.Text;
    EXPECT_EQ(caught.Code, 10051) << c.Text;
    // The table omits the shared ending, which comes from the verifier's context name.
    EXPECT_EQ(caught.Message, std::string(c.Message) + " in filter expression") << c.Text;
    EXPECT_EQ(caught.Line, c.Line) << c.Text;
    EXPECT_EQ(caught.Column, c.Column) << c.Text;
  }
}

// These pairs sit close to the errors above and must keep passing. "Qty = Active" is accepted
// although "Qty > Active" raises, and BETWEEN takes Booleans although "Active > Active" does not.
TEST(ExprVerifier, KeptEdgeCasesPass) {
  for (const char* text : {"Raw < VarRaw", "Active BETWEEN Active AND Active", "Raw = VarRaw", "Name = Notes",
                           "Qty = Active", "Active = 1", "Stamp > LapDate", "LapTime - 5 > LapTime"}) {
    EXPECT_NO_THROW((void)ParseVerify(text)) << text;
  }
  auto nullif = ParseVerify("NULLIF(Name, 'x') = 'y'");
  // The text gives NULLIF two arguments, but the verified call holds three, the last of them
  // Boolean. A second verification must not add another, which the next test covers.
  EXPECT_EQ(nullif->Left->ParamCount(), 3);
  EXPECT_EQ(nullif->Left->GetParam(2)->DataType, dtBoolean);
}

// The texts are ones whose trees verification changes, by adding nodes, converting constants or
// setting types. A change that failed to recognise its own result would stack up, for instance as
// (Active = TRUE) = TRUE.
TEST(ExprVerifier, VerifyingTwiceGivesAnEqualTree) {
  for (const char* text :
       {"NULLIF(Name, 'x') = 'y'", "Active", "Active AND NOT Qty", "CASE Qty WHEN 1 THEN Name ELSE 'z' END = 'a'",
        "LapDate = '2019-02-22'", "IF(Active THEN 1 ELSE NULL)", "CAST(Qty AS VARCHAR(5)) = '1'",
        "EXTRACT(DAY FROM '2019-02-22') = 22", "REPEAT(Code, 2) LIKE 'a%'"}) {
    auto t = ParseVerify(text);
    // The copy must be taken before the second pass, because verification modifies the tree in
    // place. It is a raw pointer owned by this test, so it is freed by hand below.
    TOstrakExprToken* once = CopyExprTree(t.get());
    TOstrakExprVerifier v(nullptr);
    exprtest::SetUpFilterVerifier(v);
    exprtest::VerifyTree(v, t, true, true);
    EXPECT_TRUE(ExprTreesEqual(once, t.get())) << text << "\n" << Dump(once) << "\n" << Dump(t.get());
    FreeExprTree(once);
  }
}

TEST(ExprVerifier, UnresolvedColumnsAndTheStarPassThrough) {
  auto t = exprtest::Parse("Anything + 1", 4);
  TOstrakExprVerifier v(nullptr);
  // The context name is set by hand because the usual filter setup, which would also install a
  // column resolver, is deliberately left out until later.
  v.ContextName = "filter expression";
  exprtest::VerifyTree(v, t, true, true);  // no resolver: nothing is looked up
  // An unknown column type carries through the addition as dtNull instead of raising, whereas
  // "City = 1" fails once a resolver is present.
  EXPECT_EQ(t->DataType, dtNull);
  auto star = exprtest::Parse("COUNT(*)", 1);
  exprtest::SetUpFilterVerifier(v);
  exprtest::VerifyTree(v, star, true, true);
  // Even with the resolver installed, the star is not looked up as a column and keeps dtNull.
  EXPECT_EQ(star->GetParam(0)->DataType, dtNull);
}

// The value the tree tests for the "?": the left operand of the "= TRUE" the
// verifier put above the parameter, which must be the registered token.
bool TestedValue(const TOstrakExprToken* t, const TOstrakExprToken* parameter) {
  // The last node pushed is visited first, so right operands come before left ones. "Active AND ?"
  // depends on this: both sides are tests against TRUE, and the one with the parameter is on the
  // right. Parameters of calls are not walked, which suffices for the texts used here.
  std::vector<const TOstrakExprToken*> pending{t};
  while (!pending.empty()) {
    const TOstrakExprToken* n = pending.back();
    pending.pop_back();
    if (n->Kind == tkBinaryOp && n->Code == opEQ && n->Right != nullptr && n->Right->Name == "TRUE") {
      EXPECT_EQ(n->Left, parameter);
      EXPECT_EQ(parameter->Parent, n);
      uint16_t v = 0;
      // The cast to const selects read access to the value. Through the non-const Left pointer,
      // the conversion to a writable buffer would allocate the full capacity.
      std::memcpy(&v, static_cast<const TOstrakExprToken*>(n->Left)->Value, 2);
      return v != 0;
    }
    if (n->Left != nullptr) pending.push_back(n->Left);
    if (n->Right != nullptr) pending.push_back(n->Right);
  }
  // Without this failure the false returned below would look like a correct result whenever false
  // was bound.
  ADD_FAILURE() << "no test against TRUE";
  return false;
}

TEST(ExprVerifier, ABoundParameterKeepsReceivingItsValues) {
  // A statement verifies again at each execution; its "?" must stay the leaf
  // that receives the values bound between them.
  for (const char* text : {"Active AND ?", "?", "NOT ?", "? OR Qty > 1"}) {
    exprtest::FakeHost host;
    auto tree = exprtest::Parse(text, 4 | 8, nullptr, &host);
    ASSERT_EQ(host.Positions.size(), 1u) << text;
    // Positions[0] lists the tokens registered for the first "?". The node is remembered here,
    // before any verification, so that later rounds can check its identity.
    TOstrakExprToken* parameter = host.Positions[0][0];
    TOstrakExprVerifier v(nullptr);
    exprtest::SetUpFilterVerifier(v);
    exprtest::VerifyTree(v, tree, true, true);  // untyped: left alone
    // The sequence changes in both directions and repeats false once, so a value left over from an
    // earlier round, or a wrapper added twice, would show.
    for (const bool value : {true, false, false, true, false}) {
      host.BindBoolean(0, value);
      exprtest::VerifyTree(v, tree, true, true);
      // Comparing the whole list shows that the parameter is still registered once and under the
      // same node. If verification had replaced the node, later bindings would write to one
      // outside the tree.
      EXPECT_EQ(host.Positions[0], std::vector<TOstrakExprToken*>{parameter}) << text;
      EXPECT_EQ(parameter->Kind, tkConstant) << text;
      EXPECT_EQ(TestedValue(tree.get(), parameter), value) << text << " bound " << value;
      EXPECT_EQ(tree->Parent, nullptr) << text;
    }
  }
}

TEST(ExprVerifier, BooleanCompletionSurvivesFailedAllocations) {
  // Every allocation of the verification fails once in turn; the tree stays
  // whole and nothing leaks (the sanitizers check both).
  for (const char* text : {"Active AND Qty", "Active", "NOT IsFast(Speed) OR Qty"}) {
    bool finished = false;
    // Round n makes the n-th allocation fail, and the loop ends with the first round that has
    // fewer than n allocations. The bound of 1000 stops a verification that never gets that far.
    for (long n = 1; !finished && n < 1000; ++n) {
      // The tree is parsed before failures are switched on, so the countdown covers verification
      // alone. It is parsed afresh because an earlier round may have left its tree half completed.
      auto tree = exprtest::Parse(text, 4);
      TOstrakExprVerifier v(nullptr);
      exprtest::SetUpFilterVerifier(v);
      {
        exprtest::FailingNew failing(n);
        try {
          exprtest::VerifyTree(v, tree, true, true);
        } catch (const std::bad_alloc&) {
        }
        // The flag is asked rather than the exception, since a failing nothrow new returns null
        // and need not throw. Leaving this scope resets the countdown; otherwise an unused
        // remainder could make the printing below fail.
        finished = !failing.Failed();
      }
      std::string printed;
      // Printing walks the tree after the failure, so a dangling child would be touched here and
      // reported by the sanitizers.
      ExprTreeToText(tree.get(), printed);
      EXPECT_FALSE(printed.empty());
      if (finished) {
        // A round without failure must give the same tree as an ordinary verification.
        EXPECT_EQ(Dump(tree.get()), Dump(ParseVerify(text).get())) << text;
      }
    }
    // Running into the bound would otherwise pass unnoticed, with later allocations untested.
    EXPECT_TRUE(finished) << text;
  }
}

}  // namespace
