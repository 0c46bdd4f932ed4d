// Windows-semantics files over POSIX descriptors. See WinFile.h for the rules;
// this file adds the handle table (descriptor number -> record), which is the
// layer's only process-wide state, and the test switches.
#include "platform/WinFile.h"

#include "platform/FileEvents.h"
#include "platform/LockRangeSet.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace platform {

namespace {

struct LastError {
  uint32_t code = 0;
  int errnoValue = 0;
};
thread_local LastError t_lastError;

std::atomic<bool> g_forceNetworkShare{false};
std::atomic<bool> g_forceCrossDevice{false};
std::atomic<int64_t> g_failCopyAfter{-1};
std::atomic<void (*)()> g_afterRename{nullptr};

constexpr uint64_t kMaxOffset = 0x7FFFFFFFFFFFFFFFull;

// Owns one descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the result (errno set on failure).
  bool Close() {
    if (fd_ < 0) return true;
    int rc = ::close(Release());
    return rc == 0 || errno == EINTR;  // after EINTR the descriptor is gone on Linux
  }

 private:
  int fd_ = -1;
};

// The file a descriptor was opened on, when the open saw it: an open
// descriptor's file never changes, so a later name check needs no fstat.
struct FileIdentity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct FileRecord {
  UniqueFd fd;
  bool readOnly = false;
  bool exclusive = false;  // the share lock keeps every other opener out
  UniqueFd shareHolder;  // network shares: the description holding the share byte lock
  bool suspendedNetwork = false;  // a suspended share lock was a network one
  std::mutex mu;         // guards everything below
  bool closed = false;
  LockRangeSet ranges;                  // first byte -> last byte, never overlapping
  UniqueFd companion;                   // read/write reopen for locks through a read-only handle
  FileIdentity identity;
};

class HandleTable {
 public:
  void Add(std::shared_ptr<FileRecord> rec) {
    std::lock_guard<std::mutex> g(mu_);
    int fd = rec->fd.Get();
    auto& slot = records_[fd];
    if (slot) {
      // A stale entry: its descriptor was closed behind the table's back
      // (a forked child closing what it inherited). Its numbers may be in
      // use again, so forget them instead of closing them.
      slot->fd.Release();
      slot->companion.Release();
      slot->shareHolder.Release();
    }
    slot = std::move(rec);
  }
  std::shared_ptr<FileRecord> Find(WinHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(h);
    return it == records_.end() ? nullptr : it->second;
  }
  // Removed before its descriptor closes, so the number cannot be handed out
  // to another open while it is still listed.
  std::shared_ptr<FileRecord> Take(WinHandle h) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = records_.find(h);
    if (it == records_.end()) return nullptr;
    auto rec = std::move(it->second);
    records_.erase(it);
    return rec;
  }

 private:
  std::mutex mu_;
  std::unordered_map<int, std::shared_ptr<FileRecord>> records_;
};

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

bool SetErrno(int e) {
  SetLastWinErrorFromErrno(e);
  return false;
}

bool SetWin(uint32_t code, int e = 0) {
  SetLastWinError(code, e);
  return false;
}

// Rejects names the system cannot take; sets the error.
bool CheckName(const std::string& path) {
  if (path.find('\0') != std::string::npos) return SetWin(kErrorInvalidName, EINVAL);
  if (path.empty()) return SetWin(kErrorPathNotFound, ENOENT);
  if (path.size() >= PATH_MAX) return SetWin(kErrorFilenameTooLong, ENAMETOOLONG);
  return true;
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A second, independent description of the file behind `fd`.
UniqueFd Reopen(int fd, int flags) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  return UniqueFd(OpenRetry(name, flags | O_NOCTTY));
}

bool IsNetworkFileSystem(int fd) {
  if (g_forceNetworkShare.load()) return true;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42ul:  // CIFS
    case 0xFE534D42ul:  // SMB2
      return true;
    default:
      return false;
  }
}

bool OfdLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  fl.l_pid = 0;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// True when no other description holds a lock that a write lock on the byte
// would meet.
bool OfdByteFree(int fd, uint64_t offset) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type == F_UNLCK;
}

bool IsLockConflict(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EACCES; }

// The share lock of an open. Local: flock on the handle's own description.
// Network: a byte lock through a description of its own, so that the handle's
// byte-range locks can never merge with it. Refusal: error 32.
bool TakeShareLock(int fd, bool exclusive, bool network, UniqueFd& holder) {
  if (!network) {
    int rc;
    do {
      rc = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return SetWin(kErrorSharingViolation, errno);
    return SetErrno(errno);
  }
  if (exclusive) {
    UniqueFd rw = Reopen(fd, O_RDWR);
    if (rw.Valid()) {
      if (OfdLock(rw.Get(), F_WRLCK, kNetworkShareLockByte, 1)) {
        holder = std::move(rw);
        return true;
      }
      return IsLockConflict(errno) ? SetWin(kErrorSharingViolation, errno) : SetErrno(errno);
    }
    if (errno != EACCES && errno != EPERM && errno != EROFS) return SetErrno(errno);
    // Without write access a write lock cannot be held: check that nobody has
    // the file open, then hold a read lock, which keeps every exclusive opener
    // out (two such exclusive readers may meet; nothing else can).
  }
  UniqueFd ro = Reopen(fd, O_RDONLY);
  if (!ro.Valid()) return SetErrno(errno);
  if (exclusive && !OfdByteFree(ro.Get(), kNetworkShareLockByte)) return SetWin(kErrorSharingViolation, EAGAIN);
  if (!OfdLock(ro.Get(), F_RDLCK, kNetworkShareLockByte, 1))
    return IsLockConflict(errno) ? SetWin(kErrorSharingViolation, errno) : SetErrno(errno);
  holder = std::move(ro);
  return true;
}

bool TakeShareLock(int fd, bool exclusive, UniqueFd& holder) {
  return TakeShareLock(fd, exclusive, IsNetworkFileSystem(fd), holder);
}

// The name still names the file `st` describes (not deleted or replaced).
bool NameStillNames(const struct stat& st, const std::string& path) {
  struct stat b {};
  if (::stat(path.c_str(), &b) != 0) return false;
  return st.st_dev == b.st_dev && st.st_ino == b.st_ino;
}

// The same for the file behind `fd`.
bool NameStillNames(int fd, const std::string& path) {
  struct stat a {};
  return ::fstat(fd, &a) == 0 && NameStillNames(a, path);
}

// The same for the file behind `fd` whose identity may be known.
bool NameStillNames(const FileIdentity& id, int fd, const std::string& path) {
  if (!id.known) return NameStillNames(fd, path);
  struct stat own {};
  own.st_dev = id.dev;
  own.st_ino = id.ino;
  return NameStillNames(own, path);
}

// A descriptor of `path` holding its share lock, checked to still be the
// file the name names. Used by opens, creates, deletes and renames.
struct SharedOpen {
  UniqueFd fd;
  UniqueFd holder;
  FileIdentity identity;
};

bool OpenWithShare(const std::string& path, int flags, mode_t mode, bool exclusive, bool allowDirectory,
                   SharedOpen& out) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Non-blocking only so that a FIFO planted under the name cannot stall
    // the open; such names are refused below.
    UniqueFd fd(OpenRetry(path.c_str(), flags | O_NOCTTY | O_NONBLOCK, mode));
    if (!fd.Valid()) return SetErrno(errno == EISDIR ? EACCES : errno);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return SetErrno(errno);
    const bool isDir = S_ISDIR(st.st_mode);
    if (isDir ? !allowDirectory : !S_ISREG(st.st_mode)) return SetWin(kErrorAccessDenied, isDir ? EISDIR : EINVAL);
    // The status flags F_SETFL changes are none of `flags`: setting `flags`
    // clears O_NONBLOCK alone.
    if (::fcntl(fd.Get(), F_SETFL, flags) != 0) return SetErrno(errno);
    UniqueFd holder;
    // Folders (renamed, never opened as files here) have no sharing.
    if (!isDir && !TakeShareLock(fd.Get(), exclusive, holder)) return false;
    // The descriptor's file is the one fstat saw: only the name is looked up again.
    if (!NameStillNames(st, path)) continue;  // deleted or replaced meanwhile: once more
    out.fd = std::move(fd);
    out.holder = std::move(holder);
    out.identity = {true, st.st_dev, st.st_ino};
    return true;
  }
  return SetWin(kErrorFileNotFound, ENOENT);
}

WinHandle Register(SharedOpen&& open, bool readOnly, bool exclusive) {
  auto rec = std::make_shared<FileRecord>();
  rec->fd = std::move(open.fd);
  rec->shareHolder = std::move(open.holder);
  rec->readOnly = readOnly;
  rec->exclusive = exclusive;
  rec->identity = open.identity;
  WinHandle h = rec->fd.Get();
  Handles().Add(std::move(rec));
  SetLastWinError(kErrorSuccess);
  return h;
}

std::shared_ptr<FileRecord> FindOrFail(WinHandle h) {
  auto rec = h >= 0 ? Handles().Find(h) : nullptr;
  if (!rec) SetLastWinError(kErrorInvalidHandle, EBADF);
  return rec;
}

bool ValidRange(uint64_t offset, uint64_t length) {
  return length >= 1 && offset <= kMaxOffset && length - 1 <= kMaxOffset - offset;
}

// At `at` when 0 or more (the position stays), else at the position.
bool WriteAll(int fd, const char* p, size_t n, int64_t at = -1) {
  while (n > 0) {
    ssize_t w = at < 0 ? ::write(fd, p, n) : ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (at >= 0) at += w;
  }
  return true;
}

// Reads until `count` bytes or the end; at `at` as WriteAll.
int64_t ReadAll(WinHandle handle, void* buffer, uint32_t count, int64_t at) {
  auto rec = FindOrFail(handle);
  if (!rec) return -1;
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const size_t n = count - done;
    ssize_t r = at < 0 ? ::read(rec->fd.Get(), p + done, n)
                       : ::pread(rec->fd.Get(), p + done, n, static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (r < 0) {
      if (errno == EINTR) continue;
      SetLastWinErrorFromErrno(errno);
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  SetLastWinError(kErrorSuccess);
  return static_cast<int64_t>(done);
}

// Writes all `count` bytes and records them; at `at` as WriteAll.
int64_t WriteAllAt(WinHandle handle, const void* buffer, uint32_t count, int64_t at) {
  auto rec = FindOrFail(handle);
  if (!rec) return -1;
  if (rec->readOnly) {
    SetLastWinError(kErrorAccessDenied, EBADF);
    return -1;
  }
  const int64_t where = at >= 0 ? at : file_events::Recording() ? ::lseek(rec->fd.Get(), 0, SEEK_CUR) : 0;
  if (!WriteAll(rec->fd.Get(), static_cast<const char*>(buffer), count, at)) {
    SetLastWinErrorFromErrno(errno);
    return -1;
  }
  file_events::Wrote(rec->fd.Get(), where, buffer, count);
  SetLastWinError(kErrorSuccess);
  return count;
}

// Copies the open source to a new file `to`, syncs it, and unlinks `from`
// while the caller still holds the source's lock. On failure the partial
// target is removed and the source stays.
bool MoveAcrossDevices(int srcFd, const std::string& from, const std::string& to) {
  struct stat st {};
  if (::fstat(srcFd, &st) != 0) return SetErrno(errno);
  if (!S_ISREG(st.st_mode)) return SetWin(kErrorNotSameDevice, EXDEV);
  UniqueFd dst(OpenRetry(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, st.st_mode & 07777));
  if (!dst.Valid()) return SetErrno(errno);
  // Keep others out of the partial copy.
  (void)::flock(dst.Get(), LOCK_EX | LOCK_NB);
  auto fail = [&](int e) {
    dst.Reset();
    ::unlink(to.c_str());
    return SetErrno(e);
  };
  const int64_t failAfter = g_failCopyAfter.load();
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    ssize_t r = ::pread(srcFd, buf, sizeof buf, pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (r == 0) break;
    if (failAfter >= 0 && pos + r > failAfter) {
      (void)WriteAll(dst.Get(), buf, static_cast<size_t>(failAfter - pos > 0 ? failAfter - pos : 0));
      return fail(ENOSPC);
    }
    if (!WriteAll(dst.Get(), buf, static_cast<size_t>(r))) return fail(errno);
    pos += r;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(dst.Get(), times);
  if (::fsync(dst.Get()) != 0) return fail(errno);
  if (::close(dst.Release()) != 0 && errno != EINTR) {
    int e = errno;
    ::unlink(to.c_str());
    return SetErrno(e);
  }
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return SetErrno(e);
  }
  return true;
}

}  // namespace

uint32_t GetLastWinError() { return t_lastError.code; }
int GetLastWinErrno() { return t_lastError.errnoValue; }

void SetLastWinError(uint32_t code, int errnoValue) {
  t_lastError.code = code;
  t_lastError.errnoValue = errnoValue;
}

uint32_t WinErrorFromErrno(int e) {
  switch (e) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENODEV:
    case ENXIO: return kErrorInvalidDrive;
    case EXDEV: return kErrorNotSameDevice;
    case EEXIST: return kErrorAlreadyExists;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    case EINVAL:
    case EFBIG:
    case EOVERFLOW: return kErrorInvalidParameter;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case ELOOP: return kErrorInvalidName;
    case EIO: return kErrorIoDevice;
    default: return kErrorGenFailure;
  }
}

void SetLastWinErrorFromErrno(int e) { SetLastWinError(WinErrorFromErrno(e), e); }

WinHandle WinOpenFile(const std::string& path, bool readOnly, bool exclusive) {
  if (!CheckName(path)) return kInvalidWinHandle;
  SharedOpen open;
  if (!OpenWithShare(path, readOnly ? O_RDONLY : O_RDWR, 0, exclusive, false, open)) return kInvalidWinHandle;
  return Register(std::move(open), readOnly, exclusive);
}

WinHandle WinCreateFile(const std::string& path, bool temporary) {
  if (!CheckName(path)) return kInvalidWinHandle;
  SharedOpen open;
  if (temporary) {
    // A predictable name in a shared folder: never follow a planted link and
    // never reuse an existing file.
    UniqueFd fd(OpenRetry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!fd.Valid()) {
      SetLastWinErrorFromErrno(errno);
      return kInvalidWinHandle;
    }
    if (!TakeShareLock(fd.Get(), true, open.holder)) return kInvalidWinHandle;
    open.fd = std::move(fd);
    file_events::Created(open.fd.Get(), path);
  } else {
    // No O_TRUNC: a file open elsewhere must keep its bytes, so cut only
    // after the exclusive share lock is ours.
    if (!OpenWithShare(path, O_RDWR | O_CREAT, 0666, true, false, open)) return kInvalidWinHandle;
    if (::ftruncate(open.fd.Get(), 0) != 0) {
      SetLastWinErrorFromErrno(errno);
      return kInvalidWinHandle;
    }
    file_events::Created(open.fd.Get(), path);
  }
  return Register(std::move(open), false, true);
}

bool WinCloseFile(WinHandle handle) {
  auto rec = handle >= 0 ? Handles().Take(handle) : nullptr;
  if (!rec) return SetWin(kErrorInvalidHandle, EBADF);
  std::lock_guard<std::mutex> g(rec->mu);
  rec->closed = true;
  rec->ranges.Clear();
  rec->companion.Reset();
  rec->shareHolder.Reset();
  if (!rec->fd.Close()) return SetErrno(errno);
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinDeleteFile(const std::string& path) {
  if (!CheckName(path)) return false;
  SharedOpen open;
  if (!OpenWithShare(path, O_RDONLY, 0, true, true, open)) return false;
  if (::unlink(path.c_str()) != 0) return SetErrno(errno);
  file_events::Unlinked(path);
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinDeleteOpenFile(WinHandle handle, const std::string& path, bool checkName) {
  if (!CheckName(path)) return false;
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  if (!rec->exclusive) return SetWin(kErrorAccessDenied, EACCES);
  if (checkName && !NameStillNames(rec->fd.Get(), path)) return SetWin(kErrorFileNotFound, ENOENT);
  if (::unlink(path.c_str()) != 0) return SetErrno(errno);
  file_events::Unlinked(path);
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinSuspendShare(WinHandle handle) {
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->exclusive) return SetWin(kErrorAccessDenied, EACCES);
  rec->suspendedNetwork = rec->shareHolder.Valid();
  if (rec->shareHolder.Valid()) {
    rec->shareHolder.Reset();
  } else {
    int rc;
    do {
      rc = ::flock(rec->fd.Get(), LOCK_UN);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return SetErrno(errno);
  }
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinResumeShare(WinHandle handle, const std::string& path) {
  if (!CheckName(path)) return false;
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->exclusive) return SetWin(kErrorAccessDenied, EACCES);
  UniqueFd holder;
  // The descriptor's file system is the one the suspended lock was taken on.
  if (!TakeShareLock(rec->fd.Get(), false, rec->suspendedNetwork, holder)) return false;
  // Each resume of an idle table: the name is looked up again, the
  // descriptor's own file is known since the open.
  if (!NameStillNames(rec->identity, rec->fd.Get(), path)) {
    if (holder.Valid()) {
      holder.Reset();
    } else {
      ::flock(rec->fd.Get(), LOCK_UN);
    }
    return SetWin(kErrorFileNotFound, ENOENT);
  }
  rec->shareHolder = std::move(holder);
  SetLastWinError(kErrorSuccess);
  return true;
}

namespace {
// Renames without ever replacing a file under the new name; 0 or the errno.
int RenameNoReplace(const std::string& oldPath, const std::string& newPath) {
  if (::renameat2(AT_FDCWD, oldPath.c_str(), AT_FDCWD, newPath.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int e = errno;
  if (e != EINVAL && e != ENOSYS) return e;
  // A file system without no-replace renames: a hard link cannot replace either.
  if (::link(oldPath.c_str(), newPath.c_str()) != 0) return errno;
  if (::unlink(oldPath.c_str()) != 0) {
    e = errno;
    ::unlink(newPath.c_str());
    return e;
  }
  return 0;
}
}  // namespace

bool WinRenameFile(const std::string& oldPath, const std::string& newPath) {
  if (!CheckName(oldPath) || !CheckName(newPath)) return false;
  SharedOpen open;
  if (!OpenWithShare(oldPath, O_RDONLY, 0, true, true, open)) return false;
  int e = g_forceCrossDevice.load() ? EXDEV : RenameNoReplace(oldPath, newPath);
  if (e == EXDEV) {
    if (!MoveAcrossDevices(open.fd.Get(), oldPath, newPath)) return false;
    e = 0;
  }
  if (e != 0) return SetErrno(e);
  file_events::Renamed(oldPath, newPath);
  if (auto hook = g_afterRename.load()) hook();
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinPublishFile(const std::string& privatePath, const std::string& newPath) {
  if (!CheckName(privatePath) || !CheckName(newPath)) return false;
  int e = RenameNoReplace(privatePath, newPath);
  if (e != 0) return SetErrno(e);
  file_events::Renamed(privatePath, newPath);
  if (auto hook = g_afterRename.load()) hook();
  SetLastWinError(kErrorSuccess);
  return true;
}

int64_t WinReadFile(WinHandle handle, void* buffer, uint32_t count) {
  return ReadAll(handle, buffer, count, -1);
}

int64_t WinWriteFile(WinHandle handle, const void* buffer, uint32_t count) {
  return WriteAllAt(handle, buffer, count, -1);
}

int64_t WinReadFileAt(WinHandle handle, void* buffer, uint32_t count, int64_t offset) {
  if (offset < 0) {
    SetLastWinError(kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return ReadAll(handle, buffer, count, offset);
}

int64_t WinWriteFileAt(WinHandle handle, const void* buffer, uint32_t count, int64_t offset) {
  if (offset < 0) {
    SetLastWinError(kErrorInvalidParameter, EINVAL);
    return -1;
  }
  return WriteAllAt(handle, buffer, count, offset);
}

bool WinTruncateFile(WinHandle handle) {
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  if (rec->readOnly) return SetWin(kErrorAccessDenied, EBADF);
  off_t pos = ::lseek(rec->fd.Get(), 0, SEEK_CUR);
  if (pos < 0) return SetErrno(errno);
  int rc;
  do {
    rc = ::ftruncate(rec->fd.Get(), pos);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SetErrno(errno);
  file_events::Truncated(rec->fd.Get(), pos);
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinTruncateFileAt(WinHandle handle, int64_t size) {
  if (size < 0) return SetWin(kErrorInvalidParameter, EINVAL);
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  if (rec->readOnly) return SetWin(kErrorAccessDenied, EBADF);
  int rc;
  do {
    rc = ::ftruncate(rec->fd.Get(), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SetErrno(errno);
  file_events::Truncated(rec->fd.Get(), size);
  SetLastWinError(kErrorSuccess);
  return true;
}

const void* WinMapFileForRead(WinHandle handle, int64_t length) {
  if (length <= 0) {
    SetLastWinError(kErrorInvalidParameter, EINVAL);
    return nullptr;
  }
  auto rec = FindOrFail(handle);
  if (!rec) return nullptr;
  void* map = ::mmap(nullptr, static_cast<size_t>(length), PROT_READ, MAP_SHARED, rec->fd.Get(), 0);
  if (map == MAP_FAILED) {
    SetErrno(errno);
    return nullptr;
  }
  SetLastWinError(kErrorSuccess);
  return map;
}

bool WinUnmapFile(const void* address, int64_t length) {
  if (address == nullptr || length <= 0) return true;
  if (::munmap(const_cast<void*>(address), static_cast<size_t>(length)) != 0) return SetErrno(errno);
  return true;
}

bool WinFlushFile(WinHandle handle) {
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  if (::fsync(rec->fd.Get()) != 0) return SetErrno(errno);
  file_events::Synced(rec->fd.Get());
  SetLastWinError(kErrorSuccess);
  return true;
}

int64_t WinGetFileSize(WinHandle handle) {
  auto rec = FindOrFail(handle);
  if (!rec) return -1;
  struct stat st {};
  if (::fstat(rec->fd.Get(), &st) != 0) {
    SetLastWinErrorFromErrno(errno);
    return -1;
  }
  SetLastWinError(kErrorSuccess);
  return static_cast<int64_t>(st.st_size);
}

int64_t WinSeekFile(WinHandle handle, int origin, int64_t offset) {
  auto rec = FindOrFail(handle);
  if (!rec) return -1;
  int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : -1;
  if (whence < 0) {
    SetLastWinError(kErrorInvalidParameter, EINVAL);
    return -1;
  }
  off_t pos = ::lseek(rec->fd.Get(), static_cast<off_t>(offset), whence);
  if (pos < 0) {
    SetLastWinErrorFromErrno(errno);
    return -1;
  }
  SetLastWinError(kErrorSuccess);
  return pos;
}

bool WinLockFile(WinHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return SetWin(kErrorInvalidParameter, EINVAL);
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  const uint64_t last = offset + (length - 1);
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->closed) return SetWin(kErrorInvalidHandle, EBADF);
  // The same handle may not lock a byte twice; the kernel would merge instead.
  if (rec->ranges.Overlaps(offset, last)) return SetWin(kErrorLockViolation, EAGAIN);
  int fd = rec->fd.Get();
  if (rec->readOnly) {
    // A write lock needs write access: through a read/write twin, made once.
    if (!rec->companion.Valid()) {
      rec->companion = Reopen(fd, O_RDWR);
      if (!rec->companion.Valid()) return SetWin(kErrorLockViolation, errno);
    }
    fd = rec->companion.Get();
  }
  if (!OfdLock(fd, F_WRLCK, offset, length))
    return IsLockConflict(errno) ? SetWin(kErrorLockViolation, errno) : SetErrno(errno);
  rec->ranges.Insert(offset, last);
  SetLastWinError(kErrorSuccess);
  return true;
}

bool WinUnlockFile(WinHandle handle, uint64_t offset, uint64_t length) {
  if (!ValidRange(offset, length)) return SetWin(kErrorInvalidParameter, EINVAL);
  auto rec = FindOrFail(handle);
  if (!rec) return false;
  const uint64_t last = offset + (length - 1);
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->closed) return SetWin(kErrorInvalidHandle, EBADF);
  if (!rec->ranges.Holds(offset, last)) return SetWin(kErrorNotLocked, 0);
  int fd = rec->readOnly ? rec->companion.Get() : rec->fd.Get();
  if (!OfdLock(fd, F_UNLCK, offset, length)) return SetErrno(errno);
  rec->ranges.Erase(offset);
  SetLastWinError(kErrorSuccess);
  return true;
}

size_t WinUnlockFileRanges(WinHandle handle, const std::vector<WinLockRange>& ranges) {
  auto rec = FindOrFail(handle);
  if (!rec) return 0;
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->closed) {
    SetWin(kErrorInvalidHandle, EBADF);
    return 0;
  }
  const int fd = rec->readOnly ? rec->companion.Get() : rec->fd.Get();
  // Whether `r` names a held range exactly.
  const auto held = [&](const WinLockRange& r) {
    return ValidRange(r.offset, r.length) && rec->ranges.Holds(r.offset, r.offset + (r.length - 1));
  };
  size_t done = 0;
  while (done < ranges.size()) {
    const WinLockRange& first = ranges[done];
    if (!held(first)) {
      if (!ValidRange(first.offset, first.length)) SetWin(kErrorInvalidParameter, EINVAL);
      else SetWin(kErrorNotLocked, 0);
      return done;
    }
    // Each range of the run leaves the handle's list as it joins the run (a
    // walk's ranges come off its end that way), and goes back if the kernel
    // refuses the unlock.
    rec->ranges.Erase(first.offset);
    // Held ranges never overlap, so a range that adjoins the run's ends is
    // not yet in it; the run's bytes are covered by its ranges alone.
    uint64_t low = first.offset;
    uint64_t high = first.offset + (first.length - 1);
    size_t end = done + 1;
    for (; end < ranges.size(); ++end) {
      const WinLockRange& r = ranges[end];
      if (!held(r)) break;
      const uint64_t last = r.offset + (r.length - 1);
      if (r.offset == high + 1) high = last;
      else if (last + 1 == low) low = r.offset;
      else break;
      rec->ranges.Erase(r.offset);
    }
    if (!OfdLock(fd, F_UNLCK, low, high - low + 1)) {
      const int e = errno;
      for (size_t k = done; k < end; ++k) rec->ranges.Insert(ranges[k].offset, ranges[k].offset + (ranges[k].length - 1));
      SetErrno(e);
      return done;
    }
    done = end;
  }
  SetLastWinError(kErrorSuccess);
  return done;
}

namespace winfile_testing {
void ForceNetworkShare(bool on) { g_forceNetworkShare.store(on); }
void ForceCrossDevice(bool on) { g_forceCrossDevice.store(on); }
void FailCrossDeviceCopyAfter(int64_t bytes) { g_failCopyAfter.store(bytes); }
void AfterEveryRename(void (*hook)()) { g_afterRename.store(hook); }
}  // namespace winfile_testing

}  // namespace platform
