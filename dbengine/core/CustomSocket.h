// The socket object the rest of the engine holds: an endpoint (host or
// address, service or port), a connect time-out and the wrapper that does
// the work. TOstrakClientSocket connects (the remote session's socket); the
// listening kind is the server's.
//
// Rules kept:
// - The endpoint changes only while the socket is closed: a different value
//   on an open socket raises "Cannot perform this operation when the socket
//   is open" and changes nothing (texts compare without regard to case).
// - No-delay is asked for on every socket the engine opens.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/SocketWrapper.h"

namespace ostrak {

class TOstrakCustomSocket : public TOstrakBaseObject {
 public:
  void SetAddress(const std::string& value);
  void SetHost(const std::string& value);
  void SetService(const std::string& value);
  void SetPort(uint16_t value);
  const TOstrakSocketEndpoint& Endpoint() const { return endpoint_; }
  uint32_t ConnectTimeoutMs() const { return connectTimeoutMs_; }
  void SetConnectTimeoutMs(uint32_t ms) { connectTimeoutMs_ = ms; }

  // A client connects, a server listens.
  void Open(bool noDelay = true) { SetActive(true, noDelay); }
  // A client closes; a server also stops its threads.
  void Close() { SetActive(false, false); }
  virtual bool Active() const = 0;

 protected:
  virtual void SetActive(bool active, bool noDelay) = 0;

 private:
  void SetText(std::string& field, const std::string& value);

  TOstrakSocketEndpoint endpoint_;
  uint32_t connectTimeoutMs_ = 15000;
};

class TOstrakClientSocket : public TOstrakCustomSocket {
 public:
  bool Active() const override { return wrapper_.Connected(); }
  TOstrakClientSocketWrapper& Wrapper() { return wrapper_; }

  int32_t SendBuffer(const void* data, int32_t length) { return wrapper_.SendBuffer(data, length); }
  int32_t ReceiveBuffer(void* buffer, int32_t length) { return wrapper_.ReceiveBuffer(buffer, length); }
  int32_t ReceiveArrived(void* buffer, int32_t length) { return wrapper_.ReceiveArrived(buffer, length); }
  bool WaitForData(uint32_t ms) { return wrapper_.WaitForData(ms); }
  bool WaitForDueData(uint32_t ms) { return wrapper_.WaitForDueData(ms); }

 protected:
  void SetActive(bool active, bool noDelay) override;

 private:
  TOstrakClientSocketWrapper wrapper_;
};

}  // namespace ostrak
