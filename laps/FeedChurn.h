// How often each peer address of the lap feed has come back at once after
// losing a connection (closed by either side, or turned away): its churn.
// A copy that loses its link waits its retry interval (seconds) before it
// tries again, so it never counts; a socket that reconnects the moment it is
// closed counts at every return. The count halves every kHalfLifeMs, so an
// address that stops churning is forgiven within minutes.
//
// At most kMaxAddresses addresses are followed; when more come, the quiet
// ones (count 0) are forgotten first, then the one with the least churn.
// Window thread only; ticks come from the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace laps {

class FeedChurn {
 public:
  static constexpr uint32_t kQuickMs = 2000;  // a return sooner than this counts
  static constexpr uint32_t kHalfLifeMs = 30000;
  static constexpr size_t kMaxAddresses = 1024;

  // A connection from `address` arrived.
  void Came(const std::string& address, uint32_t now);
  // A connection from `address` ended or was turned away.
  void Left(const std::string& address, uint32_t now);
  // The address's churn now; 0 for an address not followed.
  uint32_t Count(const std::string& address, uint32_t now) const;

 private:
  struct Entry {
    bool left = false;      // a connection of it has ended
    uint32_t leftTick = 0;  // when the last one ended
    uint32_t count = 0;     // as of countTick
    uint32_t countTick = 0;
  };
  static uint32_t Decayed(const Entry& entry, uint32_t now);
  Entry& Follow(const std::string& address, uint32_t now);

  std::map<std::string, Entry> entries_;
};

}  // namespace laps
