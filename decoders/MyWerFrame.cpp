// MyWer frames, base64 and date-times. See MyWerFrame.h.
#include "decoders/MyWerFrame.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/DateTime.h"

namespace decoders {

namespace {

// The position of a character is its six-bit value; Base64Value is the inverse and has to change
// together with this table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for '=' too, which is why DecodeBase64 tests for padding separately.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> MyWerDiscoveryLine(const uint8_t* reply, size_t size) {
  // The size test comes first, so memcmp reads the reply only when it holds exactly the bytes
  // compared, NUL included.
  if (size == kMyWerDiscoverySize && std::memcmp(reply, kMyWerDiscoveryText, size) == 0)
    return std::nullopt;
  const size_t kept = std::min(size, kMyWerMaxMessage);
  const void* nul = kept ? std::memchr(reply, 0, kept) : nullptr;
  // Without a NUL the whole kept part is the line; with one, "AB", NUL, "CD" gives n = 2.
  const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - reply) : kept;
  return std::string(reinterpret_cast<const char*>(reply), n);
}

// The lengths count the whole frame: 3 bytes of header, the payload, then 4 of checksum and CR LF.
// So 9 means an empty payload is enough, and 32 asks for 23 payload bytes. Types not listed need
// 100 bytes.
std::optional<size_t> MyWerMinimumLength(uint8_t type) {
  switch (type) {
    case 0:
      return std::nullopt;
    case kMyWerPassing:
      return 32;
    case kMyWerStatus:
      return 27;
    case kMyWerS:
      return 13;
    case kMyWerText:
      return 9;
    case kMyWerClockSet:
      return 10;
    case kMyWerDateTime:
      return 20;
    case kMyWerSettingsAnswer:
      return 10;
    case kMyWerSettings:
      return 11;
    case 0xFF:
      return 12;
    default:
      return 100;
  }
}

bool MyWerFrameComplete(const uint8_t* frame, size_t length) {
  // The length test must come first: it keeps length - 2 from wrapping and guarantees that
  // frame[1] exists.
  if (length < 2 || frame[length - 2] != '\r' || frame[length - 1] != '\n') return false;
  const std::optional<size_t> minimum = MyWerMinimumLength(frame[1]);
  // CR LF may also occur inside a payload. A passing with that pair at offsets 10 and 11 looks
  // finished at 12 bytes, but the minimum of 32 keeps it open.
  return minimum && length >= *minimum;
}

std::vector<uint8_t> BuildMyWerFrame(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(3 + payload.size());
  frame[0] = 0x00;
  frame[1] = type;
  frame[2] = 0x01;
  std::copy(payload.begin(), payload.end(), frame.begin() + 3);
  // The sum has to be finished before the checksum bytes are appended. For type 3 without payload,
  // 00 03 01 sums to 4, halved to 2, so 00 00 00 02 0D 0A follows.
  uint32_t sum = 0;
  for (uint8_t b : frame) sum += b;  // wraps as the decoder's u32 does
  sum >>= 1;
  frame.push_back(static_cast<uint8_t>(sum >> 24));
  frame.push_back(static_cast<uint8_t>(sum >> 16));
  frame.push_back(static_cast<uint8_t>(sum >> 8));
  frame.push_back(static_cast<uint8_t>(sum));
  frame.push_back('\r');
  frame.push_back('\n');
  return frame;
}

std::vector<uint8_t> BuildMyWerFrame(const std::vector<uint8_t>& message) {
  if (message.empty()) return {};
  return BuildMyWerFrame(message[0], std::vector<uint8_t>(message.begin() + 1, message.end()));
}

// Neither brace is in the base64 alphabet, so the first '}' after the '{' ends the frame.
std::string WrapMyWerNetwork(const std::vector<uint8_t>& frame) {
  std::string wrapped(1, '{');
  wrapped += EncodeBase64(frame.data(), frame.size());
  wrapped += '}';
  return wrapped;
}

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((size + 2) / 3 * 4);
  for (size_t i = 0; i < size; i += 3) {
    const uint32_t b0 = data[i];
    // Missing bytes count as zero bits and their characters become '='. The single byte 4D gives v
    // = 4D0000, six-bit values 19 and 16, hence "TQ==".
    const uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(i + 1 < size ? kAlphabet[v >> 6 & 63] : '=');
    out.push_back(i + 2 < size ? kAlphabet[v & 63] : '=');
  }
  return out;
}

bool DecodeBase64(const char* text, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  std::string chars;
  chars.reserve(size);
  // Filtering comes before the count of four, so line breaks or the network braces may stay in the
  // text: "{TQ==}" decodes to 4D.
  for (size_t i = 0; i < size; ++i)
    if (text[i] == '=' || Base64Value(text[i]) >= 0) chars.push_back(text[i]);
  if (chars.empty() || chars.size() % 4 != 0) return false;
  out.reserve(chars.size() / 4 * 3);
  for (size_t g = 0; g < chars.size(); g += 4) {
    uint32_t v = 0;
    int pads = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = chars[g + k];
      const int d = c == '=' ? 0 : Base64Value(c);
      if (c == '=') ++pads;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Two pads leave one byte; three or four leave none, so a true return can come with an empty
    // `out`.
    const int bytes = pads >= 3 ? 0 : 3 - pads;
    const uint8_t group[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                              static_cast<uint8_t>(v)};
    out.insert(out.end(), group, group + bytes);
    if (pads > 0) break;
  }
  return true;
}

std::optional<int64_t> MyWerDateTimeMs(int year, int month, int day, int hour, int minute,
                                       int second, int millisecond) {
  // The month is checked before DaysInMonth is called with it.
  if (month < 1 || month > 12 || day < 1) return std::nullopt;
  if (day > platform::DaysInMonth(year, month) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59 || millisecond < 0 || millisecond > 999)
    return std::nullopt;
  // Days before 1970 are negative while the time of day still adds forward: 1969-12-31
  // 23:59:59.999 is -86400000 + 86399999 = -1. No time zone is applied.
  const int64_t days = platform::DayNumberOfCivil(year, month, day) - platform::kUnixEpochDayNumber;
  return days * 86400000 + static_cast<int64_t>(hour) * 3600000 + minute * 60000 + second * 1000 +
         millisecond;
}

TMyWerLocalTime MyWerLocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  TMyWerLocalTime t;
  // On failure the caller gets the defaults of the struct, midnight on 1 January 2000.
  if (!localtime_r(&now, &tm)) return t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.dayOfWeek = tm.tm_wday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second is not a decoder time
  return t;
}

std::vector<uint8_t> MyWerClockPayload(const TMyWerLocalTime& t) {
  // 2024 is sent as 24; the added 100 keeps a negative year within 0 to 99. The bytes are plain
  // binary, so December is 0C.
  return {static_cast<uint8_t>(((t.year % 100) + 100) % 100),
          static_cast<uint8_t>(t.month),
          static_cast<uint8_t>(t.day),
          static_cast<uint8_t>(t.dayOfWeek),
          static_cast<uint8_t>(t.hour),
          static_cast<uint8_t>(t.minute),
          static_cast<uint8_t>(t.second)};
}

}  // namespace decoders
