// The engine's two bit sets.
//
// TOstrakBitmap: a dense, growable array of bits numbered from 1, kept in
// 32-bit words (bit n lives in word (n-1)/32 at bit (n-1)%32, least significant
// first). Capacity is always a multiple of 8 words. Invariant: the bits of the
// last word above LastWordBits are 0; every operation keeps them clear.
//
// TOstrakSparseBitmap: a set of positions 1..2^31-1 in a four-level radix tree
// (root spans 2^24 per child, then 2^16, then 256; leaves are 256 bits = 32
// bytes). Memory grows only with the parts of the range in use. Invariants:
//  - an inner node's presence bit i is set exactly when child i exists and
//    holds at least one position;
//  - a child that exists with its presence bit clear is completely empty (it
//    is kept for reuse when FreeEmptyNodes is clear);
//  - the owner keeps every position within 1..Size; the whole-set operations
//    never leave a position above Size.
// A set that is exactly 1..N (every record of a table, as SetAll makes it)
// is held as that number alone with an empty tree, so making, counting and
// walking it costs no memory and no time that grows with N. Setting N + 1 or
// clearing N keeps that form; any other change first builds the tree of
// 1..N. An empty set that gets 1 set starts the form, so positions set in
// rising order from 1 stay cheap as well.
// Leaves carry no item pointers: nothing in the engine stores one, so the
// OwnsItems flag is kept only as a constructor argument and property.
// Neither class locks; the owning cursor, token or table manager serialises.
#pragma once

#include <cstdint>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakBitmap : public TOstrakBaseObject {
 public:
  TOstrakBitmap() = default;
  ~TOstrakBitmap();
  TOstrakBitmap(const TOstrakBitmap&) = delete;
  TOstrakBitmap& operator=(const TOstrakBitmap&) = delete;

  // Rounds up to a multiple of 8 words; reallocates when that differs from
  // Capacity, zeroing added words.
  void SetCapacity(int32_t Words);
  void SetWordCount(int32_t N);
  void SetSize(int32_t Bits);

  // Bit numbers outside 1..Size are ignored (IsSet gives false) rather than
  // touching memory outside the words.
  bool IsSet(int32_t N) const;
  void SetBit(int32_t N);
  void ClearBit(int32_t N);

  int32_t Count() const;
  bool FindNextSet(int32_t& N) const;
  bool FindNextClear(int32_t& N) const;
  bool FindNextSetCounted(int32_t& N, int32_t& Count, int32_t Limit) const;
  bool FindPriorSet(int32_t& N) const;

  // Words of Other beyond its WordCount count as zero.
  void AndWith(const TOstrakBitmap& Other);
  void OrWith(const TOstrakBitmap& Other);
  void Invert();
  void ClearAll();
  void SetAll();
  void Assign(const TOstrakBitmap& Other);

  const uint32_t* Words() const { return Words_; }
  int32_t WordCount() const { return WordCount_; }
  int32_t Capacity() const { return Capacity_; }
  int32_t Size() const { return Size_; }
  int32_t RoundedSize() const { return RoundedSize_; }
  int32_t LastWordBits() const { return LastWordBits_; }

 private:
  // Mask of the bits of word `w` that lie within Size.
  uint32_t UsedMask(int32_t w) const;

  uint32_t* Words_ = nullptr;
  int32_t WordCount_ = 0;
  int32_t Capacity_ = 0;
  int32_t Size_ = 0;
  int32_t RoundedSize_ = 0;
  int32_t LastWordBits_ = 0;
};

struct TOstrakSparseBitmapNode;

class TOstrakSparseBitmap : public TOstrakBaseObject {
 public:
  // RootLevel is accepted for callers that pass it, but the tree always spans
  // the whole 31-bit range from a level-0 root: a root at a lower level would
  // silently lose positions above its span and could not be combined with
  // bitmaps made at another level.
  TOstrakSparseBitmap(bool FreeEmptyNodes, bool OwnsItems, int32_t RootLevel = 0);
  ~TOstrakSparseBitmap();
  TOstrakSparseBitmap(const TOstrakSparseBitmap&) = delete;
  TOstrakSparseBitmap& operator=(const TOstrakSparseBitmap&) = delete;

  int32_t Size() const { return Size_; }
  // Clamped to 0..2^31-1.
  void SetSize(int32_t Value);

  bool FreeEmptyNodes() const { return FreeEmptyNodes_; }
  bool OwnsItems() const { return OwnsItems_; }
  int32_t RootLevel() const { return RootLevel_; }

  // Positions below 1 are ignored (IsSet gives false).
  bool IsSet(int32_t Pos) const;
  void SetBit(int32_t Pos);
  // Adds the positions of a flat array of bits: bit b of word w stands for
  // position 64 * w + b + 1. As with SetBit, the caller keeps them within
  // Size. Many scattered positions cost one descent per 256 of them here.
  void OrWords(const uint64_t* Words, int32_t WordCount);
  // True when the set is empty afterwards. FreeItem has nothing to free.
  bool ClearBit(int32_t Pos, bool FreeItem = false);
  int32_t Count() const;

  // Smallest position above Pos (Pos <= 0 starts before 1); false at once
  // when Pos is not below Size; Pos is unchanged on false.
  bool FindNext(int32_t& Pos) const;
  // Largest position below Pos; false at once when Pos is below 1.
  bool FindPrior(int32_t& Pos) const;
  // Step over the set positions after (before) Pos, adding 1 to Count for
  // each, until Count reaches Limit: true with Pos on that position. When the
  // set runs out first: false, Count tells how many were stepped over and Pos
  // stands on the last one reached (unchanged when none).
  bool FindNextCounted(int32_t& Pos, int32_t& Count, int32_t Limit) const;
  bool FindPriorCounted(int32_t& Pos, int32_t& Count, int32_t Limit) const;

  // Whole-set operations work on positions 1..Size of this bitmap and leave
  // nothing above it.
  void AndWith(const TOstrakSparseBitmap& Other);
  void OrWith(const TOstrakSparseBitmap& Other);
  void Invert();
  void Clear();
  void SetAll();
  void Assign(const TOstrakSparseBitmap& Other);

  // Nodes and leaves allocated, the root included (emptied nodes kept for
  // reuse count too), and the bytes they request from the allocator.
  int32_t NodeCount() const;
  int64_t AllocatedBytes() const;

 private:
  // Turns the 1..AllUpTo_ form into the tree of the same positions.
  void BuildPrefix();
  bool TreeEmpty() const;

  int32_t Size_ = 0;
  // When above 0 the set is exactly 1..AllUpTo_ and the tree holds nothing.
  int32_t AllUpTo_ = 0;
  bool FreeEmptyNodes_;
  bool OwnsItems_;
  int32_t RootLevel_;
  TOstrakSparseBitmapNode* Root_;
};

}  // namespace ostrak
