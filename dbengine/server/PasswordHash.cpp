// Password hashes through libxcrypt: crypt_gensalt_rn with its default
// prefix picks the library's preferred method and cost, crypt_r hashes with
// per-call state so threads never share a buffer. Every scratch copy of a
// password or its hash is wiped before it is given back. The gate that bounds
// how many hashes run at once lives here too.
#include "dbengine/server/PasswordHash.h"

#include <crypt.h>
#include <string.h>

#include <memory>
#include <stdexcept>

#include "dbengine/os/OsLayer.h"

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

std::string DecoyPasswordHash() {
  unsigned char bytes[24];
  if (!OsRandomBytes(bytes, sizeof bytes)) throw std::runtime_error("No decoy password could be drawn");
  // Printable and without a zero byte, as every password that can be hashed.
  std::string text;
  for (unsigned char b : bytes) text += static_cast<char>('A' + b % 26);
  explicit_bzero(bytes, sizeof bytes);
  std::string hash = HashPassword(text);
  explicit_bzero(text.data(), text.size());
  return hash;
}

// Tickets keep the order of arrival: a waiter is not overtaken for ever by
// later ones.
TOstrakPasswordHashGate::TSlot::TSlot(TOstrakPasswordHashGate& gate) : gate_(gate) {
  std::unique_lock<std::mutex> guard(gate_.lock_);
  const uint64_t ticket = gate_.nextTicket_++;
  gate_.freed_.wait(guard, [&] { return ticket == gate_.serving_ && gate_.inUse_ < gate_.slots_; });
  ++gate_.serving_;
  ++gate_.inUse_;
  if (gate_.inUse_ > gate_.peak_) gate_.peak_ = gate_.inUse_;
  // The next ticket may take a free slot at once.
  gate_.freed_.notify_all();
}

TOstrakPasswordHashGate::TSlot::~TSlot() {
  {
    std::lock_guard<std::mutex> guard(gate_.lock_);
    --gate_.inUse_;
  }
  gate_.freed_.notify_all();
}

uint32_t TOstrakPasswordHashGate::Peak() {
  std::lock_guard<std::mutex> guard(lock_);
  return peak_;
}

uint64_t TOstrakPasswordHashGate::Served() {
  std::lock_guard<std::mutex> guard(lock_);
  return serving_;
}

}  // namespace ostrak
