// The lap feed's log lines (see FeedEventLog.h).
#include "laps/FeedEventLog.h"

#include "platform/TickSource.h"

namespace laps {

void FeedEventLog::Event(const std::string& kind, const std::string& address, const std::string& line) {
  const uint32_t now = platform::GetTickCount();
  std::pair<std::string, std::string> key{kind, address};
  // Only a new pair is redirected; one already followed keeps its own run. The shared run is kept
  // per kind, so the map can grow past kMaxRuns by one entry for each kind.
  if (runs_.size() >= kMaxRuns && runs_.find(key) == runs_.end()) key.second = "other addresses";
  const auto [it, first] = runs_.try_emplace(key);
  Run& run = it->second;
  // Quiet is measured from the latest event, not the first, so events 9 seconds apart stay one run
  // however long they last.
  if (!first && platform::TicksSince(run.lastTick, now) < kQuietMs) {
    run.lastTick = now;
    ++run.repeats;
    return;
  }
  if (!first) {  // a run that ended unflushed: its count goes first
    End(it->first, run);
    run = Run{};
  }
  run.lastTick = now;
  if (sink_) sink_(line);
}

void FeedEventLog::Flush(bool all) {
  const uint32_t now = platform::GetTickCount();
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (!all && platform::TicksSince(it->second.lastTick, now) < kQuietMs) {
      ++it;
      continue;
    }
    End(it->first, it->second);
    it = runs_.erase(it);
  }
}

// `repeats` leaves out the first event, already written whole: three events end as "2 more times",
// and a single one ends without a line.
void FeedEventLog::End(const std::pair<std::string, std::string>& key, const Run& run) {
  if (run.repeats > 0 && sink_)
    sink_("lap feed: " + key.first + " " + key.second + ": " + std::to_string(run.repeats) + " more times");
}

}  // namespace laps
