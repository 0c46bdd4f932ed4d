// The table component: a dataset over one table of a database, with its
// index selection, definitions, table operations and master link.
//
// Rules kept:
// - TableName and DatabaseName are stored with normalised path delimiters;
//   a name with a folder part gives the folder to DatabaseName.
// - A table operation on a closed table runs on a temporary cursor, which is
//   freed, and its usage flag cleared, on every path.
// - GetLastAutoIncValue of an open table answers the auto-increment value of
//   this component's last successful append (another session's appends in
//   between do not change it); without one, the cursor's value; the
//   remembered value is cleared at close.
// - The master link's temporary dsSetKey is undone on every path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/DBDataSet.h"
#include "dbengine/components/Definitions.h"
#include "dbengine/components/QueryParams.h"
#include "dbengine/components/datalayer/DataSource.h"

namespace ostraktb {

class TOstrakTable : public TOstrakDBDataSet, public IOstrakTableStream {
 public:
  explicit TOstrakTable(datalayer::TComponent* owner);
  ~TOstrakTable() override;
  const char* ClassName() const override { return "TOstrakTable"; }

  std::string EngineVersion() const;
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool StoreDefs() const { return storeDefs_; }
  void SetStoreDefs(bool value) { storeDefs_ = value; }

  // The index: a name, or a ";" list of fields an index serves.
  std::string IndexName() const { return indexByFields_ ? std::string() : indexText_; }
  void SetIndexName(const std::string& name) { SetIndex(name, false); }
  std::string IndexFieldNames() const { return indexByFields_ ? indexText_ : std::string(); }
  void SetIndexFieldNames(const std::string& names) { SetIndex(names, !names.empty()); }

  // The engine's definitions of the table (kept apart from the layer's).
  TOstrakFieldDefs& OstrakFieldDefs() { return *fieldDefs_; }
  TOstrakIndexDefs& OstrakIndexDefs() { return *indexDefs_; }
  // Brings OstrakIndexDefs up to date from the table.
  void UpdateTableIndexDefs();

  // Master link.
  datalayer::TDataSource* MasterSource() const { return masterLink_.DataSource(); }
  void SetMasterSource(datalayer::TDataSource* source);
  const std::string& MasterFields() const { return masterLink_.FieldNames(); }
  void SetMasterFields(const std::string& names);
  datalayer::TDataSource* GetDataSource() const override { return MasterSource(); }

  // Table operations.
  int32_t GetLastAutoIncValue();
  void EmptyTable();
  void OptimizeTable(const std::string& indexName, bool deleteOldFiles);
  void DeleteTable();
  bool Exists();
  // From OstrakFieldDefs (filled from the fields when empty) and OstrakIndexDefs.
  void CreateTable(uint32_t localeId = 0, uint16_t userMajorVersion = 1, uint16_t userMinorVersion = 0,
                   uint32_t indexPageSize = 4096, uint32_t blobBlockSize = 512,
                   const std::string& description = {});

  // The table as a stream, for parameters (the transfer operations).
  void SaveTableToStream(datalayer::TStream& stream) override { SaveToStream(stream); }
  void LoadTableFromStream(datalayer::TStream& stream) override { LoadFromStream(stream); }

  void SaveViewState() override;
  void RestoreViewState() override;

  TOstrakProgressEvent OnOptimizeProgress;

 protected:
  ostrak::TOstrakCursor* CreateCursor() override;
  void InternalClose() override;
  void InternalPost() override;
  void AfterOpenCursor() override;
  void DoOnNewRecord() override;
  bool GetCanModify() override { return TOstrakDataSet::GetCanModify() && !readOnly_; }
  void DataEvent(datalayer::TDataEvent event, datalayer::TField* field) override;
  void UpdateIndexDefs() override { UpdateTableIndexDefs(); }

 private:
  std::unique_ptr<ostrak::TOstrakCursor> MakeCursor(bool exclusive);
  // Runs `body` on the table's cursor, or on a temporary one (opened when
  // `open`), holding usage flag 3.
  template <class F>
  auto WithCursor(bool open, bool exclusive, F&& body) -> decltype(body(std::declval<ostrak::TOstrakCursor&>()));
  std::string ResolveIndexName(ostrak::TOstrakCursor& cursor);
  void FillIndexDefs(ostrak::TOstrakCursor& cursor);
  void SetIndex(const std::string& text, bool byFields);
  void SwitchToIndex(const std::string& name);
  void SelectCursorIndex(ostrak::TOstrakCursor& cursor, const std::string& name);
  void RememberAutoIncValue();
  void MasterChanged();
  void MasterDisabled();
  void SetLinkRanges(const std::vector<datalayer::TField*>& masterFields);
  bool LinkActive() const;
  static void OptimizeProgress(void* data, uint16_t percent);

  bool storeDefs_ = false;
  std::unique_ptr<TOstrakFieldDefs> fieldDefs_;
  std::unique_ptr<TOstrakIndexDefs> indexDefs_;
  datalayer::TMasterDataLink masterLink_;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool indexByFields_ = false;
  std::string tableName_;
  std::string indexText_;
  datalayer::TDataSource* savedMasterSource_ = nullptr;
  std::string savedMasterFields_;
  bool hasLastAutoInc_ = false;
  int32_t lastAutoInc_ = 0;
};

}  // namespace ostraktb
