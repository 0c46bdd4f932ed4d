// The main port's connection thread (see ServerThread.h).
#include "dbengine/server/ServerThread.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/ReconnectProof.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerAdminRequests.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/server/ServerRequests.h"

namespace ostrak {

namespace {

// Log categories of the handshake, the re-connection and the login.
constexpr uint8_t kCategoryAccepted = 3, kCategoryReconnected = 4, kCategoryLogin = 6,
                  kCategoryNotFound = 9, kCategoryBlocked = 10, kCategoryTooMany = 11,
                  kCategoryInvalidLogin = 12, kCategoryLoginDenied = 13, kCategoryEncryption = 16,
                  kCategoryVersion = 17;
// Both port classes take client versions 40000 to 49999, so the newer reply field needs its own
// threshold inside that range. ReplyConnected leaves the field out for clients below it.
constexpr int64_t kReplyFlagVersion = 42300;
// The largest block the layout can need: two length bytes plus a name and a password of at most
// 255 bytes each, 1 + 255 + 1 + 255 = 512, which is also a multiple of 8.
constexpr uint32_t kMaxLoginBlock = 512;
constexpr uint32_t kFirstLoginDelayMs = 1000, kLastLoginDelayMs = 8000;

void Wipe(std::vector<uint8_t>& bytes) { std::fill(bytes.begin(), bytes.end(), 0); }

// Requests that create, swap, log in or end the connection's session. Both dispatchers refuse them
// inside a callback, because the outer request is still working on that session and would be left
// with a stale pointer or a changed login.
bool ReplacesTheSession(uint16_t code) {
  return code == REQUEST_CONNECTPARAMS || code == REQUEST_RECONNECT || code == REQUEST_LOGIN ||
         code == REQUEST_LOGOUT;
}

}  // namespace

// Deciphers and splits a login block laid out as name length, name, password length, password,
// then optional padding, with one byte for each length. It returns false for a malformed block and
// then leaves userName and password as they were, so callers must look at the result before
// relying on either.
bool TakeLoginBlock(uint32_t announced, std::string received,
                    const std::function<void(void* block, uint32_t length)>& decrypt, std::string& userName,
                    std::string& password) {
  // Zero is excluded because block[0] is read below without a further check. The announced length
  // must also equal the bytes that really came, since decrypt and all later bounds work with
  // announced.
  const bool fits = announced != 0 && announced % 8 == 0 && announced <= kMaxLoginBlock && received.size() == announced;
  std::vector<uint8_t> block(received.begin(), received.end());
  // This comes before the size test returns, so a block of the wrong size is cleared as well.
  std::fill(received.begin(), received.end(), '\0');
  if (!fits) return false;
  decrypt(block.data(), announced);
  const uint32_t nameLength = block[0];
  // The password's length byte follows the name, and it is read only if that position lies in the
  // block. With 8 bytes and a name length of 7, position 8 is outside, so the length counts as 0
  // and the next test fails anyway, as 2 + 7 + 0 is more than 8.
  const uint32_t passwordLength = 1u + nameLength < announced ? block[1 + nameLength] : 0;
  // The 2 stands for the two length bytes. In a 16-byte block with a 5-byte name, the password's
  // length is at index 6 and its text starts at index 7, so it may have up to 9 bytes: 2 + 5 + 9 =
  // 16. A smaller sum means padding, which is accepted.
  const bool inside = 2u + nameLength + passwordLength <= announced;
  if (inside) {
    userName.assign(reinterpret_cast<const char*>(block.data() + 1), nameLength);
    password.assign(reinterpret_cast<const char*>(block.data() + 2 + nameLength), passwordLength);
  }
  // The deciphered block holds the password in the clear, so it is wiped whether or not the
  // lengths fitted.
  Wipe(block);
  return inside;
}

TOstrakConnectionThread::TOstrakConnectionThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager)
    : TOstrakBaseServerThread(owner, manager), manager_(manager) {}

// Doubles the wait with each refusal up to a ceiling: 0 refusals give 0 ms, then 1000, 2000, 4000
// and 8000 ms, and from the fourth refusal on it stays at 8000.
uint32_t TOstrakConnectionThread::LoginDelayMs(uint32_t refusals) {
  if (refusals == 0) return 0;
  uint32_t delay = kFirstLoginDelayMs;
  // Starting at 1 lets the first refusal get the undoubled delay. Stopping at the ceiling also
  // keeps the multiplication from overflowing however large the count grows.
  for (uint32_t i = 1; i < refusals && delay < kLastLoginDelayMs; ++i) delay *= 2;
  return delay < kLastLoginDelayMs ? delay : kLastLoginDelayMs;
}

std::string TOstrakConnectionThread::ReadValue(size_t capacity) {
  // Clamped before the cast, because a 64-bit capacity above UINT32_MAX would otherwise wrap to a
  // small limit and reject values that fit.
  const auto limit = static_cast<uint32_t>(capacity < UINT32_MAX ? capacity : UINT32_MAX);
  return ReadRequestString(limit);
}

void TOstrakConnectionThread::WriteValue(const void* data, size_t size) {
  WriteReplyData(data, static_cast<uint32_t>(size));
}

// Runs one callback round trip to the client in the middle of a request: write fills the message,
// the base class sends it and waits, and read takes the answer. False covers a callback that could
// not begin, an answer that did not arrive complete, and also a call with await false, so it does
// not by itself mean failure.
bool TOstrakConnectionThread::ExchangeCallback(uint16_t kind, const std::function<void()>& write,
                                               const std::function<void()>& read, bool await) {
  if (!BeginCallback(kind)) return false;
  try {
    write();
  } catch (...) {
    // BeginCallback has already changed the reply state for the callback. If write throws, the
    // exchange is skipped, so the reply of the outer request has to be put back before the error
    // travels on.
    RestoreReply();
    throw;
  }
  const uint8_t result = TOstrakBaseServerThread::ExchangeCallback(kind);
  // read must not run on an incomplete answer, as it would take values from a message that is not
  // there in full.
  if (!await || result != kReceiveComplete) return false;
  read();
  return true;
}

void TOstrakConnectionThread::BeginConnection() {
  TOstrakBaseServerThread::BeginConnection();
  // gettid gives the id of the calling thread, so this method has to run on the thread that serves
  // the connection.
  servingThreadId_ = static_cast<uint32_t>(gettid());
  // The count belongs to one connection: a new one starts again with the shortest delay.
  loginRefusals_ = 0;
}

// Detaches the session from this connection before the base class tears the connection down. An
// exception from the detaching is logged and goes no further, so the handle is still cleared and
// the base class still gets its turn.
void TOstrakConnectionThread::EndConnection() {
  try {
    manager_.DetachConnection(*this);
  } catch (const std::exception& e) {
    Log(2, 0, std::string("Internal error [") + e.what() + "]");
  }
  SessionHandle = 0;
  TOstrakBaseServerThread::EndConnection();
}

// Replaces whatever the reply held with a bare status. The text goes to the log and not into the
// reply, so it may say more than the client learns. Closing the connection is left to the caller:
// the handshake methods return false for it, while a refused login leaves the connection open for
// another try.
void TOstrakConnectionThread::Refuse(uint16_t status, uint8_t category, const std::string& text,
                                     const std::string& userName) {
  ResetReply();
  SetReplyStatus(status);
  PackReply();
  // A refused handshake costs its peer nothing, so there may be thousands a
  // second: refusals are written in runs per address.
  if (const auto entry = manager_.PreLogin().TakeRefusalEntry(ClientAddress, text, userName))
    Log(1, category, *entry, userName, RequestCode());
}

// Reads the handshake fields in the order the client writes them, so the reads must not be
// rearranged. The session id is cleared because a new session brings its own, which the accepting
// method stores before it replies.
void TOstrakConnectionThread::ReadConnectValues() {
  ClientEngineVersion = ReadI64();
  Encrypted = ReadU8() != 0;
  ClientComputer = ReadRequestString(255);
  ClientThreadId = ReadU32();
  SessionIdText.clear();
}

// Reads the re-connection fields in wire order and returns the handle of the wanted session.
// Everything else lands in members, which the caller passes on to the manager together with that
// handle.
uint32_t TOstrakConnectionThread::ReadReconnectValues() {
  ClientEngineVersion = ReadI64();
  const uint32_t handle = ReadU32();
  Encrypted = ReadU8() != 0;
  ClientComputer = ReadRequestString(255);
  ClientThreadId = ReadU32();
  // Older clients do not send an id. Reading one anyway would run past their fields, so the
  // version decides and the text is left empty.
  SessionIdText = ClientEngineVersion >= SessionIdClientVersion ? ReadRequestString(255) : std::string();
  // The proof follows the id; clients that do not send it are taken back
  // only into a session never enciphered, from its own address.
  Proof = TOstrakReconnectProof{};
  if (!SessionIdText.empty() && !RequestAtEnd()) {
    const std::string sent = ReadRequestString(kMaxReconnectProof);
    std::vector<uint8_t> plain(sent.begin(), sent.end());
    // Set before the proof is deciphered or parsed, so that a proof which was sent but cannot be
    // read stays distinct from one that was not sent at all.
    Proof.Given = true;
    // The cipher works on whole 8-byte blocks, the same rule TakeLoginBlock applies. A proof of
    // another length is not deciphered, and a failed parse below clears its session id.
    if (plain.size() % 8 == 0)
      DecryptWithConnectionKey(plain.data(), static_cast<uint32_t>(plain.size()));
    if (!ReadReconnectProof(plain, Proof.Number, Proof.SessionId, Proof.Tag, Proof.Tagged))
      Proof.SessionId.clear();
  }
  return handle;
}

// Turns the manager's verdict into a reply. True means that the re-connection was refused and the
// reply is already packed, so the caller just returns false. For Attached nothing is written, and
// the caller goes on with the session it was given.
bool TOstrakConnectionThread::RefuseReconnection(TOstrakServerManager::TReconnect result,
                                                 const std::string& what,
                                                 const std::string& userLimitText) {
  switch (result) {
    case TOstrakServerManager::TReconnect::NotFound:
      Refuse(OSTRAK_REMOTECONNECT, kCategoryNotFound, what + " rejected, session not found");
      return true;
    case TOstrakServerManager::TReconnect::NotProved:
      // The client hears what an unknown session gets.
      Refuse(OSTRAK_REMOTECONNECT, kCategoryNotFound, what + " rejected, the key was not proved");
      return true;
    case TOstrakServerManager::TReconnect::EncryptionRequired:
      Refuse(OSTRAK_REMOTEENCRYPTREQ, kCategoryEncryption,
             what + " rejected, encrypted connection required");
      return true;
    case TOstrakServerManager::TReconnect::UserLimit:
      Refuse(OSTRAK_REMOTEMAXCONNECT, kCategoryTooMany, userLimitText);
      return true;
    case TOstrakServerManager::TReconnect::Attached:
      return false;
  }
  return false;
}

// Writes the answer to an accepted handshake. The field order is fixed, and the two
// version-dependent fields must be left out for older clients, which would otherwise read them as
// the next value. SessionIdText has to be set beforehand.
void TOstrakConnectionThread::ReplyConnected(uint32_t handle) {
  ResetReply();
  SetReplyStatus(0);
  WriteReplyU32(handle);
  WriteReplyI64(ServerEngineVersion);
  if (ClientEngineVersion >= kReplyFlagVersion) WriteReplyU32(1);
  WriteReplyString(kRemoteClientIdentifier);
  // Uses the same threshold as ReadReconnectValues: the clients that receive an id here are those
  // expected to send it back when they re-connect.
  if (ClientEngineVersion >= SessionIdClientVersion) WriteReplyString(SessionIdText);
  PackReply();
}

// The common ending of a login and of a re-connection: both leave the connection logged in and
// answer with a bare zero status. A re-connection needs no new login, since the session kept its
// user.
void TOstrakConnectionThread::ReplySessionTaken(uint8_t category, const std::string& text,
                                                const std::string& userName) {
  MarkLoggedIn();
  ResetReply();
  SetReplyStatus(0);
  PackReply();
  Log(0, category, text, userName, RequestCode());
}

void TOstrakConnectionThread::ReadLoginBlock(std::string& userName, std::string& password, bool& wellFormed) {
  // Read in a statement of its own because C++ does not fix the order in which call arguments are
  // evaluated, and the length precedes the block on the wire.
  const uint32_t length = ReadU32();
  // Whatever the block's value holds (the message limit bounds it).
  wellFormed = TakeLoginBlock(
      length, ReadRequestString(), [this](void* block, uint32_t size) { DecryptWithConnectionKey(block, size); },
      userName, password);
}

// Waits for a turn at the password check and then runs it. NoTurn means the connection has been
// closed here and must get no reply; any other result is for the caller to answer.
TOstrakServerConfiguration::TLoginCheck TOstrakConnectionThread::CheckLogin(const std::string& userName,
                                                                           const std::string& password,
                                                                           bool wellFormed) {
  // The gate can ask this function whether waiting still makes sense: it does not once the thread
  // is ending, the connection is gone or the peer has closed.
  TOstrakPasswordHashGate::TTurn turn{ClientAddress, LoginDeadlineMs(), [this] {
                                        return Terminated() || Connection() == nullptr ||
                                               Connection()->PeerClosed();
                                      }};
  // A malformed block still goes through the check, with an empty name in place of the client's,
  // so it waits for its turn like any other attempt.
  auto check = manager_.Configuration().CheckLoginPassword(wellFormed ? userName : std::string(), password, turn);
  if (check == TOstrakServerConfiguration::TLoginCheck::NoTurn) {
    DisconnectConnection();
  } else if (!wellFormed) {
    // Overrides whatever the check said, so a block that could not be read cannot log in. NoTurn
    // is tested first and keeps its meaning, because the connection is closed by then.
    check = TOstrakServerConfiguration::TLoginCheck::Refused;
  }
  return check;
}

// The count goes up before the delay is computed, so the first refusal already waits 1000 ms.
void TOstrakConnectionThread::WaitAfterRefusedLogin() { manager_.WaitLoginDelay(LoginDelayMs(++loginRefusals_)); }

TOstrakServerThread::TOstrakServerThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager)
    : TOstrakConnectionThread(owner, manager) {}

// The thread is stopped while this class is still whole. Once the base destructors run, virtual
// calls no longer reach the overrides defined here.
TOstrakServerThread::~TOstrakServerThread() { StopThread(); }

// The handshake.
bool TOstrakServerThread::AcceptConnection() {
  try {
    ReadConnectValues();
    TOstrakServerConfiguration& config = manager_.Configuration();
    // Integer division keeps the leading part of the version: 42300 / 10000 is 4 and passes, while
    // 39999 gives 3 and 50000 gives 5.
    if (ClientEngineVersion / 10000 != 4) {
      Refuse(OSTRAK_REMOTEVERSION, kCategoryVersion, "Connection rejected, incorrect client version");
      return false;
    }
    if (manager_.EncryptedOnly() && !Encrypted) {
      Refuse(OSTRAK_REMOTEENCRYPTREQ, kCategoryEncryption, "Connection rejected, encrypted connection required");
      return false;
    }
    if (!manager_.CanAcceptConnection()) {
      Refuse(OSTRAK_REMOTEMAXCONNECT, kCategoryTooMany, "Connection rejected, max connections reached");
      return false;
    }
    if (!config.IsAddressAllowed(ClientAddress)) {
      Refuse(OSTRAK_REMOTEADDRESSBLOCK, kCategoryBlocked, "Connection rejected, address is blocked");
      return false;
    }
    // Comes after every refusal, so a rejected client leaves no session behind. The session is
    // handed over locked and is released below once the reply and the log entry are done.
    TOstrakServerSession* session = manager_.CreateServerSession(*this);
    SessionIdText = session->SessionId();
    ReplyConnected(static_cast<uint32_t>(session->Handle));
    Log(0, kCategoryAccepted, "Connection accepted", {}, RequestCode());
    manager_.UnlockSession(session);
    return true;
  } catch (const std::exception& e) {
    SendErrorReply(e, std::string(), {});
    return false;
  }
}

bool TOstrakServerThread::ReconnectConnection() {
  try {
    const uint32_t handle = ReadReconnectValues();
    if (manager_.EncryptedOnly() && !Encrypted) {
      Refuse(OSTRAK_REMOTEENCRYPTREQ, kCategoryEncryption,
             "Re-connection rejected, encrypted connection required");
      return false;
    }
    if (!manager_.CanAcceptConnection()) {
      Refuse(OSTRAK_REMOTEMAXCONNECT, kCategoryTooMany, "Re-connection rejected, max connections reached");
      return false;
    }
    if (!manager_.Configuration().IsAddressAllowed(ClientAddress)) {
      Refuse(OSTRAK_REMOTEADDRESSBLOCK, kCategoryBlocked, "Re-connection rejected, address is blocked");
      return false;
    }
    TOstrakServerSession* session = nullptr;
    // session is usable only after the verdict Attached, so the early return has to come before
    // its first use.
    if (RefuseReconnection(
            manager_.ReconnectServerSession(*this, handle, SessionIdText, Proof, session),
            "Re-connection", "Connection rejected, max user connections reached"))
      return false;
    const std::string user = session->UserName();
    ReplySessionTaken(kCategoryReconnected, "Re-connection accepted", user);
    manager_.UnlockSession(session);
    return true;
  } catch (const std::exception& e) {
    SendErrorReply(e, std::string(), {});
    return false;
  }
}

// The wait comes before the reply is built, so the client learns of the refusal only after the
// delay.
void TOstrakServerThread::RefuseLogin(const std::string& userName) {
  WaitAfterRefusedLogin();
  Refuse(OSTRAK_REMOTEINVLOGIN, kCategoryInvalidLogin, "Invalid login", userName);
}

// Runs with the session locked by ServeOnSession. The user's connection is counted only after the
// password has matched, so failed attempts do not use up the user's limit.
void TOstrakServerThread::LoginConnection(TOstrakServerSession& session) {
  std::string userName, password;
  try {
    // A session takes one login. A second would count another connection for a user while the
    // first count stays.
    if (!session.UserName().empty()) {
      SendInvalidRequestReply();
      return;
    }
    bool wellFormed = false;
    // Read even when logins are being rejected, so that the log entry can name the user.
    ReadLoginBlock(userName, password, wellFormed);
    TOstrakServerConfiguration& config = manager_.Configuration();
    using TLoginCheck = TOstrakServerConfiguration::TLoginCheck;
    TLoginCheck check = TLoginCheck::Refused;
    // Tested ahead of the password, so a denied login costs no turn at the gate and adds no delay.
    if (config.RejectNewLogins.load()) {
      Refuse(OSTRAK_REMOTENOLOGIN, kCategoryLoginDenied, "Login denied", userName);
    } else if ((check = CheckLogin(userName, password, wellFormed)) == TLoginCheck::NoTurn) {
      // Closed: nothing to answer.
    } else if (check != TLoginCheck::Matches) {
      RefuseLogin(userName);
    } else if (!config.AddUserConnection(userName)) {
      Refuse(OSTRAK_REMOTEMAXCONNECT, kCategoryTooMany, "Connection rejected, max user connections reached",
             userName);
    } else {
      LoginAccepted();
      manager_.LoginServerSession(session, userName, password);
      ReplySessionTaken(kCategoryLogin, "Login", userName);
    }
  } catch (const std::exception& e) {
    SendErrorReply(e, session.UserName(), {});
  }
  // Reached after success, refusal and a caught exception alike. The early return above comes
  // before a password has been read.
  std::fill(password.begin(), password.end(), '\0');
}

void TOstrakServerThread::DispatchRequest(uint16_t requestCode, bool inCallback) {
  DispatchServerRequest(requestCode, inCallback);
}

// The limit on an inflated request depends on its code here, whereas the admin port uses one limit
// for all codes.
uint32_t TOstrakServerThread::InflationLimit(uint16_t code) {
  return RequestInflationLimit(code, Host().InflatedRequestCap());
}

// Handles the requests that work without a logged-in session and passes the rest to
// ServeOnSession. inCallback is true when the request arrives while an earlier one on this
// connection is still being served.
void TOstrakServerThread::DispatchServerRequest(uint16_t requestCode, bool inCallback) {
  if (inCallback && ReplacesTheSession(requestCode)) {
    SendInvalidRequestReply();
    return;
  }
  switch (requestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      if (SessionHandle.load() != 0) {
        // One session per connection: the first one stays as it is.
        SendInvalidRequestReply();
        return;
      }
      // Setting the flag rather than disconnecting lets the refusal reach the client first.
      if (!(requestCode == REQUEST_CONNECTPARAMS ? AcceptConnection() : ReconnectConnection()))
        CloseAfterReply = true;
      return;
    case REQUEST_PING:
      return;
    case REQUEST_LOGOUT:
      // No session: nothing to log out, and the client reads no reply.
      if (SessionHandle.load() != 0) {
        manager_.RemoveSession(SessionHandle.load());
        // Zero stands for no session, so later requests are not looked up under a handle that has
        // been removed.
        SessionHandle = 0;
      }
      return;
    default:
      ServeOnSession(requestCode, inCallback);
  }
}

// Finds and locks the session, serves one request on it and unlocks it. Inside a callback the
// outer request already holds the lock, so the lookup takes none and nothing is unlocked here;
// both sides must follow the same inCallback test.
void TOstrakServerThread::ServeOnSession(uint16_t requestCode, bool inCallback) {
  TOstrakServerSession* session = nullptr;
  try {
    if (SessionHandle.load() != 0) session = manager_.FindServerSession(SessionHandle.load(), !inCallback);
  } catch (const std::exception&) {
    session = nullptr;  // busy beyond the time-out: the invalid-request reply
  }
  // The handle alone is not enough: a re-connection may have attached the session to another
  // connection, and this one must then stop using it.
  if (session == nullptr || !session->IsAttachedTo(*this)) {
    if (session != nullptr && !inCallback) manager_.UnlockSession(session);
    SendInvalidRequestReply();
    return;
  }
  if (requestCode == REQUEST_LOGIN) {
    // Login is the one request served before the session has a user; the branch below turns away
    // all others until then.
    LoginConnection(*session);
  } else if (session->UserName().empty()) {
    SendInvalidRequestReply();
  } else {
    TOstrakRequestContext context{*this, *session, manager_};
    ServeSessionRequest(requestCode, context);
  }
  if (!inCallback) manager_.UnlockSession(session);
}

// ------------------------------------------------------------ admin port

TOstrakAdminThread::TOstrakAdminThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager)
    : TOstrakConnectionThread(owner, manager) {}

TOstrakAdminThread::~TOstrakAdminThread() { StopThread(); }

// Works like the main port's handshake but does not ask CanAcceptConnection, so a full main port
// does not keep administrators out.
bool TOstrakAdminThread::AdminConnect() {
  try {
    ReadConnectValues();
    if (ClientEngineVersion / 10000 != 4) {
      Refuse(OSTRAK_REMOTEVERSION, kCategoryTooMany, "Admin connection rejected, incorrect client version");
      return false;
    }
    // Whatever ServerEncryptedOnly says.
    if (!Encrypted) {
      Refuse(OSTRAK_REMOTEENCRYPTREQ, kCategoryTooMany, "Admin connection rejected, encrypted connection required");
      return false;
    }
    if (!manager_.Configuration().IsAddressAllowed(ClientAddress)) {
      Refuse(OSTRAK_REMOTEADDRESSBLOCK, kCategoryBlocked, "Admin connection rejected, address is blocked");
      return false;
    }
    TOstrakAdminSession* session = manager_.CreateAdminSession(*this);
    SessionIdText = session->SessionId();
    ReplyConnected(static_cast<uint32_t>(session->Handle));
    Log(0, kCategoryAccepted, "Admin connection accepted", {}, RequestCode());
    manager_.UnlockSession(session);
    return true;
  } catch (const std::exception& e) {
    SendErrorReply(e, std::string(), {});
    return false;
  }
}

bool TOstrakAdminThread::AdminReconnect() {
  try {
    // The version is not checked: the session was made by a checked one.
    const uint32_t handle = ReadReconnectValues();
    if (!Encrypted) {
      Refuse(OSTRAK_REMOTEENCRYPTREQ, kCategoryTooMany,
             "Admin re-connection rejected, encrypted connection required");
      return false;
    }
    if (!manager_.Configuration().IsAddressAllowed(ClientAddress)) {
      Refuse(OSTRAK_REMOTEADDRESSBLOCK, kCategoryBlocked, "Admin re-connection rejected, address is blocked");
      return false;
    }
    TOstrakAdminSession* session = nullptr;
    if (RefuseReconnection(
            manager_.ReconnectAdminSession(*this, handle, SessionIdText, Proof, session),
            "Admin re-connection", "Admin re-connection rejected, max user connections reached"))
      return false;
    const std::string user = session->UserName();
    ReplySessionTaken(kCategoryReconnected, "Admin re-connection accepted", user);
    manager_.UnlockSession(session);
    return true;
  } catch (const std::exception& e) {
    SendErrorReply(e, std::string(), {});
    return false;
  }
}

// Follows the main port's login with an added administrator test, and does not look at
// RejectNewLogins, so administrators can still get in while new logins are rejected.
void TOstrakAdminThread::AdminLogin(TOstrakAdminSession& session) {
  std::string userName, password;
  try {
    // A second login would count another connection of a user while the
    // first one's count stays.
    if (!session.UserName().empty()) {
      SendInvalidRequestReply();
      return;
    }
    bool wellFormed = false;
    ReadLoginBlock(userName, password, wellFormed);
    TOstrakServerConfiguration& config = manager_.Configuration();
    using TLoginCheck = TOstrakServerConfiguration::TLoginCheck;
    const TLoginCheck check = CheckLogin(userName, password, wellFormed);
    // Both refusals read the same in the log: it tells a guesser nothing.
    if (check == TLoginCheck::NoTurn) {
      // Closed: nothing to answer.
    } else if (check != TLoginCheck::Matches) {
      WaitAfterRefusedLogin();
      Refuse(OSTRAK_REMOTEINVLOGIN, kCategoryInvalidLogin, "Invalid admin login", userName);
    } else if (!config.IsAdministrator(userName)) {
      WaitAfterRefusedLogin();
      Refuse(OSTRAK_REMOTENOTADMIN, kCategoryInvalidLogin, "Invalid admin login", userName);
    } else if (!config.AddUserConnection(userName)) {
      Refuse(OSTRAK_REMOTEMAXCONNECT, kCategoryTooMany, "Admin connection rejected, max user connections reached",
             userName);
    } else {
      LoginAccepted();
      manager_.LoginAdminSession(session, userName, password);
      ReplySessionTaken(kCategoryLogin, "Admin login", userName);
    }
  } catch (const std::exception& e) {
    SendErrorReply(e, session.UserName(), {});
  }
  std::fill(password.begin(), password.end(), '\0');
}

void TOstrakAdminThread::DispatchRequest(uint16_t requestCode, bool inCallback) {
  DispatchAdminRequest(requestCode, inCallback);
}

// Takes the smaller of the configured cap and the small-request limit, so raising the cap does not
// enlarge what this port inflates.
uint32_t TOstrakAdminThread::InflationLimit(uint16_t /*code*/) {
  return std::min(Host().InflatedRequestCap(), kSmallRequestInflation);
}

void TOstrakAdminThread::DispatchAdminRequest(uint16_t requestCode, bool inCallback) {
  if (inCallback && ReplacesTheSession(requestCode)) {
    SendInvalidRequestReply();
    return;
  }
  switch (requestCode) {
    case REQUEST_CONNECTPARAMS:
    case REQUEST_RECONNECT:
      if (SessionHandle.load() != 0) {
        SendInvalidRequestReply();
        return;
      }
      if (!(requestCode == REQUEST_CONNECTPARAMS ? AdminConnect() : AdminReconnect())) CloseAfterReply = true;
      return;
    case REQUEST_PING:
      return;
    case REQUEST_LOGOUT:
      // Ends the session and its connection; the client reads no reply.
      if (SessionHandle.load() != 0) {
        manager_.LogoutAdminSession(SessionHandle.load());
        SessionHandle = 0;
      }
      return;
    default:
      ServeOnAdminSession(requestCode, inCallback);
  }
}

// Keeps the same lock rule as ServeOnSession: the session is locked and unlocked here except in a
// callback, where the outer request holds it.
void TOstrakAdminThread::ServeOnAdminSession(uint16_t requestCode, bool inCallback) {
  TOstrakAdminSession* session = nullptr;
  try {
    if (SessionHandle.load() != 0) session = manager_.FindAdminSession(SessionHandle.load(), !inCallback);
  } catch (const std::exception&) {
    // A failed lookup is treated like a missing session and gets the invalid-request reply.
    session = nullptr;
  }
  if (session == nullptr || !session->IsAttachedTo(*this)) {
    if (session != nullptr && !inCallback) manager_.UnlockSession(session);
    SendInvalidRequestReply();
    return;
  }
  if (requestCode == REQUEST_LOGIN) {
    AdminLogin(*session);
  } else if (session->UserName().empty()) {
    SendInvalidRequestReply();
  } else {
    // Admin requests receive the user's name and not the session, unlike the context built on the
    // main port.
    TOstrakAdminContext context{*this, session->UserName(), manager_};
    ServeAdminRequest(requestCode, context);
  }
  if (!inCallback) manager_.UnlockSession(session);
}

}  // namespace ostrak
