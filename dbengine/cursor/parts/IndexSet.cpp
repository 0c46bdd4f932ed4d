// TOstrakIndexSet: the slots' descriptions, loaded from the table's index
// definitions and kept per slot (see IndexSet.h), and the index a field list
// matches.
#include "dbengine/cursor/parts/IndexSet.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/parts/FieldSet.h"

namespace ostrak {

namespace {

// The word of a full-text key ends before byte 64 and the record number follows in 4 bytes: 64 + 4
// = 68. Describe takes this as the smallest key size for the full-text slot.
constexpr uint16_t kFullTextKeySize = 68;

}  // namespace

// The current index is answered from the core, because its source sits in indexSource_ and not
// among the kept ones. Other slots reuse their kept source while KeptUsable accepts it. A stale
// one is refilled in place, so a reference returned earlier for that slot then shows the new
// description.
const TOstrakIndexSet::TIndexDescription& TOstrakIndexSet::Tree(uint32_t slot) {
  if (slot == core_.Index.Number) return core_.Index;
  if (slot >= kIndexSlotCount) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  std::unique_ptr<TIndexSource>& kept = keptIndexes_[slot];
  if (kept && KeptUsable(*kept)) return kept->Description;
  if (!kept) kept = std::make_unique<TIndexSource>();
  Describe(static_cast<uint8_t>(slot), *kept);
  return kept->Description;
}

void TOstrakIndexSet::LoadIndexDescription() {
  TIndexDescription& index = core_.Index;
  if (index.Number >= kIndexSlotCount) {
    // The source no longer describes the current index. KeepIndexDescription files a source only
    // under the slot it names, so this mark keeps old lists from being filed.
    if (indexSource_) indexSource_->Slot = static_cast<uint8_t>(kNoIndexChosen);
    // The reset below clears the number too, so it is saved and put back: the core still has to
    // know which order was chosen.
    const uint8_t number = index.Number;
    index = TIndexDescription{};
    index.Number = number;
    return;
  }
  // Not a kept source's lists: those belong to the slots switched away from.
  if (!indexSource_) indexSource_ = std::make_unique<TIndexSource>();
  Describe(index.Number, *indexSource_);
  // The lists were just refilled, which can move their storage, so the current description must
  // take over the new views before anything reads it.
  index = indexSource_->Description;
}

void TOstrakIndexSet::Describe(uint8_t slot, TIndexSource& source) {
  TOstrakTableManager* table = core_.Table();
  TIndexDescription d;
  d.Number = slot;
  const TOstrakIndexDesc& def = table->GetIndexDef(d.Number);
  d.KeySize = def.KeySize();
  // The cap keeps the loops within the fixed array of kMaxKeyFields entries.
  d.FieldCount = std::min<uint8_t>(def.FieldCount(), static_cast<uint8_t>(kMaxKeyFields));
  d.Compression = def.Compression();
  d.DescendingOption = def.Descending();
  d.Unique = def.Unique();
  d.CaseInsensitive = def.CaseInsensitive();
  d.NoKeyStats = def.NoKeyStats();
  // The key fields are checked before the lists are filled: the lists keep
  // their room from the last load, and a load that fails leaves the
  // description and its lists as they were.
  std::array<const TOstrakFieldDesc*, kMaxKeyFields> fields{};
  // Each field takes its key size plus one byte. Key sizes 4 and 20 give 5 + 21 = 26, which must
  // be the key size of a unique index; a non-unique one needs 4 bytes more, 30.
  uint32_t offset = 0;
  for (uint32_t i = 0; i < d.FieldCount; ++i) {
    const uint16_t number = def.FieldNumber(i);
    const TOstrakFieldDesc* field = core_.Fields().BuiltInField(number);
    if (field == nullptr) field = table->FindFieldDefByNumber(number);
    if (field == nullptr) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    fields[i] = field;
    offset += field->KeySize() + 1u;
    if (offset > kMaxKeyBufferSize) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  }
  // A definition whose fields do not add up to its key size would make every
  // comparison read past the keys.
  if (d.Number == kTextIndexSlot) {
    // A full-text key is laid out around its word and not as a sum of fields, so only its bounds
    // are checked.
    if (d.KeySize < kFullTextKeySize || d.KeySize > kMaxKeyBufferSize)
      core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  } else if (d.KeySize == 0 || d.KeySize > kMaxKeyBufferSize ||
             offset + (d.Unique != 0 ? 0u : 4u) != d.KeySize) {
    core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  }
  const uint32_t locale = core_.LocaleID;
  TIndexSource::TLists& lists = source.Lists;
  lists.Name = def.Name();
  lists.FieldNumbers.clear();
  lists.DescendingFlags.clear();
  lists.FieldDefs.clear();
  lists.Steps.clear();
  lists.FieldNumbers.reserve(d.FieldCount);
  lists.DescendingFlags.reserve(d.FieldCount);
  lists.FieldDefs.reserve(d.FieldCount);
  lists.Steps.reserve(d.FieldCount);
  bool anyDescending = false, anyText = false;
  // The second pass turns the sum into positions: with key sizes 4 and 20, the steps start at 0
  // and 5 and are 5 and 21 bytes long.
  offset = 0;
  for (uint32_t i = 0; i < d.FieldCount; ++i) {
    const TOstrakFieldDesc& field = *fields[i];
    lists.FieldNumbers.push_back(def.FieldNumber(i));
    lists.DescendingFlags.push_back(def.FieldDescending(i));
    // Stored as a copy, because KeptIndexSourceHolds later compares these bytes with the
    // definition the table holds then.
    lists.FieldDefs.push_back(field);
    TKeyStep step;
    step.Offset = static_cast<uint16_t>(offset);
    step.Length = static_cast<uint16_t>(field.KeySize() + 1u);
    step.Descending = lists.DescendingFlags[i] != 0;
    // With locale 0 a string is not marked, so it does not stop the key from counting as plain
    // bytes.
    step.LocaleText = locale != 0 && field.DataType() == kTypeString;
    anyDescending = anyDescending || step.Descending;
    anyText = anyText || step.LocaleText;
    lists.Steps.push_back(step);
    offset += step.Length;
  }
  // The views are taken after the last push_back, when the vectors no longer move their storage.
  d.Name = lists.Name;
  d.FieldNumbers = lists.FieldNumbers;
  d.DescendingFlags = lists.DescendingFlags;
  d.FieldDefs = lists.FieldDefs;
  d.Steps = lists.Steps;
  d.PlainBytes = !anyDescending && !anyText && d.Number != kTextIndexSlot;
  source.Description = d;
  // From here on the source records what it was built from; KeptUsable compares the locale and
  // stamps first and the definition bytes only if a stamp differs.
  source.Definition = def;
  source.LocaleID = locale;
  source.Slot = d.Number;
  source.FieldsStamp = table->FieldDefsStamp();
  source.IndexStamp = table->IndexDefsStamp();
}

// Moving the pointer leaves the lists where they are, so the views in the core's Index stay good.
// indexSource_ is empty afterwards, and the next load makes a new source instead of overwriting
// the kept one.
void TOstrakIndexSet::KeepIndexDescription() {
  const uint8_t slot = core_.Index.Number;
  if (!indexSource_ || indexSource_->Slot != slot || slot >= kIndexSlotCount) return;
  indexSource_->Description = core_.Index;
  keptIndexes_[slot] = std::move(indexSource_);
}

// On false nothing has changed and the caller has to load the description. On true the previous
// indexSource_ is destroyed, so a description worth keeping must go through KeepIndexDescription
// first.
bool TOstrakIndexSet::TakeKeptIndexDescription(uint32_t indexNumber) {
  if (indexNumber >= kIndexSlotCount || core_.Table() == nullptr) return false;
  std::unique_ptr<TIndexSource>& kept = keptIndexes_[indexNumber];
  if (!kept || !KeptUsable(*kept)) return false;
  core_.Index = kept->Description;
  indexSource_ = std::move(kept);
  return true;
}

bool TOstrakIndexSet::KeptUsable(TIndexSource& kept) {
  const TOstrakTableManager& table = *core_.Table();
  if (kept.LocaleID != core_.LocaleID) return false;
  if (kept.FieldsStamp != table.FieldDefsStamp() || kept.IndexStamp != table.IndexDefsStamp()) {
    if (!KeptIndexSourceHolds(kept)) return false;
    // The bytes were found equal, so the new stamps spare the next call the comparison.
    kept.FieldsStamp = table.FieldDefsStamp();
    kept.IndexStamp = table.IndexDefsStamp();
  }
  return true;
}

bool TOstrakIndexSet::KeptIndexSourceHolds(const TIndexSource& kept) {
  TOstrakTableManager& table = *core_.Table();
  const uint32_t indexNumber = kept.Slot;
  // The description follows from these bytes alone: the slot's definition
  // and the definitions of its key fields, as a load would find them now.
  if (std::memcmp(kept.Definition.Bytes.data(), table.GetIndexDef(indexNumber).Bytes.data(),
                  kIndexDescSize) != 0)
    return false;
  const TIndexDescription& d = kept.Description;
  // The slot's definition compared equal, so the kept field numbers are also those it lists now.
  for (uint32_t i = 0; i < d.FieldCount; ++i) {
    // A built-in field's definition is the cursor's own, which never changes.
    if (core_.Fields().BuiltInField(d.FieldNumbers[i]) != nullptr) continue;
    const TOstrakFieldDesc* field = table.FindFieldDefByNumber(d.FieldNumbers[i]);
    if (field == nullptr ||
        std::memcmp(field->Bytes.data(), d.FieldDefs[i].Bytes.data(), kFieldDescSize) != 0)
      return false;
  }
  return true;
}

// The core's Index is not reset here, though its views may show lists destroyed with indexSource_;
// it needs a new load before those are read.
void TOstrakIndexSet::Forget() {
  indexSource_.reset();
  keptIndexes_ = {};
}

// The comparison ends at the first zero field number in `wanted`. With ignoreFieldCount, fields 3,
// 5 therefore match an index on 3, 5, 8, but not one on 5, 3.
bool TOstrakIndexSet::IndexMatchesFields(const TOstrakIndexDesc& wanted, const TOstrakIndexDesc& candidate,
                                         bool checkDescending, bool ignoreFieldCount) const {
  if (!ignoreFieldCount && wanted.FieldCount() != candidate.FieldCount()) return false;
  if (checkDescending && wanted.Descending() != candidate.Descending()) return false;
  bool anyText = false;
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    const uint16_t n = wanted.FieldNumber(i);
    if (n == 0) break;
    const TOstrakFieldDesc* def = core_.IsOpenNow() ? core_.table_->FindFieldDefByNumber(n) : nullptr;
    anyText = anyText || (def != nullptr && def->DataType() == kTypeString);
    if (candidate.FieldNumber(i) != n) return false;
    if (checkDescending && wanted.FieldDescending(i) != candidate.FieldDescending(i)) return false;
  }
  // Case matters only when a compared field is a string; an index on numbers matches whatever its
  // case flag.
  return !anyText || wanted.CaseInsensitive() == candidate.CaseInsensitive();
}

bool TOstrakIndexSet::FindIndexForFields(uint16_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                                         bool checkDescending, uint32_t& indexNumber) const {
  if (!core_.IsOpenNow() || fieldCount == 0 || fieldCount > kMaxKeyFields) return false;
  TOstrakIndexDesc wanted;
  wanted.SetFieldCount(static_cast<uint8_t>(fieldCount));
  wanted.SetCaseInsensitive(caseInsensitive ? 1 : 0);
  for (uint32_t i = 0; i < fieldCount; ++i) wanted.SetFieldNumber(i, fieldNumbers[i]);
  // Slot 0 is the primary index, so the secondary count is itself the last slot. The lowest
  // matching slot wins, and indexNumber stays untouched when none matches.
  for (uint32_t slot = 0; slot <= core_.table_->GetSecondaryIndexCount(); ++slot) {
    if (IndexMatchesFields(wanted, core_.table_->GetIndexDef(slot), checkDescending, true)) {
      indexNumber = slot;
      return true;
    }
  }
  return false;
}

}  // namespace ostrak
