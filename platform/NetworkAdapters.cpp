// See NetworkAdapters.h. Only the first IPv4 entry of an interface counts, as
// the adapter list the program was written for held one address per adapter.
#include "platform/NetworkAdapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

// An address that is null or not IPv4 gives an empty string, so an entry without a usable netmask
// is still listed, with an empty mask.
std::string Dotted(const sockaddr* address) {
  if (address == nullptr || address->sa_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return {};
  return text;
}

std::mutex& SourceMutex() {
  static std::mutex m;
  return m;
}

AdapterSource& Source() {
  static AdapterSource source;
  return source;
}

}  // namespace

std::vector<NetworkAdapter> AdaptersFrom(const ::ifaddrs* list) {
  std::vector<NetworkAdapter> out;
  std::vector<std::string> seen;
  for (const ::ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const std::string name = i->ifa_name != nullptr ? i->ifa_name : "";
    if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
    seen.push_back(name);  // later addresses of this interface never count
    if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const std::string address = Dotted(i->ifa_addr);
    if (address.empty() || address == "0.0.0.0") continue;
    out.push_back({name, address, Dotted(i->ifa_netmask)});
  }
  return out;
}

std::vector<NetworkAdapter> ListNetworkAdapters() {
  {
    std::lock_guard<std::mutex> g(SourceMutex());
    // The replacement runs with the mutex held. It must not call ListNetworkAdapters or
    // SetAdapterSource itself, since std::mutex is not recursive and the thread would block on its
    // own lock.
    if (Source()) return Source()();
  }
  ::ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The result holds its own strings, so the system's list can be freed before returning.
  std::vector<NetworkAdapter> out = AdaptersFrom(list);
  ::freeifaddrs(list);
  return out;
}

void SetAdapterSource(AdapterSource source) {
  std::lock_guard<std::mutex> g(SourceMutex());
  Source() = std::move(source);
}

}  // namespace platform
