// The connections that have not logged in yet (see PreLoginConnections.h).
#include "dbengine/server/PreLoginConnections.h"

#include "dbengine/server/ServerSocketWrapper.h"

namespace ostrak {

namespace {

constexpr int64_t kRefusalLogIntervalMs = 10000;

}  // namespace

bool TOstrakPreLoginConnections::Admit(TOstrakServerClientSocketWrapper& connection, const std::string& address,
                                       const TLimits& limits) {
  std::lock_guard<std::mutex> guard(lock_);
  const uint32_t perAddress = limits.PerAddress == 0 ? 1 : limits.PerAddress;
  const uint32_t total = limits.Total == 0 ? 1 : limits.Total;
  uint32_t& own = perAddress_[address];
  if (own >= perAddress) {
    Refused("Connection refused: " + std::to_string(own) + " connections of " + address +
            " have not logged in");
    if (own == 0) perAddress_.erase(address);
    return false;
  }
  if (entries_.size() >= total) {
    // The address holding the most, and its oldest connection.
    std::string heaviest;
    uint32_t most = 0;
    for (const auto& [name, count] : perAddress_)
      if (count > most) {
        most = count;
        heaviest = name;
      }
    if (heaviest == address || most == 0) {
      Refused("Connection refused: " + std::to_string(entries_.size()) + " connections have not logged in");
      if (own == 0) perAddress_.erase(address);
      return false;
    }
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.Address == heaviest && (oldest == entries_.end() || it->second.Order < oldest->second.Order))
        oldest = it;
    if (oldest != entries_.end()) {
      oldest->first->Disconnect();
      Forget(oldest);
    }
  }
  ++perAddress_[address];
  entries_[&connection] = TEntry{address, nextOrder_++};
  return true;
}

void TOstrakPreLoginConnections::Forget(std::map<TOstrakServerClientSocketWrapper*, TEntry>::iterator it) {
  auto count = perAddress_.find(it->second.Address);
  if (count != perAddress_.end() && --count->second == 0) perAddress_.erase(count);
  entries_.erase(it);
}

void TOstrakPreLoginConnections::LoggedIn(const TOstrakServerClientSocketWrapper* connection) { Closed(connection); }

void TOstrakPreLoginConnections::Closed(const TOstrakServerClientSocketWrapper* connection) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = entries_.find(const_cast<TOstrakServerClientSocketWrapper*>(connection));
  if (it != entries_.end()) Forget(it);
}

uint32_t TOstrakPreLoginConnections::Count() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<uint32_t>(entries_.size());
}

uint32_t TOstrakPreLoginConnections::CountOf(const std::string& address) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = perAddress_.find(address);
  return it == perAddress_.end() ? 0 : it->second;
}

void TOstrakPreLoginConnections::Refused(const std::string& why) {
  ++refusedSinceLog_;
  const int64_t now = clock_();
  if (lastLogMs_ != INT64_MIN && now - lastLogMs_ < kRefusalLogIntervalMs) return;
  lastLogMs_ = now;
  const uint32_t count = refusedSinceLog_;
  refusedSinceLog_ = 0;
  // The log's routine takes its own lock only; nothing in it comes back here.
  if (log_) log_(why + (count > 1 ? " (" + std::to_string(count) + " refused since the last entry)" : ""));
}

}  // namespace ostrak
