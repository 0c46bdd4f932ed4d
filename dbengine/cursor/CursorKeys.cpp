// TOstrakCursorCore: index keys: building a record's key and comparing keys of
// an index named by its tree handle (the search keys and key prefixes of the
// current index are the index set's, IndexSetKeys.cpp); choosing the current
// index.
//
// Key layout: per key field a null-flag byte (1 = value) and the field's
// key bytes (FieldValueToKey); a non-unique index appends the RecordID as a
// 32-bit key. Descending fields are stored like ascending ones and reversed
// only when compared; the RecordID tail always compares ascending. Text in a
// key is measured within its field (strnlen through LocaleCompareStr's cut).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// The value of a null field: the record holds zeros there.
const uint8_t* Zeros() {
  static const std::array<uint8_t, 65536> zeros{};
  return zeros.data();
}

int Sign(int v) { return (v > 0) - (v < 0); }

// Position of the first byte where a and b differ, or length when none does.
uint32_t FirstDifference(const uint8_t* a, const uint8_t* b, uint32_t length) {
  uint32_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= length; i += 8) {
      uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return i + static_cast<uint32_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  for (; i < length; ++i)
    if (a[i] != b[i]) return i;
  return length;
}

}  // namespace

const uint8_t* TOstrakCursorCore::FieldBytes(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const bool system = def.Number() >= kRecordHashFieldNumber;
  const size_t end = static_cast<size_t>(def.Offset()) + (system ? 0u : 1u) + def.PhysicalSize();
  if (end > parts_->fields.RecordSize) RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
  return record + def.Offset();
}

uint8_t* TOstrakCursorCore::FieldBytes(const TOstrakFieldDesc& def, uint8_t* record) const {
  return const_cast<uint8_t*>(FieldBytes(def, static_cast<const uint8_t*>(record)));
}

void TOstrakCursorCore::BuildKeyFromRecord(const TIndexDescription& tree, const uint8_t* record,
                                           uint8_t* key) const {
  std::memset(key, 0, tree.KeySize);
  const bool upper = tree.CaseInsensitive != 0;
  for (size_t i = 0; i < tree.Steps.size(); ++i) {
    const TOstrakFieldDesc& def = tree.FieldDefs[i];
    const TKeyStep& step = tree.Steps[i];
    const bool system = def.Number() >= kRecordHashFieldNumber;
    const uint8_t* bytes = FieldBytes(def, record);
    const bool hasValue = system || bytes[0] == 1;
    const uint8_t* value = !hasValue ? Zeros() : (system ? bytes : bytes + 1);
    key[step.Offset] = hasValue ? 1 : 0;
    try {
      FieldValueToKey(def.View(), value, key + step.Offset, upper && def.DataType() == kTypeString,
                      LocaleID);
    } catch (const platform::EConvertError&) {
      // Only a stored BCD value that no encoder writes fails here.
      RaiseNamedByTable(OSTRAK_FILECORRUPT);
    }
  }
  if (tree.Unique == 0 && tree.Number < kTextIndexSlot) {
    const uint16_t tail = static_cast<uint16_t>(tree.KeySize - 4);
    EncodeInt32Key(static_cast<int32_t>(TOstrakCursor::GetRecordID(record)), key + tail);
  }
}

int TOstrakCursorCore::CompareKeys(const TIndexDescription& tree, const void* keyA,
                                   const void* keyB, uint16_t length) const {
  const auto* a = static_cast<const uint8_t*>(keyA);
  const auto* b = static_cast<const uint8_t*>(keyB);
  if (tree.Number == kTextIndexSlot) {
    int r = CompareBytes(a, b, kTextWordStart, false);
    if (r != 0) return r;
    r = LocaleCompareStr(LocaleID, reinterpret_cast<const char*>(a + kTextWordStart),
                         reinterpret_cast<const char*>(b + kTextWordStart), false,
                         kTextWordEnd - kTextWordStart);
    if (r != 0) return r;
    return CompareBytes(a + kTextWordEnd, b + kTextWordEnd, 4, false);
  }
  if (tree.PlainBytes) return Sign(std::memcmp(a, b, length));
  // The fields before the first differing byte compare equal, also as locale
  // text (equal bytes): only that byte's field and, for locale text, the
  // fields after it need comparing. A byte field's direction decides at once.
  uint32_t p = 0;
  size_t k = 0;
  const uint32_t first = a != nullptr && b != nullptr ? FirstDifference(a, b, length) : 0;
  if (first == length) return 0;
  for (; k < tree.Steps.size() && a != nullptr && b != nullptr; ++k) {
    const TKeyStep& step = tree.Steps[k];
    if (first >= p + step.Length) {
      p += step.Length;
      continue;
    }
    if (step.LocaleText) break;
    const int r = a[first] > b[first] ? 1 : -1;
    return step.Descending ? -r : r;
  }
  for (; k < tree.Steps.size(); ++k) {
    const TKeyStep& step = tree.Steps[k];
    if (p >= length) return 0;
    if (step.LocaleText) {
      int r = CompareBytes(a + p, b + p, 1, step.Descending);
      if (r != 0) return r;
      const uint32_t n = std::min<uint32_t>(step.Length - 1u, length - p - 1u);
      if (n > 0) {
        r = LocaleCompareStr(LocaleID, reinterpret_cast<const char*>(a + p + 1),
                             reinterpret_cast<const char*>(b + p + 1), false, static_cast<int>(n));
        if (r != 0) return step.Descending ? -r : r;
      }
      p += n + 1;
    } else {
      const uint32_t n = std::min<uint32_t>(step.Length, length - p);
      const int r = CompareBytes(a + p, b + p, static_cast<uint16_t>(n), step.Descending);
      if (r != 0) return r;
      p += n;
    }
  }
  if (p < length) return CompareBytes(a + p, b + p, static_cast<uint16_t>(length - p), false);
  return 0;
}

// The current index.

void TOstrakCursorCore::SelectIndex(uint32_t indexNumber) {
  if (indexNumber == Index.Number) return;
  const uint8_t previous = Index.Number;
  parts_->indexes.KeepIndexDescription();
  Index.Number = static_cast<uint8_t>(indexNumber);
  try {
    if (!parts_->indexes.TakeKeptIndexDescription(indexNumber))
      parts_->indexes.LoadIndexDescription();
  } catch (...) {
    Index.Number = previous;
    Quietly([&] {
      if (!parts_->indexes.TakeKeptIndexDescription(previous))
        parts_->indexes.LoadIndexDescription();
    });
    throw;
  }
  if (indexNumber == kPhysicalOrder) parts_->view.PhysicalOrderChosen();
}

void TOstrakCursorCore::SetIndexKeepingView(uint32_t indexNumber) {
  Bracketed([&] { SelectIndex(indexNumber); });
  viewIndex_ = Index.Number;
}

}  // namespace ostrak
