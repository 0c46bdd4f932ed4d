// Helpers of the MyWer tests: a tick source that moves when the waiting
// thread reads it, request framing, and a loopback fake MyWer decoder
// speaking base64 frames over TCP.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/TickSource.h"
#include "tests/support/readers/LoopbackSockets.h"

namespace mywertest {

using Bytes = std::vector<uint8_t>;

// A fake clock that also moves by `step` ms each time the thread that built
// it reads it, so that the window thread's waits pass without real sleeps.
class SteppingTickSource : public platform::TickSource {
 public:
  explicit SteppingTickSource(uint32_t start, uint32_t step);
  uint32_t Now() override;
  void Advance(uint32_t ms) { now_.fetch_add(ms); }
  void SetStep(uint32_t step) { step_.store(step); }

 private:
  std::atomic<uint32_t> now_;
  std::atomic<uint32_t> step_;
  std::thread::id owner_;
};

// One request as the fake decoder saw it: type and payload.
struct Request {
  uint8_t type = 0;
  Bytes payload;
};

// The length of a request frame by its type (the reader's own requests).
size_t RequestFrameLength(uint8_t type);
// Splits a byte stream of request frames; leaves an unfinished tail in `buffer`.
std::vector<Request> TakeRequests(Bytes& buffer);

// A reply frame: type, then payload bytes (checksum and CR LF added).
Bytes Reply(uint8_t type, const Bytes& payload);
// A message of `type` padded with zero payload to its minimum length.
Bytes Padded(uint8_t type, size_t minimum, const std::function<void(Bytes&)>& fill);

// A MyWer decoder on a loopback TCP port. Each request is stored and handed
// to the responder, whose frames are sent back base64-wrapped at once.
class FakeMyWerTcp {
 public:
  using Responder = std::function<std::vector<Bytes>(const Request&)>;
  FakeMyWerTcp();
  std::string HostText() const { return server_.HostText(); }
  void SetResponder(Responder r);
  // Sends raw bytes to the connected client.
  bool SendRaw(const std::string& bytes) { return server_.Send(bytes.data(), bytes.size()); }
  bool SendFrame(const Bytes& frame);
  void CloseClient() { server_.CloseClient(); }
  std::vector<Request> Requests() const;
  std::vector<uint8_t> RequestTypes() const;
  bool WaitRequests(size_t count, int timeoutMs = 5000) const;
  bool WaitAccepted(int count, int timeoutMs = 5000) const {
    return server_.WaitAccepted(count, timeoutMs);
  }

 private:
  void OnBytes(const uint8_t* data, size_t size, const decodertest::LoopbackTcpServer::Reply& reply);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  Responder responder_;
  std::string line_;  // the server's thread only
  decodertest::LoopbackTcpServer server_;  // last: its thread stops first
};

// A UDP socket bound to a free loopback port.
class UdpPeer {
 public:
  UdpPeer();
  ~UdpPeer();
  uint16_t Port() const { return port_; }
  // Waits for one datagram; its bytes and sender port.
  bool Receive(Bytes& bytes, uint16_t& fromPort, int timeoutMs = 5000);
  void SendTo(uint16_t port, const Bytes& bytes);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace mywertest
