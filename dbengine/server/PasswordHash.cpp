// Password hashes through libxcrypt: crypt_gensalt_rn with its default
// prefix picks the library's preferred method and cost, crypt_r hashes with
// per-call state so threads never share a buffer. Every scratch copy of a
// password or its hash is wiped before it is given back. The gate that bounds
// how many hashes run at once lives here too.
#include "dbengine/server/PasswordHash.h"

#include <crypt.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "dbengine/os/OsLayer.h"
#include "platform/FdWait.h"

namespace ostrak {

namespace {

// How often a waiter of the hash gate looks whether its connection ended.
constexpr int64_t kHashWaitCheckMs = 100;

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

TOstrakPasswordHashGate::TSlot::TSlot(TOstrakPasswordHashGate& gate, const TTurn& turn) : gate_(gate) {
  std::unique_lock<std::mutex> guard(gate_.lock_);
  // Nobody is overtaken: a free slot is taken at once only while none waits.
  if (gate_.turns_.empty() && gate_.inUse_ < gate_.slots_) {
    gate_.Take();
    held_ = true;
    return;
  }
  TWaiter me;
  std::deque<TWaiter*>& queue = gate_.queues_[turn.Address];
  if (queue.empty()) gate_.turns_.push_back(turn.Address);
  queue.push_back(&me);
  ++gate_.waiting_;
  for (;;) {
    if (me.Granted) {
      held_ = true;
      return;
    }
    int64_t wait = kHashWaitCheckMs;
    if (turn.DeadlineMs != 0) {
      const int64_t left = turn.DeadlineMs - platform::MonotonicMs();
      if (left <= 0) break;
      wait = std::min(left, wait);
    }
    me.Woken.wait_for(guard, std::chrono::milliseconds(wait));
    if (me.Granted || !turn.Stopping) continue;
    // A look at the connection may take the socket's lock: not under ours.
    guard.unlock();
    const bool stopping = turn.Stopping();
    guard.lock();
    if (stopping) break;
  }
  if (me.Granted) {
    // Handed a slot as the wait ended: the next waiter takes it.
    --gate_.inUse_;
    gate_.HandOver();
  } else {
    gate_.Withdraw(turn.Address, &me);
  }
}

TOstrakPasswordHashGate::TSlot::~TSlot() {
  if (!held_) return;
  std::lock_guard<std::mutex> guard(gate_.lock_);
  --gate_.inUse_;
  gate_.HandOver();
}

void TOstrakPasswordHashGate::Take() {
  ++inUse_;
  ++served_;
  if (inUse_ > peak_) peak_ = inUse_;
}

void TOstrakPasswordHashGate::HandOver() {
  while (inUse_ < slots_ && !turns_.empty()) {
    const std::string address = turns_.front();
    turns_.pop_front();
    auto queue = queues_.find(address);
    TWaiter* next = queue->second.front();
    queue->second.pop_front();
    if (queue->second.empty()) {
      queues_.erase(queue);
    } else {
      turns_.push_back(address);  // its next waiter after every other address's
    }
    --waiting_;
    Take();
    next->Granted = true;
    next->Woken.notify_one();
  }
}

void TOstrakPasswordHashGate::Withdraw(const std::string& address, TWaiter* waiter) {
  auto queue = queues_.find(address);
  if (queue == queues_.end()) return;
  std::deque<TWaiter*>& waiters = queue->second;
  waiters.erase(std::find(waiters.begin(), waiters.end(), waiter));
  --waiting_;
  if (!waiters.empty()) return;
  queues_.erase(queue);
  turns_.erase(std::find(turns_.begin(), turns_.end(), address));
}

uint32_t TOstrakPasswordHashGate::Peak() {
  std::lock_guard<std::mutex> guard(lock_);
  return peak_;
}

uint64_t TOstrakPasswordHashGate::Served() {
  std::lock_guard<std::mutex> guard(lock_);
  return served_;
}

uint32_t TOstrakPasswordHashGate::Waiting() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_;
}

}  // namespace ostrak
