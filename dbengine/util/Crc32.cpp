// See Crc32.h. The folding follows the published method for the reflected
// CRC-32 polynomial (0xEDB88320): four 128-bit lanes fold 64 bytes a step,
// then one lane, then a Barrett reduction to 32 bits; zlib does the last
// count % 16 bytes, short inputs and processors without the instructions.
#include "dbengine/util/Crc32.h"

#include <zlib.h>

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ostrak {

namespace {

uint32_t ZlibCrc(uint32_t crc, const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const uInt n = static_cast<uInt>(std::min<size_t>(count, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, bytes, n));
    bytes += n;
    count -= n;
  }
  return crc;
}

#if defined(__x86_64__)

bool HasCarrylessMultiply() {
  static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return has;
}

__m128i Load(const uint8_t* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); }

// One lane folded over 128 bits onto the next 16 bytes.
__attribute__((target("pclmul"))) __m128i FoldLane(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00)), next);
}

// The CRC register (not inverted) after `count` bytes, count a multiple of
// 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t Fold(uint32_t crc, const uint8_t* p, size_t count) {
  alignas(16) static const uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const uint64_t kFold64[2] = {0x0163cd6124, 0};
  alignas(16) static const uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  count -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold4));
  for (; count >= 64; p += 64, count -= 64) {
    x1 = FoldLane(x1, k, Load(p));
    x2 = FoldLane(x2, k, Load(p + 16));
    x3 = FoldLane(x3, k, Load(p + 32));
    x4 = FoldLane(x4, k, Load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kFold1));
  x1 = FoldLane(x1, k, x2);
  x1 = FoldLane(x1, k, x3);
  x1 = FoldLane(x1, k, x4);
  for (; count >= 16; p += 16, count -= 16) x1 = FoldLane(x1, k, Load(p));
  // 128 bits to 64, then to 32 by Barrett reduction.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k, 0x10));
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kFold64));
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), _mm_srli_si128(x1, 4));
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(kBarrett));
  __m128i x2r = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2r = _mm_clmulepi64_si128(_mm_and_si128(x2r, low32), k, 0x00);
  return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x1, x2r), 1));
}

#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const uint8_t* bytes, size_t count) {
#if defined(__x86_64__)
  if (count >= 64 && HasCarrylessMultiply()) {
    const size_t folded = count & ~size_t{15};
    crc = ~Fold(~crc, bytes, folded);
    bytes += folded;
    count -= folded;
  }
#endif
  return ZlibCrc(crc, bytes, count);
}

}  // namespace ostrak
