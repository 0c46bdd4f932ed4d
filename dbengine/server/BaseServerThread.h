// The common connection thread of the main and the admin port: the life of
// one connection, receiving and unpacking a request, the typed reading of
// its values, building, packing and sending replies and error replies, and
// the callback messages a handler exchanges with the client mid-request.
//
// Rules kept:
// - Everything here belongs to the connection's own thread: the request and
//   reply messages, the saved replies, the key copy and the positions.
// - A message is taken only within bounds: its first byte within the
//   connection time-out, the rest within the time-out of that first byte; a
//   total of at least 32, a multiple of 8 and within the connection's limit
//   (64 KiB until MarkLoggedIn, then the engine's MaxMessageSize); the
//   receive buffer grows as bytes arrive. A zero-byte receive is the peer's
//   close. Anything else closes the connection without a reply.
// - Until MarkLoggedIn the connection has the host's login time-out from its
//   start, whatever it sends meanwhile: then it is closed.
// - A compressed request inflates within the connection's limit and within
//   InflationLimit of its code (the largest its values can be), counted
//   before anything is allocated; past it the request fails as undecodable.
//   The announced total of a request is held to the same limit (with room
//   for a compressed stream that grew) as soon as its first cipher block
//   has arrived, before the rest is read: an uncompressed request of a code
//   that carries names and handles cannot make the server read 256 MiB.
// - What a request takes beyond the connection's first 64 KiB is claimed
//   from the host's budget (ClaimRequestMemory) before it is allocated: the
//   message's buffer before its body is read, the inflated buffer once its
//   size is counted (waiting, with the message's buffer held, no longer than
//   the message's deadline); it is given back when the request's handler is
//   done, before its reply is sent. A claim not had in time closes the
//   connection, logged.
// - What a reply takes beyond its first 64 KiB is claimed from the host's
//   reply budget (ClaimReplyMemory) as its buffer grows, waiting no longer
//   than the connection time-out and not after the peer left; a packed reply
//   keeps only the 64 KiB steps its total takes, and its share is given
//   back once it is sent. A claim not had raises OSTRAK_OSENOMEM inside the
//   handler: the client gets that error reply (logged) and the session goes
//   on.
// - Nothing is enciphered while the connection is in its handshake (until
//   the first reply other than to a ping went out); each connection has its
//   own copy of the key schedule, zeroed when the connection ends.
// - Handlers read their values through the typed readers; a missing value or
//   one of another width or longer than its destination raises 15002, which
//   becomes an error reply and keeps the connection.
// - Callback waits nest at most kMaxCallbackDepth deep; a deeper asking
//   callback is not sent and its handler takes the default answer. Each
//   callback keeps the reply under construction aside and restores it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "dbengine/core/RemoteMessage.h"
#include "dbengine/server/ServerClientThread.h"
#include "dbengine/server/ServerHost.h"

namespace ostrak {

inline constexpr uint32_t kMaxCallbackDepth = 4;
// Error replies carry line and column from this client version.
inline constexpr int64_t kErrorPositionVersion = 40900;

// Result of receiving a message.
inline constexpr uint8_t kReceiveTimeout = 0;
inline constexpr uint8_t kReceiveComplete = 1;
inline constexpr uint8_t kReceiveBad = 2;

class TOstrakBaseServerThread : public TOstrakServerClientThread, private IOstrakMessageMemory {
 public:
  TOstrakBaseServerThread(TOstrakServerSocketWrapper& owner, IOstrakServerHost& host);
  ~TOstrakBaseServerThread() override;

  IOstrakServerHost& Host() { return host_; }

  // Reading the current request's values, in the order the client wrote them.
  uint32_t ReadRequestData(void* destination, uint32_t capacity) {
    return request_.ReadBytesMax(destination, capacity);
  }
  std::string ReadRequestString(uint32_t capacity = UINT32_MAX) { return request_.ReadString(capacity); }
  void ReadBytesExact(void* destination, uint32_t length) { request_.ReadBytesExact(destination, length); }
  uint8_t ReadU8() { return request_.ReadU8(); }
  uint16_t ReadU16() { return request_.ReadU16(); }
  uint32_t ReadU32() { return request_.ReadU32(); }
  int64_t ReadI64() { return request_.ReadI64(); }
  double ReadF64() { return request_.ReadF64(); }
  uint16_t RequestCode() const { return request_.Header.Code; }
  bool RequestAtEnd() const { return request_.AtEnd(); }

  // Building the reply: ResetReply, values, the status, PackReply.
  void ResetReply();
  void WriteReplyData(const void* data, uint32_t length) { reply_.WriteData(data, length); }
  void WriteReplyString(const std::string& text) { reply_.WriteString(text); }
  void WriteReplyU8(uint8_t value) { reply_.WriteU8(value); }
  void WriteReplyU16(uint16_t value) { reply_.WriteU16(value); }
  void WriteReplyU32(uint32_t value) { reply_.WriteU32(value); }
  void WriteReplyI64(int64_t value) { reply_.WriteI64(value); }
  void WriteReplyF64(double value) { reply_.WriteF64(value); }
  void SetReplyStatus(uint16_t status) { reply_.Header.Code = status; }
  void ReserveReply(uint64_t dataBytes) { reply_.Reserve(reply_.WritePosition() + dataBytes); }
  void PackReply();
  bool SendReply();

  // Error replies (packed here, sent by the caller's normal path).
  void WriteErrorInfo(const std::exception& error);
  void LogRequestError(const std::exception& error, const std::string& userName,
                       const std::string& additionalText);
  void SendErrorReply(const std::exception& error, const std::string& userName,
                      const std::string& additionalText);
  void SendInvalidRequestReply();

  // Callback messages. BeginCallback keeps the reply aside and starts the
  // message (status 11284, first value the kind); false, nothing begun, when
  // an asking kind may not be sent (the thread is told to stop, or the
  // callbacks nest too deep): the handler takes the default answer. After
  // the callback's values, ExchangeCallback sends the message and, for an
  // asking kind, waits for the answer; it always restores the reply. Its
  // result is 1 when the answer's values wait in the request, else 0 or 2
  // (default answer).
  bool BeginCallback(uint16_t kind);
  uint8_t ExchangeCallback(uint16_t kind);
  static bool IsAskingCallback(uint16_t kind);
  // Kinds whose answer is waited for: the asking kinds, the password (0)
  // and the filter (1), which a stop does not skip.
  static bool AwaitsAnswer(uint16_t kind);
  void SaveReply();
  void RestoreReply();
  uint8_t WaitForCallbackResponse();

  void CloseConnection();
  // The session logged in or was taken back: from now on messages up to the
  // engine's MaxMessageSize are taken, the login time-out no longer runs and
  // the host counts the connection as logged in.
  void MarkLoggedIn();
  uint32_t MessageLimit() const { return messageLimit_; }
  // When the connection is closed unless it logged in (monotonic ms; 0 none).
  int64_t LoginDeadlineMs() const { return loginDeadlineMs_; }

  // Logs with this connection's fields.
  void Log(uint8_t eventType, uint8_t category, const std::string& message, const std::string& userName = {},
           uint16_t requestCode = 0);

 protected:
  void ServeConnection() override;
  virtual void BeginConnection();
  virtual void EndConnection();
  // Runs one request; the base has no requests to serve.
  virtual void DispatchRequest(uint16_t requestCode, bool inCallback);
  // The most a request of `code` inflates to; the base takes the message
  // limit.
  virtual uint32_t InflationLimit(uint16_t /*code*/) { return messageLimit_; }

  uint8_t ReceiveRequest();
  // Deciphers, checks and inflates the received request; false when its
  // data length runs past its total.
  bool UnpackRequest();
  void ProcessRequest();

  // Deciphers whole 8-byte blocks with this connection's key (the login
  // block is enciphered whether or not the connection is).
  void DecryptWithConnectionKey(void* data, uint32_t size);

  // The connection's fields. The session handle is read by the log routine
  // of other threads' entries about this session.
  std::atomic<uint32_t> SessionHandle{0};
  bool InHandshake = false;
  bool CloseAfterReply = false;
  int64_t ClientEngineVersion = 0;
  bool Encrypted = false;
  uint8_t SessionCompressionLevel = 0;
  std::string ClientAddress;
  std::string SessionIdText;
  std::string ClientComputer;
  uint32_t ClientThreadId = 0;

 private:
  bool Connected();
  // Receives `length` bytes at `offset` of the request (growing it) by
  // `deadlineMs`; false on a close, a stop, a zero-byte receive or the
  // deadline.
  bool ReceiveInto(uint32_t offset, uint32_t length, int64_t deadlineMs);
  void* Cipher();
  void FreeKey();
  // The code and compression byte of the request whose first 28 bytes are
  // in, deciphered from a copy of its first cipher block.
  void PeekRequestHead(uint16_t& code, uint8_t& compression);
  // Claims from the host's budget what a request buffer of `bufferBytes`
  // takes beyond the first 64 KiB (more than is held already); false, and a
  // log line, when it is not had by `deadlineMs`.
  bool ClaimRequestBuffer(uint64_t bufferBytes, int64_t deadlineMs);
  // Gives back what the request buffer no longer takes.
  void SettleRequestBuffer();
  // The reply's account (IOstrakMessageMemory), over the host's reply
  // budget.
  void ClaimMessageMemory(uint64_t bytes) override;
  void ReleaseMessageMemory(uint64_t bytes) override;

  IOstrakServerHost& host_;
  TOstrakRemoteMessage request_;
  TOstrakRemoteMessage reply_;
  std::vector<TOstrakRemoteMessage> savedReplies_;
  std::vector<uint8_t> key_;
  uint32_t messageLimit_ = kPreLoginMessageLimit;
  int64_t loginDeadlineMs_ = 0;  // monotonic; 0 once logged in or without one
  int64_t messageDeadlineMs_ = 0;  // of the request being received and unpacked
  uint64_t claimedBytes_ = 0;      // from the host's budget, for request_
  uint32_t callbackDepth_ = 0;
};

}  // namespace ostrak
