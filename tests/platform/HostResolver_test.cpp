// Host-name lookups: numeric addresses without a lookup, and the system's
// lookup finishing on its own thread.
#include "platform/HostResolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace platform {
namespace {

// Checks both ways from a host text to an IPv4 address: NumericIPv4 answers at once or gives no
// value, while a started lookup is polled until it leaves the pending state. Addresses are
// compared in network byte order.
TEST(HostResolver, NumericAddressesNeedNoLookup) {
  EXPECT_EQ(NumericIPv4("192.168.1.20"), inet_addr("192.168.1.20"));
  EXPECT_EQ(NumericIPv4("127.0.0.1"), htonl(INADDR_LOOPBACK));
  // inet_addr would accept the short form 10.1.2, but NumericIPv4 must refuse it.
  for (const char* text : {"", "localhost", "10.1.2", "10.1.2.3.4", "256.1.1.1", "10.1.2.3 "})
    EXPECT_FALSE(NumericIPv4(text).has_value()) << text;
}

TEST(ThreadedHostResolver, TheSystemLookupEndsOnItsOwn) {
  const auto lookup = SystemHostResolver().Start("localhost");
  // The limit keeps a stuck lookup from hanging the test.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (lookup->GetState() == HostLookup::State::kPending &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(lookup->GetState(), HostLookup::State::kResolved);
  EXPECT_EQ(lookup->Address(), htonl(INADDR_LOOPBACK));
}

}  // namespace
}  // namespace platform
