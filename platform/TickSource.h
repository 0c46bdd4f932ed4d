// Tick counts: unsigned 32-bit milliseconds from a monotonic clock that wrap
// like the platform's multimedia timer. Differences are taken unsigned
// (`TicksSince`). Code that waits or times out reads the process's current
// source, which tests replace with a `FakeTickSource` so that they never sleep.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

class TickSource {
 public:
  virtual ~TickSource() = default;
  virtual uint32_t Now() = 0;
};

// The real clock: CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
class MonotonicTickSource : public TickSource {
 public:
  uint32_t Now() override;
};

// A clock that moves only when told to.
class FakeTickSource : public TickSource {
 public:
  explicit FakeTickSource(uint32_t start = 0) : now_(start) {}
  uint32_t Now() override { return now_.load(); }
  void Set(uint32_t t) { now_.store(t); }
  void Advance(uint32_t ms) { now_.fetch_add(ms); }

 private:
  std::atomic<uint32_t> now_;
};

// The source in use; the monotonic clock unless a test installed another.
TickSource& Ticks();
// Installs `source` (nullptr restores the monotonic clock). The caller keeps
// `source` alive until it is replaced.
void SetTickSource(TickSource* source);

inline uint32_t GetTickCount() { return Ticks().Now(); }

// Milliseconds from `start` to `now`, correct across the 32-bit wrap.
inline uint32_t TicksSince(uint32_t start, uint32_t now) { return now - start; }

// Installs a source for the lifetime of a scope (tests).
class ScopedTickSource {
 public:
  explicit ScopedTickSource(TickSource* source) { SetTickSource(source); }
  ~ScopedTickSource() { SetTickSource(nullptr); }
  ScopedTickSource(const ScopedTickSource&) = delete;
  ScopedTickSource& operator=(const ScopedTickSource&) = delete;
};

}  // namespace platform
