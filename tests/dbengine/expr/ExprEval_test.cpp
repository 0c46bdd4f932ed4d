// The evaluation walk: the LIKE matcher, null rules, truth values, the
// extended operators, values that must not survive from an earlier row, and
// the hot path allocating nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/os/OsLocale.h"
#include "tests/dbengine/expr/ExprEvalSupport.h"
#include "tests/dbengine/expr/FailingNew.h"

namespace {

using namespace ostrak;
using namespace exprtest;

const LapRow& Row(size_t i) { return LapRows().at(i); }

TEST(ExprEval, LikeMatcher) {
  struct Case {
    const char* Text;
    const char* Pattern;
    int Escape;
    bool Matches;
  };
  const Case cases[] = {
      {"abc", "a%", -1, true},        {"a", "a%", -1, true},           {"", "%", -1, true},
      {"", "%%", -1, false},          {"ab", "%%", -1, true},          {"a", "a%%", -1, false},
      {"ab", "a%%", -1, true},        {"ab", "a_", -1, true},          {"a", "a_", -1, false},
      {"abcabd", "%abd", -1, true},   {"mississippi", "%ss%ss%", -1, true}, {"mississippi", "%ss%sx%", -1, false},
      {"abc", "ABC", -1, false},      {"100%", "100\\%", '\\', true},  {"1000", "100\\%", '\\', false},
      {"a%b", "a\\%b", '\\', true},   {"axb", "a\\%b", '\\', false},   {"a\\b", "a\\\\b", '\\', true},
      {"a\\xyz", "a\\\\%", '\\', true}, {"a_", "a\\_", '\\', true},    {"ab", "a\\_", '\\', false},
      {"x", "x\\", '\\', false},      {"x\\", "x\\", '\\', false},     {"xy", "%\\", '\\', false},
      // "%" as escape: a final "%" still matches everything left.
      {"a%", "a%%", '%', true},       {"ab", "a%%", '%', false},       {"abc", "a%", '%', true},
      {"", "", -1, true},             {"a", "", -1, false},            {"", "_", -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchLikePattern(0, c.Text, c.Pattern, c.Escape), c.Matches)
        << "'" << c.Text << "' LIKE '" << c.Pattern << "' escape " << c.Escape;
  }
}

// The matcher's "rest is exactly %" is a two-byte test; under every locale
// the string comparison finds the same texts equal to "%".
TEST(ExprEval, RestIsPercentAgreesWithLocaleComparison) {
  const uint32_t locales[] = {0, 1033, 2057, 1040, 1031, 66567, 1036, 3082};
  for (uint32_t locale : locales) {
    for (int a = 1; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const char text[3] = {static_cast<char>(a), static_cast<char>(b), 0};
        const bool twoByte = text[0] == '%' && text[1] == 0;
        ASSERT_EQ(LocaleCompareStr(locale, text, "%", false, 0) == 0, twoByte) << locale << " " << a << " " << b;
      }
    }
  }
}

TEST(ExprEval, LikeEscapeIsEvaluated) {
  // Row 6's Code is '\' and row 7's 'a\%b': the escape comes from the row.
  EXPECT_EQ(EvalText("'a%b' LIKE 'a\\%b' ESCAPE Code", &Row(6)), "TRUE");
  EXPECT_EQ(EvalText("'axb' LIKE 'a\\%b' ESCAPE Code", &Row(6)), "FALSE");
  EXPECT_EQ(EvalText("'a%b' LIKE 'a\\%b' ESCAPE Code", &Row(7)), "FALSE");
  // A null escape, '' or a byte 0 means none: "\" is then an ordinary character.
  EXPECT_EQ(EvalText("'a\\xb' LIKE 'a\\%b' ESCAPE Code", &Row(kNullRow)), "TRUE");
  EXPECT_EQ(EvalText("'a\\xb' LIKE 'a\\%b' ESCAPE ''"), "TRUE");
  EXPECT_EQ(EvalText("'a\\xb' LIKE 'a\\%b' ESCAPE #0"), "TRUE");
  // A longer escape text uses its first byte; an escape at the end never matches.
  EXPECT_EQ(EvalText("'a%' LIKE 'a!%' ESCAPE '!?'"), "TRUE");
  EXPECT_EQ(EvalText("'a!' LIKE 'a!' ESCAPE '!'"), "FALSE");
  // A null text or pattern: LIKE is false, NOT LIKE true, never null.
  EXPECT_EQ(EvalText("Name LIKE '%'", &Row(kNullRow)), "FALSE");
  EXPECT_EQ(EvalText("Name NOT LIKE '%'", &Row(kNullRow)), "TRUE");
}

TEST(ExprEval, NullRules) {
  const LapRow& nulls = Row(kNullRow);
  const struct {
    const char* Text;
    const char* Value;
  } cases[] = {
      {"Qty = NULL", "TRUE"},          {"Qty <> NULL", "FALSE"},         {"Qty <> 1", "TRUE"},
      {"Qty = 1", "FALSE"},            {"Qty > 1", "FALSE"},             {"Qty <= 1", "FALSE"},
      {"NOT (Qty > 1)", "TRUE"},       {"NOT Active", "TRUE"},           {"Active AND Qty > 1", "FALSE"},
      {"Active OR Qty IS NULL", "TRUE"}, {"Name < 'a'", "TRUE"},         {"Name >= ''", "TRUE"},
      {"Qty IN (1, NULL)", "TRUE"},    {"Qty NOT IN (1, NULL)", "FALSE"}, {"Qty IN (1, 2)", "FALSE"},
      {"Qty + 1", "\\N"},              {"Name + 'x'", "x"},              {"'x' + Name + 'y'", "xy"},
      {"Qty BETWEEN 1 AND 2", "FALSE"}, {"Qty NOT BETWEEN 1 AND 2", "TRUE"},
      {"CASE Qty WHEN NULL THEN 'n' ELSE 'v' END", "n"},                 {"-Qty", "\\N"},
  };
  for (const auto& c : cases) EXPECT_EQ(EvalText(c.Text, &nulls), c.Value) << c.Text;
  // A numeric value between a bound and a null: BETWEEN false, NOT BETWEEN true.
  EXPECT_EQ(EvalText("Qty BETWEEN -5 AND NULL", &Row(0)), "FALSE");
  EXPECT_EQ(EvalText("Qty NOT BETWEEN -5 AND NULL", &Row(0)), "TRUE");
}

// Wherever a truth value is read, the whole value counts; a null is false.
TEST(ExprEval, TruthValuesReadWholeValues) {
  EXPECT_EQ(EvalText("IF(65536 THEN 'a' ELSE 'b')"), "a");
  EXPECT_EQ(EvalText("IF(Big THEN 'a' ELSE 'b')", &Row(3)), "a");  // 2^31: low 16 bits zero
  EXPECT_EQ(EvalText("CASE WHEN Big THEN 'a' ELSE 'b' END", &Row(4)), "a");
  EXPECT_EQ(EvalText("IF(Qty THEN 'a' ELSE 'b')", &Row(kNullRow)), "b");
  EXPECT_EQ(EvalText("CASE WHEN Qty THEN 'a' ELSE 'b' END", &Row(kNullRow)), "b");
  Tree filter = ParseVerify("Big");  // Big = TRUE
  EXPECT_TRUE(FilterHolds(filter.get(), Row(3)));
  EXPECT_FALSE(FilterHolds(filter.get(), Row(0)));
  EXPECT_FALSE(FilterHolds(filter.get(), Row(kNullRow)));
}

TEST(ExprEval, UnaryOperatorsWrap) {
  EXPECT_EQ(EvalText("-Qty", &Row(6)), "-2147483648");
  EXPECT_EQ(EvalText("-Big", &Row(6)), "-9223372036854775808");
  EXPECT_EQ(EvalText("-Small", &Row(4)), "-32768");
  EXPECT_EQ(EvalText("-Amount", &Row(1)), "1.25");
  EXPECT_EQ(EvalText("+Speed", &Row(1)), "2.5");
  EXPECT_EQ(EvalText("-Speed", &Row(5)), "1E300");
}

TEST(ExprEval, ColumnWithoutReaderRaises) {
  Tree tree = ParseVerify("Qty = 1");
  const Caught c = CatchEngineError([&] { EvaluateExpression(tree.get(), nullptr, 0, TOstrakGetColumnValue{}); });
  EXPECT_TRUE(c.Raised);
  EXPECT_EQ(c.Code, 11949);
  EXPECT_EQ(c.Message, "Internal error: Column \"Qty\" specified illegally");
}

// Every expression gives on each row what a fresh tree gives on that row,
// whichever rows the tree saw before: nothing of an earlier row survives.
TEST(ExprEval, NoValueSurvivesFromAnEarlierRow) {
  const char* expressions[] = {
      "LEFT(Name FOR ABS(Qty))", "ABS(Qty)", "ROUND(Amount TO 1)", "TRUNC(Speed TO 1)", "SIGN(Speed)",
      "SQRT(ABS(Speed))", "EXTRACT(HOUR FROM Stamp)", "EXTRACT(WEEK FROM LapDate)", "DAYSFROMMSECS(Qty)",
      "Name + Code", "Notes + Name", "UPPER(Name)", "LOWER(Notes)", "SUBSTRING(Name FROM 2 FOR 2)",
      "REPLACE('a' WITH 'xy' IN Name)", "TRIM(BOTH 'a' FROM Name)", "RTRIM(Name)", "REPEAT(Code FOR 2)",
      "CONCAT(Name WITH Code)", "CAST(Notes AS VARCHAR(5))", "CAST(Qty AS VARCHAR(12))", "CAST(Code AS INTEGER)",
      "CAST(Stamp AS DATE)", "CAST(LapDate AS TIMESTAMP)", "IF(Active THEN Name ELSE Code)",
      "COALESCE(Name, Code, 'none')", "IFNULL(Qty, Small, Big)", "NULLIF(Qty, 0)",
      "CASE WHEN Qty > 5 THEN Name WHEN Active THEN Code END", "Qty / Small", "Amount * Qty", "Amount / Amount4",
      "Qty MOD Small", "LapDate - 1", "Stamp - LapDate", "LapTime + Qty", "-Amount", "POS('a' IN Name)",
      "OCCURS('a' IN Notes)", "LENGTH(Notes)", "Name LIKE Code", "Qty IN (Small, Wrd)",
      "Speed BETWEEN Price AND 10", "CEILING(Speed)", "FLOOR(Price)", "Raw = VarRaw", "Raw < VarRaw"};
  const auto& rows = LapRows();
  for (const char* text : expressions) {
    std::vector<std::string> fresh;
    for (const LapRow& row : rows) fresh.push_back(EvalText(text, &row));
    Tree shared = ParseExpression(text);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < rows.size(); ++k) {
        const size_t i = pass == 0 ? k : rows.size() - 1 - k;
        EvaluateExpression(shared.get(), const_cast<LapRow*>(&rows[i]), 0, LapReader());
        ASSERT_EQ(ValueText(*shared), fresh[i]) << text << " on row " << i << (pass == 0 ? " forwards" : " backwards");
      }
    }
  }
}

TEST(ExprEval, TreeAtTheNestingLimit) {
  // 1 + 1 + ... + Qty: a left chain one level under the limit, then "> 0".
  std::string text = "Qty";
  for (int i = 0; i < MaxExprNesting - 2; ++i) text += " + 1";
  text += " > 0";
  Tree tree = ParseVerify(text);
  EXPECT_TRUE(FilterHolds(tree.get(), Row(0)));
  EXPECT_FALSE(FilterHolds(tree.get(), Row(kNullRow)));
  // Function calls nest deeper frames: ABS(ABS(...(Qty)...)) > -1.
  std::string calls = "Qty";
  for (int i = 0; i < MaxExprNesting - 2; ++i) calls = "ABS(" + calls + ")";
  Tree nested = ParseVerify(calls + " > -1");
  EXPECT_TRUE(FilterHolds(nested.get(), Row(1)));
  EXPECT_FALSE(FilterHolds(nested.get(), Row(6)));  // ABS of the smallest INTEGER is itself
  std::string texts = "Name";
  for (int i = 0; i < MaxExprNesting - 2; ++i) texts = "IF(Active THEN UPPER(" + texts + ") ELSE Code)";
  const Caught deep = CatchEngineError([&] { ParseVerify(texts + " = 'x'"); });
  EXPECT_TRUE(deep.Raised);  // two levels a step: past the limit
  texts = "Name";
  for (int i = 0; i < MaxExprNesting / 2 - 2; ++i) texts = "IF(Active THEN UPPER(" + texts + ") ELSE Code)";
  Tree choices = ParseVerify(texts + " = 'ROSSI'");
  EXPECT_TRUE(FilterHolds(choices.get(), Row(0)));
}

// A lap filter allocates on its first row and never again.
TEST(ExprEval, FilterAllocatesNothingAfterTheFirstRow) {
  Tree tree = ParseVerify(
      "Qty < 60000 AND Name LIKE 'R%' OR UPPER(Name) = UPPER('rossi') AND LapDate BETWEEN '2024-03-01' AND "
      "'2024-03-31' OR Amount > 1.5 OR Stamp - LapDate > 3600000");
  const auto& rows = LapRows();
  for (const LapRow& row : rows) FilterHolds(tree.get(), row);
  const long before = AllocationsOnThisThread();
  int hits = 0;
  for (int i = 0; i < 10000; ++i) hits += FilterHolds(tree.get(), rows[static_cast<size_t>(i) % rows.size()]) ? 1 : 0;
  EXPECT_EQ(AllocationsOnThisThread(), before);
  EXPECT_GT(hits, 0);
}

}  // namespace
