// The record a record trigger shows: TOstrakRecord owns a one-record dataset
// (TOstrakRecordDataSet) over the engine's own buffer of the record being
// changed, so a before trigger's field writes land where the engine then
// stores them.
//
// Rules kept:
// - Every ring slot of the dataset is the engine's record buffer (nothing is
//   allocated or freed); posting writes nothing further.
// - Field numbers address the table's definitions when table numbering is
//   on (triggers), else the cursor's.
// - Field writes outside dsEdit, dsInsert and dsSetKey do nothing.
// - OldValue reads the engine's old-record buffer (none: null values).
// - The dataset holds one record: RecordCount 1, RecNo the bound number;
//   First and Last find it again after Eof.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dbengine/components/EngineEvents.h"
#include "dbengine/components/OstrakDataSet.h"

namespace ostraktb {

class TOstrakRecordDataSet : public TOstrakBaseDataSet {
 public:
  TOstrakRecordDataSet();
  ~TOstrakRecordDataSet() override;
  const char* ClassName() const override { return "TOstrakRecordDataSet"; }

  // Shows `record` of `cursor`; refreshes an open dataset, else opens it.
  void Bind(ostrak::TOstrakCursor* cursor, int32_t recordNumber, uint8_t* record, uint8_t* oldRecord,
            bool tableNumbering);
  bool TableNumbering() const { return tableNumbering_; }

  using TDataSet::GetFieldData;
  bool GetFieldData(datalayer::TField* field, void* buffer) override;
  void SetFieldData(datalayer::TField* field, const void* buffer) override;
  int GetBlobFieldData(int fieldNo, datalayer::TBlobByteData& buffer) override;
  void CloseBlob(datalayer::TField* field) override;
  std::unique_ptr<datalayer::TStream> CreateBlobStream(datalayer::TField* field,
                                                      datalayer::TBlobStreamMode mode) override;

 protected:
  TRecordBuffer GetActiveRecordBuffer() override;
  TRecordBuffer AllocRecordBuffer() override { return record_; }
  void FreeRecordBuffer(TRecordBuffer& buffer) override { buffer = nullptr; }
  void GetBookmarkData(TRecordBuffer, void*) override {}
  void SetBookmarkData(TRecordBuffer, const void*) override {}
  datalayer::TBookmarkFlag GetBookmarkFlag(TRecordBuffer) override { return datalayer::bfCurrent; }
  void SetBookmarkFlag(TRecordBuffer, datalayer::TBookmarkFlag) override {}
  datalayer::TGetResult GetRecord(TRecordBuffer buffer, datalayer::TGetMode mode, bool doCheck) override;
  int GetRecordSize() override;
  void InternalAddRecord(TRecordBuffer, bool) override {}
  void InternalClose() override;
  void InternalDelete() override {}
  void InternalFirst() override { position_ = 0; }
  void InternalLast() override { position_ = 2; }
  void InternalGotoBookmark(const void*) override {}
  void InternalHandleException() override;
  void InternalInitFieldDefs() override;
  void InternalInitRecord(TRecordBuffer) override {}
  void InternalOpen() override;
  void InternalPost() override {}
  void InternalSetToRecord(TRecordBuffer) override {}
  bool IsCursorOpen() override { return cursor_ != nullptr; }
  int GetRecordCount() override { return 1; }
  int GetRecNo() override { return recordNumber_; }
  bool GetCanModify() override { return true; }
  bool GetIsIndexField(datalayer::TField* field) override;
  void SetStateFieldValue(datalayer::TDataSetState state, datalayer::TField* field,
                          const datalayer::Variant& value) override;

 private:
  void ReadIndexInfo();

  bool tableNumbering_ = false;
  int position_ = 0;  // 0 before the record, 1 on it, 2 after it
  std::array<uint16_t, 128> indexFields_{};
  int indexFieldCount_ = 0;
  int32_t recordNumber_ = 0;
  uint8_t* record_ = nullptr;
  uint8_t* oldRecord_ = nullptr;
};

// The trigger record the engine component hands to record triggers and
// record-error events.
class TOstrakRecord : public TOstrakTriggerRecord {
 public:
  TOstrakRecord();
  ~TOstrakRecord() override;
  TOstrakRecordDataSet& Record() { return *dataSet_; }
  datalayer::TDataSet* DataSet() override { return dataSet_.get(); }

  void Bind(ostrak::TOstrakCursor* cursor, int32_t recordNumber, void* record, void* oldRecord) override;
  void Edit() override { dataSet_->Edit(); }
  void Finish() override;
  bool Editing() const override { return dataSet_->State() == datalayer::dsEdit; }

 private:
  std::unique_ptr<TOstrakRecordDataSet> dataSet_;
};

// The engine component's factory of trigger records.
std::unique_ptr<TOstrakTriggerRecord> MakeTriggerRecord();

}  // namespace ostraktb
