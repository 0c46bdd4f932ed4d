// Field and index definitions: stored forms, sizes, layouts and limits.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/storage/TableLayouts.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

using test::Field;

// Encodes a definition whose unused bytes are all filled and compares the full 768 bytes with an
// image built by hand. Since that image starts as zeros, a byte not set below must come out as 0,
// so leftover memory contents can't slip into the stored form.
TEST(TableDefinitions, StoredFieldDefinitionKeepsStoredFieldsOnly) {
  TOstrakFieldDesc d;
  d.Bytes.fill(0xAB);  // every in-memory byte set, texts claiming 171 characters
  d.SetNumber(3);
  d.SetName(std::string(70, 'N'));
  d.SetDescription(std::string(120, 'd'));
  d.SetDataType(kTypeString);
  d.SetSubType(31);
  d.SetSize(10);
  d.SetScale(0);
  d.SetPhysicalSize(11);
  d.SetPhysicalScale(0);
  d.SetOffset(25);
  d.SetRequired(1);
  d.SetCharCase(2);
  d.SetMinValue("a");
  d.SetMaxValue(std::string(150, 'z'));
  d.SetDefaultValue("m");
  d.SetCompression(0);
  d.SetHidden(1);

  uint8_t image[768];
  EncodeStoredFieldDesc(d, image);
  uint8_t want[768] = {};
  want[0] = 3;
  // A text is a length byte followed by its characters in a slot of fixed size. The name of 70 is
  // cut to 60 and fills bytes 3 to 62, so the description's length byte sits at 63.
  want[2] = 60;
  std::memset(want + 3, 'N', 60);
  want[63] = 100;
  std::memset(want + 64, 'd', 100);
  want[164] = 1;
  want[165] = 31;
  want[166] = 10;
  want[169] = 11;
  want[172] = 25;
  want[174] = 1;
  want[175] = 2;
  want[176] = 1;
  want[177] = 'a';
  // The minimum's slot is 1 + 100 bytes from 176, however short its text, so the maximum starts at
  // 277 and the default value at 378.
  want[277] = 100;
  std::memset(want + 278, 'z', 100);
  want[378] = 1;
  want[379] = 'm';
  want[485] = 1;
  EXPECT_EQ(0, std::memcmp(image, want, 768));

  // Reading back leaves the in-memory fields as they were.
  TOstrakFieldDesc back;
  back.SetPosition(7);
  back.SetOrigin("t.f");
  DecodeStoredFieldDesc(image, back);
  EXPECT_EQ(back.Name(), std::string(60, 'N'));
  EXPECT_EQ(back.Position(), 7);
  EXPECT_EQ(back.Origin(), "t.f");
  EXPECT_EQ(back.Hidden(), 1);
}

TEST(TableDefinitions, CountedTextsNeverReadPastTheirCapacity) {
  TOstrakFieldDesc d;
  d.Bytes.fill('x');
  d.Bytes[591] = 255;  // origin database: 592 + 255 would pass the record
  d.Bytes[2] = 255;
  // The length byte claims 255, but the reader stops at the slot's capacity: 100 here and 60 for
  // the name. NameLengthByte still gives the unclamped value.
  EXPECT_EQ(d.OriginDatabase().size(), 100u);
  EXPECT_EQ(d.Name().size(), 60u);
  EXPECT_EQ(d.NameLengthByte(), 255);
  // RawName may run beyond the name's slot but not beyond the record: the characters start at byte
  // 3, and 768 - 3 = 765.
  EXPECT_LE(d.RawName().size(), 765u);

  // The remote form carries everything but the owner reference.
  uint8_t image[768];
  SetLE32(&d.Bytes[481], 0x12345678);
  EncodeRemoteFieldDesc(d, image);
  EXPECT_EQ(GetLE32(image + 481), 0u);
  TOstrakFieldDesc r;
  // Puts a value where the encoder wrote 0, to show that decoding clears the reference by itself
  // and doesn't rely on the sender.
  SetLE32(image + 481, 0x1111);
  DecodeRemoteFieldDesc(image, r);
  EXPECT_EQ(GetLE32(&r.Bytes[481]), 0u);
  EXPECT_EQ(r.OriginDatabase().size(), 100u);
}

TEST(TableDefinitions, PhysicalAndKeySizesByType) {
  // Strings need a byte more than their length, 10 giving 11, and subtype 32 doubles the
  // characters first: 2 * 10 + 1 = 21. Fixed types ignore the length, as the BLOB with 100 shows.
  // BCD is the one case here whose key size differs from its physical size, 8 against 34.
  struct Case {
    uint8_t type, subtype;
    uint16_t length, physical, key;
  } cases[] = {
      {kTypeString, 0, 10, 11, 11}, {kTypeString, 32, 10, 21, 21}, {kTypeString, 50, 38, 39, 39},
      {kTypeDate, 0, 0, 4, 4},      {kTypeBlob, 0, 100, 8, 8},     {kTypeBoolean, 0, 0, 2, 2},
      {kTypeSmallInt, 0, 0, 2, 2},  {kTypeInteger, 29, 0, 4, 4},   {kTypeFloat, 21, 0, 8, 8},
      {kTypeBcd, 0, 0, 34, 8},      {kTypeBytes, 0, 16, 16, 16},   {kTypeTime, 0, 0, 4, 4},
      {kTypeTimestamp, 0, 0, 8, 8}, {kTypeWord, 0, 0, 2, 2},       {kTypeVarBytes, 0, 7, 7, 7},
      {kTypeLargeInt, 0, 0, 8, 8},  {13, 0, 5, 5, 5},
  };
  for (const Case& c : cases) {
    TOstrakFieldDesc f = Field("F", c.type, c.length, c.subtype);
    f.PreparePhysical();
    EXPECT_EQ(f.PhysicalSize(), c.physical) << int(c.type) << "/" << int(c.subtype);
    EXPECT_EQ(f.KeySize(), c.key) << int(c.type);
  }
}

TEST(TableDefinitions, RecordLayouts) {
  test::EngineScope engine;
  {
    std::vector<TOstrakFieldDesc> f = {Field("A", kTypeInteger)};
    const TOstrakRecordLayout l = LayoutTableFields(f);
    EXPECT_EQ(l.RecordSize, 32u);
    EXPECT_EQ(f[0].Offset(), 25);
    EXPECT_EQ(f[0].Number(), 1);
  }
  {
    std::vector<TOstrakFieldDesc> f = {Field("A", kTypeInteger), Field("B", kTypeString, 10)};
    EXPECT_EQ(LayoutTableFields(f).RecordSize, 48u);
    // The integer at 25 takes 4 bytes and one more lies between the fields: 25 + 4 + 1 = 30.
    EXPECT_EQ(f[1].Offset(), 30);
    EXPECT_EQ(f[1].Number(), 2);
  }
  {
    // 140 strings of 500 characters: above 65534.
    std::vector<TOstrakFieldDesc> f(140, Field("S", kTypeString, 500));
    // Each field takes 501 bytes, so 140 of them need at least 70140.
    EXPECT_EQ(LayoutTableFields(f).ErrorCode, OSTRAK_RECTOOBIG);
  }
  {
    // 257 BLOB fields plus a huge string: the BLOB limit is found first.
    std::vector<TOstrakFieldDesc> f(257, Field("B", kTypeBlob));
    f.insert(f.begin(), Field("S", kTypeBytes, 65000));
    // Both limits are broken, as 65000 + 257 * 8 = 67056 is too big as well, and the huge field
    // even comes first. The code returned therefore shows which check has priority.
    EXPECT_EQ(LayoutTableFields(f).ErrorCode, OSTRAK_BLOBLIMIT);
  }
  {
    // Calculated fields take no room.
    std::vector<TOstrakFieldDesc> f = {Field("A", kTypeInteger), Field("C", kTypeString, 100)};
    // Counted as a stored field, C would need 101 bytes; the size stays that of A alone.
    f[1].SetCalculated(1);
    EXPECT_EQ(LayoutTableFields(f).RecordSize, 32u);
  }
}

TEST(TableDefinitions, IndexKeySizes) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("A", kTypeInteger), Field("N", kTypeString, 10)});
  EXPECT_EQ(MakeDefaultPrimaryIndexDesc().KeySize(), 5);
  TOstrakIndexDesc unique;
  unique.SetName("ByA");
  unique.SetUnique(1);
  unique.SetFieldCount(1);
  unique.SetFieldNumber(0, 1);
  // An integer key is 4 bytes plus 1. The index that isn't unique needs 4 more, hence 9 for ByA2
  // on the same field.
  unique.SetKeySize(5);
  t.Index->AddSecondaryIndex(unique);
  // Copying keeps the field count of 1; name, uniqueness, field number and key size have to be
  // replaced together, since they must agree when the header is verified.
  TOstrakIndexDesc hash = unique;
  hash.SetName("ByHash");
  hash.SetUnique(0);
  hash.SetFieldNumber(0, kRecordHashFieldNumber);
  hash.SetKeySize(21);
  t.Index->AddSecondaryIndex(hash);
  TOstrakIndexDesc plain = unique;
  plain.SetName("ByA2");
  plain.SetUnique(0);
  plain.SetKeySize(9);
  t.Index->AddSecondaryIndex(plain);
  // Verification agrees with 5 / 5 / 9 and the 17 + 4 of RecordHash.
  std::vector<std::string> lines;
  EXPECT_TRUE(t.Index->VerifyRepairHeader([&](const std::string& l) { lines.push_back(l); }, true));
  // The message is built only when the check fails, so lines[0] is read only if a line exists.
  EXPECT_TRUE(lines.empty()) << lines[0];
}

// Covers the edges of each type: -32768 is the lowest small integer and 40000 is above its 32767,
// while a word reaches 65535 but takes no sign. An empty text is valid even for a BLOB, which
// accepts no other text here. Dates are checked against the calendar, so 30 February fails in a
// leap year too.
TEST(TableDefinitions, ValueTexts) {
  struct Case {
    const char* text;
    uint8_t type;
    bool valid;
  } cases[] = {
      {"CURRENT_DATE", kTypeDate, true},      {"current_date", kTypeTimestamp, true},
      {"CURRENT_DATE", kTypeTime, false},     {"x", kTypeBlob, false},
      {"", kTypeBlob, true},                  {"anything", kTypeString, true},
      {"40000", kTypeSmallInt, false},        {"-32768", kTypeSmallInt, true},
      {"65535", kTypeWord, true},             {"-1", kTypeWord, false},
      {"TRUE", kTypeBoolean, true},           {"yes", kTypeBoolean, false},
      {"2024-02-30", kTypeDate, false},       {"12:30", kTypeTime, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidValueText(c.text, c.type), c.valid) << c.text << " " << int(c.type);
}

TEST(TableDefinitions, IndexDefinitionStoredForm) {
  TOstrakIndexDesc d = MakeTextIndexDesc();
  // These two flags and byte 700 are state that must not reach the image, so bytes 516, 517 and
  // 700 are expected to be 0.
  d.SetRebuildPending(1);
  d.SetDamaged(1);
  d.Bytes[700] = 9;
  uint8_t image[768];
  EncodeStoredIndexDesc(d, image);
  EXPECT_EQ(image[0], 8);
  EXPECT_EQ(0, std::memcmp(image + 1, "Sys Text", 8));
  EXPECT_EQ(GetLE16(image + 61), 68);
  EXPECT_EQ(image[129], 3);
  EXPECT_EQ(image[515], 1);
  EXPECT_EQ(image[516], 0);
  EXPECT_EQ(image[517], 0);
  EXPECT_EQ(image[700], 0);
}

}  // namespace
}  // namespace ostrak
