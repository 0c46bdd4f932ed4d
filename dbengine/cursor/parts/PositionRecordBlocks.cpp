// TOstrakPosition: blocks of records read from where the position stands,
// from the beginning, the end, a record number or a bookmark.
//
// Rules kept here:
// - A block is `count` record buffers and `count` bookmarks (bookmark size
//   of the current index) laid end to end; slot i of both belong together.
//   A slot that receives no record is zeroed, its bookmark too.
// - The end of the view ends the block with its status code (8705, 8706),
//   never an exception; `count` says how many slots hold records.
// - Record numbers and offsets from callers and peers are worked out in 64
//   bits and clamped to what MoveBy takes.
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"

namespace ostrak {

namespace {

int32_t ClampMove(int64_t count) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(count, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

bool TOstrakPosition::ReadBlockSlot(bool forward, uint8_t* record, uint8_t* bookmark, uint16_t bookmarkSize) {
  if (!(forward ? Eof : Bof)) {
    if (forward ? Bof : Eof) {
      if (forward)
        SetToFirstRecord();
      else
        SetToLastRecord();
    } else {
      MoveBy(forward ? 1 : -1);
    }
    LoadCurrentRecord(forward ? kForward : kBackward);
    SkipRejectedRecords(forward ? kForward : kBackward);
  }
  if (forward ? Eof : Bof) {
    ClearRecordBuffer(record);
    std::memset(bookmark, 0, bookmarkSize);
    return false;
  }
  std::memcpy(record, core_.CurrentRecord(), core_.Fields().RecordSize);
  GetBookmark(bookmark);
  return true;
}

uint16_t TOstrakPosition::ReadNextRecords(int32_t start, int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  if (count < start) {
    count = start - 1;
    return 0;
  }
  const uint16_t bookmarkSize = core_.GetBookmarkSize();
  const int32_t requested = count;
  uint16_t status = 0;
  count = start - 1;
  for (int32_t slot = start; slot <= requested; ++slot) {
    if (!ReadBlockSlot(true, records + static_cast<size_t>(slot - 1) * core_.Fields().RecordSize,
                       bookmarks + static_cast<size_t>(slot - 1) * bookmarkSize, bookmarkSize)) {
      status = OSTRAK_EOF;
      break;
    }
    count = slot;
  }
  return status;
}

uint16_t TOstrakPosition::ReadPriorRecords(int32_t& count, uint8_t* records, uint8_t* bookmarks, bool compact) {
  const uint16_t bookmarkSize = core_.GetBookmarkSize();
  const int32_t requested = std::max(count, 0);
  uint16_t status = 0;
  int32_t first = requested + 1;  // the lowest slot filled
  for (int32_t slot = requested; slot >= 1; --slot) {
    if (!ReadBlockSlot(false, records + static_cast<size_t>(slot - 1) * core_.Fields().RecordSize,
                       bookmarks + static_cast<size_t>(slot - 1) * bookmarkSize, bookmarkSize)) {
      status = OSTRAK_BOF;
      break;
    }
    first = slot;
  }
  count = requested - first + 1;
  if (compact && count > 0 && count < requested) {
    std::memmove(records, records + static_cast<size_t>(first - 1) * core_.Fields().RecordSize,
                 static_cast<size_t>(count) * core_.Fields().RecordSize);
    std::memmove(bookmarks, bookmarks + static_cast<size_t>(first - 1) * bookmarkSize,
                 static_cast<size_t>(count) * bookmarkSize);
  }
  return status;
}

uint16_t TOstrakPosition::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    SetToFirstRecord();
    MoveBy(-1);
    return ReadNextRecords(1, count, records, bookmarks);
  });
}

uint16_t TOstrakPosition::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return core_.Bracketed([&] { return ReadNextRecords(1, count, records, bookmarks); });
}

uint16_t TOstrakPosition::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return core_.Bracketed([&] { return ReadPriorRecords(count, records, bookmarks, true); });
}

uint16_t TOstrakPosition::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    SetToLastRecord();
    MoveBy(1);
    return ReadPriorRecords(count, records, bookmarks, true);
  });
}

uint16_t TOstrakPosition::ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records,
                                                uint8_t* bookmarks) {
  core_.RequireOpen();
  return core_.Bracketed([&] {
    // The next record read is the RecNo-th of the view.
    if (core_.ResultSet && core_.SqlSource) {
      const int64_t records64 = GetRecordCount();
      if (recNo > records64 / 2) {
        SetToLastRecord();
        MoveBy(ClampMove(int64_t{recNo} - 1 - records64));
      } else {
        SetToFirstRecord();
        MoveBy(ClampMove(int64_t{recNo} - 2));
      }
    } else {
      SetToRecNo(ClampMove(int64_t{recNo} - 1));
    }
    return ReadNextRecords(1, count, records, bookmarks);
  });
}

uint16_t TOstrakPosition::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                                int32_t& count, uint8_t* records, uint8_t* bookmarks) {
  core_.RequireOpen();
  const std::vector<uint8_t> mark(bookmark, bookmark + core_.GetBookmarkSize());
  return core_.Bracketed([&]() -> uint16_t {
    uint16_t status = 0;
    try {
      // A bookmark whose record is gone leaves the cursor to go on from its
      // key: the block holds what follows that key, as for a record that is
      // still there (a window read after the last row shown, say).
      if (!SetToBookmark(mark.data(), false, true) && Bof && Eof) {
        count = 0;
        status = OSTRAK_EOF;
      } else {
        MoveBy(ClampMove(int64_t{offset} - 1));
        Eof = false;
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
