// Procedure and statement parameter values as they travel: a u16 count, each
// parameter's 768-byte field definition, then each parameter's slot (the
// presence byte and the value) as a value of exactly its size + 1 bytes; a
// BLOB slot carries the presence byte and the u32 length in its first five
// bytes and is followed by a value with exactly that many bytes.
//
// The reader trusts no definition: it recomputes every offset, gives BLOBs
// 9-byte slots (presence, length, transfer handle), holds at most
// MaxProcedureParams parameters and its own copies of every byte. Anything
// else raises 15002.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/server/ServerConnection.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

struct TOstrakProcedureParams {
  std::vector<TOstrakFieldDesc> Definitions;
  std::vector<uint8_t> Record;
  std::vector<std::string> BlobBytes;  // what Transfer's handles point into
  TOstrakFieldTransfer Transfer;
};

void ReadProcedureParams(IOstrakServerConnection& c, TOstrakProcedureParams& params);

// A BLOB value as both kinds of value lists carry it: a 5 to 13 byte slot
// (presence byte, u32 length) and a value of exactly that many bytes, kept
// in `bytes`. Returns the presence byte.
uint8_t ReadBlobSlot(IOstrakServerConnection& c, std::string& bytes);

// The BLOB bytes behind a slot's handle (empty when unknown).
using TOstrakBlobResolver = std::function<std::string_view(uint32_t handle)>;
// Raises 15002 when a slot lies outside `recordSize`.
void WriteProcedureParams(IOstrakServerConnection& c, uint16_t count, const TOstrakFieldDesc* definitions,
                          const uint8_t* record, size_t recordSize, const TOstrakBlobResolver& blob);

}  // namespace ostrak
