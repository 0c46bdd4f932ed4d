// Result and target tables: the definitions a SELECT's result table gets
// (hidden system columns, primary, GroupBy and Distinct indexes, the 127-item
// limit), a live result's definitions, and where OpenResultTable places the
// table, local and server sessions alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/DatabaseRights.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/sql/QueryDump.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/TableManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

// OpenResultTable works on the session's own databases (`own`).
class SqlResultTables : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    MakeTable("t", {{"a", kTypeInteger}, {"b", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}});
    MakeTable("k", {{"a", kTypeInteger}, {"b", kTypeInteger}, {"c", kTypeString, 10}},
              IndexShape{"", {1, 2}, {0, 1}, true});
  }

  int32_t OpenDatabases() const {
    int32_t count = 0;
    int32_t handle = 0;
    TOstrakHandleObject* object = nullptr;
    while (db.Session->Databases.FindNext(handle, object)) ++count;
    return count;
  }

  std::unique_ptr<TOstrakQueryManager> Verified(const std::string& text) {
    auto query = Prepared(text);
    for (auto& set : query->SetQueries) set->VerifyResultColumns();
    query->VerifyResultColumns();
    return query;
  }

  std::string DefsOf(const std::string& text) {
    auto query = Verified(text);
    return DumpTableDefs(query->BuildResultTableDefs());
  }

  // The folder without its trailing "/", as source tables name it.
  std::string Folder() const { return folder.Path().substr(0, folder.Path().size() - 1); }
};

// These build result tables with the client's own query manager. A remote
// statement leaves that to the server: the client's manager over a remote
// database knows no folder and opens nothing on the server's side.
constexpr const char kClientQueryManager[] = "a remote statement builds its result table on the server";

TEST_F(SqlResultTables, HiddenSystemColumnsFollowTheResultColumns) {
  const std::string primary = "index 0 \"\" unique compression 3 keys 65535\n";
  const std::string text = "index 31 \"Sys Text\" compression 3 keys\n";
  EXPECT_EQ(DefsOf("SELECT AVG(a) AS x FROM t"),
            "field 1 \"x\" LARGEINT\n"
            "field 2 \"Sys__Avg__Count2\" INTEGER hidden\n" +
                primary + text + "secondary 0\n");
  EXPECT_EQ(DefsOf("SELECT AVG(a), STDDEV(b) FROM t"),
            "field 1 \"Average Of a\" LARGEINT\n"
            "field 2 \"StdDev Of b\" FLOAT\n"
            "field 3 \"Sys__Avg__Count3\" INTEGER hidden\n"
            "field 4 \"Sys__StdDev__Count4\" INTEGER hidden\n"
            "field 5 \"Sys__StdDev__Sum5\" FLOAT hidden\n" +
                primary + text + "secondary 0\n");
  if (!RemoteRerunAsked()) {
    EXPECT_EQ(DefsOf("SELECT a FROM t INTERSECT SELECT b FROM t"),
            "field 1 \"a\" INTEGER origin \"t.a\" in \"" + Folder() +
                "\"\n"
                "field 2 \"Sys__Intersect__Mark2\" BOOLEAN hidden\n" +
                primary + text + "secondary 0\n");
  }
  // The result field knows the numbers of its hidden columns.
  auto query = Verified("SELECT b, STDDEV(a) FROM t GROUP BY 1");
  query->BuildResultTableDefs();
  EXPECT_EQ(query->ResultFields[1]->HiddenCountNumber, 3);
  EXPECT_EQ(query->ResultFields[1]->HiddenSumNumber, 4);
}

TEST_F(SqlResultTables, ColumnsCopyTheirSourceOrTakeTheirValueType) {
  auto query = Verified("SELECT c AS name, a * 2, m, 'x' + c FROM k, t");
  const TOstrakTableDefs defs = query->BuildResultTableDefs();
  ASSERT_EQ(defs.Fields.size(), 4u);
  EXPECT_EQ(defs.Fields[0].Name(), "name");
  EXPECT_EQ(defs.Fields[0].Size(), 10);
  EXPECT_EQ(defs.Fields[0].Origin(), "k.c");
  if (!RemoteRerunAsked()) { EXPECT_EQ(defs.Fields[0].OriginDatabase(), Folder()); }
  EXPECT_EQ(defs.Fields[1].Name(), "Expression");
  EXPECT_EQ(defs.Fields[1].DataType(), kTypeInteger);
  EXPECT_EQ(defs.Fields[1].Origin(), "");
  EXPECT_EQ(defs.Fields[2].DataType(), kTypeBlob);
  EXPECT_EQ(defs.Fields[2].Number(), 3);
  EXPECT_EQ(defs.Fields[3].DataType(), kTypeString);
  EXPECT_EQ(defs.Fields[3].Size(), 11);
  for (const TOstrakFieldDesc& f : defs.Fields) EXPECT_EQ(f.Required(), 0);
}

// A result table's fields name their source column and its database: the
// folder locally; a remote result gets them from the server's definitions,
// where the database is the name the server knows it by.
TEST_F(SqlResultTables, AResultsFieldsNameTheirSourceAndItsDatabase) {
  auto statement = NewStatement();
  TOstrakCursor* result = Run(*statement, "SELECT c AS name, a * 2 FROM k ORDER BY 2");
  ASSERT_NE(result, nullptr);
  const TOstrakFieldDesc& name = result->GetFieldDef(1);
  EXPECT_EQ(name.Origin(), "k.c");
  EXPECT_EQ(name.OriginDatabase(), RemoteRerunAsked() ? own->Name : Folder());
  EXPECT_EQ(result->GetFieldDef(2).Origin(), "");
}

TEST_F(SqlResultTables, PrimaryIndexes) {
  const std::string text = "index 31 \"Sys Text\" compression 3 keys\n";
  struct Row {
    std::string Statement;
    std::string Indexes;
  };
  const std::vector<Row> rows = {
      // ORDER BY: its items, descending only when every item is.
      {"SELECT a, b FROM t ORDER BY 1 DESC, 2", "index 0 \"\" unique compression 3 keys 1 desc 2 65535\n"},
      {"SELECT a, b FROM t ORDER BY 1 DESC, 2 DESC NOCASE",
       "index 0 \"\" unique descending nocase compression 3 keys 1 desc 2 desc 65535\n"},
      // Without: the driver's key columns the result holds, in key order.
      {"SELECT c, b, a FROM k", "index 0 \"\" unique compression 3 keys 3 2 desc 65535\n"},
      {"SELECT c, b FROM k", "index 0 \"\" unique descending compression 3 keys 2 desc 65535\n"},
      {"SELECT c FROM k", "index 0 \"\" unique compression 3 keys 65535\n"},
      // GROUP BY: its index, and the primary index repeats it without ORDER BY.
      {"SELECT b, COUNT(*) FROM t GROUP BY 1",
       "index 0 \"\" unique compression 3 keys 1 65535\nindex 1 \"GroupBy\" compression 3 keys 1\n"},
      {"SELECT b, COUNT(*) FROM t GROUP BY 1 ORDER BY 2 DESC",
       "index 0 \"\" unique descending compression 3 keys 2 desc 65535\n"
       "index 1 \"GroupBy\" compression 3 keys 1\n"},
      {"SELECT DISTINCT a FROM t",
       "index 0 \"\" unique compression 3 keys 65535\nindex 1 \"Distinct\" compression 1 keys 65534\n"},
  };
  for (const Row& row : rows) {
    const std::string defs = DefsOf(row.Statement);
    EXPECT_EQ(defs.substr(defs.find("index 0")), row.Indexes + text +
                                                     (row.Indexes.find("index 1") != std::string::npos ? "secondary 1\n"
                                                                                                        : "secondary 0\n"))
        << row.Statement;
  }
  EXPECT_EQ(DefsOf("SELECT @@IDENTITY"), "field 1 \"Identity\" INTEGER\n" + text + "secondary 0\n");
}

// No index definition gets a 129th key field: 127 ORDER BY items (the
// parser's limit) and a driver key of 128 fields both stop at 127 before
// RecordID.
TEST_F(SqlResultTables, PrimaryIndexesHoldAtMostTheKeyFieldLimit) {
  std::string order = "SELECT a FROM t ORDER BY 1";
  for (int i = 2; i <= 127; ++i) order += ", 1";
  TOstrakTableDefs defs = Verified(order)->BuildResultTableDefs();
  EXPECT_EQ(defs.Indexes[0].FieldCount(), kMaxKeyFields);
  EXPECT_EQ(defs.Indexes[0].FieldNumber(127), kRecordIDFieldNumber);

  std::vector<FieldShape> fields;
  IndexShape key{"", {}, {}, true};
  std::string list;
  for (uint16_t i = 1; i <= 128; ++i) {
    fields.push_back({"f" + std::to_string(i), kTypeSmallInt});
    key.Fields.push_back(i);
    list += (i > 1 ? ", f" : "f") + std::to_string(i);
  }
  TableShape wide;
  wide.Fields = fields;
  wide.Primary = key;
  wide.PageSize = 4096;  // room for a key of 128 fields
  CreateTestTable(*db.Db, "wide", wide);
  defs = Verified("SELECT " + list + " FROM wide")->BuildResultTableDefs();
  const TOstrakIndexDesc& primary = defs.Indexes[0];
  ASSERT_EQ(primary.FieldCount(), kMaxKeyFields);
  EXPECT_EQ(primary.FieldNumber(126), 127);
  EXPECT_EQ(primary.FieldNumber(127), kRecordIDFieldNumber);
  EXPECT_EQ(primary.NoKeyStats(), 0);
}

TEST_F(SqlResultTables, LiveResultDefinitions) {
  auto query = Verified("SELECT c AS name, a + 1 AS next, RecordID FROM k");
  const TOstrakLiveFieldDefs live = query->BuildLiveFieldDefs();
  ASSERT_EQ(live.Fields.size(), 3u);
  EXPECT_EQ(live.Fields[0].Number(), 1);
  EXPECT_EQ(live.Fields[0].Name(), "name");
  EXPECT_EQ(live.Fields[0].SourceFieldNumber(), 3);
  EXPECT_EQ(live.Fields[0].Origin(), "k.c");
  EXPECT_EQ(live.Expressions[0], nullptr);
  EXPECT_EQ(live.Fields[1].Calculated(), 1);
  EXPECT_EQ(live.Fields[1].Number(), 2);
  EXPECT_EQ(live.Expressions[1], query->ResultFields[1]->Expression);
  EXPECT_EQ(live.Fields[2].Number(), kRecordIDFieldNumber);
  EXPECT_EQ(live.Fields[2].Name(), "RecordID_1");
  // The cursor takes them in place of the table's.
  EXPECT_EQ(EngineMessageOf([&] { query->SetLiveFieldDefs(); }), "");
  TOstrakCursor& cursor = *query->FirstSourceTable()->Cursor;
  ASSERT_EQ(cursor.GetFieldCount(), 3u);
  EXPECT_EQ(cursor.GetFieldDefByPosition(1).Name(), "name");
  EXPECT_EQ(cursor.GetFieldDefByPosition(2).Calculated(), 1);
}

TEST_F(SqlResultTables, WhereTheResultTableLives) {
  if (RemoteRerunAsked()) GTEST_SKIP() << kClientQueryManager;
  TOstrakSqlParseContext local(own);
  auto plain = local.Parse("SELECT a INTO r FROM t");
  plain->OpenResultTable();
  EXPECT_EQ(plain->ResultDatabase, own);
  EXPECT_EQ(plain->ResultCursor->GetTableName(), "r");

  std::filesystem::create_directory(folder.Path() + "sub");
  auto path = local.Parse("SELECT a INTO \"" + folder.Path() + "sub//r.dat\" FROM t");
  path->OpenResultTable();
  EXPECT_EQ(path->ResultDatabase->Directory, folder.Path() + "sub/");
  EXPECT_EQ(path->ResultCursor->GetTableName(), "r");

  auto memory = local.Parse("SELECT a INTO Memory\\tmp FROM t");
  memory->OpenResultTable();
  EXPECT_TRUE(memory->ResultDatabase->IsMemoryDatabase());
  EXPECT_EQ(memory->ResultCursor->GetTableName(), "tmp");

  auto temporary = local.Parse("SELECT a FROM t");
  temporary->OpenResultTable();
  EXPECT_EQ(temporary->ResultDatabase->Directory, db.Session->GetPrivateDirectory());
  const std::string name = temporary->ResultCursor->GetTableName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('.'), std::string::npos);
  EXPECT_EQ(temporary->ResultCursor->GetDisplayName(), "query (" + name + ")");

  // A name that is not one path component is refused by the storage layer
  // wherever the table would be made or opened.
  for (const char* text : {"SELECT a INTO \"sub/..\" FROM t", "SELECT a INTO \"..\" FROM t"}) {
    auto dots = local.Parse(text);
    dots->OpenResultTable();
    EXPECT_EQ(dots->ResultCursor->GetTableName(), "..");
    EXPECT_EQ(EngineErrorOf([&] { dots->ResultDatabase->TableExists("..", false, false); }), OSTRAK_OSEACCES);
  }
  // Each result holds one use of its database and gives it back.
  const int32_t before = OpenDatabases();
  plain->FreeResult();
  path->FreeResult();
  memory->FreeResult();
  temporary->FreeResult();
  EXPECT_EQ(plain->ResultDatabase, nullptr);
  EXPECT_LT(OpenDatabases(), before);
}

TEST_F(SqlResultTables, ServerSessionsReachDatabasesByName) {
  if (RemoteRerunAsked()) GTEST_SKIP() << kClientQueryManager;
  engine.ServerEngine = true;
  std::vector<std::string> asked;
  std::vector<int32_t> rightsChecked;
  bool refuse = false;
  db.Session->OnDatabaseDirectory = [&](const std::string& name, std::string& directory) {
    asked.push_back(name);
    if (name != "db" && name != "archive") GetEngineManager()->RaiseError(OSTRAK_REMOTENODB);
    directory = name == "db" ? folder.Path() : folder.Path() + "archive/";
  };
  db.Session->OnDatabaseRights = [&](const std::string&, uint32_t& rights) { rights = 0x7FF; };
  db.Session->OnCheckDatabaseRight = [&](TOstrakDatabaseManager*, int32_t right) {
    rightsChecked.push_back(right);
    if (refuse) GetEngineManager()->RaiseError(OSTRAK_REMOTENOTAUTH);
  };
  std::filesystem::create_directory(folder.Path() + "archive");
  TOstrakSqlParseContext server(own);

  auto plain = server.Parse("SELECT a INTO r FROM t");
  plain->OpenResultTable();
  EXPECT_EQ(plain->ResultDatabase->Rights, 0x7FFu);
  auto named = server.Parse("SELECT a INTO \"/archive/\\r\" FROM t");
  named->OpenResultTable();
  EXPECT_EQ(named->ResultDatabase->Directory, folder.Path() + "archive/");
  EXPECT_EQ(asked, (std::vector<std::string>{"db", "archive"}));
  // Each makes a table there: the right to create one is asked for.
  EXPECT_EQ(rightsChecked, (std::vector<int32_t>{kCreateTableRight, kCreateTableRight}));

  // An unknown name or a refused right opens nothing and keeps nothing.
  const int32_t before = OpenDatabases();
  auto escape = server.Parse("SELECT a INTO \"../../x\" FROM t");
  EXPECT_EQ(EngineErrorOf([&] { escape->OpenResultTable(); }), OSTRAK_REMOTENODB);
  EXPECT_EQ(asked.back(), "../..");
  refuse = true;
  auto refused = server.Parse("SELECT a INTO r2 FROM t");
  EXPECT_EQ(EngineErrorOf([&] { refused->OpenResultTable(); }), OSTRAK_REMOTENOTAUTH);
  EXPECT_EQ(refused->ResultDatabase, nullptr);
  EXPECT_EQ(refused->ResultCursor, nullptr);
  EXPECT_EQ(OpenDatabases(), before);
  engine.ServerEngine = false;
}

TEST_F(SqlResultTables, ThePasswordAddedForTheCreationIsRemovedOnEveryPath) {
  if (RemoteRerunAsked()) GTEST_SKIP() << kClientQueryManager;
  TOstrakSqlParseContext local(own);
  auto query = local.Parse("SELECT a INTO r FROM t ENCRYPTED WITH 'hush'");
  OpenSourceTables(*query);
  query->VerifyResultColumns();
  query->OpenResultTable();
  // The password added for the creation is gone again afterwards, kept among
  // the session's removed ones.
  EXPECT_EQ(EngineMessageOf([&] { query->CreateResultTable(); }), "");
  query->ResultCursor->Close();
  EXPECT_FALSE(db.Session->HasPassword("hush"));
  ASSERT_EQ(db.Session->RemovedPasswords.size(), 1u);
  EXPECT_TRUE(db.Session->RemovedPasswords[0]->SameText("hush"));
  EXPECT_TRUE(query->ResultCursor->Exclusive);
  EXPECT_TRUE(query->ResultCursor->ResultSet);
  EXPECT_FALSE(query->ResultCursor->TemporaryTable);
  // A password the session held before stays, also when the creation fails
  // (the table exists now).
  db.Session->AddPassword("hush");
  EXPECT_NE(EngineMessageOf([&] { query->CreateResultTable(); }), "");
  EXPECT_TRUE(db.Session->HasPassword("hush"));
}

// A result several times the data cache is written out while it is built
// and read back from its file. A walk whose index follows the file copies
// its records from runs it does not cache; the run read last must never
// stand for a record of the next execution, which empties the same table
// and builds it again after another process changed the source.
TEST_F(SqlResultTables, AResultReadBackFromItsFileHoldsTheRowsOfItsOwnExecution) {
  constexpr int64_t kRows = 3000;
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t n = 1; n <= kRows; ++n)
    rows.push_back({n, "name " + std::to_string(n % 97) + std::string(20, 'x'), (n * 7919) % kRows, (n + 1) / 2});
  const std::vector<FieldShape> fields = {
      {"id", kTypeInteger}, {"s", kTypeString, 40}, {"r", kTypeInteger}, {"g", kTypeInteger}};
  Fill("big", fields, rows, {}, IndexShape{"", {1}, {}, true});
  // The same rows through walks that do not follow the file: against the
  // end of the file, and in an order scattered over it.
  auto reference = [this](const std::string& where) {
    std::vector<std::string> lines = Rows("SELECT id, s FROM big " + where + " ORDER BY id DESC");
    std::reverse(lines.begin(), lines.end());
    std::vector<std::string> scattered = Rows("SELECT id, s, r FROM big " + where + " ORDER BY r");
    for (std::string& line : scattered) line.erase(line.rfind('\t'));
    EXPECT_EQ(JoinLines(scattered, true), JoinLines(lines, true));
    return lines;
  };
  const std::vector<std::string> before = reference("WHERE id >= 1");
  ASSERT_EQ(before.size(), static_cast<size_t>(kRows));
  // Averages of two rows each are finished by a pass that reads every row
  // of the result (a sum until then) and writes it back, while changed rows
  // are written out to make room: a read must take a changed row from the
  // cache, not its sum from the file.
  std::vector<std::string> averages = Rows("SELECT g, AVG(r) FROM big GROUP BY g ORDER BY g DESC");
  std::reverse(averages.begin(), averages.end());
  ASSERT_EQ(averages.size(), static_cast<size_t>(kRows / 2));
  EXPECT_EQ(Rows("SELECT g, AVG(r) FROM big GROUP BY g"), averages);

  auto statement = NewStatement();
  TOstrakCursor* result = Run(*statement, "SELECT id, s FROM big WHERE id >= 1");
  ASSERT_NE(result, nullptr);
  TOstrakDataFile& data = result->Table()->DataFile();
  ASSERT_GT(data.StoredUnitCount(), 4u * static_cast<uint32_t>(data.GetMaxBuffers()));
  const int64_t reads = data.Reads;
  EXPECT_EQ(ResultLines(*result), before);
  // Runs of the copying read (up to 64 KB), not of the room the cache has
  // beside the units it holds (56 reads here).
  EXPECT_LE(data.Reads - reads, 16);
  // The first row again: the run read last now holds the file's first
  // record, where the next execution's first row will lie.
  std::vector<uint8_t> record(result->GetRecordSize(), 0);
  result->SetToBegin();
  ASSERT_EQ(result->GetNextRecord(record.data()), 0);

  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakStatementManager remove(other.Db.get());
    remove.Prepare("DELETE FROM big WHERE id <= 10", 1, 1);
    ExecutePrepared(remove);
    TOstrakStatementManager update(other.Db.get());
    update.Prepare("UPDATE big SET s = 'changed' WHERE id <= 900", 1, 1);
    ExecutePrepared(update);
    self.Report("changed " + std::to_string(remove.RowsAffected) + " " + std::to_string(update.RowsAffected));
  });
  EXPECT_EQ(writer.ReadLine(), "changed 10 890");
  EXPECT_EQ(writer.Wait(), 0);

  const std::vector<std::string> after = reference("WHERE id >= 1");
  ASSERT_EQ(after.size(), static_cast<size_t>(kRows - 10));
  EXPECT_EQ(after.front(), "11\tchanged");
  TOstrakCursor* again = ExecutePrepared(*statement);
  ASSERT_EQ(again, result);
  EXPECT_EQ(ResultLines(*again), after);
}

// A result's keys wait until its rows of a unit are in (one index: they go
// in as runs). An execution that fails part way, with keys waiting, leaves
// nothing for the next: another process changes the source meanwhile, and
// the same prepared statement then holds exactly the new rows.
TEST_F(SqlResultTables, AFailedExecutionLeavesNoKeysToTheNext) {
  if (RemoteRerunAsked()) GTEST_SKIP() << kClientQueryManager;
  constexpr int64_t kRows = 3000;
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t n = 1; n <= kRows; ++n) rows.push_back({n, std::to_string(n % 1000)});
  Fill("nums", {{"id", kTypeInteger}, {"v", kTypeString, 12}}, rows, {}, IndexShape{"", {1}, {}, true});
  auto statement = NewStatement();
  // Armed, the progress handler fails the statement half way through its
  // rows: past the first unit of 1024, with the keys of some 470 waiting.
  bool armed = false;
  ProgressLog progress;
  progress.StopWhen = [&](const std::vector<uint16_t>& reported) {
    if (armed && reported.back() >= 50) throw std::runtime_error("the caller gave up");
    return false;
  };
  statement->QueryProgressHandler = progress.Handler();
  TOstrakCursor* result = Run(*statement, "SELECT id, v FROM nums WHERE id >= 1");
  ASSERT_NE(result, nullptr);
  ASSERT_EQ(ResultLines(*result).size(), static_cast<size_t>(kRows));
  armed = true;
  EXPECT_THROW(ExecutePrepared(*statement), std::runtime_error);
  armed = false;

  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakStatementManager edit(other.Db.get());
    edit.Prepare("DELETE FROM nums WHERE id = 1500", 1, 1);
    ExecutePrepared(edit);
    self.Report("changed " + std::to_string(edit.RowsAffected));
  });
  EXPECT_EQ(writer.ReadLine(), "changed 1");
  EXPECT_EQ(writer.Wait(), 0);

  TOstrakCursor* again = ExecutePrepared(*statement);
  ASSERT_EQ(again, result);
  const std::vector<std::string> lines = ResultLines(*again);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kRows - 1));
  EXPECT_EQ(lines.front(), "1\t1");
  EXPECT_EQ(lines[1498], "1499\t499");
  EXPECT_EQ(lines[1499], "1501\t501");
  EXPECT_EQ(lines.back(), "3000\t0");
  EXPECT_EQ(again->GetRecordCount(), static_cast<uint32_t>(kRows - 1));
}

}  // namespace
}  // namespace ostrak::testing
