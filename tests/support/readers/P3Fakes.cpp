/*
 * Builds and checks P3 frames for tests and runs two fake decoders. The TCP one feeds its bytes
 * through an assembler, because a stream may split or join records, while the UDP one takes each
 * datagram as one frame. Both store what arrived, then parse it and send back the responder's
 * answers; a frame that does not parse is stored but gets no answer. The stored frames and the
 * responder are guarded by mu_, and cv_ wakes tests waiting for a count.
 */
#include "tests/support/readers/P3Fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace p3test {

using decoders::P3FrameAssembler;
using decoders::P3Record;

// The object holding the table is built on the first call and kept. C++ runs that initialisation
// once, even when the test's thread and a fake's thread call together.
uint16_t Crc(const uint8_t* data, size_t size) {
  // The base's table; a default-constructed base runs no thread.
  static const decoders::TThSeriale base;
  return base.Crc16Buffer(data, static_cast<long>(size));
}

decoders::P3CrcFunction CrcFn() {
  return &Crc;
}

Bytes Frame(const Bytes& body) {
  return decoders::BuildP3Frame(body, CrcFn());
}

// The length is passed as one byte, so `text` may have at most 255 bytes; 256 would go out as 0.
decoders::P3BodyBuilder& Text(decoders::P3BodyBuilder& b, uint8_t tag, const std::string& text) {
  return b.Bytes(tag, reinterpret_cast<const uint8_t*>(text.data()),
                 static_cast<uint8_t>(text.size()));
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the closing NUL fill the four bytes exactly.
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

P3Record Parse(const Bytes& frame) {
  P3Record r;
  // EXPECT_EQ notes the failure and goes on, so the caller gets a record even after a bad frame.
  EXPECT_EQ(r.Parse(frame.data(), frame.size(), CrcFn()), decoders::P3ParseStatus::kOk)
      << Hex(frame);
  return r;
}

// ---------------------------------------------------------------- TCP fake

namespace {

void HandleStream(P3FrameAssembler& a, const uint8_t* data, size_t n, std::vector<Bytes>& out) {
  for (size_t i = 0; i < n; ++i)
    if (a.Feed(data[i]) == P3FrameAssembler::Result::kRecord) out.push_back(a.Record());
}

bool WaitOn(std::mutex& mu, std::condition_variable& cv, int timeoutMs,
            const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

FakeTcpDecoder::FakeTcpDecoder()
    : server_([this] { assembler_.Reset(); },
              [this](const uint8_t* data, size_t size,
                     const decodertest::LoopbackTcpServer::Reply& reply) {
                OnBytes(data, size, reply);
              }) {}

void FakeTcpDecoder::SetResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

std::vector<Bytes> FakeTcpDecoder::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

bool FakeTcpDecoder::WaitReceived(size_t count, int timeoutMs) const {
  return WaitOn(mu_, cv_, timeoutMs, [&] { return received_.size() >= count; });
}

void FakeTcpDecoder::OnBytes(const uint8_t* data, size_t size,
                             const decodertest::LoopbackTcpServer::Reply& reply) {
  std::vector<Bytes> records;
  // Done before locking, since the assembler belongs to the server's thread; mu_ is needed only
  // for the list and the responder.
  HandleStream(assembler_, data, size, records);
  std::lock_guard g(mu_);
  for (auto& rec : records) {
    // Stored before the answer goes out, so a test whose client has the reply also finds the
    // request.
    received_.push_back(rec);
    if (responder_) {
      P3Record r;
      if (r.Parse(rec.data(), rec.size(), CrcFn()) == decoders::P3ParseStatus::kOk)
        for (const Bytes& answer : responder_(r)) reply(answer.data(), answer.size());
    }
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- UDP fake

FakeUdpDecoder::FakeUdpDecoder() {
  fd_ = decodertest::BindLoopback(SOCK_DGRAM, port_);
  if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  thread_ = std::thread([this] { Loop(); });
}

FakeUdpDecoder::~FakeUdpDecoder() {
  (void)!write(stop_[1], "x", 1);
  // The byte written to the pipe ends Loop. The descriptors are closed only after the join, as the
  // thread polls them until then.
  thread_.join();
  close(fd_);
  close(stop_[0]);
  close(stop_[1]);
}

void FakeUdpDecoder::SetResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

std::vector<Bytes> FakeUdpDecoder::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

bool FakeUdpDecoder::WaitReceived(size_t count, int timeoutMs) const {
  return WaitOn(mu_, cv_, timeoutMs, [&] { return received_.size() >= count; });
}

size_t FakeUdpDecoder::Answered() const {
  std::lock_guard g(mu_);
  return answered_;
}

void FakeUdpDecoder::Loop() {
  for (;;) {
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    // Checked before the socket, so datagrams still queued at shutdown stay unread.
    if (fds[0].revents) return;
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // An empty datagram is skipped too: it is neither stored nor counted.
    if (n <= 0) continue;
    std::lock_guard g(mu_);
    received_.emplace_back(buf, buf + n);
    if (responder_) {
      P3Record r;
      if (r.Parse(buf, static_cast<size_t>(n), CrcFn()) == decoders::P3ParseStatus::kOk)
        for (const Bytes& reply : responder_(r))
          (void)sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    // Counts every stored datagram after its replies were sent, also when there was no responder
    // or the parse failed.
    ++answered_;
    cv_.notify_all();
  }
}

uint16_t FreeUdpPort() {
  uint16_t port = 0;
  // Nothing holds the port once the socket is closed, so another socket may take it before the
  // test uses it.
  close(decodertest::BindLoopback(SOCK_DGRAM, port));
  return port;
}

}  // namespace p3test
