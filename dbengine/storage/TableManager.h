// TOstrakTableManager: one open table of one database, shared by every cursor
// of that database on it. It owns the table's data, index and BLOB files, opens,
// creates, closes, renames and deletes them, writes and drops their headers and
// definitions, notices other processes' changes, and holds the table's record,
// table and semaphore locks, its lock-file entry and its part in a transaction.
//
// What it keeps and which rules hold:
// - File names: directory + the table name in lower case, whose extension is
//   replaced when it is the data-file extension and appended otherwise. A
//   table name is one path component (no "/", "\" or NUL, not "." or "..", not
//   empty, at most 255 bytes); anything else is refused with 11013.
// - Counts never go below 0. The files are closed before the object is freed.
// - A flush writes each file's definitions, then its header; the data header
//   is the last write of a flush, and it is written whenever any other header
//   was, so other processes watch only the data header's change counter.
// - Every write to a table file on disk (not in memory, not a temporary
//   table) happens under the table's journal (TOstrakTableJournal): a flush,
//   a commit, a write-lock release and a close are each all or nothing
//   across a killed process. A journal left by a writer that is gone is
//   rolled back before anything is read: at the open and whenever a read,
//   write, table or transaction lock is newly taken.
// - A flush that fails is undone on disk; its units and headers count as
//   unwritten again (still cached), so a later flush writes them all. Only an
//   exclusive table keeps the journal of a failed flush instead (its spilled
//   units live on disk alone), and finishes it with the next flush.
// - Once a journal left is undone, no header of an open table counts more
//   units than its file holds (an append would write at the counted end):
//   checked at the open (under the read lock for a shared table, whose
//   headers are read again there) and at every reading of a header after
//   it; 8961 otherwise, the files untouched. An open without validation
//   (repair, alter, a journal's undo) takes the counts as they are.
// - Change detection compares the data header's counter on disk with the
//   one this table last read or wrote (DiskChangeCount), never with the
//   counter in memory, which unwritten changes move.
// - Inside a transaction nothing is written. InTrans stays set until the
//   commit's flush has succeeded (a separate Committing flag lets the flush
//   write), so a failed commit leaves the table in the transaction and the
//   rollback discards its changes and frees its locks. A rollback releases
//   every lock whatever fails, and cuts each file back to its header's end.
// - The table lock holds the table's transaction byte too, so a table lock
//   and a transaction on the same table exclude each other (OwnTransByte:
//   the byte is this table's own single lock, not part of a whole-database
//   range). A flush under the table lock takes the write region meanwhile.
// - The lock state (TLockState) is the table manager's alone: other parts
//   change it only through the lock operations and learn of it only through
//   the questions (HoldsRead, InOperation, InScan, ScanIdle, StrayReadLock,
//   CommitsShutOut, ...). Its rules, checked where every lock operation
//   ends (CheckLockState, in builds with assertions):
//   - a record is never in both Records and DeferredUnlocks; the table lock
//     is granted only while both are empty, and neither gains a record while
//     the table lock or its deferred release stands;
//   - ScanBrackets never exceed ReadBrackets;
//   - Committing, deferred record unlocks and a deferred table unlock exist
//     only inside a transaction;
//   - a table lock, and its release deferred to the transaction's end, hold
//     the transaction byte; so does OwnTransByte;
//   - a lock entry exists only for a shared local table.
// - Record, table and semaphore retries pause LockWaitTime through the lock
//   clock of the database; at most LockRetryCount + 1 attempts.
// - A change unit (BeginChange .. CommitChange or RollbackChange) covers one
//   change of the table's contents (a record appended, changed or deleted,
//   an index built): the three headers are kept when it begins and every
//   cached unit before its first change in it; a rollback puts all of it
//   back, drops the units appended past the old ends and marks what it put
//   back changed, so the next flush writes it over a flush that failed part
//   way. A unit begun inside another joins it: only the outermost commits
//   or rolls back.
// - A table with read-only files cannot hold write locks on them, so its
//   semaphores are refused (LockSemaphore returns false).
// - A file swap a killed process left (TOstrakSwapIntent) is settled before
//   the open reads any file, and a missing index file is not recreated while
//   a swap is pending in the folder.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/core/ChangeUnit.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/LockWait.h"
#include "dbengine/storage/BlobFile.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexFile.h"
#include "dbengine/storage/RecordNumberSet.h"
#include "dbengine/storage/TableFileOwner.h"
#include "dbengine/storage/TableFlush.h"
#include "dbengine/storage/TableJournal.h"
#include "dbengine/storage/TableLockManager.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakDatabaseManager;
class TOstrakEngineManager;
class TOstrakSessionManager;

// True for a name that is one path component of at most 255 bytes.
bool IsSafeTableName(const std::string& name);

class TOstrakTableManager : public TOstrakBaseObject, public TOstrakTableFilesOwner {
 public:
  explicit TOstrakTableManager(TOstrakDatabaseManager* database);
  ~TOstrakTableManager() override;
  TOstrakTableManager(const TOstrakTableManager&) = delete;
  TOstrakTableManager& operator=(const TOstrakTableManager&) = delete;

  TOstrakDatabaseManager* Database;
  uint16_t OpenCount = 0;
  uint16_t HoldCount = 0;
  // One more hold (a live SQL result); saturates at 65535 as opening does.
  void IncHoldCount() {
    if (HoldCount < UINT16_MAX) ++HoldCount;
  }
  std::string Name;
  std::string DisplayName;
  bool Opened = false;
  bool Exclusive = false;
  bool ReadOnly = false;
  bool FilesReadOnly = false;
  bool Temporary = false;
  // Set by an open that recreated the index file; the first cursor open that
  // sees it rebuilds the primary index and clears it, so later opens do not
  // insert every key again.
  bool IndexFileRecreated = false;
  bool HeadersChanged = false;

  // File names as the last BuildFileNames made them.
  std::string DataFileName, IndexFileName, BlobFileName, JournalFileName;
  // The data header's change counter as this table last read it from disk
  // or wrote it there.
  uint32_t DiskChangeCount = 0;

  // The lock state: what this process holds of the table's locks and where
  // its transaction stands, kept together so that the rules above can be
  // checked as one (Breach). Private to the table manager: the other engine
  // parts ask the questions below and change it only through the lock
  // operations.
  struct TLockState {
    // The table's entry in the lock file: none for a table no other process
    // reaches (open exclusively, read-only files) and for a remote table.
    TOstrakTableLockManager* Entry = nullptr;
    TRecordNumberSet Records;          // record locks held
    TRecordNumberSet DeferredUnlocks;  // released by the transaction's end
    bool TableLocked = false;
    bool TableUnlockDeferred = false;
    std::set<uint32_t> Semaphores;
    // Operation brackets of this table's cursors that are open now: each
    // change check opens one, each cursor ReadUnlock closes one, and the
    // read lock (the one lock entry every cursor of the database shares)
    // goes only when the last one closes, so a nested operation never drops
    // its caller's lock.
    uint32_t ReadBrackets = 0;
    // Of those, the brackets of scans (a statement's or a loop's, across
    // many operations). While every open bracket is a scan's, no operation
    // is inside the table, and the read lock may be given up and taken
    // again (a yield).
    uint32_t ScanBrackets = 0;
    // Inside a transaction; InTransaction() answers the caches and is false
    // while the commit writes.
    bool InTrans = false;
    // Set only while a commit writes.
    bool Committing = false;
    bool OwnTransByte = false;
    // The first rule of the lock state this one breaks (empty when none),
    // for a table `remote` or not and `shared` (open neither exclusively nor
    // with read-only files) or not.
    std::string Breach(bool remote, bool shared) const;
  };

  // Questions on the lock state.
  // This process holds the table's read lock.
  bool HoldsRead() const;
  // An operation's (or a scan's) bracket is open on the table.
  bool InOperation() const { return locks_.ReadBrackets > 0; }
  // A scan's bracket is open: the read lock stays across the scan's steps.
  bool InScan() const { return locks_.ScanBrackets > 0; }
  // Every open bracket is a scan's: no operation is inside the table.
  bool ScanIdle() const { return locks_.ScanBrackets > 0 && locks_.ReadBrackets == locks_.ScanBrackets; }
  // At most one bracket is open, and no scan's: the read lock is the
  // operation running's alone, which may give it up between its steps.
  bool OperationMayYield() const { return locks_.ReadBrackets <= 1 && locks_.ScanBrackets == 0; }
  // The read lock is held with no bracket open (a read outside every
  // operation took it): the next bracket's close gives it back.
  bool StrayReadLock() const;
  // No other process can commit to the table without this one seeing it:
  // the table is this process's alone (no lock entry: open exclusively, or
  // read-only files, whose changes are never looked for), or the locks held
  // keep every other writer out (the read or the write lock; the
  // transaction byte, held by a table lock or a transaction, while no
  // journal of this table was abandoned for another process to undo) and
  // the lock file works. False for a remote table. Kept state of this
  // table is trusted in place of a read only while this holds.
  bool CommitsShutOut() const;
  bool TableLocked() const { return locks_.TableLocked; }
  // Inside a transaction until its end (also while the commit writes).
  bool InTrans() const { return locks_.InTrans; }
  size_t LockedRecordCount() const { return locks_.Records.size(); }
  // The table's entry in the lock file (none for a table no other process
  // reaches): for the database's lock order and for tests.
  const TOstrakTableLockManager* LockFileEntry() const { return locks_.Entry; }

  // Life cycle.
  void Open(bool uncounted, bool validate);
  // With `park` the last close keeps the table idle when it can (ParkFiles):
  // still Opened, its files parked.
  void Close(bool discard, bool uncounted, bool park = false);
  // An idle table (its database keeps the last one closed): its files and
  // cache stay while nothing of it is held, neither lock nor share lock.
  // ParkFiles is false when the table cannot stay so; its files may be
  // parked in part then (CloseFiles closes them all). ResumeFiles takes the
  // share locks again and is true when the table may be used as it is:
  // its files still under their names, no swap under way, and the data
  // header as this table last read or wrote it (every write of a table
  // writes that header last, with a new counter and time).
  bool ParkFiles();
  bool ResumeFiles(bool validate);
  // Whether the next close deletes the table's files: a temporary table
  // held exclusively by one use, its data and index files by this table
  // alone. What would be written for a later opener may be left out then.
  bool GoesAtNextClose();
  // Whether the table's data and index files hold none of their bytes on
  // disk (a small private result's: its header and definitions held in
  // memory, see TOstrakPhysicalFile).
  bool NothingOnDisk() const;
  // A closed temporary table of the session's own folder may be kept by its
  // database for the next one created there (its file objects and their
  // allocations taken over): only when nothing of it is open, held, locked,
  // journalled, enciphered or hooked. ResetForReuse gives it a fresh
  // object's state before it is created again under any name.
  bool MayBeKeptAsSpare() const;
  void ResetForReuse();
  struct TCreateParams {
    uint32_t LocaleID = 0;
    uint16_t UserMajorVersion = 0;
    uint16_t UserMinorVersion = 0;
    bool Encrypted = false;
    std::string Password;
    std::string Description;
    uint32_t IndexPageSize = 4096;
    uint32_t BlobBlockSize = 1024;
    int32_t LastAutoIncValue = 0;
    std::vector<TOstrakFieldDesc> Fields;
    uint8_t HighestIndexSlot = 0;
    // Slot 0 primary, 1..30 secondary, 31 full text; empty: the defaults.
    std::vector<TOstrakIndexDesc> Indexes;
    bool ApplyTemporary = false;
    bool IndexNoEviction = false;
  };
  void CreateTable(const TCreateParams& params);
  // The stored digest of a new encrypted table's password: the session's
  // password of that text (asked for until one is found, else 10498)
  // becomes the table's, and its digest is enciphered with its own key.
  void SetCreatePassword(const std::string& password, uint8_t digest[16]);
  // New table attributes into the data header (the digest of `password`
  // when encrypted, else zeros); marked changed.
  void SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc, uint32_t blobBlockSize,
                         uint32_t indexPageSize, const std::string& description, const std::string& password,
                         bool encrypted, uint16_t userMinor);
  void DeleteFiles();
  void RenameFiles(const std::string& targetDirectory, const std::string& newName,
                   bool backupNames);
  void BuildFileNames(bool applyTemporary);
  // Directory + the name's base with `extension`, in lower case.
  std::string FileNameWith(const std::string& directory, const std::string& name,
                           const std::string& extension) const;
  // The same rule without a table manager (one costs its file buffers).
  static std::string FileNameWith(TOstrakEngineManager& engine, const std::string& directory,
                                  const std::string& name, const std::string& extension);

  // Headers and buffers.
  void ReadHeaders();
  void ValidateHeaders();
  bool CheckForChanges();
  void FlushBuffers(bool trimCache, bool forceDataHeader, bool forceIndexHeader,
                    bool forceBlobHeader, bool forceOSFlush);
  void MarkHeadersChanged(bool data, bool index, bool blob);
  void DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs);
  void FlushOSBuffers();
  void TruncateFiles();
  // Whether any file holds changed units, headers or definitions not yet
  // written.
  bool HasUnwrittenChanges();
  // Whether the table's writes go through a journal (a local table on disk
  // that is neither temporary nor read-only).
  bool Journalled() const { return journal_ != nullptr; }
  bool JournalActive() const { return journal_ != nullptr && journal_->Active(); }

  // Locks (record, table, semaphore in the data file; read, write and
  // transaction in the lock file).
  bool RecordLocked(uint32_t record) const { return locks_.Records.contains(record); }
  bool RecordLockHeld(uint32_t record) const { return locks_.DeferredUnlocks.contains(record); }
  bool LockRecordWithRetry(uint32_t record);
  void UnlockRecord(uint32_t record);
  // A remote table's record lock lives on the server: the client notes the
  // records its cursors locked there (a read with the lock) and forgets
  // them when an edit's end lets them go, so that it needs no request.
  void NoteServerRecordLock(uint32_t record);
  void ForgetServerRecordLock(uint32_t record);
  void UnlockAllRecords(bool deferred);
  bool LockTable();
  void UnlockTable();
  bool LockSemaphore(uint32_t number);
  bool UnlockSemaphore(uint32_t number);
  void UnlockAllSemaphores();
  bool ReadLock();
  void ReadUnlock();
  void OpenReadBracket();
  // Closes one bracket (never below 0) and releases the read lock when none
  // is left open.
  void CloseReadBracket();
  void OpenScanBracket();
  void CloseScanBracket();
  // Between two operations of a scan: gives the read lock up, lets a writer
  // that waits for the table in, and takes the lock again with the journal
  // and change checks. True when the table changed meanwhile. Nothing while
  // an operation is inside the table or a write or transaction lock holds it.
  bool YieldScanLock();
  // Before this process waits for a lock: a read lock that only idle scans
  // hold goes (the next fetch takes it again), so that no two waiters hold
  // each other's table.
  void DropIdleScanLock();
  bool WriteLock();
  void WriteUnlock();
  void StartTransaction();
  void CommitTransaction(bool forceOSFlush, bool end);
  void RollbackTransaction();
  // The steps of a commit, which the database manager runs over every table
  // of a transaction so that all of them commit or none: LockForCommit;
  // WriteCommit (the table's journal stays and names the master journal, if
  // any); the master journal goes (the commit point); FinishCommit (the
  // journal goes; without a master that is the commit point); or, when
  // anything failed, AbortCommit on every table written; then
  // UnlockAfterCommit and EndCommit.
  void LockForCommit();
  void UnlockAfterCommit();
  void WriteCommit(const std::string& masterJournal, bool forceOSFlush);
  void FinishCommit();
  void AbortCommit();
  void EndCommit(bool end);
  // Takes or gives back the table's own transaction byte as the table lock
  // and a transaction over a table list need it.
  void SettleTransByte();

  // Change units (TableChangeUnit.cpp). BeginChange is true when this call
  // opened the unit (not one inside another).
  bool BeginChange();
  void CommitChange();
  void RollbackChange();
  bool InChange() const { return changeDepth_ > 0; }
  TOstrakChangeUnit& Changes() { return changes_; }
  // The table's contents as this process knows them: the stamp moves, to a
  // value no table of the process had before, with every change this table
  // makes (each change unit's begin and end: records, keys, indexes), with
  // every reading of the headers or dropping of cached units (an open, a
  // rollback, emptying, an index file restored) and with every other
  // writer's commit a change check finds. A reader that keeps what it found
  // may use it again while the stamp has not moved, provided another
  // writer's commit cannot have come unchecked meanwhile.
  uint64_t ChangeStamp() const { return changeStamp_; }

  // Test hook, empty in production: called before every index-page fetch,
  // BLOB-block fetch and cursor flush (Fault); a test raises from it to
  // fail that step.
  enum class TFaultPoint { IndexPage, BlobBlock, Flush };
  std::function<void(TFaultPoint)> FaultHook;
  void Fault(TFaultPoint point) {
    if (FaultHook) FaultHook(point);
  }

  // Files and a few of their values.
  TOstrakDataFile& DataFile() { return *dataFile_; }
  TOstrakIndexFile& IndexFile() { return *indexFile_; }
  TOstrakBlobFile& BlobFile() { return *blobFile_; }
  bool HasBlobFile() const;
  // Remote tables: the copy of the server's table state. The headers come
  // with the open reply (read-only and files-read-only bytes, then the data,
  // index and BLOB headers with their definitions); the counters with every
  // cursor state, from the session's reply or a cursor's kept copy of one.
  // Files-read-only forces read-only.
  void ReadRemoteHeaders(TOstrakRemoteReplyReader& reply);
  bool RemoteHeadersRead = false;
  void ReadRemoteCounters(TOstrakRemoteReplyReader& reply) { dataFile_->ReadRemoteCounters(reply); }
  uint16_t GetBlobFieldCount() const { return dataFile_->GetBlobFieldCount(); }
  uint32_t GetRecordCount() const { return dataFile_->GetRecordCount(); }
  uint32_t GetDataChangeCount() const { return dataFile_->GetChangeCount(); }
  uint32_t GetIndexChangeCount() const { return indexFile_->GetChangeCount(); }
  uint32_t GetBlobChangeCount() const { return HasBlobFile() ? blobFile_->GetChangeCount() : 0; }

  // One-line accessors, each forwarding to one file.
  void SetRecordCount(uint32_t n) { dataFile_->SetRecordCount(n); }
  void IncRecordCount() { dataFile_->IncRecordCount(); }
  void DecRecordCount() { dataFile_->DecRecordCount(); }
  uint16_t GetFieldCount() const { return dataFile_->GetFieldCount(); }
  uint32_t GetRecordSize() const { return dataFile_->UnitSize(); }
  uint32_t GetBlobBlockSize() const { return dataFile_->GetBlobBlockSize(); }
  uint32_t GetIndexPageSize() const { return dataFile_->GetIndexPageSize(); }
  uint32_t GetLocaleID() const { return dataFile_->GetLocaleID(); }
  uint16_t GetUserMajorVersion() const { return dataFile_->GetUserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return dataFile_->GetUserMinorVersion(); }
  std::string GetDescription() const { return dataFile_->GetDescription(); }
  double GetLastUpdated() const { return dataFile_->GetLastUpdated(); }
  TOstrakFieldDesc* GetFieldDef(uint32_t position) { return dataFile_->GetFieldDef(position); }
  void UpdateFieldDef(uint32_t position, const TOstrakFieldDesc& d) {
    dataFile_->UpdateFieldDef(position, d);
  }
  TOstrakFieldDesc* FindFieldDefByNumber(uint32_t n) { return dataFile_->FindFieldDefByNumber(n); }
  TOstrakFieldDesc* FindFieldDefByName(const std::string& n) {
    return dataFile_->FindFieldDefByName(n);
  }
  uint16_t GetFieldNumber(const std::string& name) { return dataFile_->GetFieldNumber(name); }
  // Stamps of the field and index definitions in memory: a new one with every
  // load or change (NewDefinitionsStamp).
  uint64_t FieldDefsStamp() const { return dataFile_->FieldDefsStamp(); }
  uint64_t IndexDefsStamp() const { return indexFile_->IndexDefsStamp(); }
  // The field definitions the last cursor opened on this table built from
  // the table's (origins and source numbers filled in for its kind of use):
  // the next cursor of the same use copies them while `Stamp` is still the
  // table's FieldDefsStamp.
  struct TBuiltFieldDefs {
    uint64_t Stamp = 0;
    uint8_t Use = 0;
    // The opening cursor's table name and origin database text.
    std::string TableName;
    std::string DatabaseText;
    std::vector<TOstrakFieldDesc> Defs;
    bool HasConstraints = false;
    bool HasDefaults = false;
    bool HasAutoInc = false;
  };
  TBuiltFieldDefs BuiltFieldDefs;
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const { return indexFile_->GetIndexDef(slot); }
  void SetIndexDef(uint32_t slot, const TOstrakIndexDesc& d) { indexFile_->SetIndexDef(slot, d); }
  void UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& d) {
    indexFile_->UpdateIndexDef(slot, d);
  }
  bool IndexExists(const std::string& name) const { return indexFile_->IndexExists(name); }
  void AddPrimaryIndex(const TOstrakIndexDesc& d) { indexFile_->AddPrimaryIndex(d); }
  void AddSecondaryIndex(const TOstrakIndexDesc& d) { indexFile_->AddSecondaryIndex(d); }
  void DeleteIndex(uint32_t slot, bool removeDefinition) {
    indexFile_->DeleteIndex(slot, removeDefinition);
  }
  uint8_t GetSecondaryIndexCount() const { return indexFile_->GetSecondaryIndexCount(); }
  void SetSecondaryIndexCount(uint8_t n) { indexFile_->SetSecondaryIndexCount(n); }
  bool IsDefaultPrimaryIndex() const { return indexFile_->IsDefaultPrimaryIndex(); }
  uint32_t GetIndexRootPage(uint32_t slot) const { return indexFile_->GetRootPage(slot); }
  void SetIndexRootPage(uint32_t slot, uint32_t page) { indexFile_->SetRootPage(slot, page); }
  uint32_t GetIndexDataRootPage(uint32_t slot) const { return indexFile_->GetDataRootPage(slot); }
  void SetIndexDataRootPage(uint32_t slot, uint32_t page) {
    indexFile_->SetDataRootPage(slot, page);
  }
  uint32_t GetNextFreeIndexPage() const { return indexFile_->GetNextFreePage(); }
  void SetFreeIndexPageHead(uint32_t page) { indexFile_->SetFreePageHead(page); }
  uint32_t GetLastRecordID() const { return dataFile_->GetLastRecordID(); }
  void SetLastRecordID(uint32_t n) { dataFile_->SetLastRecordID(n); }
  uint32_t NextRecordID() { return dataFile_->NextRecordID(); }
  uint32_t GetLastAutoIncValue() const { return dataFile_->GetLastAutoIncValue(); }
  void SetLastAutoIncValue(uint32_t n) { dataFile_->SetLastAutoIncValue(n); }
  uint32_t NextBlobID() { return dataFile_->NextBlobStamp(); }
  uint32_t GetNextFreeRecord() const { return dataFile_->GetNextFreeRecord(); }
  void SetFreeRecordHead(uint32_t n) { dataFile_->SetFreeRecordHead(n); }
  uint32_t GetNextFreeBlobBlock() const { return blobFile_->GetNextFreeBlock(); }
  void SetFreeBlobBlockHead(uint32_t n) { blobFile_->SetFreeBlockHead(n); }
  uint32_t GetPhysicalRecordCount() const { return dataFile_->StoredUnitCount(); }
  uint32_t GetIndexPageCount() const { return indexFile_->StoredUnitCount(); }
  uint32_t GetBlobBlockCount() const { return HasBlobFile() ? blobFile_->StoredUnitCount() : 0; }
  int64_t GetDataFileSize() const;
  int64_t GetIndexFileSize() const;
  int64_t GetBlobFileSize() const;
  void GetDataHeader(uint8_t* buffer) const { dataFile_->CopyHeader(buffer); }
  void GetIndexHeader(uint8_t* buffer) const { indexFile_->CopyHeader(buffer); }
  // Leaves the buffer untouched for a table without BLOB file.
  void GetBlobHeader(uint8_t* buffer) const {
    if (HasBlobFile()) blobFile_->CopyHeader(buffer);
  }
  // Cached units (false and no buffer when the read lock found the table
  // changed: the caller starts its operation again).
  bool GetRecord(TOstrakBufferCursor* cursor, int32_t number, TOstrakBuffer*& buffer,
                 int32_t direction, bool readAhead) {
    return dataFile_->GetBuffer(cursor, 0, number, readAhead, direction, buffer);
  }
  // A record for a reader that copies it at once (see
  // TOstrakBufferedFile::GetBufferForCopy); released as any other.
  bool GetRecordForCopy(TOstrakBufferCursor* cursor, int32_t number, TOstrakBuffer*& buffer, int32_t direction) {
    return dataFile_->GetBufferForCopy(cursor, 0, number, direction, buffer);
  }
  bool IsRecordCopy(const TOstrakBuffer* buffer) const { return dataFile_->IsCopyBuffer(buffer); }
  void ReleaseRecord(TOstrakBuffer* buffer) { dataFile_->ReleaseBuffer(buffer); }
  bool GetIndexPage(TOstrakBufferCursor* cursor, uint8_t initArgument, TOstrakBuffer*& buffer,
                    int32_t number) {
    Fault(TFaultPoint::IndexPage);
    return indexFile_->GetBuffer(cursor, initArgument, number, false, 1, buffer);
  }
  void ReleaseIndexPage(TOstrakBuffer* buffer) { indexFile_->ReleaseBuffer(buffer); }
  bool GetBlobBlock(TOstrakBufferCursor* cursor, int32_t number, TOstrakBuffer*& buffer,
                    int32_t direction, bool readAhead) {
    Fault(TFaultPoint::BlobBlock);
    return blobFile_->GetBuffer(cursor, 0, number, readAhead, direction, buffer);
  }
  void ReleaseBlobBlock(TOstrakBuffer* buffer) { blobFile_->ReleaseBuffer(buffer); }

  // Table-level file work.
  // The index file's copy beside the table, under the index backup extension.
  void BackupIndexFile(TOstrakDatabaseManager* database);
  void RestoreIndexFile(TOstrakDatabaseManager* backupDatabase, bool skipCopy, bool deleteBackup);
  void EmptyTable();
  void EmptyIndexFile();
  // Each file's header verification; the BLOB flag is true without a BLOB file.
  void VerifyHeaders(const TOstrakLogLine& log, bool verifyOnly, bool& data, bool& index,
                     bool& blob);
  const std::string& GetPassword() const { return password_; }
  // The session's password callback: true when it supplied another password.
  bool RequestPassword();

  // Names and session.
  std::string GetTableName() const;
  std::string GetDatabaseName() const;
  bool IsRemote() const;
  TOstrakSessionManager* Session() const;
  TOstrakEngineManager& Engine() const;

  // TOstrakTableFilesOwner.
  bool IsEncrypted() const override { return encrypted_; }
  void SetEncrypted(bool encrypted) override { encrypted_ = encrypted; }
  void EncryptBuffer(void* buffer, int32_t size) override;
  void DecryptBuffer(void* buffer, int32_t size) override;
  void ResolvePassword(const uint8_t* storedDigest) override;
  void SetRemotePassword(const std::string& password) override { password_ = password; }
  bool ForceBufferFlush() const;
  // The version of the server a remote table's session talks to; 0 locally.
  int64_t GetServerVersion() const override;
  double Now() const override;

  // Raises with the table name and the database name.
  [[noreturn]] void Raise(uint16_t code) const;

  // The caches' view (TOstrakBufferedFileOwner). The transaction shows from
  // its start until the commit's flush begins, so a cache never writes
  // uncommitted units to make room.
  bool InTransaction() override { return locks_.InTrans && !locks_.Committing; }
  bool IsRemote() override { return static_cast<const TOstrakTableManager*>(this)->IsRemote(); }
  void GetTableName(std::string& name) override { name = GetTableName(); }
  void GetDatabaseName(std::string& name) override { name = GetDatabaseName(); }
  bool GetChanged() override { return HeadersChanged; }
  void SetChanged(bool value) override { HeadersChanged = value; }
  bool ForceBufferFlush() override {
    return static_cast<const TOstrakTableManager*>(this)->ForceBufferFlush();
  }
  bool StrictChangeDetection() override;
  uint64_t LockReleases() override { return locks_.Entry != nullptr ? locks_.Entry->Releases : 0; }
  bool HoldsTableLock() override;
  // TOstrakTableFilesOwner: the journal keeps what a write replaces.
  void BeforeFileWrite(TOstrakTableFileBase& file, int64_t offset, int32_t count) override;
  bool SyncEachStep() override { return ForceBufferFlush() && !Journalled(); }
  // Headers must count no more units than their files hold, except for an
  // open without validation (a repair mends the counts itself).
  bool ChecksUnitCounts() override { return checkUnitCounts_; }

 private:
  bool Writes() const { return !locks_.InTrans || locks_.Committing; }
  // The locks held keep every other process's commit out (see
  // CommitsShutOut); false without a lock entry.
  bool LocksShutOutCommits() const;
  // Raises std::logic_error when the lock state breaks its rules: called
  // where the lock operations end, in builds with assertions only.
  void CheckLockState() const;
  TOstrakLockClock& Clock() const;
  // One data-file lock under the retry rule (LockRetryCount + 1 attempts).
  bool RetryLock(const std::function<bool()>& attempt,
                 const std::function<void()>& afterRefusal = {});
  // One table-lock attempt: the record range, then the transaction byte,
  // both or neither.
  bool TryTableRangeAndByte();
  // Each table file is the process's shared file of its name (on disk, or in
  // memory for the in-memory database) with its own cache.
  void OpenFile(TOstrakTableFileBase& file, const std::string& name, bool& readOnly, bool& forced);
  void CreateOsFile(TOstrakTableFileBase& file, const std::string& name);
  // A temporary table in the folder its session made for itself.
  bool InOwnFolder() const;
  // Writes one file's cached units.
  TOstrakUnitWriter Units(TOstrakBufferedFile& file);
  // The cached changes in the flush order; with `syncEach` each written file
  // is synced after its header (tables without a journal).
  void WriteCached(bool syncEach);
  // The cached changes under the journal (TableJournalling.cpp). With
  // `commit` the journal goes at the end; otherwise it stays for
  // FinishCommit.
  void WriteJournalled(const std::string& masterJournal, bool sync, bool commit);
  // Keeps in the journal what the next WriteCached replaces; the files it
  // writes, as bits 1 data, 2 index, 4 BLOB.
  uint32_t ProtectUnwritten();
  void SyncWrittenFiles(uint32_t files);
  // After a failed journalled flush: undo it on disk and count its writes as
  // unwritten again (or keep the journal of an exclusive table).
  void UndoFailedFlush(bool journalBegunHere, bool dataDefs, bool indexDefs);
  void TrimCaches();
  void MakeJournal();
  TOstrakTableJournal::TFiles JournalFiles();
  // Whether a journal is left beside the table that this table is not
  // writing itself.
  bool JournalLeft();
  // Rolls back a journal left by a writer that is gone; the caller holds the
  // table's write region or its files exclusively.
  bool RecoverJournalHeld();
  // The same, taking the write region for the recovery when needed.
  void RecoverJournal();
  // Undoes what the active journal protects (a journal that cannot be
  // undone stays on disk for the next lock or open).
  void UndoJournal();
  // Files longer than their header's end are cut back (after a rollback).
  void CutFilesToHeaders();
  void CloseFiles();
  void OpenIndexOrRecreate();
  // A table swap a killed process left is finished or undone before any
  // file opens; one still running elsewhere makes the table busy (11013).
  void SettleSwap();
  // Whether a swap of this folder is under way or was cut short: then a
  // missing index file is never recreated empty.
  bool SwapPending() const;
  // Each open file's header against the file's size (8961).
  void CheckUnitCounts();
  void ReleaseAllLocks();

  TLockState locks_;
  std::unique_ptr<TOstrakDataFile> dataFile_;
  std::unique_ptr<TOstrakIndexFile> indexFile_;
  std::unique_ptr<TOstrakBlobFile> blobFile_;
  std::unique_ptr<TOstrakTableJournal> journal_;
  // Declared after the files: it detaches from them first.
  TOstrakChangeUnit changes_;
  uint32_t changeDepth_ = 0;
  uint64_t changeStamp_ = 0;
  void MoveChangeStamp();
  std::array<TOstrakHeaderBase, 3> keptHeaders_{};
  uint32_t journalMode_ = TOstrakJournalFile::NewFileMode;
  // While set, writes are not journalled (a create, a recovery).
  int journalPaused_ = 0;
  // A journal this table could not undo stays on disk; the next lock or
  // flush recovers it, and the headers are read again.
  bool journalAbandoned_ = false;
  bool forceReread_ = false;
  bool checkUnitCounts_ = true;
  bool blobOpen_ = false;
  bool encrypted_ = false;
  std::string password_;
  void* keySchedule_ = nullptr;
};

}  // namespace ostrak
