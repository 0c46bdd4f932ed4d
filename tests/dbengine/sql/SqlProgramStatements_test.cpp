// Every SQL statement the program issues, as its query components hand them
// to Prepare, parses and registers its "?" parameters; a few are compared
// with golden dumps. The fixture (fixtures/program_statements.txt) also
// serves the preparation and execution tests.
#include <gtest/gtest.h>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/sql/StatementHost.h"
#include "tests/dbengine/sql/SqlDiff.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

// Takes the program's statements from one loaded list and puts them through three stages, each
// with its own fixture. The first only parses them, with a started engine but no database, and
// checks parameter counts and dumps. The second executes the schema statements on a real folder,
// twice, and compares the tables' shape and rows. The third fills the same laps into the engine
// and sqlite and compares the results of paired statements, with values bound to "?" on the
// engine's side and written as literals on sqlite's. Statements are looked up by name, so a
// renamed entry must be renamed here as well.
class SqlProgramStatements : public ::testing::Test {
 protected:
  StartedEngine started;
  TOstrakSqlParseContext context;
  const std::vector<ProgramStatement> statements = LoadProgramStatements();
};

TEST_F(SqlProgramStatements, EveryStatementParsesWithItsParameters) {
  // Without a lower limit, a list that loaded empty would let the loop below pass without checking
  // anything.
  ASSERT_GE(statements.size(), 50u);
  for (const ProgramStatement& s : statements) {
    SCOPED_TRACE(s.Name);
    std::unique_ptr<TOstrakQueryManager> query;
    EXPECT_EQ(EngineMessageOf([&] { query = context.Parse(s.Text, s.Line, s.Column); }), "");
    // A failed parse has been reported by the line above and leaves query null, so the checks
    // below must be skipped.
    if (!query) continue;
    // The context is shared by all the statements, so this also shows that a parse does not keep
    // the parameters of the one before.
    EXPECT_EQ(context.GetParams().Count(), s.Parameters);
    EXPECT_NE(query->StatementType, stUnknown);
  }
}

TEST_F(SqlProgramStatements, GoldenDumps) {
  for (const char* name : {"schema2_cat", "schema9_alter_laps", "schema12a_index", "Q_migliori1", "Q_migliori2",
                           "Q_nomeTransp", "Q_oggi", "Q_nomeTransp_archive"}) {
    SCOPED_TRACE(name);
    const ProgramStatement& s = ProgramStatementNamed(statements, name);
    const std::string dump = ParseResult(context, s.Text, s.Line, s.Column);
    // One golden file per statement, named after it.
    EXPECT_EQ(dump, Golden(std::string(name) + ".txt", dump));
  }
}

// The program's statements run unchanged: its schema statements on a fresh
// folder and again on the tables they made, and its data-changing queries
// with "?" parameters against sqlite3.

const char* const kSchema[] = {"schema1_nomi",       "schema2_cat",        "schema3_laps",     "schema4_race",
                               "schema5_racelaps",   "schema6_blacklist",  "schema7_settings", "schema8_linktransp",
                               "schema9_alter_laps", "schema10_alter_race", "schema11_alter_nomi", "schema12a_index",
                               "schema12b_index",    "schema12c_index1",   "schema12c_index2", "schema12c_index3",
                               "schema12d_index"};

class SqlProgramSchema : public SqlRunTest {
 protected:
  // Runs the statements in the order of kSchema, which puts the table alterations and index
  // statements after the first schema entries. A failure is reported with its statement's name and
  // the loop goes on, so one run shows every statement that fails.
  void RunSchema() {
    for (const char* name : kSchema) {
      const ProgramStatement& s = ProgramStatementNamed(statements, name);
      EXPECT_EQ(EngineMessageOf([&] {
                  // Replaces the fixture's statement, so each schema statement is prepared on a
                  // manager of its own and the previous one is destroyed.
                  statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
                  statement->Prepare(s.Text, s.Line, s.Column);
                  ExecutePrepared(*statement);
                }),
                "")
          << name;
    }
  }
  // Each table's field count and index names.
  std::string Shape() {
    std::string text;
    for (const char* table : {"nomi", "cat", "girifree", "garafree", "giriGaraFree", "blacklist", "impostaFree",
                              "linkTransp"}) {
      auto cursor = OpenCursor(*db.Db, table, false);
      text += std::string(table) + " " + std::to_string(cursor->GetFieldCount());
      // Index slots count from 1, so the last slot equals the count. A line reads, for example,
      // "girifree 20 indice1 indice2": table, number of fields, index names in slot order.
      for (uint32_t slot = 1; slot <= cursor->GetSecondaryIndexCount(); ++slot) {
        text += " " + cursor->GetIndexDef(slot).Name();
      }
      text += "\n";
    }
    return text;
  }
  const std::vector<ProgramStatement> statements = LoadProgramStatements();
};

TEST_F(SqlProgramSchema, RunTwiceOnAFreshFolder) {
  RunSchema();
  const std::string shape = Shape();
  // Checked in full before the second run, as comparing two shapes alone would not notice an index
  // missing from both.
  EXPECT_NE(shape.find("girifree 20 indice1 indice2"), std::string::npos) << shape;
  EXPECT_NE(shape.find("garafree 16 indice1 idTempo idGiri"), std::string::npos) << shape;
  Rows("INSERT INTO girifree (transp, tempo, data, nome) VALUES (7, '00:00:51.250', '2024-05-10 10:00:00', 'Ada')");
  Rows("INSERT INTO girifree (transp, tempo, data, nome) VALUES (8, '00:00:50.125', '2024-05-10 10:01:00', 'Bo')");
  Rows("INSERT INTO nomi (nome, cognome, transp) VALUES ('Ada', 'Lovel', 7)");
  Rows("INSERT INTO giriGaraFree (transp, nGiro, tempo) VALUES (7, 1, '00:00:51.250')");
  // Taken with every column, so the comparison after the second run also covers the fields these
  // inserts leave unset.
  const std::vector<std::string> laps = Rows("SELECT * FROM girifree");
  // The same statements now meet existing tables that hold rows. They must raise no error, add no
  // field or index and keep the rows.
  RunSchema();
  EXPECT_EQ(Shape(), shape) << "the second run adds nothing";
  EXPECT_EQ(Rows("SELECT * FROM girifree"), laps);
  EXPECT_EQ(Rows("SELECT nome, cognome, transp FROM nomi"), std::vector<std::string>{"Ada\tLovel\t7"});
  EXPECT_EQ(Rows("SELECT transp, nGiro FROM giriGaraFree"), std::vector<std::string>{"7\t1"});
}

// A few days of laps: day numbers (1 January of year 1 is day 1) from
// 2024-05-10 on; both engines keep a timestamp as day x 86400000 + ms.
constexpr int64_t kDay = 739016;

// Gives both engines 30 laps spread over three fixed days and today, so a query by date has rows
// to find and rows to leave out.
class SqlProgramQueries : public SqlDiffTest {
 protected:
  void SetUp() override {
    // The last of every four laps is today's, for the queries that read
    // CURRENT_DATE.
    int32_t ms = 0;
    ASSERT_TRUE(CurrentDayAndTime(today, ms));
    const char* categories[] = {"A", "B", "C"};
    std::vector<std::vector<FieldValue>> laps;
    for (int64_t idx = 1; idx <= 30; ++idx) {
      // idx % 4 gives 0, 1 or 2 days after kDay, and 3 means today. Lap 6 falls on kDay + 2 and
      // lap 7 on today; no lap is placed on kDay + 3 as a fixed day.
      const int64_t day = idx % 4 == 3 ? today : kDay + idx % 4;
      // Times in steps of 1/8 s, exact in sqlite's seconds; lap 7 is a pit
      // passing without a time.
      const FieldValue tempo = idx == 7 ? FieldValue{int64_t{0}} : FieldValue{int64_t{50000 + (idx * 7 % 11) * 125}};
      // The timestamp is 10:00 of the lap's day, 36000000 ms after midnight, and flStampa starts
      // null. Lap 6, for example, has transp 1, time 50000 + 9 * 125 = 51125 ms, nGiro 2 and
      // category A.
      laps.push_back({idx, int64_t{idx % 5}, static_cast<double>(day * 86400000 + 36000000), FieldValue{}, tempo,
                      int64_t{idx / 5 + 1}, std::string(categories[idx % 3])});
    }
    // Each column pairs the engine's type with an sqlite type that holds the same number, so one
    // set of values fills both tables.
    AddTable("girifree",
             {{{"idx", kTypeInteger}, "INTEGER"},
              {{"transp", kTypeInteger}, "INTEGER"},
              {{"data", kTypeTimestamp}, "REAL"},
              {{"flStampa", kTypeBoolean}, "INTEGER"},
              {{"tempo", kTypeTime}, "INTEGER"},
              {{"nGiro", kTypeInteger}, "INTEGER"},
              {{"categ", kTypeString, 10}, "TEXT"}},
             laps);
    // idx numbers itself in both engines, through stAutoInc here and INTEGER PRIMARY KEY in
    // sqlite, so Q_addNome's row can be inserted without it.
    AddTable("nomi",
             {{{"idx", kTypeInteger, 0, stAutoInc}, "INTEGER PRIMARY KEY"},
              {{"transp", kTypeInteger}, "INTEGER"},
              {{"nome", kTypeString, 20}, "TEXT"},
              {{"cognome", kTypeString, 20}, "TEXT"}},
             {{int64_t{1}, int64_t{3}, std::string("Ugo"), std::string("Neri")}});
  }
  // Kept for the tests, which write today's day number into sqlite's statements.
  int32_t today = 0;
  std::string Text(const char* name) { return ProgramStatementNamed(statements, name).Text; }
  const std::vector<ProgramStatement> statements = LoadProgramStatements();
};

TEST_F(SqlProgramQueries, ChangesWithParameters) {
  // sqlite's day of a stored timestamp (our CAST(data AS DATE)).
  const std::string day = "CAST(data / 86400000 AS INTEGER)";
  const std::string laps = "SELECT idx, transp FROM girifree ORDER BY idx";
  // No lap is marked at the start, so this lists exactly the laps the UPDATE below has marked.
  const std::string printed = "SELECT idx FROM girifree WHERE flStampa ORDER BY idx";
  const std::string printedSqlite = "SELECT idx FROM girifree WHERE COALESCE(flStampa, 0) ORDER BY idx";
  const std::string names = "SELECT nome, cognome, transp FROM nomi ORDER BY transp";
  const auto text = [](const char* s) { return DiffParam{kTypeString, std::string(s)}; };
  const auto integer = [](int64_t i) { return DiffParam{kTypeInteger, i}; };
  const auto date = [](int64_t d) { return DiffParam{kTypeDate, d}; };
  // The cases build on one another and must keep their order: Q_modNome changes the row Q_addNome
  // inserted, and a SELECT after each change compares what it left. Only lap 17 has transp 2 on
  // kDay + 1, so it alone is marked. Q_delGiri then takes the seven laps of kDay, among them lap
  // 16, which leaves five laps of transp 1 to Q_delGiriTransp. A date the statement uses twice is
  // passed twice, as parameters go by position.
  const std::vector<DiffCase> cases = {
      {Text("Q_addNome"), "INSERT INTO nomi (nome, cognome, transp) VALUES ('Mario', 'Rossi', 7)", false,
       {text("Mario"), text("Rossi"), integer(7)}},
      {names, names, true},
      {Text("Q_modNome"), "UPDATE nomi SET nome = 'Luigi', cognome = 'Verdi' WHERE transp = 7", false,
       {text("Luigi"), text("Verdi"), integer(7)}},
      {names, names, true},
      {Text("QP_setStampati"),
       "UPDATE girifree SET flStampa = 1 WHERE transp = 2 AND " + day + " = " + std::to_string(kDay + 1) +
           " AND idx <= 1000",
       false, {integer(2), date(kDay + 1), integer(1000)}},
      {printed, printedSqlite, true},
      {Text("Q_delGiri"),
       "DELETE FROM girifree WHERE idx >= 1 AND idx <= 1000 AND ((" + day + " = " + std::to_string(kDay + 3) +
           ") OR (" + day + " <= " + std::to_string(kDay) + "))",
       false, {integer(1), integer(1000), date(kDay + 3), date(kDay + 3), date(kDay)}},
      {laps, laps, true},
      {Text("Q_delGiriTransp"), "DELETE FROM girifree WHERE transp = 1 AND idx >= 1 AND idx <= 1000", false,
       {integer(1), integer(1), integer(1000)}},
      {laps, laps, true},
  };
  EXPECT_EQ(Check(cases), cases.size());
}

// The program's queries of best laps and lap counts. sqlite keeps a TIME
// as milliseconds and prints it through strftime.
TEST_F(SqlProgramQueries, BestLapsAndCounts) {
  // data is REAL, so the division keeps the time of day as a fraction, about 0.417 for 10:00, and
  // the cast cuts it off to leave the day number.
  const std::string day = "CAST(data / 86400000 AS INTEGER)";
  // Dividing by 1000.0 and not 1000 keeps the milliseconds: 50375 becomes 50.375 seconds and
  // prints as 00:00:50.375.
  const auto time = [](const std::string& ms) { return "strftime('%H:%M:%f', (" + ms + ") / 1000.0, 'unixepoch')"; };
  const auto integer = [](int64_t i) { return DiffParam{kTypeInteger, i}; };
  const auto date = [](int64_t d) { return DiffParam{kTypeDate, d}; };
  const std::string d1 = std::to_string(kDay + 1);
  // The limit is strict and one lap sits exactly on it: lap 5 of transp 0 takes 50250 ms and is
  // left out, so that driver's best on kDay + 1 is lap 25 with 51250.
  const std::string best = "SELECT MIN(tempo) AS tGiro, transp FROM girifree WHERE tempo > 1000 AND " +
                           std::string("tempo > 50250 AND ") + day + " = " + d1 + " GROUP BY transp";
  // tempo > 0 matters because lap 7, the one without a time, is one of today's. Without the
  // condition category B would have a best time of 0.
  const std::string todays = "SELECT MIN(tempo) AS meglio, categ FROM girifree WHERE " + day + " = " +
                             std::to_string(today) + " AND tempo > 0 GROUP BY categ";
  // A last list such as {0, 6} names the result columns to compare, counted from 0: idx and categ
  // of a lap row. For lap 17, the only one of transp 2 on kDay + 1, the first Q_meglio gives
  // 00:00:51.125. Transp 9 has no laps, so its minimum is null. Q_migliori2 and Q_loadRecord2 get
  // no parameters, while sqlite joins the same sub-query as in the case before each; keep the
  // pairs in this order.
  const std::vector<DiffCase> cases = {
      {Text("Q_meglio"),
       "SELECT " + time("MIN(tempo)") + " FROM girifree WHERE transp = 2 AND " + day + " = " + d1 +
           " AND tempo > 1000",
       false, {integer(2), integer(2), date(kDay + 1), date(kDay + 1)}},
      // -1 and 1899-12-30 stand for every driver and every day.
      {Text("Q_meglio"), "SELECT " + time("MIN(tempo)") + " FROM girifree WHERE tempo > 1000", false,
       {integer(-1), integer(-1), date(693594), date(693594)}},
      {Text("Q_meglio"), "SELECT " + time("MIN(tempo)") + " FROM girifree WHERE transp = 9", false,
       {integer(9), integer(9), date(693594), date(693594)}},
      {Text("Q_contaGiri"), "SELECT transp, MAX(nGiro) FROM girifree GROUP BY transp", false},
      // The plain idx takes one row of the group: not compared.
      {Text("Q_selMigliori"),
       "SELECT DISTINCT " + time("MIN(tempo)") + ", transp FROM girifree WHERE " + day + " = " + d1 +
           " AND tempo > 0 GROUP BY transp",
       false, {date(kDay + 1)}, {0, 1}},
      {Text("Q_migliori1"), "SELECT " + time("tGiro") + ", transp FROM (" + best + ")", false,
       {DiffParam{kTypeTime, int64_t{50250}}, date(kDay + 1)}},
      {Text("Q_migliori2"),
       "SELECT g.idx, g.transp FROM girifree g JOIN (" + best + ") m ON g.transp = m.transp AND g.tempo = m.tGiro",
       false, {}, {0, 1}},
      {Text("Q_loadRecord1"), "SELECT " + time("meglio") + ", categ FROM (" + todays + ")", false},
      {Text("Q_loadRecord2"),
       "SELECT g.idx, g.categ FROM girifree g JOIN (" + todays + ") m ON g.categ = m.categ AND g.tempo = m.meglio",
       false, {}, {0, 6}},
  };
  EXPECT_EQ(Check(cases), cases.size());
}

}  // namespace
}  // namespace ostrak::testing
