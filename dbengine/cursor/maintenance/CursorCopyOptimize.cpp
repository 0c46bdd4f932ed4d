// TOstrakMaintenance: optimizing a table (written anew in the order of an index)
// and copying a table or a cursor's view into another table, both record by
// record through a second cursor.
//
// Rules kept here:
// - The new table carries the source's settings, definitions, RecordIDs,
//   last auto-increment value and last RecordID.
// - Optimize changes the source only once every record is written: the new
//   files replace the old ones through the database's one table swap
//   (ReplaceTableFiles), which puts the old files back when any move fails.
// - A copy maps each copied position to its source position: hidden fields
//   are left out, the copied fields and the keys of the kept indexes are
//   numbered by their new positions, and an index naming a field that is
//   not copied is dropped (a dropped primary index becomes the default one).
// - In a server session a copy asks for right 4 on the destination before
//   anything opens there; an unknown destination (no directory) is 11288.
// - Progress: n of the view's count in percent, reported in the session's
//   steps, and 100 once at the end.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/maintenance/WorkTable.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {

constexpr int32_t kCreateTablesRight = 4;

// Progress of a copy loop: the percentage of the view written, reported
// when it has moved by at least the step, and 100 once at the end.
class TCopyProgress {
 public:
  TCopyProgress(TOstrakCursorCore& cursor, uint32_t total)
      : cursor_(cursor), total_(total), step_(cursor.GetProgressStep()) {}
  void Written(uint32_t n) {
    if (total_ == 0) return;
    const auto percent = static_cast<uint16_t>(std::min<uint64_t>(uint64_t{n} * 100 / total_, 100));
    if (last_ + step_ <= percent) Report(percent);
  }
  bool Finished() const { return last_ == 100; }
  void Report(uint16_t percent) {
    cursor_.DoProgress(percent);
    last_ = percent;
  }

 private:
  TOstrakCursorCore& cursor_;
  uint32_t total_;
  uint16_t step_;
  uint16_t last_ = 0;
};

// The target's default record with the source record's values (`positions`:
// the source position of each target position), its RecordID (and RecordHash
// when given) and its BLOBs read whole, appended; BLOBs of both sides freed
// also on error.
void CopyRecord(TOstrakCursorCore& source, uint8_t* record, TOstrakCursor& target, uint8_t* buffer,
                const std::vector<uint16_t>& positions, bool keepHash, std::vector<uint8_t>& value) {
  try {
    target.ApplyDefaultValues(buffer);
    for (uint16_t to = 1; to <= positions.size(); ++to) {
      const uint16_t from = positions[to - 1];
      bool isNull = false;
      source.parts_->fields.GetFieldValue(from, record, value.data(), isNull);
      if (isNull) {
        target.SetFieldValue(to, buffer, nullptr, false, 0);
      } else if (source.parts_->fields.GetFieldDef(from).DataType() == kTypeBlob) {
        uint32_t size = 0, read = 0;
        source.parts_->blobs.OpenBlob(from, record, kBlobRead, false, true, size);
        std::vector<uint8_t> content(size);
        if (size > 0) source.parts_->blobs.GetBlob(from, record, 0, content.data(), size, read, false);
        uint32_t targetSize = 0;
        target.OpenBlob(to, buffer, kBlobReadWrite, false, true, targetSize);
        if (read > 0) target.PutBlob(to, buffer, 0, content.data(), read, false);
      } else {
        target.SetFieldValue(to, buffer, value.data(), false, 0);
      }
    }
    TOstrakCursor::SetRecordID(buffer, TOstrakCursor::GetRecordID(record));
    if (keepHash) {
      uint8_t hash[16];
      TOstrakTableAccess::GetRecordHash(record, hash);
      TOstrakTableAccess::SetRecordHash(buffer, hash);
    }
    target.AppendRecord(buffer, false, !keepHash, true, true, false);
  } catch (...) {
    Quietly([&] { source.parts_->blobs.FreeAllBlobs(false, false); });
    Quietly([&] { target.FreeAllBlobs(false, false); });
    throw;
  }
  source.parts_->blobs.FreeAllBlobs(false, false);
  target.FreeAllBlobs(false, false);
}

// `index` with its key fields renumbered for the copied fields
// (`numbers`: the source number of each copied field, in target order);
// false when a key field is not copied. RecordID and RecordHash stay.
bool RenumberKeys(TOstrakIndexDesc& index, const std::vector<uint16_t>& numbers) {
  for (uint32_t k = 0; k < kMaxKeyFields && index.FieldNumber(k) != 0; ++k) {
    const uint16_t n = index.FieldNumber(k);
    if (n == kRecordIDFieldNumber || n == kRecordHashFieldNumber) continue;
    const auto at = std::find(numbers.begin(), numbers.end(), n);
    if (at == numbers.end()) return false;
    index.SetFieldNumber(k, static_cast<uint16_t>(at - numbers.begin() + 1));
  }
  return true;
}

// A table name without its data file's extension.
std::string BareName(const std::string& name, const std::string& extension) {
  std::string bare;
  RemoveFileExt(name, extension, bare);
  return bare;
}

}  // namespace

void TOstrakMaintenance::CreateCopyTarget(TOstrakCursor& target, std::vector<TOstrakFieldDesc> fields,
                                     uint8_t secondaryCount, std::vector<TOstrakIndexDesc> indexes,
                                     bool openAfterCreate) {
  TOstrakCharSet spaces, includes;
  core_.parts_->text.GetTextIndexSpaceChars(spaces);
  core_.parts_->text.GetTextIndexIncludeChars(includes);
  const TOstrakLocaleStringList& stopWords = core_.parts_->text.GetTextIndexStopWords();
  target.CreateTable(core_.parts_->table.GetLocaleID(), core_.parts_->table.GetUserMajorVersion(), core_.parts_->table.GetUserMinorVersion(), core_.parts_->table.IsEncrypted(), core_.parts_->table.GetPassword(),
                     core_.parts_->table.GetDescription(), core_.parts_->table.GetIndexPageSize(), core_.parts_->table.GetBlobBlockSize(), core_.parts_->table.GetLastAutoIncValue(), &stopWords,
                     spaces, includes, true, std::move(fields), secondaryCount, std::move(indexes),
                     openAfterCreate);
}

uint32_t TOstrakMaintenance::CopyViewInto(TOstrakCursor& target, const std::vector<uint16_t>& positions,
                                     bool copying, bool& finished) {
  target.KeepRecordIDs = true;
  target.NoTriggers = true;
  target.KeepTrailingBlanks = true;  // values are stored as they are
  CoreOf(target).SelectIndex(kPhysicalOrder);
  CoreOf(target).parts_->view.RebuildRangeAndFilter();
  std::vector<uint8_t> buffer(CoreOf(target).parts_->fields.RecordSize);
  std::vector<uint8_t> value(kMaxStoredRecordSize);
  uint32_t n = 1;
  core_.parts_->position.SetToFirstRecord();
  TCopyProgress progress(core_, core_.parts_->position.GetRecordCount());
  while (!core_.parts_->position.IsEof()) {
    uint8_t* record = core_.CurrentRecord();
    core_.ReadRecordInto(core_.parts_->position.GetPhysicalRecNo(), record);
    if (!copying || TOstrakCursor::GetRecordStatus(record) != 1) {
      core_.parts_->fields.EvaluateComputedFields(record);
      CopyRecord(core_, record, target, buffer.data(), positions, copying, value);
      progress.Written(n);
      ++n;
    }
    core_.parts_->position.MoveBy(1);
  }
  finished = progress.Finished();
  target.SetLastAutoIncValue(core_.parts_->table.GetLastAutoIncValue());
  CoreOf(target).parts_->table.SetLastRecordID(core_.parts_->table.GetLastRecordID());
  return n;
}

// Chooses the index the optimized table follows (the primary for an empty
// name); 10022 for a name that is none of the table's.
void TOstrakMaintenance::SelectOptimizeIndex(const std::string& indexName) {
  core_.SelectIndex(core_.parts_->indexes.IndexSlotNamed(indexName, true));
  core_.parts_->view.RebuildRangeAndFilter();
}

TOstrakDatabaseManager* TOstrakMaintenance::OpenWorkDatabase() {
  TOstrakSessionManager* session = core_.Session();
  if (core_.database_->IsMemoryDatabase()) return session->OpenDataDirectory("Memory", "Temp", true, false, false);
  if (core_.Engine().CreateTempTablesInDatabase)
    return session->OpenDataDirectory(core_.database_->Name, core_.database_->Directory, false, false, false);
  const std::string directory = session->GetPrivateDirectory();
  return session->OpenDataDirectory(directory, directory, false, false, false);
}

uint32_t TOstrakMaintenance::OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress) {
  (void)reportProgress;  // only tells a server what to relay
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  core_.CheckExclusive();
  core_.CheckWritable();
  // Closing clears the callbacks; the caller set them on the closed cursor
  // for this run, and gets them back as they were.
  const TOstrakMethodRef callbacks[4] = {core_.SteppedProgressCallback, core_.LogCallback, core_.ProgressCallback,
                                         core_.DataLostCallback};
  auto restoreCallbacks = [&] { core_.SetCallbacks(callbacks[0], callbacks[1], callbacks[2], callbacks[3]); };
  uint32_t result = 0;
  try {
    core_.Open(false, nullptr);
    SelectOptimizeIndex(indexName);
    TOstrakWorkTable work(core_.Session(), OpenWorkDatabase());
    const std::string targetName = work.FreeTableName();
    TOstrakCursor& target = work.NewCursor(targetName, core_.tableName_);
    const uint8_t secondaryCount = core_.table_->GetSecondaryIndexCount();
    std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
    for (uint32_t slot = 0; slot <= secondaryCount; ++slot) indexes[slot] = core_.GetIndexDef(slot);
    indexes[kTextIndexSlot] = core_.GetIndexDef(kTextIndexSlot);
    CreateCopyTarget(target, core_.parts_->fields.FieldDefs, secondaryCount, std::move(indexes), true);
    std::vector<uint16_t> positions(core_.parts_->fields.FieldCount);
    for (uint16_t p = 1; p <= core_.parts_->fields.FieldCount; ++p) positions[p - 1] = p;
    bool finished = false;
    const uint32_t n = CopyViewInto(target, positions, false, finished);
    target.Close(true);
    core_.Close(true);
    core_.database_->ReplaceTableFiles(core_.tableName_, work.Database(), targetName, !noBackup);
    restoreCallbacks();
    // The end is reported once the new table is in place.
    if (!finished) core_.DoProgress(100);
    result = n;
  } catch (...) {
    Quietly([&] { core_.Close(true); });
    restoreCallbacks();
    throw;
  }
  return result;
}

TOstrakDatabaseManager* TOstrakMaintenance::OpenCopyDestination(const std::string& destinationDatabase,
                                                           const std::string& destinationTable) {
  TOstrakSessionManager* session = core_.Session();
  std::string text;
  RemoveTrailingPathDelimiters(destinationDatabase, text);
  if (session->IsServerSession()) {
    std::string name = core_.database_->Name;
    if (!text.empty()) TrimPathDelimiters(text, name);
    // A client names a table, never a path; and a database it may not
    // create tables in is not opened at all.
    const std::string bare = BareName(destinationTable, core_.Engine().TableDataExtension);
    if (!IsSafeTableName(std::string(platform::TrimBlanks(bare))))
      core_.Engine().RaiseError(OSTRAK_OSEACCES, {}, {}, name, destinationTable);
    std::string directory;
    session->DoGetDatabaseDirectory(name, directory);
    if (platform::TrimBlanks(directory).empty()) core_.Engine().RaiseError(OSTRAK_REMOTENOTAUTH, {}, {}, name);
    uint32_t rights = 0;
    session->DoGetDatabaseRights(name, rights);
    if ((rights & (1u << kCreateTablesRight)) == 0) core_.Engine().RaiseError(OSTRAK_REMOTENOTAUTH, {}, {}, name);
    TOstrakDatabaseManager* database = session->OpenDataDirectory(name, directory, true, false, false);
    try {
      database->Rights = rights;
      session->DoCheckDatabaseRight(database, kCreateTablesRight);
    } catch (...) {
      Quietly([&] { session->CloseDataDirectory(database, false); });
      throw;
    }
    return database;
  }
  if (text.empty()) text = core_.database_->IsMemoryDatabase() ? core_.database_->Name : core_.database_->Directory;
  if (IsMemoryDatabaseName(text)) {
    std::string directory;
    session->DoGetDatabaseDirectory("Memory", directory);
    return session->OpenDataDirectory("Memory", directory, true, false, false);
  }
  return session->OpenDataDirectory(text, text, false, false, false);
}

void TOstrakMaintenance::CopyTable(const std::string& destinationDatabase, const std::string& destinationTable,
                              bool copyIndexes, bool reportProgress, bool copyData) {
  (void)reportProgress;  // only tells a server what to relay
  core_.CommitBeforeTableChange();
  core_.RequireOpen();
  core_.ReadLockAndCheck();
  try {
    TOstrakWorkTable destination(core_.Session(), OpenCopyDestination(destinationDatabase, destinationTable));
    TOstrakCursor& target = destination.NewCursor(destinationTable, core_.tableName_);
    // The table numbers its fields by position: copied fields and the key
    // fields of the kept indexes are numbered anew.
    std::vector<TOstrakFieldDesc> fields;
    std::vector<uint16_t> positions, numbers;
    for (uint16_t p = 1; p <= core_.parts_->fields.FieldDefs.size(); ++p) {
      TOstrakFieldDesc def = core_.parts_->fields.FieldDefs[p - 1];
      if (def.Hidden() != 0) continue;
      numbers.push_back(def.Number());
      def.SetNumber(static_cast<uint16_t>(fields.size() + 1));
      def.SetCalculated(0);
      std::fill(def.Bytes.begin() + 481, def.Bytes.begin() + 485, 0);  // the expression reference
      fields.push_back(def);
      positions.push_back(p);
    }
    std::vector<TOstrakIndexDesc> indexes(kIndexSlotCount);
    uint8_t secondaryCount = 0;
    if (copyIndexes) {
      // The primary index stays in slot 0 (the default one when dropped),
      // so a secondary never becomes a unique primary.
      auto kept = [&](uint32_t slot, TOstrakIndexDesc& into) {
        TOstrakIndexDesc index = core_.GetIndexDef(slot);
        if (!RenumberKeys(index, numbers)) return false;
        into = index;
        return true;
      };
      kept(0, indexes[0]);
      const uint8_t count = core_.table_->GetSecondaryIndexCount();
      for (uint32_t slot = 1; slot <= count; ++slot)
        if (kept(slot, indexes[secondaryCount + 1u])) ++secondaryCount;
      kept(kTextIndexSlot, indexes[kTextIndexSlot]);
    }
    CreateCopyTarget(target, std::move(fields), secondaryCount, std::move(indexes), copyData);
    if (copyData) {
      bool finished = false;
      CopyViewInto(target, positions, true, finished);
      if (!finished) core_.DoProgress(100);
      target.Close(true);
    }
  } catch (...) {
    Quietly([&] { core_.parts_->table.ReadUnlock(); });
    throw;
  }
  core_.parts_->table.ReadUnlock();
}

}  // namespace ostrak
