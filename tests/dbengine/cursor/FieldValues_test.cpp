// Field values in record buffers, field lookups, and bookmarks.
#include <gtest/gtest.h>

#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// A string field of this sub-type keeps its trailing blanks when a value is stored, where a plain
// string field loses them.
constexpr uint8_t kCharSubType = 31;

// The tests write to and read from a bare record buffer through an open cursor; no record is ever
// added to the table, so a value lives only in record_.
class FieldValues : public DatabaseTest {
 protected:
  void SetUp() override {
    TableShape tableShape;
    // The tests address these fields by number, 1 for "vc" to 6 for "memo", so a new field belongs
    // at the end. The lookup test also counts on there being exactly six.
    tableShape.Fields = {
        {"vc", kTypeString, 10},
        {"ch", kTypeString, 10, kCharSubType},
        {"up", kTypeString, 10, 0, 0, 2},
        {"flag", kTypeBoolean},
        {"n", kTypeInteger},
        {"memo", kTypeBlob, 0, kSubTypeMemo},
    };
    CreateTestTable(*db.Db, "values", tableShape);
    cursor_ = OpenCursor(*db.Db, "values");
    // The record size is known only from the open cursor, so this has to follow the opening.
    record_.assign(cursor_->GetRecordSize(), 0);
  }
  // For string fields only. The buffer starts zeroed and is far larger than the 10 characters
  // these fields hold, so the text ends properly.
  std::string Text(uint32_t field) {
    char buffer[64] = {};
    bool isNull = false;
    cursor_->GetFieldValue(field, record_.data(), buffer, isNull);
    return isNull ? "<null>" : std::string(buffer);
  }
  std::unique_ptr<TOstrakCursor> cursor_;
  std::vector<uint8_t> record_;
};

TEST_F(FieldValues, TextsAreCutTrimmedCasedAndEmptyMeansNull) {
  struct Case {
    uint32_t field;
    std::string in, out;
  } cases[] = {
      {1, "fifteen chars!!", "fifteen ch"},  // 10 characters fit
      {1, "padded   ", "padded"},
      {2, "padded   ", "padded   "},  // CHAR keeps its blanks
      {3, "mixed Case", "MIXED CASE"},
      {1, "", "<null>"},
      {1, "   ", "<null>"},
  };
  // All cases share one record, so a shorter value also has to replace a longer one: "padded" is
  // stored over "fifteen ch".
  for (const Case& k : cases) {
    cursor_->SetFieldValue(k.field, record_.data(), k.in.c_str(), false, 0);
    EXPECT_EQ(Text(k.field), k.out) << k.in;
  }
  // With this set, a plain string field keeps its blanks as field 2 does: the same input gave
  // "padded" in the loop above.
  cursor_->KeepTrailingBlanks = true;
  cursor_->SetFieldValue(1, record_.data(), "padded   ", false, 0);
  EXPECT_EQ(Text(1), "padded   ");
  // An input without a terminator is read no further than the field holds.
  const char unterminated[12] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
  cursor_->SetFieldValue(1, record_.data(), unterminated, false, 0);
  EXPECT_EQ(Text(1), "abcdefghij");
}

TEST_F(FieldValues, BooleansNormaliseAndNullClearsTheValue) {
  // The low byte of 256 is zero, so the value counts as true only if both bytes are looked at; it
  // is stored as 1.
  const uint16_t big = 256;
  cursor_->SetFieldValue(4, record_.data(), &big, false, 0);
  // Both start with values the read must replace, so the checks cannot pass on leftovers.
  uint16_t stored = 7;
  bool isNull = true;
  cursor_->GetFieldValue(4, record_.data(), &stored, isNull);
  EXPECT_FALSE(isNull);
  EXPECT_EQ(stored, 1);
  const int32_t n = -5;
  cursor_->SetFieldValue(5, record_.data(), &n, false, 0);
  // A null pointer as the value makes the field null and also clears the -5 stored before, which
  // is why the read gives 0.
  cursor_->SetFieldValue(5, record_.data(), nullptr, false, 0);
  int32_t back = 1;
  cursor_->GetFieldValue(5, record_.data(), &back, isNull);
  EXPECT_TRUE(isNull);
  EXPECT_EQ(back, 0);
}

TEST_F(FieldValues, BlobReferencesAndTheSystemFields) {
  const int32_t openBlob = -3;
  cursor_->SetFieldValue(6, record_.data(), &openBlob, false, 0);
  bool isNull = true;
  int32_t reference = 0;
  cursor_->GetFieldValue(6, record_.data(), &reference, isNull);
  EXPECT_EQ(reference, -3);
  EXPECT_FALSE(isNull);
  // The pointer and reference are those of the first call; the last argument of 1 alone makes the
  // field null.
  cursor_->SetFieldValue(6, record_.data(), &openBlob, false, 1);
  cursor_->GetFieldValue(6, record_.data(), &reference, isNull);
  EXPECT_TRUE(isNull);
  cursor_->SetFieldValue(6, record_.data(), nullptr, false, 0);
  cursor_->GetFieldValue(6, record_.data(), &reference, isNull);
  EXPECT_EQ(reference, -3) << "a null BLOB keeps its reference bytes";

  TOstrakCursor::SetRecordID(record_.data(), 77);
  const uint32_t other = 5;
  // The attempt raises no error and is simply without effect: the 77 written by SetRecordID stays.
  cursor_->SetFieldValue(kRecordIDFieldNumber, record_.data(), &other, true, 0);
  uint32_t id = 0;
  cursor_->GetFieldValue(kRecordIDFieldNumber, record_.data(), &id, isNull);
  EXPECT_EQ(id, 77u) << "RecordID cannot be set";
  EXPECT_FALSE(isNull);
}

// Names match in any case. An unknown name gives 0 from GetTableFieldNumber and false from
// FieldExists, but raises an error from GetFieldDefByName.
TEST_F(FieldValues, LookupsByPositionNumberAndName) {
  EXPECT_EQ(cursor_->GetFieldDef(5).Name(), "n");
  EXPECT_EQ(cursor_->GetFieldDefByName("MEMO").Number(), 6);
  EXPECT_TRUE(cursor_->FieldExists("Flag"));
  EXPECT_FALSE(cursor_->FieldExists("nope"));
  EXPECT_EQ(cursor_->GetTableFieldNumber("recordhash"), kRecordHashFieldNumber);
  EXPECT_EQ(cursor_->GetTableFieldNumber("RecordID"), kRecordIDFieldNumber);
  EXPECT_EQ(cursor_->GetTableFieldNumber("nope"), 0);
  EXPECT_EQ(cursor_->FindTableFieldDef("recordID")->Offset(), 5);
  EXPECT_EQ(cursor_->GetTableFieldDefByName("vc")->Number(), 1);
  EXPECT_EQ(cursor_->GetFieldDef(5).Origin(), "values.n");
  // Positions run from 1 to 6, so 0 and 7 are the nearest bad ones on either side.
  for (uint32_t bad : {0u, 7u, 1000u}) EXPECT_EQ(EngineErrorOf([&] { (void)cursor_->GetFieldDef(bad); }), OSTRAK_OUTOFRANGE);
  EXPECT_EQ(EngineErrorOf([&] { (void)cursor_->GetFieldDefByPosition(0); }), OSTRAK_OUTOFRANGE);
  EXPECT_EQ(EngineErrorOf([&] { (void)cursor_->GetFieldDefByName("nope"); }), OSTRAK_OUTOFRANGE);
  // Alter mode addresses fields by their stored number.
  cursor_->AlterMode = true;
  EXPECT_EQ(cursor_->GetFieldDef(3).Name(), "up");
  cursor_->AlterMode = false;
}

class Bookmarks : public DatabaseTest {};

TEST_F(Bookmarks, ComparedGoneAndSynchronised) {
  MakeLapTable(*db.Db, "laps", 20);
  auto c = OpenCursor(*db.Db, "laps");
  auto physical = OpenCursor(*db.Db, "laps", false, true);
  // The 4-byte bookmarks below are physical order's; a cursor in index
  // order would read a whole key from them.
  ASSERT_TRUE(physical->IsPhysicalOrder());
  uint8_t a[4], b[4];
  SetLE32(a, 7);
  SetLE32(b, 12);
  EXPECT_EQ(physical->CompareBookmarks(a, b), -1);
  EXPECT_EQ(physical->CompareBookmarks(b, a), 1);
  EXPECT_EQ(physical->CompareBookmarks(a, a), 0);

  // Changing the index alone is not enough here: the view is rebuilt for it before records are
  // addressed by position.
  CoreOf(*c).SelectIndex(1);
  PartsOf(*c).view.RebuildRangeAndFilter();
  ASSERT_TRUE(c->SetToRecNo(9));
  // The size depends on the order the cursor is in, so it is asked for after the index was chosen.
  std::vector<uint8_t> nine(c->GetBookmarkSize());
  c->GetBookmark(nine.data());
  // Moving away first makes sure that the 9 found below comes from the bookmark.
  ASSERT_TRUE(c->SetToRecNo(3));
  EXPECT_TRUE(c->SetToBookmark(nine.data(), false, false));
  EXPECT_EQ(CurrentN(*c), 9);
  {
    // The record is deleted through a second cursor, so c has to discover the loss when it goes to
    // its bookmark. The result is then false, yet the cursor still moves, to the next record in
    // order.
    auto editor = OpenCursor(*db.Db, "laps");
    TableFiller(*editor).Delete(9);
  }
  EXPECT_FALSE(c->SetToBookmark(nine.data(), false, false));
  EXPECT_EQ(CurrentN(*c), 10) << "the nearest record";
  ASSERT_TRUE(c->SetToRecNo(2));
  EXPECT_TRUE(c->SetToBookmark(nine.data(), true, false)) << "keeping the position always reports found";

  // A server cursor in step with its client does nothing; one out of step
  // goes to the client's bookmark.
  std::vector<uint8_t> five(c->GetBookmarkSize());
  ASSERT_TRUE(c->SetToRecNo(5));
  c->GetBookmark(five.data());
  // Record 9 is gone, so position 15 now holds a later record than before; the check below
  // therefore compares the position and not n.
  ASSERT_TRUE(c->SetToRecNo(15));
  // Marked as in step, the cursor ignores the bookmark and stays at 15. Once the mark is forgotten
  // the same call goes to record 5, and sets the mark again.
  PartsOf(*c).remote.MarkServerPositioned();
  PartsOf(*c).position.SyncToBookmark(five.data(), false, false);
  EXPECT_EQ(c->GetRecNo(), 15u);
  PartsOf(*c).remote.ForgetClientPosition();
  PartsOf(*c).position.SyncToBookmark(five.data(), false, false);
  EXPECT_EQ(CurrentN(*c), 5);
  EXPECT_TRUE(PartsOf(*c).remote.IsServerPositioned());
  // Filled with 9 so that the zeros must come from ClearBookmark, over the whole bookmark size.
  std::vector<uint8_t> cleared(c->GetBookmarkSize(), 9);
  c->ClearBookmark(cleared.data());
  EXPECT_EQ(cleared, std::vector<uint8_t>(c->GetBookmarkSize(), 0));
}

}  // namespace
}  // namespace ostrak::testing
