// The listening socket, its connections and accept thread; see
// ServerSocketWrapper.h.
#include "dbengine/server/ServerSocketWrapper.h"

#include <poll.h>

#include <cerrno>

#include "dbengine/server/ServerClientThread.h"
#include "platform/FdWait.h"
#include "platform/WinSocket.h"

namespace ostrak {

namespace {

// A burst of clients (a hundred connecting at once) waits in the queue
// while the accept thread catches up, rather than having its connects
// dropped; the system caps the figure at its own limit.
constexpr int kListenBacklog = 4096;
constexpr uint32_t kAcceptBackoffMs = 100;
// A wait without end, taken a day at a time.
constexpr int64_t kDayMs = 86400000;

bool RetryAcceptAtOnce(int errnoValue) {
  return errnoValue == EINTR || errnoValue == ECONNABORTED || errnoValue == EAGAIN;
}

}  // namespace

// Connections.

TOstrakServerClientSocketWrapper::TOstrakServerClientSocketWrapper(int fd, TOstrakServerSocketWrapper& owner)
    : owner_(owner) {
  Adopt(fd, owner.NoDelay());
}

TOstrakServerClientSocketWrapper::~TOstrakServerClientSocketWrapper() {
  Close();
  owner_.ConnectionClosed(*this);
}

bool TOstrakServerClientSocketWrapper::Finished() {
  // In this order: a request whose bytes were all read by the time the
  // socket is looked at was marked as served before its first byte was.
  return PeerClosedAllRead() && !serving_.load();
}

void TOstrakServerClientSocketWrapper::DoSocketError(uint8_t operation, int32_t& errorCode) {
  TOstrakSocketWrapper::DoSocketError(operation, errorCode);
  if (owner_.clientErrorHook_) owner_.clientErrorHook_(*this, operation, errorCode);
}

// The listener.

TOstrakServerSocketWrapper::~TOstrakServerSocketWrapper() { TOstrakServerSocketWrapper::Close(); }

void TOstrakServerSocketWrapper::Listen(const TOstrakSocketEndpoint& endpoint, bool noDelay) {
  if (Connected() || acceptThread_) RaiseSocketMessage(kCannotListenOpen);
  uint32_t address = 0;
  uint16_t port = 0;
  ResolveAddress(endpoint, true, 15000, address, port);
  const int fd = platform::SocketCreate();
  if (fd < 0) RaiseSocketMessage(kCannotCreateSocket);
  // Adopted at once, so any failure below closes it with the wrapper.
  Adopt(fd, noDelay);
  // A restarted listener takes its port back while old connections linger.
  platform::SocketSetReuseAddress(fd);
  if (!platform::SocketBind(fd, address, port)) {
    const int e = platform::LastSocketErrno();
    TOstrakSocketWrapper::Close();
    RaiseSocketError(platform::SocketErrorFromErrno(e), e, "bind");
  }
  // Non-blocking, so an accept after a readable poll never sleeps when the
  // peer gave up meanwhile; accepted sockets are blocking all the same.
  platform::SocketSetBlocking(fd, false);
  DoStateChange(kSocketListening);
  if (!platform::SocketListen(fd, kListenBacklog)) {
    const int e = platform::LastSocketErrno();
    TOstrakSocketWrapper::Close();
    RaiseSocketError(platform::SocketErrorFromErrno(e), e, "listen");
  }
  busy_ = std::make_unique<TOstrakHandleObjects>(connectionCapacity_, false);
  busyCount_ = 0;
  acceptThread_.reset(TOstrakThread::Create<TOstrakServerAcceptThread>(*this, fd));
}

uint16_t TOstrakServerSocketWrapper::GetBoundPort() { return platform::SocketBoundPort(Descriptor()); }

int32_t TOstrakServerSocketWrapper::BusyCount() {
  std::lock_guard<std::mutex> guard(mutex_);
  return busyCount_;
}

void TOstrakServerSocketWrapper::Close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closing_ = true;
  }
  StopAcceptThread();
  TOstrakSocketWrapper::Close();
  StopConnectionThreads();
  std::lock_guard<std::mutex> guard(mutex_);
  busy_.reset();
  closing_ = false;
}

void TOstrakServerSocketWrapper::StopAcceptThread() {
  if (!acceptThread_) return;
  acceptThread_->Terminate();
  // Wakes the accept thread's poll; the descriptor stays until it is joined.
  Disconnect();
  acceptThread_.reset();
}

void TOstrakServerSocketWrapper::StopConnectionThreads() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busy_) {
      int32_t handle = 0;
      TOstrakHandleObject* object = nullptr;
      while (busy_->FindNext(handle, object)) static_cast<TOstrakServerClientThread*>(object)->Terminate();
    }
    busyEnded_.wait(lock, [this] { return busyCount_ == 0; });
  }
  ReapRetired();
  idle_.Clear();
}

void TOstrakServerSocketWrapper::AcceptLoop(TOstrakServerAcceptThread& thread, int listenFd) {
  bool inFailureBurst = false;
  while (!thread.Terminated()) {
    pollfd p{listenFd, POLLIN, 0};
    if (platform::PollUntil(&p, 1, platform::MonotonicMs() + kDayMs) <= 0) continue;
    if (thread.Terminated()) break;
    const int fd = platform::SocketAccept(listenFd);
    if (fd < 0) {
      const int e = platform::LastSocketErrno();
      if (RetryAcceptAtOnce(e)) continue;
      if (e == EINVAL || e == EBADF) break;  // the listener was shut down
      if (!inFailureBurst) {
        Log(1, "Error accepting connection [" + platform::SocketErrorText(e) + "]");
        inFailureBurst = true;
      }
      thread.Pause(kAcceptBackoffMs);
      continue;
    }
    inFailureBurst = false;
    ServeAccepted(fd);
    ReapRetired();
  }
}

void TOstrakServerSocketWrapper::ServeAccepted(int fd) {
  DoStateChange(kSocketAccepted);
  openConnections_.fetch_add(1);
  auto connection = std::make_unique<TOstrakServerClientSocketWrapper>(fd, *this);
  if (clientConnectHook_) clientConnectHook_(*connection);
  if (admitHook_ && !admitHook_(*connection)) return;  // closed as it goes
  TOstrakServerClientThread* thread = nullptr;
  try {
    thread = GetServerThread();
  } catch (const std::exception& e) {
    Log(2, std::string("Error creating connection thread [") + e.what() + "]");
  }
  if (!thread) return;  // the connection closes as it goes
  if (!RegisterBusy(thread)) {
    Log(1, "Connection refused: " + std::to_string(connectionCapacity_) + " connections are served already");
    if (!ReleaseThread(*thread)) ReapRetired();
    return;
  }
  thread->AssignConnection(std::move(connection));
}

TOstrakServerClientThread* TOstrakServerSocketWrapper::GetServerThread() {
  if (TOstrakThread* idle = idle_.Pop()) return static_cast<TOstrakServerClientThread*>(idle);
  if (threadFactory_) return threadFactory_(*this);
  return TOstrakThread::Create<TOstrakServerClientThread>(*this);
}

bool TOstrakServerSocketWrapper::RegisterBusy(TOstrakServerClientThread* thread) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Checked here: the list itself raises when full.
  if (!busy_ || busyCount_ >= busy_->Capacity()) {
    ++busyCount_;  // undone by the ReleaseThread that follows
    return false;
  }
  busy_->Add(thread, false);
  ++busyCount_;
  return true;
}

bool TOstrakServerSocketWrapper::ReleaseThread(TOstrakServerClientThread& thread) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (busy_) busy_->Remove(&thread, false);
  --busyCount_;
  busyEnded_.notify_all();
  if (!closing_ && !thread.Terminated() && idle_.Count() < threadCacheSize_.load()) {
    idle_.Push(&thread);
    return true;
  }
  retired_.push_back(&thread);
  return false;
}

void TOstrakServerSocketWrapper::ReapRetired() {
  std::vector<TOstrakServerClientThread*> ended;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ended.swap(retired_);
  }
  for (TOstrakServerClientThread* thread : ended) TOstrakThread::Free(thread);
}

void TOstrakServerSocketWrapper::ConnectionClosed(TOstrakServerClientSocketWrapper& connection) {
  openConnections_.fetch_sub(1);
  if (clientDisconnectHook_) clientDisconnectHook_(connection);
}

void TOstrakServerSocketWrapper::Log(uint8_t eventType, const std::string& text) {
  if (logHook_) logHook_(eventType, text);
}

// The accept thread.

TOstrakServerAcceptThread::TOstrakServerAcceptThread(TOstrakServerSocketWrapper& owner, int listenFd)
    : TOstrakThread(3), owner_(owner), listenFd_(listenFd) {}

TOstrakServerAcceptThread::~TOstrakServerAcceptThread() { StopThread(); }

void TOstrakServerAcceptThread::Terminate() {
  TOstrakThread::Terminate();
  backoff_.Signal();
}

void TOstrakServerAcceptThread::Execute() {
  try {
    owner_.AcceptLoop(*this, listenFd_);
  } catch (const std::exception& e) {
    // Nothing else would report it: an exception ends the thread silently.
    owner_.Log(2, std::string("Internal error accepting connections [") + e.what() + "]");
  }
}

}  // namespace ostrak
