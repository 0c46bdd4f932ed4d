// TOstrakView: the last visible entry of a filtered view in index order,
// remembered so that a seek to a key after it (a record appended past
// everything the filters show) lands on it directly instead of walking every
// hidden entry to the end of the index and back; and likewise the last run
// of hidden entries a seek walked across before a visible one, so that a
// seek into it (a record appended before the view's first entry) does not
// walk it again.
//
// Rules kept here:
// - No visible entry has a key above the remembered one, and the remembered
//   entry is visible: a seek past it stands there exactly as the walk would.
// - It is forgotten whenever the view is composed afresh (a rebuild, another
//   process's change, another index or range) and unused while its tree
//   stamp does not hold (TreeStamp.h): the record hooks carry it over a
//   change of this cursor's, stamping it again, when its stamp was the
//   change's starting one; any other change leaves it unused.
// - A remembered entry that is not found or not visible is forgotten and
//   the seek starts again.
// - Within a hidden run no entry is visible and its end is: a record of
//   this cursor that becomes visible inside it shortens it, one that leaves
//   the view within it or at its end forgets it.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

bool TOstrakView::LastVisibleUsable() const {
  return lastVisible_.Known && viewCount_.Valid && FilterActive && !core_.IsPhysicalOrder() &&
         lastVisible_.Stamp.Index == core_.Index.Number && core_.TreeAsNoted(lastVisible_.Stamp);
}

void TOstrakView::RememberLastVisible(const TOstrakPage& page, uint32_t entry) {
  if (!viewCount_.Valid) return;
  const uint8_t* key = page.GetEntryKey(entry);
  lastVisible_.Key.assign(key, key + core_.Index.KeySize);
  lastVisible_.Stamp = core_.NoteTree();
  lastVisible_.Known = true;
}

void TOstrakView::KeepLastVisible(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord) {
  if (!lastVisible_.Known) return;
  // Only the key changes of the record change now ending since it was last
  // kept: any other may have moved a visible entry past it.
  if (lastVisible_.Stamp.Index != core_.Index.Number || !viewCount_.Valid || lastVisible_.Stamp != editStart_) {
    lastVisible_.Known = false;
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
  if (wasVisible) {
    core_.BuildKeyFromRecord(oldRecord, key.data());
    if (core_.CompareKeys(key.data(), lastVisible_.Key.data(), core_.Index.KeySize) >= 0) {
      lastVisible_.Known = false;
      return;
    }
  }
  if (newRecord != nullptr) {
    core_.BuildKeyFromRecord(newRecord, key.data());
    if (core_.CompareKeys(key.data(), lastVisible_.Key.data(), core_.Index.KeySize) > 0)
      lastVisible_.Key.assign(key.begin(), key.begin() + core_.Index.KeySize);
  }
  lastVisible_.Stamp = core_.NoteTree();
}

bool TOstrakView::HiddenRunUsable() const {
  return hiddenRun_.Known && viewCount_.Valid && FilterActive && !core_.IsPhysicalOrder() && !RangeActive &&
         hiddenRun_.Stamp.Index == core_.Index.Number && core_.TreeAsNoted(hiddenRun_.Stamp);
}

void TOstrakView::RememberHiddenRun(const uint8_t* low, const TOstrakPage& page, uint32_t entry) {
  if (!viewCount_.Valid) return;
  const uint8_t* end = page.GetEntryKey(entry);
  hiddenRun_.Low.assign(low, low + core_.Index.KeySize);
  hiddenRun_.End.assign(end, end + core_.Index.KeySize);
  hiddenRun_.Stamp = core_.NoteTree();
  hiddenRun_.Known = true;
}

void TOstrakView::KeepHiddenRun(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord) {
  if (!hiddenRun_.Known) return;
  if (hiddenRun_.Stamp.Index != core_.Index.Number || !viewCount_.Valid || hiddenRun_.Stamp != editStart_) {
    hiddenRun_.Known = false;
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
  const auto within = [&](bool endToo) {
    return core_.CompareKeys(key.data(), hiddenRun_.Low.data(), core_.Index.KeySize) >= 0 &&
           core_.CompareKeys(key.data(), hiddenRun_.End.data(), core_.Index.KeySize) < (endToo ? 1 : 0);
  };
  if (wasVisible) {
    core_.BuildKeyFromRecord(oldRecord, key.data());
    if (within(true)) {
      hiddenRun_.Known = false;
      return;
    }
  }
  if (newRecord != nullptr) {
    core_.BuildKeyFromRecord(newRecord, key.data());
    if (within(false)) hiddenRun_.End.assign(key.begin(), key.begin() + core_.Index.KeySize);
  }
  hiddenRun_.Stamp = core_.NoteTree();
}

void TOstrakView::CheckHiddenRun() {
  if (!HiddenRunUsable()) return;
  const uint16_t size = core_.Index.KeySize;
  TLeafWalk walk;
  bool hit = false, retry = false;
  bool found = core_.Tree().Descend(core_.Index, TDescent::Nearest, hiddenRun_.Low.data(), size, true, walk, hit, retry);
  while (found) {
    const uint8_t* here = walk.Page->GetEntryKey(walk.Entry);
    if (core_.CompareKeys(here, hiddenRun_.Low.data(), size) >= 0) {
      const int end = core_.CompareKeys(here, hiddenRun_.End.data(), size);
      const bool visible = EntryVisible(*walk.Page, walk.Entry);
      if (end > 0 || (end == 0) != visible) break;
      if (end == 0) return;
    }
    found = core_.Tree().StepEntry(core_.Index, walk, true).Accepted;
  }
  throw std::logic_error("the remembered hidden run differs from the view");
}

void TOstrakView::CheckLastVisible() {
  if (!LastVisibleUsable()) return;
  TLeafWalk walk;
  bool hit = false, retry = false;
  bool found = core_.Tree().Descend(core_.Index, TDescent::Last, nullptr, 0, false, walk, hit, retry);
  // Back from the index's last entry to the first visible one.
  while (found && !EntryVisible(*walk.Page, walk.Entry))
    found = core_.Tree().StepEntry(core_.Index, walk, false).Accepted;
  if (!found ||
      core_.CompareKeys(walk.Page->GetEntryKey(walk.Entry), lastVisible_.Key.data(), core_.Index.KeySize) != 0)
    throw std::logic_error("the remembered last visible entry differs from the view's last visible entry");
}

}  // namespace ostrak
