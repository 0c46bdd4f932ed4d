// In-memory and on-disk byte seams of the table files. See TableFileOwner.h.
#include "dbengine/storage/TableFileOwner.h"

#include <algorithm>
#include <cstring>

#include "dbengine/os/OsLayer.h"

namespace ostrak {

// Implements the byte seams that table files read and write through: a memory buffer, the shared
// engine file and a plain disk handle. Reads return the number of bytes delivered, which is short
// at the end of the data. The memory and disk seams report failure as -1 or false. Where a
// transfer depends on a file position, a lock spans the seek and the transfer, so that two threads
// cannot mix them up.
int32_t TOstrakMemoryFileIO::ReadAt(int64_t offset, void* buffer, int32_t count) {
  if (offset < 0 || count < 0) return -1;
  const int64_t size = static_cast<int64_t>(Bytes.size());
  if (offset >= size) return 0;
  // Cut to what is left: 20 bytes asked at offset 90 of 100 give 10.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  if (n > 0) std::memcpy(buffer, Bytes.data() + offset, static_cast<size_t>(n));
  return n;
}

bool TOstrakMemoryFileIO::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (offset < 0 || count < 0 || offset + count > MaxSize) return false;
  const size_t end = static_cast<size_t>(offset) + static_cast<size_t>(count);
  // Writing past the end fills the gap with zeros: 4 bytes at offset 20 of a 10-byte buffer grow
  // it to 24, with 10 to 19 zero.
  if (Bytes.size() < end) Bytes.resize(end, 0);
  if (count > 0) std::memcpy(Bytes.data() + offset, buffer, static_cast<size_t>(count));
  return true;
}

// Works both ways: a size beyond the end extends the buffer with zeros.
bool TOstrakMemoryFileIO::TruncateAt(int64_t size) {
  if (size < 0 || size > MaxSize) return false;
  Bytes.resize(static_cast<size_t>(size), 0);
  return true;
}

// Stops at the first range that fails, so the result is also the index of that range; a full
// success returns ranges.size().
size_t TOstrakFileIO::UnlockRegions(const std::vector<TOsLockRange>& ranges) {
  size_t done = 0;
  while (done < ranges.size() && SetRegionLock(false, ranges[done].Offset, ranges[done].Length)) ++done;
  return done;
}

bool TOstrakMemoryFileIO::SetRegionLock(bool lock, uint64_t offset, uint64_t length) {
  if (length == 0) return false;
  // A lock is released only by the exact offset and length it was taken with, not in part.
  if (!lock) return locks_.erase({offset, length}) == 1;
  for (const auto& [start, len] : locks_) {
    // Ranges are half-open. Against a held 100 + 10, a request for 105 + 10 overlaps and is
    // refused, while 110 + 5 just touches and is granted. Asking again for a held range is refused
    // too.
    if (offset < start + len && start < offset + length) return false;
  }
  locks_.insert({offset, length});
  return true;
}

namespace {

// Holds an engine file's access lock for one seek and its transfer.
class TAccess {
 public:
  explicit TAccess(TOstrakEngineFile& file) : file_(file) { file_.BeginAccess(); }
  ~TAccess() { file_.EndAccess(); }
  TAccess(const TAccess&) = delete;
  TAccess& operator=(const TAccess&) = delete;

 private:
  TOstrakEngineFile& file_;
};

}  // namespace

int32_t TOstrakEngineFileIO::ReadAt(int64_t offset, void* buffer, int32_t count) {
  TAccess access(*file_);
  return file_->ReadAt(offset, buffer, count, true);
}

bool TOstrakEngineFileIO::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (count <= 0) return count == 0;  // a write of 0 bytes would cut the file
  TAccess access(*file_);
  file_->WriteAt(offset, buffer, count);
  return true;
}

bool TOstrakEngineFileIO::TruncateAt(int64_t size) {
  TAccess access(*file_);
  file_->TruncateAt(size);
  return true;
}

TOstrakDiskFileIO::~TOstrakDiskFileIO() { Close(); }

bool TOstrakDiskFileIO::Open(const std::string& name, bool readOnly, bool exclusive) {
  // Gives up a handle still open from an earlier call, which would otherwise leak.
  Close();
  handle_ = OsOpenFile(name, readOnly, exclusive, false, false);
  return handle_ >= 0;
}

bool TOstrakDiskFileIO::Create(const std::string& name) {
  Close();
  handle_ = OsCreateFile(name, false, false);
  return handle_ >= 0;
}

void TOstrakDiskFileIO::Close() {
  if (handle_ >= 0) OsCloseFile(handle_);
  // Resetting to -1 makes a second Close harmless, such as the destructor's after an explicit one.
  handle_ = -1;
}

int32_t TOstrakDiskFileIO::ReadAt(int64_t offset, void* buffer, int32_t count) {
  std::lock_guard<std::mutex> guard(access_);
  if (handle_ < 0 || OsSeekFile(handle_, 0, offset) != offset) return -1;
  int32_t total = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // One OS read may deliver less than asked, so it repeats until the count is met or a read
  // returns 0 at the end. An error midway returns -1 and drops the partial count.
  while (total < count) {
    const int32_t n = OsReadFile(handle_, bytes + total, count - total);
    if (n < 0) return -1;
    if (n == 0) break;
    total += n;
  }
  return total;
}

bool TOstrakDiskFileIO::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  std::lock_guard<std::mutex> guard(access_);
  if (handle_ < 0 || OsSeekFile(handle_, 0, offset) != offset) return false;
  // A partial write counts as failure, though some bytes may already have changed.
  return OsWriteFile(handle_, buffer, count) == count;
}

int64_t TOstrakDiskFileIO::GetFileSize() {
  std::lock_guard<std::mutex> guard(access_);
  if (handle_ < 0) return -1;
  // Seeking to the end moves the handle's position. That is harmless because each transfer seeks
  // for itself under the same mutex.
  return OsSeekFile(handle_, 2, 0);
}

bool TOstrakDiskFileIO::TruncateAt(int64_t size) {
  std::lock_guard<std::mutex> guard(access_);
  // OsTruncateFile takes no size and cuts at the current position, so the seek must succeed first
  // and stay under the same lock.
  if (handle_ < 0 || OsSeekFile(handle_, 0, size) != size) return false;
  return OsTruncateFile(handle_);
}

bool TOstrakDiskFileIO::Flush() {
  std::lock_guard<std::mutex> guard(access_);
  return handle_ >= 0 && OsFlushFile(handle_);
}

bool TOstrakDiskFileIO::SetRegionLock(bool lock, uint64_t offset, uint64_t length) {
  if (handle_ < 0) return false;
  // The offset is passed along, so this needs neither a seek nor the access_ mutex.
  return lock ? OsLockFile(handle_, offset, length) : OsUnlockFile(handle_, offset, length);
}

// Hands over all ranges in one call instead of one by one. A closed file returns 0, as if the
// first range had failed.
size_t TOstrakDiskFileIO::UnlockRegions(const std::vector<TOsLockRange>& ranges) {
  return handle_ >= 0 ? OsUnlockFileRanges(handle_, ranges) : 0;
}

}  // namespace ostrak
