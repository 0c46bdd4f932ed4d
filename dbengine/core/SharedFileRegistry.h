// The operations on the engine manager's shared-file registries
// (PhysicalFiles, MemoryFiles and their locks) and the file copies. A
// TOstrakSharedFileRegistry holds no state of its own: it is a view of one
// manager's registries, made wherever it is needed (SharedFiles).
//
// What it keeps and which rules hold:
// - PhysicalFiles and MemoryFiles own their TOstrakFile objects, sorted by
//   name. Memory names compare trimmed and without regard to case; physical
//   names compare trimmed, byte for byte, because one key must name one file
//   on a case-sensitive file system (table files are lower case on disk).
// - A physical file is registered while it has handles or is a spare; a
//   memory file from its creation until it is deleted, or closed for the
//   last time while temporary, or the registry is cleared at engine shutdown.
// - Lock order: a registry's lock, then the locks of a file in it. Every
//   change takes the write side; memory listings and tests take the read
//   side; FindSharedFile expects its caller to hold the lock.
// - Results: 0 or a handle for success, minus an engine error code otherwise
//   (-11010 unknown, -11013 in use or exclusive). Nothing here raises for
//   those; the copies raise the engine errors of their transfers.
// - Copy streams are raw bytes, or the compression marker (MD5 of
//   CompressionMarkerText), a level byte, then blocks of a signed 32-bit
//   little-endian length and at most CopyStreamMaxBlockLength bytes that
//   inflate to at most CopyBlockSize bytes. Streams are outside input: every
//   length is checked before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/util/Md5.h"
#include "dbengine/util/ObjectLists.h"
#include "dbengine/util/Threads.h"

namespace ostrak {

class TOstrakEngineManager;
class TOstrakFile;

// The fixed text whose MD5 digest marks a compressed copy stream. Backups,
// restores and table copies of every engine must agree on it.
inline constexpr char CompressionMarkerText[] = "OSTRAK-COPY";
static_assert(sizeof(CompressionMarkerText) == 12, "the marker text has 11 characters");
// Source bytes per compressed block, and the largest stored block length.
inline constexpr int32_t CopyBlockSize = 65536;
inline constexpr int32_t CopyStreamMaxBlockLength = 131072;
// The 16-byte marker.
const TOstrakMD5Digest& CompressionMarker();

// Progress of a copy: the name of the copy's own file and a percentage.
using TOstrakCopyProgress = std::function<void(const std::string& fileName, uint16_t percent)>;

class TOstrakSharedFileRegistry {
 public:
  explicit TOstrakSharedFileRegistry(TOstrakEngineManager& owner);

  TOstrakEngineManager* Owner;

  // Binary search of one registry; the caller holds its lock. When absent,
  // `index` is where the name would be inserted.
  bool FindSharedFile(const std::string& name, bool inMemory, int32_t& index);
  // Memory names in the memory registry; physical names on disk (a file that
  // only the registry knows does not count). Hidden has no meaning here.
  bool FileExists(const std::string& name, bool inMemory, bool hidden);
  // Empties `list`, then adds the names that match `mask`: registered memory
  // files (with their directory and "/" when `withPath`), or the files of the
  // mask's directory on disk (never with paths).
  void GetFileNames(bool inMemory, const std::string& mask, bool withPath, bool withExtension,
                    std::vector<std::string>& list);
  // `directory` + "/" + the first five digits of the thread id + a counter
  // from 0 + `extension`: the first such name that does not exist. Raises
  // 11013 when all 65536 counters are taken.
  void MakeUniqueFileName(const std::string& directory, const std::string& extension, bool inMemory,
                          bool hidden, std::string& name);
  // The same names from a given thread id and start counter; false after the
  // last counter.
  bool NextUniqueFileName(const std::string& directory, const std::string& extension, bool inMemory,
                          uint32_t threadId, uint32_t& counter, std::string& name);

  int32_t CreateSharedFile(const std::string& name, bool inMemory, bool temporary, bool hidden,
                           TOstrakFile*& file);
  int32_t OpenSharedFile(const std::string& name, bool inMemory, TOstrakFile*& file,
                         bool& forcedReadOnly, bool& readOnly, bool exclusive, bool temporary,
                         bool hidden);
  int32_t CloseSharedFile(TOstrakFile* file, bool inMemory, int32_t handle);
  // Idle handles of disk files (an idle table's). Parking marks `handle`
  // idle and, when no handle of the file is in use any more, gives up the
  // file's share lock: other processes may then open it exclusively, delete
  // or rename it. An open, create, delete or rename of the file in this
  // process finds it held by idle handles alone and closes them first.
  // Resuming makes the handle usable again (the share lock taken again and
  // the name checked when none was held); it fails (minus an engine error
  // code) when the handle is gone or the lock or the name check fails, and
  // then the handle is closed. Releasing closes it when it is still there.
  // `file` and `serial` are looked up among the registered files before
  // either is touched.
  int32_t ParkSharedFile(TOstrakFile* file, int32_t handle);
  int32_t ResumeSharedFile(TOstrakFile* file, uint64_t serial, int32_t handle);
  void ReleaseParkedFile(TOstrakFile* file, uint64_t serial, int32_t handle);
  int32_t RenameSharedFile(const std::string& oldName, bool inMemory, const std::string& newName);
  int32_t DeleteSharedFile(const std::string& name, bool inMemory);
  // Spare files (TOstrakPhysicalFile::KeepAsSpare): at most
  // SpareFilesPerFolder per folder. Whether `name` is one (its create takes
  // it); every spare of `directory` closed and deleted (a session's end).
  // Any other open, rename or delete of a spare's name closes it first.
  static constexpr int32_t SpareFilesPerFolder = 6;
  bool IsSpareFile(const std::string& name);
  void DropSpareFiles(const std::string& directory);

  void ReadLockMemoryFiles();
  void ReadUnlockMemoryFiles();
  void WriteLockMemoryFiles();
  void WriteUnlockMemoryFiles();
  void WriteLockPhysicalFiles();
  void WriteUnlockPhysicalFiles();

  // Copies (FileCopies.cpp). `file` and `handle` are the calling engine
  // file's; SkipCopiedFile's are those of the stream it moves through.
  int32_t CopyFileToNew(TOstrakFile* file, int32_t handle, const std::string& destName,
                        bool destInMemory, uint8_t level, const TOstrakCopyProgress& progress,
                        uint16_t step);
  int32_t CopyFileFromNamed(TOstrakFile* file, int32_t handle, const std::string& sourceName,
                            bool sourceInMemory, const TOstrakCopyProgress& progress,
                            uint16_t step);
  int32_t CopyFileToOpen(TOstrakFile* file, int32_t handle, TOstrakFile* destFile,
                         int32_t destHandle, uint8_t level, const TOstrakCopyProgress& progress,
                         uint16_t step);
  int32_t CopyFileFromOpen(TOstrakFile* file, int32_t handle, TOstrakFile* sourceFile,
                           int32_t sourceHandle, int64_t count, const TOstrakCopyProgress& progress,
                           uint16_t step);
  int32_t SkipCopiedFile(TOstrakFile* file, int32_t handle, int64_t count);

 private:
  TOstrakObjectList& List(bool inMemory);
  // The registered physical file that is `file` with `serial`; -1 if none.
  int32_t IndexOfParked(TOstrakFile* file, uint64_t serial);
  // A file at `index` held by idle handles alone loses them and leaves the
  // list; whether it did.
  bool DropIdleHandles(TOstrakObjectList& list, int32_t index);
  // The same for a spare file: its system file closed, and it leaves the list.
  bool DropSpareFile(TOstrakObjectList& list, int32_t index);
  // Whether the folder of `name` has room for one more spare.
  bool SpareRoomFor(TOstrakObjectList& list, const std::string& name);
  void WriteLock(bool inMemory);
  void WriteUnlock(bool inMemory);
  // Runs `body` on the registry's list under its write lock, released also
  // when `body` throws; `body`'s result.
  template <class Body>
  int32_t UnderWriteLock(bool inMemory, Body&& body);
  TOstrakFile* NewFile(bool inMemory);
};

// The registries of `manager`.
inline TOstrakSharedFileRegistry SharedFiles(TOstrakEngineManager& manager) {
  return TOstrakSharedFileRegistry(manager);
}

// Trimmed names without regard to case (memory registry): -1, 0 or 1.
int32_t CompareSharedFileName(const TOstrakFile& file, const std::string& name);
// Trimmed names byte for byte (physical registry): -1, 0 or 1.
int32_t ComparePhysicalFileName(const TOstrakFile& file, const std::string& name);

}  // namespace ostrak
