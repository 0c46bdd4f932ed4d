// TOstrakPosition: navigation through the view: begin, end, first and last
// record, moves by a signed count, repositioning after changes, and the
// read-ahead counts the caches ask for; and the core's forwarders to it for
// the steps of other parts.
//
// Standing on an entry copies its leaf into WorkPage only when that is not
// the page held already or the table's counters (or our own page edits)
// moved since the copy, so a step inside a page copies nothing. Counts from
// callers are taken in 64-bit arithmetic, so every 32-bit value is safe.
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

// Position writes.

bool TOstrakPosition::MaySkipCopy(uint32_t pageNumber) const {
  return WorkPage->Number == static_cast<int32_t>(pageNumber) && WorkPage->GetEntryCount() > 0 &&
         core_.TreeAsNoted(workStamp_);
}

void TOstrakPosition::StandOn(TLeafWalk& walk, bool bof, bool eof) {
  if (!MaySkipCopy(walk.Page.Number())) {
    WorkPage->Assign(*walk.Page);
    workStamp_ = core_.NoteTree();
    ++core_.Stats.LeafCopies;
  }
  ForgetResume();
  CurrentEntry = walk.Entry;
  SequenceNumber = walk.Sequence;
  PhysicalRecordNumber = WorkPage->GetEntryPointer(CurrentEntry);
  Bof = bof;
  Eof = eof;
  KeepKnownLeaf(walk.Page.Number(), walk.Entry, walk.Sequence);
}

void TOstrakPosition::ClearPosition() {
  ForgetResume();
  SequenceNumber = 0;
  CurrentEntry = 0;
  PhysicalRecordNumber = 0;
  if (WorkPage) {
    WorkPage->Clear(core_.Index.Number < kIndexSlotCount ? core_.Index.Number : static_cast<uint8_t>(kPhysicalOrder));
    WorkPage->Number = 0;
  }
}

void TOstrakPosition::SetEmpty() {
  ClearPosition();
  core_.View().SetEmpty();
  Bof = Eof = true;
}

// Begin and end.

void TOstrakPosition::SetToBegin() {
  core_.Bracketed([&] {
    SetToFirstRecord();
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    MoveBy(-1);
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
  });
}

void TOstrakPosition::SetToEnd() {
  core_.Bracketed([&] {
    SetToLastRecord();
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
    MoveBy(1);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
  });
}

bool TOstrakPosition::SetToRecNo(int32_t recNo) {
  return core_.Bracketed([&] {
    SeekSequenceNumber(recNo);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    return static_cast<int64_t>(GetRecNo()) == recNo;
  });
}

void TOstrakPosition::SetToFirstRecord() { SetToEdgeRecord(true); }

void TOstrakPosition::SetToLastRecord() { SetToEdgeRecord(false); }

void TOstrakPosition::SetToEdgeRecord(bool first) {
  if (core_.IsPhysicalOrder()) {
    int32_t position = first ? 0 : (core_.View().ViewBits() ? core_.View().ViewBits()->Size() : 0);
    const bool found = first ? core_.View().ViewBits()->FindNext(position)
                             : position > 0 && (core_.View().ViewBits()->IsSet(position) ||
                                                core_.View().ViewBits()->FindPrior(position));
    if (ViewEmpty() || !found) {
      SetEmpty();
      return;
    }
    ForgetResume();
    Bof = Eof = false;
    SequenceNumber = 0;
    PhysicalRecordNumber = static_cast<uint32_t>(position);
    return;
  }
  if (StandOnListEntry([&] { return first ? 0 : static_cast<int32_t>(core_.View().FilterKeys().size()) - 1; }))
    return;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] {
    bool retry = false;
    if (!SetToEdgeIndexed(first, retry)) {
      if (retry) return false;
      SetEmpty();
    }
    return true;
  });
}

bool TOstrakPosition::StandOnListEntry(const std::function<int32_t()>& position) {
  while (core_.View().FilterKeyListInUse()) {
    bool retry = false;
    if (SeekFilterKeyListEntry(position(), retry)) return true;
    if (!retry) {
      SetEmpty();
      return true;
    }
    ++core_.Stats.Restarts;
    core_.View().BuildFilterKeyList();
  }
  return false;
}

bool TOstrakPosition::SetToEdgeIndexed(bool first, bool& retry) {
  retry = false;
  if (ViewEmpty()) return false;
  TLeafWalk walk;
  bool hit = false;
  if (!core_.View().IsRangeActive()) {
    if (!Descend(first ? TDescent::First : TDescent::Last, nullptr, 0, false, walk, hit, retry)) return false;
  } else if (!core_.View().LandOnKeptRangeEdge(first, walk, retry)) {
    if (retry) return false;
    const uint8_t* bound = first ? core_.View().RangeStart() : core_.View().RangeEnd();
    if (!Descend(first ? TDescent::LowerBound : TDescent::UpperBound, bound, core_.Index.KeySize, false, walk, hit,
                 retry))
      return false;
    if (!CheckRangeLanding(walk, retry)) return false;
  }
  if (core_.View().IsFilterActive() && !core_.View().EntryVisible(*walk.Page, walk.Entry)) {
    const TStepResult r =
        Step(walk, core_.View().IsRangeActive() ? TStepKind::VisibleInRange : TStepKind::Visible, first);
    if (r.Retry) retry = true;
    if (!r.Accepted) return false;
  }
  StandOn(walk, false, false);
  return true;
}

bool TOstrakPosition::CheckRangeLanding(TLeafWalk& walk, bool& retry) {
  retry = false;
  const bool below = core_.View().EntryBelowRangeStart(*walk.Page, walk.Entry);
  const bool above = !below && core_.View().EntryAboveRangeEnd(*walk.Page, walk.Entry);
  if (!below && !above) return true;
  // The neighbouring entry in the direction of the range, across a leaf
  // edge when the landing entry is the page's last (first).
  const TStepResult r = Step(walk, TStepKind::Plain, below);
  if (r.Retry) {
    retry = true;
    return false;
  }
  if (!r.Accepted) return false;
  return !core_.View().EntryBelowRangeStart(*walk.Page, walk.Entry) && !core_.View().EntryAboveRangeEnd(*walk.Page, walk.Entry);
}

// Moves.

void TOstrakPosition::MoveBy(int32_t count) {
  if (count == 0) return;
  stepped_ = count == 1 || count == -1;
  const int64_t wide = count;
  if (core_.IsPhysicalOrder()) {
    MoveByPhysical(wide);
    return;
  }
  if (stepped_ && StepInHeldLeaf(count > 0)) return;
  // The record the walk goes on from when its position is not trusted
  // (PositionWalks.cpp), taken once, before any attempt moves anything.
  TLazyAnchor from;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return MoveByAttempt(wide, from); });
}

void TOstrakPosition::MoveByPhysical(int64_t count) {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  // The number is the record's key: a record gone from the view is gone
  // from the bitmap, and the search from its number finds what lies beyond.
  if (resume_.Known && resume_.Index == core_.Index.Number) PhysicalRecordNumber = resume_.Record;
  ForgetResume();
  const int32_t limit =
      static_cast<int32_t>(std::min<int64_t>(std::llabs(count), std::numeric_limits<int32_t>::max()));
  const int32_t from = static_cast<int32_t>(std::min<uint32_t>(PhysicalRecordNumber, 0x7FFFFFFFu));
  int32_t position = from;
  int32_t counted = 0;
  bool ranOut = false;
  if (count > 0) {
    if (!core_.View().ViewBits()->FindNextCounted(position, counted, limit)) {
      ranOut = true;
      Bof = false;
      Eof = true;
    }
  } else if (!core_.View().ViewBits()->FindPriorCounted(position, counted, limit)) {
    ranOut = true;
    Bof = true;
    Eof = false;
  }
  if (ranOut && counted == 0 && !core_.View().ViewVisible(PhysicalRecordNumber)) {
    // Nothing beyond a record that is gone: stand on the view's nearest
    // record on the other side, at the end the move ran into.
    const bool eof = Eof, bof = Bof;
    StandNearPhysical(from);
    if (!(Bof && Eof)) {
      Bof = bof;
      Eof = eof;
    }
    return;
  }
  PhysicalRecordNumber = static_cast<uint32_t>(position);
}
bool TOstrakPosition::StepInHeldLeaf(bool forward) {
  // The copy is the cached leaf while the stamp holds, and with commits shut
  // out the cached leaf is the page on disk: a step inside it needs no fetch.
  // Leaf edges, filter key lists, entries the view hides and anything
  // changed take the walk instead.
  if (!core_.open_ || core_.table_ == nullptr || Bof || Eof || !WorkPage || WorkPage->Number <= 0 || resume_.Known)
    return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count || (forward ? CurrentEntry == count : CurrentEntry == 1))
    return false;
  if (core_.View().IsFilterActive() &&
      (core_.View().FilteredRecordCount() == 0 || core_.View().FilterKeyListInUse()))
    return false;
  if (!core_.MayTrustInsteadOfRead(workStamp_)) return false;
  const uint32_t entry = forward ? CurrentEntry + 1 : CurrentEntry - 1;
  if (core_.View().IsRangeActive()) {
    // Past the far bound: beyond the span's end in the walk's direction.
    const TRangeSpan& span = HeldRangeSpan();
    if (forward ? entry > span.Last : entry < span.First) return false;
  }
  if (core_.View().IsFilterActive() && !core_.View().EntryVisible(*WorkPage, entry)) return false;
  CurrentEntry = entry;
  SequenceNumber = forward ? SequenceNumber + 1 : SequenceNumber - 1;
  PhysicalRecordNumber = WorkPage->GetEntryPointer(entry);
  return true;
}

bool TOstrakPosition::MoveByAttempt(int64_t count, TLazyAnchor& anchor) {
  if (ViewEmpty()) {
    SetEmpty();
    return true;
  }
  // A change found earlier in this operation (a record read's, another
  // cursor's) left the view older than the table: built again first.
  if ((resume_.Known || !PositionTrusted()) && !core_.View().InRebuild() && core_.HasTableChanged()) {
    AnchorOf(anchor);
    core_.RebuildViewForChange(false);
    if (ViewEmpty()) {
      SetEmpty();
      return true;
    }
  }
  if (core_.View().FilterKeyListInUse()) return MoveInKeyList(count, anchor);
  const bool forward = count > 0;
  uint64_t steps = static_cast<uint64_t>(count > 0 ? count : -count);
  TLeafWalk walk;
  bool bof = Bof, eof = Eof;
  switch (HeldStart(walk)) {
    case TWalkStart::Retry:
      return false;
    case TWalkStart::Held:
      break;
    case TWalkStart::FromKey: {
      bool retry = false;
      if (!LandBeyondAnchor(AnchorOf(anchor), forward, walk, retry)) {
        if (retry) return false;
        // Nothing of the view lies beyond the record in this direction:
        // the view's last record (first, going back) at the end.
        walk.Page.Release();
        if (forward)
          SetToLastRecord();
        else
          SetToFirstRecord();
        if (!(Bof && Eof)) {
          Bof = !forward;
          Eof = forward;
        }
        return true;
      }
      bof = eof = false;
      --steps;
      break;
    }
  }
  const TStepKind kind = CurrentStepKind();
  for (uint64_t i = 0; i < steps; ++i) {
    const TStepResult r = Step(walk, kind, forward);
    if (r.Retry) return false;
    if (r.Accepted) {
      bof = eof = false;
      continue;
    }
    // The end of the view in this direction: stay on the last acceptable
    // entry.
    const bool acceptable = !core_.View().IsFilterActive() || core_.View().EntryVisible(*walk.Page, walk.Entry);
    if (r.Moved || !acceptable) {
      const TStepResult back = Step(walk, kind, !forward);
      if (back.Retry) return false;
      if (!back.Accepted) {
        SetEmpty();
        return true;
      }
    }
    bof = !forward;
    eof = forward;
    break;
  }
  StandOn(walk, bof, eof);
  return true;
}

void TOstrakPosition::RepositionToCurrentRecord() {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(core_.Index.KeySize, 1));
  core_.BuildKeyFromRecord(core_.CurrentRecord(), key.data());
  SeekKey(key.data(), true, true);
}

void TOstrakPosition::RepositionPhysical() {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  StandNearPhysical(static_cast<int32_t>(std::min<uint32_t>(PhysicalRecordNumber, 0x7FFFFFFFu)));
}

void TOstrakPosition::StandNearPhysical(int32_t position) {
  ForgetResume();
  int32_t next = position, prior = position;
  if (position >= 1 && core_.View().ViewBits()->IsSet(position))
    PhysicalRecordNumber = static_cast<uint32_t>(position);
  else if (core_.View().ViewBits()->FindNext(next))
    PhysicalRecordNumber = static_cast<uint32_t>(next);
  else if (core_.View().ViewBits()->FindPrior(prior))
    PhysicalRecordNumber = static_cast<uint32_t>(prior);
  else
    SetEmpty();
}

// Read-ahead.

int32_t TOstrakPosition::GetReadAheadCount(int32_t limit, int32_t direction) {
  int32_t count = 1;
  if (core_.evaluationRun_ != nullptr && direction == kForward) {
    // A filter evaluation reads the records its bitmap holds in ascending
    // order: the run of them from the record asked for.
    int32_t position = static_cast<int32_t>(std::min<uint32_t>(core_.evaluationRecord_, 0x7FFFFFFFu));
    // Not past its next yield: the run would not be trusted after it.
    if (core_.evaluationLeft_ > 0)
      limit =
          static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(std::max(limit, 1)), core_.evaluationLeft_));
    while (count < limit && position < 0x7FFFFFFF && core_.evaluationRun_->IsSet(position + 1)) {
      ++position;
      ++count;
    }
  } else if (core_.IsOpenNow()) {
    if (core_.IsPhysicalOrder()) {
      count = GetPhysicalReadAheadCount(limit, direction);
    } else if (WorkPage && CurrentEntry >= 1 && CurrentEntry <= WorkPage->GetEntryCount()) {
      count = static_cast<int32_t>(CountConsecutiveEntries(
          *WorkPage, static_cast<uint32_t>(std::max(limit, 1)), CurrentEntry,
          static_cast<uint8_t>(direction == kForward ? kForward : kBackward)));
    }
  }
  count = std::max<int32_t>(count, static_cast<int32_t>(std::min<uint32_t>(core_.LocalReadAheadMinimum, 0x7FFFFFFFu)));
  ++core_.ReadAheadRequests;
  core_.ReadAheadAnnounced += static_cast<uint32_t>(count);
  return count;
}

void TOstrakPosition::GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below,
                                    int32_t& above) {
  const bool onLeaf = core_.evaluationRun_ == nullptr && core_.IsOpenNow() && !core_.IsPhysicalOrder() && WorkPage &&
                      CurrentEntry >= 1 && CurrentEntry <= WorkPage->GetEntryCount();
  if (!onLeaf) {
    core_.face_.TOstrakBufferCursor::GetReadAheadRun(limit, direction, below, above);
    return;
  }
  // An index in no physical order: most records are read alone, and that
  // is known from the next entry without working the span out.
  // Inside a record read the answer ReadRecordInto took.
  const auto fits = [&] { return readFits_ >= 0 ? readFits_ != 0 : DataFitsCache(); };
  if (core_.LocalReadAheadMinimum <= 1 && LoneRecordOnLeaf(direction) && !fits()) {
    below = above = 0;
    ++core_.ReadAheadRequests;
    ++core_.ReadAheadAnnounced;
    return;
  }
  // After a seek only the record; each further step doubles the span, so a
  // lookup reads one record and a walk soon reads whole runs. A copying read
  // offers a longer run than the cache's reserve; an index walk keeps to
  // the reserve either way, as the entries past the walk's end would
  // lengthen the run with records it does not need, but for a walk of a
  // query's own result in the order of its file, whose next records are
  // the run's.
  if (!ResultWalkFollowsFile()) limit = std::min(limit, std::max(core_.table_->DataFile().Reserve, 1));
  const int32_t minimum = static_cast<int32_t>(std::min<uint32_t>(core_.LocalReadAheadMinimum, 0x7FFFFFFFu));
  int32_t grown = walkSteps_ >= 30 ? limit : std::min<int32_t>(limit, int32_t{1} << walkSteps_);
  // A walk that has stepped inside a range goes on to the range's end: the
  // entries the range has left are the records it asks for next.
  if (walkSteps_ > 0 && core_.View().IsRangeActive() && !core_.View().IsFilterActive() &&
      core_.View().RangeFirstSequence() >= 1 && SequenceNumber >= core_.View().RangeFirstSequence() &&
      SequenceNumber <= core_.View().RangeLastSequence()) {
    const int64_t left = direction == kBackward ? int64_t{SequenceNumber} - core_.View().RangeFirstSequence() + 1
                                                : int64_t{core_.View().RangeLastSequence()} - SequenceNumber + 1;
    grown = std::max<int32_t>(grown, static_cast<int32_t>(std::min<int64_t>(limit, left)));
  }
  if (fits())
    BlockRun(std::max(grown, 1), below, above);
  else
    LeafRun(std::max(grown, 1), direction, below, above);
  const int32_t length = below + 1 + above;
  if (length < minimum) (direction == kBackward ? below : above) += minimum - length;
  ++core_.ReadAheadRequests;
  core_.ReadAheadAnnounced += static_cast<uint32_t>(below + 1 + above);
}

int32_t TOstrakPosition::NextLoneUnit(int32_t direction) {
  // The next entry of the held leaf in the walk's direction names it (the
  // view may still skip it: a hint only).
  if (core_.evaluationRun_ != nullptr || !core_.IsOpenNow() || core_.IsPhysicalOrder() || !WorkPage) return 0;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count) return 0;
  const uint32_t next = direction == kBackward ? CurrentEntry - 1 : CurrentEntry + 1;
  if (next < 1 || next > count) return 0;
  const uint32_t number = WorkPage->GetEntryPointer(next);
  return number <= 0x7FFFFFFFu ? static_cast<int32_t>(number) : 0;
}

void TOstrakPosition::LeafRun(int32_t span, int32_t direction, int32_t& below, int32_t& above) const {
  // The entries the walk reaches next, in its direction, name records
  // anywhere in the file: the run is the physical stretch they share with
  // the current record, upwards or downwards, as long as it fits `span` and
  // at least a quarter of it is records the walk needs (an index in no
  // physical order reads its records one by one, not whole stretches).
  const uint32_t count = WorkPage->GetEntryCount();
  const int64_t number = WorkPage->GetEntryPointer(CurrentEntry);
  int64_t low = number, high = number, needed = 1;
  const int64_t step = direction == kBackward ? -1 : 1;
  for (int64_t i = int64_t{CurrentEntry} + step; i >= 1 && i <= count; i += step, ++needed) {
    const int64_t p = WorkPage->GetEntryPointer(static_cast<uint32_t>(i));
    const int64_t newLow = std::min(low, p), newHigh = std::max(high, p);
    if (newHigh - newLow + 1 > std::min<int64_t>(span, 4 * (needed + 1))) break;
    low = newLow;
    high = newHigh;
  }
  below = static_cast<int32_t>(number - low);
  above = static_cast<int32_t>(high - number);
}

bool TOstrakPosition::LoneRecordOnLeaf(int32_t direction) const {
  // LeafRun takes the next entry's record only when the two lie within
  // min(span, 8) records of each other.
  const uint32_t count = WorkPage->GetEntryCount();
  const uint32_t next = direction == kBackward ? CurrentEntry - 1 : CurrentEntry + 1;
  if (next < 1 || next > count) return true;
  const int64_t apart =
      std::llabs(int64_t{WorkPage->GetEntryPointer(next)} - int64_t{WorkPage->GetEntryPointer(CurrentEntry)});
  return apart + 1 > 8;
}

bool TOstrakPosition::ResultWalkFollowsFile() const {
  if (!core_.ResultSet || !core_.TemporaryTable || !core_.Exclusive || core_.evaluationRun_ != nullptr ||
      core_.IsPhysicalOrder() || !WorkPage)
    return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count || count < 2) return false;
  const int64_t number = WorkPage->GetEntryPointer(CurrentEntry);
  return CurrentEntry < count ? WorkPage->GetEntryPointer(CurrentEntry + 1) == number + 1
                              : WorkPage->GetEntryPointer(CurrentEntry - 1) == number - 1;
}

bool TOstrakPosition::DataFitsCache() {
  TOstrakDataFile& data = core_.table_->DataFile();
  return data.StoredUnitCount() <= static_cast<uint32_t>(std::max(data.GetMaxBuffers(), 0));
}

void TOstrakPosition::BlockRun(int32_t span, int32_t& below, int32_t& above) const {
  // A walk whose records are all going to be cached anyway reads the file
  // in aligned blocks: each block is read once, by the first miss in it,
  // whatever order the index visits its records in.
  const int64_t number = WorkPage->GetEntryPointer(CurrentEntry);
  const int64_t first = (number - 1) / span * span + 1;
  below = static_cast<int32_t>(number - first);
  above = span - 1 - below;
}

bool TOstrakPosition::WalkBatchHolds(uint32_t entry, uint32_t record) const {
  const TWalkBatch& b = walkBatch_;
  if (b.Records.empty() || b.Page != static_cast<uint32_t>(WorkPage->Number) || entry < b.First ||
      entry - b.First >= b.Records.size())
    return false;
  const uint32_t slot = entry - b.First;
  return b.Records[slot] == record && b.Copied[slot] != 0 && b.Stamp == workStamp_ &&
         core_.MayTrustInsteadOfRead(b.Stamp) && core_.table_->DataFile().CopyKeysNow() == b.Keys;
}

bool TOstrakPosition::FillWalkBatch(uint8_t direction) {
  // A leaf's worth at most: the entries the walk reaches next on the held
  // copy, within the range, from the current one.
  constexpr uint32_t kMostRecords = 256;
  walkBatch_.Records.clear();
  if (core_.View().IsFilterActive() || !core_.MayTrustInsteadOfRead(workStamp_) ||
      !core_.IndexWalkCopies(direction))
    return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count) return false;
  uint32_t low = 1, high = count;
  if (core_.View().IsRangeActive()) {
    const TRangeSpan& span = HeldRangeSpan();
    low = std::max(low, span.First);
    high = std::min(high, span.Last);
  }
  if (direction == kBackward) {
    high = std::min(high, CurrentEntry);
    low = std::max(low, high >= kMostRecords ? high - kMostRecords + 1 : 1);
  } else {
    low = std::max(low, CurrentEntry);
    high = std::min(high, low + kMostRecords - 1);
  }
  // Nothing beyond the current record: its own read serves.
  if (low >= high || CurrentEntry < low || CurrentEntry > high) return false;
  TOstrakDataFile& data = core_.table_->DataFile();
  const uint32_t stride = static_cast<uint32_t>(std::min<size_t>(data.UnitSize(), core_.Fields().RecordSize));
  const uint32_t records = core_.table_->GetPhysicalRecordCount();
  const uint32_t n = high - low + 1;
  TWalkBatch& b = walkBatch_;
  b.Records.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t number = WorkPage->GetEntryPointer(low + i);
    // A damaged entry is left to the record's own read, which raises.
    b.Records[i] = number <= records ? number : 0;
  }
  b.Copied.resize(n);
  // Never shrunk: a short walk's copy between long ones zeroes nothing.
  if (b.Bytes.size() < static_cast<size_t>(n) * stride) b.Bytes.resize(static_cast<size_t>(n) * stride);
  b.Page = static_cast<uint32_t>(WorkPage->Number);
  b.First = low;
  b.Stride = stride;
  b.Stamp = workStamp_;
  const int32_t copied = data.CopyUnitsInto(&core_.face_, b.Records.data(), static_cast<int32_t>(n), b.Bytes.data(),
                                            static_cast<int32_t>(stride), static_cast<int32_t>(stride),
                                            b.Copied.data());
  // The lock found another writer's commit (the stamp moved with it): the
  // read of one record goes on as after any change.
  if (copied <= 0) {
    b.Records.clear();
    return false;
  }
  b.Keys = data.CopyKeysNow();
  ++core_.Stats.WalkBatches;
  return true;
}

bool TOstrakPosition::ReadFromWalkBatch(uint32_t record, uint8_t* buffer, uint8_t direction) {
  // A step of a walk only: a lookup, or a walk's first record after its
  // seek, reads its one record.
  if (direction == kNoDirection || core_.IsPhysicalOrder() || resume_.Known || !WorkPage || WorkPage->Number <= 0)
    return false;
  if (!WalkBatchHolds(CurrentEntry, record) &&
      (walkSteps_ == 0 || !FillWalkBatch(direction) || !WalkBatchHolds(CurrentEntry, record)))
    return false;
  CopyFromWalkBatch(CurrentEntry - walkBatch_.First, record, buffer);
  return true;
}

void TOstrakPosition::CopyFromWalkBatch(uint32_t slot, uint32_t record, uint8_t* buffer) {
  const TWalkBatch& b = walkBatch_;
  const size_t size = core_.Fields().RecordSize;
  std::memcpy(buffer, b.Bytes.data() + static_cast<size_t>(slot) * b.Stride, b.Stride);
  if (b.Stride < size) std::memset(buffer + b.Stride, 0, size - b.Stride);
  // The number put right in the copy, as ReadRecordInto does.
  if (!core_.SourceCopy && b.Stride >= 5 && TOstrakCursor::GetRecordStatus(buffer) != 1 &&
      GetLE32(buffer + 1) != record)
    SetLE32(buffer + 1, record);
  ++core_.Stats.WalkBatchReads;
}

bool TOstrakPosition::StepThroughWalkBatch(bool forward) {
  // MoveBy(+-1), LoadCurrentRecord and SkipRejectedRecords in one, for the
  // step they would take inside the held leaf onto a live record the walk
  // copied ahead: the same conditions as StepInHeldLeaf's and
  // WalkBatchHolds', the range's span asked of the held copy as there, no
  // filter. Anything else takes their way.
  if (!core_.IsOpenNow() || core_.IsPhysicalOrder() || Bof || Eof || resume_.Known || !WorkPage ||
      WorkPage->Number <= 0 || core_.View().IsFilterActive() || core_.SourceCopy || walkBatch_.Records.empty())
    return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count || (forward ? CurrentEntry == count : CurrentEntry == 1)) return false;
  const uint32_t entry = forward ? CurrentEntry + 1 : CurrentEntry - 1;
  const TWalkBatch& b = walkBatch_;
  const uint32_t record = WorkPage->GetEntryPointer(entry);
  if (b.Stride < 5 || !WalkBatchHolds(entry, record)) return false;
  const uint32_t slot = entry - b.First;
  if (core_.View().IsRangeActive()) {
    const TRangeSpan& span = HeldRangeSpan();
    if (entry < span.First || entry > span.Last) return false;
  }
  const uint8_t* bytes = b.Bytes.data() + static_cast<size_t>(slot) * b.Stride;
  // A deleted record its entry still names: the skip's way.
  if (TOstrakCursor::GetRecordStatus(bytes) == 1) return false;
  CurrentEntry = entry;
  SequenceNumber = forward ? SequenceNumber + 1 : SequenceNumber - 1;
  PhysicalRecordNumber = record;
  walkSteps_ += walkSteps_ < 30 ? 1 : 0;
  stepped_ = false;
  uint8_t* buffer = core_.CurrentRecord();
  CopyFromWalkBatch(slot, record, buffer);
  core_.Fields().EvaluateComputedFields(buffer);
  return true;
}

int32_t TOstrakPosition::GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const {
  // The run of records a read may fetch from the current one: set positions
  // of the view, bridging gaps of at most limit / 4 unset positions.
  const int64_t size = core_.View().ViewBits() ? core_.View().ViewBits()->Size() : 0;
  const int64_t step = direction == kBackward ? -1 : 1;
  const int64_t maxGap = std::max(limit, 0) / 4;
  int64_t position = PhysicalRecordNumber;
  int64_t count = 1;
  while (count < limit) {
    int64_t next = position + step;
    int64_t gap = 0;
    // A gap wider than maxGap ends the run whatever follows it; past the
    // view's last record the scan would otherwise walk the rest of the table.
    while (gap <= maxGap && next >= 1 && next <= size &&
           !core_.View().ViewBits()->IsSet(static_cast<int32_t>(next))) {
      ++gap;
      next += step;
    }
    if (next < 1 || next > size || gap > maxGap) break;
    count = std::min<int64_t>(count + gap + 1, limit);
    position = next;
  }
  return static_cast<int32_t>(count);
}

}  // namespace ostrak
