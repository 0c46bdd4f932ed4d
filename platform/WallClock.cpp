/*
 * Converts Unix time to local milliseconds counted from day number 0, and serves the installed
 * clock or, while none is set, the system one.
 */
#include "platform/WallClock.h"

#include <time.h>

#include "platform/DateTime.h"

namespace platform {

int64_t LocalMsFromUnixMs(int64_t unixMs) {
  // Rounds down before 1970 too: -1 gives rest 999 and second -1, not 0.
  const int64_t rest = ((unixMs % 1000) + 1000) % 1000;
  const time_t seconds = static_cast<time_t>((unixMs - rest) / 1000);
  tm local{};
  localtime_r(&seconds, &local);
  return unixMs + int64_t{local.tm_gmtoff} * 1000 + kUnixEpochDayNumber * kMillisecondsPerDay;
}

int64_t SystemWallClock::LocalNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return LocalMsFromUnixMs(int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000);
}

namespace {
SystemWallClock g_system;
std::atomic<WallClock*> g_wallClock{nullptr};
}  // namespace

WallClock& Wall() {
  // Pairs with the release store in SetWallClock, so the installed clock's construction is visible
  // here.
  WallClock* c = g_wallClock.load(std::memory_order_acquire);
  return c ? *c : g_system;
}

void SetWallClock(WallClock* clock) { g_wallClock.store(clock, std::memory_order_release); }

}  // namespace platform
