// Field sizes, index keys of one field, value-text checks, versions and the
// comparison rules.
#include "dbengine/core/FieldHelpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/util/Bcd.h"

namespace ostrak {
namespace {

// Checks the field helpers against tables of expected values and against the key encoders called
// directly. Field builds a definition from type, subtype and declared size, then lets
// SetFieldPhysicalSize derive the stored width that the key tests rely on. In those tests byte 0
// of the key buffer belongs to the caller's null flag, so encoded bytes are compared from byte 1
// on. The last tests cover value text, table versions and the ordering callbacks, with FakeCursor
// in place of a real key comparer.
TOstrakFieldDefView Field(uint8_t type, uint8_t subType, uint16_t size) {
  TOstrakFieldDefView f;
  f.DataType = type;
  f.SubType = subType;
  f.Size = size;
  SetFieldPhysicalSize(f);
  return f;
}

// A plain string of declared size 20 takes 21 bytes, one more for the terminator, while subtype 32
// doubles the characters first: 2 * 20 + 1 = 41. Fixed-width types ignore the declared size, so
// type 3 declared as 100 still takes 8. Type 8 is stored in 34 bytes but has a key of 8. Types 0,
// 13 and 17 keep the declared size and report a data size of 0.
TEST(FieldHelpers, PhysicalKeyAndDataSizes) {
  struct Case {
    uint8_t type, subType;
    uint16_t declared, physical, key, data;
  } cases[] = {
      {1, 0, 20, 21, 21, 513}, {1, 32, 20, 41, 41, 256}, {1, 50, 38, 39, 39, 39},
      {2, 0, 0, 4, 4, 4},      {3, 22, 100, 8, 8, 513},  {4, 0, 0, 2, 2, 2},
      {5, 0, 0, 2, 2, 2},      {6, 29, 0, 4, 4, 4},      {7, 21, 0, 8, 8, 8},
      {8, 0, 20, 34, 8, 34},   {9, 0, 16, 16, 16, 513},  {10, 0, 0, 4, 4, 4},
      {11, 0, 0, 8, 8, 8},     {12, 0, 0, 2, 2, 2},      {15, 0, 100, 100, 100, 513},
      {18, 0, 0, 8, 8, 8},     {0, 0, 7, 7, 7, 0},       {13, 0, 9, 9, 9, 0},
      {17, 0, 3, 3, 3, 0},
  };
  for (const Case& c : cases) {
    TOstrakFieldDefView f = Field(c.type, c.subType, c.declared);
    EXPECT_EQ(f.PhysicalSize, c.physical) << int(c.type);
    EXPECT_EQ(GetFieldKeySize(f), c.key) << int(c.type);
    EXPECT_EQ(GetTypeDataSize(c.type, c.subType), c.data) << int(c.type);
  }
  // The scale is derived by a separate call; Field sets the physical size and leaves Scale to the
  // test.
  TOstrakFieldDefView f = Field(8, 0, 20);
  f.Scale = 3;
  SetFieldPhysicalScale(f);
  EXPECT_EQ(f.PhysicalScale, 3);
}

TEST(FieldHelpers, BcdKeysAreEightBytesOfScaledCurrency) {
  const TOstrakFieldDefView f = Field(kTypeBcd, 0, 20);
  // Builds a key from a currency value, which counts ten-thousandths (12500 is 1.25). The buffer
  // has room for the flag plus the full 34 stored bytes and is filled with 0xEE, so a write
  // outside the 8 key bytes would show.
  auto key = [&](int64_t currency, int scale) {
    TBcd bcd;
    CurrToBcdScaled(scale, bcd, currency);
    std::vector<uint8_t> k(1 + 34, 0xEE);
    FieldValueToKey(f, &bcd, k.data(), false, 0);
    EXPECT_EQ(k[0], 0xEE);  // the null flag is the caller's
    EXPECT_EQ(k[9], 0xEE);  // nothing past the 8 key bytes
    return std::vector<uint8_t>(k.begin() + 1, k.begin() + 9);
  };
  uint8_t expected[8];
  EncodeCurrencyKey(12500, expected);
  EXPECT_EQ(key(12500, 2), std::vector<uint8_t>(expected, expected + 8));
  // 1.25 and 1.40 keep distinct, ordered keys; -1 sorts below both.
  EXPECT_LT(key(12500, 2), key(14000, 2));
  // Vectors compare byte by byte as unsigned values, the way raw keys are ordered, so the encoding
  // itself has to place a negative amount below a positive one.
  EXPECT_LT(key(-10000, 2), key(12500, 2));
  // 1.2345 needs four decimals, so a scale of 6 adds nothing and both calls must give the same
  // key.
  EXPECT_EQ(key(12345, 6), key(12345, 4));
}

TEST(FieldHelpers, StringKeysStayInsideTheField) {
  const TOstrakFieldDefView f = Field(kTypeString, 0, 4);  // physical 5
  std::vector<uint8_t> k(1 + 5 + 3, 0xEE);
  // All five bytes are text with no terminator. The key keeps four characters and puts a zero in
  // the fifth place, so 'e' is dropped.
  const char unterminated[5] = {'a', 'b', 'c', 'd', 'e'};
  FieldValueToKey(f, unterminated, k.data(), true, 0);
  EXPECT_EQ(std::vector<uint8_t>(k.begin() + 1, k.begin() + 6),
            (std::vector<uint8_t>{'A', 'B', 'C', 'D', 0}));
  EXPECT_EQ(k[6], 0xEE);
  // The bytes after the terminator are leftovers. They must come out as zeros, or two equal
  // strings could get different keys.
  const char shortText[5] = {'x', '\xe9', 0, 'q', 'q'};
  FieldValueToKey(f, shortText, k.data(), true, 1036);
  EXPECT_EQ(std::vector<uint8_t>(k.begin() + 1, k.begin() + 6),
            (std::vector<uint8_t>{'X', 0xC9, 0, 0, 0}));
  // With the fourth argument false the letter keeps its case.
  FieldValueToKey(f, shortText, k.data(), false, 0);
  EXPECT_EQ(k[1], 'x');
}

TEST(FieldHelpers, FixedWidthKeysUseTheEncoders) {
  struct Case {
    uint8_t type;
    int64_t value;
  } cases[] = {{kTypeDate, 737093}, {kTypeInteger, -5}, {kTypeTime, 1000},  {kTypeSmallInt, -2},
               {kTypeWord, 65535},  {kTypeBoolean, 1},  {kTypeLargeInt, -7}};
  for (const Case& c : cases) {
    const TOstrakFieldDefView f = Field(c.type, 0, 0);
    uint8_t value[8] = {}, key[9] = {}, expected[8] = {};
    // Branch order matters: small integers share the width of 2 with words and booleans but are
    // signed, so they are picked out by type before the general test for size 2. Size 4 covers
    // date, integer and time; what is left is the 8-byte large integer.
    if (f.PhysicalSize == 4) {
      const int32_t v = static_cast<int32_t>(c.value);
      std::memcpy(value, &v, 4);
      EncodeInt32Key(v, expected);
    } else if (c.type == kTypeSmallInt) {
      const int16_t v = static_cast<int16_t>(c.value);
      std::memcpy(value, &v, 2);
      EncodeSmallIntKey(v, expected);
    } else if (f.PhysicalSize == 2) {
      const uint16_t v = static_cast<uint16_t>(c.value);
      std::memcpy(value, &v, 2);
      EncodeWordKey(v, expected);
    } else {
      std::memcpy(value, &c.value, 8);
      EncodeLargeIntKey(c.value, expected);
    }
    FieldValueToKey(f, value, key, false, 0);
    // Compares just the physical width, as the remaining bytes of the 9-byte buffer are not part
    // of a shorter key.
    EXPECT_EQ(std::memcmp(key + 1, expected, f.PhysicalSize), 0) << int(c.type);
  }
  const TOstrakFieldDefView ts = Field(kTypeTimestamp, 0, 0);
  // A timestamp is held as a double; the negative value makes the sign handling of the float
  // encoding count.
  const double stamp = -1.5;
  uint8_t key[9], expected[8];
  FieldValueToKey(ts, &stamp, key, false, 0);
  EncodeFloatKey(stamp, expected);
  EXPECT_EQ(std::memcmp(key + 1, expected, 8), 0);
  // A byte field has no encoding: 9, 8, 7 arrive in the key in the same order.
  const TOstrakFieldDefView bytes = Field(kTypeBytes, 0, 3);
  const uint8_t raw[3] = {9, 8, 7};
  FieldValueToKey(bytes, raw, key, true, 0);
  EXPECT_EQ(std::memcmp(key + 1, raw, 3), 0);
}

// Empty text passes even for a blob, which refuses any other text here. Keywords match in any case
// but must suit the type: a timestamp takes CURRENT_TIME, a date refuses CURRENT_TIMESTAMP.
// Integer limits are exact, so -32768 passes and -32769 fails. An exponent is accepted for a float
// and refused for a BCD value. Types 0 and 19 let any text such as "junk" through.
TEST(FieldHelpers, ValueTextTable) {
  struct Case {
    const char* text;
    uint8_t type;
    bool valid;
  } cases[] = {
      {"", kTypeBlob, true},
      {"", kTypeDate, true},
      {"x", kTypeBlob, false},
      {"anything", kTypeString, true},
      {"anything", kTypeVarBytes, true},
      {"current_timestamp", kTypeTimestamp, true},
      {"CURRENT_TIMESTAMP", kTypeDate, false},
      {"Current_Date", kTypeDate, true},
      {"CURRENT_TIME", kTypeTimestamp, true},
      {"CURRENT_DATE", kTypeTime, false},
      {"2019-02-03", kTypeTimestamp, true},
      {"10:15", kTypeTimestamp, true},
      {"2019-02-03 10:15", kTypeTimestamp, true},
      {"2019-02-03 10:15", kTypeDate, false},
      {"2019-02-30", kTypeDate, false},
      {"25:00", kTypeTime, false},
      {"true", kTypeBoolean, true},
      {"1", kTypeBoolean, false},
      {"-32769", kTypeSmallInt, false},
      {"-32768", kTypeSmallInt, true},
      {"1.5", kTypeInteger, false},
      {"1.5E3", kTypeFloat, true},
      {"1.23456", kTypeBcd, true},
      {"1E3", kTypeBcd, false},
      {"65536", kTypeWord, false},
      {"9223372036854775807", kTypeLargeInt, true},
      {"junk", 0, true},
      {"junk", 19, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsValidValueText(c.text, c.type), c.valid) << c.text << " " << int(c.type);
}

TEST(FieldHelpers, TableVersions) {
  const char* texts[] = {"1.00", "1.02", "1.04", "1.08", "2.00", "3.00", "4.00"};
  for (uint8_t v = 0; v < 7; ++v) {
    EXPECT_TRUE(IsValidTableVersion(v));
    EXPECT_EQ(GetTableVersionText(v), texts[v]);
  }
  // Seven versions exist, numbered 0 to 6. A number past them yields empty text, up to the largest
  // value a byte can hold.
  EXPECT_FALSE(IsValidTableVersion(7));
  EXPECT_EQ(GetTableVersionText(7), "");
  EXPECT_EQ(GetTableVersionText(255), "");
}

class FakeCursor : public TOstrakKeyComparer {
 public:
  uint16_t KeySize() const override { return 3; }
  int CompareKeys(const void* a, const void* b, uint16_t size) const override {
    lastSize = size;
    const int c = std::memcmp(a, b, size);
    return c * 40;  // any magnitude: the callback reduces it
  }
  // Mutable because CompareKeys is const; it lets the test see which size the callback passed on.
  mutable uint16_t lastSize = 0;
};

TEST(FieldHelpers, ComparisonRules) {
  EXPECT_EQ(CompareLockRangeOffset(-5, 3), -1);
  EXPECT_EQ(CompareLockRangeOffset(INT64_MAX, INT64_MAX), 0);
  EXPECT_EQ(CompareLockRangeOffset(4, 3), 1);
  // Buffer numbers are unsigned. Read as signed, 0xFFFFFFFF would be -1 and sort below 1.
  EXPECT_EQ(CompareBufferNumber(0xFFFFFFFFu, 1), 1);
  EXPECT_EQ(CompareBufferNumber(1, 2), -1);
  // Outer spaces and letter case are ignored before the names are compared.
  EXPECT_EQ(CompareSharedFileName("  /data/Laps.dat ", "/DATA/laps.DAT"), 0);
  EXPECT_EQ(CompareSharedFileName("a", "b"), -1);
  EXPECT_EQ(CompareOpenTableName("girifree ", " GiriFree"), 0);
  EXPECT_EQ(CompareOpenTableName("zeta", "Alpha"), 1);
  // A missing number equals another missing one and sorts before a present one. Present numbers
  // compare by value, so 2 comes before 10, unlike their text.
  EXPECT_EQ(CompareTransactionTable(std::nullopt, std::nullopt), 0);
  EXPECT_EQ(CompareTransactionTable(std::nullopt, 1u), -1);
  EXPECT_EQ(CompareTransactionTable(1u, std::nullopt), 1);
  EXPECT_EQ(CompareTransactionTable(2u, 10u), -1);
  EXPECT_EQ(CompareTransactionTable(10u, 10u), 0);
  FakeCursor cursor;
  // The key is three bytes long: a and b differ in the third, a and c in the fourth, which lies
  // outside it.
  const uint8_t a[4] = {1, 2, 3, 9}, b[4] = {1, 2, 4, 0}, c[4] = {1, 2, 3, 0};
  EXPECT_EQ(CompareCursorRecordCallback(cursor, a, b), -1);
  EXPECT_EQ(CompareCursorRecordCallback(cursor, b, a), 1);
  EXPECT_EQ(CompareCursorRecordCallback(cursor, a, c), 0);  // only the key size counts
  EXPECT_EQ(cursor.lastSize, 3);
}

}  // namespace
}  // namespace ostrak
