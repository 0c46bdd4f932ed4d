// TOstrakOldTable: what the upgrade reads of a table of versions 0 to 5:
// the 127-byte data header, the field definitions (265 bytes in family A,
// 768 in B to D), the index header (2560 or 4096 bytes) and its index
// definitions (76 or 120 bytes), and the scrambling of encrypted tables.
//
// Rules kept here:
// - Nothing read is trusted: Validate refuses field counts outside 1..1024,
//   fields outside a record of at least 9 bytes, BLOB block sizes outside
//   64..65536 (when there are BLOB fields), more than 30 secondary indexes
//   or 16 key fields; counted texts are cut at their capacity.
// - Families: A versions 0-2, B 3, C 4, D 5.
// - Scrambling uses two seed pairs of the older engines. None is shipped:
//   without seeds an encrypted table cannot be read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrak {

struct TOstrakScrambleSeeds {
  uint8_t TextLow = 0, TextHigh = 0;  // password and description texts
  uint8_t DataLow = 0, DataHigh = 0;  // definitions, records, headers, blocks
};

class TOstrakOldTable {
 public:
  static constexpr size_t kHeaderSize = 127;
  static constexpr uint32_t kMaxFields = 1024;
  static constexpr uint32_t kMaxSecondary = 30;
  static constexpr uint32_t kMaxKeyFields = 16;

  struct TField {
    uint16_t Number = 0;
    std::string Name, Description;
    uint8_t Type = 0, SubType = 0, Length = 0, Decimals = 0, StoredScale = 0;
    uint16_t Offset = 0;
    uint8_t Required = 0, CharCase = 0;
    std::string MinValue, MaxValue, DefaultValue;
  };
  struct TIndex {
    std::string Name;
    uint16_t KeySize = 0;
    uint8_t Descending = 0, CaseInsensitive = 0, Unique = 0, Compression = 0, FieldCount = 0;
    std::array<uint16_t, 16> FieldNumbers{};
  };

  // The family letter of a version (0 for one that is not old).
  static char FamilyOf(uint8_t version);
  char Family() const { return FamilyOf(Version); }
  size_t FieldDefSize() const { return Family() == 'A' ? 265 : 768; }
  size_t IndexHeaderSize() const { return Family() == 'A' ? 2560 : 4096; }
  size_t IndexDefSize() const { return Family() == 'A' ? 76 : 120; }
  bool ByteOffsets() const { return Family() != 'D'; }

  // The header as stored (texts scrambled when encrypted).
  void ReadHeader(const uint8_t* image);
  // Unscrambles the password and description texts with the text seeds.
  void UnscrambleTexts(const TOstrakScrambleSeeds& seeds);
  // The definitions that follow the header (already unscrambled).
  void ReadFields(const uint8_t* image);
  // The index header (already unscrambled).
  void ReadIndexHeader(const uint8_t* image, size_t size);
  // 0 when the layout is sound, else the engine error to raise.
  uint16_t Validate() const;

  // The extents scrambled in each part (Part of the older formats' table).
  uint32_t FieldDefsScrambleLength() const;
  static void Unscramble(uint8_t* bytes, uint32_t length, uint8_t low, uint8_t high);
  // A BLOB block: its 18-byte header and its data, each a run of its own.
  void UnscrambleBlock(uint8_t* block, uint32_t blockSize, const TOstrakScrambleSeeds& seeds) const;

  // A block's byte offset as a block number (0 stays 0).
  uint32_t BlockNumberOf(uint32_t offset) const;

  uint32_t ChangeCount = 0, BlockSize = 0, FreeHead = 0, NextRecord = 0, LastCounter = 0, BlobStamp = 0;
  uint8_t Version = 0;
  uint16_t RecordSize = 0, FieldCount = 0, BlobFieldCount = 0;
  std::array<uint8_t, 8> LastUpdate{};
  std::string Description, Password;
  bool Encrypted = false;
  uint16_t LanguageId = 0, SortId = 0, UserMajor = 0, UserMinor = 0;
  std::vector<TField> Fields;
  std::vector<TIndex> Indexes;  // slot 0 .. the secondary count
  uint8_t SecondaryCount = 0;
  uint8_t TextFieldCount = 0;
  std::array<uint16_t, 16> TextFields{};
  uint32_t TextChain = 0;
  uint8_t ReplacePrimary = 0;
  // Raw counted texts of the header (for unscrambling).
  std::array<uint8_t, 51> RawDescription{};
  std::array<uint8_t, 16> RawPassword{};
};

}  // namespace ostrak
