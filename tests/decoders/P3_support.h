// Helpers shared by the P3 tests: the frames' checksum and builders, a
// recorder of decoder messages whose target lives on the constructing
// thread, and loopback fake decoders (TCP and UDP) that answer requests.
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

// Records every WM_DECODER; its target belongs to the constructing thread.
class Recorder {
 public:
  Recorder();
  platform::MessageTarget& Target() { return target_; }
  // Called on the target's thread after a message was recorded.
  void OnMessage(std::function<void(uint32_t kind)> hook) { hook_ = std::move(hook); }

  std::vector<decoders::TDecoderRecord> Passings() const;
  std::vector<decoders::TDecoderRecord> Statuses() const;
  std::vector<decoders::TDecoderRawRecord> Raws() const;
  std::vector<decoders::TStringList> Lists() const;
  // Pumps the target (real time) until `pred` holds; false on time-out.
  bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000);

 private:
  void Handle(uint32_t msg, platform::WParam w, platform::LParam l);
  mutable std::mutex mu_;
  std::vector<decoders::TDecoderRecord> passings_, statuses_;
  std::vector<decoders::TDecoderRawRecord> raws_;
  std::vector<decoders::TStringList> lists_;
  std::function<void(uint32_t)> hook_;
  platform::MessageTarget target_;
};

// A P3 decoder on a loopback TCP port. Each complete request is stored and
// handed to the responder, whose frames are sent back at once.
class FakeTcpDecoder {
 public:
  using Responder = std::function<std::vector<Bytes>(const decoders::P3Record& request)>;
  FakeTcpDecoder();
  ~FakeTcpDecoder();
  uint16_t Port() const { return port_; }
  std::string HostText() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetResponder(Responder r);
  bool Send(const Bytes& bytes);
  void CloseClient();
  std::vector<Bytes> Received() const;
  bool WaitReceived(size_t count, int timeoutMs = 5000) const;
  int Accepted() const { return accepted_.load(); }
  bool WaitAccepted(int count, int timeoutMs = 5000) const;

 private:
  void Loop();
  int listen_ = -1;
  int client_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Bytes> received_;
  Responder responder_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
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
