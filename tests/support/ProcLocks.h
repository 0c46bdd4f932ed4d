// The kernel's lock table as one text. /proc/locks is read in one read() call:
// the kernel builds one call's output under its lock-list lock, while reads in
// pieces may repeat or skip lines when other processes (parallel tests) take
// and drop locks in between.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace ostrak_test {

inline std::string ReadProcLocks() {
  std::string text(4u << 20, '\0');
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::read(fd, text.data(), text.size());
  ::close(fd);
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

}  // namespace ostrak_test
