// The byte formats of MyWer MCI 330 decoders, free of any reader state:
// frames, their checksum, the base64 wrapping used over TCP, the minimum
// length of each message type, decoder date-times, and the discovery request.
//
// Frame: 00, type, 01, payload, checksum (sum of all preceding bytes as u32,
// shifted right by one, big-endian), CR LF. Over TCP a frame travels as
// '{' base64 '}'. Input checksums are not checked (the decoders' own peers
// do not either).
//
// Invariants: every reader of a received frame first checks
// MyWerFrameComplete, so fixed positions below the type's minimum length are
// always inside the buffer; decoding never writes more than 3/4 of its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace decoders {

inline constexpr uint8_t kMyWerPassing = 'P';
inline constexpr uint8_t kMyWerStatus = 'Q';
inline constexpr uint8_t kMyWerS = 'S';
inline constexpr uint8_t kMyWerText = 0x81;
inline constexpr uint8_t kMyWerClockSet = 0x83;
inline constexpr uint8_t kMyWerDateTime = 0x85;
inline constexpr uint8_t kMyWerSettingsAnswer = 0xB5;
inline constexpr uint8_t kMyWerSettings = 0xB6;

// Requests the reader sends.
inline constexpr uint8_t kMyWerSetClock = 3;
inline constexpr uint8_t kMyWerAskText = 1;
inline constexpr uint8_t kMyWerAskDateTime = 5;
inline constexpr uint8_t kMyWerWriteSettings = '5';
inline constexpr uint8_t kMyWerReadSettings = '6';

// Receive buffers (serial assembly, TCP lines, UDP replies) hold at most this.
inline constexpr size_t kMyWerMaxMessage = 800;

// The discovery request: the text and its terminating NUL, 30 bytes.
inline constexpr char kMyWerDiscoveryText[] = "W#@@@@MYWER@@@@DISCOVER@@@@##";
inline constexpr size_t kMyWerDiscoverySize = sizeof kMyWerDiscoveryText;
static_assert(kMyWerDiscoverySize == 30);

// The discovery-list line of one UDP reply: its bytes up to the first NUL,
// at most kMyWerMaxMessage of them. Nothing for the request itself (a reader
// bound to the port it broadcasts to hears its own request).
std::optional<std::string> MyWerDiscoveryLine(const uint8_t* reply, size_t size);

// Minimum total length of a message of `type`; none for type 0, which is
// never complete.
std::optional<size_t> MyWerMinimumLength(uint8_t type);
// True when `frame` ends with CR LF and is at least its type's minimum long.
bool MyWerFrameComplete(const uint8_t* frame, size_t length);

// The whole frame of `type` with `payload`.
std::vector<uint8_t> BuildMyWerFrame(uint8_t type, const std::vector<uint8_t>& payload);
// The frame of a message given as type byte followed by its payload; an
// empty message gives an empty frame.
std::vector<uint8_t> BuildMyWerFrame(const std::vector<uint8_t>& message);
// '{' + base64 of the frame + '}'.
std::string WrapMyWerNetwork(const std::vector<uint8_t>& frame);

// Standard base64 with '=' padding.
std::string EncodeBase64(const uint8_t* data, size_t size);
// Skips every character outside the alphabet and '=', needs a non-zero
// multiple of 4 of the others, and ends at the first group holding '='
// (each '=' drops one byte). Nothing (false) otherwise.
bool DecodeBase64(const char* text, size_t size, std::vector<uint8_t>& out);

// Calendar date-times as int64 milliseconds: the civil day number (days since
// 1970-01-01) x 86,400,000 + the time of day. Nothing when a field is out of
// range (month 1-12, day within the month, hour <= 23, minute and second
// <= 59, ms <= 999).
std::optional<int64_t> MyWerDateTimeMs(int year, int month, int day, int hour, int minute,
                                       int second, int millisecond);

// The local date and time the clock-set message carries.
struct TMyWerLocalTime {
  int year = 2000;  // full year
  int month = 1;
  int day = 1;
  int dayOfWeek = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
};
// The computer's local time now.
TMyWerLocalTime MyWerLocalNow();
// The payload of message 3 for `t`.
std::vector<uint8_t> MyWerClockPayload(const TMyWerLocalTime& t);

}  // namespace decoders
