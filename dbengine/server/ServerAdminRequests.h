// The admin port's requests of a logged-in administrator: users, databases,
// procedures and their users' rights, scheduled events, the server's
// settings, its log, its main listener and its sessions.
//
// Rules kept:
// - Every value is read at exactly its width through the typed readers; a
//   value of another width or one missing gives 15002 as an error reply and
//   changes nothing.
// - Every value is read before anything changes; a failed request leaves the
//   configuration as it was.
// - No password or password hash leaves the server: a user's password is
//   always sent as an empty text, and a modification with an empty password
//   keeps the stored one.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/server/ServerConnection.h"

namespace ostrak {

class TOstrakServerManager;

struct TOstrakAdminContext {
  IOstrakServerConnection& Connection;
  std::string UserName;  // the logged-in administrator
  TOstrakServerManager& Manager;
};

// Whether the admin port serves `code` for a logged-in administrator.
bool IsAdminRequest(uint16_t code);
// Runs the request's handler: its reply, the invalid-request reply for a
// code that is not served, or the error reply of its failure.
void ServeAdminRequest(uint16_t code, TOstrakAdminContext& context);

}  // namespace ostrak
