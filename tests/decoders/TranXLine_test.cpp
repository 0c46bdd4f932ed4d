// TranX fixed-position hexadecimal fields.
#include "decoders/TranXLine.h"

#include <gtest/gtest.h>

#include <string>

namespace decoders::tranx {
namespace {

//                            flags trans  time     hits str
const std::string kPassing =
    "$00"
    "80"
    "0004D2"
    "000003E8"
    "05"
    "50";

// A line counts only when it opens with '$' or '#' and ends with both CR and LF. LineText keeps
// the start character and drops the CR LF, so the offsets the parsers use count from that
// character.
TEST(TranXLine, FramingNeedsStartAndCrLf) {
  EXPECT_EQ(LineText("#0012\r\n"), std::optional<std::string_view>("#0012"));
  EXPECT_FALSE(LineText("#0012\n"));
  EXPECT_FALSE(LineText("x0012\r\n"));
  EXPECT_FALSE(LineText("\r\n"));
}

TEST(TranXLine, PassingFields) {
  const Passing p = ParsePassing(kPassing);
  EXPECT_EQ(p.flags, 0x80);
  EXPECT_EQ(p.transponder, 1234);
  EXPECT_EQ(p.decoderTime, 1000);
  EXPECT_EQ(p.hits, 5);
  EXPECT_EQ(p.strength, 0x50);
  // The time is eight hex digits read as a signed 32-bit value, so FFFFFFFF comes out as -1 and
  // not as 4294967295.
  EXPECT_EQ(ParsePassing("$0000000000FFFFFFFF0000").decoderTime, -1);
  EXPECT_EQ(ParseStatus("#0023").noise, 0x23);
}

// The lengths fall on the field ends: flags stop at 5, transponder at 11, time at 19, hits at 21
// and strength at 23. At 22 only the '5' of strength is there, and it must read 0, not 5.
TEST(TranXLine, ShortLinesLeaveAbsentFieldsAtZero) {
  struct Case {
    size_t length;
    Passing expected;
  } cases[] = {
      {5, {0x80, 0, 0, 0, 0}},           {11, {0x80, 1234, 0, 0, 0}},
      {19, {0x80, 1234, 1000, 0, 0}},    {22, {0x80, 1234, 1000, 5, 0}},  // strength cut in half
      {23, {0x80, 1234, 1000, 5, 0x50}}, {0, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A copy of exactly that length, so that ASan sees any read past it.
    const std::string cut = kPassing.substr(0, c.length);
    const Passing p = ParsePassing(cut);
    EXPECT_EQ(p.flags, c.expected.flags) << c.length;
    EXPECT_EQ(p.transponder, c.expected.transponder) << c.length;
    EXPECT_EQ(p.decoderTime, c.expected.decoderTime) << c.length;
    EXPECT_EQ(p.hits, c.expected.hits) << c.length;
    EXPECT_EQ(p.strength, c.expected.strength) << c.length;
  }
  EXPECT_EQ(ParseStatus("#0").noise, 0);
}

// The 'G' spoils the whole transponder field: the result is 0, not the 4 that its leading digits
// 0004 would give. The time after it still reads 000003E8 as 1000, because fields are found by
// position.
TEST(TranXLine, NonHexFieldReadsZero) {
  const Passing p = ParsePassing("$00800004G2000003E80550");
  EXPECT_EQ(p.transponder, 0);
  EXPECT_EQ(p.decoderTime, 1000);
}

}  // namespace
}  // namespace decoders::tranx
