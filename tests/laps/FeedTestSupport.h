// What the lap feed's tests share: one Qt application for the process, an
// event pump bounded by a deadline, a message target that records what is
// posted to it, a feed client that keeps every byte it reads, and peers
// that never read (idle or reconnecting the moment they are closed).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/MessageTarget.h"

namespace laps_test {

// Qt's sockets need an application object; it lives until the process ends.
inline void EnsureQtApp() {
  static int argc = 1;
  static char name[] = "laps_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

// A deadline only tells a hang from progress.
inline constexpr int kHangMs = 30000;

struct Posted {
  uint32_t msg;
  platform::WParam w;
  platform::LParam l;
  bool operator==(const Posted& o) const { return std::tie(msg, w, l) == std::tie(o.msg, o.w, o.l); }
};

inline void PrintTo(const Posted& p, std::ostream* os) { *os << "(" << p.msg << ", " << p.w << ", " << p.l << ")"; }

// The window: keeps what was posted, in order.
class RecordingWindow {
 public:
  RecordingWindow() : target_([this](uint32_t m, platform::WParam w, platform::LParam l) { posts.push_back({m, w, l}); }) {}
  platform::MessageTarget* Target() { return &target_; }
  void Pump() { target_.ProcessPending(); }
  std::vector<Posted> posts;

 private:
  platform::MessageTarget target_;
};

// Runs Qt's events and the window's posts until `done` holds (true) or the
// hang deadline passes (false).
inline bool PumpUntil(RecordingWindow* window, const std::function<bool()>& done, int limitMs = kHangMs) {
  QTimer tick;  // wakes the wait below even when no socket has news
  tick.start(5);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  for (;;) {
    if (window) window->Pump();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
}

// Runs events for `ms` (for checks that something does not happen).
inline void PumpFor(RecordingWindow* window, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  PumpUntil(window, [&] { return std::chrono::steady_clock::now() > end; });
}

// A client of the feed on loopback that keeps every byte it reads; `from` is
// its own address (any 127.x.y.z stands for another machine).
class FeedClient {
 public:
  explicit FeedClient(uint16_t port, const char* from = "127.0.0.1") {
    socket.bind(QHostAddress(QString(from)));
    QObject::connect(&socket, &QIODevice::readyRead, [this] {
      const QByteArray b = socket.readAll();
      bytes.append(b.constData(), static_cast<size_t>(b.size()));
      lineCount += static_cast<size_t>(b.count('\x03'));
    });
    QObject::connect(&socket, &QAbstractSocket::disconnected, [this] { closed = true; });
    socket.connectToHost("127.0.0.1", port);
  }
  // The complete lines so far (each without its 0x03).
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\x03', start)) != std::string::npos; start = end + 1)
      lines.push_back(bytes.substr(start, end - start));
    return lines;
  }
  size_t LineCount() const { return lineCount; }
  QTcpSocket socket;
  std::string bytes;
  size_t lineCount = 0;
  bool closed = false;
};

// A peer from `from` that connects and never reads, with a small receive
// buffer; -1 when it cannot connect. Without `wait` the connection is only
// started (the server may not have taken it in yet).
inline int StuckPeer(uint16_t port, const char* from, bool wait = true) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && (wait || errno != EINPROGRESS))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Peers that never read, one socket for each entry of `from` (its address),
// each connected again as soon as it is closed or its connection fails.
class ChurningPeers {
 public:
  ChurningPeers(uint16_t port, std::vector<std::string> from) : port_(port), from_(std::move(from)) {
    for (const std::string& f : from_) fds_.push_back(StuckPeer(port_, f.c_str(), false));
  }
  ~ChurningPeers() {
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  // Connects again what was closed; the reconnections so far.
  size_t Step() {
    std::vector<pollfd> polled;
    for (const int fd : fds_) polled.push_back({fd, POLLRDHUP, 0});
    ::poll(polled.data(), polled.size(), 0);
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] >= 0 && (polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
      if (fds_[i] >= 0) ::close(fds_[i]);
      fds_[i] = StuckPeer(port_, from_[i].c_str(), false);
      ++reconnects;
    }
    return reconnects;
  }
  size_t reconnects = 0;

 private:
  uint16_t port_;
  std::vector<std::string> from_;
  std::vector<int> fds_;
};

}  // namespace laps_test
