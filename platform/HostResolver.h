// Host-name lookups that never block their caller. A lookup runs elsewhere
// and fills a shared result that the caller polls (a reader loop looks once
// per round); a caller that goes away simply drops its reference and the
// lookup finishes on its own. Numeric addresses need no lookup at all.
//
// Invariants: a lookup's state moves once, from pending to resolved or
// failed, and its address is written before it turns resolved; the system
// resolver never blocks `Start` and never cancels a lookup under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

class HostLookup {
 public:
  enum class State { kPending, kResolved, kFailed };
  State GetState() const { return state_.load(std::memory_order_acquire); }
  // The IPv4 address in network byte order, once resolved.
  uint32_t Address() const { return address_; }

  // The resolver's side; the first of the two calls decides.
  void Resolve(uint32_t addressNetworkOrder);
  void Fail();

 private:
  std::atomic<State> state_{State::kPending};
  std::atomic<bool> decided_{false};
  uint32_t address_ = 0;
};

class HostResolver {
 public:
  virtual ~HostResolver() = default;
  // Starts looking up the IPv4 address of `host` and returns at once.
  virtual std::shared_ptr<HostLookup> Start(const std::string& host) = 0;
};

// The system's lookup (getaddrinfo), each on a short-lived thread of its own.
HostResolver& SystemHostResolver();

// The address of a dotted numeric IPv4 text, read without any lookup.
std::optional<uint32_t> NumericIPv4(const std::string& host);

}  // namespace platform
