// TOstrakIndexSet: the keys of the current index as searches and ranges
// take them: a search key, the bytes of a key prefix, and the lowest and
// highest key of a prefix; and the slot mask of every index.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"

namespace ostrak {

namespace {

// Fills key bytes [from, to) with v.
void FillRange(uint8_t* key, uint32_t from, uint32_t to, uint8_t v) {
  if (to > from) std::memset(key + from, v, to - from);
}

}  // namespace

std::vector<uint8_t> TOstrakIndexSet::SearchKey(bool isKey, const uint8_t* source) const {
  std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
  if (isKey)
    std::memcpy(key.data(), source, core_.Index.KeySize);
  else
    core_.BuildKeyFromRecord(source, key.data());
  return key;
}

uint16_t TOstrakIndexSet::KeyPrefixLength(uint32_t fieldCount) const {
  uint32_t n = 0;
  for (size_t i = 0; i < core_.Index.Steps.size(); ++i) {
    if (fieldCount > 0 && i >= fieldCount) break;
    n += core_.Index.Steps[i].Length;
  }
  return static_cast<uint16_t>(n);
}

bool TOstrakIndexSet::KeyPrefixBytewise(uint32_t fieldCount) const {
  const auto& steps = core_.Index.Steps;
  const auto end = steps.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(fieldCount, steps.size()));
  return std::none_of(steps.begin(), end, [](const TOstrakCursor::TKeyStep& step) { return step.LocaleText; });
}

void TOstrakIndexSet::FillKey(uint8_t* key, uint16_t length, bool highest) const {
  const uint8_t lowestChar = core_.SortTable != nullptr ? (*core_.SortTable)[0] : 0;
  const uint8_t highestChar = core_.SortTable != nullptr ? (*core_.SortTable)[255] : 255;
  const uint8_t bottom = highest ? 255 : 0;  // of the tail and of ascending numbers
  if (core_.Index.Number == kTextIndexSlot) {
    if (length + 2 < kTextWordEnd + 1)
      FillRange(key, length == 0 ? kTextWordStart : kTextWordStart + length - 1u, kTextWordEnd,
                highest ? highestChar : lowestChar);
    FillRange(key, kTextWordEnd, core_.Index.KeySize, bottom);
    return;
  }
  uint32_t end = 0;
  for (size_t i = 0; i < core_.Index.Steps.size(); ++i) {
    const TOstrakCursor::TKeyStep& s = core_.Index.Steps[i];
    end = s.Offset + s.Length;
    if (end <= length) continue;
    // Descending fields take the other end: the lowest key of a descending
    // field holds its highest value.
    const bool top = highest != s.Descending;
    const bool text = core_.Index.FieldDefs[i].DataType() == kTypeString;
    const uint8_t v = text ? (top ? highestChar : lowestChar) : (top ? 255 : 0);
    FillRange(key, std::max<uint32_t>(length, s.Offset), end, v);
  }
  FillRange(key, std::max<uint32_t>(length, end), core_.Index.KeySize, bottom);
}

uint32_t TOstrakIndexSet::AllIndexSlots() const {
  const uint32_t count = std::min<uint32_t>(core_.table_->GetSecondaryIndexCount(), kMaxSecondaryIndexes);
  return static_cast<uint32_t>((uint64_t{1} << (count + 1)) - 1);
}

}  // namespace ostrak
