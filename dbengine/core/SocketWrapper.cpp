// One TCP socket of the engine; see SocketWrapper.h.
#include "dbengine/core/SocketWrapper.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "dbengine/core/EngineManager.h"
#include "platform/FdWait.h"
#include "platform/HostResolver.h"
#include "platform/WinSocket.h"

namespace ostrak {

namespace {

// Without waiting: the peer has closed its side, or the connection failed.
bool HungUp(int fd) {
  // Only POLLRDHUP has to be asked for; poll reports POLLHUP, POLLERR and POLLNVAL unasked. Bytes
  // still unread do not hide a hang-up, so true does not mean that everything was read.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Closes a descriptor that never became the wrapper's.
struct PendingDescriptor {
  // Connect sets this to -1 once MarkOpen has taken the number. Until then every raise on the way
  // closes the descriptor here.
  int fd;
  ~PendingDescriptor() {
    if (fd >= 0) platform::SocketClose(fd);
  }
};

// A dotted address is returned without starting the resolver. A failed lookup and a passed
// deadline both give 0, and the wait can overrun the deadline by about one 5 ms sleep.
uint32_t LookupHost(const std::string& host, int64_t deadlineMs) {
  if (auto numeric = platform::NumericIPv4(host)) return *numeric;
  auto lookup = platform::SystemHostResolver().Start(host);
  // The resolver runs elsewhere; look at it now and then until the deadline.
  while (lookup->GetState() == platform::HostLookup::State::kPending) {
    if (platform::MonotonicMs() >= deadlineMs) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return lookup->GetState() == platform::HostLookup::State::kResolved ? lookup->Address() : 0;
}

}  // namespace

// `code` goes to the manager and the exception, while `errnoValue` only picks the text. Without an
// engine manager the exception is still thrown, but no pending error is stored.
void RaiseSocketError(int32_t code, int errnoValue, const std::string& api) {
  if (TOstrakEngineManager* manager = GetEngineManager()) manager->SetSocketError(static_cast<uint32_t>(code));
  throw EOstrakSocketException("Socket error: " + platform::SocketErrorText(errnoValue) + " (" +
                                   std::to_string(code) + "), on API '" + api + "'",
                               code);
}

// Call it directly after the failed call, as another socket call in between could replace the
// thread's last error.
void RaiseLastSocketError(const std::string& api) {
  RaiseSocketError(platform::LastSocketError(), platform::LastSocketErrno(), api);
}

void RaiseSocketMessage(const std::string& text) { throw EOstrakSocketException(text); }

void ResolveAddress(const TOstrakSocketEndpoint& endpoint, bool listening, uint32_t timeoutMs,
                    uint32_t& address, uint16_t& port) {
  // Host wins over Address, and below a Service name wins over Port.
  if (!endpoint.Host.empty()) {
    address = LookupHost(endpoint.Host, platform::MonotonicMs() + timeoutMs);
  } else if (!endpoint.Address.empty()) {
    address = platform::NumericIPv4(endpoint.Address).value_or(0);
  } else if (listening) {
    address = 0;
  } else {
    RaiseSocketMessage(kNoSocketAddress);
  }
  port = endpoint.Service.empty() ? endpoint.Port : platform::ServicePort(endpoint.Service);
}

// While the destructor runs, a derived class's DoStateChange is no longer reached, but a state
// hook that was set still hears of the disconnect.
TOstrakSocketWrapper::~TOstrakSocketWrapper() { TOstrakSocketWrapper::Close(); }

// The new descriptor stays in `pending` until the connection stands, so a failure leaves the
// wrapper closed, as it was before. The hook has then seen "connecting" with no later state.
void TOstrakSocketWrapper::Connect(const TOstrakSocketEndpoint& endpoint, uint32_t timeoutMs, bool noDelay) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // The test is on fd_, not open_: after a Disconnect the descriptor is still held, and Connect
    // is refused until Close has run.
    if (fd_ >= 0) RaiseSocketMessage(kSocketAlreadyOpen);
  }
  // Lookup and connect share one time-out: with 3000 ms, a lookup of 1200 ms leaves about 1800 ms
  // for the connect.
  const int64_t deadline = platform::MonotonicMs() + timeoutMs;
  uint32_t address = 0;
  uint16_t port = 0;
  ResolveAddress(endpoint, false, timeoutMs, address, port);
  PendingDescriptor pending{platform::SocketCreate()};
  if (pending.fd < 0) RaiseSocketMessage(kCannotCreateSocket);
  DoStateChange(kSocketConnecting);
  if (!platform::SocketSetBlocking(pending.fd, false)) RaiseLastSocketError("ioctlsocket");
  if (noDelay) platform::SocketSetNoDelay(pending.fd);
  // "Any" is no peer; the desktop socket library refuses it the same way.
  if (address == 0) RaiseSocketError(platform::kWsaAddressNotAvailable, EADDRNOTAVAIL, "connect");
  if (!platform::SocketStartConnect(pending.fd, address, port)) RaiseLastSocketError("connect");
  // POLLOUT reports the end of the attempt, good or bad, so the socket's pending error must be
  // read before it counts as connected.
  pollfd p{pending.fd, POLLOUT, 0};
  const int ready = platform::PollUntil(&p, 1, deadline);
  if (ready < 0) RaiseLastSocketError("select");
  if (ready == 0) RaiseSocketError(platform::kWsaTimedOut, ETIMEDOUT, "connect");
  const int pendingErrno = platform::SocketPendingErrno(pending.fd);
  if (pendingErrno < 0) RaiseLastSocketError("getsockopt");
  if (pendingErrno != 0) RaiseSocketError(platform::SocketErrorFromErrno(pendingErrno), pendingErrno, "connect");
  // ReceiveBuffer takes every negative result as a failure. On a socket left non-blocking, a
  // receive with nothing arrived would close the connection.
  if (!platform::SocketSetBlocking(pending.fd, true)) RaiseLastSocketError("ioctlsocket");
  MarkOpen(pending.fd, noDelay);
  pending.fd = -1;
  DoStateChange(kSocketConnected);
}

void TOstrakSocketWrapper::Close() {
  // Release empties fd_ before the number is closed, so no other thread can find it afterwards. A
  // second Close ends at the next line and reports no state.
  const int fd = Release();
  if (fd < 0) return;
  DoStateChange(kSocketDisconnecting);
  platform::SocketClose(fd);
}

void TOstrakSocketWrapper::Disconnect() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0 || !open_.load()) return;
  // shutdown never blocks, so it may run under the lock that keeps the
  // working thread from closing (and the number from being reused) meanwhile.
  platform::SocketShutdown(fd_);
  // fd_ is kept, so the working thread's Close still has a descriptor to close, while Descriptor
  // already answers -1.
  open_.store(false);
}

int32_t TOstrakSocketWrapper::SendBuffer(const void* data, int32_t length) {
  const int fd = Descriptor();
  if (fd < 0 || length <= 0) return 0;
  // A reply or request mostly fits the socket's room: sent at once, the
  // wait for room only when there is none.
  ssize_t sent = platform::SocketSendNow(fd, data, static_cast<size_t>(length));
  // The count may be short: of 100000 bytes with room for 60000, 60000 is returned and the caller
  // sends the other 40000.
  if (sent >= 0) return static_cast<int32_t>(sent);
  if (platform::LastSocketErrno() != EAGAIN) return Failed(kSocketOpSend, "send");
  pollfd p{fd, POLLOUT, 0};
  const int ready = platform::PollUntil(&p, 1, platform::MonotonicMs() + sendTimeoutMs_.load());
  if (ready == 0) {
    // A peer that reads nothing must not hold this thread for ever.
    platform::SetLastSocketErrno(ETIMEDOUT);
    // A poll that times out sets no errno, so it was set above for Failed to read.
    return Failed(kSocketOpSend, "send");
  }
  sent = platform::SocketSendNow(fd, data, static_cast<size_t>(length));
  if (sent >= 0) return static_cast<int32_t>(sent);
  // The room was gone again after the wait. Here 0 means nothing sent on a socket that is still
  // open.
  if (platform::LastSocketErrno() == EAGAIN) return 0;
  return Failed(kSocketOpSend, "send");
}

int32_t TOstrakSocketWrapper::ReceiveBuffer(void* buffer, int32_t length) {
  const int fd = Descriptor();
  if (fd < 0 || length <= 0) return 0;
  const ssize_t received = platform::SocketReceive(fd, buffer, static_cast<size_t>(length));
  // 0 is the peer's orderly end; the wrapper stays open until Close is called.
  if (received >= 0) return static_cast<int32_t>(received);
  return Failed(kSocketOpReceive, "recv");
}

int32_t TOstrakSocketWrapper::ReceiveArrived(void* buffer, int32_t length) {
  const int fd = Descriptor();
  if (fd < 0 || length <= 0) return 0;
  const ssize_t received = platform::SocketReceiveNow(fd, buffer, static_cast<size_t>(length));
  if (received >= 0) return static_cast<int32_t>(received);
  if (platform::LastSocketErrno() == EAGAIN) return -1;
  return Failed(kSocketOpReceive, "recv");
}

bool TOstrakSocketWrapper::WaitForData(uint32_t ms) {
  const int fd = Descriptor();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  const int ready = platform::PollUntil(&p, 1, platform::MonotonicMs() + ms);
  // A hang-up or error also counts as data, so that the caller's next receive meets it.
  return ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool TOstrakSocketWrapper::WaitForDueData(uint32_t ms) {
  static std::atomic<uint32_t> looking{0};
  // With 16 hardware threads 4 may look at once; with 2, or when the number is unknown (0), the
  // max still allows one.
  static const uint32_t lookers = std::max(1u, std::thread::hardware_concurrency() / 4);
  const int fd = Descriptor();
  if (fd < 0) return false;
  // fetch_add returns the count before this thread. With a limit of 4, the fifth gets 4, takes its
  // count back and sleeps in WaitForData.
  if (looking.fetch_add(1, std::memory_order_relaxed) < lookers) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kDueSpinUs);
    pollfd p{fd, POLLIN, 0};
    bool ready = false;
    do {
      ready = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    } while (!ready && std::chrono::steady_clock::now() < until);
    looking.fetch_sub(1, std::memory_order_relaxed);
    if (ready) return true;
  } else {
    looking.fetch_sub(1, std::memory_order_relaxed);
  }
  // The time spent looking is not taken off `ms`.
  return WaitForData(ms);
}

bool TOstrakSocketWrapper::PeerClosed() {
  // Under the lock: the working thread cannot close the descriptor (and the
  // number be reused) meanwhile.
  std::lock_guard<std::mutex> guard(lock_);
  return fd_ < 0 || !open_.load() || HungUp(fd_);
}

bool TOstrakSocketWrapper::PeerClosedAllRead() {
  std::lock_guard<std::mutex> guard(lock_);
  if (fd_ < 0 || !open_.load()) return true;
  if (!HungUp(fd_)) return false;
  // Looked at after the close was seen: nothing can arrive behind it.
  int unread = 0;
  // A failed ioctl counts as bytes still unread, so the answer is then false.
  return ::ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
}

std::string TOstrakSocketWrapper::GetPeerAddress() { return platform::SocketPeerAddress(Descriptor()); }

void TOstrakSocketWrapper::DoStateChange(uint8_t state) {
  // Connect and Close call this without holding lock_, so a hook may use methods that take it.
  if (stateHook_) stateHook_(state);
}

void TOstrakSocketWrapper::DoSocketError(uint8_t operation, int32_t& errorCode) {
  // The code is passed by reference: a hook that sets it to 0 stops Failed from raising, though
  // the socket is closed all the same.
  if (errorHook_) errorHook_(operation, errorCode);
}

void TOstrakSocketWrapper::Adopt(int fd, bool noDelay) {
  if (noDelay) platform::SocketSetNoDelay(fd);
  MarkOpen(fd, noDelay);
}

int TOstrakSocketWrapper::Descriptor() {
  std::lock_guard<std::mutex> guard(lock_);
  return open_.load() ? fd_ : -1;
}

int TOstrakSocketWrapper::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  const int fd = fd_;
  fd_ = -1;
  open_.store(false);
  return fd;
}

// The old fd_ is overwritten without being closed, so the wrapper must hold no descriptor here.
void TOstrakSocketWrapper::MarkOpen(int fd, bool noDelay) {
  std::lock_guard<std::mutex> guard(lock_);
  fd_ = fd;
  noDelay_ = noDelay;
  open_.store(true);
}

int32_t TOstrakSocketWrapper::Failed(uint8_t operation, const char* api) {
  // Read first, since the hook and Close may make calls that change errno.
  const int errnoValue = platform::LastSocketErrno();
  int32_t code = platform::SocketErrorFromErrno(errnoValue);
  // Stored before the hook runs, so LastError keeps the original number even when the hook changes
  // or clears it.
  lastError_.store(code);
  DoSocketError(operation, code);
  Close();
  if (code != 0) RaiseSocketError(code, errnoValue, api);
  return 0;
}

}  // namespace ostrak
