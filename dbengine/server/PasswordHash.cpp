// Password hashes through libxcrypt: crypt_gensalt_rn with its default
// prefix picks the library's preferred method and cost, crypt_r hashes with
// per-call state so threads never share a buffer. Every scratch copy of a
// password or its hash is wiped before it is given back.
#include "dbengine/server/PasswordHash.h"

#include <crypt.h>
#include <string.h>

#include <memory>
#include <stdexcept>

namespace ostrak {

namespace {

struct WipedCryptData {
  crypt_data data{};
  ~WipedCryptData() { explicit_bzero(&data, sizeof(data)); }
};

// The same answer in the same time for every pair of the same length; the
// lengths themselves are not secret here (a hash's length is its method's).
bool SameBytes(const std::string& a, const std::string& b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// crypt_r on a text that may hold zero bytes: such a password cannot be
// hashed faithfully, so it never matches and is never stored.
bool HasZeroByte(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

std::string HashPassword(const std::string& password) {
  if (HasZeroByte(password)) throw std::runtime_error("A password cannot contain a zero byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof(setting)) == nullptr)
    throw std::runtime_error("No salt could be drawn for a password hash");
  auto scratch = std::make_unique<WipedCryptData>();
  const char* hash = crypt_r(password.c_str(), setting, &scratch->data);
  if (hash == nullptr || hash[0] == '*') throw std::runtime_error("The password could not be hashed");
  return hash;
}

bool IsPasswordHash(const std::string& stored) {
  return !stored.empty() && stored[0] == '$' && !HasZeroByte(stored) &&
         crypt_checksalt(stored.c_str()) == CRYPT_SALT_OK;
}

bool VerifyPassword(const std::string& stored, const std::string& password) {
  if (!IsPasswordHash(stored)) return SameBytes(stored, password);
  if (HasZeroByte(password)) return false;
  auto scratch = std::make_unique<WipedCryptData>();
  const char* hash = crypt_r(password.c_str(), stored.c_str(), &scratch->data);
  // A failed hash begins with "*", which no stored hash does.
  return hash != nullptr && SameBytes(hash, stored);
}

}  // namespace ostrak
