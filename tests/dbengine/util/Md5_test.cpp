/*
 * Checks MD5 digests against known values along three routes that have to agree: one call over a
 * whole text or buffer, blocks laid out by the caller, and a context fed in chunks. The context
 * route has a fixed order: MD5Init, then the MD5Update calls, then MD5Final, which writes the
 * digest and leaves the context zeroed. Expected digests are lower-case hex, so results are turned
 * into the same form before they are compared.
 */
#include "dbengine/util/Md5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace ostrak {
namespace {

std::string Hex(const TOstrakMD5Digest& d) {
  std::string s;
  char b[3];
  // The comma keeps both steps inside the loop. The buffer holds two digits and the terminating
  // zero.
  for (uint8_t x : d) std::snprintf(b, sizeof b, "%02x", x), s += b;
  return s;
}

// The same xorshift32 byte stream the expected digests were made from
// (Python's hashlib over identical bytes).
std::vector<uint8_t> XorShiftBytes(uint32_t seed, size_t n) {
  std::vector<uint8_t> out(n);
  // A seed of 0 would stay 0 through every shift and xor and give only zero bytes; the cases use 1
  // to 11.
  uint32_t s = seed;
  for (auto& b : out) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    b = uint8_t(s);
  }
  return out;
}

TEST(Md5, Rfc1321SuiteAndPaddingBoundaries) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Padding that just fits, just does not fit, and spills into a new block.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      // Texts are digested as their CP1252 bytes: 0xE9 is one byte.
      {"\xE9", "3406877694691ddd1dfb0aca54681407"},
  };
  for (const auto& [text, want] : cases) {
    TOstrakMD5Digest viaStr{}, viaBuffer{};
    MD5DigestOfStr(text, viaStr);
    MD5DigestOfBuffer(text.data(), text.size(), viaBuffer);
    EXPECT_EQ(Hex(viaStr), want) << text.size() << " bytes";
    EXPECT_TRUE(SameMD5Digest(viaStr, viaBuffer));
    // MD5 adds a marker byte and eight length bytes, then fills up to a multiple of 64: 55 bytes
    // fit one block, 56 need two. The space after the text is left zero here, so the marker and
    // length are not the caller's work.
    std::vector<uint8_t> blocks(MD5PaddedSize(text.size()), 0);
    std::copy(text.begin(), text.end(), blocks.begin());
    TOstrakMD5Digest viaBlocks{};
    MD5DigestOfPaddedBlocks(blocks.data(), text.size(), viaBlocks);
    EXPECT_EQ(Hex(viaBlocks), want) << text.size() << " bytes in padded blocks";
  }
}

TEST(Md5, RandomBuffersMatchReferenceWholeAndInChunks) {
  struct Case { uint32_t seed; size_t size; const char* want; } cases[] = {
      {1, 1, "9033e0e305f247c0c3c80d0c7848c8b3"},     {2, 55, "615c39ed92f3ea3436241b091fdb53b9"},
      {3, 56, "9b0afa6fab979c53e2973b28e9b863e8"},    {4, 63, "1154bc421a5d86292a8ffb1fc6cf9a07"},
      {5, 64, "4b56dc3b14bf3b0762bab1161a599168"},    {6, 65, "2cad9c10785e1e3cc0ce12c0987f24ab"},
      {7, 127, "cf7642bf258d0fd948860109712352eb"},   {8, 128, "195ea3f559e9bd8b6a0cbe5eeb7fc8b6"},
      {9, 1000, "6b01443e718f9fd68be53dda6484f539"},  {10, 4097, "766021c56486597a23944723460fe8eb"},
      {11, 100003, "cbc285c23f38cb53ddef559150e99bfe"},
  };
  for (const auto& c : cases) {
    const auto data = XorShiftBytes(c.seed, c.size);
    TOstrakMD5Digest whole{};
    MD5DigestOfBuffer(data.data(), data.size(), whole);
    EXPECT_EQ(Hex(whole), c.want) << c.size;

    // Laid out in its padded blocks by the caller, zeros after it.
    std::vector<uint8_t> blocks(MD5PaddedSize(data.size()), 0);
    std::copy(data.begin(), data.end(), blocks.begin());
    TOstrakMD5Digest padded{};
    MD5DigestOfPaddedBlocks(blocks.data(), data.size(), padded);
    EXPECT_EQ(Hex(padded), c.want) << c.size << " in padded blocks";

    // Uneven chunks cross the 64-byte buffer in every way.
    TOstrakMD5Context ctx;
    MD5Init(ctx);
    size_t at = 0, step = 0;
    while (at < data.size()) {
      // Chunk sizes run from 0 to 70 and start over. The first update is therefore empty; at
      // stands still then, but step moves on, so the loop ends. One round takes 2485 bytes, so the
      // largest case goes through it some 40 times.
      const size_t n = std::min(data.size() - at, step % 71);
      MD5Update(ctx, data.data() + at, n);
      at += n;
      ++step;
    }
    TOstrakMD5Digest chunked{};
    MD5Final(chunked, ctx);
    EXPECT_EQ(Hex(chunked), c.want) << c.size << " in chunks";
  }
}

TEST(Md5, ContextIsZeroAfterFinalAndDigestsCompareByValue) {
  TOstrakMD5Context ctx;
  MD5Init(ctx);
  // The first word of MD5's starting state is not zero, so the zeros found after MD5Final come
  // from clearing.
  EXPECT_EQ(ctx.State[0], 0x67452301u);
  MD5Update(ctx, "secret", 6);
  TOstrakMD5Digest d{};
  MD5Final(d, ctx);
  // Looking at raw bytes covers the whole context, buffered input included, without naming its
  // fields.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&ctx);
  for (size_t i = 0; i < sizeof ctx; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

  TOstrakMD5Digest other = d;
  EXPECT_TRUE(SameMD5Digest(d, other));
  // One flipped bit in the last byte shows that the comparison reaches the digest's end.
  other[15] ^= 1;
  EXPECT_FALSE(SameMD5Digest(d, other));
}

}  // namespace
}  // namespace ostrak
