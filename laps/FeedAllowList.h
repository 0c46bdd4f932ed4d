// The peers the lap feed admits (setting netAllowedClients): addresses and
// prefixes ("10.0.0.7", "192.168.1.0/24", "fd00::/8") separated by commas,
// semicolons or blanks. An empty list admits every peer. An entry that does
// not parse is reported once, when the list is read, and admits nobody, so a
// mistyped list never opens the feed to everyone. An IPv4 peer seen through
// an IPv6 socket is matched as IPv4.
#pragma once

#include <QHostAddress>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace laps {

// The IPv4 form of a v4-mapped IPv6 address, the address itself otherwise:
// the one form in which the feed compares and counts peers.
QHostAddress PlainPeerAddress(const QHostAddress& peer);

class FeedAllowList {
 public:
  using BadEntry = std::function<void(const std::string& entry)>;

  FeedAllowList() = default;  // admits every peer
  FeedAllowList(std::string_view list, const BadEntry& bad);

  bool Admits(const QHostAddress& peer) const;

 private:
  bool everyone_ = true;
  std::vector<std::pair<QHostAddress, int>> subnets_;
};

}  // namespace laps
