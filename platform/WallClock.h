// The wall clock: local time as int64 milliseconds since 30 December 1899
// 00:00 (the date-time epoch), so lap arithmetic stays in integers and turns
// into a date-time only where it is stored (DateTimeFromMs). Code reads the
// process's current source, which tests replace with a `FakeWallClock`.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual int64_t LocalNowMs() = 0;
};

// Milliseconds since 1970-01-01 UTC as local wall-clock milliseconds: moved by
// the local zone's offset at that instant (daylight saving included).
int64_t LocalMsFromUnixMs(int64_t unixMs);

// The real clock: CLOCK_REALTIME through LocalMsFromUnixMs.
class SystemWallClock : public WallClock {
 public:
  int64_t LocalNowMs() override;
};

// A clock that moves only when told to.
class FakeWallClock : public WallClock {
 public:
  explicit FakeWallClock(int64_t start = 0) : now_(start) {}
  int64_t LocalNowMs() override { return now_.load(); }
  void Set(int64_t ms) { now_.store(ms); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<int64_t> now_;
};

// The source in use; the system clock unless a test installed another.
WallClock& Wall();
// Installs `clock` (nullptr restores the system clock); the caller keeps it
// alive until it is replaced.
void SetWallClock(WallClock* clock);

inline int64_t LocalNowMs() { return Wall().LocalNowMs(); }

// Installs a clock for the lifetime of a scope (tests).
class ScopedWallClock {
 public:
  explicit ScopedWallClock(WallClock* clock) { SetWallClock(clock); }
  ~ScopedWallClock() { SetWallClock(nullptr); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;
};

}  // namespace platform
