// TOstrakBlobs: the cursor's open BLOBs: BLOB fields opened on record
// buffers, read, written, truncated, freed and posted with their records,
// and their chains of blocks in the BLOB file, read into a BLOB's buffer and
// written back from it. It owns the registry of open BLOBs (made on first
// use) and the block count of the current chain fetch, which the BLOB file's
// cache asks for its read-ahead.
//
// Rules it keeps:
// - While a BLOB is open its field holds minus its handle (bytes 0-3 of the
//   field, after the null byte) and the first block number lives in the
//   BLOB's buffer; freeing puts the number back. The null byte is 0 exactly
//   when the BLOB is empty.
// - Every operation on an open BLOB first checks the field: a reference of
//   0 or more, or a handle that is not registered, is 10030; opening a field
//   that names a handle this cursor does not know is 9998.
// - Offsets and sizes are computed in 64 bits; a BLOB never grows past
//   2^31 - 1 bytes (10029).
// - Posting writes the BLOBs the posted record refers to, so that a BLOB
//   opened on another record's buffer never lends its chain to this one.
// - A chain belongs to a record while its first block carries the record's
//   stamp; a chain that does not (another cursor rewrote it) is stale, and
//   the open reads the record again once before it calls the chain corrupt.
// - Sizes and links come from the file and are checked before use: a total
//   size above what the file's blocks can hold, a link outside the file, a
//   chain that meets one of its blocks again (reading or writing) and a
//   block held elsewhere while it is read are 8963; a chain shorter than its
//   size is 8711. Nothing is allocated before the size passed its check.
// - One block is held at a time, except while a new block is linked to the
//   one before it.
// - A compressed field is written from a compressed copy: the open BLOB
//   keeps its plain content, and its saved copy (for the full-text index)
//   becomes what was written.
// - Errors name the table by its table name.
// - The BLOB buffers and the BLOB file's cache are given the cursor's face:
//   the buffers' owner, which the cache asks for the read-ahead.
// - A remote cursor's BLOBs are mirrors of its server's; the requests on
//   them are the remote part's (parts/RemoteBlobs.cpp), listed after this
//   one: it installs itself as this part's TOstrakBlobServer when the parts
//   are made, and this part asks it for a BLOB its server holds.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "dbengine/cursor/MadeOnUse.h"
#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

// The requests on the BLOBs of a remote cursor's server, which the remote
// part serves. Each names the BLOB by the field of the record as the server
// has it; the flag that ends each is UseTableDefs.
class TOstrakBlobServer {
 public:
  virtual uint32_t GetRemoteBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, uint8_t* buffer,
                                 uint32_t count, bool useTableDefs) = 0;
  virtual void PutRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t offset,
                             const uint8_t* bytes, uint32_t count, bool useTableDefs) = 0;
  virtual void TruncateRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t newSize,
                                  bool useTableDefs) = 0;
  // The size the server's BLOB has now.
  virtual uint32_t RemoteBlobSize(uint16_t fieldNo, const uint8_t* record, bool useTableDefs) = 0;
  virtual void FreeRemoteBlob(uint16_t fieldNo, const uint8_t* record, bool useTableDefs, bool remoteFlag) = 0;
  virtual void FreeAllRemoteBlobs(bool all) = 0;

 protected:
  ~TOstrakBlobServer() = default;
};

// What a failed post puts back of a BLOB it wrote (the core's change scope
// keeps one per open BLOB).
struct TOstrakBlobPostState {
  int32_t Handle = 0;
  const TOstrakBlobBuffer* Blob = nullptr;
  uint8_t Modified = 0;
  uint32_t Stamp = 0;
  uint32_t FirstBlock = 0;
  std::vector<uint8_t> SavedContent;
};

class TOstrakBlobs {
 public:
  explicit TOstrakBlobs(TOstrakCursorCore& core);
  TOstrakBlobs(const TOstrakBlobs&) = delete;
  TOstrakBlobs& operator=(const TOstrakBlobs&) = delete;
  using TBlobState = TOstrakBlobPostState;

  static constexpr uint64_t kMaxBlobSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  // A BLOB field's reference: a first block number, or minus the handle of
  // an open BLOB.
  static int32_t Reference(const uint8_t* field);
  static void SetReference(uint8_t* field, int32_t reference);
  // The field of an open BLOB: minus the handle, null exactly when empty.
  static void WriteHandle(uint8_t* field, const TOstrakBlobBuffer& blob);

  // The cursor's BLOB operations (see TOstrakCursor).
  void OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                uint32_t& size);
  TOstrakBlobBuffer& GetOpenBlob(int32_t handle) const;
  bool IsOpenBlob(int32_t handle) const { return handle > 0 && handles_->IsValidHandle(handle); }
  template <typename F>
  void ForEachOpenBlob(F&& visit) const {
    int32_t handle = 0;
    TOstrakHandleObject* object = nullptr;
    while (handles_->FindNext(handle, object)) visit(static_cast<const TOstrakBlobBuffer&>(*object));
  }
  void GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
               uint32_t& bytesRead, bool useTableDefs);
  void PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
               bool useTableDefs);
  void TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs);
  void GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs);
  void FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag = false);
  void FreeAllBlobs(bool all, bool localOnly);
  void FreeRecordBlobs(uint8_t* record);
  // Every BLOB field of a record opened preloaded, each through OpenBlob (a
  // trigger's view of the record).
  void OpenRecordBlobs(uint8_t* record, bool useTableDefs);
  // The block count of the current chain fetch, at most `limit`.
  uint32_t GetBlobReadAheadCount(uint32_t limit) const;

  // The remote part, which serves the requests on a remote cursor's BLOBs.
  void ServeRemoteBlobsBy(TOstrakBlobServer& server) { server_ = &server; }

  // The registry of open BLOBs, walked and added to by the remote BLOB
  // steps and walked by the full-text index; freed with the cursor's other
  // members (a later use makes a new one).
  TOstrakHandleObjects& Handles() const { return *handles_; }
  void ResetHandles() { handles_.reset(); }

  // Steps of the core's operations.
  const TOstrakFieldDesc& BlobFieldDef(uint32_t fieldNo, bool useTableDefs) const;
  // The open BLOB a field refers to, or none.
  TOstrakBlobBuffer* OpenBlobOf(const TOstrakFieldDesc& def, const uint8_t* record) const;
  // OpenBlob without the change check (inside an operation).
  TOstrakBlobBuffer& OpenBlobHere(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs,
                                  bool transient, uint32_t& size);
  void FreeBlobBuffer(TOstrakBlobBuffer* blob);
  // The open BLOBs (not preloaded) a record's fields refer to.
  std::vector<TOstrakBlobBuffer*> BlobsOfRecord(const uint8_t* record) const;
  // The posting of a record's BLOBs inside an edit: new stamps into the
  // record, the changed chains written, the handles pointed at the record;
  // true when a chain was written.
  bool PostRecordBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record);
  std::vector<TBlobState> SaveBlobStates() const;
  // Puts the saved states back and frees the BLOBs opened since.
  void RestoreBlobStates(const std::vector<TBlobState>& states);
  void CopyBlobReferences(const uint8_t* source, uint8_t* destination, bool useTableDefs);
  void UpdateRecordBlobHandles(uint8_t* record, bool takeOver, bool useTableDefs);
  void StampModifiedBlobs(uint8_t* record, bool useTableDefs);
  bool WriteModifiedBlobs();
  void TruncateRecordBlobs(uint8_t* record);
  void ReleaseRecordBlobHandles(uint8_t* record, bool useTableDefs);
  bool GetBlobBlock(uint32_t number, uint32_t readAhead, TOstrakBlock*& block);
  void ReleaseBlobBlock(TOstrakBlock* block);

 private:
  // Calls `each(position, definition)` for every stored BLOB field, by the
  // table's definitions or the cursor's (Blobs.cpp).
  template <typename F>
  void ForEachBlobField(bool useTableDefs, F&& each) const;
  // The open BLOB a field refers to (10030 when none).
  TOstrakBlobBuffer& BlobOfField(const TOstrakFieldDesc& def, const uint8_t* record) const;
  std::vector<TOstrakBlobBuffer*> OpenBlobsToPost() const;
  void UpdateBlobHandles(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record, bool takeOver);
  void StampBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record);
  bool WriteBlobs(const std::vector<TOstrakBlobBuffer*>& blobs);
  // The free-list head (or a new block), off the list and cleared.
  TOstrakBlock* TakeFreeBlobBlock();
  // False when the chain is stale (not the record's, or the table changed).
  bool LoadBlobChain(TOstrakBlobBuffer& blob);
  void LoadBlob(TOstrakBlobBuffer& blob, uint8_t* record, const TOstrakFieldDesc& def);
  void WriteBlobChain(TOstrakBlobBuffer& blob);
  void WriteEmptyBlob(TOstrakBlobBuffer& blob);

  TOstrakCursorCore& core_;
  TMadeOnUse<TOstrakHandleObjects, TOstrakBlobs> handles_;
  uint32_t readAhead_ = 1;  // the current chain fetch's block count
  TOstrakBlobServer* server_ = nullptr;
};

}  // namespace ostrak
