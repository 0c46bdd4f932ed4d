// Number readers for decoder fields; see DecoderFields.h. All arithmetic is
// checked with the compiler's overflow builtins.
#include "decoders/DecoderFields.h"

#include <limits>

namespace decoders {
namespace {

// Tests the ASCII range directly, so the answer doesn't depend on the locale, and a negative char
// is simply no digit.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// value = value * 10 + digit, false on int64 overflow.
bool AppendDigit(int64_t& value, char c) {
  // On overflow the builtins still store the wrapped result in value, so value is useless after a
  // false return and callers must give up at once.
  return !__builtin_mul_overflow(value, 10, &value) &&
         !__builtin_add_overflow(value, static_cast<int64_t>(c - '0'), &value);
}

}  // namespace

// "-12.3456" runs through as whole 12 and fraction 345, then 12 * 1000 + 345 = 12345, returned as
// -12345.
std::optional<int64_t> ParseDecimalMillis(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  int64_t whole = 0;
  size_t wholeDigits = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i, ++wholeDigits)
    if (!AppendDigit(whole, text[i])) return std::nullopt;
  // The point is mandatory: "12" gives nothing, while "12." gives 12000 and ".5" gives 500.
  if (i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  int64_t fraction = 0;
  size_t fractionDigits = 0;
  // Digits past the third are still consumed, so that i can reach the end of the text; fraction
  // itself stays at 999 or below.
  for (; i < text.size() && IsDigit(text[i]); ++i, ++fractionDigits)
    if (fractionDigits < 3) fraction = fraction * 10 + (text[i] - '0');
  if (i != text.size() || (wholeDigits == 0 && fractionDigits == 0)) return std::nullopt;
  // Scales a short fraction to thousandths: "1.5" leaves fraction 5 after one digit, and two
  // rounds make it 500.
  for (size_t d = fractionDigits; d < 3; ++d) fraction *= 10;
  int64_t ms = 0;
  if (__builtin_mul_overflow(whole, 1000, &ms) || __builtin_add_overflow(ms, fraction, &ms))
    return std::nullopt;
  return negative ? -ms : ms;  // -ms cannot overflow: ms >= 0
}

// The whole text must be the number: "12 " gives 0, and the caller can't tell that from a real
// "0".
int64_t ParseIntegerOrZero(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return 0;
  // Accumulated as a negative number so that INT64_MIN is reachable.
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return 0;
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, static_cast<int64_t>(text[i] - '0'), &value))
      return 0;
  }
  if (negative) return value;
  // An unsigned "9223372036854775808" ends up here as INT64_MIN, which has no positive counterpart
  // in int64.
  if (value == std::numeric_limits<int64_t>::min()) return 0;
  return -value;
}

int32_t ParseHex32OrZero(std::string_view text) {
  // The length limit keeps the shifts below from dropping bits. Leading zeros count, so
  // "000000001" gives 0.
  if (text.empty() || text.size() > 8) return 0;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (IsDigit(c))
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<uint32_t>(c - 'a' + 10);
    else
      return 0;
    value = (value << 4) | digit;
  }
  return static_cast<int32_t>(value);  // modular since C++20: FFFFFFFF is -1
}

// Text after the digits is allowed, and `end` lets the caller resume there: " -42,7" from 0 gives
// -42 with end 4.
std::optional<ScannedInt> ScanInt32(std::string_view text, size_t pos) {
  size_t i = pos;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t firstDigit = i;
  int64_t value = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Checking after each digit keeps value far from int64 overflow however long the run is. The
    // extra 1 lets 2147483648 through for "-2147483648"; the range check below rejects it without
    // the minus.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (i == firstDigit) return std::nullopt;
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return ScannedInt{static_cast<int32_t>(value), i};
}

// 3,723,004 ms splits into 1 h, 2 min, 3 s and 4 ms.
TSplitTime SplitMilliseconds(uint64_t ms) {
  return TSplitTime{ms / 3'600'000, static_cast<uint16_t>(ms / 60'000 % 60),
                    static_cast<uint16_t>(ms / 1'000 % 60), static_cast<uint16_t>(ms % 1'000)};
}

std::optional<TSplitTime> SplitPassingTime(int64_t ms) {
  if (ms <= 0) return std::nullopt;
  const TSplitTime t = SplitMilliseconds(static_cast<uint64_t>(ms));
  if (t.hours > std::numeric_limits<uint16_t>::max()) return std::nullopt;
  return t;
}

std::optional<TSplitTime> PassingTime(int64_t decoderTime, int64_t timeBase) {
  // Must come before the subtraction, where a base of -1 would pass as a real one and yield
  // decoderTime + 1.
  if (timeBase == kNoTimeBase) return std::nullopt;
  int64_t elapsed = 0;
  if (__builtin_sub_overflow(decoderTime, timeBase, &elapsed)) return std::nullopt;
  return SplitPassingTime(elapsed);
}

}  // namespace decoders
