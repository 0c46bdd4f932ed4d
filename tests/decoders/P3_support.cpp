/*
 * Turns P3 bodies into checksummed frames and back, copies decoder messages out for the tests, and
 * plays the decoder's end of a loopback link. A fake runs one thread that polls its sockets and a
 * stop pipe, stores what arrives under mu_, passes a parsed request to the responder and sends the
 * replies to the requester. The test thread meanwhile takes copies through the accessors or waits
 * for a count. Recorder has no thread of its own: PumpUntil has to run its target for messages to
 * be delivered while a test waits.
 */
#include "tests/decoders/P3_support.h"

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

// The length travels as one byte, so the text may hold at most 255 bytes. An embedded NUL counts
// like any other byte, because size() gives the length.
decoders::P3BodyBuilder& Text(decoders::P3BodyBuilder& b, uint8_t tag, const std::string& text) {
  return b.Bytes(tag, reinterpret_cast<const uint8_t*>(text.data()),
                 static_cast<uint8_t>(text.size()));
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Two digits, a space and the terminating NUL: 0x8E becomes "8E ", so the result ends in a
  // space.
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// EXPECT rather than ASSERT, which cannot be used in a function returning a value; after a failed
// parse the record is still returned.
P3Record Parse(const Bytes& frame) {
  P3Record r;
  EXPECT_EQ(r.Parse(frame.data(), frame.size(), CrcFn()), decoders::P3ParseStatus::kOk)
      << Hex(frame);
  return r;
}

// ---------------------------------------------------------------- Recorder

Recorder::Recorder()
    : target_([this](uint32_t m, platform::WParam w, platform::LParam l) { Handle(m, w, l); }) {}

// The kind in `w` decides which type `l` points to, so a new kind needs its own matching cast. The
// pointed-to object is copied here, and the pointer is not kept.
void Recorder::Handle(uint32_t msg, platform::WParam w, platform::LParam l) {
  if (msg != decoders::WM_DECODER) return;
  {
    std::lock_guard g(mu_);
    switch (w) {
      case decoders::dmkPassing:
        passings_.push_back(*reinterpret_cast<const decoders::TDecoderRecord*>(l));
        break;
      case decoders::dmkStatus:
        statuses_.push_back(*reinterpret_cast<const decoders::TDecoderRecord*>(l));
        break;
      case decoders::dmkRaw:
        raws_.push_back(*reinterpret_cast<const decoders::TDecoderRawRecord*>(l));
        break;
      case decoders::dmkDiscovery:
        lists_.push_back(*reinterpret_cast<const decoders::TStringList*>(l));
        break;
      default:
        break;
    }
  }
  // Called after the lock is released, so a hook may use Passings() and the other accessors, which
  // take the same non-recursive mutex. Kinds that are not stored reach it too.
  if (hook_) hook_(static_cast<uint32_t>(w));
}

std::vector<decoders::TDecoderRecord> Recorder::Passings() const {
  std::lock_guard g(mu_);
  return passings_;
}
std::vector<decoders::TDecoderRecord> Recorder::Statuses() const {
  std::lock_guard g(mu_);
  return statuses_;
}
std::vector<decoders::TDecoderRawRecord> Recorder::Raws() const {
  std::lock_guard g(mu_);
  return raws_;
}
std::vector<decoders::TStringList> Recorder::Lists() const {
  std::lock_guard g(mu_);
  return lists_;
}

// The predicate is tested before anything is pumped, so one that already holds delivers no
// message. It runs without mu_ and may call the accessors.
bool Recorder::PumpUntil(const std::function<bool()>& pred, int timeoutMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (target_.ProcessPending() == 0) {
      pollfd p{target_.WakeFd(), POLLIN, 0};
      // The 2 ms limit lets a predicate that depends on something other than messages be tested
      // again.
      poll(&p, 1, 2);
    }
  }
  return true;
}

// ---------------------------------------------------------------- TCP fake

namespace {

// One read may end inside a record or span several; the assembler keeps the unfinished part for
// the next call.
void HandleStream(P3FrameAssembler& a, const uint8_t* data, size_t n, std::vector<Bytes>& out) {
  for (size_t i = 0; i < n; ++i)
    if (a.Feed(data[i]) == P3FrameAssembler::Result::kRecord) out.push_back(a.Record());
}

// The predicate runs with `mu` held: it reads guarded fields directly and must not call an
// accessor that locks again.
bool WaitOn(std::mutex& mu, std::condition_variable& cv, int timeoutMs,
            const std::function<bool()>& pred) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

FakeTcpDecoder::FakeTcpDecoder() {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reports.
  bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_, 4);
  socklen_t len = sizeof a;
  getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  // Started last, since Loop uses the listening socket and the stop pipe.
  thread_ = std::thread([this] { Loop(); });
}

FakeTcpDecoder::~FakeTcpDecoder() {
  (void)!write(stop_[1], "x", 1);
  // The byte in the pipe ends Loop; joining before the closes keeps it from polling closed
  // descriptors.
  thread_.join();
  if (client_ >= 0) close(client_);
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

void FakeTcpDecoder::SetResponder(Responder r) {
  std::lock_guard g(mu_);
  responder_ = std::move(r);
}

// Holding mu_ keeps the client from being closed or replaced during the send. True means the
// kernel took all the bytes, not that the peer read them.
bool FakeTcpDecoder::Send(const Bytes& bytes) {
  std::lock_guard g(mu_);
  if (client_ < 0) return false;
  return send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(bytes.size());
}

void FakeTcpDecoder::CloseClient() {
  std::lock_guard g(mu_);
  if (client_ >= 0) close(client_);
  client_ = -1;
}

std::vector<Bytes> FakeTcpDecoder::Received() const {
  std::lock_guard g(mu_);
  return received_;
}

bool FakeTcpDecoder::WaitReceived(size_t count, int timeoutMs) const {
  return WaitOn(mu_, cv_, timeoutMs, [&] { return received_.size() >= count; });
}

// Polls the atomic, because accepting a connection does not notify cv_.
bool FakeTcpDecoder::WaitAccepted(int count, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (accepted_.load() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void FakeTcpDecoder::Loop() {
  P3FrameAssembler assembler;
  for (;;) {
    int client;
    {
      std::lock_guard g(mu_);
      client = client_;
    }
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}};
    // The descriptor was copied so that poll runs without the lock; the 20 ms limit makes the loop
    // notice a client dropped by CloseClient.
    if (poll(fds, client >= 0 ? 3 : 2, 20) <= 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard g(mu_);
        if (client_ >= 0) close(client_);
        client_ = c;
        // A new connection replaces the old one, and half a record from the old session must not
        // run into its first bytes.
        assembler.Reset();
        accepted_.fetch_add(1);
      }
      // `client` may just have been closed above, so its poll result is no longer used.
      continue;
    }
    if (client >= 0 && fds[2].revents) {
      uint8_t buf[4096];
      const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      std::unique_lock lock(mu_);
      if (client != client_) continue;  // closed meanwhile
      if (n <= 0) {
        close(client_);
        client_ = -1;
        continue;
      }
      std::vector<Bytes> records;
      HandleStream(assembler, buf, static_cast<size_t>(n), records);
      for (auto& rec : records) {
        // Stored even if it does not parse; only the responder needs a good record. The responder
        // runs under mu_, so it must not call this fake's locking methods. Waiters see the request
        // only after the replies were sent.
        received_.push_back(rec);
        if (responder_) {
          P3Record r;
          if (r.Parse(rec.data(), rec.size(), CrcFn()) == decoders::P3ParseStatus::kOk)
            for (const Bytes& reply : responder_(r))
              (void)send(client_, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      cv_.notify_all();
    }
  }
}

// ---------------------------------------------------------------- UDP fake

FakeUdpDecoder::FakeUdpDecoder() {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  thread_ = std::thread([this] { Loop(); });
}

FakeUdpDecoder::~FakeUdpDecoder() {
  (void)!write(stop_[1], "x", 1);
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

// A datagram is parsed as one whole frame, so no assembler is needed. Replies go to the address it
// came from.
void FakeUdpDecoder::Loop() {
  for (;;) {
    pollfd fds[2] = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, 20) <= 0) continue;
    if (fds[0].revents) return;
    uint8_t buf[4096];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    std::lock_guard g(mu_);
    received_.emplace_back(buf, buf + n);
    if (responder_) {
      P3Record r;
      if (r.Parse(buf, static_cast<size_t>(n), CrcFn()) == decoders::P3ParseStatus::kOk)
        for (const Bytes& reply : responder_(r))
          (void)sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    // Counts datagrams without a responder or a valid parse too. It grows under the same lock as
    // received_, so the two counts agree whenever mu_ is free.
    ++answered_;
    cv_.notify_all();
  }
}

// The port is released before returning, so another socket could take it before the caller binds
// it.
uint16_t FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace p3test
