// The server's one budget for request buffers: claims beyond it wait their
// turn and together never pass it; a claim gives up at its deadline or when
// its connection stops, and one larger than the whole budget at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dbengine/server/RequestBudget.h"
#include "platform/FdWait.h"

namespace ostrak::testing {
namespace {

constexpr int64_t kHangMs = 60000;

TEST(RequestBudget, AClaimGivesUpAtItsDeadlineOrStopOrWhenTooLarge) {
  TOstrakRequestBudget budget([] { return uint64_t{100}; });
  const auto soon = [] { return platform::MonotonicMs() + 200; };
  ASSERT_TRUE(budget.Claim(80, soon(), nullptr));
  EXPECT_FALSE(budget.Claim(30, soon(), nullptr));
  EXPECT_FALSE(budget.Claim(30, platform::MonotonicMs() + kHangMs, [] { return true; }));
  EXPECT_FALSE(budget.Claim(101, platform::MonotonicMs() + kHangMs, nullptr));
  EXPECT_EQ(budget.InUse(), 80u);
  budget.Release(80);
  EXPECT_TRUE(budget.Claim(100, soon(), nullptr));
  budget.Release(100);
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(ThreadedRequestBudget, ClaimsWaitTheirTurnWithinTheLimit) {
  TOstrakRequestBudget budget([] { return uint64_t{100}; });
  std::atomic<uint64_t> held{0}, peak{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> connections;
  for (int t = 0; t < 8; ++t)
    connections.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!budget.Claim(30, platform::MonotonicMs() + kHangMs, nullptr)) {
          ++refused;
          continue;
        }
        const uint64_t now = held += 30;
        uint64_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        held -= 30;
        budget.Release(30);
      }
    });
  for (std::thread& c : connections) c.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(peak.load(), 90u);  // three claims of 30 fit in 100
  EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
}  // namespace ostrak::testing
