// TOstrakRemote: the remote forms of the index and table maintenance
// operations. The face hands each over here first; each checks what the
// local one checks before its request (the rules are in Remote.h).
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/Position.h"
#include "dbengine/cursor/parts/Remote.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

// A server of this engine version or a later one gets the stream mode byte, and from
// LoadFromStream the record error flag as well. For an older one both are left out, which gives
// those requests a shorter layout.
constexpr int64_t kStreamModeVersion = 41700;

}  // namespace

// Indexes.

void TOstrakRemote::AddPrimaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                    bool sendDataLost) {
  (void)removeDuplicates;  // the request carries no value for it
  (void)sendProgress;      // the request says which callbacks are set instead
  (void)sendDataLost;
  // The definition came in by value, so whatever AddIndex fills in stays in this call's copy and
  // the caller's stays as it was.
  AddIndex(definition, true);
}

void TOstrakRemote::AddSecondaryIndex(TOstrakIndexDesc definition, bool removeDuplicates, bool sendProgress,
                                      bool sendDataLost) {
  (void)removeDuplicates;
  (void)sendProgress;
  (void)sendDataLost;
  AddIndex(definition, false);
}

// Runs the checks and completes the key before the request, so a refused definition costs no round
// trip. The client's own definitions change only in the reply step, once the server has answered;
// an error before that leaves them as they were.
void TOstrakRemote::AddIndex(TOstrakIndexDesc& definition, bool primary) {
  core_.RequireOpen();
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  core_.Indexes().CompleteNewIndexKey(definition, primary);
  RemoteCall(
      primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX,
      [&] {
        // The client's position leads the request, so that the server can synchronise its cursor
        // to it before the table changes.
        WritePositionValues();
        WriteRequestData(definition.Bytes.data(), kIndexDescSize);
        WriteRequestU8(core_.ProgressCallback.Code != nullptr ? 1 : 0);
        // The flag is the last byte of the request, so leaving it out for an older server shifts
        // none of the other fields.
        if (GetRemoteEngineVersion() >= kRemoteIndexDataLostVersion)
          WriteRequestU8(core_.DataLostCallback.Code != nullptr ? 1 : 0);
      },
      [&] {
        // The server built it: the client's copy of the definitions
        // follows, before the state, whose bookmark is the current
        // index's (a new primary changes index 0's).
        if (primary)
          core_.table_->AddPrimaryIndex(definition);
        else
          core_.table_->AddSecondaryIndex(definition);
        core_.Position().ReturnToIndex(core_.Index.Number);
        ReadRemoteCursorState();
      });
}

// Both the name and the slot are needed: the server is told the name, while the client's copy of
// the definitions is dropped by slot. The slot is looked up before the request, so an unknown name
// is dealt with while both sides still have all their indexes.
void TOstrakRemote::DeleteIndex(const std::string& name) {
  core_.RequireOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  const uint32_t slot = core_.Indexes().IndexSlotNamed(name, true);
  RemoteCall(
      REQUEST_DELETEINDEX,
      [&] {
        WritePositionValues();
        WriteRequestString(name);
      },
      [&] { ForgetIndexes({slot}); });
}

void TOstrakRemote::DeleteAllIndexes() {
  core_.RequireOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  std::vector<uint32_t> slots;
  // The counter starts one above the last secondary index and drops before each use: with 3
  // secondary indexes the slots are 3, 2, 1, 0, and with none just 0, the primary. Going from the
  // top keeps the lower numbers in the list valid even if a drop moves later slots down.
  for (uint32_t n = core_.table_->GetSecondaryIndexCount() + 1; n-- > 0;) slots.push_back(n);
  RemoteCall(
      REQUEST_DELETEALLINDEXES, [&] { WritePositionValues(); }, [&] { ForgetIndexes(slots); });
}

// Runs inside the reply step of both deletions, while the cursor state in the reply is still
// unread. The slots are dropped in the order given, so a caller with several must list the highest
// first.
void TOstrakRemote::ForgetIndexes(const std::vector<uint32_t>& slots) {
  // The server deleted them and moved to the primary index: the client's
  // copy of the definitions follows (no pages here), then the state, whose
  // bookmark is the primary index's.
  for (const uint32_t slot : slots) {
    // The bound is tested before DropIndexDefinition gets the slot, so a number outside the index
    // slots raises instead of being used as one.
    if (slot >= kIndexSlotCount) core_.RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
    // The current index number is read afresh in each round, because the drop before it may have
    // led to another index. DropIndexDefinition answers with the number to go back to.
    core_.Position().ReturnToIndex(core_.Indexes().DropIndexDefinition(slot, true, core_.Index.Number));
  }
  // This has to come before the state is read: the bookmark in the state is taken in the size of
  // the selected index, and the server is on the primary one by now.
  core_.Position().ReturnToIndex(0);
  ReadRemoteCursorState();
}

// Turns a number into a name and leaves the request to the methods below. Besides kPhysicalOrder,
// the valid numbers run from 0 to the count of secondary indexes: with 2 of them 0, 1 and 2 pass
// and 3 raises. Choosing the current index again sends nothing.
void TOstrakRemote::SetIndexNumber(uint32_t indexNumber) {
  core_.RequireOpen();
  if (indexNumber == core_.Index.Number) return;
  if (indexNumber != kPhysicalOrder && indexNumber > core_.table_->GetSecondaryIndexCount())
    core_.RaiseNamedByDisplay(OSTRAK_INVALIDINDEXNAME, {}, std::to_string(indexNumber));
  // A server cursor chooses its index by name only.
  if (indexNumber == kPhysicalOrder) return SetIndex(kPhysicalOrder, kPhysicalOrderIndexName);
  SetIndexName(core_.GetIndexDef(indexNumber).Name());
}

// Two tests save a needless request. The name is compared first, but not in physical order, where
// a matching Index.Name does not show that the index is selected. The slot is compared next, which
// catches a name that leads to the selected index after all.
void TOstrakRemote::SetIndexName(const std::string& name) {
  core_.RequireOpen();
  if (!core_.IsPhysicalOrder() && SameNameIgnoreCase(name, core_.Index.Name)) return;
  const uint32_t slot = core_.Indexes().IndexSlotNamed(name, false);
  if (slot == core_.Index.Number) return;
  SetIndex(slot, name);
}

// The client's selection has to fit what is being written or read at each moment: the old index
// while the position is written, the new one while the reply is read. The name, not the slot, is
// what the server gets.
void TOstrakRemote::SetIndex(uint32_t slot, const std::string& name) {
  // The state that comes back is in the new index's bookmark size.
  const uint8_t saved = core_.Index.Number;
  core_.SelectIndex(slot);
  try {
    RemoteStateCall(REQUEST_SETINDEXNAME, [&] {
      // The position the server synchronises to is in the old index.
      core_.SelectIndex(saved);
      WritePositionValues();
      core_.SelectIndex(slot);
      WriteRequestString(name);
    });
  } catch (...) {
    // Wherever the call failed, the client returns to the index it started on, so its key size
    // fits the bookmark it still holds. The rethrow then passes on the first error.
    Quietly([&] { core_.SelectIndex(saved); });
    throw;
  }
}

// Text import and export, streams.

uint32_t TOstrakRemote::ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                    const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity,
                                    const std::string& dateFormat, const std::string& timeFormat, char decimalChar,
                                    bool firstLineNames, bool relayProgress) {
  core_.RequireOpen();
  (void)capacity;  // the server bounds the columns itself
  RemoteTextTransfer(REQUEST_IMPORTTABLE, fileName, delimiter, fieldCount, fieldDefs, dateFormat, timeFormat,
                     decimalChar, firstLineNames, relayProgress);
  // The result is 0 whatever the file held, so a caller can't take it as a count of imported rows.
  return 0;
}

uint32_t TOstrakRemote::ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                                    const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                                    const std::string& timeFormat, char decimalChar, bool firstLineNames,
                                    bool relayProgress) {
  core_.RequireOpen();
  RemoteTextTransfer(REQUEST_EXPORTTABLE, fileName, delimiter, fieldCount, fieldDefs, dateFormat, timeFormat,
                     decimalChar, firstLineNames, relayProgress);
  // As with the import, 0 is a fixed answer and says nothing about how many rows were written.
  return 0;
}

// The outputs are emptied ahead of the open check, so a caller that catches an error raised before
// the reply's length is accepted finds an empty buffer and size 0, not the result of an earlier
// call.
void TOstrakRemote::SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress) {
  buffer.clear();
  size = 0;
  core_.StreamGrowths = 0;
  core_.RequireOpen();
  const bool withMode = GetRemoteEngineVersion() >= kStreamModeVersion;
  RemoteCall(
      REQUEST_SAVETOSTREAM,
      [&] {
        WritePositionValues();
        // The mode sits between the position and the progress flag, so this test must agree with
        // what the server expects: a byte too many or too few would shift the flag after it.
        if (withMode) WriteRequestU8(mode);
        WriteRequestU8(relayProgress ? 1 : 0);
      },
      [&] {
        const uint32_t length = ReadReplyU32();
        // The length is tested before the buffer is sized by it. It has to fit the signed size
        // handed back and can't be more than the whole reply holds. A garbled 0xFFFFFFFF therefore
        // raises here instead of asking for 4 GB of memory.
        if (length > static_cast<uint32_t>(INT32_MAX) || length > RemoteSession().Reply().Header.TotalLength)
          core_.RaiseNamedByTable(OSTRAK_UNCOMPRESS);
        buffer.resize(length);
        ReadReplyExact(buffer.data(), length);
        size = static_cast<int32_t>(length);
        // The state comes after the stream's bytes in the reply, so it can be read only when
        // exactly that many have been taken.
        ReadRemoteCursorState();
      });
}

void TOstrakRemote::LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                                   bool relayRecordErrors) {
  core_.RequireOpen();
  const bool withMode = GetRemoteEngineVersion() >= kStreamModeVersion;
  // Null data and a size of 0 or less all become an empty stream. The cast is reached with a
  // positive size only, so -1 is sent as 0 and not as 4294967295.
  const uint32_t length = data == nullptr || size <= 0 ? 0 : static_cast<uint32_t>(size);
  RemoteStateCall(REQUEST_LOADFROMSTREAM, [&] {
    WritePositionValues();
    WriteRequestU32(length);
    WriteRequestData(data, length);
    if (withMode) WriteRequestU8(mode);
    WriteRequestU8(relayProgress ? 1 : 0);
    // The server is asked to relay record errors only if the caller wants them and a callback is
    // set; without one there is nothing here to answer them.
    if (withMode) WriteRequestU8(relayRecordErrors && core_.RecordErrorCallback.Code != nullptr ? 1 : 0);
  });
}

// Tables.

void TOstrakRemote::CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                                const std::string& password, const std::string& description, uint32_t indexPageSize,
                                uint32_t blobBlockSize, uint32_t lastAutoIncValue,
                                const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                const TOstrakCharSet& includeChars, bool replaceExisting,
                                std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                                std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate) {
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  // The fields and indexes are this call's own copies, and the request below writes them as they
  // stand after this check.
  TOstrakMaintenance(core_).CheckNewTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes, indexPageSize,
                                blobBlockSize, lastAutoIncValue);
  // Where replacing isn't allowed, a table that exists already is reported without a create
  // request. The flag still travels with the request, since another client may create the table
  // between this test and the server's work.
  if (!replaceExisting && core_.database_->TableExists(core_.tableName_, false, core_.TemporaryTable))
    core_.RaiseNamedByDisplay(OSTRAK_TABLEEXISTS);
  RemoteCall(REQUEST_CREATETABLE,
             [&] {
               WriteRequestString(core_.tableName_);
               WriteRequestU8(core_.TemporaryTable ? 1 : 0);
               WriteRemoteTableAttributes(locale, userMajorVersion, userMinorVersion, encrypted, password, description,
                                          indexPageSize, blobBlockSize, lastAutoIncValue);
               WriteRemoteTextParams(stopWords, spaceChars, includeChars);
               WriteRequestU8(replaceExisting ? 1 : 0);
               WriteRemoteDefinitions(fields, secondaryCount, indexes);
             },
             {});
  // Reached only when the create request raised nothing. If opening fails, nothing here takes the
  // new table back.
  if (openAfterCreate) core_.Open();
}

// The cursor must be closed, so there is no position to send, and the server learns from the old
// name which table is meant. The other operations on a closed table name theirs in the same way.
void TOstrakRemote::RenameTable(const std::string& newName) {
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  RemoteCall(REQUEST_RENAMETABLE,
             [&] {
               WriteRequestString(core_.tableName_);
               WriteRequestString(newName);
             },
             {});
}

void TOstrakRemote::AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                               const std::string& password, const std::string& description, uint32_t indexPageSize,
                               uint32_t blobBlockSize, int32_t lastAutoIncValue,
                               const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                               const TOstrakCharSet& includeChars, bool noBackup, bool relayProgress,
                               bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs, uint8_t indexCount,
                               std::vector<TOstrakIndexDesc> indexDefs) {
  // The commit is skipped in one case only: ResultSet is set and SqlSource is not. The other three
  // combinations commit first.
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  TOstrakMaintenance(core_).CheckNewTableDefinition(localeId, encrypted, password, fieldDefs, indexCount, indexDefs, indexPageSize,
                                blobBlockSize, static_cast<uint32_t>(lastAutoIncValue));
  RemoteCall(REQUEST_ALTERTABLE,
             [&] {
               WriteRequestString(core_.tableName_);
               // The last auto-increment value is signed in this method but unsigned in the check
               // and in the attributes. The cast keeps its bits, so -1 goes out as 4294967295.
               WriteRemoteTableAttributes(localeId, userMajorVersion, userMinorVersion, encrypted, password,
                                          description, indexPageSize, blobBlockSize,
                                          static_cast<uint32_t>(lastAutoIncValue));
               WriteRemoteTextParams(stopWords, spaceChars, includeChars);
               WriteRequestU8(noBackup ? 1 : 0);
               WriteRequestU8(relayProgress ? 1 : 0);
               WriteRequestU8(relayDataLost ? 1 : 0);
               WriteRemoteDefinitions(fieldDefs, indexCount, indexDefs);
             },
             {});
}

uint32_t TOstrakRemote::OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress) {
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  // The server's reply carries no count.
  RemoteCall(REQUEST_OPTIMIZETABLE,
             [&] {
               WriteRequestString(core_.tableName_);
               WriteRequestString(indexName);
               WriteRequestU8(noBackup ? 1 : 0);
               WriteRequestU8(reportProgress ? 1 : 0);
             },
             {});
  return 0;
}

// Unlike the operations that work on a closed table, this one needs the cursor open. The source is
// the table of the server's cursor, so only the destination is named, and the reply brings the
// cursor's state back.
void TOstrakRemote::CopyTable(const std::string& destinationDatabase, const std::string& destinationTable,
                              bool copyIndexes, bool reportProgress, bool copyData) {
  core_.CommitBeforeTableChange();
  core_.RequireOpen();
  RemoteStateCall(REQUEST_COPYTABLE, [&] {
    WriteRequestString(destinationDatabase);
    WriteRequestString(destinationTable);
    WriteRequestU8(copyIndexes ? 1 : 0);
    WriteRequestU8(reportProgress ? 1 : 0);
    // As the last byte it can be left out for an older server without moving the flags before it.
    if (GetRemoteEngineVersion() >= kRemoteCopyDataVersion) WriteRequestU8(copyData ? 1 : 0);
  });
}

void TOstrakRemote::UpgradeTable(bool relaySteppedProgress, bool relayLog) {
  // The same exception as in AlterTable: no commit for a ResultSet cursor without SqlSource.
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  if (!core_.Exclusive) core_.RaiseNamedByTable(OSTRAK_NEEDEXCLACCESS);
  core_.CheckWritable();
  RemoteCall(REQUEST_UPGRADETABLE,
             [&] {
               WriteRequestString(core_.tableName_);
               WriteRequestU8(relaySteppedProgress ? 1 : 0);
               WriteRequestU8(relayLog ? 1 : 0);
             },
             {});
}

bool TOstrakRemote::EmptyResultForReuse() {
  // Only a local result's files are cut for reuse; a remote cursor keeps none.
  return false;
}

bool TOstrakRemote::RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                                bool forceIndexRebuild) {
  if (!(core_.ResultSet && !core_.SqlSource)) core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  if (!core_.Exclusive) core_.RaiseNamedByTable(OSTRAK_NEEDEXCLACCESS);
  // A run that only verifies is not held to write access, so a read-only cursor can ask for it.
  // Exclusive access is required in both cases.
  if (!verifyOnly) core_.CheckWritable();
  bool sound = false;
  RemoteCall(
      REQUEST_REPAIRTABLE,
      [&] {
        WriteRequestString(core_.tableName_);
        WriteRequestU8(verifyOnly ? 1 : 0);
        WriteRequestU8(assignBlobStamps ? 1 : 0);
        WriteRequestU8(relaySteppedProgress ? 1 : 0);
        WriteRequestU8(relayLog ? 1 : 0);
        WriteRequestU8(forceIndexRebuild ? 1 : 0);
      },
      [&] { sound = ReadReplyU8() != 0; });
  return sound;
}

}  // namespace ostrak
