// TOstrakPosition: bookmarks. In physical order a bookmark is the 4-byte
// physical record number; in index order the key of the current entry,
// which names one record (non-unique keys end with the RecordID).
#include "dbengine/cursor/parts/Position.h"

#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/TableAccess.h"

namespace ostrak {

void TOstrakPosition::GetBookmark(uint8_t* bookmark) const {
  if (core_.IsPhysicalOrder()) {
    SetLE32(bookmark, PhysicalRecordNumber);
    return;
  }
  const uint8_t* key = (Bof && Eof) ? nullptr : GetCurrentEntryKey();
  if (key == nullptr)
    std::memset(bookmark, 0, core_.Index.KeySize);
  else
    std::memcpy(bookmark, key, core_.Index.KeySize);
}

void TOstrakPosition::ClearBookmark(uint8_t* bookmark) const { std::memset(bookmark, 0, core_.GetBookmarkSize()); }

int TOstrakPosition::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (core_.IsPhysicalOrder()) {
    const int32_t x = static_cast<int32_t>(GetLE32(a));
    const int32_t y = static_cast<int32_t>(GetLE32(b));
    return (x > y) - (x < y);
  }
  return core_.CompareKeys(a, b, core_.Index.KeySize);
}

bool TOstrakPosition::SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck) {
  const uint16_t size = core_.GetBookmarkSize();
  const std::vector<uint8_t> wanted(bookmark, bookmark + size);
  auto body = [&] {
    if (core_.IsPhysicalOrder())
      SeekPhysicalRecordNumber(static_cast<int32_t>(GetLE32(wanted.data())));
    else
      SeekKey(wanted.data(), true, keepPosition);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    std::vector<uint8_t> now(size);
    GetBookmark(now.data());
    const bool found = !(Bof && Eof) && CompareBookmarks(now.data(), wanted.data()) == 0;
    // On a neighbour of a record that is gone, a walk from here goes on
    // from the bookmark's key (PositionWalks.cpp).
    if (!found && !(Bof && Eof)) {
      TWalkAnchor anchor;
      anchor.Known = true;
      anchor.Index = core_.Index.Number;
      if (core_.IsPhysicalOrder())
        anchor.Record = GetLE32(wanted.data());
      else
        anchor.Key = wanted;
      resume_ = std::move(anchor);
    }
    return keepPosition || found;
  };
  if (!skipChangeCheck) return core_.Bracketed(body);
  // The caller checked already; the bracket still pairs with our ReadUnlock
  // so the caller's own bracket stays open.
  if (core_.TableAccess().Guarded()) core_.table_->OpenReadBracket();
  try {
    const bool found = body();
    core_.TableAccess().ReadUnlock();
    return found;
  } catch (...) {
    Quietly([&] { core_.TableAccess().ReadUnlock(); });
    throw;
  }
}

void TOstrakPosition::SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof) {
  if (core_.IsServerPositioned()) return;
  Bof = bof;
  Eof = eof;
  std::vector<uint8_t> now(core_.GetBookmarkSize());
  GetBookmark(now.data());
  if (std::memcmp(now.data(), bookmark, now.size()) != 0)
    SetToBookmark(bookmark, true, false);
  core_.MarkServerPositioned();
}

}  // namespace ostrak
