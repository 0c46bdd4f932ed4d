// TOstrakBlobs: BLOB fields opened on record buffers, read, written,
// truncated, freed and posted with their records (see Blobs.h).
#include "dbengine/cursor/parts/Blobs.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexSet.h"

namespace ostrak {

TOstrakBlobs::TOstrakBlobs(TOstrakCursorCore& core) : core_(core) {
  handles_.Bind(
      this, [](TOstrakBlobs*) { return new TOstrakHandleObjects(static_cast<int32_t>(kMaxOpenBlobs), false); },
      [](TOstrakHandleObjects* p) { delete p; });
}

// Byte 0 of the field is the null byte; the reference is the signed little-endian value in bytes
// 1-4.
int32_t TOstrakBlobs::Reference(const uint8_t* field) { return static_cast<int32_t>(GetLE32(field + 1)); }

void TOstrakBlobs::SetReference(uint8_t* field, int32_t reference) {
  SetLE32(field + 1, static_cast<uint32_t>(reference));
}

// An open BLOB with handle 7 and some content stores -7 and null byte 1; with no content it stores
// -7 and 0. To be called again whenever the size may have moved to or from zero.
void TOstrakBlobs::WriteHandle(uint8_t* field, const TOstrakBlobBuffer& blob) {
  SetReference(field, -blob.Handle);
  field[0] = blob.Size() == 0 ? 0 : 1;
}

// Looks the field up in the table's or the cursor's definitions and raises out of range when there
// is none or it is not a BLOB, so callers can use the result unchecked.
const TOstrakFieldDesc& TOstrakBlobs::BlobFieldDef(uint32_t fieldNo, bool useTableDefs) const {
  const TOstrakFieldDesc* def =
      useTableDefs ? core_.Fields().GetTableFieldDef(fieldNo) : &core_.Fields().GetFieldDef(fieldNo);
  if (def == nullptr || def->DataType() != kTypeBlob) core_.RaiseOutOfRange(std::to_string(fieldNo));
  return *def;
}

TOstrakBlobBuffer& TOstrakBlobs::GetOpenBlob(int32_t handle) const {
  if (handle <= 0 || !handles_->IsValidHandle(handle)) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return *static_cast<TOstrakBlobBuffer*>(handles_->GetObject(handle));
}

TOstrakBlobBuffer& TOstrakBlobs::BlobOfField(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(core_.FieldBytes(def, record));
  // The smallest 32-bit value has no positive counterpart, so negating it would overflow; it is
  // refused before it is turned into a handle.
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min())
    core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return GetOpenBlob(-reference);
}

// The same lookup as BlobOfField, but null instead of an error, for callers that walk a record and
// skip the fields with no open BLOB.
TOstrakBlobBuffer* TOstrakBlobs::OpenBlobOf(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(core_.FieldBytes(def, record));
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) return nullptr;
  if (!handles_->IsValidHandle(-reference)) return nullptr;
  return static_cast<TOstrakBlobBuffer*>(handles_->GetObject(-reference));
}

// Opening.

void TOstrakBlobs::OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                            uint32_t& size) {
  // Zeroed first, so that a raise inside the bracket leaves the caller with 0.
  size = 0;
  core_.Bracketed([&] { OpenBlobHere(fieldNo, record, mode, useTableDefs, transient, size); });
}

// A negative reference means the field is already open, and the same buffer is shared with its
// open count raised. Otherwise a new buffer is registered and loaded, and the field is switched
// from block number to handle as the last step that can change the record.
TOstrakBlobBuffer& TOstrakBlobs::OpenBlobHere(uint16_t fieldNo, uint8_t* record, uint8_t mode,
                                              bool useTableDefs, bool transient, uint32_t& size) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  uint8_t* field = core_.FieldBytes(def, record);
  const int32_t reference = Reference(field);
  if (reference < 0) {
    TOstrakBlobBuffer* open = OpenBlobOf(def, record);
    if (open == nullptr) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBOFFSET);
    // A lasting read-write open takes over a transient one instead of adding to its count, so a
    // single FreeBlob still closes it.
    if (mode == kBlobReadWrite && open->Transient != 0 && !transient)
      open->Transient = 0;
    else
      open->IncOpenCount();
    size = static_cast<uint32_t>(open->Size());
    return *open;
  }
  // Errors leave the record's field as it was.
  uint8_t saved[9];
  // The null byte, reference and stamp together: LoadBlob may rewrite the last two from the stored
  // record before it fails.
  std::memcpy(saved, field, sizeof saved);
  auto blob = std::make_unique<TOstrakBlobBuffer>(&core_.face_);
  // Registered before WriteHandle needs the handle. The registry holds a plain pointer while the
  // unique_ptr still owns the buffer.
  handles_->Add(blob.get(), false);
  try {
    blob->FieldDef = &def;
    blob->FirstBlock = static_cast<uint32_t>(reference);
    blob->RecordNumber = TOstrakCursor::GetRecordPhysicalNo(record);
    blob->Mode = mode;
    blob->Transient = transient ? 1 : 0;
    blob->Stamp = GetLE32(field + 5);
    LoadBlob(*blob, record, def);
    blob->OpenCount = 1;
    if (core_.Indexes().IsTextIndexField(def.Number())) blob->SaveCurrentData();
    WriteHandle(field, *blob);
  } catch (...) {
    // Must come out of the registry before the unique_ptr deletes it during unwinding, or the
    // registry would keep a dangling pointer.
    handles_->Remove(blob.get(), false);
    std::memcpy(field, saved, sizeof saved);
    throw;
  }
  size = static_cast<uint32_t>(blob->Size());
  // From here the buffer lives until FreeBlobBuffer deletes it.
  return *blob.release();
}

// Reading and writing an open BLOB.

void TOstrakBlobs::GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
                           uint32_t& bytesRead, bool useTableDefs) {
  bytesRead = 0;
  const TOstrakBlobBuffer& blob = BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record);
  if (blob.HeldByServer) {
    bytesRead = server_->GetRemoteBlob(fieldNo, record, offset, static_cast<uint8_t*>(buffer), count, useTableDefs);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(blob.Size());
  // In 32 bits an offset of 4294967295 plus a count of 1 would wrap to 0 and pass as a range
  // inside the BLOB.
  const uint64_t end = uint64_t{offset} + count;
  // Reading past the end is no error, just shorter: with size 100, offset 90 and count 20 give 10
  // bytes, and offset 100 gives 0.
  if (size >= end)
    bytesRead = count;
  else if (size > offset)
    bytesRead = static_cast<uint32_t>(size - offset);
  if (bytesRead > 0) std::memcpy(buffer, blob.Content.data() + offset, bytesRead);
}

void TOstrakBlobs::PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
                           bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  // A BLOB not opened read-write ignores the write without an error; the caller gets no sign of
  // it.
  if (blob.Mode != kBlobReadWrite) return;
  const uint64_t end = uint64_t{offset} + count;
  if (end > kMaxBlobSize) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  if (blob.HeldByServer) {
    server_->PutRemoteBlob(blob, fieldNo, record, offset, static_cast<const uint8_t*>(buffer), count, useTableDefs);
    return;
  }
  blob.Modified = 1;
  // Grows only, filling any gap with zeros: 5 bytes at offset 20 of a 10-byte BLOB make it 25
  // bytes long, with 10 to 19 zero. The resize may move the content, so the copy takes its address
  // afterwards.
  if (end > static_cast<uint64_t>(blob.Size())) blob.Content.resize(static_cast<size_t>(end), 0);
  if (count > 0) std::memcpy(blob.Content.data() + offset, buffer, count);
  // The first bytes written to an empty BLOB turn its null byte from 0 to 1.
  WriteHandle(core_.FieldBytes(def, record), blob);
}

void TOstrakBlobs::TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  if (blob.Mode != kBlobReadWrite) return;
  if (newSize > kMaxBlobSize) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  // Growing a BLOB held by the server is sent as a write of no bytes at the new end; only
  // shrinking, or keeping the size, goes out as a truncation.
  if (blob.HeldByServer && newSize > blob.ServerSize) {
    server_->PutRemoteBlob(blob, fieldNo, record, newSize, nullptr, 0, useTableDefs);
    return;
  }
  if (blob.HeldByServer) {
    server_->TruncateRemoteBlob(blob, fieldNo, record, newSize, useTableDefs);
    return;
  }
  blob.Modified = 1;
  // Despite the name this also lengthens a BLOB, with zeros.
  blob.Content.resize(newSize, 0);
  WriteHandle(core_.FieldBytes(def, record), blob);
}

void TOstrakBlobs::GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs) {
  TOstrakBlobBuffer& blob = BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record);
  // Asks the server before Size() is read, so the answer does not rest on the last known size.
  if (blob.HeldByServer) blob.ServerSize = server_->RemoteBlobSize(fieldNo, record, useTableDefs);
  size = static_cast<uint32_t>(blob.Size());
}

// Freeing.

void TOstrakBlobs::FreeBlobBuffer(TOstrakBlobBuffer* blob) {
  // Out of the registry first, so that no walk or lookup can reach a deleted buffer. Record fields
  // are not touched; putting the block number back is up to the caller.
  handles_->Remove(blob, false);
  delete blob;
}

// Closes one open. The last one deletes the buffer and puts the first block number back into the
// field; earlier ones leave the handle there.
void TOstrakBlobs::FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  uint8_t* field = core_.FieldBytes(def, record);
  // Only the last open is passed on to the server, and before the field loses the handle.
  if (core_.IsRemote() && blob.OpenCount <= 1) server_->FreeRemoteBlob(fieldNo, record, useTableDefs, remoteFlag);
  blob.DecOpenCount();
  if (blob.OpenCount > 0) {
    SetReference(field, -blob.Handle);
    return;
  }
  // Copied out because the next call deletes the buffer.
  const uint32_t first = blob.FirstBlock;
  FreeBlobBuffer(&blob);
  SetReference(field, static_cast<int32_t>(first));
}

// Frees every open BLOB, or only the transient ones. It gets no record, so fields that named these
// BLOBs still hold their old handles afterwards.
void TOstrakBlobs::FreeAllBlobs(bool all, bool localOnly) {
  // Tested so that a registry is not made just to be found empty.
  if (!handles_) return;
  if (core_.IsRemote() && !localOnly) server_->FreeAllRemoteBlobs(all);
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  // Collected first and freed after the walk, so the registry does not change under FindNext.
  std::vector<TOstrakBlobBuffer*> doomed;
  while (handles_->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (all || blob->Transient != 0) doomed.push_back(blob);
  }
  for (TOstrakBlobBuffer* blob : doomed) FreeBlobBuffer(blob);
}

// Positions count from 1 in both sets of definitions. Calculated fields are passed over.
template <typename F>
void TOstrakBlobs::ForEachBlobField(bool useTableDefs, F&& each) const {
  const uint32_t fields =
      useTableDefs ? core_.table_->GetFieldCount() : static_cast<uint32_t>(core_.Fields().FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def =
        useTableDefs ? core_.Fields().GetTableFieldDefByPosition(p) : &core_.Fields().FieldDefs[p - 1];
    if (def != nullptr && def->DataType() == kTypeBlob && def->Calculated() == 0) each(p, *def);
  }
}

void TOstrakBlobs::FreeRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= core_.Fields().FieldDefs.size(); ++p) {
    const TOstrakFieldDesc& def = core_.Fields().FieldDefs[p - 1];
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const uint8_t* field = core_.FieldBytes(def, record);
    TOstrakBlobBuffer* blob = OpenBlobOf(def, record);
    // An empty BLOB opened and not posted (its field null) stays open.
    if (field[0] == 0 || blob == nullptr) continue;
    // A lasting BLOB with changes still to be posted stays open. FreeBlob takes off one open only,
    // so a BLOB opened twice survives this call too.
    if (blob->Modified == 0 || blob->Transient != 0) FreeBlob(static_cast<uint16_t>(p), record, false);
  }
}

void TOstrakBlobs::OpenRecordBlobs(uint8_t* record, bool useTableDefs) {
  ForEachBlobField(useTableDefs, [&](uint32_t p, const TOstrakFieldDesc& def) {
    uint32_t size = 0;
    // In alter mode the field's own number is passed instead of its position.
    OpenBlob(static_cast<uint16_t>(core_.AlterMode ? def.Number() : p), record, kBlobPreloaded, useTableDefs, false,
             size);
  });
}

// Posting steps.

std::vector<TOstrakBlobBuffer*> TOstrakBlobs::OpenBlobsToPost() const {
  std::vector<TOstrakBlobBuffer*> blobs;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (handles_->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

std::vector<TOstrakBlobBuffer*> TOstrakBlobs::BlobsOfRecord(const uint8_t* record) const {
  std::vector<TOstrakBlobBuffer*> blobs;
  // The table is used directly below, so the cursor has to be open.
  if (!core_.IsOpenNow()) return blobs;
  // Every edit asks, BLOB fields or not: the table's own definitions,
  // without the cursor's checks per position.
  const uint32_t count = core_.table_->GetFieldCount();
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = core_.table_->GetFieldDef(p);
    if (def->DataType() != kTypeBlob) continue;
    TOstrakBlobBuffer* blob = OpenBlobOf(*def, record);
    if (blob != nullptr && blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

void TOstrakBlobs::CopyBlobReferences(const uint8_t* source, uint8_t* destination, bool useTableDefs) {
  ForEachBlobField(useTableDefs, [&](uint32_t, const TOstrakFieldDesc& def) {
    const uint8_t* from = core_.FieldBytes(def, source);
    uint8_t* to = core_.FieldBytes(def, destination);
    // A slot's reference is a block number; a negative one in the file is
    // no chain.
    SetReference(to, std::max(Reference(from), 0));
    // The stamp goes along with the block number, because LoadBlobChain compares it with the one
    // in the chain's first block.
    SetLE32(to + 5, GetLE32(from + 5));
    // Null until the field is opened, when WriteHandle sets the byte from the loaded size.
    to[0] = 0;
  });
}

// Normally points the record's fields at the chains by block number; the BLOBs stay registered.
// With takeOver, a BLOB that has no chain yet goes the other way: it adopts a positive block
// number from the record and leaves the field as it is.
void TOstrakBlobs::UpdateBlobHandles(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record,
                                     bool takeOver) {
  for (TOstrakBlobBuffer* blob : blobs) {
    uint8_t* field = core_.FieldBytes(*blob->FieldDef, record);
    if (takeOver && blob->FirstBlock == 0) {
      const int32_t reference = Reference(field);
      if (reference > 0) blob->FirstBlock = static_cast<uint32_t>(reference);
      continue;
    }
    SetReference(field, static_cast<int32_t>(blob->FirstBlock));
    field[0] = blob->Size() == 0 ? 0 : 1;
  }
}

void TOstrakBlobs::UpdateRecordBlobHandles(uint8_t* record, bool takeOver, bool useTableDefs) {
  (void)useTableDefs;  // each BLOB knows its field
  UpdateBlobHandles(OpenBlobsToPost(), record, takeOver);
}

// Gives each changed BLOB a new ID, in the buffer and in the record alike. The write then puts the
// buffer's stamp into the first block, and the two have to agree for the next load to accept the
// chain.
void TOstrakBlobs::StampBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    blob->Stamp = core_.TableAccess().NextBlobID();
    SetLE32(core_.FieldBytes(*blob->FieldDef, record) + 5, blob->Stamp);
  }
}

void TOstrakBlobs::StampModifiedBlobs(uint8_t* record, bool useTableDefs) {
  (void)useTableDefs;
  StampBlobs(OpenBlobsToPost(), record);
}

// Writes the changed BLOBs and tells whether there were any.
bool TOstrakBlobs::WriteBlobs(const std::vector<TOstrakBlobBuffer*>& blobs) {
  bool written = false;
  bool first = true;
  uint32_t record = 0;
  // Checked for all of them before the first block is written: changed BLOBs of records 4, 4 and 7
  // raise with the file untouched.
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    if (!first && blob->RecordNumber != record) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
    record = blob->RecordNumber;
    first = false;
  }
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    if (blob->Size() == 0)
      WriteEmptyBlob(*blob);
    else
      WriteBlobChain(*blob);
    written = true;
  }
  return written;
}

bool TOstrakBlobs::WriteModifiedBlobs() { return WriteBlobs(OpenBlobsToPost()); }

// The order matters: the write stores the new stamp in the chain, so stamping comes first, and a
// new chain has its first block number only after the write, so the fields are updated last.
bool TOstrakBlobs::PostRecordBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  StampBlobs(blobs, record);
  const bool written = WriteBlobs(blobs);
  UpdateBlobHandles(blobs, record, false);
  return written;
}

void TOstrakBlobs::TruncateRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = core_.Fields().GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    const uint16_t fieldNo = static_cast<uint16_t>(core_.AlterMode ? def->Number() : p);
    uint32_t size = 0;
    // Opened as transient, so FreeAllBlobs can drop it without freeing lasting ones. A field that
    // is already open returns its existing buffer, whose mode may differ, hence the check that
    // follows.
    TOstrakBlobBuffer& blob = OpenBlobHere(fieldNo, record, kBlobReadWrite, true, true, size);
    if (blob.Mode != kBlobReadWrite) continue;
    TruncateBlob(fieldNo, record, 0, true);
  }
}

// Works like FreeBlob for every stored BLOB field at once, but sends no request to a server and
// skips fields with no open BLOB.
void TOstrakBlobs::ReleaseRecordBlobHandles(uint8_t* record, bool useTableDefs) {
  ForEachBlobField(useTableDefs, [&](uint32_t, const TOstrakFieldDesc& def) {
    TOstrakBlobBuffer* blob = OpenBlobOf(def, record);
    if (blob == nullptr) return;
    uint8_t* field = core_.FieldBytes(def, record);
    blob->DecOpenCount();
    if (blob->OpenCount > 0) return;
    const uint32_t first = blob->FirstBlock;
    FreeBlobBuffer(blob);
    SetReference(field, static_cast<int32_t>(first));
  });
}

// What a failed post must put back of the BLOBs it wrote, and the BLOBs it
// opened itself.

std::vector<TOstrakBlobs::TBlobState> TOstrakBlobs::SaveBlobStates() const {
  std::vector<TBlobState> states;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (handles_->FindNext(handle, object)) {
    const auto* blob = static_cast<const TOstrakBlobBuffer*>(object);
    // Content is not among the saved values: posting reads it but does not change it, unlike the
    // stamp, first block, changed flag and saved copy.
    states.push_back({blob->Handle, blob, blob->Modified, blob->Stamp, blob->FirstBlock, blob->SavedContent});
  }
  return states;
}

// Walks the BLOBs open now, not the saved states, so a state whose BLOB has been freed since is
// simply not used.
void TOstrakBlobs::RestoreBlobStates(const std::vector<TBlobState>& states) {
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  std::vector<TOstrakBlobBuffer*> opened;
  while (handles_->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    // Handle and address must both match, so that a later BLOB under the same handle is not given
    // the state of an earlier one.
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const TBlobState& s) { return s.Handle == blob->Handle && s.Blob == blob; });
    if (it == states.end()) {
      opened.push_back(blob);
      continue;
    }
    blob->Modified = it->Modified;
    blob->Stamp = it->Stamp;
    blob->FirstBlock = it->FirstBlock;
    blob->SavedContent = it->SavedContent;
  }
  for (TOstrakBlobBuffer* blob : opened) FreeBlobBuffer(blob);
}

// When 12 blocks are still needed and the cache allows 8, the answer is 8; with 3 needed it is 3.
uint32_t TOstrakBlobs::GetBlobReadAheadCount(uint32_t limit) const { return std::min(readAhead_, limit); }

}  // namespace ostrak
