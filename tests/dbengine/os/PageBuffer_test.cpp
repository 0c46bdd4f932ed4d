#include "dbengine/os/PageBuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

namespace ostrak {
namespace {

bool AllZero(const uint8_t* from, const uint8_t* to) {
  return std::all_of(from, to, [](uint8_t b) { return b == 0; });
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t total = 0, resident = 0;
  statm >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Every size change keeps the bytes below the smaller size and shows zeros
// above it, also where a shrink left part of a page mapped.
TEST(PageBuffer, ResizeKeepsTheLowBytesAndZeroesTheRest) {
  TOstrakPageBuffer buffer;
  EXPECT_EQ(buffer.Data(), nullptr);
  const size_t sizes[] = {100, 70000, 5000, 3 << 20, 4097, 0, 65536};
  size_t size = 0;
  for (size_t next : sizes) {
    buffer.Resize(next);
    ASSERT_EQ(buffer.Size(), next);
    const size_t kept = std::min(size, next);
    for (size_t i = 0; i < kept; ++i)
      ASSERT_EQ(buffer.Data()[i], static_cast<uint8_t>(i * 7 + 1)) << next;
    EXPECT_TRUE(AllZero(buffer.Data() + kept, buffer.Data() + next)) << next;
    for (size_t i = 0; i < next; ++i) buffer.Data()[i] = static_cast<uint8_t>(i * 7 + 1);
    size = next;
  }
}

TEST(PageBuffer, MovesAndSwapsTakeTheMapping) {
  TOstrakPageBuffer a(10);
  a.Data()[9] = 42;
  TOstrakPageBuffer b(std::move(a));
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(a.Data(), nullptr);
  ASSERT_EQ(b.Size(), 10u);
  EXPECT_EQ(b.Data()[9], 42);
  TOstrakPageBuffer c(3);
  c.Swap(b);
  EXPECT_EQ(c.Data()[9], 42);
  EXPECT_EQ(b.Size(), 3u);
  b = std::move(c);
  EXPECT_EQ(b.Size(), 10u);
  EXPECT_TRUE(c.Empty());
}

// What a buffer held leaves the process when the buffer shrinks or goes.
TEST(PageBuffer, ShrinkingAndFreeingGiveThePagesBack) {
  constexpr size_t kBig = 64u << 20;
  const size_t before = ResidentBytes();
  {
    TOstrakPageBuffer buffer(kBig);
    std::memset(buffer.Data(), 1, kBig);
    EXPECT_GE(ResidentBytes(), before + kBig * 3 / 4);
    buffer.Resize(65536);
    EXPECT_LT(ResidentBytes(), before + kBig / 4);
    buffer.Resize(kBig);
    std::memset(buffer.Data(), 1, kBig);
  }
  EXPECT_LT(ResidentBytes(), before + kBig / 4);
}

}  // namespace
}  // namespace ostrak
