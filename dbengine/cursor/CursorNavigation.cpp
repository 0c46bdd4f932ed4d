// TOstrakCursor: navigation through the view: begin, end, first and last
// record, moves by a signed count, repositioning after changes, and the
// read-ahead counts the caches ask for.
//
// Standing on an entry copies its leaf into WorkPage only when that is not
// the page held already or the table's counters (or our own page edits)
// moved since the copy, so a step inside a page copies nothing. Counts from
// callers are taken in 64-bit arithmetic, so every 32-bit value is safe.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

// Position writes.

TTreeStamp TOstrakCursorCore::NoteTree(uint8_t index) const {
  if (!IsOpenNow()) return {};
  return {index, table_->ChangeStamp(), table_->GetDataChangeCount(), table_->GetIndexChangeCount(),
          parts_->tree.TreeEdits()};
}

bool TOstrakCursorCore::TreeAsNoted(const TTreeStamp& stamp) const {
  return IsOpenNow() && stamp.Content == table_->ChangeStamp() &&
         stamp.Edits == parts_->tree.TreeEdits() &&
         stamp.DataChanges == table_->GetDataChangeCount() &&
         stamp.IndexChanges == table_->GetIndexChangeCount();
}

bool TOstrakCursorCore::MayTrustInsteadOfRead(const TTreeStamp& stamp) const {
  return TreeAsNoted(stamp) && table_->CommitsShutOut();
}

bool TOstrakCursorCore::MaySkipCopy(uint32_t pageNumber) const {
  return WorkPage->Number == static_cast<int32_t>(pageNumber) && WorkPage->GetEntryCount() > 0 &&
         TreeAsNoted(workStamp_);
}

void TOstrakCursorCore::StandOn(TLeafWalk& walk, bool bof, bool eof) {
  if (!MaySkipCopy(walk.Page.Number())) {
    WorkPage->Assign(*walk.Page);
    workStamp_ = NoteTree();
    ++Stats.LeafCopies;
  }
  ForgetResume();
  CurrentEntry = walk.Entry;
  SequenceNumber = walk.Sequence;
  PhysicalRecordNumber = WorkPage->GetEntryPointer(CurrentEntry);
  Bof = bof;
  Eof = eof;
  KeepKnownLeaf(walk.Page.Number(), walk.Entry, walk.Sequence);
}

void TOstrakCursorCore::ClearPosition() {
  ForgetResume();
  SequenceNumber = 0;
  CurrentEntry = 0;
  PhysicalRecordNumber = 0;
  if (WorkPage) {
    WorkPage->Clear(Index.Number < kIndexSlotCount ? Index.Number : static_cast<uint8_t>(kPhysicalOrder));
    WorkPage->Number = 0;
  }
}

void TOstrakCursorCore::SetEmpty() {
  ClearPosition();
  RangeFirst = RangeLast = FilteredCount = 0;
  Bof = Eof = true;
  FilterKeyPosition = 0;
}

// Begin and end.

void TOstrakCursorCore::SetToBegin() {
  if (IsRemote()) return parts_->remote.RemoteStateCall(REQUEST_SETTOBEGIN);
  Bracketed([&] {
    SetToFirstRecord();
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    MoveBy(-1);
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
  });
}

void TOstrakCursorCore::SetToEnd() {
  if (IsRemote()) return parts_->remote.RemoteStateCall(REQUEST_SETTOEND);
  Bracketed([&] {
    SetToLastRecord();
    LoadCurrentRecord(kBackward);
    SkipRejectedRecords(kBackward);
    MoveBy(1);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
  });
}

bool TOstrakCursorCore::SetToRecNo(int32_t recNo) {
  if (IsRemote()) {
    parts_->remote.RemoteStateCall(REQUEST_SETTORECNO, [&] { parts_->remote.WriteRequestU32(static_cast<uint32_t>(recNo)); });
    return true;
  }
  return Bracketed([&] {
    SeekSequenceNumber(recNo);
    LoadCurrentRecord(kForward);
    SkipRejectedRecords(kForward);
    return static_cast<int64_t>(GetRecNo()) == recNo;
  });
}

void TOstrakCursorCore::SetToFirstRecord() { SetToEdgeRecord(true); }

void TOstrakCursorCore::SetToLastRecord() { SetToEdgeRecord(false); }

void TOstrakCursorCore::SetToEdgeRecord(bool first) {
  if (IsPhysicalOrder()) {
    int32_t position = first ? 0 : (ViewBitmap ? ViewBitmap->Size() : 0);
    const bool found = first ? ViewBitmap->FindNext(position)
                             : position > 0 && (ViewBitmap->IsSet(position) || ViewBitmap->FindPrior(position));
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
  if (StandOnListEntry([&] { return first ? 0 : static_cast<int32_t>(FilterKeyList.size()) - 1; })) return;
  Restarting(OSTRAK_INDEXCORRUPT, [&] {
    bool retry = false;
    if (!SetToEdgeIndexed(first, retry)) {
      if (retry) return false;
      SetEmpty();
    }
    return true;
  });
}

bool TOstrakCursorCore::StandOnListEntry(const std::function<int32_t()>& position) {
  while (FilterKeyListInUse()) {
    bool retry = false;
    if (SeekFilterKeyListEntry(position(), retry)) return true;
    if (!retry) {
      SetEmpty();
      return true;
    }
    ++Stats.Restarts;
    BuildFilterKeyList();
  }
  return false;
}

bool TOstrakCursorCore::SetToEdgeIndexed(bool first, bool& retry) {
  retry = false;
  if (ViewEmpty()) return false;
  TLeafWalk walk;
  bool hit = false;
  if (!RangeActive) {
    if (!Descend(first ? TDescent::First : TDescent::Last, nullptr, 0, false, walk, hit, retry)) return false;
  } else if (!LandOnKeptRangeEdge(first, walk, retry)) {
    if (retry) return false;
    const uint8_t* bound = first ? RangeStartKey.data() : RangeEndKey.data();
    if (!Descend(first ? TDescent::LowerBound : TDescent::UpperBound, bound, Index.KeySize, false, walk, hit,
                 retry))
      return false;
    if (!CheckRangeLanding(walk, retry)) return false;
  }
  if (FilterActive && !EntryVisible(*walk.Page, walk.Entry)) {
    const TStepResult r = Step(walk, RangeActive ? TStepKind::VisibleInRange : TStepKind::Visible, first);
    if (r.Retry) retry = true;
    if (!r.Accepted) return false;
  }
  StandOn(walk, false, false);
  return true;
}

bool TOstrakCursorCore::CheckRangeLanding(TLeafWalk& walk, bool& retry) {
  retry = false;
  const bool below = EntryBelowRangeStart(*walk.Page, walk.Entry);
  const bool above = !below && EntryAboveRangeEnd(*walk.Page, walk.Entry);
  if (!below && !above) return true;
  // The neighbouring entry in the direction of the range, across a leaf
  // edge when the landing entry is the page's last (first).
  const TStepResult r = Step(walk, TStepKind::Plain, below);
  if (r.Retry) {
    retry = true;
    return false;
  }
  if (!r.Accepted) return false;
  return !EntryBelowRangeStart(*walk.Page, walk.Entry) && !EntryAboveRangeEnd(*walk.Page, walk.Entry);
}

// Moves.

void TOstrakCursorCore::MoveBy(int32_t count) {
  if (count == 0) return;
  stepped_ = count == 1 || count == -1;
  const int64_t wide = count;
  if (IsPhysicalOrder()) {
    MoveByPhysical(wide);
    return;
  }
  if (stepped_ && StepInHeldLeaf(count > 0)) return;
  // The record the walk goes on from when its position is not trusted
  // (CursorWalks.cpp), taken once, before any attempt moves anything.
  TLazyAnchor from;
  Restarting(OSTRAK_INDEXCORRUPT, [&] { return MoveByAttempt(wide, from); });
}

void TOstrakCursorCore::MoveByPhysical(int64_t count) {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  // The number is the record's key: a record gone from the view is gone
  // from the bitmap, and the search from its number finds what lies beyond.
  if (resume_.Known && resume_.Index == Index.Number) PhysicalRecordNumber = resume_.Record;
  ForgetResume();
  const int32_t limit =
      static_cast<int32_t>(std::min<int64_t>(std::llabs(count), std::numeric_limits<int32_t>::max()));
  const int32_t from = static_cast<int32_t>(std::min<uint32_t>(PhysicalRecordNumber, 0x7FFFFFFFu));
  int32_t position = from;
  int32_t counted = 0;
  bool ranOut = false;
  if (count > 0) {
    if (!ViewBitmap->FindNextCounted(position, counted, limit)) {
      ranOut = true;
      Bof = false;
      Eof = true;
    }
  } else if (!ViewBitmap->FindPriorCounted(position, counted, limit)) {
    ranOut = true;
    Bof = true;
    Eof = false;
  }
  if (ranOut && counted == 0 && !ViewVisible(PhysicalRecordNumber)) {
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
bool TOstrakCursorCore::StepInHeldLeaf(bool forward) {
  // The copy is the cached leaf while the stamp holds, and with commits shut
  // out the cached leaf is the page on disk: a step inside it needs no fetch.
  // Leaf edges, filter key lists, entries the view hides and anything
  // changed take the walk instead.
  if (!open_ || table_ == nullptr || Bof || Eof || !WorkPage || WorkPage->Number <= 0 || resume_.Known) return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count || (forward ? CurrentEntry == count : CurrentEntry == 1))
    return false;
  if (FilterActive && (FilteredCount == 0 || FilterKeyListInUse())) return false;
  if (!MayTrustInsteadOfRead(workStamp_)) return false;
  const uint32_t entry = forward ? CurrentEntry + 1 : CurrentEntry - 1;
  if (RangeActive) {
    // Past the far bound: beyond the span's end in the walk's direction.
    const TRangeSpan& span = HeldRangeSpan();
    if (forward ? entry > span.Last : entry < span.First) return false;
  }
  if (FilterActive && !EntryVisible(*WorkPage, entry)) return false;
  CurrentEntry = entry;
  SequenceNumber = forward ? SequenceNumber + 1 : SequenceNumber - 1;
  PhysicalRecordNumber = WorkPage->GetEntryPointer(entry);
  return true;
}

bool TOstrakCursorCore::MoveByAttempt(int64_t count, TLazyAnchor& anchor) {
  if (ViewEmpty()) {
    SetEmpty();
    return true;
  }
  // A change found earlier in this operation (a record read's, another
  // cursor's) left the view older than the table: built again first.
  if ((resume_.Known || !PositionTrusted()) && !RebuildGuard && HasTableChanged()) {
    AnchorOf(anchor);
    RebuildViewForChange(false);
    if (ViewEmpty()) {
      SetEmpty();
      return true;
    }
  }
  if (FilterKeyListInUse()) return MoveInKeyList(count, anchor);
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
    const bool acceptable = !FilterActive || EntryVisible(*walk.Page, walk.Entry);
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

void TOstrakCursorCore::RepositionToCurrentRecord() {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  std::vector<uint8_t> key(std::max<size_t>(Index.KeySize, 1));
  BuildKeyFromRecord(CurrentRecord(), key.data());
  SeekKey(key.data(), true, true);
}

void TOstrakCursorCore::RepositionPhysical() {
  if (ViewEmpty()) {
    SetEmpty();
    return;
  }
  StandNearPhysical(static_cast<int32_t>(std::min<uint32_t>(PhysicalRecordNumber, 0x7FFFFFFFu)));
}

void TOstrakCursorCore::StandNearPhysical(int32_t position) {
  ForgetResume();
  int32_t next = position, prior = position;
  if (position >= 1 && ViewBitmap->IsSet(position))
    PhysicalRecordNumber = static_cast<uint32_t>(position);
  else if (ViewBitmap->FindNext(next))
    PhysicalRecordNumber = static_cast<uint32_t>(next);
  else if (ViewBitmap->FindPrior(prior))
    PhysicalRecordNumber = static_cast<uint32_t>(prior);
  else
    SetEmpty();
}

// Read-ahead.

int32_t TOstrakCursorCore::GetReadAheadCount(int32_t limit, int32_t direction) {
  int32_t count = 1;
  if (evaluationRun_ != nullptr && direction == kForward) {
    // A filter evaluation reads the records its bitmap holds in ascending
    // order: the run of them from the record asked for.
    int32_t position = static_cast<int32_t>(std::min<uint32_t>(evaluationRecord_, 0x7FFFFFFFu));
    // Not past its next yield: the run would not be trusted after it.
    if (evaluationLeft_ > 0)
      limit = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(std::max(limit, 1)), evaluationLeft_));
    while (count < limit && position < 0x7FFFFFFF && evaluationRun_->IsSet(position + 1)) {
      ++position;
      ++count;
    }
  } else if (IsOpenNow()) {
    if (IsPhysicalOrder()) {
      count = GetPhysicalReadAheadCount(limit, direction);
    } else if (WorkPage && CurrentEntry >= 1 && CurrentEntry <= WorkPage->GetEntryCount()) {
      count = static_cast<int32_t>(CountConsecutiveEntries(
          *WorkPage, static_cast<uint32_t>(std::max(limit, 1)), CurrentEntry,
          static_cast<uint8_t>(direction == kForward ? kForward : kBackward)));
    }
  }
  count = std::max<int32_t>(count, static_cast<int32_t>(std::min<uint32_t>(LocalReadAheadMinimum, 0x7FFFFFFFu)));
  ++ReadAheadRequests;
  ReadAheadAnnounced += static_cast<uint32_t>(count);
  return count;
}

void TOstrakCursorCore::GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below,
                                    int32_t& above) {
  const bool onLeaf = evaluationRun_ == nullptr && IsOpenNow() && !IsPhysicalOrder() && WorkPage &&
                      CurrentEntry >= 1 && CurrentEntry <= WorkPage->GetEntryCount();
  if (!onLeaf) {
    face_.TOstrakBufferCursor::GetReadAheadRun(limit, direction, below, above);
    return;
  }
  // An index in no physical order: most records are read alone, and that
  // is known from the next entry without working the span out.
  // Inside a record read the answer ReadRecordInto took.
  const auto fits = [&] { return readFits_ >= 0 ? readFits_ != 0 : DataFitsCache(); };
  if (LocalReadAheadMinimum <= 1 && LoneRecordOnLeaf(direction) && !fits()) {
    below = above = 0;
    ++ReadAheadRequests;
    ++ReadAheadAnnounced;
    return;
  }
  // After a seek only the record; each further step doubles the span, so a
  // lookup reads one record and a walk soon reads whole runs. A copying read
  // offers a longer run than the cache's reserve; an index walk keeps to
  // the reserve either way, as the entries past the walk's end would
  // lengthen the run with records it does not need, but for a walk of a
  // query's own result in the order of its file, whose next records are
  // the run's.
  if (!ResultWalkFollowsFile()) limit = std::min(limit, std::max(table_->DataFile().Reserve, 1));
  const int32_t minimum = static_cast<int32_t>(std::min<uint32_t>(LocalReadAheadMinimum, 0x7FFFFFFFu));
  int32_t grown = walkSteps_ >= 30 ? limit : std::min<int32_t>(limit, int32_t{1} << walkSteps_);
  // A walk that has stepped inside a range goes on to the range's end: the
  // entries the range has left are the records it asks for next.
  if (walkSteps_ > 0 && RangeActive && !FilterActive && RangeFirst >= 1 && SequenceNumber >= RangeFirst &&
      SequenceNumber <= RangeLast) {
    const int64_t left = direction == kBackward ? int64_t{SequenceNumber} - RangeFirst + 1
                                                : int64_t{RangeLast} - SequenceNumber + 1;
    grown = std::max<int32_t>(grown, static_cast<int32_t>(std::min<int64_t>(limit, left)));
  }
  if (fits())
    BlockRun(std::max(grown, 1), below, above);
  else
    LeafRun(std::max(grown, 1), direction, below, above);
  const int32_t length = below + 1 + above;
  if (length < minimum) (direction == kBackward ? below : above) += minimum - length;
  ++ReadAheadRequests;
  ReadAheadAnnounced += static_cast<uint32_t>(below + 1 + above);
}

int32_t TOstrakCursorCore::NextLoneUnit(int32_t direction) {
  // The next entry of the held leaf in the walk's direction names it (the
  // view may still skip it: a hint only).
  if (evaluationRun_ != nullptr || !IsOpenNow() || IsPhysicalOrder() || !WorkPage) return 0;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count) return 0;
  const uint32_t next = direction == kBackward ? CurrentEntry - 1 : CurrentEntry + 1;
  if (next < 1 || next > count) return 0;
  const uint32_t number = WorkPage->GetEntryPointer(next);
  return number <= 0x7FFFFFFFu ? static_cast<int32_t>(number) : 0;
}

void TOstrakCursorCore::LeafRun(int32_t span, int32_t direction, int32_t& below, int32_t& above) const {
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

bool TOstrakCursorCore::LoneRecordOnLeaf(int32_t direction) const {
  // LeafRun takes the next entry's record only when the two lie within
  // min(span, 8) records of each other.
  const uint32_t count = WorkPage->GetEntryCount();
  const uint32_t next = direction == kBackward ? CurrentEntry - 1 : CurrentEntry + 1;
  if (next < 1 || next > count) return true;
  const int64_t apart =
      std::llabs(int64_t{WorkPage->GetEntryPointer(next)} - int64_t{WorkPage->GetEntryPointer(CurrentEntry)});
  return apart + 1 > 8;
}

bool TOstrakCursorCore::ResultWalkFollowsFile() const {
  if (!ResultSet || !TemporaryTable || !Exclusive || evaluationRun_ != nullptr || IsPhysicalOrder() || !WorkPage)
    return false;
  const uint32_t count = WorkPage->GetEntryCount();
  if (CurrentEntry < 1 || CurrentEntry > count || count < 2) return false;
  const int64_t number = WorkPage->GetEntryPointer(CurrentEntry);
  return CurrentEntry < count ? WorkPage->GetEntryPointer(CurrentEntry + 1) == number + 1
                              : WorkPage->GetEntryPointer(CurrentEntry - 1) == number - 1;
}

bool TOstrakCursorCore::DataFitsCache() {
  TOstrakDataFile& data = table_->DataFile();
  return data.StoredUnitCount() <= static_cast<uint32_t>(std::max(data.GetMaxBuffers(), 0));
}

void TOstrakCursorCore::BlockRun(int32_t span, int32_t& below, int32_t& above) const {
  // A walk whose records are all going to be cached anyway reads the file
  // in aligned blocks: each block is read once, by the first miss in it,
  // whatever order the index visits its records in.
  const int64_t number = WorkPage->GetEntryPointer(CurrentEntry);
  const int64_t first = (number - 1) / span * span + 1;
  below = static_cast<int32_t>(number - first);
  above = span - 1 - below;
}

int32_t TOstrakCursorCore::GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const {
  // The run of records a read may fetch from the current one: set positions
  // of the view, bridging gaps of at most limit / 4 unset positions.
  const int64_t size = ViewBitmap ? ViewBitmap->Size() : 0;
  const int64_t step = direction == kBackward ? -1 : 1;
  const int64_t maxGap = std::max(limit, 0) / 4;
  int64_t position = PhysicalRecordNumber;
  int64_t count = 1;
  while (count < limit) {
    int64_t next = position + step;
    int64_t gap = 0;
    // A gap wider than maxGap ends the run whatever follows it; past the
    // view's last record the scan would otherwise walk the rest of the table.
    while (gap <= maxGap && next >= 1 && next <= size && !ViewBitmap->IsSet(static_cast<int32_t>(next))) {
      ++gap;
      next += step;
    }
    if (next < 1 || next > size || gap > maxGap) break;
    count = std::min<int64_t>(count + gap + 1, limit);
    position = next;
  }
  return static_cast<int32_t>(count);
}

uint32_t TOstrakCursorCore::GetBlobBlockCount(uint32_t size, uint32_t offset) const {
  if (size == 0 || offset >= size) return 1;
  const uint64_t block = std::max<uint32_t>(GetBlobBlockDataSize(), 1);
  return static_cast<uint32_t>((static_cast<uint64_t>(size - offset) + block - 1) / block);
}

}  // namespace ostrak
