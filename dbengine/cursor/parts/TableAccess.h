// TOstrakTableAccess: the cursor's side of its table manager: the change
// counters it last saw, the read and write locks, scan brackets, the record
// slots and counters of the table's files, and the table's figures (sizes,
// counts, header values; open or closed).
//
// Rules it keeps:
// - The cache may drop every cached buffer while it fetches one (the read
//   lock found another process's change), freeing the pages in use. Reads
//   therefore hold at most one cache page across a fetch and keep what they
//   need of it (a key, a number) in their own buffers; a fetch that reports
//   the change (false here) restarts the operation.
// - A scan bracket (a statement's, a loop's) spans many operations and gives
//   the read lock up only between them (ScanStep's yield, or before this
//   process waits for a lock); the table manager counts the brackets of all
//   its cursors and drops the lock only when the last one closes.
// - Exclusive and files-read-only cursors take no lock and make no change
//   check (Guarded is false for them, and for remote cursors, whose locks
//   live on the server).
// - Another writer's change that a lock finds (or that moved the change
//   counters since SaveChangeCounts) goes to the cursor's view through the
//   hook the cursor gave at construction; this part keeps no view.
// - Whether another writer can commit unseen is asked of the table manager
//   only (CommitsShutOut, HoldsRead), never worked out from its lock fields.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

class TOstrakTableAccess {
 public:
  // Called when a lock found another writer's change (`changed`), or to
  // look for one in the change counters.
  using TChangeHook = void (*)(TOstrakCursorCore& cursor, bool changed);
  TOstrakTableAccess(TOstrakCursorCore& cursor, TChangeHook changeHook) : cursor_(cursor), changeHook_(changeHook) {}
  TOstrakTableAccess(const TOstrakTableAccess&) = delete;
  TOstrakTableAccess& operator=(const TOstrakTableAccess&) = delete;

  // Whether this cursor takes locks and checks for changes: open, local,
  // neither exclusive nor over read-only files.
  bool Guarded() const;
  // The table's files were opened read-only (taken at open).
  bool FilesReadOnly() const { return filesReadOnly_; }
  void TakeFilesReadOnly();

  // Change detection: the table's change counters taken as seen, and
  // whether they moved since.
  void SaveChangeCounts();
  bool HasTableChanged() const;

  // The table's read lock (true when it found another writer's change) and
  // the end of an operation's bracket; the write lock, whose change found
  // goes to the hook.
  bool ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();
  // Lets writers in between steps of a long build or walk: the read lock
  // is dropped (not in strict mode, nor inside another operation's
  // bracket); the next fetch takes it again. Whether it gives the lock up
  // here.
  void YieldReadLock();
  bool YieldReleasesReadLock() const;

  // Scan brackets: a statement or a loop of operations keeps the table's
  // read lock across its operations, so the lock, the journal check and the
  // change check come once per bracket, not once per fetch. ScanStep, after
  // each record the loop reads, yields (lock given up, a waiting writer let
  // in, lock and checks again; the next operation resumes by key) every
  // max(TableMaxReadLockCount, records div TableMaxReadLockCount) records.
  // Cursors that take no locks open none. Close ends the cursor's brackets.
  void OpenScanBracket();
  void CloseScanBracket();
  void CloseScanBrackets();
  void ScanStep();

  // Record slots. The free-list head (or a new record) made live: its
  // number in bytes 1-4; false when the table changed.
  bool TakeFreeRecord(TOstrakRecord*& record);
  void MarkRecordDeleted(TOstrakRecord& record);
  // The cache's buffer of a record; false when the table changed. With
  // `ownNumber` a live record gets its number in bytes 1-4 (not for a source
  // copy).
  bool GetRecordBuffer(uint32_t number, TOstrakRecord*& record, bool ownNumber,
                       uint8_t direction = kNoDirection);
  void ReleaseRecordBuffer(TOstrakRecord* record);
  void SetFreeRecordHead(uint32_t record);
  void SetFreeBlobBlockHead(uint32_t block);

  // Counters of the table's header.
  uint32_t NextRecordID();
  void SetLastRecordID(uint32_t id);
  uint32_t NextBlobID();
  void SetTableRecordCount(uint32_t n);
  void IncTableRecordCount();
  void DecTableRecordCount();

  // Table-manager accessors (TableAccessFigures.cpp). A closed cursor's
  // figures come from its table's data header where the header holds them,
  // else 0.
  uint32_t GetNextFreeIndexPage() const;
  uint32_t GetIndexRootPage(const TOstrakCursorCore::TIndexDescription& tree) const;
  uint32_t GetLastRecordID() const;
  uint32_t GetLastAutoIncValue() const;
  void SetLastAutoIncValue(uint32_t value);
  static void GetRecordHash(const uint8_t* record, uint8_t* hash);
  static void SetRecordHash(uint8_t* record, const uint8_t* hash);
  uint32_t GetNextFreeRecord() const;
  uint32_t GetNextFreeBlobBlock() const;
  uint32_t GetBlobBlockSize() const;
  uint32_t GetBlobBlockDataSize() const;
  uint32_t GetIndexPageSize() const;
  uint32_t GetIndexPageDataSize() const;
  uint32_t GetLocaleID() const;
  uint16_t GetUserMajorVersion() const;
  uint16_t GetUserMinorVersion() const;
  // The data header of the named table for the getters of a closed cursor
  // (the core's ReadClosedDataHeader when closed).
  void GetDataHeader(uint8_t* header) const;
  TOstrakDataHeader ClosedDataHeader() const;

  // Counts and header values of the table.
  uint32_t GetTableRecordCount() const;
  uint32_t GetPhysicalRecordCount() const;
  uint32_t GetIndexPageCount() const;
  uint32_t GetBlobBlockCount() const;
  // The blocks a BLOB of `size` bytes spans from `offset`.
  uint32_t GetBlobBlockCount(uint32_t size, uint32_t offset) const;
  bool InTransaction() const;
  std::string GetDescription() const;
  double GetLastUpdated() const;
  bool IsEncrypted() const;
  std::string GetPassword() const;

  // The cursor's side of the locks that need no view, of flushing and of
  // the table's size. Record and table locks, which rebuild the view when
  // they find a change, are the core's.
  void UnlockTable();
  bool LockSemaphore(uint32_t number);
  bool UnlockSemaphore(uint32_t number);
  void FlushOSBuffers();
  void FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                    bool blobChanged);
  int64_t GetTableSize() const;
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;

 private:
  TOstrakTableManager& Table() const { return *cursor_.Table(); }
  bool IsOpenNow() const { return cursor_.IsOpen() && cursor_.Table() != nullptr; }

  TOstrakCursorCore& cursor_;
  TChangeHook changeHook_;
  bool filesReadOnly_ = false;
  uint32_t savedDataChangeCount_ = 0;
  uint32_t savedIndexChangeCount_ = 0;
  uint32_t savedBlobChangeCount_ = 0;
  uint32_t scanBrackets_ = 0;  // scan brackets this cursor opened on its table
  uint32_t scanSteps_ = 0;     // records since the last yield
  uint32_t scanInterval_ = 0;  // records between yields
};

}  // namespace ostrak
