// Host-name lookups; see HostResolver.h. The system resolver runs getaddrinfo
// on a detached thread that owns a reference to the lookup: a name server
// that never answers holds only that thread, never its caller.
#include "platform/HostResolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace platform {

void HostLookup::Resolve(uint32_t addressNetworkOrder) {
  if (decided_.exchange(true)) return;
  address_ = addressNetworkOrder;
  state_.store(State::kResolved, std::memory_order_release);
}

void HostLookup::Fail() {
  if (decided_.exchange(true)) return;
  state_.store(State::kFailed, std::memory_order_release);
}

namespace {

void LookUp(const std::string& host, HostLookup& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res && res->ai_addr &&
      res->ai_addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in address{};
    std::memcpy(&address, res->ai_addr, sizeof address);
    lookup.Resolve(address.sin_addr.s_addr);
  } else {
    lookup.Fail();
  }
  if (res) freeaddrinfo(res);
}

class SystemResolver : public HostResolver {
 public:
  std::shared_ptr<HostLookup> Start(const std::string& host) override {
    auto lookup = std::make_shared<HostLookup>();
    try {
      std::thread([lookup, host] { LookUp(host, *lookup); }).detach();
    } catch (const std::system_error&) {
      lookup->Fail();  // no thread to spare: this attempt fails, a later one may not
    }
    return lookup;
  }
};

}  // namespace

HostResolver& SystemHostResolver() {
  static SystemResolver resolver;
  return resolver;
}

std::optional<uint32_t> NumericIPv4(const std::string& host) {
  in_addr address{};
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

}  // namespace platform
