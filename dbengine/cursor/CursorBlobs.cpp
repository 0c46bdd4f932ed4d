// TOstrakCursor: BLOB fields opened on record buffers, read, written,
// truncated, freed and posted with their records, and the small count and
// header getters.
//
// Rules kept here:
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
// - Errors name the table by its table name.
// - A remote cursor's open BLOB mirrors one its server opened: it keeps the
//   server's handle (RemoteHandle) and the size only (HeldByServer). Reads,
//   writes, truncation and the size are requests on the server's BLOB, in
//   pieces that stay well inside a message; the server's copy is what the
//   append or modify posts, so those carry no BLOB content. A preloaded
//   BLOB (its content read with a record, no request) is served here. A
//   record sent to the server names the server's handles.
// - A remote write past the end or a growing truncation sends the zeros
//   between the end and the new bytes: the server never grows a BLOB by
//   itself, and the client's size says where the end is.
#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr uint64_t kMaxBlobSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
// The most BLOB bytes one remote read or write moves.
constexpr uint32_t kRemoteBlobPiece = 8u << 20;

int32_t Reference(const uint8_t* field) { return static_cast<int32_t>(GetLE32(field + 1)); }

void SetReference(uint8_t* field, int32_t reference) { SetLE32(field + 1, static_cast<uint32_t>(reference)); }

// The field of an open BLOB: minus the handle, null exactly when empty.
void WriteHandle(uint8_t* field, const TOstrakBlobBuffer& blob) {
  SetReference(field, -blob.Handle);
  field[0] = blob.Size() == 0 ? 0 : 1;
}

}  // namespace

const TOstrakFieldDesc& TOstrakCursorCore::BlobFieldDef(uint32_t fieldNo, bool useTableDefs) const {
  const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDef(fieldNo) : &GetFieldDef(fieldNo);
  if (def == nullptr || def->DataType() != kTypeBlob) RaiseOutOfRange(std::to_string(fieldNo));
  return *def;
}

TOstrakBlobBuffer& TOstrakCursorCore::GetOpenBlob(int32_t handle) const {
  if (handle <= 0 || !BlobHandles->IsValidHandle(handle)) RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return *static_cast<TOstrakBlobBuffer*>(BlobHandles->GetObject(handle));
}

TOstrakBlobBuffer& TOstrakCursorCore::BlobOfField(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(FieldBytes(def, record));
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min())
    RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return GetOpenBlob(-reference);
}

TOstrakBlobBuffer* TOstrakCursorCore::OpenBlobOf(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(FieldBytes(def, record));
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) return nullptr;
  if (!BlobHandles->IsValidHandle(-reference)) return nullptr;
  return static_cast<TOstrakBlobBuffer*>(BlobHandles->GetObject(-reference));
}

// Opening.

void TOstrakCursorCore::OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                             uint32_t& size, bool noRequest) {
  size = 0;
  if (IsRemote()) {
    OpenRemoteBlob(fieldNo, record, mode, useTableDefs, transient, size, noRequest);
    return;
  }
  Bracketed([&] { OpenBlobHere(fieldNo, record, mode, useTableDefs, transient, size); });
}

TOstrakBlobBuffer& TOstrakCursorCore::OpenBlobHere(uint16_t fieldNo, uint8_t* record, uint8_t mode,
                                               bool useTableDefs, bool transient, uint32_t& size) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  uint8_t* field = FieldBytes(def, record);
  const int32_t reference = Reference(field);
  if (reference < 0) {
    TOstrakBlobBuffer* open = OpenBlobOf(def, record);
    if (open == nullptr) RaiseNamedByTable(OSTRAK_INVALIDBLOBOFFSET);
    if (mode == kBlobReadWrite && open->Transient != 0 && !transient)
      open->Transient = 0;
    else
      open->IncOpenCount();
    size = static_cast<uint32_t>(open->Size());
    return *open;
  }
  // Errors leave the record's field as it was.
  uint8_t saved[9];
  std::memcpy(saved, field, sizeof saved);
  auto blob = std::make_unique<TOstrakBlobBuffer>(&face_);
  BlobHandles->Add(blob.get(), false);
  try {
    blob->FieldDef = &def;
    blob->FirstBlock = static_cast<uint32_t>(reference);
    blob->RecordNumber = GetRecordPhysicalNo(record);
    blob->Mode = mode;
    blob->Transient = transient ? 1 : 0;
    blob->Stamp = GetLE32(field + 5);
    LoadBlob(*blob, record, def);
    blob->OpenCount = 1;
    if (IsTextIndexField(def.Number())) blob->SaveCurrentData();
    WriteHandle(field, *blob);
  } catch (...) {
    BlobHandles->Remove(blob.get(), false);
    std::memcpy(field, saved, sizeof saved);
    throw;
  }
  size = static_cast<uint32_t>(blob->Size());
  return *blob.release();
}

// Remote BLOBs.

void TOstrakCursorCore::OpenRemoteBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs,
                                   bool transient, uint32_t& size, bool noRequest) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  if (noRequest) {
    size = static_cast<uint32_t>(AdoptRemoteBlob(def, record, mode, transient, 0, ReadRemoteBlobContent()).Size());
    return;
  }
  const int32_t stored = Reference(FieldBytes(def, record));
  auto request = [&](const std::function<void()>& reply) {
    const std::vector<uint8_t> image = ServerRecordImage(record);
    RemoteCall(
        REQUEST_OPENBLOB,
        [&] {
          WriteRequestU16(fieldNo);
          WriteRequestRecord(image.data());
          WriteRequestU8(mode);
          WriteRequestU8(useTableDefs ? 1 : 0);
          WriteRequestU8(transient ? 1 : 0);
        },
        reply);
  };
  if (stored < 0) {
    // Open on the client already: our count stands for the server's one open.
    TOstrakBlobBuffer* open = OpenBlobOf(def, record);
    if (open == nullptr) RaiseNamedByTable(OSTRAK_INVALIDBLOBOFFSET);
    if (mode == kBlobReadWrite && open->Transient != 0 && !transient) {
      // It stays open once and is transient no more, on the server too:
      // else the server would free it with the next post while we keep it.
      request([&] {
        ReadReplyRecord(nullptr);
        ReadRemoteBlobContent();
      });
      open->Transient = 0;
    } else {
      open->IncOpenCount();
    }
    size = static_cast<uint32_t>(open->Size());
    return;
  }
  request([&] {
    std::vector<uint8_t> reply(RecordSize);
    ReadReplyRecord(reply.data());
    // The reply brings the content too; the server keeps serving it.
    const uint32_t length = static_cast<uint32_t>(ReadRemoteBlobContent().size());
    size = HoldRemoteBlob(AdoptRemoteBlob(def, reply.data(), mode, transient, static_cast<uint32_t>(stored), {}),
                          reply.data(), length);
    std::memcpy(record, reply.data(), RecordSize);
  });
}

std::vector<uint8_t> TOstrakCursorCore::ReadRemoteBlobContent() {
  const uint32_t length = ReadReplyU32();
  if (length > kMaxBlobSize) RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  std::vector<uint8_t> content(length);
  if (length > 0) ReadReplyExact(content.data(), length);
  return content;
}

uint32_t TOstrakCursorCore::HoldRemoteBlob(TOstrakBlobBuffer& blob, uint8_t* record, uint32_t size) {
  blob.HeldByServer = true;
  blob.ServerSize = size;
  blob.Content.clear();
  WriteHandle(FieldBytes(*blob.FieldDef, record), blob);
  return size;
}

TOstrakBlobBuffer& TOstrakCursorCore::AdoptRemoteBlob(const TOstrakFieldDesc& def, uint8_t* record, uint8_t mode, bool transient,
                                        uint32_t firstBlock, std::vector<uint8_t> content) {
  uint8_t* field = FieldBytes(def, record);
  const int32_t reference = Reference(field);
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object)) {
    auto* open = static_cast<TOstrakBlobBuffer*>(object);
    if (open->RemoteHandle != -reference) continue;
    open->IncOpenCount();
    WriteHandle(field, *open);
    return *open;
  }
  auto blob = std::make_unique<TOstrakBlobBuffer>(&face_);
  BlobHandles->Add(blob.get(), false);
  blob->FieldDef = &def;
  blob->RemoteHandle = -reference;
  blob->FirstBlock = firstBlock;
  blob->Mode = mode;
  blob->Transient = transient ? 1 : 0;
  blob->Content = std::move(content);
  blob->OpenCount = 1;
  WriteHandle(field, *blob);
  return *blob.release();
}

std::vector<uint8_t> TOstrakCursorCore::ServerRecordImage(const uint8_t* record) const {
  std::vector<uint8_t> image(record, record + RecordSize);
  for (const TOstrakFieldDesc& def : FieldDefs) {
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const TOstrakBlobBuffer* blob = OpenBlobOf(def, image.data());
    if (blob != nullptr) SetReference(FieldBytes(def, image.data()), -blob->RemoteHandle);
  }
  return image;
}

void TOstrakCursorCore::WriteModifiedRemoteBlobs() {
  // Every change went to the server's BLOB by its own request: the list of
  // contents riding on the post is empty.
  WriteRequestU32(0);
}

void TOstrakCursorCore::AdoptClonedBlobs(uint8_t* record) {
  // The reply lists the content of every BLOB the server cursor has open, in
  // handle order: the ones the client mirrors already and the clone's new
  // ones, which the record names.
  std::vector<std::pair<int32_t, const TOstrakFieldDesc*>> listed;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object))
    listed.emplace_back(static_cast<TOstrakBlobBuffer*>(object)->RemoteHandle, nullptr);
  for (const TOstrakFieldDesc& def : FieldDefs) {
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const int32_t reference = Reference(FieldBytes(def, record));
    if (reference < 0 && reference != std::numeric_limits<int32_t>::min()) listed.emplace_back(-reference, &def);
  }
  std::sort(listed.begin(), listed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [remote, def] : listed) {
    const uint32_t length = static_cast<uint32_t>(ReadRemoteBlobContent().size());
    if (def == nullptr) continue;
    TOstrakBlobBuffer& blob = AdoptRemoteBlob(*def, record, kBlobReadWrite, false, 0, {});
    HoldRemoteBlob(blob, record, length);
    blob.Modified = 1;
  }
}

// Reading and writing an open BLOB.

void TOstrakCursorCore::GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
                            uint32_t& bytesRead, bool useTableDefs) {
  bytesRead = 0;
  const TOstrakBlobBuffer& blob = BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record);
  if (blob.HeldByServer) {
    bytesRead = GetRemoteBlob(fieldNo, record, offset, static_cast<uint8_t*>(buffer), count, useTableDefs);
    return;
  }
  const uint64_t size = static_cast<uint64_t>(blob.Size());
  const uint64_t end = uint64_t{offset} + count;
  if (size >= end)
    bytesRead = count;
  else if (size > offset)
    bytesRead = static_cast<uint32_t>(size - offset);
  if (bytesRead > 0) std::memcpy(buffer, blob.Content.data() + offset, bytesRead);
}

void TOstrakCursorCore::PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
                            bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  if (blob.Mode != kBlobReadWrite) return;
  const uint64_t end = uint64_t{offset} + count;
  if (end > kMaxBlobSize) RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  if (blob.HeldByServer) {
    PutRemoteBlob(blob, fieldNo, record, offset, static_cast<const uint8_t*>(buffer), count, useTableDefs);
    return;
  }
  blob.Modified = 1;
  if (end > static_cast<uint64_t>(blob.Size())) blob.Content.resize(static_cast<size_t>(end), 0);
  if (count > 0) std::memcpy(blob.Content.data() + offset, buffer, count);
  WriteHandle(FieldBytes(def, record), blob);
}

void TOstrakCursorCore::TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  if (blob.Mode != kBlobReadWrite) return;
  if (newSize > kMaxBlobSize) RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  if (blob.HeldByServer && newSize > blob.ServerSize) {
    PutRemoteBlob(blob, fieldNo, record, newSize, nullptr, 0, useTableDefs);
    return;
  }
  if (blob.HeldByServer) {
    TruncateRemoteBlob(blob, fieldNo, record, newSize, useTableDefs);
    return;
  }
  blob.Modified = 1;
  blob.Content.resize(newSize, 0);
  WriteHandle(FieldBytes(def, record), blob);
}

void TOstrakCursorCore::GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs) {
  TOstrakBlobBuffer& blob = BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record);
  if (blob.HeldByServer) {
    const std::vector<uint8_t> image = ServerRecordImage(record);
    RemoteCall(
        REQUEST_GETBLOBSIZE,
        [&] {
          WriteRemoteBlobHead(fieldNo, image);
          WriteRequestU8(useTableDefs ? 1 : 0);
        },
        [&] {
          const uint32_t served = ReadReplyU32();
          if (served > kMaxBlobSize) RaiseNamedByTable(OSTRAK_UNCOMPRESS);
          blob.ServerSize = served;
        });
  }
  size = static_cast<uint32_t>(blob.Size());
}

// Remote reads and writes. Each request names the BLOB by the field of the
// record as the server has it; the flag that ends the request is
// UseTableDefs.

void TOstrakCursorCore::WriteRemoteBlobHead(uint16_t fieldNo, const std::vector<uint8_t>& image) {
  WriteRequestU16(fieldNo);
  WriteRequestRecord(image.data());
}

uint32_t TOstrakCursorCore::GetRemoteBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, uint8_t* buffer,
                                      uint32_t count, bool useTableDefs) {
  const std::vector<uint8_t> image = ServerRecordImage(record);
  uint32_t done = 0;
  while (done < count) {
    const uint32_t asked = std::min(count - done, kRemoteBlobPiece);
    uint32_t got = 0;
    RemoteCall(
        REQUEST_GETBLOB,
        [&] {
          WriteRemoteBlobHead(fieldNo, image);
          WriteRequestU32(offset + done);
          WriteRequestU32(asked);
          WriteRequestU8(useTableDefs ? 1 : 0);
        },
        [&] {
          got = ReadReplyU32();
          if (got > asked) RaiseNamedByTable(OSTRAK_UNCOMPRESS);
          if (got > 0) ReadReplyExact(buffer + done, got);
        });
    done += got;
    // Short of the piece asked: the BLOB ends there.
    if (got < asked) break;
  }
  return done;
}

void TOstrakCursorCore::PutRemoteBlobPiece(uint16_t fieldNo, const std::vector<uint8_t>& image, uint32_t offset,
                                       const uint8_t* bytes, uint32_t count, bool useTableDefs) {
  RemoteCall(
      REQUEST_PUTBLOB,
      [&] {
        WriteRemoteBlobHead(fieldNo, image);
        WriteRequestU32(offset);
        WriteRequestU32(count);
        WriteRequestData(bytes, count);
        WriteRequestU8(useTableDefs ? 1 : 0);
      },
      [&] { ReadReplyRecord(nullptr); });
}

void TOstrakCursorCore::PutRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t offset,
                                  const uint8_t* bytes, uint32_t count, bool useTableDefs) {
  const std::vector<uint8_t> image = ServerRecordImage(record);
  bool sent = false;
  uint32_t at = std::min(offset, blob.ServerSize);
  if (at < offset) {
    const std::vector<uint8_t> zeros(std::min(offset - at, kRemoteBlobPiece), 0);
    while (at < offset) {
      const uint32_t n = std::min(offset - at, kRemoteBlobPiece);
      PutRemoteBlobPiece(fieldNo, image, at, zeros.data(), n, useTableDefs);
      at += n;
      blob.ServerSize = at;
      sent = true;
    }
  }
  uint32_t done = 0;
  // Even 0 bytes go once: the server's BLOB is then modified, as here.
  while (done < count || !sent) {
    const uint32_t n = std::min(count - done, kRemoteBlobPiece);
    PutRemoteBlobPiece(fieldNo, image, offset + done, bytes + done, n, useTableDefs);
    done += n;
    sent = true;
  }
  blob.Modified = 1;
  blob.ServerSize = std::max(blob.ServerSize, offset + count);
  WriteHandle(FieldBytes(*blob.FieldDef, record), blob);
}

void TOstrakCursorCore::TruncateRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t newSize,
                                       bool useTableDefs) {
  const std::vector<uint8_t> image = ServerRecordImage(record);
  RemoteCall(
      REQUEST_TRUNCATEBLOB,
      [&] {
        WriteRemoteBlobHead(fieldNo, image);
        WriteRequestU32(newSize);
        WriteRequestU8(useTableDefs ? 1 : 0);
      },
      [&] { ReadReplyRecord(nullptr); });
  blob.Modified = 1;
  blob.ServerSize = newSize;
  WriteHandle(FieldBytes(*blob.FieldDef, record), blob);
}

// Freeing.

void TOstrakCursorCore::FreeBlobBuffer(TOstrakBlobBuffer* blob) {
  BlobHandles->Remove(blob, false);
  delete blob;
}

void TOstrakCursorCore::FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  uint8_t* field = FieldBytes(def, record);
  if (IsRemote() && blob.OpenCount <= 1) {
    std::vector<uint8_t> image = ServerRecordImage(record);
    RemoteCall(
        REQUEST_FREEBLOB,
        [&] {
          WriteRequestU16(fieldNo);
          WriteRequestRecord(image.data());
          WriteRequestU8(useTableDefs ? 1 : 0);
          WriteRequestU8(remoteFlag ? 1 : 0);
        },
        {});
  }
  blob.DecOpenCount();
  if (blob.OpenCount > 0) {
    SetReference(field, -blob.Handle);
    return;
  }
  const uint32_t first = blob.FirstBlock;
  FreeBlobBuffer(&blob);
  SetReference(field, static_cast<int32_t>(first));
}

void TOstrakCursorCore::FreeAllBlobs(bool all, bool localOnly) {
  if (!BlobHandles) return;
  if (IsRemote() && !localOnly) RemoteCall(REQUEST_FREEALLBLOBS, [&] { WriteRequestU8(all ? 1 : 0); }, {});
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  std::vector<TOstrakBlobBuffer*> doomed;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (all || blob->Transient != 0) doomed.push_back(blob);
  }
  for (TOstrakBlobBuffer* blob : doomed) FreeBlobBuffer(blob);
}

void TOstrakCursorCore::FreeRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= FieldDefs.size(); ++p) {
    const TOstrakFieldDesc& def = FieldDefs[p - 1];
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const uint8_t* field = FieldBytes(def, record);
    TOstrakBlobBuffer* blob = OpenBlobOf(def, record);
    // An empty BLOB opened and not posted (its field null) stays open.
    if (field[0] == 0 || blob == nullptr) continue;
    if (blob->Modified == 0 || blob->Transient != 0) FreeBlob(static_cast<uint16_t>(p), record, false);
  }
}

void TOstrakCursorCore::OpenRecordBlobs(uint8_t* record, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    uint32_t size = 0;
    OpenBlob(static_cast<uint16_t>(AlterMode ? def->Number() : p), record, kBlobPreloaded, useTableDefs, false,
             size, true);
  }
}

// Posting steps.

std::vector<TOstrakBlobBuffer*> TOstrakCursorCore::OpenBlobsToPost() const {
  std::vector<TOstrakBlobBuffer*> blobs;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

std::vector<TOstrakBlobBuffer*> TOstrakCursorCore::BlobsOfRecord(const uint8_t* record) const {
  std::vector<TOstrakBlobBuffer*> blobs;
  if (!IsOpenNow()) return blobs;
  // Every edit asks, BLOB fields or not: the table's own definitions,
  // without the cursor's checks per position.
  const uint32_t count = table_->GetFieldCount();
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = table_->GetFieldDef(p);
    if (def->DataType() != kTypeBlob) continue;
    TOstrakBlobBuffer* blob = OpenBlobOf(*def, record);
    if (blob != nullptr && blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

void TOstrakCursorCore::CopyBlobReferences(const uint8_t* source, uint8_t* destination, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    const uint8_t* from = FieldBytes(*def, source);
    uint8_t* to = FieldBytes(*def, destination);
    // A slot's reference is a block number; a negative one in the file is
    // no chain.
    SetReference(to, std::max(Reference(from), 0));
    SetLE32(to + 5, GetLE32(from + 5));
    to[0] = 0;
  }
}

void TOstrakCursorCore::UpdateBlobHandles(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record,
                                      bool takeOver) {
  for (TOstrakBlobBuffer* blob : blobs) {
    uint8_t* field = FieldBytes(*blob->FieldDef, record);
    if (takeOver && blob->FirstBlock == 0) {
      const int32_t reference = Reference(field);
      if (reference > 0) blob->FirstBlock = static_cast<uint32_t>(reference);
      continue;
    }
    SetReference(field, static_cast<int32_t>(blob->FirstBlock));
    field[0] = blob->Size() == 0 ? 0 : 1;
  }
}

void TOstrakCursorCore::UpdateRecordBlobHandles(uint8_t* record, bool takeOver, bool useTableDefs) {
  (void)useTableDefs;  // each BLOB knows its field
  UpdateBlobHandles(OpenBlobsToPost(), record, takeOver);
}

void TOstrakCursorCore::StampBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    blob->Stamp = parts_->table.NextBlobID();
    SetLE32(FieldBytes(*blob->FieldDef, record) + 5, blob->Stamp);
  }
}

void TOstrakCursorCore::StampModifiedBlobs(uint8_t* record, bool useTableDefs) {
  (void)useTableDefs;
  StampBlobs(OpenBlobsToPost(), record);
}

bool TOstrakCursorCore::WriteBlobs(const std::vector<TOstrakBlobBuffer*>& blobs) {
  bool written = false;
  bool first = true;
  uint32_t record = 0;
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    if (!first && blob->RecordNumber != record) RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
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

bool TOstrakCursorCore::WriteModifiedBlobs() { return WriteBlobs(OpenBlobsToPost()); }

bool TOstrakCursorCore::PostRecordBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  StampBlobs(blobs, record);
  const bool written = WriteBlobs(blobs);
  UpdateBlobHandles(blobs, record, false);
  return written;
}

void TOstrakCursorCore::TruncateRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    const uint16_t fieldNo = static_cast<uint16_t>(AlterMode ? def->Number() : p);
    uint32_t size = 0;
    TOstrakBlobBuffer& blob = OpenBlobHere(fieldNo, record, kBlobReadWrite, true, true, size);
    if (blob.Mode != kBlobReadWrite) continue;
    TruncateBlob(fieldNo, record, 0, true);
  }
}

void TOstrakCursorCore::ReleaseRecordBlobHandles(uint8_t* record, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    TOstrakBlobBuffer* blob = OpenBlobOf(*def, record);
    if (blob == nullptr) continue;
    uint8_t* field = FieldBytes(*def, record);
    blob->DecOpenCount();
    if (blob->OpenCount > 0) continue;
    const uint32_t first = blob->FirstBlock;
    FreeBlobBuffer(blob);
    SetReference(field, static_cast<int32_t>(first));
  }
}

// What a failed post must put back of the BLOBs it wrote, and the BLOBs it
// opened itself.

std::vector<TOstrakCursorCore::TBlobState> TOstrakCursorCore::SaveBlobStates() const {
  std::vector<TBlobState> states;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object)) {
    const auto* blob = static_cast<const TOstrakBlobBuffer*>(object);
    states.push_back({blob->Handle, blob, blob->Modified, blob->Stamp, blob->FirstBlock, blob->SavedContent});
  }
  return states;
}

void TOstrakCursorCore::RestoreBlobStates(const std::vector<TBlobState>& states) {
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  std::vector<TOstrakBlobBuffer*> opened;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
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

// Count and header getters.

uint32_t TOstrakCursorCore::GetPhysicalRecordCount() const {
  if (IsOpenNow()) return table_->GetPhysicalRecordCount();
  const TOstrakDataHeader header = ClosedDataHeader();
  return header.NextUnit() > 0 ? header.NextUnit() - 1 : 0;
}

uint32_t TOstrakCursorCore::GetIndexPageCount() const { return IsOpenNow() ? table_->GetIndexPageCount() : 0; }

uint32_t TOstrakCursorCore::GetBlobBlockCount() const { return IsOpenNow() ? table_->GetBlobBlockCount() : 0; }

std::string TOstrakCursorCore::GetDescription() const {
  return IsOpenNow() ? table_->GetDescription() : ClosedDataHeader().Description();
}

double TOstrakCursorCore::GetLastUpdated() const {
  return IsOpenNow() ? table_->GetLastUpdated() : ClosedDataHeader().LastUpdate() + kStoredDateTimeDelta;
}

bool TOstrakCursorCore::IsEncrypted() const {
  return IsOpenNow() ? table_->IsEncrypted() : ClosedDataHeader().Encrypted() == 1;
}

std::string TOstrakCursorCore::GetPassword() const {
  if (IsOpenNow()) return table_->GetPassword();
  // The password of a closed table comes with its data header.
  (void)ClosedDataHeader();
  return {};
}

}  // namespace ostrak
