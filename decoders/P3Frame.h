// P3 frame codec: record assembly, escaping, checksum and the field walk.
//
// On the line a frame is 0x8E, escaped header and fields, 0x8F. Inside the
// frame 0x8D, 0x8E and 0x8F travel as 0x8D, b + 0x20. The unescaped frame is
//   0 0x8E | 1 version | 2-3 length | 4-5 CRC | 6-7 flags | 8-9 type | fields | 0x8F
// with little-endian numbers; the CRC covers the whole unescaped frame with
// bytes 4-5 zeroed. Fields are tag, length (1 byte, or 4 when flags bit 0 is
// set), value.
//
// The length field (bytes 2-3) must agree with the frame: 0 (not given, as
// this program's own requests send it) or the frame's length, unescaped or
// as it came on the line. Anything else is refused: a checksum is no proof
// that a record is what it claims to be.
//
// Invariants of the parser, which sees bytes from any decoder or any host that
// answers a broadcast: a parsed record is at least 11 bytes; every field lies
// wholly between byte 10 and the final 0x8F (a length is compared with the
// bytes left, never added to a position); numbers read at most 8 bytes; texts
// stay inside their field. Anything else is reported, never read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace decoders {

inline constexpr uint8_t kP3Start = 0x8E;
inline constexpr uint8_t kP3End = 0x8F;
inline constexpr uint8_t kP3Escape = 0x8D;
inline constexpr size_t kP3MaxRecord = 2000;
inline constexpr size_t kP3MinFrame = 11;

// The checksum the frames carry (the reader base's CRC-16).
using P3CrcFunction = std::function<uint16_t(const uint8_t*, size_t)>;

// Gathers escaped records out of a byte stream: 0x8E restarts a record, 0x8F
// ends it. Bytes outside a record are dropped. A record that reaches
// kP3MaxRecord bytes is discarded and the assembler waits for the next 0x8E.
class P3FrameAssembler {
 public:
  enum class Result { kNone, kRecord, kOverflow };

  Result Feed(uint8_t byte);
  // The escaped record just completed (0x8E ... 0x8F); valid after kRecord
  // until the next Feed.
  const std::vector<uint8_t>& Record() const { return buffer_; }
  void Reset();

 private:
  std::vector<uint8_t> buffer_;
  bool inRecord_ = false;
  bool complete_ = false;
};

// Unescapes a record that starts with 0x8E and ends with 0x8F. False (with a
// partial copy in `out`) when it does not, or when an escape byte has nothing to escape
// before the final 0x8F.
bool UnescapeP3Frame(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

// Frames a body (record type and fields): header with version 2, length 0,
// flags 0, the CRC, then escapes everything between the first and last byte.
std::vector<uint8_t> BuildP3Frame(const std::vector<uint8_t>& body, const P3CrcFunction& crc);

// Body of a record the reader sends: type, then fields with 1-byte lengths.
class P3BodyBuilder {
 public:
  explicit P3BodyBuilder(uint16_t type);
  P3BodyBuilder& Empty(uint8_t tag);  // a field of length 0 asks for the value
  P3BodyBuilder& U32(uint8_t tag, uint32_t value);
  P3BodyBuilder& U64(uint8_t tag, uint64_t value);
  P3BodyBuilder& Bytes(uint8_t tag, const uint8_t* data, uint8_t size);
  const std::vector<uint8_t>& Body() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

struct P3Field {
  uint8_t tag = 0;
  uint32_t offset = 0;  // of the value in the unescaped frame
  uint32_t length = 0;
};

enum class P3ParseStatus {
  kOk,
  kNotFramed,  // no 0x8E ... 0x8F, or an escape before the end byte
  kTooShort,   // fewer than 11 bytes unescaped
  kBadChecksum,
  kBadLength,     // the length field disagrees with the frame
  kFieldPastEnd,  // a tag, length or value runs past the final 0x8F
};

// One unescaped, checked record.
class P3Record {
 public:
  // Unescapes, checks and walks an escaped record.
  P3ParseStatus Parse(const uint8_t* data, size_t size, const P3CrcFunction& crc);
  // Checks and walks a frame that is already unescaped (a raw-record copy);
  // `lineSize` is its length as it came on the line (0: unknown).
  P3ParseStatus ParseUnescaped(std::vector<uint8_t> frame, const P3CrcFunction& crc,
                               size_t lineSize = 0);

  uint16_t Type() const { return type_; }
  uint16_t Flags() const { return flags_; }
  const std::vector<uint8_t>& Bytes() const { return bytes_; }  // unescaped frame
  const std::vector<P3Field>& Fields() const { return fields_; }

  // The last field with `tag`, or null.
  const P3Field* Find(uint8_t tag) const;
  // Little-endian value of at most the first 8 bytes of the field.
  uint64_t Number(const P3Field& f) const;
  // The field's bytes up to the first NUL.
  std::string Text(const P3Field& f) const;
  // Shorthands: absent fields give `def` / the empty text.
  uint64_t NumberOr(uint8_t tag, uint64_t def) const;
  std::string TextOf(uint8_t tag) const;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<P3Field> fields_;
  uint16_t type_ = 0;
  uint16_t flags_ = 0;
};

}  // namespace decoders
