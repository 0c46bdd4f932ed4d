// TLapRangeSteps: see LapRangeSteps.h.
#include "laps/LapRangeSteps.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/TickSource.h"

namespace laps {

// A start below 1 is raised to 1, and a range that ends before its start is done at once. Bounds
// of at least 1 key make each step advance.
TLapRangeSteps::TLapRangeSteps(int32_t fromIdx, int32_t upToIdx, const TLapDeletionSteps& steps)
    : from_(std::max<int64_t>(fromIdx, 1)),
      upTo_(upToIdx),
      next_(from_),
      keys_(
          std::clamp(steps.firstKeys, std::max(steps.fewestKeys, 1), std::max(steps.mostKeys, 1))),
      steps_(steps) {}

void TLapRangeSteps::Run(const Step& step, const std::function<void(int percent)>& afterStep) {
  while (!Done()) {
    // For 1 to 100 with 64 keys the steps are 1 to 64, then 65 to 100.
    const int64_t last = std::min(upTo_, next_ + keys_ - 1);
    const uint32_t start = platform::Ticks().Now();
    step(static_cast<int32_t>(next_), static_cast<int32_t>(last));
    const uint32_t took = platform::TicksSince(start, platform::Ticks().Now());
    ++stepsRun_;
    // Moved only once the step has returned, so a step that raises leaves `next_` at its own first
    // key.
    next_ = last + 1;
    // With a 200 ms target, under 100 ms doubles the keys, over 200 ms halves them, and anything
    // between keeps them.
    if (took < steps_.targetMs / 2) {
      keys_ = std::min<int64_t>(keys_ * 2, std::max(steps_.mostKeys, 1));
    } else if (took > steps_.targetMs) {
      keys_ = std::max<int64_t>(keys_ / 2, std::max(steps_.fewestKeys, 1));
    }
    if (afterStep) afterStep(Percent());
    if (!Done()) Pause();
  }
}

int TLapRangeSteps::Percent() const {
  if (Done()) return 100;
  // Not being done means `upTo_` is at least `from_`, so the divisor is never 0.
  return static_cast<int>((next_ - from_) * 100 / (upTo_ - from_ + 1));
}

void TLapRangeSteps::Pause() const {
  if (QCoreApplication::instance() == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(steps_.pauseMs));
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(steps_.pauseMs), &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace laps
