// Lock waits: see LockWait.h.
#include "dbengine/core/LockWait.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsSync.h"

namespace ostrak {

// Retries a lock attempt that returns at once until it succeeds or a time limit runs out.
// WaitForLock drives the loop, PauseAfterRefusal spaces the tries, and both take time and pauses
// only from the clock passed in.
uint32_t TOstrakLockClock::GetTickCount() {
  return OsGetTickCount();
}

void TOstrakLockClock::Yield() {
  OsYieldThread();
}

void TOstrakLockClock::Sleep(uint32_t milliseconds) {
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal can cut the sleep short; nanosleep then stores the remaining time in pause, so the
  // loop sleeps only the rest.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

TOstrakLockClock& DefaultLockClock() {
  static TOstrakLockClock clock;
  return clock;
}

void PauseAfterRefusal(TOstrakLockClock& clock, uint32_t refusals) {
  constexpr uint32_t kYields = 3;
  if (refusals <= kYields) {
    clock.Yield();
    return;
  }
  // Refusal 4 gives shift 0 and 1 ms, refusal 7 gives 8 ms; from refusal 8 on, 16 is cut to 10.
  uint32_t shift = std::min<uint32_t>(refusals - kYields - 1, 4);
  clock.Sleep(std::min<uint32_t>(10, 1u << shift));
}

bool WaitForLock(TOstrakLockClock& clock, uint32_t limitMs, const std::function<bool()>& tryLock,
                 const std::function<void()>& onRefused) {
  uint32_t start = clock.GetTickCount();
  uint32_t refusals = 0;
  for (;;) {
    if (tryLock()) return true;
    if (onRefused) onRefused();
    if (OsTicksElapsed(start, clock.GetTickCount()) >= limitMs) return false;
    ++refusals;
    PauseAfterRefusal(clock, refusals);
  }
}

}  // namespace ostrak
