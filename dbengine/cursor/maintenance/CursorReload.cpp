// TOstrakCursor: the copy cursor's table refilled from this cursor's view
// (a mode-1 stream out and in), and the index and BLOB headers of an open
// table for the server's open replies.
//
// The copy cursor ends with its source-copy flag set and its view reset,
// whatever failed on the way.
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

void TOstrakCursorCore::ReloadFromSource() {
  TOstrakCursor& copy = *CopyCursor;
  copy.SourceCopy = false;
  const auto settle = [&] {
    copy.SourceCopy = true;
    copy.ResetView();
  };
  try {
    std::vector<uint8_t> stream;
    int32_t size = 0;
    face_.SaveToStream(stream, size, 1, false);
    copy.EmptyTable();
    copy.LoadFromStream(stream.data(), size, 1, false, false);
    copy.SetLastAutoIncValue(GetLastAutoIncValue());
  } catch (...) {
    Quietly(settle);
    throw;
  }
  settle();
}

void TOstrakCursorCore::GetIndexHeader(uint8_t* header) const {
  if (IsOpenNow()) table_->GetIndexHeader(header);
}

void TOstrakCursorCore::GetBlobHeader(uint8_t* header) const {
  if (IsOpenNow() && parts_->fields.GetBlobFieldCount() > 0) table_->GetBlobHeader(header);
}

}  // namespace ostrak
