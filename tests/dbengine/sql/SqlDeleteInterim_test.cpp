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
#include <filesystem>
#include <map>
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

// Another process inserts rows all over the indexes while the DELETE runs.
// The DELETE keeps the index pages of each unit cached for the next one; no
// other writer commits before the statement ends (its insert waits), and
// the DELETE's next statement, after those inserts, reads them: the rows
// each process wrote are all there, through every index.
TEST_F(SqlDeleteInterim, AnotherWriterDuringTheDeleteWaitsAndKeepsItsRows) {
  FillLaps();
  engine.TableMaxReadLockCount = 65535;
  // The insert waits out the whole DELETE.
  db.Session->LockRetryCount = 255;
  const std::string path = folder.Path();
  constexpr int64_t kInserted = 40;
  constexpr int64_t kSpotCut = 700;
  Child writer([&](Child& self) {
    RunDelete(self, path, true);
    self.AwaitSignal();
    StartedEngine mine;
    TestDatabase other(mine.Engine, path);
    TOstrakStatementManager del(other.Db.get());
    del.Prepare("DELETE FROM laps WHERE spot < " + std::to_string(kSpotCut) + " COMMIT INTERVAL 7", 1, 1);
    ExecutePrepared(del);
    self.Report("deleted " + std::to_string(del.RowsAffected));
  });
  ASSERT_EQ(writer.ReadLine(), "ready");
  writer.Signal("go");
  // Once the DELETE has committed a unit or two, the inserts begin.
  int64_t first = 1;
  for (int tries = 0; tries < 2000 && first <= 2 * kInterval; ++tries) {
    first = ExpectWholeUnitsIn("SELECT id FROM laps");
    if (HasFailure()) return;
  }
  ASSERT_LE(first, kDeleted) << "the DELETE ended before the insert";
  std::map<int64_t, int64_t> spots;  // id -> spot of the rows expected
  for (int64_t n = 1; n <= kInserted; ++n) {
    const int64_t id = 10000 + n;
    const int64_t spot = (n * 613) % 1511;
    // Keys that fall among the DELETE's in both secondary indexes.
    Exec("INSERT INTO laps VALUES (" + std::to_string(id) + ", " + std::to_string(spot) + ", '" +
         std::string(40, static_cast<char>('a' + n % 26)) + std::to_string((n * 7723) % 9973) + "')");
    spots[id] = spot;
    if (n == 1) EXPECT_EQ(Ids("SELECT id FROM laps WHERE id <= " + std::to_string(kRows)).front(), kDeleted + 1)
        << "an insert committed between two units of the DELETE";
  }
  EXPECT_EQ(writer.ReadLine(), "deleted " + std::to_string(kDeleted));
  for (int64_t id = kDeleted + 1; id <= kRows; ++id) spots[id] = (id * 7919) % 1511;
  writer.Signal("again");
  int64_t gone = 0;
  std::vector<int64_t> expected;
  for (const auto& [id, spot] : spots) {
    if (spot < kSpotCut)
      ++gone;
    else
      expected.push_back(id);
  }
  EXPECT_EQ(writer.ReadLine(), "deleted " + std::to_string(gone));
  EXPECT_EQ(writer.Wait(), 0);
  for (const char* sql : {"SELECT id FROM laps", "SELECT id FROM laps WHERE id >= 0",
                          "SELECT id FROM laps WHERE spot >= 0", "SELECT id FROM laps WHERE label >= ''",
                          "SELECT id, spot FROM laps ORDER BY spot", "SELECT id, label FROM laps ORDER BY label DESC, id"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(Ids(sql), expected);
  }
}

// The index cache's size (how many pages stay between interim commits) is
// no part of what the DELETE stores: after the same DELETE on copies of one
// table, with caches from the smallest to one that never lets a page go,
// the files are the same byte for byte.
TEST_F(SqlDeleteInterim, TheStoredFilesDoNotDependOnTheIndexCache) {
  FillLaps();
  db.Db->CloseUnusedTables();
  namespace fs = std::filesystem;
  const auto filesOf = [](const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::FILE* f = std::fopen(entry.path().c_str(), "rb");
      std::string bytes;
      if (f != nullptr) {
        char chunk[8192];
        for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, got);
        std::fclose(f);
      }
      // The data header's time of the last update (8 bytes at 63) is the
      // clock's, not the DELETE's.
      if (entry.path().extension() == ".dat" && bytes.size() >= 71) bytes.replace(63, 8, 8, '\0');
      files[entry.path().filename().string()] = bytes;
    }
    return files;
  };
  const std::map<std::string, std::string> before = filesOf(folder.Path());
  std::vector<std::map<std::string, std::string>> results;
  for (int32_t cacheBytes : {32768, 65536, 256 << 20}) {
    SCOPED_TRACE("index cache " + std::to_string(cacheBytes));
    TempFolder copy;
    for (const auto& [name, bytes] : before) {
      std::FILE* f = std::fopen(copy.File(name).c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      std::fclose(f);
    }
    engine.MaxTableIndexBufferSize = cacheBytes;
    {
      TestDatabase other(engine, copy.Path());
      TOstrakStatementManager del(other.Db.get());
      del.Prepare("DELETE FROM laps WHERE id <= " + std::to_string(kDeleted) + " COMMIT INTERVAL " +
                      std::to_string(kInterval),
                  1, 1);
      ExecutePrepared(del);
      EXPECT_EQ(del.RowsAffected, static_cast<uint32_t>(kDeleted));
    }
    results.push_back(filesOf(copy.Path()));
    EXPECT_NE(results.back(), before);
  }
  for (size_t i = 1; i < results.size(); ++i) {
    for (const auto& [name, bytes] : results[0]) {
      const std::string& other = results[i].at(name);
      if (other == bytes) continue;
      size_t at = 0;
      while (at < std::min(other.size(), bytes.size()) && other[at] == bytes[at]) ++at;
      ADD_FAILURE() << "cache " << i << ": " << name << " differs at " << at << " of " << bytes.size() << "/"
                    << other.size();
    }
  }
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
