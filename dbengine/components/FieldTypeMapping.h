// The one translation between the dataset layer's field types and the
// engine's type and subtype codes, for field definitions, query parameters
// and custom functions alike.
//
// Rules kept:
// - Engine types 24 and above give ftUnknown; a BLOB subtype outside 22..36
//   keeps ftBlob.
// - A field type the engine has no code for maps to type 0 (none), which
//   the callers refuse with their own message.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/components/datalayer/DbTypes.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostraktb {

using datalayer::TFieldType;

struct TOstrakEngineType {
  uint8_t Type = 0;
  uint8_t SubType = 0;
};

// Engine type and subtype to the layer's field type.
TFieldType EngineToFieldType(uint8_t type, uint8_t subType);
// The layer's field type to the engine's type and subtype.
TOstrakEngineType FieldTypeToEngine(TFieldType type);
// True for the BLOB field types ftBlob .. ftTypedBinary and the two
// large-object types.
bool IsBlobFieldType(TFieldType type);
// The size a field definition takes when its type is set.
int32_t DefaultFieldSize(TFieldType type);
// Raises "Invalid field size" when the size does not fit the type.
void ValidateFieldSize(TFieldType type, uint32_t size);

// The values of one field definition as the components see them.
struct TOstrakFieldValues {
  uint32_t Number = 0;
  std::string Name;
  TFieldType DataType = datalayer::ftUnknown;
  int32_t Size = 0;
  bool Required = false;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  uint8_t CharCase = 0;  // 0 no change, 1 lower, 2 upper
  uint8_t Compression = 0;
};

// An engine field definition unpacked.
TOstrakFieldValues UnpackFieldDefinition(const ostrak::TOstrakFieldDesc& desc);
// A zeroed engine field definition of the values: texts cut at their room
// (name 60, the others 100).
ostrak::TOstrakFieldDesc PackFieldDefinition(const TOstrakFieldValues& values);

}  // namespace ostraktb
