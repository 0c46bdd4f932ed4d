// The cursor's side of the table's locks: what an exclusive cursor skips,
// semaphores, the table lock and the view it rebuilds, the table's sizes,
// one cursor put on another's record, the read lock a block read keeps
// for its whole length, and every operation giving the read lock back.
#include <gtest/gtest.h>

#include <functional>

#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/ProcLocks.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/ScanScope.h"

namespace ostrak::testing {
namespace {

class CursorLocks : public DatabaseTest {
 protected:
  // Whether the cursor's table holds its read byte in the lock file now.
  bool ReadByteLocked(TOstrakCursor& c) { return ostrak::testing::ReadByteLocked(c, folder.File("ostrak.lck")); }
};

TEST_F(CursorLocks, AnExclusiveCursorTakesNoLockToEdit) {
  MakeLapTable(*db.Db, "shared", 3);
  MakeLapTable(*db.Db, "mine", 3);
  // During an edit: the record's lock byte in the data file, and the table
  // manager's set of locked records.
  std::vector<std::pair<size_t, size_t>> seen;
  engine.RecordTriggerHandler = [&](uint8_t kind, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* c,
                                    int32_t, void*, void*) {
    if (kind != 1 && kind != 5) return;
    const std::string file = folder.File((c->GetTableName() == "mine" ? "mine" : "shared") + std::string(".dat"));
    seen.emplace_back(OfdLocksOf(file).size(), c->Table()->LockedRecordCount());
  };
  for (bool exclusive : {false, true}) {
    auto c = OpenCursor(*db.Db, exclusive ? "mine" : "shared", exclusive);
    AppendValues(*c, {int64_t{4}, LapName(4)});
    std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
    c->DeleteRecord(r.data(), true);
    EXPECT_EQ(c->GetTableRecordCount(), 3u);
    c->LockTable();
    EXPECT_EQ(c->Table()->TableLocked(), !exclusive) << "an exclusive cursor locks nothing";
    if (!exclusive) c->UnlockTable();
  }
  engine.RecordTriggerHandler = nullptr;
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(size_t{1}, size_t{1})) << "shared append: the new record's byte";
  EXPECT_EQ(seen[1], std::make_pair(size_t{1}, size_t{1})) << "shared delete";
  EXPECT_EQ(seen[2], std::make_pair(size_t{0}, size_t{0})) << "exclusive append";
  EXPECT_EQ(seen[3], std::make_pair(size_t{0}, size_t{0})) << "exclusive delete";
}

TEST_F(CursorLocks, SemaphoresByNumber) {
  MakeLapTable(*db.Db, "shared", 1);
  MakeLapTable(*db.Db, "mine", 1);
  for (bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    auto c = OpenCursor(*db.Db, exclusive ? "mine" : "shared", exclusive);
    EXPECT_FALSE(c->LockSemaphore(0));
    EXPECT_FALSE(c->LockSemaphore(1025));
    EXPECT_TRUE(c->LockSemaphore(1));
    EXPECT_TRUE(c->LockSemaphore(1024));
    EXPECT_EQ(OfdLocksOf(folder.File((exclusive ? "mine" : "shared") + std::string(".dat"))).size(), 2u);
    EXPECT_TRUE(c->UnlockSemaphore(1));
    EXPECT_TRUE(c->UnlockSemaphore(1024));
    EXPECT_FALSE(c->UnlockSemaphore(0));
  }
  std::unique_ptr<TOstrakCursor> closed(TOstrakCursor::Create(db.Db.get(), false));
  EXPECT_FALSE(closed->LockSemaphore(1));
}

TEST_F(CursorLocks, TheTableLockSeesAnotherProcesssAppend) {
  MakeLapTable(*db.Db, "laps", 20);
  auto c = OpenCursor(*db.Db, "laps");
  EXPECT_EQ(c->GetRecordCount(), 20u);
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    AppendValues(*w, {int64_t{21}, LapName(21)});
    self.Report("appended");
  });
  ASSERT_EQ(writer.ReadLine(), "appended");
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_EQ(c->GetRecordCount(), 20u) << "not looked yet";
  c->LockTable();
  EXPECT_EQ(c->GetRecordCount(), 21u);
  EXPECT_TRUE(c->Table()->TableLocked());
  EXPECT_EQ(EngineErrorOf([&] { c->LockTable(); }), OSTRAK_LOCKED);
  // A record lock under the table lock needs no byte of its own.
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  c->GetNextRecord(r.data());
  EXPECT_EQ(c->GetCurRecord(r.data(), true), 0);
  c->CancelRecord();
  c->UnlockTable();
  EXPECT_EQ(EngineErrorOf([&] { c->UnlockTable(); }), OSTRAK_UNLOCKFAILED);
}

// Two processes append to one table in turns, each with the table's units
// cached from its own appends: every append takes the unit past the last
// one either process wrote (the count as the table's header has it under
// the write lock, not as this process's cache last saw it), and every
// record is there with its keys.
TEST_F(CursorLocks, AppendsOfTwoProcessesInTurnTakeTheUnitPastTheOthers) {
  MakeLapTable(*db.Db, "laps", 20);
  auto c = OpenCursor(*db.Db, "laps");
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    for (uint32_t i = 0; i < 3; ++i) {
      self.AwaitSignal();
      self.Report(std::to_string(AppendValues(*w, {int64_t{100 + i}, LapName(100 + i)})));
    }
  });
  std::vector<uint32_t> numbers;
  for (uint32_t i = 0; i < 3; ++i) {
    numbers.push_back(AppendValues(*c, {int64_t{200 + i}, LapName(200 + i)}));
    writer.Signal("go");
    numbers.push_back(static_cast<uint32_t>(std::stoul(writer.ReadLine())));
  }
  ASSERT_EQ(writer.Wait(), 0);
  EXPECT_EQ(numbers, (std::vector<uint32_t>{21, 22, 23, 24, 25, 26}));
  const std::vector<int32_t> expected = {200, 100, 201, 101, 202, 102};
  for (uint32_t n = 21; n <= 26; ++n) {
    GoToPhysical(*c, n);
    EXPECT_EQ(CurrentN(*c), expected[n - 21]) << n;
  }
  EXPECT_EQ(c->GetRecordCount(), 26u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(CursorLocks, TableSizes) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}};
  CreateTestTable(*db.Db, "memos", tableShape);
  auto c = NamedCursor(*db.Db, "memos");
  EXPECT_EQ(c->GetTableSize(), 0);
  c->Open();
  AppendValues(*c, {int64_t{1}});
  TOstrakTableManager& t = *c->Table();
  EXPECT_EQ(c->GetDataFileSize(), 512 + 768 * 2 + t.GetRecordSize());
  EXPECT_EQ(c->GetIndexFileSize(), t.GetIndexFileSize());
  EXPECT_EQ(c->GetBlobFileSize(), 512);
  EXPECT_EQ(c->GetTableSize(), c->GetDataFileSize() + c->GetIndexFileSize() + c->GetBlobFileSize());
  c->Close();
  EXPECT_EQ(c->GetTableSize(), 0);
}

TEST_F(CursorLocks, SetToCursorStandsOnTheSameRecordOrRaises) {
  MakeLapTable(*db.Db, "laps", 30);
  auto source = OpenCursor(*db.Db, "laps");
  auto target = OpenCursor(*db.Db, "laps");
  CoreOf(*target).SelectIndex(2);  // n descending
  PartsOf(*target).view.RebuildRangeAndFilter();
  ASSERT_TRUE(source->SetToRecNo(17));
  target->SetToCursor(*source);
  EXPECT_EQ(CurrentN(*target), 17);
  // Outside the target's range.
  std::vector<uint8_t> low(target->GetRecordSize()), high(target->GetRecordSize());
  SetValue(*target, low.data(), 1, int64_t{10});
  SetValue(*target, high.data(), 1, int64_t{5});
  target->SetRange(false, low.data(), 0, high.data(), 0);
  EXPECT_EQ(EngineErrorOf([&] { target->SetToCursor(*source); }), OSTRAK_RECNOTFOUND);
  ASSERT_TRUE(source->SetToRecNo(7));
  target->SetToCursor(*source);
  EXPECT_EQ(CurrentN(*target), 7);
  // Physical order.
  auto physical = OpenCursor(*db.Db, "laps", false, true);
  physical->SetToCursor(*source);
  EXPECT_EQ(CurrentN(*physical), 7);
}

// Strict change detection: a block read positions on its bookmark through a
// nested operation and reads on; the read byte stays held for the whole
// block, so no writer of another process can change the table meanwhile.
TEST_F(CursorLocks, ABookmarkBlockReadKeepsItsReadLockToTheEnd) {
  db.Session->StrictChangeDetection = true;
  MakeLapTable(*db.Db, "laps", 200, 1024);
  auto c = OpenCursor(*db.Db, "laps");
  ASSERT_TRUE(c->SetToRecNo(10));
  std::vector<uint8_t> mark(c->GetBookmarkSize());
  c->GetBookmark(mark.data());
  c->Table()->DiscardBuffers(false, false, false);  // every page is read again
  int checked = 0, held = 0;
  c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint) {
    ++checked;
    held += ReadByteLocked(*c) ? 1 : 0;
  };
  std::vector<uint8_t> records(static_cast<size_t>(c->GetRecordSize()) * 120), bookmarks(mark.size() * 120);
  int32_t count = 120;
  EXPECT_EQ(c->ReadBookmarkRecordBlock(0, mark.data(), true, count, records.data(), bookmarks.data()), 0);
  c->Table()->FaultHook = nullptr;
  EXPECT_EQ(count, 120);
  EXPECT_GT(checked, 3);
  EXPECT_EQ(held, checked) << "held at every page the block read";
  EXPECT_FALSE(ReadByteLocked(*c)) << "and released at the end";
  // A forked writer gets the table only after the read.
  Child writer([&](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    AppendValues(*w, {int64_t{201}, LapName(201)});
    self.Report("appended");
  });
  EXPECT_EQ(writer.ReadLine(), "appended");
  EXPECT_EQ(writer.Wait(), 0);
}

// A scan bracket keeps the read lock from the first page it reads to its
// end, across operations. An edit of this process in the middle of the scan
// gets the table at once (the idle scan's read lock makes way for the write
// lock instead of being waited for), and the scan goes on over the new
// record.
TEST_F(CursorLocks, AScanKeepsTheReadLockToItsEndAndMakesWayForItsOwnProcesssWrite) {
  MakeLapTable(*db.Db, "laps", 40);
  engine.TableWriteLockTimeout = 1;  // a wait for ourselves fails soon
  auto c = OpenCursor(*db.Db, "laps");
  auto w = OpenCursor(*db.Db, "laps");
  std::vector<uint8_t> r(c->GetRecordSize());
  c->Table()->DiscardBuffers(false, false, false);
  {
    TOstrakScanScope scan;
    scan.Add(*c);
    c->SetToBegin();
    int read = 0;
    for (; read < 2 && c->GetNextRecord(r.data()) == 0; c->ScanStep()) ++read;
    EXPECT_TRUE(ReadByteLocked(*c)) << "kept between operations";
    EXPECT_EQ(EngineErrorOf([&] { AppendValues(*w, {int64_t{41}, LapName(41)}); }), 0);
    for (; c->GetNextRecord(r.data()) == 0; c->ScanStep()) ++read;
    EXPECT_EQ(read, 41);
    EXPECT_TRUE(ReadByteLocked(*c));
  }
  EXPECT_FALSE(ReadByteLocked(*c)) << "given back at the scan's end";
}

// After each operation of the cursor, also one that fails, another
// process appends at once: no operation leaves the table's read lock
// behind. A record lock used to keep it until the process ended.
TEST_F(CursorLocks, EveryOperationGivesTheReadLockBack) {
  MakeLapTable(*db.Db, "laps", 40);
  Child appender([&](Child& self) {
    StartedEngine mine;
    mine.Engine.TableWriteLockTimeout = 0;  // at once, or refused
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    uint32_t n = 1000;
    while (self.AwaitSignal() == "append") {
      ++n;
      self.Report(std::to_string(EngineErrorOf([&] { AppendValues(*w, {int64_t{n}, LapName(n)}); })));
    }
  });
  TestDatabase rival{engine, folder.Path()};
  rival.Session->LockRetryCount = 0;
  auto held = OpenCursor(*rival.Db, "laps");
  auto c = OpenCursor(*db.Db, "laps");
  db.Session->LockRetryCount = 0;
  std::vector<uint8_t> r(c->GetRecordSize()), mark(c->GetBookmarkSize()), key(c->GetRecordSize());
  SetValue(*c, key.data(), 1, int64_t{7});
  SetValue(*c, key.data(), 2, LapName(7));
  const uint16_t nameField = 2;
  struct Step {
    std::string Name;
    std::function<void()> Run;
  };
  const std::vector<Step> steps = {
      {"SetToBegin", [&] { c->SetToBegin(); }},
      {"GetNextRecord", [&] { c->GetNextRecord(r.data()); }},
      {"SetToEnd", [&] { c->SetToEnd(); }},
      {"GetPriorRecord", [&] { c->GetPriorRecord(r.data()); }},
      {"SetToRecNo", [&] { c->SetToRecNo(12); }},
      {"GetBookmark", [&] { c->GetBookmark(mark.data()); }},
      {"SetToBookmark", [&] { c->SetToBookmark(mark.data(), false, false); }},
      {"GetCurRecord", [&] { c->GetCurRecord(r.data(), false); }},
      {"LockRecord", [&] { c->LockRecord(0); }},
      {"UnlockRecord", [&] { c->UnlockRecord(0, false); }},
      {"GetCurRecord locked", [&] { c->GetCurRecord(r.data(), true); }},
      {"ModifyRecord", [&] {
         SetValue(*c, r.data(), 1, int64_t{500});
         c->ModifyRecord(r.data(), true, true, false);
       }},
      {"SetIndexName", [&] { c->SetIndexName("byName"); }},
      {"Find", [&] { c->Find(false, key.data(), 1, false, 0, r.data()); }},
      {"Locate", [&] { c->Locate(1, &nameField, key.data(), false, 0, r.data()); }},
      {"SetRange", [&] { c->SetRange(false, key.data(), 1, key.data(), 1); }},
      {"ResetRange", [&] { c->ResetRange(); }},
      {"GetRecordCount", [&] { c->GetRecordCount(); }},
      {"ReadFirstRecordBlock", [&] {
         int32_t count = 5;
         std::vector<uint8_t> records(r.size() * 5), marks(size_t{c->GetBookmarkSize()} * 5);
         c->ReadFirstRecordBlock(count, records.data(), marks.data());
       }},
      {"Refresh", [&] { c->Refresh(); }},
      {"ResetView", [&] { c->ResetView(); }},
      {"AppendRecord", [&] { AppendValues(*c, {int64_t{900}, LapName(900)}); }},
      {"DeleteRecord", [&] {
         c->GetCurRecord(r.data(), false);
         c->DeleteRecord(r.data(), true);
       }},
      {"LockRecord refused", [&] {
         c->SetToRecNo(3);
         const uint32_t n = c->GetPhysicalRecNo();
         held->SetToRecNo(3);
         held->LockRecord(0);
         EXPECT_NE(EngineErrorOf([&] { c->LockRecord(n); }), 0);
         held->UnlockRecord(0, false);
       }},
      {"SetToRecNo past the end", [&] { c->SetToRecNo(100000); }},
      {"AddFilter", [&] {
         uint32_t handle = 0;
         c->AddFilter("n > 10", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
         c->ActivateFilter(handle);
       }},
      {"filtered GetNextRecord", [&] {
         c->SetToBegin();
         c->GetNextRecord(r.data());
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Run();
    EXPECT_FALSE(ReadByteLocked(*c));
    appender.Signal("append");
    EXPECT_EQ(appender.ReadLine(), "0");
  }
  appender.Signal("end");
  EXPECT_EQ(appender.Wait(), 0);
}

}  // namespace
}  // namespace ostrak::testing
