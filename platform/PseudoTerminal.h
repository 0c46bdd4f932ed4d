// A pseudo-terminal pair standing in for a serial line in tests and in
// decoder-dump --replay: the program opens `SlavePath()` as its port, and the
// other end reads and writes the master. The master is raw, non-blocking and
// close-on-exec; the slave is kept open here (unless released) so the line
// does not hang up before the port opens it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class PseudoTerminal {
 public:
  PseudoTerminal();  // throws std::system_error on failure
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int MasterFd() const { return master_; }
  const std::string& SlavePath() const { return slavePath_; }

  // Writes all bytes to the master (waits for room, at most `timeoutMs` in all).
  bool Write(const void* data, size_t size, int timeoutMs = 20000);
  bool Write(const std::string& text) { return Write(text.data(), text.size()); }
  // Reads what the port side wrote, waiting up to `timeoutMs` for the first byte
  // and then until `maxBytes` arrived or no more came for a short moment.
  std::string Read(size_t maxBytes, int timeoutMs = 20000);

  // Closes the slave kept open here, so closing the master hangs the line up.
  void ReleaseSlave();
  // Closes the master: the port side sees a hang-up.
  void CloseMaster();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

}  // namespace platform
