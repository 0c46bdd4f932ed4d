// One message of the remote protocol, as the server and the remote session
// both build, pack, unpack and read it.
//
// Layout (little-endian): 16-byte signature digest, u32 total length, u8
// compression byte, u16 code (request) or status (reply), u32 data length,
// then the data (values: a u32 length and that many bytes), then zero padding
// up to the total.
//
// Invariants:
// - A packed message's total is 27 + data length rounded up to 8, at least
//   32; encryption covers (total - 20) div 8 blocks from byte 20, so the last
//   four bytes travel as they are (they may be the last data bytes).
// - A received message is trusted for nothing: its total is checked against
//   the receiver's limit before any buffer is sized for it, its data length
//   against the total before anything is inflated, the inflated size against
//   the limit, and every value against the end of the data. Sizes are
//   computed in 64 bits.
// - Values are read by exact width or into a destination of stated capacity;
//   a mismatch raises engine error 15002 and copies nothing.
// - Buffers grow in 64 KiB steps, keep their contents and zero-fill the new
//   part; ResetBuffer brings them back to exactly 64 KiB. They are mapped
//   from the system (TOstrakPageBuffer), so a large one is given back whole
//   when it shrinks, instead of staying in the allocator's arenas.
// - With an account (SetMemory), what Reserve grows the buffer to beyond its
//   first 64 KiB is claimed from it before the buffer grows, and given back
//   when the buffer shrinks or goes; a moved message takes its claim along.
//   (An inflation is claimed through Unpack's own `claim`.)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/os/PageBuffer.h"
#include "dbengine/util/Md5.h"

namespace ostrak {

inline constexpr uint32_t kRemoteHeaderSize = 27;
// The engine's client identifier: the server sends it in its handshake
// reply, the client checks it.
inline constexpr const char kRemoteClientIdentifier[] = "TRACKENGINE";
static_assert(sizeof(kRemoteClientIdentifier) == 12, "the client identifier has 11 letters");
inline constexpr uint32_t kRemoteCipherOffset = 20;
inline constexpr uint32_t kRemoteBufferStep = 65536;
inline constexpr uint32_t kRemoteMinTotal = 32;
// What a connection takes before its session is logged in.
inline constexpr uint32_t kPreLoginMessageLimit = 65536;
// Peers from this version get small replies uncompressed or at level 1.
inline constexpr int64_t kAdaptiveCompressionVersion = 41100;
// A record block, or a run of next or prior records, carries at most this
// many record and bookmark bytes in one reply; the server clamps the count
// asked for, and the client's read-ahead takes the count delivered.
inline constexpr uint64_t kMaxRecordBlockBytes = 16u << 20;

struct TOstrakMessageHeader {
  TOstrakMD5Digest Digest{};
  uint32_t TotalLength = 0;
  uint8_t Compression = 0;
  uint16_t Code = 0;
  uint32_t DataLength = 0;

  void WriteTo(uint8_t* at) const;
  static TOstrakMessageHeader ReadFrom(const uint8_t* at);
};

// 27 + dataLength rounded up to a multiple of 8.
uint64_t RemoteTotalFor(uint64_t dataLength);
// A received total the receiver can take: at least 32, a multiple of 8 and
// within `limit`.
bool IsAcceptableTotal(uint64_t total, uint32_t limit);
// The largest total a request may announce when its data inflates to a
// message of at most `limit` bytes: uncompressed, that message itself;
// compressed, room for a stream that grew instead of shrinking.
uint64_t AnnouncedTotalLimit(uint32_t limit, bool compressed);
// The buffer a message of `size` bytes is held in (whole 64 KiB steps).
uint64_t RemoteBufferFor(uint64_t size);
// The byte that says the level used and the sender's session level.
uint8_t CompressionByte(uint8_t usedLevel, uint8_t sessionLevel);
uint8_t UsedCompressionLevel(uint8_t compressionByte);
uint8_t SessionCompressionLevel(uint8_t compressionByte);
// The level a message of `dataLength` bytes goes out with.
uint8_t ChooseCompressionLevel(int64_t peerVersion, uint8_t sessionLevel, uint32_t dataLength);

// The account a message's buffer claims its growth from.
class IOstrakMessageMemory {
 public:
  virtual ~IOstrakMessageMemory() = default;
  // `bytes` more for a buffer about to grow; raises when they may not be
  // had (the buffer then stays as it is).
  virtual void ClaimMessageMemory(uint64_t bytes) = 0;
  virtual void ReleaseMessageMemory(uint64_t bytes) = 0;
};

class TOstrakRemoteMessage {
 public:
  TOstrakRemoteMessage();
  ~TOstrakRemoteMessage();
  TOstrakRemoteMessage(TOstrakRemoteMessage&& other) noexcept;
  // Gives back this message's claim, then takes the other's buffer, claim
  // and account; the other keeps its account and holds nothing.
  TOstrakRemoteMessage& operator=(TOstrakRemoteMessage&& other) noexcept;

  TOstrakMessageHeader Header;

  uint8_t* Bytes() { return buffer_.Data(); }
  const uint8_t* Bytes() const { return buffer_.Data(); }
  uint32_t Capacity() const { return static_cast<uint32_t>(buffer_.Size()); }
  // Grows to hold `size` bytes (64 KiB steps, contents kept, new part zero).
  // Whoever writes into Bytes() reserves what it writes first.
  void Reserve(uint64_t size);
  // Exactly 64 KiB again, empty (header cleared, position 27).
  void ResetBuffer();
  // A packed message: the buffer shrinks to the whole 64 KiB steps its
  // total takes (a reply reserved for more than it came to).
  void TrimToTotal();
  // The account later growth is claimed from (null: none). Set while the
  // buffer holds no more than its first 64 KiB.
  void SetMemory(IOstrakMessageMemory* memory) { memory_ = memory; }

  // Writing: an empty message (position 27, data length 0), then values.
  void Reset();
  void WriteData(const void* data, uint32_t length);
  void WriteString(const std::string& text) { WriteData(text.data(), static_cast<uint32_t>(text.size())); }
  void WriteU8(uint8_t value) { WriteData(&value, 1); }
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteI64(int64_t value);
  void WriteF64(double value);
  uint32_t WritePosition() const { return position_; }

  // Fills the header (digest, code, compression byte, data length, total),
  // compresses at `usedLevel`, zeroes the padding and, with a cipher context,
  // encrypts. The message is then Header.TotalLength bytes from Bytes().
  void Pack(const TOstrakMD5Digest& digest, uint16_t code, uint8_t usedLevel, uint8_t sessionLevel,
            void* cipher);

  // A received message of Header.TotalLength bytes (checked already with
  // IsAcceptableTotal) in the buffer: deciphers it with a cipher context,
  // reads the header and inflates the data within `limit` (and within what
  // `inflationLimit` gives for its code, when given). False when the data
  // length runs past the total, or when `claim`, asked for the size of the
  // inflated data's buffer before it is made, refuses it; a failed
  // inflation raises 15002. The inflated data replaces the packed data in
  // one buffer of its size. Afterwards the header's total is 27 + the
  // (inflated) data length and reading starts at 27.
  bool Unpack(void* cipher, uint32_t limit,
              const std::function<uint32_t(uint16_t code)>& inflationLimit = nullptr,
              const std::function<bool(uint64_t bufferBytes)>& claim = nullptr);

  // Reading, in the order the sender wrote the values. Past the end of the
  // data, or a value of another width or longer than the destination: 15002.
  uint32_t ReadBytesMax(void* destination, uint32_t capacity);
  void ReadBytesExact(void* destination, uint32_t length);
  std::string ReadString(uint32_t capacity = UINT32_MAX);
  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  int64_t ReadI64();
  double ReadF64();
  uint32_t ReadPosition() const { return position_; }
  bool AtEnd() const { return position_ >= Header.TotalLength; }

 private:
  // The next value's length, checked against the end; the position is then
  // at its bytes.
  uint32_t NextValueLength();
  bool Inflate(uint32_t limit, const std::function<bool(uint64_t bufferBytes)>& claim);
  // Brings the claim to what a buffer of `capacity` bytes takes beyond the
  // first 64 KiB: claims more (may raise) or gives back.
  void ClaimFor(uint64_t capacity);

  TOstrakPageBuffer buffer_;
  IOstrakMessageMemory* memory_ = nullptr;
  uint64_t claimed_ = 0;  // from memory_
  // The most of buffer_ written since ResetBuffer: every write reserves
  // first.
  uint64_t touched_ = 0;
  uint32_t position_ = kRemoteHeaderSize;
};

}  // namespace ostrak
