// Field type mapping (see FieldTypeMapping.h).
#include "dbengine/components/FieldTypeMapping.h"

#include <array>

#include "dbengine/components/datalayer/DbErrors.h"

namespace ostraktb {

using namespace datalayer;

namespace {

// Translates field types between the engine's type and subtype codes and the dataset layer's
// TFieldType, and reads or builds whole field definitions with that translation. Reading goes
// through EngineToFieldType, which tests subtypes first and then a table; writing goes through the
// switch in FieldTypeToEngine. The two directions are not exact inverses: codes 13 and 19 read as
// ftInteger and ftLargeint, which are written back as 6 and 18.
constexpr uint8_t kString = 1, kDate = 2, kBlob = 3, kBoolean = 4, kSmallint = 5, kInteger = 6, kFloat = 7,
                  kBcd = 8, kBytes = 9, kTime = 10, kTimestamp = 11, kWord = 12, kVarBytes = 15,
                  kLargeint = 18;
constexpr uint8_t kMoney = 21, kMemo = 22, kGraphic = 26, kAutoInc = 29, kFixedChar = 31, kGuid = 50;

// Indexed directly by the engine type code, so an entry's position is its meaning: inserting or
// removing one shifts the mapping of every later code.
constexpr std::array<TFieldType, 24> kByEngineType = {
    ftUnknown, ftString,   ftDate,    ftBlob,    ftBoolean, ftSmallint,  ftInteger, ftFloat,
    ftBCD,     ftBytes,    ftTime,    ftDateTime, ftWord,   ftInteger,   ftUnknown, ftVarBytes,
    ftUnknown, ftUnknown,  ftLargeint, ftLargeint, ftADT,   ftArray,     ftReference, ftDataSet};

// Subtypes 22, 24 and 33 all read as ftMemo, which FieldTypeToEngine writes back as 22, so the
// original subtype does not survive a round trip.
TFieldType BlobSubType(uint8_t subType) {
  if (subType < 22 || subType > 36) return ftBlob;
  if (subType == 22 || subType == 24 || subType == 33) return ftMemo;
  if (subType == 26) return ftGraphic;
  return ftBlob;
}

}  // namespace

TFieldType EngineToFieldType(uint8_t type, uint8_t subType) {
  // Has to precede the table lookup, because operator[] of std::array checks no bounds.
  if (type >= kByEngineType.size()) return ftUnknown;
  // Subtypes that change the field type are picked out before the table, which knows only the
  // type: type 6 with subtype 29 gives ftAutoInc, with subtype 0 it falls through to ftInteger.
  if (type == kString && subType == kFixedChar) return ftFixedChar;
  if (type == kString && subType == kGuid) return ftGuid;
  if (type == kInteger && subType == kAutoInc) return ftAutoInc;
  if (type == kFloat && subType == kMoney) return ftCurrency;
  if (type == kBlob) return BlobSubType(subType);
  return kByEngineType[type];
}

TOstrakEngineType FieldTypeToEngine(TFieldType type) {
  switch (type) {
    case ftString: case ftWideString: return {kString, 0};
    case ftFixedChar: return {kString, kFixedChar};
    case ftGuid: return {kString, kGuid};
    case ftDate: return {kDate, 0};
    case ftBlob: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary: case ftOraBlob: case ftOraClob:
      return {kBlob, 0};
    case ftMemo: case ftFmtMemo: return {kBlob, kMemo};
    case ftGraphic: return {kBlob, kGraphic};
    case ftBoolean: return {kBoolean, 0};
    case ftSmallint: return {kSmallint, 0};
    case ftInteger: return {kInteger, 0};
    case ftAutoInc: return {kInteger, kAutoInc};
    case ftFloat: return {kFloat, 0};
    case ftCurrency: return {kFloat, kMoney};
    case ftBCD: return {kBcd, 0};
    case ftBytes: return {kBytes, 0};
    case ftTime: return {kTime, 0};
    case ftDateTime: return {kTimestamp, 0};
    case ftWord: return {kWord, 0};
    case ftVarBytes: return {kVarBytes, 0};
    case ftCursor: return {17, 0};
    case ftLargeint: return {kLargeint, 0};
    case ftADT: return {20, 0};
    case ftArray: return {21, 0};
    case ftReference: return {22, 0};
    case ftDataSet: return {23, 0};
    default: return {0, 0};
  }
}

bool IsBlobFieldType(TFieldType type) {
  // Depends on the declaration order of TFieldType: a type added between ftBlob and ftTypedBinary
  // counts as a BLOB here.
  return (type >= ftBlob && type <= ftTypedBinary) || type == ftOraBlob || type == ftOraClob;
}

int32_t DefaultFieldSize(TFieldType type) {
  switch (type) {
    case ftString: case ftFixedChar: case ftWideString: return 20;
    case ftBytes: case ftVarBytes: return 16;
    case ftBCD: return 4;
    case ftArray: return 10;
    case ftGuid: return 38;
    default: return 0;
  }
}

// The size is unsigned, so a negative value converted by a caller arrives as a huge number and is
// refused for every type.
void ValidateFieldSize(TFieldType type, uint32_t size) {
  bool ok = false;
  switch (type) {
    case ftString: case ftBytes: case ftVarBytes: case ftFixedChar: case ftWideString: case ftGuid:
      ok = size >= 1 && size <= 512;
      break;
    case ftBCD: ok = size <= 32; break;
    default: ok = size == 0; break;
  }
  if (!ok) DatabaseError("Invalid field size");
}

TOstrakFieldValues UnpackFieldDefinition(const ostrak::TOstrakFieldDesc& desc) {
  TOstrakFieldValues v;
  v.Number = desc.Number();
  v.Name = desc.Name();
  v.DataType = EngineToFieldType(desc.DataType(), desc.SubType());
  const uint8_t type = desc.DataType();
  // Size carries a length for strings and bytes but the scale for BCD, and stays 0 otherwise.
  // Fixed char and GUID fields are covered too, since they are subtypes of kString.
  if (type == kString || type == kBytes || type == kVarBytes) v.Size = desc.Size();
  else if (type == kBcd) v.Size = desc.Scale();
  v.Required = desc.Required() != 0;
  v.DefaultValue = desc.DefaultValue();
  v.MinValue = desc.MinValue();
  v.MaxValue = desc.MaxValue();
  v.Description = desc.Description();
  v.CharCase = desc.CharCase();
  v.Compression = desc.Compression();
  return v;
}

// Sizes are not checked here. The ranges ValidateFieldSize accepts, up to 512 and up to 32 for
// BCD, fit the narrowing casts below.
ostrak::TOstrakFieldDesc PackFieldDefinition(const TOstrakFieldValues& values) {
  ostrak::TOstrakFieldDesc desc;
  desc.SetNumber(static_cast<uint16_t>(values.Number));
  desc.SetName(values.Name);
  const TOstrakEngineType engine = FieldTypeToEngine(values.DataType);
  desc.SetDataType(engine.Type);
  desc.SetSubType(engine.SubType);
  switch (values.DataType) {
    case ftString: case ftBytes: case ftVarBytes: case ftFixedChar: case ftWideString:
      desc.SetSize(static_cast<uint16_t>(values.Size));
      break;
    // The caller's Size is ignored for a GUID; the length is fixed at the value DefaultFieldSize
    // gives.
    case ftGuid: desc.SetSize(38); break;
    case ftBCD: desc.SetScale(static_cast<uint8_t>(values.Size)); break;
    default: break;
  }
  desc.SetRequired(values.Required ? 1 : 0);
  desc.SetCharCase(values.CharCase);
  desc.SetMinValue(values.MinValue);
  desc.SetMaxValue(values.MaxValue);
  desc.SetDefaultValue(values.DefaultValue);
  desc.SetDescription(values.Description);
  desc.SetCompression(values.Compression);
  return desc;
}

}  // namespace ostraktb
