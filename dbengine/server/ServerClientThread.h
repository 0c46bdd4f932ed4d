// A connection thread of a listener: it waits in the idle cache for a
// connection, serves it (the serving hook, filled by the server's connection
// thread), closes it and goes back to the cache or ends.
//
// Rules kept:
// - The connection belongs to this thread: only it closes and frees it.
//   Terminate (from any thread) shuts the connection down and wakes the
//   thread, so a blocked wait, receive or send returns at once.
// - A connection handed over is always served (the hook returns at once when
//   the thread is told to stop) and always given back to the listener, so
//   the listener's busy count reaches zero when it closes.
// - A descendant whose hook uses its own fields calls StopThread() first in
//   its destructor.
#pragma once

#include <memory>
#include <mutex>

#include "dbengine/server/ServerSocketWrapper.h"
#include "dbengine/util/Threads.h"

namespace ostrak {

class TOstrakServerClientThread : public TOstrakThread {
 public:
  explicit TOstrakServerClientThread(TOstrakServerSocketWrapper& owner);
  ~TOstrakServerClientThread() override;

  void Terminate() override;
  // From the accept thread: the connection to serve next; wakes the thread.
  void AssignConnection(std::unique_ptr<TOstrakServerClientSocketWrapper> connection);

  TOstrakServerSocketWrapper& Owner() { return owner_; }
  // Ends the connection being served from any thread (a take-over, a
  // removal): the socket is shut down; this thread notices and closes it.
  void DisconnectConnection();

 protected:
  void Execute() override;
  // Runs one connection to its end; nothing here.
  virtual void ServeConnection() {}
  // The connection being served; only this thread uses it.
  TOstrakServerClientSocketWrapper* Connection() { return connection_.get(); }

 private:
  bool HasConnection();
  void FinishConnection();

  TOstrakServerSocketWrapper& owner_;
  TOstrakEvent wake_;
  std::mutex connectionLock_;  // guards the pointer against Terminate
  std::unique_ptr<TOstrakServerClientSocketWrapper> connection_;
};

}  // namespace ostrak
