// The program's log file (see ProgramLog.h).
#include "laps/ProgramLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <cstdio>

#include "laps/DataFolders.h"

namespace laps {

namespace {

// Offsets of the 416-byte server log record.
constexpr size_t kTypeAt = 8, kCategoryAt = 9, kMessageAt = 10, kAddressAt = 282, kUserAt = 344;
constexpr uint8_t kListenerStart = 1, kListenerStop = 2, kReconnected = 4, kLogin = 6;

// The byte at `at` is the text's length and the text follows it. The length is cut to `room`, so a
// wrong length byte cannot make the read run into the next field or past the record.
std::string ShortStringAt(const ostrak::TLogRecord& record, size_t at, size_t room) {
  const size_t length = record.Data[at] < room ? record.Data[at] : room;
  return std::string(reinterpret_cast<const char*>(record.Data + at + 1), length);
}

}  // namespace

std::string ProgramLogFolder() {
  const std::string data = DataFolder();
  if (data.empty()) return {};
  // ".../Tarnquil/KorvexSplindar/" -> ".../Tarnquil/KorvexLog/"
  const size_t cut = data.find_last_of('/', data.size() - 2);
  // For "/a/b/" the search starts at the "b", past the closing slash, and finds index 2, which
  // gives "/a/KorvexLog/".
  return data.substr(0, cut + 1) + "KorvexLog/";
}

TProgramLog::TProgramLog(std::string folder, uint64_t rotateBytes) : rotateBytes_(rotateBytes) {
  if (folder.empty()) return;
  // When the folder cannot be made, `path_` stays empty, and Write then drops each line without
  // touching the disk.
  if (!QDir().mkpath(QString::fromStdString(folder))) return;
  ::chmod(folder.c_str(), 0700);
  path_ = folder + "korvex.log";
}

void TProgramLog::Write(const std::string& line) {
  const std::string stamped =
      QDateTime::currentDateTime().toString("yyyy-MM-dd HH:mm:ss").toStdString() + " " + line + "\n";
  if (path_.empty()) return;
  // Held from the size check to the write, so two threads cannot both see a full file and rotate
  // twice, which would push out a generation too many.
  std::lock_guard<std::mutex> guard(lock_);
  struct stat st{};
  // The size is checked before the line is added, so a file can pass the limit by its last line.
  // After Rotate the open below creates a new korvex.log.
  if (::stat(path_.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= rotateBytes_) Rotate();
  // O_APPEND puts each write at the file's current end. O_NOFOLLOW makes the open fail when
  // korvex.log is a symbolic link.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // dropped: its writer sends it to standard error as well
  const ssize_t written = ::write(fd, stamped.data(), stamped.size());
  (void)written;  // a short write loses part of one line, nothing else
  ::close(fd);
}

// korvex.log.N-1 replaces .N, and so on down to korvex.log becoming .1. A
// rename that fails (a generation missing) leaves the others in place.
void TProgramLog::Rotate() {
  // Must count down: .4 moves to .5 first and .1 to .2 last. Counting up would overwrite .2 with
  // .1 and then carry that same file on to .5.
  for (int n = kGenerations - 1; n >= 1; --n)
    std::rename((path_ + "." + std::to_string(n)).c_str(), (path_ + "." + std::to_string(n + 1)).c_str());
  std::rename(path_.c_str(), (path_ + ".1").c_str());
}

void WriteProgramLog(TProgramLog* log, const std::string& line) {
  std::fprintf(stderr, "korvex: %s\n", line.c_str());
  if (log != nullptr) log->Write(line);
}

std::string ServerLogLine(const ostrak::TLogRecord& record) {
  static const char* const kinds[] = {"information", "warning", "error"};
  const uint8_t type = record.Data[kTypeAt];
  // A type of 3 or more has no name in `kinds` and is shown as "entry".
  std::string line = std::string("database server ") + (type < 3 ? kinds[type] : "entry") + ": " +
                     ShortStringAt(record, kMessageAt, 255);
  const std::string user = ShortStringAt(record, kUserAt, 30);
  const std::string address = ShortStringAt(record, kAddressAt, 60);
  if (!user.empty()) line += " (user " + user + ")";
  if (!address.empty()) line += " (from " + address + ")";
  return line;
}

bool KeepServerLogEntry(const ostrak::TLogRecord& record) {
  const uint8_t category = record.Data[kCategoryAt];
  // Type 0 is plain information, kept for the four listed categories only; any other type is kept
  // whatever its category.
  return record.Data[kTypeAt] != 0 || category == kListenerStart || category == kListenerStop ||
         category == kReconnected || category == kLogin;
}

}  // namespace laps
