// TOstrakPosition: searching the current index: the steps of the view (the
// tree's step, then the view's tests), the key seek and the seeks that stand
// on what the view remembered, the exact search, loading the current record
// and skipping records the view rejects, and the resynchronisation after the
// view changed. The descents and page checks are the tree's (IndexTree.h).
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexTree.h"
#include "dbengine/cursor/parts/Conditions.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

namespace {

bool IsLeafPage(const TOstrakPage& page) {
  return page.GetPageType() == kPageLeaf || page.GetPageType() == kPageRootLeaf;
}

}  // namespace

// Descents and steps of the current index's tree, with the view's tests.

bool TOstrakPosition::Descend(TDescent how, const uint8_t* key, uint16_t length, bool nearest, TLeafWalk& walk,
                              bool& hit, bool& retry, const uint8_t* rangeEnd) {
  return core_.Tree().Descend(core_.Index, how, key, length, nearest, walk, hit, retry, rangeEnd);
}

TOstrakPosition::TStepKind TOstrakPosition::CurrentStepKind() const {
  if (core_.View().IsRangeActive() && core_.View().IsFilterActive()) return TStepKind::VisibleInRange;
  if (core_.View().IsFilterActive()) return TStepKind::Visible;
  if (core_.View().IsRangeActive()) return TStepKind::InRange;
  return TStepKind::Plain;
}

TOstrakPosition::TStepResult TOstrakPosition::Step(TLeafWalk& walk, TStepKind kind, bool forward) {
  TStepResult result;
  const bool ranged = kind == TStepKind::InRange || kind == TStepKind::VisibleInRange;
  const bool visible = kind == TStepKind::Visible || kind == TStepKind::VisibleInRange;
  TOstrakIndexTree& tree = core_.Tree();
  const TOstrakView& view = core_.View();
  for (;;) {
    const TStepResult moved = tree.StepEntry(core_.Index, walk, forward);
    if (!moved.Moved) {
      result.Retry = moved.Retry;
      return result;
    }
    result.Moved = true;
    if (ranged && (forward ? view.EntryAboveRangeEnd(*walk.Page, walk.Entry)
                           : view.EntryBelowRangeStart(*walk.Page, walk.Entry)))
      return result;
    if (visible && !view.EntryVisible(*walk.Page, walk.Entry)) continue;
    result.Accepted = true;
    return result;
  }
}

// Key seek.

bool TOstrakPosition::SeekKey(const uint8_t* key, bool nearest, bool keepCrack) {
  const bool wasBof = Bof, wasEof = Eof;
  const std::vector<uint8_t> k(key, key + core_.Index.KeySize);
  bool found = false;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return SeekKeyAttempt(k.data(), nearest, found); });
  if (keepCrack) KeepCrack(wasBof, wasEof);
  return found;
}

bool TOstrakPosition::SeekKeyAttempt(const uint8_t* key, bool nearest, bool& found) {
  found = false;
  if (ViewEmpty()) {
    SetEmpty();
    return true;
  }
  if (core_.View().FilterKeyListInUse()) {
    int32_t position = 0;
    const bool exact = core_.View().FindFilterKey(key, position);
    bool atEnd = false;
    if (!exact) {
      if (!nearest) return true;
      if (position >= static_cast<int32_t>(core_.View().FilterKeys().size())) {
        position = static_cast<int32_t>(core_.View().FilterKeys().size()) - 1;
        atEnd = true;
      }
    }
    bool retry = false;
    if (!SeekFilterKeyListEntry(position, retry)) {
      if (retry) {
        core_.View().BuildFilterKeyList();
        return false;
      }
      SetEmpty();
      return true;
    }
    if (atEnd) Eof = true;
    found = exact;
    return true;
  }
  if (!core_.View().IsRangeActive()) {
    // The key's entry in the leaf known, where the view shows it: found as
    // the descent and LandNearest's hit would find it.
    const TKnownLeafStand known = StandOnKnownLeaf(key, core_.View().IsFilterActive());
    if (known == TKnownLeafStand::Retry) return false;
    if (known == TKnownLeafStand::Stood) {
      found = true;
      return true;
    }
  }
  TLeafWalk walk;
  bool hit = false, retry = false;
  if (core_.View().IsRangeActive()) {
    if (core_.CompareKeys(key, core_.View().RangeStart(), core_.Index.KeySize) < 0) {
      SetToFirstRecord();
      return true;
    }
    if (core_.CompareKeys(key, core_.View().RangeEnd(), core_.Index.KeySize) > 0) {
      SetToLastRecord();
      return true;
    }
    if (!Descend(TDescent::NearestInRange, key, core_.Index.KeySize, nearest, walk, hit, retry,
                 core_.View().RangeEnd())) {
      if (retry) return false;
      SetEmpty();
      return true;
    }
  } else if (!Descend(TDescent::Nearest, key, core_.Index.KeySize, nearest, walk, hit, retry)) {
    if (retry) return false;
    SetEmpty();
    return true;
  }
  return LandNearest(walk, key, nearest, hit, found, retry) || !retry;
}

bool TOstrakPosition::LandNearest(TLeafWalk& walk, const uint8_t* key, bool nearest, bool hit,
                                bool& found, bool& retry) {
  retry = false;
  const bool view = core_.View().IsFilterActive();
  const bool visibleHere = !view || core_.View().EntryVisible(*walk.Page, walk.Entry);
  if (hit && visibleHere) {
    StandOn(walk, false, false);
    found = true;
    return true;
  }
  if (!nearest) return true;
  if (visibleHere && core_.CompareKeys(walk.Page->GetEntryKey(walk.Entry), key, core_.Index.KeySize) >= 0) {
    StandOn(walk, false, false);
    return true;
  }
  // Past the view's last visible entry nothing ahead is visible: stand on
  // it as the walk to the end and back would.
  if (view && core_.View().LastVisibleUsable() &&
      core_.CompareKeys(key, core_.View().LastVisibleKey().data(), core_.Index.KeySize) > 0) {
    walk.Page.Release();
    return LandOnLastVisible(walk, retry);
  }
  const TStepKind kind = CurrentStepKind();
  const bool runs = view && kind == TStepKind::Visible;
  if (runs && core_.View().HiddenRunUsable() &&
      core_.CompareKeys(key, core_.View().HiddenRunEnd().data(), core_.Index.KeySize) < 0)
    return LandThroughHiddenRun(walk, key, retry);
  const TStepResult r = Step(walk, kind, true);
  if (r.Retry) {
    retry = true;
    return false;
  }
  if (r.Accepted) {
    // A walk across leaves is worth remembering; a short one is not worth
    // losing the run kept so far.
    if (runs && walk.Crossed > 0) core_.View().RememberHiddenRun(key, *walk.Page, walk.Entry);
    StandOn(walk, false, false);
    return true;
  }
  if (!r.Moved && (!view || core_.View().EntryVisible(*walk.Page, walk.Entry))) {
    StandOn(walk, false, true);
    return true;
  }
  const TStepResult back = Step(walk, kind, false);
  if (back.Retry) {
    retry = true;
    return false;
  }
  if (back.Accepted) {
    StandOn(walk, false, true);
    // Nothing visible lay ahead of the key: this is the view's last entry.
    if (view) core_.View().RememberLastVisible(*walk.Page, walk.Entry);
  } else {
    SetEmpty();
  }
  return true;
}

// Seeks that stand on what the view remembered.

bool TOstrakPosition::LandOnRemembered(TLeafWalk& walk, const std::vector<uint8_t>& remembered, bool& known,
                                       bool eof, bool& retry) {
  const std::vector<uint8_t> key = remembered;
  bool hit = false;
  const bool landed = Descend(TDescent::Nearest, key.data(), core_.Index.KeySize, false, walk, hit, retry);
  if (!landed && retry) return false;
  if (!landed || !hit || !core_.View().EntryVisible(*walk.Page, walk.Entry)) {
    known = false;
    retry = true;
    return false;
  }
  StandOn(walk, false, eof);
  return true;
}

bool TOstrakPosition::LandOnLastVisible(TLeafWalk& walk, bool& retry) {
  bool known = true;
  const bool landed = LandOnRemembered(walk, core_.View().LastVisibleKey(), known, true, retry);
  if (!known) core_.View().ForgetLastVisible();
  return landed;
}

bool TOstrakPosition::LandThroughHiddenRun(TLeafWalk& walk, const uint8_t* key, bool& retry) {
  retry = false;
  TOstrakView& view = core_.View();
  const uint16_t size = core_.Index.KeySize;
  // Below the run every entry up to it is looked at; the run itself is not.
  bool reached = false;
  while (core_.CompareKeys(key, view.HiddenRunLow().data(), size) < 0) {
    const uint8_t* here = walk.Page->GetEntryKey(walk.Entry);
    if (reached || core_.CompareKeys(here, key, size) >= 0) {
      reached = true;
      if (core_.CompareKeys(here, view.HiddenRunLow().data(), size) >= 0) {
        // Nothing visible from the key to the run: it starts at the key now.
        view.LowerHiddenRun(key, size);
        break;
      }
      if (view.EntryVisible(*walk.Page, walk.Entry)) {
        // A visible entry before the run: a walk across leaves up to it is
        // the run to keep now, as the plain walk would keep it.
        if (walk.Crossed > 0) view.RememberHiddenRun(key, *walk.Page, walk.Entry);
        StandOn(walk, false, false);
        return true;
      }
    }
    const TStepResult r = core_.Tree().StepEntry(core_.Index, walk, true);
    if (r.Retry || !r.Accepted) {
      // The run's end lies ahead of any key below it: not finding it means
      // the index is not the one remembered.
      if (!r.Retry) view.ForgetHiddenRun();
      retry = true;
      return false;
    }
  }
  walk.Page.Release();
  return LandOnHiddenRunEnd(walk, retry);
}

bool TOstrakPosition::LandOnHiddenRunEnd(TLeafWalk& walk, bool& retry) {
  bool known = true;
  const bool landed = LandOnRemembered(walk, core_.View().HiddenRunEnd(), known, false, retry);
  if (!known) core_.View().ForgetHiddenRun();
  return landed;
}

void TOstrakPosition::KeepCrack(bool wasBof, bool wasEof) {
  if (wasBof) {
    MoveBy(-1);
    if (!Bof) MoveBy(1);
  } else {
    Bof = false;
  }
  if (wasEof) {
    MoveBy(1);
    if (!Eof) MoveBy(-1);
  } else {
    Eof = false;
  }
}

bool TOstrakPosition::FindExactKey(const uint8_t* key) {
  const std::vector<uint8_t> k(key, key + core_.Index.KeySize);
  const uint16_t length =
      static_cast<uint16_t>(core_.Index.Unique != 0 ? core_.Index.KeySize : core_.Index.KeySize - 4);
  bool found = false;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    TLeafWalk walk;
    bool hit = false, retry = false;
    if (!Descend(TDescent::Exact, k.data(), length, false, walk, hit, retry)) {
      if (retry) return false;
      SetEmpty();
      found = false;
      return true;
    }
    found = hit;
    if (hit) StandOn(walk, false, false);
    return true;
  });
  return found;
}

void TOstrakPosition::KeepKnownLeaf(uint32_t page, uint32_t entry, uint32_t sequence) {
  if (page == 0 || entry == 0) return;
  knownLeaf_ = {page, entry, sequence, core_.NoteTree()};
  // Newer than any leaf the conditions' walks met so far.
  walkedLeafTaken_ = core_.Conditions().LastWalkedLeaf().Walks;
}

const TOstrakLeafMemo& TOstrakPosition::KnownLeaf() const {
  const TOstrakConditions::TWalkedLeaf& walked = core_.Conditions().LastWalkedLeaf();
  return walked.Walks == walkedLeafTaken_ ? knownLeaf_ : walked.Leaf;
}

TOstrakPosition::TKnownLeafStand TOstrakPosition::StandOnKnownLeaf(const uint8_t* key,
                                                               bool visibleOnly) {
  const TOstrakLeafMemo known = KnownLeaf();
  // The stamp holding, no commit was found since the leaf was seen: the
  // leaf and the pages above it are as the cache gave them then. The leaf
  // is fetched as a descent would fetch it, so a miss on it finds another
  // writer's commit as the descent's would (without the lock a descent's
  // miss on an upper page finds it too; the next miss or refresh does here,
  // as for any read the cache answers).
  if (known.Page == 0 || known.Stamp.Index != core_.Index.Number || core_.IsRemote() || !core_.TreeAsNoted(known.Stamp))
    return TKnownLeafStand::None;
  TLeafWalk walk;
  if (!core_.Tree().FetchPage(core_.Index, known.Page, walk.Page)) return TKnownLeafStand::Retry;
  const TOstrakPage& page = *walk.Page;
  if (!core_.TreeAsNoted(known.Stamp) || !IsLeafPage(page) || page.GetEntryCount() < known.Entry)
    return TKnownLeafStand::None;
  uint32_t lastLower = 0;
  const uint32_t entry = core_.Tree().LocateInPage(core_.Index, page, key, core_.Index.KeySize, lastLower);
  if (entry == 0 || (visibleOnly && !core_.View().EntryVisible(page, entry))) return TKnownLeafStand::None;
  walk.Entry = entry;
  walk.Sequence = known.Sequence - known.Entry + entry;
  StandOn(walk, false, false);
  return TKnownLeafStand::Stood;
}

bool TOstrakPosition::SeekFilterKeyListEntry(int32_t position, bool& retry) {
  retry = false;
  if (position < 0 || position >= static_cast<int32_t>(core_.View().FilterKeys().size())) return false;
  switch (StandOnKnownLeaf(core_.View().FilterKeys()[static_cast<size_t>(position)].data(), false)) {
    case TKnownLeafStand::Stood:
      core_.View().StandAtFilterKeyEntry(position);
      return true;
    case TKnownLeafStand::Retry:
      retry = true;
      return false;
    case TKnownLeafStand::None:
      break;
  }
  TLeafWalk walk;
  bool hit = false;
  const std::vector<uint8_t> k = core_.View().FilterKeys()[static_cast<size_t>(position)];
  if (!Descend(TDescent::Exact, k.data(), core_.Index.KeySize, false, walk, hit, retry)) return false;
  if (!hit) return false;
  StandOn(walk, false, false);
  core_.View().StandAtFilterKeyEntry(position);
  return true;
}

// The current record.

void TOstrakPosition::LoadCurrentRecord(uint8_t direction) {
  uint8_t* buffer = core_.CurrentRecord();
  walkSteps_ = stepped_ ? walkSteps_ + (walkSteps_ < 30 ? 1 : 0) : 0;
  stepped_ = false;
  for (;;) {
    const uint32_t record = GetPhysicalRecNo();
    if (record == 0) {
      std::memset(buffer, 0, core_.Fields().RecordSize);
      core_.Fields().EvaluateComputedFields(buffer);
      return;
    }
    // An index entry that names no record is a damaged index, not a reason
    // to append one.
    if (record > core_.table_->GetPhysicalRecordCount())
      core_.RaiseNamedByDisplay(core_.IsPhysicalOrder() ? OSTRAK_FILECORRUPT : OSTRAK_INDEXCORRUPT);
    // A position older than the table (after this cursor's own edit, say)
    // may name a record whose key that edit changed: kept to tell it from
    // another writer's change.
    std::vector<uint8_t> ownKey;
    uint32_t ownNumber = 0;
    if (!core_.IsPhysicalOrder() && !PositionTrusted() && TOstrakCursor::GetRecordStatus(buffer) != 1) {
      ownNumber = TOstrakCursor::GetRecordPhysicalNo(buffer);
      ownKey.assign(std::max<size_t>(core_.Index.KeySize, 1), 0);
      core_.BuildKeyFromRecord(buffer, ownKey.data());
    }
    if (ownKey.empty() && ReadFromWalkBatch(record, buffer, direction)) break;
    core_.ReadRecordInto(record, buffer, direction);
    if (LoadedRecordStands(buffer, ownKey, ownNumber)) break;
    // The read found another writer's change, and the position's record is
    // not there any more: the walk goes on from the position's key.
    resume_ = AnchorAtPosition();
    MoveBy(direction == kBackward ? -1 : 1);
  }
  core_.Fields().EvaluateComputedFields(buffer);
}

bool TOstrakPosition::StandingRecordPasses(uint32_t number) {
  // With the position trusted the record just read is the one its entry
  // names, so the entry's key is the record's: a range alone is judged on
  // it without building the key again from the record.
  const uint8_t* record = core_.CurrentRecord();
  // Neither range nor filter: FilterAppendedRecord's answer is whether the
  // record is live, asked at every step of a walk.
  if (!core_.View().IsRangeActive() && !core_.View().IsFilterActive() && !core_.IsPhysicalOrder())
    return core_.IsOpenNow() && core_.table_->GetPhysicalRecordCount() != 0 &&
           TOstrakCursor::GetRecordStatus(record) != 1;
  if (!core_.View().IsRangeActive() || core_.View().IsFilterActive() || core_.IsPhysicalOrder() || resume_.Known ||
      !PositionTrusted() || TOstrakCursor::GetRecordStatus(record) == 1 ||
      TOstrakCursor::GetRecordPhysicalNo(record) != number)
    return core_.View().FilterAppendedRecord(number, record);
  const uint8_t* entry = GetCurrentEntryKey();
  if (entry == nullptr || WorkPage->GetEntryPointer(CurrentEntry) != number ||
      core_.table_->GetPhysicalRecordCount() == 0)
    return core_.View().FilterAppendedRecord(number, record);
  if (HeldEntryInRange()) return true;
  if (WorkPage->Number > 0) {
    const TRangeSpan& span = HeldRangeSpan();
    return CurrentEntry >= span.First && CurrentEntry <= span.Last;
  }
  return core_.CompareKeys(entry, core_.View().RangeStart(), core_.Index.KeySize) >= 0 &&
         core_.CompareKeys(entry, core_.View().RangeEnd(), core_.Index.KeySize) <= 0;
}

bool TOstrakPosition::HeldEntryInRange() const {
  // Only while the copy is the one the span was found in (its stamp: the
  // caller knows it still holds) and of the current index.
  return core_.View().RangeSpan().Page != 0 && WorkPage &&
         core_.View().RangeSpan().Page == static_cast<uint32_t>(WorkPage->Number) &&
         CurrentEntry >= core_.View().RangeSpan().First && CurrentEntry <= core_.View().RangeSpan().Last &&
         core_.View().RangeSpan().Stamp.Index == core_.Index.Number &&
         core_.View().RangeSpan().Stamp == workStamp_;
}

const TOstrakPosition::TRangeSpan& TOstrakPosition::HeldRangeSpan() {
  const auto page = static_cast<uint32_t>(WorkPage->Number);
  if (core_.View().RangeSpan().Page == page && core_.View().RangeSpan().Stamp.Index == core_.Index.Number &&
      core_.View().RangeSpan().Stamp == workStamp_)
    return core_.View().RangeSpan();
  const uint32_t count = WorkPage->GetEntryCount();
  // The first entry not below the start and the first above the end, each
  // by halves unless the leaf's edge entry answers at once.
  uint32_t low = 1, high = count + 1;
  if (count > 0 && core_.View().EntryBelowRangeStart(*WorkPage, 1)) {
    low = 2;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      if (core_.View().EntryBelowRangeStart(*WorkPage, middle))
        low = middle + 1;
      else
        high = middle;
    }
  }
  const uint32_t first = low;
  low = count + 1;
  if (count > 0 && core_.View().EntryAboveRangeEnd(*WorkPage, count)) {
    low = 1;
    high = count;
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      if (core_.View().EntryAboveRangeEnd(*WorkPage, middle))
        high = middle;
      else
        low = middle + 1;
    }
  }
  return core_.View().KeepRangeSpan({page, first, low - 1, workStamp_});
}

void TOstrakPosition::SkipRejectedRecords(uint8_t direction) {
  bool forward = direction != kBackward;
  const bool firstForward = forward;
  for (int pass = 0; pass < 2; ++pass) {
    while (!(forward ? Eof : Bof)) {
      const uint32_t number = GetPhysicalRecNo();
      if (number == 0) break;
      if (StandingRecordPasses(number)) {
        if (pass == 1) {
          // Found behind the end the skip started towards: stand before it.
          if (firstForward)
            Eof = true;
          else
            Bof = true;
        }
        return;
      }
      core_.View().CountFilteredRecord(number);
      core_.View().RemoveFilterKey(core_.CurrentRecord());
      core_.View().StandAtFilterKey(core_.CurrentRecord(), forward);
      MoveBy(forward ? 1 : -1);
      LoadCurrentRecord(forward ? kForward : kBackward);
    }
    // At the end: look the other way for the nearest accepted record.
    forward = !forward;
  }
  Bof = Eof = true;
}

// A view that changed over an unchanged table (a filter dropped, say) leaves
// the position valid: keys are unique (a non-unique index ends them with the
// record number), so the seek would find this very entry when the leaf copy
// is as old as the table (the stamp) and of the current index (the leaf the
// last stand kept, which an index switch or a walk of another index leaves
// behind; steps inside the leaf keep it), the entry holds the current
// record's key and the view shows it.
// A position at either end, one to resume from, or one on the filter's key
// list always seeks.
bool TOstrakPosition::StandsOnCurrentRecordKey() const {
  if (Bof || Eof || resume_.Known || core_.IsRemote() || core_.View().FilterKeyListInUse() || SequenceNumber == 0)
    return false;
  if (core_.Index.Number >= kTextIndexSlot || !WorkPage || WorkPage->Number <= 0) return false;
  const TOstrakLeafMemo& known = KnownLeaf();
  if (!PositionTrusted() || !core_.TreeAsNoted(known.Stamp)) return false;
  if (known.Stamp.Index != core_.Index.Number || known.Page != static_cast<uint32_t>(WorkPage->Number))
    return false;
  const uint8_t type = WorkPage->GetPageType();
  if ((type != kPageLeaf && type != kPageRootLeaf) || CurrentEntry < 1 || CurrentEntry > WorkPage->GetEntryCount())
    return false;
  if (WorkPage->GetEntryPointer(CurrentEntry) != PhysicalRecordNumber || !EntryAcceptable(*WorkPage, CurrentEntry))
    return false;
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
  core_.BuildKeyFromRecord(core_.CurrentRecord(), key.data());
  return core_.CompareKeys(key.data(), WorkPage->GetEntryKey(CurrentEntry), core_.Index.KeySize) == 0;
}

void TOstrakPosition::Resync() {
  if (core_.IsPhysicalOrder()) {
    SequenceNumber = 0;
    RepositionPhysical();
  } else if (!ViewEmpty()) {
    if (!StandsOnCurrentRecordKey()) RepositionToCurrentRecord();
  } else {
    SetEmpty();
  }
  LoadCurrentRecord(kNoDirection);
  SkipRejectedRecords(kNoDirection);
}

}  // namespace ostrak
