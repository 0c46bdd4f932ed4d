// The engine's stored BCD value (field type 8): 34 bytes, one encoder and one
// decoder, both byte-exact.
//
// Layout:
//   byte 0      precision, 0..64 digits; 0 means the value 0
//   byte 1      bit 7 sign (1 negative), bits 0..5 scale (decimal places)
//   bytes 2..33 the precision digits packed two to a byte, high nibble first;
//               the last `scale` digits are the decimals; unused nibbles are 0
// Currency values are signed 64-bit counts of ten-thousandths.
#pragma once

#include <cstdint>

namespace ostrak {

struct TBcd {
  uint8_t Precision = 0;
  uint8_t SignSpecialPlaces = 0;
  uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34, "the stored BCD value is 34 bytes");

// Zeroes the record, then writes the currency value right-aligned in 32 digits
// with `scale` decimals (rounded half away from zero when scale < 4). Raises
// EConvertError ("BCD overflow") when the scale is above 32, the value needs
// more digits, or rounding takes it past the currency range (what
// BcdToCurrency could not read back).
void CurrToBcdScaled(int scale, TBcd& bcd, int64_t currency);
// The same encoder for a magnitude with `digitScale` decimals (at most 19):
// the value magnitude / 10^digitScale with `scale` decimals, rounded half
// away from zero only when `scale` is smaller. `currencyRange` also refuses
// a rounded value outside the currency range.
void DecimalToBcdScaled(int scale, TBcd& bcd, uint64_t magnitude, bool negative, int digitScale,
                        bool currencyRange);

// 0 for precision 0. Decimals beyond the fourth round half away from zero.
// Raises EConvertError for a value outside the currency range or a malformed
// record (precision above 64, scale above precision, a digit nibble above 9).
// Reads nothing beyond the record's 34 bytes.
int64_t BcdToCurrency(const TBcd& bcd);

}  // namespace ostrak
