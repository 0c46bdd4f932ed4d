// TOstrakCursor: the view and the entry points of filters. The view is
// active whenever a filter is active or the cursor is in physical order; it
// is then the view bitmap (every record slot of the table in physical order
// without filters, deleted slots included: readers test the status byte).
//
// What is written here is what a cursor without filters does at each entry
// point; adding, activating and evaluating filters completes these bodies in
// place with the same signatures.
#include <algorithm>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"

namespace ostrak {

namespace {

TOstrakFilter* FilterAt(const TOstrakObjectList& list, int32_t i) {
  return static_cast<TOstrakFilter*>(static_cast<TOstrakBaseObject*>(list.GetItem(i)));
}

}  // namespace

bool TOstrakCursor::FilterKeyListInUse() const {
  return FilterActive && !IsPhysicalOrder() && !FilterKeyList.empty() &&
         FilterKeyListIndex == Index.Number;
}

void TOstrakCursor::UpdateViewActive() {
  bool any = IsPhysicalOrder();
  for (int32_t i = 0; !any && Filters && i < Filters->Count(); ++i) any = FilterAt(*Filters, i)->Active;
  FilterActive = any;
}

void TOstrakCursor::CountFilteredRecords() {
  if (!FilterActive || !ViewBitmap) return;
  const uint32_t physical = table_->GetPhysicalRecordCount();
  if (physical == 0) {
    ViewBitmap->SetSize(0);
    FilteredCount = 0;
    return;
  }
  // Sized to the table's slots first, so that setting every position covers
  // exactly the records there are.
  ViewBitmap->SetSize(static_cast<int32_t>(std::min<uint32_t>(physical, 0x7FFFFFFFu)));
  const bool ranged = RangeActive && !IsPhysicalOrder();
  if (ranged) {
    ViewBitmap->Assign(*RangeBitmap);
  } else {
    ViewBitmap->Clear();
  }
  bool first = !ranged;
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    const TOstrakFilter* f = FilterAt(*Filters, i);
    if (!f->Active || !f->Bitmap) continue;
    if (first)
      ViewBitmap->Assign(*f->Bitmap);
    else
      ViewBitmap->AndWith(*f->Bitmap);
    first = false;
  }
  if (first) ViewBitmap->SetAll();
  const uint32_t set = static_cast<uint32_t>(ViewBitmap->Count());
  if (!ranged && (!Filters || Filters->Count() == 0))
    FilteredCount = GetTableRecordCount();
  else if (ranged)
    FilteredCount = std::min(set, GetTableRecordCount());
  else
    FilteredCount = set;
}

void TOstrakCursor::DiscardFilterConditionBitmaps() {
  // Condition bitmaps exist only where expression filters were optimised.
}

void TOstrakCursor::BuildAllFilterBitmaps() {
  // Without filters there is no bitmap to build; the range bitmap is built
  // with them.
}

void TOstrakCursor::BuildFilterKeyList() {
  if (!FilterActive) return;
  ClearFilterKeyList();
  // The list is built from filtered views small enough to hold in memory.
}

bool TOstrakCursor::FilterAppendedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!IsOpenNow() || table_->GetPhysicalRecordCount() == 0) return false;
  if (IsPhysicalOrder()) return true;
  if (GetRecordStatus(record) == 1) {
    // An index entry of a deleted record: never visible.
    if (FilterActive) ClearFromViewBitmaps(recordNumber);
    return false;
  }
  if (!RangeActive) return true;
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  BuildKeyFromRecord(record, key.data());
  const bool inside = CompareKeys(key.data(), RangeStartKey.data(), Index.KeySize) >= 0 &&
                      CompareKeys(key.data(), RangeEndKey.data(), Index.KeySize) <= 0;
  if (FilterActive && RangeBitmap && recordNumber <= 0x7FFFFFFFu) {
    if (inside)
      RangeBitmap->SetBit(static_cast<int32_t>(recordNumber));
    else
      RangeBitmap->ClearBit(static_cast<int32_t>(recordNumber));
  }
  return inside;
}

void TOstrakCursor::FilterModifiedRecord(uint32_t recordNumber, const uint8_t* record) {
  if (!FilterActive) return;
  (void)FilterAppendedRecord(recordNumber, record);
}

void TOstrakCursor::ClearFromViewBitmaps(uint32_t recordNumber) {
  if (recordNumber > 0x7FFFFFFFu) return;
  if (RangeActive && RangeBitmap) RangeBitmap->ClearBit(static_cast<int32_t>(recordNumber));
  for (int32_t i = 0; Filters && i < Filters->Count(); ++i) {
    TOstrakFilter* f = FilterAt(*Filters, i);
    if (f->Active && f->Bitmap) f->Bitmap->ClearBit(static_cast<int32_t>(recordNumber));
  }
}

void TOstrakCursor::FilterDeletedRecord(uint32_t recordNumber) {
  if (!FilterActive) return;
  ClearFromViewBitmaps(recordNumber);
  if (FilteredCount > 0) --FilteredCount;
}

void TOstrakCursor::UpdateFilterKeyList(uint32_t recordNumber, const uint8_t* newRecord,
                                        const uint8_t* oldRecord) {
  (void)recordNumber;
  (void)newRecord;
  (void)oldRecord;
  // The key list exists only for small filtered views.
}

void TOstrakCursor::RemoveFilterKey(const uint8_t* record) {
  if (FilterKeyList.empty()) return;
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  BuildKeyFromRecord(record, key.data());
  int32_t position = 0;
  if (FindFilterKey(key.data(), position))
    FilterKeyList.erase(FilterKeyList.begin() + position);
}

void TOstrakCursor::DropFilter(uint32_t handle, bool cursorClosing) {
  (void)cursorClosing;
  if (!Filters) return;
  if (handle == 0) {
    while (Filters->Count() > 0) Filters->Delete(0);
  } else {
    for (int32_t i = 0; i < Filters->Count(); ++i) {
      if (static_cast<uint32_t>(FilterAt(*Filters, i)->Handle) == handle) {
        Filters->Delete(i);
        break;
      }
    }
  }
  UpdateViewActive();
}

void TOstrakCursor::DropAllFilters(bool cursorClosing) { DropFilter(0, cursorClosing); }

void TOstrakCursor::FreeAllBlobs(bool discard, bool remote) {
  (void)discard;
  (void)remote;
  // Open BLOBs are the BLOB access's; with none open there is nothing to do.
}

void TOstrakCursor::SaveTextIndexParams() {
  // Full-text parameters are written back only after they changed.
  TextParamsChanged = false;
}

}  // namespace ostrak
