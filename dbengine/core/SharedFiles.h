// Shared files: the one object per file name that every engine file of the
// process opens (TOstrakFile), in memory (TOstrakMemoryFile, 64 KB blocks) or
// on disk (TOstrakPhysicalFile, one operating-system handle for all openers).
//
// What it keeps and which rules hold:
// - Handles are ids from 1 upwards, never reused in the object's life; each
//   holds its own position. OpenCount is the number of live handles.
// - FileLock (re-entrant) guards handles, size, blocks and the OS handle;
//   RangeLock guards only the base class's lock-range list and is taken with
//   no other lock inside it. The shared-file registry's lock comes before both.
// - A memory file keeps every byte in [Size, AllocatedSize) zero, so a gap or
//   a region beyond a truncation reads as zeros, as on disk.
// - Lock ranges never overlap; a range conflicts with any other range, also
//   one taken by the same opener (no owner is recorded).
// - Physical transfers use the shared OS position: callers keep a seek and
//   its transfer together under FileLock (ReadAt and WriteAt need no seek). Open, create, rename and delete
//   return minus the engine error code of the OS failure; read and write -1.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/os/OsLayer.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"

namespace ostrak {

class TOstrakEngineManager;

inline constexpr int32_t MemoryFileBlockSize = 65536;

struct TOstrakLockRange {
  uint64_t Start = 0;
  uint64_t End = 0;  // last byte: Start + Length - 1
  uint64_t Length = 0;
};

// A held range's start with an offset (both at most 2^63 - 1): -1, 0 or 1.
int CompareLockRangeOffset(const TOstrakLockRange& range, uint64_t offset);

struct TOstrakFileHandleRecord {
  uint32_t Id = 0;
  int64_t Position = 0;  // a negative position reads nothing
  // Kept by an opener that does not use it now (an idle table): it holds
  // the OS file open but lets anyone else have the file.
  bool Idle = false;
};

class TOstrakFile : public TOstrakBaseObject {
 public:
  explicit TOstrakFile(TOstrakEngineManager* owner);
  ~TOstrakFile() override;
  TOstrakFile(const TOstrakFile&) = delete;
  TOstrakFile& operator=(const TOstrakFile&) = delete;

  TOstrakEngineManager* Owner;
  // Unique in the process for the object's life: a kept handle names the
  // file object it belongs to by it, not by an address that may be reused.
  const uint64_t Serial;
  TOstrakCriticalSection RangeLock;
  TOstrakCriticalSection FileLock;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Temporary = false;
  bool Hidden = false;
  // Created in the session's own folder (made by this process, mode 0700):
  // its delete need not look whether the name still names it. Set by the
  // creator after each create; a create or open clears it.
  bool OwnFolder = false;
  std::string FileName;

  virtual int64_t GetSize();
  // The size without touching any position; -1 when only seeks can tell.
  virtual int64_t SizeInPlace();
  // Whether the system file holds none of its bytes: all it was given is
  // still held in memory (or nothing was). False when not known.
  virtual bool NothingOnDisk();
  // Copies `count` bytes at `offset` out of a read-only mapping of the file,
  // no system call once the mapping covers them; -1 when the file cannot be
  // mapped (in memory, closed, refused). The caller knows the file holds
  // those bytes: it read a size that no cut can have passed since (one taken
  // under a lock it still holds), as a byte past the end would fault.
  // `ahead` (-1: none) is where the caller reads `count` bytes next, in the
  // file as it knows it: their lines are asked of memory now (a hint that
  // reads nothing and cannot fault), so that a walk reading records in no
  // order does not wait for each in turn.
  virtual int32_t ReadMapped(void* buffer, int32_t count, int64_t offset, int64_t ahead);
  // The same for many pieces of `count` bytes under one hold of FileLock
  // (a walk's records): piece i from offsets[i] to dests[i], the lines of
  // the pieces a few places on asked of memory meanwhile. `n` when all are
  // copied, -1 (nothing copied) when the file cannot be mapped.
  virtual int32_t ReadMappedPieces(const int64_t* offsets, uint8_t* const* dests, int32_t n, int32_t count);
  // A new handle (1 or more) or minus an engine error code.
  virtual int32_t CreateFile();
  virtual int32_t OpenFile();
  virtual void CloseFile(uint32_t handle);
  // 0 or minus an engine error code.
  virtual int32_t RenameFile(const std::string& newName);
  virtual int32_t DeleteFile();
  // Closes `handle` and, when it was the last one, deletes the file.
  virtual void CloseAndDelete(uint32_t handle);
  // Bytes moved; -1 when the transfer failed. Count 0 on Write sets the end
  // of the file at the handle's position.
  virtual int32_t Read(uint32_t handle, void* buffer, int32_t count);
  virtual int32_t Write(uint32_t handle, const void* buffer, int32_t count);
  // The same at `offset`, leaving the handle's position as it was; a disk
  // file moves the bytes in one positioned call.
  virtual int32_t ReadAt(uint32_t handle, void* buffer, int32_t count, int64_t offset);
  virtual int32_t WriteAt(uint32_t handle, const void* buffer, int32_t count, int64_t offset);
  virtual bool Flush(uint32_t handle);
  // Origin 0 start, 1 current, 2 end; the new position (0 for an unknown
  // handle; another origin leaves the position).
  virtual int64_t Seek(uint32_t handle, uint16_t origin, int64_t offset);
  virtual bool LockRange(uint64_t offset, uint64_t length);
  virtual bool UnlockRange(uint64_t offset, uint64_t length);
  // Each range as UnlockRange, in order; the number released from the front.
  virtual size_t UnlockRanges(const std::vector<TOsLockRange>& ranges);

  uint16_t OpenCount();
  uint32_t LastHandleId() const { return lastHandleId_; }
  // Idle handles (see TOstrakFileHandleRecord::Idle): whether `handle` is
  // one and is marked as asked; the handles that are not idle; every idle one.
  bool MarkIdle(uint32_t handle, bool idle);
  bool IsIdle(uint32_t handle);
  uint16_t LiveCount();
  std::vector<uint32_t> IdleHandles();
  // The share lock of a shared disk file whose handles are all idle is
  // given up, and taken again (with the check that the name still names the
  // file) before one is used; false for anything else.
  virtual bool SuspendShare() { return false; }
  virtual bool ResumeShare() { return false; }
  // Spare files (disk files only, see TOstrakPhysicalFile): whether this is
  // one; the last handle closed into one (false, with nothing done, when the
  // file cannot be kept); the system file of a spare closed.
  virtual bool IsSpare() { return false; }
  virtual bool KeepAsSpare(uint32_t) { return false; }
  virtual void DropSpare() {}
  // FileLock, for a seek and the transfer that belongs to it.
  void Lock() { FileLock.Enter(); }
  void Unlock() { FileLock.Leave(); }

 protected:
  TOstrakFileHandleRecord* FindHandle(uint32_t handle);
  // Engine code of the thread's last OS error, through the owner when set.
  int32_t LastOsErrorResult();

  int64_t Size = 0;

 private:
  // Binary search by start: found, and the index of the first range starting
  // above `offset` when not found.
  bool FindRange(uint64_t offset, size_t& index) const;

  std::vector<TOstrakLockRange> lockRanges_;
  uint16_t openCount_ = 0;
  std::vector<TOstrakFileHandleRecord> handles_;
  uint32_t lastHandleId_ = 0;
};

class TOstrakMemoryFile : public TOstrakFile {
 public:
  explicit TOstrakMemoryFile(TOstrakEngineManager* owner);
  ~TOstrakMemoryFile() override;

  int32_t CreateFile() override;
  int32_t Read(uint32_t handle, void* buffer, int32_t count) override;
  int32_t Write(uint32_t handle, const void* buffer, int32_t count) override;

  uint64_t AllocatedSize() const { return allocatedSize_; }
  size_t BlockCount() const { return blocks_.size(); }

 private:
  // Grows to `newSize` rounded up to whole blocks (new blocks are zero); 0
  // frees every block; never shrinks otherwise.
  void SetAllocatedSize(uint64_t newSize);
  void ZeroRange(uint64_t from, uint64_t to);
  void CopyIn(uint64_t offset, const uint8_t* source, int32_t count);
  void CopyOut(uint64_t offset, uint8_t* dest, int32_t count) const;

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint64_t allocatedSize_ = 0;
};

class TOstrakPhysicalFile : public TOstrakFile {
 public:
  explicit TOstrakPhysicalFile(TOstrakEngineManager* owner);
  ~TOstrakPhysicalFile() override;

  int64_t GetSize() override;
  int64_t SizeInPlace() override;
  bool NothingOnDisk() override;
  int32_t CreateFile() override;
  int32_t OpenFile() override;
  void CloseFile(uint32_t handle) override;
  int32_t RenameFile(const std::string& newName) override;
  int32_t DeleteFile() override;
  void CloseAndDelete(uint32_t handle) override;
  int32_t Read(uint32_t handle, void* buffer, int32_t count) override;
  int32_t Write(uint32_t handle, const void* buffer, int32_t count) override;
  int32_t ReadAt(uint32_t handle, void* buffer, int32_t count, int64_t offset) override;
  int32_t WriteAt(uint32_t handle, const void* buffer, int32_t count, int64_t offset) override;
  int32_t ReadMapped(void* buffer, int32_t count, int64_t offset, int64_t ahead) override;
  int32_t ReadMappedPieces(const int64_t* offsets, uint8_t* const* dests, int32_t n, int32_t count) override;
  bool Flush(uint32_t handle) override;
  int64_t Seek(uint32_t handle, uint16_t origin, int64_t offset) override;
  bool LockRange(uint64_t offset, uint64_t length) override;
  bool UnlockRange(uint64_t offset, uint64_t length) override;
  // One system call per run of ranges that adjoin in the file.
  size_t UnlockRanges(const std::vector<TOsLockRange>& ranges) override;

  bool SuspendShare() override;
  bool ResumeShare() override;

  bool IsOsOpen() const { return osHandle_.load() >= 0; }

  // A temporary file of the session's own folder, exclusive, closed for the
  // last time, may stay registered as a spare: no handle, its system file
  // kept open (with its share lock) and cut to nothing. The next create of
  // its name takes it as it is, where a new file would cost an open, a
  // lock, and a delete and a close at its end. Nobody else writes that
  // folder, so the name still names the file.
  bool IsSpare() override;
  bool KeepAsSpare(uint32_t handle) override;
  void DropSpare() override;

 private:
  void CloseOsHandle();

  // -1 while the operating-system file is closed. It changes only while no
  // opener holds a handle, so the lock calls read it without FileLock and a
  // long copy holding FileLock does not stall other sessions' locks.
  std::atomic<int32_t> osHandle_{-1};
  // The file's size while this object made it and alone writes it (created
  // exclusively, every write and cut through WriteAt); -1 when not known. A
  // cut to that size changes nothing and is left out. Guarded by FileLock.
  int64_t knownSize_ = -1;
  // Guarded by FileLock.
  bool spare_ = false;
  // Writes to a fresh temporary file of the session's own folder that are
  // held in memory instead of written: while any is held the file on disk
  // holds none of its own bytes (it is empty, or holds part of the held
  // runs after a failed attempt to write them) and its bytes are the held
  // runs with zeros between them, up to heldEnd_. A small result's header and definitions
  // thus never reach the disk when the file goes back to being a spare
  // before anything else is written. Any other use of the file writes them
  // out first (PutOutHeld); reads at an offset are served from them.
  // Guarded by FileLock.
  struct THeldRun {
    int64_t At = 0;
    std::vector<uint8_t> Bytes;
  };
  std::vector<THeldRun> held_;
  int64_t heldEnd_ = 0;
  bool HoldWrite(const void* buffer, int32_t count, int64_t offset);
  bool PutOutHeld();
  int32_t ReadHeld(void* buffer, int32_t count, int64_t offset) const;
  // The mapping made to cover the first `end` bytes (under FileLock).
  bool MapUpTo(int64_t end);
  // The read-only mapping of the open system file's first mapLength_ bytes
  // (ReadMapped), null when none; copies out of it are made under FileLock,
  // so a remap or the close that drops it never pulls it from under one.
  const uint8_t* map_ = nullptr;
  int64_t mapLength_ = 0;
};

}  // namespace ostrak
