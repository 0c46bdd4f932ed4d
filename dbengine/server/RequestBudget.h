// One budget for the request buffers of all the server's connections: each
// connection keeps its first 64 KiB whatever happens, and claims what a
// request takes beyond them (the message as it arrives, then what it
// inflates to) before it is allocated, giving it back when the request is
// done. A hundred connections each sending a small request that inflates to
// 19 MiB then hold no more than the budget between them; the rest wait.
//
// Rules kept:
// - A claim is whole or nothing; one larger than the budget never succeeds.
// - A claim waits until enough is given back, until its deadline, or until
//   its connection is told to stop (looked at every 100 ms).
// - Waiting while holding a claim (the inflated size, after the message) is
//   bounded by the message's deadline, so connections that wait on each
//   other give up instead of hanging.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ostrak {

class TOstrakRequestBudget {
 public:
  using TLimit = std::function<uint64_t()>;
  explicit TOstrakRequestBudget(TLimit limit) : limit_(std::move(limit)) {}

  // False when `bytes` could not be had by `deadlineMs` (monotonic) or while
  // `stopping` stayed false.
  bool Claim(uint64_t bytes, int64_t deadlineMs, const std::function<bool()>& stopping);
  void Release(uint64_t bytes);
  uint64_t InUse();

 private:
  TLimit limit_;
  std::mutex lock_;
  std::condition_variable released_;
  uint64_t inUse_ = 0;
};

}  // namespace ostrak
