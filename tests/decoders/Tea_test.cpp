/*
 * Checks TeaEncipher against rows of key, input and expected output; it works in place, so each
 * row is first copied into y and z.
 */
#include "decoders/Tea.h"

#include <gtest/gtest.h>

// Published test vectors of the cipher.
TEST(Tea, KnownVectors) {
  struct Case {
    decoders::TeaKey key;
    uint32_t y, z, wantY, wantZ;
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, 0, 0, 0x41EA3A0A, 0x94BAA940},
      {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF},
       0x01234567,
       0x89ABCDEF,
       0x126C6B92,
       0xC0653A3E},
  };
  for (const auto& c : cases) {
    uint32_t y = c.y, z = c.z;
    decoders::TeaEncipher(y, z, c.key);
    EXPECT_EQ(y, c.wantY);
    EXPECT_EQ(z, c.wantZ);
  }
}
