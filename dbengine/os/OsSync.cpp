// Synchronisation primitives on std::mutex and std::condition_variable. Events
// and semaphores keep their state under their own mutex; timed waits run
// against a steady-clock deadline so that spurious wake-ups do not shorten or
// lengthen them.
#include "dbengine/os/OsSync.h"

#include "dbengine/os/OsLayer.h"

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "platform/TickSource.h"

namespace ostrak {

// Builds the engine's locks and waits on the standard library, as heap records that callers hold
// by pointer. Events and semaphores share one pattern: a setter changes the state under the
// record's mutex and then wakes one waiter, and a waiter sleeps in WaitUntilReady and consumes the
// state before it gives the mutex up. A critical section instead goes through four steps in order:
// allocate, construct, destroy, free. The spin lock needs no record, just an atomic word and the
// tick source.
struct TOsCriticalSection {
  std::recursive_mutex mutex;
};

struct TOsEvent {
  std::mutex mutex;
  std::condition_variable changed;
  // A flag, not a count: two sets before a wait leave one signal, so one waiter gets through.
  bool signaled = false;
};

struct TOsSemaphore {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t count = 0;
  int32_t maximum = 1;
};

namespace {

// Waits under `lock` until `ready()` holds or the time-out passes.
template <class Ready>
bool WaitUntilReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    uint32_t timeoutMs, Ready ready) {
  if (timeoutMs == OSTRAK_INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The predicate is tested before the first sleep, so a state that already holds succeeds even
  // with a time-out of 0. The result is the predicate's last value, not whether the deadline
  // passed.
  return cv.wait_until(lock, deadline, ready);
}

}  // namespace

TOsCriticalSection* OsAllocCriticalSection() {
  return static_cast<TOsCriticalSection*>(
      ::operator new(sizeof(TOsCriticalSection), std::align_val_t(alignof(TOsCriticalSection)),
                     std::nothrow));
}

void OsInitCriticalSection(TOsCriticalSection* section) {
  // Placement new into the storage from the allocation step; a null from a failed allocation
  // passes through untouched.
  if (section) new (section) TOsCriticalSection();
}

// The section must be constructed and not null. The owning thread may enter again, and must leave
// once for each entry.
void OsEnterCriticalSection(TOsCriticalSection* section) { section->mutex.lock(); }

void OsLeaveCriticalSection(TOsCriticalSection* section) { section->mutex.unlock(); }

void OsDeleteCriticalSection(TOsCriticalSection* section) {
  if (section) section->~TOsCriticalSection();
}

void OsFreeCriticalSection(TOsCriticalSection*& section) {
  if (section) {
    ::operator delete(section, std::align_val_t(alignof(TOsCriticalSection)), std::nothrow);
    section = nullptr;
  }
}

TOsEvent* OsCreateEvent() { return new (std::nothrow) TOsEvent(); }

bool OsSetEvent(TOsEvent* event) {
  if (!event) return false;
  {
    // Changing the flag under the mutex means a waiter between its test and its sleep cannot miss
    // it. The notify comes after the unlock, so the woken thread need not block on a mutex still
    // held here.
    std::lock_guard<std::mutex> lock(event->mutex);
    event->signaled = true;
  }
  event->changed.notify_one();
  return true;
}

TOstrakWaitResult OsWaitForEvent(TOsEvent* event, uint32_t timeoutMs) {
  if (!event) return wrError;
  std::unique_lock<std::mutex> lock(event->mutex);
  if (!WaitUntilReady(event->changed, lock, timeoutMs, [event] { return event->signaled; }))
    return wrTimeout;
  event->signaled = false;  // auto-reset: this waiter consumes the signal
  return wrSignaled;
}

void OsCloseEvent(TOsEvent*& event) {
  // No thread may still be waiting, since this destroys the mutex and condition variable it sleeps
  // on.
  delete event;
  event = nullptr;
}

TOsSemaphore* OsCreateSemaphore(int32_t initialCount, int32_t maximumCount) {
  if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount) return nullptr;
  TOsSemaphore* semaphore = new (std::nothrow) TOsSemaphore();
  if (semaphore) {
    semaphore->count = initialCount;
    semaphore->maximum = maximumCount;
  }
  return semaphore;
}

bool OsReleaseSemaphore(TOsSemaphore* semaphore) {
  if (!semaphore) return false;
  {
    std::lock_guard<std::mutex> lock(semaphore->mutex);
    if (semaphore->count >= semaphore->maximum) return false;
    ++semaphore->count;
  }
  semaphore->changed.notify_one();
  return true;
}

TOstrakWaitResult OsWaitForSemaphore(TOsSemaphore* semaphore, uint32_t timeoutMs) {
  if (!semaphore) return wrError;
  std::unique_lock<std::mutex> lock(semaphore->mutex);
  if (!WaitUntilReady(semaphore->changed, lock, timeoutMs,
                      [semaphore] { return semaphore->count > 0; }))
    return wrTimeout;
  // The wait returns with the mutex held, so no other thread can take the unit between the test
  // and this decrement, and the count stays at 0 or above.
  --semaphore->count;
  return wrSignaled;
}

void OsCloseSemaphore(TOsSemaphore*& semaphore) {
  delete semaphore;
  semaphore = nullptr;
}

int32_t OsCompareExchange(std::atomic<int32_t>& target, int32_t newValue, int32_t comparand) {
  int32_t seen = comparand;
  // On failure the exchange writes the word's current value into `seen`.
  target.compare_exchange_strong(seen, newValue);
  return seen;  // on success `seen` still equals comparand, the previous value
}

// Atomic integer arithmetic wraps (two's complement), so neither overflows.
void OsInterlockedIncrement(std::atomic<int32_t>& target) { target.fetch_add(1); }

void OsInterlockedDecrement(std::atomic<int32_t>& target) { target.fetch_sub(1); }

bool SpinLockAcquire(std::atomic<int32_t>& word, uint32_t timeoutMs) {
  const uint32_t start = OsGetTickCount();
  uint32_t elapsed = 0;
  bool firstTry = true;
  bool taken = false;
  while (!taken && elapsed < timeoutMs) {
    if (word.load() == 0) {
      // A lost exchange means another thread got in between: try again at once.
      taken = OsCompareExchange(word, -1, 0) == 0;
    } else if (!firstTry) {
      // The first failed look is retried at once; later ones yield and read the clock. With a
      // time-out of 10, a start tick of 0xFFFFFFFB and a current tick of 5, elapsed is 10 and the
      // loop ends.
      OsYieldThread();
      elapsed = OsTicksElapsed(start, OsGetTickCount());
    }
    firstTry = false;
  }
  return taken;
}

bool SpinLockRelease(std::atomic<int32_t>& word) {
  if (word.load() != -1) return false;
  // The exchange decides, not the load above: of two threads releasing at once, one gets true.
  return OsCompareExchange(word, 0, -1) == -1;
}

void OsYieldThread() { sched_yield(); }

}  // namespace ostrak
