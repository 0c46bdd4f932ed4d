// Sorted locale string list. Invariant: after Add, Delete and Assign the items
// stay in ascending LocaleCompareStr order (locale, case-insensitive) with no
// two equal; only SetLocaleID without a following Sort can break the order.
#include "dbengine/util/LocaleStringList.h"

#include <algorithm>
#include <string>

#include "dbengine/os/OsLocale.h"
#include "platform/Exceptions.h"

namespace ostrak {

const std::string& TOstrakLocaleStringList::Strings(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].text;
}

intptr_t TOstrakLocaleStringList::Objects(int index) const {
  CheckIndex(index);
  return items_[static_cast<size_t>(index)].value;
}

void TOstrakLocaleStringList::SetObject(int index, intptr_t value) {
  CheckIndex(index);
  items_[static_cast<size_t>(index)].value = value;
}

int TOstrakLocaleStringList::Add(std::string_view s, intptr_t value) {
  std::string text(s);
  int index = 0;
  if (Search(text, 0, 0, index)) return index;
  items_.insert(items_.begin() + index, Item{std::move(text), value});
  return index;
}

void TOstrakLocaleStringList::AddAll(std::vector<TEntry> entries,
                                     const std::function<intptr_t(intptr_t, intptr_t)>& merge) {
  std::vector<Item> all = std::move(items_);
  all.reserve(all.size() + entries.size());
  for (TEntry& e : entries) all.push_back(std::move(e));
  // Stable: of equal strings the one present before, or added first, leads.
  std::stable_sort(all.begin(), all.end(), [this](const Item& a, const Item& b) {
    return Compare(a.text, b.text, 0) < 0;
  });
  items_.clear();
  items_.reserve(all.size());
  for (Item& item : all) {
    if (!items_.empty() && Compare(items_.back().text, item.text, 0) == 0) {
      if (merge) items_.back().value = merge(items_.back().value, item.value);
      continue;
    }
    items_.push_back(std::move(item));
  }
}

void TOstrakLocaleStringList::Delete(int index) {
  CheckIndex(index);
  items_.erase(items_.begin() + index);
}

void TOstrakLocaleStringList::Assign(const TOstrakLocaleStringList& other) {
  if (&other == this) return;
  Clear();
  for (const Item& item : other.items_) Add(item.text, item.value);
}

void TOstrakLocaleStringList::AssignTexts(const TOstrakLocaleStringList& other) {
  if (&other == this) {
    for (Item& item : items_) item.value = 0;
    return;
  }
  Clear();
  // Already strictly ascending in this list's order (a list of the same
  // locale built by Add): the texts are taken as they stand, which is what
  // the insertions would give, without searching for each.
  bool ascending = other.localeId_ == localeId_;
  for (size_t i = 1; ascending && i < other.items_.size(); ++i)
    ascending = Compare(other.items_[i - 1].text, other.items_[i].text, 0) < 0;
  if (!ascending) {
    for (const Item& item : other.items_) Add(item.text);
    return;
  }
  items_.reserve(other.items_.size());
  for (const Item& item : other.items_) items_.push_back(Item{item.text, 0});
}

void TOstrakLocaleStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [this](const Item& a, const Item& b) {
    return Compare(a.text, b.text, 0) < 0;
  });
}

bool TOstrakLocaleStringList::Find(std::string_view s, int& index) const {
  return Search(std::string(s), 0, 0, index);
}

bool TOstrakLocaleStringList::FindPattern(std::string_view s, int& index) const {
  const std::string text(s);
  if (Search(text, 0, 0, index)) return true;
  // Entries sharing a pattern's prefix can steer the binary search past the
  // pattern (ab*, abc, abz searched for abd), so patterns are looked at one by one.
  for (size_t i = 0; i < items_.size(); ++i) {
    const std::string& item = items_[i].text;
    if (item.size() < 2 || item.back() != '*') continue;
    const std::string prefix = item.substr(0, item.size() - 1);
    if (Compare(prefix, text, static_cast<int>(prefix.size())) == 0) {
      index = static_cast<int>(i);
      return true;
    }
  }
  return false;
}

bool TOstrakLocaleStringList::FindFrom(std::string_view s, int& index, int maxChars) const {
  return Search(std::string(s), index < 0 ? 0 : index, maxChars, index);
}

int TOstrakLocaleStringList::Compare(const std::string& item, const std::string& s,
                                     int maxChars) const {
  return LocaleCompareStr(localeId_, item.c_str(), s.c_str(), true, maxChars);
}

bool TOstrakLocaleStringList::Search(const std::string& s, int low, int maxChars,
                                     int& index) const {
  int l = low, h = Count() - 1;
  bool found = false;
  while (l <= h) {
    const int i = l + (h - l) / 2;
    const int c = Compare(items_[static_cast<size_t>(i)].text, s, maxChars);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        l = i;
      }
    }
  }
  index = l;
  return found;
}

void TOstrakLocaleStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count())
    throw platform::Exception("List index out of bounds (" + std::to_string(index) + ")");
}

bool SameStringLists(uint32_t localeId, const TOstrakLocaleStringList* a,
                     const TOstrakLocaleStringList* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->Count() != b->Count()) return false;
  for (int i = 0; i < a->Count(); ++i)
    if (LocaleCompareStr(localeId, a->Strings(i).c_str(), b->Strings(i).c_str(), true, 0) != 0)
      return false;
  return true;
}

}  // namespace ostrak
