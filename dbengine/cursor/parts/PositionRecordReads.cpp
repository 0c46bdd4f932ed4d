// TOstrakCursor: the current record (optionally locked for an edit), a copy
// of it prepared as a new record, the next and prior records, and blocks of
// records read from the beginning, the end, a record number or a bookmark,
// and one record by its number whatever the view.
//
// Rules kept here:
// - The ends of the view are status codes (8705 before the first record,
//   8706 after the last, 8709 for an empty view), never exceptions; a buffer
//   that receives no record is zeroed.
// - Every operation is bracketed: change check first, read lock released
//   last, also on failure.
// - Record numbers and offsets from callers and peers are worked out in 64
//   bits and clamped to what MoveBy takes.
// - A block is `count` record buffers and `count` bookmarks (bookmark size
//   of the current index) laid end to end; slot i of both belong together.
#include <algorithm>
#include <cstring>
#include <limits>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

int32_t ClampMove(int64_t count) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(count, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

uint16_t TOstrakCursorCore::CopyCurrentInto(uint8_t* buffer, uint16_t endStatus) {
  uint16_t status = 0;
  if (parts_->position.Bof && parts_->position.Eof)
    status = OSTRAK_NOCURRREC;
  else if (endStatus != 0)
    status = endStatus;
  if (buffer != nullptr) {
    if (status != 0)
      parts_->edits.ClearRecordBuffer(buffer);
    else
      std::memcpy(buffer, CurrentRecord(), parts_->fields.RecordSize);
  }
  return status;
}

uint16_t TOstrakCursorCore::GetCurRecord(uint8_t* buffer, bool lock) {
  RequireOpen();
  return Bracketed([&]() -> uint16_t {
    uint8_t* current = CurrentRecord();
    const uint32_t number = CurrentRecordNumber();
    if (lock && number != 0 && !(parts_->position.Bof && parts_->position.Eof)) {
      std::memcpy(BeforeImage(), current, parts_->fields.RecordSize);
      const bool pessimistic = Session() == nullptr || Session()->LockProtocol == lpPessimistic;
      if (pessimistic) LockRecord(number);
      // The caller's copy must still be the stored record.
      if (!Exclusive && buffer != nullptr &&
          (std::memcmp(buffer + 9, current + 9, 16) != 0 || GetRecordStatus(current) == 1)) {
        if (pessimistic) Quietly([&] { UnlockRecord(number); });
        RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
      }
    }
    return CopyCurrentInto(buffer, parts_->position.Bof ? OSTRAK_BOF : (parts_->position.Eof ? OSTRAK_EOF : 0));
  });
}

uint16_t TOstrakCursorCore::GetCurRecord(uint8_t* buffer, bool lock, TWriteResult& result) {
  const uint64_t met = otherWritersMet_;
  const uint16_t status = GetCurRecord(buffer, lock);
  result = MetSince(met);
  return status;
}

uint16_t TOstrakCursorCore::CloneCurRecord(uint8_t* buffer) {
  RequireOpen();
  return Bracketed([&]() -> uint16_t {
    parts_->position.LoadCurrentRecord(kNoDirection);
    parts_->position.SkipRejectedRecords(kForward);
    if (parts_->position.Bof && parts_->position.Eof) return OSTRAK_NOCURRREC;
    if (buffer == nullptr) return 0;
    parts_->edits.ClearRecordBuffer(buffer);
    uint8_t* current = CurrentRecord();
    std::vector<uint8_t> value;
    for (uint32_t p = 1; p <= parts_->fields.FieldDefs.size(); ++p) {
      const TOstrakFieldDesc& def = parts_->fields.FieldDefs[p - 1];
      if (def.Calculated() != 0) continue;
      bool isNull = true;
      parts_->fields.GetFieldValue(p, current, nullptr, isNull);
      if (isNull) continue;
      if (def.DataType() == kTypeInteger && def.SubType() == kSubTypeAutoInc) continue;
      if (def.DataType() != kTypeBlob) {
        value.assign(std::max<size_t>(def.PhysicalSize(), 4) + 1, 0);
        parts_->fields.GetFieldValue(p, current, value.data(), isNull);
        parts_->fields.SetFieldValue(p, buffer, value.data(), false, 0);
        continue;
      }
      // A BLOB of its own with a copy of the content.
      uint32_t size = 0;
      TOstrakBlobBuffer& source =
          parts_->blobs.OpenBlobHere(static_cast<uint16_t>(p), current, kBlobRead, false, true, size);
      try {
        uint32_t copySize = 0;
        parts_->blobs.OpenBlobHere(static_cast<uint16_t>(p), buffer, kBlobReadWrite, false, false, copySize);
        parts_->blobs.PutBlob(static_cast<uint16_t>(p), buffer, 0, source.Content.data(), size, false);
      } catch (...) {
        Quietly([&] { parts_->blobs.FreeBlob(static_cast<uint16_t>(p), current, false); });
        throw;
      }
      parts_->blobs.FreeBlob(static_cast<uint16_t>(p), current, false);
    }
    return 0;
  });
}

uint16_t TOstrakCursorCore::GetNextRecord(uint8_t* buffer) {
  RequireOpen();
  return Bracketed([&]() -> uint16_t {
    if (parts_->position.Bof)
      parts_->position.SetToFirstRecord();
    else if (parts_->position.StepThroughWalkBatch(true))
      return CopyCurrentInto(buffer, 0);
    else
      parts_->position.MoveBy(1);
    parts_->position.LoadCurrentRecord(kForward);
    parts_->position.SkipRejectedRecords(kForward);
    return CopyCurrentInto(buffer, parts_->position.Eof ? OSTRAK_EOF : 0) == 0 ? 0 : OSTRAK_EOF;
  });
}

void TOstrakCursorCore::ReadRecordByNumber(uint32_t number, uint8_t* buffer) {
  RequireOpen();
  Bracketed([&] {
    if (number == 0 || number > table_->GetPhysicalRecordCount()) RaiseNamedByDisplay(OSTRAK_FILECORRUPT);
    ReadRecordInto(number, buffer, kForward);
    parts_->fields.EvaluateComputedFields(buffer);
  });
}

uint16_t TOstrakCursorCore::GetPriorRecord(uint8_t* buffer) {
  RequireOpen();
  return Bracketed([&]() -> uint16_t {
    if (parts_->position.Eof)
      parts_->position.SetToLastRecord();
    else if (parts_->position.StepThroughWalkBatch(false))
      return CopyCurrentInto(buffer, 0);
    else
      parts_->position.MoveBy(-1);
    parts_->position.LoadCurrentRecord(kBackward);
    parts_->position.SkipRejectedRecords(kBackward);
    return CopyCurrentInto(buffer, parts_->position.Bof ? OSTRAK_BOF : 0) == 0 ? 0 : OSTRAK_BOF;
  });
}

// Blocks.

bool TOstrakCursorCore::ReadBlockSlot(bool forward, uint8_t* record, uint8_t* bookmark, uint16_t bookmarkSize) {
  if (!(forward ? parts_->position.Eof : parts_->position.Bof)) {
    if (forward ? parts_->position.Bof : parts_->position.Eof) {
      if (forward)
        parts_->position.SetToFirstRecord();
      else
        parts_->position.SetToLastRecord();
    } else {
      parts_->position.MoveBy(forward ? 1 : -1);
    }
    parts_->position.LoadCurrentRecord(forward ? kForward : kBackward);
    parts_->position.SkipRejectedRecords(forward ? kForward : kBackward);
  }
  if (forward ? parts_->position.Eof : parts_->position.Bof) {
    parts_->edits.ClearRecordBuffer(record);
    std::memset(bookmark, 0, bookmarkSize);
    return false;
  }
  std::memcpy(record, CurrentRecord(), parts_->fields.RecordSize);
  GetBookmark(bookmark);
  return true;
}

uint16_t TOstrakCursorCore::ReadNextRecords(int32_t start, int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (count < start) {
    count = start - 1;
    return 0;
  }
  const uint16_t bookmarkSize = GetBookmarkSize();
  const int32_t requested = count;
  uint16_t status = 0;
  count = start - 1;
  for (int32_t slot = start; slot <= requested; ++slot) {
    if (!ReadBlockSlot(true, records + static_cast<size_t>(slot - 1) * parts_->fields.RecordSize,
                       bookmarks + static_cast<size_t>(slot - 1) * bookmarkSize, bookmarkSize)) {
      status = OSTRAK_EOF;
      break;
    }
    count = slot;
  }
  return status;
}

uint16_t TOstrakCursorCore::ReadPriorRecords(int32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  const uint16_t bookmarkSize = GetBookmarkSize();
  const int32_t requested = std::max(count, 0);
  uint16_t status = 0;
  int32_t first = requested + 1;  // the lowest slot filled
  for (int32_t slot = requested; slot >= 1; --slot) {
    if (!ReadBlockSlot(false, records + static_cast<size_t>(slot - 1) * parts_->fields.RecordSize,
                       bookmarks + static_cast<size_t>(slot - 1) * bookmarkSize, bookmarkSize)) {
      status = OSTRAK_BOF;
      break;
    }
    first = slot;
  }
  count = requested - first + 1;
  if (compact && count > 0 && count < requested) {
    std::memmove(records, records + static_cast<size_t>(first - 1) * parts_->fields.RecordSize,
                 static_cast<size_t>(count) * parts_->fields.RecordSize);
    std::memmove(bookmarks, bookmarks + static_cast<size_t>(first - 1) * bookmarkSize,
                 static_cast<size_t>(count) * bookmarkSize);
  }
  return status;
}

uint16_t TOstrakCursorCore::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  RequireOpen();
  return Bracketed([&] {
    parts_->position.SetToFirstRecord();
    parts_->position.MoveBy(-1);
    return ReadNextRecords(1, count, records, bookmarks);
  });
}

uint16_t TOstrakCursorCore::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  RequireOpen();
  return Bracketed([&] { return ReadNextRecords(1, count, records, bookmarks); });
}

uint16_t TOstrakCursorCore::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  RequireOpen();
  return Bracketed([&] { return ReadPriorRecords(count, records, bookmarks, true); });
}

uint16_t TOstrakCursorCore::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  RequireOpen();
  return Bracketed([&] {
    parts_->position.SetToLastRecord();
    parts_->position.MoveBy(1);
    return ReadPriorRecords(count, records, bookmarks, true);
  });
}

uint16_t TOstrakCursorCore::ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records,
                                                uint8_t* bookmarks) {
  RequireOpen();
  return Bracketed([&] {
    // The next record read is the RecNo-th of the view.
    if (ResultSet && SqlSource) {
      const int64_t records64 = GetRecordCount();
      if (recNo > records64 / 2) {
        parts_->position.SetToLastRecord();
        parts_->position.MoveBy(ClampMove(int64_t{recNo} - 1 - records64));
      } else {
        parts_->position.SetToFirstRecord();
        parts_->position.MoveBy(ClampMove(int64_t{recNo} - 2));
      }
    } else {
      SetToRecNo(ClampMove(int64_t{recNo} - 1));
    }
    return ReadNextRecords(1, count, records, bookmarks);
  });
}

uint16_t TOstrakCursorCore::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                                int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  RequireOpen();
  const std::vector<uint8_t> mark(bookmark, bookmark + GetBookmarkSize());
  return Bracketed([&]() -> uint16_t {
    uint16_t status = 0;
    try {
      // A bookmark whose record is gone leaves the cursor to go on from its
      // key: the block holds what follows that key, as for a record that is
      // still there (a window read after the last row shown, say).
      if (!SetToBookmark(mark.data(), false, true) && parts_->position.Bof && parts_->position.Eof) {
        count = 0;
        status = OSTRAK_EOF;
      } else {
        parts_->position.MoveBy(ClampMove(int64_t{offset} - 1));
        parts_->position.Eof = false;
        status = ReadNextRecords(1, count, records, bookmarks);
      }
    } catch (...) {
      if (restorePosition) Quietly([&] { SetToBookmark(mark.data(), false, true); });
      throw;
    }
    if (restorePosition) SetToBookmark(mark.data(), false, true);
    return status;
  });
}

}  // namespace ostrak
