// UdpBroadcastSocket: see UdpBroadcastSocket.h for what it keeps and its invariants.
#include "decoders/UdpBroadcastSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace decoders {

// Opens, uses and closes one non-blocking IPv4 datagram socket, with fd_ as the sign that it is
// open. Open stores the descriptor and the remote end only after bind has succeeded, so a failed
// call leaves the object closed; Send and Receive return failure while it is closed.
bool UdpBroadcastSocket::Open(const std::string& localAddress, uint16_t localPort,
                              const std::string& remoteAddress, uint16_t remotePort) {
  Close();
  in_addr local{}, remote{};
  if (inet_pton(AF_INET, localAddress.c_str(), &local) != 1) return false;
  if (inet_pton(AF_INET, remoteAddress.c_str(), &remote) != 1) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr = local;
  addr.sin_port = htons(localPort);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // fd_ does not hold this descriptor yet, so a later Close() would not release it.
    close(fd);
    return false;
  }
  fd_ = fd;
  // s_addr is already in network order; the port stays in host order until Send converts it.
  remoteAddr_ = remote.s_addr;
  remotePort_ = remotePort;
  return true;
}

void UdpBroadcastSocket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

uint16_t UdpBroadcastSocket::LocalPort() const {
  if (fd_ < 0) return 0;
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool UdpBroadcastSocket::Send(const uint8_t* data, size_t size) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = remoteAddr_;
  to.sin_port = htons(remotePort_);
  const ssize_t n =
      sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  return n >= 0 && static_cast<size_t>(n) == size;
}

ssize_t UdpBroadcastSocket::Receive(uint8_t* buffer, size_t size) {
  if (fd_ < 0) return -1;
  // MSG_TRUNC makes recv return the datagram's real length: 1500 bytes arriving for a 1000-byte
  // buffer give n = 1500, which the check below turns into 0.
  const ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return -1;
  if (static_cast<size_t>(n) > size) return 0;
  return n;
}

}  // namespace decoders
