/*
 * Runs the threads, locks, thread timer and thread stack with real threads and checks what they do
 * at their edges. A probe thread executes a lambda handed in by the test, an idle thread sleeps
 * until it is terminated, and a counting latch lets the test wait for an event. Results come back
 * through atomics, or through plain variables read after WaitFor or join. Many lambdas and latches
 * refer to locals of the test, so a thread has to end before the locals it uses go out of scope.
 */
#include "dbengine/util/Threads.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Exceptions.h"

namespace ostrak {
namespace {

// A condition that tests wait on instead of sleeping.
class Latch {
 public:
  void Count() {
    std::lock_guard<std::mutex> hold(mutex_);
    ++count_;
    // Notified while the mutex is held: a waiter cannot see the new count, return and destroy the
    // latch before this call is done with changed_.
    changed_.notify_all();
  }
  // True when the count reached n within a generous limit.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before the first sleep, so a Count made before WaitFor is not lost.
    // With >= the count may overshoot n, as a repeating timer makes it do.
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return count_ >= n; });
  }
  int Value() {
    std::lock_guard<std::mutex> hold(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Copied into the constructor of ProbeThread; destroyed is borrowed, so the latch must outlive the
// thread.
struct ProbeOptions {
  bool freeOnTerminate = false;
  bool terminateBeforeStart = false;
  // Index 3 keeps the nice value of the process, so tests that do not care about priority run at
  // normal speed.
  uint8_t priority = 3;
  Latch* destroyed = nullptr;
  TOstrakNotifyEvent onTerminate;
};

// A thread running a given body; everything its Execute reads is set before
// it starts.
class ProbeThread : public TOstrakThread {
 public:
  ProbeThread(std::function<void(ProbeThread&)> body, ProbeOptions options = {})
      : TOstrakThread(options.priority), body_(std::move(body)), destroyed_(options.destroyed) {
    SetFreeOnTerminate(options.freeOnTerminate);
    if (options.onTerminate) SetOnTerminate(options.onTerminate);
    // Set within the constructor, so the thread finds the flag already up at its first run and
    // skips Execute.
    if (options.terminateBeforeStart) Terminate();
  }
  ~ProbeThread() override {
    // Has to be first: once this destructor's body is left, body_ is destroyed and a virtual call
    // no longer reaches this class's Execute.
    StopThread();
    if (destroyed_) destroyed_->Count();
  }
  std::atomic<int> executed{0};

 protected:
  void Execute() override {
    // Counted before the body runs, so a body that throws still counts as executed.
    ++executed;
    body_(*this);
  }

 private:
  std::function<void(ProbeThread&)> body_;
  Latch* destroyed_;
};

// An idle thread as a server keeps them: it sleeps on its event until told to end.
class IdleThread : public TOstrakThread {
 public:
  explicit IdleThread(Latch* destroyed) : TOstrakThread(3), destroyed_(destroyed) {
    SetFreeOnTerminate(true);
  }
  ~IdleThread() override {
    // Must happen here, while wake_ still exists, because Execute sleeps on it.
    StopThread();
    destroyed_->Count();
  }
  // The flag goes up before the event is signalled. The other way round, the thread could wake,
  // find Terminated still false and go back to an endless sleep, as one signal ends only one wait.
  void Terminate() override {
    TOstrakThread::Terminate();
    wake_.Signal();
  }

 protected:
  // Terminate may strike between the test of the flag and the wait. The event keeps its signal
  // until a wait takes it, so the wait then returns at once and the loop ends.
  void Execute() override {
    while (!Terminated()) wake_.WaitFor(OSTRAK_INFINITE);
  }

 private:
  TOstrakEvent wake_;
  Latch* destroyed_;
};

// Each way of ending must run the OnTerminate handler exactly once and leave a return code for
// WaitFor. The handler also tries to change the code and the free flag, which is too late by then.
TEST(ThreadedThread, EndsThroughDoTerminateWhateverExecuteDid) {
  struct Case {
    const char* name;
    bool terminateBeforeStart;
    bool throws;
    int wantExecuted;
  } cases[] = {
      {"terminated before the first run", true, false, 0},
      {"normal end", false, false, 1},
      {"exception in Execute", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> terminations{0};
    std::atomic<TOstrakBaseObject*> sender{nullptr};
    ProbeOptions options;
    options.terminateBeforeStart = c.terminateBeforeStart;
    options.onTerminate = [&](TOstrakBaseObject* s) {
      sender.store(s);
      ++terminations;
      // Read before DoTerminate: neither change may take effect.
      auto* thread = static_cast<TOstrakThread*>(s);
      thread->SetReturnValue(99);
      thread->SetFreeOnTerminate(true);
    };
    const bool throws = c.throws;
    TOstrakThreadPtr thread(TOstrakThread::Create<ProbeThread>(
        [throws](ProbeThread& self) {
          // Set before the throw, so the code must survive an exception: both cases that run the
          // body expect 7, and the one that never runs it expects the initial 0.
          self.SetReturnValue(7);
          if (throws) throw std::runtime_error("lost on purpose");
        },
        options));
    ASSERT_TRUE(thread->Started());
    EXPECT_NE(thread->ThreadId(), 0u) << "the id is known once Create returns";
    EXPECT_NE(thread->ThreadId(), static_cast<uint32_t>(gettid()));
    const int32_t want = c.wantExecuted ? 7 : 0;
    // Getting 7 here and not 99 shows that the code was read before the handler ran.
    EXPECT_EQ(thread->WaitFor(), want);
    EXPECT_EQ(thread->WaitFor(), want) << "a second WaitFor returns the stored code";
    EXPECT_TRUE(thread->Finished());
    EXPECT_EQ(static_cast<ProbeThread*>(thread.get())->executed.load(), c.wantExecuted);
    EXPECT_EQ(terminations.load(), 1);
    EXPECT_EQ(sender.load(), thread.get());
    thread->SetFreeOnTerminate(false);  // the handler's change must not double-free at Free
  }
}

TEST(ThreadedThread, FreeOnTerminateFreesItselfEvenAfterAnException) {
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns");
    Latch destroyed;
    ProbeOptions options;
    options.freeOnTerminate = true;
    options.destroyed = &destroyed;
    // The returned pointer is dropped, because the thread may have deleted itself by the time
    // Create returns.
    TOstrakThread::Create<ProbeThread>(
        [throws](ProbeThread&) {
          // An int is not a std::exception, so a handler for that type alone would let it escape
          // from the thread.
          if (throws) throw 42;
        },
        options);
    EXPECT_TRUE(destroyed.WaitFor(1)) << "the thread did not free itself";
    EXPECT_EQ(destroyed.Value(), 1);
  }
}

// The thread cannot end before go is signalled. Waiters that are quick enough block on a running
// thread, late ones find it finished, and both must get the same code.
TEST(ThreadedThread, WaitForFromSeveralThreadsJoinsOnce) {
  TOstrakEvent go;
  TOstrakThreadPtr thread(TOstrakThread::Create<ProbeThread>([&](ProbeThread& self) {
    go.WaitFor(OSTRAK_INFINITE);
    self.SetReturnValue(-3);
  }));
  std::vector<int32_t> codes(3, 0);
  std::vector<std::thread> waiters;
  // The index is captured by value because the loop goes on changing it. Each waiter writes its
  // own element of a vector that is already full size, so no lock is needed.
  for (size_t i = 0; i < codes.size(); ++i) waiters.emplace_back([&, i] { codes[i] = thread->WaitFor(); });
  go.Signal();
  for (auto& w : waiters) w.join();
  for (int32_t code : codes) EXPECT_EQ(code, -3);
}

TEST(ThreadedThread, FreeTerminatesAndWaitsForARunningThread) {
  Latch running, destroyed;
  ProbeOptions options;
  options.destroyed = &destroyed;
  ProbeThread* thread = TOstrakThread::Create<ProbeThread>(
      [&](ProbeThread& self) {
        running.Count();
        while (!self.Terminated()) std::this_thread::yield();
      },
      options);
  // Without this wait Free could terminate the thread before its first run, Execute would be
  // skipped and nothing would show that Free waits for a running body.
  ASSERT_TRUE(running.WaitFor(1));
  TOstrakThread::Free(thread);
  // Read without waiting: the destructor must have finished when Free returns.
  EXPECT_EQ(destroyed.Value(), 1);
}

TEST(ThreadedThread, WaitForOnItselfRaisesThreadError) {
  std::string message;
  TOstrakThreadPtr thread(TOstrakThread::Create<ProbeThread>([&](ProbeThread& self) {
    // Caught inside the body, since an exception that leaves Execute does not reach the caller of
    // WaitFor.
    try {
      self.WaitFor();
    } catch (const platform::Exception& e) {
      message = e.what();
    }
  }));
  thread->WaitFor();
  EXPECT_EQ(message.rfind("Thread error: ", 0), 0u) << message;
  EXPECT_NE(message.find(" (1131)"), std::string::npos) << message;

  // Code 0 stands for no error and must not throw.
  EXPECT_NO_THROW(TOstrakThread::RaiseThreadError(0));
  try {
    TOstrakThread::RaiseThreadError(8);
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("Thread error: ", 0), 0u) << text;
    // The expected ending " (8)" has four characters, hence the 4.
    EXPECT_EQ(text.substr(text.size() - 4), " (8)") << text;
  }
}

TEST(ThreadedThread, LowPriorityIndexesRaiseTheNiceValueOthersKeepIt) {
  errno = 0;
  // On Linux the nice value belongs to the single thread, so asking with a thread id reads just
  // that thread.
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  for (uint8_t index : {0, 1, 2, 3, 6}) {
    SCOPED_TRACE(int(index));
    // Lies outside the nice range of -20 to 19, so it cannot pass for a reading if the body never
    // ran.
    std::atomic<int> nice{-100};
    ProbeOptions options;
    options.priority = index;
    TOstrakThreadPtr thread(TOstrakThread::Create<ProbeThread>(
        [&](ProbeThread&) { nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))); }, options));
    thread->WaitFor();
    EXPECT_EQ(thread->Priority(), index);
    // A higher nice value means a lower priority. With base 0 the thread must show at least 1;
    // with base 19, already the maximum, nothing higher exists, so 19 itself has to pass and the
    // bound becomes 18.
    if (index < 3)
      EXPECT_GT(nice.load(), base == 19 ? 18 : base);
    else
      EXPECT_EQ(nice.load(), base);
  }
}

// The nice value comes from the index, not from the creating thread's: a
// below-normal thread started by a below-normal thread is not lower still,
// and a lowest one started by it is as low as any lowest one.
TEST(ThreadedThread, PriorityDoesNotStackThroughCreatingThreads) {
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  // The lowest expected value is base + 10, and it must stay below the cap of 19. Base 8 gives 18
  // and runs; base 9 gives 19 and is skipped.
  if (base + 10 >= 19) GTEST_SKIP() << "the process runs too low to tell";
  for (uint8_t inner : {2, 1}) {
    SCOPED_TRACE(int(inner));
    std::atomic<int> nice{-100};
    ProbeOptions outerOptions, innerOptions;
    outerOptions.priority = 2;
    innerOptions.priority = inner;
    TOstrakThreadPtr outer(TOstrakThread::Create<ProbeThread>(
        [&](ProbeThread&) {
          // Created from within the outer thread's body, so a new thread would inherit the outer
          // one's raised nice value if the index did not decide it.
          TOstrakThreadPtr nested(TOstrakThread::Create<ProbeThread>(
              [&](ProbeThread&) { nice.store(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()))); },
              innerOptions));
          nested->WaitFor();
        },
        outerOptions));
    outer->WaitFor();
    // With base 0 the inner thread shows 5 for index 2 and 10 for index 1. Adding to the outer
    // thread's 5 would give 10 and 15 instead.
    EXPECT_EQ(nice.load(), base + (inner == 2 ? 5 : 10));
  }
}

TEST(ThreadedReadWriteLock, ReadersArePreferredAndWritersTimeOut) {
  TOstrakReadWriteLock lock;
  ASSERT_TRUE(lock.ReadLock(OSTRAK_INFINITE));
  EXPECT_FALSE(lock.WriteLock(1)) << "a reader keeps writers out";

  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    // A failing ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(lock.WriteLock(OSTRAK_INFINITE));
    writerIn.store(true);
    lock.WriteUnlock();
  });
  EXPECT_TRUE(lock.ReadLock(1)) << "a second reader enters at once while a writer waits";
  EXPECT_EQ(lock.ReaderCount(), 2);
  EXPECT_TRUE(lock.ReadUnlock());
  // One of the two readers is still in, so the writer cannot have entered yet.
  EXPECT_FALSE(writerIn.load());
  // The last reader may leave on another thread than the first one entered.
  std::thread([&] { EXPECT_TRUE(lock.ReadUnlock()); }).join();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(lock.ReaderCount(), 0);
}

// A finite ReadLock keeps one deadline: a reader that first waits for
// another reader's turn and then for the writer gives up after its own
// time-out, not after twice as long.
// The time-outs are long enough that the two readings lie 10 s apart (one
// time-out against nearly two), so a loaded machine cannot blur them.
TEST(ThreadedReadWriteLock, ReadLockTimeOutCoversTheWholeWait) {
  constexpr uint32_t kTimeOutMs = 10000;
  TOstrakReadWriteLock lock;
  ASSERT_TRUE(lock.WriteLock(1));
  std::thread first([&] { EXPECT_FALSE(lock.ReadLock(kTimeOutMs)); });  // waits for the writer
  // Gives the first reader time to start waiting, so that the second one queues behind it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock.ReadLock(kTimeOutMs));  // behind the first reader, then the writer
  const auto took = std::chrono::steady_clock::now() - t0;
  first.join();
  // The first reader gives up at about 10 s. The second starts at 0.1 s and with one deadline
  // returns at about 10.1 s, having taken 10 s; a fresh time-out after its turn came would make
  // that about 19.9 s. The limit of 15 s lies between the two.
  EXPECT_LT(took, std::chrono::milliseconds(kTimeOutMs * 3 / 2));
  EXPECT_GE(took, std::chrono::milliseconds(kTimeOutMs - 10));
  EXPECT_EQ(lock.ReaderCount(), 0);
  EXPECT_TRUE(lock.WriteUnlock());
}

TEST(ThreadedReadWriteLock, FailedAndStrayCallsLeaveTheLockConsistent) {
  TOstrakReadWriteLock lock;
  ASSERT_TRUE(lock.WriteLock(1));
  EXPECT_FALSE(lock.WriteLock(1)) << "not re-entrant";
  EXPECT_FALSE(lock.ReadLock(1));
  EXPECT_EQ(lock.ReaderCount(), 0) << "a failed ReadLock takes its count back";
  EXPECT_TRUE(lock.WriteUnlock());
  // A reader count left behind by the failed ReadLock would make this time out.
  EXPECT_TRUE(lock.WriteLock(1)) << "a later writer is not blocked";
  EXPECT_TRUE(lock.WriteUnlock());

  EXPECT_FALSE(lock.WriteUnlock()) << "stray unlock of a free lock";
  EXPECT_TRUE(lock.WriteLock(1));
  EXPECT_FALSE(lock.WriteLock(1)) << "the stray unlock must not admit a second writer";
  EXPECT_TRUE(lock.WriteUnlock());

  // If a stray unlock took the count to -1, the next reader would bring it to 0 and writers would
  // see no reader; the calls below rule that out.
  EXPECT_FALSE(lock.ReadUnlock()) << "stray read unlock";
  EXPECT_EQ(lock.ReaderCount(), 0);
  EXPECT_TRUE(lock.ReadLock(1));
  EXPECT_FALSE(lock.WriteLock(1)) << "the reader still holds off writers";
  EXPECT_TRUE(lock.ReadUnlock());
}

TEST(ThreadedReadWriteLock, WritersExcludeEveryoneUnderLoad) {
  TOstrakReadWriteLock lock;
  // Both are raised after the lock is taken and lowered before it is given back, so a nonzero
  // value means that somebody is inside.
  std::atomic<int> readers{0}, writers{0};
  int64_t value = 0;  // written only under the write lock
  std::atomic<bool> overlap{false};
  auto reader = [&] {
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(lock.ReadLock(OSTRAK_INFINITE));
      ++readers;
      if (writers.load() != 0) overlap.store(true);
      // The volatile keeps the compiler from dropping a read whose result is not used.
      volatile int64_t seen = value;
      (void)seen;
      --readers;
      lock.ReadUnlock();
    }
  };
  auto writer = [&] {
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(lock.WriteLock(OSTRAK_INFINITE));
      // fetch_add returns the value before the addition, so anything but 0 means that another
      // writer is inside.
      if (writers.fetch_add(1) != 0 || readers.load() != 0) overlap.store(true);
      ++value;
      --writers;
      lock.WriteUnlock();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  threads.emplace_back(reader);
  threads.emplace_back(writer);
  threads.emplace_back(writer);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Two writers add 300 each. The variable is not atomic, so overlapping writers could lose
  // additions and end below 600.
  EXPECT_EQ(value, 600);
}

TEST(ThreadedLocks, SemaphoreEventAndSpinLockClasses) {
  TOstrakSemaphore semaphore(0, 1);
  EXPECT_EQ(semaphore.WaitFor(0), wrTimeout);
  EXPECT_TRUE(semaphore.Release());
  EXPECT_FALSE(semaphore.Release()) << "maximum 1";
  EXPECT_EQ(semaphore.WaitFor(0), wrSignaled);
  EXPECT_EQ(semaphore.WaitFor(0), wrTimeout);

  TOstrakEvent event;
  // The signalling thread has ended before the wait begins, so the event must remember the signal;
  // the first wait then uses it up and the second times out.
  std::thread([&] { event.Signal(); }).join();
  EXPECT_EQ(event.WaitFor(OSTRAK_INFINITE), wrSignaled);
  EXPECT_EQ(event.WaitFor(0), wrTimeout);

  TOstrakReadWriteSpinLock spin;
  EXPECT_FALSE(spin.WriteUnlock()) << "not held";
  EXPECT_TRUE(spin.WriteLock());
  std::atomic<bool> otherGotIt{false};
  std::thread other([&] {
    spin.WriteLock();
    otherGotIt.store(true);
    spin.WriteUnlock();
  });
  // Holds whether the other thread is already spinning or has not started yet.
  EXPECT_FALSE(otherGotIt.load());
  EXPECT_TRUE(spin.WriteUnlock());
  other.join();
  EXPECT_TRUE(otherGotIt.load());

  TOstrakCriticalSection section;
  section.Enter();
  // The same thread enters twice without blocking; each Enter needs its own Leave.
  section.Enter();
  section.Leave();
  section.Leave();
}

// Only the combination of a nonzero interval, the enabled flag and a handler creates a thread, and
// it exists as soon as the last setter returns.
TEST(ThreadedThreadTimer, RunsNoThreadUnlessEnabledWithIntervalAndHandler) {
  struct Case { const char* name; uint32_t interval; bool enabled; bool handler; bool runs; } cases[] = {
      {"interval 0", 0, true, true, false},
      {"not enabled", 10, false, true, false},
      {"no handler", 10, true, false, false},
      {"all set", 10, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOstrakThreadTimer timer;
    EXPECT_EQ(timer.Interval(), 1000u);
    EXPECT_FALSE(timer.Enabled());
    timer.SetInterval(c.interval);
    if (c.handler) timer.SetOnTimer([](TOstrakBaseObject*) {});
    timer.SetEnabled(c.enabled);
    EXPECT_EQ(timer.TimerThread() != nullptr, c.runs);
  }
}

TEST(ThreadedThreadTimer, FiresOnItsOwnThread) {
  TOstrakThreadTimer timer;
  Latch fired;
  std::atomic<TOstrakBaseObject*> sender{nullptr};
  std::atomic<uint32_t> firingThread{0};
  timer.SetInterval(2);
  timer.SetOnTimer([&](TOstrakBaseObject* s) {
    sender.store(s);
    firingThread.store(static_cast<uint32_t>(gettid()));
    fired.Count();
  });
  timer.SetEnabled(true);
  // Waiting for three calls shows that the timer repeats and does not fire just once.
  ASSERT_TRUE(fired.WaitFor(3));
  EXPECT_EQ(sender.load(), &timer);
  EXPECT_NE(firingThread.load(), static_cast<uint32_t>(gettid()));
  EXPECT_EQ(firingThread.load(), timer.TimerThread()->ThreadId());
  EXPECT_EQ(timer.TimerThread()->Priority(), 2);
  timer.SetEnabled(false);
  EXPECT_EQ(timer.TimerThread(), nullptr);
}

TEST(ThreadedThreadTimer, OnlyRealChangesReplaceTheThreadAndStoppingSkipsOnTimer) {
  // Declared outside the block so that it outlives the timer whose handler refers to it.
  std::atomic<int> calls{0};
  auto count = [&](TOstrakBaseObject*) { ++calls; };
  const auto started = std::chrono::steady_clock::now();
  {
    TOstrakThreadTimer timer;
    timer.SetInterval(600000);  // never reached: every stop must cut the wait short
    timer.SetOnTimer(count);
    timer.SetEnabled(true);
    ASSERT_NE(timer.TimerThread(), nullptr);
    const uint32_t first = timer.TimerThread()->ThreadId();

    timer.SetInterval(600000);
    timer.SetEnabled(true);
    EXPECT_EQ(timer.TimerThread()->ThreadId(), first) << "same values do not restart";

    timer.SetOnTimer(count);
    const uint32_t second = timer.TimerThread()->ThreadId();
    EXPECT_NE(second, first) << "a handler always restarts";

    timer.SetInterval(500000);
    EXPECT_NE(timer.TimerThread()->ThreadId(), second) << "a new interval restarts";

    // Stops the thread directly, behind the timer's back, so the timer must cope with one that has
    // already ended.
    TOstrakTimerThread* thread = timer.TimerThread();
    thread->Stop();
    thread->WaitFor();
    EXPECT_TRUE(thread->Finished());
  }  // the destructor stops the (already ended) thread
  EXPECT_EQ(calls.load(), 0) << "Stop during a wait ends without OnTimer";
  // The intervals are 600 s and 500 s, so a single stop that sat out its wait would break this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST(ThreadedThreadStack, ClearEndsAndFreesSelfFreeingThreadsOnce) {
  Latch destroyed;
  {
    TOstrakThreadStack stack;
    EXPECT_EQ(stack.Pop(), nullptr);
    EXPECT_EQ(stack.Count(), 0);
    std::vector<TOstrakThread*> threads;
    for (int i = 0; i < 3; ++i) {
      // These threads free themselves, but only once their Execute ends, so the raw pointers stay
      // valid until Clear terminates them.
      threads.push_back(TOstrakThread::Create<IdleThread>(&destroyed));
      stack.Push(threads.back());
    }
    EXPECT_EQ(stack.Count(), 3);
    EXPECT_EQ(stack.Pop(), threads[2]) << "last pushed first";
    // Put back because Clear ends just the threads it finds on the stack, and three destructions
    // are expected.
    stack.Push(threads[2]);
    stack.Clear();
    // Read without waiting, so Clear may return only after the threads are destroyed.
    EXPECT_EQ(destroyed.Value(), 3);
    EXPECT_EQ(stack.Count(), 0);
    EXPECT_EQ(stack.Pop(), nullptr);

    stack.Push(TOstrakThread::Create<IdleThread>(&destroyed));
  }  // the destructor clears what is left
  EXPECT_EQ(destroyed.Value(), 4);
}

// A worker that goes back onto the idle stack when its run ends: Clear must
// not hold the stack's lock while it waits for such a thread, and frees each
// thread once even though it came back.
TEST(ThreadedThreadStack, ClearLetsEndingThreadsPushThemselvesBack) {
  Latch destroyed;
  TOstrakThreadStack stack;
  struct Worker : IdleThread {
    Worker(Latch* destroyed, TOstrakThreadStack* stack) : IdleThread(destroyed), stack_(stack) {}
    // The base Execute returns after Terminate, so the push happens while Clear is already ending
    // this thread and the stack receives a pointer it has handled before.
    void Execute() override {
      IdleThread::Execute();
      stack_->Push(this);  // back to idle as its run ends, from its own thread
    }
    TOstrakThreadStack* stack_;
  };
  for (int i = 0; i < 3; ++i) stack.Push(TOstrakThread::Create<Worker>(&destroyed, &stack));
  std::atomic<bool> cleared{false};
  // A deadlocked Clear cannot be interrupted, so the whole process is aborted after 2000 sleeps of
  // 10 ms, about 20 s, instead of hanging the test run.
  std::thread watchdog([&] {
    for (int i = 0; i < 2000 && !cleared.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!cleared.load()) {
      std::fprintf(stderr, "TOstrakThreadStack::Clear deadlocks\n");
      std::abort();
    }
  });
  stack.Clear();
  cleared = true;
  watchdog.join();
  EXPECT_EQ(destroyed.Value(), 3);
  EXPECT_EQ(stack.Count(), 0);
}

}  // namespace
}  // namespace ostrak
