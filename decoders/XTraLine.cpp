// XTra line protocol and repeat filter; see XTraLine.h.
#include "decoders/XTraLine.h"

#include <limits>

#include "decoders/DecoderFields.h"

namespace decoders::xtra {
namespace {

// Recognises lines by the marks they hold, scans decimal numbers out of them, and filters repeated
// passings by decoder time. Parsing reports no error: what cannot be read keeps its default of 0.
constexpr std::string_view kPassingMark = "/S";
constexpr std::string_view kLapMark = "\\LAP";
constexpr std::string_view kTimeMark = "HOST TIME";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::string_view> LineText(std::string_view line) {
  if (line.size() < 3 || (line.front() != '$' && line.front() != '#') ||
      line[line.size() - 2] != '\r' || line.back() != '\n')
    return std::nullopt;
  return line.substr(0, line.size() - 2);
}

bool IsPassingLine(std::string_view text) {
  return text.find(kPassingMark) != text.npos;
}
bool IsTimeReply(std::string_view text) {
  return text.find(kTimeMark) != text.npos;
}

Passing ParsePassing(std::string_view text) {
  Passing passing;
  const size_t mark = text.find(kPassingMark);
  if (mark == text.npos) return passing;
  const size_t from = mark + kPassingMark.size();
  const size_t colon = text.find(':', from);
  if (colon != text.npos) {
    const int64_t number = ParseIntegerOrZero(text.substr(from, colon - from));
    if (number > 0 && number <= std::numeric_limits<uint32_t>::max())
      passing.transponder = static_cast<uint32_t>(number);
  }
  // The search starts behind "/S", not behind the colon, so the lap numbers are read even when the
  // transponder is missing.
  const size_t lap = text.find(kLapMark, from);
  if (lap == text.npos) return passing;
  size_t pos = lap + kLapMark.size();
  for (size_t i = 0; i < passing.numbers.size(); ++i) {
    if (i > 0) {
      // The first mismatch ends the scan and keeps what was read: "1,2;3" sets numbers[0] and
      // numbers[1] and leaves the rest 0.
      if (pos >= text.size() || text[pos] != ',') break;
      ++pos;
    }
    const auto scanned = ScanInt32(text, pos);
    if (!scanned) break;
    passing.numbers[i] = scanned->value;
    pos = scanned->end;
  }
  return passing;
}

int32_t ParseTimeReply(std::string_view text) {
  const size_t mark = text.find(kTimeMark);
  if (mark == text.npos) return 0;
  for (size_t i = mark + kTimeMark.size(); i < text.size(); ++i) {
    // A '-' counts as a sign only directly before a digit; in "HOST TIME - 120" it is skipped and
    // 120 is read.
    const bool sign = text[i] == '-' && i + 1 < text.size() && IsDigit(text[i + 1]);
    if (!sign && !IsDigit(text[i])) continue;
    const auto scanned = ScanInt32(text, i);
    return scanned ? scanned->value : 0;
  }
  return 0;
}

bool RepeatFilter::Accept(uint32_t transponder, int32_t decoderTime) {
  auto [it, inserted] = last_.try_emplace(transponder, decoderTime);
  if (inserted) return true;
  // Widened first, since the difference of two int32 values can overflow 32 bits.
  const int64_t difference = int64_t{decoderTime} - int64_t{it->second};
  // With 10000 stored, 14999 is dropped and 15000 accepted. A time at least 5000 ms earlier is
  // accepted too, so a decoder clock that jumps back does not block the transponder.
  if (difference > -5000 && difference < 5000) return false;
  it->second = decoderTime;
  return true;
}

}  // namespace decoders::xtra
