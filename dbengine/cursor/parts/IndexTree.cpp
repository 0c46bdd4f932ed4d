// TOstrakIndexTree: B+-tree maintenance of one index named by its handle
// (insert, delete, split, separators, borrowing and merging, root growth and
// collapse), the in-page searches the edits use, the exact lookup and the
// two verification walks. Shapes and rules: IndexTree.h.
#include "dbengine/cursor/parts/IndexTree.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/cursor/parts/TableAccess.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

bool IsNode(const TOstrakPage& page) {
  return page.GetPageType() == kPageRootNode || page.GetPageType() == kPageNode;
}

bool IsLeaf(const TOstrakPage& page) {
  return page.GetPageType() == kPageLeaf || page.GetPageType() == kPageRootLeaf;
}

// One level up the descent path (never above depth 1) for a scope.
class TLevelUp {
 public:
  explicit TLevelUp(uint8_t& depth) : depth_(depth), saved_(depth) {
    if (depth_ > 1) --depth_;
  }
  ~TLevelUp() { depth_ = saved_; }
  TLevelUp(const TLevelUp&) = delete;
  TLevelUp& operator=(const TLevelUp&) = delete;

 private:
  uint8_t& depth_;
  uint8_t saved_;
};

// A private copy of a key: the caller's bytes may lie in a page (or a page's
// decoding buffer) that the edit changes. Kept on the stack: a heap copy per
// key cost about as much as the page search.
class TKeyCopy {
 public:
  TKeyCopy(const uint8_t* key, uint16_t size) {
    std::memcpy(bytes_.data(), key, std::min<size_t>(size, bytes_.size()));
  }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::array<uint8_t, kMaxKeyBufferSize> bytes_;
};

// Gives back, when a fast descent ends either way, the pages it took at
// depths 1..taken.
template <size_t N>
struct TPagesGiveBack {
  TOstrakTableManager& table;
  std::array<TOstrakPage*, N>& path;
  uint32_t& taken;
  ~TPagesGiveBack() {
    for (uint32_t d = 1; d <= taken; ++d)
      if (path[d] != nullptr) table.ReleaseIndexPage(path[d]);
  }
};

}  // namespace

void TOstrakIndexTree::PrepareForUpdate(const TIndexDescription& tree) {
  if (!core_.IsOpenNow()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  if (tree.Number >= kIndexSlotCount || tree.KeySize == 0)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  // Taking the read lock now drops a stale cache before any page is held;
  // from here on no fetch can find the table changed. Not where no other
  // process can commit meanwhile anyway.
  if (core_.table_->CommitsShutOut() ||
      (core_.Session() != nullptr && core_.Session()->StrictChangeDetection))
    return;
  core_.ReadLock();
}

uint32_t TOstrakIndexTree::LocateInPage(const TIndexDescription& tree, const TOstrakPage& page,
                                        const uint8_t* key, uint16_t length,
                                        uint32_t& lastLower) const {
  const uint32_t n = page.GetEntryCount();
  if (n == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  uint32_t lo = 1, hi = n;
  lastLower = 0;
  while (lo <= hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int c = core_.CompareKeys(tree, page.GetEntryKey(mid), key, length);
    if (c == 0) return mid;
    if (c < 0) {
      lastLower = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return 0;
}

uint32_t TOstrakIndexTree::SearchPage(const TIndexDescription& tree, const TOstrakPage& page,
                                      const uint8_t* key, uint16_t length, bool& hit) const {
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, length, lastLower);
  hit = equal != 0 && IsLeaf(page);
  return equal != 0 ? equal : std::max<uint32_t>(lastLower, 1);
}

uint32_t TOstrakIndexTree::PageInsertPosition(const TIndexDescription& tree,
                                              const TOstrakPage& page, const uint8_t* key) const {
  // Keys mostly come in order (a result's RecordIDs, laps by time): one past
  // the page's last key ends the search at once, as the binary search would.
  const uint32_t n = page.GetEntryCount();
  if (n > 0 && core_.CompareKeys(tree, page.GetEntryKey(n), key, tree.KeySize) < 0) return n;
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, tree.KeySize, lastLower);
  if (equal != 0) return equal;
  return IsNode(page) ? std::max<uint32_t>(lastLower, 1) : lastLower;
}

uint32_t TOstrakIndexTree::PageDeletePosition(const TIndexDescription& tree,
                                              const TOstrakPage& page, const uint8_t* key) const {
  uint32_t lastLower = 0;
  const uint32_t equal = LocateInPage(tree, page, key, tree.KeySize, lastLower);
  return equal != 0 ? equal : std::max<uint32_t>(lastLower, 1);
}

uint32_t TOstrakIndexTree::HintedDeletePosition(const TIndexDescription& tree,
                                                const TOstrakPage& page, const uint8_t* key,
                                                uint32_t depth) const {
  if (deleteHints_ && depth <= kHintDepth && tree.Number < kIndexSlotCount) {
    const TDeleteHint& hint = (*deleteHints_)[tree.Number];
    const uint32_t n = page.GetEntryCount();
    const uint32_t e = hint.Entry[depth];
    if (hint.Page[depth] == static_cast<uint32_t>(page.Number) && e >= 1 && n >= 1) {
      // The keys of an index are unique, so where the page's own keys bound
      // the key is where the search would end.
      if (IsNode(page)) {
        if (e <= n &&
            (e == 1 || core_.CompareKeys(tree, page.GetEntryKey(e), key, tree.KeySize) <= 0) &&
            (e == n || core_.CompareKeys(tree, page.GetEntryKey(e + 1), key, tree.KeySize) > 0))
          return e;
      } else {
        // The key deleted last was at e: the next one up is there now, the
        // next one down just before it (e is past the end after the last).
        if (e <= n && core_.CompareKeys(tree, page.GetEntryKey(e), key, tree.KeySize) == 0)
          return e;
        if (e > 1 && e - 1 <= n &&
            core_.CompareKeys(tree, page.GetEntryKey(e - 1), key, tree.KeySize) == 0)
          return e - 1;
      }
    }
  }
  return PageDeletePosition(tree, page, key);
}

void TOstrakIndexTree::KeepDeleteHint(const TIndexDescription& tree, uint32_t depth, uint32_t page,
                                      uint32_t entry) {
  if (depth > kHintDepth || tree.Number >= kIndexSlotCount) return;
  if (!deleteHints_) deleteHints_ = std::make_unique<std::array<TDeleteHint, kIndexSlotCount>>();
  TDeleteHint& hint = (*deleteHints_)[tree.Number];
  hint.Page[depth] = page;
  hint.Entry[depth] = entry;
}

void TOstrakIndexTree::CopyEntry(const TOstrakPage& from, uint32_t n, TOstrakPage& to,
                                 uint32_t after) {
  uint32_t pos = after;
  to.InsertEntry(from.GetEntryKey(n), pos);
  to.SetEntryPointer(pos, from.GetEntryPointer(n));
  to.SetEntryKeyCount(pos, from.GetEntryKeyCount(n));
  to.SetEntryDup(pos, from.GetEntryDup(n));
  to.SetEntryTrail(pos, from.GetEntryTrail(n));
}

void TOstrakIndexTree::RecomputeCompression(TOstrakPage& page) {
  page.Recompress();
}

// Insertion.

void TOstrakIndexTree::InsertKey(const TIndexDescription& tree, const uint8_t* key,
                                 uint32_t recordNumber, bool refuseDuplicate) {
  PrepareForUpdate(tree);
  const TKeyCopy k(key, tree.KeySize);
  ++treeEdits_;
  TPageRef page;
  const uint32_t root = core_.TableAccess().GetIndexRootPage(tree);
  if (root == 0) {
    NewIndexPage(tree, page);
    page->SetPageType(kPageRootLeaf);
    uint32_t pos = 0;
    page->InsertEntry(k.data(), pos);
    page->SetEntryPointer(pos, recordNumber);
    page->CompressEntry(pos, true, false);
    SetIndexRootPage(tree, page.Number());
    return;
  }
  if (!DescendAtEnd(tree, root, k.data(), page, true) &&
      !DescendAtEnd(tree, root, k.data(), page, false)) {
    DescendForUpdate(tree, root, k.data(), true, page);
    // The leaf's search ends on an equal key where the index holds one (a
    // key past either end has none).
    const uint32_t p = EntryPath[PathDepth];
    if (refuseDuplicate && p >= 1 && p <= page->GetEntryCount() &&
        core_.CompareKeys(tree, page->GetEntryKey(p), k.data(), tree.KeySize) == 0)
      core_.RaiseKeyViolation(tree);
  }
  InsertEntryInPage(tree, *page, k.data(), 0, recordNumber);
}

void TOstrakIndexTree::InsertKeysInOrder(const TIndexDescription& tree, const uint8_t* keys,
                                         const uint32_t* numbers, size_t count) {
  const uint16_t size = tree.KeySize;
  size_t i = 0;
  while (i < count) {
    PrepareForUpdate(tree);
    const uint8_t* key = keys + i * size;
    const uint32_t root = core_.TableAccess().GetIndexRootPage(tree);
    TPageRef leaf;
    if (root == 0 || !DescendAtEnd(tree, root, key, leaf, true)) {
      InsertKey(tree, key, numbers[i], false);
      ++i;
      continue;
    }
    ++treeEdits_;
    // The descent counted the run's first key in the nodes above; the others
    // are counted once the run ends, and before a split, which reads and
    // sets those counts.
    uint32_t more = 0;
    for (;;) {
      const uint32_t p = PutEntryInPage(tree, *leaf, key, 0, numbers[i]);
      ++i;
      if (leaf->IsFull()) {
        AddToPathCounts(tree, more);
        more = 0;
        SplitFullPage(tree, *leaf, p);
        break;
      }
      if (i == count) break;
      key = keys + i * size;
      // Still the rightmost leaf (it did not split): a key past its last key
      // is past every key of the index, as DescendAtEnd would find.
      if (core_.CompareKeys(tree, leaf->GetEntryKey(leaf->GetEntryCount()), key, size) >= 0) break;
      ++more;
      ++treeEdits_;
    }
    AddToPathCounts(tree, more);
  }
}

void TOstrakIndexTree::AddToPathCounts(const TIndexDescription& tree, uint32_t keys) {
  if (keys == 0) return;
  // The node at depth d is PagePath[d + 1], its entry on the path EntryPath[d].
  for (uint32_t d = 1; d < PathDepth; ++d) {
    TPageRef node;
    FetchForUpdate(tree, PagePath[d + 1], node, d > 1);
    if (!IsNode(*node) || EntryPath[d] < 1 || EntryPath[d] > node->GetEntryCount())
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    node->SetEntryKeyCount(EntryPath[d], node->GetEntryKeyCount(EntryPath[d]) + keys);
  }
}

// Keys appended in order (a result's rows, an auto-increment key) go past the
// last key of the index, down the last entry of every node; in a descending
// index (a date) before its first key, down the first entries. Where the last
// insert into the index went that way, this descent takes the same entries,
// each page straight from the cache, and compares only with the end leaf's
// end key: a key past it is past every separator on the way too (a separator
// is the first key of its subtree), so the general descent would take the
// same entries. The pages are handed out in the same order, and the counts
// and the path come out as that descent leaves them; nothing changes before
// the leaf confirms. A page not cached, or anything unusual, is left to the
// general descent.
bool TOstrakIndexTree::DescendAtEnd(const TIndexDescription& tree, uint32_t root,
                                    const uint8_t* key, TPageRef& leaf, bool right) {
  // A shared table qualifies too: PrepareForUpdate has dropped a cache that
  // another process's commit made stale, so every page still cached is
  // current, as the general descent takes it.
  if (!rightEndAllowed_ || tree.Number >= kIndexSlotCount) return false;
  const uint32_t bit = 1u << tree.Number;
  uint32_t& inserts = right ? rightEndInserts_ : leftEndInserts_;
  if ((inserts & bit) == 0) return false;
  constexpr uint32_t kDepth = 8;
  std::array<TOstrakPage*, kDepth + 1> path{};
  uint32_t depth = 0;
  // Whatever fails below gives back the pages taken so far.
  TPagesGiveBack<kDepth + 1> giveBack{*core_.table_, path, depth};
  TOstrakIndexFile& file = core_.table_->IndexFile();
  uint32_t number = root;
  for (;;) {
    if (depth >= kDepth) return false;
    core_.table_->Fault(TOstrakTableManager::TFaultPoint::IndexPage);
    TOstrakBuffer* buffer = nullptr;
    if (!file.GetCachedBuffer(static_cast<int32_t>(number), buffer)) return false;
    TOstrakPage& page = *static_cast<TOstrakPage*>(buffer);
    path[++depth] = &page;
    const uint8_t type = page.GetPageType();
    const bool isRoot = type == kPageRootNode || type == kPageRootLeaf;
    if (page.KeySize() != tree.KeySize || type > kPageRootLeaf || isRoot != (depth == 1) ||
        page.GetEntryCount() == 0)
      return false;
    if (IsLeaf(page)) break;
    number = page.GetEntryPointer(right ? page.GetEntryCount() : 1);
  }
  TOstrakPage& end = *path[depth];
  const uint32_t n = end.GetEntryCount();
  const bool past = right ? end.GetNextPage() == 0 &&
                                core_.CompareKeys(tree, end.GetEntryKey(n), key, tree.KeySize) < 0
                          : end.GetPrevPage() == 0 &&
                                core_.CompareKeys(tree, end.GetEntryKey(1), key, tree.KeySize) > 0;
  if (!past) {
    inserts &= ~bit;
    return false;
  }
  PagePath.fill(0);
  EntryPath.fill(0);
  for (uint32_t d = 1; d < depth; ++d) {
    const uint32_t entry = right ? path[d]->GetEntryCount() : 1;
    EntryPath[d] = entry;
    path[d]->IncEntryKeyCount(entry);
    PagePath[d + 1] = static_cast<uint32_t>(path[d]->Number);
    core_.table_->ReleaseIndexPage(path[d]);
    path[d] = nullptr;
  }
  PathDepth = static_cast<uint8_t>(depth);
  // Past the last entry, or before the first.
  EntryPath[depth] = right ? n : 0;
  leaf.Reset(core_.table_, path[depth]);
  path[depth] = nullptr;
  return true;
}

// Keys deleted in order (a DELETE walking its rows in the order of this
// index, or of one that follows it) lie one after the other in the leaf the
// last delete of the index went to, down the same node entries. Once two
// deletes in a row went to the same leaf, the next one first goes down that
// path again without a search: from the current root, each node's kept entry
// must still point at the next page kept, and the leaf must hold the key
// where the last delete left it (the next key up is there now, the next one
// down just before). Pointers from the root lead to one leaf only, and the
// leaf that holds a key is the key's leaf, so the path holds whatever
// changed since (a split or merge by this cursor or another of the process,
// which change the cached pages in place; another process's commit drops
// them); what no longer holds is left to the general descent. Cached pages only,
// handed out and given back in the general descent's order; nothing changes
// before the leaf confirms, then the counts and the path come out as the
// general descent leaves them.
bool TOstrakIndexTree::DescendKeptPath(const TIndexDescription& tree, uint32_t root,
                                       const uint8_t* key, TPageRef& leaf) {
  // A shared table qualifies too: PrepareForUpdate has dropped a cache that
  // another process's commit made stale, so every page still cached is
  // current, as the general descent takes it.
  if (!deleteHints_ || tree.Number >= kIndexSlotCount) return false;
  TDeleteHint& hint = (*deleteHints_)[tree.Number];
  const uint32_t depth = hint.Depth;
  if (!hint.SameLeaf || depth == 0 || depth > kHintDepth || hint.Page[1] != root) return false;
  std::array<TOstrakPage*, kHintDepth + 1> path{};
  uint32_t taken = 0;
  TPagesGiveBack<kHintDepth + 1> giveBack{*core_.table_, path, taken};
  TOstrakIndexFile& file = core_.table_->IndexFile();
  for (uint32_t d = 1; d <= depth; ++d) {
    core_.table_->Fault(TOstrakTableManager::TFaultPoint::IndexPage);
    TOstrakBuffer* buffer = nullptr;
    if (!file.GetCachedBuffer(static_cast<int32_t>(hint.Page[d]), buffer)) return false;
    TOstrakPage& page = *static_cast<TOstrakPage*>(buffer);
    path[++taken] = &page;
    const uint8_t type = page.GetPageType();
    const bool isRoot = type == kPageRootNode || type == kPageRootLeaf;
    const uint32_t n = page.GetEntryCount();
    if (page.KeySize() != tree.KeySize || type > kPageRootLeaf || isRoot != (d == 1) || n == 0 ||
        IsLeaf(page) != (d == depth))
      return false;
    const uint32_t e = hint.Entry[d];
    if (d < depth && (e < 1 || e > n || page.GetEntryPointer(e) != hint.Page[d + 1])) return false;
  }
  TOstrakPage& end = *path[depth];
  const uint32_t n = end.GetEntryCount();
  const uint32_t e = hint.Entry[depth];
  uint32_t at = 0;
  if (e >= 1 && e <= n && core_.CompareKeys(tree, end.GetEntryKey(e), key, tree.KeySize) == 0)
    at = e;
  else if (e >= 2 && e - 1 <= n &&
           core_.CompareKeys(tree, end.GetEntryKey(e - 1), key, tree.KeySize) == 0)
    at = e - 1;
  if (at == 0) return false;
  PagePath.fill(0);
  EntryPath.fill(0);
  for (uint32_t d = 1; d < depth; ++d) {
    EntryPath[d] = hint.Entry[d];
    path[d]->DecEntryKeyCount(hint.Entry[d]);
    PagePath[d + 1] = hint.Page[d];
    core_.table_->ReleaseIndexPage(path[d]);
    path[d] = nullptr;
  }
  PathDepth = static_cast<uint8_t>(depth);
  EntryPath[depth] = at;
  hint.Entry[depth] = at;
  ++core_.Stats.KeptDeletePaths;
  leaf.Reset(core_.table_, path[depth]);
  path[depth] = nullptr;
  return true;
}

void TOstrakIndexTree::DescendForUpdate(const TIndexDescription& tree, uint32_t root,
                                        const uint8_t* key, bool inserting, TPageRef& page) {
  if (!inserting && DescendKeptPath(tree, root, key, page)) return;
  // The leaf the last delete of the index went to.
  uint32_t lastLeaf = 0;
  if (!inserting && deleteHints_ && tree.Number < kIndexSlotCount) {
    const TDeleteHint& hint = (*deleteHints_)[tree.Number];
    if (hint.Depth != 0) lastLeaf = hint.Page[hint.Depth];
  }
  PathDepth = 1;
  PagePath.fill(0);
  EntryPath.fill(0);
  FetchForUpdate(tree, root, page, false);
  if ((page->GetPageType() != kPageRootNode && page->GetPageType() != kPageRootLeaf) ||
      page->GetEntryCount() == 0)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  // The counts change on the way down: every node passed gains (loses) the
  // key below it.
  auto position = [&](const TOstrakPage& p) {
    if (inserting) return PageInsertPosition(tree, p, key);
    const uint32_t e = HintedDeletePosition(tree, p, key, PathDepth);
    KeepDeleteHint(tree, PathDepth, static_cast<uint32_t>(p.Number), e);
    return e;
  };
  // Whether an insert takes the last (first) entry all the way down (see
  // DescendAtEnd).
  bool rightEnd = inserting, leftEnd = inserting;
  while (IsNode(*page)) {
    const uint32_t p = position(*page);
    rightEnd = rightEnd && p == page->GetEntryCount();
    leftEnd = leftEnd && p == 1;
    EntryPath[PathDepth] = p;
    if (inserting)
      page->IncEntryKeyCount(p);
    else
      page->DecEntryKeyCount(p);
    TPageRef child;
    FetchForUpdate(tree, page->GetEntryPointer(p), child, true);
    if (child->GetEntryCount() == 0 || PathDepth >= kMaxPathDepth)
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    ++PathDepth;
    PagePath[PathDepth] = page.Number();
    page = std::move(child);
  }
  EntryPath[PathDepth] = position(*page);
  if (!inserting && deleteHints_ && tree.Number < kIndexSlotCount) {
    TDeleteHint& hint = (*deleteHints_)[tree.Number];
    hint.Depth = PathDepth <= kHintDepth ? PathDepth : 0;
    hint.SameLeaf = hint.Depth != 0 && lastLeaf == page.Number();
  }
  if (inserting && tree.Number < kIndexSlotCount) {
    const uint32_t bit = 1u << tree.Number;
    if (rightEnd && EntryPath[PathDepth] == page->GetEntryCount() && page->GetNextPage() == 0)
      rightEndInserts_ |= bit;
    else
      rightEndInserts_ &= ~bit;
    if (leftEnd && EntryPath[PathDepth] == 0 && page->GetPrevPage() == 0)
      leftEndInserts_ |= bit;
    else
      leftEndInserts_ &= ~bit;
  }
}

uint32_t TOstrakIndexTree::FetchParent(const TIndexDescription& tree, const TOstrakPage& page,
                                       TPageRef& parent) {
  const uint32_t parentNumber = PagePath[PathDepth];
  if (parentNumber == 0 || PathDepth < 2) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  FetchForUpdate(tree, parentNumber, parent, false);
  const uint32_t q = EntryPath[PathDepth - 1];
  if (!IsNode(*parent) || q < 1 || q > parent->GetEntryCount() ||
      parent->GetEntryPointer(q) != static_cast<uint32_t>(page.Number))
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return q;
}

void TOstrakIndexTree::InsertEntryInPage(const TIndexDescription& tree, TOstrakPage& page,
                                         const uint8_t* key, uint32_t keysBelow, uint32_t pointer) {
  const uint32_t p = PutEntryInPage(tree, page, key, keysBelow, pointer);
  if (page.IsFull()) SplitFullPage(tree, page, p);
}

uint32_t TOstrakIndexTree::PutEntryInPage(const TIndexDescription& tree, TOstrakPage& page,
                                          const uint8_t* key, uint32_t keysBelow,
                                          uint32_t pointer) {
  const TKeyCopy k(key, tree.KeySize);
  uint32_t p = std::min<uint32_t>(EntryPath[PathDepth], page.GetEntryCount());
  // A compressed leaf takes the key in one step; an uncompressed one (a
  // table's usual index) keeps the steps below, without the call.
  if (IsLeaf(page) && page.Compression() != 0 && page.Compression() <= 3) {
    if (const uint32_t put = page.PutLeafEntry(k.data(), p, pointer); put != 0) {
      EntryPath[PathDepth] = put;
      if (put == 1) PropagateFirstKey(tree, page, k.data());
      return put;
    }
  }
  page.InsertEntry(k.data(), p);
  EntryPath[PathDepth] = p;
  page.SetEntryPointer(p, pointer);
  if (IsNode(page)) page.SetEntryKeyCount(p, keysBelow);
  page.CompressEntry(p, true, false);
  PropagateFirstKey(tree, page, k.data());
  return p;
}

void TOstrakIndexTree::SplitFullPage(const TIndexDescription& tree, TOstrakPage& page, uint32_t p) {
  const bool wasRoot = page.GetPageType() == kPageRootNode || page.GetPageType() == kPageRootLeaf;
  if (!wasRoot && ShiftToSibling(tree, page)) return;
  TPageRef fresh;
  NewIndexPage(tree, fresh);
  SplitPage(tree, page, *fresh, SplitKeep(page, p));
  if (!wasRoot) {
    TPageRef parent;
    const uint32_t q = FetchParent(tree, page, parent);
    TLevelUp up(PathDepth);
    parent->SetEntryKeyCount(q, page.GetTotalKeyCount());
    InsertEntryInPage(tree, *parent, fresh->GetEntryKey(1), fresh->GetTotalKeyCount(),
                      fresh.Number());
    return;
  }
  // The root grows: only a root met at depth 1 may split.
  if (PathDepth != 1) core_.RaiseNamedByDisplay(OSTRAK_TABLEFULL);
  TPageRef root;
  NewIndexPage(tree, root);
  root->SetPageType(kPageRootNode);
  uint32_t pos = 0;
  root->InsertEntry(page.GetEntryKey(1), pos);
  root->SetEntryPointer(pos, static_cast<uint32_t>(page.Number));
  root->SetEntryKeyCount(pos, page.GetTotalKeyCount());
  root->InsertEntry(fresh->GetEntryKey(1), pos);
  root->SetEntryPointer(pos, fresh.Number());
  root->SetEntryKeyCount(pos, fresh->GetTotalKeyCount());
  root->ComputeUsedBytes();
  SetIndexRootPage(tree, root.Number());
  EntryPath[1] = 2;
}

// How many entries an overfull page keeps when the entry just put at
// `position` made it split. Keys put in order at an end of the index (an
// auto-increment key, a date, or either of them in a descending index) would
// leave every half-split page half empty for good, as nothing ever comes
// back into its range: there the page keeps all but the new key (at the right
// end) or only the new key (at the left end), and the pages it leaves behind
// are full. Anywhere else the page splits in half, leaving room on both
// sides for keys that fall between; so do nodes, which must keep half their
// capacity.
uint32_t TOstrakIndexTree::SplitKeep(const TOstrakPage& page, uint32_t position) const {
  const uint32_t n = page.GetEntryCount();
  if (IsLeaf(page) && n >= 3) {
    if (position == n && page.GetNextPage() == 0) return n - 1;
    if (position == 1 && page.GetPrevPage() == 0) return 1;
  }
  return n - n / 2;
}

// An overfull leaf first hands entries to a neighbour under the same parent
// that has room: a split would leave two half-empty leaves, and keys put
// inside a run of equal values (kept in record number order) never fill
// them again. The two leaves come out even. Only uncompressed leaves, whose
// room is their entry count; the next leaf first, then the previous one.
bool TOstrakIndexTree::ShiftToSibling(const TIndexDescription& tree, TOstrakPage& page) {
  if (!IsLeaf(page) || tree.Compression != 0 || PathDepth < 2) return false;
  TPageRef parent;
  const uint32_t q = FetchParent(tree, page, parent);
  const uint32_t max = page.GetMaxEntries();
  const uint32_t n = page.GetEntryCount();
  for (const bool next : {true, false}) {
    if (next ? q >= parent->GetEntryCount() : q <= 1) continue;
    const uint32_t number = parent->GetEntryPointer(next ? q + 1 : q - 1);
    if (number != (next ? page.GetNextPage() : page.GetPrevPage()))
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    TPageRef sibling;
    FetchForUpdate(tree, number, sibling, true);
    if (sibling->GetPageType() != page.GetPageType())
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    const uint32_t r = sibling->GetEntryCount();
    if (r >= max || n <= r + 1) continue;
    const uint32_t m = (n - r) / 2;
    if (next) {
      for (uint32_t i = n; i > n - m; --i) CopyEntry(page, i, *sibling, 0);
      page.SetEntryCount(static_cast<uint16_t>(n - m));
      parent->SetEntryKey(sibling->GetEntryKey(1), q + 1);
      parent->SetEntryKeyCount(q + 1, sibling->GetTotalKeyCount());
    } else {
      sibling->AppendEntries(page, 1, m);
      for (uint32_t i = 0; i < m; ++i) {
        uint32_t first = 1;
        page.DeleteEntry(first);
      }
      parent->SetEntryKey(page.GetEntryKey(1), q);
      parent->SetEntryKeyCount(q - 1, sibling->GetTotalKeyCount());
    }
    parent->SetEntryKeyCount(q, page.GetTotalKeyCount());
    RecomputeCompression(*sibling);
    RecomputeCompression(page);
    if (page.IsFull() || sibling->IsFull()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    return true;
  }
  return false;
}

void TOstrakIndexTree::SplitPage(const TIndexDescription& tree, TOstrakPage& oldPage,
                                 TOstrakPage& newPage, uint32_t keep) {
  const bool node = IsNode(oldPage);
  const uint32_t n = oldPage.GetEntryCount();
  if (keep < 1 || keep >= n) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const uint8_t type = node ? kPageNode : kPageLeaf;
  oldPage.SetPageType(type);
  newPage.SetPageType(type);
  newPage.AppendEntries(oldPage, keep + 1, n - keep);
  oldPage.SetEntryCount(static_cast<uint16_t>(keep));
  const uint32_t next = oldPage.GetNextPage();
  if (next != 0) {
    TPageRef after;
    FetchForUpdate(tree, next, after, true);
    after->SetPrevPage(static_cast<uint32_t>(newPage.Number));
    newPage.SetNextPage(next);
  }
  oldPage.SetNextPage(static_cast<uint32_t>(newPage.Number));
  newPage.SetPrevPage(static_cast<uint32_t>(oldPage.Number));
  RecomputeCompression(newPage);
  RecomputeCompression(oldPage);
  if (node || tree.Compression == 0) return;
  // A compressed leaf splits by bytes as well: move entries across until
  // both halves fit.
  const int32_t usable = static_cast<int32_t>(core_.TableAccess().GetIndexPageDataSize());
  auto used = [](const TOstrakPage& p) { return static_cast<int32_t>(p.GetUsedBytes()); };
  if (used(oldPage) > usable) {
    while (used(oldPage) > usable && oldPage.GetEntryCount() > 1) {
      CopyEntry(oldPage, oldPage.GetEntryCount(), newPage, 0);
      uint32_t last = oldPage.GetEntryCount();
      oldPage.DeleteEntry(last);
      RecomputeCompression(oldPage);
      RecomputeCompression(newPage);
    }
  } else if (used(newPage) > usable) {
    while (used(newPage) > usable && newPage.GetEntryCount() > 1) {
      CopyEntry(newPage, 1, oldPage, oldPage.GetEntryCount());
      uint32_t first = 1;
      newPage.DeleteEntry(first);
      RecomputeCompression(oldPage);
      RecomputeCompression(newPage);
    }
  }
  if (used(oldPage) > usable || used(newPage) > usable)
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
}

void TOstrakIndexTree::PropagateFirstKey(const TIndexDescription& tree, TOstrakPage& page,
                                         const uint8_t* key) {
  (void)page;
  if (PagePath[PathDepth] == 0 || EntryPath[PathDepth] != 1) return;
  const TKeyCopy k(key, tree.KeySize);
  TPageRef parent;
  FetchForUpdate(tree, PagePath[PathDepth], parent, false);
  TLevelUp up(PathDepth);
  uint32_t& q = EntryPath[PathDepth];
  if (q == 0) q = 1;
  if (!IsNode(*parent) || q > parent->GetEntryCount())
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  parent->SetEntryKey(k.data(), q);
  PropagateFirstKey(tree, *parent, k.data());
}

// Deletion.

void TOstrakIndexTree::DeleteKey(const TIndexDescription& tree, const uint8_t* key) {
  PrepareForUpdate(tree);
  const TKeyCopy k(key, tree.KeySize);
  const uint32_t root = core_.TableAccess().GetIndexRootPage(tree);
  if (root == 0) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  TPageRef page;
  DescendForUpdate(tree, root, k.data(), false, page);
  // One descent finds and counts: the nodes passed lost the key on the way
  // down, so a leaf without it gives those counts back before the error and
  // the tree stays as it was.
  const uint32_t p = EntryPath[PathDepth];
  if (p < 1 || p > page->GetEntryCount() ||
      core_.CompareKeys(tree, page->GetEntryKey(p), k.data(), tree.KeySize) != 0) {
    page.Release();
    for (uint32_t depth = 1; depth < PathDepth; ++depth) {
      TPageRef node;
      FetchForUpdate(tree, PagePath[depth + 1], node, depth > 1);
      node->IncEntryKeyCount(EntryPath[depth]);
    }
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  }
  ++treeEdits_;
  DeleteEntryFromPage(tree, *page);
}

void TOstrakIndexTree::ReplaceKey(const TIndexDescription& tree, const uint8_t* oldKey,
                                  const uint8_t* newKey, uint32_t recordNumber) {
  DeleteKey(tree, oldKey);
  InsertKey(tree, newKey, recordNumber);
}

void TOstrakIndexTree::DeleteEntryFromPage(const TIndexDescription& tree, TOstrakPage& page) {
  uint32_t p = EntryPath[PathDepth];
  if (p < 1 || p > page.GetEntryCount()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  page.RemoveEntry(p);
  EntryPath[PathDepth] = p;
  if (page.GetEntryCount() > 0) PropagateFirstKey(tree, page, page.GetEntryKey(p));
  if (IsLeaf(page)) {
    if (page.GetEntryCount() > 0) return;
    if (page.GetPageType() == kPageRootLeaf) {
      page.SetPrevPage(0);
      page.SetNextPage(0);
      FreeIndexPageToList(page);
      SetIndexRootPage(tree, 0);
      return;
    }
    RemoveEmptyPage(tree, page);
    return;
  }
  DeleteFromNode(tree, page);
}

void TOstrakIndexTree::DeleteFromNode(const TIndexDescription& tree, TOstrakPage& page) {
  const uint32_t count = page.GetEntryCount();
  if (page.GetPageType() == kPageRootNode) {
    // The root is tested before any occupancy rule: a root node with one
    // entry hands over to its child, one with none leaves the index empty.
    if (count == 1) {
      CollapseRoot(tree, page);
    } else if (count == 0) {
      page.SetPrevPage(0);
      page.SetNextPage(0);
      FreeIndexPageToList(page);
      SetIndexRootPage(tree, 0);
    }
    return;
  }
  if (count == 0) {
    RemoveEmptyPage(tree, page);
    return;
  }
  if (count >= page.GetMaxEntries() / 2) return;
  TPageRef parent;
  const uint32_t q = FetchParent(tree, page, parent);
  TLevelUp up(PathDepth);
  // A page without a sibling under its own parent stays as it is: the only
  // neighbours it has belong to other parents.
  if (parent->GetEntryCount() < 2) return;
  BorrowOrMerge(tree, page, *parent, q);
}

void TOstrakIndexTree::RemoveEmptyPage(const TIndexDescription& tree, TOstrakPage& page) {
  TPageRef parent;
  FetchParent(tree, page, parent);
  TLevelUp up(PathDepth);  // the parent's entry for the page goes next
  Unlink(tree, page);
  page.SetPrevPage(0);
  page.SetNextPage(0);
  FreeIndexPageToList(page);
  DeleteEntryFromPage(tree, *parent);
}

void TOstrakIndexTree::CollapseRoot(const TIndexDescription& tree, TOstrakPage& root) {
  const uint32_t childNumber = root.GetEntryPointer(1);
  TPageRef child;
  FetchForUpdate(tree, childNumber, child, true);
  child->SetPageType(child->GetPageType() == kPageLeaf ? kPageRootLeaf : kPageRootNode);
  child->SetPrevPage(0);
  child->SetNextPage(0);
  SetIndexRootPage(tree, childNumber);
  root.SetPrevPage(0);
  root.SetNextPage(0);
  FreeIndexPageToList(root);
  // Where a node may keep a single entry (capacity 2 or 3), the new root can
  // be one: it hands over in turn.
  if (child->GetPageType() == kPageRootNode && child->GetEntryCount() == 1)
    CollapseRoot(tree, *child);
}

void TOstrakIndexTree::Unlink(const TIndexDescription& tree, TOstrakPage& page) {
  const uint32_t prev = page.GetPrevPage();
  const uint32_t next = page.GetNextPage();
  if (prev != 0) {
    TPageRef before;
    FetchForUpdate(tree, prev, before, true);
    before->SetNextPage(next);
  }
  if (next != 0) {
    TPageRef after;
    FetchForUpdate(tree, next, after, true);
    after->SetPrevPage(prev);
  }
}

void TOstrakIndexTree::BorrowOrMerge(const TIndexDescription& tree, TOstrakPage& page,
                                     TOstrakPage& parent, uint32_t q) {
  const uint32_t max = page.GetMaxEntries();
  if (q > 1) {
    // Left sibling: the entry before ours in the same parent.
    const uint32_t leftNumber = parent.GetEntryPointer(q - 1);
    if (leftNumber != page.GetPrevPage()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    TPageRef left;
    FetchForUpdate(tree, leftNumber, left, true);
    if (left->GetPageType() != page.GetPageType()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    const uint32_t t = page.GetEntryCount() + left->GetEntryCount();
    if (t >= max) {
      const uint32_t keepLeft = t - t / 2;
      while (left->GetEntryCount() > keepLeft) {
        CopyEntry(*left, left->GetEntryCount(), page, 0);
        uint32_t last = left->GetEntryCount();
        left->DeleteEntry(last);
      }
      parent.SetEntryKey(page.GetEntryKey(1), q);
      parent.SetEntryKeyCount(q, page.GetTotalKeyCount());
      parent.SetEntryKeyCount(q - 1, left->GetTotalKeyCount());
      return;
    }
    for (uint32_t i = 1; i <= page.GetEntryCount(); ++i)
      CopyEntry(page, i, *left, left->GetEntryCount());
    const uint32_t after = page.GetNextPage();
    left->SetNextPage(after);
    if (after != 0) {
      TPageRef next;
      FetchForUpdate(tree, after, next, true);
      next->SetPrevPage(leftNumber);
    }
    page.SetPrevPage(0);
    page.SetNextPage(0);
    FreeIndexPageToList(page);
    parent.SetEntryKeyCount(q - 1, left->GetTotalKeyCount());
    EntryPath[PathDepth] = q;
    DeleteEntryFromPage(tree, parent);
    return;
  }
  // Right sibling: only for the parent's first entry.
  const uint32_t rightNumber = parent.GetEntryPointer(q + 1);
  if (rightNumber != page.GetNextPage()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  TPageRef right;
  FetchForUpdate(tree, rightNumber, right, true);
  if (right->GetPageType() != page.GetPageType()) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  const uint32_t t = page.GetEntryCount() + right->GetEntryCount();
  if (t >= max) {
    const uint32_t keepPage = t / 2;
    while (page.GetEntryCount() < keepPage) {
      CopyEntry(*right, 1, page, page.GetEntryCount());
      uint32_t first = 1;
      right->DeleteEntry(first);
    }
    parent.SetEntryKeyCount(q, page.GetTotalKeyCount());
    parent.SetEntryKey(right->GetEntryKey(1), q + 1);
    parent.SetEntryKeyCount(q + 1, right->GetTotalKeyCount());
    // The page's separator follows its first key (which changes when the
    // page had been emptied), upwards while it is the first entry.
    const std::vector<uint8_t> first(page.GetEntryKey(1), page.GetEntryKey(1) + tree.KeySize);
    parent.SetEntryKey(first.data(), q);
    EntryPath[PathDepth] = q;
    PropagateFirstKey(tree, parent, first.data());
    return;
  }
  for (uint32_t i = page.GetEntryCount(); i >= 1; --i) CopyEntry(page, i, *right, 0);
  const uint32_t before = page.GetPrevPage();
  right->SetPrevPage(before);
  if (before != 0) {
    TPageRef prev;
    FetchForUpdate(tree, before, prev, true);
    prev->SetNextPage(rightNumber);
  }
  page.SetPrevPage(0);
  page.SetNextPage(0);
  FreeIndexPageToList(page);
  parent.SetEntryKey(right->GetEntryKey(1), q + 1);
  parent.SetEntryKeyCount(q + 1, right->GetTotalKeyCount());
  EntryPath[PathDepth] = q;
  DeleteEntryFromPage(tree, parent);
}

// Lookups and verification.

bool TOstrakIndexTree::KeyExistsAttempt(const TIndexDescription& tree, const uint8_t* key,
                                        bool& exists) {
  TLeafWalk walk;
  bool hit = false, retry = false;
  if (!Descend(tree, TDescent::Exact, key, tree.KeySize, false, walk, hit, retry)) {
    if (retry) return false;
    exists = false;
    return true;
  }
  exists = hit;
  return true;
}

bool TOstrakIndexTree::KeyExists(const TIndexDescription& tree, const uint8_t* key) {
  bool exists = false;
  core_.Restarting(OSTRAK_INDEXCORRUPT, [&] { return KeyExistsAttempt(tree, key, exists); });
  return exists;
}

bool TOstrakIndexTree::VerifyIndexSubtree(const TIndexDescription& tree, uint32_t pageNumber,
                                          const uint8_t* firstKey, uint32_t expectedCount) {
  struct TEntry {
    std::vector<uint8_t> Key;
    uint32_t Child;
    uint32_t Count;
  };
  // Depth-first, one page held at a time.
  std::function<bool(uint32_t, const uint8_t*, uint32_t, uint32_t)> verify =
      [&](uint32_t number, const uint8_t* first, uint32_t expected, uint32_t depth) -> bool {
    if (depth > kMaxPathDepth || number < 1 || number > core_.table_->GetIndexPageCount())
      return false;
    TPageRef page;
    if (!FetchPage(tree, number, page)) return false;
    const uint32_t n = page->GetEntryCount();
    if (n == 0) return false;
    const uint8_t type = page->GetPageType();
    if (depth > 1 && type != kPageNode && type != kPageLeaf) return false;
    if (first != nullptr && core_.CompareKeys(tree, page->GetEntryKey(1), first, tree.KeySize) != 0)
      return false;
    uint64_t total = 0;
    if (IsNode(*page)) {
      std::vector<TEntry> entries;
      for (uint32_t i = 1; i <= n; ++i)
        entries.push_back(
            {std::vector<uint8_t>(page->GetEntryKey(i), page->GetEntryKey(i) + tree.KeySize),
             page->GetEntryPointer(i), page->GetEntryKeyCount(i)});
      page.Release();
      for (const TEntry& e : entries) {
        if (!verify(e.Child, e.Key.data(), e.Count, depth + 1)) return false;
        total += e.Count;
      }
    } else {
      const uint32_t records = core_.table_->GetPhysicalRecordCount();
      for (uint32_t i = 1; i <= n; ++i) {
        const uint32_t r = page->GetEntryPointer(i);
        if (r < 1 || r > records) return false;
      }
      total = n;
    }
    return tree.NoKeyStats != 0 || total == expected;
  };
  try {
    return verify(pageNumber, firstKey, expectedCount, 1);
  } catch (const EOstrakEngineError&) {
    return false;
  }
}

bool TOstrakIndexTree::VerifyKeyPath(const TIndexDescription& tree, const uint8_t* key,
                                     uint32_t recordNumber) {
  try {
    TPageRef page;
    bool retry = false;
    if (!GetRootPageChecked(tree, page, retry)) return false;
    for (uint32_t depth = 1; depth <= kMaxPathDepth; ++depth) {
      bool hit = false;
      const uint32_t i = SearchPage(tree, *page, key, tree.KeySize, hit);
      if (IsLeaf(*page)) return hit && page->GetEntryPointer(i) == recordNumber;
      const std::vector<uint8_t> separator(page->GetEntryKey(i),
                                           page->GetEntryKey(i) + tree.KeySize);
      const uint32_t child = page->GetEntryPointer(i);
      page.Release();
      if (!FetchChild(tree, child, page)) return false;
      if (core_.CompareKeys(tree, separator.data(), page->GetEntryKey(1), tree.KeySize) != 0)
        return false;
    }
    return false;
  } catch (const EOstrakEngineError&) {
    return false;
  }
}

}  // namespace ostrak
