// TOstrakKeyRange: the entries of the current index whose keys lie between
// two bounds, each compared over its own number of leading key bytes and
// inclusive or not. Filters build these from conditions on an index's first
// field: a bound over the first field alone selects every key with that
// field's value whatever the later fields hold, and a bound over a prefix of
// a text field selects every text that starts with it.
//
// Rules kept: a missing bound leaves its side open; the range is the keys K
// with Lower <= K (Lower < K when exclusive) and K <= Upper (K < Upper), each
// comparison made by the cursor's CompareKeys over the bound's Length bytes,
// so both tests are monotone along the index and the range is one run of
// entries. Key holds at least Length bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace ostrak {

struct TOstrakKeyBound {
  bool Present = false;
  bool Inclusive = true;
  uint16_t Length = 0;
  std::vector<uint8_t> Key;
};

struct TOstrakKeyRange {
  TOstrakKeyBound Lower;
  TOstrakKeyBound Upper;
};

}  // namespace ostrak
