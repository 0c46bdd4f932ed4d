// Sparse bitmap against a plain dense bitmap (std::vector<uint64_t>) on the
// same data in the same run. Each case runs as "<case>/sparse" and
// "<case>/dense"; a table at the end prints sparse time / dense time and the
// bytes the sparse tree uses per 256 positions after SetAll (dense: 32).
#include "dbengine/util/Bitmaps.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using ostrak::TOstrakSparseBitmap;

constexpr int32_t kRange = 10'000'000;       // positions of the search and set cases
// Equals 1024 runs of 1024, so ClusteredPositions yields exactly this many entries and both SetBit
// cases process the same number of positions.
constexpr int32_t kSetCount = 1 << 20;       // positions set by the SetBit cases
constexpr int32_t kBigSize = 100'000'000;    // SetAll and Count
constexpr int32_t kAndCount = 1'000'000;     // positions in each AndWith operand

// The baseline: one bit per position, nothing else.
class DenseBits {
 public:
  // Rounds up to whole 64-bit words: size 100 gives (100 + 63) / 64 = 2 words, all zero.
  explicit DenseBits(int32_t size) : words_((size_t(size) + 63) / 64, 0), size_(size) {}
  // Positions count from 1 and bits from 0, so position 65 lands in word 1, bit 0. There is no
  // range check; p must lie in 1..size.
  void Set(int32_t p) { words_[size_t(p - 1) >> 6] |= uint64_t(1) << ((p - 1) & 63); }
  // Moves p to the first set position after it; start with p = 0. Position p + 1 is stored at bit
  // p, so using p itself as the bit index already begins one past it. With p = 64 the search
  // starts at word 1, bit 0, and a hit there returns 65. When nothing is left it returns false and
  // leaves p unchanged.
  bool Next(int32_t& p) const {
    // Also keeps the index in bounds: with a size that is a multiple of 64, p == size would
    // address the word after the last.
    if (p >= size_) return false;
    size_t i = size_t(std::max(p, 0));
    size_t w = i >> 6;
    // Masks off the bits of the first word that belong to positions up to p; the later words are
    // taken whole.
    uint64_t v = words_[w] & (~uint64_t(0) << (i & 63));
    for (;;) {
      if (v) {
        p = int32_t(w * 64 + size_t(std::countr_zero(v)) + 1);
        return true;
      }
      if (++w == words_.size()) return false;
      v = words_[w];
    }
  }
  // Both operands must have the same size, since this one's word count also indexes the other's
  // words.
  void AndWith(const DenseBits& o) {
    for (size_t w = 0; w < words_.size(); ++w) words_[w] &= o.words_[w];
  }
  void SetAll() {
    std::fill(words_.begin(), words_.end(), ~uint64_t(0));
    // Clears the bits past the size so that Count stays exact: for size 100 the last word keeps
    // 100 % 64 = 36 ones, and 64 + 36 = 100. A multiple of 64 needs no trimming.
    if (size_ % 64) words_.back() = (uint64_t(1) << (size_ % 64)) - 1;
  }
  int64_t Count() const {
    int64_t n = 0;
    for (uint64_t v : words_) n += std::popcount(v);
    return n;
  }

 private:
  std::vector<uint64_t> words_;
  int32_t size_;
};

// A fixed seed gives the same positions on each call, so the sparse and dense cases see equal
// data. Values lie in 1..range and may repeat, so the set built from them can hold fewer than
// count positions.
std::vector<int32_t> RandomPositions(int32_t count, int32_t range, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int32_t> v(static_cast<size_t>(count));
  for (auto& p : v) p = int32_t(rng() % uint64_t(range)) + 1;
  return v;
}

// Runs of 1024 consecutive positions at random starts.
std::vector<int32_t> ClusteredPositions(int32_t count, int32_t range, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int32_t> v;
  v.reserve(size_t(count));
  while (int32_t(v.size()) < count) {
    // The start is at most range - 1024, so a run ends inside the range; range must be greater
    // than 1024 or the modulo has no valid divisor. Runs may overlap.
    int32_t start = int32_t(rng() % uint64_t(range - 1024)) + 1;
    for (int32_t i = 0; i < 1024; ++i) v.push_back(start + i);
  }
  return v;
}

// Built once, on the first call, then shared by the sparse and dense cases. The callers ask for it
// before their timed loop, so generating it is not measured.
const std::vector<int32_t>& RandomSet() {
  static const auto v = RandomPositions(kSetCount, kRange, 1);
  return v;
}
const std::vector<int32_t>& ClusteredSet() {
  static const auto v = ClusteredPositions(kSetCount, kRange, 2);
  return v;
}

std::unique_ptr<TOstrakSparseBitmap> MakeSparse(int32_t size, const std::vector<int32_t>& positions) {
  auto b = std::make_unique<TOstrakSparseBitmap>(true, true, 0);
  b->SetSize(size);
  for (int32_t p : positions) b->SetBit(p);
  return b;
}

DenseBits MakeDense(int32_t size, const std::vector<int32_t>& positions) {
  DenseBits b(size);
  for (int32_t p : positions) b.Set(p);
  return b;
}

// --- SetBit: build a set from empty ---

void SetBitSparse(benchmark::State& state, const std::vector<int32_t>& positions) {
  // Each iteration times creation, sizing and all the SetBit calls; freeing the bitmap falls
  // between pause and resume and is left out.
  for (auto _ : state) {
    auto b = MakeSparse(kRange, positions);
    benchmark::DoNotOptimize(b.get());
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  // Counts the positions passed in, repeated ones included.
  state.SetItemsProcessed(state.iterations() * int64_t(positions.size()));
}

void SetBitDense(benchmark::State& state, const std::vector<int32_t>& positions) {
  for (auto _ : state) {
    auto b = std::make_unique<DenseBits>(MakeDense(kRange, positions));
    benchmark::DoNotOptimize(b.get());
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * int64_t(positions.size()));
}

void BM_SetBitRandom_Sparse(benchmark::State& s) { SetBitSparse(s, RandomSet()); }
void BM_SetBitRandom_Dense(benchmark::State& s) { SetBitDense(s, RandomSet()); }
void BM_SetBitClustered_Sparse(benchmark::State& s) { SetBitSparse(s, ClusteredSet()); }
void BM_SetBitClustered_Dense(benchmark::State& s) { SetBitDense(s, ClusteredSet()); }

// --- FindNext: walk every set position of a 10-million range ---

void BM_FindNext_Sparse(benchmark::State& state) {
  const auto b = MakeSparse(kRange, RandomSet());
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    // The loop has no step of its own: FindNext advances p to the position found, and its false
    // result ends the walk.
    for (int32_t p = 0; b->FindNext(p);) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = double(found);
  // The rate is per position of the range searched, not per position found; the "found" counter
  // holds the latter and should agree between the two sides.
  state.SetItemsProcessed(state.iterations() * int64_t(kRange));
}

void BM_FindNext_Dense(benchmark::State& state) {
  const DenseBits b = MakeDense(kRange, RandomSet());
  int64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (int32_t p = 0; b.Next(p);) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = double(found);
  state.SetItemsProcessed(state.iterations() * int64_t(kRange));
}

// --- AndWith of two sets of a million positions each ---

void BM_AndWith_Sparse(benchmark::State& state) {
  const auto a = MakeSparse(kRange, RandomPositions(kAndCount, kRange, 3));
  const auto o = MakeSparse(kRange, RandomPositions(kAndCount, kRange, 4));
  TOstrakSparseBitmap work(true, true, 0);
  for (auto _ : state) {
    state.PauseTiming();
    // AndWith overwrites its target, so the first operand is copied back before each round,
    // untimed. Otherwise later rounds would work on a set that is already intersected.
    work.Assign(*a);
    state.ResumeTiming();
    work.AndWith(*o);
    benchmark::DoNotOptimize(&work);
  }
  // Taken from the last round. Both sides use seeds 3 and 4, so this counter can be compared with
  // the dense case.
  state.counters["result"] = double(work.Count());
}

void BM_AndWith_Dense(benchmark::State& state) {
  const DenseBits a = MakeDense(kRange, RandomPositions(kAndCount, kRange, 3));
  const DenseBits o = MakeDense(kRange, RandomPositions(kAndCount, kRange, 4));
  DenseBits work(kRange);
  for (auto _ : state) {
    state.PauseTiming();
    work = a;
    state.ResumeTiming();
    work.AndWith(o);
    benchmark::DoNotOptimize(&work);
  }
  state.counters["result"] = double(work.Count());
}

// --- SetAll and Count at Size 10^8 ---

void BM_SetAll_Sparse(benchmark::State& state) {
  int64_t bytes = 0;
  for (auto _ : state) {
    auto b = std::make_unique<TOstrakSparseBitmap>(true, true, 0);
    b->SetSize(kBigSize);
    b->SetAll();
    state.PauseTiming();
    // Read while the bitmap still exists and the clock is stopped.
    bytes = b->AllocatedBytes();
    b.reset();
    state.ResumeTiming();
  }
  // Scales the total to 256 positions: 12,500,000 bytes for 10^8 positions would give 32, the
  // dense figure.
  state.counters["bytes_per_256"] = double(bytes) * 256.0 / kBigSize;
}

void BM_SetAll_Dense(benchmark::State& state) {
  for (auto _ : state) {
    // The constructor zeroes the words before SetAll fills them, so both passes are timed.
    auto b = std::make_unique<DenseBits>(kBigSize);
    b->SetAll();
    benchmark::DoNotOptimize(b.get());
    state.PauseTiming();
    b.reset();
    state.ResumeTiming();
  }
  // One bit per position: 256 / 8 bytes.
  state.counters["bytes_per_256"] = 32;
}

void BM_Count_Sparse(benchmark::State& state) {
  TOstrakSparseBitmap b(true, true, 0);
  b.SetSize(kBigSize);
  // Filling happens once, ahead of the loop, so only Count is timed.
  b.SetAll();
  for (auto _ : state) benchmark::DoNotOptimize(b.Count());
}

void BM_Count_Dense(benchmark::State& state) {
  DenseBits b(kBigSize);
  b.SetAll();
  for (auto _ : state) benchmark::DoNotOptimize(b.Count());
}

constexpr double kMinTime = 0.3;  // seconds per case; keeps the whole run short

// RatioReporter splits these names at the first slash and pairs the halves by the part before it.
// Keep the "<case>/sparse" and "<case>/dense" form, and keep each pair adjacent.
BENCHMARK(BM_SetBitRandom_Sparse)->Name("SetBitRandom/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_SetBitRandom_Dense)->Name("SetBitRandom/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_SetBitClustered_Sparse)->Name("SetBitClustered/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_SetBitClustered_Dense)->Name("SetBitClustered/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_FindNext_Sparse)->Name("FindNext/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_FindNext_Dense)->Name("FindNext/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_AndWith_Sparse)->Name("AndWith/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_AndWith_Dense)->Name("AndWith/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_SetAll_Sparse)->Name("SetAll/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_SetAll_Dense)->Name("SetAll/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_Count_Sparse)->Name("Count/sparse")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);
BENCHMARK(BM_Count_Dense)->Name("Count/dense")->Unit(benchmark::kMillisecond)->MinTime(kMinTime);

// Prints the usual console lines, keeps the time per iteration of every case
// and ends with the sparse/dense ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours are used only when the output is a terminal, so redirected output carries no escape
  // codes.
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Leaves out failed runs, runs without iterations (the time is divided by that count below)
      // and aggregates such as mean or median.
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos) continue;
      Entry& e = entries_[name.substr(0, slash)];
      // The accumulated time covers all iterations: 0.3 s over 60 iterations is stored as 0.005 s.
      const double seconds = run.real_accumulated_time / double(run.iterations);
      // Compares just six characters because the library appends settings such as the minimum time
      // to the name.
      const bool sparse = name.compare(slash + 1, 6, "sparse") == 0;
      (sparse ? e.sparse : e.dense) = seconds;
      auto bytes = run.counters.find("bytes_per_256");
      if (bytes != run.counters.end()) (sparse ? e.sparseBytes : e.denseBytes) = bytes->second.value;
      // Only the last name is checked for a duplicate, which suffices while the two halves of a
      // case run one after the other.
      if (order_.empty() || order_.back() != name.substr(0, slash)) order_.push_back(name.substr(0, slash));
    }
  }

  void PrintRatios() const {
    std::printf("\n%-18s %14s %14s %16s\n", "case", "sparse ms", "dense ms", "sparse / dense");
    for (const auto& name : order_) {
      const Entry& e = entries_.at(name);
      // A half that did not run, for example because of a filter option, still holds 0, so the
      // case gets no ratio.
      if (e.sparse <= 0 || e.dense <= 0) continue;
      std::printf("%-18s %14.3f %14.3f %16.2f\n", name.c_str(), e.sparse * 1e3, e.dense * 1e3, e.sparse / e.dense);
    }
    for (const auto& name : order_) {
      const Entry& e = entries_.at(name);
      // Only cases that reported the byte counter have a value here; for the others it stays 0.
      if (e.sparseBytes > 0)
        std::printf("\nbytes per 256 positions after SetAll: sparse %.2f, dense %.2f\n", e.sparseBytes, e.denseBytes);
    }
  }

 private:
  // Times are seconds per iteration; zero means no value was recorded.
  struct Entry {
    double sparse = 0, dense = 0, sparseBytes = 0, denseBytes = 0;
  };
  std::map<std::string, Entry> entries_;
  // Case names in the order they ran, as the map would sort them alphabetically.
  std::vector<std::string> order_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows from argv; anything left over ends the program before
  // a case runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which fills the reporter's entries.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
