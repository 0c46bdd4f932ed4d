// The adapter list: the first IPv4 address of each interface in order, no
// loopback, no 0.0.0.0, other families ignored; the real list has no loopback.
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <deque>
#include <string>
#include <vector>

namespace {

// A getifaddrs-shaped list built by the test.
class FakeIfaddrs {
 public:
  // Appends one entry and links it to the previous one, in the order of the calls. The
  // value-initialised node has a null ifa_next, so the newest entry ends the list. Only the
  // pointer to the name is kept, so the name must outlive the list; the tests pass string
  // literals.
  void Add(const char* name, const char* address, const char* mask, unsigned flags = IFF_UP,
           int family = AF_INET) {
    sockaddr_in& a = addresses_.emplace_back();
    sockaddr_in& m = addresses_.emplace_back();
    a.sin_family = static_cast<sa_family_t>(family);
    m.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::inet_pton(AF_INET, mask, &m.sin_addr);
    ifaddrs& node = nodes_.emplace_back();
    node.ifa_name = const_cast<char*>(name);
    node.ifa_flags = flags;
    node.ifa_addr = reinterpret_cast<sockaddr*>(&a);
    node.ifa_netmask = reinterpret_cast<sockaddr*>(&m);
    // The node just added is at size - 1, so its predecessor is at size - 2; the first entry has
    // none.
    if (nodes_.size() > 1) nodes_[nodes_.size() - 2].ifa_next = &node;
  }
  const ifaddrs* Head() const { return nodes_.empty() ? nullptr : &nodes_.front(); }

 private:
  // Deques, because emplace_back leaves references to their elements valid. The nodes hold raw
  // pointers to these addresses and to each other, which a growing vector would leave dangling.
  std::deque<sockaddr_in> addresses_;
  std::deque<ifaddrs> nodes_;
};

std::vector<std::string> Texts(const std::vector<platform::NetworkAdapter>& adapters) {
  std::vector<std::string> out;
  for (const auto& a : adapters) out.push_back(a.name + " " + a.address + "/" + a.mask);
  return out;
}

TEST(NetworkAdapters, FirstIpv4PerInterfaceWithoutLoopbackOrZero) {
  FakeIfaddrs list;
  list.Add("lo", "127.0.0.1", "255.0.0.0", IFF_UP | IFF_LOOPBACK);
  list.Add("eth0", "192.168.1.2", "255.255.255.0");
  list.Add("eth0", "10.1.1.1", "255.0.0.0");  // second address of eth0
  list.Add("wlan0", "0.0.0.0", "0.0.0.0");
  // inet_pton cannot parse this text as AF_INET, so the address stays zero; the entry tests the
  // family alone. It must not use up eth1's turn, since the next entry is the one expected.
  list.Add("eth1", "::1", "0.0.0.0", IFF_UP, AF_INET6);  // another family
  list.Add("eth1", "172.16.0.9", "255.255.0.0");
  EXPECT_EQ(Texts(platform::AdaptersFrom(list.Head())),
            (std::vector<std::string>{"eth0 192.168.1.2/255.255.255.0", "eth1 172.16.0.9/255.255.0.0"}));
  EXPECT_TRUE(platform::AdaptersFrom(nullptr).empty());
}

TEST(NetworkAdapters, SystemListAndInjectedSource) {
  for (const auto& a : platform::ListNetworkAdapters()) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // means a loopback address.
    EXPECT_NE(a.address.rfind("127.", 0), 0u) << a.name;
    EXPECT_NE(a.address, "0.0.0.0") << a.name;
  }
  platform::SetAdapterSource([] { return std::vector<platform::NetworkAdapter>{{"x", "1.2.3.4", "255.0.0.0"}}; });
  EXPECT_EQ(Texts(platform::ListNetworkAdapters()), (std::vector<std::string>{"x 1.2.3.4/255.0.0.0"}));
  // The source outlives the call that sets it, so the lambda is taken out again before other tests
  // in this process list adapters.
  platform::SetAdapterSource({});
}

}  // namespace
