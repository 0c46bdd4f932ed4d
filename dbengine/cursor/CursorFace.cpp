// TOstrakCursor: the face's operations: each hands over to the core, to the
// part that owns it, or to the table's maintenance (maintenance/Maintenance.h).
#include <utility>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"

namespace ostrak {

// Decides, call by call, where a cursor operation runs. Many methods first ask the core whether
// the cursor is remote: if so, the remote part takes the call and the method returns at once; if
// not, a local part under core_->parts_, the core itself or a short-lived TOstrakMaintenance does
// the work. Other methods skip that test and go to one fixed place for both kinds of cursor. State
// shared between calls sits behind core_, which is built here with a reference back to this
// object, so the calls meet through the core's parts rather than through the face.
TOstrakCursor::TOstrakCursor(TOstrakDatabaseManager* database, bool attached)
    : core_(std::make_unique<TOstrakCursorCore>(*this, database, attached)) {}

// Defaulted here, where Core.h is included, because destroying the unique_ptr needs the complete
// TOstrakCursorCore. Defaulting it in a header that only forward-declares the core would not
// compile for its users.
TOstrakCursor::~TOstrakCursor() = default;

// Works without an existing cursor: the call goes to the core class, not through core_. The result
// is a bare pointer, so nothing in its type tells the caller who has to free it.
auto TOstrakCursor::Create(TOstrakDatabaseManager* database, bool attached) -> TOstrakCursor* {
  return TOstrakCursorCore::Create(database, attached);
}
auto TOstrakCursor::Cleanup() -> void { core_->Cleanup(); }
auto TOstrakCursor::SetTableName(const std::string& name) -> void { core_->SetTableName(name); }
auto TOstrakCursor::SetDisplayName(const std::string& name) -> void { core_->SetDisplayName(name); }
// A unique_ptr does not pass its own constness on to what it points at, so *core_ is writable even
// inside a const method. std::as_const restores the const view, which picks the core's const
// overload and makes the compiler reject a call that could change the core.
auto TOstrakCursor::GetDisplayName() const -> std::string { return std::as_const(*core_).GetDisplayName(); }
auto TOstrakCursor::GetTableName() const -> std::string { return std::as_const(*core_).GetTableName(); }
auto TOstrakCursor::Open(bool replyReceived, TOstrakTableManager* givenTable) -> void {
  core_->Open(replyReceived, givenTable);
}
auto TOstrakCursor::Close(bool discard) -> void { core_->Close(discard); }
auto TOstrakCursor::IsOpen() const -> bool { return std::as_const(*core_).IsOpen(); }
auto TOstrakCursor::IsRemote() const -> bool { return std::as_const(*core_).IsRemote(); }
// The same const step one level deeper: as_const is applied to the parts object, so its remote
// part is reached as const too. This call and the remote ones below go to the remote part without
// asking IsRemote here; add no local fallback on the assumption that one exists further up.
auto TOstrakCursor::GetLastRequestCode() const -> uint16_t { return std::as_const(*core_->parts_).remote.GetLastRequestCode(); }
auto TOstrakCursor::KeepReplyCopy() -> void { core_->parts_->remote.KeepReplyCopy(); }
auto TOstrakCursor::ReadRemoteReplyData(void* buffer, uint32_t capacity) -> uint32_t {
  return core_->parts_->remote.ReadRemoteReplyData(buffer, capacity);
}
auto TOstrakCursor::SkipRemoteReplyData() -> uint32_t { return core_->parts_->remote.SkipRemoteReplyData(); }
auto TOstrakCursor::GetRemoteReplyRemaining() const -> uint32_t {
  return std::as_const(*core_->parts_).remote.GetRemoteReplyRemaining();
}
auto TOstrakCursor::ReadRemoteCursorState() -> void { core_->parts_->remote.ReadRemoteCursorState(); }
auto TOstrakCursor::ReadRemoteCursorStateFromCopy() -> void { core_->parts_->remote.ReadRemoteCursorStateFromCopy(); }
auto TOstrakCursor::ReadRemoteCursorInfo() -> void { core_->parts_->remote.ReadRemoteCursorInfo(); }
auto TOstrakCursor::ReadRemoteFieldDefs() -> void { core_->parts_->remote.ReadRemoteFieldDefs(); }
auto TOstrakCursor::RenewRemoteResult() -> void { core_->parts_->remote.RenewRemoteResult(); }
auto TOstrakCursor::AssignRemoteHandle(uint32_t handle) -> void { core_->parts_->remote.AssignRemoteHandle(handle); }
auto TOstrakCursor::ForgetClientPosition() -> void { core_->parts_->remote.ForgetClientPosition(); }
auto TOstrakCursor::TakeOtherWritersMark() -> bool { return core_->parts_->remote.TakeOtherWritersMark(); }
auto TOstrakCursor::IsPhysicalOrder() const -> bool { return std::as_const(*core_).IsPhysicalOrder(); }
auto TOstrakCursor::IndexNumber() const -> uint8_t { return std::as_const(*core_).IndexNumber(); }
auto TOstrakCursor::CurrentIndex() const -> const TIndexDescription& { return std::as_const(*core_).CurrentIndex(); }
auto TOstrakCursor::IsBof() const -> bool { return std::as_const(*core_->parts_).position.IsBof(); }
auto TOstrakCursor::IsEof() const -> bool { return std::as_const(*core_->parts_).position.IsEof(); }
// The view is reached without as_const here, so the compiler does not stop a const method of the
// face from calling something that changes the view. Whoever edits this line has to keep the call
// free of visible side effects.
auto TOstrakCursor::IsRangeActive() const -> bool { return core_->parts_->view.IsRangeActive(); }
auto TOstrakCursor::IsFilterActive() const -> bool { return core_->parts_->view.IsFilterActive(); }
auto TOstrakCursor::FilterCount() const -> uint32_t { return core_->parts_->view.FilterCount(); }
auto TOstrakCursor::GetFilterBuildTime() const -> double { return core_->parts_->view.GetFilterBuildTime(); }
auto TOstrakCursor::AreFilesReadOnly() const -> bool { return std::as_const(*core_).AreFilesReadOnly(); }
// Returns a reference to non-const from a const method: holding a const cursor does not keep a
// caller from changing the verifier.
auto TOstrakCursor::ExprVerifier() const -> TOstrakExprVerifier& { return std::as_const(*core_).ExprVerifier(); }
auto TOstrakCursor::GetDatabaseName() const -> std::string { return std::as_const(*core_).GetDatabaseName(); }
auto TOstrakCursor::Database() const -> TOstrakDatabaseManager* { return std::as_const(*core_).Database(); }
auto TOstrakCursor::Table() const -> TOstrakTableManager* { return std::as_const(*core_).Table(); }
auto TOstrakCursor::Session() const -> TOstrakSessionManager* { return std::as_const(*core_).Session(); }
auto TOstrakCursor::Engine() const -> TOstrakEngineManager& { return std::as_const(*core_).Engine(); }
auto TOstrakCursor::RaiseError(uint16_t code, const std::string& message) const -> void {
  std::as_const(*core_).RaiseError(code, message);
}
// Carries a field name besides the code and the message, for errors that concern one column;
// RaiseError has no place for it.
auto TOstrakCursor::RaiseNamedByTable(uint16_t code, const std::string& message, const std::string& field) const
    -> void {
  std::as_const(*core_).RaiseNamedByTable(code, message, field);
}
auto TOstrakCursor::HasTableChanged() const -> bool { return std::as_const(*core_).HasTableChanged(); }
auto TOstrakCursor::OtherWritersMet() const -> uint64_t { return std::as_const(*core_).OtherWritersMet(); }
auto TOstrakCursor::AcceptOwnChanges() -> void { core_->AcceptOwnChanges(); }
auto TOstrakCursor::ResetView() -> void { core_->ResetView(); }
auto TOstrakCursor::Refresh() -> void {
  // Returning a void expression is legal in a void method and serves as call plus exit. The return
  // matters: without it a remote cursor would run its remote refresh and then fall through into
  // the core's local one. The other void methods that test IsRemote rely on the same form.
  if (core_->IsRemote()) return core_->parts_->remote.Refresh();
  core_->Refresh();
}
auto TOstrakCursor::OpenScanBracket() -> void { core_->parts_->table.OpenScanBracket(); }
auto TOstrakCursor::CloseScanBracket() -> void { core_->parts_->table.CloseScanBracket(); }
auto TOstrakCursor::ScanStep() -> void { core_->parts_->table.ScanStep(); }
// Three of the four callbacks have the same type as the log callback, so swapping two of them
// compiles without a word. The order is stepped progress, log, progress, data lost. The filter
// callback is not among them and is set through SetFilterCallbacks.
auto TOstrakCursor::SetCallbacks(const TOstrakMethodRef& steppedProgress, const TOstrakMethodRef& log,
                                 const TOstrakMethodRef& progress, const TOstrakMethodRef& dataLost) -> void {
  core_->SetCallbacks(steppedProgress, log, progress, dataLost);
}
auto TOstrakCursor::SetFilterCallbacks(const TOstrakMethodRef& filter) -> void { core_->SetFilterCallbacks(filter); }
auto TOstrakCursor::GetRemoteHandle() const -> uint32_t { return std::as_const(*core_->parts_).remote.GetRemoteHandle(); }
auto TOstrakCursor::DoSteppedProgress(const std::string& step, uint16_t percent) -> void {
  core_->DoSteppedProgress(step, percent);
}
auto TOstrakCursor::DoLog(const std::string& message) -> void { core_->DoLog(message); }
auto TOstrakCursor::DoProgress(uint16_t percent) -> void { core_->DoProgress(percent); }
// continueOn and stopAsking are references passed straight through, so whatever is written to them
// further down reaches the code that reported the loss. Turning either into a value parameter
// would still compile here but would lose the answer.
auto TOstrakCursor::DoDataLost(uint8_t cause, const std::string& context, bool& continueOn, bool& stopAsking) -> void {
  core_->DoDataLost(cause, context, continueOn, stopAsking);
}
auto TOstrakCursor::LogLine() -> TOstrakLogLine { return core_->LogLine(); }
auto TOstrakCursor::GetProgressStep() const -> uint16_t { return std::as_const(*core_).GetProgressStep(); }
auto TOstrakCursor::PrepareFilterExpression() -> void { core_->PrepareFilterExpression(); }
auto TOstrakCursor::ParseFilterText(const std::string& text) -> TOstrakExprToken* {
  return core_->ParseFilterText(text);
}
// The method is const, yet the token is a plain reference: constness covers the cursor, while the
// token given in may come back changed.
auto TOstrakCursor::ResolveColumn(TOstrakExprToken& token) const -> bool {
  return core_->parts_->fields.ResolveColumn(token);
}
auto TOstrakCursor::GetNextFreeIndexPage() const -> uint32_t { return core_->parts_->table.GetNextFreeIndexPage(); }
// The root page depends on the index, and the table part is told which one by argument. Passing
// core_->Index ties the answer to the index the cursor is on at this moment, so a value kept from
// before an index change belongs to the earlier index.
auto TOstrakCursor::GetIndexRootPage() const -> uint32_t { return core_->parts_->table.GetIndexRootPage(core_->Index); }
auto TOstrakCursor::GetLastRecordID() const -> uint32_t { return core_->parts_->table.GetLastRecordID(); }
// The const twin of the overload near the end of the file. Both read the same value from the table
// part; which one is called depends on whether the caller holds a const cursor, so a change to one
// has to be made to the other.
auto TOstrakCursor::GetLastAutoIncValue() const -> uint32_t { return core_->parts_->table.GetLastAutoIncValue(); }
auto TOstrakCursor::SetLastAutoIncValue(uint32_t value) -> void { core_->parts_->table.SetLastAutoIncValue(value); }
// Called on the class, so it uses neither core_ nor the state of this cursor: the record buffer
// passed in is its whole input. No lengths are passed, so the caller is answerable for the size of
// both buffers.
auto TOstrakCursor::GetRecordHash(const uint8_t* record, uint8_t* hash) -> void {
  TOstrakTableAccess::GetRecordHash(record, hash);
}
// The counterpart of GetRecordHash: it stores a hash that is already there and does not work one
// out. To derive the digest from the field values, call ComputeRecordHash, which belongs to the
// edits part.
auto TOstrakCursor::SetRecordHash(uint8_t* record, const uint8_t* hash) -> void {
  TOstrakTableAccess::SetRecordHash(record, hash);
}
auto TOstrakCursor::GetNextFreeRecord() const -> uint32_t { return core_->parts_->table.GetNextFreeRecord(); }
auto TOstrakCursor::GetNextFreeBlobBlock() const -> uint32_t { return core_->parts_->table.GetNextFreeBlobBlock(); }
auto TOstrakCursor::GetBlobBlockSize() const -> uint32_t { return core_->parts_->table.GetBlobBlockSize(); }
auto TOstrakCursor::GetIndexPageSize() const -> uint32_t { return core_->parts_->table.GetIndexPageSize(); }
auto TOstrakCursor::GetLocaleID() const -> uint32_t { return core_->parts_->table.GetLocaleID(); }
auto TOstrakCursor::GetUserMajorVersion() const -> uint16_t { return core_->parts_->table.GetUserMajorVersion(); }
auto TOstrakCursor::GetUserMinorVersion() const -> uint16_t { return core_->parts_->table.GetUserMinorVersion(); }
// Overloaded: this form takes the header alone from the table part. The form that also takes a
// password string goes through the core instead, so adding or dropping that argument changes the
// path and not just the output.
auto TOstrakCursor::GetDataHeader(uint8_t* header) const -> void { core_->parts_->table.GetDataHeader(header); }
auto TOstrakCursor::EvaluateComputedFields(uint8_t* record) -> void {
  core_->parts_->fields.EvaluateComputedFields(record);
}
auto TOstrakCursor::BuildKeyFromRecord(const uint8_t* record, uint8_t* key) const -> void {
  std::as_const(*core_).BuildKeyFromRecord(record, key);
}
auto TOstrakCursor::CompareKeys(const void* keyA, const void* keyB, uint16_t length) const -> int {
  return std::as_const(*core_).CompareKeys(keyA, keyB, length);
}
auto TOstrakCursor::KeySize() const -> uint16_t { return std::as_const(*core_).KeySize(); }
auto TOstrakCursor::GetBookmarkSize() const -> uint16_t { return std::as_const(*core_).GetBookmarkSize(); }
auto TOstrakCursor::FillKeyLowest(uint8_t* key, uint16_t length) const -> void {
  std::as_const(core_->parts_->indexes).FillKeyLowest(key, length);
}
auto TOstrakCursor::FillKeyHighest(uint8_t* key, uint16_t length) const -> void {
  std::as_const(core_->parts_->indexes).FillKeyHighest(key, length);
}
auto TOstrakCursor::KeyPrefixLength(uint32_t fieldCount) const -> uint16_t {
  return std::as_const(core_->parts_->indexes).KeyPrefixLength(fieldCount);
}
auto TOstrakCursor::KeyPrefixBytewise(uint32_t fieldCount) const -> bool {
  return std::as_const(core_->parts_->indexes).KeyPrefixBytewise(fieldCount);
}
// Makes no remote test, unlike SetIndexNumber, which sends a remote cursor to the remote part and
// a local one to the position part. Here the core takes the call for both kinds.
auto TOstrakCursor::SetIndexKeepingView(uint32_t indexNumber) -> void { core_->SetIndexKeepingView(indexNumber); }
auto TOstrakCursor::GetIndexDef(uint32_t slot) const -> const TOstrakIndexDesc& {
  return std::as_const(*core_).GetIndexDef(slot);
}
auto TOstrakCursor::AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                    bool sendDataLost) -> void {
  // definition is moved from only inside the branch that returns, so it is still whole when the
  // local path below reads it. If that return were dropped, AddIndex would receive a moved-from
  // description.
  if (core_->IsRemote())
    return core_->parts_->remote.AddPrimaryIndex(std::move(definition), removeDuplicates, sendProgress, sendDataLost);
  // Both flags only tell a server what to relay.
  core_->parts_->position.AddIndex(definition, true, removeDuplicates);
}
auto TOstrakCursor::AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                      bool sendDataLost) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.AddSecondaryIndex(std::move(definition), removeDuplicates, sendProgress, sendDataLost);
  // Primary and secondary indexes share one local AddIndex; false here, against true in
  // AddPrimaryIndex, is what tells them apart. sendProgress and sendDataLost are not used on this
  // path.
  core_->parts_->position.AddIndex(definition, false, removeDuplicates);
}
// Locally the position part, not the index part, takes index removal and selection, as it does
// with AddIndex. Calling the index part directly from here would bypass whatever the position part
// does around the change.
auto TOstrakCursor::DeleteIndex(const std::string& name) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DeleteIndex(name);
  core_->parts_->position.DeleteIndex(name);
}
auto TOstrakCursor::DeleteAllIndexes() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DeleteAllIndexes();
  core_->parts_->position.DeleteAllIndexes();
}
auto TOstrakCursor::SetIndexNumber(uint32_t indexNumber) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetIndexNumber(indexNumber);
  core_->parts_->position.SetIndexNumber(indexNumber);
}
auto TOstrakCursor::SetIndexName(const std::string& name) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetIndexName(name);
  core_->parts_->position.SetIndexName(name);
}
// Sets the description held in a slot by going straight to the index part, with no remote test. To
// add an index to a table use AddPrimaryIndex or AddSecondaryIndex, which take the remote or the
// position path.
auto TOstrakCursor::SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition) -> void {
  core_->parts_->indexes.SetIndexDef(slot, definition);
}
auto TOstrakCursor::FindIndexByName(const std::string& name) const -> bool {
  return std::as_const(*core_->parts_).indexes.FindIndexByName(name);
}
auto TOstrakCursor::IsDefaultPrimaryIndex() const -> bool {
  return core_->parts_->indexes.IsDefaultPrimaryIndex();
}
auto TOstrakCursor::GetSecondaryIndexCount() const -> uint8_t { return std::as_const(*core_->parts_).indexes.GetSecondaryIndexCount(); }
// No index is passed in: the one reported is the index the cursor is on when this runs. Code that
// meets a violation while working on another index therefore has to call the core with that index
// itself.
auto TOstrakCursor::RaiseKeyViolation() const -> void {
  core_->RaiseKeyViolation(core_->CurrentIndex());
}
auto TOstrakCursor::SetToBegin() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetToBegin();
  core_->parts_->position.SetToBegin();
}
auto TOstrakCursor::SetToEnd() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetToEnd();
  core_->parts_->position.SetToEnd();
}
// recNo is a record number in the cursor's own order, as opposed to the physical number that
// GetPhysicalRecNo gives. The bool comes back unchanged from whichever side ran, so callers need
// one test for both kinds of cursor.
auto TOstrakCursor::SetToRecNo(int32_t recNo) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.SetToRecNo(recNo);
  return core_->parts_->position.SetToRecNo(recNo);
}
// Not const, whereas GetPhysicalReadAheadCount is, so a const cursor can ask only for the physical
// form. Both take a signed direction next to the limit; two int32_t arguments in a row swap
// without a compiler error.
auto TOstrakCursor::GetReadAheadCount(int32_t limit, int32_t direction) -> int32_t {
  return core_->parts_->position.GetReadAheadCount(limit, direction);
}
// Splits its answer in two: below and above are output references, and nothing is returned. Both
// variables have to be the caller's own, and they are distinct results, not a range to be passed
// in.
auto TOstrakCursor::GetReadAheadRun(int32_t limit, int32_t direction, int32_t& below, int32_t& above) -> void {
  core_->parts_->position.GetReadAheadRun(limit, direction, below, above);
}
auto TOstrakCursor::NextLoneUnit(int32_t direction) -> int32_t {
  return core_->parts_->position.NextLoneUnit(direction);
}
auto TOstrakCursor::GetPhysicalReadAheadCount(int32_t limit, int32_t direction) const -> int32_t {
  return std::as_const(*core_->parts_).position.GetPhysicalReadAheadCount(limit, direction);
}
auto TOstrakCursor::GetBlobReadAheadCount(uint32_t limit) const -> uint32_t {
  return std::as_const(*core_->parts_).blobs.GetBlobReadAheadCount(limit);
}
// This overload takes a size and an offset and asks about one piece of blob data. The overload
// without arguments asks the table for its own block count, so leaving the arguments out compiles
// and answers another question.
auto TOstrakCursor::GetBlobBlockCount(uint32_t size, uint32_t offset) const -> uint32_t {
  return core_->parts_->table.GetBlobBlockCount(size, offset);
}
// The remote test is needed here, since a remote cursor's record number comes from the remote
// part. GetPhysicalRecNo and GetRecordCount below make no such test and take their answer from the
// position part for both kinds of cursor.
auto TOstrakCursor::GetRecNo() const -> uint32_t {
  if (core_->IsRemote()) return std::as_const(*core_->parts_).remote.GetRecNo();
  return std::as_const(*core_->parts_).position.GetRecNo();
}
auto TOstrakCursor::GetPhysicalRecNo() const -> uint32_t {
  return std::as_const(*core_->parts_).position.GetPhysicalRecNo();
}
// Asks the position part, while GetTableRecordCount asks the table part. Keep the two apart: the
// first speaks for this cursor, the second for the table, and swapping them would also change
// which part's state the caller depends on.
auto TOstrakCursor::GetRecordCount() const -> uint32_t {
  return std::as_const(*core_->parts_).position.GetRecordCount();
}
auto TOstrakCursor::GetTableRecordCount() const -> uint32_t { return core_->parts_->table.GetTableRecordCount(); }
auto TOstrakCursor::InTransaction() const -> bool { return core_->parts_->table.InTransaction(); }
auto TOstrakCursor::GetPhysicalRecordSize() const -> uint16_t { return core_->parts_->fields.GetPhysicalRecordSize(); }
auto TOstrakCursor::GetFieldCount() const -> uint16_t { return core_->parts_->fields.FieldCount; }
auto TOstrakCursor::GetRecordSize() const -> uint16_t { return core_->parts_->fields.RecordSize; }
// Hands out a reference to the part's own list and not a copy. Later changes show through it, and
// a reference to one element can be left dangling if the vector reallocates, so do not hold on to
// either across a call that sets the field definitions.
auto TOstrakCursor::GetFieldDefs() const -> const std::vector<TOstrakFieldDesc>& {
  return core_->parts_->fields.FieldDefs;
}
auto TOstrakCursor::HasComputedFields() const -> bool { return core_->parts_->fields.HasCalculatedFields; }
auto TOstrakCursor::HasDefaultValues() const -> bool { return core_->parts_->fields.HasDefaults; }
auto TOstrakCursor::GetBlobFieldCount() const -> uint16_t { return core_->parts_->fields.GetBlobFieldCount(); }
// value is an untyped pointer and no size goes with it, so nothing on this level can check that it
// has room for the field's type. isNull is a separate output; test it before using what value
// points at.
auto TOstrakCursor::GetFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const -> void {
  core_->parts_->fields.GetFieldValue(fieldNo, buffer, value, isNull);
}
// force comes before blobNull here, and SetTableFieldValue has no force at all. Since bool and
// uint8_t convert into each other, a call copied from one method to the other with the arguments
// shifted may still compile with another meaning.
auto TOstrakCursor::SetFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, bool force, uint8_t blobNull)
    -> void {
  core_->parts_->fields.SetFieldValue(fieldNo, buffer, value, force, blobNull);
}
auto TOstrakCursor::GetTableFieldValue(uint32_t fieldNo, const uint8_t* buffer, void* value, bool& isNull) const
    -> void {
  core_->parts_->fields.GetTableFieldValue(fieldNo, buffer, value, isNull);
}
auto TOstrakCursor::SetTableFieldValue(uint32_t fieldNo, uint8_t* buffer, const void* value, uint8_t blobNull) -> void {
  core_->parts_->fields.SetTableFieldValue(fieldNo, buffer, value, blobNull);
}
// Takes the field description itself in place of a number, so no lookup by number is asked for.
// The buffer has to be laid out as that description says; a description from a differently laid
// out record would point at the wrong bytes.
auto TOstrakCursor::GetFieldValueByDef(const TOstrakFieldDesc& def, const uint8_t* buffer, void* value,
                                       bool& isNull) const -> void {
  core_->parts_->fields.GetFieldValueByDef(def, buffer, value, isNull);
}
auto TOstrakCursor::SetFieldValueByDef(const TOstrakFieldDesc& def, uint8_t* buffer, const void* value, bool force,
                                       uint8_t blobNull) -> void {
  core_->parts_->fields.SetFieldValueByDef(def, buffer, value, force, blobNull);
}
auto TOstrakCursor::GetFieldDef(uint32_t fieldNo) const -> const TOstrakFieldDesc& {
  return core_->parts_->fields.GetFieldDef(fieldNo);
}
auto TOstrakCursor::GetFieldDefByPosition(uint32_t position) const -> const TOstrakFieldDesc& {
  return core_->parts_->fields.GetFieldDefByPosition(position);
}
// The calls for the table's own fields return a pointer, where GetFieldDef and
// GetFieldDefByPosition return a reference. A pointer can be null and a reference cannot, so do
// not carry over the habit of using the result untested.
auto TOstrakCursor::GetTableFieldDef(uint32_t fieldNo) const -> const TOstrakFieldDesc* {
  return core_->parts_->fields.GetTableFieldDef(fieldNo);
}
auto TOstrakCursor::GetTableFieldDefByPosition(uint32_t position) const -> const TOstrakFieldDesc* {
  return core_->parts_->fields.GetTableFieldDefByPosition(position);
}
auto TOstrakCursor::GetFieldDefByName(const std::string& name) const -> const TOstrakFieldDesc& {
  return core_->parts_->fields.GetFieldDefByName(name);
}
auto TOstrakCursor::FieldExists(const std::string& name) const -> bool {
  return core_->parts_->fields.FieldExists(name);
}
auto TOstrakCursor::GetTableFieldDefByName(const std::string& name) const -> const TOstrakFieldDesc* {
  return core_->parts_->fields.GetTableFieldDefByName(name);
}
auto TOstrakCursor::FindTableFieldDef(const std::string& name) const -> const TOstrakFieldDesc* {
  return core_->parts_->fields.FindTableFieldDef(name);
}
auto TOstrakCursor::GetTableFieldNumber(const std::string& name) const -> uint16_t {
  return core_->parts_->fields.GetTableFieldNumber(name);
}
// A remote cursor's bookmark is filled in by the remote part. Clearing and comparing below have no
// such branch: the position part handles those for both kinds of cursor, so both sides have to
// agree on the bookmark's layout.
auto TOstrakCursor::GetBookmark(uint8_t* bookmark) const -> void {
  if (core_->IsRemote()) return std::as_const(*core_->parts_).remote.GetBookmark(bookmark);
  std::as_const(*core_->parts_).position.GetBookmark(bookmark);
}
auto TOstrakCursor::ClearBookmark(uint8_t* bookmark) const -> void {
  std::as_const(*core_->parts_).position.ClearBookmark(bookmark);
}
auto TOstrakCursor::CompareBookmarks(const uint8_t* a, const uint8_t* b) const -> int {
  return std::as_const(*core_->parts_).position.CompareBookmarks(a, b);
}
// The two flags look alike and sit side by side: keepPosition first, then skipChangeCheck. Both
// sides receive them in this order, and both report through the bool, which has to be tested
// before the cursor is taken to be on the bookmarked record.
auto TOstrakCursor::SetToBookmark(const uint8_t* bookmark, bool keepPosition, bool skipChangeCheck) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.SetToBookmark(bookmark, keepPosition, skipChangeCheck);
  return core_->parts_->position.SetToBookmark(bookmark, keepPosition, skipChangeCheck);
}
auto TOstrakCursor::DropFilter(uint32_t handle, bool cursorClosing) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DropFilter(handle, cursorClosing);
  core_->parts_->position.DropFilter(handle, cursorClosing);
}
auto TOstrakCursor::DropAllFilters(bool cursorClosing) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DropAllFilters(cursorClosing);
  core_->parts_->position.DropAllFilters(cursorClosing);
}
auto TOstrakCursor::AddFilter(TOstrakFilterText text, TOstrakExprToken* tree, bool ownsTree,
                              const TOstrakMethodRef& callback, bool evaluateLast, bool useStatistics,
                              bool caseInsensitive, bool noPartialCompare, uint32_t& handle,
                              TOstrakFilterRating rating) -> void {
  // Exactly one branch runs, so text is moved once and is whole when it arrives. The remote call
  // leaves rating out, which fits RateFilterCondition: for a remote cursor that method fills in
  // little more than a level. handle is an output on both paths and is what the later drop,
  // activate and deactivate calls take.
  if (core_->IsRemote())
    return core_->parts_->remote.AddFilter(std::move(text), tree, ownsTree, callback, evaluateLast, useStatistics,
                                           caseInsensitive, noPartialCompare, handle);
  // Adding goes to the view, but dropping, activating and deactivating go to the position part.
  // GetFilter also reads from the view, so it looks where this call put the filter.
  core_->parts_->view.AddFilter(std::move(text), tree, ownsTree, callback, evaluateLast, useStatistics,
                                caseInsensitive, noPartialCompare, handle, std::move(rating));
}
// Makes no remote test: the view is searched for both kinds of cursor. The pointer is to an object
// the cursor side keeps, so do not count on it after the filter has been dropped.
auto TOstrakCursor::GetFilter(uint32_t handle) const -> TOstrakFilter* {
  return core_->parts_->view.GetFilter(handle);
}
auto TOstrakCursor::ActivateFilter(uint32_t handle) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.ActivateFilter(handle);
  core_->parts_->position.ActivateFilter(handle);
}
auto TOstrakCursor::DeactivateFilter(uint32_t handle) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DeactivateFilter(handle);
  core_->parts_->position.DeactivateFilter(handle);
}
// Unlike the filter calls above, this one has no remote branch. Column values come in through
// valueCallback, so the caller decides where new parameter values are read from, and the locale is
// given per call rather than taken from the table.
auto TOstrakCursor::RefreshFilterParams(uint32_t handle, const TOstrakGetColumnValue& valueCallback, uint32_t localeId)
    -> void {
  core_->parts_->position.RefreshFilterParams(handle, valueCallback, localeId);
}
// The condition is a plain reference and may be changed by the call, while SelectConditionIndex
// takes it as const. A caller that needs the tree as it was has to keep a copy before calling this
// one.
auto TOstrakCursor::ConditionRecords(TOstrakExprToken& condition, std::vector<uint32_t>& records) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.ConditionRecords(condition, records);
  return core_->parts_->conditions.ConditionRecords(condition, records);
}
auto TOstrakCursor::SelectConditionIndex(const TOstrakExprToken& condition) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.SelectConditionIndex(condition);
  return core_->parts_->conditions.SelectConditionIndex(condition);
}
// First half of a two-step search: it works on seek by reference, and SeekConditionRecords then
// takes that same object. Test the bool before going on, since the second step receives no
// condition of its own to fall back on.
auto TOstrakCursor::PrepareConditionSeek(TOstrakExprToken& condition, TOstrakConditionSeek& seek) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.PrepareConditionSeek(condition, seek);
  return core_->parts_->conditions.PrepareConditionSeek(condition, seek);
}
// Second half: it depends on what PrepareConditionSeek left in seek. No remote test is made, so a
// seek prepared on either kind of cursor would be run by the local conditions part.
auto TOstrakCursor::SeekConditionRecords(TOstrakConditionSeek& seek, std::vector<uint32_t>& records) -> bool {
  return core_->parts_->conditions.SeekConditionRecords(seek, records);
}
auto TOstrakCursor::ConditionKeyRows(TOstrakExprToken& condition, const std::vector<uint16_t>& fields,
                                     TOstrakKeyRows& rows) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.ConditionKeyRows(condition, fields, rows);
  return core_->parts_->conditions.ConditionKeyRows(condition, fields, rows);
}
auto TOstrakCursor::OrderedKeyRows(uint8_t indexNumber, const std::vector<uint16_t>& fields,
                                   const std::vector<uint8_t>& after, size_t limit, TOstrakKeyRows& rows) -> bool {
  if (core_->IsRemote()) {
    // rows is cleared before the refusal, so a caller that reuses one object does not find rows of
    // an earlier call in it. For example, if rows held 100 entries from a local cursor and is then
    // passed for a remote one, it comes back default-built together with false, and the caller has
    // to read in another way.
    rows = TOstrakKeyRows{};
    return false;
  }
  return core_->parts_->conditions.OrderedKeyRows(indexNumber, fields, after, limit, rows);
}
// Asks whether rows read earlier may still be used. Call it before taking records out with
// KeyRowInto, which returns nothing and so has no way to say that the rows are out of date.
auto TOstrakCursor::KeyRowsStand(const TOstrakKeyRows& rows) -> bool {
  return core_->parts_->conditions.KeyRowsStand(rows);
}
// The face does not check i against the number of rows, nor does it know the size of record; the
// caller has to see to both.
auto TOstrakCursor::KeyRowInto(const TOstrakKeyRows& rows, size_t i, uint8_t* record) const -> void {
  core_->parts_->conditions.KeyRowInto(rows, i, record);
}
// Take a mark, do the work, then hand the mark to ContentUnchanged. The mark is an opaque number:
// it means something only in that comparison and not as a count or a time.
auto TOstrakCursor::ContentMark() const -> uint64_t { return core_->parts_->conditions.ContentMark(); }
auto TOstrakCursor::ContentUnchanged(uint64_t mark) const -> bool {
  // The mark itself is read from the conditions part for both kinds of cursor, but for a remote
  // one the remote part judges it. Both parts therefore have to understand the same mark, and a
  // change to how it is made affects the two of them.
  if (core_->IsRemote()) return std::as_const(*core_->parts_).remote.ContentUnchanged(mark);
  return core_->parts_->conditions.ContentUnchanged(mark);
}
auto TOstrakCursor::NoteTreeStamp() const -> TTreeStamp {
  // A remote cursor gets a default-built stamp. It is a placeholder and not a statement about any
  // tree, which is safe to return because TreeStampStands refuses remote cursors before it looks
  // at the stamp.
  if (core_->IsRemote()) return {};
  return core_->parts_->conditions.NoteTreeStamp();
}
auto TOstrakCursor::TreeStampStands(const TTreeStamp& stamp) const -> bool {
  // Answers false without comparing. On a remote cursor NoteTreeStamp gives an empty stamp;
  // comparing two empty stamps could make them look equal and have the caller reuse old results,
  // whereas false makes it do the work again.
  if (core_->IsRemote()) return false;
  return core_->parts_->conditions.TreeStampStands(stamp);
}
auto TOstrakCursor::ReadRecordByNumber(uint32_t number, uint8_t* buffer) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.ReadRecordByNumber(number, buffer);
  core_->parts_->position.ReadRecordByNumber(number, buffer);
}
auto TOstrakCursor::ReadColumnValue(const uint8_t* record, TOstrakExprToken& column) -> void {
  core_->ReadColumnValue(record, column);
}
auto TOstrakCursor::ColumnReader() -> TOstrakGetColumnValue { return core_->ColumnReader(); }
// fields and indexes are plain references, so the check may adjust the definitions as well as
// judge them. Pass the lists that will be used afterwards; checking a temporary copy would lose
// such changes.
auto TOstrakCursor::CheckTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                                         std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                         std::vector<TOstrakIndexDesc>& indexes, uint32_t indexPageSize,
                                         uint32_t blobBlockSize, uint32_t lastAutoIncValue, bool calculatedAllowed)
    -> void {
  core_->parts_->fields.CheckTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes,
                                             indexPageSize, blobBlockSize, lastAutoIncValue, calculatedAllowed);
}
// assignOffsets comes first, before the list it concerns, and calculatedAllowed last. Both are
// bool, so exchanging them is not caught by the compiler.
auto TOstrakCursor::CheckFieldDefs(bool assignOffsets, std::vector<TOstrakFieldDesc>& fields, bool calculatedAllowed)
    -> void {
  core_->parts_->fields.CheckFieldDefs(assignOffsets, fields, calculatedAllowed);
}
auto TOstrakCursor::BuildIndexDefs(std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                   std::vector<TOstrakIndexDesc>& indexes) -> uint32_t {
  return core_->parts_->fields.BuildIndexDefs(fields, secondaryCount, indexes);
}
// fields and indexes are taken by value so that they can be moved on without touching the caller's
// lists; a caller that no longer needs its own can move them in. stopWords stays a bare pointer
// and is passed along as it is, so it has to outlive the call.
auto TOstrakCursor::CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                                const std::string& password, const std::string& description, uint32_t indexPageSize,
                                uint32_t blobBlockSize, uint32_t lastAutoIncValue,
                                const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                const TOstrakCharSet& includeChars, bool replaceExisting,
                                std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                                std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.CreateTable(locale, userMajorVersion, userMinorVersion, encrypted, password,
                                             description, indexPageSize, blobBlockSize, lastAutoIncValue, stopWords,
                                             spaceChars, includeChars, replaceExisting, std::move(fields),
                                             secondaryCount, std::move(indexes), openAfterCreate);
  // TOstrakMaintenance is built around the core for this one call and destroyed when the statement
  // ends. Nothing kept in that object reaches the next maintenance call; what has to last must be
  // in the core or in the table's files.
  TOstrakMaintenance(*core_).CreateTable(locale, userMajorVersion, userMinorVersion, encrypted, password, description, indexPageSize,
                     blobBlockSize, lastAutoIncValue, stopWords, spaceChars, includeChars, replaceExisting,
                     std::move(fields), secondaryCount, std::move(indexes), openAfterCreate);
}
auto TOstrakCursor::DeleteTable() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DeleteTable();
  TOstrakMaintenance(*core_).DeleteTable();
}
auto TOstrakCursor::RenameTable(const std::string& newName) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.RenameTable(newName);
  TOstrakMaintenance(*core_).RenameTable(newName);
}
auto TOstrakCursor::EmptyTable() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.EmptyTable();
  TOstrakMaintenance(*core_).EmptyTable();
}
// The one emptying call with a result: a bool that says how it went, where EmptyTable returns
// nothing. Callers have to be ready for false and should not swap in EmptyTable without thinking
// about that case.
auto TOstrakCursor::EmptyResultForReuse() -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.EmptyResultForReuse();
  return TOstrakMaintenance(*core_).EmptyResultForReuse();
}
// Backup and restore each get their own TOstrakMaintenance, so the restore cannot find anything
// the backup stored in its helper object. There is no remote branch for either.
auto TOstrakCursor::BackupIndexFile() -> void { TOstrakMaintenance(*core_).BackupIndexFile(); }
auto TOstrakCursor::RestoreIndexFile() -> void { TOstrakMaintenance(*core_).RestoreIndexFile(); }
// fieldDefs is a bare array of pointers, and fieldCount travels with it because the array does not
// know its length. capacity is a further uint16_t that ExportTable lacks, so the two argument
// lists cannot be copied from one to the other.
auto TOstrakCursor::ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity,
                                const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                                bool firstLineNames, bool relayProgress) -> uint32_t {
  if (core_->IsRemote())
    return core_->parts_->remote.ImportTable(fileName, delimiter, fieldCount, fieldDefs, capacity, dateFormat,
                                             timeFormat, decimalChar, firstLineNames, relayProgress);
  return TOstrakMaintenance(*core_).ImportTable(fileName, delimiter, fieldCount, fieldDefs, capacity, dateFormat, timeFormat, decimalChar,
                            firstLineNames, relayProgress);
}
auto TOstrakCursor::ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                                const std::string& timeFormat, char decimalChar, bool firstLineNames,
                                bool relayProgress) -> uint32_t {
  if (core_->IsRemote())
    return core_->parts_->remote.ExportTable(fileName, delimiter, fieldCount, fieldDefs, dateFormat, timeFormat,
                                             decimalChar, firstLineNames, relayProgress);
  return TOstrakMaintenance(*core_).ExportTable(fileName, delimiter, fieldCount, fieldDefs, dateFormat, timeFormat, decimalChar,
                            firstLineNames, relayProgress);
}
// The length comes back through size as a signed 32-bit number, separately from the vector.
// LoadFromStream takes its data as a pointer plus a length of that same type, so the two values
// can be handed over as a pair, with the same mode.
auto TOstrakCursor::SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress)
    -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SaveToStream(buffer, size, mode, relayProgress);
  TOstrakMaintenance(*core_).SaveToStream(buffer, size, mode, relayProgress);
}
auto TOstrakCursor::LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                                   bool relayRecordErrors) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.LoadFromStream(data, size, mode, relayProgress, relayRecordErrors);
  TOstrakMaintenance(*core_).LoadFromStream(data, size, mode, relayProgress, relayRecordErrors);
}
// action is the way back: it is a reference, so what is written to it tells the loading code how
// to go on. record and current are writable, which means a handler may also alter the bytes before
// that decision is acted on.
auto TOstrakCursor::DoRecordError(uint32_t recordNumber, uint8_t* record, uint8_t* current, const std::exception& error,
                                  uint8_t kind, bool valuesRead, uint8_t& action) -> void {
  TOstrakMaintenance(*core_).DoRecordError(recordNumber, record, current, error, kind, valuesRead, action);
}
auto TOstrakCursor::SetRecordErrorCallback(const TOstrakMethodRef& callback) -> void {
  // Stored in the face itself, unlike the callbacks of SetCallbacks, which the core receives. Each
  // call replaces the previous callback, so there is one at a time and no list.
  RecordErrorCallback = callback;
}
auto TOstrakCursor::ReloadFromSource() -> void { TOstrakMaintenance(*core_).ReloadFromSource(); }
// Possible in a const method because *core_ stays writable behind the unique_ptr. Here as_const is
// left out, as TOstrakMaintenance is built on the core in the same way as for calls that do change
// the table.
auto TOstrakCursor::GetIndexHeader(uint8_t* header) const -> void { TOstrakMaintenance(*core_).GetIndexHeader(header); }
auto TOstrakCursor::GetBlobHeader(uint8_t* header) const -> void { TOstrakMaintenance(*core_).GetBlobHeader(header); }
auto TOstrakCursor::GetStreamGrowths() const -> uint32_t { return core_->StreamGrowths; }
auto TOstrakCursor::RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                                bool forceIndexRebuild) -> bool {
  if (core_->IsRemote())
    return core_->parts_->remote.RepairTable(verifyOnly, assignBlobStamps, relaySteppedProgress, relayLog,
                                             forceIndexRebuild);
  return TOstrakMaintenance(*core_).RepairTable(verifyOnly, assignBlobStamps, relaySteppedProgress, relayLog, forceIndexRebuild);
}
// One flag for each of the data, index and blob headers, all of them output references, so a
// caller can tell which one is concerned. The maintenance code runs for both kinds of cursor,
// without a remote test.
auto TOstrakCursor::VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob) -> void {
  TOstrakMaintenance(*core_).VerifyHeaders(verifyOnly, data, index, blob);
}
auto TOstrakCursor::UpgradeTable(bool relaySteppedProgress, bool relayLog) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.UpgradeTable(relaySteppedProgress, relayLog);
  TOstrakMaintenance(*core_).UpgradeTable(relaySteppedProgress, relayLog);
}
// The overload with a password asks the core, not the table part that serves the plain one. It
// fills two outputs: the header buffer and the password string.
auto TOstrakCursor::GetDataHeader(uint8_t* header, std::string& password) const -> void {
  std::as_const(*core_).GetDataHeader(header, password);
}
// The argument order differs from CreateTable: blobBlockSize comes before indexPageSize here, and
// userMinor is last instead of following userMajor. All sizes are uint32_t, so a call such as
// 4096, 512 copied from CreateTable, where the page size is first, would set the block size to
// 4096 and the page size to 512 without a warning.
auto TOstrakCursor::SetDataHeaderInfo(uint32_t localeId, uint16_t userMajor, uint32_t lastAutoInc,
                                      uint32_t blobBlockSize, uint32_t indexPageSize, const std::string& description,
                                      const std::string& password, bool encrypted, uint16_t userMinor) -> void {
  // Goes to table_ directly and past the parts. The pointer is followed without a test, so the
  // cursor needs to have its table before this is called.
  core_->table_->SetDataHeaderInfo(localeId, userMajor, lastAutoInc, blobBlockSize, indexPageSize, description,
                                  password, encrypted, userMinor);
}
// The uint32_t result comes from whichever side did the work. noBackup is phrased in the negative:
// true means going without the backup, and it stands right before reportProgress, another bool.
auto TOstrakCursor::OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress) -> uint32_t {
  if (core_->IsRemote()) return core_->parts_->remote.OptimizeTable(indexName, noBackup, reportProgress);
  return TOstrakMaintenance(*core_).OptimizeTable(indexName, noBackup, reportProgress);
}
// The three flags are not grouped by meaning: copyIndexes, then reportProgress, then copyData.
// Check the order at the call, since a mix-up turns a progress setting into a choice about what
// gets copied.
auto TOstrakCursor::CopyTable(const std::string& destinationDatabase, const std::string& destinationTable,
                              bool copyIndexes, bool reportProgress, bool copyData) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.CopyTable(destinationDatabase, destinationTable, copyIndexes, reportProgress,
                                           copyData);
  TOstrakMaintenance(*core_).CopyTable(destinationDatabase, destinationTable, copyIndexes, reportProgress, copyData);
}
// lastAutoIncValue is signed here but unsigned in CreateTable, so a negative value can be passed
// on to the code below. fieldDefs and indexDefs are by value and moved in one branch only, as in
// CreateTable; indexCount goes along separately and has to agree with indexDefs.
auto TOstrakCursor::AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                               const std::string& password, const std::string& description, uint32_t indexPageSize,
                               uint32_t blobBlockSize, int32_t lastAutoIncValue,
                               const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                               const TOstrakCharSet& includeChars, bool noBackup, bool relayProgress,
                               bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs, uint8_t indexCount,
                               std::vector<TOstrakIndexDesc> indexDefs) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.AlterTable(localeId, userMajorVersion, userMinorVersion, encrypted, password,
                                            description, indexPageSize, blobBlockSize, lastAutoIncValue, stopWords,
                                            spaceChars, includeChars, noBackup, relayProgress, relayDataLost,
                                            std::move(fieldDefs), indexCount, std::move(indexDefs));
  TOstrakMaintenance(*core_).AlterTable(localeId, userMajorVersion, userMinorVersion, encrypted, password, description, indexPageSize,
                    blobBlockSize, lastAutoIncValue, stopWords, spaceChars, includeChars, noBackup, relayProgress,
                    relayDataLost, std::move(fieldDefs), indexCount, std::move(indexDefs));
}
// Two separate lists: the definitions, and bare pointers to expression trees. The vectors are
// const, but the trees they point at are not, and the types do not say who frees them.
auto TOstrakCursor::SetFieldDefs(const std::vector<TOstrakFieldDesc>& definitions,
                                 const std::vector<TOstrakExprToken*>& expressions) -> void {
  core_->parts_->fields.SetFieldDefs(definitions, expressions);
}
auto TOstrakCursor::SetFieldOrigins() -> void { core_->parts_->fields.SetFieldOrigins(); }
auto TOstrakCursor::CalculatedTree(uint32_t position) const -> TOstrakExprToken* {
  return core_->parts_->fields.CalculatedTree(position);
}
// Asks the fields part for a computed column, whereas ReadColumnValue goes to the core. In both,
// column is a writable reference and carries the value back, as neither returns anything.
auto TOstrakCursor::GetComputedColumnValue(const uint8_t* record, TOstrakExprToken& column) -> void {
  core_->parts_->fields.GetComputedColumnValue(record, column);
}
// Rated by the local conditions part even for a remote cursor. The tree is passed as writable, so
// it should not be taken to be untouched afterwards.
auto TOstrakCursor::OptimizeFilterCondition(TOstrakExprToken* tree, bool useStatistics) -> uint8_t {
  return core_->parts_->conditions.OptimizeFilterCondition(tree, useStatistics);
}
auto TOstrakCursor::RateFilterCondition(TOstrakExprToken* tree) -> TOstrakFilterRating {
  if (core_->IsRemote()) {
    TOstrakFilterRating rating;
    // The remote path fills in Level and leaves the rest of the rating default-built, so nothing
    // else in it should be read as a finding. useStatistics is fixed at true. The shortened rating
    // does no harm in AddFilter, which does not pass a rating to the remote part.
    rating.Level = core_->parts_->conditions.OptimizeFilterCondition(tree, true);
    return rating;
  }
  return core_->parts_->conditions.RateForFilter(tree);
}
// Works on the two levels alone: it is called on the class and touches no cursor state, so it
// gives the same answer whichever cursor is asked.
auto TOstrakCursor::CombineOptimizeLevels(uint8_t a, uint8_t b) -> uint8_t {
  return TOstrakConditions::CombineOptimizeLevels(a, b);
}
auto TOstrakCursor::LockRecord(uint32_t recNo) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.LockRecord(recNo);
  core_->LockRecord(recNo);
}
// localOnly reaches the remote part only. For a local cursor the flag is dropped, so passing true
// or false makes no difference there.
auto TOstrakCursor::UnlockRecord(uint32_t recNo, bool localOnly) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.UnlockRecord(recNo, localOnly);
  core_->UnlockRecord(recNo);
}
auto TOstrakCursor::LockTable() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.LockTable();
  core_->LockTable();
}
// Not the mirror image of LockTable: locally the lock is taken through the core but released by
// the table part. Anything added to the core's LockTable that needs undoing has to be undone by a
// path this call really takes.
auto TOstrakCursor::UnlockTable() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.UnlockTable();
  core_->parts_->table.UnlockTable();
}
// Returns a bool, unlike the record and table locks, which return nothing. The caller has to test
// it before acting as the holder of the semaphore, and release with the same number.
auto TOstrakCursor::LockSemaphore(uint32_t number) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.LockSemaphore(number);
  return core_->parts_->table.LockSemaphore(number);
}
auto TOstrakCursor::UnlockSemaphore(uint32_t number) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.UnlockSemaphore(number);
  return core_->parts_->table.UnlockSemaphore(number);
}
auto TOstrakCursor::FlushOSBuffers() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.FlushOSBuffers();
  core_->parts_->table.FlushOSBuffers();
}
// Five flags in a row: force, trimCache, then one each for data, index and blob changes, in that
// order. Both sides are called with the same order, so a new flag has to be added in three places
// at once.
auto TOstrakCursor::FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged, bool blobChanged)
    -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.FlushBuffers(force, trimCache, dataChanged, indexChanged, blobChanged);
  core_->parts_->table.FlushBuffers(force, trimCache, dataChanged, indexChanged, blobChanged);
}
// Passes the begin and end states along with the bookmark, since a bookmark names a record and
// cannot by itself say that the cursor stands before the first or after the last one. No result is
// returned, in contrast to SetToBookmark.
auto TOstrakCursor::SyncToBookmark(const uint8_t* bookmark, bool bof, bool eof) -> void {
  core_->parts_->position.SyncToBookmark(bookmark, bof, eof);
}
// The total has a remote branch, while the three sizes below, for the data, index and blob files,
// are read from the table part for both kinds of cursor. Do not replace this call by their sum.
auto TOstrakCursor::GetTableSize() const -> int64_t {
  if (core_->IsRemote()) return core_->parts_->remote.GetTableSize();
  return core_->parts_->table.GetTableSize();
}
auto TOstrakCursor::GetDataFileSize() const -> int64_t { return core_->parts_->table.GetDataFileSize(); }
auto TOstrakCursor::GetIndexFileSize() const -> int64_t { return core_->parts_->table.GetIndexFileSize(); }
auto TOstrakCursor::GetBlobFileSize() const -> int64_t { return core_->parts_->table.GetBlobFileSize(); }
// Gives a read-only view of the core's current record. CurrentRecord near the end of the file
// hands out a writable pointer, so prefer this one wherever the bytes are merely read.
auto TOstrakCursor::GetCurrentRecordData() const -> const uint8_t* {
  return core_->CurrentRecord();
}
auto TOstrakCursor::SetToCursor(TOstrakCursor& source) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetToCursor(source);
  core_->parts_->position.SetToCursor(source);
}
auto TOstrakCursor::AppendRecord(uint8_t* buffer, bool reposition, bool computeHash, bool skipUniqueCheck,
                                 bool keepAutoInc, bool keepNextFree) -> TWriteResult {
  // A remote append is given the buffer and reposition and nothing more. computeHash,
  // skipUniqueCheck, keepAutoInc and keepNextFree are dropped, so code that depends on one of
  // them, say on keeping an autoinc value it has set, gets that behaviour from a local cursor
  // only.
  if (core_->IsRemote()) return core_->parts_->remote.AppendRecord(buffer, reposition);
  return core_->parts_->edits.AppendRecord(buffer, reposition, computeHash, skipUniqueCheck, keepAutoInc, keepNextFree);
}
// Start of a sequence: records are appended one by one and FinishHeldAppends completes them, or
// DropHeldAppends gives them up. As with AppendRecord, the two flags are not sent to a remote
// cursor.
auto TOstrakCursor::AppendHeldRecord(uint8_t* buffer, bool computeHash, bool skipUniqueCheck) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.AppendHeldRecord(buffer);
  core_->parts_->edits.AppendHeldRecord(buffer, computeHash, skipUniqueCheck);
}
auto TOstrakCursor::FinishHeldAppends() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.FinishHeldAppends();
  core_->parts_->edits.FinishHeldAppends();
}
// Has no remote branch, though the other two steps of the sequence do: the local edits part is
// told to drop for both kinds of cursor.
auto TOstrakCursor::DropHeldAppends() -> void { core_->parts_->edits.DropHeldAppends(); }
auto TOstrakCursor::ModifyRecord(uint8_t* buffer, bool unlockAfter, bool reposition, bool skipUniqueCheck)
    -> TWriteResult {
  // skipUniqueCheck is left out of the remote call, so asking for it has no effect there.
  // unlockAfter and reposition are honoured on both paths by being passed on in the same order.
  if (core_->IsRemote()) return core_->parts_->remote.ModifyRecord(buffer, unlockAfter, reposition);
  return core_->parts_->edits.ModifyRecord(buffer, unlockAfter, reposition, skipUniqueCheck);
}
auto TOstrakCursor::DeleteRecord(uint8_t* buffer, bool reposition) -> TWriteResult {
  if (core_->IsRemote()) return core_->parts_->remote.DeleteRecord(buffer, reposition);
  return core_->parts_->edits.DeleteRecord(buffer, reposition);
}
auto TOstrakCursor::CancelRecord() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.CancelRecord();
  core_->parts_->edits.CancelRecord();
}
auto TOstrakCursor::ApplyDefaultValues(uint8_t* buffer) -> void { core_->parts_->edits.ApplyDefaultValues(buffer); }
auto TOstrakCursor::ClearRecordBuffer(uint8_t* buffer) const -> void {
  std::as_const(core_->parts_->edits).ClearRecordBuffer(buffer);
}
auto TOstrakCursor::CheckConstraints(const uint8_t* buffer) -> void { core_->parts_->edits.CheckConstraints(buffer); }
// Derives the digest from the record in buffer and writes it to digest without storing it in the
// record, which is const here. To put it in place, follow with SetRecordHash.
auto TOstrakCursor::ComputeRecordHash(const uint8_t* buffer, uint8_t* digest) -> void {
  core_->parts_->edits.ComputeRecordHash(buffer, digest);
}
auto TOstrakCursor::GetCurRecord(uint8_t* buffer, bool lock) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.GetCurRecord(buffer, lock);
  return core_->parts_->position.GetCurRecord(buffer, lock);
}
// Overload with an extra output: result is filled by reference next to the returned code. The two
// overloads call different overloads below, so a change in one path is not picked up by the other.
auto TOstrakCursor::GetCurRecord(uint8_t* buffer, bool lock, TWriteResult& result) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.GetCurRecord(buffer, lock, result);
  return core_->parts_->position.GetCurRecord(buffer, lock, result);
}
auto TOstrakCursor::CloneCurRecord(uint8_t* buffer) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.CloneCurRecord(buffer);
  return core_->parts_->position.CloneCurRecord(buffer);
}
// The uint16_t returned is a status and not a number of bytes or rows. Look at it before using
// buffer, since running past the last record has to be reported this way and not by an exception
// of the face.
auto TOstrakCursor::GetNextRecord(uint8_t* buffer) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.GetNextRecord(buffer);
  return core_->parts_->position.GetNextRecord(buffer);
}
auto TOstrakCursor::GetPriorRecord(uint8_t* buffer) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.GetPriorRecord(buffer);
  return core_->parts_->position.GetPriorRecord(buffer);
}
// count is a reference and so can differ after the call. If a caller asks for 50 rows and count
// comes back as 12, rows 13 to 50 of the buffers must not be read. Set count anew before each
// block call, or the next one asks for 12.
auto TOstrakCursor::ReadFirstRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadFirstRecordBlock(count, records, bookmarks);
  return core_->parts_->position.ReadFirstRecordBlock(count, records, bookmarks);
}
auto TOstrakCursor::ReadNextRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadNextRecordBlock(count, records, bookmarks);
  return core_->parts_->position.ReadNextRecordBlock(count, records, bookmarks);
}
auto TOstrakCursor::ReadPriorRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadPriorRecordBlock(count, records, bookmarks);
  return core_->parts_->position.ReadPriorRecordBlock(count, records, bookmarks);
}
auto TOstrakCursor::ReadLastRecordBlock(int32_t& count, uint8_t* records, uint8_t* bookmarks) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadLastRecordBlock(count, records, bookmarks);
  return core_->parts_->position.ReadLastRecordBlock(count, records, bookmarks);
}
// recNo and count are both int32_t and stand next to each other, but only count is a reference.
// Passing a literal for count is rejected by the compiler, which catches most swapped calls.
auto TOstrakCursor::ReadAbsoluteRecordBlock(int32_t recNo, int32_t& count, uint8_t* records, uint8_t* bookmarks)
    -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadAbsoluteRecordBlock(recNo, count, records, bookmarks);
  return core_->parts_->position.ReadAbsoluteRecordBlock(recNo, count, records, bookmarks);
}
// offset is signed, so the block can be asked for on either side of the bookmark. restorePosition
// concerns where the cursor is left afterwards, which matters to a caller that goes on with
// GetNextRecord.
auto TOstrakCursor::ReadBookmarkRecordBlock(int32_t offset, const uint8_t* bookmark, bool restorePosition,
                                            int32_t& count, uint8_t* records, uint8_t* bookmarks) -> uint16_t {
  if (core_->IsRemote()) return core_->parts_->remote.ReadBookmarkRecordBlock(offset, bookmark, restorePosition, count, records, bookmarks);
  return core_->parts_->position.ReadBookmarkRecordBlock(offset, bookmark, restorePosition, count, records, bookmarks);
}
// count is by value here, unlike in the block reads, so a smaller number cannot be reported
// through it. Locally the edits part does this, not the position part that read the block.
auto TOstrakCursor::RefreshRecordBlock(int32_t count, uint8_t* records, uint8_t* bookmarks) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.RefreshRecordBlock(count, records, bookmarks);
  core_->parts_->edits.RefreshRecordBlock(count, records, bookmarks);
}
// The rows arrive packed in one const block with its size, while record and bookmark are single
// writable buffers, so the rows pass through record in turn. count is a reference and should be
// read again afterwards to see how far the block got.
auto TOstrakCursor::AddRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                   const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.AddRecordBlock(count, packed, packedSize, transfer, record, bookmark);
  core_->parts_->edits.AddRecordBlock(count, packed, packedSize, transfer, record, bookmark);
}
auto TOstrakCursor::UpdateRecordBlock(int32_t& count, const uint8_t* packed, size_t packedSize,
                                      const TOstrakFieldTransfer* transfer, uint8_t* record, uint8_t* bookmark)
    -> void {
  if (core_->IsRemote()) return core_->parts_->remote.UpdateRecordBlock(count, packed, packedSize, transfer, record, bookmark);
  core_->parts_->edits.UpdateRecordBlock(count, packed, packedSize, transfer, record, bookmark);
}
// Asked and done are kept apart: count is by value, and deleted reports back. If 20 are asked for
// and deleted ends at 7, the caller still has its 20 to compare with, which the add and update
// calls overwrite.
auto TOstrakCursor::DeleteRecordBlock(int32_t count, int32_t& deleted, uint8_t* records, uint8_t* bookmarks) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.DeleteRecordBlock(count, deleted, records, bookmarks);
  core_->parts_->edits.DeleteRecordBlock(count, deleted, records, bookmarks);
}
// isKey tells how source is to be read, as a ready key or as a record, and the pointer type cannot
// show the difference. With the wrong flag the bytes are still accepted here and are misread
// further down.
auto TOstrakCursor::Find(bool isKey, const uint8_t* source, int32_t fieldCount, bool nearest, uint16_t partialLength,
                         uint8_t* result) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.Find(isKey, source, fieldCount, nearest, partialLength, result);
  return core_->parts_->position.Find(isKey, source, fieldCount, nearest, partialLength, result);
}
// Goes to the position part without a remote test, although Find and FindKey on either side of it
// have one. Do not use it as a drop-in for FindKey on a remote cursor.
auto TOstrakCursor::FindRecordByKey(const uint8_t* record, uint8_t* result) -> bool {
  return core_->parts_->position.FindRecordByKey(record, result);
}
auto TOstrakCursor::FindKey(const uint8_t* record, int32_t fieldCount) -> bool {
  if (core_->IsRemote()) return core_->parts_->remote.FindKey(record, fieldCount);
  return core_->parts_->position.FindKey(record, fieldCount);
}
// fieldNumbers is a bare array whose length is fieldCount, which comes first. The values are in
// record form in one buffer, in contrast to Find, which can also take a key.
auto TOstrakCursor::Locate(uint16_t fieldCount, const uint16_t* fieldNumbers, const uint8_t* values,
                           bool caseInsensitive, uint16_t partialLength, uint8_t* result) -> bool {
  if (core_->IsRemote())
    return core_->parts_->remote.Locate(fieldCount, fieldNumbers, values, caseInsensitive, partialLength, result);
  return core_->parts_->position.Locate(fieldCount, fieldNumbers, values, caseInsensitive, partialLength, result);
}
// indexNumber is an output that means something only when the method returns true; a caller that
// ignores the bool may go on with whatever the variable held before.
auto TOstrakCursor::FindIndexForFields(uint16_t fieldCount, const uint16_t* fieldNumbers, bool caseInsensitive,
                                       bool checkDescending, uint32_t& indexNumber) const -> bool {
  return std::as_const(*core_->parts_).indexes.FindIndexForFields(fieldCount, fieldNumbers, caseInsensitive,
                                                                   checkDescending, indexNumber);
}
auto TOstrakCursor::IndexMatchesFields(const TOstrakIndexDesc& wanted, const TOstrakIndexDesc& candidate,
                                       bool checkDescending, bool ignoreFieldCount) const -> bool {
  return std::as_const(*core_->parts_).indexes.IndexMatchesFields(wanted, candidate, checkDescending, ignoreFieldCount);
}
// Each end has its own field count, so the two may bind a different number of leading fields. For
// an index on three fields, a start on two and an end on one is passed as 2 and 1. isKey applies
// to both buffers at once, so they have to be in the same form.
auto TOstrakCursor::SetRange(bool isKey, const uint8_t* start, int32_t startFieldCount, const uint8_t* end,
                             int32_t endFieldCount) -> void {
  if (core_->IsRemote()) return core_->parts_->remote.SetRange(isKey, start, startFieldCount, end, endFieldCount);
  core_->parts_->position.SetRange(isKey, start, startFieldCount, end, endFieldCount);
}
auto TOstrakCursor::ResetRange() -> void {
  if (core_->IsRemote()) return core_->parts_->remote.ResetRange();
  core_->parts_->position.ResetRange();
}
auto TOstrakCursor::OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                             uint32_t& size, bool noRequest) -> void {
  if (core_->IsRemote())
    return core_->parts_->remote.OpenBlob(fieldNo, record, mode, useTableDefs, transient, size, noRequest);
  // noRequest is meant for the remote part and is not passed on here. size is filled by reference
  // on both paths.
  core_->parts_->blobs.OpenBlob(fieldNo, record, mode, useTableDefs, transient, size);
}
// Returns a reference, which cannot stand for "no such blob". Where the handle may have been
// closed, ask IsOpenBlob first.
auto TOstrakCursor::GetOpenBlob(int32_t handle) const -> TOstrakBlobBuffer& {
  return std::as_const(*core_->parts_).blobs.GetOpenBlob(handle);
}
auto TOstrakCursor::IsOpenBlob(int32_t handle) const -> bool { return std::as_const(*core_->parts_).blobs.IsOpenBlob(handle); }
// bytesRead is separate from count because a read near the end of the blob can yield less. With a
// blob of 100 bytes, offset 80 and count 50, no more than 20 bytes can be there, so go by
// bytesRead. There is no remote branch in this or the other blob calls below; OpenBlob has one.
auto TOstrakCursor::GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
                            uint32_t& bytesRead, bool useTableDefs) -> void {
  core_->parts_->blobs.GetBlob(fieldNo, record, offset, buffer, count, bytesRead, useTableDefs);
}
auto TOstrakCursor::PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
                            bool useTableDefs) -> void {
  core_->parts_->blobs.PutBlob(fieldNo, record, offset, buffer, count, useTableDefs);
}
auto TOstrakCursor::TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs) -> void {
  core_->parts_->blobs.TruncateBlob(fieldNo, record, newSize, useTableDefs);
}
auto TOstrakCursor::GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs) -> void {
  core_->parts_->blobs.GetBlobSize(fieldNo, record, size, useTableDefs);
}
// remoteFlag goes on to the blobs part without being looked at here. The same holds for localOnly
// in FreeAllBlobs: what to do about a server is decided there and not by an IsRemote test on this
// level.
auto TOstrakCursor::FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag) -> void {
  core_->parts_->blobs.FreeBlob(fieldNo, record, useTableDefs, remoteFlag);
}
auto TOstrakCursor::FreeAllBlobs(bool all, bool localOnly) -> void { core_->parts_->blobs.FreeAllBlobs(all, localOnly); }
auto TOstrakCursor::FreeRecordBlobs(uint8_t* record) -> void { core_->parts_->blobs.FreeRecordBlobs(record); }
auto TOstrakCursor::OpenRecordBlobs(uint8_t* record, bool useTableDefs) -> void {
  core_->parts_->blobs.OpenRecordBlobs(record, useTableDefs);
}
auto TOstrakCursor::GetPhysicalRecordCount() const -> uint32_t {
  return core_->parts_->table.GetPhysicalRecordCount();
}
auto TOstrakCursor::GetIndexPageCount() const -> uint32_t { return core_->parts_->table.GetIndexPageCount(); }
auto TOstrakCursor::GetBlobBlockCount() const -> uint32_t { return core_->parts_->table.GetBlobBlockCount(); }
auto TOstrakCursor::GetDescription() const -> std::string { return core_->parts_->table.GetDescription(); }
auto TOstrakCursor::GetLastUpdated() const -> double { return core_->parts_->table.GetLastUpdated(); }
auto TOstrakCursor::IsEncrypted() const -> bool { return core_->parts_->table.IsEncrypted(); }
auto TOstrakCursor::GetPassword() const -> std::string { return core_->parts_->table.GetPassword(); }
// words is the output list. text comes with an explicit length, so the length and not a
// terminating zero has to be right; pass the byte count of the piece to be split.
auto TOstrakCursor::SplitWords(const std::string& tableName, const std::string& fieldName, const char* text,
                               int32_t length, TOstrakLocaleStringList& words, bool countOccurrences,
                               bool allowWildcards) -> void {
  core_->parts_->text.SplitWords(tableName, fieldName, text, length, words, countOccurrences, allowWildcards);
}
// Search text first, then field text, each as pointer and length. The overload with a field number
// reverses both habits: the column's value comes first, then the words, and each length stands
// before its pointer. Compare the order with care when changing a call from one to the other.
auto TOstrakCursor::TextSearch(const std::string& fieldName, const char* searchText, int32_t searchLength,
                               const char* fieldText, int32_t fieldLength) -> bool {
  return core_->parts_->text.TextSearch(fieldName, searchText, searchLength, fieldText, fieldLength);
}
auto TOstrakCursor::TextOccurs(const std::string& fieldName, const char* searchText, int32_t searchLength,
                               const char* fieldText, int32_t fieldLength) -> int32_t {
  return core_->parts_->text.TextOccurs(fieldName, searchText, searchLength, fieldText, fieldLength);
}
auto TOstrakCursor::TextSearch(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                               const char* value, int32_t wordsLength, const char* words) -> bool {
  return core_->parts_->text.TextSearch(fieldNumber, columnName, valueLength, value, wordsLength, words);
}
// Gives a number where TextSearch gives a yes or no, with the same argument order as the numbered
// TextSearch: value length, value, words length, words.
auto TOstrakCursor::TextOccurs(uint16_t fieldNumber, const std::string& columnName, int32_t valueLength,
                               const char* value, int32_t wordsLength, const char* words) -> int32_t {
  return core_->parts_->text.TextOccurs(fieldNumber, columnName, valueLength, value, wordsLength, words);
}
auto TOstrakCursor::GetLastAutoIncValue() -> uint32_t { return core_->parts_->table.GetLastAutoIncValue(); }
auto TOstrakCursor::LoadTextIndexParams() -> void { core_->parts_->text.LoadTextIndexParams(); }
// Hands out the part's own list by reference, so later changes to the text parameters can show
// through it. The two character sets below are written into a set the caller supplies instead and
// stay as they are afterwards.
auto TOstrakCursor::GetTextIndexStopWords() -> const TOstrakLocaleStringList& { return core_->parts_->text.GetTextIndexStopWords(); }
auto TOstrakCursor::GetTextIndexSpaceChars(TOstrakCharSet& set) -> void { core_->parts_->text.GetTextIndexSpaceChars(set); }
auto TOstrakCursor::GetTextIndexIncludeChars(TOstrakCharSet& set) -> void { core_->parts_->text.GetTextIndexIncludeChars(set); }
// Sets all three text parameters together; to change one, read the other two first and pass them
// back. stopWords is a pointer, the two sets are references.
auto TOstrakCursor::SetTextIndexParams(const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                       const TOstrakCharSet& includeChars) -> void {
  core_->parts_->text.SetTextIndexParams(stopWords, spaceChars, includeChars);
}
auto TOstrakCursor::CurrentRecord() const -> uint8_t* { return std::as_const(*core_).CurrentRecord(); }
// A reference to the live counters: they go on changing with the cursor. Copy the struct to
// compare the state before and after an operation.
auto TOstrakCursor::GetStats() const -> const TCursorStats& { return core_->Stats; }
auto TOstrakCursor::ReadLock() -> bool { return core_->ReadLock(); }
// make returns a unique_ptr, so the new object's ownership passes to the core's side, while the
// caller gets a bare pointer to look at. Do not delete it.
auto TOstrakCursor::TriggerRecordMadeBy(const std::function<std::unique_ptr<TOstrakBaseObject>()>& make)
    -> TOstrakBaseObject* {
  return core_->TriggerRecordMadeBy(make);
}
// visit receives each buffer as const and is run by the blobs part during its own walk over the
// open blobs. Do not open or free blobs from inside it, since that could change the collection
// being walked.
auto TOstrakCursor::ForEachOpenBlob(const std::function<void(const TOstrakBlobBuffer&)>& visit) const -> void {
  std::as_const(*core_->parts_).blobs.ForEachOpenBlob(visit);
}

}  // namespace ostrak
