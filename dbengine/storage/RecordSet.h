// TOstrakRecordSet: the record numbers a table holds locks on, as a sorted
// vector. A table holds one lock outside a transaction and a few hundred at
// most inside one (a DELETE's interim commits), so a flat vector costs less
// than a tree's node per lock; iteration is in ascending order, as the
// release of a run of lock bytes needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

namespace ostrak {

class TOstrakRecordSet {
 public:
  using const_iterator = std::vector<uint32_t>::const_iterator;

  // Whether `record` was not in the set before.
  bool insert(uint32_t record) {
    // Numbers mostly come in order: the end is the first place to look.
    if (items_.empty() || items_.back() < record) {
      items_.push_back(record);
      return true;
    }
    const auto at = std::lower_bound(items_.begin(), items_.end(), record);
    if (*at == record) return false;
    items_.insert(at, record);
    return true;
  }
  // How many were taken out (0 or 1).
  size_t erase(uint32_t record) {
    if (items_.empty()) return 0;
    if (items_.back() == record) {
      items_.pop_back();
      return 1;
    }
    const auto at = std::lower_bound(items_.begin(), items_.end(), record);
    if (at == items_.end() || *at != record) return 0;
    items_.erase(at);
    return 1;
  }
  // Takes out the `n` lowest numbers.
  void EraseFirst(size_t n) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(std::min(n, items_.size())));
  }
  size_t count(uint32_t record) const {
    return std::binary_search(items_.begin(), items_.end(), record) ? 1 : 0;
  }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  void clear() { items_.clear(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  // The numbers in ascending order.
  const std::vector<uint32_t>& Items() const { return items_; }

 private:
  std::vector<uint32_t> items_;
};

}  // namespace ostrak
