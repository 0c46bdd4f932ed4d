// TOstrakMaintenance: the copy cursor's table refilled from this cursor's view
// (a mode-1 stream out and in), and the index and BLOB headers of an open
// table for the server's open replies.
//
// The copy cursor ends with its source-copy flag set and its view reset,
// whatever failed on the way.
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

void TOstrakMaintenance::ReloadFromSource() {
  TOstrakCursor& copy = *core_.CopyCursor;
  copy.SourceCopy = false;
  const auto settle = [&] {
    copy.SourceCopy = true;
    copy.ResetView();
  };
  try {
    std::vector<uint8_t> stream;
    int32_t size = 0;
    core_.face_.SaveToStream(stream, size, 1, false);
    copy.EmptyTable();
    copy.LoadFromStream(stream.data(), size, 1, false, false);
    copy.SetLastAutoIncValue(core_.parts_->table.GetLastAutoIncValue());
  } catch (...) {
    Quietly(settle);
    throw;
  }
  settle();
}

void TOstrakMaintenance::GetIndexHeader(uint8_t* header) const {
  if (core_.IsOpenNow()) core_.table_->GetIndexHeader(header);
}

void TOstrakMaintenance::GetBlobHeader(uint8_t* header) const {
  if (core_.IsOpenNow() && core_.parts_->fields.GetBlobFieldCount() > 0) core_.table_->GetBlobHeader(header);
}

}  // namespace ostrak
