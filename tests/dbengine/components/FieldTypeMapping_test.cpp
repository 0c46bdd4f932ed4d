// The type table between engine codes and field types, both directions, the
// size rules and the unpacking of an engine field definition.
#include "dbengine/components/FieldTypeMapping.h"

#include <gtest/gtest.h>

#include "platform/Exceptions.h"

namespace {

using namespace ostraktb;
using namespace datalayer;

// A subtype counts only together with the type it belongs to: 29 turns type 6 into ftAutoInc but
// leaves type 5 a ftSmallint, and 31 does nothing for the unknown type 255.
TEST(FieldTypeMapping, EngineTypesWithTheirSubtypes) {
  struct Case {
    uint8_t type, subType;
    TFieldType expected;
  };
  // Several engine types may share one field type, as 6 and 13 do with ftInteger and 18 and 19
  // with ftLargeint, so the table cannot simply be turned round.
  const Case cases[] = {
      {0, 0, ftUnknown},   {1, 0, ftString},    {1, 31, ftFixedChar}, {1, 50, ftGuid},      {1, 22, ftString},
      {2, 0, ftDate},      {3, 0, ftBlob},      {4, 0, ftBoolean},    {5, 0, ftSmallint},   {6, 0, ftInteger},
      {6, 29, ftAutoInc},  {7, 0, ftFloat},     {7, 21, ftCurrency},  {8, 0, ftBCD},        {9, 0, ftBytes},
      {10, 0, ftTime},     {11, 0, ftDateTime}, {12, 0, ftWord},      {13, 0, ftInteger},   {14, 0, ftUnknown},
      {15, 0, ftVarBytes}, {16, 0, ftUnknown},  {17, 0, ftUnknown},   {18, 0, ftLargeint},  {19, 0, ftLargeint},
      {20, 0, ftADT},      {21, 0, ftArray},    {22, 0, ftReference}, {23, 0, ftDataSet},   {24, 0, ftUnknown},
      {255, 31, ftUnknown}, {5, 29, ftSmallint},
      // BLOB subtypes 22 to 36; outside them the BLOB stays a BLOB.
      {3, 21, ftBlob},     {3, 22, ftMemo},     {3, 23, ftBlob},      {3, 24, ftMemo},      {3, 25, ftBlob},
      {3, 26, ftGraphic},  {3, 27, ftBlob},     {3, 32, ftBlob},      {3, 33, ftMemo},      {3, 34, ftBlob},
      {3, 36, ftBlob},     {3, 37, ftBlob},     {3, 255, ftBlob}};
  for (const Case& c : cases)
    EXPECT_EQ(EngineToFieldType(c.type, c.subType), c.expected) << int(c.type) << "/" << int(c.subType);
}

// This direction loses detail. ftWideString becomes 1/0 and would come back as ftString, and
// ftFmtMemo shares 3/22 with ftMemo. Types without an engine code give 0/0 instead of an error.
TEST(FieldTypeMapping, FieldTypesToEngineCodes) {
  struct Case {
    TFieldType type;
    uint8_t engine, subType;
  };
  const Case cases[] = {
      {ftString, 1, 0},   {ftWideString, 1, 0}, {ftFixedChar, 1, 31}, {ftGuid, 1, 50},      {ftDate, 2, 0},
      {ftBlob, 3, 0},     {ftTypedBinary, 3, 0}, {ftOraClob, 3, 0},   {ftMemo, 3, 22},      {ftFmtMemo, 3, 22},
      {ftGraphic, 3, 26}, {ftBoolean, 4, 0},    {ftSmallint, 5, 0},   {ftInteger, 6, 0},    {ftAutoInc, 6, 29},
      {ftFloat, 7, 0},    {ftCurrency, 7, 21},  {ftBCD, 8, 0},        {ftBytes, 9, 0},      {ftTime, 10, 0},
      {ftDateTime, 11, 0}, {ftWord, 12, 0},     {ftVarBytes, 15, 0},  {ftCursor, 17, 0},    {ftLargeint, 18, 0},
      {ftADT, 20, 0},     {ftDataSet, 23, 0},   {ftUnknown, 0, 0},    {ftVariant, 0, 0},    {ftFMTBcd, 0, 0}};
  for (const Case& c : cases) {
    const TOstrakEngineType e = FieldTypeToEngine(c.type);
    EXPECT_EQ(e.Type, c.engine) << FieldTypeName(c.type);
    EXPECT_EQ(e.SubType, c.subType) << FieldTypeName(c.type);
  }
}

TEST(FieldTypeMapping, SizeBounds) {
  struct Case {
    TFieldType type;
    uint32_t size;
    bool ok;
  };
  // Both edges are tried where a type has a range: a string takes 1 to 512, a BCD 0 to 32. An
  // integer takes only 0, so even its natural 4 is refused.
  const Case cases[] = {{ftString, 512, true},  {ftString, 513, false},   {ftString, 0, false}, {ftString, 1, true},
                        {ftGuid, 38, true},      {ftVarBytes, 600, false}, {ftBCD, 32, true},    {ftBCD, 33, false},
                        {ftBCD, 0, true},        {ftInteger, 4, false},    {ftInteger, 0, true}, {ftMemo, 1, false}};
  for (const Case& c : cases) {
    if (c.ok) { EXPECT_NO_THROW(ValidateFieldSize(c.type, c.size)) << FieldTypeName(c.type) << c.size; }
    else EXPECT_THROW(ValidateFieldSize(c.type, c.size), platform::EDatabaseError) << FieldTypeName(c.type) << c.size;
  }
  // Checks only the message. That 513 throws at all is settled by the table above, since this
  // block would also pass without an exception.
  try {
    ValidateFieldSize(ftString, 513);
  } catch (const platform::EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Invalid field size");
  }
}

TEST(FieldTypeMapping, UnpackedDefinitions) {
  struct Case {
    uint8_t type, subType;
    uint16_t length;
    uint8_t decimals;
    TFieldType expected;
    int32_t size;
  };
  // The expected size comes from a different place for each type: the length for strings and
  // bytes, the decimals for BCD (length 0, decimals 4, size 4), and 0 for types of fixed size,
  // even when the definition has a length, as with ftAutoInc and its 4.
  const Case cases[] = {{1, 31, 20, 0, ftFixedChar, 20}, {6, 29, 4, 0, ftAutoInc, 0}, {8, 0, 0, 4, ftBCD, 4},
                        {3, 26, 0, 0, ftGraphic, 0},     {9, 0, 16, 0, ftBytes, 16},  {15, 0, 7, 0, ftVarBytes, 7},
                        {7, 21, 8, 2, ftCurrency, 0}};
  for (const Case& c : cases) {
    ostrak::TOstrakFieldDesc d;
    // From here on only type, subtype, length and decimals vary by case; the other attributes are
    // the same each time and must come through whatever the type is.
    d.SetNumber(7);
    d.SetName("transp");
    d.SetDataType(c.type);
    d.SetSubType(c.subType);
    d.SetSize(c.length);
    d.SetScale(c.decimals);
    d.SetRequired(1);
    d.SetCharCase(2);
    d.SetCompression(6);
    d.SetDefaultValue("0");
    d.SetMinValue("1");
    d.SetMaxValue("9");
    d.SetDescription("d");
    const TOstrakFieldValues v = UnpackFieldDefinition(d);
    EXPECT_EQ(v.DataType, c.expected) << int(c.type);
    EXPECT_EQ(v.Size, c.size) << int(c.type);
    EXPECT_EQ(v.Number, 7u);
    EXPECT_EQ(v.Name, "transp");
    EXPECT_TRUE(v.Required);
    EXPECT_EQ(v.CharCase, 2);
    EXPECT_EQ(v.Compression, 6);
    // Four different texts joined in a fixed order, so two values swapped in the unpacking would
    // change the result.
    EXPECT_EQ(v.DefaultValue + v.MinValue + v.MaxValue + v.Description, "019d");
  }
}

}  // namespace
