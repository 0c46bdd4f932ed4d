// Index definitions to and from the engine's 768-byte index descriptions.
//
// Rules kept:
// - A key has at most 128 fields: the 129th would write over byte 515; more
//   are refused before anything is written.
// - "RecordID" is field 65535 and "RecordHash" 65534; other names go through
//   the caller's lookup, which raises for an unknown name.
// - Field lists are names joined by ";".
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/storage/TableLayouts.h"

namespace ostraktb {

struct TOstrakIndexValues {
  std::string Name;
  std::string Fields;
  std::string DescFields;
  bool Primary = false;
  bool Unique = false;
  bool Descending = false;
  bool CaseInsensitive = false;
  uint8_t Compression = 0;
  bool NoKeyStatistics = false;
};

inline constexpr uint32_t MaxIndexKeyFields = 128;
inline constexpr uint16_t RecordIDFieldNumber = 65535;
inline constexpr uint16_t RecordHashFieldNumber = 65534;

// The names of a ";" list, blanks around each trimmed, empty ones dropped.
std::vector<std::string> SplitFieldList(const std::string& list);

// Index `number` of a table; `fieldName` gives the name of a field number
// and "" for one beyond the definitions (skipped).
TOstrakIndexValues UnpackIndexDefinition(const ostrak::TOstrakIndexDesc& desc, uint32_t number,
                                         const std::function<std::string(uint16_t)>& fieldName);
// `fieldNumber` gives the number of a field name or raises.
ostrak::TOstrakIndexDesc PackIndexDefinition(const TOstrakIndexValues& values,
                                             const std::function<uint16_t(const std::string&)>& fieldNumber);

}  // namespace ostraktb
