// Table and index statements: their effects, IF [NOT] EXISTS, EXPORT and
// IMPORT with their options, the handlers they forward, and where a server
// session's transfer files may go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/cursor/OldTableWriter.h"
#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

// Binary mode keeps CR LF as it stands in the file, so callers can compare exact bytes. A file
// that cannot be opened gives "" rather than an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SqlTableStatements : public SqlRunTest {
 protected:
  bool Exists(const std::string& table) { return db->TableExists(table, false, false); }
  // The bytes of the table's three files.
  std::string TableFiles(const std::string& table) {
    // A file that is missing adds nothing to the string, so two results are equal only when the
    // joined bytes of .dat, .idx and .blb are the same.
    return ReadText(folder.File(table + ".dat")) + ReadText(folder.File(table + ".idx")) +
           ReadText(folder.File(table + ".blb"));
  }
  // The tests below count on exactly these two rows: exports, imports and INSERT ... SELECT all
  // expect 2. Both amounts fit two decimals, so no rounding happens on the way in.
  void MakeLaps() {
    Exec(
        "CREATE TABLE laps (k INTEGER, name VARCHAR(10), day DATE, amount DECIMAL(8, 2), PRIMARY "
        "KEY (k))");
    Exec("INSERT INTO laps (k, name, day, amount) VALUES (1, 'Rossi', '2024-03-05', 12.5)");
    Exec("INSERT INTO laps (k, name, day, amount) VALUES (2, 'Bianchi', '2024-12-31', 0.25)");
  }
};

// Each statement works on the table as the one before left it, so the order of the lines is part
// of the test.
TEST_F(SqlTableStatements, ATableFromCreationToDrop) {
  EXPECT_EQ(Exec("CREATE TABLE t (k INTEGER, s VARCHAR(8))"), 0u);
  ASSERT_TRUE(Exists("t"));
  // Keys run from 0 to 41. That is why OPTIMIZE and EMPTY report 42 rows and why k = 41 below is
  // the last row inserted.
  for (int32_t i = 0; i < 42; ++i)
    Exec("INSERT INTO t (k, s) VALUES (" + std::to_string(i) + ", 'x')");
  EXPECT_EQ(Exec("CREATE INDEX byk ON t (k)"), 0u);
  EXPECT_EQ(Exec("OPTIMIZE TABLE t ON byk"), 42u);
  EXPECT_EQ(Exec("ALTER TABLE t ADD n INTEGER"), 0u);
  // Rows that were there before ALTER TABLE keep their values, and the added column is null in
  // them, printed as \N.
  EXPECT_EQ(Rows("SELECT k, s, n FROM t WHERE k = 41"), std::vector<std::string>{"41\tx\t\\N"});
  EXPECT_EQ(Exec("DROP INDEX t.byk"), 0u);
  // The second drop has to raise, which shows that the first one really removed the index.
  EXPECT_NE(EngineMessageOf([&] { Exec("DROP INDEX t.byk"); }), "");
  EXPECT_EQ(Exec("EMPTY TABLE t"), 42u);
  EXPECT_TRUE(Rows("SELECT k FROM t").empty());
  EXPECT_EQ(Exec("RENAME TABLE t TO u"), 0u);
  // The old name is gone after the rename. That the new one exists is shown by DROP TABLE u
  // running without an error.
  EXPECT_FALSE(Exists("t"));
  EXPECT_EQ(Exec("DROP TABLE u"), 0u);
  EXPECT_FALSE(Exists("u"));
}

TEST_F(SqlTableStatements, IfExistsSkipsOnlyTheMissingCase) {
  Exec("CREATE TABLE t (k INTEGER)");
  Exec("CREATE INDEX byk ON t (k)");
  // Taken after the index exists, so it covers the table's final state. Both forms of every case
  // run against this snapshot: skipped statements and failing ones must leave the same bytes.
  const std::string before = TableFiles("t");
  const struct {
    const char* skipped;  // runs without error and without effect
    const char* raising;  // the same without the clause fails
  } cases[] = {
      {"CREATE TABLE IF NOT EXISTS t (z INTEGER)", "CREATE TABLE t (z INTEGER)"},
      {"ALTER TABLE IF EXISTS nx ADD a INTEGER", "ALTER TABLE nx ADD a INTEGER"},
      {"EMPTY TABLE IF EXISTS nx", "EMPTY TABLE nx"},
      {"OPTIMIZE TABLE IF EXISTS nx", "OPTIMIZE TABLE nx"},
      {"EXPORT TABLE IF EXISTS nx TO \"/nonexistent/nx.txt\"",
       "EXPORT TABLE nx TO \"/nonexistent/nx.txt\""},
      {"IMPORT TABLE IF EXISTS nx FROM \"/nonexistent/nx.txt\"",
       "IMPORT TABLE nx FROM \"/nonexistent/nx.txt\""},
      {"VERIFY TABLE IF EXISTS nx", "VERIFY TABLE nx"},
      {"REPAIR TABLE IF EXISTS nx", "REPAIR TABLE nx"},
      {"UPGRADE TABLE IF EXISTS nx", "UPGRADE TABLE nx"},
      {"DROP TABLE IF EXISTS nx", "DROP TABLE nx"},
      {"RENAME TABLE IF EXISTS nx TO ny", "RENAME TABLE nx TO ny"},
      {"CREATE INDEX IF NOT EXISTS byk ON t (k)", "CREATE INDEX byk ON t (k)"},
      {"DROP INDEX IF EXISTS t.nx", "DROP INDEX t.nx"},
      // The default primary index on RecordID is no index to drop.
      {"DROP INDEX IF EXISTS t.PRIMARY", nullptr},
  };
  // RowsAffected is checked between the two forms, because the raising one also goes through Exec.
  // A null raising text marks a case that has no failing counterpart to try.
  for (const auto& c : cases) {
    EXPECT_EQ(EngineMessageOf([&] { Exec(c.skipped); }), "") << c.skipped;
    EXPECT_EQ(statement->RowsAffected, 0u) << c.skipped;
    if (c.raising != nullptr) {
      EXPECT_NE(EngineMessageOf([&] { Exec(c.raising); }), "") << c.raising;
    }
  }
  EXPECT_EQ(TableFiles("t"), before) << "the table's files are untouched";
  // RENAME and the other statements on nx must not bring either table into being.
  EXPECT_FALSE(Exists("nx"));
  EXPECT_FALSE(Exists("ny"));
}

// A decimal value of another scale is stored at the column's scale
// (DECIMAL(8, 2) here), rounded half away from zero.
TEST_F(SqlTableStatements, DecimalsTakeTheColumnsScale) {
  MakeLaps();
  // 1.2345 arrives with four decimals and is stored as 1.23, the value the next statement reads.
  EXPECT_EQ(Exec("UPDATE laps SET amount = CAST(1.2345 AS DECIMAL(10, 4)) WHERE k = 1"), 1u);
  // The table is both source and target, yet only the two rows present at the start are copied.
  // Adding 10 to k gives the copies keys of their own, 11 and 12.
  EXPECT_EQ(Exec("INSERT INTO laps (k, amount) SELECT k + 10, CAST(amount AS DECIMAL(12, 4)) / 3 "
                 "FROM laps"),
            2u);
  // 1.23 / 3 is 0.41 and 0.25 / 3 is 0.0833, stored as 0.08. The rows are ordered as text, so 11
  // and 12 come before 2.
  EXPECT_EQ(Sorted("SELECT k, amount FROM laps"), "1\t1.23|11\t0.41|12\t0.08|2\t0.25");
}

// Local sessions use transfer names as given: these are full paths.
TEST_F(SqlTableStatements, ExportDefaultsAndRoundTrips) {
  MakeLaps();
  EXPECT_EQ(Exec("EXPORT TABLE laps TO \"" + folder.File("plain.txt") + "\""), 2u);
  // Without options there is no header line, fields are split by commas, strings are quoted, dates
  // are yyyy-mm-dd, and 12.5 is written without a padding zero.
  EXPECT_EQ(ReadText(folder.File("plain.txt")),
            "1,\"Rossi\",2024-03-05,12.5\r\n"
            "2,\"Bianchi\",2024-12-31,0.25\r\n");
  // COLUMNS sets both the choice and the order of the fields: amount comes first although the
  // table has it last, and name is left out.
  EXPECT_EQ(Exec("EXPORT TABLE laps TO \"" + folder.File("some.txt") +
                 "\" DELIMITER ';' WITH HEADERS COLUMNS (amount, k, day) "
                 "DATE 'dd/mm/yyyy' DECIMAL ','"),
            2u);
  const std::string some = ReadText(folder.File("some.txt"));
  EXPECT_EQ(some.substr(0, some.find('\r')), "amount;k;day");
  // The leading and trailing line ends make this match a whole line: 12.5 with a decimal comma, k
  // = 1, then the day in the requested format.
  EXPECT_NE(some.find("\r\n12,5;1;05/03/2024\r\n"), std::string::npos) << some;

  // Emptied first, so the rows read back can only have come from the file.
  Exec("EMPTY TABLE laps");
  // With headers the file's first line names the columns, whatever COLUMNS
  // says.
  EXPECT_EQ(Exec("IMPORT TABLE laps FROM \"" + folder.File("some.txt") +
                 "\" DELIMITER ';' WITH HEADERS COLUMNS (name) DATE 'dd/mm/yyyy' "
                 "DECIMAL ','"),
            2u);
  // The header line amount;k;day decides where values go, so name stays null even though COLUMNS
  // names it.
  EXPECT_EQ(Sorted("SELECT k, name, day, amount FROM laps"),
            "1\t\\N\t2024-03-05\t12.50|2\t\\N\t2024-12-31\t0.25");
  Exec("EMPTY TABLE laps");
  EXPECT_EQ(Exec("IMPORT TABLE laps FROM \"" + folder.File("plain.txt") + "\""), 2u);
  EXPECT_EQ(Sorted("SELECT k, name, day, amount FROM laps"),
            "1\tRossi\t2024-03-05\t12.50|2\tBianchi\t2024-12-31\t0.25");
  // A column the table does not have raises an error instead of being left out of the export.
  EXPECT_NE(EngineMessageOf([&] {
              Exec("EXPORT TABLE laps TO \"" + folder.File("x.txt") + "\" COLUMNS (nosuch)");
            }),
            "");
}

// Handlers of the statement the maintenance statements forward.
struct Forwarded {
  std::vector<std::string> Log;
  std::vector<std::string> Steps;
};

// The engine hands back the data pointer stored beside the function in the handler, here the
// Forwarded of the current statement.
void OnTableStatementLog(void* data, const std::string& text) {
  static_cast<Forwarded*>(data)->Log.push_back(text);
}
void OnStep(void* data, const std::string& step, uint16_t) {
  static_cast<Forwarded*>(data)->Steps.push_back(step);
}

TEST_F(SqlTableStatements, MaintenanceForwardsLogAndSteps) {
  MakeLaps();
  // A table of the oldest format for UPGRADE.
  OldTable old;
  // The table is written byte for byte by the test's own writer, with one memo of two bytes and
  // one left empty, so the upgrade meets both.
  old.Version = 0;
  OldField id, memo;
  id.Name = "id";
  memo.Name = "memo";
  memo.Type = 3;
  memo.SubType = 22;
  old.Fields = {id, memo};
  old.Records = {{OldValue::Int(1), OldValue::Of({'a', 'b'})}, {OldValue::Int(2), {}}};
  old.Indexes = {{"", {1}, 1}};
  const OldFiles files = WriteOldTable(old);
  folder.Write("old.dat", files.Data);
  folder.Write("old.idx", files.Index);
  folder.Write("old.blb", files.Blob);
  for (const char* sql :
       {"VERIFY TABLE laps", "REPAIR TABLE laps FORCEINDEXREBUILD", "UPGRADE TABLE old"}) {
    // A fresh collector for each statement, so that messages from one cannot satisfy the checks of
    // the next.
    Forwarded seen;
    statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
    // The handler stores the function as an untyped pointer, so the compiler does not check its
    // signature: changing the parameters of OnTableStatementLog or OnStep would still build. Both
    // handlers are set before Prepare, so they are in place for the whole run.
    statement->LogHandler = {reinterpret_cast<void*>(&OnTableStatementLog), &seen};
    statement->SteppedProgressHandler = {reinterpret_cast<void*>(&OnStep), &seen};
    statement->Prepare(sql, 1, 1);
    ExecutePrepared(*statement, nullptr, true, true);
    EXPECT_FALSE(seen.Log.empty()) << sql;
    EXPECT_FALSE(seen.Steps.empty()) << sql;
  }
  EXPECT_EQ(Rows("SELECT k FROM laps").size(), 2u);
  EXPECT_EQ(Sorted("SELECT id FROM old"), "1|2");
}

TEST_F(SqlTableStatements, ServerSessionsTransferOnlyInsideTheDatabaseFolder) {
  MakeLaps();
  TempFolder outside;
  // The link's target does not exist yet. An export that followed the link would create it, which
  // the check after the loop would see.
  ASSERT_EQ(symlink(outside.File("target.txt").c_str(), folder.File("link.txt").c_str()), 0);
  // Switched on only after MakeLaps, so the table is created and filled under the local rules.
  engine.ServerEngine = true;
  ASSERT_TRUE(db.Session->IsServerSession());
  // The server knows one database, this folder, with every right.
  db.Session->OnDatabaseDirectory = [&](const std::string&, std::string& directory) {
    directory = folder.Path();
  };
  // With every bit set, a refusal below comes from the file name and not from a missing right.
  db.Session->OnDatabaseRights = [](const std::string&, uint32_t& rights) { rights = 0xFFFFFFFFu; };
  const std::string dataFile = ReadText(folder.File("laps.dat"));
  for (const std::string& name :
       {outside.File("x.txt"), folder.File("abs.txt"), std::string("../x.txt"),
        std::string("sub/../x.txt"), std::string("link.txt"), std::string("laps.dat"),
        std::string("LAPS.IDX"), std::string("ostrak.lck"), std::string("a.scf")}) {
    // The exact code is compared, so an error of another kind does not pass as a refusal. Names
    // are refused by form too: sub/../x.txt would end up inside the folder, and LAPS.IDX differs
    // from the table's file only in case.
    EXPECT_EQ(EngineErrorOf([&] { Exec("EXPORT TABLE laps TO \"" + name + "\""); }),
              OSTRAK_OSEACCES)
        << name;
    EXPECT_EQ(EngineErrorOf([&] { Exec("IMPORT TABLE laps FROM \"" + name + "\""); }),
              OSTRAK_OSEACCES)
        << name;
  }
  EXPECT_FALSE(OsFileExists(outside.File("target.txt"))) << "the link is not followed";
  EXPECT_FALSE(OsFileExists(folder.File("abs.txt")));
  // Neither the refused export to laps.dat nor the refused imports may have changed the table's
  // data file.
  EXPECT_EQ(ReadText(folder.File("laps.dat")), dataFile);
  // A plain relative name is accepted and lands in the database folder, which shows that the
  // session does not simply refuse every transfer.
  EXPECT_EQ(Exec("EXPORT TABLE laps TO \"out.txt\""), 2u);
  EXPECT_TRUE(OsFileExists(folder.File("out.txt")));
  Exec("EMPTY TABLE laps");
  EXPECT_EQ(Exec("IMPORT TABLE laps FROM \"out.txt\""), 2u);
}

}  // namespace
}  // namespace ostrak::testing
