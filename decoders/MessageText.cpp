// Text lines of decoder messages; see MessageText.h for the format.
#include "decoders/MessageText.h"

#include <cinttypes>
#include <cstdio>

namespace decoders {

namespace {

// The largest float takes 39 digits before the point, so with sign, decimal and NUL it fits the
// buffer.
std::string Float1(float v) {
  char b[64];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(v));
  return b;
}

std::string RecordTime(const TDecoderRecord& r) {
  return FormatElapsed(r.hours, r.minutes, r.seconds, r.milliseconds);
}

}  // namespace

// Only pads and never carries, so the parts must already be split: 100, 5, 9, 7 gives
// "100:05:09.007". The longest possible output, 20 digits of hours and 10 for each other part,
// still fits 64 bytes.
std::string FormatElapsed(uint64_t hours, unsigned minutes, unsigned seconds, unsigned ms) {
  char b[64];
  std::snprintf(b, sizeof b, "%" PRIu64 ":%02u:%02u.%03u", hours, minutes, seconds, ms);
  return b;
}

std::string EscapeText(const std::string& text) {
  std::string out;
  // Iterating as unsigned char matters: a negative char would be sign-extended and print as more
  // than two hex digits. Byte 0xE9 gives \xE9 and a line feed \x0A, so an escaped text can't break
  // its line.
  for (unsigned char c : text) {
    // Escaping the backslash keeps a literal "\x41" in the input, printed as "\x5Cx41", distinct
    // from an escaped byte.
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

std::string FormatPassing(const TPassingRecord& r) {
  std::string s =
      "passing role=" + std::to_string(r.role) + " transponder=" + std::to_string(r.transponder) +
      " time=" + RecordTime(r) + " number=" + std::to_string(r.passingNumber) +
      " hits=" + std::to_string(r.hits) + " strength=" + std::to_string(r.strength) +
      " battery=" + std::to_string(r.batteryLow ? 1 : 0) +
      " flags=" + std::to_string(r.decoderFlags) + " voltage=" + Float1(r.transponderVoltage) +
      " temperature=" + Float1(r.transponderTemperature) +
      " extra=" + std::to_string(r.extraValue) +
      " resend_end=" + std::to_string(r.resendEnd ? 1 : 0);
  return s;
}

std::string FormatStatus(const TDecoderStatusRecord& r) {
  return "status role=" + std::to_string(r.role) +
         " connected=" + std::to_string(r.connected ? 1 : 0) + " noise=" + std::to_string(r.noise) +
         " satellites=" + std::to_string(r.satellites) + " voltage=" + Float1(r.inputVoltage) +
         " temperature=" + Float1(r.temperature) +
         " satdata=" + std::to_string(r.satelliteData ? 1 : 0);
}

std::string FormatClock(const TDecoderClockRecord& r) {
  return "clock role=" + std::to_string(r.role) + " time=" + RecordTime(r);
}

// Here `length` is the stored value, not the size of `bytes`, so the two can differ in the output.
std::string FormatRaw(const TDecoderRawRecord& r) {
  std::string hex;
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t b : r.bytes) {
    // High nibble first, with leading zeros kept: 0x0A becomes "0a".
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 15]);
  }
  return "raw role=" + std::to_string(r.role) + " type=" + std::to_string(r.recordType) +
         " length=" + std::to_string(r.length) + " fields=" + EscapeText(r.text) + " bytes=" + hex;
}

// The record travels as an integer holding its address, and `kind` alone selects the cast, so
// sender and switch must agree on the type behind each kind. The record is only read and must stay
// alive during the call; the returned strings are copies.
std::vector<std::string> FormatDecoderMessage(uint32_t kind, platform::LParam record) {
  // Each known kind dereferences the record, so a zero one is reported as unknown even if the kind
  // is valid.
  if (record == 0) return {"unknown kind=" + std::to_string(kind)};
  switch (kind) {
    case dmkPassing:
      return {FormatPassing(*reinterpret_cast<const TPassingRecord*>(record))};
    case dmkStatus:
      return {FormatStatus(*reinterpret_cast<const TDecoderStatusRecord*>(record))};
    case dmkClock:
      return {FormatClock(*reinterpret_cast<const TDecoderClockRecord*>(record))};
    case dmkRaw:
      return {FormatRaw(*reinterpret_cast<const TDecoderRawRecord*>(record))};
    case dmkDiscovery: {
      const auto& list = *reinterpret_cast<const TStringList*>(record);
      if (list.empty()) return {"discovery"};
      std::vector<std::string> lines;
      for (const std::string& e : list) lines.push_back("discovery " + EscapeText(e));
      return lines;
    }
    default:
      return {"unknown kind=" + std::to_string(kind)};
  }
}

}  // namespace decoders
