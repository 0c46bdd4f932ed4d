// The machine's network adapters as the decoder search compares them: per
// interface, in the order the system lists them, its first IPv4 address and
// mask as dotted text. Loopback interfaces and interfaces at 0.0.0.0 are left
// out (they can prove no subnet a decoder shares with this PC).
//
// The list is read with getifaddrs; `AdaptersFrom` takes such a list so tests
// can hand in one of their own, and `SetAdapterSource` replaces the reading
// for code that calls `ListNetworkAdapters` (tests only).
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ifaddrs;

namespace platform {

struct NetworkAdapter {
  std::string name;
  std::string address;  // "192.168.1.2"
  std::string mask;     // "255.255.255.0"
};

// The adapters of a getifaddrs list, as described above.
std::vector<NetworkAdapter> AdaptersFrom(const ::ifaddrs* list);

// The adapters of this machine; empty when the system gives no list.
std::vector<NetworkAdapter> ListNetworkAdapters();

// Replaces the source of `ListNetworkAdapters`; an empty function restores
// the system's list.
using AdapterSource = std::function<std::vector<NetworkAdapter>()>;
void SetAdapterSource(AdapterSource source);

}  // namespace platform
