// TOstrakRecordEdits: record blocks re-read, added, changed and deleted in
// one call, each record reported in its slot:
//   byte 0 | bytes 1-4 | meaning
//   0      | as stored | done; the slot and its bookmark hold the record
//   1      | 8708      | the bookmark's record is gone (rest zeroed)
//   1      | unchanged | delete only: the record was deleted
//   2      | code      | failed with that engine error (11047 for others)
// No exception leaves these operations for a record's failure: the next
// slot goes on. The re-read (RefreshRecordBlock) reports in the same slots,
// so it stays with the edits that share them.
//
// The packed field block of add and update holds the cursor's fields in
// order: a non-BLOB field is a value byte and its stored bytes; a BLOB field
// is 9 bytes (a byte not read, the u32 byte count, the u32 handle of the
// bytes in the caller's TOstrakFieldTransfer). Every entry is checked
// against the block's size and every count against the bytes its handle
// names before anything is copied.
#include "dbengine/cursor/parts/RecordEdits.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/Blobs.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr uint8_t kDone = 0;
constexpr uint8_t kGone = 1;
constexpr uint8_t kFailed = 2;
constexpr size_t kPackedBlobEntrySize = 9;

void MarkSlot(uint8_t* record, uint16_t recordSize, uint8_t status, uint32_t code, bool clear) {
  if (clear) std::memset(record, 0, recordSize);
  record[0] = status;
  SetLE32(record + 1, code);
}

void MarkFailed(uint8_t* record, const std::exception& e) {
  record[0] = kFailed;
  SetLE32(record + 1, GetEngineErrorCode(e));
}

}  // namespace

void TOstrakRecordEdits::FillFromPacked(const uint8_t* packed, size_t packedSize, const TOstrakFieldTransfer* transfer,
                                   uint8_t* record) {
  size_t position = 0;
  auto take = [&](size_t n) {
    if (packed == nullptr || n > packedSize - std::min(position, packedSize))
      core_.RaiseOutOfRange("packed field block");
    const uint8_t* at = packed + position;
    position += n;
    return at;
  };
  for (uint32_t p = 1; p <= core_.Fields().FieldDefs.size(); ++p) {
    const TOstrakFieldDesc& def = core_.Fields().FieldDefs[p - 1];
    if (def.DataType() != kTypeBlob) {
      const uint8_t* entry = take(1u + def.PhysicalSize());
      core_.Fields().SetFieldValue(p, record, entry[0] != 0 ? entry + 1 : nullptr, false, 0);
      continue;
    }
    const uint8_t* entry = take(kPackedBlobEntrySize);
    const uint32_t count = GetLE32(entry + 1);
    const uint32_t handle = GetLE32(entry + 5);
    const TOstrakFieldTransfer::Entry* bytes = transfer != nullptr ? transfer->Resolve(handle) : nullptr;
    if (count > 0 && (bytes == nullptr || bytes->Data == nullptr || count > bytes->Length))
      core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
    uint32_t size = 0;
    core_.Blobs().OpenBlobHere(static_cast<uint16_t>(p), record, kBlobReadWrite, false, false, size);
    core_.Blobs().TruncateBlob(static_cast<uint16_t>(p), record, 0, false);
    if (count > 0) core_.Blobs().PutBlob(static_cast<uint16_t>(p), record, 0, bytes->Data, count, false);
  }
}

void TOstrakRecordEdits::FreeBlobsOfRecord(uint8_t* record) {
  for (uint32_t p = 1; p <= core_.Fields().FieldDefs.size(); ++p) {
    const TOstrakFieldDesc& def = core_.Fields().FieldDefs[p - 1];
    if (def.DataType() != kTypeBlob) continue;
    TOstrakBlobBuffer* blob = core_.Blobs().OpenBlobOf(def, record);
    if (blob == nullptr) continue;
    const uint32_t first = blob->FirstBlock;
    core_.Blobs().FreeBlobBuffer(blob);
    SetLE32(core_.FieldBytes(def, record) + 1, first);
  }
}

void TOstrakRecordEdits::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  if (core_.Session() == nullptr || !core_.Session()->StrictChangeDetection) core_.Refresh();
  const uint16_t bookmarkSize = core_.GetBookmarkSize();
  for (int32_t slot = 0; slot < count; ++slot) {
    uint8_t* record = records + static_cast<size_t>(slot) * core_.Fields().RecordSize;
    uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    try {
      if (!core_.Position().SetToBookmark(bookmark, false, false)) {
        MarkSlot(record, core_.Fields().RecordSize, kGone, OSTRAK_KEYORRECDELETED, true);
        continue;
      }
      std::memcpy(record, core_.CurrentRecord(), core_.Fields().RecordSize);
      core_.Position().GetBookmark(bookmark);
    } catch (const std::exception& e) {
      MarkFailed(record, e);
    }
  }
}

void TOstrakRecordEdits::AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                   const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) {
  core_.RequireOpen();
  count = 0;
  try {
    FillFromPacked(packed, packedSize, transfer, record);
    AppendRecord(record, true, true, false, false, false);
    // The slot holds the record as now stored, its BLOBs freed first.
    Quietly([&] { FreeBlobsOfRecord(record); });
    std::memcpy(record, core_.CurrentRecord(), core_.Fields().RecordSize);
    record[0] = kDone;
    core_.Position().GetBookmark(bookmark);
    count = 1;
  } catch (const std::exception& e) {
    Quietly([&] { CancelRecord(); });
    MarkFailed(record, e);
  }
  Quietly([&] { FreeBlobsOfRecord(record); });
}

void TOstrakRecordEdits::UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) {
  core_.RequireOpen();
  bool read = false;
  try {
    if (!core_.Position().SetToBookmark(bookmark, false, false)) {
      MarkSlot(record, core_.Fields().RecordSize, kGone, OSTRAK_KEYORRECDELETED, true);
      return;
    }
    const uint16_t status = core_.Position().GetCurRecord(record, true);
    if (status != 0) core_.RaiseNamedByTable(status);
    read = true;
    FillFromPacked(packed, packedSize, transfer, record);
    ModifyRecord(record, true, true, false);
    Quietly([&] { FreeBlobsOfRecord(record); });
    std::memcpy(record, core_.CurrentRecord(), core_.Fields().RecordSize);
    record[0] = kDone;
    core_.Position().GetBookmark(bookmark);
    ++count;
  } catch (const std::exception& e) {
    if (read) Quietly([&] { CancelRecord(); });
    MarkFailed(record, e);
  }
  Quietly([&] { FreeBlobsOfRecord(record); });
}

void TOstrakRecordEdits::DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  deleted = 0;
  const uint16_t bookmarkSize = core_.GetBookmarkSize();
  for (int32_t slot = 0; slot < count; ++slot) {
    uint8_t* record = records + static_cast<size_t>(slot) * core_.Fields().RecordSize;
    const uint8_t* bookmark = bookmarks + static_cast<size_t>(slot) * bookmarkSize;
    try {
      if (!core_.Position().SetToBookmark(bookmark, false, false)) {
        MarkSlot(record, core_.Fields().RecordSize, kGone, OSTRAK_KEYORRECDELETED, true);
        continue;
      }
      DeleteRecord(record, true);
      core_.Bracketed([&] { core_.Position().MoveBy(-1); });
      record[0] = kGone;
      ++deleted;
    } catch (const std::exception& e) {
      MarkFailed(record, e);
    }
  }
}

}  // namespace ostrak
