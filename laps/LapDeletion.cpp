// TLapDeletion: see LapDeletion.h. idx values are kept as int64 so that a
// range ending at the largest idx never wraps.
#include "laps/LapDeletion.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <thread>

#include "dbengine/components/Query.h"
#include "platform/TickSource.h"

namespace laps {

TLapDeletion::TLapDeletion(ostraktb::TOstrakQuery& statement, int32_t fromIdx, int32_t upToIdx,
                           const TLapDeletionSteps& steps)
    : statement_(statement),
      from_(std::max<int64_t>(fromIdx, 1)),
      upTo_(upToIdx),
      next_(from_),
      keys_(
          std::clamp(steps.firstKeys, std::max(steps.fewestKeys, 1), std::max(steps.mostKeys, 1))),
      steps_(steps) {}

TLapDeletionResult TLapDeletion::Run(const std::function<void(int percent)>& progress) {
  try {
    while (!Done()) {
      Step();
      if (progress) progress(Percent());
      if (!Done()) Pause();
    }
  } catch (const std::exception& e) {
    result_.failure = e.what();
  }
  return result_;
}

void TLapDeletion::Step() {
  const int64_t last = std::min(upTo_, next_ + keys_ - 1);
  statement_.ParamByName("PminIdx")->SetAsInteger(static_cast<int32_t>(next_));
  statement_.ParamByName("PmaxIdx")->SetAsInteger(static_cast<int32_t>(last));
  const uint32_t start = platform::Ticks().Now();
  statement_.ExecSQL();
  const uint32_t took = platform::TicksSince(start, platform::Ticks().Now());
  result_.deleted += statement_.RowsAffected();
  ++result_.steps;
  next_ = last + 1;
  if (took < steps_.targetMs / 2) {
    keys_ = std::min<int64_t>(keys_ * 2, std::max(steps_.mostKeys, 1));
  } else if (took > steps_.targetMs) {
    keys_ = std::max<int64_t>(keys_ / 2, std::max(steps_.fewestKeys, 1));
  }
}

int TLapDeletion::Percent() const {
  if (Done()) return 100;
  return static_cast<int>((next_ - from_) * 100 / (upTo_ - from_ + 1));
}

void TLapDeletion::Pause() const {
  if (QCoreApplication::instance() == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(steps_.pauseMs));
    return;
  }
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(steps_.pauseMs), &loop, &QEventLoop::quit);
  loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace laps
