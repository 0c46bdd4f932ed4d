// Shared files: handles and positions (base), 64 KB memory blocks, and the
// operating-system variant over one shared handle. See SharedFiles.h.
#include "dbengine/core/SharedFiles.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/os/OsLayer.h"

namespace ostrak {

namespace {
// Small: every open table file and statement result makes a file object, and
// a large block freed at each statement's end makes the allocator hand its
// memory back to the system and fault it in again for the next statement.
constexpr size_t InitialLockRangeCapacity = 64;
constexpr size_t LockRangeCapacityStep = 1024;
constexpr size_t InitialHandleCapacity = 64;
constexpr uint16_t MaxOpenCount = 65535;
}  // namespace

int CompareLockRangeOffset(const TOstrakLockRange& range, uint64_t offset) {
  return CompareLockRangeOffset(static_cast<int64_t>(range.Start), static_cast<int64_t>(offset));
}

// ---------------------------------------------------------------- base

namespace {
std::atomic<uint64_t> lastFileSerial{0};
}  // namespace

TOstrakFile::TOstrakFile(TOstrakEngineManager* owner) : Owner(owner), Serial(++lastFileSerial) {
  lockRanges_.reserve(InitialLockRangeCapacity);
  handles_.reserve(InitialHandleCapacity);
}

TOstrakFile::~TOstrakFile() = default;

uint16_t TOstrakFile::OpenCount() {
  TOstrakCriticalSectionGuard guard(FileLock);
  return openCount_;
}

bool TOstrakFile::MarkIdle(uint32_t handle, bool idle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  TOstrakFileHandleRecord* record = FindHandle(handle);
  if (record == nullptr) return false;
  record->Idle = idle;
  return true;
}

bool TOstrakFile::IsIdle(uint32_t handle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  const TOstrakFileHandleRecord* record = FindHandle(handle);
  return record != nullptr && record->Idle;
}

uint16_t TOstrakFile::LiveCount() {
  TOstrakCriticalSectionGuard guard(FileLock);
  uint16_t live = 0;
  for (const auto& record : handles_) live += record.Idle ? 0 : 1;
  return live;
}

std::vector<uint32_t> TOstrakFile::IdleHandles() {
  TOstrakCriticalSectionGuard guard(FileLock);
  std::vector<uint32_t> idle;
  for (const auto& record : handles_)
    if (record.Idle) idle.push_back(record.Id);
  return idle;
}

int32_t TOstrakFile::LastOsErrorResult() {
  uint16_t code = Owner != nullptr ? Owner->GetLastOSError() : OsErrorToEngineError();
  return -static_cast<int32_t>(code);
}

TOstrakFileHandleRecord* TOstrakFile::FindHandle(uint32_t handle) {
  if (openCount_ == 0) return nullptr;
  for (auto& record : handles_)
    if (record.Id == handle) return &record;
  return nullptr;
}

int64_t TOstrakFile::GetSize() {
  TOstrakCriticalSectionGuard guard(FileLock);
  return Size;
}

int32_t TOstrakFile::CreateFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  Size = 0;
  return TOstrakFile::OpenFile();
}

int32_t TOstrakFile::OpenFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  // More openers than the counter holds would wrap it and lose handles.
  if (openCount_ == MaxOpenCount) return -11012;  // OSTRAK_OSEMFILE
  ++openCount_;
  ++lastHandleId_;
  handles_.push_back({lastHandleId_, 0});
  return static_cast<int32_t>(lastHandleId_);
}

void TOstrakFile::CloseFile(uint32_t handle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (openCount_ == 0) return;
  for (size_t i = 0; i < handles_.size(); ++i) {
    if (handles_[i].Id == handle) {
      handles_.erase(handles_.begin() + static_cast<ptrdiff_t>(i));
      --openCount_;
      return;
    }
  }
}

int32_t TOstrakFile::RenameFile(const std::string& newName) {
  TOstrakCriticalSectionGuard guard(FileLock);
  FileName = newName;
  return 0;
}

int64_t TOstrakFile::SizeInPlace() {
  return -1;
}

bool TOstrakFile::NothingOnDisk() { return false; }

int32_t TOstrakFile::ReadMapped(void*, int32_t, int64_t, int64_t) { return -1; }
int32_t TOstrakFile::ReadMappedPieces(const int64_t*, uint8_t* const*, int32_t, int32_t) { return -1; }

int32_t TOstrakFile::DeleteFile() {
  return 0;
}

void TOstrakFile::CloseAndDelete(uint32_t handle) {
  CloseFile(handle);
  if (OpenCount() == 0) DeleteFile();
}

int32_t TOstrakFile::Read(uint32_t handle, void*, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  TOstrakFileHandleRecord* record = FindHandle(handle);
  if (record == nullptr || record->Position < 0 || count <= 0) return 0;
  if (record->Position >= Size) return 0;
  int64_t left = Size - record->Position;
  if (count <= left) {
    record->Position += count;
    return count;
  }
  record->Position = Size;
  return static_cast<int32_t>(left);
}

int32_t TOstrakFile::Write(uint32_t handle, const void*, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  TOstrakFileHandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  // A write before the start, or one whose end does not fit in 64 bits,
  // cannot be placed.
  if (record->Position < 0 || count < 0) return -1;
  if (count == 0) {
    Size = record->Position;
    return 0;
  }
  if (record->Position > std::numeric_limits<int64_t>::max() - count) return -1;
  int64_t end = record->Position + count;
  if (end > Size) Size = end;
  record->Position = end;
  return count;
}

int32_t TOstrakFile::ReadAt(uint32_t handle, void* buffer, int32_t count, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  const int64_t position = Seek(handle, 1, 0);
  Seek(handle, 0, offset);
  const int32_t r = Read(handle, buffer, count);
  Seek(handle, 0, position);
  return r;
}

int32_t TOstrakFile::WriteAt(uint32_t handle, const void* buffer, int32_t count, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  const int64_t position = Seek(handle, 1, 0);
  Seek(handle, 0, offset);
  const int32_t w = Write(handle, buffer, count);
  Seek(handle, 0, position);
  return w;
}

bool TOstrakFile::Flush(uint32_t) {
  return true;
}

int64_t TOstrakFile::Seek(uint32_t handle, uint16_t origin, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  TOstrakFileHandleRecord* record = FindHandle(handle);
  if (record == nullptr) return 0;
  // Positions wrap like the unsigned arithmetic of the stored values rather
  // than overflowing; a result below 0 reads nothing.
  auto add = [](int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  };
  switch (origin) {
    case 0:
      record->Position = offset;
      break;
    case 1:
      record->Position = add(record->Position, offset);
      break;
    case 2:
      record->Position = add(Size, offset);
      break;
    default:
      break;
  }
  return record->Position;
}

bool TOstrakFile::FindRange(uint64_t offset, size_t& index) const {
  size_t lo = 0;
  size_t hi = lockRanges_.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = CompareLockRangeOffset(lockRanges_[mid], offset);
    if (c < 0) {
      lo = mid + 1;
    } else if (c > 0) {
      hi = mid;
    } else {
      index = mid;
      return true;
    }
  }
  index = lo;
  return false;
}

bool TOstrakFile::LockRange(uint64_t offset, uint64_t length) {
  // An empty range, or one that ends beyond 2^63 - 1, is refused, as the
  // operating system's locks refuse it.
  constexpr uint64_t lastByte = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (length == 0 || offset > lastByte || length - 1 > lastByte - offset) return false;
  TOstrakCriticalSectionGuard guard(RangeLock);
  size_t index = 0;
  if (FindRange(offset, index)) return false;
  uint64_t last = offset + (length - 1);
  if (index > 0 && lockRanges_[index - 1].End >= offset) return false;
  if (index < lockRanges_.size() && last >= lockRanges_[index].Start) return false;
  if (lockRanges_.size() == lockRanges_.capacity())
    lockRanges_.reserve(lockRanges_.capacity() + LockRangeCapacityStep);
  lockRanges_.insert(lockRanges_.begin() + static_cast<ptrdiff_t>(index), {offset, last, length});
  return true;
}

bool TOstrakFile::UnlockRange(uint64_t offset, uint64_t) {
  TOstrakCriticalSectionGuard guard(RangeLock);
  size_t index = 0;
  if (!FindRange(offset, index)) return false;
  lockRanges_.erase(lockRanges_.begin() + static_cast<ptrdiff_t>(index));
  return true;
}

size_t TOstrakFile::UnlockRanges(const std::vector<TOsLockRange>& ranges) {
  size_t done = 0;
  while (done < ranges.size() && UnlockRange(ranges[done].Offset, ranges[done].Length)) ++done;
  return done;
}

// ---------------------------------------------------------------- memory

TOstrakMemoryFile::TOstrakMemoryFile(TOstrakEngineManager* owner) : TOstrakFile(owner) {}

TOstrakMemoryFile::~TOstrakMemoryFile() {
  SetAllocatedSize(0);
}

void TOstrakMemoryFile::SetAllocatedSize(uint64_t newSize) {
  if (newSize == 0) {
    blocks_.clear();
    allocatedSize_ = 0;
    return;
  }
  uint64_t blocks = (newSize + MemoryFileBlockSize - 1) / MemoryFileBlockSize;
  uint64_t rounded = blocks * MemoryFileBlockSize;
  if (rounded <= allocatedSize_) return;
  // Zeroed blocks: a gap that was never written reads as zeros.
  while (blocks_.size() < blocks)
    blocks_.push_back(std::make_unique<uint8_t[]>(MemoryFileBlockSize));
  allocatedSize_ = rounded;
}

void TOstrakMemoryFile::ZeroRange(uint64_t from, uint64_t to) {
  to = std::min(to, allocatedSize_);
  while (from < to) {
    uint64_t block = from / MemoryFileBlockSize;
    uint64_t inBlock = from % MemoryFileBlockSize;
    uint64_t chunk = std::min<uint64_t>(MemoryFileBlockSize - inBlock, to - from);
    std::memset(blocks_[block].get() + inBlock, 0, chunk);
    from += chunk;
  }
}

void TOstrakMemoryFile::CopyIn(uint64_t offset, const uint8_t* source, int32_t count) {
  uint64_t left = static_cast<uint64_t>(count);
  while (left > 0) {
    uint64_t block = offset / MemoryFileBlockSize;
    uint64_t inBlock = offset % MemoryFileBlockSize;
    uint64_t chunk = std::min<uint64_t>(MemoryFileBlockSize - inBlock, left);
    std::memcpy(blocks_[block].get() + inBlock, source, chunk);
    source += chunk;
    offset += chunk;
    left -= chunk;
  }
}

void TOstrakMemoryFile::CopyOut(uint64_t offset, uint8_t* dest, int32_t count) const {
  uint64_t left = static_cast<uint64_t>(count);
  while (left > 0) {
    uint64_t block = offset / MemoryFileBlockSize;
    uint64_t inBlock = offset % MemoryFileBlockSize;
    uint64_t chunk = std::min<uint64_t>(MemoryFileBlockSize - inBlock, left);
    std::memcpy(dest, blocks_[block].get() + inBlock, chunk);
    dest += chunk;
    offset += chunk;
    left -= chunk;
  }
}

int32_t TOstrakMemoryFile::CreateFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  SetAllocatedSize(0);
  return TOstrakFile::CreateFile();
}

int32_t TOstrakMemoryFile::Read(uint32_t handle, void* buffer, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  int32_t n = TOstrakFile::Read(handle, buffer, count);
  if (n <= 0) return n;
  int64_t position = Seek(handle, 1, 0);
  CopyOut(static_cast<uint64_t>(position - n), static_cast<uint8_t*>(buffer), n);
  return n;
}

int32_t TOstrakMemoryFile::Write(uint32_t handle, const void* buffer, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (FindHandle(handle) == nullptr) return 0;
  int64_t oldSize = Size;
  int64_t oldPosition = Seek(handle, 1, 0);
  int32_t n = TOstrakFile::Write(handle, buffer, count);
  if (n < 0) return n;
  int64_t position = Seek(handle, 1, 0);
  try {
    if (count == 0) {
      if (position == 0) {
        SetAllocatedSize(0);
      } else if (position < oldSize) {
        // Kept blocks beyond the new end must read as zeros after a later
        // extension.
        ZeroRange(static_cast<uint64_t>(position), static_cast<uint64_t>(oldSize));
      } else {
        SetAllocatedSize(static_cast<uint64_t>(position));
      }
      return 0;
    }
    if (static_cast<uint64_t>(position) > allocatedSize_)
      SetAllocatedSize(static_cast<uint64_t>(position));
  } catch (const std::bad_alloc&) {
    // Out of memory: undo the bookkeeping and report a failed write.
    Size = oldSize;
    Seek(handle, 0, oldPosition);
    return -1;
  }
  CopyIn(static_cast<uint64_t>(position - n), static_cast<const uint8_t*>(buffer), n);
  return n;
}

// ---------------------------------------------------------------- physical

TOstrakPhysicalFile::TOstrakPhysicalFile(TOstrakEngineManager* owner) : TOstrakFile(owner) {}

TOstrakPhysicalFile::~TOstrakPhysicalFile() {
  CloseOsHandle();
}

void TOstrakPhysicalFile::CloseOsHandle() {
  // Whatever is held goes to the file it belongs to (a failure here has
  // nobody to report to: the file is a temporary one the sweep removes).
  PutOutHeld();
  held_.clear();
  heldEnd_ = 0;
  knownSize_ = -1;
  if (map_ != nullptr) OsUnmapFile(map_, mapLength_);
  map_ = nullptr;
  mapLength_ = 0;
  int32_t handle = osHandle_.exchange(-1);
  if (handle >= 0) OsCloseFile(handle);
}

int64_t TOstrakPhysicalFile::GetSize() {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0) return 0;
  if (!PutOutHeld()) return 0;
  int64_t size = OsSeekFile(osHandle_, 2, 0);
  return size < 0 ? 0 : size;
}

bool TOstrakPhysicalFile::NothingOnDisk() {
  TOstrakCriticalSectionGuard guard(FileLock);
  return osHandle_ >= 0 && knownSize_ == 0;
}

int64_t TOstrakPhysicalFile::SizeInPlace() {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0) return -1;
  if (!held_.empty()) return heldEnd_;
  return OsGetFileSize(osHandle_);
}

int32_t TOstrakPhysicalFile::CreateFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  OwnFolder = false;
  if (spare_ && osHandle_ >= 0 && Exclusive) {
    // Empty since it became a spare, and held exclusively all along.
    spare_ = false;
    ReadOnly = false;
    ReadOnlyAttribute = false;
    const int32_t result = TOstrakFile::CreateFile();
    if (result < 0) CloseOsHandle();
    if (result >= 0) knownSize_ = 0;
    return result;
  }
  spare_ = false;
  CloseOsHandle();
  int32_t handle = OsCreateFile(FileName, Temporary, Hidden);
  if (handle < 0) return LastOsErrorResult();
  osHandle_ = handle;
  ReadOnly = false;
  ReadOnlyAttribute = false;
  int32_t result = TOstrakFile::CreateFile();
  if (result < 0) CloseOsHandle();
  // A create starts from an empty file: a new one, or one cut under the
  // exclusive share lock.
  if (result >= 0 && Exclusive) knownSize_ = 0;
  return result;
}

int32_t TOstrakPhysicalFile::OpenFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  // A second opener does not know the file as its creator does.
  if (!PutOutHeld()) return LastOsErrorResult();
  DropSpare();
  knownSize_ = -1;
  if (TOstrakFile::OpenCount() == 0) {
    OwnFolder = false;
    ReadOnlyAttribute = false;
    int32_t attribute = OsIsFileReadOnly(FileName);
    if (attribute < 0) return LastOsErrorResult();
    if (attribute == 1) {
      ReadOnly = true;
      ReadOnlyAttribute = true;
    }
    int32_t handle = OsOpenFile(FileName, ReadOnly, Exclusive, Temporary, Hidden);
    if (handle < 0) {
      if (ReadOnly) return LastOsErrorResult();
      handle = OsOpenFile(FileName, true, Exclusive, Temporary, Hidden);
      if (handle < 0) return LastOsErrorResult();
      ReadOnly = true;
    }
    osHandle_ = handle;
    int32_t result = TOstrakFile::OpenFile();
    if (result < 0) CloseOsHandle();
    return result;
  }
  return TOstrakFile::OpenFile();
}

bool TOstrakPhysicalFile::SuspendShare() {
  TOstrakCriticalSectionGuard guard(FileLock);
  const int32_t os = osHandle_.load();
  return os >= 0 && !Exclusive && OsSuspendShare(os);
}

bool TOstrakPhysicalFile::ResumeShare() {
  TOstrakCriticalSectionGuard guard(FileLock);
  const int32_t os = osHandle_.load();
  return os >= 0 && !Exclusive && OsResumeShare(os, FileName);
}

bool TOstrakPhysicalFile::IsSpare() {
  TOstrakCriticalSectionGuard guard(FileLock);
  return spare_;
}

bool TOstrakPhysicalFile::KeepAsSpare(uint32_t handle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  const int32_t os = osHandle_.load();
  if (spare_ || os < 0 || !Temporary || !OwnFolder || !Exclusive || OpenCount() != 1 || FindHandle(handle) == nullptr)
    return false;
  // Cut to nothing now: a spare holds no bytes of the table it served. What
  // is held was never written, and an empty file needs no cut.
  held_.clear();
  heldEnd_ = 0;
  if (knownSize_ != 0 && !OsTruncateFileAt(os, 0)) return false;
  TOstrakFile::CloseFile(handle);
  knownSize_ = 0;
  spare_ = true;
  return true;
}

void TOstrakPhysicalFile::DropSpare() {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (!spare_) return;
  spare_ = false;
  CloseOsHandle();
}

void TOstrakPhysicalFile::CloseFile(uint32_t handle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  TOstrakFile::CloseFile(handle);
  if (TOstrakFile::OpenCount() == 0) CloseOsHandle();
}

int32_t TOstrakPhysicalFile::RenameFile(const std::string& newName) {
  TOstrakCriticalSectionGuard guard(FileLock);
  DropSpare();
  if (!PutOutHeld()) return LastOsErrorResult();
  if (!OsRenameFile(FileName, newName)) return LastOsErrorResult();
  return TOstrakFile::RenameFile(newName);
}

int32_t TOstrakPhysicalFile::DeleteFile() {
  TOstrakCriticalSectionGuard guard(FileLock);
  DropSpare();
  if (!OsDeleteFile(FileName)) return LastOsErrorResult();
  return 0;
}

void TOstrakPhysicalFile::CloseAndDelete(uint32_t handle) {
  TOstrakCriticalSectionGuard guard(FileLock);
  // The last handle of an exclusive file: deleted while its share lock still
  // keeps every other opener out, which is what a delete by name would check
  // by opening the file once more. Otherwise (or should the name now name
  // another file) the close comes first and the delete by name after it.
  const int32_t os = osHandle_.load();
  if (OpenCount() == 1 && FindHandle(handle) != nullptr && os >= 0 && OsDeleteOpenFile(os, FileName, !OwnFolder)) {
    // Gone from the disk: nothing held needs writing.
    held_.clear();
    heldEnd_ = 0;
    TOstrakFile::CloseFile(handle);
    CloseOsHandle();
    return;
  }
  TOstrakFile::CloseAndDelete(handle);
}

int32_t TOstrakPhysicalFile::Read(uint32_t, void* buffer, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0 || !PutOutHeld()) return -1;
  return OsReadFile(osHandle_, buffer, count);
}

int32_t TOstrakPhysicalFile::Write(uint32_t, const void* buffer, int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0 || !PutOutHeld()) return -1;
  // A truncation that the system refuses is a failed write, not 0 bytes.
  knownSize_ = -1;
  if (count == 0) return OsTruncateFile(osHandle_) ? 0 : -1;
  return OsWriteFile(osHandle_, buffer, count);
}

int32_t TOstrakPhysicalFile::ReadAt(uint32_t handle, void* buffer, int32_t count, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0) return -1;
  (void)handle;
  if (!held_.empty()) return ReadHeld(buffer, count, offset);
  return OsReadFileAt(osHandle_, buffer, count, offset);
}

int32_t TOstrakPhysicalFile::WriteAt(uint32_t, const void* buffer, int32_t count, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0) return -1;
  // Count 0 cuts the file there.
  if (count == 0) {
    if (offset < 0) return -1;
    if (!held_.empty()) {
      if (offset == heldEnd_) return 0;
      if (offset == 0) {
        held_.clear();
        heldEnd_ = 0;
        if (knownSize_ == 0) return 0;
      } else if (!PutOutHeld()) {
        return -1;
      }
    }
    if (offset == knownSize_) return 0;
    const bool cut = OsTruncateFileAt(osHandle_, offset);
    knownSize_ = cut && knownSize_ >= 0 ? offset : -1;
    return cut ? 0 : -1;
  }
  if (HoldWrite(buffer, count, offset)) return count;
  if (!PutOutHeld()) return -1;
  const int32_t written = OsWriteFileAt(osHandle_, buffer, count, offset);
  if (knownSize_ >= 0) knownSize_ = written == count ? std::max(knownSize_, offset + count) : -1;
  return written;
}

bool TOstrakPhysicalFile::MapUpTo(int64_t end) {
  if (end <= mapLength_) return true;
  // Mapped in steps of 1 MB, at least doubling, so a growing file is mapped
  // again only now and then; the part past the file's end is never touched.
  constexpr int64_t kStep = int64_t{1} << 20;
  const int64_t length = (std::max(end, 2 * mapLength_) + kStep - 1) / kStep * kStep;
  const void* map = OsMapFileForRead(osHandle_, length);
  if (map == nullptr) return false;
  if (map_ != nullptr) OsUnmapFile(map_, mapLength_);
  map_ = static_cast<const uint8_t*>(map);
  mapLength_ = length;
  return true;
}

namespace {

// The lines of `count` bytes at `at`, asked of memory (a hint: it reads
// nothing and cannot fault).
void PrefetchLines(const uint8_t* at, int32_t count) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(kLine - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(at + count);
  for (uintptr_t line = from; line < to; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line));
}

}  // namespace

int32_t TOstrakPhysicalFile::ReadMapped(void* buffer, int32_t count, int64_t offset, int64_t ahead) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0 || offset < 0 || !PutOutHeld()) return -1;
  if (!MapUpTo(offset + count)) return -1;
  std::memcpy(buffer, map_ + offset, static_cast<size_t>(count));
  if (ahead >= 0 && ahead + count <= mapLength_) PrefetchLines(map_ + ahead, count);
  return count;
}

int32_t TOstrakPhysicalFile::ReadMappedPieces(const int64_t* offsets, uint8_t* const* dests, int32_t n,
                                              int32_t count) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0 || count < 0 || n < 0 || !PutOutHeld()) return -1;
  int64_t end = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (offsets[i] < 0) return -1;
    end = std::max(end, offsets[i] + count);
  }
  if (!MapUpTo(end)) return -1;
  // The records of an index walk lie anywhere in the file: asked for a few
  // pieces ahead, their misses overlap instead of coming one after another.
  constexpr int32_t kAhead = 8;
  for (int32_t i = 0; i < std::min(n, kAhead); ++i) PrefetchLines(map_ + offsets[i], count);
  for (int32_t i = 0; i < n; ++i) {
    if (i + kAhead < n) PrefetchLines(map_ + offsets[i + kAhead], count);
    std::memcpy(dests[i], map_ + offsets[i], static_cast<size_t>(count));
  }
  return n;
}

bool TOstrakPhysicalFile::Flush(uint32_t) {
  TOstrakCriticalSectionGuard guard(FileLock);
  return osHandle_ >= 0 && PutOutHeld() && OsFlushFile(osHandle_);
}

int64_t TOstrakPhysicalFile::Seek(uint32_t, uint16_t origin, int64_t offset) {
  TOstrakCriticalSectionGuard guard(FileLock);
  if (osHandle_ < 0) return 0;
  PutOutHeld();
  if (origin > 2) return OsSeekFile(osHandle_, 1, 0);
  return OsSeekFile(osHandle_, origin, offset);
}

// Held: a write into a file of the session's own folder that this object
// created empty and alone writes, while the runs held stay few and small
// (a table's header and definitions). A write inside a held run changes it;
// one that overlaps a run only in part is not held.
bool TOstrakPhysicalFile::HoldWrite(const void* buffer, int32_t count, int64_t offset) {
  constexpr size_t kMostRuns = 4;
  constexpr int64_t kMostBytes = 64 * 1024;
  if (!Temporary || !OwnFolder || !Exclusive || knownSize_ != 0 || offset < 0 || count <= 0) return false;
  const int64_t end = offset + count;
  int64_t total = count;
  auto place = held_.begin();
  for (auto run = held_.begin(); run != held_.end(); ++run) {
    const int64_t runEnd = run->At + static_cast<int64_t>(run->Bytes.size());
    if (offset >= run->At && end <= runEnd) {
      std::memcpy(run->Bytes.data() + (offset - run->At), buffer, static_cast<size_t>(count));
      return true;
    }
    if (offset < runEnd && end > run->At) return false;
    if (run->At < offset) place = run + 1;
    total += static_cast<int64_t>(run->Bytes.size());
  }
  if (held_.size() >= kMostRuns || total > kMostBytes) return false;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  held_.insert(place, THeldRun{offset, std::vector<uint8_t>(bytes, bytes + count)});
  heldEnd_ = std::max(heldEnd_, end);
  return true;
}

// Writes the held runs in order of their offsets. When one fails they all
// stay held (the disk has some of their bytes and nothing else; a later try
// writes them all again) and the file's size is unknown, so nothing more is
// held and a cut to nothing reaches the disk.
bool TOstrakPhysicalFile::PutOutHeld() {
  if (held_.empty()) return true;
  for (const THeldRun& run : held_) {
    const auto count = static_cast<int32_t>(run.Bytes.size());
    if (OsWriteFileAt(osHandle_, run.Bytes.data(), count, run.At) != count) {
      knownSize_ = -1;
      return false;
    }
  }
  knownSize_ = heldEnd_;
  held_.clear();
  heldEnd_ = 0;
  return true;
}

// A positioned read of the held bytes: zeros between runs, short at their
// end, as the file with them written would read.
int32_t TOstrakPhysicalFile::ReadHeld(void* buffer, int32_t count, int64_t offset) const {
  if (offset < 0) return -1;
  if (offset >= heldEnd_) return 0;
  const int64_t end = std::min<int64_t>(offset + count, heldEnd_);
  auto* out = static_cast<uint8_t*>(buffer);
  std::memset(out, 0, static_cast<size_t>(end - offset));
  for (const THeldRun& run : held_) {
    const int64_t from = std::max(offset, run.At);
    const int64_t to = std::min(end, run.At + static_cast<int64_t>(run.Bytes.size()));
    if (from < to) std::memcpy(out + (from - offset), run.Bytes.data() + (from - run.At), static_cast<size_t>(to - from));
  }
  return static_cast<int32_t>(end - offset);
}

bool TOstrakPhysicalFile::LockRange(uint64_t offset, uint64_t length) {
  int32_t handle = osHandle_.load();
  return handle >= 0 && OsLockFile(handle, offset, length);
}

bool TOstrakPhysicalFile::UnlockRange(uint64_t offset, uint64_t length) {
  int32_t handle = osHandle_.load();
  return handle >= 0 && OsUnlockFile(handle, offset, length);
}

size_t TOstrakPhysicalFile::UnlockRanges(const std::vector<TOsLockRange>& ranges) {
  int32_t handle = osHandle_.load();
  return handle >= 0 ? OsUnlockFileRanges(handle, ranges) : 0;
}

}  // namespace ostrak
