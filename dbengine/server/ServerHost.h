// What a server connection thread needs of the server manager, in one narrow
// interface: the log routine, the key schedule, the connection time-out, the
// end-of-connection detach and the thread factory. The server manager
// implements it; tests use a recording fake.
//
// Rules kept: every operation may be called from any connection thread at
// once; the key schedule stays valid and unchanged while the host lives.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ostrak {

class TOstrakBaseServerThread;
class TOstrakServerClientThread;
class TOstrakServerClientSocketWrapper;
class TOstrakServerSocketWrapper;

// One server log entry with the connection's fields (event type 0
// information, 1 warning, 2 error; the categories are the server log's).
struct TOstrakServerLogEntry {
  uint8_t EventType = 0;
  uint8_t Category = 0;
  std::string Message;
  int64_t ClientVersion = 0;
  std::string ClientAddress;
  bool Encrypted = false;
  std::string UserName;
  uint16_t RequestCode = 0;
  uint32_t ThreadId = 0;
  uint32_t SessionHandle = 0;
};

class IOstrakServerHost {
 public:
  virtual ~IOstrakServerHost() = default;
  virtual void LogEvent(const TOstrakServerLogEntry& entry) = 0;
  // The cipher key schedule each connection copies as it begins (made by the
  // engine's crypto service); null and 0 when there is none.
  virtual void GetKeySchedule(const void*& schedule, int32_t& size) = 0;
  // How long a connection waits for a message, and for the rest of one.
  virtual uint32_t ConnectionTimeoutMs() = 0;
  // How long a connection has to log in from its start (0: no bound).
  virtual uint32_t LoginTimeoutMs() { return 0; }
  // The most a compressed request of the bulk codes (records, BLOBs,
  // streams, statements) inflates to; others take far less.
  virtual uint32_t InflatedRequestCap() { return UINT32_MAX; }
  // The server-wide budget of request buffers (RequestBudget.h): `bytes`
  // more for a connection's request, waited for until `deadlineMs` (a
  // monotonic time) unless `stopping` turns true; false when not had. A host
  // without one grants everything.
  virtual bool ClaimRequestMemory(uint64_t /*bytes*/, int64_t /*deadlineMs*/,
                                  const std::function<bool()>& /*stopping*/) {
    return true;
  }
  virtual void ReleaseRequestMemory(uint64_t /*bytes*/) {}
  // The same for reply buffers, from a budget of their own: a reply waiting
  // for a client that does not read holds its share until it is sent.
  virtual bool ClaimReplyMemory(uint64_t /*bytes*/, int64_t /*deadlineMs*/,
                                const std::function<bool()>& /*stopping*/) {
    return true;
  }
  virtual void ReleaseReplyMemory(uint64_t /*bytes*/) {}
  // The connection's session logged in or was taken back.
  virtual void ConnectionLoggedIn(const TOstrakServerClientSocketWrapper* /*connection*/) {}
  // A connection thread's connection ended: its session is detached.
  virtual void DetachConnection(TOstrakBaseServerThread& thread) = 0;
  // Makes and starts the connection thread a listener asks for.
  virtual TOstrakServerClientThread* CreateServerThread(TOstrakServerSocketWrapper& owner) = 0;
};

}  // namespace ostrak
