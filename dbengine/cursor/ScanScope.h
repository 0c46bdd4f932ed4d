// TOstrakScanScope: the scan brackets of one scope (a statement's read
// phase, a loop) over the cursors added, all closed when the scope ends,
// also when it ends by an exception (Cursor.h: OpenScanBracket).
#pragma once

#include <vector>

#include "dbengine/cursor/Cursor.h"

namespace ostrak {

class TOstrakScanScope {
 public:
  TOstrakScanScope() = default;
  ~TOstrakScanScope() {
    for (TOstrakCursor* cursor : cursors_) Quietly([&] { cursor->CloseScanBracket(); });
  }
  TOstrakScanScope(const TOstrakScanScope&) = delete;
  TOstrakScanScope& operator=(const TOstrakScanScope&) = delete;
  void Add(TOstrakCursor& cursor) {
    cursors_.push_back(&cursor);
    cursor.OpenScanBracket();
  }

 private:
  std::vector<TOstrakCursor*> cursors_;
};

}  // namespace ostrak
