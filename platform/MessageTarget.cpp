// Message target and its loop thread; see MessageTarget.h. Lock order: only
// `mutex_`, never held while a handler or the wake hook runs. A sender blocked
// in Send waits on `changed_` for its entry to become done or cancelled; every
// state change notifies `changed_`. The destructor waits until no sender is
// still inside Send, so none touches the mutex after the target is gone.
#include "platform/MessageTarget.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>

#include "platform/TickSource.h"

namespace platform {

MessageTarget::MessageTarget(Handler handler)
    : handler_(std::move(handler)), owner_(std::this_thread::get_id()) {}

MessageTarget::~MessageTarget() {
  std::unique_lock lock(mutex_);
  dying_ = true;
  for (auto& e : queue_) e->state = State::kCancelled;
  queue_.clear();
  RefreshWake();
  changed_.notify_all();
  const auto self = std::this_thread::get_id();
  changed_.wait(lock, [&] {
    bool foreignRunning = std::any_of(running_.begin(), running_.end(),
                                      [&](const auto& e) { return e->runner != self; });
    return blockedSenders_ == 0 && !foreignRunning;
  });
}

void MessageTarget::BindToCurrentThread() {
  owner_.store(std::this_thread::get_id());
}

bool MessageTarget::IsOwnerThread() const {
  return owner_.load() == std::this_thread::get_id();
}

void MessageTarget::SetWakeHook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  wakeHook_ = std::move(hook);
}

void MessageTarget::SetWaitHook(std::function<void(uint32_t)> hook) {
  std::lock_guard lock(mutex_);
  waitHook_ = std::move(hook);
}

SenderToken MessageTarget::NewSenderToken() {
  std::lock_guard lock(mutex_);
  return nextToken_++;
}

void MessageTarget::RefreshWake() {
  if (queue_.empty())
    wake_.Clear();
  else
    wake_.Signal();
}

void MessageTarget::RunHandler(std::unique_lock<std::mutex>& lock,
                               const std::shared_ptr<Entry>& entry) {
  entry->state = State::kRunning;
  entry->runner = std::this_thread::get_id();
  running_.push_back(entry);
  lock.unlock();
  struct Finish {
    std::unique_lock<std::mutex>& lock;
    MessageTarget& target;
    const std::shared_ptr<Entry>& entry;
    ~Finish() {
      lock.lock();
      entry->state = State::kDone;
      auto& r = target.running_;
      r.erase(std::find(r.begin(), r.end(), entry));
      target.changed_.notify_all();
    }
  } finish{lock, *this, entry};
  handler_(entry->msg, entry->w, entry->l);
}

bool MessageTarget::RunOne(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  auto entry = queue_.front();
  queue_.pop_front();
  RefreshWake();
  RunHandler(lock, entry);
  return true;
}

bool MessageTarget::Send(SenderToken token, uint32_t msg, WParam w, LParam l) {
  auto entry = std::make_shared<Entry>(token, msg, w, l);
  std::unique_lock lock(mutex_);
  if (dying_ || cancelled_.count(token)) return false;
  if (IsOwnerThread()) {
    RunHandler(lock, entry);
    return true;
  }
  ++blockedSenders_;
  queue_.push_back(entry);
  RefreshWake();
  changed_.notify_all();  // an owner waiting in WaitUntil picks it up at once
  auto hook = wakeHook_;
  lock.unlock();
  if (hook) hook();
  lock.lock();
  changed_.wait(lock,
                [&] { return entry->state == State::kDone || entry->state == State::kCancelled; });
  --blockedSenders_;
  changed_.notify_all();
  return entry->state == State::kDone;
}

void MessageTarget::Post(uint32_t msg, WParam w, LParam l) {
  std::unique_lock lock(mutex_);
  if (dying_) return;
  queue_.push_back(std::make_shared<Entry>(0, msg, w, l));
  RefreshWake();
  changed_.notify_all();
  auto hook = wakeHook_;
  lock.unlock();
  if (hook) hook();
}

size_t MessageTarget::ProcessPending() {
  std::unique_lock lock(mutex_);
  size_t n = 0;
  while (RunOne(lock)) ++n;
  return n;
}

bool MessageTarget::WaitUntil(const std::function<bool()>& pred, uint32_t timeoutMs) {
  struct Depth {
    std::atomic<int>& depth;
    explicit Depth(std::atomic<int>& d) : depth(d) { ++depth; }
    ~Depth() { --depth; }
  } depth(waitDepth_);
  const uint32_t start = Ticks().Now();
  for (;;) {
    if (pred()) return true;
    std::unique_lock lock(mutex_);
    if (RunOne(lock)) continue;
    const uint32_t elapsed = TicksSince(start, Ticks().Now());
    if (elapsed >= timeoutMs) break;
    if (waitHook_) {
      auto hook = waitHook_;
      lock.unlock();
      hook(std::min<uint32_t>(2, timeoutMs - elapsed));
      continue;
    }
    // The predicate may turn true without any message (a flag the reader sets
    // after its send), so look again after a short slice.
    changed_.wait_for(lock, std::chrono::milliseconds(2), [&] { return !queue_.empty(); });
  }
  return pred();
}

void MessageTarget::Cancel(SenderToken token) {
  std::unique_lock lock(mutex_);
  cancelled_.insert(token);
  auto it = std::remove_if(queue_.begin(), queue_.end(), [&](const auto& e) {
    if (e->token != token) return false;
    e->state = State::kCancelled;
    return true;
  });
  queue_.erase(it, queue_.end());
  RefreshWake();
  changed_.notify_all();
  // A handler running on this very thread is below us on the stack: waiting
  // for it would never end.
  const auto self = std::this_thread::get_id();
  changed_.wait(lock, [&] {
    return std::none_of(running_.begin(), running_.end(),
                        [&](const auto& e) { return e->token == token && e->runner != self; });
  });
}

std::optional<SenderToken> MessageTarget::HandlingToken() const {
  std::lock_guard lock(mutex_);
  const auto self = std::this_thread::get_id();
  for (auto it = running_.rbegin(); it != running_.rend(); ++it)
    if ((*it)->runner == self) return (*it)->token;
  return std::nullopt;
}

void MessageLoopThread::Start(MessageTarget::Handler handler) {
  Stop();
  stopping_ = false;
  stop_.Clear();
  target_ = std::make_unique<MessageTarget>(std::move(handler));
  std::promise<void> bound;
  auto ready = bound.get_future();
  thread_ = std::thread([this, &bound] {
    MessageTarget& target = *target_;
    target.BindToCurrentThread();
    bound.set_value();
    pollfd fds[2] = {{target.WakeFd(), POLLIN, 0}, {stop_.Fd(), POLLIN, 0}};
    while (!stopping_.load()) {
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (stopping_.load()) break;
      target.ProcessPending();
    }
  });
  ready.wait();
}

void MessageLoopThread::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  stop_.Signal();
  thread_.join();
  target_.reset();  // releases senders still waiting, with false
}

}  // namespace platform
