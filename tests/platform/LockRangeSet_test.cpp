#include "platform/LockRangeSet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace platform {
namespace {

// The answers of a plain tree, which the set must give in every order.
class Model {
 public:
  bool Overlaps(uint64_t first, uint64_t last) const {
    auto it = map_.upper_bound(last);
    return it != map_.begin() && std::prev(it)->second >= first;
  }
  bool Holds(uint64_t first, uint64_t last) const {
    auto it = map_.find(first);
    return it != map_.end() && it->second == last;
  }
  void Insert(uint64_t first, uint64_t last) { map_.emplace(first, last); }
  void Erase(uint64_t first) { map_.erase(first); }
  size_t Size() const { return map_.size(); }
  const std::map<uint64_t, uint64_t>& Ranges() const { return map_; }

 private:
  std::map<uint64_t, uint64_t> map_;
};

constexpr uint64_t kBase = 0x7FFFFFFFFFFFFFFFull;  // record n locks kBase - n

struct Op {
  bool insert;
  uint64_t first, last;
};

// Runs `ops` on both, the way the lock calls use them (an insert only where
// nothing overlaps, an erase of an exact held range), and asks both about
// every held range, its neighbours, and a few probes around each op.
void Check(const std::vector<Op>& ops, const std::string& name) {
  SCOPED_TRACE(name);
  LockRangeSet set;
  Model model;
  std::mt19937_64 rng(7);
  size_t step = 0;
  for (const Op& op : ops) {
    ++step;
    if (op.insert) {
      ASSERT_EQ(set.Overlaps(op.first, op.last), model.Overlaps(op.first, op.last)) << "step " << step;
      if (model.Overlaps(op.first, op.last)) continue;
      set.Insert(op.first, op.last);
      model.Insert(op.first, op.last);
    } else {
      const bool held = model.Holds(op.first, op.last);
      ASSERT_EQ(set.Holds(op.first, op.last), held) << "step " << step;
      if (held) {
        set.Erase(op.first);
        model.Erase(op.first);
      }
    }
    ASSERT_EQ(set.Size(), model.Size()) << "step " << step;
    for (int probe = 0; probe < 4; ++probe) {
      const uint64_t at = (op.first >= 3 ? op.first - 3 : 0) + rng() % 7;
      const uint64_t length = 1 + rng() % 3;
      ASSERT_EQ(set.Overlaps(at, at + length - 1), model.Overlaps(at, at + length - 1)) << "step " << step;
      ASSERT_EQ(set.Holds(at, at + length - 1), model.Holds(at, at + length - 1)) << "step " << step;
    }
  }
  for (const auto& [first, last] : model.Ranges()) {
    ASSERT_TRUE(set.Holds(first, last));
    ASSERT_TRUE(set.Overlaps(last, last));
    ASSERT_FALSE(set.Holds(first, last + 1));
    if (first > 0) {
      ASSERT_EQ(set.Overlaps(first - 1, first - 1), model.Overlaps(first - 1, first - 1));
    }
    ASSERT_EQ(set.Overlaps(last + 1, last + 1), model.Overlaps(last + 1, last + 1));
  }
  // Emptied by erases alone, it answers as a new set.
  for (const auto& [first, last] : model.Ranges()) set.Erase(first);
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_TRUE(set.Empty());
  EXPECT_FALSE(set.Overlaps(0, kBase));
  set.Insert(10, 19);
  EXPECT_TRUE(set.Holds(10, 19));
  EXPECT_TRUE(set.Overlaps(0, 10));
  EXPECT_FALSE(set.Overlaps(20, 30));
}

std::vector<Op> Records(const std::vector<uint64_t>& numbers, bool insert) {
  std::vector<Op> ops;
  for (uint64_t n : numbers) ops.push_back({insert, kBase - n, kBase - n});
  return ops;
}

std::vector<uint64_t> Span(uint64_t from, uint64_t to) {  // inclusive, either way
  std::vector<uint64_t> out;
  if (from <= to)
    for (uint64_t n = from; n <= to; ++n) out.push_back(n);
  else
    for (uint64_t n = from; n >= to; --n) out.push_back(n);
  return out;
}

std::vector<Op> Join(std::initializer_list<std::vector<Op>> parts) {
  std::vector<Op> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LockRangeSet, AnswersAsATreeWouldInEveryOrder) {
  // Ascending records (each byte below the others), then let go in the same
  // order, as a transaction's end does.
  Check(Join({Records(Span(1, 3000), true), Records(Span(1, 3000), false)}), "ascending walk");
  Check(Join({Records(Span(3000, 1), true), Records(Span(3000, 1), false)}), "descending walk");
  // A range held above and one below the records all the time: every record
  // lock goes next to an end, and the ends hold on.
  Check(Join({{{true, kBase, kBase}, {true, 1000, 1009}},
              Records(Span(1, 2000), true),
              Records(Span(1, 2000), false),
              {{false, kBase, kBase}, {false, 1000, 1009}}}),
        "beside fixed ranges");
  // Fill a hole in the middle of thousands: the set moves into the tree, and
  // comes back once empty.
  {
    std::vector<uint64_t> odd, even;
    for (uint64_t n = 1; n <= 3000; n += 2) odd.push_back(n);
    for (uint64_t n = 2; n <= 3000; n += 2) even.push_back(n);
    Check(Join({Records(odd, true), Records(even, true), Records(Span(1, 3000), false),
                Records(Span(1, 100), true), Records(Span(100, 1), false)}),
          "holes filled");
  }
  // Erases from the middle: near an end stays in the deque, the middle of a
  // large set moves.
  Check(Join({Records(Span(1, 500), true), Records({3, 498, 250, 251, 1, 500}, false),
              Records({250, 3}, true), Records(Span(1, 500), false)}),
        "middle erases");
  // Overlapping requests of several widths, refused as the tree refuses them.
  {
    std::vector<Op> ops;
    for (uint64_t i = 0; i < 400; ++i) ops.push_back({true, 10 * i, 10 * i + 4});
    for (uint64_t i = 0; i < 400; ++i) ops.push_back({true, 10 * i + 3, 10 * i + 6});  // overlaps
    for (uint64_t i = 0; i < 400; ++i) ops.push_back({true, 10 * i + 5, 10 * i + 9});  // fits
    for (uint64_t i = 0; i < 400; ++i) ops.push_back({false, 10 * i, 10 * i + 3});      // not exact
    for (uint64_t i = 400; i-- > 0;) ops.push_back({false, 10 * i + 5, 10 * i + 9});
    Check(ops, "widths");
  }
  // Random ones, small and large.
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 rng(seed);
    const uint64_t spread = seed == 1 ? 40 : seed == 2 ? 5000 : 200;
    std::vector<Op> ops;
    for (int i = 0; i < 20000; ++i) {
      const uint64_t first = 1000 + rng() % spread;
      const uint64_t length = 1 + rng() % (seed == 3 ? 8 : 2);
      ops.push_back({rng() % 3 != 0, first, first + length - 1});
    }
    Check(ops, "random " + std::to_string(seed));
  }
}

}  // namespace
}  // namespace platform
