// Ranges of the current index: bounds by leading fields, empty ranges, a
// range kept up to date by the cursor's own appends, its removal, and the
// all-zero key that stands for a missing bound.
#include <gtest/gtest.h>

#include "tests/dbengine/cursor/CursorTables.h"

namespace ostrak::testing {
namespace {

class Ranges : public DatabaseTest {
 protected:
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"a", kTypeInteger}, {"b", kTypeInteger}};
    tableShape.Secondary = {{"ab", {1, 2}, {}, true}, {"aDesc", {1}, {1}, false}};
    CreateTestTable(*db.Db, "pairs", tableShape);
    c = OpenCursor(*db.Db, "pairs");
    for (int a = 1; a <= 9; ++a)
      for (int b : {30, 10, 20}) AppendValues(*c, {int64_t{a}, int64_t{b}});
    AppendValues(*c, {std::monostate{}, int64_t{1}});
  }
  std::vector<uint8_t> Pair(const FieldValue& a, const FieldValue& b = {}) {
    std::vector<uint8_t> r(c->GetRecordSize(), 0);
    SetValue(*c, r.data(), 1, a);
    SetValue(*c, r.data(), 2, b);
    return r;
  }
  void Use(uint32_t slot) {
    c->SetIndexNumber(slot);
  }
  // The (a, b) pairs of the view in order; null a as -1.
  std::vector<std::pair<int64_t, int64_t>> View() {
    std::vector<std::pair<int64_t, int64_t>> out;
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    while (c->GetNextRecord(r.data()) == 0)
      out.emplace_back(IsNullOf(*c, r.data(), 1) ? -1 : IntOf(*c, r.data(), 1), IntOf(*c, r.data(), 2));
    EXPECT_EQ(c->GetRecordCount(), out.size());
    return out;
  }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(Ranges, LeadingFieldBounds) {
  Use(1);
  c->SetRange(false, Pair(int64_t{5}, int64_t{999}).data(), 1, Pair(int64_t{7}, int64_t{-5}).data(), 1);
  const auto view = View();
  ASSERT_EQ(view.size(), 9u);
  EXPECT_EQ(view.front(), std::make_pair(int64_t{5}, int64_t{10}));
  EXPECT_EQ(view.back(), std::make_pair(int64_t{7}, int64_t{30}));
  // Both bounds from one record on all fields: that record alone.
  c->SetRange(false, Pair(int64_t{6}, int64_t{20}).data(), 0, Pair(int64_t{6}, int64_t{20}).data(), 0);
  EXPECT_EQ(View(), (std::vector<std::pair<int64_t, int64_t>>{{6, 20}}));
  c->SetRange(false, Pair(int64_t{6}, int64_t{25}).data(), 0, Pair(int64_t{6}, int64_t{25}).data(), 0);
  EXPECT_TRUE(View().empty());
  // A ready key.
  std::vector<uint8_t> low(c->KeySize()), high(c->KeySize());
  c->BuildKeyFromRecord(Pair(int64_t{9}, int64_t{20}).data(), low.data());
  c->BuildKeyFromRecord(Pair(int64_t{9}, int64_t{30}).data(), high.data());
  c->SetRange(true, low.data(), 0, high.data(), 0);
  EXPECT_EQ(View().size(), 2u);
}

TEST_F(Ranges, AStartAfterTheEndIsEmpty) {
  Use(1);
  c->SetRange(false, Pair(int64_t{8}).data(), 1, Pair(int64_t{3}).data(), 1);
  EXPECT_EQ(c->GetRecordCount(), 0u);
  c->SetToBegin();
  EXPECT_TRUE(c->IsBof() && c->IsEof());
  std::vector<uint8_t> r(c->GetRecordSize());
  EXPECT_EQ(c->GetCurRecord(r.data(), false), OSTRAK_NOCURRREC);
  // Above every key.
  c->SetRange(false, Pair(int64_t{50}).data(), 1, Pair(int64_t{60}).data(), 1);
  EXPECT_EQ(c->GetRecordCount(), 0u);
  c->SetToEnd();
  EXPECT_TRUE(c->IsBof() && c->IsEof());
}

TEST_F(Ranges, OwnAppendsInsideTheRangeCount) {
  Use(1);
  c->SetRange(false, Pair(int64_t{2}).data(), 1, Pair(int64_t{3}).data(), 1);
  EXPECT_EQ(c->GetRecordCount(), 6u);
  AppendValues(*c, {int64_t{3}, int64_t{15}});
  EXPECT_EQ(c->GetRecordCount(), 7u);
  std::vector<uint8_t> r(c->GetRecordSize());
  ASSERT_EQ(c->GetCurRecord(r.data(), false), 0);
  EXPECT_EQ(IntOf(*c, r.data(), 2), 15) << "on the new record";
  AppendValues(*c, {int64_t{4}, int64_t{15}});
  EXPECT_EQ(c->GetRecordCount(), 7u) << "outside: not counted";
  // Deleting inside counts down.
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  c->DeleteRecord(r.data(), true);
  EXPECT_EQ(c->GetRecordCount(), 6u);
  c->ResetRange();
  EXPECT_EQ(c->GetRecordCount(), c->GetTableRecordCount());
  EXPECT_EQ(c->GetRecordCount(), 29u);
  EXPECT_FALSE(c->IsRangeActive());
}

TEST_F(Ranges, AMissingBoundIsTheAllZeroKey) {
  // The all-zero key sorts before every stored key of an ascending index: a
  // missing start takes every key up to the end, a missing end only keys
  // equal to it (none here). On a descending field it sorts after every
  // stored key, the null's too (its value bytes encode 0 as 128, 0, 0, 0).
  Use(1);
  c->SetRange(false, nullptr, 1, Pair(int64_t{1}).data(), 1);
  EXPECT_EQ(View(), (std::vector<std::pair<int64_t, int64_t>>{{-1, 1}, {1, 10}, {1, 20}, {1, 30}}));
  c->SetRange(false, nullptr, 0, nullptr, 0);
  EXPECT_TRUE(View().empty());
  c->SetRange(false, Pair(int64_t{1}).data(), 1, nullptr, 0);
  EXPECT_TRUE(View().empty());
  Use(2);  // a descending
  c->SetRange(false, nullptr, 0, Pair(int64_t{9}).data(), 0);
  EXPECT_TRUE(View().empty()) << "a missing start on a descending index";
  c->SetRange(false, Pair(int64_t{2}).data(), 0, nullptr, 0);
  EXPECT_EQ(View().size(), 7u) << "2, 1 and the null";
}

// The range's bitmap follows the table only while a filter is on. A filter
// switched on after the range moved (a detail table's master moved), also
// a locate's, sees the new range, with as many record slots as before.
TEST_F(Ranges, AFilterSwitchedOnAfterTheRangeMovedSeesTheNewRange) {
  Use(1);
  c->SetRange(false, Pair(int64_t{2}).data(), 1, Pair(int64_t{2}).data(), 1);
  uint32_t handle = 0;
  c->AddFilter("b > 12", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
  c->ActivateFilter(handle);
  EXPECT_EQ(View(), (std::vector<std::pair<int64_t, int64_t>>{{2, 20}, {2, 30}}));
  c->DeactivateFilter(handle);
  c->SetRange(false, Pair(int64_t{5}).data(), 1, Pair(int64_t{5}).data(), 1);
  c->ActivateFilter(handle);
  EXPECT_EQ(View(), (std::vector<std::pair<int64_t, int64_t>>{{5, 20}, {5, 30}}));
  c->DropFilter(handle, false);
  c->SetRange(false, Pair(int64_t{7}).data(), 1, Pair(int64_t{7}).data(), 1);
  // No index leads with b: the locate goes through a filter of its own.
  const uint16_t b = 2;
  std::vector<uint8_t> found(c->GetRecordSize());
  ASSERT_TRUE(c->Locate(1, &b, Pair(int64_t{0}, int64_t{10}).data(), false, 0, found.data()));
  EXPECT_EQ(IntOf(*c, found.data(), 1), 7);
  EXPECT_EQ(View().size(), 3u);
}

}  // namespace
}  // namespace ostrak::testing
