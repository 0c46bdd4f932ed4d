// TOstrakTableAccess: the cursor's side of its table manager: the change
// counters it last saw, the read and write locks, scan brackets, and the
// record slots and counters of the table's files.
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

  // Scan brackets (see TOstrakCursorCore::OpenScanBracket).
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
