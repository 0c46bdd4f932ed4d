// Navigation and record numbers on one small table: begin and end, moves by
// counts, ranges whose bounds fall at leaf edges, N-th record positioning,
// physical order over deleted slots, and the read-ahead counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/ScanScope.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

class CursorNavigation : public DatabaseTest {
 protected:
  // The key of a record holding `name` (field 2) for the current index.
  std::vector<uint8_t> NameKey(TOstrakCursor& c, const std::string& name) {
    std::vector<uint8_t> record(c.GetRecordSize()), key(c.KeySize());
    SetValue(c, record.data(), 2, name);
    c.BuildKeyFromRecord(record.data(), key.data());
    return key;
  }
  void SetNameRange(TOstrakCursor& c, const std::string& from, const std::string& to) {
    PartsOf(c).view.SetRangeStartKey(NameKey(c, from).data());
    PartsOf(c).view.SetRangeEndKey(NameKey(c, to).data());
    PartsOf(c).view.SetRangeActive();
    PartsOf(c).view.RebuildRangeAndFilter();
  }
  // The first and last lap number of every leaf of the current index.
  std::vector<std::pair<int32_t, int32_t>> Leaves(TOstrakCursor& c) {
    std::vector<std::pair<int32_t, int32_t>> leaves;
    c.SetToBegin();
    int32_t first = CurrentN(c);
    uint32_t page = PartsOf(c).position.HeldLeaf()->Number;
    int32_t last = first;
    for (;;) {
      PartsOf(c).position.MoveBy(1);
      if (c.IsEof()) break;
      PartsOf(c).position.LoadCurrentRecord(kForward);
      if (static_cast<uint32_t>(PartsOf(c).position.HeldLeaf()->Number) != page) {
        leaves.emplace_back(first, last);
        first = CurrentN(c);
        page = PartsOf(c).position.HeldLeaf()->Number;
      }
      last = CurrentN(c);
    }
    leaves.emplace_back(first, last);
    return leaves;
  }
};

TEST_F(CursorNavigation, BeginAndEndOnEmptyAndFullViews) {
  MakeLapTable(*db.Db, "none", 0);
  MakeLapTable(*db.Db, "five", 5);
  auto empty = OpenCursor(*db.Db, "none");
  for (auto go : {&TOstrakCursor::SetToBegin, &TOstrakCursor::SetToEnd}) {
    (empty.get()->*go)();
    EXPECT_TRUE(empty->IsBof() && empty->IsEof());
    EXPECT_EQ(empty->GetRecNo(), 0u);
    EXPECT_EQ(empty->GetPhysicalRecNo(), 0u);
  }
  auto full = OpenCursor(*db.Db, "five");
  full->SetToEnd();
  EXPECT_TRUE(full->IsEof() && !full->IsBof());
  EXPECT_EQ(CurrentN(*full), 5);
  full->SetToBegin();
  EXPECT_TRUE(full->IsBof() && !full->IsEof());
  EXPECT_EQ(CurrentN(*full), 1);
  EXPECT_EQ(full->GetRecNo(), 1u);
}

TEST_F(CursorNavigation, MovesStopAtTheEndsOfTheView) {
  MakeLapTable(*db.Db, "five", 5);
  auto c = OpenCursor(*db.Db, "five");
  struct Case {
    int32_t from, by, at;
    bool bof, eof;
  } cases[] = {
      {3, 5, 5, false, true}, {3, 2, 5, false, false}, {3, -2, 1, false, false},
      {3, -3, 1, true, false}, {1, INT32_MAX, 5, false, true}, {5, INT32_MIN, 1, true, false},
      {2, 0, 2, false, false},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c->SetToRecNo(k.from));
    PartsOf(*c).position.MoveBy(k.by);
    PartsOf(*c).position.LoadCurrentRecord(kForward);
    EXPECT_EQ(CurrentN(*c), k.at) << k.from << " by " << k.by;
    EXPECT_EQ(c->IsBof(), k.bof) << k.from << " by " << k.by;
    EXPECT_EQ(c->IsEof(), k.eof) << k.from << " by " << k.by;
  }
  EXPECT_FALSE(c->SetToRecNo(6));
  EXPECT_TRUE(c->IsEof());
  // A step inside the page held copies nothing.
  ASSERT_TRUE(c->SetToRecNo(2));
  const uint64_t copies = c->GetStats().LeafCopies;
  PartsOf(*c).position.MoveBy(1);
  PartsOf(*c).position.MoveBy(-1);
  EXPECT_EQ(c->GetStats().LeafCopies, copies);
  EXPECT_FALSE(c->SetToRecNo(INT32_MIN));
  EXPECT_TRUE(c->IsBof());
}

TEST_F(CursorNavigation, NthRecordOfTenAndOfARange) {
  MakeLapTable(*db.Db, "ten", 10);
  auto c = OpenCursor(*db.Db, "ten");
  PartsOf(*c).position.SeekSequenceNumber(0);
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_TRUE(c->IsBof() && !c->IsEof());
  EXPECT_EQ(CurrentN(*c), 1);
  PartsOf(*c).position.SeekSequenceNumber(11);
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_TRUE(!c->IsBof() && c->IsEof());
  EXPECT_EQ(CurrentN(*c), 10);
  PartsOf(*c).position.SeekSequenceNumber(7);
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 7);
  EXPECT_EQ(c->GetRecNo(), 7u);

  CoreOf(*c).SelectIndex(1);
  SetNameRange(*c, LapName(5), LapName(8));
  EXPECT_EQ(c->GetRecordCount(), 4u);
  c->SetToBegin();
  EXPECT_EQ(CurrentN(*c), 5);
  EXPECT_EQ(c->GetRecNo(), 1u) << "the range's first entry is the view's first record";
  EXPECT_TRUE(c->SetToRecNo(4));
  EXPECT_EQ(CurrentN(*c), 8);
  c->SetToEnd();
  EXPECT_EQ(CurrentN(*c), 8);
  EXPECT_EQ(c->GetRecNo(), c->GetRecordCount());
}

// Range bounds just past the last key of a leaf, just before the first key of
// the next, and a range between two neighbouring keys.
TEST_F(CursorNavigation, RangeBoundsAtLeafEdges) {
  MakeLapTable(*db.Db, "laps", 120);
  auto c = OpenCursor(*db.Db, "laps");
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  const auto leaves = Leaves(*c);
  ASSERT_GE(leaves.size(), 3u);
  const int32_t edge = leaves[0].second;  // last lap of the first leaf
  struct Case {
    std::string from, to;
    int32_t first, last;
    uint32_t count;
  } cases[] = {
      {LapName(edge) + "a", LapName(edge + 3), edge + 1, edge + 3, 3},
      {LapName(edge - 2), LapName(edge) + "z", edge - 2, edge, 3},
      {LapName(edge), LapName(edge) + "z", edge, edge, 1},
      {LapName(edge) + "a", LapName(edge) + "z", 0, 0, 0},
      {LapName(edge + 3), LapName(edge), 0, 0, 0},
      {"lap", LapName(1), 1, 1, 1},
      {LapName(120), "lap9", 120, 120, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.from + " .. " + k.to);
    SetNameRange(*c, k.from, k.to);
    EXPECT_EQ(c->GetRecordCount(), k.count);
    c->SetToBegin();
    if (k.count == 0) {
      EXPECT_TRUE(c->IsBof() && c->IsEof());
      continue;
    }
    EXPECT_EQ(CurrentN(*c), k.first);
    c->SetToEnd();
    EXPECT_EQ(CurrentN(*c), k.last);
    EXPECT_EQ(c->GetRecNo(), k.count);
  }
}

TEST_F(CursorNavigation, SeekKeyNearestAndOutsideTheRange) {
  MakeLapTable(*db.Db, "laps", 30);
  auto c = OpenCursor(*db.Db, "laps");
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  EXPECT_TRUE(PartsOf(*c).position.SeekKey(NameKey(*c, LapName(12)).data(), false, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 12);
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(NameKey(*c, LapName(12) + "x").data(), false, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 12) << "without nearest the cursor does not move";
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(NameKey(*c, LapName(12) + "x").data(), true, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 13);
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(NameKey(*c, "zzz").data(), true, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 30);
  EXPECT_TRUE(c->IsEof());
  SetNameRange(*c, LapName(10), LapName(20));
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(NameKey(*c, LapName(3)).data(), true, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 10) << "below the range: its first record";
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(NameKey(*c, LapName(25)).data(), true, false));
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(CurrentN(*c), 20) << "above the range: its last record";
}

// Under a scan's read lock a step inside the leaf held reads no page; the
// walks must still be the index's: both directions, across leaf edges, with
// and without a range and a filter that hides runs of entries, the same in
// the scan as in single operations.
TEST_F(CursorNavigation, ScanStepsInsideALeafFollowTheIndex) {
  MakeLapTable(*db.Db, "laps", 300);
  auto c = OpenCursor(*db.Db, "laps");
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  ASSERT_GE(Leaves(*c).size(), 3u);
  struct Case {
    int32_t from, to;  // range of laps (0: none)
    const char* filter;
    std::function<bool(int32_t)> keep;
  } cases[] = {
      {0, 0, nullptr, [](int32_t) { return true; }},
      {37, 251, nullptr, [](int32_t) { return true; }},
      {0, 0, "n < 60 or n > 140", [](int32_t n) { return n < 60 || n > 140; }},
      {37, 251, "n <> 100 and n <> 101 and n < 230", [](int32_t n) { return n != 100 && n != 101 && n < 230; }},
  };
  std::vector<uint8_t> record(c->GetRecordSize()), start(c->GetRecordSize()), end(c->GetRecordSize());
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.from) + ".." + std::to_string(k.to) + " " + (k.filter ? k.filter : ""));
    std::vector<int32_t> expected;
    for (int32_t n = 1; n <= 300; ++n)
      if ((k.from == 0 || (n >= k.from && n <= k.to)) && k.keep(n)) expected.push_back(n);
    if (k.from != 0) {
      SetValue(*c, start.data(), 2, LapName(k.from));
      SetValue(*c, end.data(), 2, LapName(k.to));
      c->SetRange(false, start.data(), 1, end.data(), 1);
    }
    uint32_t handle = 0;
    if (k.filter != nullptr) {
      c->AddFilter(std::string_view(k.filter), nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
      c->ActivateFilter(handle);
    }
    for (const bool scan : {true, false}) {
      SCOPED_TRACE(scan ? "in a scan" : "single operations");
      std::vector<int32_t> forward, backward;
      const int64_t pagesBefore = c->Table()->IndexFile().Hits;
      {
        TOstrakScanScope scope;
        if (scan) scope.Add(*c);
        c->SetToBegin();
        for (; c->GetNextRecord(record.data()) == 0; c->ScanStep()) forward.push_back(CurrentN(*c));
        c->SetToEnd();
        for (; c->GetPriorRecord(record.data()) == 0; c->ScanStep()) backward.push_back(CurrentN(*c));
      }
      const int64_t pages = c->Table()->IndexFile().Hits - pagesBefore;
      EXPECT_EQ(forward, expected);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, expected);
      // Page fetches per record read: one per step without the lock, a few
      // per leaf with it.
      if (scan)
        EXPECT_LT(pages, static_cast<int64_t>(expected.size()) / 2);
      else
        EXPECT_GE(pages, static_cast<int64_t>(expected.size()) * 2);
    }
    if (k.filter != nullptr) c->DropFilter(handle, false);
    if (k.from != 0) c->ResetRange();
  }
}

// A record another cursor of this process adds next to the current one, in
// the middle of the leaf held, is the next record of a scan.
TEST_F(CursorNavigation, ScanStepSeesAnEntryAddedToTheLeafHeld) {
  MakeLapTable(*db.Db, "laps", 60);
  auto reader = OpenCursor(*db.Db, "laps");
  auto writer = OpenCursor(*db.Db, "laps");
  CoreOf(*reader).SelectIndex(1);
  PartsOf(*reader).view.RebuildRangeAndFilter();
  std::vector<uint8_t> record(reader->GetRecordSize());
  TOstrakScanScope scope;
  scope.Add(*reader);
  reader->SetToBegin();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(reader->GetNextRecord(record.data()), 0);
  ASSERT_EQ(CurrentN(*reader), 10);
  ASSERT_GT(PartsOf(*reader).position.HeldEntry(), 1u);
  ASSERT_LT(PartsOf(*reader).position.HeldEntry(), PartsOf(*reader).position.HeldLeaf()->GetEntryCount());
  TableFiller(*writer).Append({int64_t{1000}, LapName(10) + "b"});
  ASSERT_EQ(reader->GetNextRecord(record.data()), 0);
  EXPECT_EQ(CurrentN(*reader), 1000);
  ASSERT_EQ(reader->GetNextRecord(record.data()), 0);
  EXPECT_EQ(CurrentN(*reader), 11);
  ASSERT_EQ(reader->GetPriorRecord(record.data()), 0);
  EXPECT_EQ(CurrentN(*reader), 1000);
}

TEST_F(CursorNavigation, PhysicalOrderWalksEverySlotDeletedOnesIncluded) {
  MakeLapTable(*db.Db, "five", 5);
  {
    auto editor = OpenCursor(*db.Db, "five", true);
    TableFiller fill(*editor);
    fill.Delete(2);
    fill.Delete(3);
  }
  auto c = OpenCursor(*db.Db, "five", false, true);
  EXPECT_EQ(c->GetRecordCount(), 3u);
  PartsOf(*c).position.SeekSequenceNumber(3);
  PartsOf(*c).position.LoadCurrentRecord(kForward);
  EXPECT_EQ(c->GetPhysicalRecNo(), 3u);
  EXPECT_EQ(TOstrakCursor::GetRecordStatus(c->CurrentRecord()), 1) << "the reader sees the deleted slot";
  EXPECT_EQ(c->GetRecNo(), 0u) << "physical order has no sequence numbers";
  c->SetToBegin();
  std::vector<uint32_t> slots;
  for (;;) {
    PartsOf(*c).position.MoveBy(1);
    if (c->IsEof()) break;
    slots.push_back(c->GetPhysicalRecNo());
  }
  EXPECT_EQ(slots, (std::vector<uint32_t>{2, 3, 4, 5}));
  PartsOf(*c).position.SeekPhysicalRecordNumber(99);
  EXPECT_EQ(c->GetPhysicalRecNo(), 5u);
  PartsOf(*c).position.SeekPhysicalRecordNumber(-4);
  EXPECT_EQ(c->GetPhysicalRecNo(), 1u);
  PartsOf(*c).position.LoadPhysicalRecord(4);
  EXPECT_EQ(CurrentN(*c), 4);
  PartsOf(*c).position.LoadPhysicalRecord(6);
  EXPECT_EQ(CurrentN(*c), 0) << "no such record: the buffer is cleared";
}

TEST_F(CursorNavigation, RunsOfConsecutiveRecordsForReadAhead) {
  MakeLapTable(*db.Db, "laps", 60);
  auto c = OpenCursor(*db.Db, "laps");
  auto page = PartsOf(*c).tree.AllocIndexPageBuffer(CoreOf(*c).Index);
  page->Bind(5, true, 0, false);
  page->SetPageType(kPageLeaf);
  uint32_t pos = 0;
  const uint8_t key[5] = {};
  for (uint32_t record : {8u, 9u, 10u, 14u}) {
    page->InsertEntry(key, pos);
    page->SetEntryPointer(pos, record);
  }
  EXPECT_EQ(PartsOf(*c).position.CountConsecutiveEntries(*page, 10, 1, kForward), 3u);
  EXPECT_EQ(PartsOf(*c).position.CountConsecutiveEntries(*page, 2, 1, kForward), 2u);
  EXPECT_EQ(PartsOf(*c).position.CountConsecutiveEntries(*page, 10, 3, kBackward), 3u);
  EXPECT_EQ(PartsOf(*c).position.CountConsecutiveEntries(*page, 10, 4, kBackward), 1u);

  // Index order: the run ends at the page's edge.
  c->SetToBegin();
  const uint32_t leafEntries = PartsOf(*c).position.HeldLeaf()->GetEntryCount();
  EXPECT_EQ(c->GetReadAheadCount(1000, kForward), static_cast<int32_t>(leafEntries));
  PartsOf(*c).position.MoveBy(static_cast<int32_t>(leafEntries) - 1);
  EXPECT_EQ(c->GetReadAheadCount(1000, kForward), 1);

  // Physical order: gaps of at most limit / 4 unset slots are bridged.
  auto physical = OpenCursor(*db.Db, "laps", false, true);
  // The view shows slots 1-3, 6, 7, 11 and 12 (record n lies in slot n).
  uint32_t handle = 0;
  physical->AddFilter(std::string_view("n <= 3 or n = 6 or n = 7 or n = 11 or n = 12"), nullptr, true,
                      TOstrakMethodRef{}, false, false, false, false, handle);
  physical->ActivateFilter(handle);
  ASSERT_EQ(physical->GetRecordCount(), 7u);
  PartsOf(*physical).position.LoadPhysicalRecord(1);
  EXPECT_EQ(physical->GetPhysicalReadAheadCount(8, kForward), 7) << "gap 4-5 bridged, 8-10 not";
  EXPECT_EQ(physical->GetPhysicalReadAheadCount(4, kForward), 3) << "a gap of two exceeds 4 / 4";
  PartsOf(*physical).position.LoadPhysicalRecord(12);
  EXPECT_EQ(physical->GetPhysicalReadAheadCount(16, kBackward), 12);
  const uint32_t before = CoreOf(*physical).ReadAheadRequests;
  physical->LocalReadAheadMinimum = 9;
  EXPECT_EQ(physical->GetReadAheadCount(4, kForward), 9);
  EXPECT_EQ(CoreOf(*physical).ReadAheadRequests, before + 1);
}

// Reads follow the file, not the scan: a walk over `n` descending meets the
// records in falling numbers and reads them in runs downwards, growing
// while the walk goes on; a positioning reads its record alone.
TEST_F(CursorNavigation, ReadAheadFollowsTheFileWhateverTheScanDirection) {
  MakeLapTable(*db.Db, "laps", 60);
  auto c = OpenCursor(*db.Db, "laps");
  TOstrakDataFile& file = c->Table()->DataFile();
  CoreOf(*c).SelectIndex(2);  // n descending
  PartsOf(*c).view.RebuildRangeAndFilter();
  c->Table()->DiscardBuffers(false, false, false);
  const int64_t runsBefore = file.RunReads;
  std::vector<uint8_t> r(c->GetRecordSize());
  std::vector<int64_t> seen;
  c->SetToBegin();
  while (c->GetNextRecord(r.data()) == 0) seen.push_back(CurrentN(*c));
  std::vector<int64_t> expected(60);
  for (int64_t i = 0; i < 60; ++i) expected[static_cast<size_t>(i)] = 60 - i;
  EXPECT_EQ(seen, expected);
  // 60, then 58-59, 50-57 and the rest in at most two more runs.
  EXPECT_LE(file.RunReads - runsBefore, 6) << "one read per record before";

  // Positioned in `n` ascending (records in file order), a record alone;
  // with a cache smaller than the file, the run follows the leaf.
  engine.MaxTableDataBufferCount = 16;
  CoreOf(*c).SelectIndex(0);
  PartsOf(*c).view.RebuildRangeAndFilter();
  c->Table()->DiscardBuffers(false, false, false);
  const int64_t bytesBefore = file.BytesRead;
  ASSERT_TRUE(c->SetToRecNo(30));
  EXPECT_EQ(CurrentN(*c), 30);
  EXPECT_EQ(file.BytesRead - bytesBefore, file.GetBufferSize());
  // Stepping on, the runs grow: upwards now, the scan's way.
  int32_t below = -1, above = -1;
  c->GetNextRecord(r.data());
  c->GetNextRecord(r.data());
  c->GetReadAheadRun(1000, kForward, below, above);
  EXPECT_EQ(below, 0);
  EXPECT_EQ(above, 3) << "span 4 after two steps";
  c->GetReadAheadRun(1000, kBackward, below, above);
  EXPECT_EQ(above, 0);
  EXPECT_EQ(below, 3) << "a walk backwards meets lower numbers";
}

// An index that visits the records all over the file: with every record
// fitting the data cache, a walk reads the file in a few aligned blocks;
// with a smaller cache, one record per miss, as the order gives no runs.
TEST_F(CursorNavigation, ScatteredWalkReadsBlocksWhenTheTableFitsTheCache) {
  constexpr uint32_t kCount = 1000;
  TableShape shape;
  shape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 20}};
  shape.Secondary = {{"byName", {2}, {}, true}};
  CreateTestTable(*db.Db, "scattered", shape);
  {
    auto writer = OpenCursor(*db.Db, "scattered", true);
    TableFiller fill(*writer);
    // 7 and kCount share no factor: the names are 0 .. kCount - 1, shuffled.
    for (uint32_t n = 1; n <= kCount; ++n) fill.Append({int64_t{n}, LapName(n * 7 % kCount)});
  }
  struct Case {
    int32_t cacheBytes;
    int64_t fewestReads, mostReads;
  } cases[] = {{1 << 20, 1, kCount / 20}, {8192, kCount / 2, kCount}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cacheBytes);
    engine.MaxTableDataBufferSize = k.cacheBytes;
    auto c = OpenCursor(*db.Db, "scattered");
    CoreOf(*c).SelectIndex(1);
    PartsOf(*c).view.RebuildRangeAndFilter();
    TOstrakDataFile& file = c->Table()->DataFile();
    c->Table()->DiscardBuffers(false, false, false);
    const int64_t before = file.RunReads;
    std::vector<uint8_t> r(c->GetRecordSize());
    std::vector<int32_t> names;
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0) names.push_back(CurrentN(*c) * 7 % static_cast<int32_t>(kCount));
    std::vector<int32_t> expected(kCount);
    for (uint32_t i = 0; i < kCount; ++i) expected[i] = static_cast<int32_t>(i);
    EXPECT_EQ(names, expected) << "every record once, in name order";
    EXPECT_GE(file.RunReads - before, k.fewestReads);
    EXPECT_LE(file.RunReads - before, k.mostReads);
  }
}

}  // namespace
}  // namespace ostrak::testing
