// A UDP socket for decoder discovery: bound to a local address and port,
// sending to one remote address and port (normally the broadcast address),
// receiving datagrams from anyone. It belongs to the reader thread, which
// opens it, polls `Fd()`, reads and closes it; nothing here is shared.
// SO_BROADCAST and SO_REUSEADDR are set so that several programs on one
// machine can search; addresses and ports come from the caller, so tests use
// loopback and free ports.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace decoders {

class UdpBroadcastSocket {
 public:
  UdpBroadcastSocket() = default;
  ~UdpBroadcastSocket() { Close(); }
  UdpBroadcastSocket(const UdpBroadcastSocket&) = delete;
  UdpBroadcastSocket& operator=(const UdpBroadcastSocket&) = delete;

  // Closes any open socket, then opens and binds a new one. Addresses are
  // dotted IPv4 texts. False (and closed) on any failure.
  bool Open(const std::string& localAddress, uint16_t localPort, const std::string& remoteAddress,
            uint16_t remotePort);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The bound local port (useful when opened with port 0).
  uint16_t LocalPort() const;

  // Sends one datagram to the remote end; true when sent whole.
  bool Send(const uint8_t* data, size_t size);
  // Receives one datagram without waiting. Returns its size, -1 when none is
  // queued. A datagram longer than `size` is dropped and reported as 0.
  ssize_t Receive(uint8_t* buffer, size_t size);

 private:
  int fd_ = -1;
  uint32_t remoteAddr_ = 0;  // network order
  uint16_t remotePort_ = 0;  // host order
};

}  // namespace decoders
