// TOstrakFilter: one filter of a cursor, an expression filter (a boolean
// expression tree over the table's columns) or a callback filter (the
// caller's function, asked record by record). A local filter keeps the
// records it lets through as a bitmap over the table's physical record
// numbers; the cursor's view is the intersection of the active filters'
// bitmaps.
//
// Rules kept: the filter is registered in its cursor's handle container
// (Handle, 1-based, 0 while not registered) and leaves it when destroyed; it
// frees its tree only when it owns it; a callback filter has no tree and
// never uses statistics; a remote cursor's filter has no bitmap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/util/Bitmaps.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakCursor;
class TOstrakExprToken;

class TOstrakFilter : public TOstrakHandleObject {
 public:
  // Exactly one of a tree and a callback (a code word that is not null).
  TOstrakFilter(TOstrakCursor* cursor, const std::string& text, TOstrakExprToken* tree, bool ownsTree,
                const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics);
  ~TOstrakFilter() override;
  TOstrakFilter(const TOstrakFilter&) = delete;
  TOstrakFilter& operator=(const TOstrakFilter&) = delete;

  TOstrakCursor* Cursor;
  bool OwnsTree = false;
  std::string ExpressionText;
  TOstrakExprToken* Tree = nullptr;
  TOstrakMethodRef Callback;
  std::unique_ptr<TOstrakSparseBitmap> Bitmap;  // local cursors only
  bool Active = false;
  bool IsCallback = false;
  uint8_t OptimizeLevel = 0;  // 0 none, 1 partial, 2 full
  bool EvaluateLast = false;
  uint32_t RemoteHandle = 0;
  bool Reordered = false;
  bool UseStatistics = false;
};

}  // namespace ostrak
