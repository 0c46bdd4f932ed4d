// Tea: see Tea.h for what it keeps and its invariants.
#include "decoders/Tea.h"

namespace decoders {

void TeaEncipher(uint32_t& y, uint32_t& z, const TeaKey& key) {
  constexpr uint32_t kDelta = 0x9E3779B9u;
  uint32_t sum = 0;
  for (int round = 0; round < 32; ++round) {
    sum += kDelta;
    y += ((z << 4) + key[0]) ^ (z + sum) ^ ((z >> 5) + key[1]);
    z += ((y << 4) + key[2]) ^ (y + sum) ^ ((y >> 5) + key[3]);
  }
}

}  // namespace decoders
