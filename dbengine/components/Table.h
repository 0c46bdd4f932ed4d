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
  // From OstrakFieldDefs (filled from the fields when empty) and
  // OstrakIndexDefs (the primary one moved to the front). The full-text
  // index covers `textIndexFields` (a ";" list; none: no full-text index);
  // no stop-word list keeps the engine's words, and empty character texts
  // keep its space and include characters. A negative last auto-increment
  // value starts at 0.
  void CreateTable(uint32_t localeId = 0, uint16_t userMajorVersion = 1, uint16_t userMinorVersion = 0,
                   bool encrypted = false, const std::string& password = {}, const std::string& description = {},
                   uint32_t indexPageSize = 4096, uint32_t blobBlockSize = 512, int32_t lastAutoIncValue = 0,
                   const std::string& textIndexFields = {}, const std::vector<std::string>* textStopWords = nullptr,
                   const std::string& textSpaceChars = {}, const std::string& textIncludeChars = {});

  // The field definitions from the table, open or closed (OstrakFieldDefs
  // with them).
  void InitFieldDefs() override;
  void GetDetailLinkFields(std::vector<datalayer::TField*>& masterFields,
                           std::vector<datalayer::TField*>& detailFields) override;

  // Provider operations.
  std::string PSGetTableName() override { return tableName_; }
  void PSSetCommandText(const std::string& text) override;
  std::string PSGetKeyFields() override;
  std::unique_ptr<datalayer::TIndexDef> PSGetDefaultOrder() override;
  std::unique_ptr<datalayer::TIndexDefs> PSGetIndexDefs(datalayer::TIndexOptions types) override;
  void PSSetParams(datalayer::TParams* params) override;

  // The table as a stream, for parameters (the transfer operations).
  void SaveTableToStream(datalayer::TStream& stream) override { SaveToStream(stream); }
  void LoadTableFromStream(datalayer::TStream& stream) override { LoadFromStream(stream); }

  void SaveViewState() override;
  void RestoreViewState() override;

 protected:
  ostrak::TOstrakCursor* CreateCursor() override;
  void InternalClose() override;
  void InternalPost() override;
  void AfterOpenCursor() override;
  void DoOnNewRecord() override;
  bool GetCanModify() override { return TOstrakDataSet::GetCanModify() && !readOnly_; }
  void DataEvent(datalayer::TDataEvent event, datalayer::TField* field) override;
  void UpdateIndexDefs() override { UpdateTableIndexDefs(); }
  void WithTransferCursor(const std::function<void(ostrak::TOstrakCursor&)>& body) override;
  void AddFieldDefinition(const TOstrakFieldValues& values) override;
  void ClearFieldDefinitions() override;

 private:
  std::unique_ptr<ostrak::TOstrakCursor> MakeCursor(bool exclusive);
  // Runs `body` on the table's cursor, or on a temporary one (opened when
  // `open`), holding usage flag `flag` (3: a table operation).
  template <class F>
  auto WithCursor(bool open, bool exclusive, F&& body, int flag = 3)
      -> decltype(body(std::declval<ostrak::TOstrakCursor&>()));
  // Definition changes the table makes itself leave StoreDefs alone.
  void DefChanged();
  // The index that orders the table's records for a provider or a detail
  // link (IndexName, IndexFieldNames, else the primary one); none when no
  // definition serves.
  TOstrakIndexDef* CurrentIndexDef();
  bool AllFieldsOfDataSet(const std::string& fields) const;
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

  bool storeDefs_ = false;
  bool addingDefs_ = false;
  bool clearingDefs_ = false;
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
  bool linkRange_ = false;
  bool hasLastAutoInc_ = false;
  int32_t lastAutoInc_ = 0;
};

}  // namespace ostraktb
