// A join target sought by key gives, for each driver row, the target's rows
// as they are when that row is joined: a driver row that repeats an earlier
// key (right after it or later) reuses the records found for it only while
// nothing changed the target. Changes made between two driver rows through
// another cursor or statement of this process, by the statement itself (an
// UPDATE joining its table to itself) and by another process are all seen
// by the next row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/sql/JoinCommitOrder.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

class SoughtJoinAfterChanges : public MidJoinCommits {
 protected:
  // Driver keys 1, 1, 2, 1: the second row repeats the first one's key,
  // the fourth an earlier one. The target's key is indexed, so it is sought.
  void FillDriver() {
    Fill("d", fields, {{int64_t{1}, int64_t{1}}, {int64_t{2}, int64_t{1}}, {int64_t{3}, int64_t{2}},
                       {int64_t{4}, int64_t{1}}});
  }
  void FillTarget() {
    Fill("t", fields, {{int64_t{10}, int64_t{1}}, {int64_t{11}, int64_t{2}}, {int64_t{12}, int64_t{3}}},
         {{"byK", {2}, {}, false}});
  }
  const std::vector<FieldShape> fields = {{"id", kTypeInteger}, {"k", kTypeInteger}};

  // Runs `edit` once, after the first driver row's target rows were read
  // and before the second driver row is joined.
  void EditAfterFirstDriverRow(const std::function<void()>& edit) {
    int steps = 0;
    // Steps of the statement's scans: the first driver row, its target row,
    // the end of its target rows.
    TOstrakCursor::ScanStepHook = [this, edit, steps]() mutable {
      if (++steps == 3) edit();
    };
  }

  void RunStatement(const std::string& sql) {
    TOstrakStatementManager statement(db.Db.get());
    statement.Prepare(sql, 1, 1);
    ExecutePrepared(statement);
  }
};

constexpr const char* kJoin = "SELECT d.id, t.id FROM d LEFT OUTER JOIN t ON t.k = d.k";

TEST_F(SoughtJoinAfterChanges, AnEditBetweenTwoDriverRowsIsSeenByTheNext) {
  FillDriver();
  struct Case {
    const char* Edit;
    std::function<void()> Run;
    const char* Expected;
  };
  const auto byStatement = [this](const char* sql) { return [this, sql] { RunStatement(sql); }; };
  const Case cases[] = {
      {"a row with the key appended through another cursor",
       [this] {
         // The database the statement opened its tables in.
         TOstrakDatabaseManager* database = Query().SourceTables.front()->Cursor->Database();
         std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(database, false));
         cursor->SetTableName("t");
         cursor->Open();
         TableFiller(*cursor).Append({int64_t{13}, int64_t{1}});
         cursor->Close();
       },
       "1\t10|2\t10|2\t13|3\t11|4\t10|4\t13"},
      {"the key's row deleted", byStatement("DELETE FROM t WHERE id = 10"), "1\t10|2\t\\N|3\t11|4\t\\N"},
      {"the key's row moved to another key", byStatement("UPDATE t SET k = 3 WHERE id = 10"),
       "1\t10|2\t\\N|3\t11|4\t\\N"},
      {"another row moved to the key", byStatement("UPDATE t SET k = 1 WHERE id = 12"),
       "1\t10|2\t10|2\t12|3\t11|4\t10|4\t12"},
      {"the table emptied", byStatement("DELETE FROM t"), "1\t10|2\t\\N|3\t\\N|4\t\\N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Edit);
    FillTarget();
    EditAfterFirstDriverRow(c.Run);
    EXPECT_EQ(Ordered(kJoin), c.Expected);
    TOstrakCursor::ScanStepHook = nullptr;
    Exec("DROP TABLE t");
  }
}

// Each driver row's UPDATE moves the target's key away from the rows after
// it: driver row i finds the rows from i on (3 + 2 + 1 written), not the
// three it found first.
TEST_F(SoughtJoinAfterChanges, AnUpdateJoiningItsTableToItselfSeesItsOwnChanges) {
  Fill("t", {{"id", kTypeInteger}, {"k", kTypeInteger}, {"m", kTypeInteger}},
       {{int64_t{1}, int64_t{1}, int64_t{5}}, {int64_t{2}, int64_t{1}, int64_t{6}},
        {int64_t{3}, int64_t{1}, int64_t{7}}},
       {{"byK", {2}, {}, false}});
  EXPECT_EQ(Exec("UPDATE t SET k = u.m FROM t INNER JOIN t u ON u.k = t.k"), 6u);
  EXPECT_EQ(Ordered("SELECT id, k FROM t"), "1\t7|2\t7|3\t7");
}

// Another process inserts a row of the key every driver row has while the
// join pauses; it commits at a yield of the target's read lock. Every driver
// row gives the target's rows as committed when it is joined: the rows
// before the commit without the new row, those after it with it.
TEST_F(SoughtJoinAfterChanges, AnotherProcesssCommitIsSeenByTheRowsAfterIt) {
  constexpr int64_t kRows = 3000;
  constexpr int kPauseStep = 150;
  FillTarget();
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, int64_t{1}});
  Fill("d", fields, rows);
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    self.AwaitSignal();
    TOstrakStatementManager insert(other.Db.get());
    insert.Prepare("INSERT INTO t (id, k) VALUES (13, 1)", 1, 1);
    ExecutePrepared(insert);
    self.Report("inserted " + std::to_string(insert.RowsAffected));
  });
  int steps = 0;
  const WriterInAtNextYield patient;
  bool writerBegun = false;
  TOstrakCursor::ScanStepHook = [&] {
    // Paused mid-join, holding the target: the writer starts and waits.
    if (++steps == kPauseStep) writerBegun = LetTheWriterBegin(writer, "t");
  };
  const std::vector<std::string> lines = Rows(kJoin);
  TOstrakCursor::ScanStepHook = nullptr;
  EXPECT_TRUE(writerBegun);
  EXPECT_EQ(writer.ReadLine(), "inserted 1");
  EXPECT_EQ(writer.Wait(), 0);
  // Per driver row: the old row once, then the new row from some row on.
  std::vector<int> old(kRows + 1, 0), added(kRows + 1, 0);
  for (const std::string& line : lines) {
    const size_t tab = line.find('\t');
    const int64_t id = std::stoll(line.substr(0, tab));
    ASSERT_TRUE(id >= 1 && id <= kRows) << line;
    const std::string target = line.substr(tab + 1);
    ASSERT_TRUE(target == "10" || target == "13") << line;
    ++(target == "10" ? old : added)[static_cast<size_t>(id)];
  }
  for (int64_t id = 1; id <= kRows; ++id) {
    ASSERT_EQ(old[static_cast<size_t>(id)], 1) << id;
    ASSERT_LE(added[static_cast<size_t>(id)], 1) << id;
    if (id > 1) {
      ASSERT_GE(added[static_cast<size_t>(id)], added[static_cast<size_t>(id - 1)]) << id;
    }
  }
  EXPECT_EQ(added[1], 0);
  EXPECT_EQ(added[kRows], 1);
}

// Driver keys cycle 1, 2, 3: every driver row seeks another key than the
// row before it, one kept from earlier rows. Another process's change of
// the target commits at a yield of the target's read lock (every second
// target read here), between two driver rows or between two target rows of
// one, as the pause before it falls. Every row given satisfies the join's
// condition, and each driver row gets its key's rows as before the commit
// or as after it: before up to some row, after from there on.
TEST_F(SoughtJoinAfterChanges, AnotherProcesssCommitReachesKeysKeptFromEarlierRows) {
  // Pauses a step apart: the commit lands at every place in the cycle of
  // driver rows and target reads.
  ExpectEditsSeenInMidJoin(
      "t", {{"byK", {2}, {}, false}}, 60, 74,
      {{"a row of key 1 added", "INSERT INTO t (id, k) VALUES (13, 1)", {{1, "10,13,14"}}},
       {"a row of key 1 deleted", "DELETE FROM t WHERE id = 14", {{1, "10"}}},
       {"a row of key 1 moved to key 3",
        "UPDATE t SET k = 3 WHERE id = 14",
        {{1, "10"}, {3, "12,14"}}},
       {"key 2's row moved to key 1",
        "UPDATE t SET k = 1 WHERE id = 11",
        {{1, "10,11,14"}, {2, ""}}}});
}

// A prepared join executed twice keeps the target's rows it found per driver
// key between the executions. A change of the target committed between them
// by another session of this process or by another process is seen by the
// second execution; with no change it gives the same rows as the first.
TEST_F(SoughtJoinAfterChanges, APreparedJoinSeesWhatWasCommittedBetweenItsExecutions) {
  constexpr int64_t kRows = 30;
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, (id - 1) % 3 + 1});
  Fill("d", fields, rows);
  // Per key: the target ids joined, before and after the change.
  const auto expected = [&](const std::map<int64_t, std::string>& byKey) {
    std::vector<std::string> lines;
    for (int64_t id = 1; id <= kRows; ++id) {
      const std::string& ids = byKey.at((id - 1) % 3 + 1);
      if (ids.empty()) lines.push_back(std::to_string(id) + "\t\\N");
      for (size_t from = 0; from < ids.size();) {
        const size_t comma = std::min(ids.find(',', from), ids.size());
        lines.push_back(std::to_string(id) + "\t" + ids.substr(from, comma - from));
        from = comma + 1;
      }
    }
    return JoinLines(lines, true);
  };
  const std::map<int64_t, std::string> initial = {{1, "10,14"}, {2, "11"}, {3, "12"}};
  struct Case {
    const char* Edit;
    const char* Sql;  // none: nothing changes
    std::map<int64_t, std::string> After;
  };
  const Case cases[] = {
      {"nothing changed", nullptr, initial},
      {"a row of key 1 added", "INSERT INTO t (id, k) VALUES (13, 1)", {{1, "10,13,14"}, {2, "11"}, {3, "12"}}},
      {"a row of key 1 deleted", "DELETE FROM t WHERE id = 14", {{1, "10"}, {2, "11"}, {3, "12"}}},
      {"a row of key 1 moved to key 3", "UPDATE t SET k = 3 WHERE id = 14", {{1, "10"}, {2, "11"}, {3, "12,14"}}},
      {"key 2's row moved to key 1", "UPDATE t SET k = 1 WHERE id = 11", {{1, "10,11,14"}, {2, ""}, {3, "12"}}},
      {"a row's other field changed", "UPDATE t SET id = 15 WHERE id = 12", {{1, "10,14"}, {2, "11"}, {3, "15"}}},
  };
  enum Writer { kOtherSession, kOtherProcess };
  for (const Writer by : {kOtherSession, kOtherProcess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Edit) + (by == kOtherSession ? ", another session" : ", another process"));
      Fill("t", fields,
           {{int64_t{10}, int64_t{1}}, {int64_t{11}, int64_t{2}}, {int64_t{12}, int64_t{3}}, {int64_t{14}, int64_t{1}}},
           {{"byK", {2}, {}, false}});
      {
        TOstrakStatementManager join(db.Db.get());
        join.Prepare(kJoin, 1, 1);
        TOstrakCursor* first = ExecutePrepared(join);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(JoinLines(ResultLines(*first), true), expected(initial));
        if (c.Sql != nullptr) CommitElsewhere(c.Sql, by == kOtherProcess);
        TOstrakCursor* second = ExecutePrepared(join);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(JoinLines(ResultLines(*second), true), expected(c.After));
      }
      Exec("DROP TABLE t");
    }
  }
}

// Forty driver rows, each with another key: once the keys walked for reach
// an eighth of the target, every key of the target is kept at once. Another
// process adds a row of key 35 (kept then, not sought yet) while the join
// pauses near row 20; the rows after its commit give the new row with the
// old, those before it only the old one.
TEST_F(SoughtJoinAfterChanges, AnotherProcessCommitReachesKeysKeptBeforeTheyAreSought) {
  constexpr int64_t kKeys = 40;
  std::vector<std::vector<FieldValue>> driver, target;
  for (int64_t k = 1; k <= kKeys; ++k) {
    driver.push_back({k, k});
    target.push_back({100 + k, k});
  }
  Fill("d", fields, driver);
  Fill("t", fields, target, {{"byK", {2}, {}, false}});
  const uint16_t savedCount = engine.TableMaxReadLockCount;
  engine.TableMaxReadLockCount = 2;
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    self.AwaitSignal();
    TOstrakStatementManager insert(other.Db.get());
    insert.Prepare("INSERT INTO t (id, k) VALUES (200, 35)", 1, 1);
    ExecutePrepared(insert);
    self.Report("inserted " + std::to_string(insert.RowsAffected));
  });
  int steps = 0;
  const WriterInAtNextYield patient;
  bool writerBegun = false;
  TOstrakCursor::ScanStepHook = [&] {
    if (++steps == 60) writerBegun = LetTheWriterBegin(writer, "t");
  };
  const std::vector<std::string> lines = Rows(kJoin);
  TOstrakCursor::ScanStepHook = nullptr;
  engine.TableMaxReadLockCount = savedCount;
  EXPECT_TRUE(writerBegun);
  EXPECT_EQ(writer.ReadLine(), "inserted 1");
  EXPECT_EQ(writer.Wait(), 0);
  std::map<int64_t, std::vector<int64_t>> joined;
  for (const std::string& line : lines) {
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    joined[std::stoll(line.substr(0, tab))].push_back(std::stoll(line.substr(tab + 1)));
  }
  ASSERT_EQ(joined.size(), static_cast<size_t>(kKeys));
  for (auto& [k, ids] : joined) {
    std::sort(ids.begin(), ids.end());
    const std::vector<int64_t> expected =
        k == 35 ? std::vector<int64_t>{100 + k, 200} : std::vector<int64_t>{100 + k};
    EXPECT_EQ(ids, expected) << "driver row " << k;
  }
}

// Many distinct driver values of a small target keep all of its rows in one
// pass where the key's stored bytes are the driver's (integers of one type):
// the rows stay those of the same join over a copy without an index, with
// deleted records, NULL keys, driver values the target lacks and, for key
// types that differ between driver and target, the seek as before. Run twice
// as one prepared statement, with another session deleting one key's rows
// and adding rows of another key (one never met before) between the runs:
// the second run gives the changed rows.
TEST_F(SoughtJoinAfterChanges, EveryRowKeptInOnePassGivesTheRowsOfAFilteredTarget) {
  struct Case {
    const char* Name;
    uint8_t DriverType, TargetType;
  };
  const Case cases[] = {
      {"small integers", kTypeSmallInt, kTypeSmallInt},
      {"integers", kTypeInteger, kTypeInteger},
      {"large integers", kTypeLargeInt, kTypeLargeInt},
      {"an integer driver, a small integer target", kTypeInteger, kTypeSmallInt},
  };
  const auto key = [](int i, int nulls) -> FieldValue {
    if (i % nulls == 0) return std::monostate{};
    return int64_t{i % 45 - 5};  // negative values too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<FieldValue>> driver, target;
    for (int i = 1; i <= 90; ++i) driver.push_back({int64_t{i}, key((i * 7) % 90, 17)});
    for (int i = 1; i <= 60; ++i) target.push_back({int64_t{100 + i}, key(i + 3, 13)});
    Fill("d", {{"id", kTypeInteger}, {"k", c.DriverType}}, driver);
    for (const char* name : {"t", "u"}) {
      Fill(name, {{"id", kTypeInteger}, {"k", c.TargetType}}, target,
           name == std::string("t") ? std::vector<IndexShape>{{"byK", {2}, {}, false}} : std::vector<IndexShape>{});
      // Deleted records among the live ones.
      Exec(std::string("DELETE FROM ") + name + " WHERE id IN (104, 117, 133, 150)");
    }
    // A second conjunct keeps u filtered per driver row (not kept from a pass).
    const std::string filtered = "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0";
    // The prepared join holds its tables until it goes, before they are dropped.
    auto join = std::make_unique<TOstrakStatementManager>(db.Db.get());
    join->Prepare("SELECT d.id, t.id FROM d LEFT OUTER JOIN t ON t.k = d.k", 1, 1);
    const auto sought = [&] {
      TOstrakCursor* result = ExecutePrepared(*join);
      return result != nullptr ? JoinLines(ResultLines(*result), true) : std::string();
    };
    const std::string before = Sorted(filtered);
    EXPECT_EQ(sought(), before);
    {
      TestDatabase other(engine, folder.Path());
      for (const char* name : {"t", "u"}) {
        TOstrakStatementManager edit(other.Db.get());
        edit.Prepare(std::string("DELETE FROM ") + name + " WHERE k = 7", 1, 1);
        ExecutePrepared(edit);
        for (const char* row : {"(200, 39)", "(201, -5)"}) {
          TOstrakStatementManager add(other.Db.get());
          add.Prepare(std::string("INSERT INTO ") + name + " (id, k) VALUES " + row, 1, 1);
          ExecutePrepared(add);
        }
      }
    }
    const std::string after = Sorted(filtered);
    EXPECT_NE(after, before);
    EXPECT_EQ(sought(), after);
    join.reset();
    for (const char* name : {"d", "t", "u"}) Exec(std::string("DROP TABLE ") + name);
  }
}

// Once a join has sought enough distinct keys, the target's whole index is
// kept at once: the rows stay those of the same join over a copy of the
// target without an index (filtered per driver row). Keys whose values
// differ but index alike (spellings under an index without case, -0.0 and
// 0.0), a text filling its field, values no target row has, repeats and
// NULLs.
TEST_F(SoughtJoinAfterChanges, KeysKeptFromOneWalkGiveTheRowsOfAFilteredTarget) {
  struct Case {
    const char* Name;
    FieldShape Key;
    bool CaseInsensitive;
    std::function<FieldValue(int)> Value;  // the key of row i, 0 <= i < 60
  };
  const auto text = [](int i) -> FieldValue {
    if (i % 13 == 0) return std::monostate{};
    std::string v = (i % 2 ? "k" : "K") + std::to_string(i % 45);
    if (i % 11 == 0) v = "K" + std::string(7, static_cast<char>('a' + i % 26));  // fills the field
    return v;
  };
  const Case cases[] = {
      {"integer", {"k", kTypeInteger}, false,
       [](int i) -> FieldValue {
         if (i % 17 == 0) return std::monostate{};
         return int64_t{i % 45};
       }},
      {"text, index with case", {"k", kTypeString, 8}, false, text},
      {"text, index without case", {"k", kTypeString, 8}, true, text},
      {"float", {"k", kTypeFloat}, false,
       [](int i) -> FieldValue {
         if (i % 19 == 0) return std::monostate{};
         if (i % 7 == 0) return i % 2 ? -0.0 : 0.0;
         return (i % 45) / 2.0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<FieldShape> shape = {{"id", kTypeInteger}, c.Key};
    std::vector<std::vector<FieldValue>> driver, target;
    // Driver rows: 60 keys, most distinct at first, then repeats.
    for (int i = 0; i < 60; ++i) driver.push_back({int64_t{i + 1}, c.Value((i * 7) % 60)});
    for (int i = 0; i < 50; ++i) target.push_back({int64_t{100 + i}, c.Value(i + 3)});
    Fill("d", shape, driver);
    Fill("t", shape, target, {{"byK", {2}, {}, false, c.CaseInsensitive}});
    Fill("u", shape, target);
    const std::string sought = Ordered("SELECT d.id, t.id FROM d LEFT OUTER JOIN t ON t.k = d.k");
    // A second conjunct keeps u filtered per driver row (not kept from a pass).
    const std::string filtered = Ordered("SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0");
    EXPECT_EQ(sought, filtered);
    EXPECT_NE(sought.find("\t1"), std::string::npos);  // some rows joined
    Exec("DROP TABLE d");
    Exec("DROP TABLE t");
    Exec("DROP TABLE u");
  }
}

}  // namespace
}  // namespace ostrak::testing
