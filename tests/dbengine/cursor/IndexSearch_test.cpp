// Searching by key: the key seek at both ends, Find by leading fields and
// text prefixes, FindKey, the index a field list matches, and Locate's
// choice of path; counts and lengths from peers stay inside the keys.
#include <gtest/gtest.h>

#include <limits>

#include "platform/Exceptions.h"
#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// Checks key searches on a six-record table against fixed expected positions. SetUp creates the
// table with four secondary indexes over a text field and two integers, then appends the records,
// so slot 0 is the cursor's own order and slots 1 to 4 follow the order of the Secondary list.
// Tests that depend on an order call Use first, build search values with Values, and read the
// landing place through Code or a result buffer. The cursor is shared state within a test: a
// failed search can move it too, so later expectations depend on the calls before them.
class IndexSearch : public DatabaseTest {
 protected:
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"code", kTypeString, 10}, {"grp", kTypeInteger}, {"seq", kTypeInteger}};
    tableShape.Secondary = {
        {"byCode", {1}, {}, true},
        {"byGrpSeq", {2, 3}, {}, false},
        {"byCodeCI", {1}, {}, true, true},
        {"byGrpDesc", {2, 3}, {1, 0}, false},
    };
    CreateTestTable(*db.Db, "items", tableShape);
    c = OpenCursor(*db.Db, "items");
    for (const auto& [code, grp, seq] : std::vector<std::tuple<std::string, int, int>>{
             {"AAa", 1, 1}, {"ABxyz", 2, 5}, {"ABz", 2, 3}, {"Bq", 2, 3}, {"cab", 3, 1}, {"Zed", 5, 9}})
      AppendValues(*c, {code, int64_t{grp}, int64_t{seq}});
  }
  // Goes through the cursor's parts: the slot is selected first, so that range and filter are
  // rebuilt for the new order, and the rewind comes last so a search starts from the beginning of
  // that order.
  void Use(uint32_t slot) {
    CoreOf(*c).SelectIndex(slot);
    PartsOf(*c).view.SuspendRange();
    PartsOf(*c).view.RebuildRangeAndFilter();
    c->SetToBegin();
  }
  // Returns a whole record buffer by value. In calls like Values("Bq").data() the temporary lives
  // only until the end of the full expression, so a buffer needed longer must be kept in a
  // variable, as wanted is.
  std::vector<uint8_t> Values(const FieldValue& code, const FieldValue& grp = {}, const FieldValue& seq = {}) {
    std::vector<uint8_t> r(c->GetRecordSize(), 0);
    SetValue(*c, r.data(), 1, code);
    SetValue(*c, r.data(), 2, grp);
    SetValue(*c, r.data(), 3, seq);
    return r;
  }
  std::string Code() { return TextOf(*c, c->CurrentRecord(), 1); }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(IndexSearch, SeekAtBothEnds) {
  Use(1);
  std::vector<uint8_t> key(c->KeySize());
  c->BuildKeyFromRecord(Values("zzz").data(), key.data());
  c->SetToBegin();
  // Moves off the start, so that a cursor left in place can be told from one that was reset.
  PartsOf(*c).position.MoveBy(2);
  const uint32_t before = PartsOf(*c).position.Sequence();
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(key.data(), false, false));
  EXPECT_EQ(PartsOf(*c).position.Sequence(), before) << "without nearest the cursor stays";
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(key.data(), true, false));
  EXPECT_TRUE(c->IsEof());
  EXPECT_EQ(PartsOf(*c).position.Sequence(), 6u) << "on the last entry";
  // "A" sorts before "AAa", so the nearest entry is the first one. That is a real record, hence
  // neither end flag is set, unlike the seek past the end above.
  c->BuildKeyFromRecord(Values("A").data(), key.data());
  EXPECT_FALSE(PartsOf(*c).position.SeekKey(key.data(), true, false));
  EXPECT_FALSE(c->IsBof() || c->IsEof());
  EXPECT_EQ(PartsOf(*c).position.Sequence(), 1u);
  c->BuildKeyFromRecord(Values("Bq").data(), key.data());
  EXPECT_TRUE(PartsOf(*c).position.SeekKey(key.data(), false, false));
  EXPECT_EQ(PartsOf(*c).position.Sequence(), 4u);
}

TEST_F(IndexSearch, FindByLeadingFieldsAndPrefixes) {
  Use(2);  // byGrpSeq, not unique
  std::vector<uint8_t> result(c->GetRecordSize());
  // All fields of a non-unique index, whatever RecordID the values carry.
  std::vector<uint8_t> wanted = Values({}, int64_t{2}, int64_t{3});
  // ABz and Bq both hold 2/3 and no record has RecordID 999, so the search succeeds only if the
  // RecordID takes no part in the match.
  TOstrakCursor::SetRecordID(wanted.data(), 999);
  EXPECT_TRUE(c->Find(false, wanted.data(), 0, false, 0, result.data()));
  EXPECT_EQ(TextOf(*c, result.data(), 1), "ABz") << "the first of the equal keys";
  EXPECT_TRUE(c->Find(false, Values({}, int64_t{3}).data(), 1, false, 0, nullptr));
  EXPECT_EQ(Code(), "cab");
  // The groups present are 1, 2, 3 and 5, so a search for 4 fails and stops at 5, which is Zed.
  EXPECT_FALSE(c->Find(false, Values({}, int64_t{4}).data(), 1, false, 0, nullptr));
  EXPECT_EQ(Code(), "Zed") << "on the next key";
  EXPECT_FALSE(c->Find(false, Values({}, int64_t{9}).data(), 1, true, 0, nullptr));
  EXPECT_EQ(Code(), "Zed") << "past the end: the last record";
  // A prefix of a unique string key.
  Use(1);
  // Two characters are compared, so ABxyz and ABz both match, and ABxyz comes first in key order.
  EXPECT_TRUE(c->Find(false, Values("AB").data(), 0, false, 2, result.data()));
  EXPECT_EQ(TextOf(*c, result.data(), 1), "ABxyz");
  // "ABy" falls between ABxyz and ABz, and with three characters compared neither matches.
  EXPECT_FALSE(c->Find(false, Values("ABy").data(), 0, false, 3, nullptr));
  // Lengths and counts from a peer: a prefix longer than its field, a field
  // count above the key's, both cut to the key.
  EXPECT_TRUE(c->Find(false, Values("ABz").data(), 0, false, std::numeric_limits<uint16_t>::max(), nullptr));
  EXPECT_EQ(Code(), "ABz");
  EXPECT_TRUE(c->Find(false, Values("Bq").data(), std::numeric_limits<int32_t>::max(), false, 200, nullptr));
  EXPECT_EQ(Code(), "Bq");
  EXPECT_FALSE(c->Find(false, nullptr, 0, false, 0, nullptr));
  // A ready key.
  std::vector<uint8_t> key(c->KeySize());
  c->BuildKeyFromRecord(Values("cab").data(), key.data());
  EXPECT_TRUE(c->Find(true, key.data(), 0, false, 0, nullptr));
  EXPECT_EQ(Code(), "cab");
}

TEST_F(IndexSearch, FindKeyAndFindRecordByKey) {
  Use(2);
  EXPECT_TRUE(c->FindKey(Values({}, int64_t{2}).data(), 1));
  EXPECT_EQ(IntOf(*c, c->CurrentRecord(), 2), 2);
  EXPECT_TRUE(c->FindKey(Values({}, int64_t{2}, int64_t{4}).data(), 1));
  // A field count of 0 compares the whole key, where 1 above ignored seq. 2/4 falls between 2/3
  // and 2/5, so the cursor stops on 2/5.
  EXPECT_FALSE(c->FindKey(Values({}, int64_t{2}, int64_t{4}).data(), 0)) << "no record 2/4";
  EXPECT_EQ(Code(), "ABxyz") << "on its place in the order";
  // The record is copied out because Use(1) moves the cursor, and the copy then supplies the code
  // for the byCode search.
  std::vector<uint8_t> stored(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize()), result(c->GetRecordSize());
  Use(1);
  EXPECT_TRUE(c->FindRecordByKey(stored.data(), result.data()));
  EXPECT_EQ(TextOf(*c, result.data(), 1), "ABxyz");
  EXPECT_FALSE(c->FindRecordByKey(Values("nothing").data(), result.data()));
}

TEST_F(IndexSearch, IndexesMatchFieldLists) {
  // 99 is no slot of this table, so a slot left unwritten would show.
  uint32_t slot = 99;
  const uint16_t code[] = {1}, grp[] = {2}, grpSeq[] = {2, 3}, seqGrp[] = {3, 2};
  EXPECT_TRUE(c->FindIndexForFields(1, code, false, false, slot));
  EXPECT_EQ(slot, 1u);
  EXPECT_TRUE(c->FindIndexForFields(1, code, true, false, slot));
  EXPECT_EQ(slot, 3u) << "the case-insensitive one";
  EXPECT_TRUE(c->FindIndexForFields(1, grp, true, false, slot));
  EXPECT_EQ(slot, 2u) << "the case flag counts for text fields only; a longer index matches";
  EXPECT_TRUE(c->FindIndexForFields(2, grpSeq, false, false, slot));
  EXPECT_EQ(slot, 2u);
  // Field order counts: both integer indexes hold grp before seq.
  EXPECT_FALSE(c->FindIndexForFields(2, seqGrp, false, false, slot));
  // Descending flags are compared only when asked.
  TOstrakIndexDesc wanted;
  wanted.SetFieldCount(2);
  wanted.SetFieldNumber(0, 2);
  wanted.SetFieldNumber(1, 3);
  // Slot 4 is byGrpDesc, with grp descending and seq ascending.
  const TOstrakIndexDesc& descending = c->GetIndexDef(4);
  EXPECT_TRUE(c->IndexMatchesFields(wanted, descending, false, false));
  EXPECT_FALSE(c->IndexMatchesFields(wanted, descending, true, false));
  wanted.SetFieldCount(1);
  EXPECT_FALSE(c->IndexMatchesFields(wanted, c->GetIndexDef(2), false, false)) << "field counts differ";
  EXPECT_TRUE(c->IndexMatchesFields(wanted, c->GetIndexDef(2), false, true));
}

TEST_F(IndexSearch, LocateChoosesAnIndexOrNeedsAFilter) {
  Use(0);
  std::vector<uint16_t> fields(128, 0);
  std::vector<uint8_t> result(c->GetRecordSize());
  fields[0] = 1;
  EXPECT_TRUE(c->Locate(1, fields.data(), Values("Bq").data(), false, 0, result.data()));
  EXPECT_EQ(TextOf(*c, result.data(), 1), "Bq");
  EXPECT_EQ(c->IndexNumber(), 0u) << "back on its own index";
  std::vector<uint8_t> bookmark(c->GetBookmarkSize());
  c->GetBookmark(bookmark.data());
  EXPECT_EQ(TOstrakCursor::GetRecordID(c->CurrentRecord()), 4u) << "standing on it in its own order";
  EXPECT_TRUE(c->Locate(1, fields.data(), Values("ab").data(), true, 2, result.data())) << "prefix, any case";
  EXPECT_EQ(TextOf(*c, result.data(), 1), "ABxyz");
  EXPECT_FALSE(c->Locate(1, fields.data(), Values("ABq").data(), false, 0, nullptr));
  fields[0] = 2;
  fields[1] = 3;
  EXPECT_TRUE(c->Locate(2, fields.data(), Values({}, int64_t{2}, int64_t{5}).data(), false, 0, nullptr));
  EXPECT_EQ(Code(), "ABxyz");
  // No index for these fields, or a range on another index: the filter
  // path; the record found lies in the range.
  fields[0] = 3;
  fields[1] = 0;
  // No index starts with seq, and only Zed holds 9.
  EXPECT_TRUE(c->Locate(1, fields.data(), Values({}, {}, int64_t{9}).data(), false, 0, nullptr));
  EXPECT_EQ(Code(), "Zed");
  Use(1);
  // The range on byCode holds AAa, ABxyz and ABz; Bq sorts after "B" and is outside.
  c->SetRange(false, Values("A").data(), 0, Values("B").data(), 0);
  fields[0] = 2;
  // Among the group 2 records in the range, ABxyz comes first by code, whereas byGrpSeq would give
  // ABz first with 2/3.
  EXPECT_TRUE(c->Locate(1, fields.data(), Values({}, int64_t{2}).data(), false, 0, nullptr));
  EXPECT_EQ(Code(), "ABxyz");
  EXPECT_FALSE(c->Locate(1, fields.data(), Values({}, int64_t{5}).data(), false, 0, nullptr)) << "Zed lies outside";
  EXPECT_EQ(Code(), "ABxyz") << "back on its record";
  // Counts and numbers from a peer.
  EXPECT_EQ(EngineErrorOf([&] { c->Locate(129, fields.data(), Values("Bq").data(), false, 0, nullptr); }),
            OSTRAK_OUTOFRANGE);
  // The table declares three fields, so 77 names none of them.
  fields[0] = 77;
  EXPECT_EQ(EngineErrorOf([&] { c->Locate(1, fields.data(), Values("Bq").data(), false, 0, nullptr); }),
            OSTRAK_OUTOFRANGE);
}

}  // namespace
}  // namespace ostrak::testing
