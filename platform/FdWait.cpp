// Descriptor waits and writes; see FdWait.h.
#include "platform/FdWait.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace platform {

int64_t MonotonicMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int PollUntil(pollfd* fds, nfds_t n, int64_t deadlineMs) {
  for (;;) {
    const int64_t left = deadlineMs - MonotonicMs();
    if (left < 0) return 0;
    const int r = poll(fds, n, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool WriteFully(int fd, const void* data, size_t size, int roomMs) {
  if (fd < 0) return false;
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    // The output queue is full: wait for room, but not for ever (a stalled
    // line must not hold the reader past its shutdown).
    pollfd pfd{fd, POLLOUT, 0};
    const int r = poll(&pfd, 1, roomMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
  }
  return true;
}

}  // namespace platform
