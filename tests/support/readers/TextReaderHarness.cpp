// Test helpers for the text readers; see TextReaderHarness.h.
#include <chrono>
#include <cstdio>

#include "tests/support/readers/TextReaderHarness.h"

namespace textreaders_test {

// Makes the checksummed AMBrc lines that tests send or expect, reads lines back from a pty and
// formats record times. Both framing helpers take their checksum from OracleCrc, which runs bit by
// bit over all but the last two bytes and then XORs those two in as one big-endian number. A text
// shorter than two bytes gives 0, which also keeps the unsigned size() - 2 from wrapping.
uint16_t OracleCrc(const std::string& text) {
  if (text.size() < 2) return 0;
  uint16_t crc = 0x1D0F;
  for (size_t i = 0; i < text.size() - 2; ++i) {
    crc ^= static_cast<uint16_t>(static_cast<uint8_t>(text[i]) << 8);
    for (int k = 0; k < 8; ++k)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  // For "AB" the loop above does not run, and the result is 0x1D0F ^ 0x4142 = 0x5C4D.
  const auto last2 = static_cast<uint16_t>(static_cast<uint8_t>(text[text.size() - 2]) << 8 |
                                           static_cast<uint8_t>(text[text.size() - 1]));
  return crc ^ last2;
}

std::string FrameAMBrc(const std::string& covered) {
  char hex[8];
  // %X writes no leading zeros, so 0x00A3 goes out as "A3".
  std::snprintf(hex, sizeof hex, "%X", OracleCrc(covered));
  return "\x01" + covered + "x" + hex + "\r\n";
}

std::string AMBrcCommand(int decoderId, const std::string& text) {
  const std::string body = "?;" + std::to_string(decoderId) + ";0;" + text + ";";
  char hex[8];
  std::snprintf(hex, sizeof hex, "%X", OracleCrc(body));
  return "\x01" + body + "x" + hex + "\r\n";
}

std::vector<std::string> ReadLines(platform::PseudoTerminal& pty, size_t n, int timeoutMs) {
  std::vector<std::string> lines;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
    pending += pty.Read(65536, 50);
    // Takes every complete line out of the chunk, so more than `n` lines may be returned.
    for (size_t end; (end = pending.find("\r\n")) != std::string::npos;) {
      lines.push_back(pending.substr(0, end + 2));
      pending.erase(0, end + 2);
    }
  }
  if (!pending.empty()) lines.push_back(pending);  // a torn line shows in the failure
  return lines;
}

std::string TimeText(const decoders::TDecoderRecord& r) {
  char text[32];
  std::snprintf(text, sizeof text, "%u:%02u:%02u.%03u", r.hours, r.minutes, r.seconds,
                r.milliseconds);
  return text;
}

}  // namespace textreaders_test
