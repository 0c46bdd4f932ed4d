// Raw TCP calls and the socket error table; see WinSocket.h.
#include "platform/WinSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Thin wrappers over the Linux TCP calls that report failures the way the engine expects. A
// failing call passes its result through Kept, which stores errno in this per-thread variable, and
// LastSocketError translates it through the one table only when asked. The lookups that return 0
// or an empty string, and SocketShutdown and SocketClose, leave the stored value alone. A
// connecting caller creates a socket, sets its options and mode, starts the connect, and later
// reads the outcome with SocketPendingErrno.
thread_local int lastSocketErrno = 0;

// Keeps errno as the thread's last socket error when `ok` is false.
template <class T>
T Kept(T result, bool ok) {
  // A success leaves the older error in place, so the stored value means something only right
  // after a failure. Nothing may run between the system call and this line that could change
  // errno.
  if (!ok) lastSocketErrno = errno;
  return result;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Only the port is converted; the address is already in network order and is stored as it comes.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = address;
  return a;
}

}  // namespace

int32_t SocketErrorFromErrno(int e) {
  switch (e) {
    case 0: return 0;
    case EINTR: return kWsaInterrupted;
    case EMFILE:
    case ENFILE: return kWsaTooManyOpenSockets;
    // On Linux EAGAIN is the same number, so a non-waiting send or receive that finds nothing to
    // do ends up here as 10035.
    case EWOULDBLOCK: return kWsaWouldBlock;
    case EADDRINUSE: return kWsaAddressInUse;
    case EADDRNOTAVAIL: return kWsaAddressNotAvailable;
    case ENETUNREACH: return kWsaNetworkUnreachable;
    case ECONNABORTED: return kWsaConnectionAborted;
    case ECONNRESET: return kWsaConnectionReset;
    case ENOBUFS:
    case ENOMEM: return kWsaNoBufferSpace;
    case ENOTCONN: return kWsaNotConnected;
    case EPIPE: return kWsaShutdown;
    case ETIMEDOUT: return kWsaTimedOut;
    case ECONNREFUSED: return kWsaConnectionRefused;
    case EHOSTUNREACH: return kWsaHostUnreachable;
    case EBADF: return 10009;
    case EACCES: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    // This case and EISCONN need their own lines: Linux numbers them 88 and 106, so the default
    // would give 10088 and 10106 instead of 10038 and 10056.
    case ENOTSOCK: return 10038;
    case EISCONN: return 10056;
    default: return 10000 + e;  // no counterpart: still a socket error, never 0
  }
}

int32_t LastSocketError() { return SocketErrorFromErrno(lastSocketErrno); }
int LastSocketErrno() { return lastSocketErrno; }
void SetLastSocketErrno(int errnoValue) { lastSocketErrno = errnoValue; }

std::string SocketErrorText(int errnoValue) {
  char buffer[256];
  // The GNU strerror_r returns its text (maybe not in the buffer).
  return strerror_r(errnoValue, buffer, sizeof buffer);
}

int SocketCreate() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return Kept(fd, fd >= 0);
}

int SocketAccept(int listenFd) {
  // On Linux the new socket does not inherit O_NONBLOCK from the listener, so it starts out
  // blocking whatever the listener's mode is.
  const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  return Kept(fd, fd >= 0);
}

ssize_t SocketSendNow(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_DONTWAIT covers this one call and leaves the socket's mode alone. The count may be less
    // than size when the send buffer is nearly full; the caller must send the rest itself.
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return Kept(n, n >= 0);
  }
}

ssize_t SocketReceive(int fd, void* data, size_t size) {
  for (;;) {
    // With no flags the socket's own mode decides: a blocking socket waits here until data, a
    // close or an error arrives.
    const ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return Kept(n, n >= 0);
  }
}

ssize_t SocketReceiveNow(int fd, void* data, size_t size) {
  for (;;) {
    const ssize_t n = recv(fd, data, size, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return Kept(n, n >= 0);
  }
}

void SocketShutdown(int fd) { shutdown(fd, SHUT_RDWR); }

void SocketClose(int fd) {
  // Linux frees the number even when close reports EINTR: never retried.
  close(fd);
}

int SocketPendingErrno(int fd) {
  int value = 0;
  socklen_t size = sizeof value;
  // Reading SO_ERROR also clears it, so a second call returns 0; the caller must keep the first
  // answer. Errno values are positive, so -1 cannot be mistaken for one.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &value, &size) != 0) return Kept(-1, false);
  return value;
}

bool SocketSetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return Kept(false, false);
  // Starts from the current flags so that the other status flags survive the change.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  const bool ok = fcntl(fd, F_SETFL, wanted) == 0;
  return Kept(ok, ok);
}

bool SocketSetNoDelay(int fd) {
  const int on = 1;
  const bool ok = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  return Kept(ok, ok);
}

bool SocketSetReuseAddress(int fd) {
  const int on = 1;
  // Takes effect for a later bind, so it must be called before SocketBind.
  const bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  return Kept(ok, ok);
}

bool SocketBind(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  const bool ok = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  return Kept(ok, ok);
}

bool SocketListen(int fd, int backlog) {
  const bool ok = listen(fd, backlog) == 0;
  return Kept(ok, ok);
}

bool SocketStartConnect(int fd, uint32_t address, uint16_t port) {
  const sockaddr_in a = MakeAddress(address, port);
  int r;
  do {
    r = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  // errno counts only when connect failed. EINPROGRESS is the normal answer of a nonblocking
  // socket and is not recorded as an error; the outcome is known once the socket becomes writable.
  const bool ok = r == 0 || errno == EINPROGRESS;
  return Kept(ok, ok);
}

uint16_t SocketBoundPort(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  return ntohs(a.sin_port);
}

std::string SocketPeerAddress(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  // The family is checked before the address is read, because another family lays out its bytes
  // differently.
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return {};
  return text;
}

uint16_t ServicePort(const std::string& service) {
  servent entry{};
  servent* found = nullptr;
  char buffer[1024];
  // An unknown name can return 0 with found left null, so both are tested. The entry's pointers
  // lead into the local buffer; only the port number leaves this function.
  if (getservbyname_r(service.c_str(), "tcp", &entry, buffer, sizeof buffer, &found) != 0 || !found) return 0;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace platform
