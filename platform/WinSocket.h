// The raw TCP calls the engine's socket layer stands on, with the error
// numbers the engine reports (the desktop socket library's, 10000 and up).
//
// Rules kept:
// - Every descriptor is made close-on-exec (`socket`/`accept4` with
//   SOCK_CLOEXEC); no send ever raises SIGPIPE (MSG_NOSIGNAL).
// - Calls interrupted by a signal are taken up again; a failing call leaves
//   its socket error number (and the errno it came from) as the calling
//   thread's last socket error, read with LastSocketError.
// - Nothing here waits: waits are platform::PollUntil's (FdWait.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Socket error numbers the engine's messages carry.
inline constexpr int32_t kWsaInterrupted = 10004;       // EINTR
inline constexpr int32_t kWsaTooManyOpenSockets = 10024;  // EMFILE, ENFILE
inline constexpr int32_t kWsaWouldBlock = 10035;        // EWOULDBLOCK
inline constexpr int32_t kWsaAddressInUse = 10048;      // EADDRINUSE
inline constexpr int32_t kWsaAddressNotAvailable = 10049;  // EADDRNOTAVAIL
inline constexpr int32_t kWsaNetworkUnreachable = 10051;  // ENETUNREACH
inline constexpr int32_t kWsaConnectionAborted = 10053;  // ECONNABORTED
inline constexpr int32_t kWsaConnectionReset = 10054;   // ECONNRESET
inline constexpr int32_t kWsaNoBufferSpace = 10055;     // ENOBUFS, ENOMEM
inline constexpr int32_t kWsaNotConnected = 10057;      // ENOTCONN
inline constexpr int32_t kWsaShutdown = 10058;          // EPIPE
inline constexpr int32_t kWsaTimedOut = 10060;          // ETIMEDOUT
inline constexpr int32_t kWsaConnectionRefused = 10061;  // ECONNREFUSED
inline constexpr int32_t kWsaHostUnreachable = 10065;   // EHOSTUNREACH

// The one errno -> socket error table.
int32_t SocketErrorFromErrno(int errnoValue);

// The calling thread's last socket error and the errno it came from.
int32_t LastSocketError();
int LastSocketErrno();
// Sets the last error from `errnoValue` (0 clears it).
void SetLastSocketErrno(int errnoValue);
// The operating system's text for the last error (its errno's text).
std::string SocketErrorText(int errnoValue);

// An IPv4 stream socket, close-on-exec; -1 on failure.
int SocketCreate();
// accept4 with SOCK_CLOEXEC; the peer is not asked for. -1 on failure
// (EINTR included: the accept loop decides what to retry).
int SocketAccept(int listenFd);
// One send of at most `size` bytes that never waits and never raises SIGPIPE.
ssize_t SocketSendNow(int fd, const void* data, size_t size);
// One receive of at most `size` bytes; 0 when the peer closed.
ssize_t SocketReceive(int fd, void* data, size_t size);
// The same without waiting: -1 with EAGAIN when nothing has arrived yet.
ssize_t SocketReceiveNow(int fd, void* data, size_t size);
// shutdown(SHUT_RDWR): wakes every call blocked on the socket in any thread.
void SocketShutdown(int fd);
// close(); the number may be reused by the next open at once.
void SocketClose(int fd);
// The socket's pending error (SO_ERROR) as an errno value; -1 when unreadable.
int SocketPendingErrno(int fd);

bool SocketSetBlocking(int fd, bool blocking);
bool SocketSetNoDelay(int fd);
bool SocketSetReuseAddress(int fd);
// bind to `address` (network order) and `port` (host order, 0 ephemeral).
bool SocketBind(int fd, uint32_t address, uint16_t port);
bool SocketListen(int fd, int backlog);
// Starts a connect; true when it completed or is in progress.
bool SocketStartConnect(int fd, uint32_t address, uint16_t port);
// The locally bound port (host order), 0 when unknown.
uint16_t SocketBoundPort(int fd);
// The peer's IPv4 address as dotted text; empty when not connected.
std::string SocketPeerAddress(int fd);
// The TCP port of a service name (host order); 0 when unknown.
uint16_t ServicePort(const std::string& service);

}  // namespace platform
