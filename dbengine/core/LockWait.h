// Waiting for byte-range locks that never wait inside the operating system.
//
// What it keeps and which rules hold:
// - A wait tries the lock at once and keeps trying until it is granted or its
//   limit has passed; it always makes at least one try.
// - After a refused try it yields a few times, then sleeps 1 ms, doubling up to
//   10 ms, so a long wait takes no core.
// - Time and sleeping come from a TOstrakLockClock, which tests replace; the
//   default clock is the process tick count and a real sleep. Ticks wrap at
//   2^32 and are compared as unsigned differences.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrak {

class TOstrakLockClock {
 public:
  virtual ~TOstrakLockClock() = default;
  virtual uint32_t GetTickCount();
  virtual void Yield();
  virtual void Sleep(uint32_t milliseconds);
};

// The real clock. It has no state, so one object serves every caller.
TOstrakLockClock& DefaultLockClock();

// Yields after the first refusals, then sleeps a growing pause (at most 10 ms).
void PauseAfterRefusal(TOstrakLockClock& clock, uint32_t refusals);

// Runs `tryLock` until it returns true or `limitMs` milliseconds have passed
// since the first try. `onRefused` runs after each refused try (a reader draws
// a new byte there). True when granted.
bool WaitForLock(TOstrakLockClock& clock, uint32_t limitMs, const std::function<bool()>& tryLock,
                 const std::function<void()>& onRefused = {});

}  // namespace ostrak
