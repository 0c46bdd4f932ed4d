// A memo of 100,000 distinct seven-letter words, two spaces apart (about
// 1 MB): the word-splitting test checks what it splits into and
// bench/word_split_bench times the split.
#pragma once

#include <string>
#include <vector>

namespace ostrak_test {

// The memo; `distinct` receives its words in the order they appear.
inline std::string DistinctWordsMemo(std::vector<std::string>& distinct) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    std::string w = "w";
    for (int v = i * 7919 % 100000, k = 0; k < 6; ++k, v /= 26) w += static_cast<char>('a' + v % 26);
    distinct.push_back(w);
    text += w + "  ";
  }
  return text;
}

}  // namespace ostrak_test
