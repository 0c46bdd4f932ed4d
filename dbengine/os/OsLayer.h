// The engine's operating-system layer: files, process, time and identity, and
// errors. Every routine wraps one facility, never raises, and reports failure
// by its result (false, -1); the thread's last error then tells why
// (`OsGetLastError`, `OsErrorToEngineError`, `OsErrorMessage`).
//
// Rules kept here:
// - Names are engine text (Windows-1252); they become UTF-8 only on their way
//   to the system. Directory listings skip names Windows-1252 cannot hold.
// - Files follow the sharing, locking, delete and rename rules of
//   platform/WinFile.h; handles are small integers, -1 is failure.
// - A temporary create never follows a link nor reuses a name (error 183).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ostrak {

// Files.
int32_t OsOpenFile(const std::string& name, bool readOnly, bool exclusive, bool temporary, bool hidden);
int32_t OsCreateFile(const std::string& name, bool temporary, bool hidden);
bool OsCloseFile(int32_t handle);
bool OsDeleteFile(const std::string& name);
// Deletes `name` through its open exclusive `handle`, which stays open.
// `checkName` off: the file lies in a folder only this process writes, so the
// name still names it without looking.
bool OsDeleteOpenFile(int32_t handle, const std::string& name, bool checkName = true);
// A shared handle's share lock given up while its opener keeps it idle, and
// taken again with the check that `name` still names its file.
bool OsSuspendShare(int32_t handle);
bool OsResumeShare(int32_t handle, const std::string& name);
bool OsRenameFile(const std::string& oldName, const std::string& newName);
// Names a closed private file, never replacing one; no share check (see
// platform::WinPublishFile).
bool OsPublishFile(const std::string& privateName, const std::string& newName);
// Bytes read or written, -1 on failure.
int32_t OsReadFile(int32_t handle, void* buffer, int32_t count);
int32_t OsWriteFile(int32_t handle, const void* buffer, int32_t count);
// The same at `offset` in one system call, the position left as it is.
int32_t OsReadFileAt(int32_t handle, void* buffer, int32_t count, int64_t offset);
int32_t OsWriteFileAt(int32_t handle, const void* buffer, int32_t count, int64_t offset);
bool OsTruncateFile(int32_t handle);
// Cuts the file at `size` in one system call, the position left as it is.
bool OsTruncateFileAt(int32_t handle, int64_t size);
bool OsFlushFile(int32_t handle);
// Origin 0 begin, 1 current, 2 end; the new position, -1 on failure.
int64_t OsSeekFile(int32_t handle, int32_t origin, int64_t offset);
// The size of an open file without moving its position; -1 on failure.
int64_t OsGetFileSize(int32_t handle);
// A read-only mapping of the file's first `length` bytes, null on failure;
// a byte past the file's end faults (see platform::WinMapFileForRead).
const void* OsMapFileForRead(int32_t handle, int64_t length);
bool OsUnmapFile(const void* address, int64_t length);
// Never waits; refused (33) when any byte is locked through another handle or
// already through this one.
bool OsLockFile(int32_t handle, uint64_t offset, uint64_t length);
// Only an exactly held range (else 158).
bool OsUnlockFile(int32_t handle, uint64_t offset, uint64_t length);
struct TOsLockRange {
  uint64_t Offset = 0;
  uint64_t Length = 0;
};
// Each range as OsUnlockFile, in order, with one system call per run of
// ranges that adjoin in the file; the number released from the front (fewer
// than all: the last error tells why the next one was not).
size_t OsUnlockFileRanges(int32_t handle, const std::vector<TOsLockRange>& ranges);
// 1 read-only, 0 writable, -1 missing (last error 2).
int32_t OsIsFileReadOnly(const std::string& name);
// Last write of a regular file as a local DOS date-time, -1 when missing, not
// a regular file, or outside 1980..2107.
int32_t OsFileAge(const std::string& name);
// A regular file of that name exists (a folder does not count).
bool OsFileExists(const std::string& name);
// Clears `list`, then adds the regular, not hidden files of the mask's folder
// whose names match the mask's last part (only "*" is a wildcard; case is
// ignored), sorted ignoring case; without `withExtensions` each name loses
// its extension.
void OsListFiles(std::vector<std::string>& list, const std::string& mask, bool withExtensions);

// Process, time and identity.
uint32_t OsGetProcessId();
uint32_t OsGetThreadId();
// Milliseconds from the process's tick source, wrapping at 2^32.
uint32_t OsGetTickCount();
// `endTick` - `startTick`, right across one wrap.
uint32_t OsTicksElapsed(uint32_t startTick, uint32_t endTick);
// Now, in UTC, as a day-fraction date-time.
double OsGetUtcNow();
// Fills `buffer` from the kernel's random source; false (errno kept) when
// that source fails.
bool OsRandomBytes(void* buffer, size_t size);
// {XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX} from the kernel's random source;
// empty when that source fails (there is no weaker fallback).
std::string OsNewGuidString();
// The host name, at most 15 characters.
std::string OsGetComputerName();
// $TMPDIR or the system's temporary folder, with a trailing "/".
std::string OsGetTempPath();
std::string OsGetCurrentDir();

inline constexpr char OsPathDelimiterChar = '/';
inline const char* OsPathDelimiter() { return "/"; }
inline const char* OsAltPathDelimiter() { return "\\"; }
inline const char* OsDriveDelimiter() { return ":"; }
inline const char* OsExtDelimiter() { return "."; }

// Errors.
uint32_t OsGetLastError();
// The engine code for the thread's last error, or for `osError`.
uint16_t OsErrorToEngineError();
uint16_t OsErrorToEngineError(uint32_t osError);
// A fixed English text for the numbers this layer produces, else
// "Unknown error <n>".
std::string OsErrorMessage(uint32_t code);

}  // namespace ostrak
