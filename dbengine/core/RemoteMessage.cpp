// One message of the remote protocol; see RemoteMessage.h.
#include "dbengine/core/RemoteMessage.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/util/Compression.h"

namespace ostrak {

// Builds, packs, unpacks and reads one framed message held in a single growable buffer. A sender
// calls Reset, writes length-prefixed values and then Pack, which compresses, pads, fills the
// header and encrypts in that order. A receiver puts the bytes and the announced total in place,
// calls Unpack to undo those steps, and reads the values in the order written. Writing and reading
// share position_, while Header.DataLength grows with writes and Header.TotalLength bounds reads.
// Reserve precedes writes into the buffer, because it also records how much ResetBuffer must zero
// and settles the memory claim.
static_assert(std::endian::native == std::endian::little, "the wire's integers are copied as they lie");

namespace {

// The width written is that of the argument's type, so a header field must keep its declared type.
// memcpy is needed because offsets such as 21 and 23 are not aligned.
template <class T>
void Put(uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
T Get(const uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// The callers rely on this not returning: they go on to copy bytes without another check.
[[noreturn]] void RaiseBadValue() { GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS); }

}  // namespace

// Fields are placed one by one because the struct in memory has alignment padding that the 27 wire
// bytes (16 + 4 + 1 + 2 + 4) do not.
void TOstrakMessageHeader::WriteTo(uint8_t* at) const {
  std::memcpy(at, Digest.data(), Digest.size());
  Put(at + 16, TotalLength);
  at[20] = Compression;
  Put(at + 21, Code);
  Put(at + 23, DataLength);
}

TOstrakMessageHeader TOstrakMessageHeader::ReadFrom(const uint8_t* at) {
  TOstrakMessageHeader header;
  std::memcpy(header.Digest.data(), at, header.Digest.size());
  header.TotalLength = Get<uint32_t>(at + 16);
  header.Compression = at[20];
  header.Code = Get<uint16_t>(at + 21);
  header.DataLength = Get<uint32_t>(at + 23);
  return header;
}

// Adding 7 before the division rounds up: 5 data bytes give 39 / 8 * 8 = 32, and 6 give 40 / 8 * 8
// = 40. Empty data gives 32, the minimum total.
uint64_t RemoteTotalFor(uint64_t dataLength) { return (kRemoteHeaderSize + dataLength + 7) / 8 * 8; }

bool IsAcceptableTotal(uint64_t total, uint32_t limit) {
  return total >= kRemoteMinTotal && total % 8 == 0 && total <= limit;
}

// With a limit of 65536 the data may be 65509 bytes, so uncompressed the result is 65536 again.
// Compressed, 65509 + 8188 + 65536 = 139233 data bytes give a total of 139264. A limit not above
// the header size leaves no data rather than wrapping below zero.
uint64_t AnnouncedTotalLimit(uint32_t limit, bool compressed) {
  const uint64_t data = limit > kRemoteHeaderSize ? limit - kRemoteHeaderSize : 0;
  // Deflate adds a few bytes per 16 KiB to data it cannot shrink; a host's
  // own compression gets the same generous room.
  return RemoteTotalFor(compressed ? data + data / 8 + kRemoteBufferStep : data);
}

// An exact multiple stays as it is: 65536 gives 65536, 65537 gives 131072, and 0 gives 0.
uint64_t RemoteBufferFor(uint64_t size) {
  return (size + kRemoteBufferStep - 1) / kRemoteBufferStep * kRemoteBufferStep;
}

// Level 1 used in a session at level 6 gives 61, and level 0 used there gives 60; equal levels
// give the single digit. Both levels must be 0 to 9, and session level 0 must go with used level
// 0, since a lone digit is read back as both.
uint8_t CompressionByte(uint8_t usedLevel, uint8_t sessionLevel) {
  return usedLevel == sessionLevel ? usedLevel : static_cast<uint8_t>(usedLevel + 10 * sessionLevel);
}

uint8_t UsedCompressionLevel(uint8_t compressionByte) {
  return compressionByte <= 9 ? compressionByte : compressionByte % 10;
}

uint8_t SessionCompressionLevel(uint8_t compressionByte) {
  return compressionByte <= 9 ? compressionByte : compressionByte / 10;
}

// Session level 0 stays 0 at each size, so a session without compression is never given level 1.
// Otherwise 16 bytes go out at 0, 17 to 1024 at level 1, and 1025 at the session's level.
uint8_t ChooseCompressionLevel(int64_t peerVersion, uint8_t sessionLevel, uint32_t dataLength) {
  if (peerVersion < kAdaptiveCompressionVersion || sessionLevel == 0) return sessionLevel;
  if (dataLength <= 16) return 0;
  if (dataLength <= 1024) return 1;
  return sessionLevel;
}

TOstrakRemoteMessage::TOstrakRemoteMessage() { ResetBuffer(); }

// Releases whatever is still claimed; after a move that is zero, so the account is not credited
// twice.
TOstrakRemoteMessage::~TOstrakRemoteMessage() { ClaimFor(0); }

TOstrakRemoteMessage::TOstrakRemoteMessage(TOstrakRemoteMessage&& other) noexcept
    : Header(other.Header),
      buffer_(std::move(other.buffer_)),
      memory_(other.memory_),
      claimed_(other.claimed_),
      touched_(other.touched_),
      position_(other.position_) {
  other.claimed_ = 0;
  other.touched_ = 0;
}

TOstrakRemoteMessage& TOstrakRemoteMessage::operator=(TOstrakRemoteMessage&& other) noexcept {
  if (this == &other) return *this;
  // Must come before memory_ is replaced: the old claim belongs to the old account. A target of 0
  // can only release, never claim.
  ClaimFor(0);
  Header = other.Header;
  buffer_ = std::move(other.buffer_);
  memory_ = other.memory_;
  claimed_ = other.claimed_;
  touched_ = other.touched_;
  position_ = other.position_;
  other.claimed_ = 0;
  other.touched_ = 0;
  return *this;
}

// Works by difference: with 65536 claimed, a capacity of 196608 wants 131072 and claims 65536
// more. claimed_ changes only after the account has answered, so a refused claim leaves it
// correct. Without an account it stays as it is.
void TOstrakRemoteMessage::ClaimFor(uint64_t capacity) {
  const uint64_t wanted = capacity > kRemoteBufferStep ? capacity - kRemoteBufferStep : 0;
  if (!memory_ || wanted == claimed_) return;
  if (wanted > claimed_) {
    memory_->ClaimMessageMemory(wanted - claimed_);
  } else {
    memory_->ReleaseMessageMemory(claimed_ - wanted);
  }
  claimed_ = wanted;
}

void TOstrakRemoteMessage::Reserve(uint64_t size) {
  // Raised even when the buffer is already large enough, since ResetBuffer zeroes only this far.
  touched_ = std::max(touched_, size);
  if (size <= buffer_.Size()) return;
  const uint64_t capacity = RemoteBufferFor(size);
  ClaimFor(capacity);
  try {
    buffer_.Resize(capacity);
  } catch (...) {
    // The buffer did not grow, so the claim goes back to what its present size takes.
    ClaimFor(buffer_.Size());
    throw;
  }
}

void TOstrakRemoteMessage::ResetBuffer() {
  // A buffer of 64 KiB is kept (every request and reply would map and zero
  // a new one), with what the old message took zeroed; a larger one goes.
  if (buffer_.Size() == kRemoteBufferStep)
    std::memset(buffer_.Data(), 0, static_cast<size_t>(std::min<uint64_t>(touched_, kRemoteBufferStep)));
  else
    TOstrakPageBuffer(kRemoteBufferStep).Swap(buffer_);
  // By now the size is one step, so this gives back the whole claim.
  ClaimFor(buffer_.Size());
  touched_ = 0;
  // Nothing of the old message survives: a reply never packed is empty.
  Header = TOstrakMessageHeader{};
  position_ = kRemoteHeaderSize;
}

// Relies on the total that Pack set. A total of 70000 in a 262144-byte buffer shrinks it to
// 131072; it never goes below one step, which ResetBuffer can then reuse.
void TOstrakRemoteMessage::TrimToTotal() {
  const uint64_t capacity = std::max<uint64_t>(RemoteBufferFor(Header.TotalLength), kRemoteBufferStep);
  if (capacity >= buffer_.Size()) return;
  buffer_.Resize(capacity);
  touched_ = std::min<uint64_t>(touched_, capacity);
  ClaimFor(capacity);
}

// Unlike ResetBuffer, this keeps the buffer's size and old bytes, and the other header fields;
// Pack fills those in later.
void TOstrakRemoteMessage::Reset() {
  Reserve(kRemoteHeaderSize);
  position_ = kRemoteHeaderSize;
  Header.DataLength = 0;
}

void TOstrakRemoteMessage::WriteData(const void* data, uint32_t length) {
  // Summed in 64 bits, so a length near the 32-bit maximum cannot wrap into a small reservation.
  Reserve(uint64_t{position_} + 4 + length);
  Put(Bytes() + position_, length);
  // An empty value still writes its length of 0; the test allows data to be null then. A two-byte
  // value written first puts its length at 27 and its bytes at 31, leaving position_ at 33 and
  // DataLength at 6.
  if (length > 0) std::memcpy(Bytes() + position_ + 4, data, length);
  position_ += 4 + length;
  Header.DataLength += 4 + length;
}

// Each value carries its exact width, so it must be read back with the reader of the same type.
void TOstrakRemoteMessage::WriteU16(uint16_t value) { WriteData(&value, sizeof value); }
void TOstrakRemoteMessage::WriteU32(uint32_t value) { WriteData(&value, sizeof value); }
void TOstrakRemoteMessage::WriteI64(int64_t value) { WriteData(&value, sizeof value); }
void TOstrakRemoteMessage::WriteF64(double value) { WriteData(&value, sizeof value); }

// Call it once per message: compression and encryption both overwrite the data in place, so a
// second call would work on packed bytes.
void TOstrakRemoteMessage::Pack(const TOstrakMD5Digest& digest, uint16_t code, uint8_t usedLevel,
                                uint8_t sessionLevel, void* cipher) {
  TOstrakEngineManager& manager = *GetEngineManager();
  if (usedLevel > 0) {
    void* packed = nullptr;
    int32_t packedBytes = 0;
    manager.CompressBuffer(Bytes() + kRemoteHeaderSize, static_cast<int32_t>(Header.DataLength), usedLevel,
                           packed, packedBytes);
    // Data that does not shrink can come back longer than it was, so room is reserved again before
    // the copy.
    Reserve(uint64_t{kRemoteHeaderSize} + static_cast<uint32_t>(packedBytes));
    if (packedBytes > 0) std::memcpy(Bytes() + kRemoteHeaderSize, packed, static_cast<size_t>(packedBytes));
    FreeMemAndNil(packed);
    Header.DataLength = static_cast<uint32_t>(packedBytes);
  }
  const uint64_t total = RemoteTotalFor(Header.DataLength);
  Reserve(total);
  const uint32_t end = kRemoteHeaderSize + Header.DataLength;
  // After compression the bytes past the packed data still hold the plain values. With 200 packed
  // bytes the total is 232, and 227 to 231 are cleared so none of them go out as padding.
  std::memset(Bytes() + end, 0, static_cast<size_t>(total - end));
  Header.Digest = digest;
  Header.TotalLength = static_cast<uint32_t>(total);
  Header.Compression = CompressionByte(usedLevel, sessionLevel);
  Header.Code = code;
  Header.WriteTo(Bytes());
  // Comes last, as it covers the compression byte, code, data length and data. The digest and
  // total before byte 20 stay readable, so the receiver knows the total before deciphering.
  if (cipher) {
    manager.EncryptBuffer(cipher, Bytes() + kRemoteCipherOffset,
                          static_cast<int32_t>(total - kRemoteCipherOffset));
  }
}

bool TOstrakRemoteMessage::Unpack(void* cipher, uint32_t limit,
                                  const std::function<uint32_t(uint16_t code)>& inflationLimit,
                                  const std::function<bool(uint64_t bufferBytes)>& claim) {
  // Saved because ReadFrom replaces Header below; the data length must be checked against the
  // total the caller accepted. That total is at least 32, so subtracting 20 cannot wrap.
  const uint32_t total = Header.TotalLength;
  if (cipher) {
    GetEngineManager()->DecryptBuffer(cipher, Bytes() + kRemoteCipherOffset,
                                      static_cast<int32_t>(total - kRemoteCipherOffset));
  }
  Header = TOstrakMessageHeader::ReadFrom(Bytes());
  // The client chose the data length: it must lie inside what arrived.
  if (uint64_t{kRemoteHeaderSize} + Header.DataLength > total) return false;
  // The per-code limit can only lower the general one. Uncompressed data skips this step, and with
  // it the claim.
  if (UsedCompressionLevel(Header.Compression) != 0 &&
      !Inflate(inflationLimit ? std::min(limit, inflationLimit(Header.Code)) : limit, claim))
    return false;
  // Drops the padding from the total, so reading ends at the last value: 6 data bytes give 33,
  // where the packed total was 40.
  Header.TotalLength = kRemoteHeaderSize + Header.DataLength;
  position_ = kRemoteHeaderSize;
  return true;
}

bool TOstrakRemoteMessage::Inflate(uint32_t limit,
                                   const std::function<bool(uint64_t bufferBytes)>& claim) {
  TOstrakEngineManager& manager = *GetEngineManager();
  // The limit counts the header too, so the data gets what is left of it.
  const size_t room = limit > kRemoteHeaderSize ? limit - kRemoteHeaderSize : 0;
  if (manager.DecompressHandler) {
    // A host's own decompression hands back a block of its own, of a size
    // known only afterwards: the most it may be is claimed.
    if (claim && !claim(RemoteBufferFor(uint64_t{kRemoteHeaderSize} + room))) return false;
    void* plain = nullptr;
    int32_t plainBytes = 0;
    manager.DecompressBuffer(Bytes() + kRemoteHeaderSize, static_cast<int32_t>(Header.DataLength), plain,
                             plainBytes, room);
    Reserve(uint64_t{kRemoteHeaderSize} + static_cast<uint32_t>(plainBytes));
    if (plainBytes > 0) std::memcpy(Bytes() + kRemoteHeaderSize, plain, static_cast<size_t>(plainBytes));
    FreeMemAndNil(plain);
    Header.DataLength = static_cast<uint32_t>(plainBytes);
    return true;
  }
  // Counted first, then inflated straight into a buffer of that size: a
  // stream past the limit costs no memory, and the data is held once.
  const uint8_t* packed = Bytes() + kRemoteHeaderSize;
  try {
    const size_t plainBytes = InflatedLength(packed, Header.DataLength, room);
    const uint64_t bufferBytes = RemoteBufferFor(uint64_t{kRemoteHeaderSize} + plainBytes);
    if (claim && !claim(bufferBytes)) return false;
    TOstrakPageBuffer inflated(bufferBytes);
    // The copied header bytes still state the packed length; the inflated length is set in Header
    // alone.
    std::memcpy(inflated.Data(), Bytes(), kRemoteHeaderSize);
    InflateInto(packed, Header.DataLength, inflated.Data() + kRemoteHeaderSize, plainBytes);
    // Only now may the buffers change places, because packed points into the old one, which is
    // freed with the local at the end of the block.
    buffer_.Swap(inflated);
    touched_ = buffer_.Size();
    Header.DataLength = static_cast<uint32_t>(plainBytes);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    manager.RaiseError(OSTRAK_UNCOMPRESS);
  }
  return true;
}

uint32_t TOstrakRemoteMessage::NextValueLength() {
  const uint64_t end = Header.TotalLength;
  // Tests that the four length bytes exist before reading them, and that the total lies within the
  // buffer.
  if (uint64_t{position_} + 4 > end || end > buffer_.Size()) RaiseBadValue();
  const uint32_t length = Get<uint32_t>(Bytes() + position_);
  // With position 27 and end 33, a length of 2 just fits and 3 raises. The position moves only
  // after both checks.
  if (uint64_t{position_} + 4 + length > end) RaiseBadValue();
  position_ += 4;
  return length;
}

uint32_t TOstrakRemoteMessage::ReadBytesMax(void* destination, uint32_t capacity) {
  const uint32_t start = position_;
  const uint32_t length = NextValueLength();
  if (length > capacity) {
    // NextValueLength has already passed the length, so the position is put back; a caller that
    // catches the error can read the same value again with more room.
    position_ = start;
    RaiseBadValue();
  }
  if (length > 0) std::memcpy(destination, Bytes() + position_, length);
  position_ += length;
  return length;
}

void TOstrakRemoteMessage::ReadBytesExact(void* destination, uint32_t length) {
  const uint32_t start = position_;
  if (NextValueLength() != length) {
    position_ = start;
    RaiseBadValue();
  }
  if (length > 0) std::memcpy(destination, Bytes() + position_, length);
  position_ += length;
}

// The length alone decides where the text ends, so zero bytes within it are kept.
std::string TOstrakRemoteMessage::ReadString(uint32_t capacity) {
  const uint32_t start = position_;
  const uint32_t length = NextValueLength();
  if (length > capacity) {
    position_ = start;
    RaiseBadValue();
  }
  std::string text(reinterpret_cast<const char*>(Bytes() + position_), length);
  position_ += length;
  return text;
}

namespace {

// A value of exactly sizeof(T) bytes.
template <class T>
T ReadFixed(TOstrakRemoteMessage& message) {
  // Left unset because ReadBytesExact either fills all of it or raises before it is returned.
  T value;
  message.ReadBytesExact(&value, sizeof value);
  return value;
}

}  // namespace

uint8_t TOstrakRemoteMessage::ReadU8() { return ReadFixed<uint8_t>(*this); }
uint16_t TOstrakRemoteMessage::ReadU16() { return ReadFixed<uint16_t>(*this); }
uint32_t TOstrakRemoteMessage::ReadU32() { return ReadFixed<uint32_t>(*this); }
int64_t TOstrakRemoteMessage::ReadI64() { return ReadFixed<int64_t>(*this); }
double TOstrakRemoteMessage::ReadF64() { return ReadFixed<double>(*this); }

}  // namespace ostrak
