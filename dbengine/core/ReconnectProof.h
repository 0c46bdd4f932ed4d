// The proof of the key a re-connecting client sends after the session id
// (request 10): the id travels in the clear in the handshake's reply, so a
// listener could name the session; only a holder of the connection's key can
// encipher this block.
//
// Plain block: u64 number (little-endian), u8 id length, the id's bytes, zero
// padding to a multiple of 8; it travels enciphered with the connection's
// key like the login block (whole 8-byte blocks, the chain starting afresh).
// The number comes first: changing it means changing the first cipher block,
// which garbles the id that follows. A client numbers its re-connections of a
// session from 1 and the server takes each number only once, so a block seen
// on the wire is worth nothing afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrak {

inline constexpr uint32_t kMaxReconnectProof = 264;

// The plain block for `number` and `sessionId` (at most 255 bytes are taken).
std::vector<uint8_t> MakeReconnectProof(uint64_t number, const std::string& sessionId);
// Number and id of a deciphered block; false when it is not one.
bool ReadReconnectProof(const std::vector<uint8_t>& plain, uint64_t& number,
                        std::string& sessionId);

}  // namespace ostrak
