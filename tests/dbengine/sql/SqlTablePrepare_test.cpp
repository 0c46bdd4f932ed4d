// Table and index statements become field and index definitions: CREATE
// TABLE numbering and index slots, ALTER TABLE additions, drops, moves and
// primary-key changes against an existing table, CREATE INDEX columns, and
// the program's own schema statements.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbengine/sql/QueryDump.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

class SqlTablePrepare : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    MakeTable("t3", {{"a", kTypeInteger}, {"b", kTypeInteger}, {"c", kTypeInteger}});
    MakeTable("pk", {{"a", kTypeInteger}, {"b", kTypeInteger}}, IndexShape{"", {1}, {}, true});
  }

  // The definitions a statement prepares to, or "error: " and the message.
  std::string DefsOf(const std::string& text) {
    auto statement = NewStatement();
    std::string result;
    const std::string error = EngineMessageOf([&] {
      statement->Prepare(text, 1, 1);
      // A remote statement is prepared on the server and has none.
      if (statement->GetQueryManager() == nullptr) {
        result = "no query manager";
        return;
      }
      const TOstrakQueryManager& q = *statement->GetQueryManager();
      TOstrakTableDefs defs;
      defs.Fields = q.FieldDefs;
      defs.Indexes = q.IndexDefs;
      defs.SecondaryCount = q.IndexDefCount > 0 ? static_cast<uint8_t>(q.IndexDefCount - 1) : 0;
      result = DumpTableDefs(defs);
      if (q.OptionsChanged) result += "changed\n";
    });
    return error.empty() ? result : "error: " + error;
  }
};

TEST_F(SqlTablePrepare, StatementsGiveTheirDefinitions) {
  const std::string longName(70, 'n');
  const std::string defaultPrimary = "index 0 \"\" compression 0 keys 65535\n";
  // What the test tables hold: a unique primary index on RecordID and the
  // full-text slot's name.
  const std::string tablePrimary = "index 0 \"\" unique compression 0 keys 65535\n";
  const std::string textSlot = "index 31 \"Sys Text\" compression 3 keys\n";
  const struct {
    std::string text;
    std::string defs;
  } cases[] = {
      {"CREATE TABLE n (a INTEGER, b VARCHAR(10))",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" STRING size 10\n" + defaultPrimary + "secondary 0\n"},
      // The first index of the list is the primary, whatever its kind.
      {"CREATE TABLE n (a INTEGER UNIQUE, b INTEGER, PRIMARY KEY (b))",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nindex 0 \"a\" unique compression 0 keys 1\n"
       "index 1 \"\" compression 0 keys 2\nsecondary 1\n"},
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (recordid DESC))",
       "field 1 \"a\" INTEGER\nindex 0 \"\" descending compression 0 keys 65535 desc\nsecondary 0\n"},
      {"CREATE TABLE n (" + longName + " INTEGER)",
       "field 1 \"" + std::string(60, 'n') + "\" INTEGER\n" + defaultPrimary + "secondary 0\n"},
      {"CREATE TABLE n (a INTEGER, b CHAR(5), TEXT INDEX (b))",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" STRING/31 size 5\n" + defaultPrimary +
           "index 31 \"Sys Text\" compression 3 keys 2\nsecondary 0\n"},
      {"CREATE TABLE n (a INTEGER, PRIMARY KEY (x))", "error: "},
      // ALTER TABLE numbers new fields after the highest one in use.
      {"ALTER TABLE t3 ADD d INTEGER AT 1",
       "field 4 \"d\" INTEGER\nfield 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nfield 3 \"c\" INTEGER\n" +
           tablePrimary + textSlot + "secondary 0\nchanged\n"},
      {"ALTER TABLE t3 DROP COLUMN c, ADD d INTEGER",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nfield 4 \"d\" INTEGER\n" + tablePrimary + textSlot +
           "secondary 0\nchanged\n"},
      {"ALTER TABLE t3 REDEFINE a AT 3",
       "field 2 \"b\" INTEGER\nfield 3 \"c\" INTEGER\nfield 1 \"a\" INTEGER\n" + tablePrimary + textSlot +
           "secondary 0\nchanged\n"},
      {"ALTER TABLE t3 REDEFINE b bb VARCHAR(4)",
       "field 1 \"a\" INTEGER\nfield 2 \"bb\" STRING size 4\nfield 3 \"c\" INTEGER\n" + tablePrimary + textSlot +
           "secondary 0\nchanged\n"},
      {"ALTER TABLE t3 ADD IF NOT EXISTS a INTEGER",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nfield 3 \"c\" INTEGER\n" + tablePrimary + textSlot + "secondary 0\n"},
      {"ALTER TABLE t3 DROP IF EXISTS zz",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nfield 3 \"c\" INTEGER\n" + tablePrimary + textSlot + "secondary 0\n"},
      {"ALTER TABLE pk DROP PRIMARY KEY, ADD PRIMARY KEY (b)",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\nindex 0 \"\" compression 0 keys 2\n" + textSlot + "secondary 0\nchanged\n"},
      {"ALTER TABLE pk DROP PRIMARY KEY",
       "field 1 \"a\" INTEGER\nfield 2 \"b\" INTEGER\n" + defaultPrimary + textSlot + "secondary 0\nchanged\n"},
      {"ALTER TABLE IF EXISTS missing ADD x INTEGER", "secondary 0\n"},
      {"CREATE INDEX ix ON t3 (b DESC, RecordHash)",
       "index 0 \"ix\" descending compression 0 keys 2 desc 65534\nsecondary 0\n"},
  };
  for (const auto& c : cases) {
    const std::string got = DefsOf(c.text);
    if (c.defs == "error: ") {
      EXPECT_EQ(got.rfind("error: ", 0), 0u) << c.text << "\n" << got;
    } else {
      EXPECT_EQ(got, c.defs) << c.text;
    }
  }
}

TEST_F(SqlTablePrepare, AlterErrorsPointAtTheirToken) {
  EXPECT_EQ(DefsOf("ALTER TABLE t3 ADD a INTEGER"),
            "error: OSTRAK Engine Error # 11949 SQL parsing error - Duplicate a column not allowed in ALTER TABLE SQL "
            "statement at line 1, column 20");
  EXPECT_EQ(DefsOf("ALTER TABLE pk ADD PRIMARY KEY (b)"),
            "error: OSTRAK Engine Error # 11949 SQL parsing error - Cannot REDEFINE an existing primary index "
            "using the ADD keyword in ALTER TABLE SQL statement at line 1, column 20");
  EXPECT_NE(DefsOf("ALTER TABLE t3 DROP zz").find("Expected column name"), std::string::npos);
}

// A UNIQUE column option in ALTER TABLE would have dropped the primary key;
// it fails at the option and the table stays as it was.
TEST_F(SqlTablePrepare, UniqueColumnOptionInAlterIsRefused) {
  const auto size = std::filesystem::file_size(folder.File("pk.dat"));
  const std::string got = DefsOf("ALTER TABLE pk ADD c INTEGER UNIQUE");
  EXPECT_NE(got.find("PRIMARY KEY and UNIQUE column options are not allowed in ALTER TABLE"), std::string::npos)
      << got;
  EXPECT_NE(got.find("column 30"), std::string::npos) << got;
  EXPECT_EQ(std::filesystem::file_size(folder.File("pk.dat")), size);
  EXPECT_NE(DefsOf("ALTER TABLE pk ADD c INTEGER").find("field 3 \"c\""), std::string::npos);
}

TEST_F(SqlTablePrepare, ProgramSchemaStatementsPrepare) {
  MakeProgramTables();
  const auto all = LoadProgramStatements();
  for (const auto& s : all) {
    // Statements 1 to 11 (the indexes of statement 12 need tables these
    // fixtures do not make).
    if (s.Name.rfind("schema", 0) != 0 || s.Name.rfind("schema12", 0) == 0 ||
        s.Name.back() == '7')
      continue;
    auto statement = NewStatement();
    ASSERT_EQ(EngineMessageOf([&] { statement->Prepare(s.Text, static_cast<uint32_t>(s.Line), 1); }), "")
        << s.Name;
    const TOstrakQueryManager& q = *statement->GetQueryManager();
    if (s.Name == "schema3_laps") {
      ASSERT_EQ(q.FieldDefs.size(), 20u);
      EXPECT_EQ(q.IndexDefs[0].FieldNumber(0), 1u);
      EXPECT_EQ(q.UserMajorVersion, 1u);
    }
    EXPECT_EQ(statement->TableName, q.TargetTableName) << s.Name;
  }
}

}  // namespace
}  // namespace ostrak::testing
