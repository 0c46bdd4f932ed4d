// P3Frame: see P3Frame.h for what it keeps and its invariants.
#include "decoders/P3Frame.h"

namespace decoders {

// ---- assembly ----

P3FrameAssembler::Result P3FrameAssembler::Feed(uint8_t byte) {
  // A finished record stays in the buffer until the next byte of any value arrives, so the caller
  // must use it before feeding again.
  if (complete_) {
    buffer_.clear();
    complete_ = false;
  }
  // Escaping keeps this value out of a record's inside, so meeting it there means the previous
  // record was cut off. The partial one is dropped and assembly starts over.
  if (byte == kP3Start) {
    buffer_.clear();
    buffer_.push_back(byte);
    inRecord_ = true;
    return Result::kNone;
  }
  if (!inRecord_) return Result::kNone;  // junk between records
  buffer_.push_back(byte);
  // Tested before the size limit, so a record of exactly kP3MaxRecord bytes still passes.
  if (byte == kP3End) {
    inRecord_ = false;
    complete_ = true;
    return Result::kRecord;
  }
  if (buffer_.size() >= kP3MaxRecord) {
    // After an overflow the remaining bytes are skipped as junk until the next start byte.
    Reset();
    return Result::kOverflow;
  }
  return Result::kNone;
}

void P3FrameAssembler::Reset() {
  buffer_.clear();
  inRecord_ = false;
  complete_ = false;
}

// ---- escaping ----

bool UnescapeP3Frame(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  out.clear();
  // The size test guards data[size - 1]. On any false return after this line, `out` may hold part
  // of a frame.
  if (size < 2 || data[0] != kP3Start || data[size - 1] != kP3End) return false;
  out.reserve(size);
  out.push_back(kP3Start);
  const size_t last = size - 1;
  for (size_t i = 1; i < last; ++i) {
    uint8_t b = data[i];
    if (b == kP3Escape) {
      if (i + 1 >= last) return false;  // nothing left to escape before the end byte
      b = static_cast<uint8_t>(data[++i] - 0x20);
    }
    out.push_back(b);
  }
  out.push_back(kP3End);
  return true;
}

std::vector<uint8_t> BuildP3Frame(const std::vector<uint8_t>& body, const P3CrcFunction& crc) {
  // The length at bytes 2-3 stays 0, which ParseUnescaped accepts as not stated. The flags at 6-7
  // stay 0 too, meaning one-byte field lengths, as P3BodyBuilder writes them.
  std::vector<uint8_t> plain{kP3Start, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  plain.insert(plain.end(), body.begin(), body.end());
  plain.push_back(kP3End);
  // Computed over the unescaped frame with its checksum bytes still zero, the same state
  // ParseUnescaped recreates. It must precede escaping, since the checksum bytes may need escaping
  // themselves.
  const uint16_t c = crc(plain.data(), plain.size());
  plain[4] = static_cast<uint8_t>(c & 0xFF);
  plain[5] = static_cast<uint8_t>(c >> 8);

  std::vector<uint8_t> out;
  out.reserve(plain.size() + 8);
  out.push_back(kP3Start);
  // The outer start and end bytes are left out of the loop and stay raw; an 8F in between goes out
  // as the escape byte and AF.
  for (size_t i = 1; i + 1 < plain.size(); ++i) {
    const uint8_t b = plain[i];
    if (b == kP3Escape || b == kP3Start || b == kP3End) {
      out.push_back(kP3Escape);
      out.push_back(static_cast<uint8_t>(b + 0x20));
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kP3End);
  return out;
}

// ---- bodies ----

P3BodyBuilder::P3BodyBuilder(uint16_t type) {
  // Low byte first: type 0x0102 is stored as 02 01. In the built frame it lands at bytes 8-9,
  // where the parser reads it.
  body_.push_back(static_cast<uint8_t>(type & 0xFF));
  body_.push_back(static_cast<uint8_t>(type >> 8));
}

P3BodyBuilder& P3BodyBuilder::Empty(uint8_t tag) {
  body_.push_back(tag);
  body_.push_back(0);
  return *this;
}

P3BodyBuilder& P3BodyBuilder::U32(uint8_t tag, uint32_t value) {
  uint8_t b[4];
  // Little-endian, so 0x01020304 becomes 04 03 02 01, the order Number reads back.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return Bytes(tag, b, 4);
}

P3BodyBuilder& P3BodyBuilder::U64(uint8_t tag, uint64_t value) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  return Bytes(tag, b, 8);
}

P3BodyBuilder& P3BodyBuilder::Bytes(uint8_t tag, const uint8_t* data, uint8_t size) {
  body_.push_back(tag);
  body_.push_back(size);
  body_.insert(body_.end(), data, data + size);
  return *this;
}

// ---- parsing ----

P3ParseStatus P3Record::Parse(const uint8_t* data, size_t size, const P3CrcFunction& crc) {
  std::vector<uint8_t> plain;
  if (!UnescapeP3Frame(data, size, plain)) {
    // Clears what an earlier parse left, so a rejected frame can't be read through old fields.
    fields_.clear();
    bytes_.clear();
    type_ = flags_ = 0;
    return P3ParseStatus::kNotFramed;
  }
  return ParseUnescaped(std::move(plain), crc, size);
}

// Fields are kept as offsets into bytes_, not as copies. After kFieldPastEnd the type, the flags
// and the fields before the bad one stay filled, so callers have to check the status.
P3ParseStatus P3Record::ParseUnescaped(std::vector<uint8_t> frame, const P3CrcFunction& crc,
                                       size_t lineSize) {
  fields_.clear();
  type_ = flags_ = 0;
  bytes_ = std::move(frame);
  const size_t n = bytes_.size();
  if (n < 2 || bytes_.front() != kP3Start || bytes_.back() != kP3End)
    return P3ParseStatus::kNotFramed;
  // The fixed reads below, up to bytes_[9], rely on this bound.
  if (n < kP3MinFrame) return P3ParseStatus::kTooShort;

  const uint16_t sent = static_cast<uint16_t>(bytes_[4] | (bytes_[5] << 8));
  // The checksum is taken with its own two bytes zeroed; they are then restored, so bytes_ keeps
  // the frame as it was sent.
  bytes_[4] = bytes_[5] = 0;
  const uint16_t computed = crc(bytes_.data(), n);
  bytes_[4] = static_cast<uint8_t>(sent & 0xFF);
  bytes_[5] = static_cast<uint8_t>(sent >> 8);
  if (computed != sent) return P3ParseStatus::kBadChecksum;
  const size_t claimed = static_cast<size_t>(bytes_[2] | (bytes_[3] << 8));
  // The stated length may count either form: with 30 plain bytes and two escapes on the line, 0,
  // 30 and 32 all pass.
  if (claimed != 0 && claimed != n && claimed != lineSize) return P3ParseStatus::kBadLength;

  flags_ = static_cast<uint16_t>(bytes_[6] | (bytes_[7] << 8));
  type_ = static_cast<uint16_t>(bytes_[8] | (bytes_[9] << 8));
  const size_t width = (flags_ & 1) ? 4 : 1;
  const size_t end = n - 1;  // index of the final 0x8F
  size_t p = 10;
  while (p < end) {
    const uint8_t tag = bytes_[p];
    if (tag == kP3End) break;
    // Since p < end the subtraction can't wrap, and passing this test guarantees value <= end for
    // the next one.
    if (end - p - 1 < width) return P3ParseStatus::kFieldPastEnd;
    uint32_t len = 0;
    for (size_t i = 0; i < width; ++i) len |= static_cast<uint32_t>(bytes_[p + 1 + i]) << (8 * i);
    const size_t value = p + 1 + width;
    // Compared by subtraction, so a huge 32-bit length can't wrap a sum. With width 1, a tag at 10
    // and length 4 put the value at 12 and the next tag at 16.
    if (len > end - value) return P3ParseStatus::kFieldPastEnd;
    fields_.push_back(P3Field{tag, static_cast<uint32_t>(value), len});
    p = value + len;
  }
  return P3ParseStatus::kOk;
}

// With duplicate tags the last field wins. The pointer leads into fields_ and is invalid after the
// next parse.
const P3Field* P3Record::Find(uint8_t tag) const {
  const P3Field* found = nullptr;
  for (const auto& f : fields_)
    if (f.tag == tag) found = &f;
  return found;
}

// The field must come from this record's current parse, which checked its bounds. Bytes 01 02 give
// 513, an empty field gives 0, and bytes past the eighth are ignored.
uint64_t P3Record::Number(const P3Field& f) const {
  const uint32_t len = f.length < 8 ? f.length : 8;
  uint64_t v = 0;
  for (uint32_t i = 0; i < len; ++i) v |= static_cast<uint64_t>(bytes_[f.offset + i]) << (8 * i);
  return v;
}

std::string P3Record::Text(const P3Field& f) const {
  std::string s;
  for (uint32_t i = 0; i < f.length; ++i) {
    const uint8_t b = bytes_[f.offset + i];
    if (b == 0) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// The default stands in only for an absent tag; a field present with length 0 yields 0.
uint64_t P3Record::NumberOr(uint8_t tag, uint64_t def) const {
  const P3Field* f = Find(tag);
  return f ? Number(*f) : def;
}

std::string P3Record::TextOf(uint8_t tag) const {
  const P3Field* f = Find(tag);
  return f ? Text(*f) : std::string();
}

}  // namespace decoders
