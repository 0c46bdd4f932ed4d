// Dense and sparse bitmaps. See Bitmaps.h for the layout and invariants.
//
// Inside the sparse tree positions are 0-based indexes x = Pos - 1. A node at
// level L (0..2) picks child (x >> Shift(L)) & 255 with Shift 24, 16, 8; a
// leaf holds bits x & 255. Child arrays grow in steps of 32 entries and never
// shrink; with FreeEmptyNodes clear an emptied child stays in its slot with
// its presence bit clear and is reused by the next set below it.
#include "dbengine/util/Bitmaps.h"

#include "dbengine/os/OsBuffers.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

namespace ostrak {

// ---------------------------------------------------------------------------
// TOstrakBitmap

namespace {

constexpr int32_t kWordGrowStep = 8;
constexpr uint32_t kFullWord = ~0u;

// Bit index of the k-th (1-based) lowest set bit of v; v has at least k bits.
template <typename W>
int SelectLow(W v, int k) {
  while (--k > 0) v &= v - 1;
  return std::countr_zero(v);
}

// Bit index of the k-th (1-based) highest set bit of v.
template <typename W>
int SelectHigh(W v, int k) {
  constexpr int kBits = std::numeric_limits<W>::digits;
  int top = kBits - 1 - std::countl_zero(v);
  while (--k > 0) {
    v &= ~(W(1) << top);
    top = kBits - 1 - std::countl_zero(v);
  }
  return top;
}

int32_t SaturateToInt32(int64_t v) {
  return static_cast<int32_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
}

}  // namespace

TOstrakBitmap::~TOstrakBitmap() { std::free(Words_); }

void TOstrakBitmap::SetCapacity(int32_t Words) {
  // Never below the words in use: they hold the bits.
  int32_t words = RoundUpToMultiple(std::max({Words, WordCount_, 0}), kWordGrowStep);
  if (words == Capacity_) return;
  void* p = Words_;
  int64_t bytes = int64_t(Capacity_) * 4;
  if (!ReallocBuffer(int64_t(words) * 4, p, bytes, true)) throw std::bad_alloc();
  Words_ = static_cast<uint32_t*>(p);
  // A fresh block is not zeroed by ReallocBuffer.
  if (words > Capacity_) std::memset(Words_ + Capacity_, 0, size_t(words - Capacity_) * 4);
  Capacity_ = words;
}

void TOstrakBitmap::SetWordCount(int32_t N) {
  N = std::max(N, 0);
  if (N == WordCount_) return;
  int32_t old = WordCount_;
  WordCount_ = std::min(old, N);  // lets SetCapacity shrink to N
  SetCapacity(N);
  if (N > old) std::memset(Words_ + old, 0, size_t(N - old) * 4);
  WordCount_ = N;
}

void TOstrakBitmap::SetSize(int32_t Bits) {
  Bits = std::max(Bits, 0);
  if (Bits == Size_) return;
  int32_t words = static_cast<int32_t>((int64_t(Bits) + 31) / 32);
  SetWordCount(words);
  Size_ = Bits;
  LastWordBits_ = Bits % 32;
  RoundedSize_ = RoundUpToMultiple(Bits, 32);
  if (LastWordBits_ != 0) Words_[WordCount_ - 1] &= UsedMask(WordCount_ - 1);
}

uint32_t TOstrakBitmap::UsedMask(int32_t w) const {
  if (w == WordCount_ - 1 && LastWordBits_ != 0) return (1u << LastWordBits_) - 1;
  return kFullWord;
}

bool TOstrakBitmap::IsSet(int32_t N) const {
  if (N < 1 || N > Size_ || (N - 1) / 32 >= WordCount_) return false;
  return (Words_[(N - 1) / 32] >> ((N - 1) % 32)) & 1u;
}

void TOstrakBitmap::SetBit(int32_t N) {
  if (N < 1 || N > Size_ || (N - 1) / 32 >= WordCount_) return;
  Words_[(N - 1) / 32] |= 1u << ((N - 1) % 32);
}

void TOstrakBitmap::ClearBit(int32_t N) {
  if (N < 1 || N > Size_ || (N - 1) / 32 >= WordCount_) return;
  Words_[(N - 1) / 32] &= ~(1u << ((N - 1) % 32));
}

int32_t TOstrakBitmap::Count() const {
  int32_t n = 0;
  for (int32_t w = 0; w < WordCount_; ++w) n += std::popcount(Words_[w]);
  return n;
}

bool TOstrakBitmap::FindNextSet(int32_t& N) const {
  int32_t i = std::max(N, 0);  // index of bit N + 1
  if (i >= Size_) return false;
  int32_t w = i / 32;
  if (w >= WordCount_) return false;
  uint32_t v = Words_[w] & (kFullWord << (i % 32));
  for (;;) {
    if (v) {
      N = w * 32 + std::countr_zero(v) + 1;
      return true;
    }
    if (++w >= WordCount_) return false;
    v = Words_[w];
  }
}

bool TOstrakBitmap::FindNextClear(int32_t& N) const {
  int32_t i = std::max(N, 0);
  if (i >= Size_) return false;
  int32_t w = i / 32;
  if (w >= WordCount_) return false;
  uint32_t v = ~Words_[w] & (kFullWord << (i % 32)) & UsedMask(w);
  for (;;) {
    if (v) {
      N = w * 32 + std::countr_zero(v) + 1;
      return true;
    }
    if (++w >= WordCount_) return false;
    v = ~Words_[w] & UsedMask(w);
  }
}

bool TOstrakBitmap::FindNextSetCounted(int32_t& N, int32_t& Count, int32_t Limit) const {
  int32_t i = std::max(N, 0);
  if (i >= Size_) return false;
  int64_t count = Count;
  bool stepped = false;
  for (int32_t w = i / 32; w < WordCount_; ++w) {
    uint32_t v = Words_[w];
    if (w == i / 32) v &= kFullWord << (i % 32);
    if (!v) continue;
    int pc = std::popcount(v);
    if (count < Limit && count + pc >= Limit) {
      N = w * 32 + SelectLow(v, static_cast<int>(Limit - count)) + 1;
      Count = Limit;
      return true;
    }
    count += pc;
    stepped = true;
    N = w * 32 + 31 - std::countl_zero(v) + 1;
  }
  Count = SaturateToInt32(count);
  return stepped;
}

bool TOstrakBitmap::FindPriorSet(int32_t& N) const {
  if (N <= 1) return false;
  int32_t i = std::min(N - 2, Size_ - 1);  // index of the highest candidate
  if (i < 0) return false;
  int32_t w = std::min(i / 32, WordCount_ - 1);
  if (w < 0) return false;
  uint32_t v = Words_[w];
  if (w == i / 32) v &= (2u << (i % 32)) - 1;  // 2u << 31 wraps to 0: full mask
  for (;;) {
    if (v) {
      N = w * 32 + 31 - std::countl_zero(v) + 1;
      return true;
    }
    if (--w < 0) return false;
    v = Words_[w];
  }
}

void TOstrakBitmap::AndWith(const TOstrakBitmap& Other) {
  for (int32_t w = 0; w < WordCount_; ++w) {
    uint32_t o = w < Other.WordCount_ ? Other.Words_[w] : 0;
    Words_[w] &= o & UsedMask(w);
  }
}

void TOstrakBitmap::OrWith(const TOstrakBitmap& Other) {
  int32_t n = std::min(WordCount_, Other.WordCount_);
  for (int32_t w = 0; w < n; ++w) Words_[w] = (Words_[w] | Other.Words_[w]) & UsedMask(w);
}

void TOstrakBitmap::Invert() {
  for (int32_t w = 0; w < WordCount_; ++w) Words_[w] = ~Words_[w] & UsedMask(w);
}

void TOstrakBitmap::ClearAll() {
  if (WordCount_ > 0) std::memset(Words_, 0, size_t(WordCount_) * 4);
}

void TOstrakBitmap::SetAll() {
  for (int32_t w = 0; w < WordCount_; ++w) Words_[w] = UsedMask(w);
}

void TOstrakBitmap::Assign(const TOstrakBitmap& Other) {
  if (&Other == this) return;
  SetSize(Other.Size_);
  int32_t n = std::min(WordCount_, Other.WordCount_);
  if (n > 0) std::memcpy(Words_, Other.Words_, size_t(n) * 4);
  if (WordCount_ > n) std::memset(Words_ + n, 0, size_t(WordCount_ - n) * 4);
  if (WordCount_ > 0) Words_[WordCount_ - 1] &= UsedMask(WordCount_ - 1);
}

// ---------------------------------------------------------------------------
// TOstrakSparseBitmap

// An inner node (levels 0..2). Children of a level-2 node are leaves.
struct TOstrakSparseBitmapNode {
  uint64_t Presence[4] = {0, 0, 0, 0};
  // Bit i set exactly when slot i holds a child (present or kept empty):
  // freeing a node visits its children, not every slot of a sparse array.
  uint64_t Made[4] = {0, 0, 0, 0};
  int32_t Level = 0;
  int32_t ChildCount = 0;     // slots that may hold a child (highest used + 1)
  int32_t ChildCapacity = 0;  // slots allocated, a multiple of 32
  void** Children = nullptr;  // TOstrakSparseBitmapNode* or Leaf*, by Level
};

namespace {

using Node = TOstrakSparseBitmapNode;

constexpr int32_t kChildGrowStep = 32;
constexpr uint32_t kLastIndex = uint32_t(std::numeric_limits<int32_t>::max()) - 1;

struct Leaf {
  uint64_t Bits[4] = {0, 0, 0, 0};
};

// Leaves and inner nodes freed on a thread, kept for the next sets it makes:
// a filter makes and drops sets of a few scattered positions over and over,
// and each such position takes a leaf and a node of its own. A kept node
// keeps its child array (every slot empty again).
struct SparePool {
  static constexpr int kLeaves = 1024;
  static constexpr int kNodes = 64;
  Leaf* Leaves[kLeaves];
  Node* Nodes[kNodes];
  int LeafCount = 0;
  int NodeCount = 0;
  ~SparePool();
};
thread_local SparePool spares;
// Set once the thread's pool is gone: a set freed later frees for good.
thread_local bool sparesGone = false;

SparePool::~SparePool() {
  sparesGone = true;
  for (int i = 0; i < LeafCount; ++i) delete Leaves[i];
  for (int i = 0; i < NodeCount; ++i) {
    std::free(Nodes[i]->Children);
    delete Nodes[i];
  }
}

Leaf* NewLeaf() {
  if (sparesGone || spares.LeafCount == 0) return new Leaf();
  Leaf* l = spares.Leaves[--spares.LeafCount];
  *l = Leaf();
  return l;
}

void FreeLeaf(Leaf* l) {
  if (!sparesGone && spares.LeafCount < SparePool::kLeaves)
    spares.Leaves[spares.LeafCount++] = l;
  else
    delete l;
}

Node* NewNode(int32_t level) {
  Node* n;
  if (sparesGone || spares.NodeCount == 0) {
    n = new Node();
  } else {
    n = spares.Nodes[--spares.NodeCount];
    std::fill_n(n->Presence, 4, 0);
    std::fill_n(n->Made, 4, 0);
    n->ChildCount = 0;
  }
  n->Level = level;
  return n;
}

// Every child of n is freed already (its slots are empty).
void FreeNode(Node* n) {
  if (!sparesGone && spares.NodeCount < SparePool::kNodes) {
    spares.Nodes[spares.NodeCount++] = n;
    return;
  }
  std::free(n->Children);
  delete n;
}

// --- 256-bit maps (presence maps and leaf bits) ---

bool Test(const uint64_t* m, uint32_t i) { return (m[i >> 6] >> (i & 63)) & 1u; }
void Set(uint64_t* m, uint32_t i) { m[i >> 6] |= uint64_t(1) << (i & 63); }
void Reset(uint64_t* m, uint32_t i) { m[i >> 6] &= ~(uint64_t(1) << (i & 63)); }
bool Any(const uint64_t* m) { return (m[0] | m[1] | m[2] | m[3]) != 0; }

// Lowest set index >= from (from may be 256), or -1.
int NextSet(const uint64_t* m, int from) {
  if (from >= 256) return -1;
  int w = from >> 6;
  uint64_t v = m[w] & (~uint64_t(0) << (from & 63));
  for (;;) {
    if (v) return w * 64 + std::countr_zero(v);
    if (++w == 4) return -1;
    v = m[w];
  }
}

// Highest set index <= from (from may be -1), or -1.
int PriorSet(const uint64_t* m, int from) {
  if (from < 0) return -1;
  int w = from >> 6;
  uint64_t v = m[w] & ((uint64_t(2) << (from & 63)) - 1);  // wraps to all ones at 63
  for (;;) {
    if (v) return w * 64 + 63 - std::countl_zero(v);
    if (--w < 0) return -1;
    v = m[w];
  }
}

template <int L>
constexpr int kShift = 8 * (3 - L);

// --- allocation ---

template <int L>
struct ChildOf {
  using Type = Node;
};
template <>
struct ChildOf<2> {
  using Type = Leaf;
};

template <int L>
typename ChildOf<L>::Type* ChildAt(const Node* n, uint32_t c) {
  return static_cast<typename ChildOf<L>::Type*>(n->Children[c]);
}

template <int L>
void DeleteNode(Node* n);

template <int L>
void DeleteChildAt(Node* n, uint32_t c) {
  if (void* p = n->Children[c]) {
    if constexpr (L == 2) {
      FreeLeaf(static_cast<Leaf*>(p));
    } else {
      DeleteNode<L + 1>(static_cast<Node*>(p));
    }
    n->Children[c] = nullptr;
    Reset(n->Made, c);
  }
}

template <int L>
void DeleteNode(Node* n) {
  for (int c = NextSet(n->Made, 0); c >= 0; c = NextSet(n->Made, c + 1)) DeleteChildAt<L>(n, uint32_t(c));
  FreeNode(n);
}

// The child in slot c, made (with the slot) when missing. A kept child is
// empty whenever its presence bit is clear, so it is reused as it is.
template <int L>
typename ChildOf<L>::Type* ProvideChild(Node* n, uint32_t c) {
  if (int32_t(c) >= n->ChildCapacity) {
    int32_t cap = RoundUpToMultiple(int32_t(c) + 1, kChildGrowStep);
    void* p = n->Children;
    int64_t bytes = int64_t(n->ChildCapacity) * int64_t(sizeof(void*));
    if (!ReallocBuffer(int64_t(cap) * int64_t(sizeof(void*)), p, bytes, false)) throw std::bad_alloc();
    n->Children = static_cast<void**>(p);
    // A fresh block is not zeroed by ReallocBuffer.
    std::fill_n(n->Children + n->ChildCapacity, cap - n->ChildCapacity, nullptr);
    n->ChildCapacity = cap;
  }
  if (int32_t(c) >= n->ChildCount) n->ChildCount = int32_t(c) + 1;
  if (!n->Children[c]) {
    typename ChildOf<L>::Type* child;
    if constexpr (L < 2) {
      child = NewNode(L + 1);
    } else {
      child = NewLeaf();
    }
    n->Children[c] = child;
    Set(n->Made, c);
  }
  return ChildAt<L>(n, c);
}

template <int L>
void ClearNode(Node* n, bool freeEmpty);

// Takes child c out of the set: freed, or emptied and kept for reuse.
template <int L>
void RemoveChild(Node* n, uint32_t c, bool freeEmpty) {
  Reset(n->Presence, c);
  if (int32_t(c) >= n->ChildCount || !n->Children[c]) return;
  if (freeEmpty) {
    DeleteChildAt<L>(n, c);
  } else if constexpr (L == 2) {
    *ChildAt<L>(n, c) = Leaf();
  } else {
    ClearNode<L + 1>(ChildAt<L>(n, c), freeEmpty);
  }
}

template <int L>
void ClearNode(Node* n, bool freeEmpty) {
  for (int c = NextSet(n->Presence, 0); c >= 0; c = NextSet(n->Presence, c + 1))
    RemoveChild<L>(n, c, freeEmpty);
}

// Keeps presence in step with a child after an operation changed it.
template <int L>
bool Settle(Node* n, uint32_t c, bool freeEmpty) {
  bool any;
  if constexpr (L == 2) {
    any = Any(ChildAt<L>(n, c)->Bits);
  } else {
    any = Any(ChildAt<L>(n, c)->Presence);
  }
  if (any) {
    Set(n->Presence, c);
  } else {
    RemoveChild<L>(n, c, freeEmpty);
  }
  return any;
}

template <int L>
void Tally(const Node* n, int32_t& nodes, int64_t& bytes) {
  nodes += 1;
  bytes += int64_t(sizeof(Node)) + int64_t(n->ChildCapacity) * int64_t(sizeof(void*));
  for (int32_t c = 0; c < n->ChildCount; ++c) {
    if (!n->Children[c]) continue;
    if constexpr (L == 2) {
      nodes += 1;
      bytes += int64_t(sizeof(Leaf));
    } else {
      Tally<L + 1>(ChildAt<L>(n, c), nodes, bytes);
    }
  }
}

// --- single positions ---

template <int L>
bool IsSetIn(const Node* n, uint32_t x) {
  uint32_t c = (x >> kShift<L>) & 255;
  if (!Test(n->Presence, c)) return false;
  if constexpr (L == 2) {
    return Test(ChildAt<L>(n, c)->Bits, x & 255);
  } else {
    return IsSetIn<L + 1>(ChildAt<L>(n, c), x);
  }
}

template <int L>
void SetIn(Node* n, uint32_t x) {
  uint32_t c = (x >> kShift<L>) & 255;
  auto* child = Test(n->Presence, c) ? ChildAt<L>(n, c) : ProvideChild<L>(n, c);
  if constexpr (L == 2) {
    Set(child->Bits, x & 255);
  } else {
    SetIn<L + 1>(child, x);
  }
  Set(n->Presence, c);
}

// ORs a leaf's 256 bits into the leaf holding absolute index x.
template <int L>
void OrLeafIn(Node* n, uint32_t x, const uint64_t* bits) {
  uint32_t c = (x >> kShift<L>) & 255;
  auto* child = Test(n->Presence, c) ? ChildAt<L>(n, c) : ProvideChild<L>(n, c);
  if constexpr (L == 2) {
    for (int w = 0; w < 4; ++w) child->Bits[w] |= bits[w];
  } else {
    OrLeafIn<L + 1>(child, x, bits);
  }
  Set(n->Presence, c);
}

// Returns true when the node is empty afterwards.
template <int L>
bool ClearIn(Node* n, uint32_t x, bool freeEmpty) {
  uint32_t c = (x >> kShift<L>) & 255;
  if (Test(n->Presence, c)) {
    bool childEmpty;
    if constexpr (L == 2) {
      uint64_t* bits = ChildAt<L>(n, c)->Bits;
      Reset(bits, x & 255);
      childEmpty = !Any(bits);
    } else {
      childEmpty = ClearIn<L + 1>(ChildAt<L>(n, c), x, freeEmpty);
    }
    if (childEmpty) RemoveChild<L>(n, c, freeEmpty);
  }
  return !Any(n->Presence);
}

template <int L>
int64_t CountIn(const Node* n) {
  int64_t total = 0;
  for (int c = NextSet(n->Presence, 0); c >= 0; c = NextSet(n->Presence, c + 1)) {
    if constexpr (L == 2) {
      const uint64_t* b = ChildAt<L>(n, c)->Bits;
      total += std::popcount(b[0]) + std::popcount(b[1]) + std::popcount(b[2]) + std::popcount(b[3]);
    } else {
      total += CountIn<L + 1>(ChildAt<L>(n, c));
    }
  }
  return total;
}

// --- searches (indexes are absolute; `x` is inclusive) ---

// Lowest set index >= x within n. A present child is never empty, so the
// loop ends in the first or second child it visits.
template <int L>
bool NextIn(const Node* n, uint32_t x, uint32_t& found) {
  constexpr uint32_t span = uint32_t(1) << kShift<L>;
  const uint32_t c = (x >> kShift<L>) & 255;
  const uint32_t base = x & ~(span - 1);
  for (int at = Test(n->Presence, c) ? int(c) : NextSet(n->Presence, int(c) + 1); at >= 0;
       at = NextSet(n->Presence, at + 1)) {
    const uint32_t from = uint32_t(at) == c ? x : base + (uint32_t(at) - c) * span;
    if constexpr (L == 2) {
      int bit = NextSet(ChildAt<L>(n, at)->Bits, int(from & 255));
      if (bit >= 0) {
        found = (from & ~uint32_t(255)) + uint32_t(bit);
        return true;
      }
    } else {
      if (NextIn<L + 1>(ChildAt<L>(n, at), from, found)) return true;
    }
  }
  return false;
}

// Highest set index <= x within n.
template <int L>
bool PriorIn(const Node* n, uint32_t x, uint32_t& found) {
  constexpr uint32_t span = uint32_t(1) << kShift<L>;
  const uint32_t c = (x >> kShift<L>) & 255;
  const uint32_t base = x & ~(span - 1);
  for (int at = Test(n->Presence, c) ? int(c) : PriorSet(n->Presence, int(c) - 1); at >= 0;
       at = PriorSet(n->Presence, at - 1)) {
    const uint32_t from = uint32_t(at) == c ? x : base - (c - uint32_t(at)) * span + (span - 1);
    if constexpr (L == 2) {
      int bit = PriorSet(ChildAt<L>(n, at)->Bits, int(from & 255));
      if (bit >= 0) {
        found = (from & ~uint32_t(255)) + uint32_t(bit);
        return true;
      }
    } else {
      if (PriorIn<L + 1>(ChildAt<L>(n, at), from, found)) return true;
    }
  }
  return false;
}

struct CountedWalk {
  int64_t count;
  int64_t limit;
  uint32_t last;
  bool stepped = false;
};

// Steps upwards over the set bits of a leaf from bit `from`; true when the
// limit was reached (walk.last on that position).
bool LeafNextCounted(const Leaf* leaf, int from, uint32_t base, CountedWalk& walk) {
  for (int w = from >> 6; w < 4; ++w) {
    uint64_t v = leaf->Bits[w];
    if (w == from >> 6) v &= ~uint64_t(0) << (from & 63);
    if (!v) continue;
    int pc = std::popcount(v);
    walk.stepped = true;
    if (walk.count + pc >= walk.limit) {
      int k = int(std::max<int64_t>(walk.limit - walk.count, 1));
      walk.count += k;
      walk.last = base + uint32_t(w * 64 + SelectLow(v, k));
      return true;
    }
    walk.count += pc;
    walk.last = base + uint32_t(w * 64 + 63 - std::countl_zero(v));
  }
  return false;
}

bool LeafPriorCounted(const Leaf* leaf, int from, uint32_t base, CountedWalk& walk) {
  for (int w = from >> 6; w >= 0; --w) {
    uint64_t v = leaf->Bits[w];
    if (w == from >> 6) v &= (uint64_t(2) << (from & 63)) - 1;
    if (!v) continue;
    int pc = std::popcount(v);
    walk.stepped = true;
    if (walk.count + pc >= walk.limit) {
      int k = int(std::max<int64_t>(walk.limit - walk.count, 1));
      walk.count += k;
      walk.last = base + uint32_t(w * 64 + SelectHigh(v, k));
      return true;
    }
    walk.count += pc;
    walk.last = base + uint32_t(w * 64 + std::countr_zero(v));
  }
  return false;
}

template <int L>
bool NextCountedIn(const Node* n, uint32_t x, CountedWalk& walk) {
  constexpr uint32_t span = uint32_t(1) << kShift<L>;
  uint32_t c = (x >> kShift<L>) & 255;
  uint32_t base = x & ~(span - 1);
  for (int at = Test(n->Presence, c) ? int(c) : NextSet(n->Presence, int(c) + 1); at >= 0;
       at = NextSet(n->Presence, at + 1)) {
    uint32_t start = base + (uint32_t(at) - c) * span;
    uint32_t from = uint32_t(at) == c ? x : start;
    bool reached;
    if constexpr (L == 2) {
      reached = LeafNextCounted(ChildAt<L>(n, at), int(from & 255), start, walk);
    } else {
      reached = NextCountedIn<L + 1>(ChildAt<L>(n, at), from, walk);
    }
    if (reached) return true;
  }
  return false;
}

template <int L>
bool PriorCountedIn(const Node* n, uint32_t x, CountedWalk& walk) {
  constexpr uint32_t span = uint32_t(1) << kShift<L>;
  uint32_t c = (x >> kShift<L>) & 255;
  uint32_t base = x & ~(span - 1);
  for (int at = Test(n->Presence, c) ? int(c) : PriorSet(n->Presence, int(c) - 1); at >= 0;
       at = PriorSet(n->Presence, at - 1)) {
    uint32_t start = base - (c - uint32_t(at)) * span;
    uint32_t from = uint32_t(at) == c ? x : start + (span - 1);
    bool reached;
    if constexpr (L == 2) {
      reached = LeafPriorCounted(ChildAt<L>(n, at), int(from & 255), start, walk);
    } else {
      reached = PriorCountedIn<L + 1>(ChildAt<L>(n, at), from, walk);
    }
    if (reached) return true;
  }
  return false;
}

// --- whole-set operations over the first `limit` positions of a node ---

enum class WholeOp { And, Or, Invert, SetAll };

// Combines a leaf with `other` (null: no positions) over bits 0..limit-1 and
// clears every bit from limit up. Returns whether a bit is left.
bool CombineLeaf(Leaf* leaf, const Leaf* other, WholeOp op, uint32_t limit) {
  for (uint32_t w = 0; w < 4; ++w) {
    uint64_t mask;
    if (limit >= (w + 1) * 64) {
      mask = ~uint64_t(0);
    } else if (limit <= w * 64) {
      mask = 0;
    } else {
      mask = (uint64_t(1) << (limit - w * 64)) - 1;
    }
    uint64_t o = other ? other->Bits[w] : 0;
    uint64_t v = leaf->Bits[w];
    switch (op) {
      case WholeOp::And: v &= o; break;
      case WholeOp::Or: v |= o; break;
      case WholeOp::Invert: v = ~v; break;
      case WholeOp::SetAll: v = ~uint64_t(0); break;
    }
    leaf->Bits[w] = v & mask;
  }
  return Any(leaf->Bits);
}

// `limit` counts positions from the node's start (0..256 spans). Returns
// whether the node still holds a position.
template <int L>
bool Combine(Node* n, const Node* other, WholeOp op, uint64_t limit, bool freeEmpty) {
  constexpr uint64_t span = uint64_t(1) << kShift<L>;
  limit = std::min<uint64_t>(limit, 256 * span);
  const int full = int(limit / span);
  const uint64_t rest = limit % span;
  const int lastChild = rest ? full : full - 1;
  // The children an AND or OR can change are those present on either side.
  uint64_t visit[4];
  for (int w = 0; w < 4; ++w) {
    switch (op) {
      case WholeOp::And: visit[w] = n->Presence[w]; break;
      case WholeOp::Or: visit[w] = n->Presence[w] | (other ? other->Presence[w] : 0); break;
      default: visit[w] = ~uint64_t(0); break;
    }
  }
  for (int c = NextSet(visit, 0); c >= 0 && c <= lastChild; c = NextSet(visit, c + 1)) {
    const uint64_t childLimit = c < full ? span : rest;
    const bool here = Test(n->Presence, c);
    const bool there = other && Test(other->Presence, c);
    switch (op) {
      case WholeOp::And:
        if (!here) continue;
        if (!there) {
          RemoveChild<L>(n, c, freeEmpty);
          continue;
        }
        break;
      case WholeOp::Or:
        if (!there && (!here || childLimit == span)) continue;  // nothing to add or cut
        break;
      case WholeOp::Invert:
      case WholeOp::SetAll:
        break;
    }
    auto* child = here ? ChildAt<L>(n, c) : ProvideChild<L>(n, c);
    const auto* otherChild = there ? ChildAt<L>(other, c) : nullptr;
    try {
      if constexpr (L == 2) {
        CombineLeaf(child, otherChild, op, uint32_t(childLimit));
      } else {
        Combine<L + 1>(child, otherChild, op, childLimit, freeEmpty);
      }
    } catch (...) {
      Settle<L>(n, c, freeEmpty);  // keep the tree consistent for the caller
      throw;
    }
    Settle<L>(n, c, freeEmpty);
  }
  for (int c = NextSet(n->Presence, lastChild + 1); c >= 0; c = NextSet(n->Presence, c + 1))
    RemoveChild<L>(n, c, freeEmpty);
  return Any(n->Presence);
}

// Makes n hold exactly the positions of `source`, reusing n's nodes. Only
// the children present on either side need a visit.
template <int L>
void AssignIn(Node* n, const Node* source, bool freeEmpty) {
  uint64_t either[4];
  for (int w = 0; w < 4; ++w) either[w] = n->Presence[w] | source->Presence[w];
  for (int c = NextSet(either, 0); c >= 0; c = NextSet(either, c + 1)) {
    if (!Test(source->Presence, c)) {
      if (Test(n->Presence, c)) RemoveChild<L>(n, c, freeEmpty);
      continue;
    }
    auto* child = Test(n->Presence, c) ? ChildAt<L>(n, c) : ProvideChild<L>(n, c);
    try {
      if constexpr (L == 2) {
        *child = *ChildAt<L>(source, c);
      } else {
        AssignIn<L + 1>(child, ChildAt<L>(source, c), freeEmpty);
      }
    } catch (...) {
      Settle<L>(n, c, freeEmpty);
      throw;
    }
    Settle<L>(n, c, freeEmpty);
  }
}

// Keeps positions 1..limit of n and drops every one above (an OR with no
// positions over `limit`, which leaves the children inside it alone).
void CutAbove(Node* n, uint64_t limit, bool freeEmpty) { Combine<0>(n, nullptr, WholeOp::Or, limit, freeEmpty); }

// A tree of 1..count, for combining a bitmap held in the 1..N form with
// another's tree.
class PrefixTree {
 public:
  explicit PrefixTree(int32_t count) : root_(NewNode(0)) {
    try {
      Combine<0>(root_, nullptr, WholeOp::SetAll, uint64_t(count), true);
    } catch (...) {
      DeleteNode<0>(root_);
      throw;
    }
  }
  ~PrefixTree() { DeleteNode<0>(root_); }
  PrefixTree(const PrefixTree&) = delete;
  PrefixTree& operator=(const PrefixTree&) = delete;
  const Node* Root() const { return root_; }

 private:
  Node* root_;
};

}  // namespace

TOstrakSparseBitmap::TOstrakSparseBitmap(bool FreeEmptyNodes, bool OwnsItems, int32_t RootLevel)
    : FreeEmptyNodes_(FreeEmptyNodes), OwnsItems_(OwnsItems), RootLevel_(RootLevel), Root_(NewNode(0)) {}

TOstrakSparseBitmap::~TOstrakSparseBitmap() { DeleteNode<0>(Root_); }

void TOstrakSparseBitmap::SetSize(int32_t Value) { Size_ = std::max(Value, 0); }

bool TOstrakSparseBitmap::TreeEmpty() const { return !Any(Root_->Presence); }

void TOstrakSparseBitmap::BuildPrefix() {
  if (AllUpTo_ == 0) return;
  try {
    Combine<0>(Root_, nullptr, WholeOp::SetAll, uint64_t(AllUpTo_), FreeEmptyNodes_);
  } catch (...) {
    // The set stays 1..AllUpTo_, with the empty tree that form keeps.
    ClearNode<0>(Root_, FreeEmptyNodes_);
    throw;
  }
  AllUpTo_ = 0;
}

bool TOstrakSparseBitmap::IsSet(int32_t Pos) const {
  if (AllUpTo_ > 0) return Pos >= 1 && Pos <= AllUpTo_;
  return Pos >= 1 && IsSetIn<0>(Root_, uint32_t(Pos) - 1);
}

void TOstrakSparseBitmap::SetBit(int32_t Pos) {
  if (Pos < 1) return;
  if (AllUpTo_ > 0) {
    if (Pos <= AllUpTo_) return;
    if (Pos - 1 == AllUpTo_) {
      AllUpTo_ = Pos;
      return;
    }
    BuildPrefix();
  } else if (Pos == 1 && TreeEmpty()) {
    AllUpTo_ = 1;
    return;
  }
  SetIn<0>(Root_, uint32_t(Pos) - 1);
}

void TOstrakSparseBitmap::OrWords(const uint64_t* Words, int32_t WordCount) {
  for (int32_t w = 0; w < WordCount; w += 4) {
    uint64_t bits[4] = {};
    for (int32_t i = 0; i < 4 && w + i < WordCount; ++i) bits[i] = Words[w + i];
    if (!Any(bits)) continue;
    BuildPrefix();
    OrLeafIn<0>(Root_, uint32_t(w) * 64, bits);
  }
}

bool TOstrakSparseBitmap::ClearBit(int32_t Pos, bool /*FreeItem*/) {
  if (AllUpTo_ > 0) {
    if (Pos < 1 || Pos > AllUpTo_) return false;
    if (Pos == AllUpTo_) {
      --AllUpTo_;
      return AllUpTo_ == 0;
    }
    BuildPrefix();
  }
  if (Pos < 1) return TreeEmpty();
  return ClearIn<0>(Root_, uint32_t(Pos) - 1, FreeEmptyNodes_);
}

int32_t TOstrakSparseBitmap::Count() const {
  if (AllUpTo_ > 0) return AllUpTo_;
  return SaturateToInt32(CountIn<0>(Root_));
}

bool TOstrakSparseBitmap::FindNext(int32_t& Pos) const {
  if (Pos >= Size_) return false;
  if (AllUpTo_ > 0) {
    const int32_t next = std::max(Pos, 0) + 1;
    if (next > AllUpTo_) return false;
    Pos = next;
    return true;
  }
  uint32_t found;
  if (!NextIn<0>(Root_, uint32_t(std::max(Pos, 0)), found)) return false;
  Pos = int32_t(found + 1);
  return true;
}

bool TOstrakSparseBitmap::FindPrior(int32_t& Pos) const {
  if (Pos <= 1) return false;
  if (AllUpTo_ > 0) {
    Pos = std::min(Pos - 1, AllUpTo_);
    return true;
  }
  uint32_t found;
  if (!PriorIn<0>(Root_, std::min(uint32_t(Pos) - 2, kLastIndex), found)) return false;
  Pos = int32_t(found + 1);
  return true;
}

bool TOstrakSparseBitmap::FindNextCounted(int32_t& Pos, int32_t& Count, int32_t Limit) const {
  if (Pos >= Size_) return false;
  if (AllUpTo_ > 0) {
    // Positions from + 1 .. AllUpTo_, each counted.
    const int64_t from = std::max(Pos, 0);
    const int64_t available = int64_t(AllUpTo_) - from;
    if (available <= 0) return false;
    const int64_t count = Count;
    if (count + available >= Limit) {
      const int64_t k = std::max<int64_t>(int64_t(Limit) - count, 1);
      Pos = int32_t(from + k);
      Count = SaturateToInt32(count + k);
      return true;
    }
    Pos = AllUpTo_;
    Count = SaturateToInt32(count + available);
    return false;
  }
  CountedWalk walk{Count, Limit, 0};
  bool reached = NextCountedIn<0>(Root_, uint32_t(std::max(Pos, 0)), walk);
  Count = SaturateToInt32(walk.count);
  if (walk.stepped) Pos = int32_t(walk.last + 1);
  return reached;
}

bool TOstrakSparseBitmap::FindPriorCounted(int32_t& Pos, int32_t& Count, int32_t Limit) const {
  if (Pos <= 1) return false;  // nothing lies below position 1
  if (AllUpTo_ > 0) {
    // Positions top .. 1, each counted.
    const int64_t top = std::min(Pos - 1, AllUpTo_);
    const int64_t count = Count;
    if (count + top >= Limit) {
      const int64_t k = std::max<int64_t>(int64_t(Limit) - count, 1);
      Pos = int32_t(top - k + 1);
      Count = SaturateToInt32(count + k);
      return true;
    }
    Pos = 1;
    Count = SaturateToInt32(count + top);
    return false;
  }
  CountedWalk walk{Count, Limit, 0};
  bool reached = PriorCountedIn<0>(Root_, std::min(uint32_t(Pos) - 2, kLastIndex), walk);
  Count = SaturateToInt32(walk.count);
  if (walk.stepped) Pos = int32_t(walk.last + 1);
  return reached;
}

void TOstrakSparseBitmap::AndWith(const TOstrakSparseBitmap& Other) {
  if (Other.AllUpTo_ > 0) {
    const int32_t limit = std::min(Other.AllUpTo_, Size_);
    if (AllUpTo_ > 0)
      AllUpTo_ = std::min(AllUpTo_, limit);
    else
      CutAbove(Root_, uint64_t(limit), FreeEmptyNodes_);
    return;
  }
  if (AllUpTo_ > 0) {
    // The other's positions up to this prefix's end.
    const int32_t limit = std::min(AllUpTo_, Size_);
    AllUpTo_ = 0;
    AssignIn<0>(Root_, Other.Root_, FreeEmptyNodes_);
    CutAbove(Root_, uint64_t(limit), FreeEmptyNodes_);
    return;
  }
  Combine<0>(Root_, Other.Root_, WholeOp::And, uint64_t(Size_), FreeEmptyNodes_);
}

void TOstrakSparseBitmap::OrWith(const TOstrakSparseBitmap& Other) {
  if (AllUpTo_ > 0) {
    // Stays 1..N unless the other brings a position above this one's end.
    uint32_t found = 0;
    const bool beyond = Other.AllUpTo_ > 0 ? Other.AllUpTo_ > AllUpTo_
                                           : NextIn<0>(Other.Root_, uint32_t(AllUpTo_), found);
    if (!beyond || (Other.AllUpTo_ == 0 && found >= uint32_t(Size_))) {
      AllUpTo_ = std::min(AllUpTo_, Size_);
      return;
    }
    if (Other.AllUpTo_ > 0) {
      AllUpTo_ = std::min(Other.AllUpTo_, Size_);
      return;
    }
    BuildPrefix();
  }
  if (Other.AllUpTo_ > 0) {
    if (TreeEmpty()) {
      AllUpTo_ = std::min(Other.AllUpTo_, Size_);
      return;
    }
    const PrefixTree other(std::min(Other.AllUpTo_, Size_));
    Combine<0>(Root_, other.Root(), WholeOp::Or, uint64_t(Size_), FreeEmptyNodes_);
    return;
  }
  Combine<0>(Root_, Other.Root_, WholeOp::Or, uint64_t(Size_), FreeEmptyNodes_);
}

void TOstrakSparseBitmap::Invert() {
  if (AllUpTo_ >= Size_) {
    AllUpTo_ = 0;  // 1..Size was all set: nothing is left
    ClearNode<0>(Root_, FreeEmptyNodes_);
    return;
  }
  if (AllUpTo_ == 0 && TreeEmpty()) {
    AllUpTo_ = Size_;
    return;
  }
  BuildPrefix();
  Combine<0>(Root_, nullptr, WholeOp::Invert, uint64_t(Size_), FreeEmptyNodes_);
}

void TOstrakSparseBitmap::Clear() {
  AllUpTo_ = 0;
  ClearNode<0>(Root_, FreeEmptyNodes_);
}

void TOstrakSparseBitmap::SetAll() {
  ClearNode<0>(Root_, FreeEmptyNodes_);
  AllUpTo_ = Size_;
}

void TOstrakSparseBitmap::Assign(const TOstrakSparseBitmap& Other) {
  if (&Other == this) return;
  Size_ = Other.Size_;
  if (Other.AllUpTo_ > 0) {
    ClearNode<0>(Root_, FreeEmptyNodes_);
    AllUpTo_ = Other.AllUpTo_;
    return;
  }
  AllUpTo_ = 0;
  AssignIn<0>(Root_, Other.Root_, FreeEmptyNodes_);
}

int32_t TOstrakSparseBitmap::NodeCount() const {
  int32_t nodes = 0;
  int64_t bytes = 0;
  Tally<0>(Root_, nodes, bytes);
  return nodes;
}

int64_t TOstrakSparseBitmap::AllocatedBytes() const {
  int32_t nodes = 0;
  int64_t bytes = 0;
  Tally<0>(Root_, nodes, bytes);
  return bytes;
}

}  // namespace ostrak
