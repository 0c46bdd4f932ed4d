// MyWer test helpers. See MyWer_support.h.
#include "tests/support/readers/MyWerFakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "decoders/MyWerFrame.h"

namespace mywertest {

// Plays the decoder's side of the MyWer protocol for tests. Bytes from the TCP client reach
// OnBytes, which gathers characters up to a closing brace, decodes them, cuts the result into
// requests and hands each to the responder, whose frames go back wrapped. The request list and the
// responder are shared with the test's thread under mu_, and cv_ wakes the waiters after each
// chunk. The tick source and the UDP peer work apart from this path.
SteppingTickSource::SteppingTickSource(uint32_t start, uint32_t step)
    : now_(start), step_(step), owner_(std::this_thread::get_id()) {}

uint32_t SteppingTickSource::Now() {
  // fetch_add returns the value from before the addition, so the step is added once more: from
  // 1000 with step 10, the first read stores and returns 1010. Other threads read the time without
  // moving it.
  if (std::this_thread::get_id() == owner_) return now_.fetch_add(step_.load()) + step_.load();
  return now_.load();
}

size_t RequestFrameLength(uint8_t type) {
  switch (type) {
    case decoders::kMyWerSetClock:
      return 16;
    case decoders::kMyWerWriteSettings:
      return 11;
    default:
      // A frame without payload: three bytes in front and six behind. By the same count 16 leaves
      // 7 payload bytes and 11 leaves 2.
      return 9;
  }
}

std::vector<Request> TakeRequests(Bytes& buffer) {
  std::vector<Request> out;
  // The type is the second byte, so the length is unknown until two bytes are there.
  while (buffer.size() >= 2) {
    const size_t n = RequestFrameLength(buffer[1]);
    if (buffer.size() < n) break;
    Request r;
    r.type = buffer[1];
    r.payload.assign(buffer.begin() + 3, buffer.begin() + static_cast<long>(n) - 6);
    out.push_back(r);
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(n));
  }
  return out;
}

Bytes Reply(uint8_t type, const Bytes& payload) {
  return decoders::BuildMyWerFrame(type, payload);
}

Bytes Padded(uint8_t type, size_t minimum, const std::function<void(Bytes&)>& fill) {
  // `minimum` counts the whole frame, 9 bytes of which are framing; it must be at least 9, as the
  // subtraction is unsigned.
  Bytes payload(minimum - 9, 0);
  if (fill) fill(payload);
  return Reply(type, payload);
}

namespace {

bool WaitOn(std::mutex& mu, std::condition_variable& cv, int timeoutMs,
            const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

FakeMyWerTcp::FakeMyWerTcp()
    : server_([this] { line_.clear(); },
              [this](const uint8_t* data, size_t size,
                     const decodertest::LoopbackTcpServer::Reply& reply) {
                OnBytes(data, size, reply);
              }) {}

void FakeMyWerTcp::SetResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

bool FakeMyWerTcp::SendFrame(const Bytes& frame) {
  return SendRaw(decoders::WrapMyWerNetwork(frame));
}

std::vector<Request> FakeMyWerTcp::Requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<uint8_t> FakeMyWerTcp::RequestTypes() const {
  std::vector<uint8_t> types;
  for (const Request& r : Requests()) types.push_back(r.type);
  return types;
}

bool FakeMyWerTcp::WaitRequests(size_t count, int timeoutMs) const {
  // WaitOn runs the predicate with mu_ held, so it reads requests_ directly; Requests() would lock
  // mu_ a second time.
  return WaitOn(mu_, cv_, timeoutMs, [&] { return requests_.size() >= count; });
}

void FakeMyWerTcp::OnBytes(const uint8_t* data, size_t size,
                           const decodertest::LoopbackTcpServer::Reply& reply) {
  // Held while the responder runs, so a responder must not call Requests() or SetResponder() on
  // this fake.
  std::lock_guard g(mu_);
  for (size_t i = 0; i < size; ++i) {
    line_.push_back(static_cast<char>(data[i]));
    // One chunk may hold part of a frame or several; line_ carries the unfinished part over to the
    // next call.
    if (data[i] != '}') continue;
    Bytes frame;
    const bool ok = decoders::DecodeBase64(line_.data(), line_.size(), frame);
    line_.clear();
    if (!ok) continue;
    Bytes stream = frame;
    // An unfinished request left in `stream` is dropped with it: a request does not continue in
    // the next wrapped frame.
    for (const Request& r : TakeRequests(stream)) {
      requests_.push_back(r);
      if (!responder_) continue;
      for (const Bytes& answer : responder_(r)) {
        const std::string wrapped = decoders::WrapMyWerNetwork(answer);
        reply(wrapped.data(), wrapped.size());
      }
    }
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------- UDP

UdpPeer::UdpPeer() {
  fd_ = decodertest::BindLoopback(SOCK_DGRAM, port_);
}

UdpPeer::~UdpPeer() {
  close(fd_);
}

bool UdpPeer::Receive(Bytes& bytes, uint16_t& fromPort, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  // Room for the largest UDP datagram; cut to the received size below.
  bytes.resize(65536);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return false;
  bytes.resize(static_cast<size_t>(n));
  fromPort = ntohs(from.sin_port);
  return true;
}

void UdpPeer::SendTo(uint16_t port, const Bytes& bytes) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace mywertest
