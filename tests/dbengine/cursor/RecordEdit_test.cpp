// Records appended, changed and deleted through the cursor: slots, counters,
// defaults, constraints, unique keys, RecordHash, both lock protocols,
// triggers and the error handler, and a change that fails at any step after
// it began leaving the table as it was.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <signal.h>

#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/Bcd.h"
#include "dbengine/util/EngineLocales.h"
#include "dbengine/util/TextConversions.h"
#include "platform/Exceptions.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/Md5Hex.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// Drives appends, changes and deletes through cursors on real tables and checks both the answers
// and what the table holds afterwards. The base fixture offers a small items table; the derived
// ones add a second session on the same folder, a handler that logs trigger calls, or a fault hook
// that makes a chosen step of a change fail. The failure tests record the table's state, let a
// change fail at step 1, 2, 3 and so on until it succeeds, and compare after each failure.
// Handlers, hooks and engine settings outlast a call, so they have to be reset after use.
constexpr uint8_t kAutoInc = 29;

class RecordEdit : public DatabaseTest {
 protected:
  // id AUTOINC, name STRING(20) unique, qty SMALLINT, grp INTEGER (index
  // "byGroup", not unique).
  void MakeItems(const std::string& name = "items") {
    TableShape tableShape;
    tableShape.Fields = {{"id", kTypeInteger, 0, kAutoInc}, {"name", kTypeString, 20}, {"qty", kTypeSmallInt},
                   {"grp", kTypeInteger}};
    tableShape.Secondary = {{"byName", {2}, {}, true}, {"byGroup", {4}, {}, false}};
    CreateTestTable(*db.Db, name, tableShape);
  }
  // A copy of the cursor's own record buffer, so a test can edit or compare it while the cursor
  // moves on.
  std::vector<uint8_t> Current(TOstrakCursor& c) {
    return std::vector<uint8_t>(c.CurrentRecord(), c.CurrentRecord() + c.GetRecordSize());
  }
};

TEST_F(RecordEdit, TheLastDeletedSlotIsReusedFirst) {
  MakeItems();
  auto c = OpenCursor(*db.Db, "items");
  for (int i = 1; i <= 5; ++i) AppendValues(*c, {std::monostate{}, "item" + std::to_string(i), int64_t{i}, int64_t{1}});
  // The order matters: slot 4 is freed last, so the three appends below take 4, then 2, and with
  // no free slot left the table grows to slot 6.
  for (uint32_t n : {2u, 4u}) DeletePhysical(*c, n);
  EXPECT_EQ(c->GetTableRecordCount(), 3u);
  std::vector<uint8_t> fresh = NewRecord(*c, {std::monostate{}, "new", int64_t{9}, int64_t{2}});
  // Called directly rather than through the helper, to see that the append writes the slot number
  // back into the caller's buffer.
  c->AppendRecord(fresh.data(), true, true, false, false, false);
  EXPECT_EQ(TOstrakCursor::GetRecordPhysicalNo(fresh.data()), 4u) << "the most recent deletion first";
  EXPECT_EQ(AppendValues(*c, {std::monostate{}, "newer", int64_t{9}, int64_t{2}}), 2u);
  EXPECT_EQ(AppendValues(*c, {std::monostate{}, "newest", int64_t{9}, int64_t{2}}), 6u);
  EXPECT_EQ(c->GetTableRecordCount(), 6u);
  EXPECT_TRUE(IndexesVerify(*c));
}

TEST_F(RecordEdit, AutoIncrementValues) {
  MakeItems();
  auto c = OpenCursor(*db.Db, "items");
  // The largest signed 32-bit value. There is no next one, so the append starts over at 1, and the
  // stored last value follows it down.
  c->SetLastAutoIncValue(2147483647);
  AppendValues(*c, {std::monostate{}, "wraps"});
  EXPECT_EQ(IntOf(*c, c->CurrentRecord(), 1), 1);
  EXPECT_EQ(c->GetLastAutoIncValue(), 1u);
  c->SetLastAutoIncValue(10);
  // A value given by the caller and above the last one (500 against 10) becomes the last value,
  // both in the table and in the session, so the next generated one is 501.
  AppendValues(*c, {int64_t{500}, "given"});
  EXPECT_EQ(c->GetLastAutoIncValue(), 500u);
  EXPECT_EQ(db.Session->LastAutoIncValue, 500u);
  AppendValues(*c, {std::monostate{}, "next"});
  EXPECT_EQ(IntOf(*c, c->CurrentRecord(), 1), 501);
  // A change keeps both the RecordID and the last value.
  const uint32_t id = TOstrakCursor::GetRecordID(c->CurrentRecord());
  std::vector<uint8_t> r = Current(*c);
  // The read with true locks the record and starts the change that ModifyRecord posts.
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  // 900 is above the last value 501, yet a change does not raise it as an append with a given
  // value does.
  SetValue(*c, r.data(), 1, int64_t{900});
  SetValue(*c, r.data(), 2, std::string("changed"));
  c->ModifyRecord(r.data(), true, true, false);
  EXPECT_EQ(TOstrakCursor::GetRecordID(c->CurrentRecord()), id);
  EXPECT_EQ(IntOf(*c, c->CurrentRecord(), 1), 900);
  EXPECT_EQ(c->GetLastAutoIncValue(), 501u);
}

TEST_F(RecordEdit, DefaultsByTypeAndKeyword) {
  // 2024-03-05 14:30:15.250 local time.
  const double now = EngineTextToTimestamp("2024-03-05 14:30:15.250");
  // Pins the clock so the CURRENT_ defaults have exact expected values. The source is engine-wide,
  // which is why the previous one is kept and put back at the end.
  const TodaySource previous = SetTodaySource([now] { return now; });
  TableShape tableShape;
  tableShape.Fields = {
      {"s", kTypeString, 10, 0, 0, 0, false, "", "", " abc "},
      {"g", kTypeString, 38, 0, 0, 0, false, "", "", "current_guid"},
      {"d", kTypeDate, 0, 0, 0, 0, false, "", "", "2001-02-03"},
      {"dn", kTypeDate, 0, 0, 0, 0, false, "", "", "CURRENT_DATE"},
      {"t", kTypeTime, 0, 0, 0, 0, false, "", "", "CURRENT_TIME"},
      {"ts", kTypeTimestamp, 0, 0, 0, 0, false, "", "", "CURRENT_TIMESTAMP"},
      {"tsd", kTypeTimestamp, 0, 0, 0, 0, false, "", "", "Current_Date"},
      {"tst", kTypeTimestamp, 0, 0, 0, 0, false, "", "", "CURRENT_TIME"},
      {"b", kTypeBoolean, 0, 0, 0, 0, false, "", "", "true"},
      {"si", kTypeSmallInt, 0, 0, 0, 0, false, "", "", "-12"},
      {"i", kTypeInteger, 0, 0, 0, 0, false, "", "", "123456"},
      {"w", kTypeWord, 0, 0, 0, 0, false, "", "", "65535"},
      {"f", kTypeFloat, 0, 0, 0, 0, false, "", "", "2.5"},
      {"bcd", kTypeBcd, 0, 0, 2, 0, false, "", "", "12.345"},
      {"li", kTypeLargeInt, 0, 0, 0, 0, false, "", "", "-9000000000"},
      {"none", kTypeInteger},
  };
  CreateTestTable(*db.Db, "defaults", tableShape);
  auto c = OpenCursor(*db.Db, "defaults");
  // Filled with 0xEE so that a field the defaults leave unwritten shows up as a wrong value, or as
  // not null in the case of the field without a default.
  std::vector<uint8_t> r(c->GetRecordSize(), 0xEE);
  c->ApplyDefaultValues(r.data());
  // Fetches a field's raw value bytes. The null flag starts as true, so a call that does not set
  // it is reported together with the field number.
  auto stored = [&](uint32_t field, uint32_t size) {
    std::vector<uint8_t> v(size);
    bool isNull = true;
    c->GetFieldValue(field, r.data(), v.data(), isNull);
    EXPECT_FALSE(isNull) << field;
    return v;
  };
  auto asDouble = [&](uint32_t f) { return GetLEDouble(stored(f, 8).data()); };
  EXPECT_EQ(TextOf(*c, r.data(), 1), " abc") << "trailing blanks go";
  const std::string guid = TextOf(*c, r.data(), 2);
  EXPECT_EQ(guid.size(), 38u);
  EXPECT_EQ(guid.front(), '{');
  double value = 0;
  ASSERT_TRUE(LoadDateTime(stored(3, 4).data(), 4, kTypeDate, value));
  EXPECT_EQ(DateToEngineText(value), "2001-02-03");
  ASSERT_TRUE(LoadDateTime(stored(4, 4).data(), 4, kTypeDate, value));
  EXPECT_EQ(DateToEngineText(value), "2024-03-05");
  // A TIME is stored as milliseconds since midnight: 52215 seconds and 250 milliseconds make
  // 52215250.
  EXPECT_EQ(IntOf(*c, r.data(), 5), (14 * 3600 + 30 * 60 + 15) * 1000 + 250);
  ASSERT_TRUE(LoadDateTime(stored(6, 8).data(), 8, kTypeTimestamp, value));
  EXPECT_EQ(TimestampToEngineText(1, value), "2024-03-05 14:30:15.250");
  ASSERT_TRUE(LoadDateTime(stored(7, 8).data(), 8, kTypeTimestamp, value));
  EXPECT_EQ(TimestampToEngineText(1, value), "2024-03-05 00:00");
  ASSERT_TRUE(LoadDateTime(stored(8, 8).data(), 8, kTypeTimestamp, value));
  // A time without a date lands on 1899-12-30, the day that counts as zero in this date form,
  // while CURRENT_DATE in a timestamp above gives midnight of the current day.
  EXPECT_EQ(TimestampToEngineText(1, value), "1899-12-30 14:30:15.250");
  EXPECT_EQ(IntOf(*c, r.data(), 9), 1);
  EXPECT_EQ(IntOf(*c, r.data(), 10), -12);
  EXPECT_EQ(IntOf(*c, r.data(), 11), 123456);
  EXPECT_EQ(IntOf(*c, r.data(), 12), 65535);
  EXPECT_EQ(asDouble(13), 2.5);
  TBcd bcd{};
  std::memcpy(&bcd, stored(14, sizeof bcd).data(), sizeof bcd);
  // 12.345 is rounded to 12.35 by the field's scale, and the currency form counts in
  // ten-thousandths, hence 123500.
  EXPECT_EQ(BcdToCurrency(bcd), 123500) << "the field's two decimals";
  EXPECT_EQ(IntOf(*c, r.data(), 15), -9000000000LL);
  EXPECT_TRUE(IsNullOf(*c, r.data(), 16));
  // Two records get two GUIDs.
  std::vector<uint8_t> second(c->GetRecordSize());
  c->ApplyDefaultValues(second.data());
  EXPECT_NE(TextOf(*c, second.data(), 2), guid);
  SetTodaySource(previous);
}

TEST_F(RecordEdit, ABadDefaultRaisesAndWritesNothing) {
  // One bad text for each way of failing: a month 13, a number beyond 16 signed bits, a word that
  // is no truth value and a decimal comma.
  for (const FieldShape& bad : {FieldShape{"d", kTypeDate, 0, 0, 0, 0, false, "", "", "2001-13-45"},
                               FieldShape{"si", kTypeSmallInt, 0, 0, 0, 0, false, "", "", "70000"},
                               FieldShape{"b", kTypeBoolean, 0, 0, 0, 0, false, "", "", "maybe"},
                               FieldShape{"f", kTypeFloat, 0, 0, 0, 0, false, "", "", "1,5"}}) {
    TableShape tableShape;
    // The good default comes first, so an implementation that wrote field by field would already
    // have put 7 into the buffer when the second field fails. The comparison with the 0xAB fill
    // below would show it.
    tableShape.Fields = {{"a", kTypeInteger, 0, 0, 0, 0, false, "", "", "7"}, bad};
    const std::string name = "bad_" + bad.Name;
    CreateTestTable(*db.Db, name, tableShape);
    // A validated open refuses such texts: only an unchecked open (alter,
    // repair) meets them.
    EXPECT_EQ(EngineErrorOf([&] { OpenCursor(*db.Db, name); }), OSTRAK_HEADERCORRUPT);
    auto c = NamedCursor(*db.Db, name);
    // Has to be set before Open, which is where the header's texts are checked.
    c->AlterMode = true;
    c->Open();
    std::vector<uint8_t> r(c->GetRecordSize(), 0xAB);
    EXPECT_THROW(c->ApplyDefaultValues(r.data()), platform::EConvertError) << bad.Name;
    EXPECT_EQ(r, std::vector<uint8_t>(c->GetRecordSize(), 0xAB)) << bad.Name;
    EXPECT_EQ(c->GetTableRecordCount(), 0u);
  }
}

TEST_F(RecordEdit, ConstraintsAndInclusiveLimits) {
  TableShape tableShape;
  tableShape.Fields = {
      {"req", kTypeString, 10, 0, 0, 0, true},
      {"num", kTypeInteger, 0, 0, 0, 0, false, "5", "10"},
      {"txt", kTypeString, 10, 0, 0, 0, false, "B", "Mz"},
      {"si", kTypeSmallInt, 0, 0, 0, 0, false, "-3", "3"},
      {"w", kTypeWord, 0, 0, 0, 0, false, "100", "60000"},
      {"f", kTypeFloat, 0, 0, 0, 0, false, "0.5", "1.5"},
      {"d", kTypeDate, 0, 0, 0, 0, false, "2000-01-01", "2000-12-31"},
      {"t", kTypeTime, 0, 0, 0, 0, false, "08:00", "18:00:00.500"},
      {"ts", kTypeTimestamp, 0, 0, 0, 0, false, "2000-01-01 12:00", "2000-01-02"},
      {"bo", kTypeBoolean, 0, 0, 0, 0, false, "TRUE", ""},
      {"li", kTypeLargeInt, 0, 0, 0, 0, false, "-5000000000", "5000000000"},
      {"bcd", kTypeBcd, 0, 0, 2, 0, false, "1.25", "2.50"},
  };
  CreateTestTable(*db.Db, "limits", tableShape);
  auto c = OpenCursor(*db.Db, "limits");
  // Turns a text into the number the field stores, so the table of cases can be written as dates
  // while SetValue gets the stored form.
  auto date = [](const char* t) {
    int32_t v = 0;
    StoreDateTime(&v, 4, kTypeDate, EngineTextToDate(t));
    return int64_t{v};
  };
  auto stamp = [](const char* t) {
    double v = 0;
    StoreDateTime(&v, 8, kTypeTimestamp, EngineTextToTimestamp(t));
    return v;
  };
  // The parsed time is a fraction of a day, and 86400000 milliseconds make a day. Rounding is
  // needed because 08:00 and the like have no exact binary fraction, and a value one millisecond
  // off would fall on the wrong side of a limit.
  auto time = [](const char* t) { return static_cast<int64_t>(std::llround(EngineTextToTime(t) * 86400000.0)); };
  struct Case {
    uint32_t field;
    FieldValue low, lowest, highest, high;  // below, at minimum, at maximum, above
  };
  // The neighbours differ from the limits by the smallest step of the type where it has one: 1 for
  // integers, a day for dates, a millisecond for times. The BCD numbers count ten-thousandths, so
  // 12400 is 1.24 and 12500 is the minimum 1.25. Field 10 has no maximum and is tried separately
  // below.
  const std::vector<Case> cases = {
      {2, int64_t{4}, int64_t{5}, int64_t{10}, int64_t{11}},
      {3, std::string("Azz"), std::string("B"), std::string("Mz"), std::string("N")},
      {4, int64_t{-4}, int64_t{-3}, int64_t{3}, int64_t{4}},
      {5, int64_t{99}, int64_t{100}, int64_t{60000}, int64_t{60001}},
      {6, 0.4999, 0.5, 1.5, 1.5001},
      {7, date("1999-12-31"), date("2000-01-01"), date("2000-12-31"), date("2001-01-01")},
      {8, time("07:59:59.999"), time("08:00"), time("18:00:00.500"), time("18:00:00.501")},
      {9, stamp("2000-01-01 11:59:59.999"), stamp("2000-01-01 12:00"), stamp("2000-01-02"),
       stamp("2000-01-02 00:00:00.001")},
      {11, int64_t{-5000000001LL}, int64_t{-5000000000LL}, int64_t{5000000000LL}, int64_t{5000000001LL}},
      {12, int64_t{12400}, int64_t{12500}, int64_t{25000}, int64_t{25100}},
  };
  // A record every limit accepts, then one field set to the value tried.
  std::vector<uint8_t> valid = NewRecord(*c, {std::string("x")});
  // Each limited field gets its minimum, so an error from attempt can come only from the field
  // being tried.
  for (const Case& k : cases) SetValue(*c, valid.data(), k.field, k.lowest);
  SetValue(*c, valid.data(), 10, int64_t{1});
  // Works on a copy of the valid record and returns the error code, 0 when the constraints hold.
  // Nothing is appended here, so the attempts do not affect each other.
  auto attempt = [&](uint32_t field, const FieldValue& v) {
    std::vector<uint8_t> r = valid;
    SetValue(*c, r.data(), field, v);
    return EngineErrorOf([&] { c->CheckConstraints(r.data()); });
  };
  for (const Case& k : cases) {
    EXPECT_EQ(attempt(k.field, k.low), OSTRAK_MINVALERR) << k.field;
    EXPECT_EQ(attempt(k.field, k.lowest), 0) << k.field;
    EXPECT_EQ(attempt(k.field, k.highest), 0) << k.field;
    EXPECT_EQ(attempt(k.field, k.high), OSTRAK_MAXVALERR) << k.field;
  }
  EXPECT_EQ(attempt(10, int64_t{0}), OSTRAK_MINVALERR) << "FALSE is below TRUE";
  EXPECT_EQ(attempt(10, int64_t{1}), 0);
  // A required empty string is null; a null number with limits passes; a
  // null string is the empty string, below any minimum.
  EXPECT_EQ(attempt(1, std::string("")), OSTRAK_REQDERR);
  EXPECT_EQ(attempt(2, std::monostate{}), 0);
  EXPECT_EQ(attempt(3, std::monostate{}), OSTRAK_MINVALERR);
  // The append refuses before anything is written.
  std::vector<uint8_t> r = valid;
  SetValue(*c, r.data(), 2, int64_t{11});
  // The same check seen through a real append: the error names the field, and the record count
  // stays 0.
  EXPECT_EQ(EngineErrorOf([&] { c->AppendRecord(r.data(), true, true, false, false, false); }),
            OSTRAK_MAXVALERR);
  EXPECT_EQ(engine.GetErrorInfo().Field, "num");
  EXPECT_EQ(c->GetTableRecordCount(), 0u);
}

TEST_F(RecordEdit, DuplicateKeysAreRefusedBeforeAnythingChanges) {
  TableShape tableShape;
  tableShape.Fields = {{"code", kTypeInteger}, {"name", kTypeString, 20}};
  tableShape.Primary = IndexShape{"", {1}, {}, true};
  // byName is unique and ignores case, which is what makes "ALPHA" collide with "alpha" below.
  tableShape.Secondary = {{"byName", {2}, {}, true, true}};
  CreateTestTable(*db.Db, "codes", tableShape);
  auto c = OpenCursor(*db.Db, "codes");
  AppendValues(*c, {int64_t{1}, "alpha"});
  AppendValues(*c, {int64_t{2}, "beta"});
  // Brings the files up to date before they are read; otherwise a later write of older changes
  // would look like a trace of the refused append.
  PartsOf(*c).table.FlushBuffers(true, false, true, true, false);
  const std::vector<uint8_t> data = folder.Read("codes.dat"), index = folder.Read("codes.idx");
  struct Case {
    int64_t code;
    std::string name, index;
  };
  // Each case breaks one index only: code 1 exists but "gamma" does not, and code 3 is new while
  // the name is taken. So the reported index shows which check refused the record.
  for (const Case& k : {Case{1, "gamma", "Primary"}, Case{3, "ALPHA", "byName"}}) {
    std::vector<uint8_t> r = NewRecord(*c, {k.code, k.name});
    EXPECT_EQ(EngineErrorOf([&] { c->AppendRecord(r.data(), true, true, false, false, false); }), OSTRAK_KEYVIOL);
    EXPECT_EQ(engine.GetErrorInfo().Index, k.index);
    EXPECT_EQ(folder.Read("codes.dat"), data);
    EXPECT_EQ(folder.Read("codes.idx"), index);
  }
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  // A change that keeps its keys is not searched for them: only this record
  // holds them. Another record's key is refused.
  c->SetToBegin();
  std::vector<uint8_t> r(c->GetRecordSize());
  ASSERT_EQ(c->GetNextRecord(r.data()), 0);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  // "Alpha" has the same byName key as the stored "alpha". The change must pass, although a search
  // for the key would find one, namely this record's own.
  SetValue(*c, r.data(), 2, std::string("Alpha"));
  c->ModifyRecord(r.data(), true, true, false);
  r = Current(*c);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  SetValue(*c, r.data(), 2, std::string("beta"));
  EXPECT_EQ(EngineErrorOf([&] { c->ModifyRecord(r.data(), true, true, false); }), OSTRAK_KEYVIOL);
  // The refused change leaves the record in edit; cancelling ends that before the indexes are
  // verified.
  c->CancelRecord();
  EXPECT_TRUE(IndexesVerify(*c));
}

// A change posted without a locked read first (the before image is empty)
// keeps a filtered view whole: its old key comes from the stored record.
TEST_F(RecordEdit, AnUnlockedModifyKeepsTheFilteredView) {
  MakeItems();
  auto c = OpenCursor(*db.Db, "items");
  for (int i = 0; i < 500; ++i)
    AppendValues(*c, {std::monostate{}, "item" + std::to_string(i), int64_t{0}, int64_t{i % 100}});
  // A view this small keeps its records' keys in a list.
  const uint8_t threshold = engine.TableFilterIndexThreshhold;
  // The group below has five records, under the lowered threshold of 10. The setting belongs to
  // the engine, so the old value is put back after the loop.
  engine.TableFilterIndexThreshhold = 10;
  // i % 100 == 7 holds for items 7, 107, 207, 307 and 407. The three rounds see 5, 4 and 3 of
  // them, since each round ends by moving one to group 8.
  uint32_t inGroup = 5;  // each round moves one record out
  for (const std::string index : {"", "byGroup", "byName"}) {
    SCOPED_TRACE(index);
    c->SetIndexName(index);
    uint32_t handle = 0;
    c->AddFilter("grp = 7", nullptr, true, TOstrakMethodRef{}, false, false, false, false, handle);
    c->ActivateFilter(handle);
    ASSERT_EQ(c->GetRecordCount(), inGroup);
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    for (uint32_t k = 0; k < inGroup; ++k) {
      ASSERT_EQ(c->GetNextRecord(r.data()), 0);
      // The new key differs from the old one, so the entry is taken out and put in again while the
      // walk is under way. The suffix keeps the order among the group's records: "item107x" still
      // sorts before "item207", so the walk meets each of them once.
      SetValue(*c, r.data(), 2, TextOf(*c, r.data(), 2) + "x");  // a key of byName
      SetValue(*c, r.data(), 3, int64_t{IntOf(*c, r.data(), 3) + 1});
      c->ModifyRecord(r.data(), true, true, false);
      EXPECT_EQ(c->GetRecordCount(), inGroup) << "after change " << k;
    }
    // After as many steps as the group has records the walk must be at its end: a changed record
    // that came up a second time would be returned here instead.
    EXPECT_EQ(c->GetNextRecord(r.data()), OSTRAK_EOF);
    uint32_t walked = 0;
    for (c->SetToBegin(); c->GetNextRecord(r.data()) == 0;) ++walked;
    EXPECT_EQ(walked, inGroup);
    // A record leaving the filter leaves the view alone.
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(r.data()), 0);
    SetValue(*c, r.data(), 4, int64_t{8});
    c->ModifyRecord(r.data(), true, true, false);
    // The decrement happens in the comparison itself and carries over to the next round's expected
    // count.
    EXPECT_EQ(c->GetRecordCount(), --inGroup);
    c->DropFilter(handle, false);
  }
  engine.TableFilterIndexThreshhold = threshold;
  EXPECT_TRUE(IndexesVerify(*c));
}

// The python3 MD5 of a record image, with only the byte ranges given kept
// (none: the whole field area).
std::string PythonMd5(const std::string& folder, const std::vector<uint8_t>& record,
                      const std::vector<std::pair<size_t, size_t>>& keep) {
  // Hands the image to python3 through files in the test folder, so the digest comes from a source
  // independent of the engine. The folder must end in a separator, as the names are simply
  // appended.
  const std::string path = folder + "record.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(record.data()),
                                              static_cast<std::streamsize>(record.size()));
  std::string ranges;
  for (const auto& [from, size] : keep) ranges += "(" + std::to_string(from) + "," + std::to_string(size) + "),";
  // With ranges given, the script copies them into a zeroed image of the same length, so the bytes
  // left out still count as zeros. It hashes from byte 25, where the field area begins; with no
  // ranges the image is hashed as it is.
  const std::string script =
      "import hashlib\nb=open('" + path + "','rb').read()\nk=[" + ranges +
      "]\nif k:\n z=bytearray(len(b))\n for f,n in k: z[f:f+n]=b[f:f+n]\n b=bytes(z)\n"
      "print(hashlib.md5(b[25:]).hexdigest())\n";
  std::ofstream(folder + "md5.py") << script;
  FILE* p = popen(("python3 " + folder + "md5.py").c_str(), "r");
  char line[64] = {};
  if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) return "python3 failed";
  pclose(p);
  std::string out(line);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Two lowercase digits per byte, high half first, to match hexdigest: 0x4F gives "4f".
std::string Hex(const uint8_t* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

TEST_F(RecordEdit, RecordHashIsTheMd5OfTheFieldArea) {
  TableShape plain;
  plain.Fields = {{"a", kTypeInteger}, {"b", kTypeString, 13}, {"h", kTypeInteger, 0, 0, 0, 0, false, "", "", "",
                                                                 true}};
  CreateTestTable(*db.Db, "plain", plain);
  TableShape withBlob = plain;
  withBlob.Fields.push_back({"m", kTypeBlob, 0, kSubTypeMemo});
  CreateTestTable(*db.Db, "blobs", withBlob);
  {
    // No BLOB field: the whole field area, the hidden field included.
    auto c = OpenCursor(*db.Db, "plain");
    AppendValues(*c, {int64_t{42}, "hash me", int64_t{7}});
    const std::vector<uint8_t> r = Current(*c);
    // The digest lies in bytes 9 to 24, just before the field area, so it never covers itself.
    EXPECT_EQ(Hex(r.data() + 9, 16), PythonMd5(folder.Path(), r, {}));
  }
  {
    // A BLOB field: the other fields only, the hidden one left out.
    auto c = OpenCursor(*db.Db, "blobs");
    std::vector<uint8_t> r = NewRecord(*c, {int64_t{42}, "hash me", int64_t{7}});
    PutBlobText(*c, r.data(), 4, "memo text");
    c->AppendRecord(r.data(), true, true, false, false, false);
    const std::vector<uint8_t> stored = Current(*c);
    std::vector<std::pair<size_t, size_t>> keep;
    // A field takes one flag byte plus its physical size, hence the + 1. Field 3 is hidden and
    // field 4 is the BLOB, so neither is kept.
    for (uint32_t f : {1u, 2u}) keep.emplace_back(c->GetFieldDef(f).Offset(), c->GetFieldDef(f).PhysicalSize() + 1u);
    EXPECT_EQ(Hex(stored.data() + 9, 16), PythonMd5(folder.Path(), stored, keep));
    // Guards the check above: if the whole field area were hashed, this comparison would find the
    // two equal.
    EXPECT_NE(Hex(stored.data() + 9, 16), PythonMd5(folder.Path(), stored, {}));
  }
  {
    // The same cursor closed and opened on a BLOB table of another layout:
    // the digest covers that table's fields at their own places.
    TableShape wider;
    // Field 1 is now a 30-byte string and the integer has moved behind it, so places remembered
    // from the table before would select the wrong bytes.
    wider.Fields = {{"z", kTypeString, 30}, {"a", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}};
    CreateTestTable(*db.Db, "wider", wider);
    auto c = OpenCursor(*db.Db, "blobs");
    // This append makes the cursor compute a digest for the first layout, so that anything it
    // keeps for later digests is filled before the table changes.
    AppendValues(*c, {int64_t{1}, "first"});
    c->Close();
    c->SetTableName("wider");
    c->Open();
    std::vector<uint8_t> r = NewRecord(*c, {"a text that runs past the other layout", int64_t{99}});
    PutBlobText(*c, r.data(), 3, "memo text");
    c->AppendRecord(r.data(), true, true, false, false, false);
    const std::vector<uint8_t> stored = Current(*c);
    std::vector<std::pair<size_t, size_t>> keep;
    for (uint32_t f : {1u, 2u}) keep.emplace_back(c->GetFieldDef(f).Offset(), c->GetFieldDef(f).PhysicalSize() + 1u);
    EXPECT_EQ(Hex(stored.data() + 9, 16), PythonMd5(folder.Path(), stored, keep));
  }
}

// A result row's digest covers its visible fields in the one form of the
// values that compare equal (DISTINCT and the saved results rely on it): a
// null is all zeros, -0.0 is 0.0, every NaN one NaN, a BOOLEAN 0 or 1, a text
// nothing after its end; a wide text and a hidden field are not changed or
// covered. A narrow row takes the in-place digest, a row with a long text
// the scratch image: both give the digest of the canonical image.
TEST_F(RecordEdit, AResultRowsDigestIsTheMd5OfItsCanonicalFields) {
  // The wide form adds a 250-byte text that is null in the canonical row; it is what separates the
  // two ways of computing the digest.
  const auto shape = [](bool wide) {
    TableShape t;
    t.Fields = {{"i", kTypeInteger},
                {"f", kTypeFloat},
                {"b", kTypeBoolean},
                {"s", kTypeString, 12},
                {"w", kTypeString, 6, kSubTypeWideChar},
                {"h", kTypeInteger, 0, 0, 0, 0, false, "", "", "", true}};
    if (wide) t.Fields.push_back({"pad", kTypeString, 250});
    return t;
  };
  CreateTestTable(*db.Db, "narrow", shape(false));
  CreateTestTable(*db.Db, "wide", shape(true));
  for (const char* table : {"narrow", "wide"}) {
    SCOPED_TRACE(table);
    auto c = NamedCursor(*db.Db, table);
    // Both flags are set before Open, so the cursor is opened as one over a result.
    c->ResultSet = true;
    c->SqlSource = true;
    c->Open();
    const auto at = [&](uint8_t* record, uint32_t field) { return record + c->GetFieldDef(field).Offset(); };
    const auto size = [&](uint32_t field) { return c->GetFieldDef(field).PhysicalSize(); };
    // Writes the flag byte and then n raw bytes, without the conversions of SetValue. That is how
    // the cases get bit patterns into a row that a normal store might change.
    const auto put = [&](uint8_t* record, uint32_t field, const void* value, size_t n) {
      uint8_t* f = at(record, field);
      f[0] = 1;
      std::memcpy(f + 1, value, n);
    };
    // The canonical row: i = 7, f = 0.0, b = true, s = "abc", w = "xy", h
    // null, pad null.
    std::vector<uint8_t> canonical(c->GetRecordSize(), 0);
    const int32_t seven = 7;
    const double zero = 0.0;
    const uint16_t yes = 1;
    put(canonical.data(), 1, &seven, 4);
    put(canonical.data(), 2, &zero, 8);
    put(canonical.data(), 3, &yes, 2);
    put(canonical.data(), 4, "abc", 3);
    put(canonical.data(), 5, "x\0y\0", 4);
    // The expected digest is taken over the canonical image itself, everything after the fixed
    // part. The hidden field and the null text are zeros there, so they count as zeros.
    const std::string want =
        Md5Hex(std::string_view(reinterpret_cast<const char*>(canonical.data()) + kRecordFixedSize,
                                c->GetRecordSize() - kRecordFixedSize));
    // Asks the cursor for the digest of an image in memory; the row need not be stored in the
    // table.
    const auto digest = [&](const std::vector<uint8_t>& record) {
      uint8_t d[16];
      c->ComputeRecordHash(record.data(), d);
      return Hex(d, 16);
    };
    EXPECT_EQ(digest(canonical), want);
    struct Case {
      const char* what;
      std::function<void(uint8_t*)> change;
      bool same;
    };
    // Equal to 0.0 in a comparison but with the sign bit set, so hashing the raw bytes would tell
    // the two apart.
    const double negativeZero = -0.0;
    const uint16_t two = 2;
    // The text field holds its flag, "abc" and a zero at offset 4, so the stray bytes at 5 lie
    // behind the end. Cases marked false change a value that counts, and show that the digest is
    // not blind to the row. A null integer is one of them: it gives zeros where the canonical row
    // has 7.
    const Case cases[] = {
        {"bytes in the fixed part", [&](uint8_t* r) { std::memset(r, 0x5A, kRecordFixedSize); }, true},
        {"a hidden field's value", [&](uint8_t* r) { put(r, 6, &seven, 4); }, true},
        {"-0.0 for 0.0", [&](uint8_t* r) { put(r, 2, &negativeZero, 8); }, true},
        {"a BOOLEAN stored as 2", [&](uint8_t* r) { put(r, 3, &two, 2); }, true},
        {"bytes after a text's end", [&](uint8_t* r) { std::memcpy(at(r, 4) + 5, "zzzz", 4); }, true},
        {"a null integer's data", [&](uint8_t* r) { at(r, 1)[0] = 0; }, false},
        {"bytes after a wide text's end", [&](uint8_t* r) { at(r, 5)[1 + size(5) - 1] = 'k'; }, false},
        {"another text", [&](uint8_t* r) { put(r, 4, "abd", 3); }, false},
    };
    for (const Case& k : cases) {
      std::vector<uint8_t> r = canonical;
      k.change(r.data());
      EXPECT_EQ(digest(r) == want, k.same) << k.what;
    }
    // A null with stray data is the null without it.
    std::vector<uint8_t> strayNull = canonical, cleanNull = canonical;
    // Only the flag is cleared, so the 7 stays behind in the value bytes; cleanNull has them
    // zeroed as well.
    at(strayNull.data(), 1)[0] = 0;
    at(cleanNull.data(), 1)[0] = 0;
    std::memset(at(cleanNull.data(), 1) + 1, 0, 4);
    EXPECT_EQ(digest(strayNull), digest(cleanNull));
    // True for the wide table alone, whose seventh field is the null pad. Its flag stays 0 while
    // the value bytes are filled.
    if (c->GetFieldCount() >= 7) {
      std::vector<uint8_t> r = canonical;
      std::memset(at(r.data(), 7) + 1, 'q', size(7));
      EXPECT_EQ(digest(r), want) << "a null text's stray bytes";
    }
    // Two NaNs of different bits are one value.
    std::vector<uint8_t> nanA = canonical, nanB = canonical;
    // Both patterns have the exponent bits set and a nonzero fraction, which makes them NaNs, but
    // they differ in sign, quiet bit and payload. They are copied as integers so that no
    // floating-point load can alter them.
    const uint64_t bitsA = 0x7FF8000000000001ull, bitsB = 0xFFF0000000000F00ull;
    put(nanA.data(), 2, &bitsA, 8);
    put(nanB.data(), 2, &bitsB, 8);
    EXPECT_EQ(digest(nanA), digest(nanB));
  }
}

TEST_F(RecordEdit, UnsafeImagesFromCallers) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}};
  CreateTestTable(*db.Db, "memos", tableShape);
  auto c = OpenCursor(*db.Db, "memos");
  // Appends a record with a memo and returns the slot it got. The status byte is set after the
  // fields, so the append receives an image that claims to be deleted.
  auto appendMemo = [&](int64_t n, const std::string& text) {
    std::vector<uint8_t> r = NewRecord(*c, {n});
    PutBlobText(*c, r.data(), 2, text);
    TOstrakCursor::SetRecordStatus(r.data(), 1);  // forged: "deleted"
    c->AppendRecord(r.data(), true, true, false, false, false);
    return TOstrakCursor::GetRecordPhysicalNo(r.data());
  };
  const uint32_t a = appendMemo(1, "first record's memo");
  const uint32_t b = appendMemo(2, "second record's memo, longer than the first");
  EXPECT_EQ(TOstrakCursor::GetRecordStatus(c->CurrentRecord()), 0) << "status 1 is stored as 0";
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  auto memoOf = [&](uint32_t n) {
    GoToPhysical(*c, n);
    std::vector<uint8_t> r = Current(*c);
    return BlobText(*c, r.data(), 2);
  };
  // Record b's buffer forged with record a's chain: the stored reference
  // of b stays, so neither memo is shared.
  GoToPhysical(*c, a);
  const std::vector<uint8_t> recordA = Current(*c);
  GoToPhysical(*c, b);
  std::vector<uint8_t> r = Current(*c);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  const TOstrakFieldDesc& memo = c->GetFieldDef(2);
  // The eight bytes after the flag are the whole BLOB reference. Had the forged one been stored,
  // both records would read the first memo, and the second one's chain would have no owner.
  std::memcpy(r.data() + memo.Offset() + 1, recordA.data() + memo.Offset() + 1, 8);
  SetValue(*c, r.data(), 1, int64_t{22});
  c->ModifyRecord(r.data(), true, true, false);
  EXPECT_EQ(memoOf(a), "first record's memo");
  EXPECT_EQ(memoOf(b), "second record's memo, longer than the first");
  // A reference to a handle this cursor never opened is not stored either.
  GoToPhysical(*c, a);
  r = Current(*c);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  // A negative number in the reference's first four bytes stands for an open BLOB handle of the
  // cursor. This one belongs to no open BLOB, so the stored reference has to stay.
  SetLE32(r.data() + memo.Offset() + 1, static_cast<uint32_t>(-77));
  c->ModifyRecord(r.data(), true, true, false);
  EXPECT_EQ(memoOf(a), "first record's memo");
}

TEST_F(RecordEdit, RecordIDsWrapAndSkipLiveNumbers) {
  MakeItems();
  auto c = OpenCursor(*db.Db, "items");
  AppendValues(*c, {std::monostate{}, "one"});  // RecordID 1
  // One below the largest signed 32-bit value: the next append takes 2147483647 and the one after
  // it must wrap.
  PartsOf(*c).table.SetLastRecordID(2147483646);
  AppendValues(*c, {std::monostate{}, "max"});
  EXPECT_EQ(TOstrakCursor::GetRecordID(c->CurrentRecord()), 2147483647u);
  AppendValues(*c, {std::monostate{}, "wrapped"});
  EXPECT_EQ(TOstrakCursor::GetRecordID(c->CurrentRecord()), 2u) << "1 is still live";
  EXPECT_EQ(c->GetLastRecordID(), 2u);
  // After the wrap the counter goes on from the number it found, so this record gets 3.
  AppendValues(*c, {std::monostate{}, "after"});
  EXPECT_EQ(TOstrakCursor::GetRecordID(c->CurrentRecord()), 3u);
  EXPECT_TRUE(IndexesVerify(*c));
  // Without a live 1 the wrap gives 1.
  MakeItems("fresh");
  auto f = OpenCursor(*db.Db, "fresh");
  PartsOf(*f).table.SetLastRecordID(2147483646);
  AppendValues(*f, {std::monostate{}, "max"});
  AppendValues(*f, {std::monostate{}, "wrapped"});
  EXPECT_EQ(TOstrakCursor::GetRecordID(f->CurrentRecord()), 1u);
}

// Lock protocols.

class RecordEditProtocols : public RecordEdit {
 protected:
  // The cursor is local and closed on return, so the tests start with three stored records and no
  // open cursor. The group field is left null.
  void SetUp() override {
    MakeItems();
    auto c = OpenCursor(*db.Db, "items");
    for (int i = 1; i <= 3; ++i) AppendValues(*c, {std::monostate{}, "item" + std::to_string(i), int64_t{i}});
  }
  // The cursor on its first record, read into `r`.
  static void OnFirst(TOstrakCursor& c, std::vector<uint8_t>& r) {
    // SetToBegin places the cursor before the first record; the step after it reads that record.
    c.SetToBegin();
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  }
  // Another session on the same folder within the same engine, so that two users of one table can
  // meet without a second process.
  TestDatabase second{engine, folder.Path()};
};

TEST_F(RecordEditProtocols, OptimisticSecondPostFails) {
  db.Session->LockProtocol = lpOptimistic;
  second.Session->LockProtocol = lpOptimistic;
  auto one = OpenCursor(*db.Db, "items");
  auto two = OpenCursor(*second.Db, "items");
  std::vector<uint8_t> a(one->GetRecordSize()), b(two->GetRecordSize());
  OnFirst(*one, a);
  OnFirst(*two, b);
  ASSERT_EQ(one->GetCurRecord(a.data(), true), 0);
  // Succeeds although the other cursor has the same record in edit: under this protocol the
  // conflict shows up when the change is posted.
  ASSERT_EQ(two->GetCurRecord(b.data(), true), 0);
  SetValue(*one, a.data(), 3, int64_t{100});
  one->ModifyRecord(a.data(), true, true, false);
  SetValue(*two, b.data(), 3, int64_t{200});
  // The record in the table no longer matches the copy this cursor read, so the post is refused
  // and the value 100 is not overwritten by 200.
  EXPECT_EQ(EngineErrorOf([&] { two->ModifyRecord(b.data(), true, true, false); }), OSTRAK_KEYORRECDELETED);
  two->CancelRecord();
  // Deleting with the stale copy fails too; with the fresh one it works.
  EXPECT_EQ(EngineErrorOf([&] { two->DeleteRecord(b.data(), true); }), OSTRAK_KEYORRECDELETED);
  std::vector<uint8_t> fresh(two->GetRecordSize());
  // Reads the record again, which gives the cursor the value stored by the other session and makes
  // the delete below acceptable.
  ASSERT_EQ(two->GetCurRecord(fresh.data(), false), 0);
  EXPECT_EQ(IntOf(*two, fresh.data(), 3), 100);
  two->DeleteRecord(fresh.data(), true);
  EXPECT_EQ(two->GetTableRecordCount(), 2u);
}

TEST_F(RecordEditProtocols, PessimisticSecondLockWaitsOutItsRetries) {
  ManualClock clock;
  // The waiting session gets a clock that counts its pauses, which the test reads back below.
  second.Db->SetLockClock(&clock);
  // Three retries after the first try make four tries with three pauses between them.
  second.Session->LockRetryCount = 3;
  auto one = OpenCursor(*db.Db, "items");
  auto two = OpenCursor(*second.Db, "items");
  std::vector<uint8_t> a(one->GetRecordSize()), b(two->GetRecordSize());
  OnFirst(*one, a);
  OnFirst(*two, b);
  ASSERT_EQ(one->GetCurRecord(a.data(), true), 0);
  EXPECT_EQ(EngineErrorOf([&] { two->GetCurRecord(b.data(), true); }), OSTRAK_RECLOCKFAILED);
  EXPECT_EQ(clock.Sleeps, 3u) << "LockRetryCount + 1 tries, a pause between two";
  // The same session cannot lock it twice either.
  EXPECT_EQ(EngineErrorOf([&] { one->LockRecord(0); }), OSTRAK_RECLOCKFAILED);
  // Cancelling gives up the lock, and only then can the other session read the record for a
  // change.
  one->CancelRecord();
  ASSERT_EQ(two->GetCurRecord(b.data(), true), 0);
  SetValue(*two, b.data(), 3, int64_t{5});
  two->ModifyRecord(b.data(), true, true, false);
  // The post has released the lock; otherwise the record would stay closed to the first session.
  EXPECT_FALSE(two->Table()->RecordLocked(two->GetPhysicalRecNo())) << "UnlockAfter";
}

TEST_F(RecordEditProtocols, ADeleteAcrossAForkSeesTheChange) {
  auto one = OpenCursor(*db.Db, "items");
  std::vector<uint8_t> a(one->GetRecordSize());
  OnFirst(*one, a);
  // The child starts an engine of its own, so the two processes share nothing but the files.
  // Waiting for its report ensures that the change is stored before the parent tries its delete
  // with the older copy.
  Child child([&](Child& self) {
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    auto c = OpenCursor(*d.Db, "items");
    std::vector<uint8_t> r(c->GetRecordSize());
    c->SetToBegin();
    c->GetNextRecord(r.data());
    c->GetCurRecord(r.data(), true);
    SetValue(*c, r.data(), 3, int64_t{77});
    c->ModifyRecord(r.data(), true, true, false);
    self.Report("changed");
  });
  EXPECT_EQ(child.ReadLine(), "changed");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(EngineErrorOf([&] { one->DeleteRecord(a.data(), true); }), OSTRAK_KEYORRECDELETED);
  EXPECT_EQ(one->GetTableRecordCount(), 3u);
  EXPECT_EQ(IntOf(*one, one->CurrentRecord(), 3), 77) << "the write lock refreshed the record";
}

// A commit writes only when the table's files count changed units, a count
// kept at every change of a unit instead of a walk over the cache. Changes
// made between commits of another process, with and without a transaction,
// all reach the disk: the other process reads each of them, and its own
// changes, read through pages this one had cached, are kept beside them.
TEST_F(RecordEditProtocols, ChangesBesideAnotherProcessAreAllWritten) {
  // Sets `grp` of the record at `position` (from 1) in index order.
  const auto setGroup = [](TOstrakCursor& c, int position, int64_t grp) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    // A failed ASSERT leaves just this lambda, not the test, so a wrong position shows up as a
    // failure here and again in the values compared later.
    for (int i = 0; i < position; ++i) ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    ASSERT_EQ(c.GetCurRecord(r.data(), true), 0);
    SetValue(c, r.data(), 4, grp);
    c.ModifyRecord(r.data(), true, true, false);
  };
  // Renders the table as one line, the groups in index order and the outcome of the index check,
  // so that a child can report it and the parent can compare it as text.
  const auto groups = [](TOstrakCursor& c) {
    std::vector<uint8_t> r(c.GetRecordSize());
    std::string text;
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) text += std::to_string(IntOf(c, r.data(), 4)) + " ";
    return text + (IndexesVerify(c) ? "verified" : "broken");
  };
  // Another process sets the second record's `grp` (unless `grp` is 0) and
  // reads every record: its report.
  const auto inChild = [&](int64_t grp) {
    Child child([&](Child& self) {
      StartedEngine mine;
      TestDatabase d(mine.Engine, folder.Path());
      auto c = OpenCursor(*d.Db, "items");
      if (grp != 0) setGroup(*c, 2, grp);
      self.Report(groups(*c));
    });
    const std::string line = child.ReadLine();
    EXPECT_EQ(child.Wait(), 0);
    return line;
  };
  auto one = OpenCursor(*db.Db, "items");
  TOstrakTableManager& table = *one->Table();
  // Compares the count kept at each change with one obtained by walking the cache. A change that
  // forgets to count would let a commit skip its write.
  const auto countsAgree = [&] {
    EXPECT_EQ(table.DataFile().UnwrittenUnits(), table.DataFile().CountUnwrittenByWalk());
    EXPECT_EQ(table.IndexFile().UnwrittenUnits(), table.IndexFile().CountUnwrittenByWalk());
  };
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "each change its own commit");
    // Different bases give the rounds separate values, 11 to 14 and 101 to 104, so a value left by
    // the first round cannot satisfy the second.
    const int64_t base = inTransaction ? 100 : 10;
    if (inTransaction) db.Db->StartTransaction(false, {"items"});
    setGroup(*one, 1, base + 1);
    countsAgree();
    // Outside a transaction the post has already written its change; inside one it stays unwritten
    // until the commit.
    EXPECT_EQ(table.HasUnwrittenChanges(), inTransaction);
    if (inTransaction) db.Db->Commit(false, true, false);
    countsAgree();
    EXPECT_FALSE(table.HasUnwrittenChanges());
    // The child changes the second record and reads the whole table, so its report must contain
    // the parent's first change.
    const std::string afterChild = inChild(base + 2);
    EXPECT_NE(afterChild.find(std::to_string(base + 1) + " "), std::string::npos) << afterChild;
    if (inTransaction) db.Db->StartTransaction(false, {"items"});
    // These changes touch a table the other process has written to since this one last read it.
    // Working on outdated pages would drop the child's base + 2, which is looked for below.
    setGroup(*one, 3, base + 3);
    setGroup(*one, 1, base + 4);
    countsAgree();
    if (inTransaction) db.Db->Commit(false, true, false);
    countsAgree();
    EXPECT_FALSE(table.HasUnwrittenChanges());
    const std::string seen = inChild(0);
    EXPECT_EQ(seen, groups(*one));
    // base + 1 is missing from the list because the first record was changed again to base + 4.
    for (const int64_t grp : {base + 2, base + 3, base + 4})
      EXPECT_NE(seen.find(std::to_string(grp) + " "), std::string::npos) << seen;
    EXPECT_NE(seen.find("verified"), std::string::npos) << seen;
  }
}

// Triggers and the error handler.

struct TriggerCall {
  uint8_t kind;
  // The physical record number, or -1 before an append, when the record has no slot yet.
  int32_t record;
  std::string first, second;  // field 2 of both buffers
};

class RecordEditTriggers : public RecordEdit {
 protected:
  void SetUp() override {
    MakeItems();
    // Copies the name out of both buffers during the call, as the buffers belong to the change and
    // hold other contents later.
    engine.RecordTriggerHandler = [this](uint8_t kind, TOstrakEngineSession*, TOstrakDatabaseManager*,
                                         TOstrakCursor* c, int32_t record, void* first, void* second) {
      calls.push_back({kind, record, TextOf(*c, static_cast<uint8_t*>(first), 2),
                       TextOf(*c, static_cast<uint8_t*>(second), 2)});
    };
  }
  // The trigger handler captures this fixture and the error handlers capture locals of a test, so
  // neither may stay in the engine after the test has ended.
  void TearDown() override {
    engine.RecordTriggerHandler = nullptr;
    engine.RecordErrorHandler = nullptr;
  }
  std::vector<TriggerCall> calls;
};

TEST_F(RecordEditTriggers, KindsRecordsAndBuffersInOrder) {
  auto c = OpenCursor(*db.Db, "items");
  const uint32_t n = AppendValues(*c, {std::monostate{}, "first"});
  std::vector<uint8_t> r = Current(*c);
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  SetValue(*c, r.data(), 2, std::string("second"));
  c->ModifyRecord(r.data(), true, true, false);
  r = Current(*c);
  c->DeleteRecord(r.data(), true);
  const int32_t rn = static_cast<int32_t>(n);
  // Kinds come in pairs, before and after: 0 and 1 for the append, 2 and 3 for the change, 4 and 5
  // for the delete. The first buffer is the new record and the second the old one; after the
  // delete the first is empty.
  const std::vector<TriggerCall> want = {
      {0, -1, "first", ""},         {1, rn, "first", ""},        {2, rn, "second", "first"},
      {3, rn, "second", "first"}, {4, rn, "second", "second"}, {5, rn, "", "second"},
  };
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].kind, want[i].kind) << i;
    EXPECT_EQ(calls[i].record, want[i].record) << i;
    EXPECT_EQ(calls[i].first, want[i].first) << i;
    EXPECT_EQ(calls[i].second, want[i].second) << i;
  }
  calls.clear();
  // Set on the cursor, so it silences the triggers for this cursor's changes while the handler
  // stays installed.
  c->NoTriggers = true;
  AppendValues(*c, {std::monostate{}, "quiet"});
  EXPECT_TRUE(calls.empty());
}

TEST_F(RecordEditTriggers, ErrorHandlerActions) {
  auto c = OpenCursor(*db.Db, "items");
  AppendValues(*c, {std::monostate{}, "taken"});
  // The handler captures this by reference, so assigning it between appends changes the reply
  // without installing the handler again.
  uint8_t answer = daFail;
  int handled = 0;
  engine.RecordErrorHandler = [&](uint8_t kind, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor*,
                                  int32_t record, void*, const std::exception& e, uint8_t& action) {
    ++handled;
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(record, -1);
    EXPECT_EQ(GetEngineErrorCode(e), OSTRAK_KEYVIOL);
    // The action arrives preset to fail, so a handler that does not touch it lets the original
    // error through.
    EXPECT_EQ(action, daFail);
    action = answer;
  };
  std::vector<uint8_t> r = NewRecord(*c, {std::monostate{}, "taken"});
  EXPECT_EQ(EngineErrorOf([&] { c->AppendRecord(r.data(), true, true, false, false, false); }), OSTRAK_KEYVIOL);
  answer = daAbort;
  // Abort replaces the key violation by ESilentAbort, whereas fail above passes the engine's own
  // error on.
  EXPECT_THROW(c->AppendRecord(r.data(), true, true, false, false, false), platform::ESilentAbort);
  // Retry: the handler renames the record once; the before-trigger runs again.
  answer = daRetry;
  // Changes the buffer of the append under way, so the repeated attempt finds a free name. The
  // count of 3 below is one call for each of the three appends.
  engine.RecordErrorHandler = [&](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor* cur,
                                  int32_t, void* buffer, const std::exception&, uint8_t& action) {
    ++handled;
    SetValue(*cur, static_cast<uint8_t*>(buffer), 2, std::string("renamed"));
    action = daRetry;
  };
  calls.clear();
  c->AppendRecord(r.data(), true, true, false, false, false);
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0].kind, 0);
  EXPECT_EQ(calls[0].first, "taken");
  EXPECT_EQ(calls[1].kind, 0) << "the retry runs the before-trigger again";
  EXPECT_EQ(calls[1].first, "renamed");
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  EXPECT_EQ(handled, 3);
}


// A change that fails at any step after it began leaves the table as it was.

enum class Mode { Shared, Exclusive, Transaction };
enum class Op { Append, Modify, Delete };

// Repeatable text of exactly the given length: the same seed and size give the same bytes. The
// next word depends on the seed and the length so far: Words(1, 12) picks "beta", "pit" and "beta"
// again and is cut to "beta pit bet".
std::string Words(int seed, size_t bytes) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "kart", "lap", "pit", "finish", "split"};
  std::string out;
  while (out.size() < bytes) out += std::string(words[(seed + out.size()) % 9]) + " ";
  out.resize(bytes);
  return out;
}

// What a table holds, as a cursor sees it: every record slot, every
// index's entries in order, every live record's memo.
struct TableState {
  std::vector<std::vector<uint8_t>> Records;
  // By index, then by entry in index order, then the key's bytes.
  std::vector<std::vector<std::vector<uint8_t>>> Entries;
  std::vector<std::string> Memos;
  uint32_t Count = 0;
  // Compares the four members in turn, so one differing byte in a slot, key or memo makes two
  // states unequal.
  bool operator==(const TableState&) const = default;
};

class RecordEditFailures : public RecordEdit, public ::testing::WithParamInterface<std::tuple<Mode, Op>> {
 protected:
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"name", kTypeString, 24}, {"memo", kTypeBlob, 0, kSubTypeMemo}};
    tableShape.Fields[2].Compression = 6;
    tableShape.Secondary = {{"byN", {1}, {}, true}, {"byName", {2}, {}, false, false, 3}};
    tableShape.TextFields = {2, 3};
    // Small BLOB blocks let a memo spread over several of them, which gives a change more block
    // fetches to fail at.
    tableShape.BlockSize = 128;
    CreateTestTable(*db.Db, "laps", tableShape);
    auto c = OpenCursor(*db.Db, "laps");
    for (int i = 1; i <= 40; ++i) AppendMemo(*c, i, "lap " + Words(i, 12), i % 3 == 0 ? Words(i, 300 + 7 * i) : "");
    // Leaves 37 live records and three free slots. Every third record has a memo, so deleting 30
    // also releases a chain. Appends in the tests therefore meet free space as well as the end of
    // the files.
    for (uint32_t n : {5u, 17u, 30u}) DeletePhysical(*c, n);
  }
  // The next change fails at its `step`th index-page or BLOB-block fetch or
  // its flush; what follows the flush (the view's repositioning) reads a
  // table the change is done with.
  void FailAtStep(TOstrakCursor& c, int step) {
    // The counters live in the hook itself and start anew with each call. The flush is still
    // counted, since flushed is tested before it is set: a change with six fetches and a flush
    // fails at steps 1 to 7 and completes at step 8. The caller has to remove the hook.
    c.Table()->FaultHook = [this, step, calls = 0, flushed = false](TOstrakTableManager::TFaultPoint point) mutable {
      if (flushed) return;
      flushed = point == TOstrakTableManager::TFaultPoint::Flush;
      if (++calls == step) engine.RaiseError(OSTRAK_WRITEERR);
    };
  }
  void AppendMemo(TOstrakCursor& c, int n, const std::string& name, const std::string& memo) {
    std::vector<uint8_t> r = NewRecord(c, {int64_t{n}, name});
    // An empty memo is not written at all, so the field stays null and the append has no chain to
    // store.
    if (!memo.empty()) PutBlobText(c, r.data(), 3, memo);
    c.AppendRecord(r.data(), true, true, false, false, false);
  }
  TableState State(TOstrakCursor& c) {
    TableState s;
    s.Count = c.GetTableRecordCount();
    for (uint32_t n = 1; n <= c.Table()->GetPhysicalRecordCount(); ++n) {
      std::vector<uint8_t> r(c.GetRecordSize());
      // Reads the slot directly instead of through an index, so deleted records are compared too,
      // including what they keep in their bytes.
      CoreOf(c).ReadRecordInto(n, r.data());
      s.Records.push_back(r);
      if (TOstrakCursor::GetRecordStatus(r.data()) != 1) s.Memos.push_back(BlobText(c, r.data(), 3));
    }
    // The walk below selects one index after another; this one is selected again at the end. The
    // position is not kept: the cursor is left at the beginning.
    const uint8_t own = c.IndexNumber();
    for (uint32_t slot : {0u, 1u, 2u, kTextIndexSlot}) {
      CoreOf(c).SelectIndex(slot);
      // Ranges and filters are taken off and the view is rebuilt, so the walk meets every entry of
      // the index.
      PartsOf(c).view.SuspendRange();
      PartsOf(c).view.RebuildRangeAndFilter();
      std::vector<std::vector<uint8_t>> entries;
      c.SetToBegin();
      for (PartsOf(c).position.MoveBy(1); !c.IsEof(); PartsOf(c).position.MoveBy(1)) {
        const uint8_t* key = PartsOf(c).position.GetCurrentEntryKey();
        // The key is copied because the pointer refers to the cursor's current entry, which the
        // next move replaces.
        entries.emplace_back(key, key + c.KeySize());
      }
      s.Entries.push_back(entries);
    }
    CoreOf(c).SelectIndex(own);
    PartsOf(c).view.RebuildRangeAndFilter();
    c.SetToBegin();
    return s;
  }
  // The files as they are on disk, each up to the size the table reports. Changes that are still
  // in the cache do not show, so callers flush before they compare.
  std::array<std::vector<uint8_t>, 3> Files(TOstrakCursor& c) {
    TOstrakTableManager& t = *c.Table();
    return {TableFileImage(folder.File("laps.dat"), t.GetDataFileSize(), 0),
            TableFileImage(folder.File("laps.idx"), t.GetIndexFileSize(), 1),
            TableFileImage(folder.File("laps.blb"), t.GetBlobFileSize(), 2)};
  }
  void Run(TOstrakCursor& c, Op op) {
    if (op == Op::Append) {
      // Number 1000 is not used by other records, so the unique index byN accepts it and an error
      // can come only from the fault.
      AppendMemo(c, 1000, "appended lap", Words(77, 900));
      return;
    }
    // Slot 9 holds a record with a memo, as 9 is divisible by 3, so the change has to replace a
    // chain and the delete has to free one.
    GoToPhysical(c, 9);
    std::vector<uint8_t> r = Current(c);
    if (op == Op::Delete) {
      c.DeleteRecord(r.data(), true);
      return;
    }
    ASSERT_EQ(c.GetCurRecord(r.data(), true), 0);
    SetValue(c, r.data(), 2, std::string("renamed lap"));
    uint32_t size = 0;
    c.OpenBlob(3, r.data(), 2, false, false, size);
    const std::string memo = Words(3, 1200);
    c.PutBlob(3, r.data(), 0, memo.data(), static_cast<uint32_t>(memo.size()), false);
    // A failed post leaves the record in edit and its BLOB open. Both are released here, so the
    // next step starts clean of them, and the error is passed on for the caller to see.
    try {
      c.ModifyRecord(r.data(), true, true, false);
    } catch (...) {
      c.CancelRecord();
      c.FreeRecordBlobs(r.data());
      c.FreeAllBlobs(true, false);
      throw;
    }
    c.FreeAllBlobs(true, false);
  }
};

TEST_P(RecordEditFailures, EveryStepLeavesTheTableAsItWas) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  const Mode mode = std::get<0>(GetParam());
  const Op op = std::get<1>(GetParam());
  int failures = 0;
  for (int step = 1;; ++step) {
    // A bound on the loop: if the fault hit at every step without the change completing, the test
    // would not end.
    ASSERT_LT(step, 400) << "the change never completed";
    auto c = OpenCursor(*db.Db, "laps", mode == Mode::Exclusive);
    if (mode == Mode::Transaction) {
      // The earlier append shows that a failure takes back its own change only: the state recorded
      // afterwards contains this record, and it must still be there when the next change has
      // failed.
      db->StartTransaction(false, {"laps"});
      AppendMemo(*c, 500, "earlier change", "kept by the transaction");
    }
    const TableState before = State(*c);
    const auto files = Files(*c);
    FailAtStep(*c, step);
    const uint16_t error = EngineErrorOf([&] { Run(*c, op); });
    // Removed before the checks, which fetch pages themselves and must not be counted or
    // interrupted.
    c->Table()->FaultHook = nullptr;
    if (error == 0) {
      // No error means that step is larger than the number of fault points, so the change went
      // through. The -1 for a delete wraps in unsigned arithmetic and still gives the right count:
      // 37 becomes 36.
      EXPECT_EQ(c->GetTableRecordCount(), before.Count + (op == Op::Append ? 1 : op == Op::Delete ? -1 : 0));
      EXPECT_TRUE(IndexesVerify(*c));
      if (mode == Mode::Transaction) db->Commit(false, true, false);
      break;
    }
    ++failures;
    ASSERT_EQ(error, OSTRAK_WRITEERR) << "step " << step;
    EXPECT_TRUE(IndexesVerify(*c)) << "step " << step;
    EXPECT_TRUE(State(*c) == before) << "step " << step;
    if (mode == Mode::Transaction) {
      // Drops the earlier append too, so the next round starts from the same table and can append
      // number 500 again without meeting its key. The files are compared in the other modes only.
      db->Rollback(false);
    } else {
      // Writes out whatever the undone change may have left in the cache, so a leftover would
      // become visible in the files.
      PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
      const auto now = Files(*c);
      for (size_t f = 0; f < 3; ++f) {
        if (now[f] == files[f]) continue;
        size_t at = 0;
        while (at < std::min(now[f].size(), files[f].size()) && now[f][at] == files[f][at]) ++at;
        // Reports the first differing offset and both sizes, which tells a changed byte from a
        // file that has grown. The loop goes on, so each file gets its own message.
        ADD_FAILURE() << "step " << step << ": file " << f << " differs at " << at << " of " << now[f].size()
                      << " / " << files[f].size();
      }
    }
  }
  // Makes sure the hook was reached several times; without it a change that passes no fault point
  // would succeed at step 1 and the test would have checked nothing.
  EXPECT_GT(failures, 3);
  auto c = OpenCursor(*db.Db, "laps");
  EXPECT_TRUE(IndexesVerify(*c));
  // 40 appended less 3 deleted is 37. In transaction mode the last round commits its earlier
  // append as well, hence 38.
  EXPECT_EQ(c->GetTableRecordCount(), (mode == Mode::Transaction ? 38u : 37u) + (op == Op::Append ? 1 : 0) -
                                          (op == Op::Delete ? 1 : 0));
  for (uint32_t n = 1; n <= c->Table()->GetPhysicalRecordCount(); ++n) {
    std::vector<uint8_t> r(c->GetRecordSize());
    CoreOf(*c).ReadRecordInto(n, r.data());
    if (TOstrakCursor::GetRecordStatus(r.data()) == 1) continue;
    // Checks each live record's words against the text index, which the states compared above show
    // only as lists of keys.
    EXPECT_TRUE(PartsOf(*c).text.CheckRecordText(r.data(), n)) << n;
  }
}

// A failed append into a tree of several levels: the append changes the key
// counts of the nodes on its paths and, for a key that comes first, the
// separators above it. Failing at every page it fetches leaves every index
// with its entries and counts as before, also read afresh.
TEST_F(RecordEditFailures, AFailedAppendPutsBackTheNodesOfADeepTree) {
  {
    auto c = OpenCursor(*db.Db, "laps");
    // Adds 660 records, so that the indexes grow over several levels. The names vary in length
    // from 4 to 22 bytes.
    for (int i = 41; i <= 700; ++i) AppendMemo(*c, i, Words(i * 7, 4 + i % 19), "");
  }
  auto c = OpenCursor(*db.Db, "laps");
  ASSERT_TRUE(IndexesVerify(*c));
  const TableState before = State(*c);
  int failures = 0;
  for (int step = 1;; ++step) {
    ASSERT_LT(step, 400) << "the append never completed";
    FailAtStep(*c, step);
    // The name sorts before the others, so it becomes the first key of byName, while 5000 goes to
    // the far end of byN. One append thus touches both edges.
    const uint16_t error = EngineErrorOf([&] { AppendMemo(*c, 5000, "aaa first of all", ""); });
    c->Table()->FaultHook = nullptr;
    if (error == 0) break;
    ++failures;
    ASSERT_EQ(error, OSTRAK_WRITEERR) << "step " << step;
    ASSERT_TRUE(IndexesVerify(*c)) << "step " << step;
    // The same cursor goes on after each failure, so anything left over from one step would add up
    // in the following ones. That is why these are ASSERTs: later steps mean nothing once the
    // state differs.
    ASSERT_TRUE(State(*c) == before) << "step " << step;
  }
  EXPECT_GT(failures, 3);
  PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
  // The cursor is closed before the table is opened again, so the last check works from what was
  // written.
  c.reset();
  auto fresh = OpenCursor(*db.Db, "laps");
  EXPECT_TRUE(IndexesVerify(*fresh));
  EXPECT_EQ(fresh->GetTableRecordCount(), before.Count + 1);
}

// A failed delete in a tree of several levels: taking the record's entries
// out of its leaves changes the key counts above them, a separator when the
// entry was a leaf's first, and the leaf chain when a leaf empties. Failing
// at any page fetch or at the flush leaves every index with its entries and
// counts as before, also read afresh; then the delete completes. The run of
// neighbours empties leaves of the number index, each delete failing once
// first.
TEST_F(RecordEditFailures, AFailedDeletePutsBackEveryIndexOfADeepTree) {
  {
    auto c = OpenCursor(*db.Db, "laps");
    for (int i = 41; i <= 700; ++i) AppendMemo(*c, i, Words(i * 7, 4 + i % 19), "");
  }
  auto c = OpenCursor(*db.Db, "laps");
  ASSERT_TRUE(IndexesVerify(*c));
  auto remove = [&](uint32_t number) {
    GoToPhysical(*c, number);
    std::vector<uint8_t> r = Current(*c);
    c->DeleteRecord(r.data(), true);
  };
  uint32_t deleted = 0;
  // Every step of a few deletes spread over the table.
  for (uint32_t number : {41u, 700u}) {
    const TableState before = State(*c);
    int failures = 0;
    for (int step = 1;; ++step) {
      ASSERT_LT(step, 400) << "the delete of " << number << " never completed";
      FailAtStep(*c, step);
      // The lambda moves to the record and deletes it under the fault hook, so fetches made on the
      // way to the record count as steps too.
      const uint16_t error = EngineErrorOf([&] { remove(number); });
      c->Table()->FaultHook = nullptr;
      if (error == 0) break;
      ++failures;
      ASSERT_EQ(error, OSTRAK_WRITEERR) << number << " step " << step;
      ASSERT_TRUE(IndexesVerify(*c)) << number << " step " << step;
      ASSERT_TRUE(State(*c) == before) << number << " step " << step;
    }
    EXPECT_GT(failures, 3) << number;
    ++deleted;
  }
  // A run of neighbours, each failing once at a step that moves along
  // (the whole state compared now and then: it is slow to read).
  for (uint32_t number = 460; number < 530; ++number) {
    // One delete in five is compared in full; the others are checked by the index verification and
    // the record count.
    const bool compare = number % 5 == 0;
    const uint32_t count = c->GetTableRecordCount();
    const TableState before = compare ? State(*c) : TableState{};
    // Steps run from 1 to 9 in turn: 460 % 9 is 1, so the first fails at step 2, and 468 fails at
    // step 1. A delete must pass at least nine fault points, since each of these is expected to
    // fail.
    FailAtStep(*c, static_cast<int>(number % 9) + 1);
    const uint16_t error = EngineErrorOf([&] { remove(number); });
    c->Table()->FaultHook = nullptr;
    ASSERT_EQ(error, OSTRAK_WRITEERR) << number;
    ASSERT_TRUE(IndexesVerify(*c)) << number;
    ASSERT_EQ(c->GetTableRecordCount(), count) << number;
    if (compare) {
      ASSERT_TRUE(State(*c) == before) << number;
    }
    // The second try runs without the hook and has to succeed on the restored indexes, which shows
    // that they are usable and not merely equal.
    remove(number);
    ++deleted;
  }
  ASSERT_TRUE(IndexesVerify(*c));
  const uint32_t count = c->GetTableRecordCount();
  PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
  c.reset();
  auto fresh = OpenCursor(*db.Db, "laps");
  EXPECT_TRUE(IndexesVerify(*fresh));
  EXPECT_EQ(fresh->GetTableRecordCount(), count);
  // Two deletes from the first loop and seventy from the second make 72, so 625 records remain.
  EXPECT_EQ(count, 700u - 3u - deleted);
}

// A duplicate key is refused by the key insert that meets it: the unique
// number index byN comes after the record and the primary index's key went
// in, which the change unit puts back. Numbers at either end of byN and in
// the middle, in each mode; and, on a shared cursor whose last append left
// the right end of byN cached, the next number another process appended
// meanwhile.
TEST_F(RecordEditFailures, ADuplicateKeyLeavesTheTableAsItWas) {
  {
    auto c = OpenCursor(*db.Db, "laps");
    for (int i = 41; i <= 700; ++i) AppendMemo(*c, i, Words(i * 7, 4 + i % 19), "");
  }
  for (const Mode mode : {Mode::Shared, Mode::Exclusive, Mode::Transaction}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = OpenCursor(*db.Db, "laps", mode == Mode::Exclusive);
    if (mode == Mode::Transaction) db->StartTransaction(false, {"laps"});
    // The modes start at 701, 721 and 741. Each uses at most eight numbers, so no mode meets a key
    // left by another.
    int next = 701 + 20 * static_cast<int>(mode);
    const int top = next;
    // The first round repeats the number it has just appended itself; the others repeat numbers
    // from the lower end, the middle and the former upper end.
    for (const int n : {top, 1, 41, 350, 700}) {
      // Past the end: this cursor's next insert into byN tries the end
      // descent.
      AppendMemo(*c, next++, "a lap past the end", "");
      if (mode != Mode::Transaction) PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
      const TableState before = State(*c);
      const auto files = Files(*c);
      // The append brings a memo of 200 bytes, so the refusal has a BLOB chain to take back
      // besides the record and the primary key.
      EXPECT_EQ(EngineErrorOf([&] { AppendMemo(*c, n, "a lap again", Words(n, 200)); }), OSTRAK_KEYVIOL) << n;
      EXPECT_EQ(engine.GetErrorInfo().Index, "byN") << n;
      EXPECT_TRUE(IndexesVerify(*c)) << n;
      EXPECT_TRUE(State(*c) == before) << n;
      if (mode != Mode::Transaction) {
        PartsOf(*c).table.FlushBuffers(true, false, true, true, true);
        EXPECT_TRUE(Files(*c) == files) << n;
      }
    }
    if (mode == Mode::Shared) {
      // Leaves the end of byN cached in this cursor. The child then takes the next number, and the
      // append of the same number below must find it although the cached end does not have it.
      AppendMemo(*c, next++, "ours", "");
      const int theirs = next++;
      Child writer([&](Child& self) {
        StartedEngine mine;
        TestDatabase other(mine.Engine, folder.Path());
        auto w = OpenCursor(*other.Db, "laps");
        std::vector<uint8_t> r = NewRecord(*w, {int64_t{theirs}, std::string("theirs")});
        w->AppendRecord(r.data(), true, true, false, false, false);
        self.Report("written");
      });
      ASSERT_EQ(writer.ReadLine(), "written");
      ASSERT_EQ(writer.Wait(), 0);
      EXPECT_EQ(EngineErrorOf([&] { AppendMemo(*c, theirs, "ours again", ""); }), OSTRAK_KEYVIOL);
      // The following number goes in behind the other process's entry, so the cursor has caught up
      // with the index as it now is.
      AppendMemo(*c, next++, "ours after theirs", "");
    }
    if (mode == Mode::Transaction) db->Commit(false, true, false);
    EXPECT_TRUE(IndexesVerify(*c));
  }
  auto c = OpenCursor(*db.Db, "laps");
  EXPECT_TRUE(IndexesVerify(*c));
  // 37 records and the 660 added make 697. Each of the three modes appends five past the end, and
  // the shared mode adds three more, one of them by the child: 715.
  EXPECT_EQ(c->GetTableRecordCount(), 697u + 3u * 5u + 3u);
}

// Builds names such as "exclusive_delete". The two lists are indexed by the enum values, so they
// must keep the order of Mode and Op.
std::string ModeOpName(const ::testing::TestParamInfo<std::tuple<Mode, Op>>& info) {
  static const char* modes[] = {"shared", "exclusive", "transaction"};
  static const char* ops[] = {"append", "modify", "delete"};
  return std::string(modes[static_cast<int>(std::get<0>(info.param))]) + "_" +
         ops[static_cast<int>(std::get<1>(info.param))];
}

// Three modes with three operations give nine runs of the TEST_P above. The TEST_F cases on the
// same fixture do not read the parameter.
INSTANTIATE_TEST_SUITE_P(Modes, RecordEditFailures,
                         ::testing::Combine(::testing::Values(Mode::Shared, Mode::Exclusive, Mode::Transaction),
                                            ::testing::Values(Op::Append, Op::Modify, Op::Delete)),
                         ModeOpName);

TEST_F(RecordEdit, OneRetryAfterAFailedFlushAppendsOneRecord) {
  MakeItems();
  auto c = OpenCursor(*db.Db, "items");
  AppendValues(*c, {std::monostate{}, "first"});
  int retries = 0;
  // Answers retry once and fail afterwards, so a second failure would reach the test as an error
  // instead of looping.
  engine.RecordErrorHandler = [&](uint8_t, TOstrakEngineSession*, TOstrakDatabaseManager*, TOstrakCursor*, int32_t,
                                  void*, const std::exception&, uint8_t& action) {
    action = retries++ == 0 ? daRetry : daFail;
  };
  bool failed = false;
  // Raises at the first flush only. By then the record and its keys are in the cached pages, so
  // the retry must start from a table where they have been taken back.
  c->Table()->FaultHook = [&](TOstrakTableManager::TFaultPoint point) {
    if (point == TOstrakTableManager::TFaultPoint::Flush && !failed) {
      failed = true;
      engine.RaiseError(OSTRAK_WRITEERR);
    }
  };
  AppendValues(*c, {std::monostate{}, "second"});
  c->Table()->FaultHook = nullptr;
  engine.RecordErrorHandler = nullptr;
  EXPECT_EQ(retries, 1);
  EXPECT_EQ(c->GetTableRecordCount(), 2u);
  // Two slots and a last value of 2 show that the failed attempt used up neither a slot nor an
  // auto-increment number.
  EXPECT_EQ(c->Table()->GetPhysicalRecordCount(), 2u);
  EXPECT_EQ(c->GetLastAutoIncValue(), 2u);
  EXPECT_TRUE(IndexesVerify(*c));
}

// A real write failure in a child: no file may grow past the data file's
// size, so the append's new record cannot be written and the flush fails
// part-way. The table is as it was at once, and for the parent.
TEST_F(RecordEdit, AFlushTheDiskRefusesLeavesNoTrace) {
  // The four 500-byte texts make a record much longer than its index entries, so the data file is
  // well ahead of the index file in size.
  TableShape tableShape;
  tableShape.Fields = {{"id", kTypeInteger, 0, kAutoInc}, {"name", kTypeString, 20}, {"p1", kTypeString, 500},
                 {"p2", kTypeString, 500}, {"p3", kTypeString, 500}, {"p4", kTypeString, 500}};
  tableShape.Secondary = {{"byName", {2}, {}, true}};
  CreateTestTable(*db.Db, "wide", tableShape);
  {
    auto c = OpenCursor(*db.Db, "wide");
    for (int i = 1; i <= 30; ++i) AppendValues(*c, {std::monostate{}, "item" + std::to_string(i), "padding"});
  }
  const std::vector<uint8_t> data = folder.Read("wide.dat"), index = folder.Read("wide.idx");
  ASSERT_GT(data.size(), index.size() + 4096) << "only the data file's growth may fail";
  // Taken before the fork, so the child can compare its files with them. The limit set below
  // applies to the child's process alone.
  const auto dataImage = TableFileImage(folder.File("wide.dat"), static_cast<int64_t>(data.size()), 0);
  const auto indexImage = TableFileImage(folder.File("wide.idx"), static_cast<int64_t>(index.size()), 1);
  Child child([&](Child& self) {
    // Exceeding the size limit raises this signal, which would end the process by default. With it
    // ignored the write returns an error that the engine can handle.
    signal(SIGXFSZ, SIG_IGN);
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    auto c = OpenCursor(*d.Db, "wide");
    // Just the soft limit is lowered. The hard one stays unlimited, so the child may raise the
    // soft limit again for its last append.
    rlimit limit{static_cast<rlim_t>(data.size()), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    self.Report("append " + std::to_string(EngineErrorOf([&] { AppendValues(*c, {std::monostate{}, "new"}); })));
    self.Report("count " + std::to_string(c->GetTableRecordCount()) + " " + std::to_string(IndexesVerify(*c)));
    // The limit is still in force: if the undone append had left something to write at the end of
    // the data file, this flush would fail.
    PartsOf(*c).table.FlushBuffers(true, false, true, true, false);
    self.Report("same " +
                std::to_string(TableFileImage(folder.File("wide.dat"), c->GetDataFileSize(), 0) == dataImage) + " " +
                std::to_string(TableFileImage(folder.File("wide.idx"), c->GetIndexFileSize(), 1) == indexImage));
    rlimit room{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &room);
    AppendValues(*c, {std::monostate{}, "after"});
    self.Report("count " + std::to_string(c->GetTableRecordCount()));
  });
  // The lines must be read in the order in which the child reports them. The booleans arrive as 1,
  // so "count 30 1" means thirty records and verified indexes.
  EXPECT_EQ(child.ReadLine(), "append " + std::to_string(OSTRAK_WRITEERR));
  EXPECT_EQ(child.ReadLine(), "count 30 1");
  EXPECT_EQ(child.ReadLine(), "same 1 1");
  EXPECT_EQ(child.ReadLine(), "count 31");
  EXPECT_EQ(child.Wait(), 0);
  auto c = OpenCursor(*db.Db, "wide");
  EXPECT_EQ(c->GetTableRecordCount(), 31u);
  EXPECT_TRUE(IndexesVerify(*c));
  c->SetToEnd();
  std::vector<uint8_t> r(c->GetRecordSize());
  // SetToEnd stands behind the last record, so one step back reads it: the append made after the
  // limit was lifted.
  ASSERT_EQ(c->GetPriorRecord(r.data()), 0);
  EXPECT_EQ(TextOf(*c, r.data(), 2), "after");
  EXPECT_EQ(IntOf(*c, r.data(), 1), 31) << "the failed append took no auto-increment value";
}

}  // namespace
}  // namespace ostrak::testing
