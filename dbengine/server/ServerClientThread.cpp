// A listener's connection thread; see ServerClientThread.h.
#include "dbengine/server/ServerClientThread.h"

namespace ostrak {

TOstrakServerClientThread::TOstrakServerClientThread(TOstrakServerSocketWrapper& owner)
    : TOstrakThread(3), owner_(owner) {}

// Stops the thread while the event, the lock and the connection that Execute uses still exist.
TOstrakServerClientThread::~TOstrakServerClientThread() { StopThread(); }

void TOstrakServerClientThread::Terminate() {
  // Comes before the signal, so that Execute finds Terminated() set when it wakes without a
  // connection.
  TOstrakThread::Terminate();
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    if (connection_) connection_->Disconnect();
  }
  wake_.Signal();
}

void TOstrakServerClientThread::DisconnectConnection() {
  std::lock_guard<std::mutex> guard(connectionLock_);
  if (connection_) connection_->Disconnect();
}

// The pointer is stored before the signal, so the woken thread finds it. A previous connection is
// freed on return, outside the lock.
void TOstrakServerClientThread::AssignConnection(std::unique_ptr<TOstrakServerClientSocketWrapper> connection) {
  std::unique_ptr<TOstrakServerClientSocketWrapper> previous;
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    previous = std::move(connection_);
    connection_ = std::move(connection);
  }
  wake_.Signal();
}

void TOstrakServerClientThread::Execute() {
  for (;;) {
    wake_.WaitFor(OSTRAK_INFINITE);
    // Checked before Terminated(), so a connection handed over just before the stop is still
    // finished and the thread released.
    if (HasConnection()) {
      try {
        ServeConnection();
      } catch (...) {
        // The serving hook reports its own failures; the connection ends.
      }
      // Must precede ReleaseThread: once back in the cache, the thread may be given a new
      // connection, which this call would then close.
      FinishConnection();
      if (!owner_.ReleaseThread(*this)) return;
      continue;
    }
    if (Terminated()) return;
  }
}

bool TOstrakServerClientThread::HasConnection() {
  std::lock_guard<std::mutex> guard(connectionLock_);
  return connection_ != nullptr;
}

// The pointer is taken out under the lock, so a later Terminate or DisconnectConnection finds
// null, and neither waits while the connection closes.
void TOstrakServerClientThread::FinishConnection() {
  std::unique_ptr<TOstrakServerClientSocketWrapper> finished;
  {
    std::lock_guard<std::mutex> guard(connectionLock_);
    finished = std::move(connection_);
  }
  // Closed and counted down here, on the thread that worked it.
  finished.reset();
}

}  // namespace ostrak
