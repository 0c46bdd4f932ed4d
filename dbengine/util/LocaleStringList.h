// TOstrakLocaleStringList: a sorted list of 8-bit strings, each with an attached
// value (an occurrence count, a position or an object pointer the list does not
// own). Order and searches follow LocaleCompareStr of the list's locale without
// regard to case; equal strings are kept once (Add of an equal string returns
// the existing entry). Changing the locale does not re-sort; Sort does.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrak {

class TOstrakLocaleStringList {
 public:
  TOstrakLocaleStringList() = default;

  uint32_t GetLocaleID() const { return localeId_; }
  void SetLocaleID(uint32_t localeId) { localeId_ = localeId; }

  int Count() const { return static_cast<int>(items_.size()); }
  // Item text and attached value; the index must lie in 0..Count()-1.
  const std::string& Strings(int index) const;
  intptr_t Objects(int index) const;
  void SetObject(int index, intptr_t value);

  // Index of the new entry, or of the equal entry already present.
  int Add(std::string_view s, intptr_t value = 0);
  // Adds every entry as Add of each in turn would (the first of equal strings
  // stays, already present ones first), sorting once instead of inserting
  // each: many words cost n log n, not n squared. When an equal string comes
  // again, `merge(kept, added)` gives the kept entry's value; without it the
  // kept value stays, as with Add. The whole list ends up sorted.
  struct TEntry {
    std::string text;
    intptr_t value;
  };
  void AddAll(std::vector<TEntry> entries,
              const std::function<intptr_t(intptr_t kept, intptr_t added)>& merge = {});
  void Delete(int index);
  void Clear() { items_.clear(); }
  // Clears, then adds every entry of `other` in this list's order.
  void Assign(const TOstrakLocaleStringList& other);
  // Clears, then adds the texts of `other` with value 0, as Add of each in
  // turn would.
  void AssignTexts(const TOstrakLocaleStringList& other);

  void Sort();
  // Binary search; true when found. `index` is the first equal entry, or
  // where `s` would be inserted.
  bool Find(std::string_view s, int& index) const;
  // As Find; on a miss, an entry "prefix*" (a text longer than the lone "*")
  // whose prefix starts `s` matches, and `index` is that entry's.
  bool FindPattern(std::string_view s, int& index) const;
  // As Find, starting at `index` and comparing at most `maxChars` characters
  // (0 = whole strings).
  bool FindFrom(std::string_view s, int& index, int maxChars) const;

 private:
  using Item = TEntry;
  int Compare(const std::string& item, const std::string& s, int maxChars) const;
  bool Search(const std::string& s, int low, int maxChars, int& index) const;
  void CheckIndex(int index) const;

  uint32_t localeId_ = 0;
  std::vector<Item> items_;
};

// False when exactly one list is missing, true when both are; otherwise true
// when both hold the same count of items equal pairwise (case-insensitive).
bool SameStringLists(uint32_t localeId, const TOstrakLocaleStringList* a,
                     const TOstrakLocaleStringList* b);

}  // namespace ostrak
