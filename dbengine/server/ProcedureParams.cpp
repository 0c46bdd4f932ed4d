// Parameter values on the wire (see ProcedureParams.h).
#include "dbengine/server/ProcedureParams.h"

#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/ServiceHandlers.h"

namespace ostrak {

namespace {

// Moves a parameter list between a connection and one packed record. Reading takes two passes: the
// definitions come first and fix each slot's offset, so the record can be sized once and then
// filled in place as the values arrive. BLOB bytes stay outside the record in BlobBytes, and their
// slot holds a length and a handle registered with Transfer. Writing walks a caller's record and
// turns such handles back into bytes through the resolver.
constexpr uint8_t BlobDataType = 3;
constexpr uint16_t BlobSlotSize = 8;  // u32 length, u32 transfer handle
constexpr size_t MinBlobSlotValue = 5, MaxBlobSlotValue = 13;

[[noreturn]] void Malformed() { GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS); }

}  // namespace

void ReadProcedureParams(IOstrakServerConnection& c, TOstrakProcedureParams& params) {
  params = TOstrakProcedureParams{};
  const uint16_t count = ReadU16(c);
  if (count > MaxProcedureParams) Malformed();
  params.Definitions.resize(count);
  size_t offset = 0;
  for (auto& definition : params.Definitions) {
    const std::string image = ReadExact(c, kFieldDescSize);
    DecodeRemoteFieldDesc(reinterpret_cast<const uint8_t*>(image.data()), definition);
    if (definition.DataType() == BlobDataType) definition.SetSize(BlobSlotSize);
    // The extra 1 is the presence byte. A 4-byte value followed by a BLOB gets offsets 0 and 5 and
    // a record of 5 + 9 = 14 bytes; checking before the slot is added keeps the record within
    // kMaxRecordSize.
    if (offset + 1 + definition.Size() > kMaxRecordSize) Malformed();
    definition.SetOffset(static_cast<uint16_t>(offset));
    offset += 1 + definition.Size();
  }
  params.Record.assign(offset, 0);
  // Register is given pointers into these strings. Reserving for the full count keeps emplace_back
  // from reallocating, which would move the strings and with them the bytes a short string holds
  // inside itself.
  params.BlobBytes.reserve(count);
  for (const auto& definition : params.Definitions) {
    uint8_t* slot = params.Record.data() + definition.Offset();
    if (definition.DataType() != BlobDataType) {
      const std::string value = ReadExact(c, 1u + definition.Size());
      std::memcpy(slot, value.data(), value.size());
      continue;
    }
    params.BlobBytes.emplace_back();
    slot[0] = ReadBlobSlot(c, params.BlobBytes.back());
    const std::string& bytes = params.BlobBytes.back();
    const auto length = static_cast<uint32_t>(bytes.size());
    const uint32_t handle = params.Transfer.Register(bytes.data(), length);
    std::memcpy(slot + 1, &length, 4);
    std::memcpy(slot + 5, &handle, 4);
  }
}

uint8_t ReadBlobSlot(IOstrakServerConnection& c, std::string& bytes) {
  const std::string slot = c.ReadValue(MaxBlobSlotValue);
  if (slot.size() < MinBlobSlotValue) Malformed();
  uint32_t length = 0;
  std::memcpy(&length, slot.data() + 1, 4);
  bytes = ReadExact(c, length);
  return static_cast<uint8_t>(slot[0]);
}

void WriteProcedureParams(IOstrakServerConnection& c, uint16_t count, const TOstrakFieldDesc* definitions,
                          const uint8_t* record, size_t recordSize, const TOstrakBlobResolver& blob) {
  WriteU16(c, count);
  uint8_t image[kFieldDescSize];
  for (uint16_t i = 0; i < count; ++i) {
    EncodeRemoteFieldDesc(definitions[i], image);
    c.WriteValue(image, sizeof image);
  }
  for (uint16_t i = 0; i < count; ++i) {
    const TOstrakFieldDesc& definition = definitions[i];
    const size_t size = 1u + definition.Size();
    if (definition.Offset() + size > recordSize) Malformed();
    const uint8_t* slot = record + definition.Offset();
    c.WriteValue(slot, size);
    if (definition.DataType() != BlobDataType) continue;
    // The size includes the presence byte, so a BLOB slot needs 1 + 4 + 4 bytes; with fewer, the
    // two copies below would read past the slot.
    if (size < 9) Malformed();
    uint32_t length = 0, handle = 0;
    std::memcpy(&length, slot + 1, 4);
    std::memcpy(&handle, slot + 5, 4);
    const std::string_view bytes = blob ? blob(handle) : std::string_view();
    c.WriteValue(bytes.data(), bytes.size() < length ? bytes.size() : length);
  }
}

}  // namespace ostrak
