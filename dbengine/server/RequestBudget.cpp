// The server's budget of request buffers (see RequestBudget.h).
#include "dbengine/server/RequestBudget.h"

#include <chrono>

#include "platform/FdWait.h"

namespace ostrak {

namespace {

// Keeps a shared count of claimed bytes under one lock: Claim adds to it or waits, and Release
// subtracts and wakes the waiters.
constexpr int64_t kStopCheckMs = 100;

}  // namespace

bool TOstrakRequestBudget::Claim(uint64_t bytes, int64_t deadlineMs,
                                 const std::function<bool()>& stopping) {
  if (bytes == 0) return true;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    // Asked again on each round, so a changed limit also applies to claims already waiting.
    const uint64_t limit = limit_();
    if (bytes > limit) return false;
    if (inUse_ + bytes <= limit) {
      inUse_ += bytes;
      return true;
    }
    const int64_t left = deadlineMs - platform::MonotonicMs();
    if (left <= 0 || (stopping && stopping())) return false;
    // Setting the stop condition need not signal released_, so waits are cut short: with 250 ms
    // left and no wake-up they last about 100, 100 and 50 ms.
    released_.wait_for(guard, std::chrono::milliseconds(left < kStopCheckMs ? left : kStopCheckMs));
  }
}

void TOstrakRequestBudget::Release(uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    inUse_ = bytes < inUse_ ? inUse_ - bytes : 0;
  }
  // Waiters want different amounts, so waking just one might pick a claim that still does not fit.
  released_.notify_all();
}

uint64_t TOstrakRequestBudget::InUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return inUse_;
}

}  // namespace ostrak
