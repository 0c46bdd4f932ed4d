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
#include <deque>
#include <functional>
#include <map>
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

// At most `count` holders at once. The others wait their turn: the addresses
// that wait take turns, one slot each in the order they came, and each
// address's waiters go in the order they came, so a crowd from one address
// delays another address's login by no more than one hash per slot. A freed
// slot wakes only the waiter it is handed to.
//
// A wait of a connection ends without a slot at the connection's deadline or
// once `Stopping` says so (looked at every 100 ms, outside the gate's lock):
// a login whose connection was closed or put out hashes nothing.
class TOstrakPasswordHashGate {
 public:
  explicit TOstrakPasswordHashGate(uint32_t count) : slots_(count == 0 ? 1 : count) {}

  // Who waits: the address it waits for, its deadline (monotonic ms; 0
  // none) and what ends the wait early.
  struct TTurn {
    std::string Address;
    int64_t DeadlineMs = 0;
    std::function<bool()> Stopping;
  };

  class TSlot {
   public:
    // The server's own hashes (a password being stored or checked at start)
    // wait without end, in the turn of the empty address.
    explicit TSlot(TOstrakPasswordHashGate& gate) : TSlot(gate, TTurn{}) {}
    TSlot(TOstrakPasswordHashGate& gate, const TTurn& turn);
    ~TSlot();
    TSlot(const TSlot&) = delete;
    TSlot& operator=(const TSlot&) = delete;
    // False when the wait ended without a slot.
    bool Held() const { return held_; }

   private:
    TOstrakPasswordHashGate& gate_;
    bool held_ = false;
  };

  // The most holders seen at once (for tests and the log).
  uint32_t Peak();
  // How many slots were handed out: one per hash run.
  uint64_t Served();
  // Waiters now, of all addresses.
  uint32_t Waiting();

 private:
  struct TWaiter {
    std::condition_variable Woken;
    bool Granted = false;
  };
  // Under the lock: a slot taken by the caller or handed to a waiter.
  void Take();
  // Under the lock: free slots go to the waiters whose turn it is.
  void HandOver();
  // Under the lock: a waiter of `address` leaves without a slot.
  void Withdraw(const std::string& address, TWaiter* waiter);

  const uint32_t slots_;
  std::mutex lock_;
  uint32_t inUse_ = 0;
  uint64_t served_ = 0;
  uint32_t peak_ = 0;
  uint32_t waiting_ = 0;
  std::map<std::string, std::deque<TWaiter*>> queues_;  // addresses that wait
  std::deque<std::string> turns_;  // the same addresses, the next to be served first
};

}  // namespace ostrak
