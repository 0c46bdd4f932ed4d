// Index keys: built keys compare as their values for every key type, nulls
// and descending fields sort as specified, prefixes compare as prefixes, a
// locale equates accents, and the lowest and highest keys of a prefix bound
// every stored key with that prefix.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>

#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak::testing {
namespace {

// Passed as a table's LocaleID by the locale tests below, while the bounds test also runs with 0,
// so both kinds of text key are covered.
constexpr uint32_t kLocaleUS = 1033;

// One table with a field of every key type and one secondary index per field
// (ascending), plus descending and multi-field indexes at the end.
class IndexKeys : public DatabaseTest {
 protected:
  // Ascending must be strictly increasing, because the ordering test derives the expected sign
  // from the positions of two values alone; a repeated value would fail against itself.
  struct TypeCase {
    const char* Name;
    FieldShape Field;
    std::vector<FieldValue> Ascending;  // strictly increasing values
  };

  // The position in this list is the contract: entry f - 1 becomes field f and the field of slot
  // f. The tests below rely on it with fixed numbers, 5 for float and 10 for string, so new types
  // belong at the end.
  static std::vector<TypeCase> Cases() {
    const double inf = std::numeric_limits<double>::infinity();
    // The smallest positive double puts -tiny, 0.0 and tiny next to each other, so a key that
    // rounded a denormal to zero would make two of them equal.
    const double tiny = std::numeric_limits<double>::denorm_min();
    return {
        {"int32", {"i", kTypeInteger}, {int64_t{INT32_MIN}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{INT32_MAX}}},
        {"smallint", {"si", kTypeSmallInt}, {int64_t{-32768}, int64_t{-2}, int64_t{0}, int64_t{7}, int64_t{32767}}},
        {"word", {"w", kTypeWord}, {int64_t{0}, int64_t{1}, int64_t{255}, int64_t{256}, int64_t{65535}}},
        {"largeint", {"li", kTypeLargeInt}, {int64_t{INT64_MIN}, int64_t{-1LL << 40}, int64_t{0}, int64_t{1LL << 40}, int64_t{INT64_MAX}}},
        {"float", {"f", kTypeFloat}, {-inf, -1.5, -1.0, -tiny, 0.0, tiny, 1.0, 1e300, inf}},
        {"bcd", {"b", kTypeBcd, 20, 0, 4}, {int64_t{-123456789}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{10000}, int64_t{99999999}}},
        {"date", {"d", kTypeDate}, {int64_t{-5000}, int64_t{0}, int64_t{738000}, int64_t{738001}}},
        {"time", {"t", kTypeTime}, {int64_t{0}, int64_t{1}, int64_t{43200000}, int64_t{86399999}}},
        {"timestamp", {"ts", kTypeTimestamp}, {-10.5, 0.0, 45000.25, 45000.250001}},
        {"string", {"s", kTypeString, 12}, {std::string("A"), std::string("AB"), std::string("B"), std::string("b")}},
    };
  }

  // Slot 0 is the primary index, so with ten cases the ascending indexes take slots 1 to 10 and
  // the descending ones 11 to 20. Field f is therefore found at slot f or at f plus the number of
  // cases.
  void SetUp() override {
    for (const TypeCase& c : Cases()) shape_.Fields.push_back(c.Field);
    const uint16_t n = static_cast<uint16_t>(shape_.Fields.size());
    for (uint16_t f = 1; f <= n; ++f) shape_.Secondary.push_back({"asc" + std::to_string(f), {f}, {}, false});
    for (uint16_t f = 1; f <= n; ++f) shape_.Secondary.push_back({"desc" + std::to_string(f), {f}, {1}, false});
    CreateTestTable(*db.Db, "keys", shape_);
    cursor_ = OpenCursor(*db.Db, "keys", true);
  }

  // The record is only a buffer and is never appended. Fields other than the given one stay zero
  // bytes, and the default RecordID keeps the tail of non-unique keys equal, so two such records
  // differ in one field only.
  std::vector<uint8_t> Record(uint32_t field, const FieldValue& v, uint32_t recordId = 1) {
    std::vector<uint8_t> r(cursor_->GetRecordSize());
    SetValue(*cursor_, r.data(), field, v);
    TOstrakCursor::SetRecordID(r.data(), recordId);
    return r;
  }
  // Both the length and the content follow the index selected at the moment of the call, so a test
  // must call SelectIndex first and may compare only keys built under the same index.
  std::vector<uint8_t> Key(const std::vector<uint8_t>& record) {
    std::vector<uint8_t> k(cursor_->KeySize());
    cursor_->BuildKeyFromRecord(record.data(), k.data());
    return k;
  }
  int Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    return cursor_->CompareKeys(a.data(), b.data(), cursor_->KeySize());
  }

  TableShape shape_;
  std::unique_ptr<TOstrakCursor> cursor_;
};

TEST_F(IndexKeys, EveryTypeOrdersAsItsValuesBothWays) {
  const auto cases = Cases();
  for (uint32_t f = 1; f <= cases.size(); ++f) {
    const TypeCase& c = cases[f - 1];
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(c.Name) + (descending ? " descending" : " ascending"));
      // For the float field, f = 5, this selects slot 5 ascending and slot 15 descending.
      CoreOf(*cursor_).SelectIndex(descending ? f + static_cast<uint32_t>(cases.size()) : f);
      std::vector<std::vector<uint8_t>> keys;
      for (const FieldValue& v : c.Ascending) keys.push_back(Key(Record(f, v)));
      for (size_t i = 0; i < keys.size(); ++i)
        for (size_t j = 0; j < keys.size(); ++j) {
          // CompareKeys has to return exactly -1, 0 or 1, as the sign is compared for equality.
          // For floats, -inf (i = 0) against -1.5 (j = 1) gives -1 ascending and 1 descending.
          const int expected = i == j ? 0 : (i < j ? -1 : 1);
          EXPECT_EQ(Compare(keys[i], keys[j]), descending ? -expected : expected) << i << " " << j;
        }
      // Null sorts before every value ascending and after every one descending.
      const auto null = Key(Record(f, std::monostate{}));
      for (const auto& k : keys) EXPECT_EQ(Compare(null, k), descending ? 1 : -1);
    }
  }
}

TEST_F(IndexKeys, SignedZerosShareAKeyAndEqualValuesOrderByRecordIDAscending) {
  const uint32_t floatField = 5;
  CoreOf(*cursor_).SelectIndex(floatField);
  // This compares the key bytes themselves and not through CompareKeys, so -0.0 has to be stored
  // with the same bytes as 0.0.
  EXPECT_EQ(Key(Record(floatField, 0.0, 7)), Key(Record(floatField, -0.0, 7)));
  // The RecordID tail of a non-unique key is ascending even where the field
  // is descending.
  CoreOf(*cursor_).SelectIndex(floatField + static_cast<uint32_t>(Cases().size()));
  const auto first = Key(Record(floatField, 2.5, 3));
  const auto second = Key(Record(floatField, 2.5, 4));
  EXPECT_EQ(Compare(first, second), -1);
  // The field decides before the tail: 3.0 comes before 2.5 in descending order although its
  // RecordID 9 is higher than 3.
  EXPECT_EQ(Compare(Key(Record(floatField, 3.0, 9)), first), -1);
}

TEST_F(IndexKeys, TextPrefixesCompareAsPrefixes) {
  const uint32_t text = 10;
  CoreOf(*cursor_).SelectIndex(text);
  const auto abcdef = Key(Record(text, std::string("ABCDEF")));
  const auto abd = Key(Record(text, std::string("ABD")));
  std::vector<uint8_t> abc = Key(Record(text, std::string("ABC")));
  // Over these 4 bytes ABC equals the start of ABCDEF, and it differs from ABD only in the last
  // byte, C against D. Over the whole key the shorter text ABC sorts first.
  const uint16_t prefix = 1 + 3;  // flag byte and three characters
  EXPECT_EQ(cursor_->CompareKeys(abc.data(), abcdef.data(), prefix), 0);
  EXPECT_EQ(cursor_->CompareKeys(abc.data(), abd.data(), prefix), -1);
  EXPECT_EQ(Compare(abc, abcdef), -1);
}

// A key of several fields in mixed directions: every pair of keys compares
// as the values do field by field (each in its field's direction, then the
// RecordID ascending), wherever in the key the first difference lies, and a
// prefix compares only the fields it covers.
TEST_F(DatabaseTest, MixedDirectionKeysCompareFieldByField) {
  TableShape shape;
  shape.Fields = {{"a", kTypeInteger}, {"b", kTypeString, 6}, {"c", kTypeLargeInt}};
  shape.Secondary = {{"mixed", {1, 2, 3}, {1, 0, 1}, false}};
  CreateTestTable(*db.Db, "mixed", shape);
  auto cursor = OpenCursor(*db.Db, "mixed", true);
  CoreOf(*cursor).SelectIndex(1);
  struct Row {
    int64_t A;
    std::string B;
    int64_t C;
    uint32_t Id;
  };
  std::vector<Row> rows;
  // The loops give 3 * 4 * 3 * 2 = 72 rows. The counter grows with each row, so the RecordIDs run
  // 1, 302, 3, 304 and so on without a repeat. The added 300 makes some tails differ above their
  // lowest byte.
  uint32_t id = 1;
  for (int64_t a : {int64_t{-5}, int64_t{0}, int64_t{256}})
    for (const char* b : {"", "A", "AB", "B"})
      for (int64_t c : {int64_t{-(1LL << 40)}, int64_t{1}, int64_t{1LL << 40}})
        for (uint32_t extra : {0u, 300u}) rows.push_back({a, b, c, id++ + extra});
  const uint16_t size = cursor->KeySize();
  std::vector<std::vector<uint8_t>> keys;
  for (const Row& r : rows) {
    std::vector<uint8_t> record(cursor->GetRecordSize()), key(size);
    SetValue(*cursor, record.data(), 1, FieldValue{r.A});
    SetValue(*cursor, record.data(), 2, FieldValue{r.B});
    SetValue(*cursor, record.data(), 3, FieldValue{r.C});
    TOstrakCursor::SetRecordID(record.data(), r.Id);
    cursor->BuildKeyFromRecord(record.data(), key.data());
    keys.push_back(key);
  }
  auto sign = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
  // The step lengths are the byte widths of the three fields in the key. The RecordID tail is not
  // a step, so the sum of the first two is a prefix that ends exactly where field c begins.
  const auto& steps = cursor->CurrentIndex().Steps;
  ASSERT_EQ(steps.size(), 3u);
  const uint16_t firstField = steps[0].Length;
  const uint16_t twoFields = static_cast<uint16_t>(steps[0].Length + steps[1].Length);
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t j = 0; j < rows.size(); ++j) {
      const Row& x = rows[i];
      const Row& y = rows[j];
      // The sign is negated for a descending field: a of -5 against 0 gives 1. onA and onAB keep
      // the result before later fields can break a tie, which is what the shorter comparisons must
      // return.
      int expected = -sign(x.A, y.A);
      const int onA = expected;
      if (expected == 0) expected = sign(x.B, y.B);
      const int onAB = expected;
      if (expected == 0) expected = -sign(x.C, y.C);
      // RecordIDs are unique here, so the full comparison expects 0 only when a key meets itself.
      if (expected == 0) expected = sign(x.Id, y.Id);
      SCOPED_TRACE(::testing::Message() << i << " " << j);
      EXPECT_EQ(cursor->CompareKeys(keys[i].data(), keys[j].data(), size), expected);
      EXPECT_EQ(cursor->CompareKeys(keys[i].data(), keys[j].data(), firstField), onA);
      EXPECT_EQ(cursor->CompareKeys(keys[i].data(), keys[j].data(), twoFields), onAB);
    }
  }
}

// A fixture of its own, because each test creates a table with its own locale and indexes and has
// no use for the table IndexKeys sets up.
class LocaleKeys : public DatabaseTest {};

TEST_F(LocaleKeys, AFrozenLocaleEquatesAccentsAndKeepsCase) {
  TableShape tableShape;
  tableShape.LocaleID = kLocaleUS;
  tableShape.Fields = {{"s", kTypeString, 20}};
  tableShape.Secondary = {{"byS", {1}, {}, true}};
  CreateTestTable(*db.Db, "loc", tableShape);
  auto c = OpenCursor(*db.Db, "loc", true);
  CoreOf(*c).SelectIndex(1);
  auto key = [&](const std::string& text) {
    std::vector<uint8_t> r(c->GetRecordSize()), k(c->KeySize());
    SetValue(*c, r.data(), 1, text);
    c->BuildKeyFromRecord(r.data(), k.data());
    return k;
  };
  const uint16_t size = c->KeySize();
  EXPECT_EQ(c->CompareKeys(key("r\xE9sum\xE9").data(), key("resume").data(), size), 0);
  EXPECT_NE(c->CompareKeys(key("Resume").data(), key("resume").data(), size), 0);
  // Raw byte order would put the capital B (66) before the small a (97), so this result shows that
  // the locale's order is in the key.
  EXPECT_EQ(c->CompareKeys(key("apple").data(), key("Banana").data(), size), -1);
}

// Every stored key that starts with a prefix lies between the lowest and the
// highest key of that prefix: random texts and numbers, both directions, two
// locales, every prefix length.
TEST_F(LocaleKeys, FilledKeysBoundEveryKeyWithTheirPrefix) {
  for (uint32_t locale : {0u, kLocaleUS}) {
    const std::string name = "fill" + std::to_string(locale);
    TableShape tableShape;
    tableShape.LocaleID = locale;
    tableShape.Fields = {{"s", kTypeString, 6}, {"n", kTypeInteger}};
    tableShape.Secondary = {{"up", {1, 2}, {0, 0}, false}, {"down", {1, 2}, {1, 1}, false},
                      {"mixed", {2, 1}, {0, 1}, true}};
    CreateTestTable(*db.Db, name, tableShape);
    auto c = OpenCursor(*db.Db, name, true);
    // The fixed seed per locale makes a failing round repeatable; the trace below names its
    // locale, slot, prefix and text.
    std::mt19937 random(locale + 17);
    const std::string alphabet = "aAbB\xE9\xC9z \xFF~0";
    for (uint32_t slot = 1; slot <= 3; ++slot) {
      CoreOf(*c).SelectIndex(slot);
      const uint16_t size = c->KeySize();
      for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> r(c->GetRecordSize()), k(size);
        std::string text;
        // Lengths run from 0 to 6, the full width of the field, so both empty and completely
        // filled texts occur.
        for (int i = random() % 7; i > 0; --i) text += alphabet[random() % alphabet.size()];
        SetValue(*c, r.data(), 1, random() % 5 == 0 ? FieldValue{} : FieldValue{text});
        // The cast through int32_t turns the upper half of the random range into negative
        // integers.
        SetValue(*c, r.data(), 2, int64_t(int32_t(random())));
        TOstrakCursor::SetRecordID(r.data(), random());
        c->BuildKeyFromRecord(r.data(), k.data());
        // The range includes both ends: 0 leaves the whole key to be filled and size leaves
        // nothing. Other values may cut a field in the middle.
        const uint16_t prefix = static_cast<uint16_t>(random() % (size + 1));
        std::vector<uint8_t> low = k, high = k;
        c->FillKeyLowest(low.data(), prefix);
        c->FillKeyHighest(high.data(), prefix);
        SCOPED_TRACE("locale " + std::to_string(locale) + " slot " + std::to_string(slot) +
                     " prefix " + std::to_string(prefix) + " text '" + text + "'");
        // Equality is allowed, since a key can itself be the bound, as it is when the prefix
        // covers the whole key.
        EXPECT_LE(c->CompareKeys(low.data(), k.data(), size), 0);
        EXPECT_GE(c->CompareKeys(high.data(), k.data(), size), 0);
      }
    }
  }
}

TEST_F(LocaleKeys, LowestKeyOfAnEmptyPrefixIsBelowANullInteger) {
  TableShape tableShape;
  tableShape.Fields = {{"n", kTypeInteger}};
  tableShape.Secondary = {{"byN", {1}, {}, true}};
  CreateTestTable(*db.Db, "low", tableShape);
  auto c = OpenCursor(*db.Db, "low", true);
  CoreOf(*c).SelectIndex(1);
  // The zeroed record leaves the integer null, and the 0xAA bytes in low show that FillKeyLowest
  // overwrites the entire key when the prefix is empty.
  std::vector<uint8_t> r(c->GetRecordSize()), nullKey(c->KeySize()), low(c->KeySize(), 0xAA);
  c->BuildKeyFromRecord(r.data(), nullKey.data());
  // The key is a zero flag byte followed by a zero integer with its sign bit flipped, high byte
  // first. That 0x80 is why the all-zero lowest key compares strictly below a null.
  EXPECT_EQ(nullKey, (std::vector<uint8_t>{0, 0x80, 0, 0, 0}));
  c->FillKeyLowest(low.data(), 0);
  EXPECT_EQ(low, std::vector<uint8_t>(5, 0));
  EXPECT_EQ(c->CompareKeys(low.data(), nullKey.data(), 5), -1);
  EXPECT_EQ(c->GetBookmarkSize(), 5);
  CoreOf(*c).SelectIndex(0);
  EXPECT_EQ(c->GetBookmarkSize(), 5);
  CoreOf(*c).SelectIndex(kPhysicalOrder);
  EXPECT_EQ(c->GetBookmarkSize(), 4);
}

TEST_F(LocaleKeys, FullTextKeysOrderByTagThenWordThenTail) {
  TableShape tableShape;
  tableShape.Fields = {{"s", kTypeString, 20}};
  tableShape.Secondary = {{"byS", {1}, {}, true}};
  CreateTestTable(*db.Db, "words", tableShape);
  auto c = OpenCursor(*db.Db, "words", true);
  CoreOf(*c).SelectIndex(kTextIndexSlot);
  // Builds the 68 bytes by hand: the tag at byte 2, up to 61 bytes of word from byte 3 padded with
  // zeros, and the tail from byte 64. The tail is written high byte first, so comparing bytes
  // orders it as a number.
  auto key = [](uint8_t tag, const std::string& word, uint32_t tail) {
    std::vector<uint8_t> k(68, 0);
    k[2] = tag;
    std::memcpy(k.data() + 3, word.data(), std::min<size_t>(word.size(), 61));
    for (int i = 0; i < 4; ++i) k[64 + i] = static_cast<uint8_t>(tail >> (24 - 8 * i));
    return k;
  };
  // Neighbours differ so that each part must outrank the next: tail 5 before 6, then apple with
  // tail 6 before pear with tail 1, then tag 1 before tag 2 although pear follows apple. The last
  // word fills all 61 bytes.
  const std::vector<std::vector<uint8_t>> ordered = {
      key(1, "apple", 5), key(1, "apple", 6), key(1, "pear", 1), key(2, "apple", 0),
      key(2, std::string(61, 'z'), 0)};
  for (size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_EQ(c->CompareKeys(ordered[i].data(), ordered[i + 1].data(), 68), -1) << i;
  // A prefix of 4 bytes reaches only through the first letter, so the bounds enclose the words
  // under tag 1 that begin with a; the two letters after it are not part of the prefix.
  std::vector<uint8_t> low = key(1, "app", 0), high = low;
  c->FillKeyLowest(low.data(), 4);
  c->FillKeyHighest(high.data(), 4);
  EXPECT_LE(c->CompareKeys(low.data(), ordered[0].data(), 68), 0);
  EXPECT_GE(c->CompareKeys(high.data(), ordered[1].data(), 68), 0);
}

}  // namespace
}  // namespace ostrak::testing
