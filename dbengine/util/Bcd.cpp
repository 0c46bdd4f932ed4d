// BCD encoder and decoder. See Bcd.h for the layout. Digits are handled as a
// small array of decimal digits, never through a float, so every value of the
// currency range round-trips exactly.
#include "dbengine/util/Bcd.h"

#include <limits>

#include "platform/Exceptions.h"

namespace ostrak {

namespace {

constexpr int kMaxPrecision = 64;
constexpr int kWrittenPrecision = 32;

[[noreturn]] void RaiseBcdOverflow() {
  throw platform::EConvertError("BCD overflow");
}
[[noreturn]] void RaiseInvalidBcd() {
  throw platform::EConvertError("Invalid BCD value");
}

int NibbleAt(const TBcd& bcd, int index) {
  const uint8_t b = bcd.Fraction[index / 2];
  return (index % 2 == 0) ? (b >> 4) : (b & 0x0F);
}

}  // namespace

void CurrToBcdScaled(int scale, TBcd& bcd, int64_t currency) {
  const bool negative = currency < 0;
  // Magnitude in ten-thousandths; the unsigned negation is exact for INT64_MIN.
  const uint64_t magnitude =
      negative ? 0 - static_cast<uint64_t>(currency) : static_cast<uint64_t>(currency);
  DecimalToBcdScaled(scale, bcd, magnitude, negative, 4, true);
}

void DecimalToBcdScaled(int scale, TBcd& bcd, uint64_t magnitude, bool negative, int digitScale,
                        bool currencyRange) {
  bcd = TBcd{};
  if (scale < 0 || scale > kWrittenPrecision || digitScale < 0 || digitScale > 19) RaiseBcdOverflow();
  // Bring the magnitude to `scale` decimals.
  if (scale < digitScale) {
    uint64_t divisor = 1;
    for (int i = scale; i < digitScale; ++i) divisor *= 10;
    const uint64_t rest = magnitude % divisor;
    magnitude /= divisor;
    if (rest >= divisor - rest) ++magnitude;  // half away from zero
    // Rounding may pass the currency range's end (922337203685477.5807 at
    // scale 3 is ...477.581): such a value could never be read back.
    const uint64_t limit = negative ? uint64_t{1} << 63
                                    : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (currencyRange && magnitude > limit / divisor) RaiseBcdOverflow();
  }
  // Digits, least significant first; scales above the digits' append zeros.
  int digits[kWrittenPrecision] = {};
  int pos = 0;
  for (int i = digitScale; i < scale; ++i) {
    if (pos >= kWrittenPrecision) RaiseBcdOverflow();
    digits[pos++] = 0;
  }
  while (magnitude != 0) {
    if (pos >= kWrittenPrecision) RaiseBcdOverflow();
    digits[pos++] = static_cast<int>(magnitude % 10);
    magnitude /= 10;
  }
  bcd.Precision = kWrittenPrecision;
  bcd.SignSpecialPlaces = static_cast<uint8_t>(scale) | (negative && pos > 0 ? 0x80 : 0);
  // Right-aligned: digit k from the end lands in nibble 31 - k.
  for (int k = 0; k < kWrittenPrecision; ++k) {
    const int nibble = kWrittenPrecision - 1 - k;
    const uint8_t d = static_cast<uint8_t>(digits[k]);
    if (nibble % 2 == 0)
      bcd.Fraction[nibble / 2] |= static_cast<uint8_t>(d << 4);
    else
      bcd.Fraction[nibble / 2] |= d;
  }
  // A negative value that rounded to 0 is written as a plain 0.
  bool allZero = true;
  for (uint8_t b : bcd.Fraction) allZero = allZero && b == 0;
  if (allZero) bcd.SignSpecialPlaces &= 0x3F;
}

int64_t BcdToCurrency(const TBcd& bcd) {
  const int precision = bcd.Precision;
  if (precision == 0) return 0;
  const int scale = bcd.SignSpecialPlaces & 0x3F;
  const bool negative = (bcd.SignSpecialPlaces & 0x80) != 0;
  if (precision > kMaxPrecision || scale > precision) RaiseInvalidBcd();
  for (int i = 0; i < precision; ++i)
    if (NibbleAt(bcd, i) > 9) RaiseInvalidBcd();

  // The digits that make up whole ten-thousandths: all integer digits and the
  // first four decimals; the fifth decimal decides the rounding.
  const int integerDigits = precision - scale;
  const int keptDecimals = scale < 4 ? scale : 4;
  const uint64_t limit =
      negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  auto push = [&](int digit) {
    if (value > (limit - static_cast<uint64_t>(digit)) / 10) RaiseBcdOverflow();
    value = value * 10 + static_cast<uint64_t>(digit);
  };
  for (int i = 0; i < integerDigits + keptDecimals; ++i) push(NibbleAt(bcd, i));
  for (int i = keptDecimals; i < 4; ++i) push(0);
  if (scale > 4 && NibbleAt(bcd, integerDigits + 4) >= 5) {
    if (value == limit) RaiseBcdOverflow();
    ++value;
  }
  if (!negative) return static_cast<int64_t>(value);
  return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                      : -static_cast<int64_t>(value);
}

}  // namespace ostrak
