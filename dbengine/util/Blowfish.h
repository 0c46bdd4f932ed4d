// Blowfish block cipher with cipher-block chaining over 8-byte blocks.
// The context is the engine's 4184-byte record: initial vector, chaining
// register, the four S-boxes and the P-array, in that order. A block's two
// halves are big-endian words (the byte order of the published test vectors).
// A context is a stream with a position (the chaining register): one thread
// at a time uses it; nothing is kept outside the context.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrak {

struct TOstrakBlowfishContext {
  uint8_t IV[8];
  uint8_t Feedback[8];  // the previous cipher block; starts equal to IV
  uint32_t S[4][256];
  uint32_t P[18];
};
static_assert(sizeof(TOstrakBlowfishContext) == 4184, "the Blowfish context is a 4184-byte record");

// Key schedule of the published algorithm: key bytes are used cyclically (so
// bytes past the 72nd never matter), then each encipherment starts from the
// previous one's output, beginning with the zero block. `iv` may be null
// (zeros). An empty key raises platform::Exception.
void BlowfishInit(TOstrakBlowfishContext& context, const void* key, size_t keyLength, const void* iv);

// One 8-byte block; `in` and `out` may be the same block.
void BlowfishEncryptBlock(const TOstrakBlowfishContext& context, const void* in, void* out);
void BlowfishDecryptBlock(const TOstrakBlowfishContext& context, const void* in, void* out);

// Cipher-block chaining through the context's Feedback register; `in` and
// `out` may be the same block.
void BlowfishEncryptChained(TOstrakBlowfishContext& context, const void* in, void* out);
void BlowfishDecryptChained(TOstrakBlowfishContext& context, const void* in, void* out);
// Restarts the chain: Feedback = IV.
void BlowfishResetChain(TOstrakBlowfishContext& context);

// out[i] = a[i] ^ b[i]; `out` may be `a` or `b`.
void XorBytes(const void* a, const void* b, void* out, size_t count);

}  // namespace ostrak
