// The source table a statement closed stays idle in its database for the
// next statement: its files stay open but nothing of the table is held, so
// other connections and processes may change, replace or open it
// exclusively meanwhile, and the next statement sees whatever they did as a
// fresh open would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

// What another writer does (in this process or another), and the rows the
// next statement must then give.
struct OtherWriterCase {
  const char* What;
  bool InProcess;
  std::vector<std::string> Statements;
  const char* Expected;
};

class SqlIdleSource : public SqlRunTest {
 protected:
  void SetUp() override {
    MakeLaps();
    // Opened through the session, as the program and its statements open
    // their folder: one manager, which outlives each statement.
    mine = db.Session->OpenDataDirectory(folder.Path(), folder.Path(), false, false, false);
  }
  void TearDown() override { db.Session->CloseDataDirectory(mine, false); }
  void MakeLaps() {
    Fill("laps", {{"id", kTypeInteger}, {"v", kTypeInteger}}, {{int64_t{1}, int64_t{10}}, {int64_t{2}, int64_t{20}}},
         {}, IndexShape{"", {1}, {}, true});
  }

  // A query's result lines through a new statement each time (as a program
  // that prepares each query anew); none when it gives no result.
  std::vector<std::string> Lines(const std::string& sql) {
    TOstrakStatementManager s(mine);
    s.Prepare(sql, 1, 1);
    TOstrakCursor* result = ExecutePrepared(s);
    return result != nullptr ? ResultLines(*result) : std::vector<std::string>{};
  }
  std::string Text(const std::string& sql) { return JoinLines(Lines(sql), false); }

  // The rows as one text.
  std::string Laps() { return Text("SELECT * FROM laps ORDER BY v DESC"); }
  TOstrakDatabaseManager* mine = nullptr;

  // The laps joined with their drivers' numbers, through a new statement.
  std::string Joined() {
    return Text("SELECT l.id, l.v, d.w FROM laps l INNER JOIN drivers d ON l.id = d.id ORDER BY l.v DESC");
  }

  // Whether this process still has the lap table's data file open: the
  // idle table keeps it.
  bool DataFileKept(const std::string& table = "laps") const {
    const std::string data = folder.Path() + "/" + table + ".dat";
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const auto target = std::filesystem::read_symlink(fd.path(), error);
      if (!error && std::filesystem::equivalent(target, data, error) && !error) return true;
    }
    return false;
  }

  // Runs statements on the folder through a session of its own: in this
  // process, or in a child process.
  void OtherConnection(const std::vector<std::string>& statements) {
    TestDatabase other(engine, folder.Path());
    for (const std::string& sql : statements) {
      TOstrakStatementManager s(other.Db.get());
      s.Prepare(sql, 1, 1);
      ExecutePrepared(s);
    }
  }
  void OtherProcess(const std::vector<std::string>& statements) {
    Child child([&](Child& self) {
      StartedEngine mine;
      TestDatabase other(mine.Engine, folder.Path());
      for (const std::string& sql : statements) {
        TOstrakStatementManager s(other.Db.get());
        s.Prepare(sql, 1, 1);
        ExecutePrepared(s);
      }
      self.Report("done");
    });
    EXPECT_EQ(child.ReadLine(), "done");
    EXPECT_EQ(child.Wait(), 0);
  }
  void OtherWriter(bool inProcess, const std::vector<std::string>& statements) {
    if (inProcess) {
      OtherConnection(statements);
    } else {
      OtherProcess(statements);
    }
  }
};

TEST_F(SqlIdleSource, TheNextStatementSeesWhatOthersDidToTheIdleTable) {
  const OtherWriterCase cases[] = {
      {"rows changed and added by another connection", true,
       {"UPDATE laps SET v = 5 WHERE id = 2", "INSERT INTO laps (id, v) VALUES (3, 30)"}, "3\t30|1\t10|2\t5"},
      {"rows changed and added by another process", false,
       {"UPDATE laps SET v = 5 WHERE id = 2", "INSERT INTO laps (id, v) VALUES (3, 30)"}, "3\t30|1\t10|2\t5"},
      // Emptied and filled again: the change counter starts over, to the
      // same value as before.
      {"emptied and filled again by another process", false,
       {"EMPTY TABLE laps", "INSERT INTO laps (id, v) VALUES (7, 70)", "INSERT INTO laps (id, v) VALUES (8, 80)"},
       "8\t80|7\t70"},
      {"dropped and made again by another connection", true,
       {"DROP TABLE laps", "CREATE TABLE laps (id INTEGER, v INTEGER, w INTEGER)",
        "INSERT INTO laps (id, v, w) VALUES (4, 40, 1)"},
       "4\t40\t1"},
      {"restructured by another process", false, {"ALTER TABLE laps ADD w INTEGER", "UPDATE laps SET w = id"},
       "2\t20\t2|1\t10\t1"},
      {"given another index by another connection", true,
       {"CREATE INDEX byv ON laps (v)", "INSERT INTO laps (id, v) VALUES (9, 15)"}, "2\t20|9\t15|1\t10"},
  };
  for (const OtherWriterCase& c : cases) {
    SCOPED_TRACE(c.What);
    OtherConnection({"DROP TABLE IF EXISTS laps"});
    MakeLaps();
    ASSERT_EQ(Laps(), "2\t20|1\t10");
    ASSERT_TRUE(DataFileKept());
    OtherWriter(c.InProcess, c.Statements);
    EXPECT_EQ(Laps(), c.Expected);
  }
}

// Both sources of a join stay idle, and the statements after it, on either
// table, see what others did to each.
TEST_F(SqlIdleSource, EverySourceOfAJoinStaysIdleAndSeesOthersChanges) {
  Fill("drivers", {{"id", kTypeInteger}, {"w", kTypeInteger}}, {{int64_t{1}, int64_t{100}}, {int64_t{2}, int64_t{200}}},
       {}, IndexShape{"", {1}, {}, true});
  ASSERT_EQ(Joined(), "2\t20\t200|1\t10\t100");
  ASSERT_TRUE(DataFileKept("laps"));
  ASSERT_TRUE(DataFileKept("drivers"));

  OtherProcess({"UPDATE laps SET v = 5 WHERE id = 2", "UPDATE drivers SET w = 101 WHERE id = 1"});
  EXPECT_EQ(Laps(), "1\t10|2\t5");
  EXPECT_EQ(Joined(), "1\t10\t101|2\t5\t200");

  OtherConnection({"INSERT INTO drivers (id, w) VALUES (3, 300)", "INSERT INTO laps (id, v) VALUES (3, 30)"});
  EXPECT_EQ(Joined(), "3\t30\t300|1\t10\t101|2\t5\t200");

  // Dropped by another connection: the idle table lets its files go.
  ASSERT_TRUE(DataFileKept("drivers"));
  OtherConnection({"DROP TABLE drivers"});
  EXPECT_FALSE(DataFileKept("drivers"));
  EXPECT_EQ(EngineErrorOf([&] { Joined(); }), OSTRAK_OSENOENT);
  EXPECT_EQ(Laps(), "3\t30|1\t10|2\t5");
}

// The first rows of an index walk over a table larger than the data cache
// stay cached in the idle table for the next statement, which reads them
// from there while the table's change counter says nobody wrote it. Every
// change made between the two statements shows in the second.
TEST_F(SqlIdleSource, TheBestRowsCachedByOneStatementShowWhatOthersWroteSince) {
  constexpr int64_t kRows = 600;  // of about 220 bytes: four times the data cache
  auto makeBest = [&] {
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, 10 * (kRows + 1 - id), int64_t{0}, std::string(150, 'p')});
    Fill("best", {{"id", kTypeInteger}, {"t", kTypeInteger}, {"n", kTypeInteger}, {"pad", kTypeString, 200}}, rows,
         {IndexShape{"byt", {2}, {}}});
  };
  auto best = [&] { return Text("SELECT id, t, n FROM best ORDER BY t TOP 3"); };
  const OtherWriterCase cases[] = {
      {"a cached row changed by another process", false, {"UPDATE best SET n = 7 WHERE id = 599"},
       "600\t10\t0|599\t20\t7|598\t30\t0"},
      {"a cached row changed by another connection", true, {"UPDATE best SET n = 7 WHERE id = 599"},
       "600\t10\t0|599\t20\t7|598\t30\t0"},
      {"a row moved among the best by another process", false, {"UPDATE best SET t = 15 WHERE id = 1"},
       "600\t10\t0|1\t15\t0|599\t20\t0"},
      {"the best row deleted by another process", false, {"DELETE FROM best WHERE id = 600"},
       "599\t20\t0|598\t30\t0|597\t40\t0"},
      {"dropped and made again by another process", false,
       {"DROP TABLE best", "CREATE TABLE best (id INTEGER, t INTEGER, n INTEGER, pad CHAR(200))",
        "CREATE INDEX byt ON best (t)", "INSERT INTO best (id, t, n) VALUES (1, 10, 1)",
        "INSERT INTO best (id, t, n) VALUES (2, 20, 2)", "INSERT INTO best (id, t, n) VALUES (3, 30, 3)"},
       "1\t10\t1|2\t20\t2|3\t30\t3"},
      {"restructured by another process", false,
       {"ALTER TABLE best ADD w INTEGER", "UPDATE best SET n = 5 WHERE id = 600"},
       "600\t10\t5|599\t20\t0|598\t30\t0"},
      {"given another index by another process", false,
       {"CREATE INDEX byn ON best (n)", "UPDATE best SET n = 9 WHERE id = 598"},
       "600\t10\t0|599\t20\t0|598\t30\t9"},
  };
  for (const OtherWriterCase& c : cases) {
    SCOPED_TRACE(c.What);
    OtherConnection({"DROP TABLE IF EXISTS best"});
    makeBest();
    // Twice: the second statement reads the rows the first left cached.
    ASSERT_EQ(best(), "600\t10\t0|599\t20\t0|598\t30\t0");
    ASSERT_EQ(best(), "600\t10\t0|599\t20\t0|598\t30\t0");
    ASSERT_TRUE(DataFileKept("best"));
    OtherWriter(c.InProcess, c.Statements);
    EXPECT_EQ(best(), c.Expected);
  }
}

// A small result's header and definitions never reach its file: they stay
// in memory while the file (a spare of the session's folder, taken again by
// each statement) holds nothing else, and go with the file when it becomes
// a spare again. Another process adds rows between two statements, so the
// next result outgrows its data cache and its rows go to the file behind
// what was held; then it drops the table and makes it again with another
// column, so the next small result holds other definitions. Every row
// reads back as the source has it.
TEST_F(SqlIdleSource, AResultOutgrowingItsCacheAfterAnotherProcessWroteReadsBackWhole) {
  Fill("best", {{"id", kTypeInteger}, {"t", kTypeInteger}, {"pad", kTypeString, 200}},
       {{int64_t{1}, int64_t{30}, std::string(150, 'p')},
        {int64_t{2}, int64_t{20}, std::string(150, 'q')},
        {int64_t{3}, int64_t{10}, std::string(150, 'r')}},
       {IndexShape{"byt", {2}, {}}});
  // Each row's id, its time and its pad's length, in time order.
  auto best = [&](const char* sql) {
    std::string rows;
    for (const std::string& line : Lines(sql)) {
      const size_t first = line.find('\t'), second = line.find('\t', first + 1);
      rows += line.substr(0, second) + "\t" + std::to_string(line.size() - second - 1) + "|";
    }
    return rows;
  };
  const char* const query = "SELECT id, t, pad FROM best ORDER BY t";
  // Twice: the second statement's result takes the first one's spare files.
  ASSERT_EQ(best(query), "3\t10\t150|2\t20\t150|1\t30\t150|");
  ASSERT_EQ(best(query), "3\t10\t150|2\t20\t150|1\t30\t150|");

  // 3 * 2^8 rows of about 230 bytes: several times the data cache.
  OtherProcess(std::vector<std::string>(8, "INSERT INTO best (id, t, pad) SELECT id + 1000, t + 1, pad FROM best"));
  std::map<std::pair<int64_t, int64_t>, int> rows;  // (t, id), as the index orders them
  {
    std::vector<std::pair<int64_t, int64_t>> made = {{10, 3}, {20, 2}, {30, 1}};
    for (int round = 0; round < 8; ++round) {
      const size_t n = made.size();
      for (size_t i = 0; i < n; ++i) made.emplace_back(made[i].first + 1, made[i].second + 1000);
    }
    for (const auto& r : made) ++rows[r];
  }
  std::string expected;
  for (const auto& [key, count] : rows)
    for (int i = 0; i < count; ++i) expected += std::to_string(key.second) + "\t" + std::to_string(key.first) + "\t150|";
  const std::string all = best("SELECT id, t, pad FROM best ORDER BY t, id");
  EXPECT_EQ(std::count(all.begin(), all.end(), '|'), 768);
  EXPECT_EQ(all, expected);
  ASSERT_EQ(best("SELECT id, t, pad FROM best ORDER BY t, id TOP 2"), "3\t10\t150|1003\t11\t150|");

  OtherProcess({"DROP TABLE best", "CREATE TABLE best (id INTEGER, w CHAR(40), t INTEGER, pad CHAR(100))",
                "INSERT INTO best (id, w, t, pad) VALUES (7, 'seven', 5, 'x')",
                "INSERT INTO best (id, w, t, pad) VALUES (8, 'eight', 4, 'yy')"});
  EXPECT_EQ(best("SELECT id, t, w FROM best ORDER BY t"), "8\t4\t5|7\t5\t5|");
  EXPECT_EQ(best(query), "8\t4\t2|7\t5\t1|");
}

// A cursor's field definitions, as it completes them from the table's, are
// kept with the table for the next cursor of the same kind only while the
// table holds the same definitions. A column renamed in place, by another
// process while the table is idle or by this connection, shows in the next
// cursor and statement.
TEST_F(SqlIdleSource, KeptFieldDefinitionsFollowAColumnRenamedInPlace) {
  // The second field's name and origin, as a statement's source cursor or a
  // plain cursor sees them.
  auto secondField = [&](bool sqlSource) {
    auto c = OpenCursor(*mine, "laps", false, sqlSource);
    const TOstrakFieldDesc& def = c->GetFieldDefs().at(1);
    std::string seen = def.Name() + " " + def.Origin();
    c->Close();
    return seen;
  };
  auto byName = [&](const std::string& name) {
    return Text("SELECT id, " + name + " FROM laps ORDER BY " + name + " DESC");
  };
  for (const bool sqlSource : {true, false}) {
    SCOPED_TRACE(sqlSource ? "statement's source" : "plain cursor");
    OtherConnection({"DROP TABLE IF EXISTS laps"});
    MakeLaps();
    ASSERT_EQ(secondField(sqlSource), "v laps.v");
    ASSERT_EQ(secondField(sqlSource), "v laps.v");
    ASSERT_EQ(byName("v"), "2\t20|1\t10");

    OtherProcess({"ALTER TABLE laps REDEFINE v speed INTEGER"});
    EXPECT_EQ(secondField(sqlSource), "speed laps.speed");
    EXPECT_EQ(byName("speed"), "2\t20|1\t10");

    {
      TOstrakStatementManager s(mine);
      s.Prepare("ALTER TABLE laps REDEFINE speed v INTEGER", 1, 1);
      ExecutePrepared(s);
    }
    EXPECT_EQ(secondField(sqlSource), "v laps.v");
    EXPECT_EQ(byName("v"), "2\t20|1\t10");
  }
}

TEST_F(SqlIdleSource, TheIdleTableHoldsNothingThatKeepsAnExclusiveOpenerOut) {
  ASSERT_EQ(Laps(), "2\t20|1\t10");
  ASSERT_TRUE(DataFileKept());

  // Another process opens it exclusively and appends a row.
  Child child([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto c = NamedCursor(*other.Db, "laps");
    c->Exclusive = true;
    c->Open();
    std::vector<uint8_t> record(c->GetRecordSize(), 0);
    c->ClearRecordBuffer(record.data());
    const int32_t id = 5, v = 50;
    c->SetFieldValue(1, record.data(), &id, false, 0);
    c->SetFieldValue(2, record.data(), &v, false, 0);
    c->AppendRecord(record.data(), false, true, false, false, false);
    self.Report("open");
    self.AwaitSignal();
    c->Close();
    self.Report("closed");
  });
  ASSERT_EQ(child.ReadLine(), "open");
  // While it holds the table, a statement is refused as it always was.
  EXPECT_EQ(EngineErrorOf([&] { Laps(); }), OSTRAK_OSEACCES);
  child.Signal("go");
  EXPECT_EQ(child.ReadLine(), "closed");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(Laps(), "5\t50|2\t20|1\t10");

  // Another connection of this process opens it exclusively: the idle table
  // lets it go.
  ASSERT_TRUE(DataFileKept());
  {
    TestDatabase other(engine, folder.Path());
    auto c = NamedCursor(*other.Db, "laps");
    c->Exclusive = true;
    ASSERT_EQ(EngineErrorOf([&] { c->Open(); }), 0);
    EXPECT_EQ(c->GetRecordCount(), 3u);
    EXPECT_EQ(EngineErrorOf([&] { Laps(); }), OSTRAK_OSEACCES);
    c->Close();
  }
  EXPECT_EQ(Laps(), "5\t50|2\t20|1\t10");

  // And deletes it.
  ASSERT_TRUE(DataFileKept());
  {
    TestDatabase other(engine, folder.Path());
    EXPECT_EQ(EngineErrorOf([&] { other.Db->DeleteTable("laps"); }), 0);
  }
  EXPECT_FALSE(DataFileKept());
  EXPECT_EQ(EngineErrorOf([&] { Laps(); }), OSTRAK_OSENOENT);
}

// A statement's result table object, its buffers and its cursors' record
// and page buffers are kept for the next statement's result, which may have
// other columns, another record size and another index page size (a key of
// more than 256 bytes takes 8 KB pages). Results of each shape follow each
// other in both directions, and another process replaces the source with
// wider columns in between: every result reads back as the source has it.
TEST_F(SqlIdleSource, KeptResultObjectsServeResultsOfEveryShapeInTurn) {
  auto name = [](int id, char c) { return std::string(static_cast<size_t>(40 * id), c); };
  Fill("shapes", {{"id", kTypeInteger}, {"name", kTypeString, 300}},
       {{int64_t{1}, name(3, 'c')}, {int64_t{2}, name(1, 'a')}, {int64_t{3}, name(2, 'b')}});
  auto run = [&](const std::string& sql) {
    std::string rows;
    for (const std::string& line : Lines(sql)) {
      const size_t tab = line.find('\t');
      // The id, and a text's length and first letter.
      rows += tab == std::string::npos ? line : line.substr(0, tab) + ":" + std::to_string(line.size() - tab - 1) +
                                                    line.substr(std::min(line.size() - 1, tab + 1), 1);
      rows += "|";
    }
    return rows;
  };
  const std::string narrow = "SELECT id FROM shapes ORDER BY id DESC";
  const std::string wide = "SELECT id, name FROM shapes ORDER BY name";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(narrow), "3|2|1|");
    EXPECT_EQ(run(wide), "2:40a|3:80b|1:120c|");
    EXPECT_EQ(run(narrow), "3|2|1|");
  }

  OtherProcess({"DROP TABLE shapes", "CREATE TABLE shapes (id INTEGER, name CHAR(500), extra CHAR(200))",
                "INSERT INTO shapes (id, name, extra) VALUES (9, '" + std::string(450, 'z') + "', 'e')",
                "INSERT INTO shapes (id, name, extra) VALUES (8, '" + std::string(400, 'y') + "', 'f')"});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(run(wide), "8:400y|9:450z|");
    EXPECT_EQ(run(narrow), "9|8|");
    EXPECT_EQ(run("SELECT id, extra FROM shapes ORDER BY extra DESC"), "8:1f|9:1e|");
  }
}

// A statement's result, let go, stays open and empty in the session's
// folder, and the next statement whose result has the same definitions
// takes it instead of a new one. Between two statements of the same text
// another process or connection changes the source: the second result
// holds the rows and columns as the source has them now. Another session of
// this process and a second statement alive at the same time each keep
// their own result.
TEST_F(SqlIdleSource, AKeptResultServesOnlyAResultOfTheSameShape) {
  const char* const best = "SELECT id, nome FROM racers ORDER BY nome, id TOP 2";
  auto makeRacers = [&] {
    Fill("racers", {{"id", kTypeInteger}, {"nome", kTypeString, 5}},
         {{int64_t{1}, std::string("Bb")}, {int64_t{2}, std::string("Cc")}, {int64_t{3}, std::string("Dd")}},
         {IndexShape{"bynome", {2, 1}, {}}});
  };
  auto run = [&](TOstrakDatabaseManager* database) {
    TOstrakStatementManager s(database);
    s.Prepare(best, 1, 1);
    TOstrakCursor* result = ExecutePrepared(s);
    if (result == nullptr) return std::string("no result");
    return JoinLines(ResultLines(*result), false);
  };
  const OtherWriterCase cases[] = {
      {"a better row committed by another process", false, {"INSERT INTO racers (id, nome) VALUES (9, 'Aa')"},
       "9\tAa|1\tBb"},
      {"a row moved out of the best by another connection", true, {"UPDATE racers SET nome = 'Zz' WHERE id = 1"},
       "2\tCc|3\tDd"},
      {"the column widened by another process", false,
       {"ALTER TABLE racers REDEFINE nome VARCHAR(20)", "UPDATE racers SET nome = 'Bbbbbbbbbbbbbbbb' WHERE id = 1"},
       "1\tBbbbbbbbbbbbbbbb|2\tCc"},
      {"the index dropped by another process", false,
       {"DROP INDEX racers.bynome", "INSERT INTO racers (id, nome) VALUES (0, 'Cc')"}, "1\tBb|0\tCc"},
      {"emptied by another process", false, {"EMPTY TABLE racers"}, ""},
      {"replaced by another connection with a wider table", true,
       {"DROP TABLE racers", "CREATE TABLE racers (id INTEGER, nome VARCHAR(30), w INTEGER)",
        "INSERT INTO racers (id, nome, w) VALUES (5, 'Abcdefghijklmnopqrstuvwxyz', 1)",
        "INSERT INTO racers (id, nome, w) VALUES (6, 'Bcdefghijklmnopqrstuvwxyz', 2)"},
       "5\tAbcdefghijklmnopqrstuvwxyz|6\tBcdefghijklmnopqrstuvwxyz"},
  };
  for (const OtherWriterCase& c : cases) {
    SCOPED_TRACE(c.What);
    OtherConnection({"DROP TABLE IF EXISTS racers"});
    makeRacers();
    // The second statement takes the first one's result.
    ASSERT_EQ(run(mine), "1\tBb|2\tCc");
    ASSERT_EQ(run(mine), "1\tBb|2\tCc");
    OtherWriter(c.InProcess, c.Statements);
    EXPECT_EQ(run(mine), c.Expected);
    EXPECT_EQ(run(mine), c.Expected);
  }

  // Two statements alive at once, and another session of this process on
  // the same folder between them.
  OtherConnection({"DROP TABLE IF EXISTS racers"});
  makeRacers();
  ASSERT_EQ(run(mine), "1\tBb|2\tCc");
  TOstrakStatementManager a(mine), b(mine);
  a.Prepare(best, 1, 1);
  TOstrakCursor* ra = ExecutePrepared(a);
  {
    TestDatabase other(engine, folder.Path());
    EXPECT_EQ(run(other.Db.get()), "1\tBb|2\tCc");
    OtherProcess({"INSERT INTO racers (id, nome) VALUES (8, 'Ab')"});
    EXPECT_EQ(run(other.Db.get()), "8\tAb|1\tBb");
  }
  b.Prepare(best, 1, 1);
  TOstrakCursor* rb = ExecutePrepared(b);
  ASSERT_NE(ra, nullptr);
  ASSERT_NE(rb, nullptr);
  EXPECT_NE(ra, rb);
  EXPECT_NE(ra->GetTableName(), rb->GetTableName());
  EXPECT_EQ(JoinLines(ResultLines(*ra), false), "1\tBb|2\tCc");
  EXPECT_EQ(JoinLines(ResultLines(*rb), false), "8\tAb|1\tBb");
}

}  // namespace
}  // namespace ostrak::testing
