// TOstrakView: the view and the cursor's filter list: adding and getting
// filters, and the builds of their bitmaps (dropping, activating,
// deactivating and refreshing them are the position's operations, which
// then position: PositionViewChanges.cpp). The view is active whenever a filter is active or the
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
// - An edit of one record changes only that record's bit of the view and
//   the count by it (CountFilteredRecord); the result equals a full
//   recount, which is made instead whenever the view changed otherwise
//   since the last one (slots added, a bitmap resized or rebuilt).
// - The range's bitmap follows edits only while the view is on over the
//   range; a filter that turns the view on builds it afresh.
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
#include "dbengine/cursor/parts/View.h"
#include "dbengine/cursor/parts/TableAccess.h"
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

TOstrakView::TOstrakView(TOstrakCursorCore& core) : core_(core) {
  RangeStartKey.assign(kMaxKeyBufferSize, 0);
  RangeEndKey.assign(kMaxKeyBufferSize, 0);
  // Filters are made when first reached (MadeOnUse.h).
  FilterHandles.Bind(
      this, [](TOstrakView*) { return new TOstrakHandleObjects(static_cast<int32_t>(kMaxFilters), false); },
      [](TOstrakHandleObjects* p) { delete p; });
  Filters.Bind(this, [](TOstrakView*) { return new TOstrakObjectList(true); },
               [](TOstrakObjectList* p) { delete p; });
}

void TOstrakView::MakeLocalBitmaps() {
  ViewBitmap = std::make_unique<TOstrakSparseBitmap>(true, false);
  RangeBitmap = std::make_unique<TOstrakSparseBitmap>(true, false);
}

void TOstrakView::ReleaseBitmaps() {
  ViewBitmap.reset();
  RangeBitmap.reset();
  FilterKeyList.clear();
}

void TOstrakView::ReleaseFilters() {
  if (Filters) Filters->Clear();
  Filters.reset();
  FilterHandles.reset();
}

// The state's verbs for others (View.h).

void TOstrakView::Open(uint32_t recordCount) {
  ShowWholeIndex(recordCount);
  RangeActive = false;
  ClearRangeKeys();
  FilteredCount = 0;
  FilterKeyPosition = 0;
}

void TOstrakView::ShowWholeIndex(uint32_t recordCount) {
  FilterActive = false;
  RangeFirst = 1;
  RangeLast = recordCount;
}

void TOstrakView::Close(bool remote) {
  FilterActive = false;
  RangeActive = false;
  if (remote) return;
  ClearFilterKeyList();
  ClearRangeKeys();
  RangeFirst = RangeLast = FilteredCount = 0;
  viewCount_.Valid = false;
}

void TOstrakView::SetEmpty() {
  RangeFirst = RangeLast = FilteredCount = 0;
  FilterKeyPosition = 0;
}

TOstrakFilter* TOstrakView::ListedFilter(int32_t i) const { return FilterAt(*Filters, i); }

void TOstrakView::ForgetFilterHandle(TOstrakFilter* filter) {
  if (FilterHandles) FilterHandles->Remove(filter, false);
}

bool TOstrakView::FilterKeyListInUse() const {
  return FilterActive && !core_.IsPhysicalOrder() && !FilterKeyList.empty() &&
         FilterKeyListIndex == core_.Index.Number;
}

void TOstrakView::UpdateViewActive() {
  bool any = core_.IsPhysicalOrder();
  for (int32_t i = 0; !any && Filters && i < Filters->Count(); ++i) any = FilterAt(*Filters, i)->Active;
  FilterActive = any;
}

void TOstrakView::CountFilteredRecords() {
  viewCount_.Valid = false;
  lastVisible_.Known = false;
  hiddenRun_.Known = false;
  if (!FilterActive || !ViewBitmap) return;
  if (core_.table_->GetPhysicalRecordCount() == 0) {
    ViewBitmap->SetSize(0);
    FilteredCount = 0;
    return;
  }
  const bool ranged = RangeActive && !core_.IsPhysicalOrder();
  const uint32_t set = ComposeView(*ViewBitmap, ranged);
  FilteredCount = ViewCountOf(set, ranged);
  viewCount_ = {true, ranged, ViewBitmap->Size(), set};
}

uint32_t TOstrakView::ComposeView(TOstrakSparseBitmap& view, bool ranged) const {
  // Sized to the table's slots first, so that setting every position covers
  // exactly the records there are.
  view.SetSize(static_cast<int32_t>(std::min<uint32_t>(core_.table_->GetPhysicalRecordCount(), 0x7FFFFFFFu)));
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

uint32_t TOstrakView::ViewCountOf(uint32_t set, bool ranged) const {
  if (!ranged && (!Filters || Filters->Count() == 0)) return core_.TableAccess().GetTableRecordCount();
  if (ranged) return std::min(set, core_.TableAccess().GetTableRecordCount());
  return set;
}

bool TOstrakView::ViewFollowsRecord(uint32_t recordNumber) const {
  const uint32_t physical = core_.table_->GetPhysicalRecordCount();
  if (!viewCount_.Valid || physical == 0 || physical > 0x7FFFFFFFu || recordNumber == 0 || recordNumber > physical)
    return false;
  // The same slots, or one more: the record appended.
  const int32_t size = static_cast<int32_t>(physical);
  if (size != viewCount_.Size && !(size == viewCount_.Size + 1 && recordNumber == physical)) return false;
  const bool ranged = RangeActive && !core_.IsPhysicalOrder();
  if (ranged != viewCount_.Ranged || (ranged && RangeBitmap->Size() != size)) return false;
  // A bitmap of another size would resize the composed view.
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    const TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && f->Bitmap && f->Bitmap->Size() != size) return false;
  }
  return true;
}

void TOstrakView::CountFilteredRecord(uint32_t recordNumber) {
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
    viewCount_.Size = static_cast<int32_t>(core_.table_->GetPhysicalRecordCount());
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

void TOstrakView::CheckViewUpkeep() {
  TOstrakSparseBitmap fresh(true, false);
  uint32_t count = 0;
  if (core_.table_->GetPhysicalRecordCount() > 0) {
    const bool ranged = RangeActive && !core_.IsPhysicalOrder();
    count = ViewCountOf(ComposeView(fresh, ranged), ranged);
  }
  bool same = count == FilteredCount && fresh.Size() == ViewBitmap->Size() && fresh.Count() == ViewBitmap->Count();
  for (int32_t position = 0; same && fresh.FindNext(position);) same = ViewBitmap->IsSet(position);
  if (!same) throw std::logic_error("the view kept after an edit differs from the view composed afresh");
}

void TOstrakView::DiscardFilterConditionBitmaps() {
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && !f->IsCallback) f->DiscardConditionBitmaps();
  }
}

void TOstrakView::BuildAllFilterBitmaps() {
  if (!core_.IsOpenNow() || !Filters || Filters->Count() == 0) return;
  if (RangeActive && !core_.IsPhysicalOrder()) BuildRangeBitmap();
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active) BuildFilterBitmap(*f);
  }
}

void TOstrakView::BuildFilterBitmap(TOstrakFilter& filter) {
  if (!filter.Active || !filter.Bitmap) return;
  viewCount_.Valid = false;
  const uint32_t physical = core_.table_->GetPhysicalRecordCount();
  if (physical == 0) {
    filter.Bitmap->SetSize(0);
    return;
  }
  const int32_t size = static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu));
  ViewBitmap->SetSize(size);
  uint8_t mode = kEvaluateAll;
  if (RangeActive && !core_.IsPhysicalOrder()) {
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

void TOstrakView::BuildWithGuard(TOstrakFilter* filter) {
  const uint32_t start = OsGetTickCount();
  {
    const TRebuildScope guarded(*this);
    if (filter != nullptr)
      BuildFilterBitmap(*filter);
    else
      BuildAllFilterBitmaps();
  }
  // Unsigned difference: the tick count wraps like the system's.
  const uint32_t elapsed = OsGetTickCount() - start;
  FilterBuildTime = elapsed == 0 || elapsed > 0x7FFFFFFFu ? 0.0 : elapsed / 1000.0;
}

void TOstrakView::Settle() {
  CountFilteredRecords();
  BuildFilterKeyList();
}

// Adding.

TOstrakExprToken* TOstrakView::PrepareFilterTree(const std::string& text, bool caseInsensitive, bool noPartialCompare) {
  TOstrakExprToken* parsed = core_.ParseFilterText(text);
  try {
    if (parsed->DataType != dtBoolean)
      core_.Verifier->RaiseErrorAt(0, 0, "filter expression must be a boolean expression");
    // A lone comparison, also under NOTs, reads column first.
    TOstrakExprToken* node = parsed;
    while (node->Kind == tkUnaryOp && node->Code == opNot && node->Left != nullptr) node = node->Left;
    if (node->Kind == tkBinaryOp && IsOrderingCode(node->Code) && ExprReferencesColumn(node->Right) &&
        !ExprReferencesColumn(node->Left))
      node->ReverseComparison();
    TOstrakExprToken* rewritten =
        RewriteExprTree(parsed, core_.LocaleID, caseInsensitive, noPartialCompare, core_.ColumnReader());
    FreeExprTree(parsed);
    if (rewritten == nullptr) core_.RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
    return rewritten;
  } catch (...) {
    FreeExprTree(parsed);
    throw;
  }
}

void TOstrakView::AddFilter(TOstrakFilterText filterText, TOstrakExprToken* tree, bool ownsTree,
                            const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics,
                            bool caseInsensitive, bool noPartialCompare, uint32_t& handle,
                            TOstrakFilterRating rating) {
  handle = 0;
  CheckNewFilter(filterText.Given(), tree, callback);
  core_.RequireOpen();
  std::unique_ptr<TOstrakFilter> filter = MakeFilter(std::move(filterText), tree, ownsTree, callback, evaluateLast,
                                                     useStatistics, caseInsensitive, noPartialCompare);
  if (!filter->IsCallback) core_.Bracketed([&] { filter->Optimize(std::move(rating)); });
  JoinFilter(std::move(filter), evaluateLast, handle);
}

void TOstrakView::CheckNewFilter(bool hasText, const TOstrakExprToken* tree, const TOstrakMethodRef& callback) const {
  if (Filters->Count() >= static_cast<int32_t>(kMaxFilters)) core_.RaiseNamedByTable(OSTRAK_INTERNALLIMIT);
  if (!hasText && tree == nullptr && callback.Code == nullptr)
    core_.RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
}

std::unique_ptr<TOstrakFilter> TOstrakView::MakeFilter(TOstrakFilterText filterText, TOstrakExprToken* tree,
                                                       bool ownsTree, const TOstrakMethodRef& callback,
                                                       bool evaluateLast, bool useStatistics, bool caseInsensitive,
                                                       bool noPartialCompare) {
  std::unique_ptr<TOstrakFilter> filter;
  if (filterText.Given()) {
    const std::string text = filterText.Text();
    // The rewritten tree is new: the filter always owns it.
    TOstrakExprToken* prepared = PrepareFilterTree(text, caseInsensitive, noPartialCompare);
    try {
      filter = std::make_unique<TOstrakFilter>(&core_, text, prepared, true, TOstrakMethodRef{}, evaluateLast,
                                               useStatistics);
    } catch (...) {
      FreeExprTree(prepared);
      throw;
    }
  } else if (tree != nullptr) {
    if (TreeHeight(tree, MaxExprNesting) > MaxExprNesting)
      core_.RaiseNamedByTable(OSTRAK_INVALIDFILTER, "invalid filter specified");
    filter = std::make_unique<TOstrakFilter>(&core_, std::string(), tree, ownsTree, TOstrakMethodRef{},
                                             evaluateLast, useStatistics);
  } else {
    filter = std::make_unique<TOstrakFilter>(&core_, std::string(), nullptr, false, callback, evaluateLast, false);
  }
  return filter;
}

void TOstrakView::JoinFilter(std::unique_ptr<TOstrakFilter> filter, bool evaluateLast, uint32_t& handle) {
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

TOstrakFilter* TOstrakView::FindFilter(uint32_t handle) const {
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (static_cast<uint32_t>(f->Handle) == handle) return f;
  }
  return nullptr;
}

TOstrakFilter* TOstrakView::GetFilter(uint32_t handle) const {
  TOstrakFilter* f = handle == 0 ? nullptr : FindFilter(handle);
  if (f == nullptr) core_.RaiseNamedByTable(OSTRAK_NOSUCHFILTER);
  return f;
}

bool TOstrakView::RemoveFilters(uint32_t handle, uint32_t& remoteHandle, bool& narrowing) {
  // A list not made yet is an empty one: made only where an empty list
  // would go on past the check below.
  const bool none = !Filters || Filters->Count() == 0;
  // Dropping every filter of a local cursor that has none leaves the view
  // as it is.
  if (handle == 0 && none && !core_.IsRemote()) {
    const bool was = FilterActive;
    UpdateViewActive();
    if (FilterActive == was) return false;
  }
  narrowing = false;
  remoteHandle = handle == 0 ? 0 : GetFilter(handle)->RemoteHandle;
  if (handle == 0) {
    while (Filters->Count() > 0) Filters->Delete(0);
  } else {
    TOstrakFilter* f = GetFilter(handle);
    narrowing = f->Active;
    Filters->Delete(Filters->IndexOf(static_cast<TOstrakBaseObject*>(f)));
  }
  UpdateViewActive();
  return true;
}

void TOstrakView::RebuildAfterRemoval(bool narrowed) {
  ComputeRangeBounds();
  for (int32_t i = 0; narrowed && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && f->Narrowed) BuildWithGuard(f);
  }
  if (!FilterActive) ClearFilterKeyList();
  Settle();
}

std::vector<TOstrakFilter*> TOstrakView::SwitchFilters(TOstrakFilter* one, bool on) {
  std::vector<TOstrakFilter*> switched;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (one != nullptr && f != one) continue;
    if (f->Active != on) switched.push_back(f);
    if (on)
      f->Activate();
    else
      f->Deactivate();
  }
  UpdateViewActive();
  return switched;
}

void TOstrakView::BuildActivated(TOstrakFilter* one, bool rangeKept) {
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
  if (one != nullptr && !rangeKept && RangeActive && !core_.IsPhysicalOrder()) BuildRangeBitmap();
  BuildWithGuard(one);
  Settle();
}

bool TOstrakView::RefreshFilterValues(TOstrakFilter* one, const TOstrakGetColumnValue& valueCallback,
                                      uint32_t localeId) {
  bool changed = false;
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if ((one != nullptr && f != one) || f->IsCallback) continue;
    if (!f->RefreshParams(valueCallback, localeId)) continue;
    changed = true;
    if (f->Active) BuildWithGuard(f);
  }
  return changed;
}

bool TOstrakView::HasActiveCallbackFilter() const {
  if (!Filters) return false;
  for (int32_t i = 0; i < Filters->Count(); ++i) {
    const auto* f = static_cast<const TOstrakFilter*>(static_cast<TOstrakBaseObject*>(Filters->GetItem(i)));
    if (f->IsCallback && f->Active) return true;
  }
  return false;
}

}  // namespace ostrak
