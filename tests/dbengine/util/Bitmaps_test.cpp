/*
 * Checks a dense and a sparse set of positions, numbered from 1, against known results and against
 * plain containers that go through the same operations. The edge-case table turns each outcome
 * into text; the random tests change the bitmap and its reference together and then compare
 * searches, membership and counts, so a step that updates one must update the other the same way.
 * Searches take their position by reference, look strictly beyond it and leave the hit in it, so a
 * full walk is just the same call repeated. The remaining tests look at emptied and freed nodes,
 * copying, and ORing in a flat word array. The generators have fixed seeds, so a failing step
 * comes back on the next run.
 */
#include "dbengine/util/Bitmaps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ostrak {
namespace {

// Used both as a Size and as a search start. No int32_t lies above it, so a backward search, which
// looks below its start, cannot report this position itself; the tests ask IsSet for it
// separately.
constexpr int32_t kMaxPos = std::numeric_limits<int32_t>::max();

// The position is printed only on success, so rows using this say nothing about what a failed
// search leaves in it.
std::string Found(bool ok, int32_t pos) { return ok ? std::to_string(pos) : "none"; }
// The count is printed even after a failure: a search that finds nothing from its start gives
// "none/0".
std::string Found(bool ok, int32_t pos, int32_t count) {
  return (ok ? std::to_string(pos) : "none") + "/" + std::to_string(count);
}

// Both ends are included. An end of kMaxPos would overflow the loop counter, so callers keep it
// lower.
void SetRange(TOstrakBitmap& b, int32_t from, int32_t to) {
  for (int32_t i = from; i <= to; ++i) b.SetBit(i);
}

void SetAllOf(TOstrakSparseBitmap& b, std::initializer_list<int32_t> positions) {
  for (int32_t p : positions) b.SetBit(p);
}

// Every position of b, walked with FindNext up to Size and then with
// FindPrior from the top, so a stray position above Size shows too.
std::string Members(const TOstrakSparseBitmap& b) {
  // FindNext moves p to each hit, so the loop resumes from the last one; starting at 0 makes
  // position 1 the first candidate.
  std::string out;
  int32_t p = 0;
  while (b.FindNext(p)) out += (out.empty() ? "" : ",") + std::to_string(p);
  // The forward walk does not vouch for what lies above Size, so the highest position is fetched
  // from the other end. A stray one adds an " above:" part to the text, and the comparison with
  // the plain list fails.
  int32_t top = kMaxPos;
  if (b.FindPrior(top) && top > b.Size()) out += " above:" + std::to_string(top);
  // FindPrior started at kMaxPos and so looked only below it; the top position needs its own
  // question.
  if (b.IsSet(kMaxPos) && kMaxPos > b.Size()) out += " above:" + std::to_string(kMaxPos);
  return out;
}

// The behaviours the engine leans on, one row each: what was done and what
// must come out.
TEST(Bitmaps, EdgeCases) {
  // Each row builds its own bitmaps inside run, so rows do not affect each other, and a text
  // result lets flags, positions, counts and words share one table.
  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  };
  // Returns a pointer so that a row can call straight through the temporary, which lives until the
  // end of that full expression.
  auto dense10 = [](bool clear7) {
    auto b = std::make_unique<TOstrakBitmap>();
    b->SetSize(10);
    SetRange(*b, 1, 10);
    if (clear7) b->ClearBit(7);
    return b;
  };
  // Positions are set after the Size and may lie above it: the sparse bitmap stores them there,
  // which some rows depend on.
  auto sparse = [](int32_t size, std::initializer_list<int32_t> positions, bool freeEmpty = true) {
    auto b = std::make_unique<TOstrakSparseBitmap>(freeEmpty, true, 0);
    b->SetSize(size);
    SetAllOf(*b, positions);
    return b;
  };
  const std::vector<Case> cases = {
      {"dense full: FindNextClear from 0", [&] {
         // Size 10 leaves 22 zero bits in the 32-bit word. A search that took them for clear
         // positions would answer 11 instead of none.
         int32_t n = 0;
         bool ok = dense10(false)->FindNextClear(n);
         return Found(ok, n);
       }, "none"},
      {"dense bit 7 clear: FindNextClear from 0", [&] {
         int32_t n = 0;
         bool ok = dense10(true)->FindNextClear(n);
         return Found(ok, n);
       }, "7"},
      {"dense Count of 1..10", [&] { return std::to_string(dense10(false)->Count()); }, "10"},
      {"dense Invert of full keeps tail clear",
       [&] {
         // Flipping the word as a whole would turn 0x3FF into 0xFFFFFC00. The 22 bits above Size
         // have to stay zero, so word 0 must come out as 0.
         auto b = dense10(false);
         b->Invert();
         return std::to_string(b->Count()) + " word0=" + std::to_string(b->Words()[0]);
       },
       "0 word0=0"},
      {"dense SetSize 40 -> 33 -> 64 clears 34..64",
       [&] {
         // At Size 33 only the lowest bit of word 1 is still in use. Shrinking has to wipe 34..40,
         // otherwise growing to 64 would bring them back and Count would be 40 instead of 33.
         TOstrakBitmap b;
         b.SetSize(40);
         b.SetAll();
         b.SetSize(33);
         b.SetSize(64);
         int32_t n = 33;
         bool ok = b.FindNextSet(n);
         return std::to_string(b.Count()) + " next:" + Found(ok, n) + " word1=" + std::to_string(b.Words()[1]);
       },
       "33 next:none word1=1"},
      {"dense FindPriorSet from 1 and 0",
       [&] {
         // The start itself is not a candidate: from 1 nothing lies below, although 1 is set, and
         // 0 is already under the range.
         auto b = dense10(false);
         int32_t a = 1, z = 0;
         bool okA = b->FindPriorSet(a);
         bool okZ = b->FindPriorSet(z);
         return Found(okA, a) + " " + Found(okZ, z);
       },
       "none none"},
      {"dense FindPriorSet from Size + 1", [&] {
         // A start just past the end is valid and makes Size itself the first candidate, here 10.
         int32_t n = 11;
         bool ok = dense10(true)->FindPriorSet(n);
         return Found(ok, n);
       }, "10"},
      {"dense FindNextSetCounted runs out at the third of 3",
       [&] {
         // After 3 come 40, 70 and 199, three hits for a limit of 5. The dense search still
         // returns true as long as it found something, so callers must read the count to learn
         // whether the limit was reached; the sparse search returns false in this case.
         TOstrakBitmap b;
         b.SetSize(200);
         for (int32_t i : {3, 40, 70, 199}) b.SetBit(i);
         int32_t n = 3, count = 0;
         bool ok = b.FindNextSetCounted(n, count, 5);
         return std::string(ok ? "true " : "false ") + std::to_string(n) + "/" + std::to_string(count);
       },
       "true 199/3"},
      {"dense FindNextSetCounted reaches the limit",
       [&] {
         // From 0 the hits are 3, 40 and 70; the third meets the limit, and 199 is not visited.
         TOstrakBitmap b;
         b.SetSize(200);
         for (int32_t i : {3, 40, 70, 199}) b.SetBit(i);
         int32_t n = 0, count = 0;
         bool ok = b.FindNextSetCounted(n, count, 3);
         return Found(ok, n, count);
       },
       "70/3"},
      {"dense capacity grows by 8 words and follows the size",
       [&] {
         // Words hold 32 bits and capacity goes in steps of 8 words: 256 bits fill 8 words
         // exactly, 257 need a ninth and so 16, 1000 need 32. Going down to 40 bits gives capacity
         // back, from 32 to 8.
         TOstrakBitmap b;
         std::string out;
         for (int32_t bits : {1, 256, 257, 1000, 40}) {
           b.SetSize(bits);
           out += std::to_string(b.WordCount()) + ":" + std::to_string(b.Capacity()) + " ";
         }
         return out;
       },
       "1:8 8:8 9:16 32:32 2:8 "},
      {"dense out-of-range bits are ignored",
       [&] {
         // Position 11 would fit in the allocated word, so it is the Size that must reject it; 0
         // and -3 lie under the first position.
         auto b = dense10(false);
         b->SetBit(11);
         b->SetBit(0);
         b->ClearBit(-3);
         return std::to_string(b->Count()) + (b->IsSet(11) ? " set" : " clear");
       },
       "10 clear"},
      {"dense AndWith/OrWith with a shorter other",
       [&] {
         // Positions the shorter operand lacks count as clear. AndWith must therefore also clear
         // 21..100, leaving only 5, while OrWith adds just that 5.
         TOstrakBitmap a, o;
         a.SetSize(100);
         a.SetAll();
         o.SetSize(20);
         o.SetBit(5);
         a.AndWith(o);
         std::string out = std::to_string(a.Count());
         a.ClearAll();
         a.OrWith(o);
         return out + " " + std::to_string(a.Count());
       },
       "1 1"},
      {"sparse: positions in their leaves, FindNext order",
       [&] { return Members(*sparse(kMaxPos, {kMaxPos, 65537, 257, 1, 65536, 256})); },
       "1,256,257,65536,65537,2147483647"},
      {"sparse: neighbours of the set positions stay clear",
       [&] {
         // 256, 65536 and 2^24 are the last positions of their spans, and the next number starts a
         // new one. The eight dots are neighbours that an index off by one would report as set.
         auto b = sparse(kMaxPos, {1, 256, 257, 65536, 65537, kMaxPos});
         std::string out;
         for (int32_t p : {2, 255, 258, 65535, 65538, kMaxPos - 1, 16777216, 16777217})
           out += b->IsSet(p) ? "x" : ".";
         for (int32_t p : {1, 256, 257, 65536, 65537, kMaxPos}) out += b->IsSet(p) ? "1" : "0";
         return out;
       },
       "........111111"},
      {"sparse: FindPrior from 2^31-1",
       [&] {
         // kMaxPos is a member but also the start, so the answer is the next one down, 65537.
         int32_t p = kMaxPos;
         bool ok = sparse(kMaxPos, {1, 256, 257, 65536, 65537, kMaxPos})->FindPrior(p);
         return Found(ok, p);
       },
       "65537"},
      {"sparse: ClearBit of the only position frees the path",
       [&] {
         // ClearBit returns whether the set is empty afterwards. With freeing on, the whole path
         // to 70000 goes and only the root is counted.
         auto b = sparse(100000, {70000});
         bool empty = b->ClearBit(70000, true);
         return std::string(empty ? "empty " : "not-empty ") + std::to_string(b->NodeCount());
       },
       "empty 1"},
      {"sparse: ClearBit keeps the emptied path when asked to",
       [&] {
         // Without freeing, the root, the two inner nodes and the leaf for 70000 remain, hence 4
         // nodes, yet the set still reports itself empty and Count is 0.
         auto b = sparse(100000, {70000}, false);
         bool empty = b->ClearBit(70000, true);
         return std::string(empty ? "empty " : "not-empty ") + std::to_string(b->NodeCount()) + " " +
                std::to_string(b->Count());
       },
       "empty 4 0"},
      {"sparse: ClearBit of one of two",
       [&] { return sparse(100000, {5, 70000})->ClearBit(70000) ? "empty" : "not-empty"; }, "not-empty"},
      {"sparse: FindNextCounted Limit 3",
       [&] {
         // 5, 9 and 300 make up the limit of 3, so the search stops at 300.
         int32_t p = 0, n = 0;
         bool ok = sparse(100000, {5, 9, 300, 70000})->FindNextCounted(p, n, 3);
         return Found(ok, p, n);
       },
       "300/3"},
      {"sparse: FindNextCounted Limit 5 runs out at the last",
       [&] {
         // Only four members exist for a limit of 5. The sparse search returns false but still
         // leaves the last hit and the number found in its arguments.
         int32_t p = 0, n = 0;
         bool ok = sparse(100000, {5, 9, 300, 70000})->FindNextCounted(p, n, 5);
         return std::string(ok ? "true " : "false ") + std::to_string(p) + "/" + std::to_string(n);
       },
       "false 70000/4"},
      {"sparse: FindPriorCounted from 70001 Limit 2",
       [&] {
         // Going down from 70001 the hits are 70000 and then 300, the second of which meets the
         // limit.
         int32_t p = 70001, n = 0;
         bool ok = sparse(100000, {5, 9, 300, 70000})->FindPriorCounted(p, n, 2);
         return Found(ok, p, n);
       },
       "300/2"},
      {"sparse: counted searches from outside the range",
       [&] {
         // A forward start at Size and a backward start at 0 have nothing left to look at, so
         // neither count moves.
         auto b = sparse(100000, {5, 9});
         int32_t p = 100000, n = 0, q = 0, m = 0;
         bool okNext = b->FindNextCounted(p, n, 1);
         bool okPrior = b->FindPriorCounted(q, m, 1);
         return Found(okNext, p, n) + " " + Found(okPrior, q, m);
       },
       "none/0 none/0"},
      {"sparse: FindNext from Size ignores positions above it",
       [&] {
         // 150 is stored although Size is 100. A forward search that starts at Size or beyond must
         // fail before it gets to such a position.
         int32_t p = 100;
         bool ok = sparse(100, {50, 150})->FindNext(p);
         return Found(ok, p);
       },
       "none"},
      {"sparse: SetAll Size 1000, Count, Invert",
       [&] {
         // Inverting a full set of 1000 must leave no members, and no nodes besides the root
         // either.
         auto b = sparse(1000, {});
         b->SetAll();
         std::string out = std::to_string(b->Count());
         b->Invert();
         return out + " " + std::to_string(b->Count()) + " " + std::to_string(b->NodeCount());
       },
       "1000 0 1"},
      {"sparse: AndWith {1..10} {5..20} Size 100",
       [&] {
         auto a = sparse(100, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
         auto o = sparse(100, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
         a->AndWith(*o);
         return Members(*a);
       },
       "5,6,7,8,9,10"},
      {"sparse: OrWith {1} {200} Size 100",
       [&] {
         // The other operand has Size 300 and holds 200; ORing it into a set of Size 100 must not
         // bring 200 in.
         auto a = sparse(100, {1});
         a->OrWith(*sparse(300, {200}));
         return Members(*a) + " " + std::to_string(a->Count());
       },
       "1 1"},
      {"sparse: root level 1 still spans every position and combines with level 0",
       [&] {
         // The two operands have roots at different levels, so AndWith has to line up the trees by
         // position and not node by node from the root.
         TOstrakSparseBitmap a(true, false, 1);
         a.SetSize(kMaxPos);
         SetAllOf(a, {3, 16777217, 2000000000});
         auto o = sparse(kMaxPos, {16777217, 2000000000});
         a.AndWith(*o);
         return Members(a);
       },
       "16777217,2000000000"},
      {"sparse: positions below 1 are ignored",
       [&] {
         auto b = sparse(100, {0, -5});
         return std::to_string(b->Count()) + (b->IsSet(0) ? " set" : " clear");
       },
       "0 clear"},
  };
  // EXPECT lets the remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// Random operations on a dense bitmap against a vector<bool>; after each one
// the bits above Size in the last word must still be zero.
TEST(Bitmaps, DenseMatchesReferenceAndKeepsTailClear) {
  // Position n is kept at index n - 1 of the reference.
  std::mt19937 rng(12345);
  TOstrakBitmap b, other;
  std::vector<bool> ref, otherRef;
  // Resizing the reference fills new places with false, so positions cut off by a smaller Size
  // must be clear when the bitmap grows again.
  auto resize = [](TOstrakBitmap& bm, std::vector<bool>& r, int32_t n) {
    bm.SetSize(n);
    r.resize(size_t(n), false);
  };
  resize(b, ref, 70);
  resize(other, otherRef, 300);
  // With LastWordBits 0 the shift would test the entire word instead of a tail, and with no words
  // the index would be -1, so both cases count as clear.
  auto tailClear = [&] {
    if (b.LastWordBits() == 0 || b.WordCount() == 0) return true;
    return (b.Words()[b.WordCount() - 1] >> b.LastWordBits()) == 0;
  };
  for (int step = 0; step < 20000; ++step) {
    // Size can drop to 0. A remainder by 0 is undefined, so n falls back to 1 and the cases that
    // set or clear a bit are skipped.
    int32_t size = b.Size();
    int32_t n = size ? int32_t(rng() % uint32_t(size)) + 1 : 1;
    switch (rng() % 12) {
      case 0: case 1: case 2:
        if (size) { b.SetBit(n); ref[size_t(n - 1)] = true; }
        break;
      case 3:
        if (size) { b.ClearBit(n); ref[size_t(n - 1)] = false; }
        break;
      case 4: {
        // Stays at 299 or less, while the other bitmap keeps its Size of 300; that is why otherRef
        // can be indexed over the whole length of ref below.
        int32_t newSize = int32_t(rng() % 300);
        resize(b, ref, newSize);
        break;
      }
      case 5:
        b.Invert();
        ref.flip();
        break;
      case 6: {
        // The other bitmap only gains bits, so the operands go from nearly empty to dense during
        // the run.
        int32_t o = int32_t(rng() % 300) + 1;
        other.SetBit(o);
        otherRef[size_t(o - 1)] = true;
        if (rng() % 2) {
          b.OrWith(other);
          for (size_t i = 0; i < ref.size(); ++i) ref[i] = ref[i] || otherRef[i];
        } else {
          b.AndWith(other);
          for (size_t i = 0; i < ref.size(); ++i) ref[i] = ref[i] && otherRef[i];
        }
        break;
      }
      case 7:
        if (rng() % 8 == 0) {
          b.SetAll();
          ref.assign(ref.size(), true);
        } else if (rng() % 8 == 0) {
          b.ClearAll();
          ref.assign(ref.size(), false);
        }
        break;
      default: {
        // Gives starts from -1 to Size + 1, so both ends are tried from just outside.
        int32_t start = int32_t(rng() % uint32_t(size + 3)) - 1;
        int32_t next = start, want = -1;
        // A start below 0 is treated as 0, so the first candidate is position 1.
        for (int32_t i = std::max(start, 0) + 1; i <= size; ++i)
          if (ref[size_t(i - 1)]) { want = i; break; }
        ASSERT_EQ(b.FindNextSet(next) ? next : -1, want) << "next set from " << start;
        int32_t clear = start, wantClear = -1;
        for (int32_t i = std::max(start, 0) + 1; i <= size; ++i)
          if (!ref[size_t(i - 1)]) { wantClear = i; break; }
        ASSERT_EQ(b.FindNextClear(clear) ? clear : -1, wantClear) << "next clear from " << start;
        int32_t prior = start, wantPrior = -1;
        // The first candidate is start - 1, limited to Size because a start of Size + 1 must still
        // look at Size.
        for (int32_t i = std::min(start - 1, size); i >= 1; --i)
          if (ref[size_t(i - 1)]) { wantPrior = i; break; }
        ASSERT_EQ(b.FindPriorSet(prior) ? prior : -1, wantPrior) << "prior from " << start;
        // Expected is the dense rule: one hit is enough for true, and the limit only ends the walk
        // early.
        int32_t limit = int32_t(rng() % 6) + 1, counted = start, count = 0;
        int32_t wantPos = start, wantCount = 0;
        bool wantOk = false;
        if (std::max(start, 0) < size) {
          for (int32_t i = std::max(start, 0) + 1; i <= size; ++i) {
            if (!ref[size_t(i - 1)]) continue;
            wantPos = i;
            wantOk = true;
            if (++wantCount == limit) break;
          }
        }
        ASSERT_EQ(b.FindNextSetCounted(counted, count, limit), wantOk) << "counted from " << start;
        // The position is compared only after a hit; what it holds after a failed dense search is
        // left open here.
        if (wantOk) { EXPECT_EQ(counted, wantPos); }
        EXPECT_EQ(count, wantCount);
      }
    }
    ASSERT_TRUE(tailClear()) << "step " << step << " size " << b.Size();
    ASSERT_EQ(b.Capacity() % 8, 0);
    int32_t count = 0;
    for (bool bit : ref) count += bit;
    ASSERT_EQ(b.Count(), count) << "step " << step;
  }
}

// Positions around every node boundary of the tree, and some anywhere.
int32_t RandomPosition(std::mt19937& rng) {
  // Apart from 1 and the largest int32_t, these sit at 2^8, 2^16 and 2^24 and right beside them,
  // where a position moves to another leaf or inner node.
  static const int32_t anchors[] = {1, 256, 257, 65536, 65537, (1 << 24) - 1, 1 << 24, (1 << 24) + 1, kMaxPos};
  switch (rng() % 3) {
    case 0: return anchors[rng() % std::size(anchors)];
    case 1: {
      // Computed in 64 bits because kMaxPos plus up to 299 would overflow before the clamp could
      // bring it back.
      int64_t p = int64_t(anchors[rng() % std::size(anchors)]) + int64_t(rng() % 600) - 300;
      return int32_t(std::clamp<int64_t>(p, 1, kMaxPos));
    }
    // The remainder is at most kMaxPos - 1, so adding 1 gives 1..kMaxPos without overflow.
    default: return int32_t(rng() % uint32_t(kMaxPos)) + 1;
  }
}

class SparseRandom : public ::testing::TestWithParam<bool> {};

TEST_P(SparseRandom, MatchesStdSet) {
  const bool freeEmpty = GetParam();
  std::mt19937 rng(freeEmpty ? 7 : 8);
  TOstrakSparseBitmap b(freeEmpty, true, 0);
  b.SetSize(kMaxPos);
  std::set<int32_t> ref;
  for (int step = 0; step < 30000; ++step) {
    const int32_t p = RandomPosition(rng);
    // About one start in fifty is -1, 0 or 1, to reach the lower end; the others are the random
    // position itself.
    const int32_t start = rng() % 50 == 0 ? int32_t(rng() % 3) - 1 : p;
    switch (rng() % 9) {
      case 0: case 1: case 2:
        b.SetBit(p);
        ref.insert(p);
        break;
      case 3: case 4: {
        // Clear mostly members so the set also shrinks to nothing at times.
        int32_t victim = p;
        // Takes the nearest member at or above p and wraps to the smallest when there is none.
        // Clearing p alone would mostly hit positions that are not set.
        if (!ref.empty() && rng() % 2) {
          auto it = ref.lower_bound(p);
          victim = it == ref.end() ? *ref.begin() : *it;
        }
        // The reference is changed first, because ClearBit must report whether the set is empty
        // after the call, also when the victim was not a member.
        ref.erase(victim);
        ASSERT_EQ(b.ClearBit(victim, true), ref.empty()) << victim;
        break;
      }
      case 5: {
        int32_t pos = start;
        // upper_bound gives the first member above start, which is what FindNext must find;
        // lower_bound further down is used so that the element before it is strictly below start.
        auto it = ref.upper_bound(start);
        bool want = start < kMaxPos && it != ref.end();
        ASSERT_EQ(b.FindNext(pos), want) << "next from " << start;
        if (want) { ASSERT_EQ(pos, *it); }
        pos = start;
        auto lo = ref.lower_bound(start);
        want = start >= 1 && lo != ref.begin();
        ASSERT_EQ(b.FindPrior(pos), want) << "prior from " << start;
        if (want) { ASSERT_EQ(pos, *std::prev(lo)); }
        break;
      }
      case 6: {
        int32_t limit = int32_t(rng() % 5) + 1, pos = start, count = 0;
        int32_t wantPos = start, wantCount = 0;
        bool want = false;
        if (start < kMaxPos) {
          // The sparse rule differs from the dense one: true only when the limit is met. Position
          // and count are compared after a failure too, and must show the last hit and the number
          // found.
          for (auto it = ref.upper_bound(start); it != ref.end(); ++it) {
            wantPos = *it;
            if (++wantCount == limit) { want = true; break; }
          }
        }
        ASSERT_EQ(b.FindNextCounted(pos, count, limit), want) << "next counted from " << start;
        ASSERT_EQ(pos, wantPos);
        ASSERT_EQ(count, wantCount);
        pos = start, count = 0, wantPos = start, wantCount = 0, want = false;
        if (start >= 1) {
          // Decrementing before reading keeps end() from being dereferenced and still visits the
          // first element.
          for (auto it = ref.lower_bound(start); it != ref.begin();) {
            wantPos = *--it;
            if (++wantCount == limit) { want = true; break; }
          }
        }
        ASSERT_EQ(b.FindPriorCounted(pos, count, limit), want) << "prior counted from " << start;
        ASSERT_EQ(pos, wantPos);
        ASSERT_EQ(count, wantCount);
        break;
      }
      default:
        ASSERT_EQ(b.IsSet(p), ref.count(p) == 1) << p;
    }
    if (step % 500 == 0) { ASSERT_EQ(b.Count(), int32_t(ref.size())); }
  }
  // A full walk visits exactly the reference, in order, both ways.
  std::vector<int32_t> forward, backward;
  for (int32_t p = 0; b.FindNext(p);) forward.push_back(p);
  // Inserting at the front turns the descending walk into rising order, so both walks compare with
  // the same vector.
  for (int32_t p = kMaxPos; b.FindPrior(p);) backward.insert(backward.begin(), p);
  if (b.IsSet(kMaxPos)) backward.push_back(kMaxPos);  // FindPrior looks below its start
  const std::vector<int32_t> want(ref.begin(), ref.end());
  EXPECT_EQ(forward, want);
  EXPECT_EQ(backward, want);
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, SparseRandom, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FreeEmptyNodes" : "KeepEmptyNodes"; });

// Whole-set operations against std::set, with the other operand holding
// positions above this bitmap's Size that must never come in.
class SparseWholeSet : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

TEST_P(SparseWholeSet, MatchReferenceAndStayWithinSize) {
  const auto [size, freeEmpty] = GetParam();
  // Two thirds of the other operand's range lie above this bitmap's Size, so most of its random
  // positions must be kept out.
  const int32_t otherSize = size * 3;
  std::mt19937 rng(uint32_t(size) + freeEmpty);
  using Ref = std::vector<char>;  // membership by position, index 0 unused
  // Random positions, a quarter of them crowded at the top of 1..maxPos.
  auto fill = [&](TOstrakSparseBitmap& b, Ref& ref, int32_t maxPos, int n) {
    b.Clear();
    // Both references always have otherSize + 1 places, whichever bitmap they stand for, so the
    // loops below can use one index for both.
    ref.assign(size_t(otherSize) + 1, 0);
    for (int i = 0; i < n; ++i) {
      // The top group covers the last 300 positions and needs maxPos to be at least 300. Repeated
      // positions are harmless, so n is a number of attempts and not of members.
      int32_t p = rng() % 4 == 0 ? maxPos - int32_t(rng() % 300) : int32_t(rng() % uint32_t(maxPos)) + 1;
      b.SetBit(p);
      ref[size_t(p)] = 1;
    }
  };
  auto positions = [&](const Ref& ref) {
    std::vector<int32_t> v;
    for (size_t p = 1; p < ref.size(); ++p)
      if (ref[p]) v.push_back(int32_t(p));
    return v;
  };
  auto content = [](const TOstrakSparseBitmap& b) {
    std::vector<int32_t> v;
    for (int32_t p = 0; b.FindNext(p);) v.push_back(p);
    int32_t top = kMaxPos;
    if (b.FindPrior(top) && top > b.Size()) v.push_back(top);  // must never happen
    return v;
  };

  TOstrakSparseBitmap a(freeEmpty, true, 0), o(freeEmpty, true, 0);
  a.SetSize(size);
  o.SetSize(otherSize);
  Ref ra, ro;
  fill(a, ra, size, 40);
  for (int round = 0; round < 30; ++round) {
    const int n = int(rng() % 3 == 0 ? size / 2 : 40);
    fill(o, ro, otherSize, n);
    if (rng() % 3 == 0) fill(a, ra, size, n);  // otherwise go on from the last result
    const int op = int(rng() % 6);
    switch (op) {
      case 0:
        a.AndWith(o);
        for (size_t p = 1; p < ra.size(); ++p) ra[p] = ra[p] && ro[p];
        break;
      case 1:
        a.OrWith(o);
        // Stops at this Size, unlike the loop for AndWith, because the other operand's members
        // above it must not come in.
        for (size_t p = 1; p <= size_t(size); ++p) ra[p] = ra[p] || ro[p];
        break;
      case 2:
        a.Invert();
        for (size_t p = 1; p <= size_t(size); ++p) ra[p] = !ra[p];
        break;
      case 3:
        a.SetAll();
        for (size_t p = 1; p <= size_t(size); ++p) ra[p] = 1;
        break;
      case 4:
        a.Clear();
        ra.assign(ra.size(), 0);
        break;
      case 5: {
        // Assign takes the other's Size too; cut back through And with itself.
        a.Assign(o);
        ASSERT_EQ(a.Size(), otherSize);
        ASSERT_EQ(content(a), positions(ro));
        // A smaller Size alone does not remove the positions above it. The AndWith that follows
        // drops them, and since its operand has the same members, nothing within Size changes.
        a.SetSize(size);
        a.AndWith(o);
        ra = ro;
        for (size_t p = size_t(size) + 1; p < ra.size(); ++p) ra[p] = 0;
        break;
      }
    }
    const std::vector<int32_t> want = positions(ra);
    ASSERT_EQ(content(a), want) << "op " << op << " round " << round;
    ASSERT_EQ(a.Count(), int32_t(want.size())) << "op " << op << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, SparseWholeSet,
                         ::testing::Combine(::testing::Values(1000, 65537), ::testing::Bool()));

// A set that is exactly 1..N is kept as N alone (SetAll, an inverted empty
// set, positions set in rising order from 1); every operation must give what
// the tree gives, also when it leaves that form or enters it again, and also
// for positions a smaller Size left above it.
class SparseRunFromOne : public ::testing::TestWithParam<std::tuple<int32_t, bool>> {};

TEST_P(SparseRunFromOne, MatchesReference) {
  const auto [top, freeEmpty] = GetParam();
  std::mt19937 rng(uint32_t(top) * 2 + freeEmpty);
  using Ref = std::vector<char>;  // membership by position 1..top, index 0 unused
  TOstrakSparseBitmap a(freeEmpty, true, 0), o(freeEmpty, true, 0);
  Ref ra(size_t(top) + 1, 0), ro(size_t(top) + 1, 0);
  a.SetSize(top);
  o.SetSize(top);
  // Length of the run of members from 1.
  const auto run = [](const Ref& r) {
    // Counts members from 1 up to the first gap: {1, 2, 3, 5} gives 3, and a set without 1 gives
    // 0.
    size_t n = 1;
    while (n < r.size() && r[n]) ++n;
    return int32_t(n - 1);
  };
  const auto pick = [&] { return int32_t(rng() % uint32_t(top)) + 1; };
  // The other operand: a run from 1 (by SetAll or bit by bit) or scattered.
  const auto makeOther = [&] {
    o.Clear();
    ro.assign(ro.size(), 0);
    const int32_t size = rng() % 4 == 0 ? top : pick();
    // The positions set below can go past this Size and are recorded in ro all the same, so
    // AndWith, OrWith and Assign also meet operands with members above their own Size.
    o.SetSize(size);
    switch (rng() % 3) {
      case 0:
        o.SetAll();
        for (int32_t p = 1; p <= size; ++p) ro[size_t(p)] = 1;
        break;
      case 1:
        for (int32_t p = 1, n = pick(); p <= n; ++p) {
          o.SetBit(p);
          ro[size_t(p)] = 1;
        }
        break;
      default:
        for (int i = 0; i < 40; ++i) {
          const int32_t p = pick();
          o.SetBit(p);
          ro[size_t(p)] = 1;
        }
    }
  };
  // Models what AndWith, OrWith and Invert do to members that an earlier, smaller Size left above
  // it: they are gone afterwards. Assign and SetSize do not cut, so their cases leave this out.
  const auto keepWithinSize = [&] {
    for (size_t p = size_t(a.Size()) + 1; p < ra.size(); ++p) ra[p] = 0;
  };
  for (int step = 0; step < 1500; ++step) {
    const int32_t size = a.Size();
    // Taken before the operation. The check after the switch uses it to look at the old end of the
    // run, where leaving the 1..N form would show first.
    const int32_t end = run(ra);
    const int op = int(rng() % 16);
    switch (op) {
      case 0:
        a.SetAll();
        // SetAll replaces the set by exactly 1..Size, so members above Size disappear as well.
        ra.assign(ra.size(), 0);
        for (int32_t p = 1; p <= size; ++p) ra[size_t(p)] = 1;
        break;
      case 1:
      case 2: {
        // Mostly at the edge of the run, where the form is kept.
        const int32_t p = rng() % 3 == 0 ? pick() : end + 1;
        // With every position set, end + 1 is top + 1, one past the end of the reference.
        if (p > top) break;
        a.SetBit(p);
        ra[size_t(p)] = 1;
        break;
      }
      case 3:
      case 4: {
        // Clearing the end of the run shortens it and keeps the form; clearing inside it leaves a
        // gap that N alone cannot express. With no run, a position is picked from the whole range.
        const int32_t p = rng() % 3 == 0 || end == 0 ? pick() : (rng() % 2 ? end : int32_t(rng() % uint32_t(end)) + 1);
        ra[size_t(p)] = 0;
        // Searches past Size too: a member left above it means the set is not empty.
        bool empty = std::find(ra.begin() + 1, ra.end(), 1) == ra.end();
        ASSERT_EQ(a.ClearBit(p), empty) << "clear " << p << " step " << step;
        break;
      }
      case 5:
        a.Clear();
        ra.assign(ra.size(), 0);
        if (rng() % 2) {
          // Rising order from 1 builds the 1..N form one bit at a time, and n may go beyond Size.
          for (int32_t p = 1, n = pick(); p <= n; ++p) {
            a.SetBit(p);
            ra[size_t(p)] = 1;
          }
        }
        break;
      case 6:
        a.Invert();
        for (int32_t p = 1; p <= size; ++p) ra[size_t(p)] = !ra[size_t(p)];
        keepWithinSize();
        break;
      case 7:
        makeOther();
        a.AndWith(o);
        for (size_t p = 1; p < ra.size(); ++p) ra[p] = ra[p] && ro[p];
        keepWithinSize();
        break;
      case 8:
        makeOther();
        a.OrWith(o);
        for (size_t p = 1; p < ra.size(); ++p) ra[p] = ra[p] || ro[p];
        keepWithinSize();
        break;
      case 9:
        makeOther();
        a.Assign(o);
        // Copied without a cut: Assign takes over the other's Size together with any members above
        // it.
        ra = ro;
        break;
      case 10:
        // A smaller Size leaves the positions above it where they are.
        a.SetSize(rng() % 2 ? top : pick());
        break;
      default: {
        const int32_t start = int32_t(rng() % uint32_t(top + 3)) - 1;
        int32_t pos = start, want = -1;
        // Size limits where a forward search may start, not what it may return. With Size 100 and
        // members 50 and 150, starting at 60 finds 150, while starting at 100 finds nothing.
        if (start < size) {
          for (int32_t p = std::max(start, 0) + 1; p <= top; ++p)
            if (ra[size_t(p)]) { want = p; break; }
        }
        ASSERT_EQ(a.FindNext(pos) ? pos : -1, want) << "next from " << start << " step " << step;
        pos = start, want = -1;
        // The backward search does not depend on Size at all, so members above it are found as
        // well.
        for (int32_t p = std::min(start - 1, top); p >= 1; --p)
          if (ra[size_t(p)]) { want = p; break; }
        ASSERT_EQ(a.FindPrior(pos) ? pos : -1, want) << "prior from " << start << " step " << step;
        // A quarter of the limits go up to top, so a counted search also has to cross long runs;
        // the rest are 1..5.
        const int32_t limit = int32_t(rng() % 4 == 0 ? rng() % uint32_t(top) : rng() % 5) + 1;
        // The count passed in is added to, not reset, and the limit applies to the total: from 2
        // with limit 3, one hit is enough. When the count already meets the limit, a hit is still
        // needed: from 2 with limit 1, the first one returns true with count 3.
        const int32_t already = int32_t(rng() % 3);
        int32_t count = already, wantPos = start, wantCount = already;
        bool wantOk = false;
        pos = start;
        if (start < size) {
          for (int32_t p = std::max(start, 0) + 1; p <= top && !wantOk; ++p) {
            if (!ra[size_t(p)]) continue;
            wantPos = p;
            wantOk = ++wantCount >= limit;
          }
        }
        ASSERT_EQ(a.FindNextCounted(pos, count, limit), wantOk) << "next counted from " << start;
        ASSERT_EQ(pos, wantPos) << "next counted from " << start << " step " << step;
        ASSERT_EQ(count, wantCount) << "next counted from " << start << " step " << step;
        count = already, wantPos = start, wantCount = already, wantOk = false;
        pos = start;
        for (int32_t p = std::min(start - 1, top); p >= 1 && !wantOk; --p) {
          if (!ra[size_t(p)]) continue;
          wantPos = p;
          wantOk = ++wantCount >= limit;
        }
        ASSERT_EQ(a.FindPriorCounted(pos, count, limit), wantOk) << "prior counted from " << start;
        ASSERT_EQ(pos, wantPos) << "prior counted from " << start << " step " << step;
        ASSERT_EQ(count, wantCount) << "prior counted from " << start << " step " << step;
      }
    }
    const int32_t p = pick();
    ASSERT_EQ(a.IsSet(p), ra[size_t(p)] == 1) << p << " after op " << op << " step " << step;
    // With no run, end is 0, which must read as clear.
    ASSERT_EQ(a.IsSet(end), end >= 1 && ra[size_t(end)] == 1) << end << " after op " << op << " step " << step;
    // Count includes members above Size, so the entire reference is counted.
    ASSERT_EQ(a.Count(), int32_t(std::count(ra.begin() + 1, ra.end(), 1))) << "after op " << op << " step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Bitmaps, SparseRunFromOne,
                         ::testing::Combine(::testing::Values(300, 70000), ::testing::Bool()));

// With FreeEmptyNodes clear an emptied path stays allocated and is reused,
// and a reused node must not bring back the positions it once held.
// A flat array ORed in equals setting its positions one by one, whatever
// the bitmap held: nothing, the 1..N form, a tree, emptied nodes kept for
// reuse; arrays ending mid-leaf, positions at leaf and node edges.
TEST(Bitmaps, SparseOrWordsMatchesSetBit) {
  // Two bitmaps start alike; one takes the flat array in a single call, the other the same
  // positions through SetBit. Every flat position must be at most words * 64, since the test
  // writes it into an array of that length: 76800 is the very last bit of 1200 words.
  struct Case {
    const char* name;
    std::vector<int32_t> before;  // set one by one first
    bool emptyAgain;              // then cleared bit by bit
    int32_t words;
    std::vector<int32_t> flat;    // the array's positions
  };
  const Case cases[] = {
      {"empty, one word", {}, false, 1, {1, 64}},
      {"empty, words not a multiple of four", {}, false, 6, {65, 256, 257, 384}},
      {"1..N form grows past its end", {1, 2, 3}, false, 8, {4, 300, 512}},
      {"1..N form with positions inside it", {1, 2, 3, 4, 5}, false, 2, {2, 5}},
      {"tree gains positions in and beside its leaves", {700, 70000}, false, 1200, {1, 699, 701, 65536, 65537, 76800}},
      {"emptied nodes reused", {300, 70000}, true, 1100, {299, 300, 70000}},
      {"all zero", {9}, false, 40, {}},
  };
  for (const bool freeEmpty : {false, true}) {
    for (const Case& c : cases) {
      TOstrakSparseBitmap a(freeEmpty, false), b(freeEmpty, false);
      a.SetSize(100000);
      b.SetSize(100000);
      for (int32_t p : c.before) {
        a.SetBit(p);
        b.SetBit(p);
      }
      // When nodes are kept, this leaves an empty tree with its old leaves still allocated, so
      // stale bits in them would show up after OrWords.
      if (c.emptyAgain) {
        for (int32_t p : c.before) {
          a.ClearBit(p);
          b.ClearBit(p);
        }
      }
      std::vector<uint64_t> words(static_cast<size_t>(c.words), 0);
      for (int32_t p : c.flat) {
        // Position p is bit (p - 1) % 64 of word (p - 1) / 64: 64 is the top bit of word 0 and 65
        // the lowest of word 1. The 1 has to be 64 bits wide for shifts of up to 63.
        words[static_cast<size_t>(p - 1) / 64] |= uint64_t(1) << ((p - 1) % 64);
        b.SetBit(p);
      }
      a.OrWords(words.data(), c.words);
      EXPECT_EQ(Members(a), Members(b)) << c.name << (freeEmpty ? " (freeing)" : " (keeping)");
      EXPECT_EQ(a.Count(), b.Count()) << c.name;
    }
  }
}

TEST(Bitmaps, SparseReusesEmptiedNodes) {
  TOstrakSparseBitmap b(false, true, 0);
  b.SetSize(1 << 20);
  SetAllOf(b, {70000, 70001, 70300, 5});
  const int32_t nodes = b.NodeCount();
  const int64_t bytes = b.AllocatedBytes();
  // root, one level-1 node, level-2 nodes of 5 and of 70000..70300, and the
  // leaves of 5, 70000-70001 and 70300
  EXPECT_EQ(nodes, 7);

  b.Clear();
  EXPECT_EQ(b.Count(), 0);
  EXPECT_EQ(b.NodeCount(), nodes);
  // Falls in the leaf that held 70000 and 70001. Neither may reappear, and unchanged
  // AllocatedBytes shows that the existing path was used.
  b.SetBit(70002);
  EXPECT_EQ(Members(b), "70002");
  EXPECT_EQ(b.AllocatedBytes(), bytes);

  EXPECT_TRUE(b.ClearBit(70002));
  // Uses the leaf that held 5 before Clear, reached through another level-2 node than 70002.
  b.SetBit(6);
  EXPECT_EQ(Members(b), "6");
  EXPECT_EQ(b.NodeCount(), nodes);

  // Whole-set operations empty nodes the same way.
  TOstrakSparseBitmap other(false, true, 0);
  other.SetSize(1 << 20);
  other.SetBit(70300);
  b.SetBit(70300);
  b.AndWith(other);
  EXPECT_EQ(Members(b), "70300");
  // From the single member 70300 this gives all of 1..2^20 but one. Clearing that nearly full set
  // and setting 1 then checks that none of it survives in the kept nodes.
  b.Invert();
  EXPECT_EQ(b.Count(), (1 << 20) - 1);
  b.Clear();
  b.SetBit(1);
  EXPECT_EQ(Members(b), "1");

  // Freeing emptied nodes brings the tree back to its root.
  TOstrakSparseBitmap f(true, true, 0);
  f.SetSize(1 << 20);
  SetAllOf(f, {70000, 70001, 70300, 5});
  f.Clear();
  EXPECT_EQ(f.NodeCount(), 1);
  f.SetBit(9);
  f.SetBit(700000);
  // 700000 is still a member, so the set is not yet empty; clearing it as well brings the tree
  // back to the root alone.
  EXPECT_FALSE(f.ClearBit(9));
  EXPECT_TRUE(f.ClearBit(700000));
  EXPECT_EQ(f.NodeCount(), 1);
}

TEST(Bitmaps, SparseAssignCopiesAndReuses) {
  TOstrakSparseBitmap a(false, true, 0), b(true, true, 0);
  a.SetSize(500000);
  SetAllOf(a, {1, 300, 400000});
  b.SetSize(70000);
  SetAllOf(b, {2, 65537});
  // The source has a smaller Size and the opposite node policy. The target must drop its own 1,
  // 300 and 400000 along with its old Size.
  a.Assign(b);
  EXPECT_EQ(a.Size(), 70000);
  EXPECT_EQ(Members(a), "2,65537");
  EXPECT_FALSE(a.IsSet(400000));
  // Assigning a set to itself must not clear it before reading it.
  a.Assign(a);
  EXPECT_EQ(Members(a), "2,65537");
  b.SetBit(3);
  EXPECT_FALSE(a.IsSet(3));  // a copy, not a share
}

// Freed leaves and nodes serve the next sets of the thread: a set made from
// them holds only its own positions, in every level, whether the sets before
// it were freed whole, emptied bit by bit or cut by a whole-set operation.
TEST(Bitmaps, SparseSetsFromFreedNodesStartEmpty) {
  // The largest entry is kMaxPos - 3 because the round number, up to 2, is added to each position
  // and must not overflow.
  const std::vector<int32_t> scattered = {5, 256, 257, 70000, 70300, 1 << 17, (1 << 24) + 3, kMaxPos - 3};
  for (int round = 0; round < 3; ++round) {
    {
      // The rounds free nodes in different ways: round 0 only by destroying the sets, round 1
      // after clearing bit by bit with emptied nodes kept, round 2 after an AndWith with an empty
      // set. The copy dies at the end of the same block, so its nodes are released too before
      // fresh is made.
      TOstrakSparseBitmap old(round != 1, true, 0);
      old.SetSize(kMaxPos);
      for (int32_t p : scattered) old.SetBit(p + round);
      TOstrakSparseBitmap copy(true, true, 0);
      copy.SetSize(kMaxPos);
      copy.Assign(old);
      if (round == 1) {
        for (int32_t p : scattered) old.ClearBit(p + round);
      } else if (round == 2) {
        TOstrakSparseBitmap none(true, true, 0);
        none.SetSize(kMaxPos);
        old.AndWith(none);
      }
    }
    TOstrakSparseBitmap fresh(true, true, 0);
    fresh.SetSize(kMaxPos);
    EXPECT_EQ(fresh.NodeCount(), 1);
    EXPECT_EQ(Members(fresh), "");
    // These lie in or next to the leaves used before, so leftovers in a reused leaf or inner node
    // would add members to the list.
    fresh.SetBit(6);
    fresh.SetBit(70001);
    fresh.SetBit((1 << 24) + 4);
    EXPECT_EQ(Members(fresh), "6,70001,16777220") << "round " << round;
    EXPECT_EQ(fresh.Count(), 3);
    // root, one level-1 node per 2^24 span, one level-2 node per 2^16, leaves
    EXPECT_EQ(fresh.NodeCount(), 1 + 2 + 3 + 3);
    // The largest old position was close to kMaxPos; a stale entry high in the tree would lead
    // this search there instead of to 2^24 + 4.
    int32_t p = kMaxPos;
    EXPECT_TRUE(fresh.FindPrior(p));
    EXPECT_EQ(p, (1 << 24) + 4);
  }
}

}  // namespace
}  // namespace ostrak
