// TOstrakRemote: the BLOBs of a remote cursor, mirrors of the ones its server
// opened, and the records it sends naming the server's handles. The BLOB
// part (listed before this one) reaches the requests on a BLOB its server
// holds through the TOstrakBlobServer this part installs (parts/Blobs.h).
//
// Rules kept here:
// - A remote cursor's open BLOB mirrors one its server opened: it keeps the
//   server's handle (RemoteHandle) and the size only (HeldByServer). Reads,
//   writes, truncation and the size are requests on the server's BLOB, in
//   pieces that stay well inside a message; the server's copy is what the
//   append or modify posts, so those carry no BLOB content. A preloaded
//   BLOB (its content read with a record, no request) is served from that
//   content. A record sent to the server names the server's handles.
// - A remote write past the end or a growing truncation sends the zeros
//   between the end and the new bytes: the server never grows a BLOB by
//   itself, and the client's size says where the end is.
// - The open BLOBs themselves and their fields' references are the BLOB
//   part's (parts/Blobs.h); errors name the table by its table name.
#include "dbengine/cursor/parts/Remote.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/Blobs.h"

namespace ostrak {

namespace {

// The most BLOB bytes one remote read or write moves.
constexpr uint32_t kRemoteBlobPiece = 8u << 20;

}  // namespace

// Remote BLOBs.

void TOstrakRemote::OpenRemoteBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs,
                                   bool transient, uint32_t& size, bool noRequest) {
  const TOstrakFieldDesc& def = core_.Blobs().BlobFieldDef(fieldNo, useTableDefs);
  if (noRequest) {
    size = static_cast<uint32_t>(AdoptRemoteBlob(def, record, mode, transient, 0, ReadRemoteBlobContent()).Size());
    return;
  }
  const int32_t stored = TOstrakBlobs::Reference(core_.FieldBytes(def, record));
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
    TOstrakBlobBuffer* open = core_.Blobs().OpenBlobOf(def, record);
    if (open == nullptr) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBOFFSET);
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
    std::vector<uint8_t> reply(core_.Fields().RecordSize);
    ReadReplyRecord(reply.data());
    // The reply brings the content too; the server keeps serving it.
    const uint32_t length = static_cast<uint32_t>(ReadRemoteBlobContent().size());
    size = HoldRemoteBlob(AdoptRemoteBlob(def, reply.data(), mode, transient, static_cast<uint32_t>(stored), {}),
                          reply.data(), length);
    std::memcpy(record, reply.data(), core_.Fields().RecordSize);
  });
}

std::vector<uint8_t> TOstrakRemote::ReadRemoteBlobContent() {
  const uint32_t length = ReadReplyU32();
  if (length > TOstrakBlobs::kMaxBlobSize) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  std::vector<uint8_t> content(length);
  if (length > 0) ReadReplyExact(content.data(), length);
  return content;
}

uint32_t TOstrakRemote::HoldRemoteBlob(TOstrakBlobBuffer& blob, uint8_t* record, uint32_t size) {
  blob.HeldByServer = true;
  blob.ServerSize = size;
  blob.Content.clear();
  TOstrakBlobs::WriteHandle(core_.FieldBytes(*blob.FieldDef, record), blob);
  return size;
}

TOstrakBlobBuffer& TOstrakRemote::AdoptRemoteBlob(const TOstrakFieldDesc& def, uint8_t* record, uint8_t mode, bool transient,
                                        uint32_t firstBlock, std::vector<uint8_t> content) {
  uint8_t* field = core_.FieldBytes(def, record);
  const int32_t reference = TOstrakBlobs::Reference(field);
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (core_.Blobs().Handles().FindNext(handle, object)) {
    auto* open = static_cast<TOstrakBlobBuffer*>(object);
    if (open->RemoteHandle != -reference) continue;
    open->IncOpenCount();
    TOstrakBlobs::WriteHandle(field, *open);
    return *open;
  }
  auto blob = std::make_unique<TOstrakBlobBuffer>(&core_.face_);
  core_.Blobs().Handles().Add(blob.get(), false);
  blob->FieldDef = &def;
  blob->RemoteHandle = -reference;
  blob->FirstBlock = firstBlock;
  blob->Mode = mode;
  blob->Transient = transient ? 1 : 0;
  blob->Content = std::move(content);
  blob->OpenCount = 1;
  TOstrakBlobs::WriteHandle(field, *blob);
  return *blob.release();
}

std::vector<uint8_t> TOstrakRemote::ServerRecordImage(const uint8_t* record) const {
  std::vector<uint8_t> image(record, record + core_.Fields().RecordSize);
  for (const TOstrakFieldDesc& def : core_.Fields().FieldDefs) {
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const TOstrakBlobBuffer* blob = core_.Blobs().OpenBlobOf(def, image.data());
    if (blob != nullptr) TOstrakBlobs::SetReference(core_.FieldBytes(def, image.data()), -blob->RemoteHandle);
  }
  return image;
}

void TOstrakRemote::WriteModifiedRemoteBlobs() {
  // Every change went to the server's BLOB by its own request: the list of
  // contents riding on the post is empty.
  WriteRequestU32(0);
}

void TOstrakRemote::AdoptClonedBlobs(uint8_t* record) {
  // The reply lists the content of every BLOB the server cursor has open, in
  // handle order: the ones the client mirrors already and the clone's new
  // ones, which the record names.
  std::vector<std::pair<int32_t, const TOstrakFieldDesc*>> listed;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (core_.Blobs().Handles().FindNext(handle, object))
    listed.emplace_back(static_cast<TOstrakBlobBuffer*>(object)->RemoteHandle, nullptr);
  for (const TOstrakFieldDesc& def : core_.Fields().FieldDefs) {
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const int32_t reference = TOstrakBlobs::Reference(core_.FieldBytes(def, record));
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

// Remote reads and writes. Each request names the BLOB by the field of the
// record as the server has it; the flag that ends the request is
// UseTableDefs.

void TOstrakRemote::WriteRemoteBlobHead(uint16_t fieldNo, const std::vector<uint8_t>& image) {
  WriteRequestU16(fieldNo);
  WriteRequestRecord(image.data());
}

uint32_t TOstrakRemote::GetRemoteBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, uint8_t* buffer,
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
          if (got > asked) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
          if (got > 0) ReadReplyExact(buffer + done, got);
        });
    done += got;
    // Short of the piece asked: the BLOB ends there.
    if (got < asked) break;
  }
  return done;
}

void TOstrakRemote::PutRemoteBlobPiece(uint16_t fieldNo, const std::vector<uint8_t>& image, uint32_t offset,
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

void TOstrakRemote::PutRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t offset,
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
  TOstrakBlobs::WriteHandle(core_.FieldBytes(*blob.FieldDef, record), blob);
}

uint32_t TOstrakRemote::RemoteBlobSize(uint16_t fieldNo, const uint8_t* record, bool useTableDefs) {
  const std::vector<uint8_t> image = ServerRecordImage(record);
  uint32_t served = 0;
  RemoteCall(
      REQUEST_GETBLOBSIZE,
      [&] {
        WriteRemoteBlobHead(fieldNo, image);
        WriteRequestU8(useTableDefs ? 1 : 0);
      },
      [&] {
        served = ReadReplyU32();
        if (served > TOstrakBlobs::kMaxBlobSize) core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
      });
  return served;
}

void TOstrakRemote::FreeRemoteBlob(uint16_t fieldNo, const uint8_t* record, bool useTableDefs, bool remoteFlag) {
  const std::vector<uint8_t> image = ServerRecordImage(record);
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

void TOstrakRemote::FreeAllRemoteBlobs(bool all) {
  RemoteCall(REQUEST_FREEALLBLOBS, [&] { WriteRequestU8(all ? 1 : 0); }, {});
}

void TOstrakRemote::TruncateRemoteBlob(TOstrakBlobBuffer& blob, uint16_t fieldNo, uint8_t* record, uint32_t newSize,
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
  TOstrakBlobs::WriteHandle(core_.FieldBytes(*blob.FieldDef, record), blob);
}

}  // namespace ostrak
