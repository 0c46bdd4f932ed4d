// MD5 as RFC 1321 defines it; words are read and written little-endian byte
// by byte, so the result does not depend on the host's byte order.
#include "dbengine/util/Md5.h"

#include <string.h>

#include <bit>
#include <cstring>

namespace ostrak {
namespace {

// Turns bytes into 16-byte MD5 digests by three routes that all end in MD5Transform, which folds
// one 64-byte block into four state words. The streaming route must run MD5Init, then MD5Update as
// often as needed, then MD5Final; the context carries the state, the bit count and an unfinished
// block between calls. MD5DigestOfBuffer takes a whole message and builds just the closing blocks
// itself, while MD5DigestOfPaddedBlocks pads in the caller's memory. Each route starts from the
// same four state words and must produce the same padding, or equal messages would get different
// digests.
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

// Valid for n from 1 to 31: with n of 0 the right shift would be by 32 bits, which is undefined
// for a 32-bit word. The steps use shifts from 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Bytes 78 56 34 12 give 0x12345678. Reading single bytes also puts no alignment demand on p.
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

// Zeroing the whole record sets Count to 0, from which MD5Update concludes that Buffer holds no
// pending bytes. The four words are the starting state that the standard prescribes.
void MD5Init(TOstrakMD5Context& context) {
  std::memset(&context, 0, sizeof context);
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
}

// The 64 steps written out: every result row and record change hashes its
// record, and a loop choosing the round function and word per step costs
// several times the arithmetic itself.
#define OSTRAK_MD5_STEP(f, a, b, c, d, word, t, s) \
  a += f(b, c, d) + (word) + (t);                 \
  a = Rotl(a, s) + b

// Reads exactly 64 bytes and changes only State, so callers that never set Count or Buffer can use
// it too. Padding and length are the caller's business.
void MD5Transform(TOstrakMD5Context& context, const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = ReadLE32(block + 4 * i);
  uint32_t a = context.State[0], b = context.State[1], c = context.State[2], d = context.State[3];
  // F picks bits of v where u is set and bits of w elsewhere; G does the same with w as the
  // selector between u and v.
  const auto F = [](uint32_t u, uint32_t v, uint32_t w) { return (u & v) | (~u & w); };
  const auto G = [](uint32_t u, uint32_t v, uint32_t w) { return (u & w) | (v & ~w); };
  const auto H = [](uint32_t u, uint32_t v, uint32_t w) { return u ^ v ^ w; };
  const auto I = [](uint32_t u, uint32_t v, uint32_t w) { return v ^ (u | ~w); };
  // A step changes only the first variable it names, so the names shift one place per line: a, d,
  // c, b. After four steps each variable has been updated once and the pattern starts again. This
  // round takes the words in order.
  OSTRAK_MD5_STEP(F, a, b, c, d, x[0], kT[0], 7);
  OSTRAK_MD5_STEP(F, d, a, b, c, x[1], kT[1], 12);
  OSTRAK_MD5_STEP(F, c, d, a, b, x[2], kT[2], 17);
  OSTRAK_MD5_STEP(F, b, c, d, a, x[3], kT[3], 22);
  OSTRAK_MD5_STEP(F, a, b, c, d, x[4], kT[4], 7);
  OSTRAK_MD5_STEP(F, d, a, b, c, x[5], kT[5], 12);
  OSTRAK_MD5_STEP(F, c, d, a, b, x[6], kT[6], 17);
  OSTRAK_MD5_STEP(F, b, c, d, a, x[7], kT[7], 22);
  OSTRAK_MD5_STEP(F, a, b, c, d, x[8], kT[8], 7);
  OSTRAK_MD5_STEP(F, d, a, b, c, x[9], kT[9], 12);
  OSTRAK_MD5_STEP(F, c, d, a, b, x[10], kT[10], 17);
  OSTRAK_MD5_STEP(F, b, c, d, a, x[11], kT[11], 22);
  OSTRAK_MD5_STEP(F, a, b, c, d, x[12], kT[12], 7);
  OSTRAK_MD5_STEP(F, d, a, b, c, x[13], kT[13], 12);
  OSTRAK_MD5_STEP(F, c, d, a, b, x[14], kT[14], 17);
  OSTRAK_MD5_STEP(F, b, c, d, a, x[15], kT[15], 22);
  // The word index now starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on, so each
  // word is used once in the round.
  OSTRAK_MD5_STEP(G, a, b, c, d, x[1], kT[16], 5);
  OSTRAK_MD5_STEP(G, d, a, b, c, x[6], kT[17], 9);
  OSTRAK_MD5_STEP(G, c, d, a, b, x[11], kT[18], 14);
  OSTRAK_MD5_STEP(G, b, c, d, a, x[0], kT[19], 20);
  OSTRAK_MD5_STEP(G, a, b, c, d, x[5], kT[20], 5);
  OSTRAK_MD5_STEP(G, d, a, b, c, x[10], kT[21], 9);
  OSTRAK_MD5_STEP(G, c, d, a, b, x[15], kT[22], 14);
  OSTRAK_MD5_STEP(G, b, c, d, a, x[4], kT[23], 20);
  OSTRAK_MD5_STEP(G, a, b, c, d, x[9], kT[24], 5);
  OSTRAK_MD5_STEP(G, d, a, b, c, x[14], kT[25], 9);
  OSTRAK_MD5_STEP(G, c, d, a, b, x[3], kT[26], 14);
  OSTRAK_MD5_STEP(G, b, c, d, a, x[8], kT[27], 20);
  OSTRAK_MD5_STEP(G, a, b, c, d, x[13], kT[28], 5);
  OSTRAK_MD5_STEP(G, d, a, b, c, x[2], kT[29], 9);
  OSTRAK_MD5_STEP(G, c, d, a, b, x[7], kT[30], 14);
  OSTRAK_MD5_STEP(G, b, c, d, a, x[12], kT[31], 20);
  // Here the index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
  OSTRAK_MD5_STEP(H, a, b, c, d, x[5], kT[32], 4);
  OSTRAK_MD5_STEP(H, d, a, b, c, x[8], kT[33], 11);
  OSTRAK_MD5_STEP(H, c, d, a, b, x[11], kT[34], 16);
  OSTRAK_MD5_STEP(H, b, c, d, a, x[14], kT[35], 23);
  OSTRAK_MD5_STEP(H, a, b, c, d, x[1], kT[36], 4);
  OSTRAK_MD5_STEP(H, d, a, b, c, x[4], kT[37], 11);
  OSTRAK_MD5_STEP(H, c, d, a, b, x[7], kT[38], 16);
  OSTRAK_MD5_STEP(H, b, c, d, a, x[10], kT[39], 23);
  OSTRAK_MD5_STEP(H, a, b, c, d, x[13], kT[40], 4);
  OSTRAK_MD5_STEP(H, d, a, b, c, x[0], kT[41], 11);
  OSTRAK_MD5_STEP(H, c, d, a, b, x[3], kT[42], 16);
  OSTRAK_MD5_STEP(H, b, c, d, a, x[6], kT[43], 23);
  OSTRAK_MD5_STEP(H, a, b, c, d, x[9], kT[44], 4);
  OSTRAK_MD5_STEP(H, d, a, b, c, x[12], kT[45], 11);
  OSTRAK_MD5_STEP(H, c, d, a, b, x[15], kT[46], 16);
  OSTRAK_MD5_STEP(H, b, c, d, a, x[2], kT[47], 23);
  // The last round starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
  OSTRAK_MD5_STEP(I, a, b, c, d, x[0], kT[48], 6);
  OSTRAK_MD5_STEP(I, d, a, b, c, x[7], kT[49], 10);
  OSTRAK_MD5_STEP(I, c, d, a, b, x[14], kT[50], 15);
  OSTRAK_MD5_STEP(I, b, c, d, a, x[5], kT[51], 21);
  OSTRAK_MD5_STEP(I, a, b, c, d, x[12], kT[52], 6);
  OSTRAK_MD5_STEP(I, d, a, b, c, x[3], kT[53], 10);
  OSTRAK_MD5_STEP(I, c, d, a, b, x[10], kT[54], 15);
  OSTRAK_MD5_STEP(I, b, c, d, a, x[1], kT[55], 21);
  OSTRAK_MD5_STEP(I, a, b, c, d, x[8], kT[56], 6);
  OSTRAK_MD5_STEP(I, d, a, b, c, x[15], kT[57], 10);
  OSTRAK_MD5_STEP(I, c, d, a, b, x[6], kT[58], 15);
  OSTRAK_MD5_STEP(I, b, c, d, a, x[13], kT[59], 21);
  OSTRAK_MD5_STEP(I, a, b, c, d, x[4], kT[60], 6);
  OSTRAK_MD5_STEP(I, d, a, b, c, x[11], kT[61], 10);
  OSTRAK_MD5_STEP(I, c, d, a, b, x[2], kT[62], 15);
  OSTRAK_MD5_STEP(I, b, c, d, a, x[9], kT[63], 21);
  // The result is added to the old state, not stored over it; this chains each block to those
  // before it. The additions wrap modulo 2^32.
  context.State[0] += a;
  context.State[1] += b;
  context.State[2] += c;
  context.State[3] += d;
  std::memset(x, 0, sizeof x);
}

#undef OSTRAK_MD5_STEP

// Completes a pending block first, then hashes whole blocks straight from the input and keeps the
// rest in Buffer. With 6 bytes pending and 130 new ones, 58 fill the block, 64 are hashed in place
// and 8 stay pending. How the input is split over calls does not affect the digest.
void MD5Update(TOstrakMD5Context& context, const void* buffer, size_t length) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint64_t bits = uint64_t(context.Count[1]) << 32 | context.Count[0];
  // Taken from the count before the new length is added. After 70 bytes the count is 560 bits; 560
  // / 8 is 70, and 70 modulo 64 leaves 6 bytes in Buffer.
  const size_t pending = size_t(bits >> 3) & 63;
  bits += uint64_t(length) << 3;  // the count is kept modulo 2^64, as RFC 1321 says
  context.Count[0] = uint32_t(bits);
  context.Count[1] = uint32_t(bits >> 32);

  size_t done = 0;
  if (pending != 0) {
    const size_t room = 64 - pending;
    // Strictly less: input that exactly fills the block goes on to be hashed, so Buffer never
    // holds a full 64 bytes between calls, which the count modulo 64 could not express.
    if (length < room) {
      // The test keeps a null buffer with length 0 away from memcpy.
      if (length) std::memcpy(context.Buffer + pending, in, length);
      return;
    }
    std::memcpy(context.Buffer + pending, in, room);
    MD5Transform(context, context.Buffer);
    done = room;
  }
  for (; length - done >= 64; done += 64) MD5Transform(context, in + done);
  // Buffer is empty at this point, either from the start or because its block was just hashed, so
  // the rest goes to its beginning.
  if (length > done) std::memcpy(context.Buffer, in + done, length - done);
}

void MD5Final(TOstrakMD5Digest& digest, TOstrakMD5Context& context) {
  // The length is saved before padding because the MD5Update calls below add the padding to Count
  // as well.
  uint8_t lengthBytes[8];
  WriteLE32(lengthBytes, context.Count[0]);
  WriteLE32(lengthBytes + 4, context.Count[1]);
  const size_t pending = size_t(context.Count[0] >> 3) & 63;
  static constexpr uint8_t kPadding[64] = {0x80};
  // Fills up to byte 56 of a block, leaving 8 for the length. With 55 bytes pending one padding
  // byte is enough; with 56 it takes 64, running into a second block. The amount is thus 1 to 64
  // and fits kPadding, whose first byte is the mandatory 0x80.
  MD5Update(context, kPadding, pending < 56 ? 56 - pending : 120 - pending);
  // These 8 bytes complete the block, so this call runs the last transform and State is final
  // afterwards.
  MD5Update(context, lengthBytes, 8);
  for (int i = 0; i < 4; ++i) WriteLE32(digest.data() + 4 * i, context.State[i]);
  std::memset(&context, 0, sizeof context);
}

// One pass without the streaming bookkeeping: whole blocks straight from the
// buffer, then the tail, padding and bit length in one or two blocks of our
// own (a result row's digest is mostly a single block).
void MD5DigestOfBuffer(const void* buffer, size_t length, TOstrakMD5Digest& digest) {
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  // Count and Buffer stay unset, since MD5Transform reads only State.
  TOstrakMD5Context context;
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
  // Rounds down to a multiple of 64: a length of 150 gives 128, leaving a tail of 22 bytes.
  const size_t whole = length & ~size_t{63};
  for (size_t done = 0; done < whole; done += 64) MD5Transform(context, in + done);
  const size_t tail = length - whole;
  uint8_t last[128];
  if (tail != 0) std::memcpy(last, in + whole, tail);
  last[tail] = 0x80;
  // The tail needs 9 more bytes, 0x80 and the length. A tail of 55 just fits in 64 bytes; one of
  // 56 needs 128.
  const size_t size = tail < 56 ? 64 : 128;
  // Clears just the gap between 0x80 and the length field: 0 bytes for a tail of 55, 63 for a tail
  // of 56.
  std::memset(last + tail + 1, 0, size - 8 - tail - 1);
  const uint64_t bits = uint64_t(length) << 3;  // modulo 2^64, as RFC 1321 says
  WriteLE32(last + size - 8, uint32_t(bits));
  WriteLE32(last + size - 4, uint32_t(bits >> 32));
  MD5Transform(context, last);
  if (size == 128) MD5Transform(context, last + 64);
  for (int i = 0; i < 4; ++i) WriteLE32(digest.data() + 4 * i, context.State[i]);
  // The tail may be a password's bytes: wiped as MD5Final wipes its context.
  explicit_bzero(last, size);
}

void MD5DigestOfPaddedBlocks(uint8_t* blocks, size_t length, TOstrakMD5Digest& digest) {
  TOstrakMD5Context context;
  context.State[0] = 0x67452301;
  context.State[1] = 0xefcdab89;
  context.State[2] = 0x98badcfe;
  context.State[3] = 0x10325476;
  // Must agree with the size the caller allocated: a length of 55 gives 64 bytes and 56 gives 128.
  const size_t size = MD5PaddedSize(length);
  // Overwrites the first byte after the message. The other gap bytes are not cleared here, so a
  // nonzero byte left there by the caller would change the digest.
  blocks[length] = 0x80;
  const uint64_t bits = uint64_t(length) << 3;
  WriteLE32(blocks + size - 8, uint32_t(bits));
  WriteLE32(blocks + size - 4, uint32_t(bits >> 32));
  for (size_t done = 0; done < size; done += 64) MD5Transform(context, blocks + done);
  // The state words are the digest's bytes in little-endian order.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(digest.data(), context.State, 16);
  } else {
    for (int i = 0; i < 4; ++i) WriteLE32(digest.data() + 4 * i, context.State[i]);
  }
}

void MD5DigestOfStr(const std::string& text, TOstrakMD5Digest& digest) {
  MD5DigestOfBuffer(text.data(), text.size(), digest);
}

bool SameMD5Digest(const TOstrakMD5Digest& a, const TOstrakMD5Digest& b) { return a == b; }

}  // namespace ostrak
