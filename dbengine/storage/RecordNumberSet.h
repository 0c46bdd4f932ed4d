// TRecordNumberSet: the record numbers a table manager holds locks on.
//
// Most lock sets are small, or grow in ascending order (a walk that deletes
// or edits the records it passes), and a tree pays a node allocation and a
// rebalance for each of those. The set keeps its numbers in a sorted vector
// while that stays cheap, and moves them into a tree once it would not:
// - an insert past the largest number, or an erase of the largest, is O(1);
// - any other insert or erase shifts the vector only while it holds at most
//   kShiftBound numbers; past that the numbers go into the tree first, and
//   stay there until the set is empty again;
// so every operation stays O(log n), amortised (a move into the tree follows
// at least kShiftBound cheap inserts), for a transaction's thousands of locks
// taken in any order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

namespace ostrak {

class TRecordNumberSet {
 public:
  static constexpr size_t kShiftBound = 64;

  bool empty() const { return inTree_ ? tree_.empty() : run_.empty(); }
  size_t size() const { return inTree_ ? tree_.size() : run_.size(); }

  bool contains(uint32_t n) const {
    if (inTree_) return tree_.count(n) != 0;
    if (run_.empty() || n > run_.back()) return false;
    return std::binary_search(run_.begin(), run_.end(), n);
  }
  size_t count(uint32_t n) const { return contains(n) ? 1 : 0; }

  void insert(uint32_t n) {
    if (inTree_) {
      tree_.insert(n);
      return;
    }
    if (run_.empty() || n > run_.back()) {
      run_.push_back(n);
      return;
    }
    const auto at = std::lower_bound(run_.begin(), run_.end(), n);
    if (*at == n) return;
    if (run_.size() < kShiftBound) {
      run_.insert(at, n);
      return;
    }
    MoveToTree();
    tree_.insert(n);
  }

  void erase(uint32_t n) {
    if (inTree_) {
      tree_.erase(n);
      if (tree_.empty()) inTree_ = false;
      return;
    }
    // Past the largest: not held (a lock taken on the next record of an
    // ascending walk looks here first).
    if (run_.empty() || n > run_.back()) return;
    if (run_.back() == n) {
      run_.pop_back();
      return;
    }
    const auto at = std::lower_bound(run_.begin(), run_.end(), n);
    if (at == run_.end() || *at != n) return;
    if (run_.size() <= kShiftBound) {
      run_.erase(at);
      return;
    }
    MoveToTree();
    tree_.erase(n);
  }

  // Drops the `k` smallest numbers (all of them when k >= size()).
  void EraseSmallest(size_t k) {
    if (k >= size()) {
      clear();
      return;
    }
    if (inTree_) {
      tree_.erase(tree_.begin(), std::next(tree_.begin(), static_cast<ptrdiff_t>(k)));
    } else {
      run_.erase(run_.begin(), run_.begin() + static_cast<ptrdiff_t>(k));
    }
  }

  void clear() {
    run_.clear();
    tree_.clear();
    inTree_ = false;
  }

  // The numbers in ascending order.
  std::vector<uint32_t> Ascending() const {
    if (!inTree_) return run_;
    return std::vector<uint32_t>(tree_.begin(), tree_.end());
  }

 private:
  void MoveToTree() {
    tree_.insert(run_.begin(), run_.end());
    // The vector's room goes too: a set that needed the tree is large.
    std::vector<uint32_t>().swap(run_);
    inTree_ = true;
  }

  bool inTree_ = false;
  std::vector<uint32_t> run_;  // sorted, no repeats, while !inTree_
  std::set<uint32_t> tree_;    // while inTree_
};

}  // namespace ostrak
