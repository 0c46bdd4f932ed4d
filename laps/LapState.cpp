// TTranspLapStates: see LapState.h. Moving an entry at rest aside and back
// changes nothing a passing sees: a reload would have made the same entry.
#include "laps/LapState.h"

namespace laps {

// The lap count is not tested because it is the one value kept aside; anything else set here would
// be lost by the move.
bool TTranspLapStates::AtRest(const TTranspLapState& e) {
  return e.transp != 0 && e.lapStart == 0 && e.lastPassing == 0 && e.bestLap == 0 &&
         e.openRowIdx == 0 && !e.finished;
}

// The top 12 bits of the product pick one of the 4096 hints. Transponders sharing a hint overwrite
// each other's, which costs a scan but never a wrong entry. For 0 the scan gives the first free
// entry.
int TTranspLapStates::IndexOf(uint32_t transp) const {
  // Free entries come and go, so transponder 0 is never hinted.
  Hint& hint = hints_[(transp * 2654435761u) >> 20];
  if (transp != 0 && hint.transp == transp && entries_[hint.entry].transp == transp) return hint.entry;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].transp != transp) continue;
    if (transp != 0) hint = Hint{transp, static_cast<int32_t>(i)};
    return static_cast<int>(i);
  }
  return -1;
}

int TTranspLapStates::Find(uint32_t transp) {
  if (const int entry = IndexOf(transp); entry >= 0) return entry;
  const auto it = aside_.find(transp);
  if (it == aside_.end()) return -1;
  const int32_t lapCount = it->second;
  const int entry = TakeFree();
  // Without room the count stays aside, so a later call can still bring it back.
  if (entry < 0) return -1;
  aside_.erase(transp);  // `it` may be gone: TakeFree can add to the map
  entries_[entry].transp = transp;
  entries_[entry].lapCount = lapCount;
  return entry;
}

// The entry returned still has `transp` 0: until the caller sets it, the next call hands out the
// same one.
int TTranspLapStates::TakeFree() {
  for (size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].transp == 0) return static_cast<int>(i);
  for (size_t i = 0; i < entries_.size(); ++i) {
    TTranspLapState& e = entries_[i];
    if (!AtRest(e)) continue;
    aside_[e.transp] = e.lapCount;
    e = TTranspLapState{};
    return static_cast<int>(i);
  }
  return -1;
}

void TTranspLapStates::Load(const Counts& counts) {
  fill(TTranspLapState{});
  FillFree(counts);
}

void TTranspLapStates::ReloadCounts(const Counts& counts) {
  std::unordered_map<uint32_t, int32_t> stored(counts.begin(), counts.end());
  aside_.clear();
  Counts rest;
  for (TTranspLapState& e : entries_) {
    if (e.transp == 0) continue;
    // Entries at rest are freed first and compete again for room in the order of `counts`.
    if (AtRest(e)) {
      e = TTranspLapState{};
      continue;
    }
    const auto it = stored.find(e.transp);
    e.lapCount = it != stored.end() ? it->second : 0;
    // What remains in `stored` has no entry yet; a transponder left in it would get a second one
    // from FillFree.
    if (it != stored.end()) stored.erase(it);
  }
  // Walks `counts` and not the unordered map, since the order decides who gets an entry and who
  // goes aside.
  for (const auto& row : counts)
    if (stored.count(row.first) != 0) rest.push_back(row);
  FillFree(rest);
}

// `next` only moves forward, as entries filled here are no longer free. On a cleared array, row
// 2001 is the first to go aside.
void TTranspLapStates::FillFree(const Counts& counts) {
  size_t next = 0;
  for (const auto& [transp, lapCount] : counts) {
    while (next < entries_.size() && entries_[next].transp != 0) ++next;
    if (next == entries_.size()) {
      aside_[transp] = lapCount;
      continue;
    }
    entries_[next].transp = transp;
    entries_[next].lapCount = lapCount;
  }
}

// A count kept aside is changed in place without taking an entry; a transponder known in neither
// place is ignored.
void TTranspLapStates::SetCount(uint32_t transp, int32_t lapCount) {
  if (const int entry = IndexOf(transp); entry >= 0) {
    entries_[entry].lapCount = lapCount;
    return;
  }
  const auto it = aside_.find(transp);
  if (it != aside_.end()) it->second = lapCount;
}

}  // namespace laps
