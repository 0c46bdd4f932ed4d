// XTra passing and time-reply lines, and the repeat filter.
#include "decoders/XTraLine.h"

#include <gtest/gtest.h>

#include <string>

namespace decoders::xtra {
namespace {

TEST(XTraLine, Framing) {
  EXPECT_EQ(LineText("$x\r\n"), std::optional<std::string_view>("$x"));
  EXPECT_FALSE(LineText("$x\n"));
  EXPECT_FALSE(LineText("x\r\n"));
}

// The transponder and the numbers after \LAP are read independently, so a fault in one leaves the
// other intact. Numbers fill from the left and stop at the first that fails, leaving the rest at
// 0: in "1,2,99999999999,4,5,6" the 4, 5 and 6 are lost too. Blanks before a number are accepted,
// blanks before its comma are not.
TEST(XTraLine, PassingNumbers) {
  struct Case {
    const char* text;
    uint32_t transponder;
    std::array<int32_t, 6> numbers;
  } cases[] = {
      {"$A/S1234:x\\LAP1,2,3000,4,5,6", 1234, {1, 2, 3000, 4, 5, 6}},
      {"$A/S1234:x\\LAP 1, 2,-3,4", 1234, {1, 2, -3, 4, 0, 0}},            // fewer than six
      {"$A/S1234:x\\LAP1,2,99999999999,4,5,6", 1234, {1, 2, 0, 0, 0, 0}},  // beyond int32
      {"$A/S1234:x\\LAP1 ,2,3,4,5,6", 1234, {1, 0, 0, 0, 0, 0}},           // ',' must follow
      {"$A/S1234:x", 1234, {}},                                            // no \LAP
      {"$A/S1234:x\\LAP", 1234, {}},                                       // \LAP without numbers
      {"$A/S:x\\LAP1,2,3,4,5,6", 0, {1, 2, 3, 4, 5, 6}},                   // no transponder
      {"$A/S12x\\LAP1,2,3,4,5,6", 0, {1, 2, 3, 4, 5, 6}},                  // no ':'
      {"$A/S12a:\\LAP1", 0, {1, 0, 0, 0, 0, 0}},                           // not a number
      {"$A/S-5:\\LAP1", 0, {1, 0, 0, 0, 0, 0}},
      {"$A/S", 0, {}},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;  // exact length for ASan
    ASSERT_TRUE(IsPassingLine(text));
    const Passing p = ParsePassing(text);
    EXPECT_EQ(p.transponder, c.transponder) << c.text;
    EXPECT_EQ(p.numbers, c.numbers) << c.text;
  }
}

// The number is taken from behind HOST TIME, past one separator such as ':', ' ' or '=', so the
// digits in "#0:2" do not count. A missing, unreadable or overflowing number gives 0.
TEST(XTraLine, TimeReply) {
  struct Case {
    const char* text;
    int32_t base;
  } cases[] = {
      {"#0:2HOST TIME:123456", 123456},
      {"#0:2HOST TIME 42\t", 42},
      {"$HOST TIME=-7", -7},
      {"#HOST TIME", 0},
      {"#HOST TIME:x-", 0},
      {"#HOST TIME:9999999999", 0},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    ASSERT_TRUE(IsTimeReply(text));
    EXPECT_EQ(ParseTimeReply(text), c.base) << c.text;
  }
}

// Each time is compared with the last accepted one. After 0 is accepted and 4000 refused, 8000
// passes because it is 8000 from 0; had the repeat moved the entry, the gap would be 4000 and
// refused again.
TEST(XTraRepeatFilter, ARepeatDoesNotMoveTheEntry) {
  RepeatFilter f;
  EXPECT_TRUE(f.Accept(7, 0));
  EXPECT_FALSE(f.Accept(7, 4000));
  EXPECT_TRUE(f.Accept(7, 8000));
  RepeatFilter g;
  EXPECT_TRUE(g.Accept(7, 0));
  EXPECT_FALSE(g.Accept(7, 3000));
  EXPECT_TRUE(g.Accept(7, 5000));
  EXPECT_FALSE(g.Accept(7, 1000));  // absolute difference, either direction
  // Differences in 64 bits: the extremes are far apart, not a wrapped repeat.
  RepeatFilter h;
  // The gap here is 4294967295, which would wrap to -1 in 32 bits and look like a repeat.
  EXPECT_TRUE(h.Accept(9, INT32_MIN));
  EXPECT_TRUE(h.Accept(9, INT32_MAX));
}

// The second pass proves that no entry was pushed out by later ones: a forgotten transponder would
// be accepted again at 100.
TEST(XTraRepeatFilter, KeepsEveryTransponder) {
  RepeatFilter f;
  for (uint32_t t = 1; t <= 150; ++t) EXPECT_TRUE(f.Accept(t, 0));
  EXPECT_EQ(f.Size(), 150u);
  for (uint32_t t = 1; t <= 150; ++t) EXPECT_FALSE(f.Accept(t, 100)) << t;
}

}  // namespace
}  // namespace decoders::xtra
