// Byte layouts of the table files: field and index definitions (768 bytes
// each), the data, index and BLOB headers (512 bytes each) and the 18-byte
// BLOB block header, with the rules that size a table's records and keys.
//
// Rules kept here:
// - Every structure is a plain byte array read and written field by field,
//   little-endian, at fixed offsets; no packed structs. Sizes are asserted.
// - A counted text is read as at most its capacity (60 or 100 characters) and
//   never past its record, whatever its length byte says; the raw length byte
//   stays readable for the checks that report "too long".
// - The owner reference at 481 is always 0 in every image: the SQL layer keeps
//   the real object outside the layout.
// - One encoder and one decoder per stored form: a field definition on disk
//   carries bytes 0..479 and 485 only; an index definition on disk carries no
//   working flags.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "dbengine/core/FieldHelpers.h"

namespace ostrak {

// A size rounded up to the 8-byte units of records, pages and blocks; the
// largest value stays within 32 bits.
inline uint32_t RoundUp8(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>((v + 7) / 8 * 8, UINT32_MAX)); }

// Little-endian accessors over raw bytes.
inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t GetLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t GetLE64(const uint8_t* p) {
  return static_cast<uint64_t>(GetLE32(p)) | (static_cast<uint64_t>(GetLE32(p + 4)) << 32);
}
inline void SetLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void SetLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void SetLE64(uint8_t* p, uint64_t v) {
  SetLE32(p, static_cast<uint32_t>(v));
  SetLE32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline double GetLEDouble(const uint8_t* p) {
  uint64_t bits = GetLE64(p);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}
inline void SetLEDouble(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  SetLE64(p, bits);
}

// A counted text at `p` of `capacity` characters, read as at most that many.
std::string GetCountedText(const uint8_t* p, uint8_t capacity);
// Writes the text cut to `capacity`; the bytes after it are zeroed.
void SetCountedText(uint8_t* p, uint8_t capacity, std::string_view text);

// Sizes and limits of the table files.
inline constexpr size_t kFieldDescSize = 768;
inline constexpr size_t kIndexDescSize = 768;
inline constexpr size_t kTableHeaderSize = 512;
inline constexpr size_t kBlockHeaderSize = 18;
inline constexpr uint32_t kIndexSlotCount = 32;
inline constexpr uint32_t kTextIndexSlot = 31;
inline constexpr size_t kIndexDefsSize = kIndexDescSize * kIndexSlotCount;  // 24576
inline constexpr int64_t kIndexPagesOffset = kTableHeaderSize + kIndexDefsSize;  // 25088
inline constexpr uint16_t kRecordFixedSize = 25;
inline constexpr uint32_t kMaxFields = 1024;
inline constexpr uint32_t kMaxBlobFields = 256;
inline constexpr uint32_t kMaxSecondaryIndexes = 30;
inline constexpr uint32_t kMaxKeyFields = 128;
inline constexpr uint32_t kMaxRecordSize = 65534;
// Largest record size an engine writes: the largest multiple of 8 in range.
inline constexpr uint32_t kMaxStoredRecordSize = 65528;
inline constexpr uint32_t kMinStoredRecordSize = 32;
inline constexpr uint32_t kMaxKeySum = 4106;
// Key and bookmark buffers: the largest field sum the checks admit plus the
// RecordID tail of a non-unique index.
inline constexpr uint32_t kMaxKeyBufferSize = kMaxKeySum + 4;
inline constexpr uint32_t kMinIndexPageSize = 1024;
inline constexpr uint32_t kMaxIndexPageSize = 16384;
inline constexpr uint32_t kMinBlobBlockSize = 64;
inline constexpr uint32_t kMaxBlobBlockSize = 65536;
inline constexpr uint8_t kCurrentTableVersion = 6;
inline constexpr double kStoredDateTimeDelta = 693594.0;
inline constexpr uint16_t kRecordIDFieldNumber = 65535;
inline constexpr uint16_t kRecordHashFieldNumber = 65534;
inline constexpr uint8_t kSubTypeMemo = 22;
inline constexpr uint8_t kSubTypeAutoInc = 29;
inline constexpr uint8_t kSubTypeRecordHash = 100;
inline constexpr const char* kTextIndexName = "Sys Text";

// A field definition, TOstrakFieldDesc.
struct TOstrakFieldDesc {
  std::array<uint8_t, kFieldDescSize> Bytes{};

  uint16_t Number() const { return GetLE16(&Bytes[0]); }
  void SetNumber(uint16_t v) { SetLE16(&Bytes[0], v); }
  std::string Name() const { return GetCountedText(&Bytes[2], 60); }
  uint8_t NameLengthByte() const { return Bytes[2]; }
  // The name as stored, up to its length byte but never past the record's
  // description: used by checks that report a name that is too long.
  std::string RawName() const;
  void SetName(std::string_view v) { SetCountedText(&Bytes[2], 60, v); }
  std::string Description() const { return GetCountedText(&Bytes[63], 100); }
  void SetDescription(std::string_view v) { SetCountedText(&Bytes[63], 100, v); }
  uint8_t DataType() const { return Bytes[164]; }
  void SetDataType(uint8_t v) { Bytes[164] = v; }
  uint8_t SubType() const { return Bytes[165]; }
  void SetSubType(uint8_t v) { Bytes[165] = v; }
  uint16_t Size() const { return GetLE16(&Bytes[166]); }
  void SetSize(uint16_t v) { SetLE16(&Bytes[166], v); }
  uint8_t Scale() const { return Bytes[168]; }
  void SetScale(uint8_t v) { Bytes[168] = v; }
  uint16_t PhysicalSize() const { return GetLE16(&Bytes[169]); }
  void SetPhysicalSize(uint16_t v) { SetLE16(&Bytes[169], v); }
  uint8_t PhysicalScale() const { return Bytes[171]; }
  void SetPhysicalScale(uint8_t v) { Bytes[171] = v; }
  uint16_t Offset() const { return GetLE16(&Bytes[172]); }
  void SetOffset(uint16_t v) { SetLE16(&Bytes[172], v); }
  uint8_t Required() const { return Bytes[174]; }
  void SetRequired(uint8_t v) { Bytes[174] = v; }
  uint8_t CharCase() const { return Bytes[175]; }
  void SetCharCase(uint8_t v) { Bytes[175] = v; }
  std::string MinValue() const { return GetCountedText(&Bytes[176], 100); }
  void SetMinValue(std::string_view v) { SetCountedText(&Bytes[176], 100, v); }
  std::string MaxValue() const { return GetCountedText(&Bytes[277], 100); }
  void SetMaxValue(std::string_view v) { SetCountedText(&Bytes[277], 100, v); }
  std::string DefaultValue() const { return GetCountedText(&Bytes[378], 100); }
  void SetDefaultValue(std::string_view v) { SetCountedText(&Bytes[378], 100, v); }
  uint8_t Compression() const { return Bytes[479]; }
  void SetCompression(uint8_t v) { Bytes[479] = v; }
  uint8_t Calculated() const { return Bytes[480]; }
  void SetCalculated(uint8_t v) { Bytes[480] = v; }
  uint8_t Hidden() const { return Bytes[485]; }
  void SetHidden(uint8_t v) { Bytes[485] = v; }
  std::string Origin() const { return GetCountedText(&Bytes[486], 100); }
  void SetOrigin(std::string_view v) { SetCountedText(&Bytes[486], 100, v); }
  uint16_t SourceFieldNumber() const { return GetLE16(&Bytes[587]); }
  void SetSourceFieldNumber(uint16_t v) { SetLE16(&Bytes[587], v); }
  uint16_t Position() const { return GetLE16(&Bytes[589]); }
  void SetPosition(uint16_t v) { SetLE16(&Bytes[589], v); }
  std::string OriginDatabase() const { return GetCountedText(&Bytes[591], 100); }
  void SetOriginDatabase(std::string_view v) { SetCountedText(&Bytes[591], 100, v); }

  TOstrakFieldDefView View() const;
  // Sets the physical size and scale from type, subtype, length and decimals.
  void PreparePhysical();
  // Key bytes of the field: 8 for type 8, else the physical size.
  uint16_t KeySize() const;
};
static_assert(sizeof(TOstrakFieldDesc) == kFieldDescSize);

// The stored form: bytes 0..479 and 485, texts cut to their capacities, all
// else zero.
void EncodeStoredFieldDesc(const TOstrakFieldDesc& desc, uint8_t* image);
// Copies the stored fields of an image back; in-memory fields stay.
void DecodeStoredFieldDesc(const uint8_t* image, TOstrakFieldDesc& desc);
// The remote form carries every field; the owner reference always reads 0.
void EncodeRemoteFieldDesc(const TOstrakFieldDesc& desc, uint8_t* image);
void DecodeRemoteFieldDesc(const uint8_t* image, TOstrakFieldDesc& desc);

TOstrakFieldDesc MakeRecordIDFieldDesc();
TOstrakFieldDesc MakeRecordHashFieldDesc();

// An index definition, TOstrakIndexDesc.
struct TOstrakIndexDesc {
  std::array<uint8_t, kIndexDescSize> Bytes{};

  std::string Name() const { return GetCountedText(&Bytes[0], 60); }
  uint8_t NameLengthByte() const { return Bytes[0]; }
  std::string RawName() const;
  void SetName(std::string_view v) { SetCountedText(&Bytes[0], 60, v); }
  uint16_t KeySize() const { return GetLE16(&Bytes[61]); }
  void SetKeySize(uint16_t v) { SetLE16(&Bytes[61], v); }
  uint8_t Descending() const { return Bytes[126]; }
  void SetDescending(uint8_t v) { Bytes[126] = v; }
  uint8_t CaseInsensitive() const { return Bytes[127]; }
  void SetCaseInsensitive(uint8_t v) { Bytes[127] = v; }
  uint8_t Unique() const { return Bytes[128]; }
  void SetUnique(uint8_t v) { Bytes[128] = v; }
  uint8_t Compression() const { return Bytes[129]; }
  void SetCompression(uint8_t v) { Bytes[129] = v; }
  uint8_t FieldCount() const { return Bytes[130]; }
  void SetFieldCount(uint8_t v) { Bytes[130] = v; }
  // i is 0-based, below 128.
  uint8_t FieldDescending(uint32_t i) const { return Bytes[131 + i]; }
  void SetFieldDescending(uint32_t i, uint8_t v) { Bytes[131 + i] = v; }
  uint16_t FieldNumber(uint32_t i) const { return GetLE16(&Bytes[259 + 2 * i]); }
  void SetFieldNumber(uint32_t i, uint16_t v) { SetLE16(&Bytes[259 + 2 * i], v); }
  uint8_t NoKeyStats() const { return Bytes[515]; }
  void SetNoKeyStats(uint8_t v) { Bytes[515] = v; }
  uint8_t RebuildPending() const { return Bytes[516]; }
  void SetRebuildPending(uint8_t v) { Bytes[516] = v; }
  uint8_t Damaged() const { return Bytes[517]; }
  void SetDamaged(uint8_t v) { Bytes[517] = v; }
};
static_assert(sizeof(TOstrakIndexDesc) == kIndexDescSize);

// The stored form: the definition without its working flags (516, 517) and
// with a canonical name; the reserved bytes are zero.
void EncodeStoredIndexDesc(const TOstrakIndexDesc& desc, uint8_t* image);
void DecodeStoredIndexDesc(const uint8_t* image, TOstrakIndexDesc& desc);

// The default primary index: empty name, unique, RecordID only, key size 5.
TOstrakIndexDesc MakeDefaultPrimaryIndexDesc();
// The full-text slot with no fields.
TOstrakIndexDesc MakeTextIndexDesc();

// The 512-byte headers. Common: change counter at 0, version at 8, signature
// digest at 9.
struct TOstrakHeaderBase {
  std::array<uint8_t, kTableHeaderSize> Bytes{};
  uint32_t ChangeCount() const { return GetLE32(&Bytes[0]); }
  void SetChangeCount(uint32_t v) { SetLE32(&Bytes[0], v); }
  uint8_t Version() const { return Bytes[8]; }
  void SetVersion(uint8_t v) { Bytes[8] = v; }
  const uint8_t* Signature() const { return &Bytes[9]; }
  void SetSignature(const uint8_t* digest) { std::memcpy(&Bytes[9], digest, 16); }
  uint32_t FreeHead() const { return GetLE32(&Bytes[25]); }
  void SetFreeHead(uint32_t v) { SetLE32(&Bytes[25], v); }
  uint32_t NextUnit() const { return GetLE32(&Bytes[29]); }
  void SetNextUnit(uint32_t v) { SetLE32(&Bytes[29], v); }
  // Units the header counts: the next unit's number less 1 (0 for 0).
  uint32_t UnitCount() const { return NextUnit() == 0 ? 0 : NextUnit() - 1; }
  void Clear() { Bytes.fill(0); }
};

// TOstrakDataHeader.
struct TOstrakDataHeader : TOstrakHeaderBase {
  uint32_t LastRecordID() const { return GetLE32(&Bytes[33]); }
  void SetLastRecordID(uint32_t v) { SetLE32(&Bytes[33], v); }
  uint32_t LastAutoInc() const { return GetLE32(&Bytes[37]); }
  void SetLastAutoInc(uint32_t v) { SetLE32(&Bytes[37], v); }
  uint32_t RecordCount() const { return GetLE32(&Bytes[41]); }
  void SetRecordCount(uint32_t v) { SetLE32(&Bytes[41], v); }
  uint16_t RecordSize() const { return GetLE16(&Bytes[45]); }
  void SetRecordSize(uint16_t v) { SetLE16(&Bytes[45], v); }
  uint16_t FieldCount() const { return GetLE16(&Bytes[47]); }
  void SetFieldCount(uint16_t v) { SetLE16(&Bytes[47], v); }
  uint16_t BlobFieldCount() const { return GetLE16(&Bytes[49]); }
  void SetBlobFieldCount(uint16_t v) { SetLE16(&Bytes[49], v); }
  uint32_t BlobBlockSize() const { return GetLE32(&Bytes[51]); }
  void SetBlobBlockSize(uint32_t v) { SetLE32(&Bytes[51], v); }
  uint32_t BlobStamp() const { return GetLE32(&Bytes[55]); }
  void SetBlobStamp(uint32_t v) { SetLE32(&Bytes[55], v); }
  uint32_t IndexPageSize() const { return GetLE32(&Bytes[59]); }
  void SetIndexPageSize(uint32_t v) { SetLE32(&Bytes[59], v); }
  double LastUpdate() const { return GetLEDouble(&Bytes[63]); }
  void SetLastUpdate(double v) { SetLEDouble(&Bytes[63], v); }
  std::string Description() const { return GetCountedText(&Bytes[71], 100); }
  void SetDescription(std::string_view v) { SetCountedText(&Bytes[71], 100, v); }
  uint8_t Encrypted() const { return Bytes[172]; }
  void SetEncrypted(uint8_t v) { Bytes[172] = v; }
  const uint8_t* PasswordDigest() const { return &Bytes[173]; }
  void SetPasswordDigest(const uint8_t* v) { std::memcpy(&Bytes[173], v, 16); }
  uint32_t LocaleID() const { return GetLE32(&Bytes[189]); }
  void SetLocaleID(uint32_t v) { SetLE32(&Bytes[189], v); }
  uint16_t UserMajorVersion() const { return GetLE16(&Bytes[193]); }
  void SetUserMajorVersion(uint16_t v) { SetLE16(&Bytes[193], v); }
  uint16_t UserMinorVersion() const { return GetLE16(&Bytes[195]); }
  void SetUserMinorVersion(uint16_t v) { SetLE16(&Bytes[195], v); }
  uint8_t Changed() const { return Bytes[197]; }
  void SetChanged(uint8_t v) { Bytes[197] = v; }
};
static_assert(sizeof(TOstrakDataHeader) == kTableHeaderSize);

// TOstrakIndexHeader.
struct TOstrakIndexHeader : TOstrakHeaderBase {
  uint8_t SecondaryIndexCount() const { return Bytes[33]; }
  void SetSecondaryIndexCount(uint8_t v) { Bytes[33] = v; }
  uint32_t RootPage(uint32_t slot) const { return GetLE32(&Bytes[34 + 4 * slot]); }
  void SetRootPage(uint32_t slot, uint32_t v) { SetLE32(&Bytes[34 + 4 * slot], v); }
  uint32_t DataRootPage(uint32_t slot) const { return GetLE32(&Bytes[162 + 4 * slot]); }
  void SetDataRootPage(uint32_t slot, uint32_t v) { SetLE32(&Bytes[162 + 4 * slot], v); }
  uint8_t Changed() const { return Bytes[290]; }
  void SetChanged(uint8_t v) { Bytes[290] = v; }
};
static_assert(sizeof(TOstrakIndexHeader) == kTableHeaderSize);

// TOstrakBlobHeader.
struct TOstrakBlobHeader : TOstrakHeaderBase {
  uint8_t Changed() const { return Bytes[33]; }
  void SetChanged(uint8_t v) { Bytes[33] = v; }
};
static_assert(sizeof(TOstrakBlobHeader) == kTableHeaderSize);

// TOstrakBlockHeader: the first 18 bytes of a BLOB block.
struct TOstrakBlockHeader {
  std::array<uint8_t, kBlockHeaderSize> Bytes{};
  uint32_t PrevBlock() const { return GetLE32(&Bytes[0]); }
  void SetPrevBlock(uint32_t v) { SetLE32(&Bytes[0], v); }
  uint32_t NextBlock() const { return GetLE32(&Bytes[4]); }
  void SetNextBlock(uint32_t v) { SetLE32(&Bytes[4], v); }
  uint16_t UsedBytes() const { return GetLE16(&Bytes[8]); }
  void SetUsedBytes(uint16_t v) { SetLE16(&Bytes[8], v); }
  uint32_t BlobStamp() const { return GetLE32(&Bytes[10]); }
  void SetBlobStamp(uint32_t v) { SetLE32(&Bytes[10], v); }
  uint32_t BlobSize() const { return GetLE32(&Bytes[14]); }
  void SetBlobSize(uint32_t v) { SetLE32(&Bytes[14], v); }
};
static_assert(sizeof(TOstrakBlockHeader) == kBlockHeaderSize);

// Whether a name starts as an identifier must: a letter, "_" or a byte 128..254.
bool IsValidNameStart(std::string_view name);
// Blanks (and control characters) removed at both ends.
std::string TrimName(std::string_view name);
// Equal without regard to case by the locale-aware comparison of 8-bit texts.
bool SameNameIgnoreCase(std::string_view a, std::string_view b);

}  // namespace ostrak
