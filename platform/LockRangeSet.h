// The byte ranges one file handle holds locked: first byte -> last byte,
// never overlapping.
//
// A handle's locks are mostly a few ranges, or one record lock after the
// other of a walk that deletes or edits the records it passes: record n locks
// the byte base - n, so an ascending walk adds each range below all the
// others, a descending one above them, and a transaction holds thousands
// until its end. A tree pays a node allocation, a rebalance and a free for
// each. The set keeps its ranges in a sorted deque while that stays cheap and
// moves them into a tree otherwise:
// - an insert or erase at either end of the deque is O(1);
// - one that would move at most kShiftBound ranges to make or close its gap
//   is done in the deque; past that the ranges go into the tree first, and
//   stay there until the set is empty again;
// so every operation stays O(log n), amortised (a move into the tree follows
// at least kShiftBound cheap inserts), in any order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>

namespace platform {

class LockRangeSet {
 public:
  static constexpr size_t kShiftBound = 64;

  bool Empty() const { return inTree_ ? tree_.empty() : run_.empty(); }
  size_t Size() const { return inTree_ ? tree_.size() : run_.size(); }

  // Whether a held range shares a byte with [first, last].
  bool Overlaps(uint64_t first, uint64_t last) const {
    if (inTree_) {
      auto it = tree_.upper_bound(last);
      return it != tree_.begin() && std::prev(it)->second >= first;
    }
    // Past either end (where a walk's next lock goes): nothing to search.
    if (run_.empty() || last < run_.front().First || first > run_.back().Last) return false;
    // The first range starting past `last`; the one before it is the only
    // one that can reach into [first, last].
    auto it = AfterStart(last);
    return it != run_.begin() && std::prev(it)->Last >= first;
  }

  // Whether [first, last] is exactly a held range.
  bool Holds(uint64_t first, uint64_t last) const {
    if (inTree_) {
      auto it = tree_.find(first);
      return it != tree_.end() && it->second == last;
    }
    if (run_.empty()) return false;
    // The ends first: a walk's locks come and go there.
    if (run_.back().First == first) return run_.back().Last == last;
    if (run_.front().First == first) return run_.front().Last == last;
    auto it = AtStart(first);
    return it != run_.end() && it->First == first && it->Last == last;
  }

  // Adds [first, last]; the caller made sure it overlaps no held range.
  void Insert(uint64_t first, uint64_t last) {
    if (inTree_) {
      tree_.emplace(first, last);
      return;
    }
    if (run_.empty() || first > run_.back().Last) {
      run_.push_back({first, last});
      return;
    }
    if (last < run_.front().First) {
      run_.push_front({first, last});
      return;
    }
    auto at = AtStart(first);
    if (Shift(at) <= kShiftBound) {
      run_.insert(at, {first, last});
      return;
    }
    MoveToTree();
    tree_.emplace(first, last);
  }

  // Drops the held range that starts at `first` (nothing when none does).
  void Erase(uint64_t first) {
    if (inTree_) {
      tree_.erase(first);
      if (tree_.empty()) inTree_ = false;
      return;
    }
    if (run_.empty()) return;
    if (run_.back().First == first) {
      run_.pop_back();
      return;
    }
    if (run_.front().First == first) {
      run_.pop_front();
      return;
    }
    auto at = AtStart(first);
    if (at == run_.end() || at->First != first) return;
    if (Shift(at) <= kShiftBound) {
      run_.erase(at);
      return;
    }
    MoveToTree();
    tree_.erase(first);
  }

  void Clear() {
    run_.clear();
    tree_.clear();
    inTree_ = false;
  }

 private:
  struct Range {
    uint64_t First;
    uint64_t Last;
  };
  using Run = std::deque<Range>;

  // The first range starting at or past `first`.
  Run::const_iterator AtStart(uint64_t first) const {
    return std::lower_bound(run_.begin(), run_.end(), first,
                            [](const Range& r, uint64_t v) { return r.First < v; });
  }
  Run::iterator AtStart(uint64_t first) {
    return std::lower_bound(run_.begin(), run_.end(), first,
                            [](const Range& r, uint64_t v) { return r.First < v; });
  }
  // The first range starting past `value`.
  Run::const_iterator AfterStart(uint64_t value) const {
    return std::upper_bound(run_.begin(), run_.end(), value,
                            [](uint64_t v, const Range& r) { return v < r.First; });
  }
  // Ranges a deque insert or erase at `at` moves: it moves the shorter side.
  size_t Shift(Run::const_iterator at) const {
    const size_t before = static_cast<size_t>(at - run_.begin());
    return std::min(before, run_.size() - before);
  }
  void MoveToTree() {
    for (const Range& r : run_) tree_.emplace_hint(tree_.end(), r.First, r.Last);
    run_.clear();
    inTree_ = true;
  }

  Run run_;
  std::map<uint64_t, uint64_t> tree_;
  bool inTree_ = false;
};

}  // namespace platform
