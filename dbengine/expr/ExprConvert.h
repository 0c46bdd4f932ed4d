// Moving a value from one engine type to another: in place between any two
// types (ConvertDataValue), between non-text types with saturation
// (CoerceValue), and from one node into another (AssignConvertedValue).
//
// Rules kept here:
// - ConvertDataValue never raises: a conversion that cannot be made (bad
//   text, a value out of range, a malformed BCD, a pair it does not convert)
//   zero-fills the target's ToSize bytes and returns false. Integer narrowing
//   keeps the low bits; texts are the engine's fixed text forms.
// - Every float-to-integer step goes through the checked helpers below: NaN,
//   infinities and values outside the 64-bit range are failures, never
//   undefined behaviour. CoerceValue turns them into a clamped value with
//   Overflow set (NaN into 0).
// - AssignConvertedValue writes nothing of an earlier value: its work buffer
//   is zeroed and as large as both values, a text is terminated right after
//   the bytes copied, and a failed conversion leaves the target null.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakExprToken;

// The value truncated toward zero; false for NaN, infinities and values
// outside the 64-bit range.
bool TruncToInt64(long double value, int64_t& result);
// The value rounded to the nearest integer, ties to even; the same failures.
bool RoundToInt64(long double value, int64_t& result);

// A currency value (ten-thousandths) as fixed-point text with `scale`
// decimals, rounded half away from zero as the BCD encoder rounds (decimals
// past the fourth are zeros).
std::string CurrencyToFixedText(int64_t currency, int scale, char separator);

// Converts the value in `buffer` (a text zero-terminated) from one type to
// another; the target's ToSize bytes are written back into `buffer`, which
// must hold max(FromSize, ToSize) + 1 bytes. Sizes are 32-bit (texts built
// by concatenation and REPEAT pass 65535 bytes).
bool ConvertDataValue(uint8_t fromType, int32_t fromSize, uint8_t fromScale, void* buffer, uint8_t toScale,
                      int32_t toSize, uint8_t toType);

// Converts a non-text value with saturation; `target` receives the target
// type's bytes. Overflow is set when the value had to be clamped (a NaN
// becomes 0 with Overflow). False, with nothing written and Overflow clear,
// for a pair it does not convert.
bool CoerceValue(uint8_t fromType, const void* fromValue, uint8_t toType, bool& overflow, void* target,
                 uint8_t toScale);

// Copies the source's value into the target, converted to the target's type
// (the target's DataSize for fixed types and texts; a BLOB target takes the
// source's size). A null source or a failed conversion gives a null target.
void AssignConvertedValue(TOstrakExprToken& target, TOstrakExprToken& source);

}  // namespace ostrak
