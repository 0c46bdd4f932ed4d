// TOstrakMaintenance: creating, deleting, renaming and emptying tables, and the
// helpers other table operations use (backup names, moving files into
// another database, the index file's backup copy).
//
// Rules kept here:
// - Each operation first commits the database's active transaction; the
//   files are made, removed and renamed by the database and table managers.
// - Create checks the whole definition before anything exists; a created
//   table that fails to open keeps its files and leaves the cursor closed.
// - Rename never replaces a table: a new name that is a table already is
//   13060 and both tables stay as they were (the table manager puts back
//   files it moved when a later one cannot move).
// - A remote cursor's create, delete, rename, empty and reuse are the remote
//   part's: the face hands them over.
#include <algorithm>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/maintenance/Maintenance.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/TableFileBase.h"
#include "platform/TrimBlanks.h"

namespace ostrak {

namespace {


bool AllZero(const TOstrakCharSet& set) {
  return std::all_of(std::begin(set.Bits), std::end(set.Bits), [](uint8_t b) { return b == 0; });
}

}  // namespace

void TOstrakMaintenance::CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                                const std::string& password, const std::string& description,
                                uint32_t indexPageSize, uint32_t blobBlockSize, uint32_t lastAutoIncValue,
                                const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                const TOstrakCharSet& includeChars, bool replaceExisting,
                                std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                                std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate) {
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  CheckNewTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes, indexPageSize, blobBlockSize,
                          lastAutoIncValue);
  if (!replaceExisting && core_.database_->TableExists(core_.tableName_, false, core_.TemporaryTable))
    core_.RaiseNamedByDisplay(OSTRAK_TABLEEXISTS);
  TOstrakTableManager::TCreateParams params;
  params.LocaleID = locale;
  params.UserMajorVersion = userMajorVersion;
  params.UserMinorVersion = userMinorVersion;
  params.Encrypted = encrypted;
  params.Password = password;
  params.Description = description;
  params.IndexPageSize = indexPageSize;
  params.BlobBlockSize = blobBlockSize;
  params.LastAutoIncValue = static_cast<int32_t>(lastAutoIncValue);
  params.Fields = std::move(fields);
  params.HighestIndexSlot = secondaryCount;
  params.Indexes = std::move(indexes);
  params.ApplyTemporary = core_.TemporaryTable;
  core_.table_ = core_.database_->CreateTable(core_.tableName_, core_.TemporaryTable, params);
  core_.open_ = true;
  try {
    // The full-text parameters: the engine's, with what the caller gives in
    // their place (an empty list means no stop words; an all-zero set keeps
    // the default). Written into the index file when the table closes.
    core_.LocaleID = locale;
    TOstrakLocaleStringList words;
    words.SetLocaleID(locale);
    TOstrakCharSet spaces, includes;
    core_.Engine().GetDefaultTextIndexParams(words, spaces, includes);
    if (stopWords != nullptr) {
      words.Clear();
      for (int i = 0; i < stopWords->Count(); ++i) words.Add(stopWords->Strings(i));
    }
    if (!AllZero(spaceChars)) spaces = spaceChars;
    if (!AllZero(includeChars)) includes = includeChars;
    // The list goes over as it stands: of the cursor's locale, ascending and
    // with values 0, it is what copying its texts in would give.
    core_.parts_->text.SetTextIndexParams(nullptr, spaces, includes);
    core_.parts_->text.AdoptStopWords(std::move(words));
    if (openAfterCreate) {
      TOstrakTableManager* table = core_.table_;
      core_.open_ = false;
      core_.table_ = nullptr;
      core_.Open(false, table);
    } else {
      core_.Close(false);
    }
  } catch (...) {
    Quietly([&] { core_.Close(false); });
    throw;
  }
}

void TOstrakMaintenance::CheckNewTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                                                std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                                std::vector<TOstrakIndexDesc>& indexes, uint32_t& indexPageSize,
                                                uint32_t& blobBlockSize, uint32_t lastAutoIncValue) {
  indexPageSize = RoundUp8(indexPageSize);
  blobBlockSize = RoundUp8(blobBlockSize);
  indexes.resize(kIndexSlotCount);
  core_.parts_->fields.CheckTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes, indexPageSize,
                                      blobBlockSize, lastAutoIncValue, false);
}

void TOstrakMaintenance::DeleteTable() {
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  // Only a readable table of this engine is deleted.
  std::vector<uint8_t> header(kTableHeaderSize);
  core_.parts_->table.GetDataHeader(header.data());
  core_.database_->DeleteTable(core_.tableName_);
}

void TOstrakMaintenance::RenameTable(const std::string& newName) {
  core_.CommitBeforeTableChange();
  core_.CheckNotOpen();
  std::vector<uint8_t> header(kTableHeaderSize);
  core_.parts_->table.GetDataHeader(header.data());
  // The existence test reads only the name's last component: a name that is
  // more than one component is refused before it.
  if (!IsSafeTableName(std::string(platform::TrimBlanks(newName))))
    core_.Engine().RaiseError(OSTRAK_OSEACCES, {}, {}, core_.GetDatabaseName(), newName);
  if (core_.database_->TableExists(newName, false, false))
    core_.Engine().RaiseError(OSTRAK_TABLEEXISTS, {}, {}, core_.GetDatabaseName(), newName);
  core_.database_->RenameTable(core_.tableName_, core_.database_, newName, false);
}

void TOstrakMaintenance::EmptyTable() {
  core_.CommitBeforeTableChange();
  core_.CheckExclusive();
  core_.CheckWritable();
  core_.RequireOpen();
  // Keys of held appends name records that go now.
  core_.parts_->edits.DropHeldAppends();
  // Loaded first, so that they survive the cut and go back at close.
  core_.parts_->text.LoadTextIndexParams();
  core_.table_->EmptyTable();
  core_.parts_->text.SetParamsChanged(true);
  core_.parts_->table.SaveChangeCounts();
  core_.parts_->view.RebuildRangeAndFilter();
  core_.parts_->position.SetToBegin();
}

bool TOstrakMaintenance::EmptyResultForReuse() {
  // Rows that went to disk stay there after the cut (the header stays).
  if (core_.IsOpenNow() && !core_.table_->NothingOnDisk()) return false;
  if (!core_.IsOpenNow() || !core_.ResultSet || core_.SqlSource || !core_.Exclusive || !core_.TemporaryTable || core_.Uncounted || core_.ReadOnly ||
      core_.parts_->view.IsRangeActive() || core_.parts_->view.IsFilterActive() || core_.table_->HasBlobFile() ||
      core_.table_->LockedRecordCount() != 0 || !core_.table_->GoesAtNextClose())
    return false;
  for (const TOstrakMethodRef* callback : {&core_.SteppedProgressCallback, &core_.LogCallback, &core_.ProgressCallback,
                                           &core_.DataLostCallback, &core_.RecordErrorCallback})
    if (callback->Code != nullptr) return false;
  try {
    core_.parts_->position.DropAllFilters(false);
    EmptyTable();
  } catch (...) {
    return false;
  }
  // Kept, it must hold no more than a spare of its folder: nothing on disk.
  return core_.table_->NothingOnDisk();
}

void TOstrakMaintenance::RenameToBackup() { core_.database_->RenameTable(core_.tableName_, core_.database_, core_.tableName_, true); }

void TOstrakMaintenance::RenameTableFiles(TOstrakDatabaseManager* target, const std::string& newName) {
  core_.database_->RenameTable(core_.tableName_, target, newName, false);
}

void TOstrakMaintenance::BackupIndexFile() { core_.table_->BackupIndexFile(core_.database_); }

void TOstrakMaintenance::RestoreIndexFile() { core_.table_->RestoreIndexFile(core_.database_, false, true); }

void TOstrakMaintenance::EmptyIndexFile() { core_.table_->EmptyIndexFile(); }

}  // namespace ostrak
