// A tests-only record source for the dataset layer: rows in memory, a
// cursor that is an index into them (-1 before the first, Count() after the
// last), and a count of GetRecord calls so tests can tell how many records
// the layer read.
//
// Buffer layout: per field one has-value byte and its native value; then
// the calculated part; then the record number (i32) and bookmark flag
// (u8); then the bookmark, the row's id (i32).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datalayer/DataSet.h"

namespace datalayer::testing {

struct FieldSpec {
  std::string name;
  TFieldType type;
  int size = 0;
  bool required = false;
};

class MemoryDataSet : public TDataSet {
 public:
  MemoryDataSet(TComponent* owner, std::vector<FieldSpec> specs);
  ~MemoryDataSet() override;
  const char* ClassName() const override { return "MemoryDataSet"; }

  // Appends a row of texts (one per field; nullptr = null) while closed or
  // open; while open it is another writer's change, found at the next event.
  void AddRow(const std::vector<const char*>& values);
  int RowCount() const { return static_cast<int>(rows_.size()); }
  int GetRecordCalls() const { return getRecordCalls_; }
  int PositionCalls() const { return positionCalls_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  // Posted inserts become the first row, as a descending index shows a new
  // highest key (a new lap on top of the grid).
  void SetPostAtFront(bool value) { postAtFront_ = value; }

  using TDataSet::CalcBuffer;

 protected:
  TRecordBuffer AllocRecordBuffer() override;
  void FreeRecordBuffer(TRecordBuffer& buffer) override;
  void GetBookmarkData(TRecordBuffer buffer, void* data) override;
  void SetBookmarkData(TRecordBuffer buffer, const void* data) override;
  TBookmarkFlag GetBookmarkFlag(TRecordBuffer buffer) override;
  void SetBookmarkFlag(TRecordBuffer buffer, TBookmarkFlag flag) override;
  TGetResult GetRecord(TRecordBuffer buffer, TGetMode mode, bool doCheck) override;
  int GetRecordSize() override { return recordSize_; }
  void InternalAddRecord(TRecordBuffer buffer, bool append) override;
  void InternalClose() override;
  void InternalDelete() override;
  void InternalFirst() override;
  void InternalLast() override;
  void InternalGotoBookmark(const void* bookmark) override;
  void InternalInitFieldDefs() override;
  void InternalInitRecord(TRecordBuffer buffer) override;
  void InternalOpen() override;
  void InternalPost() override;
  void InternalEdit() override;
  void InternalSetToRecord(TRecordBuffer buffer) override;
  bool IsCursorOpen() override { return open_; }
  void ClearCalcFields(TRecordBuffer buffer) override;
  int GetRecordCount() override { return static_cast<int>(rows_.size()); }
  int GetRecNo() override;
  bool GetCanModify() override { return !readOnly_; }
  bool ViewChangedElsewhere() override;
  int64_t RecordIdentity(TRecordBuffer buffer) override;
  int64_t PostedRecordIdentity(bool inserted) override;

 public:
  bool GetFieldData(TField* field, void* buffer) override;
  using TDataSet::GetFieldData;
  void SetFieldData(TField* field, const void* buffer) override;

 private:
  struct Row {
    int32_t id;
    std::vector<uint8_t> data;
  };
  TRecordBuffer BufferForState();
  int FieldOffset(int fieldNo) const { return offsets_.at(static_cast<size_t>(fieldNo - 1)); }
  int InfoOffset() const { return recordSize_ + CalcFieldsSize(); }
  int BookmarkOffset() const { return InfoOffset() + 5; }
  int BufferSize() const { return BookmarkOffset() + 4; }
  void Layout();
  std::vector<uint8_t> EncodeRow(const std::vector<const char*>& values);

  std::vector<FieldSpec> specs_;
  std::vector<int> offsets_;
  int recordSize_ = 0;
  std::vector<Row> rows_;
  int32_t nextId_ = 1;
  int position_ = -1;
  bool open_ = false;
  bool readOnly_ = false;
  bool postAtFront_ = false;
  bool changedElsewhere_ = false;
  int getRecordCalls_ = 0;
  int positionCalls_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> allocated_;
  std::vector<uint8_t> oldValues_;
};

// Native size of a field value of the type (as the layer's fields use).
int NativeSize(TFieldType type, int size);

}  // namespace datalayer::testing
