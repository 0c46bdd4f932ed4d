// The cursor against sqlite3 on the same random data (locale 0, strings as
// BLOBs so both compare bytes, RecordID as rowid): per index, walks both ways
// equal ORDER BY, the N-th record equals OFFSET N - 1, a nearest seek equals
// the first row ">=" the probe, and ranges on the leading field equal BETWEEN,
// with bounds taken at leaf edges as well as at random. Random appends,
// changes and deletions through the record edit, mirrored into sqlite3 (a
// duplicate refused by both), keep every index, count, Find, Locate and
// range equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "tests/dbengine/cursor/CursorParts.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/SqlitePeer.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

using ostrak_test::SqlitePeer;

// Feeds the same rows to a cursor and to sqlite3 and compares the record ids they return. SetUp
// fills table t on both sides, with element i of rows_ under id i + 1. A test picks an index with
// Select, goes through it by walk, seek or range, and sets the ids against a query whose ORDER BY
// stands for that index. KeyOf and the range helpers build keys for the current index, so Select
// has to come first. The edit test keeps its own map of live rows, since rows_ stays as SetUp left
// it.
struct Row {
  int32_t A;
  std::string B;
  std::optional<int16_t> C;
  int32_t U;
};

// Writes the bytes as an SQL blob literal, so sqlite3 compares them byte by byte: "\xE9~" becomes
// X'E97E'. The loop variable is unsigned because a negative char would give a negative index into
// digits.
std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out = "X'";
  for (unsigned char ch : bytes) {
    out += digits[ch >> 4];
    out += digits[ch & 15];
  }
  return out + "'";
}

class CursorVsSqlite : public DatabaseTest {
 protected:
  // Index slots and the ORDER BY each one equals (the RecordID tail of a
  // non-unique key orders equal values by id, ascending).
  struct Order {
    uint32_t Slot;
    const char* By;
  };
  // NULL in c needs no extra clause: sqlite3 sorts NULL before other values in ascending order,
  // and slot 3 is expected to do the same. Slot 4 has no id tail because u is unique.
  static constexpr Order kOrders[] = {
      {0, "id"},
      {1, "a, b, c, id"},
      {2, "b DESC, id"},
      {3, "c, a DESC, id"},
      {4, "u"},
  };

  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"a", kTypeInteger}, {"b", kTypeString, 12}, {"c", kTypeSmallInt}, {"u", kTypeInteger}};
    // Field numbers start at 1, so {3, 1} is c, then a. The second list holds a flag per key
    // field, 1 for descending: {0, 1} beside {3, 1} gives c ascending and a descending.
    tableShape.Secondary = {
        {"abc", {1, 2, 3}, {}, false, false, 1},
        {"bDesc", {2}, {1}, false, false, 3},
        {"mixed", {3, 1}, {0, 1}, false, false, 2},
        {"u", {4}, {}, true},
    };
    CreateTestTable(*db.Db, "t", tableShape);
    sql_.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER NOT NULL, b BLOB NOT NULL, c INTEGER, u INTEGER UNIQUE)");
    std::mt19937 random(20240611);
    // The two bytes above 127 would sort before the letters if a comparison took chars as signed,
    // and the order would then differ from sqlite3's.
    const std::string alphabet = "abcXYZ\xE9\x80~";
    std::vector<int32_t> us(kRows);
    // The values run from -900 to 1893 in steps of 7, so they are distinct and a probe 3 above a
    // stored one falls in a gap. The shuffle keeps the order of u apart from the order of ids.
    for (int i = 0; i < kRows; ++i) us[i] = i * 7 - 900;
    std::shuffle(us.begin(), us.end(), random);
    auto writer = OpenCursor(*db.Db, "t", true);
    TableFiller fill(*writer);
    for (int i = 0; i < kRows; ++i) {
      Row r{static_cast<int32_t>(random() % 40) - 20, {}, std::nullopt, us[i]};
      for (int n = 1 + random() % 6; n > 0; --n) r.B += alphabet[random() % alphabet.size()];
      // About one row in four has NULL in c. The subtraction is unsigned and wraps, and the cast
      // brings it back: a draw of 2 gives 2 - 4, which ends as -2 in int16_t.
      if (random() % 4 != 0) r.C = static_cast<int16_t>(random() % 9 - 4);
      fill.Append({int64_t{r.A}, r.B, r.C ? FieldValue{int64_t{*r.C}} : FieldValue{}, int64_t{r.U}});
      // sqlite3 is told the id outright. It has to match the RecordID of the record just appended,
      // because the tests compare the two sides by id.
      sql_.Exec("INSERT INTO t VALUES(" + std::to_string(i + 1) + "," + std::to_string(r.A) + "," + Hex(r.B) + "," +
                (r.C ? std::to_string(*r.C) : "NULL") + "," + std::to_string(r.U) + ")");
      rows_.push_back(r);
    }
    writer.reset();
    cursor_ = OpenCursor(*db.Db, "t");
  }

  std::vector<uint32_t> Ids(const std::string& query) {
    std::vector<uint32_t> ids;
    for (const auto& row : sql_.Query(query)) ids.push_back(static_cast<uint32_t>(std::stoul(*row[0])));
    return ids;
  }
  uint32_t CurrentId() { return TOstrakCursor::GetRecordID(cursor_->CurrentRecord()); }
  // Changes the index and drops the range set under the previous one, whose keys were built for
  // another key layout, so that a following walk sees the whole table.
  void Select(uint32_t slot) {
    CoreOf(*cursor_).SelectIndex(slot);
    PartsOf(*cursor_).view.SuspendRange();
    PartsOf(*cursor_).view.RebuildRangeAndFilter();
  }
  // The ids of the view, walked from one end to the other.
  std::vector<uint32_t> Walk(bool forward) {
    std::vector<uint32_t> ids;
    if (forward)
      cursor_->SetToBegin();
    else
      cursor_->SetToEnd();
    if (cursor_->IsBof() && cursor_->IsEof()) return ids;
    for (;;) {
      PartsOf(*cursor_).position.LoadCurrentRecord(forward ? kForward : kBackward);
      ids.push_back(CurrentId());
      PartsOf(*cursor_).position.MoveBy(forward ? 1 : -1);
      if (forward ? cursor_->IsEof() : cursor_->IsBof()) return ids;
    }
  }
  std::vector<uint8_t> KeyOf(const Row& r, uint32_t id) {
    // Size and layout come from the current index. The id matters for keys with a RecordID tail;
    // RangeIds passes 0, since it refills what follows the leading field.
    std::vector<uint8_t> record(cursor_->GetRecordSize()), key(cursor_->KeySize());
    SetValue(*cursor_, record.data(), 1, int64_t{r.A});
    SetValue(*cursor_, record.data(), 2, r.B);
    SetValue(*cursor_, record.data(), 3, r.C ? FieldValue{int64_t{*r.C}} : FieldValue{});
    SetValue(*cursor_, record.data(), 4, int64_t{r.U});
    TOstrakCursor::SetRecordID(record.data(), id);
    cursor_->BuildKeyFromRecord(record.data(), key.data());
    return key;
  }
  // Sets a range on the leading field from two probe rows and returns the
  // ids it shows.
  std::vector<uint32_t> RangeIds(const Row& start, const Row& end) {
    auto low = KeyOf(start, 0), high = KeyOf(end, 0);
    // Past the leading field the low key gets the lowest filling and the high key the highest, so
    // rows equal to a bound are inside whatever their other fields hold. For a from -3 to 2 on
    // slot 1, a row with a = 2 counts for any b, c and id.
    const uint16_t prefix = cursor_->KeyPrefixLength(1);
    cursor_->FillKeyLowest(low.data(), prefix);
    cursor_->FillKeyHighest(high.data(), prefix);
    PartsOf(*cursor_).view.SetRangeStartKey(low.data());
    PartsOf(*cursor_).view.SetRangeEndKey(high.data());
    PartsOf(*cursor_).view.SetRangeActive();
    PartsOf(*cursor_).view.RebuildRangeAndFilter();
    auto ids = Walk(true);
    EXPECT_EQ(cursor_->GetRecordCount(), ids.size());
    return ids;
  }
  // The leading-field values at the edges of the current index's leaves.
  std::vector<uint32_t> LeafEdgeIds() {
    // Returns record ids, two for each change of leaf: the last record of the leaf left behind and
    // the first of the next, so three leaves give four ids. The caller finds the row as rows_[id -
    // 1]. The view must not be empty, as the held leaf is read before any test for the end.
    std::vector<uint32_t> edges;
    cursor_->SetToBegin();
    int32_t page = PartsOf(*cursor_).position.HeldLeaf()->Number;
    uint32_t previous = 0;
    for (;;) {
      PartsOf(*cursor_).position.LoadCurrentRecord(kForward);
      if (PartsOf(*cursor_).position.HeldLeaf()->Number != page) {
        edges.push_back(previous);
        edges.push_back(CurrentId());
        page = PartsOf(*cursor_).position.HeldLeaf()->Number;
      }
      previous = CurrentId();
      PartsOf(*cursor_).position.MoveBy(1);
      if (cursor_->IsEof()) return edges;
    }
  }

  static constexpr int kRows = 400;
  SqlitePeer sql_;
  std::vector<Row> rows_;
  std::unique_ptr<TOstrakCursor> cursor_;
};

TEST_F(CursorVsSqlite, WalksAndNthRecordsEqualOrderByAndOffset) {
  std::mt19937 random(7);
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.By);
    Select(order.Slot);
    const auto expected = Ids(std::string("SELECT id FROM t ORDER BY ") + order.By);
    ASSERT_EQ(Walk(true), expected);
    auto backward = Walk(false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, expected);
    for (int probe = 0; probe < 20; ++probe) {
      const int k = 1 + static_cast<int>(random() % kRows);
      ASSERT_TRUE(cursor_->SetToRecNo(k));
      EXPECT_EQ(CurrentId(), expected[k - 1]) << "record " << k;
    }
  }
}

TEST_F(CursorVsSqlite, NearestSeeksEqualTheFirstRowNotBelowTheProbe) {
  std::mt19937 random(11);
  for (int probe = 0; probe < 60; ++probe) {
    Row p = rows_[random() % rows_.size()];
    const uint32_t id = static_cast<uint32_t>(random() % (kRows + 40));
    if (probe % 3 == 0) p.B += "b";  // between stored texts
    if (probe % 5 == 0) p.U += 3;    // between stored numbers
    // "Not below the probe" is meant in index order. With b descending that is a smaller b, or the
    // same b with an id at or above the probe's: for ("ab", 5) the row ("ab", 7) qualifies and
    // ("ab", 3) does not. Slot 4 is compared by u alone.
    struct Case {
      uint32_t Slot;
      std::string Where, By;
    } cases[] = {
        {2, "b < " + Hex(p.B) + " OR (b = " + Hex(p.B) + " AND id >= " + std::to_string(id) + ")", "b DESC, id"},
        {4, "u >= " + std::to_string(p.U), "u"},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.Where);
      Select(k.Slot);
      const auto expected = Ids("SELECT id FROM t WHERE " + k.Where + " ORDER BY " + k.By + " LIMIT 1");
      const bool found = PartsOf(*cursor_).position.SeekKey(KeyOf(p, id).data(), true, false);
      PartsOf(*cursor_).position.LoadCurrentRecord(kForward);
      // A probe can lie past the last key: u = 1893 raised by 3 gives 1896, and no stored u
      // reaches it.
      if (expected.empty()) {
        EXPECT_TRUE(cursor_->IsEof()) << "past every key: the last one, at the end";
        EXPECT_FALSE(found);
      } else {
        EXPECT_EQ(CurrentId(), expected[0]);
      }
    }
  }
}

TEST_F(CursorVsSqlite, RangesOnTheLeadingFieldEqualBetween) {
  std::mt19937 random(13);
  struct Case {
    uint32_t Slot;
    const char* Field;
    const char* By;
    // In a descending index the start key holds the larger value, so the SQL bounds are exchanged:
    // from X'63' down to X'61' is BETWEEN X'61' AND X'63'.
    bool Descending;
  } cases[] = {
      {1, "a", "a, b, c, id", false},
      {2, "b", "b DESC, id", true},
      {4, "u", "u", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Field);
    Select(k.Slot);
    std::vector<uint32_t> bounds = LeafEdgeIds();
    ASSERT_GE(bounds.size(), 4u) << "several leaves";
    size_t shown = 0;
    for (int i = 0; i < 12; ++i) bounds.push_back(1 + static_cast<uint32_t>(random() % kRows));
    for (size_t i = 0; i + 1 < bounds.size(); i += 1) {
      // The end bound is picked by a stride through the list, so for i = 0 it is element 3. A pair
      // may come out reversed, and then both sides must show no rows, as with BETWEEN 5 AND 3.
      Row lo = rows_[bounds[i] - 1], hi = rows_[bounds[(i * 7 + 3) % bounds.size()] - 1];
      auto value = [&](const Row& r) {
        return std::string(k.Field) == "a" ? std::to_string(r.A) : std::string(k.Field) == "u" ? std::to_string(r.U) : Hex(r.B);
      };
      // Index order runs from the start key to the end key.
      const auto expected = Ids(std::string("SELECT id FROM t WHERE ") + k.Field + " BETWEEN " +
                                value(k.Descending ? hi : lo) + " AND " + value(k.Descending ? lo : hi) +
                                " ORDER BY " + k.By);
      EXPECT_EQ(RangeIds(lo, hi), expected) << value(lo) << " .. " << value(hi);
      shown += expected.size();
    }
    // Keeps the comparison from passing on empty ranges alone.
    EXPECT_GT(shown, 0u);
    PartsOf(*cursor_).view.SuspendRange();
  }
}


TEST_F(CursorVsSqlite, RandomEditsKeepEveryIndexEqual) {
  std::mt19937 random(17);
  const std::string alphabet = "abcXYZ\xE9\x80~";
  std::map<uint32_t, Row> live;
  for (uint32_t id = 1; id <= static_cast<uint32_t>(kRows); ++id) live[id] = rows_[id - 1];
  auto randomRow = [&] {
    // u is drawn from -900 to 5099, a span that also holds the 400 values stored by SetUp, so a
    // new row can meet a duplicate and be refused.
    Row r{static_cast<int32_t>(random() % 40) - 20, {}, std::nullopt, static_cast<int32_t>(random() % 6000) - 900};
    for (int n = 1 + random() % 6; n > 0; --n) r.B += alphabet[random() % alphabet.size()];
    if (random() % 4 != 0) r.C = static_cast<int16_t>(random() % 9 - 4);
    return r;
  };
  auto fill = [&](std::vector<uint8_t>& record, const Row& r) {
    SetValue(*cursor_, record.data(), 1, int64_t{r.A});
    SetValue(*cursor_, record.data(), 2, r.B);
    SetValue(*cursor_, record.data(), 3, r.C ? FieldValue{int64_t{*r.C}} : FieldValue{});
    SetValue(*cursor_, record.data(), 4, int64_t{r.U});
  };
  auto values = [&](const Row& r) {
    return std::to_string(r.A) + "," + Hex(r.B) + "," + (r.C ? std::to_string(*r.C) : "NULL") + "," +
           std::to_string(r.U);
  };
  // Both engines: refused or done alike.
  auto sqliteOk = [&](const std::string& statement) {
    try {
      sql_.Exec(statement);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  };
  auto standOn = [&](uint32_t id) {
    Select(0);
    std::vector<uint8_t> probe(cursor_->GetRecordSize(), 0);
    TOstrakCursor::SetRecordID(probe.data(), id);
    return cursor_->FindRecordByKey(probe.data(), nullptr);
  };
  int refused = 0;
  for (int step = 0; step < 300; ++step) {
    const int op = static_cast<int>(random() % 10);
    if (op < 4) {
      const Row r = randomRow();
      std::vector<uint8_t> record(cursor_->GetRecordSize());
      cursor_->ApplyDefaultValues(record.data());
      fill(record, r);
      const uint16_t error = EngineErrorOf([&] { cursor_->AppendRecord(record.data(), true, true, false, false, false); });
      // The cursor chooses the id of a new record and sqlite3 is given the same one. After a
      // refusal there is none, so an unused id is sent, which leaves the duplicate u as the reason
      // for sqlite3 to refuse too.
      const uint32_t id = error == 0 ? TOstrakCursor::GetRecordID(cursor_->CurrentRecord()) : 0;
      const bool done = sqliteOk("INSERT INTO t VALUES(" + std::to_string(error == 0 ? id : 999999) + "," + values(r) + ")");
      ASSERT_EQ(error == 0, done) << "step " << step;
      if (error == 0) {
        live[id] = r;
      } else {
        EXPECT_EQ(error, OSTRAK_KEYVIOL);
        ++refused;
      }
      continue;
    }
    auto it = live.begin();
    // The modulo needs live not to be empty, and it cannot be: it starts with 400 rows and 300
    // steps remove at most 300.
    std::advance(it, random() % live.size());
    ASSERT_TRUE(standOn(it->first));
    std::vector<uint8_t> record(cursor_->CurrentRecord(), cursor_->CurrentRecord() + cursor_->GetRecordSize());
    if (op < 8) {
      Row r = randomRow();
      // A row written back with its own u must not be taken for a duplicate of itself.
      if (random() % 3 == 0) r.U = it->second.U;  // an unchanged unique key
      ASSERT_EQ(cursor_->GetCurRecord(record.data(), true), 0);
      fill(record, r);
      const uint16_t error = EngineErrorOf([&] { cursor_->ModifyRecord(record.data(), true, true, false); });
      // A change that failed is abandoned here, before the next step moves the cursor elsewhere.
      if (error != 0) cursor_->CancelRecord();
      const bool done = sqliteOk("UPDATE t SET a=" + std::to_string(r.A) + ",b=" + Hex(r.B) +
                                 ",c=" + (r.C ? std::to_string(*r.C) : "NULL") + ",u=" + std::to_string(r.U) +
                                 " WHERE id=" + std::to_string(it->first));
      ASSERT_EQ(error == 0, done) << "step " << step;
      if (error == 0) it->second = r;
    } else {
      cursor_->DeleteRecord(record.data(), true);
      sql_.Exec("DELETE FROM t WHERE id=" + std::to_string(it->first));
      live.erase(it);
    }
  }
  EXPECT_GT(refused, 0) << "duplicates met";
  for (const Order& order : kOrders) {
    SCOPED_TRACE(order.By);
    Select(order.Slot);
    EXPECT_EQ(Walk(true), Ids(std::string("SELECT id FROM t ORDER BY ") + order.By));
    EXPECT_EQ(cursor_->GetRecordCount(), live.size());
  }
  EXPECT_TRUE(IndexesVerify(*cursor_));
  // Find by the leading field of "abc", Locate by u.
  for (int probe = -22; probe <= 22; probe += 3) {
    // The probes go from -22 to 20 in steps of 3. Stored values of a lie between -20 and 19, so
    // the first and the last probe must miss.
    Select(1);
    std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
    SetValue(*cursor_, record.data(), 1, int64_t{probe});
    const auto first = Ids("SELECT id FROM t WHERE a = " + std::to_string(probe) + " ORDER BY a, b, c, id LIMIT 1");
    EXPECT_EQ(cursor_->Find(false, record.data(), 1, false, 0, nullptr), !first.empty()) << probe;
    if (!first.empty()) {
      EXPECT_EQ(CurrentId(), first[0]) << probe;
    }
  }
  const uint16_t fields[1] = {4};
  for (int k = 0; k < 30; ++k) {
    const int32_t u = static_cast<int32_t>(random() % 6000) - 900;
    std::vector<uint8_t> record(cursor_->GetRecordSize(), 0);
    SetValue(*cursor_, record.data(), 4, int64_t{u});
    Select(0);
    const auto id = Ids("SELECT id FROM t WHERE u = " + std::to_string(u));
    std::vector<uint8_t> result(cursor_->GetRecordSize());
    EXPECT_EQ(cursor_->Locate(1, fields, record.data(), false, 0, result.data()), !id.empty()) << u;
    if (!id.empty()) {
      EXPECT_EQ(TOstrakCursor::GetRecordID(result.data()), id[0]);
    }
  }
  // Ranges on the leading field of "u".
  Select(4);
  for (int k = 0; k < 12; ++k) {
    // hi is lo plus 0 to 799, so the bounds are never reversed, though they may reach past the
    // largest stored u.
    int32_t lo = static_cast<int32_t>(random() % 6000) - 900, hi = lo + static_cast<int32_t>(random() % 800);
    std::vector<uint8_t> low(cursor_->GetRecordSize(), 0), high(cursor_->GetRecordSize(), 0);
    SetValue(*cursor_, low.data(), 4, int64_t{lo});
    SetValue(*cursor_, high.data(), 4, int64_t{hi});
    cursor_->SetRange(false, low.data(), 1, high.data(), 1);
    EXPECT_EQ(Walk(true), Ids("SELECT id FROM t WHERE u BETWEEN " + std::to_string(lo) + " AND " +
                              std::to_string(hi) + " ORDER BY u"));
  }
  cursor_->ResetRange();
}

}  // namespace
}  // namespace ostrak::testing
