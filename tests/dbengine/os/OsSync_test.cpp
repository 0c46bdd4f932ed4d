/*
 * Exercises tick arithmetic, the spin lock word, atomics, events, semaphores and critical
 * sections. The timing tests install a FakeTickSource through ScopedTickSource, so ticks move only
 * when the test calls Advance. Single-threaded tests probe waits with time-outs of 0 or 1, while
 * the ThreadedOsSync tests share a word or handle between threads and join them before checking
 * the totals. Closing or freeing a handle sets the caller's pointer to null, which the event and
 * semaphore tests then pass back in to pin the error results.
 */
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsSync.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "platform/TickSource.h"

namespace ostrak {
namespace {

TEST(OsSync, TicksElapsedIsUnsignedAcrossTheWrap) {
  // Elapsed time is end minus start modulo 2^32. An end one tick before the start, as in {1, 0},
  // therefore reads as 0xFFFFFFFF ticks and not as a negative or zero span.
  struct Case { uint32_t start, end, want; } cases[] = {
      {0xFFFFFFF0u, 0x00000010u, 32},  // 16 below the wrap to 16 past it
      {5, 5, 0},
      {100, 250, 150},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {1, 0, 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(OsTicksElapsed(c.start, c.end), c.want) << c.start << "->" << c.end;

  platform::FakeTickSource clock(0xFFFFFFF0u);
  platform::ScopedTickSource use(&clock);
  const uint32_t start = OsGetTickCount();
  clock.Advance(32);
  EXPECT_EQ(OsGetTickCount(), 0x10u);
  EXPECT_EQ(OsTicksElapsed(start, OsGetTickCount()), 32u);
}

TEST(OsSync, SpinLockWordStates) {
  std::atomic<int32_t> word{0};
  EXPECT_FALSE(SpinLockAcquire(word, 0)) << "time-out 0 never tries, even on a free word";
  EXPECT_EQ(word.load(), 0);
  EXPECT_FALSE(SpinLockRelease(word)) << "releasing a free word";
  EXPECT_EQ(word.load(), 0);

  // A free word is 0 and a held one is -1; acquire and release move it between these two values.
  EXPECT_TRUE(SpinLockAcquire(word, 1));
  EXPECT_EQ(word.load(), -1);
  EXPECT_TRUE(SpinLockRelease(word));
  EXPECT_EQ(word.load(), 0);
  EXPECT_FALSE(SpinLockRelease(word));

  word.store(7);  // neither free nor held: never released
  EXPECT_FALSE(SpinLockRelease(word));
  EXPECT_EQ(word.load(), 7);
}

TEST(ThreadedOsSync, SpinLockTimesOutOnTheTickSourceNotTheWallClock) {
  platform::FakeTickSource clock(0xFFFFFFF8u);  // the time-out runs across the wrap
  platform::ScopedTickSource use(&clock);
  // The word starts held and nobody releases it, so only the time-out can end the spinner.
  std::atomic<int32_t> word{-1};
  std::atomic<bool> done{false};
  bool taken = true;
  std::thread spinner([&] {
    taken = SpinLockAcquire(word, 50);
    done.store(true);
  });
  // The spinner may read its start tick before or after this advance. It sees at most 49 elapsed
  // ticks either way, so it must still be spinning.
  clock.Advance(49);
  for (int i = 0; i < 1000 && !done.load(); ++i) std::this_thread::yield();
  EXPECT_FALSE(done.load()) << "gave up before 50 ticks passed";
  // A single further tick would not be enough if the spinner started late and missed the first 49,
  // so the clock keeps moving until it gives up.
  while (!done.load()) {
    clock.Advance(1);
    std::this_thread::yield();
  }
  spinner.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(word.load(), -1) << "a timed-out acquire leaves the holder's word alone";
}

TEST(ThreadedOsSync, SpinLockExcludesAndOrdersMemory) {
  std::atomic<int32_t> word{0};
  int64_t counter = 0;  // plain: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(SpinLockAcquire(word, OSTRAK_INFINITE));
        ++counter;
        ASSERT_TRUE(SpinLockRelease(word));
      }
    });
  for (auto& t : threads) t.join();
  // Four threads times 5000 rounds. An increment lost to a race would leave the total lower.
  EXPECT_EQ(counter, 20000);
  EXPECT_EQ(word.load(), 0);
}

TEST(OsSync, AtomicsReturnPreviousValueAndWrap) {
  std::atomic<int32_t> w{5};
  // The new value comes before the comparand: 9 is stored only if the word equals the last
  // argument.
  EXPECT_EQ(OsCompareExchange(w, 9, 4), 5) << "no exchange: comparand differs";
  EXPECT_EQ(w.load(), 5);
  EXPECT_EQ(OsCompareExchange(w, 9, 5), 5);
  EXPECT_EQ(w.load(), 9);

  w.store(std::numeric_limits<int32_t>::max());
  OsInterlockedIncrement(w);
  EXPECT_EQ(w.load(), std::numeric_limits<int32_t>::min());
  OsInterlockedDecrement(w);
  EXPECT_EQ(w.load(), std::numeric_limits<int32_t>::max());
}

TEST(OsSync, EventIsAutoReset) {
  TOsEvent* event = OsCreateEvent();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(OsWaitForEvent(event, 0), wrTimeout) << "created unsignalled";
  EXPECT_TRUE(OsSetEvent(event));
  EXPECT_TRUE(OsSetEvent(event));  // signals do not count up
  EXPECT_EQ(OsWaitForEvent(event, 0), wrSignaled);
  EXPECT_EQ(OsWaitForEvent(event, 1), wrTimeout) << "one wait consumed the signal";
  OsCloseEvent(event);
  EXPECT_EQ(event, nullptr);
  // A null handle makes the wait return wrError, which callers can tell apart from wrTimeout.
  EXPECT_EQ(OsWaitForEvent(event, 0), wrError);
  EXPECT_FALSE(OsSetEvent(event));
}

TEST(OsSync, SemaphoreKeepsItsCountWithinTheMaximum) {
  struct Bad { int32_t initial, maximum; } bad[] = {{2, 1}, {-1, 1}, {0, 0}};
  for (const auto& b : bad) EXPECT_EQ(OsCreateSemaphore(b.initial, b.maximum), nullptr) << b.initial << "/" << b.maximum;

  TOsSemaphore* s = OsCreateSemaphore(1, 2);
  ASSERT_NE(s, nullptr);
  // The count goes from 1 to its maximum of 2, so the next release must fail and exactly two waits
  // can succeed.
  EXPECT_TRUE(OsReleaseSemaphore(s));
  EXPECT_FALSE(OsReleaseSemaphore(s)) << "a release beyond the maximum fails";
  EXPECT_EQ(OsWaitForSemaphore(s, 0), wrSignaled);
  EXPECT_EQ(OsWaitForSemaphore(s, 0), wrSignaled);
  EXPECT_EQ(OsWaitForSemaphore(s, 1), wrTimeout) << "the failed release left the count at 2";
  OsCloseSemaphore(s);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(OsWaitForSemaphore(s, 0), wrError);
  EXPECT_FALSE(OsReleaseSemaphore(s));
}

TEST(ThreadedOsSync, WaitsWakeWhenAnotherThreadSignals) {
  TOsEvent* event = OsCreateEvent();
  TOsSemaphore* semaphore = OsCreateSemaphore(0, 1);
  TOstrakWaitResult eventResult = wrError, semaphoreResult = wrError;
  std::thread waiter([&] {
    eventResult = OsWaitForEvent(event, OSTRAK_INFINITE);
    semaphoreResult = OsWaitForSemaphore(semaphore, 60000);
  });
  // Both signals may come before the waiter starts to wait. The event stays set and the semaphore
  // keeps its count, so neither wake-up is lost.
  OsSetEvent(event);
  OsReleaseSemaphore(semaphore);
  waiter.join();
  EXPECT_EQ(eventResult, wrSignaled);
  EXPECT_EQ(semaphoreResult, wrSignaled);
  OsCloseEvent(event);
  OsCloseSemaphore(semaphore);
}

TEST(ThreadedOsSync, CriticalSectionIsRecursiveAndExclusive) {
  TOsCriticalSection* section = OsAllocCriticalSection();
  ASSERT_NE(section, nullptr);
  OsInitCriticalSection(section);
  int64_t counter = 0;
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      OsEnterCriticalSection(section);
      OsEnterCriticalSection(section);  // the owner may enter again
      ++counter;
      // Each enter needs its own leave; after the first one the section is still held, and the
      // other thread stays out until the second.
      OsLeaveCriticalSection(section);
      OsLeaveCriticalSection(section);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
  OsDeleteCriticalSection(section);
  OsFreeCriticalSection(section);
  EXPECT_EQ(section, nullptr);
}

}  // namespace
}  // namespace ostrak
