// TOstrakServerThread and TOstrakAdminThread: the connection threads of the
// main and the admin port. Each answers the handshake, the re-connection and
// the login, looks up and locks the connection's session for every other
// request, and runs the request's handler on it. It is also the connection
// the session's handlers and callbacks use.
//
// Rules kept:
// - A connection has at most one session: a handshake or re-connection on a
//   connection with one, and a login of a logged-in session, get 11308.
// - A request arriving inside a callback runs in the waiting request without
//   locking the session again; it may not replace, log into or free the
//   session (0, 10, 20, 30 get 11308), nor close what the outer request uses.
// - A refused login is answered after a delay that doubles with each refusal
//   in a row on the connection (1 s up to 8 s); the server's stop cuts it.
//   Every login costs one password hash, known user or not, well-formed
//   block or not, so its time tells nothing about which names exist. A
//   login whose connection ends (or whose deadline passes) while it waits
//   for the hash gate costs none, and its connection closes unanswered.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dbengine/server/BaseServerThread.h"
#include "dbengine/server/ServerConnection.h"
#include "dbengine/server/ServerManager.h"

namespace ostrak {

class TOstrakServerSession;
class TOstrakAdminSession;

// Takes the user name and password from a login block as its value arrived:
// only when `announced` is whole cipher blocks, at most 512 bytes and the
// value's length, and both texts lie inside the block once `decrypt` has
// deciphered it in place.
bool TakeLoginBlock(uint32_t announced, std::string received,
                    const std::function<void(void* block, uint32_t length)>& decrypt, std::string& userName,
                    std::string& password);

// What the connection threads of both ports share: the connection as
// sessions and handlers see it, the handshake's and re-connection's values,
// the connect reply, refusals, the login block and the refused-login delay.
class TOstrakConnectionThread : public TOstrakBaseServerThread, public IOstrakServerConnection {
 public:
  TOstrakConnectionThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager);

  // The delay before the n-th refused login in a row is answered.
  static uint32_t LoginDelayMs(uint32_t refusals);

  // IOstrakServerConnection.
  int64_t ClientVersion() const override { return ClientEngineVersion; }
  bool ConnectionEncrypted() const override { return Encrypted; }
  std::string PeerAddress() const override { return ClientAddress; }
  std::string ClientComputerText() const override { return ClientComputer; }
  uint32_t ClientThreadNumber() const override { return ClientThreadId; }
  uint32_t ServingThreadId() const override { return servingThreadId_; }
  uint32_t AttachedSession() const override { return SessionHandle.load(); }
  void SetAttachedSession(uint32_t handle) override { SessionHandle = handle; }
  bool Stopping() const override { return Terminated(); }
  void CloseConnection() override { DisconnectConnection(); }
  std::string ReadValue(size_t capacity) override;
  bool RequestValuesLeft() const override { return !RequestAtEnd(); }
  void ResetReply() override { TOstrakBaseServerThread::ResetReply(); }
  void SetReplyStatus(uint16_t status) override { TOstrakBaseServerThread::SetReplyStatus(status); }
  void WriteValue(const void* data, size_t size) override;
  void ReserveReply(uint64_t dataBytes) override { TOstrakBaseServerThread::ReserveReply(dataBytes); }
  void PackReply() override { TOstrakBaseServerThread::PackReply(); }
  void SendInvalidRequestReply() override { TOstrakBaseServerThread::SendInvalidRequestReply(); }
  void SendErrorReply(const std::exception& error, const std::string& userName,
                      const std::string& additionalText) override {
    TOstrakBaseServerThread::SendErrorReply(error, userName, additionalText);
  }
  void WriteErrorInfo(const std::exception& error) override { TOstrakBaseServerThread::WriteErrorInfo(error); }
  bool ExchangeCallback(uint16_t kind, const std::function<void()>& write, const std::function<void()>& read,
                        bool await) override;

 protected:
  void BeginConnection() override;
  // The connection's session is detached (freed when never logged in).
  void EndConnection() override;
  // The handshake's values: version, encrypted flag, computer text, thread id.
  void ReadConnectValues();
  // The re-connection's values (its proof in Proof); the handle
  // it names.
  uint32_t ReadReconnectValues();
  // The refusal of a re-connection the manager did not attach (`what`
  // names it in the log); false when it was attached.
  bool RefuseReconnection(TOstrakServerManager::TReconnect result, const std::string& what,
                          const std::string& userLimitText);
  // The accepted handshake's reply for `handle`.
  void ReplyConnected(uint32_t handle);
  // A session taken on (login or re-connection): logged-in message sizes,
  // the empty success reply, its log line.
  void ReplySessionTaken(uint8_t category, const std::string& text, const std::string& userName);
  // A refusal: status, empty reply, its log line in its address's run.
  void Refuse(uint16_t status, uint8_t category, const std::string& text, const std::string& userName = {});
  void ReadLoginBlock(std::string& userName, std::string& password, bool& wellFormed);
  // The login's password check, its hash in this connection's turn at the
  // gate: the address's, by the login deadline, while the connection lasts.
  // Without a turn the connection is closed and nothing is answered.
  TOstrakServerConfiguration::TLoginCheck CheckLogin(const std::string& userName, const std::string& password,
                                                     bool wellFormed);
  // Guessing costs time: each refusal in a row waits twice as long.
  void WaitAfterRefusedLogin();
  void LoginAccepted() { loginRefusals_ = 0; }

  TOstrakServerManager& manager_;
  TOstrakReconnectProof Proof;

 private:
  uint32_t servingThreadId_ = 0;
  uint32_t loginRefusals_ = 0;
};

class TOstrakServerThread : public TOstrakConnectionThread {
 public:
  TOstrakServerThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager);
  ~TOstrakServerThread() override;

  bool AcceptConnection();
  bool ReconnectConnection();
  void LoginConnection(TOstrakServerSession& session);

 protected:
  void DispatchRequest(uint16_t requestCode, bool inCallback) override;
  uint32_t InflationLimit(uint16_t code) override;

 private:
  void DispatchServerRequest(uint16_t requestCode, bool inCallback);
  void ServeOnSession(uint16_t requestCode, bool inCallback);
  void RefuseLogin(const std::string& userName);
};

// The admin port's connection thread. Every admin connection is enciphered;
// it is not counted in the server's connection limit, only in its user's;
// only administrators log in, whatever RejectNewLogins says; a logged-in
// session may not log in again (11308), and its requests need no further
// right. The session is held locked for the length of each request.
class TOstrakAdminThread : public TOstrakConnectionThread {
 public:
  TOstrakAdminThread(TOstrakServerSocketWrapper& owner, TOstrakServerManager& manager);
  ~TOstrakAdminThread() override;

  bool AdminConnect();
  bool AdminReconnect();
  void AdminLogin(TOstrakAdminSession& session);

 protected:
  void DispatchRequest(uint16_t requestCode, bool inCallback) override;
  // Admin requests carry names, numbers and address lists only.
  uint32_t InflationLimit(uint16_t code) override;

 private:
  void DispatchAdminRequest(uint16_t requestCode, bool inCallback);
  void ServeOnAdminSession(uint16_t requestCode, bool inCallback);
};

}  // namespace ostrak
