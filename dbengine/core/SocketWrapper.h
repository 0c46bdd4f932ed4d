// One TCP socket of the engine: a connecting client socket or an accepted
// connection (the listening kind lives with the server), and the exception
// every failure of the socket layer raises.
//
// Rules kept:
// - Only the thread that works a socket closes its descriptor (Close). Any
//   other thread (a server stopping, a take-over) calls Disconnect, which
//   shuts the socket down and marks it closed: the shutdown wakes a wait,
//   receive or send blocked on it in the working thread, while a close would
//   not and would free the number for reuse under that thread's feet.
// - The lock guards the descriptor and the open flag only; no blocking call
//   runs under it. A send waits for room at most SendTimeoutMs and then sends
//   what fits without waiting; a receive is one call. Callers loop.
// - A send or receive failure closes the socket and raises the socket error,
//   unless the error hook clears the code. Before a coded error is raised its
//   number becomes the calling thread's pending socket error of the engine.
// - Address resolution is IPv4 only and never waits past the connect's
//   time-out; an empty address is "any" for a listener and an error for a
//   connect.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "dbengine/util/ObjectLists.h"
#include "platform/Exceptions.h"

namespace ostrak {

class EOstrakSocketException : public platform::Exception {
 public:
  explicit EOstrakSocketException(const std::string& message, int32_t errorCode = 0)
      : platform::Exception(message), ErrorCode(errorCode) {}
  int32_t ErrorCode;  // the socket error number; 0 for the fixed texts
};

// Raises "Socket error: %s (%s), on API '%s'" with the system's text for
// `errnoValue`, after storing `code` as the engine's pending socket error.
[[noreturn]] void RaiseSocketError(int32_t code, int errnoValue, const std::string& api);
// The same from the calling thread's last socket error.
[[noreturn]] void RaiseLastSocketError(const std::string& api);
// Raises one of the layer's fixed texts.
[[noreturn]] void RaiseSocketMessage(const std::string& text);

inline constexpr const char* kNoSocketAddress = "No socket address specified";
inline constexpr const char* kCannotListenOpen = "Cannot listen on an open socket";
inline constexpr const char* kCannotCreateSocket = "Cannot create new socket";
inline constexpr const char* kSocketAlreadyOpen = "Socket already open";
inline constexpr const char* kSocketIsOpen = "Cannot perform this operation when the socket is open";

// States handed to DoStateChange.
inline constexpr uint8_t kSocketConnecting = 0;
inline constexpr uint8_t kSocketConnected = 1;
inline constexpr uint8_t kSocketDisconnecting = 2;
inline constexpr uint8_t kSocketListening = 3;
inline constexpr uint8_t kSocketAccepted = 4;
// Operations handed to DoSocketError.
inline constexpr uint8_t kSocketOpSend = 1;
inline constexpr uint8_t kSocketOpReceive = 2;

// Where a socket connects or listens.
struct TOstrakSocketEndpoint {
  std::string Host;
  std::string Address;
  std::string Service;
  uint16_t Port = 0;
};

// The IPv4 address (network order) and port (host order) of an endpoint. A
// host name is looked up within `timeoutMs` (0 when it cannot be resolved);
// else the dotted address (empty: 0 when listening, else "No socket address
// specified"). A service name gives its port (0 when unknown).
void ResolveAddress(const TOstrakSocketEndpoint& endpoint, bool listening, uint32_t timeoutMs,
                    uint32_t& address, uint16_t& port);

class TOstrakSocketWrapper : public TOstrakHandleObject {
 public:
  using TStateHook = std::function<void(uint8_t state)>;
  using TErrorHook = std::function<void(uint8_t operation, int32_t& errorCode)>;

  TOstrakSocketWrapper() = default;
  ~TOstrakSocketWrapper() override;
  TOstrakSocketWrapper(const TOstrakSocketWrapper&) = delete;
  TOstrakSocketWrapper& operator=(const TOstrakSocketWrapper&) = delete;

  // Connects within `timeoutMs`; nothing in time raises 10060 on "connect".
  virtual void Connect(const TOstrakSocketEndpoint& endpoint, uint32_t timeoutMs, bool noDelay);
  // Closes the descriptor; only the thread that works the socket calls it.
  virtual void Close();
  // From any thread: shuts the socket down and marks it closed.
  void Disconnect();

  // One send (waiting up to SendTimeoutMs for room when there is none); the
  // bytes sent, 0 when the socket is not open. No room in time raises 10060
  // on "send".
  int32_t SendBuffer(const void* data, int32_t length);
  // One receive; the bytes received, 0 when not open or the peer closed.
  int32_t ReceiveBuffer(void* buffer, int32_t length);
  // One receive of what has arrived, without waiting: as ReceiveBuffer, or
  // -1 when nothing has arrived yet. A reader that knows more is on its way
  // (the rest of a message) saves a poll per piece with it.
  int32_t ReceiveArrived(void* buffer, int32_t length);
  // True when data, a hang-up or an error is waiting within `ms`.
  bool WaitForData(uint32_t ms);
  // The same, for a message that is due at once (a reply, the next request
  // of a busy peer): looks without sleeping for up to kDueSpinUs first. A
  // sleeping thread takes tens of microseconds to wake on an idle machine,
  // several times what a request's work costs. Few threads of a process
  // look at a time, so many connections do not burn the processors.
  bool WaitForDueData(uint32_t ms);
  static constexpr uint32_t kDueSpinUs = 50;
  // From any thread, without waiting: true when the socket is closed here,
  // or the peer has closed its side (or the connection failed).
  bool PeerClosed();
  // The same, and every byte the peer sent has been read here: no request
  // of the peer's is left to serve.
  bool PeerClosedAllRead();
  std::string GetPeerAddress();

  bool Connected() const { return open_.load(); }
  bool NoDelay() const { return noDelay_; }
  int32_t LastError() const { return lastError_.load(); }
  uint32_t SendTimeoutMs() const { return sendTimeoutMs_.load(); }
  void SetSendTimeoutMs(uint32_t ms) { sendTimeoutMs_.store(ms); }

  void SetStateHook(TStateHook hook) { stateHook_ = std::move(hook); }
  void SetErrorHook(TErrorHook hook) { errorHook_ = std::move(hook); }

 protected:
  virtual void DoStateChange(uint8_t state);
  virtual void DoSocketError(uint8_t operation, int32_t& errorCode);
  // Takes an already connected (accepted) descriptor.
  void Adopt(int fd, bool noDelay);
  // The descriptor while it is open; -1 otherwise.
  int Descriptor();
  // Under the lock: forgets the descriptor and returns it (-1 when none).
  int Release();
  void MarkOpen(int fd, bool noDelay);
  // The failure path of a send or receive: hook, close, raise.
  int32_t Failed(uint8_t operation, const char* api);

  std::mutex lock_;  // guards fd_ and the change of open_

 private:
  int fd_ = -1;
  std::atomic<bool> open_{false};
  bool noDelay_ = false;
  std::atomic<int32_t> lastError_{0};
  std::atomic<uint32_t> sendTimeoutMs_{300000};
  TStateHook stateHook_;
  TErrorHook errorHook_;
};

// The connecting socket; adds nothing.
class TOstrakClientSocketWrapper : public TOstrakSocketWrapper {};

}  // namespace ostrak
