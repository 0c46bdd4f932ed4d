// The TEA block cipher (32 rounds, delta 0x9E3779B9), enciphering one 64-bit
// block held as two 32-bit halves. Only encipherment is needed: the P3
// authentication answer is the enciphered challenge. Arithmetic is on
// uint32_t, so every sum wraps as the cipher intends.
#pragma once

#include <array>
#include <cstdint>

namespace decoders {

using TeaKey = std::array<uint32_t, 4>;

// Enciphers the block (y, z) in place under `key`.
void TeaEncipher(uint32_t& y, uint32_t& z, const TeaKey& key);

}  // namespace decoders
