// TOstrakPosition: the operations that change the view and then position:
// dropping, activating, deactivating and refreshing filters, setting and
// resetting the range. The view part (View.h) builds the view and never
// moves the position; each operation here lets it build, inside the
// operation's bracket, and then positions itself (Resync).
//
// Rules kept here:
// - A filter built within the filters before it (evaluate last) depends on
//   them: when one of those is deactivated or dropped it is built again, so
//   the view never loses records only the dropped filter hid.
// - A failed activation leaves the filters it switched on inactive: no
//   half-built bitmap stays in the view.
#include <vector>

#include "dbengine/cursor/Filter.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

// The filters' state after their bitmaps changed: recount and key list,
// then the position.
void TOstrakPosition::SettleView() {
  core_.View().Settle();
  Resync();
}

void TOstrakPosition::DropFilter(uint32_t handle, bool cursorClosing) {
  uint32_t remoteHandle = 0;
  bool removedNarrowing = false;
  if (!core_.View().RemoveFilters(handle, remoteHandle, removedNarrowing)) return;
  if (cursorClosing || !core_.IsOpenNow()) return;
  core_.Bracketed([&] {
    core_.View().RebuildAfterRemoval(removedNarrowing);
    Resync();
  });
}

void TOstrakPosition::DropAllFilters(bool cursorClosing) {
  DropFilter(0, cursorClosing);
}

void TOstrakPosition::ActivateFilter(uint32_t handle) {
  TOstrakView& view = core_.View();
  TOstrakFilter* one = handle == 0 ? nullptr : view.GetFilter(handle);
  // The range's bitmap follows the table only while the view is on over
  // the range.
  const bool rangeKept = view.IsFilterActive() && view.IsRangeActive() && !core_.IsPhysicalOrder();
  const std::vector<TOstrakFilter*> switchedOn = view.SwitchFilters(one, true);
  if (!core_.IsOpenNow()) return;
  try {
    core_.Bracketed([&] {
      TOstrakConditions::TWalkKeysScope walked(core_.Conditions(), view.IsRangeActive());
      view.BuildActivated(one, rangeKept);
      Resync();
    });
  } catch (...) {
    // A half-built bitmap never narrows the view: the filters this call
    // switched on are off again; after a build of all of them, the others
    // are built afresh where they can be.
    for (TOstrakFilter* f : switchedOn) f->Deactivate();
    view.UpdateViewActive();
    Quietly([&] {
      core_.Bracketed([&] {
        view.ComputeRangeBounds();
        if (one == nullptr) view.BuildWithGuard(nullptr);
        SettleView();
      });
    });
    throw;
  }
}

void TOstrakPosition::DeactivateFilter(uint32_t handle) {
  TOstrakFilter* one = handle == 0 ? nullptr : core_.View().GetFilter(handle);
  core_.View().SwitchFilters(one, false);
  if (!core_.IsOpenNow()) return;
  core_.Bracketed([&] {
    core_.View().RebuildAfterRemoval(one != nullptr);
    Resync();
  });
}

void TOstrakPosition::RefreshFilterParams(uint32_t handle,
                                          const TOstrakGetColumnValue& valueCallback,
                                          uint32_t localeId) {
  TOstrakFilter* one = handle == 0 ? nullptr : core_.View().GetFilter(handle);
  if (!core_.IsOpenNow()) return;
  core_.Bracketed([&] {
    TOstrakConditions::TWalkKeysScope walked(core_.Conditions(), core_.View().IsRangeActive());
    if (core_.View().RefreshFilterValues(one, valueCallback, localeId)) SettleView();
  });
}

void TOstrakPosition::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount,
                               const uint8_t* end, int32_t endFieldCount) {
  core_.RequireOpen();
  core_.Bracketed([&] {
    core_.View().BuildRange(isKey, start, startFieldCount, end, endFieldCount);
    Resync();
  });
}

void TOstrakPosition::ResetRange() {
  core_.RequireOpen();
  core_.Bracketed([&] {
    core_.View().ClearRange();
    core_.View().RebuildRangeAndFilter();
    Resync();
  });
}

}  // namespace ostrak
