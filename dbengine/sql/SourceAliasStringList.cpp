// Correlation-name lists compared without regard to case (see
// SourceAliasStringList.h).
#include "dbengine/sql/SourceAliasStringList.h"

#include <algorithm>

#include "dbengine/os/OsLocale.h"

namespace ostrak {

void TOstrakSourceAliasStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(),
                   [](const std::string& a, const std::string& b) { return CompareTextIgnoreCase(a, b) < 0; });
}

bool TOstrakSourceAliasStringList::Find(const std::string& name, int32_t& index) const {
  int32_t low = 0;
  int32_t high = Count() - 1;
  bool found = false;
  while (low <= high) {
    const int32_t mid = low + (high - low) / 2;
    const int c = CompareTextIgnoreCase(items_[static_cast<size_t>(mid)], name);
    if (c < 0) {
      low = mid + 1;
      continue;
    }
    high = mid - 1;
    if (c != 0) continue;
    found = true;
    if (acceptDuplicates_) {
      low = mid;  // any equal entry will do
      break;
    }
    // Otherwise go on to the left: the first equal entry is the answer.
  }
  index = low;
  return found;
}

}  // namespace ostrak
