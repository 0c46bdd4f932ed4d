// TOstrakIndexTree: one index's B+-tree, named by its tree handle (the
// slot's description, IndexSet.h), which every step takes first: both
// sides of the tree. Reads: the descents from the root (each chooses an
// entry per page and sums the keys before it), the in-page searches and the
// plain steps along the leaf level (IndexTreeSearch.cpp). Edits: insert,
// delete and replace of keys, the descents that edit the tree, splits,
// shifts, merges and root growth and collapse, the exact lookup and the two
// verification walks (IndexTree.cpp). Pages: the checked fetches of a
// tree's pages and root, the free list pages come from and go back to, and
// the pinned page references every part holds them by (TPageRef,
// IndexTreePages.cpp). Nothing here reads the cursor's
// current index, its view or its position: a caller that walks for the view
// (the position, the view's range bounds, the conditions' walks) passes the
// handle of the slot it walks and applies its own tests to the entries the
// tree steps onto.
//
// It owns the descent path of the last edit (PagePath, EntryPath by depth,
// PathDepth), the count of this cursor's own page changes (TreeEdits, read
// by the stamps of the navigation's memos) and the per-slot guesses that
// spare descents: the delete hints and the end-insert marks.
//
// Rules it keeps:
// - Shapes: an index is empty (root 0), a single root leaf (type 3), or a
//   root node (type 0) over nodes (type 1) and leaves (type 2), each level a
//   chain through its previous and next links (0 at both ends). A separator
//   equals the first key of its child's subtree; a node entry's count is the
//   number of leaf entries below it (unless the index keeps no counts).
//   Leaves go only when empty; non-root nodes keep at least (maximum div 2)
//   entries, except that an emptied node goes like an empty leaf; a root
//   node with one entry hands the root to its child.
// - Pages from the file steer every walk: a descent accepts below the root
//   only pages of type 1 or 2 with entries and the tree's key size, at most
//   64 levels; a step to the next (prior) leaf needs a leaf with entries
//   whose first key sorts after (last key before) the key it left, never a
//   link to itself and never more leaves crossed than the file holds; every
//   breach raises 8965 before the caller writes anything. A read holds one
//   page at a time; a failed fetch reports retry and the caller's
//   operation starts again.
// - The cache may drop buffers during a fetch (TableAccess.h). An edit holds
//   several pages, so PrepareForUpdate first makes sure the table cannot
//   change under it (exclusive, commits shut out, or the read lock taken); a
//   failed fetch there is a damaged table (8965).
// - Keys are compared only by the core's CompareKeys with the handle given:
//   one step per key field, one memcmp for locale 0 without descending
//   fields.
// - A delete hint or an end-insert mark is a first guess only: cached pages
//   whose own keys and links confirm it, else the general descent; nothing
//   changes before the leaf confirms.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

// A leaf seen in a tree: its page, one entry of it and that entry's place in
// the index (its sequence), as of the tree's stamp. While the stamp holds the
// leaf is as it was, so any entry of it has the sequence Sequence - Entry +
// its number (the position's known leaf, the conditions' last walked leaf).
struct TOstrakLeafMemo {
  uint32_t Page = 0;
  uint32_t Entry = 0;
  uint32_t Sequence = 0;
  TTreeStamp Stamp;
};

class TOstrakIndexTree {
 public:
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  // A pinned page of the table's cache, given back when the reference ends.
  class TPageRef {
   public:
    TPageRef() = default;
    ~TPageRef() { Release(); }
    TPageRef(const TPageRef&) = delete;
    TPageRef& operator=(const TPageRef&) = delete;
    TPageRef(TPageRef&& other) noexcept { *this = std::move(other); }
    TPageRef& operator=(TPageRef&& other) noexcept;
    void Reset(TOstrakTableManager* table, TOstrakPage* page);
    void Release();
    TOstrakPage* operator->() const { return page_; }
    TOstrakPage& operator*() const { return *page_; }
    TOstrakPage* Get() const { return page_; }
    explicit operator bool() const { return page_ != nullptr; }
    uint32_t Number() const { return page_ != nullptr ? static_cast<uint32_t>(page_->Number) : 0; }

   private:
    TOstrakTableManager* table_ = nullptr;
    TOstrakPage* page_ = nullptr;
  };
  // A position in the leaf level while a walk runs.
  struct TLeafWalk {
    TPageRef Page;
    uint32_t Entry = 0;
    uint32_t Sequence = 0;
    uint32_t Crossed = 0;  // pages crossed: never more than the file holds
  };
  // What a step did: Moved onto another entry, Accepted there (a caller's
  // tests may refuse it), or Retry (a fetch found the table changed).
  struct TStepResult {
    bool Accepted = false;
    bool Moved = false;
    bool Retry = false;
  };
  // How a descent chooses its entry on each page.
  enum class TDescent { First, Last, Nearest, NearestInRange, Exact, LowerBound, UpperBound };
  explicit TOstrakIndexTree(TOstrakCursorCore& core) : core_(core) {}
  TOstrakIndexTree(const TOstrakIndexTree&) = delete;
  TOstrakIndexTree& operator=(const TOstrakIndexTree&) = delete;

  // With `refuseDuplicate` (a unique index) an equal key already in the
  // index raises the key violation at the leaf; the node counts the descent
  // raised stay changed, for the caller's change unit to put back.
  void InsertKey(const TIndexDescription& tree, const uint8_t* key, uint32_t recordNumber,
                 bool refuseDuplicate = false);
  void DeleteKey(const TIndexDescription& tree, const uint8_t* key);
  void ReplaceKey(const TIndexDescription& tree, const uint8_t* oldKey, const uint8_t* newKey,
                  uint32_t recordNumber);
  // Keys in ascending order with their record numbers, as InsertKey puts
  // them one after another: each run past the end of the rightmost leaf
  // that fits in it takes one end descent.
  void InsertKeysInOrder(const TIndexDescription& tree, const uint8_t* keys,
                         const uint32_t* numbers, size_t count);
  bool KeyExists(const TIndexDescription& tree, const uint8_t* key);
  bool VerifyIndexSubtree(const TIndexDescription& tree, uint32_t pageNumber,
                          const uint8_t* firstKey, uint32_t expectedCount);
  bool VerifyKeyPath(const TIndexDescription& tree, const uint8_t* key, uint32_t recordNumber);

  // Reads (IndexTreeSearch.cpp).
  // From the root of `tree` to a leaf entry, which `walk` then stands on
  // with its sequence number (its 1-based place in the whole index). False
  // with retry clear when the index is empty, with retry set when a fetch
  // found the table changed. `length` bytes are compared by Exact,
  // `nearest` makes Nearest take the next key when none is equal, and
  // NearestInRange never goes past an entry above `rangeEnd` looking for it.
  bool Descend(const TIndexDescription& tree, TDescent how, const uint8_t* key, uint16_t length, bool nearest,
               TLeafWalk& walk, bool& hit, bool& retry, const uint8_t* rangeEnd = nullptr);
  uint32_t ChooseEntry(const TIndexDescription& tree, TDescent how, const TOstrakPage& page, const uint8_t* key,
                       uint16_t length, bool nearest, const uint8_t* rangeEnd, bool& hit) const;
  // One entry on along the leaf level (Accepted and Moved when it moved,
  // neither at the level's end, Retry when the next leaf's fetch found the
  // table changed). Inside the leaf held it is a count; across leaves the
  // page checks above hold.
  TStepResult StepEntry(const TIndexDescription& tree, TLeafWalk& walk, bool forward) {
    const uint32_t count = walk.Page->GetEntryCount();
    if (forward ? walk.Entry < count : walk.Entry > 1) {
      if (forward) {
        ++walk.Entry;
        ++walk.Sequence;
      } else {
        --walk.Entry;
        --walk.Sequence;
      }
      return {true, true, false};
    }
    return StepAcrossLeaves(tree, walk, forward);
  }
  // In-page searches (positions 1-based; 8965 on an empty page): the
  // nearest key's entry (with `rangeEnd`: none above it); the first and the
  // last entry; the entry a lower (upper) bound descent takes; the equal
  // entry, or 0 with the last entry lower than the key in `lastLower` (0
  // when none); the entry an exact descent takes.
  uint32_t SearchPageNearest(const TIndexDescription& tree, const TOstrakPage& page, const uint8_t* key,
                             bool nearest, const uint8_t* rangeEnd, bool& hit) const;
  uint32_t PageFirstEntry(const TOstrakPage& page) const;
  uint32_t PageLastEntry(const TOstrakPage& page) const;
  uint32_t PageLowerBound(const TIndexDescription& tree, const TOstrakPage& page, const uint8_t* key) const;
  uint32_t PageUpperBound(const TIndexDescription& tree, const TOstrakPage& page, const uint8_t* key) const;
  uint32_t LocateInPage(const TIndexDescription& tree, const TOstrakPage& page, const uint8_t* key,
                        uint16_t length, uint32_t& lastLower) const;
  uint32_t SearchPage(const TIndexDescription& tree, const TOstrakPage& page, const uint8_t* key,
                      uint16_t length, bool& hit) const;

  // Page fetches (IndexTreePages.cpp). A page of `tree`: false when the
  // table changed (restart); 8965 for a number outside the file or a page of
  // another key size. A child also needs the type of a node or a leaf with
  // entries; a fetch for an edit raises 8965 where a read would restart.
  bool FetchPage(const TIndexDescription& tree, uint32_t number, TPageRef& page);
  bool FetchChild(const TIndexDescription& tree, uint32_t number, TPageRef& page);
  void FetchForUpdate(const TIndexDescription& tree, uint32_t number, TPageRef& page, bool child);
  // False with retry clear when the index is empty, with retry set when the
  // table changed; 8965 unless the root is of a root type with entries.
  bool GetRootPageChecked(const TIndexDescription& tree, TPageRef& page, bool& retry);
  void SetIndexRootPage(const TIndexDescription& tree, uint32_t page);
  // The free-list head (a page with no entries) or a new page, unlinked;
  // NewIndexPage binds it to `tree`.
  void TakeIndexPage(uint8_t slot, TPageRef& page);
  void NewIndexPage(const TIndexDescription& tree, TPageRef& page);
  void FreeIndexPageToList(TOstrakPage& page);
  void SetFreeIndexPageHead(uint32_t page);
  // A page buffer of the index file's, cleared for `tree` (the physical
  // order for a handle of no slot).
  std::unique_ptr<TOstrakPage> AllocIndexPageBuffer(const TIndexDescription& tree) const;

  // Off: every insert takes the general descent (a test compares the two).
  void AllowRightEndDescent(bool allowed) { rightEndAllowed_ = allowed; }
  // This cursor's own page changes so far.
  uint64_t TreeEdits() const { return treeEdits_; }

  // The path of the last edit's descent, by depth.
  uint8_t PathDepth = 0;
  std::array<uint32_t, kMaxPathDepth + 1> PagePath{};
  std::array<uint32_t, kMaxPathDepth + 1> EntryPath{};

 private:
  TStepResult StepAcrossLeaves(const TIndexDescription& tree, TLeafWalk& walk, bool forward);
  void PrepareForUpdate(const TIndexDescription& tree);
  // From the root to the leaf of `key`, recording the path and adjusting the
  // node counts; `page` ends on the leaf.
  void DescendForUpdate(const TIndexDescription& tree, uint32_t root, const uint8_t* key,
                        bool inserting, TPageRef& page);
  // The same descent for a key past every key of the index, down the last
  // entries (`right`), or before every key, down the first entries; false,
  // with nothing changed, where that does not hold.
  bool DescendAtEnd(const TIndexDescription& tree, uint32_t root, const uint8_t* key,
                    TPageRef& leaf, bool right);
  uint32_t PageInsertPosition(const TIndexDescription& tree, const TOstrakPage& page,
                              const uint8_t* key) const;
  uint32_t PageDeletePosition(const TIndexDescription& tree, const TOstrakPage& page,
                              const uint8_t* key) const;
  // PageDeletePosition for the page at `depth` of a delete descent, trying
  // first the entry the last delete descent of this index took there.
  uint32_t HintedDeletePosition(const TIndexDescription& tree, const TOstrakPage& page,
                                const uint8_t* key, uint32_t depth) const;
  void KeepDeleteHint(const TIndexDescription& tree, uint32_t depth, uint32_t page, uint32_t entry);
  // DescendForUpdate's delete descent down the pages and entries the last
  // delete of this index took, where they still lead to a leaf that holds
  // the key; false, with nothing changed, where they do not.
  bool DescendKeptPath(const TIndexDescription& tree, uint32_t root, const uint8_t* key,
                       TPageRef& leaf);
  // The parent of the page at the current depth and the page's entry in it
  // (8965 unless that entry leads to the page).
  uint32_t FetchParent(const TIndexDescription& tree, const TOstrakPage& page, TPageRef& parent);
  void InsertEntryInPage(const TIndexDescription& tree, TOstrakPage& page, const uint8_t* key,
                         uint32_t keysBelow, uint32_t pointer);
  // InsertEntryInPage's two halves: the entry put in (its position), and the
  // split of a page it made full.
  uint32_t PutEntryInPage(const TIndexDescription& tree, TOstrakPage& page, const uint8_t* key,
                          uint32_t keysBelow, uint32_t pointer);
  void SplitFullPage(const TIndexDescription& tree, TOstrakPage& page, uint32_t position);
  // Adds `keys` to the count of every node entry on the descent path.
  void AddToPathCounts(const TIndexDescription& tree, uint32_t keys);
  bool ShiftToSibling(const TIndexDescription& tree, TOstrakPage& page);
  uint32_t SplitKeep(const TOstrakPage& page, uint32_t position) const;
  void SplitPage(const TIndexDescription& tree, TOstrakPage& oldPage, TOstrakPage& newPage,
                 uint32_t keep);
  void PropagateFirstKey(const TIndexDescription& tree, TOstrakPage& page, const uint8_t* key);
  void DeleteEntryFromPage(const TIndexDescription& tree, TOstrakPage& page);
  void DeleteFromNode(const TIndexDescription& tree, TOstrakPage& page);
  void RemoveEmptyPage(const TIndexDescription& tree, TOstrakPage& page);
  void CollapseRoot(const TIndexDescription& tree, TOstrakPage& root);
  void BorrowOrMerge(const TIndexDescription& tree, TOstrakPage& page, TOstrakPage& parent,
                     uint32_t q);
  void Unlink(const TIndexDescription& tree, TOstrakPage& page);
  static void CopyEntry(const TOstrakPage& from, uint32_t n, TOstrakPage& to, uint32_t after);
  static void RecomputeCompression(TOstrakPage& page);
  bool KeyExistsAttempt(const TIndexDescription& tree, const uint8_t* key, bool& exists);

  TOstrakCursorCore& core_;
  uint64_t treeEdits_ = 0;  // our own page changes, for the held-leaf check
  // The key a step across leaves left, kept so that a walk allocates once.
  std::vector<uint8_t> stepEdge_;
  // Per index, where its last delete descent went: the page and the entry
  // taken at each depth. Deletes come in runs (a DELETE walks its rows in
  // key order, and each row takes a key out of every index), so the next key
  // mostly lies under the same entries. A hint is only a first guess the
  // page's own keys confirm; allocated with the first delete.
  static constexpr uint32_t kHintDepth = 8;
  struct TDeleteHint {
    std::array<uint32_t, kHintDepth + 1> Page{};
    std::array<uint32_t, kHintDepth + 1> Entry{};
    uint32_t Depth = 0;     // the leaf's depth; 0 when the path is not whole
    bool SameLeaf = false;  // the last two deletes went to the same leaf
  };
  std::unique_ptr<std::array<TDeleteHint, kIndexSlotCount>> deleteHints_;
  // Per index (bit = slot), whether its last insert descended along the last
  // entries to the end of the rightmost leaf (the first entries to the start
  // of the leftmost leaf): the next may well too.
  uint32_t rightEndInserts_ = 0;
  uint32_t leftEndInserts_ = 0;
  bool rightEndAllowed_ = true;
};

}  // namespace ostrak
