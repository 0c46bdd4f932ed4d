// Helpers shared by the P3 tests: the frames' checksum and builders, and
// loopback fake decoders (TCP and UDP) that answer requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decoders/P3Frame.h"
#include "decoders/Seriale.h"
#include "platform/MessageTarget.h"
#include "tests/support/readers/LoopbackSockets.h"

namespace p3test {

using Bytes = std::vector<uint8_t>;

uint16_t Crc(const uint8_t* data, size_t size);
decoders::P3CrcFunction CrcFn();

// The escaped frame of a body.
Bytes Frame(const Bytes& body);
inline Bytes Frame(const decoders::P3BodyBuilder& b) {
  return Frame(b.Body());
}
// A text field (bytes as given, no NUL added).
decoders::P3BodyBuilder& Text(decoders::P3BodyBuilder& b, uint8_t tag, const std::string& text);
std::string Hex(const Bytes& b);
// Parses an escaped frame (the test fails on a bad one).
decoders::P3Record Parse(const Bytes& frame);

// A P3 decoder on a loopback TCP port. Each complete request is stored and
// handed to the responder, whose frames are sent back at once.
class FakeTcpDecoder {
 public:
  using Responder = std::function<std::vector<Bytes>(const decoders::P3Record& request)>;
  FakeTcpDecoder();
  uint16_t Port() const { return server_.Port(); }
  std::string HostText() const { return server_.HostText(); }
  void SetResponder(Responder r);
  bool Send(const Bytes& bytes) { return server_.Send(bytes.data(), bytes.size()); }
  void CloseClient() { server_.CloseClient(); }
  std::vector<Bytes> Received() const;
  bool WaitReceived(size_t count, int timeoutMs = 5000) const;
  int Accepted() const { return server_.Accepted(); }
  bool WaitAccepted(int count, int timeoutMs = 5000) const {
    return server_.WaitAccepted(count, timeoutMs);
  }

 private:
  void OnBytes(const uint8_t* data, size_t size, const decodertest::LoopbackTcpServer::Reply& reply);
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> received_;
  Responder responder_;
  decoders::P3FrameAssembler assembler_;  // the server's thread only
  decodertest::LoopbackTcpServer server_;  // last: its thread stops first
};

// A P3 decoder answering UDP datagrams on a loopback port.
class FakeUdpDecoder {
 public:
  using Responder = std::function<std::vector<Bytes>(const decoders::P3Record& request)>;
  FakeUdpDecoder();
  ~FakeUdpDecoder();
  uint16_t Port() const { return port_; }
  void SetResponder(Responder r);
  std::vector<Bytes> Received() const;
  bool WaitReceived(size_t count, int timeoutMs = 5000) const;
  // Datagrams answered so far (all replies of one request sent).
  size_t Answered() const;

 private:
  void Loop();
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> received_;
  size_t answered_ = 0;
  Responder responder_;
  std::thread thread_;
};

// A UDP port that was free a moment ago.
uint16_t FreeUdpPort();

}  // namespace p3test
