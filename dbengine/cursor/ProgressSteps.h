// TOstrakProgressSteps: the step rule every long cursor operation reports
// progress by. A percentage is passed on when it has risen by at least the
// session's step since the last one passed on (which starts at 0); Finish
// passes 100 unless that was the last value.
#pragma once

#include <cstdint>
#include <functional>

namespace ostrak {

class TOstrakProgressSteps {
 public:
  TOstrakProgressSteps(uint16_t step, std::function<void(uint16_t)> report)
      : step_(step == 0 ? 100 : step), report_(std::move(report)) {}

  // `done` of `total` (a zero total counts as nothing done).
  void Report(uint64_t done, uint64_t total) {
    if (total == 0) return;
    const uint16_t percent = static_cast<uint16_t>(done >= total ? 100 : done * 100 / total);
    if (static_cast<uint32_t>(last_) + step_ <= percent) Pass(percent);
  }
  void Finish() {
    if (last_ != 100 || !reported_) Pass(100);
  }
  void Reset() {
    last_ = 0;
    reported_ = false;
  }

 private:
  void Pass(uint16_t percent) {
    last_ = percent;
    reported_ = true;
    if (report_) report_(percent);
  }
  uint16_t step_;
  std::function<void(uint16_t)> report_;
  uint16_t last_ = 0;
  bool reported_ = false;
};

}  // namespace ostrak
