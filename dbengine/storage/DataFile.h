// TOstrakDataFile and TOstrakRecord: a table's rows.
//
// File layout: the 512-byte data header (never encrypted), the field
// definitions (768 bytes each, one encryption unit together), then records
// 1..count of the record size each (one unit each). Record k lies at
// 512 + 768 x field count + record size x (k - 1).
//
// Invariants:
// - An open header has passed the open checks: version 6 with a known
//   signature digest, at most 1024 fields, a record size that is a multiple
//   of 8 in 32..65528, an index page size in 1024..16384 and, with BLOB
//   fields, a block size in 64..65536. Values that repair mends (counters,
//   free head, field offsets and sizes) are checked where they are used; the
//   physical record count against the file's size once the table's open has
//   undone a journal left, and whenever the header is read again.
// - A failed check leaves the header image and the file as they were.
// - The change counter goes from 2147483647 to 1. The header's changed byte
//   (197) is the working flag: set by every change, cleared by a read or a
//   write.
// - A slot taken from a non-empty free list must be a deleted record.
// - Lock bytes lie far past the file's end: record n at B - n, the table at
//   B - T for T bytes, semaphore n at B - T - n (B = 2^63 - 1, T = 10^9).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/storage/TableFileBase.h"

namespace ostrak {

class TOstrakDataFile;

// The outcome of laying out a table's fields: the record size, or the error
// (9498 for a 257th BLOB field, 9477 for a record above 65534 bytes).
struct TOstrakRecordLayout {
  uint32_t RecordSize = 0;
  uint16_t BlobFieldCount = 0;
  uint16_t ErrorCode = 0;
};
// Numbers the fields by position, sets physical sizes and offsets (the first
// at 25; calculated fields take no room) and computes the record size.
TOstrakRecordLayout LayoutTableFields(std::vector<TOstrakFieldDesc>& fields);

class TOstrakRecord : public TOstrakBuffer {
 public:
  explicit TOstrakRecord(TOstrakDataFile& owner);

  // Data holds Size (= the record size) bytes.
  void Assign(const TOstrakBuffer& other) override;
  // From and to a record-size disk image; the copy in memory is clear text,
  // the image on its way out is enciphered in place.
  void ReadFrom(const uint8_t* image) override;
  void WriteTo(uint8_t* image) override;

  uint8_t GetStatus() const { return Data[0]; }
  void SetStatus(uint8_t status);
  uint32_t GetNextFree() const;
  void SetNextFree(uint32_t number);
  void SetNextFreeQuiet(uint32_t number);
  uint32_t GetRecordID() const { return GetLE32(&Data[5]); }
  void SetRecordID(uint32_t id);
  void GetRecordHash(uint8_t* hash) const;
  void SetRecordHash(const uint8_t* hash);
  uint32_t RecordNumber() const { return static_cast<uint32_t>(Number); }

  // The bytes of a field: for an ordinary field its null flag followed by the
  // value, for a system field the value. Raises 8961 when the definition
  // places them outside the record.
  uint8_t* FieldData(const TOstrakFieldDesc& field);
  const uint8_t* FieldData(const TOstrakFieldDesc& field) const;

 private:
  TOstrakDataFile* file_;
};

class TOstrakDataFile : public TOstrakTableFileBase {
 public:
  TOstrakDataFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io);

  // Life cycle.
  void Open() override;
  void CreateFile() override;
  void Close() override;
  bool IsOpen() const { return open_; }

  // Cache parameters.
  uint32_t UnitSize() const override { return header_.RecordSize(); }
  int64_t UnitsOffset() const override;
  uint32_t StoredUnitCount() const override;
  int32_t GetBufferDataSize() override { return header_.RecordSize(); }
  int32_t GetMaxBuffers() override;
  // max(buffer list capacity div 4, 1).
  int32_t GetBufferReserve() override;
  uint8_t GetMRUSearchDepth() override { return 4; }
  int32_t GetCacheGrowStep() override { return 64; }
  // The cursor's answer, bounded by the reserve.
  int32_t GetReadAheadCount(TOstrakBufferCursor* cursor, int32_t direction) override;
  void GetReadAheadRun(TOstrakBufferCursor* cursor, int32_t direction, int32_t& below,
                       int32_t& above) override;
  void CheckMaxSize() override;
  void IncNextBufferNumber() override;
  TOstrakBuffer* NewBuffer() override { return new TOstrakRecord(*this); }
  [[noreturn]] void RaiseCorrupt() override;
  int32_t GetChangeCount() final { return static_cast<int32_t>(header_.ChangeCount()); }

  // Header.
  void ReadHeader() override;
  // Slot 32; FlushHeader is the same write telling whether it wrote.
  void WriteHeader(bool force) override { FlushHeader(force); }
  bool FlushHeader(bool force);
  void MarkHeaderChanged() override;
  void Truncate();
  bool HeaderChanged() override;
  bool IsHeaderChanged() const { return header_.Changed() != 0; }
  // Whether the header on disk is the one in memory (apart from the
  // working flag, which a reader clears).
  bool DiskHeaderMatches();
  // The change counter of the header on disk; the header in memory stays.
  uint32_t ReadDiskChangeCount();
  void ValidateHeader() override;
  // Slot 36 as the cache declares it verifies without a log; the table's
  // verification passes its log and mode.
  void VerifyRepairHeader() override { VerifyRepairHeader(nullptr, true); }
  bool VerifyRepairHeader(const TOstrakLogLine& log, bool verifyOnly);

  // Field definitions.
  void DefineFields(const std::vector<TOstrakFieldDesc>& definitions);
  void ReadFieldDefs();
  bool WriteFieldDefs();
  // A new file's definitions and its header (forced) in one write: the
  // definitions follow the header directly. The bytes are those of
  // WriteFieldDefs and WriteHeader(true).
  void WriteHeaderAndFieldDefs();
  void FreeFieldDefs() {
    fields_.clear();
    FieldDefsTouched();
  }
  TOstrakFieldDesc* GetFieldDef(uint32_t position);
  TOstrakFieldDesc* FindFieldDefByNumber(uint32_t number);
  TOstrakFieldDesc* FindFieldDefByName(const std::string& name);
  uint16_t GetFieldNumber(const std::string& name);
  void UpdateFieldDef(uint32_t position, const TOstrakFieldDesc& definition);
  bool FieldDefsChanged() const { return fieldsChanged_; }
  // The definitions count as unwritten again (a flush that was undone).
  void MarkFieldDefsChanged() { fieldsChanged_ = true; }
  // Changes whenever the field definitions in memory may have changed.
  uint64_t FieldDefsStamp() const { return fieldsStamp_; }

  // Free records.
  uint32_t GetNextFreeRecord() const;
  void SetFreeRecordHead(uint32_t number);
  // Step 1 after `record` (number GetNextFreeRecord) was fetched: the head
  // moves on and the record carries its own number. A slot taken from a
  // non-empty list that is not a deleted record raises 8962 and changes
  // nothing.
  void TakeRecordSlot(TOstrakRecord& record);
  // Step 2: the record becomes deleted and the new head.
  void ReleaseRecordSlot(TOstrakRecord& record);

  // Records without the cache: read, write and append one record. Their
  // writes reach the file under the owner's journal like every other write;
  // the next flush (or the release of the write lock) completes them. Inside
  // a transaction outside its commit they are refused with 9218.
  void ReadRecord(uint32_t number, TOstrakRecord& record);
  void WriteRecord(TOstrakRecord& record);
  void AppendRecord(TOstrakRecord& record);

  // Counters and header fields.
  uint32_t GetRecordCount() const { return header_.RecordCount(); }
  void SetRecordCount(uint32_t n);
  void IncRecordCount();
  void DecRecordCount();
  uint32_t GetLastRecordID() const { return header_.LastRecordID(); }
  void SetLastRecordID(uint32_t n);
  uint32_t NextRecordID();
  uint32_t GetLastAutoIncValue() const { return header_.LastAutoInc(); }
  void SetLastAutoIncValue(uint32_t n);
  uint32_t NextBlobStamp();
  uint16_t GetFieldCount() const { return header_.FieldCount(); }
  uint16_t GetBlobFieldCount() const { return header_.BlobFieldCount(); }
  uint32_t GetBlobBlockSize() const { return header_.BlobBlockSize(); }
  uint32_t GetIndexPageSize() const { return header_.IndexPageSize(); }
  uint32_t GetLocaleID() const { return header_.LocaleID(); }
  uint16_t GetUserMajorVersion() const { return header_.UserMajorVersion(); }
  uint16_t GetUserMinorVersion() const { return header_.UserMinorVersion(); }
  std::string GetDescription() const { return header_.Description(); }
  bool IsEncrypted() const { return header_.Encrypted() == 1; }
  double GetLastUpdated() const { return header_.LastUpdate() + kStoredDateTimeDelta; }
  void CopyHeader(uint8_t* out) const;
  const TOstrakDataHeader& Header() const { return header_; }
  TOstrakHeaderBase& HeaderImage() override { return header_; }
  void SetHeaderInfo(uint32_t localeId, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                     const uint8_t* passwordDigest, const std::string& description, uint32_t indexPageSize,
                     uint32_t blobBlockSize, uint32_t lastAutoInc);

  // Remote tables.
  void ReadRemoteHeader(TOstrakRemoteReplyReader& reply);
  void ReadRemoteCounters(TOstrakRemoteReplyReader& reply);

  // Lock bytes: one attempt each.
  bool LockRecord(uint32_t n);
  bool UnlockRecord(uint32_t n);
  // Unlocks the records in order, consecutive numbers (adjacent lock bytes)
  // in one call to the file; the number released from the front.
  size_t UnlockRecords(const std::vector<uint32_t>& records);
  bool LockTable();
  bool UnlockTable();
  bool LockSemaphore(uint32_t n);
  bool UnlockSemaphore(uint32_t n);

 private:
  void SetChanged();
  // Raises 8961 for values no engine writes that leave the layout unusable.
  void CheckLayoutLimits(const TOstrakDataHeader& header) const;
  bool RegionLock(bool lock, uint64_t offset, uint64_t length);
  void EncodeFieldDefs(std::vector<uint8_t>& out) const;

  TOstrakDataHeader header_;
  void FieldDefsTouched() { fieldsStamp_ = NewDefinitionsStamp(); }

  bool fieldsChanged_ = false;
  std::vector<TOstrakFieldDesc> fields_;
  uint64_t fieldsStamp_ = NewDefinitionsStamp();
  TOstrakFieldDesc recordIdDef_;
  TOstrakFieldDesc recordHashDef_;
  bool open_ = false;
};

}  // namespace ostrak
