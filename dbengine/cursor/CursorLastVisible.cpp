// TOstrakCursor: the last visible entry of a filtered view in index order,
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

namespace ostrak {

bool TOstrakCursorCore::LastVisibleUsable() const {
  return lastVisible_.Known && viewCount_.Valid && FilterActive && !IsPhysicalOrder() &&
         lastVisible_.Stamp.Index == Index.Number && TreeAsNoted(lastVisible_.Stamp);
}

void TOstrakCursorCore::RememberLastVisible(const TOstrakPage& page, uint32_t entry) {
  if (!viewCount_.Valid) return;
  const uint8_t* key = page.GetEntryKey(entry);
  lastVisible_.Key.assign(key, key + Index.KeySize);
  lastVisible_.Stamp = NoteTree();
  lastVisible_.Known = true;
}

void TOstrakCursorCore::KeepLastVisible(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord) {
  if (!lastVisible_.Known) return;
  // Only the key changes of the record change now ending since it was last
  // kept: any other may have moved a visible entry past it.
  if (lastVisible_.Stamp.Index != Index.Number || !viewCount_.Valid || lastVisible_.Stamp != editStart_) {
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
  lastVisible_.Stamp = NoteTree();
}

// Stands on the visible entry of a remembered key; when it is not there the
// memory is dropped and the seek goes again the plain way.
bool TOstrakCursorCore::LandOnRemembered(TLeafWalk& walk, const std::vector<uint8_t>& remembered, bool& known,
                                     bool eof, bool& retry) {
  const std::vector<uint8_t> key = remembered;
  bool hit = false;
  const bool landed = parts_->position.Descend(TDescent::Nearest, key.data(), Index.KeySize, false, walk, hit, retry);
  if (!landed && retry) return false;
  if (!landed || !hit || !parts_->position.EntryVisible(*walk.Page, walk.Entry)) {
    known = false;
    retry = true;
    return false;
  }
  parts_->position.StandOn(walk, false, eof);
  return true;
}

bool TOstrakCursorCore::LandOnLastVisible(TLeafWalk& walk, bool& retry) {
  return LandOnRemembered(walk, lastVisible_.Key, lastVisible_.Known, true, retry);
}

bool TOstrakCursorCore::HiddenRunUsable() const {
  return hiddenRun_.Known && viewCount_.Valid && FilterActive && !IsPhysicalOrder() && !RangeActive &&
         hiddenRun_.Stamp.Index == Index.Number && TreeAsNoted(hiddenRun_.Stamp);
}

void TOstrakCursorCore::RememberHiddenRun(const uint8_t* low, const TOstrakPage& page, uint32_t entry) {
  if (!viewCount_.Valid) return;
  const uint8_t* end = page.GetEntryKey(entry);
  hiddenRun_.Low.assign(low, low + Index.KeySize);
  hiddenRun_.End.assign(end, end + Index.KeySize);
  hiddenRun_.Stamp = NoteTree();
  hiddenRun_.Known = true;
}

void TOstrakCursorCore::KeepHiddenRun(bool wasVisible, const uint8_t* oldRecord, const uint8_t* newRecord) {
  if (!hiddenRun_.Known) return;
  if (hiddenRun_.Stamp.Index != Index.Number || !viewCount_.Valid || hiddenRun_.Stamp != editStart_) {
    hiddenRun_.Known = false;
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  const auto within = [&](bool endToo) {
    return CompareKeys(key.data(), hiddenRun_.Low.data(), Index.KeySize) >= 0 &&
           CompareKeys(key.data(), hiddenRun_.End.data(), Index.KeySize) < (endToo ? 1 : 0);
  };
  if (wasVisible) {
    BuildKeyFromRecord(oldRecord, key.data());
    if (within(true)) {
      hiddenRun_.Known = false;
      return;
    }
  }
  if (newRecord != nullptr) {
    BuildKeyFromRecord(newRecord, key.data());
    if (within(false)) hiddenRun_.End.assign(key.begin(), key.begin() + Index.KeySize);
  }
  hiddenRun_.Stamp = NoteTree();
}

bool TOstrakCursorCore::LandThroughHiddenRun(TLeafWalk& walk, const uint8_t* key, bool& retry) {
  retry = false;
  const uint16_t size = Index.KeySize;
  // Below the run every entry up to it is looked at; the run itself is not.
  bool reached = false;
  while (CompareKeys(key, hiddenRun_.Low.data(), size) < 0) {
    const uint8_t* here = walk.Page->GetEntryKey(walk.Entry);
    if (reached || CompareKeys(here, key, size) >= 0) {
      reached = true;
      if (CompareKeys(here, hiddenRun_.Low.data(), size) >= 0) {
        // Nothing visible from the key to the run: it starts at the key now.
        hiddenRun_.Low.assign(key, key + size);
        break;
      }
      if (parts_->position.EntryVisible(*walk.Page, walk.Entry)) {
        // A visible entry before the run: a walk across leaves up to it is
        // the run to keep now, as the plain walk would keep it.
        if (walk.Crossed > 0) RememberHiddenRun(key, *walk.Page, walk.Entry);
        parts_->position.StandOn(walk, false, false);
        return true;
      }
    }
    const TStepResult r = parts_->position.Step(walk, TStepKind::Plain, true);
    if (r.Retry || !r.Accepted) {
      // The run's end lies ahead of any key below it: not finding it means
      // the index is not the one remembered.
      if (!r.Retry) hiddenRun_.Known = false;
      retry = true;
      return false;
    }
  }
  walk.Page.Release();
  return LandOnHiddenRunEnd(walk, retry);
}

bool TOstrakCursorCore::LandOnHiddenRunEnd(TLeafWalk& walk, bool& retry) {
  return LandOnRemembered(walk, hiddenRun_.End, hiddenRun_.Known, false, retry);
}

void TOstrakCursorCore::CheckHiddenRun() {
  if (!HiddenRunUsable()) return;
  const uint16_t size = Index.KeySize;
  TLeafWalk walk;
  bool hit = false, retry = false;
  bool found = parts_->position.Descend(TDescent::Nearest, hiddenRun_.Low.data(), size, true, walk, hit, retry);
  while (found) {
    const uint8_t* here = walk.Page->GetEntryKey(walk.Entry);
    if (CompareKeys(here, hiddenRun_.Low.data(), size) >= 0) {
      const int end = CompareKeys(here, hiddenRun_.End.data(), size);
      const bool visible = parts_->position.EntryVisible(*walk.Page, walk.Entry);
      if (end > 0 || (end == 0) != visible) break;
      if (end == 0) return;
    }
    found = parts_->position.Step(walk, TStepKind::Plain, true).Accepted;
  }
  throw std::logic_error("the remembered hidden run differs from the view");
}

void TOstrakCursorCore::CheckLastVisible() {
  if (!LastVisibleUsable()) return;
  TLeafWalk walk;
  bool hit = false, retry = false;
  bool found = parts_->position.Descend(TDescent::Last, nullptr, 0, false, walk, hit, retry);
  if (found && !parts_->position.EntryVisible(*walk.Page, walk.Entry)) {
    const TStepResult r = parts_->position.Step(walk, TStepKind::Visible, false);
    found = r.Accepted;
  }
  if (!found || CompareKeys(walk.Page->GetEntryKey(walk.Entry), lastVisible_.Key.data(), Index.KeySize) != 0)
    throw std::logic_error("the remembered last visible entry differs from the view's last visible entry");
}

}  // namespace ostrak
