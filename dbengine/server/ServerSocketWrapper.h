// The listening socket of the server, its accepted connections and its
// accept thread, with the cache of connection threads that serve them.
//
// Rules kept:
// - Threads: one accept thread per listener; one connection thread per
//   connection, taken from the idle cache or made by the thread factory.
//   Every thread is joinable and owned at each moment by exactly one of the
//   idle stack, the busy list (while it serves) or the retired list (ended
//   because the cache was full or the listener is closing); none frees
//   itself. The accept thread joins and frees retired threads after each
//   accept, Close joins and frees all.
// - The accept thread asks the admit hook first (a connection it refuses is
//   closed at once, before any thread is taken for it), then registers a
//   thread as busy before handing it its connection; a connection past the
//   busy list's capacity is closed at once.
// - Accepting retries at once only after EINTR and ECONNABORTED; other
//   failures (descriptor or memory shortage) back off about 100 ms, logged
//   once per burst, so the loop never spins.
// - Close: stop accepting (shutdown wakes the accept thread, which is then
//   joined, and only then is the listening descriptor closed), shut down
//   every busy connection and tell its thread to stop, wait until none is
//   busy, join the retired and the idle threads. It returns with every
//   thread ended.
// - Lock order: the listener's mutex before the idle stack's lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbengine/core/SocketWrapper.h"
#include "dbengine/util/Threads.h"

namespace ostrak {

class TOstrakServerClientThread;
class TOstrakServerSocketWrapper;
class TOstrakServerAcceptThread;

// The socket of one accepted connection; counts itself down when freed.
class TOstrakServerClientSocketWrapper : public TOstrakSocketWrapper {
 public:
  TOstrakServerClientSocketWrapper(int fd, TOstrakServerSocketWrapper& owner);
  ~TOstrakServerClientSocketWrapper() override;
  TOstrakServerSocketWrapper& Owner() { return owner_; }
  // Set by the connection's thread from the moment a request's first byte
  // is due until it waits for the next one.
  void SetServing(bool serving) { serving_.store(serving); }
  // From any thread: the connection's thread has nothing left to do for it
  // but close it (the peer closed its side, every byte it sent was read, and
  // no request is in hand).
  bool Finished();

 protected:
  void DoSocketError(uint8_t operation, int32_t& errorCode) override;

 private:
  TOstrakServerSocketWrapper& owner_;
  std::atomic<bool> serving_{false};
};

class TOstrakServerSocketWrapper : public TOstrakSocketWrapper {
 public:
  // Makes (and starts) a connection thread for this listener.
  using TThreadFactory = std::function<TOstrakServerClientThread*(TOstrakServerSocketWrapper& owner)>;
  using TClientHook = std::function<void(TOstrakServerClientSocketWrapper& connection)>;
  // False: the connection is not served.
  using TAdmitHook = std::function<bool(TOstrakServerClientSocketWrapper& connection)>;
  using TClientErrorHook =
      std::function<void(TOstrakServerClientSocketWrapper& connection, uint8_t operation, int32_t& errorCode)>;
  // Entries of the listener's own (event type 0 information, 1 warning, 2 error).
  using TLogHook = std::function<void(uint8_t eventType, const std::string& text)>;

  TOstrakServerSocketWrapper() = default;
  ~TOstrakServerSocketWrapper() override;

  // Binds (SO_REUSEADDR; port 0 takes an ephemeral one), listens and starts
  // the accept thread. An open listener raises "Cannot listen on an open
  // socket".
  void Listen(const TOstrakSocketEndpoint& endpoint, bool noDelay);
  // Stops accepting and every connection thread; see the rules above.
  void Close() override;
  uint16_t GetBoundPort();

  int32_t ThreadCacheSize() const { return threadCacheSize_.load(); }
  void SetThreadCacheSize(int32_t count) { threadCacheSize_.store(count); }
  // Connections served at once; set before Listen (4096).
  int32_t ConnectionCapacity() const { return connectionCapacity_; }
  void SetConnectionCapacity(int32_t capacity) { connectionCapacity_ = capacity; }
  int32_t OpenConnections() const { return openConnections_.load(); }
  int32_t BusyCount();
  int32_t IdleCount() { return idle_.Count(); }

  // Set while closed.
  void SetThreadFactory(TThreadFactory factory) { threadFactory_ = std::move(factory); }
  void SetClientConnectHook(TClientHook hook) { clientConnectHook_ = std::move(hook); }
  void SetAdmitHook(TAdmitHook hook) { admitHook_ = std::move(hook); }
  void SetClientDisconnectHook(TClientHook hook) { clientDisconnectHook_ = std::move(hook); }
  void SetClientErrorHook(TClientErrorHook hook) { clientErrorHook_ = std::move(hook); }
  void SetLogHook(TLogHook hook) { logHook_ = std::move(hook); }

  // A connection thread done with its connection: false when it is to end
  // (the cache is full or the listener closing), true when it went idle.
  bool ReleaseThread(TOstrakServerClientThread& thread);

 private:
  friend class TOstrakServerClientSocketWrapper;
  friend class TOstrakServerAcceptThread;

  void AcceptLoop(TOstrakServerAcceptThread& thread, int listenFd);
  void ServeAccepted(int fd);
  TOstrakServerClientThread* GetServerThread();
  bool RegisterBusy(TOstrakServerClientThread* thread);
  void ReapRetired();
  void StopAcceptThread();
  void StopConnectionThreads();
  void ConnectionClosed(TOstrakServerClientSocketWrapper& connection);
  void Log(uint8_t eventType, const std::string& text);

  std::atomic<int32_t> threadCacheSize_{64};
  int32_t connectionCapacity_ = 4096;
  std::atomic<int32_t> openConnections_{0};
  TOstrakThreadStack idle_;

  std::mutex mutex_;  // guards the three lists' moves and closing_
  std::condition_variable busyEnded_;
  std::unique_ptr<TOstrakHandleObjects> busy_;
  int32_t busyCount_ = 0;
  std::vector<TOstrakServerClientThread*> retired_;
  bool closing_ = false;

  std::unique_ptr<TOstrakServerAcceptThread, TOstrakThread::Deleter> acceptThread_;

  TThreadFactory threadFactory_;
  TClientHook clientConnectHook_;
  TAdmitHook admitHook_;
  TClientHook clientDisconnectHook_;
  TClientErrorHook clientErrorHook_;
  TLogHook logHook_;
};

class TOstrakServerAcceptThread : public TOstrakThread {
 public:
  TOstrakServerAcceptThread(TOstrakServerSocketWrapper& owner, int listenFd);
  ~TOstrakServerAcceptThread() override;
  // Also cuts a back-off short.
  void Terminate() override;
  // Waits up to `ms` unless told to stop.
  void Pause(uint32_t ms) { backoff_.WaitFor(ms); }

 protected:
  void Execute() override;

 private:
  TOstrakServerSocketWrapper& owner_;
  int listenFd_;
  TOstrakEvent backoff_;
};

}  // namespace ostrak
