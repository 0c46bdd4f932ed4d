// Waits and writes on raw non-blocking descriptors, shared by the serial port
// and the USB decoder device. A wait interrupted by a signal is taken up again
// with only the time left, so signals neither end nor stretch it; a write
// whose output queue stays full gives up rather than hold its caller.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// Milliseconds of the monotonic clock (for deadlines).
int64_t MonotonicMs();

// poll() of `fds` until `deadlineMs` (a MonotonicMs value), retried on EINTR
// with the time left. Returns what poll returned: 0 once the deadline passed.
int PollUntil(pollfd* fds, nfds_t n, int64_t deadlineMs);

// Writes all `size` bytes to the non-blocking `fd`. A full output queue is
// waited out for at most `roomMs` each time; false on a write error, on a
// wait that times out, or on a hang-up or error of the descriptor.
bool WriteFully(int fd, const void* data, size_t size, int roomMs);

}  // namespace platform
