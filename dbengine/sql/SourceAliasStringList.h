// TOstrakSourceAliasStringList: a list of table correlation names that sorts
// and searches without regard to case, by the user's locale, as the table
// lists of join conditions are compared.
//
// Rules kept: Sort orders by CompareTextIgnoreCase (stable, so equal names
// keep their order); Find is a binary search over a sorted list and, when the
// list does not accept duplicates, gives the first of equal entries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrak {

class TOstrakSourceAliasStringList {
 public:
  explicit TOstrakSourceAliasStringList(bool acceptDuplicates = true) : acceptDuplicates_(acceptDuplicates) {}

  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  const std::string& Strings(int32_t index) const { return items_.at(static_cast<size_t>(index)); }
  void Add(const std::string& name) { items_.push_back(name); }
  void Clear() { items_.clear(); }
  void Sort();
  // True when found; `index` is the entry found, or where the name would go.
  bool Find(const std::string& name, int32_t& index) const;

 private:
  std::vector<std::string> items_;
  bool acceptDuplicates_;
};

}  // namespace ostrak
