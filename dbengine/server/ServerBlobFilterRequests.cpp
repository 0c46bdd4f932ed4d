// The BLOB and filter requests of a remote client: BLOBs opened, read,
// written, truncated and freed on the server cursor, and the cursor's
// expression and callback filters.
//
// Rules kept beyond ServerCursorSupport.h:
// - Every BLOB request carries the record (exactly the record size) whose
//   field names the open BLOB; the cursor resolves it among its own BLOBs.
// - A read gives min(length, size - offset) bytes; a write's length is the
//   bytes received, starts at most at the BLOB's end and ends within 32
//   bits; a truncation never grows a BLOB.
// - A filter tree from a client is loaded within its announced size,
//   checked (shapes, columns resolved again, Boolean root) and only then
//   handed to the cursor, which owns it from there.
#include <algorithm>
#include <memory>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprSerial.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/os/PageBuffer.h"
#include "dbengine/server/ServerCursorSupport.h"

namespace ostrak {

namespace {

constexpr int64_t kFilterFlagWordVersion = 41100;
constexpr int64_t kFilterBuildTimeVersion = 40600;

using Bytes = std::vector<uint8_t>;

// The values around a BLOB's bytes in its reply.
constexpr uint64_t kBlobReplyExtra = 64;

[[noreturn]] void RaiseBlob(TOstrakCursor& cursor, uint16_t code) { cursor.RaiseNamedByTable(code); }

// The head of every BLOB request: the field number and the record.
struct TBlobHead {
  uint16_t Field = 0;
  Bytes Record;
};

TBlobHead ReadBlobHead(IOstrakServerConnection& c, const TOstrakCursor& cursor) {
  TBlobHead head;
  head.Field = ReadU16(c);
  head.Record = ReadRecord(c, cursor);
  return head;
}

void OpenBlob(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_OPENBLOB);
  TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const uint8_t mode = ReadU8(C(x));
  const bool useTableDefs = ReadU8(C(x)) != 0, transient = ReadU8(C(x)) != 0;
  uint32_t size = 0;
  r.Cursor.OpenBlob(h.Field, h.Record.data(), mode, useTableDefs, transient, size);
  C(x).ReserveReply(uint64_t{size} + h.Record.size() + kBlobReplyExtra);
  TOstrakPageBuffer content(size);
  uint32_t read = 0;
  r.Cursor.GetBlob(h.Field, h.Record.data(), 0, content.Data(), size, read, useTableDefs);
  BeginReply(x);
  WriteBytes(C(x), h.Record);
  WriteU32(C(x), read);
  C(x).WriteValue(content.Data(), std::min<size_t>(read, content.Size()));
}

void FreeBlob(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_FREEBLOB);
  TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const bool useTableDefs = ReadU8(C(x)) != 0, further = ReadU8(C(x)) != 0;
  r.Cursor.FreeBlob(h.Field, h.Record.data(), useTableDefs, further);
  BeginReply(x);
}

void FreeAllBlobs(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_FREEALLBLOBS);
  const bool all = ReadU8(C(x)) != 0;
  r.Cursor.FreeAllBlobs(all, false);
  BeginReply(x);
}

uint32_t BlobSize(TOstrakCursor& cursor, const TBlobHead& h, bool useTableDefs) {
  uint32_t size = 0;
  cursor.GetBlobSize(h.Field, h.Record.data(), size, useTableDefs);
  return size;
}

void GetBlob(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_GETBLOB);
  const TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const uint32_t offset = ReadU32(C(x)), length = ReadU32(C(x));
  const bool useTableDefs = ReadU8(C(x)) != 0;
  const uint32_t size = BlobSize(r.Cursor, h, useTableDefs);
  // Only what the BLOB holds from the offset on is ever allocated, and only
  // once the reply has room for it.
  const uint32_t available = offset < size ? size - offset : 0;
  const uint32_t wanted = std::min(length, available);
  C(x).ReserveReply(uint64_t{wanted} + kBlobReplyExtra);
  TOstrakPageBuffer buffer(wanted);
  uint32_t read = 0;
  if (wanted > 0)
    r.Cursor.GetBlob(h.Field, h.Record.data(), offset, buffer.Data(), wanted, read, useTableDefs);
  const uint32_t delivered = std::min(read, wanted);
  BeginReply(x);
  WriteU32(C(x), delivered);
  C(x).WriteValue(buffer.Data(), delivered);
}

void PutBlob(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_PUTBLOB);
  TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const uint32_t offset = ReadU32(C(x)), length = ReadU32(C(x));
  const std::string bytes = ReadExact(C(x), length);
  const bool useTableDefs = ReadU8(C(x)) != 0;
  if (offset > BlobSize(r.Cursor, h, useTableDefs)) RaiseBlob(r.Cursor, OSTRAK_INVALIDBLOBOFFSET);
  if (uint64_t{offset} + length > UINT32_MAX) RaiseBlob(r.Cursor, OSTRAK_INVALIDBLOBLEN);
  r.Cursor.PutBlob(h.Field, h.Record.data(), offset, bytes.data(), length, useTableDefs);
  BeginReply(x);
  WriteBytes(C(x), h.Record);
}

void TruncateBlob(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_TRUNCATEBLOB);
  TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const uint32_t newSize = ReadU32(C(x));
  const bool useTableDefs = ReadU8(C(x)) != 0;
  // Growing is a write of zeros the client never sent: refused.
  if (newSize > BlobSize(r.Cursor, h, useTableDefs)) RaiseBlob(r.Cursor, OSTRAK_INVALIDBLOBLEN);
  r.Cursor.TruncateBlob(h.Field, h.Record.data(), newSize, useTableDefs);
  BeginReply(x);
  WriteBytes(C(x), h.Record);
}

void GetBlobSize(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_GETBLOBSIZE);
  const TBlobHead h = ReadBlobHead(C(x), r.Cursor);
  const bool useTableDefs = ReadU8(C(x)) != 0;
  const uint32_t size = BlobSize(r.Cursor, h, useTableDefs);
  BeginReply(x);
  WriteU32(C(x), size);
}

// ------------------------------------------------------------ filters

// Clients below 41100 send a value between the flags; it means nothing
// here and is a byte or a word by the writer.
void SkipOldFilterValue(IOstrakServerConnection& c) {
  if (c.ClientVersion() < kFilterFlagWordVersion && c.ReadValue(2).empty()) RaiseMalformedRequest();
}

struct TTreeOwner {
  TOstrakExprToken* Root = nullptr;
  ~TTreeOwner() { FreeExprTree(Root); }
};

void RequireRoomForFilter(TOstrakCursor& cursor) {
  if (!cursor.IsOpen()) cursor.RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
  if (cursor.FilterCount() >= kMaxFilters) cursor.RaiseNamedByTable(OSTRAK_INTERNALLIMIT);
}

void AddExprFilter(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_ADDEXPRFILTER);
  const uint32_t size = ReadU32(C(x));
  if (size > INT32_MAX) RaiseMalformedRequest();
  const std::string image = ReadExact(C(x), size);
  ReadU8(C(x));  // the client's ownership of its own tree
  const bool evaluateLast = ReadU8(C(x)) != 0;
  SkipOldFilterValue(C(x));
  const bool useStatistics = ReadU8(C(x)) != 0;
  TTreeOwner tree;
  const int32_t used =
      LoadExprTree(reinterpret_cast<const uint8_t*>(image.data()), static_cast<int32_t>(size), tree.Root);
  if (tree.Root == nullptr || used != static_cast<int32_t>(size)) RaiseMalformedRequest();
  if (IsOlderExprPeer(C(x).ClientVersion())) UpgradeExprTokenKinds(tree.Root);
  r.Cursor.PrepareFilterExpression();
  CheckLoadedExprTree(tree.Root, r.Cursor.ExprVerifier(), true);
  RequireRoomForFilter(r.Cursor);
  uint32_t handle = 0;
  TOstrakExprToken* root = tree.Root;
  tree.Root = nullptr;  // the filter owns it from here
  r.Cursor.AddFilter(nullptr, root, true, TOstrakMethodRef{}, evaluateLast, useStatistics, false, false, handle);
  TOstrakFilter* filter = r.Cursor.GetFilter(handle);
  BeginReply(x);
  WriteU32(C(x), handle);
  WriteU8(C(x), filter != nullptr ? filter->OptimizeLevel : 0);
}

void AddCallbackFilter(TOstrakRequestContext& x) {
  TOstrakCursorRequest r(x, REQUEST_ADDCALLBACKFILTER);
  const bool evaluateLast = ReadU8(C(x)) != 0;
  SkipOldFilterValue(C(x));
  const bool useStatistics = ReadU8(C(x)) != 0;
  const uint32_t handle = AddClientCallbackFilter(r.Cursor, x.Session, evaluateLast, useStatistics);
  BeginReply(x);
  WriteU32(C(x), handle);
}

template <class Operation>
void OnFilter(TOstrakRequestContext& x, uint16_t code, Operation operation) {
  TOstrakCursorRequest r(x, code);
  const TOstrakClientPosition p = ReadPosition(C(x), r.Cursor);
  const uint32_t handle = ReadU32(C(x));
  SyncPosition(r.Cursor, p);
  operation(r.Cursor, handle);
  BeginReply(x);
  if (code == REQUEST_ACTIVATEFILTER && C(x).ClientVersion() >= kFilterBuildTimeVersion)
    WriteF64(C(x), r.Cursor.GetFilterBuildTime());
  WriteCursorState(C(x), r.Cursor);
}

void DropFilter(TOstrakRequestContext& x) {
  OnFilter(x, REQUEST_DROPFILTER, [](TOstrakCursor& cursor, uint32_t handle) {
    if (handle == 0)
      cursor.DropAllFilters(false);
    else
      cursor.DropFilter(handle, false);
  });
}

void ActivateFilter(TOstrakRequestContext& x) {
  OnFilter(x, REQUEST_ACTIVATEFILTER, [](TOstrakCursor& cursor, uint32_t handle) { cursor.ActivateFilter(handle); });
}

void DeactivateFilter(TOstrakRequestContext& x) {
  OnFilter(x, REQUEST_DEACTIVATEFILTER,
           [](TOstrakCursor& cursor, uint32_t handle) { cursor.DeactivateFilter(handle); });
}

}  // namespace

void AddBlobFilterRequestHandlers(TOstrakRequestHandler* t) {
  t[REQUEST_OPENBLOB] = OpenBlob;
  t[REQUEST_FREEBLOB] = FreeBlob;
  t[REQUEST_FREEALLBLOBS] = FreeAllBlobs;
  t[REQUEST_GETBLOB] = GetBlob;
  t[REQUEST_PUTBLOB] = PutBlob;
  t[REQUEST_TRUNCATEBLOB] = TruncateBlob;
  t[REQUEST_GETBLOBSIZE] = GetBlobSize;
  t[REQUEST_ADDEXPRFILTER] = AddExprFilter;
  t[REQUEST_ADDCALLBACKFILTER] = AddCallbackFilter;
  t[REQUEST_DROPFILTER] = DropFilter;
  t[REQUEST_ACTIVATEFILTER] = ActivateFilter;
  t[REQUEST_DEACTIVATEFILTER] = DeactivateFilter;
}

}  // namespace ostrak
