// TOstrakFilter: see Filter.h.
#include "dbengine/cursor/Filter.h"

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

TOstrakFilter::TOstrakFilter(TOstrakCursor* cursor, const std::string& text, TOstrakExprToken* tree,
                             bool ownsTree, const TOstrakMethodRef& callback, bool evaluateLast,
                             bool useStatistics)
    : Cursor(cursor),
      OwnsTree(ownsTree),
      ExpressionText(text),
      Tree(tree),
      Callback(callback),
      IsCallback(tree == nullptr && callback.Code != nullptr),
      EvaluateLast(evaluateLast),
      UseStatistics(useStatistics && !IsCallback) {
  if (!cursor->IsRemote()) Bitmap = std::make_unique<TOstrakSparseBitmap>(true, false);
}

TOstrakFilter::~TOstrakFilter() {
  if (Handle != 0 && Cursor->FilterHandles) Cursor->FilterHandles->Remove(this, false);
  if (OwnsTree) FreeExprTree(Tree);
}

}  // namespace ostrak
