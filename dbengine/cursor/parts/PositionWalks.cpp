// TOstrakPosition: walks beside other writers. The one rule every step of a
// walk follows (MoveBy, and through it the record reads, the block reads,
// the scans and the skips over records the view rejects), in index order,
// over a filter's key list and in physical order alike:
//
//   A position taken before the table changed is not trusted. The walk goes
//   on from its record's key (in physical order its number): it finds that
//   key again in the view as the table is now and steps from there; when the
//   record is gone (deleted, its key changed, out of the range or the
//   filter), the first record of the view beyond the key in the walk's
//   direction is the step's first record. No old entry number, leaf copy,
//   key list position or sequence number is used once the table changed.
//   A walk before the view's first record (after its last) has no record:
//   it stays at that end of the view as the view is now.
//
// So a walk sees every record that stayed in its view for the whole walk
// exactly once, in key order, and none deleted before it began, whatever
// other sessions and processes write meanwhile.
//
// What says "changed": the page stamp (the table's change stamp, which
// moves with each change this process makes and with each other writer's
// commit a lock finds, with the header counters and this cursor's own page
// edits) against the stamp the position was taken at (PositionTrusted), a
// fetch that reports the change in the middle of a step (the step starts
// again), and a record read that finds the change and then not the record
// the position names (LoadedRecordStands).
//
// The record a walk stands on (its anchor): the current record buffer's
// record while it is the one at the position (an edit of this cursor leaves
// its new values there, so a walk moves on with the record it edited),
// else the key of the position's entry. A resynchronisation after another
// writer's change (ResyncAfterChange) stands on that record or, when it is
// gone, on a stand-in (its neighbour, which the current record then shows)
// and keeps the anchor in resume_ for the next step; so does a bookmark
// whose record is gone.
//
// Cost: while the stamp holds, a step uses the leaf it holds as before; only
// a step after a change seeks the key.
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

bool TOstrakPosition::PositionTrusted() const { return core_.TreeAsNoted(workStamp_); }

TOstrakPosition::TWalkAnchor TOstrakPosition::AnchorAtPosition() const {
  TWalkAnchor anchor;
  anchor.Index = core_.Index.Number;
  if (core_.IsPhysicalOrder()) {
    anchor.Known = PhysicalRecordNumber != 0;
    anchor.Record = PhysicalRecordNumber;
    return anchor;
  }
  const uint8_t* entry = GetCurrentEntryKey();
  if (entry == nullptr) return anchor;
  anchor.Known = true;
  anchor.Key.assign(entry, entry + core_.Index.KeySize);
  return anchor;
}

TOstrakPosition::TWalkAnchor TOstrakPosition::CurrentAnchor() const {
  if (resume_.Known && resume_.Index == core_.Index.Number) return resume_;
  // Before the first or after the last record the next step is the
  // view's edge: no record to go on from.
  if (Bof || Eof || ViewEmpty()) return {};
  if (core_.IsPhysicalOrder()) return AnchorAtPosition();
  const uint8_t* current = core_.CurrentRecord();
  const uint32_t own = TOstrakCursor::GetRecordPhysicalNo(current);
  if (TOstrakCursor::GetRecordStatus(current) != 1 && own != 0 && own == PhysicalRecordNumber) {
    TWalkAnchor anchor;
    anchor.Known = true;
    anchor.Index = core_.Index.Number;
    anchor.Key.assign(std::max<size_t>(core_.Index.KeySize, 1), 0);
    core_.BuildKeyFromRecord(current, anchor.Key.data());
    anchor.Key.resize(core_.Index.KeySize);
    return anchor;
  }
  return AnchorAtPosition();
}

bool TOstrakPosition::StandsOnAnchor(const TWalkAnchor& anchor) const {
  if (Bof || Eof) return false;
  if (core_.IsPhysicalOrder()) return PhysicalRecordNumber == anchor.Record;
  const uint8_t* entry = GetCurrentEntryKey();
  return entry != nullptr && anchor.Key.size() == core_.Index.KeySize &&
         core_.CompareKeys(entry, anchor.Key.data(), core_.Index.KeySize) == 0;
}

void TOstrakPosition::KeepAnchor(const TWalkAnchor& anchor) {
  if (!anchor.Known || anchor.Index != core_.Index.Number || (Bof && Eof) || StandsOnAnchor(anchor)) return;
  resume_ = anchor;
}

void TOstrakPosition::ResyncAfterChange() {
  const TWalkAnchor anchor = CurrentAnchor();
  const bool bof = Bof, eof = Eof;
  core_.RebuildViewForChange(false);
  if (!anchor.Known && bof != eof) {
    // Before the first record (after the last) there is no record to go on
    // from: the cursor stays at that end of the view as it is now. Found
    // again from the record it stood on, it would be on that record, and a
    // walk from the end would step past it.
    StandAtEnd(eof);
    return;
  }
  Resync();
  KeepAnchor(anchor);
}

void TOstrakPosition::StandAtEnd(bool last) {
  const uint8_t direction = last ? kBackward : kForward;
  if (last)
    SetToLastRecord();
  else
    SetToFirstRecord();
  LoadCurrentRecord(direction);
  SkipRejectedRecords(direction);
  if (Bof && Eof) return;
  Bof = !last;
  Eof = last;
}

bool TOstrakPosition::EntryAcceptable(const TOstrakPage& page, uint32_t entry) const {
  if (core_.View().IsRangeActive() && (core_.View().EntryBelowRangeStart(page, entry) || core_.View().EntryAboveRangeEnd(page, entry)))
    return false;
  return !core_.View().IsFilterActive() || core_.View().EntryVisible(page, entry);
}

TOstrakPosition::TWalkStart TOstrakPosition::HeldStart(TLeafWalk& walk) {
  if (resume_.Known || !PositionTrusted()) return TWalkStart::FromKey;
  const uint32_t held = WorkPage->Number > 0 ? static_cast<uint32_t>(WorkPage->Number) : 0;
  if (held == 0 || held > core_.table_->GetIndexPageCount()) return TWalkStart::FromKey;
  if (!core_.Tree().FetchPage(core_.Index, held, walk.Page)) return TWalkStart::Retry;
  const uint8_t type = walk.Page->GetPageType();
  const uint32_t count = walk.Page->GetEntryCount();
  if (count == 0 || (type != kPageLeaf && type != kPageRootLeaf) || CurrentEntry < 1 || CurrentEntry > count) {
    walk.Page.Release();
    return TWalkStart::FromKey;
  }
  walk.Entry = CurrentEntry;
  walk.Sequence = SequenceNumber;
  return TWalkStart::Held;
}

bool TOstrakPosition::LandBeyondAnchor(const TWalkAnchor& anchor, bool forward, TLeafWalk& walk, bool& retry) {
  retry = false;
  if (ViewEmpty()) return false;
  // No record to go on from: the view's edge is the first step.
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1), 0);
  bool inclusive = !anchor.Known || anchor.Key.size() != core_.Index.KeySize;
  if (inclusive)
    core_.Indexes().FillKey(key.data(), core_.Index.KeySize, !forward);
  else
    std::memcpy(key.data(), anchor.Key.data(), core_.Index.KeySize);
  if (core_.View().IsRangeActive()) {
    // Beyond the range's end there is nothing; before its start, the
    // range's first record (its last, going back) is the step.
    const uint8_t* start = core_.View().RangeStart();
    const uint8_t* end = core_.View().RangeEnd();
    if (forward ? core_.CompareKeys(key.data(), end, core_.Index.KeySize) > 0
                : core_.CompareKeys(key.data(), start, core_.Index.KeySize) < 0)
      return false;
    if (forward ? core_.CompareKeys(key.data(), start, core_.Index.KeySize) < 0
                : core_.CompareKeys(key.data(), end, core_.Index.KeySize) > 0) {
      std::memcpy(key.data(), forward ? start : end, core_.Index.KeySize);
      inclusive = true;
    }
  }
  bool hit = false;
  if (!Descend(TDescent::LowerBound, key.data(), core_.Index.KeySize, false, walk, hit, retry)) return false;
  // The entry landed on is the first at or after the key (the leaf's last
  // when every key of that leaf lies before it).
  const int order = core_.CompareKeys(walk.Page->GetEntryKey(walk.Entry), key.data(), core_.Index.KeySize);
  const bool beyond = forward ? (order > 0 || (order == 0 && inclusive)) : (order < 0 || (order == 0 && inclusive));
  if (beyond && EntryAcceptable(*walk.Page, walk.Entry)) return true;
  const TStepResult r = Step(walk, CurrentStepKind(), forward);
  if (r.Retry) {
    retry = true;
    return false;
  }
  return r.Accepted && EntryAcceptable(*walk.Page, walk.Entry);
}

const TOstrakPosition::TWalkAnchor& TOstrakPosition::AnchorOf(TLazyAnchor& lazy) const {
  if (!lazy.Taken) {
    lazy.Anchor = CurrentAnchor();
    lazy.Taken = true;
  }
  return lazy.Anchor;
}

bool TOstrakPosition::MoveInKeyList(int64_t count, TLazyAnchor& anchor) {
  const int64_t last = static_cast<int64_t>(core_.View().FilterKeys().size()) - 1;
  int64_t target = 0;
  if (!resume_.Known && PositionTrusted()) {
    target = static_cast<int64_t>(core_.View().FilterKeyEntry()) + count;
  } else {
    const TWalkAnchor& from = AnchorOf(anchor);
    int32_t position = 0;
    if (!from.Known || from.Key.size() != core_.Index.KeySize) {
      target = count > 0 ? count - 1 : last + 1 + count;
    } else if (core_.View().FindFilterKey(from.Key.data(), position)) {
      target = position + count;
    } else {
      // `position` is the first entry after the key: the first step
      // forward, one past the first step back.
      target = count > 0 ? position + count - 1 : position + count;
    }
  }
  const bool bof = target < 0;
  const bool eof = target > last;
  bool retry = false;
  if (SeekFilterKeyListEntry(static_cast<int32_t>(std::clamp<int64_t>(target, 0, last)), retry)) {
    Bof = bof;
    Eof = eof;
    return true;
  }
  // A key of the list that the index no longer holds: the list is older
  // than the table; built again, the move starts over from the key.
  if (retry || (core_.HasTableChanged() && !core_.View().InRebuild())) return false;
  SetEmpty();
  return true;
}

bool TOstrakPosition::LoadedRecordStands(const uint8_t* record, const std::vector<uint8_t>& ownKey,
                                       uint32_t ownNumber) const {
  if (core_.IsPhysicalOrder() || PositionTrusted()) return true;
  const uint8_t* entry = GetCurrentEntryKey();
  if (entry == nullptr) return true;
  if (TOstrakCursor::GetRecordStatus(record) == 1) return false;
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1), 0);
  core_.BuildKeyFromRecord(record, key.data());
  if (core_.CompareKeys(key.data(), entry, core_.Index.KeySize) == 0) return true;
  // This cursor's own edit moved the record away from its entry: the walk
  // goes on with the record, as its anchor says.
  return !ownKey.empty() && ownNumber == TOstrakCursor::GetRecordPhysicalNo(record) &&
         core_.CompareKeys(key.data(), ownKey.data(), core_.Index.KeySize) == 0;
}

}  // namespace ostrak
