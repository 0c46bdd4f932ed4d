// TcpClient: see TcpClient.h for what it keeps and its invariants.
#include "decoders/TcpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace decoders {

void SplitHostPort(const std::string& text, uint16_t defaultPort, std::string& host,
                   uint16_t& port) {
  host = text;
  port = defaultPort;
  const auto colon = text.rfind(':');
  // At most five digits keeps v at 99999 or less, so it cannot overflow before the range check.
  if (colon == std::string::npos || colon + 1 >= text.size() || text.size() - colon - 1 > 5) return;
  unsigned long v = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return;
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
  }
  if (v == 0 || v > 65535) return;
  host = text.substr(0, colon);
  port = static_cast<uint16_t>(v);
}

TcpClient::TcpClient(std::string hostText, Options options)
    : hostText_(std::move(hostText)), options_(options) {
  SplitHostPort(hostText_, options_.defaultPort, host_, port_);
}

TcpClient::~TcpClient() {
  Close();
}

// Meant to be called repeatedly, since a lookup spans calls: one call starts it, later ones check
// its state and connect once it resolves. kNone covers both nothing to do and still in progress.
TcpClient::Event TcpClient::MaybeConnect(uint32_t now) {
  if (state_.load() != State::kClosed || host_.empty()) return Event::kNone;
  if (!lookup_) {
    // attempted_ lets the first attempt through whatever the tick value; later ones wait retryMs
    // from the last attempt.
    if (attempted_ && now - lastAttempt_ < options_.retryMs) return Event::kNone;
    attempted_ = true;
    lastAttempt_ = now;
    if (const std::optional<uint32_t> numeric = platform::NumericIPv4(host_))
      return ConnectTo(*numeric);
    platform::HostResolver& resolver =
        options_.resolver ? *options_.resolver : platform::SystemHostResolver();
    lookup_ = resolver.Start(host_);
  }
  switch (lookup_->GetState()) {
    case platform::HostLookup::State::kPending:
      return Event::kNone;
    case platform::HostLookup::State::kFailed:
      lookup_.reset();
      lastAttempt_ = now;  // the next lookup waits its turn from here
      return Event::kClosed;
    case platform::HostLookup::State::kResolved:
      break;
  }
  const uint32_t address = lookup_->Address();
  lookup_.reset();
  return ConnectTo(address);
}

// Starts a connect without waiting for it. When it stays in progress, Service reports the outcome
// later.
TcpClient::Event TcpClient::ConnectTo(uint32_t addressNetworkOrder) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = addressNetworkOrder;

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Event::kClosed;
  const int one = 1;
  const int idle = options_.keepAliveIdleSeconds;
  const int interval = options_.keepAliveIntervalSeconds;
  // Keep-alive probes reveal a peer that vanished without closing; TCP_NODELAY sends short
  // commands without waiting to fill a segment.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  std::lock_guard lock(mutex_);
  // A partial record from an earlier connection must not become the start of this one's first
  // record.
  pending_.clear();
  if (rc == 0) {
    fd_ = fd;
    state_ = State::kConnected;
    return Event::kConnected;
  }
  if (errno == EINPROGRESS) {
    fd_ = fd;
    state_ = State::kConnecting;
    return Event::kNone;
  }
  close(fd);
  return Event::kClosed;
}

short TcpClient::PollEvents() const {
  switch (state_.load()) {
    case State::kConnecting:
      return POLLOUT;
    case State::kConnected:
      return POLLIN;
    default:
      return 0;
  }
}

// Does at most one read of up to 2000 bytes per call; what remains queued makes the next poll
// report input again.
TcpClient::Event TcpClient::Service(short revents,
                                    const std::function<void(const uint8_t*, size_t)>& onData) {
  if (fd_ < 0 || revents == 0) return Event::kNone;
  if (state_.load() == State::kConnecting) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return Event::kNone;
    int err = 0;
    socklen_t len = sizeof err;
    // Writability only says the attempt has ended; SO_ERROR tells whether it succeeded.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      Close();
      return Event::kClosed;
    }
    state_ = State::kConnected;
    return Event::kConnected;
  }
  if (!(revents & (POLLIN | POLLERR | POLLHUP))) return Event::kNone;
  uint8_t buffer[2000];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Event::kNone;
  // Zero bytes means the peer ended its sending side, handled like a read error.
  if (n <= 0) {
    Close();
    return Event::kClosed;
  }
  Deliver(buffer, static_cast<size_t>(n), onData);
  return Event::kNone;
}

// Without recordEnd, chunks pass through as read. With LF as the end byte, "AB" then "C\nD" yields
// "ABC\n" and keeps "D" for the next read.
void TcpClient::Deliver(const uint8_t* data, size_t size,
                        const std::function<void(const uint8_t*, size_t)>& onData) {
  if (!options_.recordEnd) {
    onData(data, size);
    return;
  }
  const uint8_t end = *options_.recordEnd;
  for (size_t i = 0; i < size; ++i) {
    pending_.push_back(data[i]);
    // A run without an end byte is handed on in pieces of maxRecord bytes, which bounds pending_.
    if (data[i] == end || pending_.size() >= options_.maxRecord) {
      // Hand on a copy: the callback may close or reopen this client.
      std::vector<uint8_t> record;
      record.swap(pending_);
      onData(record.data(), record.size());
    }
  }
}

void TcpClient::Close() {
  std::lock_guard lock(mutex_);
  CloseLocked();
}

// Ends only the sending direction, so replies can still arrive through Service.
void TcpClient::ShutdownSend() {
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

// The caller must hold mutex_. Setting fd_ to -1 makes a repeated close harmless.
void TcpClient::CloseLocked() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  state_ = State::kClosed;
  pending_.clear();
}

// False can follow a partial send, and the connection stays open. The lock is held throughout, so
// concurrent sends cannot interleave their bytes.
bool TcpClient::Send(const uint8_t* data, size_t size) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 || state_.load() != State::kConnected) return false;
  size_t done = 0;
  // Not reset by progress: 20 waits of 50 ms limit the waiting to about one second per call.
  int stalls = 0;
  while (done < size) {
    // MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE.
    const ssize_t n = send(fd_, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && stalls < 20) {
      // The send buffer is full; give the peer a moment, but never hang.
      ++stalls;
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 50);
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace decoders
