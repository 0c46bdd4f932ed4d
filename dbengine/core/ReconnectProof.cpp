// The re-connection's proof (see ReconnectProof.h).
#include "dbengine/core/ReconnectProof.h"

#include <algorithm>

namespace ostrak {

namespace {

// Builds and parses the block by which a client proves that it owns a session. MakeReconnectProof
// lays out the head, pads it and appends a tag; ReadReconnectProof takes such a block apart but
// does not check the tag. For that, the reader computes ReconnectProofTag from its own copy of the
// secret and compares. Both sides must derive the secret with SessionProofSecret from the same id
// and password.
constexpr size_t kHmacBlock = 64;

// Rounds the head up to whole 8-byte blocks: an id of 10 bytes makes a head of 19, padded to 24.
size_t PaddedLength(size_t idLength) { return (8 + 1 + idLength + 7) / 8 * 8; }

void Wipe(void* p, size_t n) {
  // Writes through a volatile pointer must be carried out, so the compiler cannot drop them as
  // stores to memory nobody reads again.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// HMAC (RFC 2104) with MD5 over `message`; the key is one digest long.
TOstrakMD5Digest HmacMd5(const TOstrakMD5Digest& key, const std::vector<uint8_t>& message) {
  uint8_t pad[kHmacBlock];
  TOstrakMD5Context context;
  TOstrakMD5Digest inner;
  std::fill(std::begin(pad), std::end(pad), uint8_t{0x36});
  // The bytes past the 16-byte key keep the fill value, which equals XOR with a key padded with
  // zeros.
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  MD5Init(context);
  MD5Update(context, pad, sizeof pad);
  MD5Update(context, message.data(), message.size());
  MD5Final(inner, context);
  std::fill(std::begin(pad), std::end(pad), uint8_t{0x5c});
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  TOstrakMD5Digest outer;
  MD5Init(context);
  MD5Update(context, pad, sizeof pad);
  MD5Update(context, inner.data(), inner.size());
  MD5Final(outer, context);
  Wipe(pad, sizeof pad);
  Wipe(inner.data(), inner.size());
  return outer;
}

// Number, id length and id: what the tag covers.
std::vector<uint8_t> ProofHead(uint64_t number, const std::string& sessionId) {
  // The length has to fit the single byte at head[8], so a longer id is cut before it is tagged or
  // sent.
  const size_t idLength = std::min<size_t>(sessionId.size(), 255);
  std::vector<uint8_t> head(8 + 1 + idLength);
  for (int i = 0; i < 8; ++i) head[i] = static_cast<uint8_t>(number >> (8 * i));
  head[8] = static_cast<uint8_t>(idLength);
  std::copy_n(sessionId.begin(), idLength, head.begin() + 9);
  return head;
}

}  // namespace

TOstrakMD5Digest SessionProofSecret(const std::string& sessionId, const std::string& password) {
  std::vector<uint8_t> material;
  for (const std::string* text : {&sessionId, &password}) {
    const size_t length = std::min<size_t>(text->size(), 255);
    // The length byte keeps the boundary between the texts: "ab" with "c" and "a" with "bc" give
    // different material.
    material.push_back(static_cast<uint8_t>(length));
    material.insert(material.end(), text->begin(), text->begin() + static_cast<std::ptrdiff_t>(length));
  }
  TOstrakMD5Digest secret;
  MD5DigestOfBuffer(material.data(), material.size(), secret);
  Wipe(material.data(), material.size());
  return secret;
}

TOstrakMD5Digest ReconnectProofTag(const TOstrakMD5Digest& secret, uint64_t number,
                                   const std::string& sessionId) {
  return HmacMd5(secret, ProofHead(number, sessionId));
}

std::vector<uint8_t> MakeReconnectProof(uint64_t number, const std::string& sessionId,
                                        const TOstrakMD5Digest* secret) {
  std::vector<uint8_t> plain = ProofHead(number, sessionId);
  // Taking 9 off the head's size gives the id length after the cut, which sessionId.size() may
  // exceed.
  plain.resize(PaddedLength(plain.size() - 9), 0);
  if (secret != nullptr) {
    const TOstrakMD5Digest tag = ReconnectProofTag(*secret, number, sessionId);
    plain.insert(plain.end(), tag.begin(), tag.end());
  }
  return plain;
}

// On false, number, sessionId and tag are left as they were; only tagged has been reset.
bool ReadReconnectProof(const std::vector<uint8_t>& plain, uint64_t& number, std::string& sessionId,
                        TOstrakMD5Digest& tag, bool& tagged) {
  tagged = false;
  if (plain.size() < 16 || plain.size() % 8 != 0 || plain.size() > kMaxReconnectProof) return false;
  const size_t idLength = plain[8];
  if (9 + idLength > plain.size()) return false;
  number = 0;
  for (int i = 7; i >= 0; --i) number = (number << 8) | plain[i];
  sessionId.assign(plain.begin() + 9, plain.begin() + 9 + static_cast<std::ptrdiff_t>(idLength));
  const size_t padded = PaddedLength(idLength);
  // The total size alone tells whether a tag follows: with a 10-byte id, 40 bytes carry one. Other
  // accepted sizes count as untagged and leave tag unwritten.
  if (plain.size() == padded + kReconnectProofTagSize) {
    std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(padded), tag.size(), tag.begin());
    tagged = true;
  }
  return true;
}

}  // namespace ostrak
