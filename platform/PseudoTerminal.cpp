// Pseudo-terminal pair; see PseudoTerminal.h. The slave is set raw at once so
// that nothing written before the port opens is echoed or line-edited.
#include "platform/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace platform {
namespace {

// Takes the reason from errno, so nothing that may change errno can run between the failed call
// and this one.
[[noreturn]] void Fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PseudoTerminal::PseudoTerminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) Fail("posix_openpt");
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    // close may overwrite errno, hence the copy that is put back for Fail.
    int e = errno;
    close(master_);
    errno = e;
    Fail("pseudo-terminal setup");
  }
  slavePath_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (slave_ < 0 || tcgetattr(slave_, &t) != 0) {
    int e = errno;
    if (slave_ >= 0) close(slave_);
    close(master_);
    errno = e;
    Fail("pseudo-terminal slave");
  }
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  tcsetattr(slave_, TCSANOW, &t);
  // Non-blocking mode makes a full line show up in Write as EAGAIN, which leads to a poll with a
  // time-out instead of a write that blocks.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

PseudoTerminal::~PseudoTerminal() {
  CloseMaster();
  ReleaseSlave();
}

// Setting the field to -1 lets this be called again, and by the destructor, without closing a
// descriptor number reused elsewhere.
void PseudoTerminal::ReleaseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

bool PseudoTerminal::Write(const void* data, size_t size, int timeoutMs) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(master_, p, size);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Only a full line, or a write that took nothing, goes on to the poll below. On failure, part
    // of the data may already have been sent.
    if (n < 0 && errno != EAGAIN) return false;
    pollfd pfd{master_, POLLOUT, 0};
    if (poll(&pfd, 1, timeoutMs) <= 0 || (pfd.revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

std::string PseudoTerminal::Read(size_t maxBytes, int timeoutMs) {
  std::string out;
  int wait = timeoutMs;
  while (out.size() < maxBytes) {
    pollfd pfd{master_, POLLIN, 0};
    int r = poll(&pfd, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    // A hang-up with bytes still queued reports POLLIN as well, so those bytes are read before the
    // loop ends.
    if (r <= 0 || !(pfd.revents & POLLIN)) break;
    char buf[512];
    // Never asks for more than the caller still wants: with maxBytes 700 and a full first read of
    // 512, the next asks for 188.
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = read(master_, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    wait = 50;  // once bytes flow, stop at the first short pause
  }
  return out;
}

}  // namespace platform
