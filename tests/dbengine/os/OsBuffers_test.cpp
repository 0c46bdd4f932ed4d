/*
 * Checks rounding to a step at its edges and a reallocation that keeps pointer and size in the
 * caller's variables.
 */
#include "dbengine/os/OsBuffers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace ostrak {
namespace {

TEST(OsBuffers, RoundUpToMultiple) {
  // At the largest int32 the next multiple would overflow, so the result is the last one that
  // fits, 2147483392, which is below n.
  struct Case { int32_t n, step, want; } cases[] = {
      {0, 256, 0}, {1, 256, 256}, {256, 256, 256}, {257, 256, 512}, {15, 1, 15},
      {-5, 4, 0}, {std::numeric_limits<int32_t>::max(), 256, 2147483392},
  };
  for (const auto& c : cases) EXPECT_EQ(RoundUpToMultiple(c.n, c.step), c.want) << c.n << "/" << c.step;
}

TEST(OsBuffers, ReallocGrowsZeroedShrinksOnlyWhenAllowedAndFrees) {
  void* buf = nullptr;
  int64_t size = 0;
  ASSERT_TRUE(ReallocBuffer(4, buf, size, false));
  EXPECT_EQ(size, 4);
  std::memset(buf, 0xAB, 4);
  ASSERT_TRUE(ReallocBuffer(8, buf, size, false));
  EXPECT_EQ(size, 8);
  const unsigned char* b = static_cast<unsigned char*>(buf);
  EXPECT_EQ(b[3], 0xAB);
  for (int i = 4; i < 8; ++i) EXPECT_EQ(b[i], 0) << i;
  // Without permission to shrink, the call succeeds but leaves the size at 8.
  ASSERT_TRUE(ReallocBuffer(2, buf, size, false));
  EXPECT_EQ(size, 8);
  ASSERT_TRUE(ReallocBuffer(2, buf, size, true));
  EXPECT_EQ(size, 2);
  // Size zero frees the buffer even though shrinking is not allowed.
  ASSERT_TRUE(ReallocBuffer(0, buf, size, false));
  EXPECT_EQ(size, 0);
  EXPECT_EQ(buf, nullptr);
}

}  // namespace
}  // namespace ostrak
