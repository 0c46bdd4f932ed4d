// The lap feed's lines for the program's log, bounded under a flood. An event
// has a kind ("refused", "closed unread", ...) and the peer address it comes
// from. The first event of a kind from an address is written whole at once;
// repeats are counted while they keep coming, and the count is written as one
// line ("lap feed: refused 10.0.0.9: 1520 more times") once that address has
// been quiet for kQuietMs, or at Flush(true). So an attack leaves a line at
// its start and one at its end, whatever its rate. At most kMaxRuns (kind,
// address) pairs are followed at once; events beyond them are followed under
// the address "other addresses".
//
// Window thread only; the clock is the process's tick source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace laps {

class FeedEventLog {
 public:
  static constexpr uint32_t kQuietMs = 10000;
  static constexpr size_t kMaxRuns = 64;
  using Sink = std::function<void(const std::string& line)>;

  explicit FeedEventLog(Sink sink) : sink_(std::move(sink)) {}

  // `line` is written when this is the first of its run.
  void Event(const std::string& kind, const std::string& address, const std::string& line);
  // Writes and ends the runs quiet for kQuietMs; every run with `all`.
  void Flush(bool all);

 private:
  struct Run {
    uint32_t lastTick = 0;
    uint64_t repeats = 0;
  };
  void End(const std::pair<std::string, std::string>& key, const Run& run);

  Sink sink_;
  std::map<std::pair<std::string, std::string>, Run> runs_;
};

}  // namespace laps
