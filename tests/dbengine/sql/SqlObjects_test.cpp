// The statement objects: defaults, plan-line wrapping, the parameter list,
// what a failed or abandoned parse leaves (nothing registered, every object
// freed once; ASan and LSan watch), password redaction, and script splitting.
#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/PlanList.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/ScriptSplitter.h"
#include "dbengine/sql/SourceAliasStringList.h"
#include "dbengine/sql/StatementHost.h"
#include "tests/dbengine/sql/SqlGrammarRows.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

TEST(SqlObjects, NewQueryManagerDefaults) {
  const TOstrakQueryManager q(nullptr);
  EXPECT_EQ(q.UserMajorVersion, 1);
  EXPECT_EQ(q.UserMinorVersion, 0);
  EXPECT_EQ(q.IndexPageSize, 4096u);
  EXPECT_EQ(q.BlobBlockSize, 512u);
  EXPECT_EQ(q.TopCount, -1);
  EXPECT_EQ(q.LastAutoInc, -1);
  EXPECT_EQ(q.MaxRowCount, -1);
  EXPECT_EQ(q.Delimiter, ',');
  EXPECT_EQ(q.DecimalChar, '.');
  EXPECT_EQ(q.DateFormat, "yyyy-mm-dd");
  EXPECT_EQ(q.TimeFormat, "hh:mm:ss.zzz ampm");
  EXPECT_EQ(q.StatementType, stUnknown);
  // A new query prints as its type alone.
  EXPECT_EQ(DumpQueryManager(q), "UNKNOWN\n");
}

TEST(SqlObjects, TextsOfTypesJoinsAndSetOperations) {
  EXPECT_STREQ(JoinTypeText(jtCartesian), "CARTESIAN JOIN");
  EXPECT_STREQ(JoinTypeText(jtLeftOuter), "LEFT OUTER JOIN");
  EXPECT_STREQ(JoinTypeText(jtRightOuter), "");
  EXPECT_STREQ(SetOperationText(soNone), "");
  EXPECT_STREQ(SetOperationText(soIntersectAll), "INTERSECT ALL");
  EXPECT_STREQ(SetOperationText(soExceptAll), "EXCEPT ALL");
  EXPECT_STREQ(OptimizationLevelText(1), "PARTIALLY-OPTIMIZED");
  struct Row {
    uint8_t Type;
    const char* Text;
    int32_t Right;
  };
  for (const Row& r : {Row{stSelect, "SELECT", 0}, Row{stExportTable, "EXPORT TABLE", kWriteFileRight},
                       Row{stStartTransaction, "START TRANSACTION", kDataChangeRight},
                       Row{stImportTable, "IMPORT TABLE", 1}, Row{stEmptyTable, "EMPTY TABLE", 3},
                       Row{stCreateIndex, "CREATE INDEX", 4}, Row{stAlterTable, "ALTER TABLE", 5},
                       Row{stDropIndex, "DROP INDEX", 6}, Row{stRenameTable, "RENAME TABLE", 7},
                       Row{stUpgradeTable, "UPGRADE TABLE", 8}, Row{stRestore, "RESTORE", 10},
                       Row{stCommitTransaction, "COMMIT", -1}, Row{23, "UNKNOWN", -1}}) {
    EXPECT_EQ(StatementTypeText(r.Type), r.Text);
    EXPECT_EQ(StatementRightNumber(r.Type), r.Right) << r.Text;
  }
}

TEST(SqlObjects, ColumnNameGivesAnEmptyDisplayNameUnlessStar) {
  TOstrakResultField f(nullptr);
  f.SetColumnName("*");
  EXPECT_EQ(f.DisplayName, "");
  f.SetColumnName("tempo");
  EXPECT_EQ(f.DisplayName, "tempo");
  f.SetColumnName("data");
  EXPECT_EQ(f.ColumnName, "data");
  EXPECT_EQ(f.DisplayName, "tempo");
}

TEST(SqlObjects, PlanLinesWrapAtEightyColumns) {
  const std::string words = "The expression: transp = 5 AND tempo > 1000 OR categ = 'A' has been rewritten and is OPTIMIZED";
  const std::string longWord(90, 'x');
  struct Row {
    std::string Text;
    std::vector<std::string> Lines;
  };
  const std::vector<Row> rows = {
      {"", {""}},
      {"Tables Involved", {"Tables Involved"}},
      // Blanks: the break goes after the last blank within 80 columns, and
      // neither line keeps a blank at the break.
      {words,
       {"The expression: transp = 5 AND tempo > 1000 OR categ = 'A' has been rewritten",
        "and is OPTIMIZED"}},
      // Commas and hyphens stay at the end of their line.
      {std::string(70, 'a') + ",bbbbbbbbbbbbbbbbbbbb", {std::string(70, 'a') + ",", "bbbbbbbbbbbbbbbbbbbb"}},
      {std::string(75, 'a') + "-bbbbbbbbbb, c", {std::string(75, 'a') + "-", "bbbbbbbbbb, c"}},
      // A quoted text is never broken inside, in either quote style.
      {std::string(70, 'a') + " 'x y z, and - more' tail",
       {std::string(70, 'a'), "'x y z, and - more' tail"}},
      {std::string(70, 'a') + " \"x y z, and - more\" tail",
       {std::string(70, 'a'), "\"x y z, and - more\" tail"}},
      // A word longer than a line stays whole and breaks at its end.
      {longWord + " next", {longWord, "next"}},
      {"start " + longWord, {"start", longWord}},
      // A line end in the text ends a line where it stands.
      {"first\r\nsecond\r\n\r\nfourth", {"first", "second", "", "fourth"}},
      {"one\ntwo", {"one", "two"}},
  };
  for (const Row& row : rows) {
    std::string joined;
    for (size_t i = 0; i < row.Lines.size(); ++i) joined += (i > 0 ? "\r\n" : "") + row.Lines[i];
    EXPECT_EQ(WrapPlanText(row.Text), joined) << row.Text;
  }
  // Each plan line is one item; the plan text joins them with CR LF.
  TOstrakSqlParseContext context;
  context.SetPlanWanted(true);
  TOstrakQueryManager q(&context);
  EXPECT_TRUE(q.PlanWanted());
  q.AddPlanLine("Tables Involved");
  q.AddPlanLine("");
  q.AddPlanLine(words);
  ASSERT_EQ(context.GetPlan().Count(), 3);
  EXPECT_EQ(context.GetPlan().Item(1), "");
  EXPECT_EQ(context.GetPlan().Text(), "Tables Involved\r\n\r\n" + WrapPlanText(words));
}

TEST(SqlObjects, CorrelationNameListsIgnoreCase) {
  TOstrakSourceAliasStringList list(false);
  for (const char* name : {"m", "G", "a", "g", "Z"}) list.Add(name);
  list.Sort();
  EXPECT_EQ(list.Strings(0), "a");
  EXPECT_EQ(list.Strings(1), "G");  // equal names keep their order
  EXPECT_EQ(list.Strings(2), "g");
  int32_t index = -1;
  EXPECT_TRUE(list.Find("g", index));
  EXPECT_EQ(index, 1);  // the first of the equal entries
  EXPECT_FALSE(list.Find("h", index));
  EXPECT_EQ(index, 3);
  EXPECT_TRUE(list.Find("z", index));
  EXPECT_EQ(index, 4);
}

TEST(SqlObjects, ParameterPositionsFollowTheTextAndRenumber) {
  TOstrakStatementHost host;
  TOstrakExprToken a, b, c, copy, stranger;
  EXPECT_EQ(host.RegisterParameter(&a), 0);
  EXPECT_EQ(host.RegisterParameter(&b), 1);
  EXPECT_EQ(host.RegisterParameter(&c), 2);
  host.RegisterParameterCopy(1, &copy);
  EXPECT_EQ(host.ParameterPosition(&copy), 1);
  host.UnregisterParameter(&stranger);
  host.UnregisterParameter(&b);
  EXPECT_EQ(host.Count(), 3);  // the copy still holds position 1
  host.UnregisterParameter(&copy);
  EXPECT_EQ(host.Count(), 2);
  EXPECT_EQ(host.ParameterPosition(&c), 1);
  EXPECT_EQ(host.Holders(1), std::vector<TOstrakExprToken*>{&c});
  host.Clear();
  EXPECT_EQ(host.Count(), 0);
  EXPECT_EQ(host.ParameterPosition(&a), -1);
}

// Under ASan and LSan: whole statements built and freed, and every prefix of
// every grammar text parsed, each failure leaving no parameter registered.
TEST(SqlObjects, EveryPrefixOfEveryTextParsesOrFailsCleanly) {
  StartedEngine started;
  TOstrakSqlParseContext context;
  std::vector<std::string> texts;
  for (const auto* rows : {&SelectGrammarRows(), &ChangeGrammarRows(), &TableGrammarRows()}) {
    for (const GrammarRow& row : *rows) texts.push_back(row.Text);
  }
  for (const ProgramStatement& s : LoadProgramStatements()) texts.push_back(s.Text);
  size_t parsed = 0;
  for (const std::string& text : texts) {
    for (size_t n = 0; n <= text.size(); ++n) {
      try {
        auto query = context.Parse(text.substr(0, n));
        ++parsed;
      } catch (const EOstrakEngineError&) {
        ASSERT_EQ(context.GetParams().Count(), 0) << text.substr(0, n);
      }
    }
  }
  EXPECT_GT(parsed, texts.size() / 2);
}

// Hidden aggregates made before a later failure belong to the abandoned
// query and are freed with it exactly once.
TEST(SqlObjects, HiddenAggregatesOfAnAbandonedStatementAreFreedOnce) {
  StartedEngine started;
  TOstrakSqlParseContext context;
  for (const char* text : {"SELECT SUM(a) + AVG(b) + c FROM t", "SELECT SUM(a) + 1, MAX(b) * 2 FROM t WHERE",
                           "SELECT SUM(a) + MIN(SUM(b)) FROM t", "SELECT LIST(a, 'x') || SUM(b) FROM t ORDER BY 99999"}) {
    EXPECT_NE(EngineMessageOf([&] { context.Parse(text); }), "") << text;
  }
  auto query = context.Parse("SELECT SUM(a) + AVG(b), COUNT(*) * 2 FROM t");
  ASSERT_EQ(query->AggregateFields.size(), 3u);
  for (const TOstrakResultField* hidden : query->AggregateFields) EXPECT_TRUE(hidden->Hidden);
  // The aggregate nodes point at the fields that compute them.
  EXPECT_EQ(query->ResultFields[0]->Expression->Left->Source, query->AggregateFields[0]);
}

TEST(SqlObjects, PasswordsAreRedactedFromShownTextsAndWipedAtTheFree) {
  StartedEngine started;
  TOstrakSqlParseContext context;
  const std::string text = "CREATE TABLE t (a INTEGER, ENCRYPTED WITH 'secret')";
  auto query = context.Parse(text);
  EXPECT_EQ(query->Password, "secret");
  EXPECT_EQ(query->StatementText, text);
  const std::string redacted = query->RedactedStatementText();
  EXPECT_EQ(redacted, "CREATE TABLE t (a INTEGER, ENCRYPTED WITH '********')");
  EXPECT_EQ(DumpQueryManager(*context.Parse(redacted)).find("secret"), std::string::npos);
  // Every literal of a statement is left out, nested queries' included.
  auto set = context.Parse(
      "SELECT a INTO x FROM t ENCRYPTED WITH 'one' UNION SELECT a FROM u ENCRYPTED WITH 'two''s'");
  EXPECT_EQ(set->RedactedStatementText(),
            "SELECT a INTO x FROM t ENCRYPTED WITH '********' UNION SELECT a FROM u ENCRYPTED WITH '********'");
  EXPECT_EQ(set->SetQueries[0]->RedactedStatementText(), "SELECT a FROM u ENCRYPTED WITH '********'");
  // The free wipes the password's bytes where they lie, and the text's.
  const char* bytes = query->Password.data();
  const size_t size = query->Password.size();
  query->WipeSecrets();
  EXPECT_TRUE(query->Password.empty());
  EXPECT_TRUE(query->StatementText.empty());
  if (query->Password.data() == bytes) {
    for (size_t i = 0; i < size; ++i) EXPECT_EQ(bytes[i], 0);
  }
}

TEST(SqlObjects, ScriptsSplitAtASemicolonEndingALine) {
  struct Row {
    std::string Script;
    std::vector<TOstrakScriptStatement> Statements;
  };
  const std::vector<Row> rows = {
      {"SELECT a FROM t", {{"SELECT a FROM t", 1, 1}}},
      {"SELECT a\nFROM t;\nDELETE FROM t;  \n\nUPDATE t SET a = 1",
       {{"SELECT a\nFROM t", 1, 1}, {"DELETE FROM t", 3, 1}, {"\nUPDATE t SET a = 1", 4, 1}}},
      // A ";" inside a line does not end the statement.
      {"SELECT 'a;b' FROM t; SELECT 1\r\nFROM u;\r\n", {{"SELECT 'a;b' FROM t; SELECT 1\r\nFROM u", 1, 1}}},
      // Empty statements, or statements of blanks and comments, are skipped.
      {";\n  ;\n-- note\n;\n/* a\n b */;\nSELECT 1;\n", {{"SELECT 1", 7, 1}}},
      {"", {}},
  };
  for (const Row& row : rows) {
    const auto got = SplitSqlScript(row.Script);
    ASSERT_EQ(got.size(), row.Statements.size()) << row.Script;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Text, row.Statements[i].Text);
      EXPECT_EQ(got[i].Line, row.Statements[i].Line);
      EXPECT_EQ(got[i].Column, row.Statements[i].Column);
    }
  }
}

}  // namespace
}  // namespace ostrak::testing
