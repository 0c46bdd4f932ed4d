// TOstrakFieldSet: the checks and the completion of a table definition
// before it is created or restructured: table-level values, field
// definitions and index definitions, and the index page size of result
// tables (the rules: FieldSet.h).
#include "dbengine/cursor/parts/FieldSet.h"

#include <algorithm>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLocale.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

// Checks a table definition and completes it in place, so the caller's field and index vectors
// come back with trimmed names, offsets and key sizes filled in. CheckTableDefinition tests the
// table-level values first, then the fields, then the indexes, whose key sizes are summed from the
// prepared fields. The first broken rule raises and leaves the vectors as far as they had been
// completed. BuildIndexDefs is the lenient path: it sizes the indexes through the same
// IndexKeySize without raising, and returns a page size to suit the largest key.
constexpr size_t kMaxDefinitionName = 60;
constexpr uint8_t kSubTypeWide = 32;
constexpr uint16_t kTextIndexKeySize = 68;
constexpr uint8_t kFullCompression = 3;

std::string TrimmedName(const std::string& name) {
  std::string t(platform::TrimBlanks(name));
  if (t.size() > kMaxDefinitionName) t.resize(kMaxDefinitionName);
  return t;
}

// Both sides are trimmed and cut first, so a name not yet normalised compares as it will be
// stored: two names that differ only after their 60th byte are the same name.
bool SameName(const std::string& a, const std::string& b) {
  return CompareTextIgnoreCase(TrimmedName(a), TrimmedName(b)) == 0;
}

bool HasLength(uint8_t type) { return type == kTypeString || type == kTypeBytes || type == kTypeVarBytes; }

// Returns null for an unknown number. The pointer leads into the vector, so it holds only while
// the vector is not resized.
const TOstrakFieldDesc* FieldNumbered(const std::vector<TOstrakFieldDesc>& fields, uint16_t number) {
  for (const TOstrakFieldDesc& f : fields)
    if (f.Number() == number) return &f;
  return nullptr;
}

}  // namespace

void TOstrakFieldSet::CheckTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                                         std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                         std::vector<TOstrakIndexDesc>& indexes, uint32_t indexPageSize,
                                         uint32_t blobBlockSize, uint32_t lastAutoIncValue,
                                         bool calculatedAllowed) {
  (void)lastAutoIncValue;
  if (encrypted) {
    // Only the trimmed length counts: a password of blanks alone fails as an empty one does, and
    // 128 bytes pass where 129 do not.
    const std::string_view trimmed = platform::TrimBlanks(password);
    if (trimmed.empty() || trimmed.size() > 128) core_.RaiseNamedByDisplay(OSTRAK_INVALIDPASSWORD);
  }
  if (locale != 0 && !OsIsValidLocale(locale)) core_.RaiseNamedByDisplay(OSTRAK_CANNOTLOADLDDRV);
  if (fields.empty() || fields.size() > 1024) core_.RaiseNamedByDisplay(OSTRAK_FLDLIMIT);
  if (indexPageSize < 1024 || indexPageSize > 16384) core_.RaiseNamedByDisplay(OSTRAK_INDEXLIMIT);
  // The primary index is not part of this count; it sits in slot 0 and the secondary ones follow
  // from slot 1.
  if (secondaryCount > 30) core_.RaiseNamedByDisplay(OSTRAK_INDEXLIMIT);
  if (blobBlockSize < 64 || blobBlockSize > 65536) core_.RaiseNamedByDisplay(OSTRAK_BLOBLIMIT);
  // Fields go before indexes because PreparePhysical runs here, and the index check then reads
  // each key field's KeySize.
  CheckFieldDefs(true, fields, calculatedAllowed);
  CheckIndexDefs(indexPageSize, fields, secondaryCount, indexes);
}

void TOstrakFieldSet::CheckFieldDefs(bool assignOffsets, std::vector<TOstrakFieldDesc>& fields,
                                   bool calculatedAllowed) {
  // Each stored field takes its physical size plus one byte: physical sizes 4 and 10 give offsets
  // 25 and 30, and the next field would start at 41.
  uint32_t offset = 25;
  for (size_t i = 0; i < fields.size(); ++i) {
    TOstrakFieldDesc& def = fields[i];
    const std::string name = TrimmedName(def.Name());
    def.SetName(name);
    // The empty test has to stand before name[0] is read.
    if (name.empty() || CompareTextIgnoreCase(name, "RecordID") == 0 ||
        CompareTextIgnoreCase(name, "RecordHash") == 0 || !IsIdentStartChar(name[0]))
      core_.RaiseNamedByDisplay(OSTRAK_INVALIDFIELDNAME, name);
    // Looks at later fields as well as earlier ones, so a duplicate is reported at the first field
    // of the pair.
    for (size_t j = 0; j < fields.size(); ++j)
      if (j != i && SameName(fields[j].Name(), name)) core_.RaiseNamedByDisplay(OSTRAK_INVALIDFIELDNAME, name);
    for (size_t j = 0; j < fields.size(); ++j)
      if (j != i && fields[j].Number() == def.Number() && def.Number() < kRecordHashFieldNumber)
        core_.RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, name);
    const uint8_t type = def.DataType();
    if (type == 0) core_.RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, name);
    if (!HasLength(type)) {
      def.SetSize(0);
    } else {
      // The limit depends on the subtype: a size of 300 passes for an ordinary string but not for
      // a wide one.
      const uint16_t most = def.SubType() == kSubTypeWide ? 256 : 512;
      if (def.Size() < 1 || def.Size() > most) core_.RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, name);
    }
    for (const std::string& text : {def.DefaultValue(), def.MinValue(), def.MaxValue()})
      if (!IsValidValueText(text, type)) core_.RaiseNamedByDisplay(OSTRAK_INVALIDVCHKSTRUCT, name);
    if (def.Compression() != 0 && (type != kTypeBlob || def.Compression() > 9))
      core_.RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, name);
    if (def.Calculated() != 0 && !calculatedAllowed) core_.RaiseNamedByDisplay(OSTRAK_INVALIDFLDTYPE, name);
    if (type != kTypeBcd) def.SetScale(0);
    def.PreparePhysical();
    // A calculated field gets no offset and moves none of the fields after it.
    if (def.Calculated() == 0) {
      // The running offset is 32 bits wide and is capped before narrowing: 70000 is stored as
      // 65535, where a plain cast would wrap to 4464.
      if (assignOffsets) def.SetOffset(static_cast<uint16_t>(std::min<uint32_t>(offset, UINT16_MAX)));
      offset += def.PhysicalSize() + 1u;
    }
  }
}

// Sums the key bytes of the index's fields and reports their number in count. With raise set, a
// bad field number or a BLOB raises; without it, that field adds no bytes and the sum goes on. For
// example, a record ID and a field of KeySize 4 give 5 + 5 = 10.
uint16_t TOstrakFieldSet::IndexKeySize(const std::vector<TOstrakFieldDesc>& fields, TOstrakIndexDesc& index,
                                     bool systemFields, bool raise, uint32_t& count) {
  const std::string indexName = index.Name().empty() ? std::string("Primary") : index.Name();
  uint32_t size = 0;
  count = 0;
  for (uint32_t k = 0; k < kMaxKeyFields; ++k) {
    const uint16_t n = index.FieldNumber(k);
    if (n == 0) {
      // A gap before a later field is an error; a second 0 ends the list.
      if (raise && k + 1 < kMaxKeyFields && index.FieldNumber(k + 1) != 0)
        core_.RaiseNamedByDisplay(OSTRAK_INVALIDIDXDESC, "0", indexName);
      break;
    }
    // Counted before the lookup, so a field skipped below without raising is still in count.
    ++count;
    // The system fields are matched by number before the lookup, as they need no entry in fields.
    if (systemFields && n == kRecordIDFieldNumber) {
      size += 5;
      continue;
    }
    if (systemFields && n == kRecordHashFieldNumber) {
      size += 17;
      continue;
    }
    const TOstrakFieldDesc* field = FieldNumbered(fields, n);
    if (field == nullptr) {
      if (raise) core_.RaiseNamedByDisplay(OSTRAK_INVALIDIDXDESC, std::to_string(n), indexName);
      continue;  // counts nothing (the result tables' builder)
    }
    if (field->DataType() == kTypeBlob) {
      if (raise) core_.RaiseNamedByDisplay(OSTRAK_SEARCHCOLREQD, field->Name(), indexName);
      continue;
    }
    size += field->KeySize() + 1u;
  }
  // Capped so that an oversized sum cannot wrap to a small one that would pass the callers'
  // limits.
  return static_cast<uint16_t>(std::min<uint32_t>(size, UINT16_MAX));
}

// The primary index is always nameless and unique. One without a first key field is replaced whole
// by the default description.
void TOstrakFieldSet::CompleteDefaultPrimary(TOstrakIndexDesc& primary) {
  primary.SetName("");
  primary.SetUnique(1);
  if (primary.FieldNumber(0) != 0) return;
  const TOstrakIndexDesc fresh = MakeDefaultPrimaryIndexDesc();
  primary = fresh;
}

void TOstrakFieldSet::CheckIndexDefs(uint32_t indexPageSize, const std::vector<TOstrakFieldDesc>& fields,
                                   uint8_t secondaryCount, std::vector<TOstrakIndexDesc>& indexes) {
  indexes.resize(kIndexSlotCount);
  // A key's field sum may fill at most a third of the page space left after the header.
  const uint32_t third = (indexPageSize - kPageHeaderSize) / 3;
  for (uint32_t slot = 0; slot <= secondaryCount && slot < kTextIndexSlot; ++slot) {
    TOstrakIndexDesc& index = indexes[slot];
    if (slot == 0) {
      CompleteDefaultPrimary(index);
    } else {
      const std::string name = TrimmedName(index.Name());
      index.SetName(name);
      if (name.empty() || !IsIdentStartChar(name[0])) core_.RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, name);
      // Starts at 1 because the primary index has no name to clash with.
      for (uint32_t other = 1; other <= secondaryCount && other < kTextIndexSlot; ++other)
        if (other != slot && SameName(indexes[other].Name(), name))
          core_.RaiseNamedByDisplay(OSTRAK_INDEXEXISTS, {}, name);
    }
    uint32_t count = 0;
    uint16_t size = IndexKeySize(fields, index, true, true, count);
    if (size < 1 || size > kMaxKeySum || size > third)
      core_.RaiseNamedByDisplay(OSTRAK_INVALIDKEY, {}, slot == 0 ? std::string("Primary") : index.Name());
    // A non-unique index's key is four bytes longer than its field sum, so 10 becomes 14; the
    // limits above are tested on the sum alone.
    if (index.Unique() == 0) size = static_cast<uint16_t>(size + 4);
    index.SetFieldCount(static_cast<uint8_t>(count));
    index.SetKeySize(size);
  }
  // This slot is completed whatever secondaryCount says. Its field numbers stay the caller's, and
  // a list that starts with 0 is accepted as empty.
  TOstrakIndexDesc& text = indexes[kTextIndexSlot];
  text.SetName("Sys Text");
  text.SetKeySize(kTextIndexKeySize);
  text.SetCompression(kFullCompression);
  text.SetNoKeyStats(1);
  for (uint32_t k = 0; k < kMaxKeyFields; ++k) {
    const uint16_t n = text.FieldNumber(k);
    if (n == 0) {
      if (k + 1 < kMaxKeyFields && text.FieldNumber(k + 1) != 0)
        core_.RaiseNamedByDisplay(OSTRAK_INVALIDIDXDESC, "0", text.Name());
      break;
    }
    const TOstrakFieldDesc* field = FieldNumbered(fields, n);
    if (field == nullptr) core_.RaiseNamedByDisplay(OSTRAK_INVALIDIDXDESC, std::to_string(n), text.Name());
    const bool memo = field->DataType() == kTypeBlob && field->SubType() == kSubTypeMemo;
    if (field->DataType() != kTypeString && !memo)
      core_.RaiseNamedByDisplay(OSTRAK_SEARCHCOLREQD, field->Name(), text.Name());
  }
}

uint32_t TOstrakFieldSet::BuildIndexDefs(std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                       std::vector<TOstrakIndexDesc>& indexes) {
  indexes.resize(kIndexSlotCount);
  uint32_t largest = 0;
  for (uint32_t slot = 0; slot <= secondaryCount && slot < kTextIndexSlot; ++slot) {
    TOstrakIndexDesc& index = indexes[slot];
    if (slot == 0) CompleteDefaultPrimary(index);
    // Only the key fields get their physical sizes here.
    for (uint32_t k = 0; k < kMaxKeyFields && index.FieldNumber(k) != 0; ++k)
      for (TOstrakFieldDesc& f : fields)
        if (f.Number() == index.FieldNumber(k)) f.PreparePhysical();
    uint32_t count = 0;
    uint16_t size = IndexKeySize(fields, index, true, false, count);
    if (index.Unique() == 0) size = static_cast<uint16_t>(size + 4);
    index.SetFieldCount(static_cast<uint8_t>(count));
    index.SetKeySize(size);
    largest = std::max<uint32_t>(largest, size);
  }
  // The four extra bytes of a non-unique key count here: a field sum of 254 makes 258 and so moves
  // from 4096 to 8192.
  if (largest <= 256) return 4096;
  if (largest <= 512) return 8192;
  return 16384;
}

}  // namespace ostrak
