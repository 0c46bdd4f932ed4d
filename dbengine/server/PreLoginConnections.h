// The server's connections that have not logged in yet, on both listeners:
// each is admitted when it is accepted, before a thread is given to it, and
// let go when its session logs in or is taken back, or when it closes.
//
// Rules kept:
// - At most `perAddress` of one address and `total` in all. A connection
//   past its address's bound is refused at once: an address that floods the
//   server shuts out only itself. A connection past the total takes the
//   place of the oldest one of the address that holds the most, so a crowd
//   from a few addresses cannot keep a newcomer from another one out; one
//   from that very address is refused instead.
// - A connection put out is shut down (the thread serving it notices) and
//   forgotten at once; its later close finds nothing to let go.
// - The list's one mutex is held while another connection is shut down, so
//   that connection cannot be freed meanwhile (its close waits here).
// - Refusals are logged at most once per 10 s, with their count.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ostrak {

class TOstrakServerClientSocketWrapper;

class TOstrakPreLoginConnections {
 public:
  struct TLimits {
    uint32_t PerAddress = 8;
    uint32_t Total = 64;
  };
  using TLog = std::function<void(const std::string& text)>;
  using TClock = std::function<int64_t()>;

  TOstrakPreLoginConnections(TLog log, TClock clock) : log_(std::move(log)), clock_(std::move(clock)) {}

  // Whether the connection, just accepted from `address`, is served.
  bool Admit(TOstrakServerClientSocketWrapper& connection, const std::string& address, const TLimits& limits);
  // Its session logged in or was taken back: no longer counted.
  void LoggedIn(const TOstrakServerClientSocketWrapper* connection);
  // It closes (counted or not).
  void Closed(const TOstrakServerClientSocketWrapper* connection);
  // Connections counted now, of all addresses and of one.
  uint32_t Count();
  uint32_t CountOf(const std::string& address);

 private:
  struct TEntry {
    std::string Address;
    uint64_t Order = 0;
  };
  void Forget(std::map<TOstrakServerClientSocketWrapper*, TEntry>::iterator it);
  void Refused(const std::string& why);

  TLog log_;
  TClock clock_;
  std::mutex lock_;
  uint64_t nextOrder_ = 0;
  std::map<TOstrakServerClientSocketWrapper*, TEntry> entries_;
  std::map<std::string, uint32_t> perAddress_;
  uint32_t refusedSinceLog_ = 0;
  int64_t lastLogMs_ = INT64_MIN;
};

}  // namespace ostrak
