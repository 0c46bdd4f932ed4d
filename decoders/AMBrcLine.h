// The AMBrc line protocol without any port: framing of a received line, its
// CRC text, its TAB-separated fields and the three line kinds, and the framing
// of a command. A received line is SOH, kind, TAB, fields each ended by TAB,
// 'x', the CRC in upper-case hexadecimal without leading zeros, CR LF; the CRC
// covers the text from the kind up to and including the last TAB.
// Invariants: every view points into the caller's line and is read only within
// it; the part after the last TAB ('x' and the CRC) is never a field; a value
// that is needed and malformed drops the whole line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace decoders::ambrc {

constexpr char kSOH = '\x01';

// The text between SOH and CR of a complete line (SOH first, CR LF last);
// nothing when the line is not framed so.
std::optional<std::string_view> LineText(std::string_view line);

// Where the CRC of a text sits: `covered` is the text up to and including the
// last TAB; `crcText` starts one character after that TAB (past the 'x') and
// is empty when it would lie past the end. No TAB: unchecked.
struct CrcParts {
  bool present = false;
  std::string_view covered;
  std::string_view crcText;
};
CrcParts SplitCrc(std::string_view text);
// Exact comparison with Format("%X", crc): no lower case, no leading zeros.
bool CrcTextMatches(uint16_t crc, std::string_view crcText);

// The fields of a line text. Field 1 follows the kind and its TAB; fields past
// the last TAB are empty.
class Fields {
 public:
  explicit Fields(std::string_view text);
  char Kind() const { return kind_; }
  // Field n (1-based); empty when absent.
  std::string_view Text(size_t n) const;
  // Its value: exact milliseconds when it holds '.', else a whole number (0
  // when no number). Nothing for a malformed decimal.
  std::optional<int64_t> Value(size_t n) const;

 private:
  char kind_ = 0;
  std::vector<std::string_view> fields_;
};

struct Status {
  int32_t noise;  // -1 when the field does not fit 32 bits
};
struct Record {
  int64_t decoderId;    // field 1
  int64_t recordKind;   // field 3
  int64_t value;        // field 4, read only for kinds 10 and 37
  std::string version;  // kind 33: field 4 on up to the first empty one, each + ' '
};
struct Passing {
  uint32_t passingNumber;
  uint32_t transponder;  // never 0
  int64_t decoderTime;   // milliseconds
  uint32_t hits;
  uint32_t strength;
  uint32_t flags;  // bit 0: battery low
};

// Each gives nothing when the line must be dropped.
std::optional<Status> ParseStatus(const Fields& fields);
std::optional<Record> ParseRecord(const Fields& fields);
std::optional<Passing> ParsePassing(const Fields& fields);

// Record kinds the reader acts on.
constexpr int64_t kRecordClock = 10;
constexpr int64_t kRecordVersion = 33;
constexpr int64_t kRecordAcknowledge = 37;

// The body Format("?;%d;0;%s;", id, command) that the CRC of a command covers,
// and the whole line SOH body 'x' CRC CR LF.
std::string CommandBody(uint8_t decoderId, std::string_view command);
std::string CommandLine(std::string_view body, uint16_t crc);

}  // namespace decoders::ambrc
