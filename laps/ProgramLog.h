// The program's log file: lines worth keeping for the operator, above all
// the database server's warnings and errors, which no window shows as they
// happen. It lives in its own folder beside the data folder,
// <XDG data>/Tarnquil/KorvexLog/korvex.log (folder 0700, file 0600: it names
// users and addresses). A file past 1 MiB becomes korvex.log.1, the one
// before korvex.log.2 and so on up to korvex.log.5 (the oldest is dropped):
// a flood cannot fill the disk, and what came before it stays a while.
// Lines are written whole from any thread; a line that cannot be written is
// dropped (the log must never stop the program); its writers send every
// line to standard error as well.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "dbengine/core/ServiceHandlers.h"

namespace laps {

// <XDG data>/Tarnquil/KorvexLog/ (empty without a data location).
std::string ProgramLogFolder();

class TProgramLog {
 public:
  static constexpr uint64_t kRotateBytes = 1u << 20;
  static constexpr int kGenerations = 5;

  // `folder` ends with "/"; empty: standard error only.
  explicit TProgramLog(std::string folder, uint64_t rotateBytes = kRotateBytes);
  // korvex.log in the folder; empty without one.
  const std::string& Path() const { return path_; }
  // One line, stamped with the local time.
  void Write(const std::string& line);

 private:
  void Rotate();

  std::mutex lock_;
  std::string path_;
  uint64_t rotateBytes_;
};

// `line` to standard error and, when there is one, to `log`.
void WriteProgramLog(TProgramLog* log, const std::string& line);

// The text of a server log entry: its kind, message, user and address.
std::string ServerLogLine(const ostrak::TLogRecord& record);
// Whether an entry goes to the program's log: warnings, errors, the
// listeners' start and stop (where the server listens), and every login and
// re-connection with its address, so the operator can tell who came in.
bool KeepServerLogEntry(const ostrak::TLogRecord& record);

}  // namespace laps
