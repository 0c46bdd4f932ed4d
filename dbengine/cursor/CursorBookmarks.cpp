// TOstrakCursor: bookmarks. In physical order a bookmark is the 4-byte
// physical record number; in index order the key of the current entry,
// which names one record (non-unique keys end with the RecordID).
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

void TOstrakCursorCore::GetBookmark(uint8_t* bookmark) const {
  if (IsPhysicalOrder()) {
    SetLE32(bookmark, PhysicalRecordNumber);
    return;
  }
  if (IsRemote()) {
    std::memset(bookmark, 0, Index.KeySize);
    std::memcpy(bookmark, parts_->remote.Bookmark().data(),
                std::min<size_t>(parts_->remote.Bookmark().size(), Index.KeySize));
    return;
  }
  const uint8_t* key = (Bof && Eof) ? nullptr : GetCurrentEntryKey();
  if (key == nullptr)
    std::memset(bookmark, 0, Index.KeySize);
  else
    std::memcpy(bookmark, key, Index.KeySize);
}

void TOstrakCursorCore::ClearBookmark(uint8_t* bookmark) const { std::memset(bookmark, 0, GetBookmarkSize()); }

int TOstrakCursorCore::CompareBookmarks(const uint8_t* a, const uint8_t* b) const {
  if (IsPhysicalOrder()) {
    const int32_t x = static_cast<int32_t>(GetLE32(a));
    const int32_t y = static_cast<int32_t>(GetLE32(b));
    return (x > y) - (x < y);
  }
  return CompareKeys(a, b, Index.KeySize);
}

bool TOstrakCursorCore::SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck) {
  if (IsRemote()) {
    bool found = false;
    parts_->remote.RemoteCall(
        REQUEST_SETTOBOOKMARK,
        [&] {
          parts_->remote.WriteRequestData(bookmark, GetBookmarkSize());
          parts_->remote.WriteRequestU8(keepPosition ? 1 : 0);
          parts_->remote.WriteRequestU8(skipChangeCheck ? 1 : 0);
        },
        [&] {
          found = parts_->remote.ReadReplyU8() != 0;
          parts_->remote.ReadRemoteCursorState();
        });
    return found;
  }
  const uint16_t size = GetBookmarkSize();
  const std::vector<uint8_t> wanted(bookmark, bookmark + size);
  auto body = [&] {
    if (IsPhysicalOrder())
      SeekPhysicalRecordNumber(static_cast<int32_t>(GetLE32(wanted.data())));
    else
      SeekKey(wanted.data(), true, keepPosition);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    std::vector<uint8_t> now(size);
    GetBookmark(now.data());
    const bool found = !(Bof && Eof) && CompareBookmarks(now.data(), wanted.data()) == 0;
    // On a neighbour of a record that is gone, a walk from here goes on
    // from the bookmark's key (CursorWalks.cpp).
    if (!found && !(Bof && Eof)) {
      TWalkAnchor anchor;
      anchor.Known = true;
      anchor.Index = Index.Number;
      if (IsPhysicalOrder())
        anchor.Record = GetLE32(wanted.data());
      else
        anchor.Key = wanted;
      resume_ = std::move(anchor);
    }
    return keepPosition || found;
  };
  if (!skipChangeCheck) return Bracketed(body);
  // The caller checked already; the bracket still pairs with our ReadUnlock
  // so the caller's own bracket stays open.
  if (parts_->table.Guarded()) table_->OpenReadBracket();
  try {
    const bool found = body();
    parts_->table.ReadUnlock();
    return found;
  } catch (...) {
    Quietly([&] { parts_->table.ReadUnlock(); });
    throw;
  }
}

void TOstrakCursorCore::SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof) {
  if (parts_->remote.IsServerPositioned()) return;
  Bof = bof;
  Eof = eof;
  std::vector<uint8_t> now(GetBookmarkSize());
  GetBookmark(now.data());
  if (std::memcmp(now.data(), bookmark, now.size()) != 0)
    SetToBookmark(bookmark, true, false);
  parts_->remote.MarkServerPositioned();
}

}  // namespace ostrak
