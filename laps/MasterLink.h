// What the data module keeps for its link to the master's lap feed (client
// copies): the options a caller may change before ConnectMaster, and the
// link's own state (whether the copy follows its master included), which
// only the master-link handlers touch.
#pragma once

#include <QTimer>
#include <cstdint>
#include <memory>
#include <string>

namespace laps {

struct TMasterLinkOptions {
  uint16_t port = 6648;
  int32_t retryMs = 5000;  // a failed attempt or a closed link tries again after this
  // A link is taken to hold once it has stayed up this long: a feed that
  // lets the copy in and then closes it at once does not make it follow.
  int32_t heldMs = 3000;
};

struct TMasterLinkState {
  enum class Link { Unknown, Up, Down };
  std::string address;
  std::unique_ptr<QTimer> retry;
  Link posted = Link::Unknown;  // the state the window was last told
  bool attempt = false;         // an attempt or a session is under way
  bool connected = false;       // the current attempt has connected
  uint32_t connectedTick = 0;   // when it did
  // The copy shows what the master stores: the link is up and the database
  // session answers. Cleared when either fails; set again by the check.
  bool following = true;
  std::unique_ptr<QTimer> check;  // the next check of the master's data
};

}  // namespace laps
