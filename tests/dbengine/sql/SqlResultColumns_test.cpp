// Select-list verification over small tables: the names the program's data
// sets rely on, the naming rules, each error at its position, star
// expansion, the column resolvers and the Boolean condition checks.
#include <gtest/gtest.h>

#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

// ErrorOf cuts this text off so that the expected messages can start at the part that differs.
// Tests that call EngineMessageOf directly put it back in front of what they expect.
const char* const kColumnParsePrefix = "OSTRAK Engine Error # 11949 SQL parsing error - ";

// Each check parses a fresh query with Prepared and then runs Verify over it, since verification
// changes the query: it names the columns, adds hidden ones and rewrites expression nodes. NamesOf
// reads the outcome of a query that passes, ErrorOf that of one that fails.
class SqlResultColumns : public SqlTablesTest {
 protected:
  void SetUp() override {
    // Both tables have a column a, so selecting from both shows how repeated names are told apart.
    // Field numbers count from 1: c is field 2 of u, and its 20 characters appear below as a data
    // size of 21.
    MakeTable("t", {{"a", kTypeInteger}, {"b", kTypeInteger}});
    MakeTable("u", {{"a", kTypeInteger}, {"c", kTypeString, 20}, {"Active", kTypeBoolean}});
  }

  // Verifies the select lists the way preparation does: nested queries first.
  void Verify(TOstrakQueryManager& query) {
    // The order matters: a query's own check compares its column count and types with those of its
    // set queries, and an IN sub-query's token takes the name, type and size of that sub-query's
    // first result column.
    for (auto& sub : query.SubQueries) Verify(*sub);
    for (auto& set : query.SetQueries) Verify(*set);
    query.VerifyResultColumns();
  }

  // Hidden columns are left out of the list, so SUM(a) + 1 AS s gives just "s" although the query
  // then holds two result fields.
  std::string NamesOf(const std::string& text) {
    auto query = Prepared(text);
    Verify(*query);
    return VisibleNames(*query);
  }

  // The parse error's message and position, or "" when verification passes.
  std::string ErrorOf(const std::string& text) {
    // Parsing runs inside the guarded call too, so an error raised by Prepared is returned just as
    // one from Verify is.
    std::string message = EngineMessageOf([&] {
      auto query = Prepared(text);
      Verify(*query);
    });
    // The prefix is removed only where the message starts with it. An engine error of another kind
    // keeps its whole text and so can't pass for an expected parse error.
    if (message.rfind(kColumnParsePrefix, 0) == 0) message = message.substr(std::string(kColumnParsePrefix).size());
    return message;
  }
};

TEST_F(SqlResultColumns, NamesTheProgramsDataSetsRelyOn) {
  // The tables must exist before the statements are prepared against them.
  MakeProgramTables();
  const auto statements = LoadProgramStatements();
  // Two statements share this run of columns: Q_selGiri puts tGiro after it, Q_oggi puts totale
  // before it.
  const std::string laps =
      "idx, transp, tempo, interm1, interm2, interm3, data, flStampa, tTransp, hits, strength, battlow, trVolt, "
      "trTemp, tipo, nGiro, nome, cognome, categ, pagato";
  struct Row {
    const char* Statement;
    std::string Names;
  };
  for (const Row& row : {Row{"Q_selGiri", laps + ", tGiro"}, Row{"Q_contaGiri", "transp, totale"},
                         Row{"Q_meglio", "meglio"}, Row{"Q_oggi", "totale, " + laps},
                         Row{"Q_giriGara", "transp, nGiro, tempo, nome, cognome, categ"}}) {
    const ProgramStatement& s = ProgramStatementNamed(statements, row.Statement);
    EXPECT_EQ(NamesOf(s.Text), row.Names) << row.Statement;
  }
  auto drivers = Prepared(ProgramStatementNamed(statements, "Q_nomeTransp").Text);
  Verify(*drivers);
  EXPECT_EQ(VisibleNames(*drivers), "idx, nome, cognome, cat, transp, pagato, categoria");
  // The two further parts of the set operation are queries of their own and keep their own names:
  // the fifth column is transp in the first part but transp2 in the second. The assertion guards
  // the indexing that follows.
  ASSERT_EQ(drivers->SetQueries.size(), 2u);
  EXPECT_EQ(VisibleNames(*drivers->SetQueries[0]), "idx, nome, cognome, cat, transp2, pagato, categoria");
  EXPECT_EQ(VisibleNames(*drivers->SetQueries[1]), "idx, nome, cognome, cat, transp, pagato, categoria");
  // categoria comes from the category table, transp of the third part from
  // the link table.
  EXPECT_EQ(drivers->ResultFields[6]->SourceTable->CorrelationName, "C");
  EXPECT_EQ(drivers->SetQueries[1]->ResultFields[4]->SourceTable->CorrelationName, "L");
}

TEST_F(SqlResultColumns, NamingRules) {
  // The name "Sum Of " plus 58 letters has 65 characters. Keeping the last 60 drops "Sum O" and
  // leaves "f " before the letters.
  MakeTable("w", {{std::string(58, 'w'), kTypeInteger}});
  // Of these 70 characters the last 60 are all B. When the same alias comes again, "_1" needs two
  // places, so 58 B remain and the name is again 60 long.
  const std::string alias70 = std::string(10, 'A') + std::string(60, 'B');
  struct Row {
    std::string Text;
    std::string Names;
  };
  // Names are compared without regard to case but keep the case they were written in: x, x, X
  // become x, x_1, X_2. RecordID and RecordHash get a suffix even at their first use, as if those
  // names were already taken.
  const std::vector<Row> rows = {
      {"SELECT *, * FROM t", "a, b, a_1, b_1"},
      {"SELECT a AS x, b AS x, a AS X FROM t", "x, x_1, X_2"},
      {"SELECT a AS RecordID, RecordHash FROM t", "RecordID_1, RecordHash_1"},
      {"SELECT SUM(a), SUM(a + 1), LIST(c + 'x'), COUNT(*), AVG(a), MIN(a), MAX(a), STDDEV(a), RUNSUM(a), LIST(c) "
       "FROM u",
       "Sum Of a, Sum Of Expr, List of Expr, Count Of *, Average Of a, Min Of a, Max Of a, StdDev Of a, "
       "Running Sum Of a, List Of c"},
      {"SELECT a + 1, b * 2, 'x' FROM t", "Expression, Expression_1, Expression_2"},
      {"SELECT SUM(a) + 1 AS s FROM t", "s"},
      // The last 60 characters, and a suffix cuts the base further.
      {"SELECT a AS " + alias70 + ", b AS " + alias70 + " FROM t",
       std::string(60, 'B') + ", " + std::string(58, 'B') + "_1"},
      {"SELECT SUM(" + std::string(58, 'w') + ") FROM w", "f " + std::string(58, 'w')},
      // Stars of one table, in place.
      {"SELECT u.*, a FROM t, u", "a, c, Active, a_1"},
      {"SELECT t.a, u.* FROM t, u", "a, a_1, c, Active"},
  };
  for (const Row& row : rows) EXPECT_EQ(NamesOf(row.Text), row.Names) << row.Text;
  // The hidden aggregate of a larger expression is a column of its own.
  auto query = Prepared("SELECT SUM(a) + 1 AS s FROM t");
  Verify(*query);
  // ResultFields counts the hidden column as well, unlike the list NamesOf returns.
  ASSERT_EQ(query->ResultFields.size(), 2u);
  EXPECT_TRUE(query->ResultFields[1]->Hidden);
  EXPECT_EQ(query->ResultFields[1]->DisplayName, "Sum Of a");
  // Its node in the select list now reads that column.
  const TOstrakExprToken* reference = query->ResultFields[0]->Expression->Left;
  EXPECT_EQ(reference->Kind, tkColumn);
  // Result columns are numbered from 1, so 2 means ResultFields[1], the hidden sum. The node has
  // given up its argument, which leaves the addition with a plain column to read.
  EXPECT_EQ(reference->FieldNumber, 2);
  EXPECT_EQ(reference->ParamCount(), 0);
}

// The star expands in place to a, c and Active after b, which makes c the third result column
// while it stays field 2 of u. Its position is that of the star item, u.* at column 11.
TEST_F(SqlResultColumns, StarColumnsCarryTheirFieldsAndPosition) {
  auto query = Prepared("SELECT b, u.* FROM t, u");
  Verify(*query);
  ASSERT_EQ(query->ResultFields.size(), 4u);
  const TOstrakResultField& c = *query->ResultFields[2];
  EXPECT_EQ(c.ColumnName, "c");
  EXPECT_EQ(c.TableName, "u");
  EXPECT_EQ(c.SourceFieldNumber, 2);
  EXPECT_EQ(c.SourceDataType, dtString);
  EXPECT_EQ(c.ResultNumber, 3);
  EXPECT_EQ(c.Expression->Line, 1);
  EXPECT_EQ(c.Expression->Column, 11);
  EXPECT_EQ(c.Expression->Source, query->SourceTables[1].get());
}

TEST_F(SqlResultColumns, ErrorsAtTheirPositions) {
  // The memo column is there for the set operation without ALL, which has to refuse BLOBs.
  MakeTable("bt", {{"m", kTypeBlob, 0, kSubTypeMemo}, {"k", kTypeInteger}});
  std::string many = "SELECT a";
  // The loop adds 1024 columns to the first, one more than the limit. The last a is the final
  // character of the text, so its column equals many.size(): 8 + 1024 * 3 = 3080.
  for (int i = 2; i <= 1025; ++i) many += ", a";
  struct Row {
    std::string Text;
    std::string Message;
  };
  // The position depends on the rule. Unequal set operations point at the first column the shorter
  // list lacks, in whichever query has it (11 or 33); an IN sub-query with too many columns points
  // at its first one (36); a misplaced aggregate points at the function itself, so 1 + SUM(b)
  // gives 15 and not 11.
  const std::vector<Row> rows = {
      {many + " FROM t",
       "Maximum number of columns (1024) exceeded in SELECT SQL statement at line 1, column " +
           std::to_string(many.size())},
      {"SELECT a, COUNT(*) FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing in SELECT SQL statement at "
       "line 1, column 11"},
      {"SELECT a, 1 + SUM(b) FROM t",
       "Invalid use of aggregate function(s), the necessary GROUP BY clause is missing in SELECT SQL statement at "
       "line 1, column 15"},
      {"SELECT a FROM t WHERE a IN (SELECT a, c FROM u)",
       "The number of columns in an IN sub-query cannot be more than 1 in SELECT SQL statement at line 1, column 36"},
      {"SELECT a, b FROM t UNION SELECT a FROM u",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match in SELECT SQL "
       "statement at line 1, column 11"},
      {"SELECT a FROM t UNION SELECT a, c FROM u",
       "The number of columns in queries involved in a UNION, INTERSECT, or EXCEPT operation must match in SELECT SQL "
       "statement at line 1, column 33"},
      {"SELECT k, m FROM bt UNION SELECT k, m FROM bt",
       "You cannot perform a UNION, INTERSECT, or EXCEPT operation without the ALL clause on queries containing BLOB "
       "columns in SELECT SQL statement at line 1, column 11"},
      {"SELECT a FROM t UNION SELECT c FROM u",
       "Expected NULL, Boolean, SmallInt, Word, AutoInc, Integer, LargeInt, Currency, Float, or BCD expression but "
       "instead found c in SELECT SQL statement at line 1, column 30"},
      {"SELECT * AS x FROM t", "Invalid use of column correlation name x in SELECT SQL statement at line 1, column 13"},
      {"SELECT x.* FROM t", "Expected column name but instead found x.* in SELECT SQL statement at line 1, column 8"},
      {"SELECT zz FROM t", "Expected column name but instead found zz in SELECT SQL statement at line 1, column 8"},
      {"SELECT NULL FROM t", "Invalid column expression in SELECT SQL statement at line 1, column 8"},
  };
  // The first row's text is over 3000 characters long, so a failure prints only its start.
  for (const Row& row : rows) EXPECT_EQ(ErrorOf(row.Text), row.Message) << row.Text.substr(0, 80);
  // What passes: UNION ALL over BLOBs, the empty text as a 512-character text.
  EXPECT_EQ(ErrorOf("SELECT k, m FROM bt UNION ALL SELECT k, m FROM bt"), "");
  auto empty = Prepared("SELECT '' AS s FROM t");
  Verify(*empty);
  EXPECT_EQ(empty->ResultFields[0]->ResultDataType, dtString);
  // The size counts one more than the 512 characters, as 21 does for the 20 characters of u.c.
  EXPECT_EQ(empty->ResultFields[0]->ResultSize, 513);
  EXPECT_TRUE(empty->ResultFields[0]->Calculated);
}

// No expression of today's grammar makes BYTES wider than 512 (casts stop
// there), so the limit is shown with a column expression made by hand.
TEST_F(SqlResultColumns, BytesColumnsHoldAtMost512) {
  // 600 goes over the limit and is refused; 0, a width not given, is accepted and becomes the full
  // 512.
  for (const int32_t size : {600, 0}) {
    auto query = Prepared("SELECT a FROM t");
    TOstrakResultField& field = *query->ResultFields[0];
    TOstrakExprToken* bytes = field.Expression;
    bytes->Kind = tkConstant;
    bytes->DataType = dtBytes;
    bytes->SetDataSize(size);
    field.Calculated = true;
    // The error quotes this text as the column expression.
    field.Text = "raw";
    const std::string message = EngineMessageOf([&] { query->VerifyResultColumns(); });
    if (size == 600) {
      EXPECT_EQ(message, std::string(kColumnParsePrefix) +
                             "Maximum field size (512) exceeded for column expression raw in SELECT SQL statement at "
                             "line 1, column 8");
    } else {
      EXPECT_EQ(message, "");
      EXPECT_EQ(field.ResultSize, 512);
    }
  }
}

TEST_F(SqlResultColumns, SourcesTypesAndFlags) {
  auto query = Prepared("SELECT COUNT(*), MAX(c), SUM(a + 1) FROM u");
  Verify(*query);
  const TOstrakResultField& count = *query->ResultFields[0];
  EXPECT_TRUE(count.CountStar);
  EXPECT_EQ(count.SourceTable, query->SourceTables[0].get());
  // COUNT(*) names no column, so it takes the first field of the first source table as its source.
  EXPECT_EQ(count.SourceFieldNumber, 1);
  const TOstrakResultField& max = *query->ResultFields[1];
  EXPECT_EQ(max.SourceFieldNumber, 2);
  EXPECT_EQ(max.SourceDataType, dtString);
  EXPECT_EQ(max.ResultDataType, dtString);
  EXPECT_EQ(max.ResultSize, 21);
  EXPECT_TRUE(query->ResultFields[2]->Calculated);
  EXPECT_TRUE(query->HasAggregateColumns);
  // All three items are aggregates, so no plain column is left that would call for a GROUP BY.
  EXPECT_FALSE(query->HasPlainColumns);
}

TEST_F(SqlResultColumns, ConditionsAreBooleanAfterCompletion) {
  auto query = Prepared("SELECT a FROM u WHERE Active");
  // The WHERE clause can be verified without verifying the select list first.
  query->VerifyWhereExpression();
  std::string text;
  ExprTreeToText(query->WhereExpr, text);
  EXPECT_EQ(text, "Active = TRUE");
  EXPECT_EQ(query->WhereExpr->DataType, dtBoolean);
  auto notBoolean = Prepared("SELECT a FROM u WHERE c");
  const std::string message = EngineMessageOf([&] { notBoolean->VerifyWhereExpression(); });
  EXPECT_EQ(message, std::string(kColumnParsePrefix) +
                         "Expected NULL, Boolean expression but instead found c in SELECT SQL statement at line 1, "
                         "column 23");
  auto unknown = Prepared("SELECT a FROM u WHERE zz = 1");
  EXPECT_NE(EngineMessageOf([&] { unknown->VerifyWhereExpression(); }).find("found zz"), std::string::npos);
}

TEST_F(SqlResultColumns, Resolvers) {
  // A source column: the table, field number, correlation name and type.
  auto query = Prepared("SELECT b FROM t x, u y WHERE y.c = 'a' GROUP BY b HAVING b > 1 AND SUM(x.a) > 2");
  Verify(*query);
  // A token made by hand shows what the resolver fills in from the two names alone. The table name
  // is matched against the correlation names: y is u, which has c, and x is t, which doesn't.
  TOstrakExprToken column;
  column.Kind = tkColumn;
  column.ColumnName = "c";
  column.TableName = "y";
  ASSERT_TRUE(query->ResolveSourceColumn(column));
  EXPECT_EQ(column.Source, query->SourceTables[1].get());
  EXPECT_EQ(column.FieldNumber, 2);
  EXPECT_EQ(column.DataType, dtString);
  EXPECT_EQ(column.DataSize, 21);
  column.TableName = "x";
  EXPECT_FALSE(query->ResolveSourceColumn(column));
  // HAVING, first pass: plain columns are result columns, aggregate
  // arguments wait; second pass: only the arguments, against the tables.
  query->VerifyHavingExpression(0);
  const TOstrakExprToken* b = query->HavingExpr->Left->Left;
  // b is the second field of t but the first result column, so 1 shows that HAVING reads the
  // result and not the table.
  EXPECT_EQ(b->FieldNumber, 1);
  const TOstrakExprToken* sumArgument = query->HavingExpr->Right->Left->GetParam(0);
  // dtNull marks the argument as still unresolved after the first pass.
  EXPECT_EQ(sumArgument->DataType, dtNull);
  query->VerifyHavingExpression(1);
  EXPECT_EQ(sumArgument->Source, query->SourceTables[0].get());
  EXPECT_EQ(sumArgument->DataType, dtInteger);
}

TEST_F(SqlResultColumns, InSubQueryStandsForItsFirstColumn) {
  auto query = Prepared("SELECT b FROM t WHERE a IN (SELECT c AS name FROM u) AND b NOT IN (SELECT a FROM u)");
  Verify(*query);
  TOstrakQueryManager& canned = *query->SubQueries[0];
  TOstrakQueryManager& live = *query->SubQueries[1];
  // Set by hand so that one query shows both kinds of sub-query side by side.
  live.LiveResult = true;
  // Checked by hand: a canned sub-query's token reads its result column.
  TOstrakExprToken* in = query->WhereExpr->Left->GetParam(1);
  ASSERT_EQ(in->Context, &canned);
  ASSERT_TRUE(query->ResolveColumn(*in));
  // The alias is what the token reads, not the source column's name c.
  EXPECT_EQ(in->ColumnName, "name");
  EXPECT_EQ(in->FieldNumber, 1);
  EXPECT_EQ(in->DataType, dtString);
  EXPECT_EQ(in->DataSize, 21);
  // A live one's token is its first column in the sub-query's table.
  TOstrakExprToken* liveIn = query->WhereExpr->Right->GetParam(1);
  ASSERT_TRUE(query->ResolveColumn(*liveIn));
  EXPECT_EQ(liveIn->ColumnName, "a");
  EXPECT_EQ(liveIn->Source, live.SourceTables[0].get());
  EXPECT_EQ(liveIn->DataType, dtInteger);
  // The whole condition verifies: an integer IN a text sub-query is refused.
  EXPECT_NE(EngineMessageOf([&] { query->VerifyWhereExpression(); }), "");
  auto fine = Prepared("SELECT b FROM t WHERE a IN (SELECT a FROM u)");
  Verify(*fine);
  fine->VerifyWhereExpression();
  EXPECT_EQ(fine->WhereExpr->DataType, dtBoolean);
}

TEST_F(SqlResultColumns, LastAutoIncReadsItsOwnSourceTable) {
  auto query = Prepared("SELECT a FROM t WHERE a = LASTAUTOINC('u')");
  query->VerifyWhereExpression();
  ASSERT_EQ(query->FunctionTables.size(), 1u);
  EXPECT_EQ(query->FunctionTables[0]->TableName, "u");
  // The function's table is kept apart from the FROM clause's tables, and the token points to it
  // there.
  EXPECT_EQ(query->WhereExpr->Right->Source, query->FunctionTables[0].get());
  // Verifying again adds no second table.
  query->VerifyWhereExpression();
  EXPECT_EQ(query->FunctionTables.size(), 1u);
}

}  // namespace
}  // namespace ostrak::testing
