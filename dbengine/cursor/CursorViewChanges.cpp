// TOstrakCursorCore: locating through a temporary filter (LocateByFilter),
// built of the position's filter operations (parts/PositionViewChanges.cpp).
//
// Rules kept here:
// - A failed locate leaves no filter and the cursor where it stood: no
//   half-built bitmap stays in the view.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

bool TOstrakCursorCore::LocateByFilter(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                                       bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  std::vector<uint8_t> bookmark(std::max<size_t>(GetBookmarkSize(), 4));
  parts_->position.GetBookmark(bookmark.data());
  const TOstrakPosition::TCrackFlags crack = parts_->position.CrackFlags();
  // ((c1 AND c2) AND c3) ...: one compare operator per field, column left,
  // the wanted value (or a null constant) right.
  TOstrakExprToken* tree = nullptr;
  try {
    for (uint32_t i = 0; i < fieldCount; ++i) {
      const TOstrakFieldDesc* def = parts_->fields.GetTableFieldDef(fieldNumbers[i]);
      if (def == nullptr) RaiseOutOfRange(std::to_string(fieldNumbers[i]));
      auto compare = NewBooleanNode(tkCompareOp, opEQ, "=");
      compare->CaseInsensitive = caseInsensitive;
      if (i + 1 == fieldCount && def->DataType() == kTypeString) compare->MaxCompareLength = partialLength;
      auto column = std::make_unique<TOstrakExprToken>();
      column->Kind = tkColumn;
      column->Name = column->ColumnName = def->Name();
      if (!parts_->fields.ResolveColumn(*column)) RaiseOutOfRange(def->Name());
      auto constant = std::make_unique<TOstrakExprToken>();
      constant->Kind = tkConstant;
      constant->DataType = def->DataType();
      constant->SubType = def->SubType();
      constant->Scale = def->Scale();
      // Read as the field's own column, then a constant again.
      constant->FieldNumber = def->Number();
      ReadColumnValue(values, *constant);
      constant->FieldNumber = 0;
      if (constant->IsNull) SetNullClear(*constant);
      column->Parent = constant->Parent = compare.get();
      compare->Left = column.release();
      compare->Right = constant.release();
      if (tree == nullptr) {
        tree = compare.release();
        continue;
      }
      auto both = NewBooleanNode(tkBinaryOp, opAnd, "AND");
      both->Left = tree;
      both->Right = compare.get();
      tree->Parent = both.get();
      compare.release()->Parent = both.get();
      tree = both.release();
    }
  } catch (...) {
    FreeExprTree(tree);
    throw;
  }
  // The tree stays this routine's: the filter only borrows it, so it is
  // freed here on every path, also when adding the filter fails.
  const auto freeTree = [](TOstrakExprToken* t) { FreeExprTree(t); };
  std::unique_ptr<TOstrakExprToken, decltype(freeTree)> owned(tree, freeTree);
  uint32_t handle = 0;
  bool found = false;
  try {
    parts_->view.AddFilter(nullptr, tree, false, TOstrakMethodRef{}, true, true, caseInsensitive, false, handle);
    parts_->position.ActivateFilter(handle);
    if (!parts_->position.ViewEmpty()) found = parts_->position.StandOnFirstViewRecord();
    if (found && result != nullptr) std::memcpy(result, CurrentRecord(), parts_->fields.RecordSize);
    parts_->position.DropFilter(handle, false);
    handle = 0;
    if (!found) {
      parts_->position.SetToBookmark(bookmark.data(), true, false);
      parts_->position.RestoreCrackFlags(crack);
    }
  } catch (...) {
    // The view and the position are as before the locate, whatever failed
    // (also the drop itself, after the filter left the list).
    if (handle != 0 && parts_->view.FindFilter(handle) != nullptr) Quietly([&] { parts_->position.DropFilter(handle, false); });
    Quietly([&] {
      Bracketed([&] {
        parts_->view.ComputeRangeBounds();
        parts_->view.CountFilteredRecords();
        parts_->view.BuildFilterKeyList();
      });
    });
    Quietly([&] { parts_->position.SetToBookmark(bookmark.data(), true, false); });
    parts_->position.RestoreCrackFlags(crack);
    throw;
  }
  return found;
}

}  // namespace ostrak
