// TOstrakFieldSet: the cursor's field definitions taken from the table's,
// field values in record buffers and the lookups of field definitions by
// position, number and name (RecordID and RecordHash included); see
// FieldSet.h.
#include "dbengine/cursor/parts/FieldSet.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// Turns a table's field definitions into the cursor's own copies and moves single field values
// between a caller's memory and record buffers. A layout pass sets the field count and record size
// first, since the definition build, the span checks and the buffer sizing rest on them. Calls by
// field number resolve a definition and end in the two ByDef methods, which alone touch the
// record's bytes. Lookups come in two families: those over the cursor's FieldDefs raise when
// nothing matches, while those over the open table's definitions mostly give null or 0.
constexpr size_t kMaxOriginLength = 100;
// Strings of this subtype keep their trailing blanks when stored.
constexpr uint8_t kSubTypeChar = 31;
constexpr uint8_t kCaseLower = 1;
constexpr uint8_t kCaseUpper = 2;

// One comparison stands for both built-in fields, so any number from RecordHash's upward is read
// without a null byte and is never stored to.
bool IsSystemField(const TOstrakFieldDesc& def) { return def.Number() >= kRecordHashFieldNumber; }

// The 16-bit boolean as 0 or 1.
uint16_t NormalizedBool(uint16_t v) { return v == 0 ? 0 : 1; }

}  // namespace

TOstrakFieldSet::TOstrakFieldSet(TOstrakCursorCore& core)
    : core_(core), recordIdDef_(MakeRecordIDFieldDesc()), recordHashDef_(MakeRecordHashFieldDesc()) {}

// The table's layout.

void TOstrakFieldSet::TakeTableLayout() {
  FieldCount = core_.table_->GetFieldCount();
  RecordSize = static_cast<uint16_t>(core_.table_->GetRecordSize());
  BuildFieldDefs();
  core_.SizeRecordBuffers();
}

// The flags are cleared first because a build from the table only ever sets them. FieldCount and
// RecordSize must already be those of the table.
void TOstrakFieldSet::BuildFieldDefs() {
  HasConstraints = HasDefaults = HasCalculatedFields = HasAutoInc = false;
  FreeFieldDefs();
  const std::string databaseText = OriginDatabaseText();
  // The table keeps the last cursor's build: a statement's source opened
  // again takes a copy while the table's definitions are the same ones (the
  // stamp changes with every load or change of them, in this process or read
  // from another's). A result table is made anew for each statement.
  TOstrakTableManager::TBuiltFieldDefs& built = core_.table_->BuiltFieldDefs;
  // The table has room for one kept build, so a cursor of the other kind builds its own and
  // replaces it.
  const uint8_t use = static_cast<uint8_t>(core_.SqlSource ? 1 : 0);
  const bool keep = !core_.IsRemote() && !core_.ResultSet;
  // The table name and database text are compared too because they are written into each
  // definition's origin; a copy made under another name would carry the wrong origin.
  if (keep && built.Stamp == core_.table_->FieldDefsStamp() && built.Use == use &&
      built.Defs.size() == FieldCount && built.TableName == core_.tableName_ && built.DatabaseText == databaseText) {
    FieldDefs = built.Defs;
    HasConstraints = built.HasConstraints;
    HasDefaults = built.HasDefaults;
    HasAutoInc = built.HasAutoInc;
  } else {
    BuildFieldDefsFromTable(databaseText);
    // Kept only after the build has finished: if it raises, the table still holds the earlier
    // build.
    if (keep) {
      built.Stamp = core_.table_->FieldDefsStamp();
      built.Use = use;
      built.TableName = core_.tableName_;
      built.DatabaseText = databaseText;
      built.Defs = FieldDefs;
      built.HasConstraints = HasConstraints;
      built.HasDefaults = HasDefaults;
      built.HasAutoInc = HasAutoInc;
    }
  }
  // Needed on both paths, since FreeFieldDefs emptied the spans and the kept build does not
  // include them.
  BuildFieldSpans();
}

void TOstrakFieldSet::BuildFieldDefsFromTable(const std::string& databaseText) {
  // Each origin is the table's name, a dot and the field's name: one text
  // whose tail changes per field (CompleteFieldOrigin's result).
  std::string origin = core_.tableName_ + ".";
  // For a table named Orders the prefix is 7 characters, so cutting "Orders.ID" back to 7 leaves
  // "Orders." ready for the next field name.
  const size_t originPrefix = origin.size();
  FieldDefs.reserve(FieldCount);
  for (uint32_t p = 1; p <= FieldCount; ++p) {
    const TOstrakFieldDesc* source = core_.table_->GetFieldDef(p);
    // A missing definition ends the build rather than being skipped, as a gap would shift every
    // later field away from its place at p - 1.
    if (source == nullptr) core_.RaiseNamedByTable(OSTRAK_HEADERCORRUPT);
    TOstrakFieldDesc& def = FieldDefs.emplace_back(*source);
    if (def.DataType() == kTypeInteger && def.SubType() == 29) HasAutoInc = true;
    if (def.Required() != 0 || !def.MinValue().empty() || !def.MaxValue().empty())
      HasConstraints = true;
    if (!def.DefaultValue().empty()) HasDefaults = true;
    // A plain table's fields get an origin and a source number. A result table's fields get only
    // the number, and with SqlSource set they keep whatever the table's definition carried.
    if (!core_.ResultSet) {
      origin.resize(originPrefix);
      origin.append(reinterpret_cast<const char*>(&def.Bytes[3]), std::min<size_t>(def.NameLengthByte(), 60));
      def.SetOrigin(std::string_view(origin).substr(0, kMaxOriginLength));
      def.SetOriginDatabase(databaseText);
      def.SetSourceFieldNumber(def.Number());
    } else if (!core_.SqlSource) {
      def.SetSourceFieldNumber(def.Number());
    }
  }
}

void TOstrakFieldSet::BuildFieldSpans() {
  // The loop stops after the first field that does not fit, leaving the spans incomplete;
  // fieldSpansValid_ then stays false and FieldSpansUsable refuses them. With a record size of 50,
  // a 4-byte field at offset 44 ends at 49 and fits, while one at 46 would end at 51.
  bool within = true;
  digestSpansPastFixed_ = true;
  digestFields_.reserve(FieldCount);
  for (uint32_t p = 1; p <= FieldCount && within; ++p) {
    const TOstrakFieldDesc& def = *core_.table_->GetFieldDef(p);
    within = def.Number() < kRecordHashFieldNumber &&
             static_cast<size_t>(def.Offset()) + 1u + def.PhysicalSize() <= RecordSize;
    // Noted before the filter below, so hidden fields count as well. The offset is that of the
    // null byte; the value starts one byte later.
    if (def.DataType() == kTypeInteger && def.SubType() == kSubTypeAutoInc) autoIncOffsets_.push_back(def.Offset());
    if (def.DataType() == kTypeBlob || def.Hidden() != 0 || def.Calculated() != 0) continue;
    digestFields_.push_back({def.Offset(), def.PhysicalSize(), def.DataType(), def.SubType()});
    // A single digested field that starts in the fixed part or ends past the table's record clears
    // the flag for the whole table.
    if (def.Offset() < kRecordFixedSize ||
        static_cast<size_t>(def.Offset()) + 1u + def.PhysicalSize() > core_.table_->GetRecordSize())
      digestSpansPastFixed_ = false;
  }
  fieldSpansValid_ = within;
}

// Spans go together with the definitions they were taken from. Clearing calculatedTrees_ drops
// pointers only, as the trees belong to the caller.
void TOstrakFieldSet::FreeFieldDefs() {
  digestFields_.clear();
  digestSpansPastFixed_ = false;
  autoIncOffsets_.clear();
  fieldSpansValid_ = false;
  FieldDefs.clear();
  calculatedTrees_.clear();
  core_.FreeRemoteFieldTrees();
}

// Also resets the count, size and flags. BuildFieldDefs calls FreeFieldDefs instead because it
// still needs the count and size set just before it.
void TOstrakFieldSet::Clear() {
  FreeFieldDefs();
  FieldCount = RecordSize = 0;
  HasConstraints = HasDefaults = HasCalculatedFields = HasAutoInc = false;
}

std::string TOstrakFieldSet::OriginDatabaseText() const {
  // A server session names the database, and any other case, a missing session included, gives its
  // directory.
  const bool serverSession = core_.Session() != nullptr && core_.Session()->IsServerSession();
  return (serverSession ? core_.database_->Name : core_.database_->Directory).substr(0, kMaxOriginLength);
}

void TOstrakFieldSet::CompleteFieldOrigin(TOstrakFieldDesc& def, const std::string& databaseText) const {
  def.SetOrigin((core_.tableName_ + "." + def.Name()).substr(0, kMaxOriginLength));
  def.SetOriginDatabase(databaseText);
}

// Values.

void TOstrakFieldSet::GetFieldValueByDef(const TOstrakFieldDesc& def, const uint8_t* buffer, void* value,
                                       bool& isNull) const {
  const uint8_t* bytes = core_.FieldBytes(def, buffer);
  if (IsSystemField(def)) {
    isNull = false;
    if (value != nullptr) std::memcpy(value, bytes, def.PhysicalSize());
    return;
  }
  // Only a null byte of exactly 1 means a value: 1 ^ 1 is 0, while 0 or 3 both read as null.
  isNull = (bytes[0] ^ 1) != 0;
  // Passing no value buffer asks for the null state alone.
  if (value == nullptr) return;
  // The bytes are copied even when the field is null. A BLOB gives its 4-byte reference, so the
  // caller's buffer needs 4 bytes there and PhysicalSize otherwise.
  std::memcpy(value, bytes + 1, def.DataType() == kTypeBlob ? 4u : def.PhysicalSize());
}

void TOstrakFieldSet::SetFieldValueByDef(const TOstrakFieldDesc& def, uint8_t* buffer, const void* value,
                                       bool force, uint8_t blobNull) {
  if (IsSystemField(def)) return;
  const bool computed = def.Calculated() != 0;
  // A calculated field ignores ordinary stores without an error; force is the way its value gets
  // in.
  if (computed && !force) return;
  uint8_t* bytes = core_.FieldBytes(def, buffer);
  uint8_t* stored = bytes + 1;
  const uint16_t size = def.PhysicalSize();
  const uint8_t type = def.DataType();
  if (value == nullptr) {
    // Setting a BLOB to null clears its null byte but leaves the stored reference bytes in place.
    if (type != kTypeBlob) std::memset(stored, 0, size);
    bytes[0] = 0;
  } else if (type == kTypeString) {
    std::memset(stored, 0, size);
    const char* text = static_cast<const char*>(value);
    // One byte is held back for the terminator: with a size of 21, a 25-character text is cut to
    // 20 and the zeroed last byte ends it for the case conversion below.
    const size_t limit = size > 0 ? size - 1u : 0u;
    size_t length = strnlen(text, limit);
    std::memcpy(stored, text, length);
    if (def.SubType() != kSubTypeChar && !core_.KeepTrailingBlanks) {
      while (length > 0 && stored[length - 1] == ' ') stored[--length] = 0;
    }
    char* s = reinterpret_cast<char*>(stored);
    if (def.CharCase() == kCaseLower) LocaleLowerCase(core_.LocaleID, s);
    if (def.CharCase() == kCaseUpper) LocaleUpperCase(core_.LocaleID, s);
    // Empty text is stored as null, and so is text of blanks alone once they have been trimmed.
    bytes[0] = stored[0] != 0 ? 1 : 0;
  } else if (type == kTypeBlob) {
    std::memcpy(stored, value, 4);
    int32_t reference = 0;
    std::memcpy(&reference, stored, 4);
    // Only a negative reference decides the null byte here: blobNull 0 gives 1, a value, and
    // anything else gives 0. For other references the byte stays as it was.
    if (reference < 0) bytes[0] = static_cast<uint8_t>(1 - (blobNull != 0 ? 1 : 0));
  } else if (type == kTypeBoolean) {
    uint16_t v = 0;
    std::memcpy(&v, value, sizeof v);
    // Any nonzero input is stored as 1, so 0xFFFF becomes the bytes 01 00.
    SetLE16(stored, NormalizedBool(v));
    if (size > 2) std::memset(stored + 2, 0, size - 2u);
    bytes[0] = 1;
  } else {
    std::memcpy(stored, value, size);
    bytes[0] = 1;
  }
  // A changed field may feed calculated ones, so they are evaluated again over the same record.
  // Storing a calculated field skips this, or each result stored would start another evaluation.
  if (!computed) EvaluateComputedFields(buffer);
}

void TOstrakFieldSet::GetFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const {
  GetFieldValueByDef(GetFieldDef(fieldNo), buffer, value, isNull);
}

void TOstrakFieldSet::SetFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, bool force,
                                  uint8_t blobNull) {
  SetFieldValueByDef(GetFieldDef(fieldNo), buffer, value, force, blobNull);
}

void TOstrakFieldSet::GetTableFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value,
                                       bool& isNull) const {
  const TOstrakFieldDesc* def = GetTableFieldDef(fieldNo);
  if (def == nullptr) core_.RaiseOutOfRange(std::to_string(fieldNo));
  GetFieldValueByDef(*def, buffer, value, isNull);
}

void TOstrakFieldSet::SetTableFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value,
                                       uint8_t blobNull) {
  const TOstrakFieldDesc* def = GetTableFieldDef(fieldNo);
  if (def == nullptr) core_.RaiseOutOfRange(std::to_string(fieldNo));
  // Passes force as false, so a calculated field is left untouched here.
  SetFieldValueByDef(*def, buffer, value, false, blobNull);
}

// Definitions.

uint16_t TOstrakFieldSet::GetPhysicalRecordSize() const {
  // The table's own record size, without the room for calculated fields that RecordSize may
  // include; 0 when closed.
  return core_.IsOpenNow() ? static_cast<uint16_t>(core_.table_->GetRecordSize()) : 0;
}

uint16_t TOstrakFieldSet::GetBlobFieldCount() const {
  return core_.IsOpenNow() ? core_.table_->GetBlobFieldCount() : 0;
}

const TOstrakFieldDesc* TOstrakFieldSet::BuiltInField(uint32_t number) const {
  if (number == kRecordIDFieldNumber) return &recordIdDef_;
  if (number == kRecordHashFieldNumber) return &recordHashDef_;
  return nullptr;
}

// Built-in fields are answered first, even with no definitions loaded. In alter mode numbers need
// not follow positions, so the definitions are searched; otherwise number n lies at n - 1.
const TOstrakFieldDesc& TOstrakFieldSet::GetFieldDef(uint32_t fieldNo) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(fieldNo)) return *builtIn;
  if (core_.AlterMode) {
    for (const TOstrakFieldDesc& d : FieldDefs)
      if (d.Number() == fieldNo) return d;
  } else if (fieldNo >= 1 && fieldNo <= FieldDefs.size()) {
    return FieldDefs[fieldNo - 1];
  }
  core_.RaiseOutOfRange(std::to_string(fieldNo));
}

const TOstrakFieldDesc& TOstrakFieldSet::GetFieldDefByPosition(uint32_t position) const {
  if (position < 1 || position > FieldDefs.size()) core_.RaiseOutOfRange(std::to_string(position));
  return FieldDefs[position - 1];
}

const TOstrakFieldDesc* TOstrakFieldSet::GetTableFieldDef(uint32_t fieldNo) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(fieldNo)) return builtIn;
  if (!core_.IsOpenNow()) return nullptr;
  // In alter mode the number is searched for instead of being used as a position.
  if (core_.AlterMode) return core_.table_->FindFieldDefByNumber(fieldNo);
  // The position's checks without asking for the built-in fields again:
  // every column read of every candidate row comes here.
  if (fieldNo < 1 || fieldNo > core_.table_->GetFieldCount()) return nullptr;
  return core_.table_->GetFieldDef(fieldNo);
}

const TOstrakFieldDesc* TOstrakFieldSet::GetTableFieldDefByPosition(uint32_t position) const {
  if (const TOstrakFieldDesc* builtIn = BuiltInField(position)) return builtIn;
  if (!core_.IsOpenNow() || position < 1 || position > core_.table_->GetFieldCount()) return nullptr;
  return core_.table_->GetFieldDef(position);
}

const TOstrakFieldDesc& TOstrakFieldSet::GetFieldDefByName(const std::string& name) const {
  for (const TOstrakFieldDesc& d : FieldDefs)
    if (CompareTextIgnoreCase(d.Name(), name) == 0) return d;
  core_.RaiseOutOfRange(name);
}

bool TOstrakFieldSet::FieldExists(const std::string& name) const {
  return std::any_of(FieldDefs.begin(), FieldDefs.end(),
                     [&](const TOstrakFieldDesc& d) { return CompareTextIgnoreCase(d.Name(), name) == 0; });
}

// Callers face two kinds of failure: a name the cursor lacks raises, while a calculated field, one
// without a source number or a closed cursor gives null.
const TOstrakFieldDesc* TOstrakFieldSet::GetTableFieldDefByName(const std::string& name) const {
  const TOstrakFieldDesc& def = GetFieldDefByName(name);
  if (def.Calculated() != 0 || def.SourceFieldNumber() == 0) return nullptr;
  return core_.IsOpenNow() ? core_.table_->FindFieldDefByNumber(def.SourceFieldNumber()) : nullptr;
}

const TOstrakFieldDesc* TOstrakFieldSet::FindTableFieldDef(const std::string& name) const {
  // The built-in names are tested before the table, so they resolve on a closed cursor and win
  // over a table column of the same name.
  if (CompareTextIgnoreCase(name, "RecordID") == 0) return &recordIdDef_;
  if (CompareTextIgnoreCase(name, "RecordHash") == 0) return &recordHashDef_;
  if (!core_.IsOpenNow()) return nullptr;
  return core_.table_->FindFieldDefByName(name);
}

uint16_t TOstrakFieldSet::GetTableFieldNumber(const std::string& name) const {
  if (CompareTextIgnoreCase(name, "RecordID") == 0) return kRecordIDFieldNumber;
  if (CompareTextIgnoreCase(name, "RecordHash") == 0) return kRecordHashFieldNumber;
  if (!core_.IsOpenNow()) return 0;
  for (uint32_t p = 1; p <= core_.table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* d = core_.table_->GetFieldDef(p);
    // The result is the position in the table, not the definition's Number(); 0 means not found or
    // not open.
    if (d != nullptr && CompareTextIgnoreCase(d->Name(), name) == 0) return static_cast<uint16_t>(p);
  }
  return 0;
}

bool TOstrakFieldSet::ResolveColumn(TOstrakExprToken& token) const {
  const TOstrakFieldDesc* def = FindTableFieldDef(token.ColumnName);
  // Failing here leaves the token untouched, since its members are filled only after the column is
  // found.
  if (def == nullptr || def->Number() == 0) return false;
  token.FieldNumber = def->Number();
  token.DataType = def->DataType();
  token.SubType = def->SubType();
  token.SetDataSize(def->PhysicalSize());
  token.Scale = def->Scale();
  // TEXTSEARCH and TEXTOCCURS reach the full-text index through the
  // column's source.
  token.Source = &core_.face_;
  return true;
}

}  // namespace ostrak
