// TOstrakCursorCore: the operations that change the view and then position:
// dropping, activating, deactivating and refreshing filters, setting and
// resetting the range, locating through a temporary filter; the seeks that
// stand on an entry the view remembered; and the keys index walks keep for
// the view's key list. The view part (parts/View.h) builds the view and never moves
// the position; each operation here lets it build, inside the operation's
// bracket, and then positions itself.
//
// Rules kept here:
// - A filter built within the filters before it (evaluate last) depends on
//   them: when one of those is deactivated or dropped it is built again, so
//   the view never loses records only the dropped filter hid.
// - A failed activation leaves the filters it switched on inactive, and a
//   failed locate leaves no filter and the cursor where it stood: no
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

// The filters' state after their bitmaps changed: recount and key list,
// then the position.
void TOstrakCursorCore::SettleView() {
  parts_->view.Settle();
  parts_->position.Resync();
}

void TOstrakCursorCore::DropFilter(uint32_t handle, bool cursorClosing) {
  uint32_t remoteHandle = 0;
  bool removedNarrowing = false;
  if (!parts_->view.RemoveFilters(handle, remoteHandle, removedNarrowing)) return;
  if (cursorClosing || !IsOpenNow()) return;
  Bracketed([&] {
    parts_->view.RebuildAfterRemoval(removedNarrowing);
    parts_->position.Resync();
  });
}

void TOstrakCursorCore::DropAllFilters(bool cursorClosing) { DropFilter(0, cursorClosing); }

void TOstrakCursorCore::ActivateFilter(uint32_t handle) {
  TOstrakView& view = parts_->view;
  TOstrakFilter* one = handle == 0 ? nullptr : view.GetFilter(handle);
  // The range's bitmap follows the table only while the view is on over
  // the range.
  const bool rangeKept = view.IsFilterActive() && view.IsRangeActive() && !IsPhysicalOrder();
  const std::vector<TOstrakFilter*> switchedOn = view.SwitchFilters(one, true);
  if (!IsOpenNow()) return;
  try {
    Bracketed([&] {
      TWalkKeysScope walked(*this);
      view.BuildActivated(one, rangeKept);
      parts_->position.Resync();
    });
  } catch (...) {
    // A half-built bitmap never narrows the view: the filters this call
    // switched on are off again; after a build of all of them, the others
    // are built afresh where they can be.
    for (TOstrakFilter* f : switchedOn) f->Deactivate();
    view.UpdateViewActive();
    Quietly([&] {
      Bracketed([&] {
        view.ComputeRangeBounds();
        if (one == nullptr) view.BuildWithGuard(nullptr);
        SettleView();
      });
    });
    throw;
  }
}

void TOstrakCursorCore::DeactivateFilter(uint32_t handle) {
  TOstrakFilter* one = handle == 0 ? nullptr : parts_->view.GetFilter(handle);
  parts_->view.SwitchFilters(one, false);
  if (!IsOpenNow()) return;
  Bracketed([&] {
    parts_->view.RebuildAfterRemoval(one != nullptr);
    parts_->position.Resync();
  });
}

void TOstrakCursorCore::RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback,
                                            uint32_t localeId) {
  TOstrakFilter* one = handle == 0 ? nullptr : parts_->view.GetFilter(handle);
  if (!IsOpenNow()) return;
  Bracketed([&] {
    TWalkKeysScope walked(*this);
    if (parts_->view.RefreshFilterValues(one, valueCallback, localeId)) SettleView();
  });
}

void TOstrakCursorCore::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                                 int32_t endFieldCount) {
  RequireOpen();
  Bracketed([&] {
    parts_->view.BuildRange(isKey, start, startFieldCount, end, endFieldCount);
    parts_->position.Resync();
  });
}

void TOstrakCursorCore::ResetRange() {
  RequireOpen();
  Bracketed([&] {
    parts_->view.ClearRange();
    parts_->view.RebuildRangeAndFilter();
    parts_->position.Resync();
  });
}

// The keys index walks keep for the view's key list.

void TOstrakCursorCore::StartWalkKeys() {
  DropWalkKeys();
  if (IsPhysicalOrder() || parts_->view.IsRangeActive() || Index.Number >= kTextIndexSlot) return;
  walkKeys_.IndexNumber = Index.Number;
  // No more than a key list that is wanted holds.
  walkKeys_.Limit = static_cast<size_t>(uint64_t{Engine().TableFilterIndexThreshhold} *
                                        table_->GetPhysicalRecordCount() / 100);
}

void TOstrakCursorCore::DropWalkKeys() {
  walkKeys_.IndexNumber = kNoIndexChosen;
  walkKeys_.Limit = 0;
  walkKeys_.Records.clear();
  walkKeys_.Bytes.clear();
  // Small buffers stay for the next build (a filter of a few records is
  // made and dropped over and over); large ones go.
  constexpr size_t kKeptRecords = 1024, kKeptBytes = 64 * 1024;
  if (walkKeys_.Records.capacity() > kKeptRecords || walkKeys_.Bytes.capacity() > kKeptBytes) {
    std::vector<uint32_t>().swap(walkKeys_.Records);
    std::vector<uint8_t>().swap(walkKeys_.Bytes);
  }
}

}  // namespace ostrak
