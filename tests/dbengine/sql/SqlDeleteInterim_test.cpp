// A DELETE with interim commits, seen from outside: another process reading
// the table while the DELETE runs sees, in each statement, the table after a
// whole number of interim units, the same through every index; a DELETE
// killed at any moment leaves exactly the rows of the units it committed,
// with every index agreeing, and the next DELETE goes on from there.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

constexpr int64_t kRows = 1500;
constexpr int64_t kDeleted = 1200;  // the DELETE takes ids 1 .. kDeleted
constexpr int64_t kInterval = 50;

class SqlDeleteInterim : public SqlRunTest {
 protected:
  // Keys of `spot` and `label` in an order unrelated to the ids, so that each unit
  // of the DELETE changes index pages all over those indexes.
  void FillLaps() {
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t id = 1; id <= kRows; ++id)
      rows.push_back({id, (id * 7919) % 1511, std::string(40, static_cast<char>('a' + id % 26)) +
                                                  std::to_string((id * 104729) % 9973)});
    Fill("laps", {{"id", kTypeInteger}, {"spot", kTypeInteger}, {"label", kTypeString, 60}}, rows,
         {IndexShape{"byspot", {2}, {}}, IndexShape{"bylabel", {3, 1}, {1}}}, IndexShape{"", {1}, {}, true});
  }

  // The ids a statement gives, sorted.
  std::vector<int64_t> Ids(const std::string& sql) {
    std::vector<int64_t> ids;
    for (const std::string& line : Rows(sql)) ids.push_back(std::stoll(line));
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // What one statement reads: ids first .. kRows, first - 1 a whole number
  // of units; the first.
  int64_t ExpectWholeUnitsIn(const std::string& sql) {
    SCOPED_TRACE(sql);
    const std::vector<int64_t> ids = Ids(sql);
    EXPECT_FALSE(ids.empty());
    if (ids.empty()) return 0;
    const int64_t first = ids.front();
    EXPECT_EQ((first - 1) % kInterval, 0) << "deleted " << first - 1;
    EXPECT_LE(first - 1, kDeleted);
    std::vector<int64_t> expected;
    for (int64_t id = first; id <= kRows; ++id) expected.push_back(id);
    EXPECT_EQ(ids, expected);
    return first;
  }

  // Physically and through each index; the first id of the physical read.
  // A scan that does not yield reads one state; between statements the
  // DELETE may go on.
  int64_t ExpectWholeUnits() {
    const int64_t first = ExpectWholeUnitsIn("SELECT id FROM laps");
    for (const char* sql : {"SELECT id FROM laps WHERE id >= 0", "SELECT id FROM laps WHERE spot >= 0",
                            "SELECT id FROM laps WHERE label >= ''", "SELECT id, spot FROM laps ORDER BY spot",
                            "SELECT id, label FROM laps ORDER BY label DESC, id"})
      ExpectWholeUnitsIn(sql);
    return first;
  }

  static void RunDelete(Child& self, const std::string& folder, bool report) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder);
    // Slowed down, so that reads and kills fall all along the statement.
    TOstrakCursor::ScanStepHook = [] {
      const timespec pause{0, 2000000L};
      nanosleep(&pause, nullptr);
    };
    TOstrakStatementManager del(other.Db.get());
    del.Prepare("DELETE FROM laps WHERE id <= " + std::to_string(kDeleted) + " COMMIT INTERVAL " +
                    std::to_string(kInterval),
                1, 1);
    if (report) self.Report("ready");
    if (report) self.AwaitSignal();
    ExecutePrepared(del);
    if (report) self.Report("deleted " + std::to_string(del.RowsAffected));
  }

  // The same DELETE, reporting how it ended instead of failing the child.
  static void RunDeleteReportingEnd(Child& self, const std::string& folder) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder);
    TOstrakCursor::ScanStepHook = [] {
      const timespec pause{0, 5000000L};
      nanosleep(&pause, nullptr);
    };
    // A locked record is tried for about half a second.
    other.Session->LockRetryCount = 5;
    TOstrakStatementManager del(other.Db.get());
    del.Prepare("DELETE FROM laps WHERE id <= " + std::to_string(kDeleted) + " COMMIT INTERVAL " +
                    std::to_string(kInterval),
                1, 1);
    self.Report("ready");
    self.AwaitSignal();
    const uint16_t code = EngineErrorOf([&] { ExecutePrepared(del); });
    self.Report("ended " + std::to_string(code));
  }
};

// Reads in a loop while another process deletes: every read is one state
// between interim commits.
TEST_F(SqlDeleteInterim, ReadersBetweenInterimCommitsSeeWholeUnits) {
  FillLaps();
  // Each read one state: no yield of the read lock within a statement.
  engine.TableMaxReadLockCount = 65535;
  const std::string path = folder.Path();
  Child writer([&](Child& self) { RunDelete(self, path, true); });
  ASSERT_EQ(writer.ReadLine(), "ready");
  writer.Signal("go");
  std::set<int64_t> states;
  for (int reads = 0; reads < 400; ++reads) {
    const int64_t first = ExpectWholeUnits();
    if (HasFailure()) break;
    states.insert(first);
    if (first == kDeleted + 1) break;
  }
  EXPECT_EQ(writer.ReadLine(), "deleted " + std::to_string(kDeleted));
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(ExpectWholeUnits(), kDeleted + 1);
  // Not a proof that reads fell between units, but the usual case.
  std::printf("states read:");
  for (int64_t first : states) std::printf(" %lld", static_cast<long long>(first - 1));
  std::printf("\n");
}

// Kills the deleting process after a range of delays; each time the rows
// left are whole units, and a second DELETE finishes the job.
TEST_F(SqlDeleteInterim, AKilledDeleteLeavesWholeUnits) {
  FillLaps();
  const std::string path = folder.Path();
  for (int delayMs : {0, 100, 300, 600, 900, 1300, 1800, 2400}) {
    SCOPED_TRACE("kill after " + std::to_string(delayMs) + " ms");
    {
      Child writer([&](Child& self) { RunDelete(self, path, true); });
      ASSERT_EQ(writer.ReadLine(), "ready");
      writer.Signal("go");
      const timespec pause{delayMs / 1000, static_cast<long>(delayMs % 1000) * 1000000L};
      nanosleep(&pause, nullptr);
      writer.Kill(SIGKILL);
      writer.Wait();
    }
    // The dead writer's journal is undone at this session's next read.
    std::printf("killed after %d ms: %lld deleted\n", delayMs, static_cast<long long>(ExpectWholeUnits() - 1));
    if (HasFailure()) return;
  }
  Child finisher([&](Child& self) { RunDelete(self, path, false); });
  EXPECT_EQ(finisher.Wait(), 0);
  EXPECT_EQ(ExpectWholeUnits(), kDeleted + 1);
}

// Another process holds a record lock: on a record the DELETE has not reached
// (the DELETE stops there, its unit undone, the record kept), and the
// DELETE's own locks on the records it already deleted stay held until its
// end, interim commits or not, so nobody else can lock them meanwhile.
TEST_F(SqlDeleteInterim, RecordLocksHoldAgainstAnotherProcessAcrossUnits) {
  FillLaps();
  const std::string path = folder.Path();
  std::unique_ptr<TOstrakCursor> holder(TOstrakCursor::Create(db.Db.get(), false));
  holder->SetTableName("laps");
  holder->Open();
  constexpr uint32_t kLocked = 1177;  // records hold the ids in order
  holder->LockRecord(kLocked);
  Child writer([&](Child& self) { RunDeleteReportingEnd(self, path); });
  ASSERT_EQ(writer.ReadLine(), "ready");
  writer.Signal("go");
  // Once a few units are committed, their records are still the DELETE's.
  int64_t first = 1;
  for (int tries = 0; tries < 2000 && first <= 3 * kInterval; ++tries) {
    first = ExpectWholeUnitsIn("SELECT id FROM laps");
    if (HasFailure()) break;
  }
  ASSERT_GT(first, 3 * kInterval) << "the DELETE did not get going";
  db.Session->LockRetryCount = 0;
  for (uint32_t record : {1u, 2u, static_cast<uint32_t>(first - 1)}) {
    SCOPED_TRACE("record " + std::to_string(record));
    EXPECT_EQ(EngineErrorOf([&] { holder->LockRecord(record); }), OSTRAK_RECLOCKFAILED);
  }
  EXPECT_EQ(writer.ReadLine(), "ended " + std::to_string(OSTRAK_RECLOCKFAILED));
  EXPECT_EQ(writer.Wait(), 0);
  // The unit holding the locked record is undone; those before it stay.
  EXPECT_EQ(ExpectWholeUnits(), (kLocked - 1) / kInterval * kInterval + 1);
  // The DELETE's locks went with it.
  holder->LockRecord(1);
  holder->UnlockRecord(1, false);
  holder->UnlockRecord(kLocked, false);
  holder->Close();
}

}  // namespace
}  // namespace ostrak::testing
