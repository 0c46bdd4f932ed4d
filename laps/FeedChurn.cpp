// The lap feed's churn per address (see FeedChurn.h).
#include "laps/FeedChurn.h"

#include <algorithm>

#include "platform/TickSource.h"

namespace laps {

// Only whole half-lives count: 5 at an age of 65000 ms has 2 halvings and gives 1. Shifting a
// 32-bit value by 32 or more is undefined, hence the explicit 0.
uint32_t FeedChurn::Decayed(const Entry& entry, uint32_t now) {
  const uint32_t halvings = platform::TicksSince(entry.countTick, now) / kHalfLifeMs;
  return halvings >= 32 ? 0 : entry.count >> halvings;
}

// Finds the address's entry or makes one, forgetting others only when the map is full. The
// reference stays good until its entry is erased, as map nodes do not move.
FeedChurn::Entry& FeedChurn::Follow(const std::string& address, uint32_t now) {
  const auto found = entries_.find(address);
  if (found != entries_.end()) return found->second;
  if (entries_.size() >= kMaxAddresses) {
    for (auto it = entries_.begin(); it != entries_.end();)
      it = Decayed(it->second, now) == 0 ? entries_.erase(it) : std::next(it);
    if (entries_.size() >= kMaxAddresses) {
      // The least churn is the cheapest to forget; of equals, the stalest.
      const auto cheapest = std::min_element(entries_.begin(), entries_.end(), [now](const auto& a, const auto& b) {
        const uint32_t ca = Decayed(a.second, now), cb = Decayed(b.second, now);
        if (ca != cb) return ca < cb;
        return platform::TicksSince(a.second.countTick, now) > platform::TicksSince(b.second.countTick, now);
      });
      entries_.erase(cheapest);
    }
  }
  Entry& entry = entries_[address];
  entry.countTick = now;
  return entry;
}

// Adds no entry: an address without a recorded departure has nothing to return from. `left` stays
// set, so several connections arriving within kQuickMs of one departure each count.
void FeedChurn::Came(const std::string& address, uint32_t now) {
  const auto found = entries_.find(address);
  if (found == entries_.end() || !found->second.left ||
      platform::TicksSince(found->second.leftTick, now) >= kQuickMs)
    return;
  Entry& entry = found->second;
  // Decay comes before the increment, and countTick moves with it, or the same halvings would be
  // applied twice. A count of 4 that is 31000 ms old becomes 2, then 3.
  entry.count = Decayed(entry, now);
  // Stops at the maximum, since wrapping to 0 would forgive the busiest address.
  if (entry.count < UINT32_MAX) ++entry.count;
  entry.countTick = now;
}

void FeedChurn::Left(const std::string& address, uint32_t now) {
  Entry& entry = Follow(address, now);
  entry.left = true;
  entry.leftTick = now;
}

uint32_t FeedChurn::Count(const std::string& address, uint32_t now) const {
  const auto found = entries_.find(address);
  return found == entries_.end() ? 0 : Decayed(found->second, now);
}

}  // namespace laps
