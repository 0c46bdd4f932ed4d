// MD5 as RFC 1321 defines it; words are read and written little-endian byte
// by byte, so the result does not depend on the host's byte order.
#include "dbengine/util/Md5.h"

#include <cstring>

namespace ostrak {
namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Shift amounts per round, four per round repeated over its sixteen steps.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void WriteLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

}  // namespace

void MD5Init(TOstrakMD5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
}

void MD5Transform(TOstrakMD5Context& context, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = ReadLE32(block + 4 * i);
  uint32_t a = context.State[0], b = context.State[1], c = context.State[2], d = context.State[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int k;
    switch (round) {
      case 0: f = (b & c) | (~b & d); k = i; break;
      case 1: f = (b & d) | (c & ~d); k = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; k = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); k = (7 * i) % 16; break;
    }
    const uint32_t sum = a + f + kT[i] + x[k];
    a = d;
    d = c;
    c = b;
    b = b + Rotl(sum, kShift[round][i % 4]);
  }
  context.State[0] += a;
  context.State[1] += b;
  context.State[2] += c;
  context.State[3] += d;
  std::memset(x, 0, sizeof x);
}

void MD5Update(TOstrakMD5Context& context, const void* buffer, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t bits = uint64_t(context.Count[1]) << 32 | context.Count[0];
  const size_t pending = size_t(bits >> 3) & 63;
  bits += uint64_t(length) << 3;  // the count is kept modulo 2^64, as RFC 1321 says
  context.Count[0] = uint32_t(bits);
  context.Count[1] = uint32_t(bits >> 32);

  size_t done = 0;
  if (pending != 0) {
    const size_t room = 64 - pending;
    if (length < room) {
      if (length) std::memcpy(context.Buffer + pending, in, length);
      return;
    }
    std::memcpy(context.Buffer + pending, in, room);
    MD5Transform(context, context.Buffer);
    done = room;
  }
  for (; length - done >= 64; done += 64) MD5Transform(context, in + done);
  if (length > done) std::memcpy(context.Buffer, in + done, length - done);
}

void MD5Final(TOstrakMD5Digest& digest, TOstrakMD5Context& context) {
  uint8_t lengthBytes[8];
  WriteLE32(lengthBytes, context.Count[0]);
  WriteLE32(lengthBytes + 4, context.Count[1]);
  const size_t pending = size_t(context.Count[0] >> 3) & 63;
  static constexpr uint8_t kPadding[64] = {0x80};
  MD5Update(context, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  MD5Update(context, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) WriteLE32(digest.data() + 4 * i, context.State[i]);
  std::memset(&context, 0, sizeof context);
}

void MD5DigestOfBuffer(const void* buffer, size_t length, TOstrakMD5Digest& digest) {
  TOstrakMD5Context context;
  MD5Init(context);
  MD5Update(context, buffer, length);
  MD5Final(digest, context);
}

void MD5DigestOfStr(const std::string& text, TOstrakMD5Digest& digest) {
  MD5DigestOfBuffer(text.data(), text.size(), digest);
}

bool SameMD5Digest(const TOstrakMD5Digest& a, const TOstrakMD5Digest& b) { return a == b; }

}  // namespace ostrak
