// The file under a journal. See JournalFile.h.
#include "dbengine/storage/JournalFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#ifndef RENAME_NOREPLACE
// Stands in when the system headers included above do not supply the flag that RenameTo passes to
// renameat2.
#define RENAME_NOREPLACE (1 << 0)
#endif

#include "platform/FileEvents.h"
#include "platform/TextEncoding.h"

namespace ostrak {

namespace {

std::string SystemName(const std::string& path) {
  return platform::Cp1252ToUtf8(path);
}

// Pieces one write takes at most (the system's limit on Linux).
constexpr size_t kMaxPieces = 1024;

// Tries for a write or other lock on one byte without waiting: a byte held through another open of
// the file gives false at once, even within this process. The struct starts zeroed because an
// open-file-description lock demands a zero l_pid. The byte lies beyond the data; locking there
// does not lengthen the file.
bool OwnerLock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(TOstrakJournalFile::OwnerLockByte);
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

}  // namespace

TOstrakJournalFile::~TOstrakJournalFile() {
  Close();
}

int TOstrakJournalFile::CreateExclusive(const std::string& path, uint32_t mode) {
  return CreateExclusiveSystem(SystemName(path), mode);
}

int TOstrakJournalFile::CreateExclusiveSystem(const std::string& systemPath, uint32_t mode) {
  // With NewFileMode the umask decides the bits; any other value is a wish for exact bits, which
  // the check below enforces.
  const bool inherit = mode != NewFileMode;
  int fd = open(systemPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                inherit ? static_cast<mode_t>(mode & 0777) : static_cast<mode_t>(0666));
  if (fd < 0) return -1;
  // The umask may have narrowed the bits of the file this one stands for.
  struct stat st {};
  // For example mode 0664 under umask 022 arrives as 0644, so fchmod sets 0664. A failed fstat
  // counts as narrowed too, so the bits are then set without being known.
  const bool narrowed = inherit && (fstat(fd, &st) != 0 || (st.st_mode & 0777) != (mode & 0777));
  if (narrowed && fchmod(fd, static_cast<mode_t>(mode & 0777)) != 0) {
    // close and unlink may overwrite errno, and the caller needs the reason fchmod failed. The
    // half-made file goes away so its name is free for another try.
    int saved = errno;
    close(fd);
    unlink(systemPath.c_str());
    errno = saved;
    return -1;
  }
  platform::file_events::Created(fd, systemPath);
  return fd;
}

bool TOstrakJournalFile::Create(const std::string& path, uint32_t mode) {
  return Create(path, SystemName(path), mode);
}

bool TOstrakJournalFile::Create(const std::string& path, const std::string& systemPath, uint32_t mode) {
  Close();
  int fd = CreateExclusiveSystem(systemPath, mode);
  if (fd < 0) return false;
  // The name already exists at this point, so a failed lock must take the file away again. The
  // members are set only after both steps succeed; until then the object stays closed.
  if (!OwnerLock(fd, F_WRLCK)) {
    int saved = errno;
    close(fd);
    unlink(systemPath.c_str());
    errno = saved;
    return false;
  }
  fd_ = fd;
  path_ = path;
  systemPath_ = systemPath;
  // A file made with O_EXCL is empty, so the first append goes to offset 0 without asking the
  // system.
  end_ = 0;
  return true;
}

bool TOstrakJournalFile::Open(const std::string& path) {
  Close();
  std::string systemPath = SystemName(path);
  int fd = open(systemPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A folder, device or pipe under the name is refused with EINVAL, since positioned reads and
  // appends need a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return false;
  }
  fd_ = fd;
  path_ = path;
  systemPath_ = std::move(systemPath);
  // The length of a file found on disk is not known here, so the next append looks it up. No owner
  // lock is taken either; that is left to TakeOwnerLock.
  end_ = -1;
  return true;
}

bool TOstrakJournalFile::TakeOwnerLock() {
  return fd_ >= 0 && OwnerLock(fd_, F_WRLCK);
}

int64_t TOstrakJournalFile::End() const {
  // Only the holder of the owner lock writes the file, and only through
  // here: the end it left is the file's end.
  if (end_ >= 0) return end_;
  // Moving the descriptor's offset does no harm because reads and writes here use pread, pwrite
  // and pwritev with explicit offsets. A failure gives -1, which the append methods turn into
  // false.
  return static_cast<int64_t>(lseek(fd_, 0, SEEK_END));
}

bool TOstrakJournalFile::Append(const void* bytes, size_t count) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const off_t end = static_cast<off_t>(End());
  // end_ is still untouched here. Past this point it stays -1 on each failing path, so after a
  // write that broke off the next append asks for the real end, which includes any bytes that did
  // arrive.
  if (end < 0) return false;
  // Unknown again until the write is whole.
  end_ = -1;
  const auto* p = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  while (done < count) {
    // One call may take fewer bytes than asked, so each round continues at end + done. With 100
    // bytes and a first result of 60, the second round writes 40 at end + 60.
    ssize_t n = pwrite(fd_, p + done, count - done, end + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too; otherwise a write that makes no progress would loop forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  end_ = static_cast<int64_t>(end) + static_cast<int64_t>(count);
  platform::file_events::Wrote(fd_, end, bytes, count);
  return true;
}

bool TOstrakJournalFile::AppendPieces(const std::vector<TPiece>& pieces) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const off_t end = static_cast<off_t>(End());
  if (end < 0) return false;
  end_ = -1;
  std::vector<iovec> left;
  left.reserve(pieces.size());
  size_t total = 0;
  for (const TPiece& p : pieces) {
    // Empty pieces are dropped because a call holding nothing else would return 0, which the loop
    // below takes for a failure.
    if (p.Count == 0) continue;
    // iovec has no const form; pwritev only reads through the pointer, so the caller's bytes stay
    // as they are.
    left.push_back({const_cast<void*>(p.Bytes), p.Count});
    total += p.Count;
  }
  size_t first = 0;
  off_t at = end;
  while (first < left.size()) {
    // With 2500 pieces the first call offers 1024 and at least two more follow.
    const int n = static_cast<int>(std::min<size_t>(left.size() - first, kMaxPieces));
    ssize_t w = pwritev(fd_, left.data() + first, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // The position moves by what was really written, before the list of pieces is adjusted to
    // match.
    at += w;
    // Past the pieces written whole, into the one written in part.
    size_t done = static_cast<size_t>(w);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    // Pieces of 10, 20 and 30 bytes with 15 written: the first is passed, done becomes 5, and the
    // second now starts 5 bytes in with 15 left. Only the local list changes, so the original
    // pieces can still be joined below.
    if (done > 0) {
      left[first].iov_base = static_cast<uint8_t*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  end_ = static_cast<int64_t>(end) + static_cast<int64_t>(total);
  // Reported as the one write it stands for.
  if (platform::file_events::Recording()) {
    // The joined copy costs memory as large as the whole append, so it is built only while events
    // are being recorded.
    std::vector<uint8_t> joined;
    joined.reserve(total);
    for (const TPiece& p : pieces) {
      const auto* b = static_cast<const uint8_t*>(p.Bytes);
      joined.insert(joined.end(), b, b + p.Count);
    }
    platform::file_events::Wrote(fd_, end, joined.data(), joined.size());
  }
  return true;
}

int64_t TOstrakJournalFile::ReadAt(int64_t offset, void* bytes, size_t count) const {
  if (fd_ < 0) return -1;
  auto* p = static_cast<uint8_t*>(bytes);
  size_t done = 0;
  while (done < count) {
    ssize_t n =
        pread(fd_, p + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // End of file: the bytes read so far are the result, so callers must compare it with count.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int64_t>(done);
}

int64_t TOstrakJournalFile::Size() const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool TOstrakJournalFile::Sync() {
  if (fd_ < 0 || fsync(fd_) != 0) return false;
  platform::file_events::Synced(fd_);
  return true;
}

bool TOstrakJournalFile::Remove() {
  if (path_.empty()) return false;
  // A name that is already gone counts as removed, but no event is reported for it. path_ is kept,
  // so a repeated call gives true again.
  if (unlink(systemPath_.c_str()) != 0) return errno == ENOENT;
  platform::file_events::Unlinked(systemPath_);
  return true;
}

void TOstrakJournalFile::Close() {
  // Closing gives up the owner lock with the descriptor. Resetting the members makes a second
  // Close, such as the destructor's, do nothing.
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  end_ = -1;
  path_.clear();
  systemPath_.clear();
}

bool TOstrakJournalFile::RenameTo(const std::string& path) {
  if (fd_ < 0) return false;
  std::string to = SystemName(path);
  // An existing target makes the call fail instead of being replaced. Both names change only after
  // success, so a later Remove acts on the name the file really has.
  if (renameat2(AT_FDCWD, systemPath_.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return false;
  platform::file_events::Renamed(systemPath_, to);
  path_ = path;
  systemPath_ = std::move(to);
  return true;
}

bool TOstrakJournalFile::Exists(const std::string& path) {
  return ExistsSystem(SystemName(path));
}

bool TOstrakJournalFile::ExistsSystem(const std::string& systemPath) {
  struct stat st {};
  // lstat does not follow links, so a link to nothing still counts as an existing name, just as
  // O_EXCL would refuse it.
  return lstat(systemPath.c_str(), &st) == 0;
}

std::string TOstrakJournalFile::SystemPath(const std::string& path) {
  return SystemName(path);
}

bool TOstrakJournalFile::RemovePath(const std::string& path) {
  const std::string systemPath = SystemName(path);
  if (unlink(systemPath.c_str()) != 0) return errno == ENOENT;
  platform::file_events::Unlinked(systemPath);
  return true;
}

std::string TOstrakJournalFile::FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string TOstrakJournalFile::NameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool TOstrakJournalFile::SyncFolderOf(const std::string& path) {
  std::string folder = FolderOf(path);
  // A bare name lies in the current folder, and open would reject an empty path.
  if (folder.empty()) folder = "./";
  int fd = open(SystemName(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  close(fd);
  if (synced) platform::file_events::SyncedFolder(SystemName(folder));
  return synced;
}

void TOstrakJournalFile::AppendLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  // Lowest byte first: 0x1234 with 2 bytes appends 34, then 12. bytes must not exceed 8, the width
  // of value.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t TOstrakJournalFile::ModeOf(const std::string& path) {
  struct stat st {};
  // Unlike Exists this follows links, giving the bits of the file itself. The mask keeps the
  // result at 0777 or less, so it cannot be mistaken for NewFileMode.
  if (stat(SystemName(path).c_str(), &st) == 0) return static_cast<uint32_t>(st.st_mode) & 0777;
  return NewFileMode;
}

}  // namespace ostrak
