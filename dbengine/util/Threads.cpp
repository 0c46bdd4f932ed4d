// Threads run on pthreads. Creation waits until the new thread has published
// its id and set its priority, so "running when Create returns" holds; after
// that gate the creator never touches the object again (a FreeOnTerminate
// thread may already be gone).
#include "dbengine/util/Threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "dbengine/os/OsLayer.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// Windows error numbers for the pthread results this unit can meet.
uint32_t ThreadErrnoToOsError(int error) {
  switch (error) {
    case EAGAIN:
    case ENOMEM: return 8;     // not enough memory
    case EPERM: return 5;      // access denied
    case ESRCH: return 6;      // invalid handle
    case EDEADLK: return 1131; // possible deadlock
    default: return 87;        // invalid parameter
  }
}

// Windows priorities below normal (idle, lowest, below normal) become the
// process's nice value plus these; normal and above get the process's value,
// since an unprivileged process cannot raise its priority above that.
constexpr int kNiceIncrease[3] = {19, 10, 5};

}  // namespace

// ---------------------------------------------------------------------------
// Lock classes

TOstrakCriticalSection::TOstrakCriticalSection() : section_(OsAllocCriticalSection()) {
  if (!section_) throw std::bad_alloc();
  OsInitCriticalSection(section_);
}

TOstrakCriticalSection::~TOstrakCriticalSection() {
  OsDeleteCriticalSection(section_);
  OsFreeCriticalSection(section_);
}

void TOstrakCriticalSection::Enter() { OsEnterCriticalSection(section_); }

void TOstrakCriticalSection::Leave() { OsLeaveCriticalSection(section_); }

TOstrakEvent::TOstrakEvent() : event_(OsCreateEvent()) {}

TOstrakEvent::~TOstrakEvent() { OsCloseEvent(event_); }

void TOstrakEvent::Signal() { OsSetEvent(event_); }

TOstrakWaitResult TOstrakEvent::WaitFor(uint32_t timeoutMs) { return OsWaitForEvent(event_, timeoutMs); }

TOstrakSemaphore::TOstrakSemaphore(int32_t initialCount, int32_t maximumCount)
    : semaphore_(OsCreateSemaphore(initialCount, maximumCount)) {}

TOstrakSemaphore::~TOstrakSemaphore() { OsCloseSemaphore(semaphore_); }

bool TOstrakSemaphore::Release() { return OsReleaseSemaphore(semaphore_); }

TOstrakWaitResult TOstrakSemaphore::WaitFor(uint32_t timeoutMs) {
  return OsWaitForSemaphore(semaphore_, timeoutMs);
}

bool TOstrakReadWriteSpinLock::WriteLock() { return SpinLockAcquire(word_, OSTRAK_INFINITE); }

bool TOstrakReadWriteSpinLock::WriteUnlock() { return SpinLockRelease(word_); }

TOstrakReadWriteLock::TOstrakReadWriteLock() = default;

bool TOstrakReadWriteLock::ReadLock(uint32_t timeoutMs) {
  // One deadline for the whole wait: Guard and then the writer semaphore
  // share the caller's time-out. Without Guard ReaderCount is left alone.
  const auto start = std::chrono::steady_clock::now();
  if (guard_.WaitFor(timeoutMs) != wrSignaled) return false;
  uint32_t left = timeoutMs;
  if (timeoutMs != OSTRAK_INFINITE) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
    left = spent >= timeoutMs ? 0 : timeoutMs - static_cast<uint32_t>(spent);
  }
  bool taken = true;
  if (readerCount_.fetch_add(1) == 0) {
    // The first reader takes the writer semaphore on behalf of all readers.
    if (writerLock_.WaitFor(left) != wrSignaled) {
      readerCount_.fetch_sub(1);
      taken = false;
    }
  }
  guard_.Release();
  return taken;
}

bool TOstrakReadWriteLock::ReadUnlock() {
  guard_.WaitFor(OSTRAK_INFINITE);
  bool held = readerCount_.load() > 0;
  // The last reader gives the writer semaphore back, possibly on another
  // thread than the first reader's (semaphores have no owner).
  if (held && readerCount_.fetch_sub(1) == 1) writerLock_.Release();
  guard_.Release();
  return held;
}

bool TOstrakReadWriteLock::WriteLock(uint32_t timeoutMs) {
  return writerLock_.WaitFor(timeoutMs) == wrSignaled;
}

bool TOstrakReadWriteLock::WriteUnlock() { return writerLock_.Release(); }

// ---------------------------------------------------------------------------
// TOstrakThread

// Emulates a thread created suspended: the creator resumes it once the handle
// is stored, and the thread reports back once it is running.
struct TOstrakThread::StartGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool resumed = false;
  bool running = false;
};

TOstrakThread::TOstrakThread(uint8_t priorityIndex) : priority_(priorityIndex) {}

TOstrakThread::~TOstrakThread() {
  StopThread();
  if (!started_.load()) return;
  std::lock_guard<std::mutex> hold(joinMutex_);
  if (joined_) return;
  // A thread freeing itself cannot join itself: it lets the system reclaim it.
  if (pthread_equal(pthread_self(), threadHandle_))
    pthread_detach(threadHandle_);
  else
    pthread_join(threadHandle_, nullptr);
  joined_ = true;
}

void TOstrakThread::Free(TOstrakThread* thread) {
  if (!thread) return;
  thread->StopThread();
  delete thread;
}

void TOstrakThread::StopThread() {
  if (started_.load() && !finished_.load() && !pthread_equal(pthread_self(), threadHandle_)) {
    Terminate();
    WaitFor();
  }
}

void TOstrakThread::Start() {
  StartGate gate;
  startGate_ = &gate;
  started_.store(true);
  const int rc = pthread_create(&threadHandle_, nullptr, &TOstrakThread::ThreadEntry, this);
  if (rc != 0) {
    started_.store(false);
    startGate_ = nullptr;
    RaiseThreadError(ThreadErrnoToOsError(rc));
  }
  // Resume the new thread only now that threadHandle_ is stored, then wait
  // until it has published its id and priority.
  std::unique_lock<std::mutex> lock(gate.mutex);
  gate.resumed = true;
  gate.changed.notify_all();
  gate.changed.wait(lock, [&gate] { return gate.running; });
}

void* TOstrakThread::ThreadEntry(void* arg) {
  TOstrakThread* self = static_cast<TOstrakThread*>(arg);
  {
    StartGate* gate = self->startGate_;
    std::unique_lock<std::mutex> lock(gate->mutex);
    gate->changed.wait(lock, [gate] { return gate->resumed; });
    self->threadId_.store(static_cast<uint32_t>(gettid()));
    self->ApplyPriority();
    self->startGate_ = nullptr;
    gate->running = true;
    gate->changed.notify_all();
    // The gate lives on the creator's stack: not touched after this scope.
  }

  if (!self->Terminated()) {
    try {
      self->Execute();
    } catch (...) {
      // An exception leaving Execute ends the thread silently by design.
    }
  }
  // Read before DoTerminate: the handler cannot change either value.
  const bool freeOnTerminate = self->FreeOnTerminate();
  const int32_t returnValue = self->ReturnValue();
  try {
    self->DoTerminate();
  } catch (...) {
    // Nobody on this thread could receive it; the thread still ends cleanly.
  }
  self->exitCode_ = returnValue;
  self->finished_.store(true);
  // From here on only a FreeOnTerminate thread touches the object.
  if (freeOnTerminate) delete self;
  return nullptr;
}

void TOstrakThread::ApplyPriority() {
  // The nice value follows from the index and the process's own (its main
  // thread's) value, never from the creating thread's: a new thread inherits
  // its creator's, and adding to it would stack up through threads that
  // create threads.
  errno = 0;
  const int base = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (base == -1 && errno != 0) return;
  const int target = priority_ < 3 ? std::min(19, base + kNiceIncrease[priority_]) : base;
  const pid_t tid = gettid();
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (current == -1 && errno != 0) return;
  // Best effort: going back down to the process's value may be refused
  // without the right to raise priorities; the inherited value stays then.
  if (current != target) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
}

void TOstrakThread::Terminate() { terminated_.store(true); }

int32_t TOstrakThread::WaitFor() {
  if (!started_.load()) return 0;
  if (pthread_equal(pthread_self(), threadHandle_)) RaiseThreadError(ThreadErrnoToOsError(EDEADLK));
  std::lock_guard<std::mutex> hold(joinMutex_);
  if (!joined_) {
    const int rc = pthread_join(threadHandle_, nullptr);
    if (rc != 0) RaiseThreadError(ThreadErrnoToOsError(rc));
    joined_ = true;
  }
  return exitCode_;
}

void TOstrakThread::SetOnTerminate(TOstrakNotifyEvent handler) {
  std::lock_guard<std::mutex> hold(handlerMutex_);
  onTerminate_ = std::move(handler);
}

void TOstrakThread::DoTerminate() {
  TOstrakNotifyEvent handler;
  {
    std::lock_guard<std::mutex> hold(handlerMutex_);
    handler = onTerminate_;
  }
  if (handler) handler(this);
}

void TOstrakThread::RaiseThreadError(uint32_t code) {
  if (code == 0) return;
  throw platform::Exception("Thread error: " + OsErrorMessage(code) + " (" + std::to_string(code) + ")");
}

// ---------------------------------------------------------------------------
// Timer

TOstrakTimerThread::TOstrakTimerThread(TOstrakThreadTimer* owner, uint32_t interval)
    : TOstrakThread(2), owner_(owner), interval_(interval) {}

TOstrakTimerThread::~TOstrakTimerThread() {
  Stop();
  StopThread();
}

void TOstrakTimerThread::Stop() {
  Terminate();
  event_.Signal();
}

void TOstrakTimerThread::Execute() {
  while (!Terminated()) {
    const TOstrakWaitResult result = event_.WaitFor(interval_);
    if (Terminated()) break;
    switch (result) {
      case wrTimeout: owner_->DoTimer(); break;
      case wrAbandoned: break;  // wait again
      default: Terminate(); break;
    }
  }
}

TOstrakThreadTimer::~TOstrakThreadTimer() {
  enabled_ = false;
  UpdateTimer();
}

void TOstrakThreadTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TOstrakThreadTimer::SetInterval(uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

void TOstrakThreadTimer::SetOnTimer(TOstrakNotifyEvent handler) {
  // The running thread reads the handler; stop it before the handler changes.
  StopTimerThread();
  onTimer_ = std::move(handler);
  UpdateTimer();
}

void TOstrakThreadTimer::StopTimerThread() {
  if (!timerThread_) return;
  timerThread_->Stop();
  timerThread_->WaitFor();
  timerThread_.reset();
}

void TOstrakThreadTimer::UpdateTimer() {
  StopTimerThread();
  if (interval_ != 0 && enabled_ && onTimer_)
    timerThread_.reset(TOstrakThread::Create<TOstrakTimerThread>(this, interval_));
}

void TOstrakThreadTimer::DoTimer() {
  if (onTimer_) onTimer_(this);
}

// ---------------------------------------------------------------------------
// Thread stack

TOstrakThreadStack::~TOstrakThreadStack() { Clear(); }

void TOstrakThreadStack::Push(TOstrakThread* thread) {
  TOstrakCriticalSectionGuard hold(lock_);
  stack_.Push(thread);
}

TOstrakThread* TOstrakThreadStack::Pop() {
  TOstrakCriticalSectionGuard hold(lock_);
  return static_cast<TOstrakThread*>(stack_.Pop());
}

int32_t TOstrakThreadStack::Count() {
  TOstrakCriticalSectionGuard hold(lock_);
  return stack_.Count();
}

void TOstrakThreadStack::Clear() {
  // Each thread is popped under the lock but waited for outside it: a thread
  // that goes back onto the stack as it ends needs the lock meanwhile.
  while (TOstrakThread* thread = Pop()) {
    // The stack frees the thread itself, so the thread must not.
    thread->SetFreeOnTerminate(false);
    thread->Terminate();
    thread->WaitFor();
    RemoveAll(thread);  // pushed back while it ended: not to be met again
    delete thread;
  }
}

void TOstrakThreadStack::RemoveAll(TOstrakThread* thread) {
  TOstrakCriticalSectionGuard hold(lock_);
  std::vector<TOstrakBaseObject*> kept;
  while (TOstrakBaseObject* item = stack_.Pop())
    if (item != thread) kept.push_back(item);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) stack_.Push(*it);
}

}  // namespace ostrak
