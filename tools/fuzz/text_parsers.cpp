// Fuzz target: the engine's text parsers (SQL literals, defaults) and the
// given-format parsers of text import, plus the in-place field-buffer
// conversions at the exact capacity of the input. Input: one selector byte,
// then the text; given formats come first, separated by zero bytes.
// Whatever parses must write a text that parses back to the same value.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/util/TextConversions.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"

namespace {

using ostrak::TOstrakLocaleSettings;

// Aborts instead of throwing, so the EConvertError handlers around the checks cannot swallow a
// failed check.
void Check(bool ok) {
  if (!ok) std::abort();
}

// Compares the two integer parts that SplitDateTime yields, not the doubles, so a rounding
// difference too small to change either part still counts as equal. If either value cannot be
// split, the result is false.
bool SameInstant(double a, double b) {
  int32_t da = 0, ma = 0, db = 0, mb = 0;
  return platform::SplitDateTime(a, da, ma) && platform::SplitDateTime(b, db, mb) && da == db &&
         ma == mb;
}

// Cuts the text up to the first zero byte off the front of in: "a\0b" returns "a" and leaves "b".
// Without a zero byte the whole rest is returned and in becomes empty, so a further call yields an
// empty part.
std::string_view NextPart(std::string_view& in) {
  const size_t zero = in.find('\0');
  std::string_view part = in.substr(0, zero);
  in = zero == std::string_view::npos ? std::string_view() : in.substr(zero + 1);
  return part;
}

void EngineFormats(int mode, std::string_view text, const TOstrakLocaleSettings& s) {
  try {
    switch (mode) {
      case 0: {
        const double v = ostrak::EngineTextToDate(text);
        // A date must come back as exactly the same double; times and timestamps go through
        // SameInstant instead.
        Check(ostrak::EngineTextToDate(ostrak::DateToEngineText(v)) == v);
        break;
      }
      case 1: {
        const double v = ostrak::EngineTextToTime(text);
        // The value is written in both forms, flag 1 and flag 0, and each has to read back as the
        // same instant.
        Check(SameInstant(ostrak::EngineTextToTime(ostrak::TimeToEngineText(1, v)), v));
        Check(SameInstant(ostrak::EngineTextToTime(ostrak::TimeToEngineText(0, v)), v));
        break;
      }
      case 2: {
        const double v = ostrak::EngineTextToTimestamp(text);
        Check(SameInstant(ostrak::EngineTextToTimestamp(ostrak::TimestampToEngineText(1, v)), v));
        break;
      }
      case 3: {
        const double v = ostrak::EngineTextToFloat(text, s);
        const std::string written = ostrak::FloatToEngineText(v);
        // Compares the two written texts, not the doubles: digits lost in the first writing are
        // accepted, but a second trip must not change the text again.
        Check(ostrak::FloatToEngineText(ostrak::EngineTextToFloat(written, s)) == written);
        break;
      }
      case 4: {
        const int64_t v = ostrak::EngineTextToCurrency(text, s);
        Check(ostrak::EngineTextToCurrency(ostrak::CurrencyToEngineText(v), s) == v);
        break;
      }
      // The entry point sends modes 0 to 5 here, so this is mode 5.
      default: {
        const int32_t v = ostrak::AnsiStrToInt(text);
        Check(ostrak::AnsiStrToInt(ostrak::IntToAnsiStr(v)) == v);
        break;
      }
    }
  } catch (const platform::EConvertError&) {
  }
}

void GivenFormats(int mode, std::string_view in, const TOstrakLocaleSettings& s) {
  const std::string_view dateFormat = NextPart(in);
  // Only mode 7 takes two formats from the input. In modes 5 and 6 both names mean the same single
  // format, and everything after its zero byte is the text.
  const std::string_view timeFormat = mode == 7 ? NextPart(in) : dateFormat;
  const std::string_view text = in;
  try {
    double v = 0;
    if (mode == 5)
      v = ostrak::FormattedTextToDate(text, dateFormat, s);
    else if (mode == 6)
      v = ostrak::FormattedTextToTime(text, timeFormat);
    else
      v = ostrak::FormattedTextToDateTime(text, dateFormat, timeFormat, s);
    std::string written;
    // Reached only when the text was parsed; a value that was accepted must be writable with
    // either format.
    Check(ostrak::TryFormatDateTime(dateFormat, v, s, written));
    Check(ostrak::TryFormatDateTime(timeFormat, v, s, written));
  } catch (const platform::EConvertError&) {
  }
  // The results are ignored, and the calls stand outside the try, so even a conversion error from
  // them would end the run.
  ostrak::IsValidLocalDateTimeText(text, s);
  ostrak::IsValidLocalTimeText(text, s);
}

void FieldBuffers(int mode, std::string_view in, const TOstrakLocaleSettings& s) {
  const std::string_view dateFormat = NextPart(in);
  const std::string_view timeFormat = NextPart(in);
  // The buffer is exactly the rest of the input: a text without its
  // terminator, or too short for the value, must be refused without a read
  // or write past the end.
  std::vector<char> buffer(in.begin(), in.end());
  const int types[] = {2, 10, 11, 7, 8};
  // The remainder by 5 picks the type and the quotient picks the conversion, so 20 successive
  // modes cover each pair. Mode 7 gives types[2], which is 11, and case 1.
  const int type = types[static_cast<size_t>(mode) % 5];
  switch (mode / 5 % 4) {
    case 0:
      ostrak::TextToDateTimeField(buffer.data(), buffer.size(), type);
      break;
    case 1:
      ostrak::FormattedTextToDateTimeField(buffer.data(), buffer.size(), type, dateFormat,
                                           timeFormat, s);
      break;
    case 2:
      ostrak::DateTimeFieldToFormattedText(buffer.data(), buffer.size(), type, dateFormat,
                                           timeFormat, s);
      break;
    default:
      // Modes that get here have a mode % 40 of 15 to 19 or 35 to 39. The second call works on
      // whatever the first left in the buffer.
      ostrak::FormattedTextToNumberField(buffer.data(), buffer.size(), type, mode % 40, ',', s);
      ostrak::NumberFieldToFormattedText(buffer.data(), buffer.size(), type, ',');
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Set once per process, before the first parse, so that a result depending on the current day
  // stays the same whenever an input is replayed.
  static const bool fixedToday = [] {
    const double day = platform::EncodeDate(2026, 12, 13);
    ostrak::SetTodaySource([day] { return day; });
    return true;
  }();
  (void)fixedToday;
  if (size == 0 || size > 4096) return 0;
  const int selector = data[0];
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  TOstrakLocaleSettings s;
  if (selector & 0x80) s.DecimalSeparator = ',';
  // The top bit selects the decimal comma and the low seven bits the mode: 0x87 means comma and
  // mode 7, which reaches GivenFormats as 6.
  const int mode = selector & 0x7F;
  if (mode < 6)
    EngineFormats(mode, in, s);
  else if (mode < 9)
    GivenFormats(mode - 1, in, s);
  else
    FieldBuffers(mode - 9, in, s);
  return 0;
}
