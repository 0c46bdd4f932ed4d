// Login passwords of the server's users, kept as salted slow hashes.
//
// A stored password is either a hash in the system's crypt format (a "$"
// prefix the crypt library accepts as a setting) or, in a file written
// before hashes were kept, the password itself. Both verify; only hashes
// are ever written. Verification takes the same time whatever position the
// first differing byte has.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace ostrak {

// A new salted hash of the password with the crypt library's default method;
// raises std::runtime_error when no salt can be drawn.
std::string HashPassword(const std::string& password);

// True when the stored text is a crypt hash rather than a clear password.
bool IsPasswordHash(const std::string& stored);

// True when the password matches the stored hash or clear text (letter case
// counts).
bool VerifyPassword(const std::string& stored, const std::string& password);

// The hash of a random password nobody knows: what an unknown user's login
// is checked against, so that it costs what a known user's does.
std::string DecoyPasswordHash();

// Each hash takes some 16 MB and a tenth of a second: a server lets only a
// few run at once, whoever asks.
inline constexpr uint32_t kConcurrentPasswordHashes = 4;

// At most `count` holders at once; the others wait in turn, first come first
// served.
class TOstrakPasswordHashGate {
 public:
  explicit TOstrakPasswordHashGate(uint32_t count) : slots_(count == 0 ? 1 : count) {}

  class TSlot {
   public:
    explicit TSlot(TOstrakPasswordHashGate& gate);
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;

   private:
    TOstrakPasswordHashGate& gate_;
  };

  // The most holders seen at once (for tests and the log).
  uint32_t Peak();
  // How many slots were handed out: one per hash run.
  uint64_t Served();

 private:
  const uint32_t slots_;
  std::mutex lock_;
  std::condition_variable freed_;
  uint32_t inUse_ = 0;
  uint64_t nextTicket_ = 0;
  uint64_t serving_ = 0;
  uint32_t peak_ = 0;
};

}  // namespace ostrak
