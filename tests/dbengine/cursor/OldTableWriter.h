// A writer of table files of the older versions 0 to 5, for the tests only
// (never linked into the engine). It is written from the older formats'
// tables alone and shares no layout constant with the engine's reader: the
// 127-byte data header, field definitions of 265 (family A) or 768 bytes,
// records with 5- or 9-byte BLOB references and scaled decimals, the 2560-
// or 4096-byte index header with 76- or 120-byte definitions, family-D
// full-text pages, and the BLOB file with byte offsets (A to C) or block
// numbers (D). Scrambling with injected seeds is applied when asked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrak::testing {

struct OldField {
  std::string Name;
  uint8_t Type = 6;
  uint8_t SubType = 0;
  uint8_t Length = 0;    // declared length (strings)
  uint8_t Decimals = 0;  // also the DECIMAL scale in family A
  uint8_t StoredScale = 0;  // the DECIMAL scale of families B to D
  uint8_t Required = 0;
  uint8_t CharCase = 0;
  std::string Min = {}, Max = {}, Default = {};
  uint16_t Number = 0;  // 0: the position
};

struct OldIndex {
  std::string Name;
  std::vector<uint16_t> Fields;
  uint8_t Unique = 1;
  uint8_t Descending = 0;
  uint8_t CaseInsensitive = 0;
  uint16_t KeySize = 0;
};

// One value: null, raw stored bytes, or (BLOB fields) the BLOB's content.
struct OldValue {
  bool Null = true;
  std::vector<uint8_t> Bytes;
  static OldValue Of(const std::vector<uint8_t>& b) { return {false, b}; }
  static OldValue Int(int32_t v);
  static OldValue Text(const std::string& s, size_t size);
  static OldValue Scaled(int64_t v);  // a scaled decimal of families A to C
};

struct OldTable {
  uint8_t Version = 0;
  std::vector<OldField> Fields;
  std::vector<std::vector<OldValue>> Records;
  std::vector<uint32_t> DeletedRecords;  // 1-based
  std::vector<OldIndex> Indexes;  // slot 0 the primary
  uint32_t BlockSize = 64;
  uint32_t Counter = 0;  // last RecordID and auto-increment value
  uint32_t BlobStamp = 0;
  uint16_t LanguageId = 0, SortId = 0;
  std::string Description = "old table";
  bool Encrypted = false;
  std::string Password;
  uint8_t ReplacePrimary = 0;
  // Family D: the full-text fields and the parameter chain's pages in
  // chain order, placed at these page numbers (default 1, 2, ...).
  std::vector<uint16_t> TextFields;
  std::vector<std::vector<uint8_t>> TextPages;
  std::vector<uint32_t> TextPageNumbers;
  bool CyclicChain = false;
  std::optional<std::pair<uint8_t, uint8_t>> TextSeeds, DataSeeds;
};

struct OldFiles {
  std::vector<uint8_t> Data, Index, Blob;
};

OldFiles WriteOldTable(const OldTable& table);
// The old value size of a field (null flag included).
uint32_t OldFieldSize(const OldTable& table, const OldField& field);

}  // namespace ostrak::testing
