// A table definition in the form the cursor's checks and its create take:
// field definitions numbered by position and the 32 index slots (0 primary,
// 1..30 secondary, 31 full text), with a few table-level values. Tests build
// one, change what a case needs, and hand it over.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "dbengine/core/FieldHelpers.h"
#include "dbengine/cursor/Cursor.h"

namespace ostrak::testing {

struct TableDefinition {
  std::vector<TOstrakFieldDesc> Fields;
  std::vector<TOstrakIndexDesc> Indexes = std::vector<TOstrakIndexDesc>(kIndexSlotCount);
  uint8_t SecondaryCount = 0;
  uint32_t IndexPageSize = 1024;
  uint32_t BlobBlockSize = 512;
  uint32_t LocaleID = 0;
  bool Encrypted = false;
  std::string Password;

  // A field numbered after its position.
  TOstrakFieldDesc& Field(const std::string& name, uint8_t type, uint16_t size = 0, uint8_t subType = 0) {
    TOstrakFieldDesc d;
    d.SetNumber(static_cast<uint16_t>(Fields.size() + 1));
    d.SetName(name);
    d.SetDataType(type);
    d.SetSize(size);
    d.SetSubType(subType);
    Fields.push_back(d);
    return Fields.back();
  }
  // The next secondary index over `fields` (key size left to the checks).
  TOstrakIndexDesc& Secondary(const std::string& name, std::initializer_list<uint16_t> fields, bool unique = true) {
    TOstrakIndexDesc& d = Indexes.at(++SecondaryCount);
    d.SetName(name);
    d.SetUnique(unique ? 1 : 0);
    SetKeyFields(d, fields);
    return d;
  }
  static void SetKeyFields(TOstrakIndexDesc& d, std::initializer_list<uint16_t> fields) {
    uint32_t k = 0;
    for (uint16_t n : fields) d.SetFieldNumber(k++, n);
  }
};

}  // namespace ostrak::testing
