// CRC-32 with the values of zlib's crc32, folded with the carry-less multiply
// of x86-64 processors that have it (about a sixth of zlib's instructions per
// byte): a table journal checksums every original byte a flush keeps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrak {

// zlib's crc32(crc, bytes, count), for any count.
uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t count);

}  // namespace ostrak
