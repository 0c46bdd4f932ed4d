// The layouts of tables of versions 0 to 5 (see OldTableFormat.h).
#include "dbengine/cursor/maintenance/OldTableFormat.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

// Decodes the data header, field definitions and index header of an older table from byte images
// into plain members, then checks them. ReadHeader has to run first: Version picks the family,
// which decides the strides and offsets used later, and FieldCount sets how many definitions
// ReadFields takes. The definition and index images come in already unscrambled, while the
// header's two texts are unscrambled afterwards from their raw copies. Validate judges what the
// readers stored, so it belongs after them.
constexpr uint32_t kMinRecordSize = 9;
constexpr uint32_t kBlockHeader = 18;

// A counted text of `capacity` characters (length byte first), cut there.
std::string Counted(const uint8_t* p, uint8_t capacity) { return GetCountedText(p, capacity); }

}  // namespace

// A version above 5 gives 0, which Validate refuses; until then the size helpers treat such a
// table like families B to D.
char TOstrakOldTable::FamilyOf(uint8_t version) {
  switch (version) {
    case 0:
    case 1:
    case 2:
      return 'A';
    case 3:
      return 'B';
    case 4:
      return 'C';
    case 5:
      return 'D';
    default:
      return 0;
  }
}

void TOstrakOldTable::ReadHeader(const uint8_t* h) {
  ChangeCount = GetLE32(h);
  BlockSize = GetLE32(h + 4);
  Version = h[8];
  FreeHead = GetLE32(h + 9);
  NextRecord = GetLE32(h + 13);
  LastCounter = GetLE32(h + 17);
  RecordSize = GetLE16(h + 21);
  FieldCount = GetLE16(h + 23);
  BlobFieldCount = GetLE16(h + 25);
  std::memcpy(LastUpdate.data(), h + 27, 8);
  // The raw bytes are kept beside the decoded text because UnscrambleTexts works on them, length
  // byte included.
  std::memcpy(RawDescription.data(), h + 35, RawDescription.size());
  Encrypted = h[86] != 0;
  std::memcpy(RawPassword.data(), h + 87, RawPassword.size());
  LanguageId = GetLE16(h + 103);
  SortId = GetLE16(h + 105);
  UserMajor = GetLE16(h + 107);
  UserMinor = GetLE16(h + 109);
  BlobStamp = Version >= 4 ? GetLE32(h + 112) : 0;
  Description = Counted(RawDescription.data(), 50);
  Password = Counted(RawPassword.data(), 15);
}

// The length byte itself is stored plain and only the characters are scrambled. A stored length of
// 200 is cut to 50, which keeps the pass inside the 51-byte array. The raw copies change in place,
// so call this once per ReadHeader.
void TOstrakOldTable::UnscrambleTexts(const TOstrakScrambleSeeds& seeds) {
  const uint8_t descriptionLength = std::min<uint8_t>(RawDescription[0], 50);
  const uint8_t passwordLength = std::min<uint8_t>(RawPassword[0], 15);
  ScrambleBuffer(RawDescription.data() + 1, descriptionLength, seeds.TextLow, seeds.TextHigh);
  ScrambleBuffer(RawPassword.data() + 1, passwordLength, seeds.TextLow, seeds.TextHigh);
  Description = Counted(RawDescription.data(), 50);
  Password = Counted(RawPassword.data(), 15);
}

// The image must hold FieldCount times FieldDefSize bytes, as no size is passed to check against.
void TOstrakOldTable::ReadFields(const uint8_t* image) {
  Fields.clear();
  const size_t size = FieldDefSize();
  const bool a = Family() == 'A';
  for (uint32_t i = 0; i < FieldCount; ++i) {
    const uint8_t* d = image + i * size;
    TField f;
    f.Number = GetLE16(d);
    f.Name = Counted(d + 2, 30);
    f.Description = Counted(d + 33, 50);
    f.Type = d[84];
    f.SubType = d[85];
    f.Length = d[86];
    f.Decimals = d[87];
    if (a) {
      // Family A has no byte of its own for the stored scale, so Decimals serves for both; in the
      // other families the members after it sit two bytes later.
      f.StoredScale = f.Decimals;
      f.Offset = GetLE16(d + 88);
      f.Required = d[90];
      f.MinValue = Counted(d + 92, 50);
      f.MaxValue = Counted(d + 143, 50);
      f.DefaultValue = Counted(d + 194, 70);
    } else {
      f.StoredScale = d[89];
      f.Offset = GetLE16(d + 90);
      f.Required = d[92];
      f.CharCase = Family() == 'B' ? 0 : d[93];
      f.MinValue = Counted(d + 94, 50);
      f.MaxValue = Counted(d + 145, 50);
      f.DefaultValue = Counted(d + 196, 100);
    }
    Fields.push_back(f);
  }
}

void TOstrakOldTable::ReadIndexHeader(const uint8_t* image, size_t size) {
  Indexes.clear();
  SecondaryCount = image[13];
  const size_t defSize = IndexDefSize();
  const bool a = Family() == 'A';
  // Slot 0 comes on top of the secondary indexes, hence the inclusive bound: a count of 2 reads
  // slots 0 to 2. Only the loop is capped; SecondaryCount keeps its stored value so that Validate
  // can refuse it.
  for (uint32_t slot = 0; slot <= std::min<uint32_t>(SecondaryCount, kMaxSecondary); ++slot) {
    const size_t at = 14 + slot * defSize;
    if (at + defSize > size) break;
    const uint8_t* d = image + at;
    TIndex x;
    x.Name = Counted(d, 30);
    if (a) {
      x.KeySize = d[31];
      x.Descending = d[32];
      x.CaseInsensitive = d[33];
      x.Unique = d[34];
      x.FieldCount = d[35];
      for (uint32_t k = 0; k < 16; ++k) x.FieldNumbers[k] = GetLE16(d + 36 + 2 * k);
    } else {
      x.KeySize = GetLE16(d + 31);
      x.Descending = d[33];
      x.CaseInsensitive = d[34];
      x.Unique = d[35];
      x.Compression = d[36];
      x.FieldCount = d[37];
      for (uint32_t k = 0; k < 16; ++k) x.FieldNumbers[k] = GetLE16(d + 54 + 2 * k);
    }
    Indexes.push_back(x);
  }
  // The last of these reads takes bytes 3950 to 3953, so 3954 is the smallest image that holds
  // them all.
  if (Family() == 'D' && size >= 3954) {
    TextFieldCount = image[3891];
    for (uint32_t k = 0; k < 16; ++k) TextFields[k] = GetLE16(image + 3908 + 2 * k);
    TextChain = GetLE32(image + 3950);
  }
  if (!a && size > 3978) ReplacePrimary = image[3978];
}

uint16_t TOstrakOldTable::Validate() const {
  if (FamilyOf(Version) == 0) return OSTRAK_HEADERCORRUPT;
  if (FieldCount < 1 || FieldCount > kMaxFields) return OSTRAK_HEADERCORRUPT;
  if (RecordSize < kMinRecordSize) return OSTRAK_HEADERCORRUPT;
  if (BlobFieldCount > 0 && (BlockSize < 64 || BlockSize > 65536)) return OSTRAK_HEADERCORRUPT;
  if (BlobFieldCount > FieldCount) return OSTRAK_HEADERCORRUPT;
  uint32_t blobs = 0;
  for (const TField& f : Fields) {
    // The field types the engine knows.
    if (f.Type < 1 || (f.Type > 12 && f.Type != 15 && f.Type != 18)) return OSTRAK_HEADERCORRUPT;
    uint32_t size = 0;
    if (f.Type == 3)
      size = Family() == 'A' || Family() == 'B' ? 5 : 9;
    else if (f.Type == 8 && Family() != 'D')
      size = 9;
    else
      size = 1;  // the null flag at least; the value's size is the new layout's
    if (f.Type == 3) ++blobs;
    // A type 3 field of family A at offset 20 takes 5 bytes and so needs a record of at least 25.
    if (f.Offset < 9 || uint32_t{f.Offset} + size > RecordSize) return OSTRAK_HEADERCORRUPT;
  }
  // The match also ensures that a table with type 3 fields had its block size checked above, since
  // that check is skipped when the header's count is 0.
  if (blobs != BlobFieldCount) return OSTRAK_HEADERCORRUPT;
  if (SecondaryCount > kMaxSecondary) return OSTRAK_HEADERCORRUPT;
  for (const TIndex& x : Indexes)
    if (x.FieldCount > kMaxKeyFields) return OSTRAK_HEADERCORRUPT;
  if (TextFieldCount > kMaxKeyFields) return OSTRAK_HEADERCORRUPT;
  return 0;
}

uint32_t TOstrakOldTable::FieldDefsScrambleLength() const {
  const uint32_t length = static_cast<uint32_t>(FieldCount * FieldDefSize());
  // Families A and B scramble only the length modulo 65536: 300 fields of 265 bytes are 79500
  // bytes, of which the first 13964 count.
  return Family() == 'A' || Family() == 'B' ? length % 65536 : length;
}

void TOstrakOldTable::Unscramble(uint8_t* bytes, uint32_t length, uint8_t low, uint8_t high) {
  ScrambleBuffer(bytes, length, low, high);
}

void TOstrakOldTable::UnscrambleBlock(uint8_t* block, uint32_t blockSize, const TOstrakScrambleSeeds& seeds) const {
  ScrambleBuffer(block, kBlockHeader, seeds.DataLow, seeds.DataHigh);
  if (blockSize > kBlockHeader) ScrambleBuffer(block + kBlockHeader, blockSize - kBlockHeader, seeds.DataLow, seeds.DataHigh);
}

uint32_t TOstrakOldTable::BlockNumberOf(uint32_t offset) const {
  // Blocks start at byte 512 and count from 1: with a BlockSize of 4096, offset 512 is block 1 and
  // 4608 is block 2. Offsets that are negative as signed values or lie before the first block give
  // 0, as does a zero BlockSize, which could not be divided by.
  if (static_cast<int32_t>(offset) <= 0 || offset < 512 || BlockSize == 0) return 0;
  return (offset - 512) / BlockSize + 1;
}

}  // namespace ostrak
