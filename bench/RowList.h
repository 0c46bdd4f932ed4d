// The benchmarks' "--rows N[,N...]" value: table sizes separated by commas.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline std::vector<uint32_t> ParseRowList(const std::string& text) {
  std::vector<uint32_t> sizes;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) sizes.push_back(static_cast<uint32_t>(std::stoul(item)));
  return sizes;
}

}  // namespace bench
