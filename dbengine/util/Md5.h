// MD5 digest (RFC 1321) over buffers and 8-bit texts.
// The context is the engine's 88-byte record: four state words, the bit count
// as two words (low first) and 64 bytes of pending input. MD5Final leaves the
// whole context zero so no trace of the hashed data stays in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrak {

struct TOstrakMD5Context {
  uint32_t State[4];
  uint32_t Count[2];  // number of bits hashed, modulo 2^64, low word first
  uint8_t Buffer[64];
};
static_assert(sizeof(TOstrakMD5Context) == 88, "the MD5 context is an 88-byte record");

using TOstrakMD5Digest = std::array<uint8_t, 16>;

void MD5Init(TOstrakMD5Context& context);
void MD5Update(TOstrakMD5Context& context, const void* buffer, size_t length);
void MD5Final(TOstrakMD5Digest& digest, TOstrakMD5Context& context);
// The compression function over one 64-byte block (state only; count untouched).
void MD5Transform(TOstrakMD5Context& context, const uint8_t block[64]);

void MD5DigestOfBuffer(const void* buffer, size_t length, TOstrakMD5Digest& digest);
// The bytes MD5 pads a message of `length` bytes to: whole blocks with room
// for the 0x80 byte and the 8-byte bit length.
constexpr size_t MD5PaddedSize(size_t length) { return (length + 8) / 64 * 64 + 64; }
// The digest of the `length` bytes at the start of `blocks`, whose
// MD5PaddedSize(length) bytes the caller provides with zeros after the
// message: the padding is written in place, no copy is taken and nothing is
// wiped (the bytes are the caller's).
void MD5DigestOfPaddedBlocks(uint8_t* blocks, size_t length, TOstrakMD5Digest& digest);
// Engine texts are already 8-bit (CP1252): their bytes are digested as they
// are, without a terminator.
void MD5DigestOfStr(const std::string& text, TOstrakMD5Digest& digest);
bool SameMD5Digest(const TOstrakMD5Digest& a, const TOstrakMD5Digest& b);

}  // namespace ostrak
