// TOstrakRemote: the cursor's side of the remote exchange. A cursor of a
// remote session keeps no files; every operation is one request carrying the
// cursor's server handle, and the reply brings the operation's values and,
// for anything that can move the cursor, the cursor state. It owns the
// remote state: the server's handle of the cursor, the position, view count
// and bookmark the last reply stated, the last request's header, the kept
// reply copy a read-ahead is served from, the other-writers mark a server's
// cursor last gave its client, the index the open reply named, the second
// server cursor that reads records by number, and the expression trees it
// loaded from a reply. A server's cursor uses the handle, the position flag
// and the mark only.
//
// Rules it keeps:
// - Each operation is one request (RemoteCall) and the reply's cursor state
//   (position, view count, bookmark, table counters) is the cursor's state;
//   the reply's other-writers mark (RemoteReplyMarksOtherWriters) counts as
//   another writer's change met. Locks a remote cursor holds live on the
//   server; the client keeps only the record numbers it locked so an edit's
//   end can let them go without a request.
// - One request runs inside the session's request lock (RemoteCall), which
//   is released, buffers shrunk, also when anything raises.
// - Every value of a reply is read at its exact width or into a destination
//   of stated capacity; a value of another size raises 15002 and copies
//   nothing past the destination. Records are exactly the record size,
//   bookmarks exactly the current bookmark size.
// - Server callbacks arriving before the reply are served here (kinds 1, 2,
//   4, 5, 6, 8). A handler that raises leaves the session's neutral answer;
//   the session runs the exchange to its final reply and raises the
//   handler's error then, so a callback never makes it resend the request.
// - A filter callback names the server's filter: the cursor asks its
//   callback filter of that remote handle, none other (false without it).
// - A next or prior request asks for the read-ahead the cursor was given;
//   an exclusive cursor's walk in one direction asks for twice its last run
//   (to a bound), as nothing but its own requests can change what it read
//   ahead. The wire is the same either way: only the count differs.
// - The last request header changes only on state-carrying requests (the
//   stateless codes in Remote.cpp leave it); the reply copy changes only
//   through KeepReplyCopy and is read value by value inside the total its
//   own header states (15002 past it).
// - A result cursor owns the expression trees it loaded from a reply and
//   frees them; trees a caller gives SetFieldDefs stay the caller's.
// - Definitions travel as 768-byte images without the in-memory reference
//   (bytes 481-484 are 0); a BLOB slot never carries a pointer: its last
//   four bytes go as 0 and the BLOB's bytes follow as a value of their own.
// - The full-text parameters go as the stop words (a count of all ones asks
//   for the defaults) and each character set as the string of its members.
// - Block replies are read into the caller's arrays at exactly the sizes the
//   call asked for; a reply that says more raises 15002.
// - The requests on a remote cursor's BLOBs are this part's
//   (RemoteBlobs.cpp): the BLOBs part, which comes before this one, reaches
//   them through the TOstrakBlobServer this part is (installed when the
//   parts are made). The other parts before this one reach the request
//   helpers through the core's forwarders of the same names.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

class TOstrakRemote : public TOstrakBlobServer {
 public:
  explicit TOstrakRemote(TOstrakCursorCore& core);
  TOstrakRemote(const TOstrakRemote&) = delete;
  TOstrakRemote& operator=(const TOstrakRemote&) = delete;

  // Remote state and replies. The reply copy is a kept reply read value by
  // value inside its own total (15002 past it).
  int64_t GetRemoteEngineVersion() const;
  uint16_t GetLastRequestCode() const;
  void KeepReplyCopy();
  uint32_t ReadRemoteReplyData(void* buffer, uint32_t capacity);
  uint32_t SkipRemoteReplyData();
  uint32_t GetRemoteReplyRemaining() const;
  void ReadRemoteCursorState();
  void ReadRemoteCursorStateFromCopy();
  // A cursor over a remote statement's result: its handle, table name and
  // open flags, and its field definitions (calculated ones with their trees,
  // which this cursor then owns) from the statement's reply.
  void ReadRemoteCursorInfo();
  void ReadRemoteFieldDefs();
  // The callback filter of this cursor that the server knows as
  // `remoteFilter`, on a record (record number 0: the server does not send
  // it); false without one.
  bool CallFilterCallback(uint32_t remoteFilter, const uint8_t* record);
  // A remote result cursor whose statement ran again: its BLOBs and filters
  // let go here only (the server's result is a new one), its view taken as
  // unfiltered and its state read from the statement's reply.
  void RenewRemoteResult();
  // A server's cursor: the handle its client names it by.
  void AssignRemoteHandle(uint32_t handle) { RemoteHandle = handle; }
  // A server's cursor may no longer stand where its client does (it ran
  // ahead, or the client came back): the next SyncToBookmark moves it.
  void ForgetClientPosition() { ServerPositioned = false; }
  // A server's cursor: whether it met another writer's change since the
  // last reply that carried the mark, now taken as marked.
  bool TakeOtherWritersMark();
  uint32_t GetRemoteHandle() const { return RemoteHandle; }
  // The view count the last reply stated.
  uint32_t RecordCount() const { return RemoteRecordCount; }
  // A server's cursor stands where its client does (SyncToBookmark).
  bool IsServerPositioned() const { return ServerPositioned; }
  void MarkServerPositioned() { ServerPositioned = true; }
  // Freed with the cursor's other members, and at close.
  void FreeReplyCopy();
  void DropNumberReader() { numberReader_.reset(); }

  // Remote requests: one request (RunRemoteRequest, RemoteRequest.h); the
  // handle first (not for 140), then `values`; after the exchange and the
  // error check `reply` reads the reply. A state-carrying request ends any
  // read-ahead kept from an earlier reply.
  TOstrakSessionManager& RemoteSession() const;
  void RemoteCall(uint16_t code, const std::function<void()>& values, const std::function<void()>& reply);
  // A request whose reply is the cursor state.
  void RemoteStateCall(uint16_t code, const std::function<void()>& values = {});
  // Find and locate: the position, `values`, the return-record flag; the
  // reply's found byte, state and (asked for) the record.
  bool RemoteFindCall(uint16_t code, uint8_t* result, const std::function<void()>& values);
  bool RemoteSemaphoreCall(uint16_t code, uint32_t number);
  // Close and free: errors ignored.
  void QuietRemoteCall(uint16_t code);
  void WriteRequestData(const void* data, uint32_t size);
  void WriteRequestString(const std::string& text);
  void WriteRequestU8(uint8_t value);
  void WriteRequestU16(uint16_t value);
  void WriteRequestU32(uint32_t value);
  void WriteRequestRecord(const uint8_t* record);
  // The bookmark, BOF and EOF the server synchronises to.
  void WritePositionValues();
  uint32_t ReadReplyData(void* buffer, uint32_t capacity);
  void ReadReplyExact(void* buffer, uint32_t size);
  std::string ReadReplyString();
  uint8_t ReadReplyU8();
  uint16_t ReadReplyU16();
  uint32_t ReadReplyU32();
  int64_t ReadReplyI64();
  // Exactly the record size (nil: read and dropped).
  void ReadReplyRecord(uint8_t* record);
  // The callback kinds a cursor serves; answers replace the neutral one.
  void ServeCallback(uint16_t kind, TOstrakRemoteMessage& reply, TOstrakRemoteMessage& answer);
  void OpenRemote(bool replyReceived);
  void AddRemoteFilter(TOstrakFilter& filter, bool ownsTree);
  // Table-wide operations and record blocks (RemoteTables.cpp).
  void WriteRemoteTableAttributes(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion,
                                  bool encrypted, const std::string& password, const std::string& description,
                                  uint32_t indexPageSize, uint32_t blobBlockSize, uint32_t lastAutoIncValue);
  void WriteRemoteTextParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                             const TOstrakCharSet& includeChars);
  void WriteRemoteFieldDefs(uint16_t count, const TOstrakFieldDesc* const* fields);
  void WriteRemoteDefinitions(const std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                              const std::vector<TOstrakIndexDesc>& indexes);
  void RemoteTextTransfer(uint16_t code, const std::string& fileName, char delimiter, uint16_t fieldCount,
                          const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                          const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  // Drop, activate, deactivate: the position and the server's filter
  // handle (0: all); the state (and the build time) back.
  void RemoteFilterCall(uint16_t code, uint32_t remoteHandle);
  // One reply entry: u16 status, state, record (zeroed on a status).
  uint16_t ReadRemoteRecordEntry(uint8_t* buffer);
  // Append, modify, delete: the position, the record, the flags and (append
  // and modify) the list of BLOB contents, always empty: the changes reached
  // the server's BLOBs by their own requests.
  void RemoteRecordChange(uint16_t code, uint8_t* buffer, std::initializer_list<bool> flags, bool withBlobs);
  void FreeOwnedTrees();

  // The face's operations on a remote cursor: the face hands each over here
  // first, and each checks what the local one checks before its request.
  void Refresh();
  void LockTable();
  void UnlockTable();
  bool LockSemaphore(uint32_t number);
  bool UnlockSemaphore(uint32_t number);
  void FlushOSBuffers();
  // Changes nothing the caller sees of the cursor (0 while closed).
  int64_t GetTableSize();
  void SetToCursor(TOstrakCursor& source);
  void DeleteTable();
  void EmptyTable();
  uint16_t CloneCurRecord(uint8_t* buffer);
  // Served from the kept reply while it lasts (RemoteStepRecord).
  uint16_t GetNextRecord(uint8_t* buffer);
  uint16_t GetPriorRecord(uint8_t* buffer);
  // A second server cursor on the table, in physical order and kept until
  // this one closes, is set to the record and reads it, so this one's
  // server cursor does not move.
  void ReadRecordByNumber(uint32_t number, uint8_t* buffer);
  uint16_t ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks);
  uint16_t ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition, int32_t& count,
                                   uint8_t* records, uint8_t* bookmarks);
  void RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks);
  void AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize, const TOstrakFieldTransfer* transfer,
                      uint8_t* record, uint8_t* bookmark);
  void UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                         const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  void DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks);

  // Position, search and view (RemotePosition.cpp).
  void SetToBegin();
  void SetToEnd();
  bool SetToRecNo(int32_t recNo);
  bool SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck);
  bool Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest, uint16_t partialLength,
            uint8_t* result);
  bool FindKey(const uint8_t* record, int32_t fieldCount);
  bool Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values, bool caseInsensitive,
              uint16_t partialLength, uint8_t* result);
  void SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end, int32_t endFieldCount);
  void ResetRange();
  // The server builds the filter: the client keeps it without a bitmap.
  void AddFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree, const TOstrakMethodRef& callback,
                 bool evaluateLast, bool useStatistics, bool caseInsensitive, bool noPartialCompare, uint32_t& handle);
  void DropFilter(uint32_t handle, bool cursorClosing);
  void DropAllFilters(bool cursorClosing);
  void ActivateFilter(uint32_t handle);
  void DeactivateFilter(uint32_t handle);
  uint32_t GetRecNo() const;
  void GetBookmark(uint8_t* bookmark) const;
  // The server holds the remote cursor's index: no condition is answered
  // from it here, and the caller evaluates the condition row by row.
  bool ConditionRecords(TOstrakExprToken& condition, std::vector<uint32_t>& records);
  bool SelectConditionIndex(const TOstrakExprToken& condition);
  bool PrepareConditionSeek(TOstrakExprToken& condition, TOstrakConditionSeek& seek);
  bool ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields, TOstrakKeyRows& rows);
  bool ContentUnchanged(uint64_t mark) const;

  // Edits, BLOBs, text parameters, locks and record reads (RemoteRecords.cpp).
  TOstrakCursor::TWriteResult AppendRecord(uint8_t* buffer, bool reposition);
  // Each held append goes as an append of its own: nothing is held.
  void AppendHeldRecord(uint8_t* buffer);
  void FinishHeldAppends();
  TOstrakCursor::TWriteResult ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition);
  TOstrakCursor::TWriteResult DeleteRecord(uint8_t* buffer, bool reposition);
  void CancelRecord();
  void OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient, uint32_t& size,
                bool noRequest);
  void FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged, bool blobChanged);
  void LockRecord(uint32_t recNo);
  void UnlockRecord(uint32_t recNo, bool localOnly);
  uint16_t GetCurRecord(uint8_t* buffer, bool lock);
  uint16_t GetCurRecord(uint8_t* buffer, bool lock, TOstrakCursor::TWriteResult& result);

  // BLOBs (RemoteBlobs.cpp): the client's open BLOB mirrors the server's
  // (RemoteHandle); the client's record holds minus the client's handle, the
  // server's copy of a record minus the server's.
  std::vector<uint8_t> ServerRecordImage(const uint8_t* record) const;
  void WriteModifiedRemoteBlobs();
  // The open BLOB the server named in a record's field, taken into the
  // client's list with `content` (or its open count raised).
  void OpenRemoteBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                      uint32_t& size, bool noRequest);
  TOstrakBlobBuffer& AdoptRemoteBlob(const TOstrakFieldDesc& def, uint8_t* record, uint8_t mode, bool transient,
                                     uint32_t firstBlock, std::vector<uint8_t> content);
  // The BLOBs a cloned record names, from the clone's reply.
  void AdoptClonedBlobs(uint8_t* record);
  // A u32 size and that many bytes of a reply.
  std::vector<uint8_t> ReadRemoteBlobContent();
  // The BLOB stays on the server with `size` bytes; the field says so.
  uint32_t HoldRemoteBlob(TOstrakBlobBuffer& blob, uint8_t* record, uint32_t size);
  void WriteRemoteBlobHead(uint16_t fieldNo, const std::vector<uint8_t>& image);
  void PutRemoteBlobPiece(uint16_t fieldNo, const std::vector<uint8_t>& image, uint32_t offset, const uint8_t* bytes,
                          uint32_t count, bool useTableDefs);
  // TOstrakBlobServer: the BLOB part's requests.
  uint32_t GetRemoteBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, uint8_t* buffer, uint32_t count,
                         bool useTableDefs) override;
  void PutRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t offset,
                     const uint8_t* bytes, uint32_t count, bool useTableDefs) override;
  void TruncateRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t newSize,
                          bool useTableDefs) override;
  uint32_t RemoteBlobSize(uint16_t fieldNo, const uint8_t* record, bool useTableDefs) override;
  void FreeRemoteBlob(uint16_t fieldNo, const uint8_t* record, bool useTableDefs, bool remoteFlag) override;
  void FreeAllRemoteBlobs(bool all) override;

  // Indexes and table maintenance (RemoteMaintenance.cpp).
  void AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress, bool sendDataLost);
  void AddIndex(TOstrakIndexDesc& definition, bool primary);
  void DeleteIndex(const std::string& name);
  void DeleteAllIndexes();
  // After a remote delete of these slots (in this order).
  void ForgetIndexes(const std::vector<uint32_t>& slots);
  void SetIndexNumber(uint32_t indexNumber);
  void SetIndexName(const std::string& name);
  // Chooses index `slot` (named `name` on the wire) on the server.
  void SetIndex(uint32_t slot, const std::string& name);
  uint32_t ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  uint32_t ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  void SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress);
  void LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress, bool relayRecordErrors);
  void CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                   const std::string& password, const std::string& description, uint32_t indexPageSize,
                   uint32_t blobBlockSize, uint32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                   const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool replaceExisting,
                   std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount, std::vector<TOstrakIndexDesc> indexes,
                   bool openAfterCreate);
  void RenameTable(const std::string& newName);
  void AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                  const std::string& password, const std::string& description, uint32_t indexPageSize,
                  uint32_t blobBlockSize, int32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                  const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool noBackup,
                  bool relayProgress, bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs, uint8_t indexCount,
                  std::vector<TOstrakIndexDesc> indexDefs);
  // The server's reply carries no count: 0.
  uint32_t OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress);
  void CopyTable(const std::string& destinationDatabase, const std::string& destinationTable, bool copyIndexes,
                 bool reportProgress, bool copyData);
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  bool RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                   bool forceIndexRebuild);
  // Always false (a remote cursor keeps no files to cut).
  bool EmptyResultForReuse();

 private:
  bool ServeFilterCallback(TOstrakRemoteMessage& reply);
  uint8_t ServeRecordErrorCallback(TOstrakRemoteMessage& reply);
  [[noreturn]] void RaiseCallbackError(TOstrakRemoteMessage& reply);
  void ReadRemoteCursorStateFrom(TOstrakRemoteReplyReader& reply);
  // A block of `count` records and their bookmarks as the record-block
  // requests carry it; raises when either part passes 32 bits.
  struct TRecordBlockBytes {
    uint32_t Count, Records, Bookmarks;
  };
  TRecordBlockBytes RecordBlockBytes(int32_t count) const;
  void WriteRequestRecordBlock(const TRecordBlockBytes& block, const uint8_t* records, const uint8_t* bookmarks);
  void WritePackedFieldValues(const uint8_t* packed, size_t packedSize, const TOstrakFieldTransfer* transfer);
  // The other-writers mark at the end of the session's reply, or of the kept
  // run (which then ends before it); absent from servers that do not send
  // it. A mark set counts as another writer's change met.
  void ReadOtherWritersMark();
  void TakeRunOtherWritersMark();
  void ReadOpenReply();
  uint32_t PeekReplyValueLength() const;
  uint32_t ReplyCopyTotal() const;
  uint32_t NextCopyValueLength();
  // The entries a next or prior request asks for (see Remote.cpp).
  uint32_t StepRunLength(uint16_t code);
  uint16_t RemoteStepRecord(uint16_t code, uint8_t* buffer);
  uint16_t RemoteReadBlock(uint16_t code, int32_t& count, uint8_t* records, uint8_t* bookmarks,
                           const std::function<void()>& values);
  void RemoteWriteRecordBlock(uint16_t code, int32_t& count, const uint8_t* packed, size_t packedSize,
                              const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark);
  TOstrakExprToken* ReadRemoteExpression();

  TOstrakCursorCore& core_;
  uint32_t RemoteHandle = 0;
  // A server's cursor: OtherWritersMet as its client's last mark told it.
  uint64_t OtherWritersMarked = 0;
  std::vector<uint8_t> RemoteBookmark;
  uint32_t RemoteRecordCount = 0;
  bool ServerPositioned = true;
  std::array<uint8_t, kRemoteHeaderSize> LastRequestHeader{};
  uint32_t ReplyReadPosition = 0;
  std::array<uint8_t, kRemoteHeaderSize> ReplyHeader{};
  std::vector<uint8_t> ReplyCopy;
  uint32_t stepRun_ = 1;  // the entries the last next or prior request asked for
  uint8_t remoteOpenIndex_ = 0;
  std::unique_ptr<TOstrakCursor> numberReader_;
  std::vector<TOstrakExprToken*> ownedTrees_;  // loaded from a reply, freed here
};

}  // namespace ostrak
