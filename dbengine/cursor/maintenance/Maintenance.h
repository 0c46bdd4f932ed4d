// TOstrakMaintenance: a table's maintenance as a whole, on one cursor:
// create, delete, rename and empty (CursorTableOperations.cpp), text import
// and export (CursorImportExport.cpp), streams (CursorStreams.cpp), the copy
// cursor's reload (CursorReload.cpp), verify and repair (CursorRepair.cpp),
// the upgrade of older tables (CursorUpgrade.cpp), copy and optimize
// (CursorCopyOptimize.cpp) and alter (CursorAlter.cpp). It keeps nothing of
// its own: one is made on a cursor's core for an operation (the face's
// maintenance operations make one) and works through the core and its parts
// (parts/Core.h), whose rules it keeps; each file states the rules of its
// operations on top. Only the cursor library, its tests, the fuzz targets
// and the benchmarks include this header.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "dbengine/cursor/parts/Core.h"

namespace ostrak {

class TOstrakMaintenance {
 public:
  explicit TOstrakMaintenance(TOstrakCursorCore& core) : core_(core) {}
  TOstrakMaintenance(const TOstrakMaintenance&) = delete;
  TOstrakMaintenance& operator=(const TOstrakMaintenance&) = delete;
  using TIndexDescription = TOstrakCursorCore::TIndexDescription;
  using TChangeScope = TOstrakCursorCore::TChangeScope;
  using TWriteResult = TOstrakCursorCore::TWriteResult;

  // Table operations (CursorTableOperations.cpp). `stopWords` none: the
  // engine's default words; an all-zero set: the default set.
  void CreateTable(uint32_t locale, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                   const std::string& password, const std::string& description, uint32_t indexPageSize,
                   uint32_t blobBlockSize, uint32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                   const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool replaceExisting,
                   std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                   std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate);
  void DeleteTable();
  void RenameTable(const std::string& newName);
  void EmptyTable();
  // A statement's temporary result emptied for the next result of the same
  // shape (its database keeps it open meanwhile): false, and nothing done,
  // unless nothing but this cursor holds the table and nothing of the
  // caller's hangs on it (callbacks, filters, a range, record locks, BLOBs)
  // and its files hold nothing on disk.
  bool EmptyResultForReuse();
  void RenameToBackup();
  void BackupIndexFile();
  void RestoreIndexFile();
  void EmptyIndexFile();

  // Text import and export (CursorImportExport.cpp). `fieldDefs` holds
  // `fieldCount` entries (a nil entry skips its column on import); each
  // resolves to the table's own definition by number, else by name, else
  // 9985. `capacity` (at most 1024) bounds the columns a header line may
  // name. Dates, times and numbers use the given formats.
  uint32_t ImportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, uint16_t capacity, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);
  uint32_t ExportTable(const std::string& fileName, char delimiter, uint16_t fieldCount,
                       const TOstrakFieldDesc* const* fieldDefs, const std::string& dateFormat,
                       const std::string& timeFormat, char decimalChar, bool firstLineNames, bool relayProgress);

  // Table streams (CursorStreams.cpp). The saver's output grows
  // geometrically and is trimmed to `size`.
  void SaveToStream(std::vector<uint8_t>& buffer, int32_t& size, uint8_t mode, bool relayProgress);
  void LoadFromStream(const uint8_t* data, int32_t size, uint8_t mode, bool relayProgress,
                      bool relayRecordErrors);
  // The record-error callback: 0 raise again, 1 abort, 2 retry, else skip.
  void DoRecordError(uint32_t recordNumber, uint8_t* record, uint8_t* current, const std::exception& error,
                     uint8_t kind, bool valuesRead, uint8_t& action);
  // The copy cursor's table refilled from this cursor's view.
  void ReloadFromSource();
  void GetIndexHeader(uint8_t* header) const;
  void GetBlobHeader(uint8_t* header) const;

  // Verify and repair (CursorRepair.cpp): true when nothing was found.
  bool RepairTable(bool verifyOnly, bool assignBlobStamps, bool relaySteppedProgress, bool relayLog,
                   bool forceIndexRebuild);
  void VerifyHeaders(bool verifyOnly, bool& data, bool& index, bool& blob);

  // Upgrade of a table of versions 0 to 5 (CursorUpgrade.cpp). Encrypted
  // older tables need the older engines' scramble seeds, which this build
  // does not ship: none here, and they cannot be upgraded.
  void UpgradeTable(bool relaySteppedProgress, bool relayLog);
  // A minimum, maximum or default text of an older table in the engine's
  // text forms (the locale's formats given).
  static std::string ConvertOldValueText(uint8_t type, const std::string& text,
                                         const TOstrakLocaleSettings& settings);
  static void ComputeUpgradeRecordHash(const std::vector<TOstrakFieldDesc>& fields, uint16_t recordSize,
                                       const uint8_t* record, uint8_t* digest);

  // Copying and optimizing (CursorCopyOptimize.cpp). Optimize returns the
  // number of records written plus 1.
  uint32_t OptimizeTable(const std::string& indexName, bool noBackup, bool reportProgress);
  void CopyTable(const std::string& destinationDatabase, const std::string& destinationTable, bool copyIndexes,
                 bool reportProgress, bool copyData);

  // Alter table (CursorAlter.cpp): the new definitions (numbers name the
  // old fields they take their values from), `indexDefs` the 32 slots.
  void AlterTable(uint32_t localeId, uint16_t userMajorVersion, uint16_t userMinorVersion, bool encrypted,
                  const std::string& password, const std::string& description, uint32_t indexPageSize,
                  uint32_t blobBlockSize, int32_t lastAutoIncValue, const TOstrakLocaleStringList* stopWords,
                  const TOstrakCharSet& spaceChars, const TOstrakCharSet& includeChars, bool noBackup,
                  bool relayProgress, bool relayDataLost, std::vector<TOstrakFieldDesc> fieldDefs,
                  uint8_t indexCount, std::vector<TOstrakIndexDesc> indexDefs);

  // The steps of the operations above: copy targets and work databases.
  void CreateCopyTarget(TOstrakCursor& target, std::vector<TOstrakFieldDesc> fields, uint8_t secondaryCount,
                        std::vector<TOstrakIndexDesc> indexes, bool openAfterCreate);
  // The view's records appended to the open target (`positions`: the source
  // position of each target field; `copying`: deleted records skipped and
  // hashes kept); n + 1 for n records; `finished` when 100 was reported.
  uint32_t CopyViewInto(TOstrakCursor& target, const std::vector<uint16_t>& positions, bool copying,
                        bool& finished);
  void SelectOptimizeIndex(const std::string& indexName);
  TOstrakDatabaseManager* OpenWorkDatabase();
  TOstrakDatabaseManager* OpenCopyDestination(const std::string& destinationDatabase,
                                              const std::string& destinationTable);

  // A definition as create and alter take it: the sizes rounded up to 8, the
  // index slots filled out, then the whole checked.
  void CheckNewTableDefinition(uint32_t locale, bool encrypted, const std::string& password,
                               std::vector<TOstrakFieldDesc>& fields, uint8_t secondaryCount,
                               std::vector<TOstrakIndexDesc>& indexes, uint32_t& indexPageSize, uint32_t& blobBlockSize,
                               uint32_t lastAutoIncValue);
  void RenameTableFiles(TOstrakDatabaseManager* target, const std::string& newName);

  // The table's definition a caller's definition stands for.
  const TOstrakFieldDesc& ResolveCallerFieldDef(const TOstrakFieldDesc& given) const;
  // The name to open: in a server session the database's confinement rule
  // for transfer files (11013 when refused), else the name as given.
  std::string CheckServerFileName(const std::string& fileName) const;
  // One BLOB chain against the pass's claim bitmap; a repair may drop the
  // reference (`firstBlock` 0).
  bool VerifyBlobChain(bool verifyOnly, uint32_t& firstBlock, uint32_t stamp, uint32_t recordNumber,
                       uint32_t recordID, bool assignBlobStamps);
  bool FieldDefChanged(const TOstrakFieldDesc& oldDef, const TOstrakFieldDesc& newDef) const;
  bool IndexDefChanged(const TOstrakIndexDesc& oldDef, const TOstrakIndexDesc& newDef,
                       const std::vector<TOstrakFieldDesc>& newFields) const;

  // Alter: the values of one call, the way chosen, the two ways.
  struct TAlterParams {
    uint32_t LocaleID;
    uint16_t UserMajorVersion, UserMinorVersion;
    bool Encrypted;
    std::string Password, Description;
    uint32_t IndexPageSize, BlobBlockSize, LastAutoIncValue;
    bool NoBackup;
    std::vector<TOstrakFieldDesc> Fields;
    uint8_t IndexCount;
    std::vector<TOstrakIndexDesc> Indexes;
    TOstrakLocaleStringList StopWords;
    TOstrakCharSet SpaceChars, IncludeChars;
  };
  bool AlterNeedsRebuild(const TAlterParams& p) const;
  bool AlterChangesIndexes(const TAlterParams& p, const TOstrakCharSet& oldSpace, const TOstrakCharSet& oldInclude);
  void AlterInPlace(const TAlterParams& p);
  // The changed indexes rebuilt in place; false when `Continue` went false
  // (the index file then is as it was).
  bool AlterIndexesInPlace(const TAlterParams& p, const TOstrakCharSet& oldSpace, const TOstrakCharSet& oldInclude);
  void BuildMarkedIndexes(uint32_t marks, bool& continueOn, bool& stopAsking, std::vector<uint32_t>& violators);
  void AlterByRebuild(const TAlterParams& p);
  // The live records copied into the new table; true when 100 was reported.
  bool CopyIntoAlteredTable(TOstrakCursor& target, const TAlterParams& p, bool& continueOn, bool& stopAsking);
  // One old value into the new field; false when it cannot be carried.
  bool MapAlteredValue(const TOstrakFieldDesc& from, uint16_t fromPosition, uint8_t* record, TOstrakCursor& target,
                       uint16_t to, uint8_t* buffer);
  // Repair: the passes of an open table, and the indexes rebuilt from the
  // records (the live records indexed).
  bool RepairPass(bool verifyOnly, bool assignBlobStamps, bool forceIndexRebuild);
  uint32_t RebuildIndexesFromRecords(bool forced, bool& result);
  void CopyRecordImage(const TOstrakRecord& record, std::vector<uint8_t>& image) const;
  uint32_t RecordsToVisit() const;

 private:
  TOstrakCursorCore& core_;
};

}  // namespace ostrak
