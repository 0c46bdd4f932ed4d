// TOstrakCursor: finding records by key (Find, FindRecordByKey, FindKey) and
// by field values (Locate), and the index that serves a field list.
//
// Rules kept here:
// - A search by the first fields of a key, or by a text prefix of the next
//   field, compares the first L bytes of the keys: L is the sum of the
//   whole fields' sizes (flag byte included) plus 1 and the prefix length.
//   A prefix is cut at its field's key size less 1 (room for the
//   terminator) and L at the key size; a field count above the key's field
//   count means all fields. Counts come from peers: no comparison reads
//   past a key.
// - Locate through an index of another order stands on the found record in
//   the cursor's own index afterwards, found or not: the position always
//   belongs to the current index.
// - Locating through a temporary filter (no index serves the fields) comes
//   with the filters; until then it raises.
#include <algorithm>
#include <cstring>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

uint16_t TOstrakCursorCore::PartialKeyLength(int32_t fieldCount, uint16_t partialLength) const {
  const uint32_t fields = static_cast<uint32_t>(Index.Steps.size());
  const uint32_t whole = fieldCount <= 0 ? 0 : std::min<uint32_t>(static_cast<uint32_t>(fieldCount), fields);
  uint32_t length = whole == 0 ? 0 : KeyPrefixLength(whole);
  if (partialLength > 0 && whole < fields) {
    const uint32_t keySize = Index.Steps[whole].Length > 0 ? Index.Steps[whole].Length - 1u : 0u;
    const uint32_t cut = std::min<uint32_t>(partialLength, keySize > 0 ? keySize - 1u : 0u);
    length += cut + 1;
  }
  return static_cast<uint16_t>(std::min<uint32_t>(length, Index.KeySize));
}

bool TOstrakCursorCore::CurrentEntryEquals(const uint8_t* key, uint16_t length) const {
  if (parts_->position.ViewEmpty() || (parts_->position.Bof && parts_->position.Eof)) return false;
  const uint8_t* entry = GetCurrentEntryKey();
  return entry != nullptr && CompareKeys(entry, key, length) == 0;
}

bool TOstrakCursorCore::SeekForFind(uint8_t* key, int32_t fieldCount, bool nearest, uint16_t partialLength,
                                uint16_t& length) {
  const bool unique = Index.Unique != 0;
  const bool partial = (fieldCount > 0 && fieldCount < Index.FieldCount) || !unique ||
                       (fieldCount == 0 && partialLength > 0);
  if (!partial) {
    length = 0;
    return parts_->position.SeekKey(key, nearest, false);
  }
  // A non-unique index searched on all its fields ignores the RecordID tail.
  length = (fieldCount == 0 && partialLength == 0) ? KeyPrefixLength(0) : PartialKeyLength(fieldCount, partialLength);
  FillKeyLowest(key, length);
  parts_->position.SeekKey(key, true, false);
  return CurrentEntryEquals(key, length);
}

void TOstrakCursorCore::LandOnViewRecord() {
  parts_->position.LoadCurrentRecord(kForward);
  parts_->position.SkipRejectedRecords(kForward);
  if (parts_->position.Eof) {
    parts_->position.SetToLastRecord();
    parts_->position.LoadCurrentRecord(kBackward);
    parts_->position.SkipRejectedRecords(kBackward);
  }
}

bool TOstrakCursorCore::Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest,
                         uint16_t partialLength, uint8_t* result) {
  RequireOpen();
  return Bracketed([&] {
    if (source == nullptr || IsPhysicalOrder()) return false;
    std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
    if (isKey)
      std::memcpy(key.data(), source, Index.KeySize);
    else
      BuildKeyFromRecord(source, key.data());
    uint16_t length = 0;
    bool found = SeekForFind(key.data(), fieldCount, nearest, partialLength, length);
    LandOnViewRecord();
    if (found && !nearest) found = CurrentKeyEquals(key.data(), length != 0 ? length : Index.KeySize);
    if (result != nullptr) std::memcpy(result, CurrentRecord(), parts_->fields.RecordSize);
    return found;
  });
}

bool TOstrakCursorCore::FindRecordByKey(const uint8_t* record, uint8_t* result) {
  RequireOpen();
  return Bracketed([&] {
    if (record == nullptr || IsPhysicalOrder()) return false;
    std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
    BuildKeyFromRecord(record, key.data());
    if (!parts_->position.FindExactKey(key.data())) return false;
    parts_->position.LoadCurrentRecord(kNoDirection);
    if (result != nullptr) std::memcpy(result, CurrentRecord(), parts_->fields.RecordSize);
    return true;
  });
}

bool TOstrakCursorCore::FindKey(const uint8_t* record, int32_t fieldCount) {
  RequireOpen();
  return Bracketed([&] {
    if (record == nullptr || IsPhysicalOrder()) return false;
    std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
    BuildKeyFromRecord(record, key.data());
    bool result = false;
    if (fieldCount >= 1 && fieldCount < Index.FieldCount) {
      const uint16_t length = KeyPrefixLength(static_cast<uint32_t>(fieldCount));
      FillKeyLowest(key.data(), length);
      parts_->position.SeekKey(key.data(), true, false);
      result = !parts_->position.ViewEmpty() && !(parts_->position.Bof && parts_->position.Eof) &&
               CompareKeys(GetCurrentEntryKey(), key.data(), length) <= 0;
    } else {
      result = parts_->position.SeekKey(key.data(), true, false);
    }
    if (parts_->position.Eof) parts_->position.SetToLastRecord();
    parts_->position.LoadCurrentRecord(kNoDirection);
    return result;
  });
}

// Locate.

bool TOstrakCursorCore::IndexMatchesFields(const TOstrakIndexDesc& wanted, const TOstrakIndexDesc& candidate,
                                       bool checkDescending, bool ignoreFieldCount) const {
  if (!ignoreFieldCount && wanted.FieldCount() != candidate.FieldCount()) return false;
  if (checkDescending && wanted.Descending() != candidate.Descending()) return false;
  bool anyText = false;
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = wanted.FieldNumber(i);
    if (n == 0) break;
    const TOstrakFieldDesc* def = IsOpenNow() ? table_->FindFieldDefByNumber(n) : nullptr;
    anyText = anyText || (def != nullptr && def->DataType() == kTypeString);
    if (candidate.FieldNumber(i) != n) return false;
    if (checkDescending && wanted.FieldDescending(i) != candidate.FieldDescending(i)) return false;
  }
  return !anyText || wanted.CaseInsensitive() == candidate.CaseInsensitive();
}

bool TOstrakCursorCore::FindIndexForFields(uint16_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                                       bool checkDescending, uint32_t& indexNumber) const {
  if (!IsOpenNow() || fieldCount == 0 || fieldCount > kMaxKeyFields) return false;
  TOstrakIndexDesc wanted;
  wanted.SetFieldCount(static_cast<uint8_t>(fieldCount));
  wanted.SetCaseInsensitive(caseInsensitive ? 1 : 0);
  for (uint32_t i = 0; i < fieldCount; ++i) wanted.SetFieldNumber(i, fieldNumbers[i]);
  for (uint32_t slot = 0; slot <= table_->GetSecondaryIndexCount(); ++slot) {
    if (IndexMatchesFields(wanted, table_->GetIndexDef(slot), checkDescending, true)) {
      indexNumber = slot;
      return true;
    }
  }
  return false;
}

bool TOstrakCursorCore::Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                           bool caseInsensitive, uint16_t partialLength, uint8_t* result) {
  RequireOpen();
  // Counts and numbers come from peers: the 128-number array is not read
  // past, and every number must name a field.
  if (fieldCount > kMaxKeyFields) RaiseOutOfRange(std::to_string(fieldCount));
  for (uint32_t i = 0; i < fieldCount; ++i)
    if (fieldNumbers == nullptr || parts_->fields.GetTableFieldDef(fieldNumbers[i]) == nullptr)
      RaiseOutOfRange(std::to_string(fieldNumbers == nullptr ? 0 : fieldNumbers[i]));
  return Bracketed([&] {
    if (values == nullptr || fieldCount == 0) return false;
    uint32_t slot = 0;
    if (FindIndexForFields(fieldCount, fieldNumbers, caseInsensitive, false, slot) &&
        (!parts_->view.RangeActive || slot == Index.Number)) {
      if (partialLength > 0) return LocateByIndex(slot, values, result, partialLength, true, fieldCount - 1);
      return LocateByIndex(slot, values, result, 0, false, fieldCount);
    }
    return LocateByFilter(fieldCount, fieldNumbers, values, caseInsensitive, partialLength, result);
  });
}

bool TOstrakCursorCore::LocateByIndex(uint32_t indexNumber, const uint8_t* values, uint8_t* result,
                                  uint16_t partialLength, bool nearest, int32_t fieldCount) {
  const uint8_t own = Index.Number;
  std::vector<uint8_t> key(kMaxKeyBufferSize, 0);
  uint16_t length = 0;
  bool found = false;
  SelectIndex(indexNumber);
  try {
    BuildKeyFromRecord(values, key.data());
    found = SeekForFind(key.data(), fieldCount, nearest, partialLength, length);
    LandOnViewRecord();
    // The record the view lands on (rejected ones skipped) must match.
    if (found) found = CurrentKeyEquals(key.data(), length != 0 ? length : Index.KeySize);
  } catch (...) {
    Quietly([&] {
      SelectIndex(own);
      parts_->position.RepositionToCurrentRecord();
    });
    throw;
  }
  SelectIndex(own);
  if (indexNumber != own) {
    // Stand on the same record in the cursor's own order.
    std::vector<uint8_t> mine(kMaxKeyBufferSize, 0);
    BuildKeyFromRecord(CurrentRecord(), mine.data());
    const bool same = parts_->position.SeekKey(mine.data(), true, false);
    LandOnViewRecord();
    found = found && same;
  }
  if (found && result != nullptr) std::memcpy(result, CurrentRecord(), parts_->fields.RecordSize);
  return found;
}

}  // namespace ostrak
