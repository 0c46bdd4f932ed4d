// The 34-byte BCD record: golden bytes, round trips, rounding, values rounded
// past the range, and malformed records.
#include "dbengine/util/Bcd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

std::vector<uint8_t> BcdBytes(const TBcd& bcd) {
  std::vector<uint8_t> b(34);
  std::memcpy(b.data(), &bcd, 34);
  return b;
}

TBcd Make(uint8_t precision, uint8_t signPlaces, std::initializer_list<uint8_t> fraction) {
  TBcd bcd;
  bcd.Precision = precision;
  bcd.SignSpecialPlaces = signPlaces;
  size_t i = 0;
  for (uint8_t b : fraction) bcd.Fraction[i++] = b;
  return bcd;
}

TEST(Bcd, GoldenBytesOfTheEncoder) {
  struct Case {
    int scale;
    int64_t currency;
    uint8_t signPlaces;
    std::vector<std::pair<int, uint8_t>> fraction;  // non-zero bytes (index into bytes 2..33)
  } cases[] = {
      {2, 15000, 0x02, {{14, 0x01}, {15, 0x50}}},   // 1.50
      {2, -15000, 0x82, {{14, 0x01}, {15, 0x50}}},  // -1.50
      {0, 15000, 0x00, {{15, 0x02}}},               // 1.5 -> 2
      {0, -25000, 0x80, {{15, 0x03}}},              // -2.5 -> -3
      {4, 1, 0x04, {{15, 0x01}}},                   // 0.0001
      {6, 1, 0x06, {{15, 0x00}, {14, 0x01}}},       // 0.000100
      {0, 4999, 0x00, {}},                          // 0.4999 -> 0
      {1, -4, 0x01, {}},                            // -0.0004 -> 0, no sign
      {4,
       std::numeric_limits<int64_t>::min(),
       0x84,  // -922337203685477.5808
       {{6, 0x09},
        {7, 0x22},
        {8, 0x33},
        {9, 0x72},
        {10, 0x03},
        {11, 0x68},
        {12, 0x54},
        {13, 0x77},
        {14, 0x58},
        {15, 0x08}}},
  };
  for (const Case& c : cases) {
    TBcd bcd;
    std::memset(static_cast<void*>(&bcd), 0xAA, sizeof bcd);
    CurrToBcdScaled(c.scale, bcd, c.currency);
    std::vector<uint8_t> expected(34, 0);
    expected[0] = 32;
    expected[1] = c.signPlaces;
    for (const auto& [i, b] : c.fraction) expected[2 + static_cast<size_t>(i)] = b;
    EXPECT_EQ(BcdBytes(bcd), expected) << c.currency << " scale " << c.scale;
  }
}

TEST(Bcd, RoundTripsAtEveryScaleFromFourUp) {
  std::mt19937_64 rng(5);
  for (int i = 0; i < 5000; ++i) {
    const int64_t c = static_cast<int64_t>(rng()) >> (rng() % 60);
    const int scale =
        4 + static_cast<int>(rng() % 14);  // 15 integer digits + 17 decimals fit in 32
    TBcd bcd;
    CurrToBcdScaled(scale, bcd, c);
    ASSERT_EQ(BcdToCurrency(bcd), c) << c << " scale " << scale;
  }
  for (int64_t c :
       {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), int64_t{0}}) {
    TBcd bcd;
    CurrToBcdScaled(4, bcd, c);
    EXPECT_EQ(BcdToCurrency(bcd), c);
  }
}

TEST(Bcd, DecoderReadsForeignPrecisionsAndRounds) {
  EXPECT_EQ(BcdToCurrency(Make(3, 0x01, {0x12, 0x30})), 123000);    // 12.3
  EXPECT_EQ(BcdToCurrency(Make(6, 0x06, {0x00, 0x00, 0x50})), 1);   // 0.000050 -> 0.0001
  EXPECT_EQ(BcdToCurrency(Make(6, 0x86, {0x00, 0x00, 0x50})), -1);  // half away from zero
  EXPECT_EQ(BcdToCurrency(Make(6, 0x06, {0x00, 0x00, 0x49})), 0);
  EXPECT_EQ(BcdToCurrency(Make(0, 0x85, {0xFF, 0xFF})), 0);  // precision 0 is the value 0
  EXPECT_EQ(BcdToCurrency(Make(1, 0x00, {0x70})), 70000);    // 7
  TBcd wide;  // 64 digits: 45 leading zeros, then 1.5 at scale 18
  wide.Precision = 64;
  wide.SignSpecialPlaces = 18;
  wide.Fraction[22] = 0x01;  // digit 45 = 1
  wide.Fraction[23] = 0x50;  // digit 46 = 5
  EXPECT_EQ(BcdToCurrency(wide), 15000);
}

TEST(Bcd, MalformedAndOutOfRangeRecordsRaise) {
  const TBcd cases[] = {
      Make(65, 0x00, {}),      // precision above 64
      Make(2, 0x03, {0x12}),   // scale above precision
      Make(2, 0x00, {0x1A}),   // nibble above 9
      Make(20, 0x00, {0x10}),  // 10^19: beyond the currency range
      Make(19, 0x04, {0x92, 0x23, 0x37, 0x20, 0x36, 0x85, 0x47, 0x75, 0x80, 0x80}),  // max + 0.0001
  };
  for (const TBcd& bcd : cases) EXPECT_THROW(BcdToCurrency(bcd), platform::EConvertError);
  // Just inside: -922337203685477.5808.
  EXPECT_EQ(
      BcdToCurrency(Make(19, 0x84, {0x92, 0x23, 0x37, 0x20, 0x36, 0x85, 0x47, 0x75, 0x80, 0x80})),
      std::numeric_limits<int64_t>::min());
  TBcd bcd;
  EXPECT_THROW(CurrToBcdScaled(33, bcd, 1), platform::EConvertError);
  EXPECT_THROW(CurrToBcdScaled(20, bcd, std::numeric_limits<int64_t>::max()),
               platform::EConvertError);
}

// Rounded to fewer than four decimals, the ends of the currency range can pass
// the range: such a value is refused when written ("BCD overflow"), so that no
// record exists that the decoder and the key builder refuse. What fits reads
// back as its rounded value.
TEST(Bcd, RoundingPastTheRangeIsRefusedAtTheWrite) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();  // ...477.5807
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();  // -...477.5808
  struct Case {
    int64_t value;
    int scale;
    bool fits;
    int64_t readBack;
  } cases[] = {
      {kMax, 0, false, 0},  {kMax, 1, false, 0},  {kMax, 2, true, kMax - 7},
      {kMax, 3, false, 0},  {kMin, 1, false, 0},  {kMin, 2, true, kMin + 8},
      {kMin, 3, false, 0},  {kMax - 807, 3, true, kMax - 807},
      {kMax - 5807, 0, true, kMax - 5807},
  };
  for (const Case& c : cases) {
    TBcd bcd;
    if (!c.fits) {
      try {
        CurrToBcdScaled(c.scale, bcd, c.value);
        ADD_FAILURE() << c.value << " at scale " << c.scale << " was written";
      } catch (const platform::EConvertError& e) {
        EXPECT_STREQ(e.what(), "BCD overflow");
      }
      continue;
    }
    CurrToBcdScaled(c.scale, bcd, c.value);
    EXPECT_EQ(BcdToCurrency(bcd), c.readBack) << c.value << " at scale " << c.scale;
  }
}

}  // namespace
}  // namespace ostrak
