// A SELECT that reads only integer fields of an index key, with its whole
// WHERE answered by that index, reads its rows out of the index keys: the
// same rows in the same order as the filtered read of the records, and,
// while another process commits between two of its rows, the table as it
// is when each row is read. A SELECT without WHERE under TOP whose ORDER BY
// is an index's order reads the first rows of that index from its keys the
// same way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

// A case's statement with its one "%s" replaced.
std::string Filled(const std::string& text, const char* with) {
  std::string filled = text;
  filled.replace(filled.find("%s"), 2, with);
  return filled;
}

constexpr const char* kKeyRead = "read from the keys of an index";

class SqlKeyOnlyRead : public SqlRunTest {
 protected:
  void TearDown() override { TOstrakCursor::ScanStepHook = nullptr; }

  static constexpr int64_t kRows = 4000;

 public:
  std::string Folder() { return folder.Path(); }
  TOstrakDatabaseManager& Db() { return *db.Db; }
  std::string OrderedRows(const std::string& sql, std::string* plan = nullptr) { return Ordered(sql, plan); }

 protected:

  // `laps` has the index `byday` on day (descending), t, big, s, w and id;
  // `plain` holds the same rows without it. Every tenth day is null, every
  // 13th t, and days and the wider integers run negative too.
  void FillBoth() {
    const std::vector<FieldShape> fields = {{"id", kTypeInteger},  {"day", kTypeInteger}, {"t", kTypeInteger},
                                            {"big", kTypeLargeInt}, {"s", kTypeSmallInt}, {"w", kTypeWord},
                                            {"x", kTypeInteger}};
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= kRows; ++id) {
      const int64_t day = id / 100 - 5;
      rows.push_back({id, id % 1000 == 7 ? FieldValue{} : FieldValue{day},
                      id % 13 == 0 ? FieldValue{} : FieldValue{id % 37 - 18}, (id - 2000) * 3000000000LL,
                      id % 200 - 100, id % 500, id * 7});
    }
    const IndexShape primary{"", {1}, {}, true};
    Fill("laps", fields, rows, {IndexShape{"byday", {2, 3, 4, 5, 6, 1}, {1}}}, primary);
    Fill("plain", fields, rows, {}, primary);
  }
};

// Each query on `laps` against the same query on `plain`, order included;
// the plan says which read from keys.
TEST_F(SqlKeyOnlyRead, GivesTheRowsOfTheFilteredRecordsInTheirOrder) {
  FillBoth();
  struct Case {
    const char* Select;  // "%s" for the table
    bool FromKeys;
  };
  const Case cases[] = {
      {"SELECT t FROM %s WHERE day >= 5 AND day < 9", true},
      {"SELECT DISTINCT t FROM %s WHERE day >= 5 AND day < 9", true},
      {"SELECT id, day, t, big, s, w FROM %s WHERE day BETWEEN -3 AND 2", true},
      {"SELECT w, s, big FROM %s WHERE day = 7", true},
      {"SELECT id FROM %s WHERE day IN (3, 30, 3, -5)", true},
      {"SELECT id, day FROM %s WHERE day > 30", true},
      {"SELECT id, day FROM %s WHERE day <= -4", true},
      {"SELECT id FROM %s WHERE day > 9 AND day < 9", true},
      {"SELECT DISTINCT s FROM %s WHERE day < 0 AND day > -4", true},
      // Not key fields alone, or not one index's condition: records read.
      {"SELECT t, x FROM %s WHERE day = 7", false},
      {"SELECT t FROM %s WHERE day = 7 AND t > 0", false},
      {"SELECT t FROM %s WHERE day = 7 ORDER BY t", false},
      {"SELECT COUNT(*) FROM %s WHERE day = 7", false},
      {"SELECT t + 1 FROM %s WHERE day = 7", false},
  };
  for (const Case& c : cases) {
    const auto sql = [&](const char* table) { return Filled(c.Select, table); };
    SCOPED_TRACE(sql("laps"));
    std::string plan;
    const std::string fromKeys = Ordered(sql("laps"), &plan);
    EXPECT_EQ(plan.find(kKeyRead) != std::string::npos, c.FromKeys) << plan;
    EXPECT_EQ(fromKeys, Ordered(sql("plain")));
  }
}

// Progress counts the rows read from keys as it counts the records read:
// the same reports as the read of the records.
TEST_F(SqlKeyOnlyRead, ReportsTheProgressOfTheRecordsRead) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the server's session sets the step of a remote statement";
  FillBoth();
  ProgressLog log;
  TOstrakStatementManager watched(db.Db.get());
  watched.QueryProgressHandler = log.Handler();
  TOstrakSessionManager& session = *watched.GetSession();
  const uint16_t steps = session.ProgressSteps;
  session.SetProgressSteps(10);
  std::vector<std::vector<uint16_t>> reports;
  for (const char* sql : {"SELECT t FROM laps WHERE day >= 2 AND day < 20",
                          "SELECT t FROM laps WHERE day >= 2 AND day < 20 AND x > 0"}) {
    log.Reported.clear();
    watched.Prepare(sql, 1, 1);
    ExecutePrepared(watched, nullptr, true);
    reports.push_back(log.Reported);
  }
  session.SetProgressSteps(steps);
  EXPECT_EQ(reports[0], reports[1]);
  EXPECT_GT(reports[0].size(), 5u);
}

// Another process commits at yields of the read, one statement each, all
// on rows the read reaches only later: a row's transponder changed, rows
// deleted, rows moved out of the range and into it, a row inserted. The
// rows read are those of the table after the commits, each once, in
// record-number order. With the keys taken as they were walked at the
// start (no check for the change), the read gives the deleted and moved
// rows and the old transponders, and misses the moved and inserted ones.
void ReadBesideCommits(SqlKeyOnlyRead& test, const std::string& select, const std::vector<std::string>& committed) {
  const std::vector<std::string> changes = {
      "UPDATE laps SET t = 1000 WHERE id BETWEEN 2900 AND 2904",
      "DELETE FROM laps WHERE id BETWEEN 2905 AND 2909",
      "UPDATE laps SET day = 99 WHERE id BETWEEN 2910 AND 2914",
      "UPDATE laps SET day = 6 WHERE id BETWEEN 3500 AND 3504",
      "INSERT INTO laps (id, day, t, big, s, w, x) VALUES (5000, 7, 2000, 1, 2, 3, 4)",
  };
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, test.Folder());
    for (const std::string& sql : changes) {
      self.AwaitSignal();
      TOstrakStatementManager change(other.Db.get());
      change.Prepare(sql, 1, 1);
      ExecutePrepared(change);
      self.Report("changed " + std::to_string(change.RowsAffected));
    }
  });
  // The read pauses at its 100th, 200th, ... row, holding the table: the
  // next statement starts and waits, and gets in at the next yield.
  const WriterInAtNextYield patient;
  int steps = 0;
  size_t started = 0;
  bool allBegun = true;
  TOstrakCursor::ScanStepHook = [&] {
    if (++steps % 100 != 0 || started == changes.size()) return;
    ++started;
    writer.Signal("go");
    TOstrakTableLockManager& entry = *test.Db().LockManager->GetTableLockManager("laps");
    TOstrakLockClock& clock = DefaultLockClock();
    const uint32_t start = clock.GetTickCount();
    bool begun = false;
    while (!(begun = entry.Owner->HeldElsewhere(entry.TransactionByte(), 1)) && clock.GetTickCount() - start < 60000)
      clock.Sleep(1);
    allBegun = allBegun && begun;
  };
  std::string plan;
  const std::string read = test.OrderedRows(select, &plan);
  TOstrakCursor::ScanStepHook = nullptr;
  EXPECT_NE(plan.find(kKeyRead), std::string::npos) << plan;
  EXPECT_EQ(started, changes.size());
  EXPECT_TRUE(allBegun);
  for (size_t i = 0; i < changes.size(); ++i) EXPECT_EQ(writer.ReadLine().substr(0, 8), "changed ");
  EXPECT_EQ(writer.Wait(), 0);
  // The same rows from the records (a condition on a field outside the
  // key), now that every commit is in.
  const std::string records = select + " AND x > 0";
  test.OrderedRows(records, &plan);
  EXPECT_EQ(plan.find(kKeyRead), std::string::npos) << plan;
  EXPECT_EQ(read, test.OrderedRows(records));
  // The commits reached rows the read had not come to yet.
  const std::string rows = "|" + read + "|";
  for (const std::string& row : committed) EXPECT_NE(rows.find("|" + row + "|"), std::string::npos) << row;
}

TEST_F(SqlKeyOnlyRead, RowsReadAfterAnotherProcessCommitsAreTheTableAsItIsThen) {
  FillBoth();
  ReadBesideCommits(*this, "SELECT id, day, t FROM laps WHERE day >= 0 AND day < 25",
                    {"2900\t24\t1000", "3500\t6\t4", "5000\t7\t2000"});
}

TEST_F(SqlKeyOnlyRead, DistinctRowsAfterAnotherProcessCommitsAreTheTableAsItIsThen) {
  FillBoth();
  ReadBesideCommits(*this, "SELECT DISTINCT t FROM laps WHERE day >= 0 AND day < 25", {"1000", "2000"});
}


// `best`: the bench's ten-best shape and its neighbours. `bytm` on tm and
// id2 (many equal tm, nulls), `bys` on s descending (ties throughout),
// `byw` on w (unsigned), `byname` on a short text; `uniq` a unique index.
class SqlOrderedKeyRead : public SqlRunTest {
 protected:
  void TearDown() override { TOstrakCursor::ScanStepHook = nullptr; }

 public:
  std::string Folder() { return folder.Path(); }
  TOstrakDatabaseManager& Db() { return *db.Db; }
  TOstrakEngineManager& Engine() { return engine; }
  std::string OrderedRows(const std::string& sql, std::string* plan = nullptr) { return Ordered(sql, plan); }

  void FillBest() {
    const std::vector<FieldShape> fields = {{"id", kTypeInteger},  {"tm", kTypeTime},     {"kk", kTypeInteger},
                                            {"s", kTypeSmallInt},  {"w", kTypeWord},      {"big", kTypeLargeInt},
                                            {"nm", kTypeString, 3}, {"x", kTypeInteger}};
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= 3000; ++id) {
      rows.push_back({id, id % 17 == 0 ? FieldValue{} : FieldValue{38000 + (id * 7919) % 400},
                      id % 11 == 0 ? FieldValue{} : FieldValue{id % 9 - 4}, id % 200 - 100, id % 500,
                      (id - 1500) * 3000000000LL, std::string(id % 2 ? "abcdef" : "Zq"), id * 7});
    }
    const IndexShape primary{"", {1}, {}, true};
    Fill("best", fields, rows,
         {IndexShape{"bytm", {2, 3}, {}}, IndexShape{"bys", {4}, {1}}, IndexShape{"byw", {5, 6}, {}},
          IndexShape{"byname", {7}, {}}, IndexShape{"uniq", {6}, {}, true}},
         primary);
  }

  // The result's fields and every record's bytes, as the result table
  // holds them.
  std::string ResultImage(const std::string& sql, std::string* plan = nullptr) {
    TOstrakStatementManager s(db.Db.get());
    s.Prepare(sql, 1, 1);
    TOstrakCursor* result = ExecutePrepared(s, plan);
    if (result == nullptr) return "none";
    std::string image;
    for (const TOstrakFieldDesc& f : result->GetFieldDefs())
      image += std::to_string(f.DataType()) + "/" + std::to_string(f.PhysicalSize()) + " ";
    std::vector<uint8_t> record(result->GetRecordSize());
    result->SetToBegin();
    while (result->GetNextRecord(record.data()) == 0) {
      image += "|";
      for (const uint8_t b : record) image += std::to_string(b) + ",";
    }
    return image;
  }
};

// Each TOP query in index order against the same query made to read the
// records (a WHERE on a field outside the keys, true of every row): the
// same rows, order, types and result bytes; the plan says which read keys.
TEST_F(SqlOrderedKeyRead, GivesTheRowsOfTheRecordsInTheIndexOrder) {
  FillBest();
  // Values made null by an UPDATE: their records may keep other bytes than
  // a key's null gives.
  EXPECT_EQ(Exec("UPDATE best SET tm = NULL, kk = NULL, s = NULL, w = NULL WHERE id IN (5, 6, 700)"), 3u);
  struct Case {
    const char* Select;  // "%s" for the WHERE
    bool FromKeys;
  };
  const Case cases[] = {
      {"SELECT kk, tm FROM best%s ORDER BY tm, kk TOP 10", true},
      {"SELECT tm, kk FROM best%s ORDER BY tm, kk TOP 200", true},
      {"SELECT kk, tm FROM best%s ORDER BY tm, kk TOP 1", true},
      {"SELECT tm, kk FROM best%s ORDER BY tm, kk TOP 0", true},
      {"SELECT kk, tm FROM best%s ORDER BY tm, kk TOP 2999", true},
      {"SELECT kk, tm FROM best%s ORDER BY tm, kk TOP 5000", true},
      {"SELECT s FROM best%s ORDER BY s DESC TOP 45", true},
      {"SELECT big, w FROM best%s ORDER BY w, big TOP 33", true},
      {"SELECT w, big FROM best%s ORDER BY w, big TOP 700", true},
      // Fields outside the key, text, calculated, DISTINCT, no TOP, a
      // unique index: records read.
      {"SELECT kk, tm, x FROM best%s ORDER BY tm, kk TOP 10", false},
      {"SELECT nm FROM best%s ORDER BY nm TOP 10", false},
      {"SELECT kk, tm, tm + 1 AS t1 FROM best%s ORDER BY tm, kk TOP 10", false},
      {"SELECT DISTINCT tm, kk FROM best%s ORDER BY tm, kk TOP 10", false},
      {"SELECT tm, kk FROM best%s ORDER BY tm, kk", false},
      {"SELECT big FROM best%s ORDER BY big TOP 10", false},
  };
  for (const Case& c : cases) {
    const auto sql = [&](const char* where) { return Filled(c.Select, where); };
    SCOPED_TRACE(sql(""));
    std::string plan;
    const std::string fromKeys = ResultImage(sql(""), &plan);
    EXPECT_EQ(FlatPlan(plan).find(kKeyRead) != std::string::npos, c.FromKeys) << plan;
    const std::string records = ResultImage(sql(" WHERE x > 0"), &plan);
    EXPECT_EQ(FlatPlan(plan).find(kKeyRead), std::string::npos) << plan;
    EXPECT_EQ(fromKeys, records);
    EXPECT_EQ(Ordered(sql("")), Ordered(sql(" WHERE x > 0")));
  }
}

// One statement prepared once: another session of this process and then
// another process commit between its executions, and another process
// commits between steps of one read, each change on rows the read has not
// come to yet. Every execution gives the rows of the table as it is then,
// as the records read after all commits give them. With the keys taken as
// first walked (no check for the change), the read would give the deleted
// row and the old order and miss the inserted one.
TEST_F(SqlOrderedKeyRead, RowsAfterOtherWritersCommitAreTheTableAsItIsThen) {
  FillBest();
  const std::string select = "SELECT kk, tm FROM best ORDER BY tm, kk TOP 350";
  const std::string records = "SELECT kk, tm FROM best WHERE x > 0 ORDER BY tm, kk TOP 350";
  TOstrakStatementManager prepared(db.Db.get());
  prepared.Prepare(select, 1, 1);
  const auto run = [&](std::string* plan = nullptr) {
    TOstrakCursor* result = ExecutePrepared(prepared, plan);
    return result == nullptr ? std::string() : JoinLines(ResultLines(*result), false);
  };
  std::string plan;
  const std::string first = run(&plan);
  EXPECT_NE(FlatPlan(plan).find(kKeyRead), std::string::npos) << plan;
  EXPECT_EQ(first, Ordered(records));
  // The 176 null times come first: the rows from tm 38000 on are the
  // read's later ones.
  {
    TestDatabase other(engine, Folder());
    TOstrakStatementManager change(other.Db.get());
    change.Prepare("INSERT INTO best (id, tm, kk, x) VALUES (9001, '00:00:37', 3, 1)", 1, 1);
    ExecutePrepared(change);
  }
  const std::string second = run();
  EXPECT_NE(second, first);
  EXPECT_NE(("|" + second + "|").find("|3\t00:00:37"), std::string::npos) << second;
  EXPECT_EQ(second, Ordered(records));
  // Another process: one commit between two executions, then three at
  // yields of the third execution's read, at its 100th, 200th and 300th
  // rows (the scan's yields), each on rows past the 330th.
  const std::vector<std::string> changes = {
      "DELETE FROM best WHERE id = 9001",
      "UPDATE best SET kk = -9 WHERE tm = '00:00:38.022'",
      "DELETE FROM best WHERE tm = '00:00:38.023'",
      "INSERT INTO best (id, tm, kk, x) VALUES (9002, '00:00:38.024', -7, 1)",
  };
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, Folder());
    for (const std::string& sql : changes) {
      self.AwaitSignal();
      TOstrakStatementManager change(other.Db.get());
      change.Prepare(sql, 1, 1);
      ExecutePrepared(change);
      self.Report("changed " + std::to_string(change.RowsAffected));
    }
  });
  writer.Signal("go");
  EXPECT_EQ(writer.ReadLine(), "changed 1");
  const std::string third = run();
  EXPECT_EQ(third, first);
  const WriterInAtNextYield patient;
  int steps = 0;
  size_t started = 1;
  bool allBegun = true;
  TOstrakCursor::ScanStepHook = [&] {
    if (++steps % 100 != 0 || started == changes.size()) return;
    ++started;
    writer.Signal("go");
    TOstrakTableLockManager& entry = *Db().LockManager->GetTableLockManager("best");
    TOstrakLockClock& clock = DefaultLockClock();
    const uint32_t start = clock.GetTickCount();
    bool begun = false;
    while (!(begun = entry.Owner->HeldElsewhere(entry.TransactionByte(), 1)) && clock.GetTickCount() - start < 60000)
      clock.Sleep(1);
    allBegun = allBegun && begun;
  };
  const std::string fourth = run();
  TOstrakCursor::ScanStepHook = nullptr;
  EXPECT_EQ(started, changes.size());
  EXPECT_TRUE(allBegun);
  for (size_t i = 1; i < changes.size(); ++i) EXPECT_EQ(writer.ReadLine().substr(0, 8), "changed ");
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(fourth, Ordered(records));
  const std::string rows = "|" + fourth + "|";
  EXPECT_NE(rows.find("|-9\t00:00:38"), std::string::npos) << fourth;
  EXPECT_NE(rows.find("|-7\t00:00:38"), std::string::npos) << fourth;
  EXPECT_EQ(rows.find("38.023"), std::string::npos) << fourth;
  EXPECT_NE(rows.find("38.024"), std::string::npos) << fourth;
}

}  // namespace
}  // namespace ostrak::testing
