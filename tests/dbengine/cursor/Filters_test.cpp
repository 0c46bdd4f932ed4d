// The cursor's filters: the list and its errors, the record test, the
// order of evaluation, the view over several filters, the key list of a
// small view, parameter refreshes, the bitmaps kept right while records
// change, and locating through a temporary filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <set>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "platform/TickSource.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/cursor/FilterTesting.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// Counts its calls and keeps the records whose field 1 passes `Keep`.
struct CountingFilter {
  std::function<bool(int64_t)> Keep;
  int Calls = 0;
  static bool Proc(void* data, TOstrakCursor* cursor, uint16_t, const uint8_t* record, uint32_t) {
    auto* self = static_cast<CountingFilter*>(data);
    ++self->Calls;
    return self->Keep(IntOf(*cursor, record, 1));
  }
  TOstrakMethodRef Ref() { return TOstrakMethodRef{reinterpret_cast<void*>(&Proc), this}; }
};

// A clock that stands still for the first reading and then has moved by
// `Step` milliseconds; counts its readings.
class SteppingTicks : public platform::TickSource {
 public:
  uint32_t Now() override { return ++Readings == 1 ? 5000u : 5000u + Step; }
  uint32_t Step = 0;
  int Readings = 0;
};

class Filters : public DatabaseTest {
 protected:
  // n = 1..count, name = LapName(n), grp = n mod 5; indexes byN (n) and
  // byName (name); grp has none.
  void MakeTable(const std::string& name, uint32_t count) {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 10}, {"grp", kTypeSmallInt}};
    tableShape.Secondary = {{"byN", {1}, {}, false}, {"byName", {2}, {}, false}};
    CreateTestTable(*db.Db, name, tableShape);
    auto w = OpenCursor(*db.Db, name);
    for (uint32_t n = 1; n <= count; ++n) AppendValues(*w, {int64_t{n}, LapName(n), int64_t{n % 5}});
  }
  void SetUp() override {
    MakeTable("laps", 100);
    c = OpenCursor(*db.Db, "laps");
    Use(*c, 1);
  }
  static void Use(TOstrakCursor& cursor, uint32_t slot) {
    // A remote cursor changes its index only through its server.
    if (RemoteRerunAsked()) {
      cursor.SetIndexNumber(slot);
      cursor.SetToBegin();
      return;
    }
    CoreOf(cursor).SelectIndex(slot);
    PartsOf(cursor).view.UpdateViewActive();
    PartsOf(cursor).view.RebuildRangeAndFilter();
    cursor.SetToBegin();
  }
  uint32_t Add(const std::string& text, bool last = false, TOstrakCursor* on = nullptr) {
    uint32_t handle = 0;
    (on ? *on : *c).AddFilter(text, nullptr, true, TOstrakMethodRef{}, last, false, false, false, handle);
    return handle;
  }
  uint32_t AddCallback(CountingFilter& f, bool last) {
    uint32_t handle = 0;
    c->AddFilter(nullptr, nullptr, false, f.Ref(), last, false, false, false, handle);
    return handle;
  }
  // Stands on the `k`-th record of the view.
  void StandAt(int32_t k) {
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    for (int32_t i = 0; i < k; ++i) ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  }
  // Field 1 of the records of the view, in view order.
  std::vector<int64_t> ViewNs(TOstrakCursor* on = nullptr) {
    TOstrakCursor& cursor = on ? *on : *c;
    std::vector<int64_t> out;
    std::vector<uint8_t> r(cursor.GetRecordSize());
    cursor.SetToBegin();
    while (cursor.GetNextRecord(r.data()) == 0) out.push_back(IntOf(cursor, r.data(), 1));
    return out;
  }
  static std::vector<int64_t> Where(const std::function<bool(int64_t)>& keep, int64_t count = 100) {
    std::vector<int64_t> out;
    for (int64_t n = 1; n <= count; ++n)
      if (keep(n)) out.push_back(n);
    return out;
  }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(Filters, ErrorsNameTheTableAndLeaveTheListAsItWas) {
  struct Case {
    const char* Text;
    const char* Message;
  };
  const Case cases[] = {
      {nullptr, "invalid filter specified"},
      {"n + 1", "filter expression must be a boolean expression"},
      {"n >", "filter expression"},
      {"nosuch = 1", "filter expression"},
  };
  for (const Case& k : cases) {
    uint32_t handle = 7;
    try {
      const TOstrakFilterText text = k.Text != nullptr ? TOstrakFilterText(std::string_view(k.Text)) : nullptr;
      c->AddFilter(text, nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
      ADD_FAILURE() << (k.Text ? k.Text : "(nothing)");
    } catch (const EOstrakEngineError& e) {
      EXPECT_EQ(e.ErrorCode, OSTRAK_INVALIDFILTER);
      EXPECT_EQ(e.TableName, "laps");
      EXPECT_NE(std::string(e.what()).find(k.Message), std::string::npos) << e.what();
    }
    EXPECT_EQ(c->FilterCount(), 0u);
  }
  // A zero byte inside a text is refused at its place, never taken for its end.
  uint32_t cut = 0;
  try {
    c->AddFilter(std::string("n = 1\0 OR n > 0", 15), nullptr, true, TOstrakMethodRef{}, false, false, false, false,
                 cut);
    ADD_FAILURE() << "the text before the zero byte was taken";
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_INVALIDFILTER);
    EXPECT_EQ(e.Column, 6u);
  }
  EXPECT_EQ(c->FilterCount(), 0u);
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { c->GetFilter(3); }, [&] { c->DropFilter(3, false); }, [&] { c->ActivateFilter(3); },
           [&] { c->DeactivateFilter(3); }, [&] { c->RefreshFilterParams(3, {}, 0); }})
    EXPECT_EQ(EngineErrorOf(call), OSTRAK_NOSUCHFILTER);

  // 64 filters, then the limit; a dropped one frees its handle.
  CountingFilter keep{[](int64_t) { return true; }};
  for (uint32_t i = 1; i <= kMaxFilters; ++i) EXPECT_EQ(AddCallback(keep, false), i);
  EXPECT_EQ(EngineErrorOf([&] { AddCallback(keep, false); }), OSTRAK_INTERNALLIMIT);
  c->DropFilter(20, false);
  EXPECT_EQ(AddCallback(keep, false), 20u);
  EXPECT_EQ(keep.Calls, 0) << "nothing is evaluated before activation";
}

TEST_F(Filters, OnlyALoneComparisonIsMirrored) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the client's tree is not the one the server optimises";
  struct Case {
    const char* Text;
    bool Mirrored;  // the comparison reads column first
    size_t Count;
  };
  const Case cases[] = {
      {"5 < n", true, 95},
      {"NOT (5 >= n)", true, 95},
      {"NOT (NOT (90 <= n))", true, 11},
      {"(5 < n) AND (n < 50)", false, 44},
  };
  for (const Case& k : cases) {
    const uint32_t h = Add(k.Text);
    TOstrakFilter* f = c->GetFilter(h);
    // The comparison as written (an AND may have put its other operand
    // first).
    const TOstrakExprToken* node = f->Tree;
    while (node->Kind == tkUnaryOp) node = node->Left;
    if (node->Code == opAnd) node = node->Left->Left->Kind == tkConstant ? node->Left : node->Right;
    EXPECT_EQ(node->Left->Kind == tkColumn, k.Mirrored) << k.Text;
    // Only the mirrored form is answered from the index on n.
    EXPECT_EQ(node->OptimizeState, k.Mirrored ? 2 : 0) << k.Text;
    c->ActivateFilter(h);
    EXPECT_EQ(c->GetRecordCount(), k.Count) << k.Text;
    c->DropFilter(h, false);
  }
}

TEST_F(Filters, AnEvaluateLastCallbackSeesOnlyWhatEarlierFiltersKeep) {
  const uint32_t upTo30 = Add("n <= 30");
  c->ActivateFilter(upTo30);
  CountingFilter even{[](int64_t n) { return n % 2 == 0; }};
  const uint32_t callback = AddCallback(even, true);
  c->ActivateFilter(callback);
  // Each record with n <= 30 once, and the record the cursor lands on is
  // tested again.
  EXPECT_EQ(even.Calls, 30 + 1);
  EXPECT_EQ(ViewNs(), Where([](int64_t n) { return n <= 30 && n % 2 == 0; }));
  // A later filter that is not evaluated last stands before the callback.
  const uint32_t above10 = Add("n > 10");
  ASSERT_EQ(c->FilterCount(), 3u);
  EXPECT_EQ(PartsOf(*c).view.ListedFilter(1)->Handle, static_cast<int32_t>(above10));
  even.Calls = 0;
  c->ActivateFilter(0);
  EXPECT_EQ(even.Calls, 20 + 1);
  EXPECT_EQ(c->GetRecordCount(), 10u);
  // Without the filters it was built within, the callback's view grows back
  // to every even record.
  c->DeactivateFilter(upTo30);
  c->DeactivateFilter(above10);
  EXPECT_EQ(ViewNs(), Where([](int64_t n) { return n % 2 == 0; }));
}

// A condition no index answers is judged record by record over the table:
// records that pass on either side of each 64-record word, at the last slot
// and beside deleted ones, and only those.
TEST_F(Filters, ARecordByRecordConditionKeepsExactlyThePassingRecordsAtEveryWordEdge) {
  MakeTable("edges", 300);
  {
    // Record n holds n: holes at records 64, 129 and 299, deleted through
    // the cursor's own calls (a remote cursor has no local steps).
    auto w = OpenCursor(*db.Db, "edges");
    Use(*w, 1);
    std::vector<uint8_t> r(w->GetRecordSize());
    while (w->GetNextRecord(r.data()) == 0) {
      const int64_t n = IntOf(*w, r.data(), 1);
      if (n == 64 || n == 129 || n == 299) w->DeleteRecord(r.data(), true);
    }
  }
  auto e = OpenCursor(*db.Db, "edges");
  Use(*e, 1);
  const std::vector<int64_t> wanted = {1, 63, 64, 65, 127, 128, 129, 192, 255, 256, 257, 299, 300};
  std::string text;
  for (const int64_t n : wanted)
    text += (text.empty() ? "" : " OR ") + std::string("n + 0 = ") + std::to_string(n);
  uint32_t handle = Add(text, false, e.get());
  e->ActivateFilter(handle);
  const std::vector<int64_t> expected = {1, 63, 65, 127, 128, 192, 255, 256, 257, 300};
  EXPECT_EQ(e->GetRecordCount(), expected.size());
  EXPECT_EQ(ViewNs(e.get()), expected);
  e->DropFilter(handle, false);
  handle = Add("grp = 0", false, e.get());
  e->ActivateFilter(handle);
  EXPECT_EQ(ViewNs(e.get()), Where([](int64_t n) { return n % 5 == 0; }, 300));
}

TEST_F(Filters, AllFiltersAtOnceAndDeactivatingOneReadsNothing) {
  CountingFilter even{[](int64_t n) { return n % 2 == 0; }};
  CountingFilter third{[](int64_t n) { return n % 3 == 0; }};
  const uint32_t a = AddCallback(even, false);
  AddCallback(third, false);
  c->ActivateFilter(0);
  // Every record once, and the one the cursor lands on again.
  EXPECT_EQ(even.Calls, 101);
  EXPECT_EQ(third.Calls, 101);
  EXPECT_EQ(ViewNs(), Where([](int64_t n) { return n % 6 == 0; }));
  const int evenBefore = even.Calls, thirdBefore = third.Calls;
  c->DeactivateFilter(a);
  EXPECT_EQ(even.Calls, evenBefore);
  EXPECT_LE(third.Calls, thirdBefore + 1) << "at most the landing record is tested again";
  EXPECT_EQ(ViewNs(), Where([](int64_t n) { return n % 3 == 0; }));
  EXPECT_EQ(c->GetRecordCount(), 33u);
  c->DeactivateFilter(0);
  EXPECT_EQ(c->GetRecordCount(), 100u);
  EXPECT_FALSE(c->IsFilterActive());
}

// A record the re-test on reaching it rejects (here a callback that changed
// its mind) leaves the key list, and the walk goes on with its neighbour,
// in both directions.
TEST_F(Filters, ARejectedRecordLeavesTheKeyListWithoutSkippingItsNeighbour) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the key list is the server cursor's";
  const uint8_t threshold = engine.TableFilterIndexThreshhold;
  engine.TableFilterIndexThreshhold = 100;
  std::set<int64_t> rejected;
  CountingFilter fifths{[&](int64_t n) { return n % 5 == 1 && rejected.count(n) == 0; }};
  c->ActivateFilter(AddCallback(fifths, false));
  ASSERT_EQ(PartsOf(*c).view.FilterKeys().size(), 20u);
  const std::vector<int64_t> all = Where([](int64_t n) { return n % 5 == 1; });
  auto expected = [&] {
    std::vector<int64_t> out;
    for (int64_t n : all)
      if (rejected.count(n) == 0) out.push_back(n);
    return out;
  };
  struct Round {
    std::vector<int64_t> Forward, Backward;  // rejected before each walk
  };
  // Neighbours, the first and the last records among them.
  for (const Round& round : {Round{{6, 56}, {41, 46}}, Round{{91, 96}, {1}}}) {
    rejected.insert(round.Forward.begin(), round.Forward.end());
    EXPECT_EQ(ViewNs(), expected());
    rejected.insert(round.Backward.begin(), round.Backward.end());
    std::vector<int64_t> backward;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToEnd();
    while (c->GetPriorRecord(r.data()) == 0) backward.insert(backward.begin(), IntOf(*c, r.data(), 1));
    EXPECT_EQ(backward, expected());
    c->ActivateFilter(0);  // built again without them
    EXPECT_EQ(PartsOf(*c).view.FilterKeys().size(), expected().size());
  }
  engine.TableFilterIndexThreshhold = threshold;
}

// A callback that fails part way through a build leaves its filter
// inactive, and the view as the other filters make it.
TEST_F(Filters, AFailedActivationLeavesTheFilterOff) {
  c->ActivateFilter(Add("n > 10"));
  CountingFilter failing{[](int64_t n) {
    if (n == 50) throw std::runtime_error("callback failed");
    return n % 2 == 0;
  }};
  const uint32_t h = AddCallback(failing, false);
  for (uint32_t handle : {h, 0u}) {
    EXPECT_THROW(c->ActivateFilter(handle), std::runtime_error);
    EXPECT_FALSE(c->GetFilter(h)->Active);
    EXPECT_EQ(c->GetRecordCount(), 90u);
    EXPECT_EQ(ViewNs(), Where([](int64_t n) { return n > 10; }));
  }
}

TEST_F(Filters, PhysicalOrderViewHoldsEverySlot) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the view bitmap is the server cursor's; it has no physical order";
  for (int i = 0; i < 2; ++i) {
    StandAt(3);
    c->DeleteRecord(c->CurrentRecord(), true);
  }
  Use(*c, kPhysicalOrder);
  EXPECT_TRUE(c->IsFilterActive());
  EXPECT_EQ(PartsOf(*c).view.ViewBits()->Count(), 100);
  EXPECT_EQ(PartsOf(*c).view.FilteredRecordCount(), 98u) << "no filters: the table's records";
  const uint32_t h = Add("n > 50");
  c->ActivateFilter(h);
  EXPECT_EQ(PartsOf(*c).view.FilteredRecordCount(), 50u);
  c->DeactivateFilter(h);
  EXPECT_EQ(PartsOf(*c).view.FilteredRecordCount(), 100u) << "only inactive filters: every slot";
}

TEST_F(Filters, TheKeyListAtTheThreshold) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the key list is the server cursor's";
  struct Case {
    uint32_t Records;
    int64_t Selected;
    bool Built;
  };
  const Case cases[] = {{100, 1, true}, {99, 1, false}, {200, 2, true}, {199, 2, false}};
  for (const Case& k : cases) {
    const std::string name = "k" + std::to_string(k.Records);
    MakeTable(name, k.Records);
    auto t = OpenCursor(*db.Db, name);
    Use(*t, 2);  // byName
    const uint32_t h = Add("n <= " + std::to_string(k.Selected), false, t.get());
    t->ActivateFilter(h);
    EXPECT_EQ(PartsOf(*t).view.FilterKeys().size(), k.Built ? static_cast<size_t>(k.Selected) : 0u)
        << k.Records;
    EXPECT_EQ(ViewNs(t.get()), Where([&](int64_t n) { return n <= k.Selected; }));
    // Never in physical order, never with a range.
    Use(*t, kPhysicalOrder);
    EXPECT_TRUE(PartsOf(*t).view.FilterKeys().empty());
    Use(*t, 2);
    const std::vector<uint8_t> low = NewRecord(*t, {{}, std::string("a")});
    const std::vector<uint8_t> high = NewRecord(*t, {{}, std::string("z")});
    t->SetRange(false, low.data(), 1, high.data(), 1);
    EXPECT_TRUE(PartsOf(*t).view.FilterKeys().empty());
    EXPECT_EQ(ViewNs(t.get()), Where([&](int64_t n) { return n <= k.Selected; }));
  }
}

TEST_F(Filters, RefreshRebuildsOnlyOnAChangedValue) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "a join binds constants of the server's trees only";
  const uint32_t h = Add("n = 7");
  c->ActivateFilter(h);
  TOstrakFilter* f = c->GetFilter(h);
  TOstrakExprToken* constant = f->Tree->Right;
  ASSERT_EQ(constant->Kind, tkConstant);
  // The constant is bound to an outer expression, as a join binds it.
  TOstrakExprToken outer;
  outer.Kind = tkConstant;
  outer.DataType = dtInteger;
  outer.SetDataSize(4);
  WriteValue<int32_t>(outer, 7);
  constant->Source = &outer;
  const TOstrakGetColumnValue reader = c->ColumnReader();
  SteppingTicks ticks;
  platform::ScopedTickSource scope(&ticks);
  c->RefreshFilterParams(h, reader, 0);
  EXPECT_EQ(ticks.Readings, 0) << "same value: no build";
  EXPECT_EQ(ViewNs(), std::vector<int64_t>{7});
  WriteValue<int32_t>(outer, 42);
  c->RefreshFilterParams(0, reader, 0);
  EXPECT_GE(ticks.Readings, 2) << "a build, timed";
  EXPECT_EQ(ViewNs(), std::vector<int64_t>{42});
  constant->Source = nullptr;
}

TEST_F(Filters, BuildTimeComesFromTheTickSource) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the build is timed by the server's clock";
  const uint32_t h = Add("grp = 1");
  for (uint32_t step : {0u, 250u}) {
    SteppingTicks ticks;
    ticks.Step = step;
    platform::ScopedTickSource scope(&ticks);
    c->ActivateFilter(h);
    EXPECT_DOUBLE_EQ(c->GetFilterBuildTime(), step / 1000.0);
  }
}

TEST_F(Filters, AnotherProcesssAppendIsSeenAtTheNextChangeCheck) {
  db.Session->StrictChangeDetection = true;
  c->ActivateFilter(Add("n > 95"));
  EXPECT_EQ(c->GetRecordCount(), 5u);
  Child child([this](Child&) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    auto w = OpenCursor(*other.Db, "laps");
    AppendValues(*w, {int64_t{101}, LapName(101), int64_t{1}});
    AppendValues(*w, {int64_t{3}, LapName(3), int64_t{1}});
  });
  ASSERT_EQ(child.Wait(), 0);
  EXPECT_EQ(ViewNs(), (std::vector<int64_t>{96, 97, 98, 99, 100, 101}));
  EXPECT_EQ(c->GetRecordCount(), 6u);
}

// Dropping a filter keeps the cursor on its record, by the index as it is
// now: the position held from before is used only while no writer changed
// the table. Another process adds keys before the record, deletes it, or
// changes nothing between the activation and the drop; each change is seen
// at the drop's change check.
TEST_F(Filters, DroppingAFilterStandsOnTheRecordAsTheTableIsNow) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the position is the server's";
  struct Case {
    const char* Change;
    int64_t Record;  // n of the current record after the drop
    uint32_t RecNo;  // its place in the index
  };
  const Case cases[] = {{"none", 95, 95}, {"insert", 95, 98}, {"delete", 96, 95}};
  db.Session->StrictChangeDetection = true;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Change);
    const std::string table = std::string("drop_") + k.Change;
    MakeTable(table, 100);
    auto cursor = OpenCursor(*db.Db, table);
    Use(*cursor, 1);
    const uint32_t h = Add("n > 90", false, cursor.get());
    cursor->ActivateFilter(h);
    std::vector<uint8_t> r(cursor->GetRecordSize());
    cursor->SetToBegin();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(cursor->GetNextRecord(r.data()), 0);
    ASSERT_EQ(IntOf(*cursor, r.data(), 1), 95);
    Child child([&](Child&) {
      StartedEngine mine;
      TestDatabase other(mine.Engine, folder.Path());
      auto w = OpenCursor(*other.Db, table);
      if (std::string(k.Change) == "insert") {
        for (int64_t n : {-1, -2, -3}) AppendValues(*w, {n, LapName(1), int64_t{0}});
      } else if (std::string(k.Change) == "delete") {
        Use(*w, 1);
        std::vector<uint8_t> own(w->GetRecordSize());
        while (w->GetNextRecord(own.data()) == 0)
          if (IntOf(*w, own.data(), 1) == 95) w->DeleteRecord(own.data(), true);
      }
    });
    ASSERT_EQ(child.Wait(), 0);
    cursor->DropFilter(h, false);
    ASSERT_EQ(cursor->GetCurRecord(r.data(), false), 0);
    EXPECT_EQ(IntOf(*cursor, r.data(), 1), k.Record);
    EXPECT_EQ(cursor->GetRecNo(), k.RecNo);
    ASSERT_EQ(cursor->GetNextRecord(r.data()), 0);
    EXPECT_EQ(IntOf(*cursor, r.data(), 1), k.Record + 1);
  }
}

// An indexed filter's walk and the record the cursor then stands on are
// read under one taking of the table's read lock: with caches of two
// buffers both miss, and the lock is not given up and taken again between.
TEST_F(Filters, AnIndexedActivationTakesTheReadLockOnce) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the read locks are the server's";
  engine.MaxTableDataBufferCount = 2;
  engine.MaxTableIndexBufferCount = 2;
  MakeTable("small", 300);
  auto cursor = OpenCursor(*db.Db, "small");
  Use(*cursor, 1);
  const uint32_t h = Add("n = 150", false, cursor.get());
  const uint64_t before = cursor->Table()->LockFileEntry()->Releases;
  cursor->ActivateFilter(h);
  EXPECT_EQ(cursor->Table()->LockFileEntry()->Releases - before, 1u);
  EXPECT_EQ(ViewNs(cursor.get()), (std::vector<int64_t>{150}));
}

// Locating by fields no index serves as asked: the name case-insensitively
// (byName is case-sensitive), by a prefix, or with grp.
TEST_F(Filters, LocateThroughATemporaryFilter) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the current record read here is the client's copy a local cursor loads";
  struct Case {
    std::vector<uint16_t> Fields;
    std::vector<FieldValue> Values;
    bool CaseInsensitive;
    uint16_t Partial;
    int32_t Found;  // n of the record found, 0: none
  };
  const Case cases[] = {
      {{2}, {{}, std::string("LAP00007")}, true, 0, 7},
      {{2}, {{}, std::string("LAP9")}, true, 4, 0},
      {{2}, {{}, std::string("LAP0002")}, true, 7, 20},
      {{3, 2}, {{}, std::string("lap0004"), int64_t{3}}, false, 7, 43},
      {{3}, {{}, {}, int64_t{7}}, false, 0, 0},
  };
  for (const Case& k : cases) {
    StandAt(60);
    const int32_t here = CurrentN(*c);
    std::vector<uint8_t> values = NewRecord(*c, k.Values);
    std::vector<uint8_t> result(c->GetRecordSize());
    const bool found = c->Locate(static_cast<uint16_t>(k.Fields.size()), k.Fields.data(), values.data(),
                                 k.CaseInsensitive, k.Partial, result.data());
    EXPECT_EQ(found, k.Found != 0) << k.Found;
    EXPECT_EQ(CurrentN(*c), k.Found != 0 ? k.Found : here);
    if (found) {
      EXPECT_EQ(IntOf(*c, result.data(), 1), k.Found);
    }
    EXPECT_EQ(c->FilterCount(), 0u);
    EXPECT_EQ(c->GetRecordCount(), 100u);
  }
}

// Every index page the locate fetches is made to fail in turn: whatever
// fails, no filter stays and the cursor stands where it stood.
TEST_F(Filters, AFailedLocateLeavesNoFilterAndTheCursorOnItsRecord) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the faults are injected into the table files a local cursor reads";
  const uint16_t fields[] = {3};
  const std::vector<uint8_t> wanted = NewRecord(*c, {{}, {}, int64_t{3}});
  int failures = 0;
  for (int failAt = 1;; ++failAt) {
    StandAt(50);
    const int32_t here = CurrentN(*c);
    ASSERT_GT(here, 3);
    int fetches = 0;
    c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
      if (point == TOstrakTableManager::TFaultPoint::IndexPage && ++fetches == failAt)
        throw std::runtime_error("injected");
    };
    bool threw = false;
    bool found = false;
    try {
      found = c->Locate(1, fields, wanted.data(), false, 0, nullptr);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    c->Table()->FaultHook = nullptr;
    if (!threw) {
      EXPECT_TRUE(found);
      EXPECT_EQ(CurrentN(*c), 3);
      break;
    }
    ++failures;
    EXPECT_EQ(c->FilterCount(), 0u) << failAt;
    EXPECT_FALSE(c->IsFilterActive()) << failAt;
    EXPECT_EQ(CurrentN(*c), here) << failAt << " of " << fetches;
    EXPECT_EQ(c->GetRecordCount(), 100u) << failAt;
    ASSERT_LT(failAt, 500);
  }
  EXPECT_GT(failures, 2);
}

// Two active filters: first with a key list that comes and goes as the
// view's share crosses the threshold, then with a range, then with a key
// list throughout. After every change this cursor makes, its view equals
// what a fresh cursor builds from scratch.
TEST_F(Filters, IncrementalUpdatesEqualAFreshBuild) {
  if (RemoteRerunAsked()) GTEST_SKIP() << "the filter bitmaps and counts are the server cursor's";
  const uint8_t threshold = engine.TableFilterIndexThreshhold;
  std::mt19937 random(EnvInt("OSTRAK_FILTER_SEED", 4242));
  const std::vector<std::string> texts = {"grp <> 2", "name >= 'lap00030'"};
  auto fresh = OpenCursor(*db.Db, "laps");
  std::vector<uint8_t> low = NewRecord(*c, {int64_t{10}}), high = NewRecord(*c, {int64_t{90}});
  auto setUp = [&](TOstrakCursor& cursor, bool ranged) {
    cursor.DropFilter(0, false);
    Use(cursor, 1);
    cursor.ResetRange();
    if (ranged) cursor.SetRange(false, low.data(), 1, high.data(), 1);
    for (const std::string& t : texts) Add(t, false, &cursor);
    cursor.ActivateFilter(0);
  };
  int keyListChanges = 0;
  for (const auto& [ranged, percent] : {std::pair{false, 0}, std::pair{true, 100}, std::pair{false, 100}}) {
    engine.TableFilterIndexThreshhold = static_cast<uint8_t>(percent);
    setUp(*c, ranged);
    if (percent == 0) {
      // Just below the view's own share: the next records out cross it.
      const uint32_t physical = c->Table()->GetPhysicalRecordCount();
      ASSERT_GT(PartsOf(*c).view.FilteredRecordCount(), 0u);
      engine.TableFilterIndexThreshhold =
          static_cast<uint8_t>((PartsOf(*c).view.FilteredRecordCount() * 100 - 1) / physical);
      setUp(*c, ranged);
    }
    const int edits = EnvInt("OSTRAK_FILTER_EDITS", 60);
    for (int edit = 0; edit < edits; ++edit) {
      const int64_t n = static_cast<int64_t>(random() % 120);
      const int64_t grp = static_cast<int64_t>(random() % 5);
      const int kind = static_cast<int>(random() % 3);
      const std::vector<int64_t> view = ViewNs();
      const bool hadKeyList = !PartsOf(*c).view.FilterKeys().empty();
      if (kind == 0 || view.empty()) {
        AppendValues(*c, {n, LapName(static_cast<uint32_t>(random() % 100)), grp});
      } else {
        StandAt(static_cast<int32_t>(1 + random() % view.size()));
        std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
        if (kind == 1) {
          ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
          switch (random() % 3) {
            case 0: SetValue(*c, r.data(), 1, n); break;
            case 1: SetValue(*c, r.data(), 2, LapName(static_cast<uint32_t>(n))); break;
            default: SetValue(*c, r.data(), 3, grp); break;
          }
          c->ModifyRecord(r.data(), true, true, false);
        } else {
          c->DeleteRecord(r.data(), true);
        }
      }
      setUp(*fresh, ranged);
      EXPECT_EQ(SetOf(*PartsOf(*c).view.ViewBits()), SetOf(*PartsOf(*fresh).view.ViewBits()))
          << "edit " << edit << " kind " << kind;
      EXPECT_EQ(PartsOf(*c).view.FilteredRecordCount(), PartsOf(*fresh).view.FilteredRecordCount()) << "edit " << edit;
      EXPECT_EQ(PartsOf(*c).view.FilterKeys(), PartsOf(*fresh).view.FilterKeys()) << "edit " << edit;
      if (percent == 100 && !ranged) {
        EXPECT_FALSE(PartsOf(*c).view.FilterKeys().empty() && PartsOf(*c).view.FilteredRecordCount() > 0);
      }
      if (percent == 0) keyListChanges += PartsOf(*c).view.FilterKeys().empty() != hadKeyList ? 0 : 1;
      EXPECT_EQ(ViewNs(), ViewNs(fresh.get())) << "edit " << edit;
    }
  }
  EXPECT_GT(keyListChanges, 0) << "the first part crosses the threshold";
  engine.TableFilterIndexThreshhold = threshold;
}

}  // namespace
}  // namespace ostrak::testing
