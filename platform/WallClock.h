// The wall clock: milliseconds since 1970-01-01 00:00 UTC, and the same
// instant as local time (UTC plus the zone's offset at that instant). Code
// that stamps local or UTC times reads the process's current source, which
// tests replace with a `FakeWallClock`, the way TickSource.h works for ticks.
// Durations never come from here: a wall clock jumps (daylight saving, a set
// clock); use MonotonicMs or the tick source for them.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual int64_t UtcMs() = 0;
  // The zone's offset from UTC at `utcMs`, in milliseconds.
  virtual int64_t OffsetMs(int64_t utcMs) = 0;
};

// The system clock (CLOCK_REALTIME) and the process's time zone.
class SystemWallClock : public WallClock {
 public:
  int64_t UtcMs() override;
  int64_t OffsetMs(int64_t utcMs) override;
};

// A clock that moves only when told to, with a fixed offset.
class FakeWallClock : public WallClock {
 public:
  explicit FakeWallClock(int64_t utcMs = 0, int64_t offsetMs = 0) : now_(utcMs), offset_(offsetMs) {}
  int64_t UtcMs() override { return now_.load(); }
  int64_t OffsetMs(int64_t) override { return offset_.load(); }
  void Set(int64_t utcMs) { now_.store(utcMs); }
  void Advance(int64_t ms) { now_.fetch_add(ms); }
  void SetOffset(int64_t offsetMs) { offset_.store(offsetMs); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int64_t> offset_;
};

// The source in use; the system clock unless a test installed another.
WallClock& Wall();
// Installs `clock` (nullptr restores the system clock). The caller keeps
// `clock` alive until it is replaced.
void SetWallClock(WallClock* clock);

inline int64_t UtcNowMs() { return Wall().UtcMs(); }
inline int64_t LocalNowMs() {
  const int64_t utc = Wall().UtcMs();
  return utc + Wall().OffsetMs(utc);
}

// Installs a clock for the lifetime of a scope (tests).
class ScopedWallClock {
 public:
  explicit ScopedWallClock(WallClock* clock) { SetWallClock(clock); }
  ~ScopedWallClock() { SetWallClock(nullptr); }
  ScopedWallClock(const ScopedWallClock&) = delete;
  ScopedWallClock& operator=(const ScopedWallClock&) = delete;
};

}  // namespace platform
