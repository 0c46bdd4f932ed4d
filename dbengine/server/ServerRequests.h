// The main port's requests: which codes it serves, the database right each
// needs, and the handlers of the session, database, transaction, backup and
// procedure requests.
//
// Rules kept:
// - A handler looks every handle up in its own request's session, checks the
//   right on that object's database, then reads all its remaining values
//   before anything can call back; BLOB and parameter bytes are copied into
//   its own buffers.
// - While an operation that can call back runs, the objects it works on are
//   marked busy, so a nested request cannot close or free them.
#pragma once

#include <cstdint>

#include "dbengine/server/ServerConnection.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/server/SessionHost.h"

namespace ostrak {

// The shared request-name table has no entry for 840; its log name stays
// empty.
inline constexpr uint16_t REQUEST_CHANGEPASSWORD = 840;

// No database right needed.
inline constexpr int32_t NoDatabaseRight = -1;

// The right (0 to 10) a request checks on its database before it starts.
int32_t RequiredDatabaseRight(uint16_t code);
// Whether the main port serves the code at all (handshake, ping,
// re-connection, login, logout and every session request).
bool IsMainPortRequest(uint16_t code);

// What a request carrying names, handles, a position and one record (at most
// 64 KiB) inflates to at most.
inline constexpr uint32_t kSmallRequestInflation = 1u << 20;
// The most a compressed request of `code` inflates to: `cap` for the codes
// whose values can be large (record blocks, BLOB pieces, streams, table and
// index definitions, statements and their parameters, filter trees),
// kSmallRequestInflation (and never above `cap`) for every other.
uint32_t RequestInflationLimit(uint16_t code, uint32_t cap);

struct TOstrakRequestContext {
  IOstrakServerConnection& Connection;
  TOstrakServerSession& Session;
  IOstrakSessionHost& Host;
  // What an error's log line adds (a statement's text, passwords removed).
  std::string AdditionalInfo = {};
};
using TOstrakRequestHandler = void (*)(TOstrakRequestContext& context);

// The handler of a logged-in session's request; nullptr when none is
// installed (the invalid-request reply).
TOstrakRequestHandler FindRequestHandler(uint16_t code);
// Runs the handler of `code` on a logged-in session: its reply, the
// invalid-request reply when there is none, or the error reply of its
// failure.
void ServeSessionRequest(uint16_t code, TOstrakRequestContext& context);
// Lets the cursor, table, BLOB and statement requests add their handlers.
void InstallRequestHandler(uint16_t code, TOstrakRequestHandler handler);

}  // namespace ostrak
