// A still fake clock lets a wait end only on what it waits for, never on its
// time-out. Should the wait be broken it would hang the test instead: the
// watchdog then moves the clock far ahead after `afterMs` of real time, so
// the wait ends and the test sees the clock moved (a failure, not a hang).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/TickSource.h"

namespace decodertest {

class ClockWatchdog {
 public:
  ClockWatchdog(platform::FakeTickSource& clock, int afterMs) {
    thread_ = std::thread([&clock, afterMs, this] {
      for (int i = 0; i < afterMs / 10 && !done_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!done_) clock.Advance(1000000);
    });
  }
  ~ClockWatchdog() {
    done_ = true;
    thread_.join();
  }
  ClockWatchdog(const ClockWatchdog&) = delete;
  ClockWatchdog& operator=(const ClockWatchdog&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace decodertest
