// TOstrakBlobFile, TOstrakBlock and TOstrakBlobBuffer: a table's BLOB values.
//
// File layout: the 512-byte BLOB header (one encryption unit), then blocks
// 1..count of the block size BS from the data header, block n at
// 512 + BS x (n - 1), each one unit. A block is an 18-byte header (previous,
// next, used bytes, stamp and size of the BLOB in the first block) and
// BS - 18 data bytes.
//
// Invariants:
// - No copy of block data reads or writes outside the data area: a block
//   whose used bytes exceed BS - 18 raises 8963 when its data is copied (the
//   raw value stays readable for verification), and a transfer longer than
//   the data area raises 10029.
// - The header image in memory is always clear text.
// - A BLOB buffer's content is exactly `size` bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/TableFileBase.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakBlobFile;

class TOstrakBlock : public TOstrakBuffer {
 public:
  explicit TOstrakBlock(TOstrakBlobFile& owner);

  void Clear(uint8_t argument = 0) override;
  void Assign(const TOstrakBuffer& other) override;
  // From and to a BS-byte disk image; the image is read through a copy and
  // enciphered in place on its way out.
  void ReadFrom(const uint8_t* image) override;
  void WriteTo(uint8_t* image) override;

  const TOstrakBlockHeader& Header() const { return header_; }
  uint16_t GetUsedSize() const { return header_.UsedBytes(); }
  void SetUsedSize(uint16_t n);
  uint32_t GetBlobSize() const { return header_.BlobSize(); }
  void SetBlobSize(uint32_t n);
  uint32_t GetBlobStamp() const { return header_.BlobStamp(); }
  void SetBlobStamp(uint32_t stamp);
  uint32_t GetPrevBlock() const { return header_.PrevBlock(); }
  void SetPrevBlock(uint32_t n);
  uint32_t GetNextBlock() const { return header_.NextBlock(); }
  void SetNextBlock(uint32_t n);
  // Copies at most the used bytes from `offset`; the number copied.
  uint32_t ReadData(uint32_t offset, uint32_t count, void* destination) const;
  // Copies `count` bytes to `offset`; used bytes := offset + count.
  uint32_t WriteData(uint32_t offset, uint32_t count, const void* source);

 private:
  uint32_t DataCapacity() const;

  TOstrakBlobFile* file_;
  TOstrakBlockHeader header_;
};

class TOstrakBlobFile : public TOstrakTableFileBase {
 public:
  TOstrakBlobFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io, TOstrakDataFile& dataFile);

  void Open() override;
  void CreateFile() override;
  void Close() override { TOstrakBufferedFile::Close(); }

  uint32_t UnitSize() const override { return dataFile_->GetBlobBlockSize(); }
  int64_t UnitsOffset() const override { return kTableHeaderSize; }
  uint32_t StoredUnitCount() const override;
  uint32_t DataAreaSize() const;
  int32_t GetBufferDataSize() override { return static_cast<int32_t>(DataAreaSize()); }
  int32_t GetMaxBuffers() override;
  int32_t GetBufferReserve() override { return 1; }
  uint8_t GetMRUSearchDepth() override { return 4; }
  int32_t GetCacheGrowStep() override { return 32; }
  // The cursor's count of blocks still to be read, at most the reserve.
  int32_t GetReadAheadCount(TOstrakBufferCursor* cursor, int32_t direction) override;
  void CheckMaxSize() override;
  void IncNextBufferNumber() override;
  TOstrakBuffer* NewBuffer() override { return new TOstrakBlock(*this); }
  [[noreturn]] void RaiseCorrupt() override;
  int32_t GetChangeCount() final { return static_cast<int32_t>(header_.ChangeCount()); }
  bool IsEncrypted() const { return TableOwner().IsEncrypted(); }

  void ReadHeader() override;
  // Slot 32; FlushHeader is the same write telling whether it wrote.
  void WriteHeader(bool force) override { FlushHeader(force); }
  bool FlushHeader(bool force);
  void MarkHeaderChanged() override;
  void Truncate();
  bool HeaderChanged() override;
  bool IsHeaderChanged() const { return header_.Changed() != 0; }
  void ValidateHeader() override;
  void VerifyRepairHeader() override { VerifyRepairHeader(nullptr, true); }
  bool VerifyRepairHeader(const TOstrakLogLine& log, bool verifyOnly);

  uint32_t GetNextFreeBlock() const;
  void SetFreeBlockHead(uint32_t block);
  void CopyHeader(uint8_t* out) const;
  const TOstrakBlobHeader& Header() const { return header_; }
  TOstrakHeaderBase& HeaderImage() override { return header_; }
  bool CheckFreeBlockPointer(uint32_t block) const;
  void ReadRemoteHeader(TOstrakRemoteReplyReader& reply);

  // Blocks without the cache.
  void ReadBlock(uint32_t number, TOstrakBlock& block);
  void WriteBlock(TOstrakBlock& block);
  void AppendBlock(TOstrakBlock& block);
  // Taking a block for a chain: the fetched block `block` (number
  // GetNextFreeBlock) leaves the free list and is cleared.
  void TakeBlock(TOstrakBlock& block);

 private:
  void SetChanged() { header_.SetChanged(1); }
  void CheckBlockSize() const;

  TOstrakDataFile* dataFile_;
  TOstrakBlobHeader header_;
};

class TOstrakCursor;

class TOstrakBlobBuffer : public TOstrakHandleObject {
 public:
  explicit TOstrakBlobBuffer(TOstrakCursor* owner) : Owner(owner) {}

  TOstrakCursor* Owner;
  uint8_t Modified = 0;
  uint32_t Stamp = 0;
  const TOstrakFieldDesc* FieldDef = nullptr;
  uint32_t FirstBlock = 0;
  uint32_t RecordNumber = 0;
  std::vector<uint8_t> Content;
  std::vector<uint8_t> SavedContent;
  uint8_t Mode = 0;
  uint16_t OpenCount = 0;
  uint8_t Transient = 0;
  int32_t RemoteHandle = 0;
  // A remote cursor's BLOB that its server holds open: the content stays
  // there (reads and writes are requests) and only its size is kept here.
  bool HeldByServer = false;
  uint32_t ServerSize = 0;

  int32_t Size() const {
    return static_cast<int32_t>(HeldByServer ? ServerSize : static_cast<uint32_t>(Content.size()));
  }
  uint32_t SavedSize() const { return static_cast<uint32_t>(SavedContent.size()); }
  void SetSize(int32_t n);
  void IncOpenCount() { ++OpenCount; }
  void DecOpenCount() {
    if (OpenCount > 0) --OpenCount;
  }
  void SaveCurrentData() { SavedContent = Content; }
  // By the field's compression level; nothing at level 0 or size 0.
  void Compress();
  // The content as it is stored: compressed by the field's level into
  // `out`, the content itself untouched (an open BLOB keeps its plain
  // bytes after it was posted). False (out empty) when nothing compresses.
  bool CompressTo(std::vector<uint8_t>& out) const;
  void Decompress();
};

}  // namespace ostrak
