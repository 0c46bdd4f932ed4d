// The kernel's lock table for one file. /proc/locks hands out about a page
// per read() and takes its lock-list lock again for each page, so a reading
// may skip or repeat lines while other processes (parallel tests) take and
// drop locks. The lines of one file, whose locks the test holds still while
// it looks, are therefore read until two whole readings agree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace ostrak_test {

// Every line of one whole reading.
inline std::string ReadWholeProcLocks() {
  std::string text;
  const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[65536];
  for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
  ::close(fd);
  return text;
}

// The lines about the file with this inode (its "MAJ:MIN:INODE" field ends
// in ":inode"), in the kernel's order. Readings are compared without the
// lines' leading numbers, which move as other files' locks come and go.
inline std::string ReadProcLocks(ino_t inode) {
  const std::string field = ":" + std::to_string(inode) + " ";
  struct Reading {
    std::string lines, withoutNumbers;
  };
  auto read = [&] {
    Reading r;
    std::istringstream in(ReadWholeProcLocks());
    for (std::string line; std::getline(in, line);) {
      if (line.find(field) == std::string::npos) continue;
      r.lines += line + "\n";
      r.withoutNumbers += line.substr(line.find(':') + 1) + "\n";
    }
    return r;
  };
  Reading last = read();
  for (int tries = 0; tries < 50; ++tries) {
    Reading next = read();
    if (next.withoutNumbers == last.withoutNumbers) break;
    last = std::move(next);
  }
  return last.lines;
}

inline std::string ReadProcLocks(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? ReadProcLocks(st.st_ino) : std::string();
}

}  // namespace ostrak_test
