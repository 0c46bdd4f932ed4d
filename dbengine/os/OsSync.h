// The engine's synchronisation primitives at the operating-system level: the
// recursive critical section, the auto-reset event, the counting semaphore with
// a maximum, 32-bit atomics, the spin-lock word and the millisecond tick count.
//
// Invariants:
// - No routine raises; failure shows in the result (false, nullptr, wrError).
// - Time-outs are unsigned milliseconds; OSTRAK_INFINITE (all bits set) waits
//   without limit. Waits never report wrAbandoned here (nothing has an owner).
// - A semaphore's count stays within 0..maximum: a release at the maximum fails
//   and leaves the count (the read/write lock relies on this).
// - Atomics are sequentially consistent. A spin-lock word is 0 when free and
//   -1 when held; it records no owner and is not re-entrant.
// - Ticks come from platform::GetTickCount(), which tests may replace.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrak {

// Result of every wait on an event or semaphore.
enum TOstrakWaitResult : int32_t {
  wrAbandoned = 0,
  wrSignaled = 1,
  wrTimeout = 2,
  wrError = 3,
};

inline constexpr uint32_t OSTRAK_INFINITE = 0xFFFFFFFFu;

// Critical section: a heap record holding a recursive mutex. Alloc gives raw
// storage, Init constructs the mutex in it, Delete destroys it, Free releases
// the storage and clears the caller's pointer.
struct TOsCriticalSection;
TOsCriticalSection* OsAllocCriticalSection();
void OsInitCriticalSection(TOsCriticalSection* section);
void OsEnterCriticalSection(TOsCriticalSection* section);
void OsLeaveCriticalSection(TOsCriticalSection* section);
void OsDeleteCriticalSection(TOsCriticalSection* section);
void OsFreeCriticalSection(TOsCriticalSection*& section);

// Auto-reset event, created unsignalled: one successful wait consumes the signal.
struct TOsEvent;
TOsEvent* OsCreateEvent();
bool OsSetEvent(TOsEvent* event);
TOstrakWaitResult OsWaitForEvent(TOsEvent* event, uint32_t timeoutMs);
void OsCloseEvent(TOsEvent*& event);

// Counting semaphore without owner. Creation fails (nullptr) unless
// 0 <= initialCount <= maximumCount and maximumCount >= 1.
struct TOsSemaphore;
TOsSemaphore* OsCreateSemaphore(int32_t initialCount, int32_t maximumCount);
// Adds one to the count; false, count unchanged, when it is at the maximum.
bool OsReleaseSemaphore(TOsSemaphore* semaphore);
TOstrakWaitResult OsWaitForSemaphore(TOsSemaphore* semaphore, uint32_t timeoutMs);
void OsCloseSemaphore(TOsSemaphore*& semaphore);

// Stores newValue when the word equals comparand; returns the previous value.
int32_t OsCompareExchange(std::atomic<int32_t>& target, int32_t newValue, int32_t comparand);
void OsInterlockedIncrement(std::atomic<int32_t>& target);
void OsInterlockedDecrement(std::atomic<int32_t>& target);

// Takes the word (0 -> -1) within timeoutMs; a time-out of 0 never tries.
bool SpinLockAcquire(std::atomic<int32_t>& word, uint32_t timeoutMs);
// True when the word was held (-1) and is now free; a free word stays free.
bool SpinLockRelease(std::atomic<int32_t>& word);

void OsYieldThread();


}  // namespace ostrak
