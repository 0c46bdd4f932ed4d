// Loopback sockets of the fake decoders; see LoopbackSockets.h.
#include "tests/support/readers/LoopbackSockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace decodertest {

// The port in the address stays 0, so the kernel picks a free one and getsockname reads it back
// into port. The caller owns the returned descriptor.
int BindLoopback(int type, uint16_t& port) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (type == SOCK_STREAM) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// The listening socket and the stop pipe exist before the thread starts, because Loop polls both
// from its first round.
LoopbackTcpServer::LoopbackTcpServer(std::function<void()> onAccept, OnBytes onBytes)
    : onAccept_(std::move(onAccept)), onBytes_(std::move(onBytes)) {
  listen_ = BindLoopback(SOCK_STREAM, port_);
  listen(listen_, 4);
  if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
  thread_ = std::thread([this] { Loop(); });
}

LoopbackTcpServer::~LoopbackTcpServer() {
  (void)!write(stop_[1], "x", 1);
  // The byte in the pipe wakes the poll and makes Loop return. Descriptors are closed after the
  // join, when no other thread of this server uses them.
  thread_.join();
  for (const int fd : closing_) close(fd);
  if (client_ >= 0) close(client_);
  close(listen_);
  close(stop_[0]);
  close(stop_[1]);
}

bool LoopbackTcpServer::Send(const void* data, size_t size) {
  std::lock_guard g(mu_);
  if (client_ < 0) return false;
  // MSG_NOSIGNAL turns a write to a closed connection into a failed send instead of a SIGPIPE that
  // would end the test program. A partial send also counts as false.
  return send(client_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

void LoopbackTcpServer::CloseClient() {
  std::lock_guard g(mu_);
  if (client_ < 0) return;
  // The loop may be inside recv on it: the shutdown ends the connection now,
  // and the loop closes the descriptor once it is out of recv, so a new
  // socket never takes its number while it is still being read.
  shutdown(client_, SHUT_RDWR);
  closing_.push_back(client_);
  client_ = -1;
}

// The count is the total accepted since the start, not the connections open now, so a test waiting
// for a reconnect asks for 2.
bool LoopbackTcpServer::WaitAccepted(int count, int timeoutMs) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (accepted_.load() < count) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

void LoopbackTcpServer::Loop() {
  const Reply reply = [this](const void* data, size_t size) {
    (void)send(client_, data, size, MSG_NOSIGNAL);  // under mu_, in onBytes_
  };
  for (;;) {
    int client;
    {
      std::lock_guard g(mu_);
      // This thread does the receiving and is not in recv here, so the descriptors CloseClient set
      // aside can be closed now.
      for (const int fd : closing_) close(fd);
      closing_.clear();
      client = client_;
    }
    pollfd fds[3] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}};
    // The 20 ms limit brings the loop round even when nothing arrives, so it closes set-aside
    // descriptors and picks up a changed client_.
    if (poll(fds, client >= 0 ? 3 : 2, 20) <= 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        std::lock_guard g(mu_);
        // One client is served at a time: a new connection replaces the one before.
        if (client_ >= 0) close(client_);
        client_ = c;
        // The callback runs with mu_ held, so it must not call Send or CloseClient, which lock it
        // again. The count goes up afterwards, so WaitAccepted returns once the client is in place
        // and the callback is done.
        onAccept_();
        accepted_.fetch_add(1);
      }
      // The copy in client may have just been closed, so the next round takes a new one before
      // reading.
      continue;
    }
    if (client >= 0 && fds[2].revents) {
      uint8_t buf[4096];
      // Reading happens without mu_, so Send and CloseClient are not held up. The check under the
      // lock then drops bytes of a connection closed in between.
      const ssize_t n = recv(client, buf, sizeof buf, MSG_DONTWAIT);
      std::unique_lock lock(mu_);
      if (client != client_) continue;  // closed meanwhile
      if (n <= 0) {
        close(client_);
        client_ = -1;
        continue;
      }
      // The lock is still held, so the handler must answer through reply, which does not lock, and
      // not through Send.
      onBytes_(buf, static_cast<size_t>(n), reply);
    }
  }
}

// The lookup is handed back as constructed, with no name resolved. Last returns the same object,
// so a test can reach the lookup its caller is holding.
std::shared_ptr<platform::HostLookup> StubResolver::Start(const std::string& host) {
  std::lock_guard lock(mu_);
  hosts_.push_back(host);
  last_ = std::make_shared<platform::HostLookup>();
  return last_;
}

std::vector<std::string> StubResolver::Hosts() const {
  std::lock_guard lock(mu_);
  return hosts_;
}

std::shared_ptr<platform::HostLookup> StubResolver::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace decodertest
