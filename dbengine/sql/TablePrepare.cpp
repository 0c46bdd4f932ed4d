// Preparation of CREATE TABLE, ALTER TABLE and CREATE INDEX: the parsed
// column and index objects become the engine's field and index definitions
// in FieldDefs and IndexDefs, which the table executors use.
//
// Rules kept:
// - Nothing is written to a table here; ALTER TABLE and CREATE INDEX open the
//   table's cursor exclusively only to read its definitions and close it.
// - IndexDefs always holds every slot (0 the primary, 31 the full text);
//   IndexDefCount counts the slots the statement fills, primary included.
// - Column names in indexes match case-insensitively; "RecordID" and
//   "RecordHash" name the system fields 65535 and 65534.
// - Only a DROP PRIMARY KEY resets the primary index to the default one (on
//   RecordID); column options that would add indexes in ALTER TABLE are
//   refused by the parser.
// - An ADD column numbers on from the highest field number the table had, so
//   a field dropped by the same statement never gives its number away.
#include <algorithm>
#include <string>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

namespace {

TOstrakIndexDesc DefaultPrimaryIndex() {
  TOstrakIndexDesc index;
  index.SetFieldCount(1);
  index.SetFieldNumber(0, kRecordIDFieldNumber);
  return index;
}

// The contents CREATE TABLE and ADD give a field (its number apart).
void FillFieldDesc(TOstrakFieldDesc& def, const TOstrakCreateField& field) {
  def.SetDataType(field.DataType);
  def.SetSubType(field.SubType);
  if (field.DataType == dtString || field.DataType == dtBytes || field.DataType == dtVarBytes)
    def.SetSize(field.Length);
  if (field.DataType == dtBCD) def.SetScale(static_cast<uint8_t>(field.Scale));
  def.SetName(field.ColumnName);
  def.SetDescription(field.FieldDescription);
  def.SetCharCase(field.CharCase);
  def.SetRequired(field.Required ? 1 : 0);
  def.SetDefaultValue(field.DefaultText);
  def.SetMinValue(field.MinimumText);
  def.SetMaxValue(field.MaximumText);
  def.SetCompression(field.CompressionLevel);
}

// What a REDEFINE writes replaces the old; the rest stays.
bool RedefineFieldDesc(TOstrakFieldDesc& def, const TOstrakCreateField& field) {
  bool changed = false;
  if (field.DataType != dtNull) {
    def.SetDataType(field.DataType);
    def.SetSubType(field.SubType);
    def.SetSize(field.DataType == dtString || field.DataType == dtBytes || field.DataType == dtVarBytes
                    ? field.Length
                    : 0);
    def.SetScale(field.DataType == dtBCD ? static_cast<uint8_t>(field.Scale) : 0);
    changed = true;
  }
  if (!field.NewColumnName.empty()) {
    def.SetName(field.NewColumnName);
    changed = true;
  }
  if (field.DescriptionGiven) def.SetDescription(field.FieldDescription);
  if (field.CharCaseGiven) def.SetCharCase(field.CharCase);
  if (field.NullabilityGiven) def.SetRequired(field.Required ? 1 : 0);
  if (field.DefaultGiven) def.SetDefaultValue(field.DefaultText);
  if (field.MinimumGiven) def.SetMinValue(field.MinimumText);
  if (field.MaximumGiven) def.SetMaxValue(field.MaximumText);
  if (field.CompressionGiven) def.SetCompression(field.CompressionLevel);
  return changed || field.DescriptionGiven || field.CharCaseGiven || field.NullabilityGiven || field.DefaultGiven ||
         field.MinimumGiven || field.MaximumGiven || field.CompressionGiven;
}

// The position of a field named `name` in `fields`, or -1.
int32_t FieldPosition(const std::vector<TOstrakFieldDesc>& fields, const std::string& name) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (SameNameIgnoreCase(fields[i].Name(), name)) return static_cast<int32_t>(i);
  }
  return -1;
}

// The table's cursor opened exclusively while its definitions are read.
class ExclusiveOpen {
 public:
  explicit ExclusiveOpen(TOstrakCursor& cursor) : cursor_(cursor) {
    cursor_.Exclusive = true;
    cursor_.Open();
  }
  ~ExclusiveOpen() {
    // A close error after a failed preparation would hide the first one.
    try {
      cursor_.Close();
    } catch (...) {
    }
  }
  ExclusiveOpen(const ExclusiveOpen&) = delete;
  ExclusiveOpen& operator=(const ExclusiveOpen&) = delete;

 private:
  TOstrakCursor& cursor_;
};

}  // namespace

uint16_t TOstrakQueryManager::ResolveIndexColumn(const TOstrakCreateIndexField& column,
                                                 const std::vector<TOstrakFieldDesc>& fields) {
  const int32_t at = FieldPosition(fields, column.ColumnName);
  if (at >= 0) return fields[static_cast<size_t>(at)].Number();
  if (SameNameIgnoreCase(column.ColumnName, "RecordID")) return kRecordIDFieldNumber;
  if (SameNameIgnoreCase(column.ColumnName, "RecordHash")) return kRecordHashFieldNumber;
  Verifier().RaiseExpected(column.Term, KindSetText(1u << tkColumn));
}

TOstrakIndexDesc TOstrakQueryManager::BuildIndexDesc(const TOstrakCreateIndex& index,
                                                     const std::vector<TOstrakFieldDesc>& fields, bool withFlags) {
  TOstrakIndexDesc desc;
  desc.SetName(index.IndexName);
  if (withFlags) {
    desc.SetUnique(index.Unique ? 1 : 0);
    desc.SetCaseInsensitive(index.NoCase ? 1 : 0);
    desc.SetCompression(index.Compression);
    desc.SetNoKeyStats(index.NoKeyStats ? 1 : 0);
  }
  const size_t count = std::min<size_t>(index.Columns.size(), kMaxKeyFields);
  bool descending = false;
  for (size_t i = 0; i < count; ++i) {
    const TOstrakCreateIndexField& column = *index.Columns[i];
    desc.SetFieldNumber(static_cast<uint32_t>(i), ResolveIndexColumn(column, fields));
    if (withFlags && column.Descending) {
      desc.SetFieldDescending(static_cast<uint32_t>(i), 1);
      descending = true;
    }
  }
  desc.SetFieldCount(static_cast<uint8_t>(count));
  desc.SetDescending(descending ? 1 : 0);
  return desc;
}

// The full-text slot of a TEXT INDEX: "Sys Text", case-sensitive, not
// unique, full compression, no key statistics.
TOstrakIndexDesc TOstrakQueryManager::BuildTextIndexDesc(const std::vector<TOstrakFieldDesc>& fields) {
  TOstrakIndexDesc desc = BuildIndexDesc(*TextIndex, fields, false);
  desc.SetName("Sys Text");
  desc.SetCompression(3);
  desc.SetNoKeyStats(1);
  return desc;
}

void TOstrakQueryManager::PrepareCreateTable() {
  FreeFieldDefs();
  FreeIndexDefs();
  OpenResultTable();
  FieldDefs.clear();
  for (size_t i = 0; i < CreateFields.size(); ++i) {
    TOstrakFieldDesc def;
    def.SetNumber(static_cast<uint16_t>(i + 1));
    FillFieldDesc(def, *CreateFields[i]);
    FieldDefs.push_back(def);
  }
  IndexDefs.assign(kIndexSlotCount, TOstrakIndexDesc{});
  if (CreateIndexes.empty()) {
    IndexDefs[0] = DefaultPrimaryIndex();
    IndexDefCount = 1;
  } else {
    const size_t count = std::min<size_t>(CreateIndexes.size(), kTextIndexSlot);
    for (size_t j = 0; j < count; ++j) IndexDefs[j] = BuildIndexDesc(*CreateIndexes[j], FieldDefs, true);
    IndexDefCount = static_cast<uint8_t>(count);
  }
  if (TextIndex) IndexDefs[kTextIndexSlot] = BuildTextIndexDesc(FieldDefs);
}

void TOstrakQueryManager::PrepareCreateIndex() {
  FreeFieldDefs();
  FreeIndexDefs();
  OpenResultTable();
  if (CreateIndexes.empty()) return;
  TOstrakCursor& cursor = *ResultCursor;
  ExclusiveOpen open(cursor);
  const std::vector<TOstrakFieldDesc> fields = TableFieldDefs(cursor, false);
  IndexDefs.assign(kIndexSlotCount, TOstrakIndexDesc{});
  IndexDefs[0] = BuildIndexDesc(*CreateIndexes.front(), fields, true);
  IndexDefCount = 1;
}

// The open table's field definitions in position order, system fields left
// out unless asked for.
std::vector<TOstrakFieldDesc> TOstrakQueryManager::TableFieldDefs(const TOstrakCursor& cursor, bool withSystem) {
  std::vector<TOstrakFieldDesc> fields;
  const uint32_t count = cursor.GetFieldCount();
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = cursor.GetTableFieldDefByPosition(p);
    if (def == nullptr) continue;
    if (!withSystem && def->Number() >= kRecordHashFieldNumber) continue;
    fields.push_back(*def);
  }
  return fields;
}

void TOstrakQueryManager::PrepareAlterTable() {
  FreeFieldDefs();
  FreeIndexDefs();
  OpenResultTable();
  TOstrakCursor& cursor = *ResultCursor;
  if (IfExists && !ResultDatabase->TableExists(cursor.GetTableName(), false, false)) return;
  ExclusiveOpen open(cursor);
  TakeCurrentTableOptions(cursor);
  FieldDefs = TableFieldDefs(cursor, false);
  uint16_t highest = 0;
  for (const auto& def : FieldDefs) highest = std::max(highest, def.Number());
  for (const auto& field : CreateFields) AlterField(*field, highest);
  IndexDefs.assign(kIndexSlotCount, TOstrakIndexDesc{});
  for (uint32_t slot = 0; slot < kIndexSlotCount; ++slot) IndexDefs[slot] = cursor.GetIndexDef(slot);
  IndexDefCount = 0;
  for (uint32_t slot = 0; slot < kTextIndexSlot; ++slot) {
    if (IndexDefs[slot].FieldCount() > 0) IndexDefCount = static_cast<uint8_t>(slot + 1);
  }
  AlterPrimaryIndex(cursor);
  if (TextIndex) {
    IndexDefs[kTextIndexSlot] = BuildTextIndexDesc(FieldDefs);
    OptionsChanged = true;
  }
  if (StopWordsGiven || SpaceCharsGiven || IncludeCharsGiven) OptionsChanged = true;
}

void TOstrakQueryManager::TakeCurrentTableOptions(const TOstrakCursor& cursor) {
  const bool written = EncryptionGiven || LocaleGiven || IndexPageSizeGiven || BlobBlockSizeGiven ||
                       DescriptionGiven || UserMajorGiven || UserMinorGiven;
  if (written) OptionsChanged = true;
  if (!EncryptionGiven) {
    Encrypted = cursor.IsEncrypted();
    Password = cursor.GetPassword();
  }
  if (!LocaleGiven) LocaleID = cursor.GetLocaleID();
  if (!IndexPageSizeGiven) IndexPageSize = cursor.GetIndexPageSize();
  if (!BlobBlockSizeGiven) BlobBlockSize = cursor.GetBlobBlockSize();
  if (!DescriptionGiven) Description = cursor.GetDescription();
  if (!UserMajorGiven) UserMajorVersion = cursor.GetUserMajorVersion();
  if (!UserMinorGiven) UserMinorVersion = cursor.GetUserMinorVersion();
}

void TOstrakQueryManager::AlterField(const TOstrakCreateField& field, uint16_t& highest) {
  TOstrakExprVerifier& v = Verifier();
  const int32_t at = FieldPosition(FieldDefs, field.ColumnName);
  TOstrakExprToken* term = field.NameTerm;
  if (field.IsAdd) {
    if (at >= 0) {
      if (field.IfNotExists) return;
      v.RaiseErrorAt(term != nullptr ? term->Line : 0, term != nullptr ? term->Column : 0,
                     "Duplicate " + field.ColumnName + " column not allowed");
    }
    TOstrakFieldDesc def;
    def.SetNumber(++highest);
    FillFieldDesc(def, field);
    const size_t count = FieldDefs.size() + 1;
    if (field.Position >= 1 && field.Position <= count) {
      FieldDefs.insert(FieldDefs.begin() + (field.Position - 1), def);
    } else {
      FieldDefs.push_back(def);
    }
    OptionsChanged = true;
    return;
  }
  if (at < 0) {
    if (field.IfExists) return;
    v.RaiseExpected(term, KindSetText(1u << tkColumn));
  }
  if (field.IsDrop) {
    FieldDefs.erase(FieldDefs.begin() + at);
    OptionsChanged = true;
    return;
  }
  TOstrakFieldDesc def = FieldDefs[static_cast<size_t>(at)];
  if (RedefineFieldDesc(def, field)) OptionsChanged = true;
  FieldDefs.erase(FieldDefs.begin() + at);
  size_t place = static_cast<size_t>(at);
  if (field.Position > 0) {
    place = std::min<size_t>(field.Position - 1, FieldDefs.size());
    OptionsChanged = true;
  }
  FieldDefs.insert(FieldDefs.begin() + static_cast<std::ptrdiff_t>(place), def);
}

void TOstrakQueryManager::AlterPrimaryIndex(const TOstrakCursor& cursor) {
  const TOstrakIndexDesc current = cursor.GetIndexDef(0);
  const bool userPrimary = !(current.FieldCount() == 1 && current.FieldNumber(0) == kRecordIDFieldNumber);
  bool dropped = false;
  for (const auto& index : CreateIndexes) {
    OptionsChanged = true;
    if (index->IsDrop) {
      IndexDefs[0] = DefaultPrimaryIndex();
      dropped = true;
      continue;
    }
    if (!index->IsAdd && !index->IsRedefine) continue;
    if (index->IsAdd && userPrimary && !dropped) {
      Verifier().RaiseErrorAt(static_cast<int32_t>(index->Line), static_cast<int32_t>(index->Column),
                              "Cannot REDEFINE an existing primary index using the ADD keyword");
    }
    IndexDefs[0] = BuildIndexDesc(*index, FieldDefs, true);
  }
  if (IndexDefCount == 0) IndexDefCount = 1;
}

}  // namespace ostrak
