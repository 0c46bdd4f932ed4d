#include "platform/TickSource.h"

#include <time.h>

namespace platform {

uint32_t MonotonicTickSource::Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

namespace {
// Never destroyed: a process that ends through exit() (Qt does when the
// display goes away) runs static destructors while reader threads may still
// ask for the time.
MonotonicTickSource& Monotonic() {
  static MonotonicTickSource* const source = new MonotonicTickSource;
  return *source;
}
std::atomic<TickSource*> g_current{nullptr};
}  // namespace

TickSource& Ticks() {
  TickSource* s = g_current.load(std::memory_order_acquire);
  return s ? *s : Monotonic();
}

void SetTickSource(TickSource* source) { g_current.store(source, std::memory_order_release); }

}  // namespace platform
