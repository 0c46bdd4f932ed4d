// TOstrakCursor: creating, deleting, renaming and emptying tables, and the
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

void TOstrakCursorCore::CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                                const std::string& password, const std::string& description,
                                uint32_t indexPageSize, uint32_t blobBlockSize, uint32_t lastAutoIncValue,
                                const TOstrakLocaleStringList* stopWords, const TOstrakCharSet& spaceChars,
                                const TOstrakCharSet& includeChars, bool replaceExisting,
                                std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                                std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate) {
  CommitBeforeTableChange();
  CheckExclusive();
  CheckWritable();
  CheckNewTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes, indexPageSize, blobBlockSize,
                          lastAutoIncValue);
  if (!replaceExisting && database_->TableExists(tableName_, false, TemporaryTable))
    RaiseNamedByDisplay(OSTRAK_TABLEEXISTS);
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
  params.ApplyTemporary = TemporaryTable;
  table_ = database_->CreateTable(tableName_, TemporaryTable, params);
  open_ = true;
  try {
    // The full-text parameters: the engine's, with what the caller gives in
    // their place (an empty list means no stop words; an all-zero set keeps
    // the default). Written into the index file when the table closes.
    LocaleID = locale;
    TOstrakLocaleStringList words;
    words.SetLocaleID(locale);
    TOstrakCharSet spaces, includes;
    Engine().GetDefaultTextIndexParams(words, spaces, includes);
    if (stopWords != nullptr) {
      words.Clear();
      for (int i = 0; i < stopWords->Count(); ++i) words.Add(stopWords->Strings(i));
    }
    if (!AllZero(spaceChars)) spaces = spaceChars;
    if (!AllZero(includeChars)) includes = includeChars;
    // The list goes over as it stands: of the cursor's locale, ascending and
    // with values 0, it is what copying its texts in would give.
    parts_->text.SetTextIndexParams(nullptr, spaces, includes);
    parts_->text.AdoptStopWords(std::move(words));
    if (openAfterCreate) {
      TOstrakTableManager* table = table_;
      open_ = false;
      table_ = nullptr;
      Open(false, table);
    } else {
      Close(false);
    }
  } catch (...) {
    Quietly([&] { Close(false); });
    throw;
  }
}

void TOstrakCursorCore::CheckNewTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                                                std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                                                std::vector<TOstrakIndexDesc>& indexes, uint32_t& indexPageSize,
                                                uint32_t& blobBlockSize, uint32_t lastAutoIncValue) {
  indexPageSize = RoundUp8(indexPageSize);
  blobBlockSize = RoundUp8(blobBlockSize);
  indexes.resize(kIndexSlotCount);
  parts_->fields.CheckTableDefinition(locale, encrypted, password, fields, secondaryCount, indexes, indexPageSize,
                                      blobBlockSize, lastAutoIncValue, false);
}

void TOstrakCursorCore::DeleteTable() {
  CommitBeforeTableChange();
  CheckNotOpen();
  // Only a readable table of this engine is deleted.
  std::vector<uint8_t> header(kTableHeaderSize);
  GetDataHeader(header.data());
  database_->DeleteTable(tableName_);
}

void TOstrakCursorCore::RenameTable(const std::string& newName) {
  CommitBeforeTableChange();
  CheckNotOpen();
  std::vector<uint8_t> header(kTableHeaderSize);
  GetDataHeader(header.data());
  // The existence test reads only the name's last component: a name that is
  // more than one component is refused before it.
  if (!IsSafeTableName(std::string(platform::TrimBlanks(newName))))
    Engine().RaiseError(OSTRAK_OSEACCES, {}, {}, GetDatabaseName(), newName);
  if (database_->TableExists(newName, false, false))
    Engine().RaiseError(OSTRAK_TABLEEXISTS, {}, {}, GetDatabaseName(), newName);
  database_->RenameTable(tableName_, database_, newName, false);
}

void TOstrakCursorCore::EmptyTable() {
  CommitBeforeTableChange();
  CheckExclusive();
  CheckWritable();
  RequireOpen();
  // Keys of held appends name records that go now.
  parts_->edits.DropHeldAppends();
  // Loaded first, so that they survive the cut and go back at close.
  parts_->text.LoadTextIndexParams();
  table_->EmptyTable();
  parts_->text.SetParamsChanged(true);
  parts_->table.SaveChangeCounts();
  parts_->view.RebuildRangeAndFilter();
  SetToBegin();
}

bool TOstrakCursorCore::EmptyResultForReuse() {
  // Rows that went to disk stay there after the cut (the header stays).
  if (IsOpenNow() && !table_->NothingOnDisk()) return false;
  if (!IsOpenNow() || !ResultSet || SqlSource || !Exclusive || !TemporaryTable || Uncounted || ReadOnly ||
      parts_->view.IsRangeActive() || parts_->view.IsFilterActive() || table_->HasBlobFile() ||
      table_->LockedRecordCount() != 0 || !table_->GoesAtNextClose())
    return false;
  for (const TOstrakMethodRef* callback : {&SteppedProgressCallback, &LogCallback, &ProgressCallback,
                                           &DataLostCallback, &RecordErrorCallback})
    if (callback->Code != nullptr) return false;
  try {
    DropAllFilters(false);
    EmptyTable();
  } catch (...) {
    return false;
  }
  // Kept, it must hold no more than a spare of its folder: nothing on disk.
  return table_->NothingOnDisk();
}

void TOstrakCursorCore::RenameToBackup() { database_->RenameTable(tableName_, database_, tableName_, true); }

void TOstrakCursorCore::RenameTableFiles(TOstrakDatabaseManager* target, const std::string& newName) {
  database_->RenameTable(tableName_, target, newName, false);
}

void TOstrakCursorCore::BackupIndexFile() { table_->BackupIndexFile(database_); }

void TOstrakCursorCore::RestoreIndexFile() { table_->RestoreIndexFile(database_, false, true); }

void TOstrakCursorCore::EmptyIndexFile() { table_->EmptyIndexFile(); }

void TOstrakCursorCore::ReadClosedDataHeader(uint8_t* header) const {
  // The header query of clients reads closed tables of every version.
  std::string password;
  GetDataHeader(header, password);
}

}  // namespace ostrak
