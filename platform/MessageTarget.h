// The stand-in for a window's message queue. A target belongs to one owner
// thread. `Send` from another thread queues the message, wakes the owner and
// blocks until the handler returned; on the owner thread it runs inline.
// `Post` copies and returns. Each sender has a token: `Cancel(token)` makes its
// queued and later sends return false without running the handler, and waits
// for a handler of that token that is already running (its record lives on the
// sender's stack). Invariants: one mutex guards the queue and every entry's
// state; the handler always runs without the mutex held, on the owner thread,
// in queue order; an entry leaves the queue only as done or cancelled.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "platform/WakeEvent.h"

namespace platform {

using WParam = uintptr_t;
using LParam = intptr_t;
using SenderToken = uint64_t;

class MessageTarget {
 public:
  using Handler = std::function<void(uint32_t msg, WParam, LParam)>;

  // The owner is the constructing thread.
  explicit MessageTarget(Handler handler);
  // Cancels every sender and waits for a handler running on another thread.
  ~MessageTarget();
  MessageTarget(const MessageTarget&) = delete;
  MessageTarget& operator=(const MessageTarget&) = delete;

  // Makes the calling thread the owner.
  void BindToCurrentThread();
  bool IsOwnerThread() const;

  // Called on the sending thread after a message was queued (the GUI posts an
  // event to its own loop there). Set it before senders start.
  void SetWakeHook(std::function<void()> hook);
  // Called by WaitUntil on the owner thread in place of its short wait when
  // nothing is queued; it returns after at most `maxMs`, and early once the
  // wake hook fired (the GUI runs its paint and timers there). Set it before
  // senders start; without one WaitUntil waits on its own.
  void SetWaitHook(std::function<void(uint32_t maxMs)> hook);
  // Readable while messages are pending, for poll() loops.
  int WakeFd() const { return wake_.Fd(); }

  // A fresh token (never 0; 0 marks posted messages).
  SenderToken NewSenderToken();

  // Owner thread: runs the handler inline. Other threads: queues, wakes the
  // owner and blocks until handled. False, with the handler not run, when the
  // token is or becomes cancelled before its turn.
  bool Send(SenderToken token, uint32_t msg, WParam w, LParam l);
  // Queues a copy of the values and returns at once.
  void Post(uint32_t msg, WParam w, LParam l);
  // Owner thread: runs the queued messages in order; returns how many ran.
  size_t ProcessPending();
  // Owner thread: keeps running pending messages until `pred` holds or
  // `timeoutMs` (measured with platform::Ticks()) has passed. True when it held.
  bool WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs);
  // How many `WaitUntil` calls are on the owner thread's stack right now.
  // Work that must not run inside such a wait (freeing a reader, a deferred
  // task) looks here first.
  int WaitDepth() const { return waitDepth_.load(); }
  // Queued and later sends of `token` return false without running the
  // handler. A handler already running for it finishes first: Cancel waits for
  // it, unless that handler runs on the calling thread (further up its stack),
  // where waiting could never end. Its sender then stays blocked until that
  // handler returns, so a handler must not join the thread it is handling.
  void Cancel(SenderToken token);
  // The token of the message being handled right now (0 for a posted one);
  // nothing when no handler runs. Meaningful on the owner thread.
  std::optional<SenderToken> HandlingToken() const;

 private:
  enum class State { kQueued, kRunning, kDone, kCancelled };
  struct Entry {
    Entry(SenderToken t, uint32_t m, WParam wp, LParam lp) : token(t), msg(m), w(wp), l(lp) {}
    SenderToken token;
    uint32_t msg;
    WParam w;
    LParam l;
    State state = State::kQueued;
    std::thread::id runner;  // the thread running its handler
  };

  // Takes the first queued entry, runs it and marks it done. Lock held on
  // entry and on return; released while the handler runs.
  bool RunOne(std::unique_lock<std::mutex>& lock);
  // Runs `entry` (already marked running) with the lock released.
  void RunHandler(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Entry>& entry);
  void RefreshWake();  // lock held

  Handler handler_;
  std::function<void()> wakeHook_;
  std::function<void(uint32_t)> waitHook_;
  WakeEvent wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Entry>> queue_;
  std::set<SenderToken> cancelled_;
  std::atomic<std::thread::id> owner_;
  SenderToken nextToken_ = 1;
  size_t blockedSenders_ = 0;  // inside a cross-thread Send; the destructor waits for 0
  // The entries whose handlers run now (nested when a handler pumps).
  std::vector<std::shared_ptr<Entry>> running_;
  bool dying_ = false;
  std::atomic<int> waitDepth_{0};
};

// A thread that owns a target and pumps it until stopped (tests, tools).
class MessageLoopThread {
 public:
  MessageLoopThread() = default;
  ~MessageLoopThread() { Stop(); }
  MessageLoopThread(const MessageLoopThread&) = delete;
  MessageLoopThread& operator=(const MessageLoopThread&) = delete;

  // Starts the thread; the target exists (owned by it) when Start returns.
  void Start(MessageTarget::Handler handler);
  // Stops pumping, cancels every sender and joins. Messages still queued are
  // dropped (their senders get false).
  void Stop();
  MessageTarget& Target() { return *target_; }

 private:
  std::unique_ptr<MessageTarget> target_;
  std::thread thread_;
  WakeEvent stop_;
  std::atomic<bool> stopping_{false};
};

}  // namespace platform
