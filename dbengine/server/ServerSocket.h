// The listening socket object the server manager holds: its endpoint, the
// thread factory and the cache size, and the listener that does the work.
// Open listens and starts accepting; Close stops every thread first.
#pragma once

#include <cstdint>

#include "dbengine/core/CustomSocket.h"
#include "dbengine/server/ServerSocketWrapper.h"

namespace ostrak {

class TOstrakServerSocket : public TOstrakCustomSocket {
 public:
  TOstrakServerSocket() { wrapper_.SetThreadCacheSize(10); }
  ~TOstrakServerSocket() override { wrapper_.Close(); }

  bool Active() const override { return wrapper_.Connected(); }
  void SetThreadHook(TOstrakServerSocketWrapper::TThreadFactory factory) {
    wrapper_.SetThreadFactory(std::move(factory));
  }
  void SetThreadCacheSize(int32_t count) { wrapper_.SetThreadCacheSize(count); }
  // The port listened on (the ephemeral one when port 0 was asked for).
  uint16_t GetBoundPort() { return wrapper_.GetBoundPort(); }
  TOstrakServerSocketWrapper& Wrapper() { return wrapper_; }

 protected:
  void SetActive(bool active, bool noDelay) override {
    if (active) {
      wrapper_.Listen(Endpoint(), noDelay);
    } else {
      wrapper_.Close();
    }
  }

 private:
  TOstrakServerSocketWrapper wrapper_;
};

}  // namespace ostrak
