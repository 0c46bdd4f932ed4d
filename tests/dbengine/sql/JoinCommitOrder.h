// The check the join tests with another process's commit in mid-join share:
// rows of "driver id, driver key, target id, target key", one driver row's
// target ids as before the commit up to some driver row, as after it from
// there on.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ostrak::testing {

// `before` and `after`: per key, the target ids joined ("" for none). The
// driver row `id` has key (id - 1) % 3 + 1.
inline void ExpectBeforeThenAfter(const std::vector<std::string>& lines, int64_t driverRows,
                                  const std::map<int64_t, std::string>& before,
                                  const std::map<int64_t, std::string>& after) {
  // Per driver row, in the driver's order: its target ids.
  std::map<int64_t, std::vector<int64_t>> joined;
  for (const std::string& line : lines) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
      parts.push_back(line.substr(from, tab - from));
    parts.push_back(line.substr(from));
    ASSERT_EQ(parts.size(), 4u) << line;
    std::vector<int64_t>& ids = joined[std::stoll(parts[0])];
    if (parts[2] == "\\N") continue;
    ASSERT_EQ(parts[3], parts[1]) << "joined against its condition: " << line;
    ids.push_back(std::stoll(parts[2]));
  }
  ASSERT_EQ(joined.size(), static_cast<size_t>(driverRows));
  bool reached = false;
  for (auto& [id, ids] : joined) {
    const int64_t k = (id - 1) % 3 + 1;
    std::sort(ids.begin(), ids.end());
    std::string text;
    for (const int64_t t : ids) text += (text.empty() ? "" : ",") + std::to_string(t);
    const bool asBefore = text == before.at(k), asAfter = text == after.at(k);
    ASSERT_TRUE(asBefore || asAfter) << "driver row " << id << ": " << text;
    if (asBefore && !asAfter) {
      ASSERT_FALSE(reached) << "driver row " << id << " after the commit: " << text;
    }
    reached = reached || (asAfter && !asBefore);
  }
  EXPECT_TRUE(reached) << "the commit reached the rows after it";
}

}  // namespace ostrak::testing
