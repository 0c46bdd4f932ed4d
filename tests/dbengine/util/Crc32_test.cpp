// Crc32 gives zlib's values: every length around the folding's steps (64-byte
// blocks, 16-byte lanes, the tail zlib does), every alignment, a CRC carried
// on from an earlier part, and the standard check value.
#include "dbengine/util/Crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace ostrak {
namespace {

uint32_t Zlib(uint32_t crc, const uint8_t* bytes, size_t count) {
  return static_cast<uint32_t>(crc32(crc, bytes, static_cast<uInt>(count)));
}

TEST(Crc32, EqualsZlibForEveryLengthAlignmentAndCarriedCrc) {
  std::mt19937 random(7);
  std::vector<uint8_t> bytes(70000 + 16);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 400; ++n) lengths.push_back(n);
  for (size_t n : {1023, 1024, 1025, 4096, 4096 + 17, 65536 + 63, 70000}) lengths.push_back(n);
  for (size_t length : lengths) {
    for (size_t align : {0, 1, 7, 8, 15}) {
      const uint8_t* p = bytes.data() + align;
      for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
        ASSERT_EQ(Crc32(start, p, length), Zlib(start, p, length))
            << "length " << length << ", offset " << align << ", from " << start;
      }
      // A CRC carried over a split gives the whole's.
      const size_t split = length / 3;
      EXPECT_EQ(Crc32(Crc32(0, p, split), p + split, length - split), Zlib(0, p, length)) << length;
    }
  }
  const char* check = "123456789";
  EXPECT_EQ(Crc32(0, reinterpret_cast<const uint8_t*>(check), 9), 0xCBF43926u);
  const std::vector<uint8_t> zeros(4096, 0), ones(4096, 0xFF);
  EXPECT_EQ(Crc32(0, zeros.data(), zeros.size()), Zlib(0, zeros.data(), zeros.size()));
  EXPECT_EQ(Crc32(0, ones.data(), ones.size()), Zlib(0, ones.data(), ones.size()));
}

}  // namespace
}  // namespace ostrak
