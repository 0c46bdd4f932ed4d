// TOstrakDatabaseLockManager: the lock file of one open local database, its
// table directory and the database-wide lock ranges.
//
// What it keeps and which rules hold:
// - File layout (little-endian): u32 change counter at 0 (1 after creation,
//   2147483647 is followed by 1), u32 directory size S at 4 (4 + the entries),
//   then the entries: a length byte and the table name each, slot 1 first.
//   Entries are only appended; a slot never changes while the file exists.
// - The lock file appears complete or not at all: its creator writes the
//   first directory into a private file and links it to the lock-file name,
//   which never replaces an existing file. Only that creator writes the first
//   directory; a file shorter than 8 bytes reads as an empty directory.
// - A directory read from the file is checked before use: 4 <= S <= file
//   size - 4, every entry inside S, at most 4096 entries; else 8961.
// - Byte ranges (D = TransactionBase, T = ReadTableBase = D - 4096, R =
//   65535): directory read lock D + r - 1, directory write lock [D, D + 65534],
//   transaction byte of slot s D - s, all transaction bytes [T, D - 1], all
//   table regions [T - 4096 R, T - 1]. Byte 2^63 - 1 is never locked.
// - All transaction bytes are taken around those this database holds
//   already (the table locks of its tables keep their own byte), and given
//   back the same way; a byte held before stays held after.
// - Locks go through the engine file's SetRegionLock: the kernel's open-file
//   locks between processes, the shared file's range list inside this one.
// - NoLocking (file not creatable, not openable for writing): every lock and
//   unlock succeeds at once and the directory is neither read nor written.
// - The directory is read under the directory read lock and appended under
//   the write lock; the counter tells whether the cached copy is current.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/LockWait.h"
#include "dbengine/storage/TableLockManager.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakEngineFile;
class TOstrakEngineManager;

// What the lock file needs of its database (the database manager).
class TOstrakLockFileOwner {
 public:
  virtual ~TOstrakLockFileOwner() = default;
  virtual TOstrakEngineManager& GetEngine() = 0;
  // The database's text for messages.
  virtual std::string GetDatabaseName() = 0;
  // The folder, ending with the path delimiter.
  virtual std::string GetDirectory() = 0;
  virtual bool IsMemoryDatabase() = 0;
  // The tables of the folder, without extension, in folder order.
  virtual void GetTableNames(std::vector<std::string>& list) = 0;
  // Once per lock wait, after the first refusal: the owner gives up what it
  // may hold only for speed (idle scans' read locks).
  virtual void BeforeLockWait() {}
};

class TOstrakDatabaseLockManager : public TOstrakBaseObject {
 public:
  static constexpr int32_t MaxSlots = 4096;
  // Directory locks wait this long.
  static constexpr uint32_t DirectoryWaitSeconds = 90;

  explicit TOstrakDatabaseLockManager(TOstrakLockFileOwner* database);
  ~TOstrakDatabaseLockManager() override;
  TOstrakDatabaseLockManager(const TOstrakDatabaseLockManager&) = delete;
  TOstrakDatabaseLockManager& operator=(const TOstrakDatabaseLockManager&) = delete;

  TOstrakLockFileOwner* Database;
  std::unique_ptr<TOstrakEngineFile> LockFile;
  std::vector<uint8_t> DirectoryBuffer;
  uint32_t CachedChangeCount = 0;
  uint16_t DirectoryReadByte = 0;
  TOstrakObjectList Directory{true};  // of TOstrakTableLockManager; position + 1 = slot
  bool NoLocking = false;
  // Time and pauses of every wait; tests put their own clock here.
  TOstrakLockClock* Clock = &DefaultLockClock();
  // How long this database's table write locks wait, in milliseconds; -1
  // (the default) takes the engine's TableWriteLockTimeout. A session whose
  // thread must not stall (a window trying a held write again) sets 0 for a
  // single try; the engine's setting is shared by every session.
  int64_t TableWriteWaitMs = -1;

  void OpenLockFile();
  void ReadLockDirectory();
  void ReadUnlockDirectory();
  void WriteLockDirectory();
  void WriteUnlockDirectory();
  void ReadDirectory();
  void WriteDirectory();
  TOstrakTableLockManager* GetTableLockManager(const std::string& tableName);
  // All transaction bytes (whole-database transactions, backup, restore).
  // Raises 10229 when they cannot be had, 10230 for an unlock without lock.
  void TransactionLock();
  void TransactionUnlock();
  // All table regions (whole-database commit, restore).
  void WriteLockAll();
  void WriteUnlockAll();
  void GetDatabaseName(std::string& name);

  int32_t EntryCount() const { return Directory.Count(); }
  TOstrakTableLockManager* Entry(int32_t index) const {
    return static_cast<TOstrakTableLockManager*>(Directory.GetItem(index));
  }

  // Waits for one range (true when granted). WaitReadLock takes one random
  // byte of a region and draws a new byte after each refusal.
  bool WaitLock(uint64_t offset, uint64_t length, uint32_t waitSeconds);
  bool WaitLockMs(uint64_t offset, uint64_t length, uint32_t waitMs);
  // The wait of a table write lock (TableWriteWaitMs or the engine's).
  uint32_t WriteWaitMs();
  bool WaitReadLock(uint64_t regionStart, uint16_t& readByte, uint32_t waitSeconds);
  bool Unlock(uint64_t offset, uint64_t length);
  // One try, given back at once: true when another holder (or this file's
  // own lock) has a byte of the range. False without locking.
  bool HeldElsewhere(uint64_t offset, uint64_t length);

  TOstrakEngineManager& Engine();
  [[noreturn]] void Raise(uint16_t code, const std::string& table = {});

  // Offsets from the engine's layout.
  uint64_t DirectoryBase();
  uint64_t TableBase();

 private:
  bool TryCreateLockFile(const std::string& name);
  void BuildInitialDirectory();
  void EncodeDirectory(uint32_t counter, std::vector<uint8_t>& bytes) const;
  bool TryLock(uint64_t offset, uint64_t length);
  // The owner's BeforeLockWait, the first time a wait is refused.
  void FirstRefusal(bool& refused);

  // The ranges TransactionLock took, and the entries whose byte was held
  // before it.
  std::vector<std::pair<uint64_t, uint64_t>> transPieces_;
  std::vector<TOstrakTableLockManager*> transPrior_;
  bool transLocked_ = false;
};

}  // namespace ostrak
