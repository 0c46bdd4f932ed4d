// Files with the sharing, locking, delete and rename behaviour of the desktop
// platform the engine was written for, and its per-thread error numbers.
//
// What this unit keeps and which rules hold:
// - A handle is the descriptor number of an open file plus a record in the
//   process's handle table: access, share mode, the byte ranges locked through
//   the handle (with their mutex), and an optional companion read/write
//   descriptor used for locks taken through a read-only handle. -1 is failure.
// - Share modes: every open takes a non-blocking `flock` (shared, or exclusive
//   for an exclusive open) right after `open`; a refusal is error 32. On
//   network file systems, where `flock` becomes a whole-file byte lock, the
//   share lock is an open-file-description lock on byte 2^63-1 instead, held
//   through a descriptor of its own (no engine lock uses that byte).
// - Byte-range locks are `F_OFD_SETLK` write locks that never wait. A range
//   that overlaps one the same handle holds is refused before the kernel is
//   asked (the kernel would merge it); an unlock must name a held range exactly
//   (else error 158), also in a list unlocked at once, where one system call
//   frees each run of adjoining held ranges. Ranges end at 2^63-1 at most
//   (beyond: error 87).
// - Delete and rename hold an exclusive share lock on the file while they act,
//   so a file open anywhere is refused; a rename never replaces a file (183);
//   across file systems a rename copies, syncs and deletes the source, and
//   leaves no partial target behind when it fails.
// - Every descriptor is close-on-exec. Reads and writes retry EINTR.
// - The last error is a thread_local Windows error number with the errno it
//   came from kept beside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Windows error numbers this layer produces.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorOutOfMemory = 14;
inline constexpr uint32_t kErrorInvalidDrive = 15;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorNetworkAccessDenied = 65;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorNotLocked = 158;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameTooLong = 206;
inline constexpr uint32_t kErrorIoDevice = 1117;

// The calling thread's last error.
uint32_t GetLastWinError();
// The errno the last error came from (0 when it was set directly).
int GetLastWinErrno();
void SetLastWinError(uint32_t code, int errnoValue = 0);
// The one errno -> Windows number table of the layer.
uint32_t WinErrorFromErrno(int errnoValue);
// Sets the last error from `errnoValue` through that table.
void SetLastWinErrorFromErrno(int errnoValue);

using WinHandle = int32_t;
inline constexpr WinHandle kInvalidWinHandle = -1;

// Opens an existing file (names are UTF-8). Read-only opens ask for read
// access only; an exclusive open fails while the file is open anywhere else,
// a shared one while someone holds it exclusively (both: error 32).
WinHandle WinOpenFile(const std::string& path, bool readOnly, bool exclusive);
// Creates or empties a file for read/write with exclusive sharing. A file that
// is open elsewhere is refused with 32 and keeps its bytes. A temporary create
// makes a new file only (O_EXCL, no symbolic link followed, mode 0600): an
// existing name fails with 183.
WinHandle WinCreateFile(const std::string& path, bool temporary);
bool WinCloseFile(WinHandle handle);
bool WinDeleteFile(const std::string& path);
// Deletes the file `path` names through `handle`, an exclusive handle of that
// very file that stays open: its share lock is the check WinDeleteFile makes.
// Fails with 5 (nothing deleted) when the handle is not exclusive, and with 2
// when the name no longer names the handle's file. `checkName` off skips that
// last check, for a file in a folder only this process writes (it made the
// folder itself, mode 0700): nobody can have renamed or replaced the file.
bool WinDeleteOpenFile(WinHandle handle, const std::string& path, bool checkName = true);
// A shared (not exclusive) handle that its opener keeps without using it
// gives up its share lock, so that other processes may open the file
// exclusively, delete or rename it meanwhile; fails with 5 for an exclusive
// handle. WinResumeShare takes the lock again and checks that `path` still
// names the handle's file: 32 when someone holds it exclusively, 2 when the
// name is gone or names another file (the lock stays given up then).
bool WinSuspendShare(WinHandle handle);
bool WinResumeShare(WinHandle handle, const std::string& path);
bool WinRenameFile(const std::string& oldPath, const std::string& newPath);
// Gives a file that only its maker knows (a private temporary, closed) its
// name in the same folder, never replacing a file of that name (error 183).
// Unlike a rename it takes no share lock: one would still hold the file under
// its new name for a moment and refuse the first processes opening it there.
bool WinPublishFile(const std::string& privatePath, const std::string& newPath);

// Bytes read (0 at the end of the file) or -1.
int64_t WinReadFile(WinHandle handle, void* buffer, uint32_t count);
// Bytes written (all of them) or -1.
int64_t WinWriteFile(WinHandle handle, const void* buffer, uint32_t count);
// The same at `offset`, one system call each, leaving the position as it is.
int64_t WinReadFileAt(WinHandle handle, void* buffer, uint32_t count, int64_t offset);
int64_t WinWriteFileAt(WinHandle handle, const void* buffer, uint32_t count, int64_t offset);
// Cuts the file at the current position.
bool WinTruncateFile(WinHandle handle);
// Cuts the file at `size`; the position stays.
bool WinTruncateFileAt(WinHandle handle, int64_t size);
bool WinFlushFile(WinHandle handle);
// Origin 0 begin, 1 current, 2 end. New position or -1.
int64_t WinSeekFile(WinHandle handle, int origin, int64_t offset);
// The file's size (one system call, the position stays) or -1.
int64_t WinGetFileSize(WinHandle handle);
// A read-only shared mapping of the file's first `length` bytes (null on
// failure): it shows what a read at the same offset would. A byte past the
// file's end faults, so a caller touches only bytes it knows the file holds.
const void* WinMapFileForRead(WinHandle handle, int64_t length);
bool WinUnmapFile(const void* address, int64_t length);

bool WinLockFile(WinHandle handle, uint64_t offset, uint64_t length);
bool WinUnlockFile(WinHandle handle, uint64_t offset, uint64_t length);

struct WinLockRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// Unlocks `ranges` in their order, each as WinUnlockFile would, with one
// system call per run of consecutive ranges that adjoin in the file (either
// way): the kernel keeps a description's locks as byte sets, so unlocking a
// run that only held ranges cover frees exactly those bytes. Returns how many
// ranges were released from the front; fewer than all leaves the last error
// of the first one that was not (the rest stay locked).
size_t WinUnlockFileRanges(WinHandle handle, const std::vector<WinLockRange>& ranges);

// The byte that carries share locks on network file systems.
inline constexpr uint64_t kNetworkShareLockByte = 0x7FFFFFFFFFFFFFFFull;

// Switches for the tests of paths that a local disk never takes. They apply
// to the whole process; production code never sets them.
namespace winfile_testing {
// Every open takes its share lock the network way (a byte lock, not flock).
void ForceNetworkShare(bool on);
// Every rename takes the cross-device path (copy, sync, delete).
void ForceCrossDevice(bool on);
// The cross-device copy fails with a full disk once it has written `bytes`
// bytes; a negative value turns the failure off.
void FailCrossDeviceCopyAfter(int64_t bytes);
// Calls `hook` after every rename or publish that gave a file its new name
// (null: none), so that a test can stop a process between two renames.
void AfterEveryRename(void (*hook)());
}  // namespace winfile_testing

}  // namespace platform
