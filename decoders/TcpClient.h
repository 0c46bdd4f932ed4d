// A TCP client connection for a network decoder, owned by the reader thread.
//
// The reader thread opens, services and closes the socket: it polls `Fd()`
// for `PollEvents()` together with its other descriptors and hands the result
// to `Service`. Connecting is non-blocking ("connecting" is a connect in
// progress) and at most one attempt starts per `retryMs`, so a refusing peer
// is not hammered. Keep-alive is on with the configured idle time and
// interval. With a record-end byte, received bytes are handed on in chunks
// that end with that byte (or at `maxRecord` bytes without one).
//
// Invariants: open, close and every send hold one mutex, so `Send` is safe
// from any thread while the reader thread reconnects; a send writes the whole
// buffer or counts as not sent; sends never raise SIGPIPE. `GetState` may be
// read from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/HostResolver.h"

namespace decoders {

class TcpClient {
 public:
  enum class State { kClosed, kConnecting, kConnected };
  enum class Event { kNone, kConnected, kClosed };

  struct Options {
    uint16_t defaultPort = 0;
    int keepAliveIdleSeconds = 8;
    int keepAliveIntervalSeconds = 3;
    std::optional<uint8_t> recordEnd;  // none: hand on bytes as they come
    size_t maxRecord = 2000;
    uint32_t retryMs = 1000;
    platform::HostResolver* resolver = nullptr;  // null: the system's
  };

  // `hostText` is a host name or address, optionally followed by ":port".
  TcpClient(std::string hostText, Options options);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  const std::string& HostText() const { return hostText_; }
  const std::string& Host() const { return host_; }
  uint16_t Port() const { return port_; }

  // ---- reader thread ----
  // Starts a connection when closed, the host is not empty and the last
  // attempt lies at least retryMs before `now`; a host name is looked up
  // first and connected once its lookup is done (a later call). Returns the
  // event it caused (kConnected when the connect completed at once, kClosed
  // when it or the lookup failed).
  Event MaybeConnect(uint32_t now);
  int Fd() const { return fd_.load(); }  // -1 when closed; readable from any thread
  short PollEvents() const;
  // Handles the poll result of `Fd()`; `onData` receives the bytes read.
  Event Service(short revents, const std::function<void(const uint8_t*, size_t)>& onData);
  void Close();
  // Ends the sending side (the peer reads an end of stream) and keeps the
  // receiving side open, so what the peer sends before it closes still comes.
  void ShutdownSend();

  // ---- any thread ----
  State GetState() const { return state_.load(); }
  bool IsConnected() const { return GetState() == State::kConnected; }
  // Writes all `size` bytes while connected; false when not connected or not
  // all of it could be written.
  bool Send(const uint8_t* data, size_t size);

 private:
  void CloseLocked();
  Event ConnectTo(uint32_t addressNetworkOrder);
  void Deliver(const uint8_t* data, size_t size,
               const std::function<void(const uint8_t*, size_t)>& onData);

  std::string hostText_;
  std::string host_;
  uint16_t port_ = 0;
  Options options_;
  mutable std::mutex mutex_;  // fd_ changes and sends
  std::atomic<int> fd_{-1};   // changed by the reader thread under mutex_
  std::atomic<State> state_{State::kClosed};
  bool attempted_ = false;
  uint32_t lastAttempt_ = 0;
  std::vector<uint8_t> pending_;  // record-end mode: bytes of an unfinished record
  std::shared_ptr<platform::HostLookup> lookup_;  // reader thread; the lookup in flight
};

// Splits "host[:port]"; the port part must be 1..65535 digits-only, else the
// whole text is the host and `defaultPort` is used.
void SplitHostPort(const std::string& text, uint16_t defaultPort, std::string& host,
                   uint16_t& port);

}  // namespace decoders
