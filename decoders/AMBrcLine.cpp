// AMBrc line protocol; see AMBrcLine.h.
#include "decoders/AMBrcLine.h"

#include <cstdio>
#include <limits>

#include "decoders/DecoderFields.h"

namespace decoders::ambrc {

std::optional<std::string_view> LineText(std::string_view line) {
  // The size test comes first because line[size - 2] needs it, and with three characters SOH, CR
  // and LF are distinct positions. A line of just those three yields an empty text, not nullopt.
  if (line.size() < 3 || line.front() != kSOH || line[line.size() - 2] != '\r' ||
      line.back() != '\n')
    return std::nullopt;
  return line.substr(1, line.size() - 3);
}

CrcParts SplitCrc(std::string_view text) {
  CrcParts parts;
  const size_t tab = text.rfind('\t');
  if (tab == std::string_view::npos) return parts;
  parts.present = true;
  parts.covered = text.substr(0, tab + 1);
  // substr throws when its start lies past the end, hence the test. For "@", TAB, "5", TAB, "x1A"
  // the last TAB is at 3, so covered has 4 characters and crcText is "1A". The skipped character
  // is not compared with 'x'.
  if (tab + 2 <= text.size()) parts.crcText = text.substr(tab + 2);
  return parts;
}

bool CrcTextMatches(uint16_t crc, std::string_view crcText) {
  char hex[8];
  const int n = std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(crc));
  return n > 0 && crcText == std::string_view(hex, static_cast<size_t>(n));
}

Fields::Fields(std::string_view text) {
  if (text.empty()) return;
  kind_ = text[0];
  size_t start = 1;
  // The TAB after the kind is optional here; without it field 1 starts right behind the kind.
  if (start < text.size() && text[start] == '\t') ++start;
  // Each field ends at a TAB; the rest after the last TAB is not a field.
  while (start < text.size()) {
    const size_t tab = text.find('\t', start);
    if (tab == std::string_view::npos) break;
    // Two TABs in a row store an empty field, so the fields after it keep their numbers.
    fields_.push_back(text.substr(start, tab - start));
    start = tab + 1;
  }
}

std::string_view Fields::Text(size_t n) const {
  // Zero is refused first, since n - 1 would wrap around on an unsigned n.
  if (n == 0 || n > fields_.size()) return {};
  return fields_[n - 1];
}

std::optional<int64_t> Fields::Value(size_t n) const {
  const std::string_view text = Text(n);
  if (text.find('.') != std::string_view::npos) return ParseDecimalMillis(text);
  return ParseIntegerOrZero(text);
}

std::optional<Status> ParseStatus(const Fields& fields) {
  const auto noise = fields.Value(3);
  if (!noise) return std::nullopt;
  // A noise number too large for int32_t does not drop the line; it is reported as -1.
  const bool fits = *noise >= std::numeric_limits<int32_t>::min() &&
                    *noise <= std::numeric_limits<int32_t>::max();
  return Status{fits ? static_cast<int32_t>(*noise) : -1};
}

std::optional<Record> ParseRecord(const Fields& fields) {
  const auto id = fields.Value(1);
  const auto kind = fields.Value(3);
  if (!id || !kind) return std::nullopt;
  // Kinds other than clock, acknowledge and version keep value 0 and an empty version.
  Record record{*id, *kind, 0, {}};
  if (*kind == kRecordClock || *kind == kRecordAcknowledge) {
    const auto value = fields.Value(4);
    if (!value) return std::nullopt;
    record.value = *value;
  } else if (*kind == kRecordVersion) {
    // The version is text: its fields are not read as numbers.
    for (size_t n = 4; !fields.Text(n).empty(); ++n) {
      // Text gives an empty view past the last field, which ends the loop. Fields "4" and "5"
      // become "4 5 ", with the trailing blank kept.
      record.version += fields.Text(n);
      record.version += ' ';
    }
  }
  return record;
}

std::optional<Passing> ParsePassing(const Fields& fields) {
  // Indexed by field number, so slots 0 and 1 stay unused.
  std::optional<int64_t> v[8];
  for (size_t n = 2; n <= 7; ++n) {
    v[n] = fields.Value(n);
    if (!v[n]) return std::nullopt;
  }
  // Transponder 0 is no kart (it comes from an empty or garbled field), and a
  // number beyond 32 bits must not wrap onto another kart.
  if (*v[3] <= 0 || *v[3] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto u32 = [](int64_t x) { return static_cast<uint32_t>(x); };
  return Passing{u32(*v[2]), u32(*v[3]), *v[4], u32(*v[5]), u32(*v[6]), u32(*v[7])};
}

std::string CommandBody(uint8_t decoderId, std::string_view command) {
  std::string body = "?;";
  // to_string takes the uint8_t as an int, so id 5 is written as the digit "5", not as a character
  // code.
  body += std::to_string(decoderId);
  body += ";0;";
  body += command;
  body += ';';
  return body;
}

std::string CommandLine(std::string_view body, uint16_t crc) {
  char hex[8];
  const int n = std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(crc));
  // SOH and 'x' stay outside the CRC, which the caller computes over body alone; 0x0A3F is
  // appended as "xA3F".
  std::string line(1, kSOH);
  line += body;
  line += 'x';
  line.append(hex, static_cast<size_t>(n));
  line += "\r\n";
  return line;
}

}  // namespace decoders::ambrc
