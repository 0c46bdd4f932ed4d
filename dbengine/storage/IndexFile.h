// TOstrakIndexFile: a table's index definitions and the pages of its trees.
//
// File layout: the 512-byte index header (one encryption unit), 32 index
// definitions of 768 bytes at 512 + 768 x slot (one unit of 24576 bytes;
// slots above the secondary count other than 31 written as zeros), then
// pages 1..count of the page size P from the data header, page n at
// 25088 + P x (n - 1), each one unit.
//
// Invariants:
// - Slot 0 is the primary index, slots 1..count the secondary ones without
//   gaps (count at most 30), slot 31 the full-text index.
// - An open header has version 6, a known signature and at most 30
//   secondary indexes; the page size comes from the open data file.
// - A file shorter than its definitions area fails to open with 9217 and is
//   left as it is; MoveAsideUnreadable keeps such a file under a backup name
//   before the table manager rebuilds it.
// - The header image in memory is always clear text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexPage.h"
#include "dbengine/storage/TableFileBase.h"

namespace ostrak {

class TOstrakIndexFile : public TOstrakTableFileBase, public TOstrakPageOwner {
 public:
  TOstrakIndexFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io, TOstrakDataFile& dataFile);

  void Open() override;
  void CreateFile() override;
  void Close() override;

  // Cache parameters.
  uint32_t UnitSize() const override { return dataFile_->GetIndexPageSize(); }
  int64_t UnitsOffset() const override { return kIndexPagesOffset; }
  uint32_t StoredUnitCount() const override;
  int32_t GetBufferDataSize() override { return static_cast<int32_t>(UnitSize()) - static_cast<int32_t>(kPageHeaderSize); }
  int32_t GetMaxBuffers() override;
  int32_t GetBufferReserve() override { return 1; }
  uint8_t GetMRUSearchDepth() override { return 2; }
  int32_t GetCacheGrowStep() override { return 4; }
  void CheckMaxSize() override;
  void IncNextBufferNumber() override;
  TOstrakBuffer* NewBuffer() override;
  int32_t GetChangeCount() final { return static_cast<int32_t>(header_.ChangeCount()); }

  // TOstrakPageOwner.
  uint32_t GetPageSize() const override { return UnitSize(); }
  bool PagesEncrypted() const override { return TableOwner().IsEncrypted(); }
  void EncryptUnit(void* buffer, int32_t size) override { TableOwner().EncryptBuffer(buffer, size); }
  void DecryptUnit(void* buffer, int32_t size) override { TableOwner().DecryptBuffer(buffer, size); }
  [[noreturn]] void RaiseCorrupt() override;
  const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const override;

  // Header.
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

  // Definitions.
  void ReadIndexDefs();
  bool WriteIndexDefs(bool force);
  // A new file's definitions and its header (forced) in one write, with the
  // bytes of WriteIndexDefs(true) and WriteHeader(true). `emptyFile`: the
  // file holds no byte yet, and the unused slots between the last index and
  // the text index, all zero, are left to read back as the zeros of a hole
  // (a second, small write puts the text index's slot at its place).
  void WriteHeaderAndIndexDefs(bool emptyFile);
  void ClearIndexDefs();
  TOstrakIndexDesc& IndexDef(uint32_t slot);
  void SetIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  void UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& definition);
  void AddPrimaryIndex(const TOstrakIndexDesc& definition);
  void AddSecondaryIndex(const TOstrakIndexDesc& definition);
  void DeleteIndex(uint32_t slot, bool removeDefinition);
  bool IndexExists(const std::string& name) const;
  bool IsDefaultPrimaryIndex() const;
  bool IndexDefsChanged() const { return defsChanged_; }
  // The definitions count as unwritten again (a flush that was undone).
  void MarkIndexDefsChanged() { defsChanged_ = true; }
  // Changes whenever the index definitions in memory may have changed.
  uint64_t IndexDefsStamp() const { return defsStamp_; }

  uint32_t GetRootPage(uint32_t slot) const;
  void SetRootPage(uint32_t slot, uint32_t page);
  uint32_t GetDataRootPage(uint32_t slot) const;
  void SetDataRootPage(uint32_t slot, uint32_t page);
  uint32_t GetNextFreePage() const;
  void SetFreePageHead(uint32_t page);
  uint8_t GetSecondaryIndexCount() const { return header_.SecondaryIndexCount(); }
  void SetSecondaryIndexCount(uint8_t n);
  void CopyHeader(uint8_t* out) const;
  const TOstrakIndexHeader& Header() const { return header_; }
  TOstrakHeaderBase& HeaderImage() override { return header_; }
  bool CheckFreePagePointer(uint32_t page) const;

  void ReadRemoteHeader(TOstrakRemoteReplyReader& reply);

  // Pages without the cache.
  void ReadPage(uint32_t number, TOstrakPage& page);
  void WritePage(TOstrakPage& page);
  void AppendPage(TOstrakPage& page, uint32_t slot);

  // A file that could not be read whole (9217) is renamed to the table's name
  // with the index backup extension, or to a free name beside it, never
  // replacing a file; the move is logged through the engine's diagnostic log.
  // Returns the backup name. A refused rename raises its error.
  // The table manager's open calls it when Open raised 9217: it closes the
  // index file, moves it aside, then creates and writes the default index
  // file; on 11010 (no file) it creates the new file directly.
  static std::string MoveAsideUnreadable(const std::string& indexFileName, const std::string& tableName,
                                         uint16_t error);

 private:
  void SetChanged() { header_.SetChanged(1); }
  // Key size sum of a definition's fields; raises 12292 naming the field for
  // a BLOB field and 9487 for more than 128 fields.
  void CheckKeyFields(const TOstrakIndexDesc& d, const std::string& indexName);
  void WriteDefsImage(bool withHeader, bool emptyFile);
  void CheckOpenLimits(const TOstrakIndexHeader& h) const;

  TOstrakDataFile* dataFile_;
  TOstrakIndexHeader header_;
  void IndexDefsTouched() { defsStamp_ = NewDefinitionsStamp(); }

  // The 32 definition slots (24 KB), a slot zeroed when it is first written:
  // a slot not written since the last Clear reads as the zero definition.
  // Every table made and opened (a SELECT's result table among them) then
  // costs its few slots in use, not 24 KB zeroed at construction, create,
  // open and close.
  class TDefinitionSlots {
   public:
    TDefinitionSlots() {}  // the storage stays unset: no slot is in use
    TDefinitionSlots(const TDefinitionSlots&) = delete;
    TDefinitionSlots& operator=(const TDefinitionSlots&) = delete;
    const TOstrakIndexDesc& operator[](uint32_t slot) const {
      return (inUse_ >> slot & 1u) != 0 ? At(slot) : kZero;
    }
    // The slot to be changed, zero if it was not in use.
    TOstrakIndexDesc& Write(uint32_t slot) {
      if ((inUse_ >> slot & 1u) == 0) {
        ::new (static_cast<void*>(storage_ + slot * kIndexDescSize)) TOstrakIndexDesc{};
        inUse_ |= 1u << slot;
      }
      return At(slot);
    }
    void Clear() { inUse_ = 0; }
    bool InUse(uint32_t slot) const { return (inUse_ >> slot & 1u) != 0; }

   private:
    static constexpr TOstrakIndexDesc kZero{};
    TOstrakIndexDesc& At(uint32_t slot) const {
      return *std::launder(reinterpret_cast<TOstrakIndexDesc*>(storage_ + slot * kIndexDescSize));
    }
    static_assert(kIndexSlotCount <= 32);
    alignas(TOstrakIndexDesc) mutable unsigned char storage_[kIndexDefsSize];
    uint32_t inUse_ = 0;
  };

  bool defsChanged_ = false;
  TDefinitionSlots defs_;
  uint64_t defsStamp_ = NewDefinitionsStamp();
};

}  // namespace ostrak
