// The fuzz targets in the normal test run: every seed of a target, then a
// bounded, repeatable run of mutations of the seeds (byte flips, inserted
// grammar fragments, cuts, repeats and splices). KORVEX_FUZZ_ROUNDS
// multiplies the run and KORVEX_FUZZ_SEED changes the mutations, for a
// longer local search.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace ostrak::testing::fuzzrun {

using Input = std::vector<uint8_t>;

// The seeds of a target. Seeds named "limit_*" are texts that run into a
// parse limit; each costs a whole budget, so they are replayed but not
// mutated (`limits`).
inline std::vector<Input> Seeds(const std::string& target, std::vector<Input>* limits = nullptr) {
  std::vector<Input> seeds;
  const std::filesystem::path dir = std::filesystem::path(KORVEX_SOURCE_DIR) / "tools/fuzz/seeds" / target;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    Input bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const bool limit = entry.path().filename().string().rfind("limit_", 0) == 0;
    if (limit && limits != nullptr) {
      limits->push_back(std::move(bytes));
    } else {
      seeds.push_back(std::move(bytes));
    }
  }
  std::sort(seeds.begin(), seeds.end());
  return seeds;
}

// `lead` bytes at the start of every input stay apart from the text
// mutations (an options byte); the last mutation kind rewrites one of them,
// or any byte when there are none.
class Mutator {
 public:
  Mutator(uint64_t seed, std::vector<const char*> fragments, size_t lead)
      : state_(seed), fragments_(std::move(fragments)), lead_(lead) {}

  uint64_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

  Input Mutate(const Input& base, const std::vector<Input>& all) {
    Input in = base;
    const int steps = 1 + static_cast<int>(Below(4));
    for (int s = 0; s < steps; ++s) {
      const size_t at = in.empty() ? 0 : lead_ + Below(in.size());
      switch (Below(6)) {
        case 0:
          if (!in.empty()) in[Below(in.size())] ^= static_cast<uint8_t>(1u << Below(8));
          break;
        case 1: {
          const char* p = fragments_[Below(fragments_.size())];
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size())), p, p + std::strlen(p));
          break;
        }
        case 2:
          if (in.size() > 1) in.erase(in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size() - 1)), in.end());
          break;
        case 3:
          if (in.size() > std::max<size_t>(lead_, 1)) {
            const size_t from = lead_ + Below(in.size() - lead_);
            const size_t len = 1 + Below(std::min<size_t>(in.size() - from, 16));
            Input chunk(in.begin() + static_cast<std::ptrdiff_t>(from),
                        in.begin() + static_cast<std::ptrdiff_t>(from + len));
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(from), chunk.begin(), chunk.end());
          }
          break;
        case 4: {
          const Input& other = all[Below(all.size())];
          if (other.size() > std::max<size_t>(lead_, 1)) {
            in.insert(in.begin() + static_cast<std::ptrdiff_t>(std::min(at, in.size())),
                      other.begin() + static_cast<std::ptrdiff_t>(lead_), other.end());
          }
          break;
        }
        default:
          if (!in.empty()) in[lead_ > 0 ? 0 : Below(in.size())] = static_cast<uint8_t>(Next());
          break;
      }
    }
    return in;
  }

 private:
  uint64_t state_;
  std::vector<const char*> fragments_;
  size_t lead_;
};

inline int MutationsPerSeed(int base) {
  const char* rounds = std::getenv("KORVEX_FUZZ_ROUNDS");
  const int factor = rounds != nullptr ? std::max(1, std::atoi(rounds)) : 1;
  return base * factor;
}

template <typename F>
void RunTarget(const std::string& target, int mutationsPerSeed, F&& fuzz, std::vector<const char*> fragments,
               size_t lead) {
  std::vector<Input> limits;
  const auto seeds = Seeds(target, &limits);
  ASSERT_FALSE(seeds.empty());
  for (const Input& s : limits) fuzz(s.data(), s.size());
  for (const Input& s : seeds) fuzz(s.data(), s.size());
  const char* seedText = std::getenv("KORVEX_FUZZ_SEED");
  Mutator m(seedText != nullptr ? std::strtoull(seedText, nullptr, 10) | 1 : 0x9E3779B97F4A7C15ULL,
            std::move(fragments), lead);
  for (const Input& s : seeds) {
    for (int i = 0; i < mutationsPerSeed; ++i) {
      const Input in = m.Mutate(s, seeds);
      fuzz(in.data(), in.size());
    }
  }
}

}  // namespace ostrak::testing::fuzzrun
