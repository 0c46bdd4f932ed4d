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
MonotonicTickSource g_monotonic;
std::atomic<TickSource*> g_current{nullptr};
}  // namespace

TickSource& Ticks() {
  TickSource* s = g_current.load(std::memory_order_acquire);
  return s ? *s : g_monotonic;
}

void SetTickSource(TickSource* source) { g_current.store(source, std::memory_order_release); }

}  // namespace platform
