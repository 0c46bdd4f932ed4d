// Result and target tables: where a statement's table lives (OpenResultTable),
// the definitions of a SELECT's result table (its visible columns, hidden
// system columns and indexes), star expansion, and a live result's field
// definitions.
//
// Rules kept:
// - Names enter as written; "\" becomes "/" and a path is anything
//   ContainsPath counts as one. Table names themselves are checked by the
//   storage layer wherever a table is created or opened (one path component).
// - A server session reaches a database only by its name, through the
//   session's directory, rights and right-check callbacks.
// - No index definition holds more than kMaxKeyFields key fields: ORDER BY
//   and GROUP BY lists are held to 127 items by the parser and RecordID is
//   appended as the last one.
// - The result table is created through its cursor only; a password added to
//   the session for the creation is removed on every path.
#include <algorithm>

#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// A definition of a calculated or aggregate value: type and subtype, length
// (strings: size - 1; bytes: size), decimals of a BCD.
TOstrakFieldDesc ValueFieldDesc(uint16_t number, const std::string& name, uint8_t type, uint8_t subType,
                                uint16_t size, uint8_t scale) {
  TOstrakFieldDesc d;
  d.SetNumber(number);
  d.SetName(name);
  d.SetDataType(type);
  d.SetSubType(subType);
  if (type == dtString) d.SetSize(static_cast<uint16_t>(size > 0 ? size - 1 : 0));
  if (type == dtBytes || type == dtVarBytes) d.SetSize(size);
  if (type == dtBCD) d.SetScale(scale);
  d.PreparePhysical();
  return d;
}

void ClearConstraints(TOstrakFieldDesc& d) {
  d.SetRequired(0);
  d.SetCharCase(0);
  d.SetDefaultValue("");
  d.SetMinValue("");
  d.SetMaxValue("");
  d.SetCompression(0);
}

bool IsPlainColumn(const TOstrakResultField& f) { return !f.Calculated && f.AggregateKind == akNone; }

// Releases a database use unless handed on.
class DatabaseUse {
 public:
  explicit DatabaseUse(TOstrakDatabaseManager* database) : database_(database) {}
  ~DatabaseUse() {
    if (database_ != nullptr && database_->Session != nullptr) database_->Session->CloseDataDirectory(database_, false);
  }
  DatabaseUse(const DatabaseUse&) = delete;
  DatabaseUse& operator=(const DatabaseUse&) = delete;
  TOstrakDatabaseManager* get() const { return database_; }
  TOstrakDatabaseManager* release() {
    TOstrakDatabaseManager* d = database_;
    database_ = nullptr;
    return d;
  }

 private:
  TOstrakDatabaseManager* database_;
};

}  // namespace

// Where the result table lives.

TOstrakDatabaseManager* TOstrakQueryManager::OpenServerDatabase(const std::string& name) {
  TOstrakSessionManager* session = GetSession();
  std::string directory;
  session->DoGetDatabaseDirectory(name, directory);
  DatabaseUse database(session->OpenDataDirectory(name, directory, true, false, false));
  uint32_t rights = 0;
  session->DoGetDatabaseRights(name, rights);
  database.get()->Rights = rights;
  CheckStatementRight(database.get());
  return database.release();
}

void TOstrakQueryManager::OpenResultTable() {
  TOstrakSessionManager* session = GetSession();
  TOstrakDatabaseManager* own = GetDatabase();
  if (session == nullptr || own == nullptr) RaiseExecutionError("Internal error: the statement has no database");
  FreeResult();
  const bool server = session->IsServerSession();
  std::string name;
  NormalizePathDelimiters(TargetTableName, name);
  std::string tableName;
  bool temporary = false;
  TOstrakDatabaseManager* database = nullptr;
  if (name.empty()) {
    const std::string directory = session->GetPrivateDirectory();
    database = session->OpenDataDirectory(directory, directory, false, false, false);
    if (TakeKeptResult(database)) return;
    tableName = WithoutTableExtension(database->MakeTempTableName(), true);
    temporary = true;
  } else if (!ContainsPath(name)) {
    database = server ? OpenServerDatabase(own->Name)
                      : session->OpenDataDirectory(own->Name, own->Directory, false, false, false);
    tableName = WithoutTableExtension(name);
  } else {
    const size_t cut = name.find_last_of("/:");
    std::string directory;
    if (server) {
      TrimPathDelimiters(name.substr(0, cut + 1), directory);
      database = OpenServerDatabase(directory);
    } else {
      RemoveTrailingPathDelimiters(name.substr(0, cut + 1), directory);
      if (IsMemoryDatabaseName(directory)) {
        std::string memoryDirectory;
        session->DoGetDatabaseDirectory("Memory", memoryDirectory);
        database = session->OpenDataDirectory("Memory", memoryDirectory, true, false, false);
      } else {
        database = session->OpenDataDirectory(directory, directory, false, false, false);
      }
    }
    tableName = WithoutTableExtension(name.substr(cut + 1));
  }
  DatabaseUse use(database);
  ResultCursor = TOstrakCursor::Create(database, false);
  ResultCursor->SetTableName(tableName);
  if (temporary) ResultCursor->SetDisplayName("query (" + tableName + ")");
  ResultDatabase = use.release();
}

// A result kept by its database: the statement's result cursor is given
// back to the session's folder when the statement lets it go (FreeResult),
// emptied, and the next main SELECT whose result would be created with the
// same definitions and values takes it as it is, instead of a new table
// and cursor. Its files then hold what a new table's would: the header and
// definitions written at its creation, which the same shape would write
// again, and nothing else (ExecuteSelect empties the table before its rows
// as for any execution). The shape is taken from the source tables'
// definitions as this statement read them, so a source that another
// process changed since gives another shape.

bool TOstrakQueryManager::ResultMayBeKept() {
  TOstrakSessionManager* session = GetSession();
  return StatementType == stSelect && !IdentityQuery && !LiveResult && SubQueryKind == sqTop &&
         SetOperation == soNone && SetQueries.empty() && TargetTableName.empty() && !Encrypted &&
         Password.empty() && session != nullptr && !session->IsServerSession() && !session->Remote;
}

bool TOstrakQueryManager::TakeKeptResult(TOstrakDatabaseManager* database) {
  ResultShape.clear();
  ResultTaken = false;
  ResultDefs.reset();
  if (database == nullptr || database->IsRemote() || !ResultMayBeKept()) return false;
  ResultDefs = std::make_unique<TOstrakTableDefs>(BuildResultTableDefs());
  const TOstrakTableDefs& defs = *ResultDefs;
  const TOstrakEngineManager& engine = database->GetEngine();
  std::string& shape = ResultShape;
  shape.reserve(128 + Description.size() + (defs.Fields.size() + defs.SecondaryCount + 2) * kFieldDescSize);
  auto put = [&](const void* bytes, size_t count) { shape.append(static_cast<const char*>(bytes), count); };
  auto putValue = [&](const auto& value) { put(&value, sizeof value); };
  putValue(LocaleID);
  putValue(UserMajorVersion);
  putValue(UserMinorVersion);
  putValue(BlobBlockSize);
  putValue(engine.MaxTableDataBufferSize);
  putValue(engine.MaxTableDataBufferCount);
  putValue(engine.MaxTableIndexBufferSize);
  putValue(engine.MaxTableIndexBufferCount);
  putValue(Description.size());
  put(Description.data(), Description.size());
  putValue(defs.Fields.size());
  for (const TOstrakFieldDesc& f : defs.Fields) put(f.Bytes.data(), f.Bytes.size());
  putValue(defs.SecondaryCount);
  for (size_t slot = 0; slot < defs.Indexes.size(); ++slot)
    if (slot <= defs.SecondaryCount || slot == kTextIndexSlot) put(defs.Indexes[slot].Bytes.data(), kIndexDescSize);
  auto* kept = dynamic_cast<TOstrakCursor*>(database->TakeResult(ResultShape));
  if (kept == nullptr) {
    // Its files serve the new result.
    database->DropKeptResults();
    return false;
  }
  ResultDefs.reset();
  ResultCursor = kept;
  ResultDatabase = database;
  ResultTaken = true;
  return true;
}

// The result table's definitions.

TOstrakTableDefs TOstrakQueryManager::BuildResultTableDefs() {
  TOstrakTableDefs defs;
  defs.Indexes.assign(kIndexSlotCount, TOstrakIndexDesc{});
  defs.Indexes[kTextIndexSlot] = MakeTextIndexDesc();
  if (IdentityQuery) {
    defs.Fields.push_back(ValueFieldDesc(1, "Identity", dtInteger, 0, 0, 0));
    return defs;
  }
  BuildResultFieldDefs(defs);
  AddHiddenColumns(defs);
  BuildResultIndexDefs(defs);
  return defs;
}

void TOstrakQueryManager::BuildResultFieldDefs(TOstrakTableDefs& defs) {
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& f = *owned;
    TOstrakFieldDesc d;
    const TOstrakSourceTable* table = f.SourceTable;
    const TOstrakFieldDesc* source = nullptr;
    if (IsPlainColumn(f) && table != nullptr && table->Cursor != nullptr) {
      source = table->Cursor->GetTableFieldDef(f.SourceFieldNumber);
    }
    if (source != nullptr) {
      d = *source;
      d.SetNumber(f.ResultNumber);
      d.SetName(f.DisplayName);
      d.SetOrigin(table->TableName + "." + f.ColumnName);
      d.SetOriginDatabase(table->DatabaseDirectory);
      if (table->Cursor->IsOpen()) BlobBlockSize = std::max(BlobBlockSize, table->Cursor->GetBlobBlockSize());
    } else {
      d = ValueFieldDesc(f.ResultNumber, f.DisplayName, f.ResultDataType, f.ResultSubType, f.ResultSize,
                         f.ResultScale);
    }
    ClearConstraints(d);
    d.SetHidden(f.Hidden ? 1 : 0);
    defs.Fields.push_back(d);
  }
}

// Hidden system columns after the result columns, each named with its own
// field number.
void TOstrakQueryManager::AddHiddenColumns(TOstrakTableDefs& defs) {
  auto add = [&](const char* prefix, uint8_t type) {
    const auto number = static_cast<uint16_t>(defs.Fields.size() + 1);
    TOstrakFieldDesc d = ValueFieldDesc(number, prefix + std::to_string(number), type, 0, 0, 0);
    d.SetHidden(1);
    defs.Fields.push_back(d);
    return number;
  };
  for (const auto& owned : ResultFields) {
    TOstrakResultField& f = *owned;
    if (f.AggregateKind == akAvg && (HasAvg || HasStdDev)) f.HiddenCountNumber = add("Sys__Avg__Count", dtInteger);
    if (f.AggregateKind == akStdDev) {
      f.HiddenCountNumber = add("Sys__StdDev__Count", dtInteger);
      f.HiddenSumNumber = add("Sys__StdDev__Sum", dtFloat);
    }
  }
  const bool intersect = std::any_of(SetQueries.begin(), SetQueries.end(), [](const auto& q) {
    return q->SetOperation == soIntersect || q->SetOperation == soIntersectAll;
  });
  if (intersect) add("Sys__Intersect__Mark", dtBoolean);
}

void TOstrakQueryManager::BuildResultIndexDefs(TOstrakTableDefs& defs) {
  TOstrakIndexDesc primary;
  primary.SetUnique(1);
  primary.SetCompression(3);
  uint32_t count = 0;
  bool allDescending = true;
  auto addKey = [&](TOstrakIndexDesc& index, uint32_t& n, uint16_t field, uint8_t descending) {
    index.SetFieldNumber(n, field);
    index.SetFieldDescending(n, descending);
    ++n;
  };
  if (!OrderByFields.empty()) {
    for (const auto& item : OrderByFields) {
      if (count >= kMaxOrderByItems) break;
      addKey(primary, count, item->ColumnNumber, item->Descending ? 1 : 0);
      allDescending = allDescending && item->Descending;
    }
    primary.SetCaseInsensitive(OrderByNoCase ? 1 : 0);
  } else if (const TOstrakSourceTable* first = FirstSourceTable();
             first != nullptr && first->Cursor != nullptr && first->Cursor->IsOpen()) {
    // The driver's key columns that the result holds, in the key's order.
    const TOstrakIndexDesc& key = first->Cursor->GetIndexDef(0);
    for (uint32_t k = 0; k < key.FieldCount() && k < kMaxKeyFields && count < kMaxOrderByItems; ++k) {
      for (const auto& f : ResultFields) {
        if (f->SourceTable != first || !IsPlainColumn(*f) || f->ResultDataType == dtBlob ||
            f->SourceFieldNumber != key.FieldNumber(k)) {
          continue;
        }
        addKey(primary, count, f->ResultNumber, key.FieldDescending(k));
        allDescending = allDescending && key.FieldDescending(k) != 0;
        break;
      }
    }
  }
  primary.SetDescending(count > 0 && allDescending ? 1 : 0);
  addKey(primary, count, kRecordIDFieldNumber, 0);
  primary.SetFieldCount(static_cast<uint8_t>(count));
  defs.Indexes[0] = primary;

  if (!GroupByFields.empty()) {
    TOstrakIndexDesc group;
    group.SetName("GroupBy");
    group.SetCompression(3);
    uint32_t n = 0;
    for (const auto& item : GroupByFields) {
      if (n >= kMaxOrderByItems) break;
      addKey(group, n, item->ColumnNumber, 0);
    }
    group.SetFieldCount(static_cast<uint8_t>(n));
    defs.Indexes[1] = group;
    defs.SecondaryCount = 1;
    if (OrderByFields.empty()) {
      // Grouped rows come out in grouping order; the primary index needs no
      // name of its own.
      TOstrakIndexDesc copy = group;
      copy.SetName("");
      copy.SetUnique(1);
      addKey(copy, n, kRecordIDFieldNumber, 0);
      copy.SetFieldCount(static_cast<uint8_t>(n));
      defs.Indexes[0] = copy;
    }
  } else if (Distinct) {
    TOstrakIndexDesc distinct;
    distinct.SetName("Distinct");
    distinct.SetCompression(1);
    uint32_t n = 0;
    addKey(distinct, n, kRecordHashFieldNumber, 0);
    distinct.SetFieldCount(static_cast<uint8_t>(n));
    defs.Indexes[1] = distinct;
    defs.SecondaryCount = 1;
  }
}

void TOstrakQueryManager::CreateResultTable() {
  if (ResultCursor == nullptr) RaiseExecutionError("Internal error: the result table has no cursor");
  if (ResultTaken) return;
  TOstrakTableDefs defs = ResultDefs != nullptr ? std::move(*ResultDefs) : BuildResultTableDefs();
  ResultDefs.reset();
  ResultCursor->Exclusive = true;
  ResultCursor->ResultSet = true;
  ResultCursor->TemporaryTable = TargetTableName.empty();
  TOstrakSessionManager* session = GetSession();
  struct PasswordScope {
    TOstrakSessionManager* session = nullptr;
    std::string password;
    ~PasswordScope() {
      if (session == nullptr) return;
      // A local session removes a password without fail; any error of the
      // creation itself is the one the caller must see.
      try {
        session->RemovePassword(password);
      } catch (...) {
      }
    }
  } scope;
  if (Encrypted && session != nullptr && !session->HasPassword(Password)) {
    session->AddPassword(Password);
    scope.session = session;
    scope.password = Password;
  }
  CreateResultTableFiles(defs);
}

// The cursor completes the index definitions and creates the table with the
// query's locale, versions, description, BLOB block size, encryption and
// password; an all-zero character set keeps the full-text defaults. A
// result is never put over an existing table (an INTO table that exists is
// the cursor's "table exists" error), and it stays open for the rows. A
// temporary result's name was found free by OpenResultTable just before, so
// the cursor does not look for the table again (its files are created
// exclusively all the same).
void TOstrakQueryManager::CreateResultTableFiles(TOstrakTableDefs& defs) {
  const uint32_t pageSize = ResultCursor->BuildIndexDefs(defs.Fields, defs.SecondaryCount, defs.Indexes);
  const TOstrakCharSet noChars{};
  const bool nameFound = TargetTableName.empty();
  ResultCursor->CreateTable(LocaleID, UserMajorVersion, UserMinorVersion, Encrypted, Password, Description,
                            pageSize, BlobBlockSize, 0, nullptr, noChars, noChars, nameFound,
                            std::move(defs.Fields), defs.SecondaryCount, std::move(defs.Indexes), true);
}

// Star expansion: one column per visible field of the table, at the running
// position, named like the field (made unique by the naming step).
void TOstrakQueryManager::ExpandStarColumns(TOstrakSourceTable& table, size_t& position, int32_t line,
                                            int32_t column) {
  if (table.Cursor == nullptr || !table.Cursor->IsOpen()) return;
  const uint32_t count = table.Cursor->GetFieldCount();
  for (uint32_t p = 1; p <= count; ++p) {
    const TOstrakFieldDesc* def = table.Cursor->GetTableFieldDefByPosition(p);
    if (def == nullptr || def->Hidden() != 0) continue;
    auto field = std::make_unique<TOstrakResultField>(this);
    const std::string name = def->Name();
    field->SourceTable = &table;
    field->TableName = table.CorrelationName;
    field->ColumnName = name;
    field->DisplayName = name;
    field->Text = name;
    field->SourceFieldNumber = def->Number();
    field->SourceDataType = def->DataType();
    field->SourceSubType = def->SubType();
    field->SourceSize = def->PhysicalSize();
    field->SourceScale = def->Scale();
    auto* token = new TOstrakExprToken();
    field->Expression = token;
    token->Kind = tkColumn;
    token->Name = name;
    token->ColumnName = name;
    token->TableName = table.CorrelationName;
    token->FieldNumber = def->Number();
    token->DataType = def->DataType();
    token->SubType = def->SubType();
    token->SetDataSize(def->PhysicalSize());
    token->Scale = def->Scale();
    token->Line = line;
    token->Column = column;
    token->Source = &table;
    token->Context = this;
    ResultFields.insert(ResultFields.begin() + static_cast<std::ptrdiff_t>(position), std::move(field));
    ++position;
  }
}

// A live result's definitions: plain columns copy their source field with its
// origin; calculated columns carry their expression beside a definition
// without record storage.
TOstrakLiveFieldDefs TOstrakQueryManager::BuildLiveFieldDefs() const {
  TOstrakLiveFieldDefs defs;
  for (const auto& owned : ResultFields) {
    const TOstrakResultField& f = *owned;
    const TOstrakSourceTable* table = f.SourceTable;
    const TOstrakFieldDesc* source = nullptr;
    if (IsPlainColumn(f) && table != nullptr && table->Cursor != nullptr) {
      source = table->Cursor->GetTableFieldDef(f.SourceFieldNumber);
    }
    TOstrakFieldDesc d;
    if (source != nullptr) {
      d = *source;
      // The system fields keep their own numbers.
      if (d.Number() != kRecordIDFieldNumber && d.Number() != kRecordHashFieldNumber) d.SetNumber(f.ResultNumber);
      d.SetName(f.DisplayName);
      d.SetOrigin(table->TableName + "." + f.ColumnName);
      d.SetSourceFieldNumber(f.SourceFieldNumber);
      d.SetOriginDatabase(table->DatabaseDirectory);
      defs.Expressions.push_back(nullptr);
    } else {
      d = ValueFieldDesc(f.ResultNumber, f.DisplayName, f.ResultDataType, f.ResultSubType, f.ResultSize,
                         f.ResultScale);
      d.SetCalculated(1);
      defs.Expressions.push_back(f.Expression);
    }
    defs.Fields.push_back(d);
  }
  return defs;
}

// Giving the definitions to the source table's cursor (SetFieldDefs, with
// its origins) is the cursor's local step for calculated fields; until the
// cursor has it a live result cannot be set up, and the definitions are all
// this step builds.
void TOstrakQueryManager::SetLiveFieldDefs() {
  TOstrakLiveFieldDefs defs = BuildLiveFieldDefs();
  TOstrakSourceTable* first = FirstSourceTable();
  if (first == nullptr || first->Cursor == nullptr) RaiseExecutionError("Internal error: the live result has no cursor");
  // The cursor copies the trees; it never changes the ones passed.
  std::vector<TOstrakExprToken*> expressions;
  for (const TOstrakExprToken* e : defs.Expressions) expressions.push_back(const_cast<TOstrakExprToken*>(e));
  first->Cursor->SetFieldDefs(defs.Fields, expressions);
}

}  // namespace ostrak
