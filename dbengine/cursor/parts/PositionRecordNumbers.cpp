// TOstrakPosition: record numbers and counts of the view, positioning on the
// N-th record (by the index's keys-below counts, or by counting the view
// bitmap in physical order), positioning on a physical record, and the run
// counting read-ahead uses.
//
// View number = sequence number - range first + 1. Numbers from callers are
// any 32-bit values: they are compared and summed in 64-bit arithmetic.
#include "dbengine/cursor/parts/Position.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/cursor/parts/View.h"

namespace ostrak {

uint32_t TOstrakPosition::GetRecNo() const {
  if (!core_.IsOpenNow() || ViewEmpty() || SequenceNumber == 0 || SequenceNumber < core_.View().RangeFirstSequence())
    return 0;
  return SequenceNumber - core_.View().RangeFirstSequence() + 1;
}

uint32_t TOstrakPosition::GetPhysicalRecNo() const {
  if (core_.IsRemote()) return PhysicalRecordNumber;
  // Asked at every step of a walk: remoteness is not asked again.
  if (!core_.IsOpenNow() || LocalRecordCount() == 0) return 0;
  if (core_.IsPhysicalOrder()) return PhysicalRecordNumber;
  if (!WorkPage || CurrentEntry < 1 || CurrentEntry > WorkPage->GetEntryCount()) return 0;
  return WorkPage->GetEntryPointer(CurrentEntry);
}

uint32_t TOstrakPosition::CurrentRecordNumber(uint32_t positioned) const {
  // A source copy records no own number, and a deleted record's bytes 1-4
  // are its free-list link.
  const uint8_t* current = core_.CurrentRecord();
  const uint32_t own = TOstrakCursor::GetRecordPhysicalNo(current);
  return own != 0 && TOstrakCursor::GetRecordStatus(current) != 1 ? own : positioned;
}

uint32_t TOstrakPosition::GetRecordCount() const {
  return core_.IsRemote() ? core_.RemoteRecordCount() : LocalRecordCount();
}

uint32_t TOstrakPosition::LocalRecordCount() const {
  if (core_.View().IsFilterActive()) return core_.View().FilteredRecordCount();
  if (core_.View().RangeFirstSequence() < 1 || core_.View().RangeLastSequence() < core_.View().RangeFirstSequence()) return 0;
  return core_.View().RangeLastSequence() - core_.View().RangeFirstSequence() + 1;
}

void TOstrakPosition::SeekSequenceNumber(int32_t n) {
  const int64_t wanted = n;
  if (core_.IsPhysicalOrder()) {
    if (ViewEmpty()) {
      SetEmpty();
      return;
    }
    ForgetResume();
    Bof = Eof = false;
    SequenceNumber = 0;
    PhysicalRecordNumber = 0;
    int32_t position = 0, counted = 0;
    if (wanted <= 0) {
      // Before the first record: stand on it with at-beginning set.
      if (!core_.View().ViewBits()->FindNext(position)) {
        SetEmpty();
        return;
      }
      Bof = true;
    } else if (!core_.View().ViewBits()->FindNextCounted(position, counted, static_cast<int32_t>(wanted))) {
      if (counted == 0) {
        SetEmpty();
        return;
      }
      Eof = true;
    }
    PhysicalRecordNumber = static_cast<uint32_t>(position);
    return;
  }
  if (core_.View().IsFilterActive() && core_.View().FilterKeyListInUse()) {
    // Binary search over the list: each probe seeks its key, which yields
    // the entry's sequence number.
    for (;;) {
      int32_t lo = 0, hi = static_cast<int32_t>(core_.View().FilterKeys().size()) - 1;
      bool rebuilt = false;
      while (lo <= hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        bool retry = false;
        if (!SeekFilterKeyListEntry(mid, retry)) {
          if (!retry) {
            SetEmpty();
            return;
          }
          ++core_.Stats.Restarts;
          core_.View().BuildFilterKeyList();
          rebuilt = true;
          break;
        }
        const int64_t here = static_cast<int64_t>(SequenceNumber);
        if (here == wanted) return;
        if (here < wanted)
          lo = mid + 1;
        else
          hi = mid - 1;
      }
      if (!rebuilt || !core_.View().FilterKeyListInUse()) break;
    }
    if (!core_.View().FilterKeyListInUse()) {
      core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return SeekSequenceAttempt(wanted); });
    }
    return;
  }
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return SeekSequenceAttempt(wanted); });
}

bool TOstrakPosition::SeekSequenceAttempt(int64_t n) {
  if (ViewEmpty()) {
    SetEmpty();
    return true;
  }
  auto viewNumber = [&](uint32_t sequence) {
    return static_cast<int64_t>(sequence) - static_cast<int64_t>(core_.View().RangeFirstSequence()) + 1;
  };
  SetToFirstRecord();
  if (Bof && Eof) return true;
  if (viewNumber(SequenceNumber) > n) {
    Bof = true;
    Eof = false;
    return true;
  }
  SetToLastRecord();
  if (Bof && Eof) return true;
  if (viewNumber(SequenceNumber) < n) {
    Bof = false;
    Eof = true;
    return true;
  }
  // Descend by the keys-below counts to the entry whose sequence number is
  // the target.
  const int64_t target = n + static_cast<int64_t>(core_.View().RangeFirstSequence()) - 1;
  TLeafWalk walk;
  bool retry = false;
  TPageRef page;
  if (!core_.Tree().GetRootPageChecked(core_.Index, page, retry)) {
    if (retry) return false;
    SetEmpty();
    return true;
  }
  // The descent trusts the keys-below counts: damaged ones would land on
  // another record without a word. Their sum at the root is the table's
  // record count in every index that keeps them.
  if (core_.Index.NoKeyStats == 0 && core_.Index.Number != kTextIndexSlot &&
      page->GetTotalKeyCount() != core_.TableAccess().GetTableRecordCount())
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  int64_t s = 1;
  for (uint32_t depth = 1;; ++depth) {
    const uint32_t count = page->GetEntryCount();
    const uint8_t type = page->GetPageType();
    if (type == kPageLeaf || type == kPageRootLeaf) {
      const int64_t entry = std::clamp<int64_t>(target - s + 1, 1, count);
      walk.Entry = static_cast<uint32_t>(entry);
      walk.Sequence = static_cast<uint32_t>(s + entry - 1);
      walk.Page = std::move(page);
      break;
    }
    uint32_t chosen = count;
    for (uint32_t i = 1; i < count; ++i) {
      const int64_t below = page->GetEntryKeyCount(i);
      if (s + below > target) {
        chosen = i;
        break;
      }
      s += below;
    }
    const uint32_t child = page->GetEntryPointer(chosen);
    page.Release();
    if (depth >= kMaxPathDepth) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    if (!core_.Tree().FetchChild(core_.Index, child, page)) return false;
  }
  const bool found = walk.Sequence == static_cast<uint64_t>(target);
  if (found && (!core_.View().IsFilterActive() || core_.View().EntryVisible(*walk.Page, walk.Entry))) {
    StandOn(walk, false, false);
    return true;
  }
  // Not the entry asked for (a filtered view, or counts that do not add up):
  // the nearest acceptable entry, forward while below the target.
  const TStepKind kind = CurrentStepKind();
  if (static_cast<int64_t>(walk.Sequence) <= target) {
    const TStepResult r = Step(walk, kind, true);
    if (r.Retry) return false;
    if (r.Accepted) {
      StandOn(walk, false, false);
      return true;
    }
  } else if (!core_.View().IsFilterActive() || core_.View().EntryVisible(*walk.Page, walk.Entry)) {
    StandOn(walk, false, false);
    return true;
  }
  const TStepResult back = Step(walk, kind, false);
  if (back.Retry) return false;
  if (back.Accepted)
    StandOn(walk, false, true);
  else
    SetEmpty();
  return true;
}

void TOstrakPosition::SeekPhysicalRecordNumber(int32_t n) {
  if (!core_.IsPhysicalOrder() || n == 0) return;
  Bof = Eof = false;
  SequenceNumber = 0;
  const int64_t count = core_.table_->GetPhysicalRecordCount();
  int64_t position = n < 0 ? 1 : std::min<int64_t>(n, count);
  if (position < 1) position = 1;
  StandNearPhysical(static_cast<int32_t>(position));
}

void TOstrakPosition::LoadPhysicalRecord(uint32_t n) {
  uint8_t* buffer = core_.CurrentRecord();
  if (n < 1 || n > core_.table_->GetPhysicalRecordCount()) {
    std::memset(buffer, 0, core_.Fields().RecordSize);
    core_.Fields().EvaluateComputedFields(buffer);
    return;
  }
  core_.Bracketed([&] {
    ForgetResume();
    PhysicalRecordNumber = n;
    core_.ReadRecordInto(n, buffer, kNoDirection);
    Bof = Eof = false;
  });
  core_.Fields().EvaluateComputedFields(buffer);
}

uint32_t TOstrakPosition::CountConsecutiveEntries(const TOstrakPage& page, uint32_t maximum,
                                                uint32_t position, uint8_t direction) const {
  const uint32_t n = page.GetEntryCount();
  if (n == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  if (position < 1 || position > n) return 1;
  uint32_t count = 1;
  if (direction == kForward) {
    for (uint32_t i = position; i < n && count < maximum; ++i) {
      if (page.GetEntryPointer(i + 1) != page.GetEntryPointer(i) + 1) break;
      ++count;
    }
  } else {
    for (uint32_t i = position; i > 1 && count < maximum; --i) {
      if (page.GetEntryPointer(i - 1) + 1 != page.GetEntryPointer(i)) break;
      ++count;
    }
  }
  return count;
}

}  // namespace ostrak
