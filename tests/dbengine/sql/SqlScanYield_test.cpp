// A SELECT keeps its source table's read lock across the scan and yields it
// now and then: another process's UPDATE, waiting for the table meanwhile,
// gets in at a yield, and the scan goes on from where it was, seeing the
// committed rows and no row twice or never. A UNION's merge reads its live
// right-hand query the same way. Each execution of a prepared SELECT sees
// what other processes committed before it.
#include <gtest/gtest.h>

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

class SqlScanYield : public SqlRunTest {
 protected:
  void TearDown() override { TOstrakCursor::ScanStepHook = nullptr; }

  static constexpr int64_t kRows = 4000;
  // The writer changes only rows the scan reaches long after the pause.
  static constexpr int64_t kFirstChanged = kRows - 9;
  static constexpr int kPauseStep = 150;

  void FillLaps() {
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= kRows; ++id) rows.push_back({id, int64_t{0}});
    Fill("laps", {{"id", kTypeInteger}, {"v", kTypeInteger}}, rows, {}, IndexShape{"", {1}, {}, true});
  }

  // Whether another process holds the table's transaction byte: a writer
  // has begun.
  bool WriterBegun() {
    TOstrakTableLockManager& entry = *db->LockManager->GetTableLockManager("laps");
    return entry.Owner->HeldElsewhere(entry.TransactionByte(), 1);
  }

  // The rows of `sql` while another process updates ten rows from
  // `firstChanged`: its UPDATE starts while the read pauses at its
  // kPauseStep-th record.
  std::vector<std::string> RowsWhileWriterWaits(const std::string& sql, int64_t firstChanged = kFirstChanged) {
    Child writer([&](Child& self) {
      StartedEngine mine;
      TestDatabase other(mine.Engine, folder.Path());
      self.AwaitSignal();
      TOstrakStatementManager update(other.Db.get());
      update.Prepare("UPDATE laps SET v = 1 WHERE id BETWEEN " + std::to_string(firstChanged) + " AND " +
                         std::to_string(firstChanged + 9),
                     1, 1);
      ExecutePrepared(update);
      self.Report("updated " + std::to_string(update.RowsAffected));
    });
    const WriterInAtNextYield patient;
    int steps = 0;
    bool writerBegun = false;
    TOstrakCursor::ScanStepHook = [&] {
      if (++steps != kPauseStep) return;
      // Paused mid-read, holding the table: the writer starts and waits.
      writer.Signal("go");
      TOstrakLockClock& clock = DefaultLockClock();
      const uint32_t start = clock.GetTickCount();
      while (!(writerBegun = WriterBegun()) && clock.GetTickCount() - start < 60000) clock.Sleep(1);
    };
    const std::vector<std::string> lines = Rows(sql);
    TOstrakCursor::ScanStepHook = nullptr;
    EXPECT_TRUE(writerBegun);
    EXPECT_EQ(writer.ReadLine(), "updated 10");
    EXPECT_EQ(writer.Wait(), 0);
    return lines;
  }

  // Each row once; the rows the writer changed as committed, the others as
  // they were.
  static void ExpectEveryRowOnceAfterTheCommit(const std::vector<std::string>& lines,
                                               int64_t firstChanged = kFirstChanged) {
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRows));
    std::vector<int> seen(kRows + 1, 0);
    for (const std::string& line : lines) {
      const int64_t id = std::stoll(line.substr(0, line.find('\t')));
      ASSERT_TRUE(id >= 1 && id <= kRows) << line;
      ++seen[static_cast<size_t>(id)];
      // Rows before the writer's commit are as they were; the read reached
      // the changed rows only after the commit, which it saw at the yield.
      const bool changed = id >= firstChanged && id <= firstChanged + 9;
      EXPECT_EQ(line, std::to_string(id) + "\t" + (changed ? "1" : "0"));
    }
    for (int64_t id = 1; id <= kRows; ++id) EXPECT_EQ(seen[static_cast<size_t>(id)], 1) << id;
  }
};

TEST_F(SqlScanYield, WriterGetsInAtAYieldAndTheScanMissesAndRepeatsNoRow) {
  FillLaps();
  ExpectEveryRowOnceAfterTheCommit(RowsWhileWriterWaits("SELECT id, v FROM laps"));
}

// DISTINCT and the copied columns of a row read after the writer's commit:
// the changed value is a new one; the rows before it repeat the old one.
// Over the whole table, and over a range of the primary index.
TEST_F(SqlScanYield, DistinctRowsSeeTheValuesAWriterCommitsAtAYield) {
  FillLaps();
  EXPECT_EQ(RowsWhileWriterWaits("SELECT DISTINCT v FROM laps"), (std::vector<std::string>{"0", "1"}));
  TOstrakStatementManager reset(db.Db.get());
  reset.Prepare("UPDATE laps SET v = 0", 1, 1);
  ExecutePrepared(reset);
  EXPECT_EQ(RowsWhileWriterWaits("SELECT DISTINCT v FROM laps WHERE id >= 2"), (std::vector<std::string>{"0", "1"}));
}

// Conditions judged on the record's bytes (an integer column against a
// constant) and the aggregates folded in the rows see the values the writer
// commits at a yield: the changed rows pass, the others do not, and each is
// counted once with its committed value.
TEST_F(SqlScanYield, ComparisonsAndGroupsJudgeTheValuesAWriterCommitsAtAYield) {
  FillLaps();
  std::vector<std::string> changed;
  for (int64_t id = kFirstChanged; id <= kFirstChanged + 9; ++id) changed.push_back(std::to_string(id) + "\t1");
  EXPECT_EQ(RowsWhileWriterWaits("SELECT id, v FROM laps WHERE v = 1 AND v >= 0"), changed);
  TOstrakStatementManager reset(db.Db.get());
  reset.Prepare("UPDATE laps SET v = 0", 1, 1);
  ExecutePrepared(reset);
  EXPECT_EQ(RowsWhileWriterWaits("SELECT v, COUNT(*), MIN(id), MAX(id) FROM laps WHERE v >= 0 GROUP BY v"),
            (std::vector<std::string>{"0\t3990\t1\t" + std::to_string(kFirstChanged - 1),
                                      "1\t10\t" + std::to_string(kFirstChanged) + "\t" + std::to_string(kRows)}));
}

// The left query reads no row; the merge reads every row of the right one,
// a live filtered cursor on the table, under its scan bracket.
TEST_F(SqlScanYield, WriterGetsInAtAYieldOfAUnionsMerge) {
  FillLaps();
  ExpectEveryRowOnceAfterTheCommit(
      RowsWhileWriterWaits("SELECT id, v FROM laps WHERE id < 1 UNION SELECT id, v FROM laps WHERE v >= 0"));
}

// The changed rows lie a few yields past the pause (the writer gets in at
// one of them), within the stretch of the file the scan read in one transfer
// before that yield: the scan must not take them from that read.
TEST_F(SqlScanYield, RowsReadAheadBeforeAYieldAreReadAgainAfterIt) {
  FillLaps();
  constexpr int64_t kNearPause = 1000;
  for (const char* sql : {"SELECT id, v FROM laps",
                          "SELECT id, v FROM laps WHERE id < 1 UNION SELECT id, v FROM laps WHERE v >= 0"}) {
    SCOPED_TRACE(sql);
    ExpectEveryRowOnceAfterTheCommit(RowsWhileWriterWaits(sql, kNearPause), kNearPause);
    TOstrakStatementManager reset(db.Db.get());
    reset.Prepare("UPDATE laps SET v = 0", 1, 1);
    ExecutePrepared(reset);
  }
}

// A SELECT into a result table checks its source once, at the scan bracket
// that spans its execution: rows another process commits after the
// statement was prepared, or between two of its executions, are seen by the
// next execution, with nothing of the table cached before them left.
TEST_F(SqlScanYield, PreparedSelectSeesAnotherProcesssCommitsBeforeEachExecution) {
  FillLaps();
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    for (const char* sql : {"UPDATE laps SET v = 2 WHERE id = 7", "UPDATE laps SET v = 1 WHERE id <= 3"}) {
      self.AwaitSignal();
      TOstrakStatementManager update(other.Db.get());
      update.Prepare(sql, 1, 1);
      ExecutePrepared(update);
      self.Report("updated " + std::to_string(update.RowsAffected));
    }
  });
  // Ordered on an unindexed field: the rows go into a result table.
  TOstrakStatementManager select(db.Db.get());
  select.Prepare("SELECT id, v FROM laps WHERE v > 0 ORDER BY v, id", 1, 1);
  struct Step {
    const char* Why;
    std::vector<std::string> Expected;
  };
  const Step steps[] = {
      {"committed after the prepare", {"7\t2"}},
      {"committed between two executions", {"1\t1", "2\t1", "3\t1", "7\t2"}},
  };
  for (const Step& step : steps) {
    writer.Signal("go");
    ASSERT_FALSE(writer.ReadLine().empty()) << step.Why;
    TOstrakCursor* result = ExecutePrepared(select);
    ASSERT_NE(result, nullptr) << step.Why;
    EXPECT_EQ(ResultLines(*result), step.Expected) << step.Why;
  }
  EXPECT_EQ(writer.Wait(), 0);
}

}  // namespace
}  // namespace ostrak::testing
