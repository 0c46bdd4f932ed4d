// Change detection across sessions and processes, the operation brackets
// that keep the table's read lock for the outermost operation, and the
// cursors that never check or lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/ScanScope.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/core/LockWait.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/TableLockManager.h"
#include "dbengine/storage/TableManager.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

class CursorChanges : public DatabaseTest {
 protected:
  // Whether the cursor's table holds its read byte in the lock file now.
  bool ReadByteLocked(TOstrakCursor& c) { return ostrak::testing::ReadByteLocked(c, folder.File("ostrak.lck")); }
  // A table of `count` records whose index 1 (by name) names them
  // scattered over the whole file: record p is n = p, named by a number
  // that jumps through the table, with a suffix; about 450 bytes each.
  static constexpr uint32_t kScattered = 3000;
  static std::string ScatteredName(uint32_t p) { return LapName((p * 7919u) % kScattered + 1); }
  void MakeScatteredTable(TOstrakDatabaseManager& into, const std::string& name, uint32_t count,
                          const std::string& suffix = "") {
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}, {"pad", kTypeString, 400}};
    shape.Secondary = {{"byName", {2}, {}, false}};
    CreateTestTable(into, name, shape);
    auto f = OpenCursor(into, name, true);
    TableFiller filler(*f);
    for (uint32_t p = 1; p <= count; ++p)
      filler.Append({int64_t{p}, ScatteredName(p) + suffix, std::string(300, 'x')});
  }
  // The table MakeScatteredTable made: each name's n, and the physical
  // record it lies in (the same number).
  static void ModelScatteredTable(uint32_t laps, std::map<std::string, int64_t>& model,
                                  std::map<std::string, uint32_t>& where) {
    for (uint32_t p = 1; p <= laps; ++p) {
      model[ScatteredName(p)] = p;
      where[ScatteredName(p)] = p;
    }
  }
  // A walk by name (index 1) over a new scattered table of `laps`, its
  // cache emptied: the table's model, the cursor, its record buffer and the
  // names and n read so far.
  struct ScatteredWalk {
    std::map<std::string, int64_t> model;
    std::map<std::string, uint32_t> where;
    std::unique_ptr<TOstrakCursor> a;
    std::vector<uint8_t> r;
    std::vector<std::pair<std::string, int64_t>> seen;
    // The next record into `seen`; false at the end.
    bool Read() {
      if (a->GetNextRecord(r.data()) != 0) return false;
      seen.emplace_back(TextOf(*a, r.data(), 2), IntOf(*a, r.data(), 1));
      return true;
    }
  };
  ScatteredWalk StartScatteredWalk(TOstrakDatabaseManager& into, const std::string& name, uint32_t laps) {
    MakeScatteredTable(into, name, laps);
    ScatteredWalk w;
    ModelScatteredTable(laps, w.model, w.where);
    w.a = OpenCursor(into, name);
    w.a->SetIndexNumber(1);
    w.a->Table()->DiscardBuffers(false, false, false);
    w.r.resize(w.a->GetRecordSize());
    return w;
  }
  // The first `count` names of the model after `current`.
  static std::vector<std::string> NamesAfter(const std::map<std::string, int64_t>& model, const std::string& current,
                                             size_t count) {
    std::vector<std::string> names;
    for (auto it = model.upper_bound(current); it != model.end() && names.size() < count; ++it)
      names.push_back(it->first);
    return names;
  }
  // Appends one lap through another session of the same folder.
  void AppendElsewhere(const std::string& table, uint32_t n) {
    TestDatabase other(engine, folder.Path());
    auto c = OpenCursor(*other.Db, table);
    TableFiller(*c).Append({int64_t{n}, LapName(n)});
  }
};

TEST_F(CursorChanges, NonStrictSeesAnAppendAtTheNextCacheMissOrRefresh) {
  MakeLapTable(*db.Db, "laps", 300);
  auto c = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(c->GetRecordCount(), 300u);
  AppendElsewhere("laps", 301);
  c->SetToBegin();  // everything it needs is cached
  EXPECT_EQ(c->GetRecordCount(), 300u);
  c->SetToEnd();  // the last leaf is not cached: the miss finds the change
  EXPECT_EQ(c->GetRecordCount(), 301u);
  EXPECT_EQ(CurrentN(*c), 301);
  AppendElsewhere("laps", 302);
  c->SetToEnd();
  EXPECT_EQ(c->GetRecordCount(), 301u) << "all cached: not seen yet";
  c->Refresh();
  EXPECT_EQ(c->GetRecordCount(), 302u);
  EXPECT_FALSE(ReadByteLocked(*c));
}

TEST_F(CursorChanges, StrictModeSeesItAtTheNextOperation) {
  db.Session->StrictChangeDetection = true;
  MakeLapTable(*db.Db, "laps", 20);
  auto c = OpenCursor(*db.Db, "laps");
  AppendElsewhere("laps", 21);
  c->SetToBegin();
  EXPECT_EQ(c->GetRecordCount(), 21u);
  EXPECT_FALSE(ReadByteLocked(*c)) << "the operation ended with its read unlock";
}

TEST_F(CursorChanges, OwnFlushesAreNotForeignChanges) {
  MakeLapTable(*db.Db, "laps", 5);
  auto writer = OpenCursor(*db.Db, "laps");
  auto reader = OpenCursor(*db.Db, "laps");
  const uint64_t rebuilds = writer->GetStats().ViewRebuilds;
  TableFiller(*writer).Append({int64_t{6}, LapName(6)});
  EXPECT_FALSE(writer->HasTableChanged());
  EXPECT_TRUE(reader->HasTableChanged());
  reader->SetToBegin();
  EXPECT_EQ(reader->GetRecordCount(), 6u);
  EXPECT_FALSE(reader->HasTableChanged());
  writer->SetToBegin();
  EXPECT_EQ(writer->GetStats().ViewRebuilds, rebuilds) << "no rebuild for its own change";
}

TEST_F(CursorChanges, ExclusiveAndReadOnlyFileCursorsNeitherCheckNorLock) {
  db.Session->StrictChangeDetection = true;
  MakeLapTable(*db.Db, "mine", 5);
  auto exclusive = OpenCursor(*db.Db, "mine", true);
  const uint64_t rebuilds = exclusive->GetStats().ViewRebuilds;
  exclusive->Table()->MarkHeadersChanged(true, true, false);
  EXPECT_FALSE(exclusive->HasTableChanged());
  exclusive->SetToBegin();
  EXPECT_EQ(exclusive->GetStats().ViewRebuilds, rebuilds);
  EXPECT_EQ(exclusive->Table()->LockFileEntry(), nullptr);
  exclusive.reset();

  MakeLapTable(*db.Db, "frozen", 5);
  for (const char* ext : {".dat", ".idx"}) ::chmod(folder.File(std::string("frozen") + ext).c_str(), 0444);
  auto frozen = OpenCursor(*db.Db, "frozen");
  if (!frozen->AreFilesReadOnly()) GTEST_SKIP() << "the file system ignores read-only attributes here";
  EXPECT_TRUE(frozen->ReadOnly);
  CoreOf(*frozen).CheckForChanges();
  EXPECT_FALSE(frozen->Table()->InOperation());
  frozen->SetToEnd();
  EXPECT_EQ(CurrentN(*frozen), 5);
}

// An operation that runs inside another (a second cursor on the same table
// here; a handler or a block read in general) must not drop the read lock
// the outer operation reads under.
TEST_F(CursorChanges, NestedOperationsKeepTheOuterReadLock) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lock at the first miss");
    db.Session->StrictChangeDetection = strict;
    const std::string name = strict ? "strict" : "loose";
    MakeLapTable(*db.Db, name, 10);
    auto outer = OpenCursor(*db.Db, name);
    auto inner = OpenCursor(*db.Db, name);
    CoreOf(*outer).CheckForChanges();
    if (!strict) PartsOf(*outer).table.ReadLock();  // what the cache does at a miss
    ASSERT_TRUE(ReadByteLocked(*outer));
    inner->SetToEnd();
    EXPECT_TRUE(ReadByteLocked(*outer)) << "the inner operation left the lock in place";
    EXPECT_EQ(CurrentN(*inner), 10);
    PartsOf(*outer).table.ReadUnlock();
    EXPECT_FALSE(ReadByteLocked(*outer));
    EXPECT_FALSE(outer->Table()->InOperation());
  }
}

// A move restarts from the current record's key when another process wrote
// between two of its steps: the new record right after the current one is
// the next one.
TEST_F(CursorChanges, AMoveRestartsFromTheCurrentKeyAfterAForeignWrite) {
  MakeLapTable(*db.Db, "laps", 200);
  auto c = OpenCursor(*db.Db, "laps");
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  ASSERT_TRUE(c->SetToRecNo(30));
  // To the last entry of its leaf: the next step crosses into a leaf this
  // process has not read.
  // Read under a bracket of its own: a read that misses the cache takes the
  // read lock, which only the bracket's end gives back.
  CoreOf(*c).CheckForChanges();
  PartsOf(*c).position.MoveBy(
      static_cast<int32_t>(PartsOf(*c).position.HeldLeaf()->GetEntryCount() - PartsOf(*c).position.HeldEntry()));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  PartsOf(*c).table.ReadUnlock();
  const int32_t here = CurrentN(*c);
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    TableFiller(*w).Append({int64_t{1000}, LapName(here) + "b"});
    self.Report("written");
  });
  ASSERT_EQ(writer.ReadLine(), "written");
  ASSERT_EQ(writer.Wait(), 0);
  const uint64_t restarts = c->GetStats().Restarts;
  CoreOf(*c).CheckForChanges();  // nothing cached has moved: the change is not seen yet
  PartsOf(*c).position.MoveBy(1);
  PartsOf(*c).table.ReadUnlock();
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 1000);
  EXPECT_GT(c->GetStats().Restarts, restarts);
  EXPECT_EQ(c->GetRecordCount(), 201u);
}

// A block read after another session put laps in front of the cursor's, in
// its leaf: records of about 500 bytes, so the data cache holds a few dozen
// and the next block's record fetches soon miss and find the change while the
// walk is still inside that leaf. The walk goes on from its own record, not
// from its old place in the leaf (which went back three laps).
TEST_F(CursorChanges, ABlockReadAfterAppendsInFrontReadsOnInOrder) {
  TableShape shape;
  shape.Fields = {{"n", kTypeInteger}, {"pad", kTypeString, 500}};
  shape.Secondary = {{"byNDesc", {1}, {1}, false}};
  CreateTestTable(*db.Db, "laps", shape);
  {
    auto filler = OpenCursor(*db.Db, "laps", true);
    TableFiller fill(*filler);
    for (uint32_t n = 1; n <= 300; ++n) fill.Append({int64_t{n}, LapName(n)});
  }
  auto c = OpenCursor(*db.Db, "laps");
  c->SetIndexNumber(1);  // n descending: new laps go in front
  std::vector<uint8_t> records(100 * size_t(c->GetRecordSize())), marks(100 * size_t(c->GetBookmarkSize()));
  int32_t count = 5;
  c->ReadFirstRecordBlock(count, records.data(), marks.data());
  ASSERT_EQ(count, 5);
  for (uint32_t n = 301; n <= 303; ++n) AppendElsewhere("laps", n);
  count = 100;
  c->ReadNextRecordBlock(count, records.data(), marks.data());
  ASSERT_EQ(count, 100);
  for (int32_t i = 0; i < count; ++i) {
    int32_t n = 0;
    bool isNull = true;
    c->GetFieldValue(1, &records[size_t(i) * c->GetRecordSize()], &n, isNull);
    ASSERT_EQ(n, 295 - i) << "slot " << i;
  }
  EXPECT_EQ(c->GetRecordCount(), 303u);  // the view follows the change it found
}

// Another session deletes beside a walk of six laps: the record the walk
// stands on, the one it reads next, or both, one after the other, each seen
// by the walk through a scan bracket opened and closed before its next read
// (as a dataset's window read does; under strict detection the read's own
// check finds it too). Whatever the index, direction and mode, the walk
// reads every lap that was never deleted once, in order.
TEST_F(CursorChanges, AWalkReadsEveryLapOnceWhileAnotherSessionDeletesBesideIt) {
  struct Case {
    const char* Name;
    std::vector<int> Deleted;  // walk places (0-based) deleted after the third read, one per read
  };
  const Case cases[] = {{"the record it stands on", {2}},
                        {"the next record", {3}},
                        {"the next, then the one it stands on", {3, 2}},
                        {"the one it stands on, then the next", {2, 3}},
                        {"the two ahead, then the one it stands on", {3, 4, 2}}};
  const uint32_t indexes[] = {1, 2, kPhysicalOrder};
  int table = 0;
  for (bool strict : {false, true})
    for (uint32_t index : indexes)
      for (bool forward : {true, false})
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(c.Name) + (strict ? ", strict" : ", default") + ", index " +
                       std::to_string(index) + (forward ? ", forward" : ", backward"));
          const std::string name = "laps" + std::to_string(++table);
          MakeLapTable(*db.Db, name, 6);
          db.Session->StrictChangeDetection = strict;
          auto a = OpenCursor(*db.Db, name);
          a->SetIndexNumber(index);
          TestDatabase other(engine, folder.Path());
          auto b = OpenCursor(*other.Db, name);
          // Physical order, by name and by number descending: the walk's
          // laps in its direction.
          std::vector<int> order = {1, 2, 3, 4, 5, 6};
          if (index == 2) std::reverse(order.begin(), order.end());
          if (!forward) std::reverse(order.begin(), order.end());
          std::vector<uint8_t> record(a->GetRecordSize());
          // The physical order walks the deleted slots too, marked deleted.
          auto read = [&] {
            for (;;) {
              const uint16_t status = forward ? a->GetNextRecord(record.data()) : a->GetPriorRecord(record.data());
              if (status != 0 || TOstrakCursor::GetRecordStatus(record.data()) != 1) return status;
            }
          };
          auto n = [&] { return static_cast<int>(IntOf(*a, record.data(), 1)); };
          std::vector<int> seen;
          if (forward)
            a->SetToBegin();
          else
            a->SetToEnd();
          for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(read(), 0);
            seen.push_back(n());
          }
          // The model: the next read is the first lap after the last one read
          // that is not deleted.
          std::vector<int> expected(order.begin(), order.begin() + 3);
          std::vector<bool> gone(order.size(), false);
          size_t last = 2;
          auto modelRead = [&] {
            for (size_t p = last + 1; p < order.size(); ++p)
              if (!gone[p]) {
                expected.push_back(order[p]);
                last = p;
                return true;
              }
            return false;
          };
          for (int place : c.Deleted) {
            // Laps 1..6 are records 1..6.
            DeletePhysical(*b, static_cast<uint32_t>(order[static_cast<size_t>(place)]));
            gone[static_cast<size_t>(place)] = true;
            { TOstrakScanScope scan; scan.Add(*a); }
            if (read() == 0) seen.push_back(n());
            modelRead();
          }
          while (read() == 0) seen.push_back(n());
          while (modelRead()) {
          }
          EXPECT_EQ(seen, expected);
        }
}

// The case as it was found, with the cursor alone under strict detection:
// another session deletes the record the walk stands on, and the next read
// is the record after it, not the one after that.
TEST_F(CursorChanges, StrictWalkGoesOnFromTheKeyOfTheRecordItStoodOn) {
  db.Session->StrictChangeDetection = true;
  MakeLapTable(*db.Db, "girifree", 6);
  auto a = OpenCursor(*db.Db, "girifree");
  a->SetIndexNumber(1);
  TestDatabase other(engine, folder.Path());
  auto b = OpenCursor(*other.Db, "girifree");
  a->SetToBegin();
  std::vector<uint8_t> record(a->GetRecordSize());
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(a->GetNextRecord(record.data()), 0);
    seen.push_back(static_cast<int>(IntOf(*a, record.data(), 1)));
  }
  DeletePhysical(*b, 3);
  while (a->GetNextRecord(record.data()) == 0) seen.push_back(static_cast<int>(IntOf(*a, record.data(), 1)));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// A walk that has not read its first record yet stands before the view's
// first record (after its last, going back). Another session puts a lap in
// front of that end; when the walk finds the change, it still stands at the
// end: its first read is the view's first record as the table is now, and
// the lap that was first before is not skipped. Under default detection the
// change is found by a scan bracket, as a dataset's window read opens one.
TEST_F(CursorChanges, AWalkAtTheEndOfTheViewStaysThereWhenAnotherSessionAddsAtThatEnd) {
  struct Case {
    uint32_t Index;
    bool Forward;
  };
  // By name the new lap 7 comes last; by number descending, first; in
  // physical order, last.
  const Case cases[] = {{1, false}, {2, true}, {kPhysicalOrder, false}};
  int table = 0;
  for (bool strict : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(strict ? "strict" : "default") + ", index " + std::to_string(c.Index) +
                   (c.Forward ? ", forward" : ", backward"));
      const std::string name = "edge" + std::to_string(++table);
      MakeLapTable(*db.Db, name, 6);
      db.Session->StrictChangeDetection = strict;
      auto a = OpenCursor(*db.Db, name);
      a->SetIndexNumber(c.Index);
      if (c.Forward)
        a->SetToBegin();
      else
        a->SetToEnd();
      AppendElsewhere(name, 7);
      if (!strict) {
        TOstrakScanScope scan;
        scan.Add(*a);
      }
      std::vector<uint8_t> record(a->GetRecordSize());
      std::vector<int> seen;
      while ((c.Forward ? a->GetNextRecord(record.data()) : a->GetPriorRecord(record.data())) == 0)
        seen.push_back(static_cast<int>(IntOf(*a, record.data(), 1)));
      EXPECT_EQ(seen, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
    }
}

// A filtered walk in physical order reads the records its view's bitmap
// names. Under default detection a read that misses the cache finds another
// session's change in the middle of a block read, which goes on with the
// view it had: a record changed out of the filter is judged as read then,
// and left out.
// Unindexed, the filter judges each record as read; indexed, the walk takes
// a record's bit while nothing changed since the bitmap was built, and judges
// it again once another session's change is seen.
TEST_F(CursorChanges, AFilteredPhysicalWalkLeavesOutARecordChangedOutOfItsFilter) {
  for (const bool indexed : {false, true}) {
    SCOPED_TRACE(indexed);
    const std::string table = indexed ? "ilaps" : "laps";
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"pad", kTypeString, 500}};
    if (indexed) shape.Secondary = {{"byN", {1}, {}, false}};
    CreateTestTable(*db.Db, table, shape);
    {
      auto filler = OpenCursor(*db.Db, table, true);
      TableFiller fill(*filler);
      for (uint32_t n = 1; n <= 300; ++n) fill.Append({int64_t{n}, LapName(n)});
    }
    auto c = OpenCursor(*db.Db, table);
    c->SetIndexNumber(kPhysicalOrder);
    uint32_t handle = 0;
    c->AddFilter("n <= 300", nullptr, false, TOstrakMethodRef{}, false, true, false, false, handle);
    c->ActivateFilter(handle);
    EXPECT_EQ(c->GetFilter(handle)->OptimizeLevel, indexed ? 2 : 0);
    std::vector<uint8_t> records(300 * size_t(c->GetRecordSize())), marks(300 * size_t(c->GetBookmarkSize()));
    int32_t count = 5;
    c->ReadFirstRecordBlock(count, records.data(), marks.data());
    ASSERT_EQ(count, 5);
    {
      TestDatabase other(engine, folder.Path());
      auto w = OpenCursor(*other.Db, table);
      GoToPhysical(*w, 200);
      std::vector<uint8_t> r(w->CurrentRecord(), w->CurrentRecord() + w->GetRecordSize());
      ASSERT_EQ(w->GetCurRecord(r.data(), true), 0);
      SetValue(*w, r.data(), 1, int64_t{1000});
      w->ModifyRecord(r.data(), true, false, false);
    }
    count = 300;
    c->ReadNextRecordBlock(count, records.data(), marks.data());
    std::vector<int64_t> seen, expected;
    for (int32_t i = 0; i < count; ++i) seen.push_back(IntOf(*c, &records[size_t(i) * c->GetRecordSize()], 1));
    for (int64_t n = 6; n <= 300; ++n)
      if (n != 200) expected.push_back(n);
    EXPECT_EQ(seen, expected);
  }
}

// A filter judged record by record gives the read lock up every so many
// records (another writer may commit then, and a run read before is not
// trusted after it): its runs end where it yields, so each record is read
// about once, not a whole run again after every yield.
TEST_F(CursorChanges, ARecordByRecordFilterReadsEachRecordOnceAcrossItsYields) {
  constexpr uint32_t kLaps = 3000;
  engine.TableMaxReadLockCount = 100;  // a yield every 30 records
  TableShape shape;
  shape.Fields = {{"n", kTypeInteger}, {"pad", kTypeString, 500}};
  CreateTestTable(*db.Db, "laps", shape);
  {
    auto filler = OpenCursor(*db.Db, "laps", true);
    TableFiller fill(*filler);
    for (uint32_t n = 1; n <= kLaps; ++n) fill.Append({int64_t{n}, LapName(n)});
  }
  auto c = OpenCursor(*db.Db, "laps");
  c->SetIndexNumber(kPhysicalOrder);
  TOstrakDataFile& file = c->Table()->DataFile();
  ASSERT_LT(file.GetMaxBuffers(), static_cast<int32_t>(kLaps)) << "the table is larger than the data cache";
  const int64_t before = file.BytesRead, mappedBefore = file.MappedReads;
  uint32_t handle = 0;
  c->AddFilter("n <= 1000", nullptr, false, TOstrakMethodRef{}, false, false, false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(c->GetRecordCount(), 1000u);
  // Read by system calls or copied out of the file's mapping.
  const int64_t units =
      (file.BytesRead - before) / std::max(1, file.GetBufferSize()) + (file.MappedReads - mappedBefore);
  EXPECT_GE(units, int64_t{kLaps} - kLaps / 10) << "the records came from the file";
  EXPECT_LE(units, int64_t{kLaps} + kLaps / 10);
  EXPECT_FALSE(ReadByteLocked(*c));
}

// An index walk over a table larger than the data cache, inside a scan
// bracket, reads its records in runs kept outside the cache. Between two
// brackets another session commits: a key moved to just beyond the record
// the walk stands on (its record lies in the run read before), that record
// deleted, a record appended there, or all three. The walk goes on from the
// key it stood on and reads every record as the table is now, each once.
TEST_F(CursorChanges, AnIndexWalkPastTheCacheReadsCommitsMadeBetweenTwoReads) {
  constexpr uint32_t kLaps = 60;
  constexpr uint32_t kRead = 10;  // records read before the other session commits
  enum Change { kMove = 1, kDelete = 2, kAppend = 4 };
  const struct {
    const char* Name;
    int Changes;
  } cases[] = {{"a key moved", kMove},
               {"the record it stands on deleted", kDelete},
               {"a record appended beside it", kAppend},
               {"all three", kMove | kDelete | kAppend}};
  engine.MaxTableDataBufferCount = 16;
  int table = 0;
  for (const bool forward : {true, false})
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.Name) + (forward ? ", forward" : ", backward"));
      const std::string name = "walk" + std::to_string(++table);
      MakeLapTable(*db.Db, name, kLaps);
      auto a = OpenCursor(*db.Db, name);
      a->SetIndexNumber(1);  // by name: the file's order
      a->Table()->DiscardBuffers(false, false, false);
      TOstrakDataFile& file = a->Table()->DataFile();
      std::vector<uint8_t> r(a->GetRecordSize());
      std::vector<std::string> seen;
      const auto read = [&] {
        const uint16_t status = forward ? a->GetNextRecord(r.data()) : a->GetPriorRecord(r.data());
        if (status == 0) seen.push_back(TextOf(*a, r.data(), 2));
        return status == 0;
      };
      const int64_t runsBefore = file.RunReads;
      {
        TOstrakScanScope scan;
        scan.Add(*a);
        if (forward)
          a->SetToBegin();
        else
          a->SetToEnd();
        for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
      }
      EXPECT_LT(file.RunReads - runsBefore, int64_t{kRead}) << "the records came in runs";
      EXPECT_EQ(file.CachedBuffer(forward ? 2 : kLaps - 1), nullptr) << "and stayed out of the cache";
      int32_t below = 0, above = 0;
      a->GetReadAheadRun(1000, forward ? kForward : kBackward, below, above);
      EXPECT_LE(below + 1 + above, std::max(file.Reserve, 1)) << "a walk's run: the cache's reserve at most";
      // Laps are records 1 .. kLaps in name order; the walk stands on `at`.
      const uint32_t at = forward ? kRead : kLaps + 1 - kRead;
      const uint32_t ahead = forward ? at + 1 : at - 1;  // in the run read last
      // A name just beyond the current one in the walk's direction.
      const std::string beside = forward ? LapName(at) + "x" : LapName(at - 1) + "x";
      std::vector<std::string> names;
      for (uint32_t n = 1; n <= kLaps; ++n) names.push_back(LapName(n));
      {
        TestDatabase other(engine, folder.Path());
        auto o = OpenCursor(*other.Db, name);
        if (k.Changes & kMove) {
          ASSERT_TRUE(ChangePhysical(*o, ahead, 2, beside + "m"));
          names[ahead - 1] = beside + "m";
        }
        if (k.Changes & kDelete) {
          DeletePhysical(*o, at);
          names[at - 1].clear();
        }
        if (k.Changes & kAppend) {
          TableFiller(*o).Append({int64_t{1000}, beside});
          names.push_back(beside);
        }
      }
      {
        TOstrakScanScope scan;
        scan.Add(*a);
        while (read()) {
        }
      }
      // The model: the first reads, then every name now in the table
      // beyond the current one, in the walk's order.
      const std::string current = LapName(at);
      std::vector<std::string> rest;
      for (const std::string& n : names)
        if (!n.empty() && (forward ? n > current : n < current)) rest.push_back(n);
      std::sort(rest.begin(), rest.end());
      if (!forward) std::reverse(rest.begin(), rest.end());
      std::vector<std::string> expected;
      for (uint32_t i = 0; i < kRead; ++i) expected.push_back(LapName(forward ? i + 1 : kLaps - i));
      expected.insert(expected.end(), rest.begin(), rest.end());
      EXPECT_EQ(seen, expected);
    }
}

// A walk of an index in no physical order, past the cache, under a scan
// bracket takes each record out of the data file's mapping, with no system
// call. Between two brackets another process changes records the walk reads
// next, deletes them, appends more than the mapping covers, or cuts the file
// short (as no engine process would: the header still counts every record).
// The walk reads every record as the table is now, each once; after the cut
// it reads on up to the first record the file no longer holds and then
// fails with an engine error instead of faulting on the mapping. A table
// deleted and made again while no cursor holds it reads as the new one.
TEST_F(CursorChanges, AMappedWalkReadsWhatAnotherProcessCommittedBetweenTwoReads) {
  constexpr uint32_t kLaps = kScattered;  // about 1.4 MB: more than a first mapping of 1 MB
  constexpr uint32_t kRead = 100;   // records read before the other process acts
  constexpr uint32_t kAhead = 40;   // records ahead of the walk that it changes or deletes
  enum Kind { kChange, kDelete, kAppend, kCut, kRecreate };
  const struct {
    const char* Name;
    Kind What;
  } cases[] = {{"records ahead changed", kChange},
               {"records ahead deleted", kDelete},
               {"the file grown past its mapping", kAppend},
               {"the file cut short", kCut},
               {"the table deleted and made again", kRecreate}};
  engine.MaxTableDataBufferCount = 16;
  const auto nameOf = [](uint32_t p) { return ScatteredName(p); };
  int table = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string name = "mapped" + std::to_string(++table);
    ScatteredWalk walk = StartScatteredWalk(*db.Db, name, kLaps);
    auto& [model, where, a, r, seen] = walk;
    TOstrakDataFile& file = a->Table()->DataFile();
    const auto read = [&] { return walk.Read(); };
    const int64_t readsBefore = file.Reads, mappedBefore = file.MappedReads;
    {
      TOstrakScanScope scan;
      scan.Add(*a);
      a->SetToBegin();
      for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
    }
    EXPECT_GE(file.MappedReads - mappedBefore, int64_t{kRead} / 2) << "the records came out of the mapping";
    EXPECT_LT(file.Reads - readsBefore, int64_t{kRead} / 2) << "not one read each";
    const std::string current = seen.back().first;
    const std::vector<std::string> ahead = NamesAfter(model, current, kAhead);
    const std::string dataPath = folder.File(name + ".dat");
    int64_t cutAt = 0;
    if (k.What == kRecreate) a.reset();
    Child other([&](Child& self) {
      StartedEngine mine;
      TestDatabase odb(mine.Engine, folder.Path());
      if (k.What == kRecreate) {
        odb.Db->DeleteTable(name);
        MakeScatteredTable(*odb.Db, name, kLaps / 3, "new");
      } else if (k.What == kCut) {
        // Half the records' units go; the header still counts them all.
        struct stat st {};
        ::stat(dataPath.c_str(), &st);
        if (::truncate(dataPath.c_str(), st.st_size / 2) != 0) throw std::runtime_error("truncate");
      } else {
        auto o = OpenCursor(*odb.Db, name);
        if (k.What == kAppend) {
          TableFiller filler(*o);
          for (uint32_t p = 1; p <= kLaps; ++p) filler.Append({int64_t{kLaps + p}, nameOf(p) + "b", std::string(300, 'y')});
        }
        for (const std::string& n : ahead) {
          if (k.What == kChange) {
            if (!ChangePhysical(*o, where[n], 1, int64_t{100000} + where[n])) throw std::runtime_error("lock");
          } else if (k.What == kDelete) {
            DeletePhysical(*o, where[n]);
          }
        }
      }
      self.Report("done");
    });
    ASSERT_EQ(other.ReadLine(), "done");
    ASSERT_EQ(other.Wait(), 0);
    if (k.What == kCut) {
      struct stat st {};
      ::stat(dataPath.c_str(), &st);
      cutAt = st.st_size;
    }
    if (k.What == kRecreate) {
      a = OpenCursor(*db.Db, name);
      a->SetIndexNumber(1);
      seen.clear();
      {
        TOstrakScanScope scan;
        scan.Add(*a);
        a->SetToBegin();
        while (read()) {
        }
      }
      std::vector<std::pair<std::string, int64_t>> expected;
      for (uint32_t p = 1; p <= kLaps / 3; ++p) expected.emplace_back(nameOf(p) + "new", p);
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected);
      continue;
    }
    for (const std::string& n : ahead) {
      if (k.What == kChange) model[n] = 100000 + where[n];
      if (k.What == kDelete) model.erase(n);
    }
    if (k.What == kAppend)
      for (uint32_t p = 1; p <= kLaps; ++p) model[nameOf(p) + "b"] = kLaps + p;
    uint16_t failure = 0;
    try {
      TOstrakScanScope scan;
      scan.Add(*a);
      while (read()) {
      }
    } catch (const EOstrakEngineError& e) {
      failure = e.ErrorCode;
    }
    std::vector<std::pair<std::string, int64_t>> expected(seen.begin(), seen.begin() + kRead);
    for (auto it = model.upper_bound(current); it != model.end(); ++it) expected.emplace_back(*it);
    if (k.What == kCut) {
      // Every record read after the cut is one the file still holds whole,
      // read as it is; the walk stops at the first it does not.
      EXPECT_NE(failure, 0) << "a record past the cut is an error";
      ASSERT_GE(seen.size(), size_t{kRead});
      const size_t got = seen.size() - kRead;
      ASSERT_LT(kRead + got, expected.size());
      expected.resize(kRead + got);
      EXPECT_EQ(seen, expected);
      const auto unitsHeld = static_cast<uint32_t>((cutAt - file.GetDataOffset()) / file.GetBufferSize());
      EXPECT_GT(where[model.upper_bound(seen.back().first)->first], unitsHeld) << "it stopped at a record cut away";
      for (size_t i = kRead; i < seen.size(); ++i) EXPECT_LE(where[seen[i].first], unitsHeld);
    } else {
      EXPECT_EQ(failure, 0);
      EXPECT_EQ(seen, expected);
    }
  }
}

// A walk whose records lie in the file's order reads them in runs and
// copies each record straight out of the run's image into its buffer. The
// image is the disk of the moment it was read only while the table lock
// taken for the read is held: another process commits new values into
// records of the run once the walk gave the lock up, and the walk reads
// them as committed, not as the run had them. An index walk holds the lock
// for a scan bracket; a walk in physical order copies without one, each
// step giving the lock up, and finds the commit only by refusing the image.
TEST_F(CursorChanges, AWalkCopyingOutOfItsRunReadsValuesCommittedMeanwhile) {
  constexpr uint32_t kLaps = 400;   // about 180 KB, past a cache of 64 records
  constexpr uint32_t kRead = 40;    // records read before the other process commits
  constexpr uint32_t kChanged = 20; // records beyond the walk that it changes
  const struct {
    const char* Name;
    uint32_t Index;
    bool Forward;
    bool Bracket;
  } cases[] = {{"by name, forward, scan brackets", 1, true, true},
               {"by name, backward, scan brackets", 1, false, true},
               {"physical order, step by step", kPhysicalOrder, true, false}};
  engine.MaxTableDataBufferCount = 64;
  int table = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const bool forward = k.Forward;
    const std::string name = "runs" + std::to_string(++table);
    TableShape shape;
    shape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}, {"pad", kTypeString, 400}};
    shape.Secondary = {{"byName", {2}, {}, true}};
    CreateTestTable(*db.Db, name, shape);
    {
      auto f = OpenCursor(*db.Db, name, true);
      TableFiller filler(*f);
      for (uint32_t p = 1; p <= kLaps; ++p) filler.Append({int64_t{p}, LapName(p), std::string(300, 'x')});
    }
    auto a = OpenCursor(*db.Db, name);
    a->SetIndexNumber(k.Index);  // by name: the file's order
    a->Table()->DiscardBuffers(false, false, false);
    TOstrakDataFile& file = a->Table()->DataFile();
    std::vector<uint8_t> r(a->GetRecordSize());
    std::vector<int64_t> seen;
    const auto read = [&] {
      const uint16_t status = forward ? a->GetNextRecord(r.data()) : a->GetPriorRecord(r.data());
      if (status == 0) seen.push_back(IntOf(*a, r.data(), 1));
      return status == 0;
    };
    const auto walk = [&](const std::function<void()>& steps) {
      if (!k.Bracket) return steps();
      TOstrakScanScope scan;
      scan.Add(*a);
      steps();
    };
    const int64_t runsBefore = file.RunReads;
    walk([&] {
      if (forward)
        a->SetToBegin();
      else
        a->SetToEnd();
      for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
    });
    ASSERT_GT(file.RunReads - runsBefore, 0) << "the records came in runs";
    // Record p is lap p; the walk stands on `at`, and the run read last
    // holds the records just beyond it.
    const uint32_t at = forward ? kRead : kLaps + 1 - kRead;
    std::vector<int64_t> model(kLaps + 1);
    for (uint32_t p = 1; p <= kLaps; ++p) model[p] = p;
    std::vector<uint32_t> changed;
    for (uint32_t i = 1; i <= kChanged; ++i) changed.push_back(forward ? at + i : at - i);
    Child other([&](Child& self) {
      StartedEngine mine;
      TestDatabase odb(mine.Engine, folder.Path());
      auto o = OpenCursor(*odb.Db, name);
      for (const uint32_t p : changed) {
        if (!ChangePhysical(*o, p, 1, int64_t{100000} + p)) throw std::runtime_error("lock");
      }
      self.Report("done");
    });
    ASSERT_EQ(other.ReadLine(), "done");
    ASSERT_EQ(other.Wait(), 0);
    for (const uint32_t p : changed) model[p] = 100000 + p;
    walk([&] {
      while (read()) {
      }
    });
    std::vector<int64_t> expected;
    for (uint32_t i = 0; i < kLaps; ++i) expected.push_back(model[forward ? i + 1 : kLaps - i]);
    EXPECT_EQ(seen, expected);
  }
}

// Index pages that miss the cache come out of the index file's mapping
// while an operation holds the table's read lock, which it gives up at its
// end. Between two reads of a walk by name (each its own operation, under
// strict detection) another
// process renames records ahead of the walk (their keys move, some behind
// it, and leaves split), appends as many records again, or cuts the index
// file short (as no engine process would: the header still counts every
// page). The walk reads the keys as they are now, each once; after the cut
// it fails with an engine error at the first page the file no longer holds
// instead of faulting on the mapping.
TEST_F(CursorChanges, IndexPagesFromTheMappingFollowWhatAnotherProcessCommitted) {
  constexpr uint32_t kLaps = kScattered;
  constexpr uint32_t kRead = 100;   // records read before the other process acts
  constexpr uint32_t kAhead = 200;  // records ahead of the walk that it renames
  enum Kind { kRename, kAppend, kCut };
  const struct {
    const char* Name;
    Kind What;
  } cases[] = {{"keys ahead renamed", kRename}, {"records appended", kAppend}, {"the index file cut short", kCut}};
  engine.MaxTableIndexBufferCount = 8;
  // Each read finds the other process's commit at its start (by default it
  // would at the next cache miss).
  db.Session->StrictChangeDetection = true;
  const auto nameOf = [](uint32_t p) { return ScatteredName(p); };
  int table = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    const std::string name = "imapped" + std::to_string(++table);
    ScatteredWalk walk = StartScatteredWalk(*db.Db, name, kLaps);
    auto& [model, where, a, r, seen] = walk;
    TOstrakIndexFile& index = a->Table()->IndexFile();
    const auto read = [&] { return walk.Read(); };
    const int64_t mappedBefore = index.MappedReads;
    a->SetToBegin();
    for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
    EXPECT_GT(index.MappedReads - mappedBefore, 0) << "the pages came out of the mapping";
    EXPECT_FALSE(a->Table()->HoldsTableLock()) << "each read gave the lock up";
    const std::string current = seen.back().first;
    const std::vector<std::string> ahead = NamesAfter(model, current, kAhead);
    // Even ones move behind the walk, odd ones stay ahead under a new key.
    const auto renamed = [&](size_t i) { return i % 2 == 0 ? "a" + ahead[i] : ahead[i] + "r"; };
    const std::string indexPath = folder.File(name + ".idx");
    Child other([&](Child& self) {
      StartedEngine mine;
      TestDatabase odb(mine.Engine, folder.Path());
      if (k.What == kCut) {
        struct stat st {};
        ::stat(indexPath.c_str(), &st);
        if (::truncate(indexPath.c_str(), st.st_size / 2) != 0) throw std::runtime_error("truncate");
      } else {
        auto o = OpenCursor(*odb.Db, name);
        if (k.What == kAppend) {
          TableFiller filler(*o);
          for (uint32_t p = 1; p <= kLaps; ++p) filler.Append({int64_t{kLaps + p}, nameOf(p) + "b", std::string(30, 'y')});
        }
        for (size_t i = 0; k.What == kRename && i < ahead.size(); ++i) {
          if (!ChangePhysical(*o, where[ahead[i]], 2, renamed(i))) throw std::runtime_error("lock");
        }
      }
      self.Report("done");
    });
    ASSERT_EQ(other.ReadLine(), "done");
    ASSERT_EQ(other.Wait(), 0);
    for (size_t i = 0; k.What == kRename && i < ahead.size(); ++i) {
      model[renamed(i)] = model[ahead[i]];
      model.erase(ahead[i]);
    }
    if (k.What == kAppend)
      for (uint32_t p = 1; p <= kLaps; ++p) model[nameOf(p) + "b"] = kLaps + p;
    uint16_t failure = 0;
    try {
      while (read()) {
      }
    } catch (const EOstrakEngineError& e) {
      failure = e.ErrorCode;
    }
    std::vector<std::pair<std::string, int64_t>> expected(seen.begin(), seen.begin() + kRead);
    for (auto it = model.upper_bound(current); it != model.end(); ++it) expected.emplace_back(*it);
    if (k.What == kCut) {
      EXPECT_NE(failure, 0) << "a page past the cut is an error";
      ASSERT_LT(seen.size(), expected.size());
      expected.resize(seen.size());
    } else {
      EXPECT_EQ(failure, 0);
    }
    EXPECT_EQ(seen, expected);
  }
}

// An exclusive cursor appending in scattered key order through a small
// index cache writes leaves out to make room and reads them back out of the
// mapping, which its own writes keep within the file's known size: the
// index pages come out as those of the same appends read back by system
// calls, and a walk by name finds every record once, in order.
TEST_F(CursorChanges, ExclusiveAppendsTakeSpilledPagesBackOutOfTheMapping) {
  engine.MaxTableIndexBufferCount = 8;
  std::vector<std::vector<uint8_t>> pages;
  for (const bool mapped : {true, false}) {
    SCOPED_TRACE(mapped ? "mapped" : "read");
    const std::string name = mapped ? "spillmapped" : "spillread";
    MakeScatteredTable(*db.Db, name, 0);
    {
      auto x = OpenCursor(*db.Db, name, true);
      TOstrakIndexFile& index = x->Table()->IndexFile();
      index.MapReads = mapped;
      const int64_t writes = index.RunWrites;
      TableFiller filler(*x);
      for (uint32_t p = 1; p <= kScattered; ++p) filler.Append({int64_t{p}, ScatteredName(p), std::string(20, 'x')});
      EXPECT_GT(index.RunWrites - writes, int64_t{kScattered} / 20) << "pages were written to make room";
      if (mapped)
        EXPECT_GT(index.MappedReads, int64_t{kScattered} / 20) << "and came back out of the mapping";
      else
        EXPECT_EQ(index.MappedReads, 0);
      x->Close();
    }
    auto a = OpenCursor(*db.Db, name);
    a->SetIndexNumber(1);
    std::vector<uint8_t> r(a->GetRecordSize());
    std::vector<std::string> seen;
    a->SetToBegin();
    while (a->GetNextRecord(r.data()) == 0) seen.push_back(TextOf(*a, r.data(), 2));
    std::vector<std::string> expected;
    for (uint32_t p = 1; p <= kScattered; ++p) expected.push_back(ScatteredName(p));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    const int64_t offset = a->Table()->IndexFile().GetDataOffset();
    std::ifstream in(folder.File(name + ".idx"), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), static_cast<size_t>(offset));
    pages.emplace_back(bytes.begin() + offset, bytes.end());
  }
  EXPECT_TRUE(pages[0] == pages[1]) << "the same pages either way";
}

// Files the cursor may only read take no table lock, so nothing keeps
// another process from cutting them between two reads of a walk: such a
// walk reads its records, never takes them out of the mapping, and a record
// cut away is an engine error, not a fault.
TEST_F(CursorChanges, AWalkWithoutTheTableLockLeavesTheMappingAlone) {
  engine.MaxTableDataBufferCount = 16;
  MakeScatteredTable(*db.Db, "frozen", kScattered);
  const std::string dataPath = folder.File("frozen.dat");
  for (const char* ext : {".dat", ".idx"}) ::chmod(folder.File(std::string("frozen") + ext).c_str(), 0444);
  auto a = OpenCursor(*db.Db, "frozen");
  if (!a->AreFilesReadOnly()) GTEST_SKIP() << "the file system ignores read-only attributes here";
  a->SetIndexNumber(1);
  TOstrakDataFile& file = a->Table()->DataFile();
  std::vector<uint8_t> r(a->GetRecordSize());
  uint32_t read = 0;
  {
    TOstrakScanScope scan;
    scan.Add(*a);
    a->SetToBegin();
    for (; read < 100; ++read) ASSERT_EQ(a->GetNextRecord(r.data()), 0);
  }
  EXPECT_EQ(file.MappedReads, 0);
  Child other([&](Child& self) {
    struct stat st {};
    ::stat(dataPath.c_str(), &st);
    if (::truncate(dataPath.c_str(), st.st_size / 2) != 0) throw std::runtime_error("truncate");
    self.Report("cut");
  });
  ASSERT_EQ(other.ReadLine(), "cut");
  ASSERT_EQ(other.Wait(), 0);
  uint16_t failure = 0;
  try {
    TOstrakScanScope scan;
    scan.Add(*a);
    while (a->GetNextRecord(r.data()) == 0) ++read;
  } catch (const EOstrakEngineError& e) {
    failure = e.ErrorCode;
  }
  EXPECT_NE(failure, 0) << "a record past the cut is an error";
  EXPECT_LT(read, kScattered);
  EXPECT_EQ(file.MappedReads, 0);
  EXPECT_EQ(a->Table()->IndexFile().MappedReads, 0) << "nor its index pages";
}

// Inside a transaction only the table's transaction byte is held between
// operations, and index and data pages that miss the cache come out of the
// files' mappings: while the byte is held no other process can write or cut
// the files. A writer killed in the middle of a flush (it overwrote the
// first index page and wrote pages past the end) leaves its journal; the
// transaction's start undoes it before anything is read. The transaction
// then deletes every third record with interim commits; meanwhile a reader
// opens the table and reads what the last interim commit wrote (no journal
// left to undo), a second writer is refused the byte, and a third, killed
// while it waits for it, leaves nothing. Every delete lands, every other
// record stays, each index verifies.
TEST_F(CursorChanges, InsideATransactionPagesComeOutOfTheMappingWhileNoOtherProcessWrites) {
  constexpr uint32_t kLaps = kScattered;
  constexpr uint32_t kInterval = 200;  // deletes per interim commit
  constexpr uint32_t kOthersAt = 300;  // deletes before the other processes act
  engine.MaxTableIndexBufferCount = 8;
  engine.MaxTableDataBufferCount = 16;
  MakeScatteredTable(*db.Db, "held", kLaps);
  const std::string journal = folder.File("held.jnl");
  auto a = OpenCursor(*db.Db, "held");
  const std::vector<uint8_t> indexBefore = folder.Read("held.idx");
  {
    Child killed([&](Child&) {
      StartedEngine theirs;
      TestDatabase d(theirs.Engine, folder.Path());
      TOstrakTableManager* t = d->OpenTable("held", "held", false, false, false, false, false, true);
      t->WriteLock();
      TOstrakIndexFile& index = t->IndexFile();
      const int64_t size = index.RawSize();
      const std::vector<uint8_t> junk(static_cast<size_t>(index.GetBufferSize()) * 4, 0xA5);
      index.WriteAt(index.GetDataOffset(), junk.data(), index.GetBufferSize());
      index.WriteAt(size, junk.data(), static_cast<int32_t>(junk.size()));
      _exit(0);  // killed before the flush ends
    });
    ASSERT_EQ(killed.Wait(), 0);
  }
  ASSERT_TRUE(OsFileExists(journal));
  ASSERT_NE(folder.Read("held.idx"), indexBefore);
  a->Table()->DiscardBuffers(false, false, false);
  TOstrakIndexFile& index = a->Table()->IndexFile();
  const int64_t mappedBefore = index.MappedReads;
  db->StartTransaction(false, {"held"});
  EXPECT_FALSE(OsFileExists(journal)) << "undone as the transaction began";
  EXPECT_EQ(folder.Read("held.idx"), indexBefore);
  std::set<uint32_t> deleted;
  std::string readerSaw, secondWriter;
  for (uint32_t n = 3; n <= kLaps; n += 3) {
    DeletePhysical(*a, n, false);
    deleted.insert(n);
    EXPECT_EQ(a->Table()->LockFileEntry()->Locks, TOstrakTableLockManager::TransLockHeld)
        << "between operations the transaction holds its byte alone";
    if (deleted.size() % kInterval == 0) {
      db->Commit(false, false, false);
      a->AcceptOwnChanges();
    }
    if (deleted.size() != kOthersAt) continue;
    Child reader([&](Child& self) {
      StartedEngine theirs;
      TestDatabase d(theirs.Engine, folder.Path());
      auto o = OpenCursor(*d.Db, "held");
      o->SetIndexNumber(1);
      std::vector<uint8_t> r(o->GetRecordSize());
      uint32_t count = 0;
      o->SetToBegin();
      while (o->GetNextRecord(r.data()) == 0) ++count;
      self.Report(std::to_string(count) + (OsFileExists(journal) ? " journal" : ""));
    });
    readerSaw = reader.ReadLine();
    EXPECT_EQ(reader.Wait(), 0);
    Child second([&](Child& self) {
      StartedEngine theirs;
      theirs.Engine.TableWriteLockTimeout = 1;
      TestDatabase d(theirs.Engine, folder.Path());
      auto o = OpenCursor(*d.Db, "held");
      self.Report(std::to_string(EngineErrorOf([&] {
        TableFiller(*o).Append({int64_t{kLaps + 1}, std::string("second"), std::string(30, 'y')});
      })));
    });
    secondWriter = second.ReadLine();
    EXPECT_EQ(second.Wait(), 0);
    Child waiting([&](Child& self) {
      StartedEngine theirs;
      TestDatabase d(theirs.Engine, folder.Path());
      auto o = OpenCursor(*d.Db, "held");
      self.Report("waiting");
      TableFiller(*o).Append({int64_t{kLaps + 2}, std::string("third"), std::string(30, 'z')});
      self.Report("appended");
    });
    ASSERT_EQ(waiting.ReadLine(), "waiting");
    usleep(200 * 1000);
    waiting.Kill(SIGKILL);
    waiting.Wait();
    EXPECT_FALSE(OsFileExists(journal)) << "a writer waiting for the byte wrote nothing";
  }
  db->Commit(false, true, false);
  EXPECT_GT(index.MappedReads - mappedBefore, int64_t{kLaps} / 30) << "pages came out of the mapping";
  EXPECT_EQ(readerSaw, std::to_string(kLaps - kInterval)) << "the reader saw the last interim commit";
  EXPECT_EQ(secondWriter, std::to_string(OSTRAK_WRITELOCK)) << "the second writer was refused";
  std::map<std::string, int64_t> model;
  std::map<std::string, uint32_t> where;
  ModelScatteredTable(kLaps, model, where);
  for (const uint32_t n : deleted) model.erase(ScatteredName(n));
  auto b = OpenCursor(*db.Db, "held");
  b->SetIndexNumber(1);
  std::vector<uint8_t> r(b->GetRecordSize());
  std::vector<std::pair<std::string, int64_t>> seen;
  b->SetToBegin();
  while (b->GetNextRecord(r.data()) == 0) seen.emplace_back(TextOf(*b, r.data(), 2), IntOf(*b, r.data(), 1));
  const std::vector<std::pair<std::string, int64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(IndexesVerify(*b));
}

// A walk by name over laps 20 to 40 of a lap table, forward or back,
// keeping the names it reads.
struct NameRangeWalk {
  NameRangeWalk(TOstrakCursor& c, bool forwardWalk) : cursor(c), forward(forwardWalk), record(c.GetRecordSize()) {
    c.SetIndexNumber(1);  // by name
    std::vector<uint8_t> low(c.GetRecordSize()), high(c.GetRecordSize());
    SetValue(c, low.data(), 2, LapName(20));
    SetValue(c, high.data(), 2, LapName(40));
    c.SetRange(false, low.data(), 1, high.data(), 1);
  }
  void Start() {
    if (forward)
      cursor.SetToBegin();
    else
      cursor.SetToEnd();
  }
  bool Read() {
    const uint16_t status = forward ? cursor.GetNextRecord(record.data()) : cursor.GetPriorRecord(record.data());
    if (status == 0) seen.push_back(TextOf(cursor, record.data(), 2));
    return status == 0;
  }
  TOstrakCursor& cursor;
  bool forward;
  std::vector<uint8_t> record;
  std::vector<std::string> seen;
};

// A range walk judges the record it stands on by its entry's key while the
// position holds. Another session moves the next record's key out of the
// range, and a record from outside into it, between two reads (each read
// its own operation under strict detection, which finds the commit; the
// default finds it at the next cache miss): the walk leaves out the first
// and reads the second.
TEST_F(CursorChanges, ARangeWalkLeavesOutAKeyMovedOutOfItBetweenTwoReads) {
  engine.MaxTableDataBufferCount = 16;
  db.Session->StrictChangeDetection = true;
  for (const bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "forward" : "backward");
    const std::string name = forward ? "range1" : "range2";
    MakeLapTable(*db.Db, name, 60);
    auto a = OpenCursor(*db.Db, name);
    NameRangeWalk w(*a, forward);
    w.Start();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Read());
    const uint32_t next = forward ? 25 : 35, inside = 50;
    {
      TestDatabase other(engine, folder.Path());
      auto o = OpenCursor(*other.Db, name);
      for (const auto& [n, text] : {std::pair{next, std::string("zz")}, std::pair{inside, LapName(30) + "x"}}) {
        ASSERT_TRUE(ChangePhysical(*o, n, 2, text));
      }
    }
    while (w.Read()) {
    }
    std::vector<std::string> expected;
    for (uint32_t n = 20; n <= 40; ++n) {
      if (n != next) expected.push_back(LapName(n));
      if (n == 30) expected.push_back(LapName(30) + "x");
    }
    if (!forward) std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(w.seen, expected);
  }
}

// Positioning at a range's edge stands where the range's own bound descent
// landed while nothing can have changed the tree since. Another session
// commits between the range's set-up and the first read: it adds a key
// before the edge record or inside the range beside it, deletes the edge
// record or its neighbour outside the range, moves the edge record's key out
// of the range and another one in before it, or all of these. The walk must
// read the range as it is after the commit: under a scan bracket opened
// after the set-up (the change check at its start), under strict detection,
// and under a scan bracket of a cursor that takes no view rebuild from a
// change (as a statement's source that its own target table changes), whose
// range bounds stay as they were while its walk reads the pages anew.
TEST_F(CursorChanges, ARangeWalkReadsACommitMadeBetweenItsSetUpAndItsFirstRead) {
  enum class Mode { Scan, Strict, NoRebuild };
  enum Change { AddBefore = 1, DeleteEdge = 2, MoveKeys = 4, AddInside = 8, DeleteOutside = 16 };
  struct Case {
    const char* Name;
    int Changes;
  };
  const Case cases[] = {{"a key added before the edge record", AddBefore},
                        {"a key added inside, beside the edge record", AddInside},
                        {"the record beside the edge outside the range deleted", DeleteOutside},
                        {"the edge record deleted", DeleteEdge},
                        {"the edge record's key moved out, another one's in before it", MoveKeys},
                        {"all of these", AddBefore | DeleteEdge | MoveKeys | AddInside | DeleteOutside}};
  const std::string low = LapName(99) + "z", high = LapName(140) + "z";
  int table = 0;
  for (const Mode mode : {Mode::Scan, Mode::Strict, Mode::NoRebuild}) {
    for (const bool forward : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(mode == Mode::Scan ? "scan bracket" : mode == Mode::Strict ? "strict" : "no rebuild") +
                     (forward ? ", forward, " : ", backward, ") + c.Name);
        db.Session->StrictChangeDetection = mode == Mode::Strict;
        const std::string name = "edges" + std::to_string(++table);
        MakeLapTable(*db.Db, name, 300);
        auto a = OpenCursor(*db.Db, name);
        a->SetIndexNumber(1);  // by name
        std::vector<uint8_t> from(a->GetRecordSize()), to(a->GetRecordSize()), r(a->GetRecordSize());
        SetValue(*a, from.data(), 2, low);
        SetValue(*a, to.data(), 2, high);
        a->SetRange(false, from.data(), 1, to.data(), 1);
        ASSERT_EQ(a->GetRecordCount(), 41u);

        // The names in the range after the commit, worked out by hand.
        std::set<std::string> names;
        for (uint32_t n = 100; n <= 140; ++n) names.insert(LapName(n));
        const uint32_t edge = forward ? 100 : 140, outside = forward ? 50 : 200;
        const std::string beforeEdge = forward ? LapName(99) + "zz" : LapName(140) + "a";
        {
          TestDatabase other(engine, folder.Path());
          auto o = OpenCursor(*other.Db, name);
          if ((c.Changes & AddBefore) != 0) {
            TableFiller(*o).Append({int64_t{1000}, beforeEdge + "+"});
            names.insert(beforeEdge + "+");
          }
          if ((c.Changes & AddInside) != 0) {
            const std::string inside = forward ? LapName(100) + "a" : LapName(139) + "a";
            TableFiller(*o).Append({int64_t{1001}, inside});
            names.insert(inside);
          }
          if ((c.Changes & DeleteOutside) != 0) DeletePhysical(*o, forward ? 99 : 141);
          if ((c.Changes & DeleteEdge) != 0) {
            DeletePhysical(*o, edge);
            names.erase(LapName(edge));
          }
          if ((c.Changes & MoveKeys) != 0) {
            // The edge record's key, or its neighbour's once it is deleted.
            const uint32_t moved = (c.Changes & DeleteEdge) == 0 ? edge : forward ? edge + 1 : edge - 1;
            for (const auto& [n, text] : {std::pair{moved, std::string("zz")}, std::pair{outside, beforeEdge}}) {
              ASSERT_TRUE(ChangePhysical(*o, n, 2, text));
            }
            names.erase(LapName(moved));
            names.insert(beforeEdge);
          }
        }
        std::vector<std::string> expected(names.begin(), names.end());
        if (!forward) std::reverse(expected.begin(), expected.end());

        std::vector<std::string> seen;
        {
          TOstrakScanScope scan;
          a->NoChangeCheck = mode == Mode::NoRebuild;
          if (mode != Mode::Strict) scan.Add(*a);
          if (forward) {
            a->SetToBegin();
            for (; a->GetNextRecord(r.data()) == 0; a->ScanStep()) seen.push_back(TextOf(*a, r.data(), 2));
          } else {
            a->SetToEnd();
            for (; a->GetPriorRecord(r.data()) == 0; a->ScanStep()) seen.push_back(TextOf(*a, r.data(), 2));
          }
        }
        EXPECT_EQ(seen, expected);
        if (mode != Mode::NoRebuild) {
          EXPECT_EQ(a->GetRecordCount(), expected.size());
        }
        EXPECT_FALSE(ReadByteLocked(*a));
      }
    }
  }
}

// A seek of the key of a leaf the cursor stood on takes its entry there
// without the descent, and that entry's place from the place it had then,
// only while the table's stamp holds. Here dropping a filter seeks the
// record the filtered view stood on; between the activation and the drop
// another process adds or deletes records whose keys come before it, in
// other leaves: the record keeps its entry in its leaf but not its place in
// the index, which the drop must report from the table as it is (without
// the read lock, from the next check: here a refresh).
TEST_F(CursorChanges, ASeekOnTheLeafKnownGivesThePlaceAfterAnotherProcessCommitted) {
  constexpr uint32_t kLaps = 2000;
  constexpr uint32_t kChanged = 40;
  constexpr uint32_t kWanted = 1500;
  enum Kind { kNothing, kAddBefore, kDeleteBefore };
  const struct {
    const char* Name;
    Kind What;
    uint32_t Place;  // the record's place in the name order after the change
  } cases[] = {{"no other writer", kNothing, kWanted},
               {"records added before it", kAddBefore, kWanted + kChanged},
               {"records deleted before it", kDeleteBefore, kWanted - kChanged}};
  int table = 0;
  // Strict: every operation takes the lock and finds the other process's
  // commit at its start.
  for (size_t round = 0; round < 2 * std::size(cases); ++round) {
    const bool strict = round < std::size(cases);
    const auto& k = cases[round % std::size(cases)];
    SCOPED_TRACE(k.Name);
    SCOPED_TRACE(strict ? "strict" : "at the next check");
    db.Session->StrictChangeDetection = strict;
    const std::string name = "known" + std::to_string(++table);
    MakeLapTable(*db.Db, name, kLaps);
    auto c = OpenCursor(*db.Db, name);
    c->SetIndexNumber(1);
    uint32_t handle = 0;
    c->AddFilter("n = " + std::to_string(kWanted), nullptr, false, TOstrakMethodRef{}, false, true,
                 false, false, handle);
    c->ActivateFilter(handle);
    ASSERT_EQ(c->GetRecordCount(), 1u);
    // On the record, not in the crack before it.
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    ASSERT_EQ(CurrentN(*c), static_cast<int32_t>(kWanted));
    if (k.What != kNothing) {
      Child other([&](Child& self) {
        StartedEngine mine;
        TestDatabase odb(mine.Engine, folder.Path());
        auto o = OpenCursor(*odb.Db, name);
        if (k.What == kAddBefore) {
          TableFiller filler(*o);
          for (uint32_t i = 1; i <= kChanged; ++i)
            filler.Append({int64_t{kLaps + i}, "aa" + LapName(i)});
        } else {
          for (uint32_t n = 1; n <= kChanged; ++n) DeletePhysical(*o, n, false);
        }
        self.Report("done");
      });
      ASSERT_EQ(other.ReadLine(), "done");
      ASSERT_EQ(other.Wait(), 0);
    }
    c->DropFilter(handle, false);
    if (!strict) c->Refresh();
    const uint32_t count = k.What == kAddBefore      ? kLaps + kChanged
                           : k.What == kDeleteBefore ? kLaps - kChanged
                                                     : kLaps;
    EXPECT_EQ(c->GetRecordCount(), count);
    EXPECT_EQ(CurrentN(*c), static_cast<int32_t>(kWanted));
    EXPECT_EQ(c->GetRecNo(), k.Place);
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    EXPECT_EQ(TextOf(*c, r.data(), 2), LapName(kWanted + 1));
    EXPECT_EQ(c->GetRecNo(), k.Place + 1);
    ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
    EXPECT_EQ(c->GetRecNo(), k.Place);
  }
}

// A step inside the leaf a walk holds is taken on that copy, without the
// page, only while no other process can commit unseen. Without strict
// detection and outside a scan nothing shuts commits out between two reads:
// another process adds a record into that leaf, the cache lets the index
// pages go meanwhile (the records' data stays cached), and the next step
// fetches the page again, which finds the commit. Trusting the copy there
// would give the record after the old neighbour and never the new one.
TEST_F(CursorChanges, AStepInTheHeldLeafAfterAnotherProcessCommittedGivesTheNewRecord) {
  constexpr uint32_t kLaps = 30;
  constexpr uint32_t kRead = 5;
  MakeLapTable(*db.Db, "held", kLaps);
  auto a = OpenCursor(*db.Db, "held");
  a->SetIndexNumber(1);
  std::vector<uint8_t> r(a->GetRecordSize());
  a->SetToBegin();
  while (a->GetNextRecord(r.data()) == 0) {
  }
  std::vector<std::string> seen;
  a->SetToBegin();
  for (uint32_t i = 0; i < kRead; ++i) {
    ASSERT_EQ(a->GetNextRecord(r.data()), 0);
    seen.push_back(TextOf(*a, r.data(), 2));
  }
  ASSERT_FALSE(a->Table()->CommitsShutOut());
  const std::string added = LapName(kRead) + "b";
  Child other([&](Child& self) {
    StartedEngine mine;
    TestDatabase odb(mine.Engine, folder.Path());
    auto o = OpenCursor(*odb.Db, "held");
    TableFiller(*o).Append({int64_t{1000}, added});
    self.Report("done");
  });
  ASSERT_EQ(other.ReadLine(), "done");
  ASSERT_EQ(other.Wait(), 0);
  a->Table()->IndexFile().FreeAllBuffers();
  while (a->GetNextRecord(r.data()) == 0) seen.push_back(TextOf(*a, r.data(), 2));
  std::vector<std::string> expected;
  for (uint32_t n = 1; n <= kLaps; ++n) {
    expected.push_back(LapName(n));
    if (n == kRead) expected.push_back(added);
  }
  EXPECT_EQ(seen, expected);
}

// A range walk knows which entries of its held leaf lie inside the range
// from comparing the leaf with the bounds once, for that copy of the leaf.
// Between two reads another session shifts the entries of the same leaf
// (deletes ten records before the range, or adds ten there), so the entry
// numbers the walk found inside now name records outside the range. The
// walk must stop at the bound as the leaf now is: between two scan
// brackets, under strict detection, and under scan brackets of a cursor
// that takes no view rebuild from a change (nothing but the copy's stamp
// then tells the old entry numbers from the new).
TEST_F(CursorChanges, ARangeWalkStopsAtItsBoundAfterAnotherSessionShiftsTheLeaf) {
  enum class Mode { Scan, Strict, NoRebuild };
  int table = 0;
  for (const Mode mode : {Mode::Scan, Mode::Strict, Mode::NoRebuild}) {
    for (const bool forward : {true, false}) {
      SCOPED_TRACE(std::string(mode == Mode::Scan ? "scan brackets" : mode == Mode::Strict ? "strict" : "no rebuild") +
                   (forward ? ", forward" : ", backward"));
      db.Session->StrictChangeDetection = mode == Mode::Strict;
      const std::string name = "shifted" + std::to_string(++table);
      MakeLapTable(*db.Db, name, 60, 4096);  // one leaf
      auto a = OpenCursor(*db.Db, name);
      a->NoChangeCheck = mode == Mode::NoRebuild;
      NameRangeWalk w(*a, forward);
      const auto walk = [&](const std::function<void()>& steps) {
        TOstrakScanScope scan;
        if (mode != Mode::Strict) scan.Add(*a);
        steps();
      };
      walk([&] {
        w.Start();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.Read());
      });
      {
        // Going forward the entries past the range's end move down into
        // the range's old entry numbers; going back those before its start
        // move up into them.
        TestDatabase other(engine, folder.Path());
        auto o = OpenCursor(*other.Db, name);
        for (uint32_t n = 5; n < 15; ++n) {
          if (forward)
            DeletePhysical(*o, n);
          else
            TableFiller(*o).Append({int64_t{1000 + n}, LapName(n) + "a"});
        }
      }
      walk([&] {
        while (w.Read()) {
        }
      });
      std::vector<std::string> expected;
      for (uint32_t n = 20; n <= 40; ++n) expected.push_back(LapName(n));
      if (!forward) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(w.seen, expected);
    }
  }
}

// Once two key deletes of an index went to the same leaf, the next goes
// down the same pages and entries again without a search. Between two runs
// of deletes in name order another writer commits: names just before the
// next one (it moves up in its leaf), names in the leaves before (their
// splits move the leaf's entry up in its parent), names just after it (the
// leaf splits), or nothing. The writer is another process, another session
// (whose commits drop the cursor's cached pages) or another cursor of the
// same database (which changes those pages in place, under the kept path).
// Every delete must take out its own keys and lower the counts above them:
// the indexes verify, and a walk by name gives the names left.
TEST_F(CursorChanges, KeyDeletesInOrderFollowWhatAnotherWriterCommittedBetweenThem) {
  constexpr uint32_t kLaps = 3000;
  constexpr uint32_t kFirst = 1500;  // the first record deleted
  constexpr uint32_t kRun = 6;       // records deleted in a row, before and after
  constexpr uint32_t kNext = kFirst + kRun;
  const auto numbered = [](const std::string& name, uint32_t i) {
    return name + "x" + std::string(i < 10 ? 2 : i < 100 ? 1 : 0, '0') + std::to_string(i);
  };
  std::vector<std::string> justBefore, leavesBefore, justAfter;
  for (uint32_t i = 0; i < 3; ++i) justBefore.push_back(numbered(LapName(kNext - 1), i));
  for (uint32_t i = 0; i < 300; ++i) leavesBefore.push_back(numbered(LapName(kFirst - 300 + i), 0));
  for (uint32_t i = 0; i < 100; ++i) justAfter.push_back(numbered(LapName(kNext), i));
  const struct {
    const char* Name;
    const std::vector<std::string>* Added;
  } cases[] = {{"no other writer", nullptr},
               {"names just before the next one", &justBefore},
               {"names in the leaves before", &leavesBefore},
               {"names just after the next one", &justAfter}};
  int table = 0;
  enum Writer { kProcess, kSession, kCursor };
  for (const Writer writer : {kProcess, kSession, kCursor}) {
    for (const auto& k : cases) {
      if (k.Added == nullptr && writer != kProcess) continue;
      SCOPED_TRACE(k.Name);
      SCOPED_TRACE(writer == kProcess ? "another process" : writer == kSession ? "another session" : "another cursor");
      const std::string name = "keptpath" + std::to_string(++table);
      MakeLapTable(*db.Db, name, kLaps);
      std::set<std::string> model;
      for (uint32_t n = 1; n <= kLaps; ++n) model.insert(LapName(n));
      auto a = OpenCursor(*db.Db, name);
      const auto deleteRun = [&](uint32_t from) {
        for (uint32_t n = from; n < from + kRun; ++n) {
          DeletePhysical(*a, n, false);
          model.erase(LapName(n));
        }
      };
      const auto add = [&](TOstrakDatabaseManager& into) {
        auto o = OpenCursor(into, name);
        for (size_t i = 0; i < k.Added->size(); ++i)
          AppendValues(*o, {int64_t{kLaps + 1 + static_cast<int64_t>(i)}, (*k.Added)[i]});
      };
      deleteRun(kFirst);
      const uint64_t kept = a->GetStats().KeptDeletePaths;
      EXPECT_GT(kept, 0u) << "deletes in order go down the kept path";
      if (k.Added != nullptr && writer == kProcess) {
        Child other([&](Child& self) {
          StartedEngine mine;
          TestDatabase odb(mine.Engine, folder.Path());
          add(*odb.Db);
          self.Report("done");
        });
        ASSERT_EQ(other.ReadLine(), "done");
        ASSERT_EQ(other.Wait(), 0);
      } else if (k.Added != nullptr && writer == kSession) {
        TestDatabase other(engine, folder.Path());
        add(*other.Db);
      } else if (k.Added != nullptr) {
        add(*db.Db);
      }
      if (k.Added != nullptr) model.insert(k.Added->begin(), k.Added->end());
      deleteRun(kNext);
      EXPECT_GT(a->GetStats().KeptDeletePaths, kept) << "and again after the other writer";
      EXPECT_TRUE(IndexesVerify(*a));
      a->SetIndexNumber(1);
      a->SetToBegin();
      std::vector<uint8_t> r(a->GetRecordSize());
      std::vector<std::string> names;
      while (a->GetNextRecord(r.data()) == 0) names.push_back(TextOf(*a, r.data(), 2));
      EXPECT_EQ(names, std::vector<std::string>(model.begin(), model.end()));
    }
  }
}

// Whether an index walk copies its records past the cache or reads them
// through it follows the table and the cache as they are at each read: the
// cache raised to hold the table between two reads, or another process
// appending past the cache, turns the walk's next reads the other way, and
// every record is read once, as committed.
TEST_F(CursorChanges, AnIndexWalkAsksAtEachReadWhetherTheTableFitsTheCache) {
  constexpr uint32_t kLaps = 300;
  constexpr uint32_t kRead = 20;  // records read before and after the change
  const struct {
    const char* Name;
    int32_t CacheBefore, CacheAfter;  // data buffers
    uint32_t Appended;                // records another process appends
    bool CachedAfter;
  } cases[] = {{"the cache raised to hold the table", 16, 100000, 0, true},
               {"another process appends past the cache", kLaps + 20, kLaps + 20, 100, false}};
  // The buffer count alone bounds the cache.
  engine.MaxTableDataBufferSize = 1 << 30;
  int table = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.Name);
    engine.MaxTableDataBufferCount = k.CacheBefore;
    const std::string name = "fits" + std::to_string(++table);
    ScatteredWalk walk = StartScatteredWalk(*db.Db, name, kLaps);
    auto& [model, where, a, r, seen] = walk;
    TOstrakDataFile& file = a->Table()->DataFile();
    const auto read = [&] { return walk.Read(); };
    {
      TOstrakScanScope scan;
      scan.Add(*a);
      a->SetToBegin();
      for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
    }
    // Each record's number is its n (appended in order, nothing freed).
    EXPECT_EQ(file.CachedBuffer(static_cast<int32_t>(seen.back().second)) != nullptr, !k.CachedAfter)
        << "before the change the walk read the other way";
    engine.MaxTableDataBufferCount = k.CacheAfter;
    if (k.Appended > 0) {
      Child other([&](Child& self) {
        StartedEngine mine;
        TestDatabase odb(mine.Engine, folder.Path());
        auto o = OpenCursor(*odb.Db, name);
        TableFiller filler(*o);
        for (uint32_t p = 1; p <= k.Appended; ++p)
          filler.Append({int64_t{kLaps + p}, ScatteredName(p) + "b", std::string(300, 'y')});
        self.Report("done");
      });
      ASSERT_EQ(other.ReadLine(), "done");
      ASSERT_EQ(other.Wait(), 0);
      for (uint32_t p = 1; p <= k.Appended; ++p) model[ScatteredName(p) + "b"] = kLaps + p;
    }
    const size_t before = seen.size();
    const int64_t readsBefore = file.Reads, bytesBefore = file.BytesRead;
    {
      TOstrakScanScope scan;
      scan.Add(*a);
      for (uint32_t i = 0; i < kRead; ++i) ASSERT_TRUE(read());
    }
    if (k.CachedAfter) {
      // A table the cache holds is read in aligned blocks, more than the
      // record each time.
      const int64_t reads = file.Reads - readsBefore;
      EXPECT_GT(reads, 0);
      EXPECT_GT(file.BytesRead - bytesBefore, reads * file.GetBufferSize()) << "read in blocks";
    }
    // Read through the cache, the last record is there (the cache keeps the
    // buffer count it was made with, so the earlier ones may have gone);
    // read past it, none is.
    for (size_t i = k.CachedAfter ? seen.size() - 1 : before; i < seen.size(); ++i)
      EXPECT_EQ(file.CachedBuffer(static_cast<int32_t>(seen[i].second)) != nullptr, k.CachedAfter)
          << seen[i].first << ": read " << (k.CachedAfter ? "through the cache" : "past the cache");
    {
      TOstrakScanScope scan;
      scan.Add(*a);
      while (read()) {
      }
    }
    // The first reads, then every record beyond the last of them.
    std::vector<std::pair<std::string, int64_t>> expected(seen.begin(), seen.begin() + kRead);
    for (auto it = model.upper_bound(seen[kRead - 1].first); it != model.end(); ++it) expected.emplace_back(*it);
    EXPECT_EQ(seen, expected);
  }
}


// An index walk past the cache copies the records the held leaf names ahead
// of it in one go, under one hold of the read lock, and gives its next
// records from that copy. Another writer commits while the walk stands
// inside such a copy (in the middle of a leaf) or at its end (a leaf's last
// record, the next copy's start): another cursor of the walk's session
// inside the walk's bracket (no lock is given up; inside a transaction not
// even a write reaches the file), another session or
// process between two scan brackets, or another process let in at a yield
// of one bracket. It
// changes the record two steps ahead, which the copy holds; the walk reads it
// as committed, each record once, in both directions, and goes on giving
// records from copies after the commit.
TEST_F(CursorChanges, AWalkGivingRecordsCopiedAheadReadsCommitsMadeBetweenTwoSteps) {
  constexpr uint32_t kLaps = 1500;
  constexpr uint32_t kYieldEvery = 100;  // 1500 records: a yield every 100 steps
  enum Writer { kCursor, kCursorInTransaction, kSession, kProcess, kProcessAtYield };
  enum Moment { kMidLeaf, kLeafEnd };
  const struct {
    const char* Name;
    Writer Who;
    Moment At;
  } cases[] = {{"another cursor, mid-leaf", kCursor, kMidLeaf},
               {"another cursor, at a leaf's end", kCursor, kLeafEnd},
               {"another cursor in a transaction, mid-leaf", kCursorInTransaction, kMidLeaf},
               {"another session, mid-leaf", kSession, kMidLeaf},
               {"another session, at a leaf's end", kSession, kLeafEnd},
               {"another process, mid-leaf", kProcess, kMidLeaf},
               {"another process, at a leaf's end", kProcess, kLeafEnd},
               {"another process at a yield, mid-leaf", kProcessAtYield, kMidLeaf}};
  engine.MaxTableDataBufferCount = 16;
  engine.TableMaxReadLockCount = kYieldEvery;
  TOstrakLockClock& clock = DefaultLockClock();
  int table = 0;
  for (const bool forward : {true, false})
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.Name) + (forward ? ", forward" : ", backward"));
      const std::string name = "ahead" + std::to_string(++table);
      ScatteredWalk walk = StartScatteredWalk(*db.Db, name, kLaps);
      auto& [model, where, a, r, seen] = walk;
      TOstrakPosition& position = PartsOf(*a).position;
      const auto read = [&] {
        if ((forward ? a->GetNextRecord(r.data()) : a->GetPriorRecord(r.data())) != 0) return false;
        seen.emplace_back(TextOf(*a, r.data(), 2), IntOf(*a, r.data(), 1));
        return true;
      };
      // Where the walk stands now: mid-leaf with three entries of the leaf
      // still ahead, or on the leaf's last entry in the walk's direction.
      const auto standsAt = [&](Moment m) {
        const uint32_t entry = position.HeldEntry(), count = position.HeldLeaf()->GetEntryCount();
        if (m == kLeafEnd) return forward ? entry == count : entry == 1;
        return forward ? entry > 1 && entry + 3 <= count : entry < count && entry > 3;
      };
      // The record two steps ahead of the last one read, in the walk's order.
      const auto twoAhead = [&] {
        const std::string& current = seen.back().first;
        auto it = model.find(current);
        if (forward) {
          std::advance(it, 2);
        } else {
          std::advance(it, -2);
        }
        return where[it->first];
      };
      const auto change = [&](TOstrakDatabaseManager& in, uint32_t p) {
        auto o = OpenCursor(in, name);
        if (!ChangePhysical(*o, p, 1, int64_t{100000} + p)) throw std::runtime_error("lock");
      };
      uint32_t target = 0;
      uint64_t copiedBefore = 0;
      if (k.Who == kProcessAtYield) {
        Child writer([&](Child& self) {
          StartedEngine mine;
          TestDatabase odb(mine.Engine, folder.Path());
          const uint32_t p = static_cast<uint32_t>(std::stoul(self.AwaitSignal()));
          change(*odb.Db, p);
          self.Report("done");
        });
        const uint32_t saved = TOstrakTableLockManager::WriterPauseMs.exchange(10000);
        int steps = 0;
        bool begun = false;
        // The hook runs before the step's yield: at a step that yields, the
        // writer is let go and waits for the lock until the yield lets it in.
        TOstrakCursor::ScanStepHook = [&] {
          if (++steps % kYieldEvery != 0 || steps < 2 * static_cast<int>(kYieldEvery) || target != 0 ||
              !standsAt(kMidLeaf))
            return;
          target = twoAhead();
          copiedBefore = a->GetStats().WalkBatchReads;
          writer.Signal(std::to_string(target));
          TOstrakTableLockManager& entry = *db.Db->LockManager->GetTableLockManager(name);
          const uint32_t start = clock.GetTickCount();
          while (!(begun = entry.Owner->HeldElsewhere(entry.TransactionByte(), 1)) &&
                 clock.GetTickCount() - start < 60000)
            clock.Sleep(1);
        };
        {
          TOstrakScanScope scan;
          scan.Add(*a);
          if (forward)
            a->SetToBegin();
          else
            a->SetToEnd();
          for (; read(); a->ScanStep()) {
          }
        }
        TOstrakCursor::ScanStepHook = nullptr;
        TOstrakTableLockManager::WriterPauseMs = saved;
        ASSERT_NE(target, 0u) << "no yield stood mid-leaf";
        EXPECT_TRUE(begun);
        EXPECT_EQ(writer.ReadLine(), "done");
        EXPECT_EQ(writer.Wait(), 0);
      } else {
        const bool inTransaction = k.Who == kCursorInTransaction;
        if (inTransaction) db.Db->StartTransaction(false, {name});
        {
          TOstrakScanScope scan;
          scan.Add(*a);
          if (forward)
            a->SetToBegin();
          else
            a->SetToEnd();
          while (seen.size() < 200 || !standsAt(k.At)) ASSERT_TRUE(read());
          target = twoAhead();
          copiedBefore = a->GetStats().WalkBatchReads;
          if (k.Who == kCursor || inTransaction) {
            // Inside the bracket: the walk's lock is never given up.
            change(*db.Db, target);
            while (read()) {
            }
          }
        }
        if (inTransaction) db.Db->Commit(false, false, false);
        if (k.Who == kSession) {
          TestDatabase other(engine, folder.Path());
          change(*other.Db, target);
        } else if (k.Who == kProcess) {
          Child other([&](Child& self) {
            StartedEngine mine;
            TestDatabase odb(mine.Engine, folder.Path());
            change(*odb.Db, target);
            self.Report("done");
          });
          ASSERT_EQ(other.ReadLine(), "done");
          ASSERT_EQ(other.Wait(), 0);
        }
        TOstrakScanScope scan;
        scan.Add(*a);
        while (read()) {
        }
      }
      EXPECT_GT(copiedBefore, 0u) << "records came from copies before the commit";
      EXPECT_GT(a->GetStats().WalkBatchReads, copiedBefore + kLaps / 4) << "and after it";
      model[ScatteredName(target)] = 100000 + target;
      std::vector<std::pair<std::string, int64_t>> expected(model.begin(), model.end());
      if (!forward) std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(seen, expected);
    }
}


// A record-by-record evaluation copies the records ahead a block at a time,
// never past its next yield of the read lock. Another session or process
// commits while the evaluation has given the lock up at a yield (a lock
// clock that runs the commit when the evaluation takes the lock again):
// records after the yield, which one block from before it would have held,
// are evaluated as committed.
TEST_F(CursorChanges, ARecordByRecordEvaluationReadsACommitMadeAtOneOfItsYields) {
  constexpr uint32_t kLaps = 3000;
  engine.TableMaxReadLockCount = 100;  // a yield every 30 records
  engine.MaxTableDataBufferCount = 16;
  TableShape shape;
  shape.Fields = {{"n", kTypeInteger}, {"pad", kTypeString, 500}};
  // The lock clock of the evaluating database: at its tenth read lock of
  // the evaluation (after nine yields) `commit` runs first.
  struct CommittingClock : TOstrakLockClock {
    std::function<void()> Commit;
    int Calls = 0;
    uint32_t GetTickCount() override {
      if (Commit && ++Calls == 10) Commit();
      return DefaultLockClock().GetTickCount();
    }
  } clock;
  for (const bool process : {false, true}) {
    SCOPED_TRACE(process ? "another process" : "another session");
    const std::string name = process ? "byprocess" : "bysession";
    CreateTestTable(*db.Db, name, shape);
    {
      auto filler = OpenCursor(*db.Db, name, true);
      TableFiller fill(*filler);
      for (uint32_t n = 1; n <= kLaps; ++n) fill.Append({int64_t{n}, LapName(n)});
    }
    // Records 271 .. 290 come after the ninth yield: out of the filter.
    const auto change = [&](TOstrakDatabaseManager& in) {
      auto o = OpenCursor(in, name);
      for (uint32_t p = 271; p <= 290; ++p)
        if (!ChangePhysical(*o, p, 1, int64_t{5000} + p)) throw std::runtime_error("lock");
    };
    auto c = OpenCursor(*db.Db, name);
    c->SetIndexNumber(kPhysicalOrder);
    TOstrakDataFile& file = c->Table()->DataFile();
    ASSERT_LT(file.GetMaxBuffers(), static_cast<int32_t>(kLaps)) << "the table is larger than the data cache";
    std::unique_ptr<Child> child;
    if (process) {
      child = std::make_unique<Child>([&](Child& self) {
        StartedEngine mine;
        TestDatabase odb(mine.Engine, folder.Path());
        self.AwaitSignal();
        change(*odb.Db);
        self.Report("done");
      });
    }
    bool committed = false;
    clock.Calls = 0;
    clock.Commit = [&] {
      if (process) {
        child->Signal("go");
        committed = child->ReadLine() == "done";
      } else {
        TestDatabase other(engine, folder.Path());
        change(*other.Db);
        committed = true;
      }
    };
    db.Db->SetLockClock(&clock);
    const int64_t mappedBefore = file.MappedReads;
    uint32_t handle = 0;
    c->AddFilter("n <= 1000", nullptr, false, TOstrakMethodRef{}, false, false, false, false, handle);
    c->ActivateFilter(handle);
    db.Db->SetLockClock(&DefaultLockClock());
    clock.Commit = nullptr;
    ASSERT_TRUE(committed);
    EXPECT_GT(file.MappedReads - mappedBefore, int64_t{kLaps} / 2) << "records came copied in blocks";
    EXPECT_EQ(c->GetRecordCount(), 980u);
    std::vector<uint8_t> r(c->GetRecordSize());
    std::vector<int64_t> seen;
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) seen.push_back(IntOf(*c, r.data(), 1));
    std::vector<int64_t> expected;
    for (int64_t n = 1; n <= 1000; ++n)
      if (n < 271 || n > 290) expected.push_back(n);
    EXPECT_EQ(seen, expected);
    c->DropFilter(handle, false);
    if (child) {
      EXPECT_EQ(child->Wait(), 0);
    }
  }
}

}  // namespace
}  // namespace ostrak::testing
