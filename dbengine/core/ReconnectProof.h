// The proof a re-connecting client sends after the session id (request 10).
// The id travels in the clear in the handshake's reply, so a listener could
// name the session; the proof shows that the sender is the session's owner.
//
// Plain block: u64 number (little-endian), u8 id length, the id's bytes, zero
// padding to a multiple of 8, then the 16-byte tag. The whole travels
// enciphered with the connection's key like the login block (whole 8-byte
// blocks, the chain starting afresh).
// - The tag is HMAC-MD5 over number, id length and id, keyed with the
//   session's secret: MD5 over the id and the password the session logged in
//   with, each after its length byte. Only the client that logged the session
//   in and the server (which sees the password once, in the login block)
//   hold it; the connection's key is the site's, held by every client, so a
//   block without the tag proves nothing about the session.
// - A server that knows no tag reads number and id and stops there, so an
//   older server takes the tagged block as before.
// - A client numbers its re-connections of a session from 1; the server
//   takes each number only once, claiming it before it waits for anything,
//   so a block seen on the wire is worth nothing afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/util/Md5.h"

namespace ostrak {

inline constexpr uint32_t kMaxReconnectProof = 264;
inline constexpr size_t kReconnectProofTagSize = 16;

// The session's secret; the id and the password are taken to 255 bytes each.
TOstrakMD5Digest SessionProofSecret(const std::string& sessionId, const std::string& password);
// The tag of proof `number` for `sessionId` under `secret`.
TOstrakMD5Digest ReconnectProofTag(const TOstrakMD5Digest& secret, uint64_t number,
                                   const std::string& sessionId);

// The plain block for `number` and `sessionId` (at most 255 bytes are
// taken), with the tag when a secret is given.
std::vector<uint8_t> MakeReconnectProof(uint64_t number, const std::string& sessionId,
                                        const TOstrakMD5Digest* secret = nullptr);
// Number and id of a deciphered block, and its tag when it carries one
// (`tagged` false otherwise); false when it is not a block at all.
bool ReadReconnectProof(const std::vector<uint8_t>& plain, uint64_t& number, std::string& sessionId,
                        TOstrakMD5Digest& tag, bool& tagged);

}  // namespace ostrak
