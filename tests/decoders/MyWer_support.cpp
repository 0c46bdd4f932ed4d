// MyWer test helpers. See MyWer_support.h.
#include "tests/decoders/MyWer_support.h"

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

// Plays the device side of the MyWer protocol on the loopback interface. A server thread keeps one
// TCP client at a time, cuts its base64 text into requests, records them and sends back what the
// responder returns. That thread and the test share the client socket, the request list and the
// responder under one mutex, and a condition variable announces new requests. Beside it stand a
// plain UDP socket, frame helpers and a tick source that steps forward when its creating thread
// reads it.
SteppingTickSource::SteppingTickSource(uint32_t start, uint32_t step)
    : now_(start), step_(step), owner_(std::this_thread::get_id()) {}

uint32_t SteppingTickSource::Now() {
  // fetch_add returns the old value, so the step is added again: from 100 with step 10 the owner
  // reads 110, then 120. Another thread then reads 120 and moves nothing.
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
      return 9;
  }
}

std::vector<Request> TakeRequests(Bytes& buffer) {
  std::vector<Request> out;
  while (buffer.size() >= 2) {
    const size_t n = RequestFrameLength(buffer[1]);
    // An incomplete request stays in the buffer, so a caller can append more bytes and try again.
    if (buffer.size() < n) break;
    Request r;
    r.type = buffer[1];
    // Three bytes before and six after the payload are cut off: a length of 16 leaves 7, 11 leaves
    // 2 and 9 leaves none.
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
  // The minimum is for the whole frame, so 20 gives 11 zero bytes. It must be at least 9, or the
  // unsigned subtraction wraps.
  Bytes payload(minimum - 9, 0);
  if (fill) fill(payload);
  return Reply(type, payload);
}

namespace {

bool WaitOn(std::mutex& mu, std::condition_variable& cv, int timeoutMs,
            const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  // The predicate runs with the mutex held: it may read guarded fields directly but must not call
  // a method that locks it.
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

FakeMyWerTcp::FakeMyWerTcp() {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 4);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  // Started last, because the loop uses the listening socket and the stop pipe at once.
  thread_ = std::thread([this] { Loop(); });
}

FakeMyWerTcp::~FakeMyWerTcp() {
  (void)!write(stop_[1], "x", 1);
  // The byte in the pipe ends the loop. Joining before the closes keeps the thread from polling
  // closed descriptors.
  thread_.join();
  if (client_ >= 0) close(client_);
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

void FakeMyWerTcp::SetResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

bool FakeMyWerTcp::SendRaw(const std::string& bytes) {
  std::lock_guard g(mu_);
  if (client_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process.
  return send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

bool FakeMyWerTcp::SendFrame(const Bytes& frame) {
  return SendRaw(decoders::WrapMyWerNetwork(frame));
}

void FakeMyWerTcp::CloseClient() {
  std::lock_guard g(mu_);
  if (client_ >= 0) close(client_);
  client_ = -1;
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
  return WaitOn(mu_, cv_, timeoutMs, [&] { return requests_.size() >= count; });
}

bool FakeMyWerTcp::WaitAccepted(int count, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Accepting a client does not notify cv_, hence the polling.
  while (accepted_.load() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakeMyWerTcp::Loop() {
  std::string line;
  for (;;) {
    int client;
    {
      std::lock_guard g(mu_);
      client = client_;
    }
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}};
    // Without a client the third entry is left out. The 20 ms limit lets the loop notice a client_
    // changed by another thread.
    if (poll(fds, client >= 0 ? 3 : 2, 20) <= 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard g(mu_);
        if (client_ >= 0) close(client_);
        client_ = c;
        // Half a message from the previous client must not run into the first one of the new
        // client.
        line.clear();
        accepted_.fetch_add(1);
      }
      continue;
    }
    if (client >= 0 && fds[2].revents) {
      char buf[4096];
      const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      std::unique_lock lock(mu_);
      // CloseClient may have run since the poll; what was read then belongs to a dropped client.
      if (client != client_) continue;
      if (n <= 0) {
        close(client_);
        client_ = -1;
        continue;
      }
      for (ssize_t i = 0; i < n; ++i) {
        line.push_back(buf[i]);
        // Text is collected up to the closing brace, across reads if need be, so a message split
        // over two reads is still decoded whole.
        if (buf[i] != '}') continue;
        Bytes frame;
        const bool ok = decoders::DecodeBase64(line.data(), line.size(), frame);
        line.clear();
        if (!ok) continue;
        Bytes stream = frame;
        for (const Request& r : TakeRequests(stream)) {
          requests_.push_back(r);
          // The responder runs with mu_ held, so it must not call SendRaw, Requests or
          // SetResponder.
          if (!responder_) continue;
          for (const Bytes& reply : responder_(r)) {
            const std::string wrapped = decoders::WrapMyWerNetwork(reply);
            (void)send(client_, wrapped.data(), wrapped.size(), MSG_NOSIGNAL);
          }
        }
      }
      cv_.notify_all();
    }
  }
}

// ---------------------------------------------------------------- UDP

UdpPeer::UdpPeer() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

UdpPeer::~UdpPeer() {
  close(fd_);
}

bool UdpPeer::Receive(Bytes& bytes, uint16_t& fromPort, int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  // Larger than any UDP payload, so no datagram is cut; the size is then reduced to what arrived.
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
