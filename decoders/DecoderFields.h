// Number readers for the decoders' fields and the split of a time for the
// records: the one place the readers scan numbers and split times. Every
// reader here looks only inside the view it is given, never overflows
// (out-of-range text is reported, not wrapped) and uses no float, sscanf or
// atoi: decoder input is untrusted and may be arbitrarily long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace decoders {

// Decimal seconds with a point ("12.345") as exact milliseconds: optional
// '-', digits, '.', digits, where either run of digits may be empty but not
// both. Fraction digits past the third are truncated. Nothing when the text is
// malformed or the value leaves int64.
std::optional<int64_t> ParseDecimalMillis(std::string_view text);

// A whole decimal number with an optional sign; 0 when the text is no number
// or leaves int64.
int64_t ParseIntegerOrZero(std::string_view text);

// Up to eight hexadecimal digits (either case) as a signed 32-bit value, so
// "FFFFFFFF" is -1; 0 for an empty, longer or non-hexadecimal text.
int32_t ParseHex32OrZero(std::string_view text);

// One "%d" conversion at `pos`: blanks skipped, optional sign, digits. Nothing
// when there is no number or it leaves int32 (where "%d" is undefined).
struct ScannedInt {
  int32_t value;
  size_t end;  // index after the last digit
};
std::optional<ScannedInt> ScanInt32(std::string_view text, size_t pos);

// A time split for a record: hours (not wrapped at 24), minutes, seconds,
// milliseconds. The record keeps 16 bits of hours.
struct TSplitTime {
  uint64_t hours;
  uint16_t minutes;
  uint16_t seconds;
  uint16_t milliseconds;
};
TSplitTime SplitMilliseconds(uint64_t ms);
// A passing's time: nothing when `ms` is 0 or below or its hours do not fit
// the record's 16 bits.
std::optional<TSplitTime> SplitPassingTime(int64_t ms);

// The time of a passing against a decoder time base (`kNoTimeBase` = none):
// nothing without a base, when the difference overflows, or as above.
constexpr int64_t kNoTimeBase = -1;
std::optional<TSplitTime> PassingTime(int64_t decoderTime, int64_t timeBase);

}  // namespace decoders
