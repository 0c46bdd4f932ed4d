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
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbengine/cursor/TreeStamp.h"

namespace ostrak {

class TOstrakExprToken;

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

// One "column = constant" condition prepared for seeking many values of its
// constant (a join looks its target up once per driver row): analysed and
// its index chosen once, its key buffers made once. A seek while that index
// is current writes the constant's key and walks it, allocating nothing.
//
// Driver rows repeat keys: the records of each value sought are kept (filed
// under the constant's bytes the key is made of) and given again for the
// same value while the stamp of the tree they were walked in holds and no
// other writer can have committed unseen (TreeStamp.h); any change drops
// them all.
// Given again under a read lock an enclosing bracket holds, they need no
// bracket of their own.
struct TOstrakConditionSeek {
  TOstrakExprToken* Condition = nullptr;  // not owned; none: not prepared
  const TOstrakExprToken* Constant = nullptr;
  uint8_t IndexNumber = 0;
  TOstrakKeyRange Range;       // the constant's key, both bounds
  std::vector<uint8_t> Value;  // the constant in the field's stored form
  struct TKeyHash {
    using is_transparent = void;
    // Keys are a few bytes, looked up once per driver row: FNV-1a inline.
    size_t operator()(std::string_view key) const {
      uint64_t h = 14695981039346656037ull;
      for (const char c : key) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };
  TTreeStamp Stamp;  // of the tree the kept records were walked in
  std::unordered_map<std::string, std::vector<uint32_t>, TKeyHash, std::equal_to<>> Found;
  size_t FoundRecords = 0;  // record numbers kept, bounded
  size_t Walks = 0;         // keys walked for since the stamp
  bool Filled = false;      // every key of the index kept at the stamp
};

// The live records one condition takes with their index keys, for a
// statement that reads only fields the key holds exactly (an index-only
// read): the records in record-number order (as a filter of the condition
// shows them in physical order) and their keys alike, each KeySize bytes.
// Mark is the stamp of the tree the keys were walked in; they stand for the
// table only while it holds (TOstrakCursor::KeyRowsStand). Fields is
// how each wanted field comes back out of a key.
struct TOstrakKeyRows {
  struct TField {
    uint16_t KeyOffset = 0;     // of the field's null-flag byte in the key
    uint32_t RecordOffset = 0;  // of the field's null byte in the record
    uint8_t Width = 0;          // 2, 4 or 8 bytes
    bool Signed = true;         // the key's top bit flipped
  };
  uint8_t IndexNumber = 0;
  uint16_t KeySize = 0;
  TTreeStamp Mark;
  std::vector<uint32_t> Records;
  std::vector<uint8_t> Keys;
  std::vector<TField> Fields;
};

}  // namespace ostrak
