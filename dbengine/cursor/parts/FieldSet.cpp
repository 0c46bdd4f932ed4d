// TOstrakCursor: field values in record buffers and the lookups of field
// definitions by position, number and name (RecordID and RecordHash
// included).
//
// A field's bytes are its null byte (1 = value) and its stored value at the
// definition's offset; RecordID and RecordHash have no null byte and cannot
// be set here. Every offset is checked against the record size before use.
// Text values are read at most up to the stored size, so an input without
// a terminator is cut, never overrun.
#include <algorithm>
#include <cstring>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

constexpr uint8_t kSubTypeChar = 31;
constexpr uint8_t kCaseLower = 1;
constexpr uint8_t kCaseUpper = 2;

bool IsSystemField(const TOstrakFieldDesc& def) { return def.Number() >= kRecordHashFieldNumber; }

// The 16-bit boolean as 0 or 1.
uint16_t NormalizedBool(uint16_t v) { return v == 0 ? 0 : 1; }

}  // namespace

// Values.

void TOstrakCursorCore::GetFieldValueByDef(const TOstrakFieldDesc& def, const uint8_t* buffer, void* value,
                                       bool& isNull) const {
  const uint8_t* bytes = FieldBytes(def, buffer);
  if (IsSystemField(def)) {
    isNull = false;
    if (value != nullptr) std::memcpy(value, bytes, def.PhysicalSize());
    return;
  }
  isNull = (bytes[0] ^ 1) != 0;
  if (value == nullptr) return;
  std::memcpy(value, bytes + 1, def.DataType() == kTypeBlob ? 4u : def.PhysicalSize());
}

void TOstrakCursorCore::SetFieldValueByDef(const TOstrakFieldDesc& def, uint8_t* buffer, const void* value,
                                       bool force, uint8_t blobNull) {
  if (IsSystemField(def)) return;
  const bool computed = def.Calculated() != 0;
  if (computed && !force) return;
  uint8_t* bytes = FieldBytes(def, buffer);
  uint8_t* stored = bytes + 1;
  const uint16_t size = def.PhysicalSize();
  const uint8_t type = def.DataType();
  if (value == nullptr) {
    if (type != kTypeBlob) std::memset(stored, 0, size);
    bytes[0] = 0;
  } else if (type == kTypeString) {
    std::memset(stored, 0, size);
    const char* text = static_cast<const char*>(value);
    const size_t limit = size > 0 ? size - 1u : 0u;
    size_t length = strnlen(text, limit);
    std::memcpy(stored, text, length);
    if (def.SubType() != kSubTypeChar && !KeepTrailingBlanks) {
      while (length > 0 && stored[length - 1] == ' ') stored[--length] = 0;
    }
    char* s = reinterpret_cast<char*>(stored);
    if (def.CharCase() == kCaseLower) LocaleLowerCase(LocaleID, s);
    if (def.CharCase() == kCaseUpper) LocaleUpperCase(LocaleID, s);
    bytes[0] = stored[0] != 0 ? 1 : 0;
  } else if (type == kTypeBlob) {
    std::memcpy(stored, value, 4);
    int32_t reference = 0;
    std::memcpy(&reference, stored, 4);
    if (reference < 0) bytes[0] = static_cast<uint8_t>(1 - (blobNull != 0 ? 1 : 0));
  } else if (type == kTypeBoolean) {
    uint16_t v = 0;
    std::memcpy(&v, value, sizeof v);
    SetLE16(stored, NormalizedBool(v));
    if (size > 2) std::memset(stored + 2, 0, size - 2u);
    bytes[0] = 1;
  } else {
    std::memcpy(stored, value, size);
    bytes[0] = 1;
  }
  if (!computed) EvaluateComputedFields(buffer);
}

void TOstrakCursorCore::GetFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const {
  GetFieldValueByDef(GetFieldDef(fieldNo), buffer, value, isNull);
}

void TOstrakCursorCore::SetFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, bool force,
                                  uint8_t blobNull) {
  SetFieldValueByDef(GetFieldDef(fieldNo), buffer, value, force, blobNull);
}

void TOstrakCursorCore::GetTableFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value,
                                       bool& isNull) const {
  const TOstrakFieldDesc* def = GetTableFieldDef(fieldNo);
  if (def == nullptr) RaiseOutOfRange(std::to_string(fieldNo));
  GetFieldValueByDef(*def, buffer, value, isNull);
}

void TOstrakCursorCore::SetTableFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value,
                                       uint8_t blobNull) {
  const TOstrakFieldDesc* def = GetTableFieldDef(fieldNo);
  if (def == nullptr) RaiseOutOfRange(std::to_string(fieldNo));
  SetFieldValueByDef(*def, buffer, value, false, blobNull);
}

// Definitions.

const TOstrakFieldDesc& TOstrakCursorCore::GetFieldDef(uint32_t fieldNo) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(fieldNo)) return *builtIn;
  if (AlterMode) {
    for (const TOstrakFieldDesc& d : FieldDefs)
      if (d.Number() == fieldNo) return d;
  } else if (fieldNo >= 1 && fieldNo <= FieldDefs.size()) {
    return FieldDefs[fieldNo - 1];
  }
  RaiseOutOfRange(std::to_string(fieldNo));
}

const TOstrakFieldDesc& TOstrakCursorCore::GetFieldDefByPosition(uint32_t position) const {
  if (position < 1 || position > FieldDefs.size()) RaiseOutOfRange(std::to_string(position));
  return FieldDefs[position - 1];
}

const TOstrakFieldDesc* TOstrakCursorCore::GetTableFieldDef(uint32_t fieldNo) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(fieldNo)) return builtIn;
  if (!IsOpenNow()) return nullptr;
  if (AlterMode) return table_->FindFieldDefByNumber(fieldNo);
  // The position's checks without asking for the built-in fields again:
  // every column read of every candidate row comes here.
  if (fieldNo < 1 || fieldNo > table_->GetFieldCount()) return nullptr;
  return table_->GetFieldDef(fieldNo);
}

const TOstrakFieldDesc* TOstrakCursorCore::GetTableFieldDefByPosition(uint32_t position) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(position)) return builtIn;
  if (!IsOpenNow() || position < 1 || position > table_->GetFieldCount()) return nullptr;
  return table_->GetFieldDef(position);
}

const TOstrakFieldDesc& TOstrakCursorCore::GetFieldDefByName(const std::string& name) const {
  for (const TOstrakFieldDesc& d : FieldDefs)
    if (CompareTextIgnoreCase(d.Name(), name) == 0) return d;
  RaiseOutOfRange(name);
}

bool TOstrakCursorCore::FieldExists(const std::string& name) const {
  return std::any_of(FieldDefs.begin(), FieldDefs.end(),
                     [&](const TOstrakFieldDesc& d) { return CompareTextIgnoreCase(d.Name(), name) == 0; });
}

const TOstrakFieldDesc* TOstrakCursorCore::GetTableFieldDefByName(const std::string& name) const {
  const TOstrakFieldDesc& def = GetFieldDefByName(name);
  if (def.Calculated() != 0 || def.SourceFieldNumber() == 0) return nullptr;
  return IsOpenNow() ? table_->FindFieldDefByNumber(def.SourceFieldNumber()) : nullptr;
}

const TOstrakFieldDesc* TOstrakCursorCore::FindTableFieldDef(const std::string& name) const {
  if (CompareTextIgnoreCase(name, "RecordID") == 0) return &recordIdDef_;
  if (CompareTextIgnoreCase(name, "RecordHash") == 0) return &recordHashDef_;
  if (!IsOpenNow()) return nullptr;
  return table_->FindFieldDefByName(name);
}

uint16_t TOstrakCursorCore::GetTableFieldNumber(const std::string& name) const {
  if (CompareTextIgnoreCase(name, "RecordID") == 0) return kRecordIDFieldNumber;
  if (CompareTextIgnoreCase(name, "RecordHash") == 0) return kRecordHashFieldNumber;
  if (!IsOpenNow()) return 0;
  for (uint32_t p = 1; p <= table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* d = table_->GetFieldDef(p);
    if (d != nullptr && CompareTextIgnoreCase(d->Name(), name) == 0) return static_cast<uint16_t>(p);
  }
  return 0;
}

bool TOstrakCursorCore::ResolveColumn(TOstrakExprToken& token) const {
  const TOstrakFieldDesc* def = FindTableFieldDef(token.ColumnName);
  if (def == nullptr || def->Number() == 0) return false;
  token.FieldNumber = def->Number();
  token.DataType = def->DataType();
  token.SubType = def->SubType();
  token.SetDataSize(def->PhysicalSize());
  token.Scale = def->Scale();
  // TEXTSEARCH and TEXTOCCURS reach the full-text index through the
  // column's source.
  token.Source = &face_;
  return true;
}

}  // namespace ostrak
