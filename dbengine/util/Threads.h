// The engine's thread base class, lock classes, thread timer and idle-thread
// stack, all on the primitives of OsSync.
//
// Invariants and rules:
// - A TOstrakThread is built completely and only then started: create it with
//   TOstrakThread::Create<T>(args...), which returns with the thread running.
//   A descendant therefore never races its own constructor.
// - Shared flags (Terminated, FreeOnTerminate, Started, Finished, ReturnValue)
//   are atomics. The thread's end reads FreeOnTerminate and ReturnValue before
//   DoTerminate, so OnTerminate cannot change either; the exit code WaitFor
//   returns is the ReturnValue read there.
// - Every exception leaving Execute or OnTerminate ends the thread silently.
// - A thread with FreeOnTerminate deletes itself when it ends; nobody else may
//   free it. Any other thread is freed by its creator with TOstrakThread::Free
//   (or a TOstrakThreadPtr): Terminate, WaitFor, delete. A descendant whose
//   Execute uses its own fields calls StopThread() first in its destructor,
//   because the base destructor runs after those fields are gone.
// - WaitFor joins once; later calls return the stored exit code at once.
// - Lock classes never raise. The read/write lock prefers readers; its
//   ReaderCount changes only while Guard is held.
// - Lock order: a handle registry's critical section is never held while
//   waiting on a slot lock.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "dbengine/os/OsSync.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

// Handler with the sending object; assigned when not empty.
using TOstrakNotifyEvent = std::function<void(TOstrakBaseObject* sender)>;

class TOstrakCriticalSection : public TOstrakBaseObject {
 public:
  TOstrakCriticalSection();
  ~TOstrakCriticalSection() override;
  void Enter();
  void Leave();

 private:
  TOsCriticalSection* section_;
};

// Holds a critical section for a scope.
class TOstrakCriticalSectionGuard {
 public:
  explicit TOstrakCriticalSectionGuard(TOstrakCriticalSection& section) : section_(section) {
    section_.Enter();
  }
  ~TOstrakCriticalSectionGuard() { section_.Leave(); }
  TOstrakCriticalSectionGuard(const TOstrakCriticalSectionGuard&) = delete;
  TOstrakCriticalSectionGuard& operator=(const TOstrakCriticalSectionGuard&) = delete;

 private:
  TOstrakCriticalSection& section_;
};

// Auto-reset event, created unsignalled.
class TOstrakEvent : public TOstrakBaseObject {
 public:
  TOstrakEvent();
  ~TOstrakEvent() override;
  void Signal();
  TOstrakWaitResult WaitFor(uint32_t timeoutMs);

 private:
  TOsEvent* event_;
};

class TOstrakSemaphore : public TOstrakBaseObject {
 public:
  TOstrakSemaphore(int32_t initialCount, int32_t maximumCount);
  ~TOstrakSemaphore() override;
  // Adds one; false when the count is already at the maximum.
  bool Release();
  TOstrakWaitResult WaitFor(uint32_t timeoutMs);

 private:
  TOsSemaphore* semaphore_;
};

// Exclusive lock on one spin-lock word; no shared mode.
class TOstrakReadWriteSpinLock : public TOstrakBaseObject {
 public:
  bool WriteLock();
  // False, nothing changed, when the lock is not held.
  bool WriteUnlock();

 private:
  std::atomic<int32_t> word_{0};
};

// Readers-preferred lock on two semaphores of maximum 1: the first reader takes
// WriterLock for all readers and the last reader gives it back.
class TOstrakReadWriteLock : public TOstrakBaseObject {
 public:
  TOstrakReadWriteLock();
  bool ReadLock(uint32_t timeoutMs);
  // False, nothing changed, when no reader holds the lock.
  bool ReadUnlock();
  bool WriteLock(uint32_t timeoutMs);
  // False when the writer semaphore is already free (a stray unlock), which
  // its maximum of 1 keeps from admitting two writers.
  bool WriteUnlock();
  int32_t ReaderCount() const { return readerCount_.load(); }

 private:
  TOstrakSemaphore guard_{1, 1};
  TOstrakSemaphore writerLock_{1, 1};
  std::atomic<int32_t> readerCount_{0};  // changed only while guard_ is held
};

class TOstrakThread : public TOstrakHandleObject {
 public:
  struct Deleter {
    void operator()(TOstrakThread* thread) const { TOstrakThread::Free(thread); }
  };

  // Builds a T (a descendant) with `args`, then starts its thread; returns
  // with the thread running. Raises "Thread error: %s (%s)" when the thread
  // cannot be made (the object is then freed). When T's constructor set
  // FreeOnTerminate the returned pointer only names the thread, which may
  // already have freed itself; otherwise the caller owns it.
  template <class T, class... Args>
  static T* Create(Args&&... args) {
    std::unique_ptr<T> thread(new T(std::forward<Args>(args)...));
    thread->Start();
    return thread.release();
  }

  // Terminate, WaitFor, delete; nothing for nullptr. Never for a thread with
  // FreeOnTerminate set that may be ending on its own.
  static void Free(TOstrakThread* thread);

  ~TOstrakThread() override;

  // Sets Terminated; descendants that block in Execute may also wake up.
  virtual void Terminate();
  // Waits without limit for the thread to end and returns its exit code; 0
  // when no thread was started. Raises "Thread error" when called on itself.
  int32_t WaitFor();

  bool Terminated() const { return terminated_.load(); }
  bool FreeOnTerminate() const { return freeOnTerminate_.load(); }
  void SetFreeOnTerminate(bool value) { freeOnTerminate_.store(value); }
  int32_t ReturnValue() const { return returnValue_.load(); }
  void SetReturnValue(int32_t value) { returnValue_.store(value); }
  bool Started() const { return started_.load(); }
  bool Finished() const { return finished_.load(); }
  uint32_t ThreadId() const { return threadId_.load(); }
  uint8_t Priority() const { return priority_; }
  void SetOnTerminate(TOstrakNotifyEvent handler);

  // Raises "Thread error: %s (%s)" for a non-zero operating-system error code.
  static void RaiseThreadError(uint32_t code);

 protected:
  // priorityIndex 0 idle .. 3 normal .. 6 time-critical.
  explicit TOstrakThread(uint8_t priorityIndex);

  virtual void Execute() = 0;
  // Calls OnTerminate with this thread as sender; runs on the ending thread.
  virtual void DoTerminate();
  // When running and not on the thread itself: Terminate, then WaitFor.
  void StopThread();

 private:
  struct StartGate;
  void Start();
  static void* ThreadEntry(void* arg);
  void ApplyPriority();

  uint8_t priority_;
  pthread_t threadHandle_{};
  std::atomic<uint32_t> threadId_{0};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> freeOnTerminate_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int32_t> returnValue_{0};
  int32_t exitCode_ = 0;  // written by the thread before it ends
  StartGate* startGate_ = nullptr;
  std::mutex joinMutex_;
  bool joined_ = false;
  std::mutex handlerMutex_;
  TOstrakNotifyEvent onTerminate_;
};

using TOstrakThreadPtr = std::unique_ptr<TOstrakThread, TOstrakThread::Deleter>;

class TOstrakThreadTimer;

// Calls its owner's DoTimer every Interval ms, counted from the end of the
// previous call; runs at priority index 2.
class TOstrakTimerThread : public TOstrakThread {
 public:
  TOstrakTimerThread(TOstrakThreadTimer* owner, uint32_t interval);
  ~TOstrakTimerThread() override;
  // Sets Terminated and wakes the wait, so the thread ends without OnTimer.
  void Stop();

 protected:
  void Execute() override;

 private:
  TOstrakEvent event_;
  TOstrakThreadTimer* owner_;
  uint32_t interval_;
};

// Timer whose handler runs on its own thread. Not thread-safe itself: the
// setters are called by the thread that owns the timer.
class TOstrakThreadTimer : public TOstrakBaseObject {
 public:
  TOstrakThreadTimer() = default;
  ~TOstrakThreadTimer() override;

  bool Enabled() const { return enabled_; }
  uint32_t Interval() const { return interval_; }
  void SetEnabled(bool value);
  void SetInterval(uint32_t value);
  void SetOnTimer(TOstrakNotifyEvent handler);
  // Replaces the timer thread: stops the running one, and starts a new one
  // when enabled with a non-zero interval and a handler.
  void UpdateTimer();
  void DoTimer();
  // The running timer thread or nullptr.
  TOstrakTimerThread* TimerThread() const { return timerThread_.get(); }

 private:
  void StopTimerThread();

  uint32_t interval_ = 1000;
  std::unique_ptr<TOstrakTimerThread, TOstrakThread::Deleter> timerThread_;
  TOstrakNotifyEvent onTimer_;
  bool enabled_ = false;
};

// Locked stack of idle threads; owns the threads it holds.
class TOstrakThreadStack : public TOstrakBaseObject {
 public:
  TOstrakThreadStack() = default;
  ~TOstrakThreadStack() override;

  void Lock() { lock_.Enter(); }
  void Unlock() { lock_.Leave(); }
  void Push(TOstrakThread* thread);
  // The most recently pushed thread, or nullptr; the caller owns it.
  TOstrakThread* Pop();
  int32_t Count();
  // Pops every thread (under the lock), clears its FreeOnTerminate,
  // terminates, waits for and frees it (outside the lock, so a thread that
  // pushes itself back as it ends does not deadlock; it is taken off again).
  void Clear();

 private:
  // Takes every entry of `thread` off the stack, keeping the others' order.
  void RemoveAll(TOstrakThread* thread);

  TOstrakCriticalSection lock_;
  TOstrakObjectStack stack_;
};

}  // namespace ostrak
