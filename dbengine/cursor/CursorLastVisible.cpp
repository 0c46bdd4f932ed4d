// TOstrakCursor: the last visible entry of a filtered view in index order,
// remembered so that a seek to a key after it (a record appended past
// everything the filters show) lands on it directly instead of walking every
// hidden entry to the end of the index and back.
//
// Rules kept here:
// - No visible entry has a key above the remembered one, and the remembered
//   entry is visible: a seek past it stands there exactly as the walk would.
// - It is forgotten whenever the view is composed afresh (a rebuild, another
//   process's change, another index or range) and unused after any key
//   change of this cursor the record hooks did not follow.
// - A remembered entry that is not found or not visible is forgotten and
//   the seek starts again.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "dbengine/cursor/Cursor.h"

namespace ostrak {

bool TOstrakCursor::LastVisibleUsable() const {
  return lastVisible_.Known && viewCount_.Valid && FilterActive && !IsPhysicalOrder() &&
         lastVisible_.Index == Index.Number && lastVisible_.Edits == treeEdits_;
}

void TOstrakCursor::RememberLastVisible(const TOstrakPage& page, uint32_t entry) {
  if (!viewCount_.Valid) return;
  const uint8_t* key = page.GetEntryKey(entry);
  lastVisible_.Key.assign(key, key + Index.KeySize);
  lastVisible_.Index = Index.Number;
  lastVisible_.Edits = treeEdits_;
  lastVisible_.Known = true;
}

void TOstrakCursor::KeepLastVisible(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord) {
  if (!lastVisible_.Known) return;
  // Only the key changes of the record change now ending since it was last
  // kept: any other may have moved a visible entry past it.
  if (lastVisible_.Index != Index.Number || !viewCount_.Valid || lastVisible_.Edits != editStartTreeEdits_) {
    lastVisible_.Known = false;
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  if (wasVisible) {
    BuildKeyFromRecord(oldRecord, key.data());
    if (CompareKeys(key.data(), lastVisible_.Key.data(), Index.KeySize) >= 0) {
      lastVisible_.Known = false;
      return;
    }
  }
  if (newRecord != nullptr) {
    BuildKeyFromRecord(newRecord, key.data());
    if (CompareKeys(key.data(), lastVisible_.Key.data(), Index.KeySize) > 0)
      lastVisible_.Key.assign(key.begin(), key.begin() + Index.KeySize);
  }
  lastVisible_.Edits = treeEdits_;
}

bool TOstrakCursor::LandOnLastVisible(TLeafWalk& walk, bool& retry) {
  const std::vector<uint8_t> key = lastVisible_.Key;
  bool hit = false;
  const bool landed = Descend(TDescent::Nearest, key.data(), Index.KeySize, false, walk, hit, retry);
  if (!landed && retry) return false;
  if (!landed || !hit || !EntryVisible(*walk.Page, walk.Entry)) {
    lastVisible_.Known = false;
    retry = true;
    return false;
  }
  StandOn(walk, false, true);
  return true;
}

void TOstrakCursor::CheckLastVisible() {
  if (!LastVisibleUsable()) return;
  TLeafWalk walk;
  bool hit = false, retry = false;
  bool found = Descend(TDescent::Last, nullptr, 0, false, walk, hit, retry);
  if (found && !EntryVisible(*walk.Page, walk.Entry)) {
    const TStepResult r = Step(walk, TStepKind::Visible, false);
    found = r.Accepted;
  }
  if (!found || CompareKeys(walk.Page->GetEntryKey(walk.Entry), lastVisible_.Key.data(), Index.KeySize) != 0)
    throw std::logic_error("the remembered last visible entry differs from the view's last visible entry");
}

}  // namespace ostrak
