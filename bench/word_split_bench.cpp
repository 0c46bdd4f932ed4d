// How long the engine takes to split a 1 MB memo of 100,000 distinct words
// into its sorted word list (the text index's splitting); adding each word
// to the sorted list one at a time once took 9 s here. Prints the seconds of
// each of five runs and the word count.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/ServiceHandlers.h"
#include "dbengine/util/LocaleStringList.h"
#include "tests/dbengine/core/DistinctWordsMemo.h"

int main() {
  using namespace ostrak;
  TOstrakEngineManager manager;
  RegisterEngineManager(&manager);
  std::vector<std::string> distinct;
  const std::string text = ostrak_test::DistinctWordsMemo(distinct);
  for (int run = 0; run < 5; ++run) {
    TOstrakLocaleStringList words;
    const auto start = std::chrono::steady_clock::now();
    manager.SplitTextIndexWords("laps", "note", text.data(), static_cast<int32_t>(text.size()), words,
                                BuildDefaultSpaceChars(), BuildDefaultIncludeChars(), false, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("split of %zu bytes: %d words in %.3f s\n", text.size(), words.Count(), seconds);
  }
  RegisterEngineManager(nullptr);
  return 0;
}
