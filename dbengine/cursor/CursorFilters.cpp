// TOstrakCursor: the view and the cursor's filter list: adding, getting,
// dropping, activating, deactivating and refreshing filters, and the builds
// of their bitmaps. The view is active whenever a filter is active or the
// cursor is in physical order; it is then the view bitmap (every record slot
// of the table in physical order without filters, deleted slots included:
// readers test the status byte).
//
// Rules kept here:
// - The list holds at most 64 filters, evaluate-last filters after all
//   others; handles are the lowest free ones of the cursor's container.
// - A filter text becomes a tree that is boolean, has its single comparison
//   read column first, and is rewritten for the table; that tree is the
//   filter's own. A given tree is used as it is, but no deeper than the
//   expression nesting limit, so every walk over it stays within its bound.
// - Every build runs under the change check and the rebuild guard and gives
//   back the read lock on the way out, also on an exception.
// - A filter built within the filters before it (evaluate last) depends on
//   them: when one of those is deactivated or dropped it is built again, so
//   the view never loses records only the dropped filter hid.
// - An edit of one record changes only that record's bit of the view and
//   the count by it (CountFilteredRecord); the result equals a full
//   recount, which is made instead whenever the view changed otherwise
//   since the last one (slots added, a bitmap resized or rebuilt).
// - The range's bitmap follows edits only while the view is on over the
//   range; a filter that turns the view on builds it afresh.
// - A failed activation leaves the filters it switched on inactive, and a
//   failed locate leaves no filter and the cursor where it stood: no
//   half-built bitmap stays in the view.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

TOstrakFilter* FilterAt(const TOstrakObjectList& list, int32_t i) {
  return static_cast<TOstrakFilter*>(static_cast<TOstrakBaseObject*>(list.GetItem(i)));
}

bool IsOrderingCode(uint8_t code) { return code >= opEQ && code <= opLE; }

// Height of a tree (nodes on its longest path), counted without recursion
// and stopping as soon as it passes `limit`.
int32_t TreeHeight(const TOstrakExprToken* root, int32_t limit) {
  struct Item {
    const TOstrakExprToken* Node;
    int32_t Depth;
  };
  std::vector<Item> stack{{root, 1}};
  int32_t height = 0;
  while (!stack.empty()) {
    const Item item = stack.back();
    stack.pop_back();
    if (item.Node == nullptr) continue;
    height = std::max(height, item.Depth);
    if (height > limit) return height;
    stack.push_back({item.Node->Left, item.Depth + 1});
    stack.push_back({item.Node->Right, item.Depth + 1});
    for (int32_t i = 0; i < item.Node->ParamCount(); ++i) stack.push_back({item.Node->GetParam(i), item.Depth + 1});
  }
  return height;
}

}  // namespace

bool TOstrakCursorCore::FilterKeyListInUse() const {
  return FilterActive && !IsPhysicalOrder() && !FilterKeyList.empty() &&
         FilterKeyListIndex == Index.Number;
}

void TOstrakCursorCore::UpdateViewActive() {
  bool any = IsPhysicalOrder();
  for (int32_t i = 0; !any && Filters && i < Filters->Count(); ++i) any = FilterAt(*Filters, i)->Active;
  FilterActive = any;
}

void TOstrakCursorCore::CountFilteredRecords() {
  viewCount_.Valid = false;
  lastVisible_.Known = false;
  hiddenRun_.Known = false;
  if (!FilterActive || !ViewBitmap) return;
  if (table_->GetPhysicalRecordCount() == 0) {
    ViewBitmap->SetSize(0);
    FilteredCount = 0;
    return;
  }
  const bool ranged = RangeActive && !IsPhysicalOrder();
  const uint32_t set = ComposeView(*ViewBitmap, ranged);
  FilteredCount = ViewCountOf(set, ranged);
  viewCount_ = {true, ranged, ViewBitmap->Size(), set};
}

uint32_t TOstrakCursorCore::ComposeView(TOstrakSparseBitmap& view, bool ranged) const {
  // Sized to the table's slots first, so that setting every position covers
  // exactly the records there are.
  view.SetSize(static_cast<int32_t>(std::min<uint32_t>(table_->GetPhysicalRecordCount(), 0x7FFFFFFFu)));
  // Unranged, the view becomes the first filter's bitmap or every record:
  // nothing to clear first.
  if (ranged) view.Assign(*RangeBitmap);
  bool first = !ranged;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    const TOstrakFilter* f = FilterAt(*Filters, i);
    if (!f->Active || !f->Bitmap) continue;
    if (first)
      view.Assign(*f->Bitmap);
    else
      view.AndWith(*f->Bitmap);
    first = false;
  }
  if (first) view.SetAll();
  return static_cast<uint32_t>(view.Count());
}

uint32_t TOstrakCursorCore::ViewCountOf(uint32_t set, bool ranged) const {
  if (!ranged && (!Filters || Filters->Count() == 0)) return GetTableRecordCount();
  if (ranged) return std::min(set, GetTableRecordCount());
  return set;
}

bool TOstrakCursorCore::ViewFollowsRecord(uint32_t recordNumber) const {
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (!viewCount_.Valid || physical == 0 || physical > 0x7FFFFFFFu || recordNumber == 0 || recordNumber > physical)
    return false;
  // The same slots, or one more: the record appended.
  const int32_t size = static_cast<int32_t>(physical);
  if (size != viewCount_.Size && !(size == viewCount_.Size + 1 && recordNumber == physical)) return false;
  const bool ranged = RangeActive && !IsPhysicalOrder();
  if (ranged != viewCount_.Ranged || (ranged && RangeBitmap->Size() != size)) return false;
  // A bitmap of another size would resize the composed view.
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    const TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && f->Bitmap && f->Bitmap->Size() != size) return false;
  }
  return true;
}

void TOstrakCursorCore::CountFilteredRecord(uint32_t recordNumber) {
  if (!FilterActive || !ViewBitmap) return;
  if (!ViewFollowsRecord(recordNumber)) {
    CountFilteredRecords();
  } else {
    const int32_t position = static_cast<int32_t>(recordNumber);
    bool visible = !viewCount_.Ranged || RangeBitmap->IsSet(position);
    for (int32_t i = 0; visible && Filters && i < Filters->Count(); ++i) {
      const TOstrakFilter* f = FilterAt(*Filters, i);
      if (f->Active && f->Bitmap) visible = f->Bitmap->IsSet(position);
    }
    viewCount_.Size = static_cast<int32_t>(table_->GetPhysicalRecordCount());
    ViewBitmap->SetSize(viewCount_.Size);
    if (visible != ViewBitmap->IsSet(position)) {
      if (visible) {
        ViewBitmap->SetBit(position);
        ++viewCount_.Set;
      } else {
        ViewBitmap->ClearBit(position);
        --viewCount_.Set;
      }
    }
    FilteredCount = ViewCountOf(viewCount_.Set, viewCount_.Ranged);
  }
  if (checkViewUpkeep_) CheckViewUpkeep();
}

void TOstrakCursorCore::CheckViewUpkeep() {
  TOstrakSparseBitmap fresh(true, false);
  uint32_t count = 0;
  if (table_->GetPhysicalRecordCount() > 0) {
    const bool ranged = RangeActive && !IsPhysicalOrder();
    count = ViewCountOf(ComposeView(fresh, ranged), ranged);
  }
  bool same = count == FilteredCount && fresh.Size() == ViewBitmap->Size() && fresh.Count() == ViewBitmap->Count();
  for (int32_t position = 0; same && fresh.FindNext(position);) same = ViewBitmap->IsSet(position);
  if (!same) throw std::logic_error("the view kept after an edit differs from the view composed afresh");
}

void TOstrakCursorCore::DiscardFilterConditionBitmaps() {
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && !f->IsCallback) f->DiscardConditionBitmaps();
  }
}

void TOstrakCursorCore::BuildAllFilterBitmaps() {
  if (!IsOpenNow() || !Filters || Filters->Count() == 0) return;
  if (RangeActive && !IsPhysicalOrder()) BuildRangeBitmap();
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active) BuildFilterBitmap(*f);
  }
}

void TOstrakCursorCore::BuildFilterBitmap(TOstrakFilter& filter) {
  if (!filter.Active || !filter.Bitmap) return;
  viewCount_.Valid = false;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) {
    filter.Bitmap->SetSize(0);
    return;
  }
  const int32_t size = static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu));
  ViewBitmap->SetSize(size);
  uint8_t mode = kEvaluateAll;
  if (RangeActive && !IsPhysicalOrder()) {
    if (RangeBitmap->Size() != size) BuildRangeBitmap();
    filter.Bitmap->Assign(*RangeBitmap);
    mode = kEvaluateSet;
  } else {
    filter.Bitmap->SetSize(size);
  }
  // A filter evaluated last that the index does not answer alone reads only
  // the records every filter before it lets through.
  filter.Narrowed = false;
  if (filter.OptimizeLevel != 2 && filter.EvaluateLast) {
    for (int32_t i = 0; i < Filters->Count(); ++i) {
      const TOstrakFilter* before = FilterAt(*Filters, i);
      if (before == &filter) break;
      if (!before->Active || !before->Bitmap) continue;
      if (mode == kEvaluateAll)
        filter.Bitmap->Assign(*before->Bitmap);
      else
        filter.Bitmap->AndWith(*before->Bitmap);
      mode = kEvaluateSet;
      filter.Narrowed = true;
    }
  }
  filter.BuildBitmap(mode);
}

void TOstrakCursorCore::BuildWithGuard(TOstrakFilter* filter) {
  const uint32_t start = OsGetTickCount();
  RebuildGuard = true;
  try {
    if (filter != nullptr)
      BuildFilterBitmap(*filter);
    else
      BuildAllFilterBitmaps();
  } catch (...) {
    RebuildGuard = false;
    throw;
  }
  RebuildGuard = false;
  // Unsigned difference: the tick count wraps like the system's.
  const uint32_t elapsed = OsGetTickCount() - start;
  FilterBuildTime = elapsed == 0 || elapsed > 0x7FFFFFFFu ? 0.0 : elapsed / 1000.0;
}

void TOstrakCursorCore::SettleView() {
  CountFilteredRecords();
  BuildFilterKeyList();
  parts_->position.Resync();
}

bool TOstrakCursorCore::YieldReleasesReadLock() const {
  if (!parts_->table.Guarded() || (Session() != nullptr && Session()->StrictChangeDetection)) return false;
  // Inside another operation's bracket the lock is that operation's; under a
  // scan's (a statement's) it is the scan's, which yields only at its steps,
  // so that the statement reads one state between them.
  return table_->OperationMayYield();
}

void TOstrakCursorCore::YieldReadLock() {
  if (YieldReleasesReadLock()) table_->ReadUnlock();
}

// Adding.

TOstrakExprToken* TOstrakCursorCore::PrepareFilterTree(const std::string& text, bool caseInsensitive,
                                                   bool noPartialCompare) {
  TOstrakExprToken* parsed = ParseFilterText(text);
  try {
    if (parsed->DataType != dtBoolean)
      Verifier->RaiseErrorAt(0, 0, "filter expression must be a boolean expression");
    // A lone comparison, also under NOTs, reads column first.
    TOstrakExprToken* node = parsed;
    while (node->Kind == tkUnaryOp && node->Code == opNot && node->Left != nullptr) node = node->Left;
    if (node->Kind == tkBinaryOp && IsOrderingCode(node->Code) && ExprReferencesColumn(node->Right) &&
        !ExprReferencesColumn(node->Left))
      node->ReverseComparison();
    TOstrakExprToken* rewritten =
        RewriteExprTree(parsed, LocaleID, caseInsensitive, noPartialCompare, ColumnReader());
    FreeExprTree(parsed);
    if (rewritten == nullptr) RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
    return rewritten;
  } catch (...) {
    FreeExprTree(parsed);
    throw;
  }
}

void TOstrakCursorCore::AddFilter(TOstrakFilterText filterText, TOstrakExprToken* tree, bool ownsTree,
                              const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics,
                              bool caseInsensitive, bool noPartialCompare, uint32_t& handle) {
  handle = 0;
  if (Filters->Count() >= static_cast<int32_t>(kMaxFilters)) RaiseNamedByTable(OSTRAK_INTERNALLIMIT);
  const bool hasText = filterText.Given();
  if (!hasText && tree == nullptr && callback.Code == nullptr)
    RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
  if (!IsRemote()) RequireOpen();
  std::unique_ptr<TOstrakFilter> filter;
  if (hasText) {
    const std::string text = filterText.Text();
    // The rewritten tree is new: the filter always owns it.
    TOstrakExprToken* prepared = PrepareFilterTree(text, caseInsensitive, noPartialCompare);
    try {
      filter = std::make_unique<TOstrakFilter>(this, text, prepared, true, TOstrakMethodRef{}, evaluateLast,
                                               useStatistics);
    } catch (...) {
      FreeExprTree(prepared);
      throw;
    }
  } else if (tree != nullptr) {
    if (TreeHeight(tree, MaxExprNesting) > MaxExprNesting)
      RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
    filter = std::make_unique<TOstrakFilter>(this, std::string(), tree, ownsTree, TOstrakMethodRef{},
                                             evaluateLast, useStatistics);
  } else {
    filter = std::make_unique<TOstrakFilter>(this, std::string(), nullptr, false, callback, evaluateLast, false);
  }
  if (IsRemote())
    parts_->remote.AddRemoteFilter(*filter, ownsTree || hasText);
  else if (!filter->IsCallback)
    Bracketed([&] { filter->Optimize(); });
  FilterHandles->Add(filter.get(), false);
  int32_t at = Filters->Count();
  if (!evaluateLast) {
    for (int32_t i = 0; i < Filters->Count(); ++i)
      if (FilterAt(*Filters, i)->EvaluateLast) {
        at = i;
        break;
      }
  }
  Filters->Insert(at, static_cast<TOstrakBaseObject*>(filter.get()));
  handle = static_cast<uint32_t>(filter.release()->Handle);
}

TOstrakFilter* TOstrakCursorCore::FindFilter(uint32_t handle) const {
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (static_cast<uint32_t>(f->Handle) == handle) return f;
  }
  return nullptr;
}

TOstrakFilter* TOstrakCursorCore::GetFilter(uint32_t handle) const {
  TOstrakFilter* f = handle == 0 ? nullptr : FindFilter(handle);
  if (f == nullptr) RaiseNamedByTable(OSTRAK_NOSUCHFILTER);
  return f;
}

// Dropping.

void TOstrakCursorCore::DropFilter(uint32_t handle, bool cursorClosing) {
  // A list not made yet is an empty one: made only where an empty list
  // would go on past the check below.
  const bool none = !Filters || Filters->Count() == 0;
  // Dropping every filter of a local cursor that has none leaves the view
  // as it is.
  if (handle == 0 && none && !IsRemote()) {
    const bool was = FilterActive;
    UpdateViewActive();
    if (FilterActive == was) return;
  }
  bool removedNarrowing = false;
  const uint32_t remoteHandle = handle == 0 ? 0 : GetFilter(handle)->RemoteHandle;
  if (handle == 0) {
    while (Filters->Count() > 0) Filters->Delete(0);
  } else {
    TOstrakFilter* f = GetFilter(handle);
    removedNarrowing = f->Active;
    Filters->Delete(Filters->IndexOf(static_cast<TOstrakBaseObject*>(f)));
  }
  UpdateViewActive();
  if (IsRemote()) {
    if (!cursorClosing) parts_->remote.RemoteFilterCall(REQUEST_DROPFILTER, remoteHandle);
    return;
  }
  if (cursorClosing || !IsOpenNow()) return;
  Bracketed([&] {
    ComputeRangeBounds();
    if (removedNarrowing) {
      for (int32_t i = 0; i < Filters->Count(); ++i) {
        TOstrakFilter* f = FilterAt(*Filters, i);
        if (f->Active && f->Narrowed) BuildWithGuard(f);
      }
    }
    if (!FilterActive) ClearFilterKeyList();
    SettleView();
  });
}

void TOstrakCursorCore::DropAllFilters(bool cursorClosing) { DropFilter(0, cursorClosing); }

// Activating.

void TOstrakCursorCore::ActivateFilter(uint32_t handle) {
  TOstrakFilter* one = handle == 0 ? nullptr : GetFilter(handle);
  // The range's bitmap follows the table only while the view is on over
  // the range.
  const bool rangeKept = FilterActive && RangeActive && !IsPhysicalOrder();
  std::vector<TOstrakFilter*> switchedOn;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (one != nullptr && f != one) continue;
    if (!f->Active) switchedOn.push_back(f);
    f->Activate();
  }
  UpdateViewActive();
  if (IsRemote()) {
    try {
      parts_->remote.RemoteFilterCall(REQUEST_ACTIVATEFILTER, one == nullptr ? 0 : one->RemoteHandle);
    } catch (...) {
      // As after a local build that failed: the filters this call switched
      // on are off again, at the server too (its build may have finished on
      // the neutral answers of a callback that raised here).
      for (TOstrakFilter* f : switchedOn) {
        f->Deactivate();
        Quietly([&] { parts_->remote.RemoteFilterCall(REQUEST_DEACTIVATEFILTER, f->RemoteHandle); });
      }
      UpdateViewActive();
      throw;
    }
    return;
  }
  if (!IsOpenNow()) return;
  try {
    Bracketed([&] {
      TWalkKeysScope walked(*this);
      ComputeRangeBounds();
      // Records changed while a filter was inactive never reached its bitmaps.
      for (int32_t i = 0; i < Filters->Count(); ++i) {
        TOstrakFilter* f = FilterAt(*Filters, i);
        if (one == nullptr || f == one) f->ConditionsCurrent = false;
      }
      // A filter that turns the view on finds the range's bitmap as the
      // view left it when it went off, maybe of another range (a detail
      // table's master moved) at the same size. Built afresh; a build of
      // every filter builds it anyway.
      if (one != nullptr && !rangeKept && RangeActive && !IsPhysicalOrder()) BuildRangeBitmap();
      BuildWithGuard(one);
      SettleView();
    });
  } catch (...) {
    // A half-built bitmap never narrows the view: the filters this call
    // switched on are off again; after a build of all of them, the others
    // are built afresh where they can be.
    for (TOstrakFilter* f : switchedOn) f->Deactivate();
    UpdateViewActive();
    Quietly([&] {
      Bracketed([&] {
        ComputeRangeBounds();
        if (one == nullptr) BuildWithGuard(nullptr);
        SettleView();
      });
    });
    throw;
  }
}

void TOstrakCursorCore::DeactivateFilter(uint32_t handle) {
  TOstrakFilter* one = handle == 0 ? nullptr : GetFilter(handle);
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (one == nullptr || f == one) f->Deactivate();
  }
  UpdateViewActive();
  if (IsRemote()) return parts_->remote.RemoteFilterCall(REQUEST_DEACTIVATEFILTER, one == nullptr ? 0 : one->RemoteHandle);
  if (!IsOpenNow()) return;
  Bracketed([&] {
    ComputeRangeBounds();
    for (int32_t i = 0; one != nullptr && i < Filters->Count(); ++i) {
      TOstrakFilter* f = FilterAt(*Filters, i);
      if (f->Active && f->Narrowed) BuildWithGuard(f);
    }
    if (!FilterActive) ClearFilterKeyList();
    SettleView();
  });
}

void TOstrakCursorCore::RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback,
                                        uint32_t localeId) {
  TOstrakFilter* one = handle == 0 ? nullptr : GetFilter(handle);
  if (!IsOpenNow()) return;
  Bracketed([&] {
    TWalkKeysScope walked(*this);
    bool changed = false;
    for (int32_t i = 0; i < Filters->Count(); ++i) {
      TOstrakFilter* f = FilterAt(*Filters, i);
      if ((one != nullptr && f != one) || f->IsCallback) continue;
      if (!f->RefreshParams(valueCallback, localeId)) continue;
      changed = true;
      if (f->Active) BuildWithGuard(f);
    }
    if (changed) SettleView();
  });
}

// Locating through a temporary filter.

bool TOstrakCursorCore::LocateByFilter(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                                   bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  std::vector<uint8_t> bookmark(std::max<size_t>(GetBookmarkSize(), 4));
  GetBookmark(bookmark.data());
  const bool wasBof = parts_->position.Bof, wasEof = parts_->position.Eof;
  // ((c1 AND c2) AND c3) ...: one compare operator per field, column left,
  // the wanted value (or a null constant) right.
  TOstrakExprToken* tree = nullptr;
  try {
    for (uint32_t i = 0; i < fieldCount; ++i) {
      const TOstrakFieldDesc* def = GetTableFieldDef(fieldNumbers[i]);
      if (def == nullptr) RaiseOutOfRange(std::to_string(fieldNumbers[i]));
      auto compare = NewBooleanNode(tkCompareOp, opEQ, "=");
      compare->CaseInsensitive = caseInsensitive;
      if (i + 1 == fieldCount && def->DataType() == kTypeString) compare->MaxCompareLength = partialLength;
      auto column = std::make_unique<TOstrakExprToken>();
      column->Kind = tkColumn;
      column->Name = column->ColumnName = def->Name();
      if (!ResolveColumn(*column)) RaiseOutOfRange(def->Name());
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
    AddFilter(nullptr, tree, false, TOstrakMethodRef{}, true, true, caseInsensitive, false, handle);
    ActivateFilter(handle);
    if (!parts_->position.ViewEmpty()) {
      parts_->position.SetToFirstRecord();
      parts_->position.Bof = parts_->position.Eof = false;
      parts_->position.LoadCurrentRecord(kForward);
      parts_->position.SkipRejectedRecords(kForward);
      found = !parts_->position.Bof && !parts_->position.Eof;
    }
    if (found && result != nullptr) std::memcpy(result, CurrentRecord(), RecordSize);
    DropFilter(handle, false);
    handle = 0;
    if (!found) {
      SetToBookmark(bookmark.data(), true, false);
      parts_->position.Bof = wasBof;
      parts_->position.Eof = wasEof;
    }
  } catch (...) {
    // The view and the position are as before the locate, whatever failed
    // (also the drop itself, after the filter left the list).
    if (handle != 0 && FindFilter(handle) != nullptr) Quietly([&] { DropFilter(handle, false); });
    Quietly([&] {
      Bracketed([&] {
        ComputeRangeBounds();
        CountFilteredRecords();
        BuildFilterKeyList();
      });
    });
    Quietly([&] { SetToBookmark(bookmark.data(), true, false); });
    parts_->position.Bof = wasBof;
    parts_->position.Eof = wasEof;
    throw;
  }
  return found;
}

}  // namespace ostrak
