// The re-connection's proof of the key (see ReconnectProof.h).
#include "dbengine/core/ReconnectProof.h"

#include <algorithm>

namespace ostrak {

std::vector<uint8_t> MakeReconnectProof(uint64_t number, const std::string& sessionId) {
  const size_t idLength = std::min<size_t>(sessionId.size(), 255);
  std::vector<uint8_t> plain((8 + 1 + idLength + 7) / 8 * 8, 0);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(number >> (8 * i));
  plain[8] = static_cast<uint8_t>(idLength);
  std::copy_n(sessionId.begin(), idLength, plain.begin() + 9);
  return plain;
}

bool ReadReconnectProof(const std::vector<uint8_t>& plain, uint64_t& number,
                        std::string& sessionId) {
  if (plain.size() < 16 || plain.size() % 8 != 0 || plain.size() > kMaxReconnectProof) return false;
  const size_t idLength = plain[8];
  if (9 + idLength > plain.size()) return false;
  number = 0;
  for (int i = 7; i >= 0; --i) number = (number << 8) | plain[i];
  sessionId.assign(plain.begin() + 9, plain.begin() + 9 + static_cast<std::ptrdiff_t>(idLength));
  return true;
}

}  // namespace ostrak
