// Engine operating-system layer over platform/WinFile.h and POSIX. Names are
// converted between Windows-1252 and UTF-8 here and nowhere else in the engine.
#include "dbengine/os/OsLayer.h"

#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "platform/TextEncoding.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "dbengine/os/OsErrorCodes.h"
#include "platform/DateTime.h"
#include "platform/TickSource.h"
#include "platform/WinFile.h"

namespace ostrak {

namespace {

using platform::SetLastWinError;
using platform::SetLastWinErrorFromErrno;

// System text (UTF-8) to engine text; text it cannot hold is kept byte for byte.
std::string SystemToEngine(const std::string& s) {
  std::string out;
  return platform::Utf8ToCp1252(s, out) ? out : s;
}

// Packs local time into the DOS layout: the date in the high 16 bits, the time in two-second units
// in the low 16. 2024-03-15 10:30:20 gives date 44<<9 | 3<<5 | 15 = 22639 and time 10<<11 | 30<<5
// | 10 = 21450. The seven year bits hold 1980 to 2107; other years give -1. From 2044 on the year
// reaches the sign bit, so valid results are negative too: test for -1, not for below zero.
int32_t ToDosDateTime(time_t t) {
  struct tm lt {};
  if (!localtime_r(&t, &lt)) return -1;
  int year = lt.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  uint32_t date = (uint32_t(year - 1980) << 9) | (uint32_t(lt.tm_mon + 1) << 5) | uint32_t(lt.tm_mday);
  uint32_t time = (uint32_t(lt.tm_hour) << 11) | (uint32_t(lt.tm_min) << 5) | uint32_t(lt.tm_sec / 2);
  return static_cast<int32_t>((date << 16) | time);
}

// Succeeds only for a regular file, reached through symbolic links if need be. A name with an
// embedded zero byte is refused, since c_str() would end there and stat would examine a shorter
// name. Every failure, a directory included, is reported as file not found; only the errno value
// beside it differs.
bool StatRegular(const std::string& name, struct stat& st) {
  std::string path = platform::Cp1252ToUtf8(name);
  if (name.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    SetLastWinError(platform::kErrorFileNotFound, ENOENT);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetLastWinError(platform::kErrorFileNotFound, EISDIR);
    return false;
  }
  return true;
}

struct ErrorText {
  uint32_t code;
  const char* text;
};

// OsErrorMessage searches this front to back. The table is independent of the switch in
// OsErrorToEngineError: disk full has a text here but maps to OSTRAK_OSUNKNOWN there.
constexpr ErrorText kErrorTexts[] = {
    {platform::kErrorSuccess, "The operation completed successfully."},
    {platform::kErrorFileNotFound, "The system cannot find the file specified."},
    {platform::kErrorPathNotFound, "The system cannot find the path specified."},
    {platform::kErrorTooManyOpenFiles, "The system cannot open the file."},
    {platform::kErrorAccessDenied, "Access is denied."},
    {platform::kErrorInvalidHandle, "The handle is invalid."},
    {platform::kErrorNotEnoughMemory, "Not enough memory resources are available to process this command."},
    {platform::kErrorOutOfMemory, "Not enough memory resources are available to complete this operation."},
    {platform::kErrorInvalidDrive, "The system cannot find the drive specified."},
    {platform::kErrorNotSameDevice, "The system cannot move the file to a different disk drive."},
    {platform::kErrorGenFailure, "A device attached to the system is not functioning."},
    {platform::kErrorSharingViolation,
     "The process cannot access the file because it is being used by another process."},
    {platform::kErrorLockViolation,
     "The process cannot access the file because another process has locked a portion of the file."},
    {platform::kErrorHandleEof, "Reached the end of the file."},
    {platform::kErrorNetworkAccessDenied, "Network access is denied."},
    {platform::kErrorInvalidParameter, "The parameter is incorrect."},
    {platform::kErrorDiskFull, "There is not enough space on the disk."},
    {platform::kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {platform::kErrorDirNotEmpty, "The directory is not empty."},
    {platform::kErrorNotLocked, "The segment is already unlocked."},
    {platform::kErrorAlreadyExists, "Cannot create a file when that file already exists."},
    {platform::kErrorFilenameTooLong, "The filename or extension is too long."},
    {platform::kErrorIoDevice, "The request could not be performed because of an I/O device error."},
};

}  // namespace

int32_t OsOpenFile(const std::string& name, bool readOnly, bool exclusive, bool /*temporary*/, bool /*hidden*/) {
  // The temporary and hidden attributes have no counterpart here.
  return platform::WinOpenFile(platform::Cp1252ToUtf8(name), readOnly, exclusive);
}

int32_t OsCreateFile(const std::string& name, bool temporary, bool /*hidden*/) {
  // The temporary flag does reach the platform here, unlike in OsOpenFile; hidden is dropped in
  // both.
  return platform::WinCreateFile(platform::Cp1252ToUtf8(name), temporary);
}

bool OsCloseFile(int32_t handle) { return platform::WinCloseFile(handle); }

bool OsDeleteFile(const std::string& name) { return platform::WinDeleteFile(platform::Cp1252ToUtf8(name)); }

bool OsDeleteOpenFile(int32_t handle, const std::string& name, bool checkName) {
  return platform::WinDeleteOpenFile(handle, platform::Cp1252ToUtf8(name), checkName);
}

bool OsSuspendShare(int32_t handle) { return platform::WinSuspendShare(handle); }

bool OsResumeShare(int32_t handle, const std::string& name) {
  return platform::WinResumeShare(handle, platform::Cp1252ToUtf8(name));
}

bool OsRenameFile(const std::string& oldName, const std::string& newName) {
  return platform::WinRenameFile(platform::Cp1252ToUtf8(oldName), platform::Cp1252ToUtf8(newName));
}

bool OsPublishFile(const std::string& privateName, const std::string& newName) {
  return platform::WinPublishFile(platform::Cp1252ToUtf8(privateName), platform::Cp1252ToUtf8(newName));
}

int32_t OsReadFile(int32_t handle, void* buffer, int32_t count) {
  // The platform call takes an unsigned count: without this check -1 would ask for 4294967295
  // bytes. The other three read and write calls guard the same way.
  if (count < 0) {
    SetLastWinError(platform::kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return static_cast<int32_t>(platform::WinReadFile(handle, buffer, static_cast<uint32_t>(count)));
}

int32_t OsWriteFile(int32_t handle, const void* buffer, int32_t count) {
  if (count < 0) {
    SetLastWinError(platform::kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return static_cast<int32_t>(platform::WinWriteFile(handle, buffer, static_cast<uint32_t>(count)));
}

int32_t OsReadFileAt(int32_t handle, void* buffer, int32_t count, int64_t offset) {
  if (count < 0) {
    SetLastWinError(platform::kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return static_cast<int32_t>(platform::WinReadFileAt(handle, buffer, static_cast<uint32_t>(count), offset));
}

int32_t OsWriteFileAt(int32_t handle, const void* buffer, int32_t count, int64_t offset) {
  if (count < 0) {
    SetLastWinError(platform::kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return static_cast<int32_t>(platform::WinWriteFileAt(handle, buffer, static_cast<uint32_t>(count), offset));
}

bool OsTruncateFile(int32_t handle) { return platform::WinTruncateFile(handle); }
bool OsTruncateFileAt(int32_t handle, int64_t size) { return platform::WinTruncateFileAt(handle, size); }
bool OsFlushFile(int32_t handle) { return platform::WinFlushFile(handle); }

int64_t OsSeekFile(int32_t handle, int32_t origin, int64_t offset) {
  return platform::WinSeekFile(handle, origin, offset);
}

int64_t OsGetFileSize(int32_t handle) { return platform::WinGetFileSize(handle); }
const void* OsMapFileForRead(int32_t handle, int64_t length) {
  return platform::WinMapFileForRead(handle, length);
}
bool OsUnmapFile(const void* address, int64_t length) { return platform::WinUnmapFile(address, length); }

bool OsLockFile(int32_t handle, uint64_t offset, uint64_t length) {
  return platform::WinLockFile(handle, offset, length);
}

bool OsUnlockFile(int32_t handle, uint64_t offset, uint64_t length) {
  return platform::WinUnlockFile(handle, offset, length);
}

// Copies the ranges into the platform's own type in the caller's order, so that one call passes
// them all.
size_t OsUnlockFileRanges(int32_t handle, const std::vector<TOsLockRange>& ranges) {
  std::vector<platform::WinLockRange> list;
  list.reserve(ranges.size());
  for (const TOsLockRange& r : ranges) list.push_back({r.Offset, r.Length});
  return platform::WinUnlockFileRanges(handle, list);
}

// Returns 1 for read-only, 0 for writable, and -1 with the last error set when the name cannot be
// examined. Any one of the tests is enough for 1. Unlike StatRegular, this accepts directories.
int32_t OsIsFileReadOnly(const std::string& name) {
  std::string path = platform::Cp1252ToUtf8(name);
  struct stat st {};
  if (name.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) {
    SetLastWinError(platform::kErrorFileNotFound, ENOENT);
    return -1;
  }
  // No write bit counts even for a user whom the system would let write
  // (the superuser), as the read-only attribute does.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
  // AT_EACCESS tests the effective user, the one that opening a file is checked against; the
  // default would test the real user.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return 1;
  struct statvfs fs {};
  // A failing statvfs is no error here: the file then counts as writable.
  if (::statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return 1;
  return 0;
}

// Gives -1 both for a missing file and for a time the DOS layout cannot hold; only the first sets
// the last error. OsFileExists therefore does not build on this result.
int32_t OsFileAge(const std::string& name) {
  struct stat st {};
  if (!StatRegular(name, st)) return -1;
  return ToDosDateTime(st.st_mtim.tv_sec);
}

bool OsFileExists(const std::string& name) {
  // Existence alone: a file whose time the DOS layout cannot hold still exists.
  struct stat st {};
  return StatRegular(name, st);
}

// Splits the mask at its last delimiter, filters the folder's entries by the rest, then sorts.
// "db\*.dat" splits into the folder text "db\" and the pattern "*.dat"; wildcards in the folder
// part are not expanded. The list is cleared before the mask is read, so the mask must not be an
// element of it.
void OsListFiles(std::vector<std::string>& list, const std::string& mask, bool withExtensions) {
  list.clear();
  // Both "/" and "\\" end the folder part, as everywhere paths are read.
  const size_t slash = mask.find_last_of("/\\");
  std::string folder = ".";
  // The delimiter stays in the folder part, so "/x*" searches the root and not an empty path. A
  // mask without a delimiter keeps "." and searches the current directory.
  if (slash != std::string::npos) NormalizePathDelimiters(mask.substr(0, slash + 1), folder);
  const std::string pattern = slash == std::string::npos ? mask : mask.substr(slash + 1);
  std::string dirPath = platform::Cp1252ToUtf8(folder);
  // opendir opens close-on-exec, as every descriptor here is, in fewer
  // system calls than open and fdopendir.
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) {
    SetLastWinErrorFromErrno(errno);
    return;
  }
  // The descriptor belongs to dir and ends with closedir; it must not be closed on its own.
  const int dfd = ::dirfd(dir);
  std::vector<std::string> found;
  std::string engineName;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;  // hidden (and the "." and ".." entries)
    // The type in the entry saves a stat for most files. Only links and entries whose file system
    // reports no type are looked up; flag 0 follows a link, so a link to a regular file is listed
    // and a dangling one is not.
    if (e->d_type != DT_REG) {
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    }
    if (!platform::Utf8ToCp1252(e->d_name, engineName)) continue;  // not an engine name
    // File style without an escape, ignoring case: "*.DAT" finds "a.dat", but "*.*" needs a dot
    // and skips a name without one.
    if (!MatchWildcard(engineName, pattern, false, {}, false)) continue;
    if (withExtensions) {
      found.push_back(engineName);
    } else {
      std::string bare;
      RemoveFileExt(engineName, {}, bare);
      // Names that become equal once shortened stay as separate entries.
      found.push_back(bare);
    }
  }
  ::closedir(dir);
  // The directory's own order differs between file systems: sort ignoring
  // case, bytes breaking ties, so every process sees one order.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    int c = CompareTextIgnoreCase(a, b);
    return c != 0 ? c < 0 : a < b;
  });
  list = std::move(found);
  // Clears an older error, so the caller can tell a folder without matches from one that could not
  // be opened; both give an empty list.
  SetLastWinError(platform::kErrorSuccess);
}

uint32_t OsGetProcessId() { return static_cast<uint32_t>(::getpid()); }
namespace {
// 0 means not asked yet; no Linux thread has that id. Each thread has its own copy, so no lock is
// needed.
thread_local uint32_t knownThreadId = 0;
void ForgetThreadId() { knownThreadId = 0; }
}  // namespace

// Asked for each temporary table's name: a thread keeps its id, so it is
// asked of the system once; a forked child's one thread (the forking one,
// under a new id) forgets what it knew.
uint32_t OsGetThreadId() {
  if (knownThreadId == 0) {
    // The static's initializer runs once per process, even when threads race. It comes before the
    // id is stored, so a fork never finds a cached id that no handler clears.
    static const int registered = ::pthread_atfork(nullptr, nullptr, ForgetThreadId);
    (void)registered;
    knownThreadId = static_cast<uint32_t>(::gettid());
  }
  return knownThreadId;
}

uint32_t OsGetTickCount() { return platform::GetTickCount(); }
uint32_t OsTicksElapsed(uint32_t startTick, uint32_t endTick) { return platform::TicksSince(startTick, endTick); }

double OsGetUtcNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  // Drops the part below a millisecond: 123456789 ns counts as 123 ms. This is the wall clock,
  // which can be set back; use the tick functions to measure elapsed time.
  int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return platform::UnixMillisecondsToDateTime(ms);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from what it has. On false, errno still holds the cause, which OsNewGuidString reads, and the
// buffer may be partly filled.
bool OsRandomBytes(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t r = ::getrandom(bytes + got, size - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

// Returns a random GUID in braces with upper-case hex digits, or an empty string with the last
// error set when no random bytes can be had.
std::string OsNewGuidString() {
  unsigned char b[16];
  if (!OsRandomBytes(b, sizeof b)) {
    SetLastWinErrorFromErrno(errno);
    return std::string();
  }
  // Fixes six of the 128 bits and leaves 122 random. 0xA7 in byte 6 becomes 0x47, so the third
  // group starts with 4; 0xFF in byte 8 becomes 0xBF, so the fourth starts with 8, 9, A or B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10xx
  // 32 digits, 4 hyphens and 2 braces make 38 characters; the 39th byte is the terminator.
  char out[39];
  std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 38);
}

std::string OsGetComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // gethostname need not terminate a name it cuts short; the zeroed last byte, kept out of its
  // reach, does.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  std::string name = SystemToEngine(buf);
  // Cutting after the conversion makes the 15 count engine characters, so a UTF-8 sequence that
  // was converted is not split.
  if (name.size() > 15) name.resize(15);
  return name;
}

std::string OsGetTempPath() {
  std::string path;
  const char* env = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. The result ends in a slash, so a file name can be appended
  // directly; whether the folder exists is not checked.
  if (env && *env) {
    path = SystemToEngine(env);
  } else {
    path = "/tmp";
  }
  if (path.back() != '/') path += '/';
  return path;
}

std::string OsGetCurrentDir() {
  std::vector<char> buf(PATH_MAX);
  // A path longer than the buffer fails like any other error: an empty string with the last error
  // set. No slash is added at the end, unlike in OsGetTempPath.
  if (!::getcwd(buf.data(), buf.size())) {
    SetLastWinErrorFromErrno(errno);
    return std::string();
  }
  return SystemToEngine(buf.data());
}

uint32_t OsGetLastError() { return platform::GetLastWinError(); }

// Call this before another OS call replaces the last error; to translate later, keep
// OsGetLastError's value and pass it to the overload.
uint16_t OsErrorToEngineError() { return OsErrorToEngineError(platform::GetLastWinError()); }

// Several system errors share one engine code: a sharing violation and an existing file both give
// OSTRAK_OSEACCES, so a caller that must tell them apart needs the system code. Success is not a
// case of its own and gives OSTRAK_OSUNKNOWN, so call this only after a failure.
uint16_t OsErrorToEngineError(uint32_t osError) {
  switch (osError) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound: return OSTRAK_OSENOENT;
    case platform::kErrorTooManyOpenFiles: return OSTRAK_OSEMFILE;
    case platform::kErrorAccessDenied:
    case platform::kErrorSharingViolation:
    case platform::kErrorNetworkAccessDenied:
    case platform::kErrorAlreadyExists: return OSTRAK_OSEACCES;
    case platform::kErrorInvalidHandle: return OSTRAK_OSEBADF;
    case platform::kErrorNotEnoughMemory:
    case platform::kErrorOutOfMemory: return OSTRAK_OSENOMEM;
    case platform::kErrorInvalidDrive: return OSTRAK_OSENODEV;
    case platform::kErrorNotSameDevice: return OSTRAK_OSENOTSAM;
    default: return OSTRAK_OSUNKNOWN;
  }
}

std::string OsErrorMessage(uint32_t code) {
  for (const auto& e : kErrorTexts)
    if (e.code == code) return e.text;
  // The 14 characters of text, at most 10 digits and the terminator take 25 bytes, so no code is
  // cut short.
  char buf[40];
  std::snprintf(buf, sizeof buf, "Unknown error %u", code);
  return buf;
}

}  // namespace ostrak
