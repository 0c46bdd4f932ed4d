#include "platform/WallClock.h"

#include <time.h>

namespace platform {

int64_t SystemWallClock::UtcMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t(ts.tv_sec) * 1000 + int64_t(ts.tv_nsec) / 1000000;
}

int64_t SystemWallClock::OffsetMs(int64_t utcMs) {
  time_t seconds = static_cast<time_t>(utcMs / 1000);
  tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return int64_t(local.tm_gmtoff) * 1000;
}

namespace {
SystemWallClock g_system;
std::atomic<WallClock*> g_current{nullptr};
}  // namespace

WallClock& Wall() {
  WallClock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : g_system;
}

void SetWallClock(WallClock* clock) { g_current.store(clock, std::memory_order_release); }

}  // namespace platform
