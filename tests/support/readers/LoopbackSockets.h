// Loopback sockets for the fake decoders of the tests: a socket bound to a
// free loopback port, a TCP listener serving one client at a time (a new
// connection replaces the old one) on a thread of its own, and a name
// resolver that answers only when the test says so. The listener's
// callbacks run on that thread under its lock, so the client cannot change
// while they reply to it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HostResolver.h"

namespace decodertest {

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, close-on-exec) bound to a
// free port of 127.0.0.1, which goes to `port`; stream sockets may reuse the
// address.
int BindLoopback(int type, uint16_t& port);

class LoopbackTcpServer {
 public:
  // Sends to the client whose bytes are being handled.
  using Reply = std::function<void(const void* data, size_t size)>;
  using OnBytes = std::function<void(const uint8_t* data, size_t size, const Reply& reply)>;

  // `onAccept`: a new client took over (per-connection state starts afresh).
  // `onBytes`: bytes received from the client.
  LoopbackTcpServer(std::function<void()> onAccept, OnBytes onBytes);
  ~LoopbackTcpServer();
  LoopbackTcpServer(const LoopbackTcpServer&) = delete;
  LoopbackTcpServer& operator=(const LoopbackTcpServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sends to the connected client; false without one or when not all went.
  bool Send(const void* data, size_t size);
  void CloseClient();
  int Accepted() const { return accepted_.load(); }
  // Waits until `count` connections were accepted in all.
  bool WaitAccepted(int count, int timeoutMs) const;

 private:
  void Loop();
  std::function<void()> onAccept_;
  OnBytes onBytes_;
  int listen_ = -1;
  int client_ = -1;
  std::vector<int> closing_;  // shut down by CloseClient, closed by the loop
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards client_ and closing_
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// A stand-in for the name server: lookups stay pending until the test
// resolves or fails the last one (never, for a silent name server).
class StubResolver : public platform::HostResolver {
 public:
  std::shared_ptr<platform::HostLookup> Start(const std::string& host) override;
  // The hosts looked up so far, in order.
  std::vector<std::string> Hosts() const;
  // The latest lookup (null before the first).
  std::shared_ptr<platform::HostLookup> Last() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;
  std::shared_ptr<platform::HostLookup> last_;
};

}  // namespace decodertest
