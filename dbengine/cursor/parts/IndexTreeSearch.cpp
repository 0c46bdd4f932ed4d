// TOstrakIndexTree: the read side of one index's tree: the in-page searches,
// the descents from the root and the steps across leaves. Rules:
// IndexTree.h.
//
// A descent sums, on each page, the keys before the chosen entry (the
// keys-below counts of a node, position - 1 on a leaf) from 1 at the root, so
// the leaf entry it lands on carries its sequence number. It holds one page
// at a time; a failed fetch reports retry and the operation starts again.
#include <algorithm>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/parts/IndexTree.h"

namespace ostrak {

namespace {

bool IsLeafPage(const TOstrakPage& page) {
  return page.GetPageType() == kPageLeaf || page.GetPageType() == kPageRootLeaf;
}

}  // namespace

// In-page searches.

uint32_t TOstrakIndexTree::SearchPageNearest(const TIndexDescription& tree, const TOstrakPage& page,
                                             const uint8_t* key, bool nearest, const uint8_t* rangeEnd,
                                             bool& hit) const {
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, tree.KeySize, lastLower);
  hit = equal != 0 && IsLeafPage(page);
  if (equal != 0) return equal;
  if (IsLeafPage(page) && nearest) {
    const uint32_t greater = std::min<uint32_t>(lastLower + 1, page.GetEntryCount());
    // Within the range, never past an entry above the range end while
    // looking for the nearest key.
    if (rangeEnd != nullptr && greater > lastLower && lastLower >= 1 &&
        core_.CompareKeys(tree, page.GetEntryKey(greater), rangeEnd, tree.KeySize) > 0)
      return lastLower;
    return greater;
  }
  return std::max<uint32_t>(lastLower, 1);
}

uint32_t TOstrakIndexTree::PageFirstEntry(const TOstrakPage& page) const {
  if (page.GetEntryCount() == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return 1;
}

uint32_t TOstrakIndexTree::PageLastEntry(const TOstrakPage& page) const {
  if (page.GetEntryCount() == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return page.GetEntryCount();
}

uint32_t TOstrakIndexTree::PageLowerBound(const TIndexDescription& tree, const TOstrakPage& page,
                                          const uint8_t* key) const {
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, tree.KeySize, lastLower);
  if (equal != 0) return equal;
  if (IsLeafPage(page)) return std::min<uint32_t>(lastLower + 1, page.GetEntryCount());
  return std::max<uint32_t>(lastLower, 1);
}

uint32_t TOstrakIndexTree::PageUpperBound(const TIndexDescription& tree, const TOstrakPage& page,
                                          const uint8_t* key) const {
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, tree.KeySize, lastLower);
  return equal != 0 ? equal : std::max<uint32_t>(lastLower, 1);
}

// Descents.

uint32_t TOstrakIndexTree::ChooseEntry(const TIndexDescription& tree, TDescent how, const TOstrakPage& page,
                                       const uint8_t* key, uint16_t length, bool nearest, const uint8_t* rangeEnd,
                                       bool& hit) const {
  hit = false;
  switch (how) {
    case TDescent::First:
      return PageFirstEntry(page);
    case TDescent::Last:
      return PageLastEntry(page);
    case TDescent::Nearest:
      return SearchPageNearest(tree, page, key, nearest, nullptr, hit);
    case TDescent::NearestInRange:
      return SearchPageNearest(tree, page, key, nearest, rangeEnd, hit);
    case TDescent::Exact:
      return SearchPage(tree, page, key, length, hit);
    case TDescent::LowerBound:
      return PageLowerBound(tree, page, key);
    case TDescent::UpperBound:
      return PageUpperBound(tree, page, key);
  }
  return 1;
}

bool TOstrakIndexTree::Descend(const TIndexDescription& tree, TDescent how, const uint8_t* key, uint16_t length,
                               bool nearest, TLeafWalk& walk, bool& hit, bool& retry, const uint8_t* rangeEnd) {
  hit = false;
  retry = false;
  walk.Page.Release();
  walk.Crossed = 0;
  TPageRef page;
  if (!GetRootPageChecked(tree, page, retry)) return false;
  uint64_t sequence = 1;
  for (uint32_t depth = 1;; ++depth) {
    const uint32_t i = ChooseEntry(tree, how, *page, key, length, nearest, rangeEnd, hit);
    if (IsLeafPage(*page)) {
      walk.Entry = i;
      walk.Sequence = static_cast<uint32_t>(sequence + (i - 1));
      walk.Page = std::move(page);
      return true;
    }
    sequence += page->GetKeysBefore(i);
    const uint32_t child = page->GetEntryPointer(i);
    page.Release();
    if (depth >= kMaxPathDepth) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    if (!FetchChild(tree, child, page)) {
      retry = true;
      return false;
    }
  }
}

// Steps along the leaf level: the part StepEntry does not do inline.

TOstrakIndexTree::TStepResult TOstrakIndexTree::StepAcrossLeaves(const TIndexDescription& tree, TLeafWalk& walk,
                                                                 bool forward) {
  TStepResult result;
  const uint32_t count = walk.Page->GetEntryCount();
  const uint32_t neighbour = forward ? walk.Page->GetNextPage() : walk.Page->GetPrevPage();
  if (neighbour == 0) return result;
  // A chain that loops would walk for ever: a leaf never links to itself,
  // keys rise strictly along the chain, and no walk crosses more pages than
  // the file holds.
  if (neighbour == walk.Page.Number() || ++walk.Crossed > core_.table_->GetIndexPageCount())
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const uint8_t* last = walk.Page->GetEntryKey(forward ? count : 1);
  stepEdge_.assign(last, last + tree.KeySize);
  walk.Page.Release();
  if (!FetchPage(tree, neighbour, walk.Page)) {
    result.Retry = true;
    return result;
  }
  const TOstrakPage& next = *walk.Page;
  const uint32_t n = next.GetEntryCount();
  if (next.GetPageType() != kPageLeaf || n == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const int order = core_.CompareKeys(tree, next.GetEntryKey(forward ? 1 : n), stepEdge_.data(), tree.KeySize);
  if (forward ? order <= 0 : order >= 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  walk.Entry = forward ? 1 : n;
  if (forward)
    ++walk.Sequence;
  else
    --walk.Sequence;
  result.Accepted = result.Moved = true;
  return result;
}

}  // namespace ostrak
