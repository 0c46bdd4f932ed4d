// The table component (see Table.h).
#include "dbengine/components/Table.h"

#include <cstring>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/components/IndexDefinitions.h"
#include "dbengine/components/InputChecks.h"
#include "dbengine/components/datalayer/DbErrors.h"
#include "dbengine/components/datalayer/Params.h"
#include "dbengine/core/FieldHelpers.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/util/FlagScope.h"

namespace ostraktb {

using datalayer::DatabaseError;
using datalayer::DatabaseErrorFmt;
using datalayer::TField;

namespace {

// Raised by MakeCursor, CreateCursor and InitFieldDefs. Exists answers false for an empty name
// instead.
constexpr char kMissingTableName[] = "Missing table name";

// Both parts must match: the auto-increment kind is an integer type with its own subtype, so
// testing the type alone would take in plain integer fields.
bool IsAutoIncDef(const ostrak::TOstrakFieldDesc& def) {
  return def.DataType() == ostrak::kTypeInteger && def.SubType() == ostrak::kSubTypeAutoInc;
}

using ostrak::TFlagScope;

// Closes an open temporary cursor; the cursor's own delete unregisters it.
void CloseQuietly(ostrak::TOstrakCursor& cursor) {
  // Cursors made with `open` false may never have been opened, so they are skipped here. The catch
  // below is also needed because TCloser calls this from its destructor, where an escaping
  // exception would end the program.
  if (!cursor.IsOpen()) return;
  try {
    cursor.Close(true);
  } catch (...) {
    // The operation's outcome is what the caller sees.
  }
}

}  // namespace

TOstrakTable::TOstrakTable(datalayer::TComponent* owner)
    : TOstrakDBDataSet(owner),
      fieldDefs_(std::make_unique<TOstrakFieldDefs>(this)),
      indexDefs_(std::make_unique<TOstrakIndexDefs>(this)),
      masterLink_(this) {
  // The four handlers capture `this`, so the link and both definition lists must not outlive the
  // table; as its members they don't. The definition handlers end in DefChanged, which tells a
  // program's change from the table's own refills.
  masterLink_.OnMasterChange = [this](datalayer::TObject*) { MasterChanged(); };
  masterLink_.OnMasterDisable = [this](datalayer::TObject*) { MasterDisabled(); };
  fieldDefs_->OnUpdate = [this](datalayer::TObject*) { DefChanged(); };
  indexDefs_->OnUpdate = [this](datalayer::TObject*) { DefChanged(); };
}

// Close has to run here and not be left to the base destructor, where virtual calls no longer
// reach this class's InternalClose. The master source is detached after that: closing an open
// table has cleared linkRange_ by then, so a disable event finds no range to cancel.
TOstrakTable::~TOstrakTable() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  masterLink_.SetDataSource(nullptr);
}

std::string TOstrakTable::EngineVersion() const { return EngineVersionText; }

// ---------------------------------------------------------------- properties

void TOstrakTable::SetTableName(const std::string& name) {
  // While the component is being loaded the name is stored as it comes: not normalized, not split
  // into folder and table, and no change event is sent.
  if (ComponentState().Contains(datalayer::csLoading)) {
    tableName_ = name;
    return;
  }
  const std::string value = NormalizedPath(name);
  if (value == tableName_) return;
  // Tested after the comparison, so setting the name it already has is accepted on an open table
  // too.
  CheckInactive();
  if (value.find('\0') != std::string::npos) DatabaseErrorFmt("Table name '%s' is not valid", {Shown(value)}, this);
  std::string tableName = value;
  if (ostrak::ContainsPath(value)) {
    // Splits after the last slash or colon and keeps that character with the folder:
    // "/data/shop/orders" gives the database name "/data/shop/" and the table name "orders". A
    // value ending in a slash leaves no table name and is refused before the database name is
    // touched.
    const size_t slash = value.find_last_of("/:");
    const std::string folder = slash == std::string::npos ? std::string() : value.substr(0, slash + 1);
    tableName = slash == std::string::npos ? value : value.substr(slash + 1);
    if (tableName.empty()) DatabaseErrorFmt("Table name '%s' is not valid", {Shown(value)}, this);
    SetDatabaseName(folder);
  }
  tableName_ = tableName;
  // Goes through the DataEvent override below, which marks both definition lists stale, so the
  // next update reads them from the newly named table.
  DataEvent(datalayer::dePropertyChange, nullptr);
}

void TOstrakTable::SetExclusive(bool value) {
  if (value == exclusive_) return;
  CheckInactive();
  exclusive_ = value;
}

void TOstrakTable::SetReadOnly(bool value) {
  if (value == readOnly_) return;
  CheckInactive();
  readOnly_ = value;
}

void TOstrakTable::DataEvent(datalayer::TDataEvent event, TField* field) {
  if (event == datalayer::dePropertyChange) {
    fieldDefs_->SetUpdated(false);
    indexDefs_->SetUpdated(false);
  }
  TOstrakDBDataSet::DataEvent(event, field);
}

// ---------------------------------------------------------------- cursors

std::unique_ptr<ostrak::TOstrakCursor> TOstrakTable::MakeCursor(bool exclusive) {
  // Returns a configured cursor that is still closed; opening and closing it is the caller's job.
  // A null database handle is reported as not connected, so callers need the database open first,
  // which is why WithCursor takes its flag scope before coming here.
  if (tableName_.empty()) DatabaseError(kMissingTableName, this);
  ostrak::TOstrakDatabaseManager* handle = DatabaseHandle();
  if (handle == nullptr) DatabaseError(datalayer::texts::kNotConnected, this);
  std::unique_ptr<ostrak::TOstrakCursor> cursor(ostrak::TOstrakCursor::Create(handle, false));
  cursor->SetTableName(tableName_);
  cursor->Exclusive = exclusive;
  cursor->ReadOnly = readOnly_;
  return cursor;
}

// Runs `body` on the table's own cursor when it is open, otherwise on a temporary one that lives
// for this call. In the first case `open` and `exclusive` have no effect, so operations that
// depend on them call CheckInactive beforehand. The body must not keep the reference it is given.
template <class F>
auto TOstrakTable::WithCursor(bool open, bool exclusive, F&& body, int flagNumber)
    -> decltype(body(std::declval<ostrak::TOstrakCursor&>())) {
  TDatabaseFlagScope flag(*this, flagNumber);
  if (cursor_ != nullptr) return body(*cursor_);
  std::unique_ptr<ostrak::TOstrakCursor> cursor = MakeCursor(exclusive);
  // Locals are destroyed in reverse order: the closer closes the cursor, then the pointer deletes
  // it, and the database flag goes last. Declaring them in another order could give up the
  // database while the cursor still uses it. The same path runs when Open or the body throws.
  struct TCloser {
    ostrak::TOstrakCursor& cursor;
    ~TCloser() { CloseQuietly(cursor); }
  } closer{*cursor};
  if (open) cursor->Open();
  return body(*cursor);
}

ostrak::TOstrakCursor* TOstrakTable::CreateCursor() {
  if (tableName_.empty()) DatabaseError(kMissingTableName, this);
  // Forces an index chosen by fields to be looked up in definitions read from the cursor opened
  // below, not in those of an earlier opening.
  indexDefs_->SetUpdated(false);
  std::unique_ptr<ostrak::TOstrakCursor> cursor = MakeCursor(exclusive_);
  try {
    cursor->Open();
    // Takes over what the opening really gave: read-only files make the table read-only even if
    // the program did not ask for it.
    readOnly_ = cursor->ReadOnly || cursor->AreFilesReadOnly();
    SelectCursorIndex(*cursor, ResolveIndexName(*cursor));
  } catch (...) {
    // Closes explicitly, then the unique_ptr deletes the cursor during the rethrow. On success
    // release() hands ownership to the caller instead.
    CloseQuietly(*cursor);
    throw;
  }
  hasLastAutoInc_ = false;
  return cursor.release();
}

void TOstrakTable::SelectCursorIndex(ostrak::TOstrakCursor& cursor, const std::string& name) {
  // An empty name means the order of slot 0, the slot CreateTable keeps for the primary index.
  if (name.empty()) {
    cursor.SetIndexNumber(0);
  } else {
    cursor.SetIndexName(name);
  }
}

void TOstrakTable::InternalClose() {
  // The remembered value and the link's range belong to the cursor being closed, so neither may
  // carry over to the next opening.
  hasLastAutoInc_ = false;
  linkRange_ = false;
  TOstrakDBDataSet::InternalClose();
}

// ---------------------------------------------------------------- index definitions

void TOstrakTable::FillIndexDefs(ostrak::TOstrakCursor& cursor) {
  // Held for the whole refill, EndUpdate included, so that DefChanged doesn't take definitions
  // read from the table for ones the program set.
  const TFlagScope adding(addingDefs_);
  indexDefs_->BeginUpdate();
  try {
    indexDefs_->Clear();
    // Field numbers start at 1. A number outside 1 to the field count gives an empty name instead
    // of reaching past the cursor's definitions.
    const auto fieldName = [&cursor](uint16_t number) -> std::string {
      if (number < 1 || number > cursor.GetFieldCount()) return {};
      return cursor.GetFieldDef(number).Name();
    };
    const uint32_t last = cursor.GetSecondaryIndexCount();
    // The bound is inclusive because slot 0 comes on top of the secondary indexes: with two
    // secondary ones, slots 0, 1 and 2 are read.
    for (uint32_t slot = 0; slot <= last; ++slot) {
      TOstrakIndexValues values = UnpackIndexDefinition(cursor.GetIndexDef(slot), slot, fieldName);
      auto* def = static_cast<TOstrakIndexDef*>(indexDefs_->Add());
      def->SetValues(values);
    }
  } catch (...) {
    // Keeps BeginUpdate balanced on failure. The list is not marked as updated, so a later request
    // reads it again.
    indexDefs_->EndUpdate();
    throw;
  }
  indexDefs_->EndUpdate();
  indexDefs_->SetUpdated(true);
}

void TOstrakTable::UpdateTableIndexDefs() {
  if (indexDefs_->Updated()) return;
  FieldDefs().Update();
  WithCursor(true, false, [this](ostrak::TOstrakCursor& cursor) { FillIndexDefs(cursor); }, 5);
}

// ---------------------------------------------------------------- field definitions

void TOstrakTable::InitFieldDefs() {
  // Tested before WithCursor, so a missing name fails before the database flag is taken.
  if (tableName_.empty()) DatabaseError(kMissingTableName, this);
  WithCursor(true, false, [this](ostrak::TOstrakCursor& cursor) { ReadFieldDefinitions(cursor); }, 4);
  fieldDefs_->SetUpdated(true);
}

// Keeps the table's own list in step with the base class's. Fields of unknown type go to the base
// only, and the flag keeps the copy from counting as a change by the program.
void TOstrakTable::AddFieldDefinition(const TOstrakFieldValues& values) {
  TOstrakDBDataSet::AddFieldDefinition(values);
  if (values.DataType == datalayer::ftUnknown) return;
  const TFlagScope adding(addingDefs_);
  fieldDefs_->AddFieldDef(values);
}

void TOstrakTable::ClearFieldDefinitions() {
  TOstrakDBDataSet::ClearFieldDefinitions();
  const TFlagScope clearing(clearingDefs_);
  fieldDefs_->Clear();
}

void TOstrakTable::DefChanged() {
  // Only a change made outside the table's own refills, clears and copies sets storeDefs_. New
  // code that alters either list internally must hold one of the two flags, or the definitions
  // will look as if the program had set them.
  if (!addingDefs_ && !clearingDefs_) storeDefs_ = true;
}

std::string TOstrakTable::ResolveIndexName(ostrak::TOstrakCursor& cursor) {
  // Turns the index setting into an engine index name. Empty text gives an empty name, which
  // SelectCursorIndex maps to slot 0.
  if (indexText_.empty()) return {};
  if (!indexByFields_) {
    // A name of 60 bytes passes and one of 61 is reported as not found, without asking the engine.
    if (indexText_.find('\0') != std::string::npos || indexText_.size() > 60) {
      DatabaseErrorFmt(datalayer::texts::kIndexNotFound, {Shown(indexText_)}, this);
    }
    return indexText_;
  }
  // Fills from the cursor passed in and not through UpdateTableIndexDefs: during CreateCursor the
  // new cursor is not yet the table's own, so WithCursor would open a second one.
  if (!indexDefs_->Updated()) FillIndexDefs(cursor);
  std::vector<std::string> names = SplitFieldList(indexText_);
  if (names.empty() || names.size() > MaxIndexKeyFields) {
    DatabaseErrorFmt(datalayer::texts::kNoIndexForFields, {Shown(indexText_)}, this);
  }
  return indexDefs_->GetIndexForFields(indexText_)->Name();
}

void TOstrakTable::SetIndex(const std::string& text, bool byFields) {
  // Settles a pending edit or insert before the order changes, even when the same index is set
  // again.
  if (Active()) CheckBrowseMode();
  if (text == indexText_ && byFields == indexByFields_) return;
  // On a closed table the text is only stored; CreateCursor resolves it, so a wrong name shows up
  // at the next opening.
  if (!Active()) {
    indexText_ = text;
    indexByFields_ = byFields;
    return;
  }
  // Resolved and checked before anything changes, so a bad name leaves the
  // index, its range and the record as they were.
  const std::string oldText = indexText_;
  const bool oldByFields = indexByFields_;
  // ResolveIndexName reads these members, so they must hold the new choice while it is being
  // checked; the catch below puts the old one back.
  indexText_ = text;
  indexByFields_ = byFields;
  std::string name;
  try {
    name = ResolveIndexName(*cursor_);
    if (!name.empty() && !cursor_->FindIndexByName(name)) {
      DatabaseErrorFmt(datalayer::texts::kIndexNotFound, {Shown(name)}, this);
    }
  } catch (...) {
    indexText_ = oldText;
    indexByFields_ = oldByFields;
    throw;
  }
  SwitchToIndex(name);
  Resync({});
}

void TOstrakTable::SwitchToIndex(const std::string& name) {
  // The range's key values belong to the old index, so it is dropped first. The cursor is then
  // placed on the dataset's current record, which lets the Resync in SetIndex find that record in
  // the new order.
  ResetCursorRange();
  UpdateCursorPos();
  SelectCursorIndex(*cursor_, name);
  try {
    // Bookmark size can differ between indexes and is part of the buffer layout. All buffers are
    // therefore freed before the size changes and made again afterwards, one more than
    // BufferCount: 10 gives 11.
    SetBufListSize(0);
    SetBookmarkSize(cursor_->GetBookmarkSize());
    ComputeBufferLayout();
    SetBufListSize(BufferCount() + 1);
    ReadIndexInfo();
  } catch (...) {
    // Buffers and index may no longer fit each other at this point, so the dataset is made
    // inactive and its cursor closed instead of going on half switched.
    SetState(datalayer::dsInactive);
    CloseCursor();
    throw;
  }
  // Comes after ReadIndexInfo because the link writes its values through IndexField, which must
  // already mean the new index's fields. Setting the cursor range is enough, as SetIndex resyncs
  // next.
  if (LinkActive()) {
    SetLinkRanges(masterLink_.Fields());
    SetCursorRange();
  }
}

// ---------------------------------------------------------------- posting

void TOstrakTable::InternalPost() {
  // Read before the base call, since posting can change the state.
  const bool inserting = State() == datalayer::dsInsert;
  TOstrakDBDataSet::InternalPost();
  if (inserting) RememberAutoIncValue();
}

// The value the append gave, read from the posted record as stored: the
// cursor may stand on a neighbour when it falls outside the filter or range.
void TOstrakTable::RememberAutoIncValue() {
  const uint8_t* record = PostedRecord().empty() ? cursor_->GetCurrentRecordData() : PostedRecord().data();
  // Field numbers start at 1. The first auto-increment field decides; if it is null, the value
  // remembered earlier stays.
  for (uint32_t number = 1; number <= cursor_->GetFieldCount(); ++number) {
    const ostrak::TOstrakFieldDesc& def = cursor_->GetFieldDef(number);
    if (!IsAutoIncDef(def)) continue;
    int32_t value = 0;
    bool isNull = true;
    cursor_->GetFieldValue(number, record, &value, isNull);
    if (isNull) return;
    lastAutoInc_ = value;
    hasLastAutoInc_ = true;
    return;
  }
}

// ---------------------------------------------------------------- table operations

int32_t TOstrakTable::GetLastAutoIncValue() {
  // While the table is open, the value from its own last insert wins over the engine's, which may
  // already reflect other users' inserts. Without one, the engine is asked through the table's
  // cursor or an unopened temporary one.
  if (cursor_ != nullptr && hasLastAutoInc_) return lastAutoInc_;
  return WithCursor(false, false, [](ostrak::TOstrakCursor& cursor) {
    return static_cast<int32_t>(cursor.GetLastAutoIncValue());
  });
}

void TOstrakTable::WithTransferCursor(const std::function<void(ostrak::TOstrakCursor&)>& body) {
  // Opens a temporary cursor without exclusive use when the table is closed; on an open table the
  // body works on the live cursor and can move its position.
  WithCursor(true, false, body);
}

void TOstrakTable::EmptyTable() {
  // A pending edit is settled before its record disappears. Exclusive use is asked for only on a
  // temporary cursor; an open table keeps the mode it was opened with.
  if (cursor_ != nullptr) CheckBrowseMode();
  WithCursor(true, true, [this](ostrak::TOstrakCursor& cursor) {
    cursor.EmptyTable();
    // A temporary cursor has no buffers or controls behind it. For the table's own cursor the
    // position, the buffers and the linked controls still show the deleted records and must be
    // refreshed.
    if (&cursor != cursor_) return;
    CursorPosChanged();
    ClearBuffers();
    DataEvent(datalayer::deDataSetChange, nullptr);
  });
}

void TOstrakTable::OptimizeTable(const std::string& indexName, bool deleteOldFiles) {
  // Without this check WithCursor would hand over the table's own open cursor and ignore the
  // request for exclusive use. DeleteTable and CreateTable check for the same reason.
  CheckInactive();
  WithCursor(false, true, [&](ostrak::TOstrakCursor& cursor) {
    cursor.ProgressCallback = ProgressRelay<&TOstrakDataSet::OnOptimizeProgress>();
    // Takes the progress relay off before WithCursor closes the cursor, also when optimizing
    // throws, so closing can't call back through it.
    struct TClear {
      ostrak::TOstrakCursor& cursor;
      ~TClear() { cursor.ProgressCallback = {}; }
    } clear{cursor};
    cursor.OptimizeTable(indexName, deleteOldFiles, static_cast<bool>(OnOptimizeProgress));
  });
}

void TOstrakTable::DeleteTable() {
  CheckInactive();
  WithCursor(false, true, [](ostrak::TOstrakCursor& cursor) { cursor.DeleteTable(); });
}

bool TOstrakTable::Exists() {
  // An open table is taken to exist without asking the engine. An empty name or a missing database
  // handle gives false, not an error.
  if (Active()) return true;
  if (tableName_.empty()) return false;
  TDatabaseFlagScope flag(*this, 3);
  return DatabaseHandle() != nullptr && DatabaseHandle()->TableExists(tableName_, false, false);
}

// ---------------------------------------------------------------- master link

bool TOstrakTable::LinkActive() const { return masterLink_.Active() && !masterLink_.Fields().empty(); }

void TOstrakTable::SetMasterSource(datalayer::TDataSource* source) {
  // A table that is its own master, directly or through other datasets, would have every change of
  // record trigger the next one without end.
  if (source != nullptr && IsLinkedTo(source)) DatabaseError(datalayer::texts::kCircularDataLink, this);
  masterLink_.SetDataSource(source);
}

void TOstrakTable::SetMasterFields(const std::string& names) { masterLink_.SetFieldNames(names); }

void TOstrakTable::SetLinkRanges(const std::vector<TField*>& masterFields) {
  {
    // While this scope lives, IndexField assignments go into the range start buffer and not into
    // the current record. It ends before the buffer is copied below.
    TKeyScope scope(*this, kiRangeStart);
    TKeyBuffer& start = KeyBuffer(kiRangeStart);
    InitKeyBuffer(start);
    start.Modified = true;
    for (size_t i = 0; i < masterFields.size(); ++i) IndexField(static_cast<int>(i))->Assign(masterFields[i]);
    // Limits the comparison to the linked leading fields. With one master field holding 7 and an
    // index on two fields, every detail record whose first key field is 7 is in range, whatever
    // the second one holds.
    start.FieldCount = static_cast<int32_t>(masterFields.size());
  }
  // Start and end are equal, so the range holds exactly the records that match the master's
  // values.
  KeyBuffer(kiRangeEnd) = KeyBuffer(kiRangeStart);
  linkRange_ = true;
}

void TOstrakTable::MasterChanged() {
  // A pending detail edit is settled while its old range still applies; afterwards the record
  // might lie outside the new one.
  CheckBrowseMode();
  SetLinkRanges(masterLink_.Fields());
  ApplyRange();
}

// Only a range the link set goes with it; one the program set stays.
void TOstrakTable::MasterDisabled() {
  if (!linkRange_) return;
  linkRange_ = false;
  CancelRange();
}

void TOstrakTable::AfterOpenCursor() {
  // Puts the link's range on as part of opening, so the table need not wait for the master to move
  // before it is limited.
  if (!LinkActive()) return;
  SetLinkRanges(masterLink_.Fields());
  SetCursorRange();
}

void TOstrakTable::DoOnNewRecord() {
  // A new detail record takes the master's values in the linked index fields; otherwise it would
  // fall outside the link's range once posted. This is done before the base call, so later steps
  // see them filled in.
  if (LinkActive()) {
    const std::vector<TField*>& fields = masterLink_.Fields();
    for (size_t i = 0; i < fields.size(); ++i) IndexField(static_cast<int>(i))->Assign(fields[i]);
  }
  TOstrakDBDataSet::DoOnNewRecord();
}

void TOstrakTable::SaveViewState() {
  TOstrakDBDataSet::SaveViewState();
  savedMasterSource_ = masterLink_.DataSource();
  savedMasterFields_ = masterLink_.FieldNames();
  // Names are cleared before the source is detached, and RestoreViewState attaches the source
  // before it sets the names. LinkActive needs both, so the link is inactive while the source
  // changes.
  masterLink_.SetFieldNames({});
  masterLink_.SetDataSource(nullptr);
}

void TOstrakTable::RestoreViewState() {
  masterLink_.SetDataSource(savedMasterSource_);
  masterLink_.SetFieldNames(savedMasterFields_);
  savedMasterSource_ = nullptr;
  savedMasterFields_.clear();
  TOstrakDBDataSet::RestoreViewState();
}

// ---------------------------------------------------------------- creating

void TOstrakTable::CreateTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion,
                               bool encrypted, const std::string& password, const std::string& description,
                               uint32_t indexPageSize, uint32_t blobBlockSize, int32_t lastAutoIncValue,
                               const std::string& textIndexFields, const std::vector<std::string>* textStopWords,
                               const std::string& textSpaceChars, const std::string& textIncludeChars) {
  CheckInactive();
  // Without definitions of its own, the table takes them from its field components, data fields
  // only, as calculated or lookup fields have no column. If that gives none either, the base
  // class's definitions are copied below.
  if (fieldDefs_->Count() == 0) {
    const TFlagScope adding(addingDefs_);
    for (int i = 0; i < FieldCount(); ++i) {
      TField* field = Fields()[i];
      if (field->FieldKind() != datalayer::fkData) continue;
      TOstrakFieldValues values;
      values.Number = static_cast<uint32_t>(fieldDefs_->Count() + 1);
      values.Name = field->FieldName();
      values.DataType = field->DataType();
      values.Size = field->Size();
      values.Required = field->Required();
      fieldDefs_->AddFieldDef(values);
    }
  }
  if (fieldDefs_->Count() == 0) {
    const TFlagScope adding(addingDefs_);
    for (int i = 0; i < FieldDefs().Count(); ++i) {
      auto* def = static_cast<TOstrakFieldDef*>(fieldDefs_->Add());
      def->Assign(FieldDefs().Items(i));
    }
  }
  if (fieldDefs_->Count() == 0) DatabaseError("You must define at least one field", this);
  // Checked before any engine call, so a refused setting leaves no table behind.
  for (const std::string& text : {password, description, textIndexFields, textSpaceChars, textIncludeChars}) {
    if (text.find('\0') != std::string::npos) DatabaseError("A table setting holds a zero byte", this);
  }
  std::vector<ostrak::TOstrakFieldDesc> fields;
  for (int i = 0; i < fieldDefs_->Count(); ++i) {
    TOstrakFieldDef* def = fieldDefs_->Items(i);
    // Numbers follow list order from 1, whatever the definitions held before. The index packing
    // below looks fields up by these numbers, so this loop has to come first.
    def->SetFieldNo(static_cast<uint32_t>(i + 1));
    fields.push_back(def->ToEngine());
  }
  // The primary definition goes first; a second one is refused.
  int primary = -1;
  for (int i = 0; i < indexDefs_->Count(); ++i) {
    if (!indexDefs_->Items(i)->Options().Contains(datalayer::ixPrimary)) continue;
    if (primary >= 0) DatabaseError("Only one primary index allowed per table", this);
    primary = i;
  }
  // Moves the definition in the program's own list, not in a copy; the flag keeps that from
  // counting as a change to the definitions.
  if (primary > 0) {
    const TFlagScope adding(addingDefs_);
    indexDefs_->Items(primary)->SetIndex(0);
  }
  const auto numberOf = [this](const std::string& name) -> uint16_t {
    return static_cast<uint16_t>(fieldDefs_->FieldByName(name)->FieldNo());
  };
  // Slot 0 is for the primary index, 1 to 30 for the secondary ones and 31 for the full-text
  // index.
  std::vector<ostrak::TOstrakIndexDesc> indexes(32);
  const int count = indexDefs_->Count();
  // Without a primary index the definitions start at slot 1 and slot 0 stays as constructed. The
  // check below keeps slot 31 free: 31 definitions fit if one is primary (31 + 0), but only 30 if
  // none is (31 + 1 is refused).
  const int first = primary >= 0 ? 0 : 1;
  if (count + first > 31) DatabaseError("Too many indexes", this);
  for (int i = 0; i < count; ++i) indexes[static_cast<size_t>(i + first)] = PackIndexDefinition(indexDefs_->Items(i)->Values(), numberOf);
  // The full-text slot: "Sys Text" over the given fields, full compression,
  // no key statistics.
  TOstrakIndexValues text;
  text.Name = "Sys Text";
  text.Fields = textIndexFields;
  text.Compression = icFull;
  text.NoKeyStatistics = true;
  indexes[31] = PackIndexDefinition(text, numberOf);
  ostrak::TOstrakLocaleStringList stopWords;
  stopWords.SetLocaleID(localeId);
  // No list and an empty list differ: without one the engine gets a null pointer, with an empty
  // one it gets a list without words.
  if (textStopWords != nullptr) {
    for (const std::string& word : *textStopWords) {
      if (word.find('\0') != std::string::npos) DatabaseError("A table setting holds a zero byte", this);
      stopWords.Add(word);
    }
  }
  ostrak::TOstrakCharSet spaces{}, includes{};
  // The cast matters where char is signed: a byte above 127 would otherwise be negative.
  for (char c : textSpaceChars) spaces.Include(static_cast<uint8_t>(c));
  for (char c : textIncludeChars) includes.Include(static_cast<uint8_t>(c));
  // The primary index is not counted: three definitions with a primary one among them give 2,
  // without one 3.
  const auto secondary = static_cast<uint8_t>(primary >= 0 ? count - 1 : count);
  const uint32_t lastAutoInc = lastAutoIncValue < 0 ? 0u : static_cast<uint32_t>(lastAutoIncValue);
  // The cursor is not opened, since the table it names is only being made.
  WithCursor(false, true, [&](ostrak::TOstrakCursor& cursor) {
    // ReadOnly is about this component's records, not about making a table.
    cursor.ReadOnly = false;
    cursor.CreateTable(localeId, userMajorVersion, userMinorVersion, encrypted, password, description, indexPageSize,
                       blobBlockSize, lastAutoInc, textStopWords != nullptr ? &stopWords : nullptr, spaces, includes,
                       false, fields, secondary, indexes, false);
  });
}

// ---------------------------------------------------------------- detail link and provider

TOstrakIndexDef* TOstrakTable::CurrentIndexDef() {
  // Finds the definition behind the current order: the named index, the one matching the field
  // list, or the primary one when nothing is set. Null means there is no primary index, and
  // callers must expect it. The pointer belongs to indexDefs_ and a refill invalidates it.
  UpdateTableIndexDefs();
  if (!indexByFields_ && !indexText_.empty()) return indexDefs_->IndexByName(indexText_);
  if (indexByFields_) return indexDefs_->GetIndexForFields(indexText_);
  for (int i = 0; i < indexDefs_->Count(); ++i) {
    if (indexDefs_->Items(i)->Options().Contains(datalayer::ixPrimary)) return indexDefs_->Items(i);
  }
  return nullptr;
}

bool TOstrakTable::AllFieldsOfDataSet(const std::string& fields) const {
  const std::vector<std::string> names = SplitFieldList(fields);
  // An empty list counts as a failure, so an index without named fields is not offered as a key or
  // an order.
  if (names.empty()) return false;
  for (const std::string& name : names) {
    if (FindField(name) == nullptr) return false;
  }
  return true;
}

void TOstrakTable::GetDetailLinkFields(std::vector<TField*>& masterFields, std::vector<TField*>& detailFields) {
  // Both lists are emptied first, so a table without a master dataset or master fields returns
  // none. The detail list holds all fields of the current index and can be longer than the master
  // list.
  masterFields.clear();
  detailFields.clear();
  datalayer::TDataSet* master = MasterSource() != nullptr ? MasterSource()->DataSet() : nullptr;
  if (master == nullptr || MasterFields().empty()) return;
  master->GetFieldList(masterFields, MasterFields());
  TOstrakIndexDef* index = CurrentIndexDef();
  if (index != nullptr) GetFieldList(detailFields, index->Fields());
}

void TOstrakTable::PSSetCommandText(const std::string& text) {
  if (!text.empty()) SetTableName(text);
}

std::string TOstrakTable::PSGetKeyFields() {
  std::string fields = TOstrakDBDataSet::PSGetKeyFields();
  // The base class's answer wins. A table that does not exist gives an empty key instead of the
  // error that reading its indexes would raise.
  if (!fields.empty() || !Exists()) return fields;
  UpdateTableIndexDefs();
  // A primary index is unique whether or not its definition says so.
  for (int i = 0; i < indexDefs_->Count(); ++i) {
    const TOstrakIndexDef* index = indexDefs_->Items(i);
    const datalayer::TIndexOptions options = index->Options();
    if (!options.Contains(datalayer::ixUnique) && !options.Contains(datalayer::ixPrimary)) continue;
    if (AllFieldsOfDataSet(index->Fields())) return index->Fields();
  }
  return {};
}

std::unique_ptr<datalayer::TIndexDef> TOstrakTable::PSGetDefaultOrder() {
  const TOstrakIndexDef* found = nullptr;
  try {
    UpdateTableIndexDefs();
    if (!indexText_.empty()) {
      const TOstrakIndexDef* index = indexByFields_ ? indexDefs_->FindIndexForFields(indexText_)
                                                    : indexDefs_->IndexByName(indexText_);
      if (index != nullptr && AllFieldsOfDataSet(index->Fields())) found = index;
    }
    // The current index is preferred, then a primary one, then a unique one. The `found ==
    // nullptr` test in the inner loop stops both searches at the first hit.
    for (const datalayer::TIndexOption option : {datalayer::ixPrimary, datalayer::ixUnique}) {
      for (int i = 0; found == nullptr && i < indexDefs_->Count(); ++i) {
        const TOstrakIndexDef* index = indexDefs_->Items(i);
        if (index->Options().Contains(option) && AllFieldsOfDataSet(index->Fields())) found = index;
      }
    }
  } catch (const std::exception&) {
    // A failed lookup only means that no order is known.
    found = nullptr;
  }
  if (found == nullptr) return nullptr;
  // The caller gets its own copy, because the next refill clears the list that `found` points
  // into.
  auto copy = std::make_unique<datalayer::TIndexDef>();
  copy->Assign(found);
  return copy;
}

std::unique_ptr<datalayer::TIndexDefs> TOstrakTable::PSGetIndexDefs(datalayer::TIndexOptions types) {
  UpdateTableIndexDefs();
  auto copies = std::make_unique<datalayer::TIndexDefs>(nullptr);
  for (int i = 0; i < indexDefs_->Count(); ++i) {
    const TOstrakIndexDef* index = indexDefs_->Items(i);
    // An empty set asks for all indexes. Otherwise one shared option is enough: asking for primary
    // and unique also returns an index that is only unique.
    if (!types.Empty() && (index->Options().Bits() & types.Bits()) == 0) continue;
    copies->AddIndexDef()->Assign(index);
  }
  return copies;
}

void TOstrakTable::PSSetParams(datalayer::TParams* params) {
  if (params != nullptr && params->Count() > 0) {
    // The table must be open before IndexField and the range calls can work. A parameter without a
    // name goes by position to the index field of that number, a named one to the field of that
    // name.
    Open();
    const auto assignFields = [&] {
      for (int i = 0; i < params->Count(); ++i) {
        const datalayer::TParam* param = params->Items(i);
        TField* field = param->Name().empty() ? IndexField(i) : FieldByName(param->Name());
        field->SetValue(param->Value());
      }
    };
    // Start and end get the same values, so the range holds the records equal to the parameters: a
    // single unnamed parameter of 7 selects those whose first index field is 7.
    SetRangeStart();
    assignFields();
    SetRangeEnd();
    assignFields();
    ApplyRange();
  } else if (Active()) {
    // No parameters means no restriction, so the range is taken off an open table; a closed one is
    // not opened for this.
    CancelRange();
  }
  PSReset();
}

}  // namespace ostraktb
