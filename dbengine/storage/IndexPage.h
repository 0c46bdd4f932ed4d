// TOstrakPage: one cached page of an index B+-tree.
//
// Disk image (P bytes): type u8 at 0, entry count u16 at 1, previous page u32
// at 3, next page u32 at 7, used bytes u16 at 11, then U = P - 13 bytes of
// entries. In memory every entry is expanded to k + 10 bytes: key (k), ptr
// (u32), cnt (u32), d (u8), t (u8); entry n starts at (n - 1) * (k + 10).
//
// Invariants:
// - Expanding an image never reads outside its U bytes: each entry is checked
//   before it is read, the count is checked against U before the entries are
//   sized, counts that do not fit the key raise the owner's corruption error.
// - Writing never writes outside U; the bytes after the last entry are zero.
// - A compressed leaf is full when its used bytes exceed U; any other page
//   when its entry count exceeds its capacity.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/storage/TableLayouts.h"

namespace ostrak {

inline constexpr uint32_t kPageHeaderSize = 13;
inline constexpr uint8_t kPageRootNode = 0;
inline constexpr uint8_t kPageNode = 1;
inline constexpr uint8_t kPageLeaf = 2;
inline constexpr uint8_t kPageRootLeaf = 3;
inline constexpr uint8_t kPageTextParams = 4;
// Index numbers of the cursor that bind a page to no index.
inline constexpr uint32_t kNoIndexChosen = 128;
inline constexpr uint32_t kPhysicalOrder = 255;

// What a page asks of the index file it belongs to.
class TOstrakPageOwner {
 public:
  virtual ~TOstrakPageOwner() = default;
  // The page size P.
  virtual uint32_t GetPageSize() const = 0;
  virtual bool PagesEncrypted() const = 0;
  virtual void EncryptUnit(void* buffer, int32_t size) = 0;
  virtual void DecryptUnit(void* buffer, int32_t size) = 0;
  [[noreturn]] virtual void RaiseCorrupt() = 0;
  // The definition of slot 0..31.
  virtual const TOstrakIndexDesc& GetIndexDef(uint32_t slot) const = 0;
};

class TOstrakIndexFile;

class TOstrakPage : public TOstrakBuffer {
 public:
  explicit TOstrakPage(TOstrakIndexFile& file);

  TOstrakPageOwner& PageOwner() const { return *owner_; }

  // Binds the page to an index slot (0..31) or to none (128, 255); zeroes
  // the entries and the header.
  void Clear(uint8_t slot) override;
  // Binds the page to explicit options (free-standing work pages).
  void Bind(uint16_t keySize, bool unique, uint8_t compression, bool noKeyStats);
  void Assign(const TOstrakBuffer& other) override;
  // The entry count and the used bytes.
  uint64_t ShapeState() const override;
  void SetShapeState(uint64_t state) override;

  // From and to a P-byte disk image; the image is read through a copy, and
  // the image on its way out is enciphered in place when the table is
  // encrypted.
  void ReadFrom(const uint8_t* image) override;
  void WriteTo(uint8_t* image) override;

  // Header.
  uint8_t GetPageType() const { return type_; }
  void SetPageType(uint8_t type);
  uint16_t GetEntryCount() const { return count_; }
  void SetEntryCount(uint16_t count);
  uint16_t GetUsedBytes() const { return static_cast<uint16_t>(used_ < 0 ? 0 : (used_ > 65535 ? 65535 : used_)); }
  uint32_t GetPrevPage() const { return prev_; }
  void SetPrevPage(uint32_t page);
  uint32_t GetNextPage() const { return next_; }
  void SetNextPage(uint32_t page);
  void ResizeToPage();

  uint16_t KeySize() const { return keySize_; }
  bool Unique() const { return unique_; }
  uint8_t Compression() const { return compression_; }
  bool NoKeyStats() const { return noKeyStats_; }

  // Entries, n from 1 to the entry count (not checked).
  uint8_t* GetEntryKey(uint32_t n);
  const uint8_t* GetEntryKey(uint32_t n) const;
  void SetEntryKey(const uint8_t* key, uint32_t n);
  uint32_t GetEntryPointer(uint32_t n) const;
  void SetEntryPointer(uint32_t n, uint32_t value);
  void InsertEntry(const uint8_t* key, uint32_t& position);
  // A key put into a compressed leaf after entry `position` (0 to the count)
  // with its record number: InsertEntry, SetEntryPointer and CompressEntry
  // of an insert in one step, with the same bytes, counts and used bytes,
  // and one keep of the page for the change unit (which the compression
  // upkeep takes anyway). The new entry's number; 0, with nothing changed,
  // on any other page.
  uint32_t PutLeafEntry(const uint8_t* key, uint32_t position, uint32_t pointer);
  void DeleteEntry(uint32_t& position);
  // Takes entry `position` out with its compression upkeep (CompressEntry
  // as a removal, then DeleteEntry); a change unit keeps the entries from
  // it on, the count and the used bytes instead of a copy of the page.
  void RemoveEntry(uint32_t& position);
  uint32_t GetEntryKeyCount(uint32_t n) const;
  void SetEntryKeyCount(uint32_t n, uint32_t value);
  void IncEntryKeyCount(uint32_t n);
  void DecEntryKeyCount(uint32_t n);
  uint32_t GetTotalKeyCount() const;
  uint32_t GetKeysBefore(uint32_t n) const;
  uint32_t GetMaxEntries() const;
  bool IsFull() const;
  uint8_t CommonEntryPrefix(uint32_t a, uint32_t b) const;
  uint8_t CountEntryTrail(uint32_t n, uint8_t d) const;
  uint8_t GetEntryDup(uint32_t n) const;
  void SetEntryDup(uint32_t n, uint8_t d);
  uint8_t GetEntryTrail(uint32_t n) const;
  void SetEntryTrail(uint32_t n, uint8_t t);
  void CompressEntry(uint32_t n, bool inserted, bool countsOnly);
  void ComputeUsedBytes();
  // A split's bulk steps. AppendEntries copies entries first..first+count-1
  // of `from` (same key size) whole, leaving what copying them one at a
  // time with their pointer, key count, dup and trail would. Recompress
  // gives every entry of a compressed leaf its dup and trail from its
  // predecessor, then sizes the page (any other page: sized only).
  void AppendEntries(const TOstrakPage& from, uint32_t first, uint32_t count);
  void Recompress();

  // Entries to and from the U bytes after the header.
  void Compress(uint8_t* image) const;
  void Decompress(const uint8_t* image);

  // The entries' bytes in memory (Size of them).
  size_t DataSize() const { return Size > 0 ? static_cast<size_t>(Size) : 0; }

 private:
  bool IsNode() const { return type_ == kPageRootNode || type_ == kPageNode; }
  bool IsLeaf() const { return type_ == kPageLeaf || type_ == kPageRootLeaf; }
  bool CompressedLeaf() const { return IsLeaf() && compression_ != 0; }
  uint32_t Stride() const { return static_cast<uint32_t>(keySize_) + 10; }
  uint8_t* Entry(uint32_t n) { return Data.data() + static_cast<size_t>(n - 1) * Stride(); }
  const uint8_t* Entry(uint32_t n) const { return Data.data() + static_cast<size_t>(n - 1) * Stride(); }
  // Sets the logical size; bytes that come into view are zero.
  void Resize(size_t n);
  int32_t EntrySize(uint32_t n) const;
  int32_t Usable() const { return static_cast<int32_t>(owner_->GetPageSize()) - static_cast<int32_t>(kPageHeaderSize); }
  void MarkChanged() { Dirty = true; }
  // CompressEntry and DeleteEntry after the change unit has what it keeps.
  void UpdateCompression(uint32_t n, bool inserted, bool countsOnly);
  void CutEntry(uint32_t& position);

  TOstrakPageOwner* owner_;
  uint8_t type_ = 0;
  uint16_t count_ = 0;
  uint32_t prev_ = 0;
  uint32_t next_ = 0;
  int32_t used_ = 0;  // kept wide while entries come and go
  uint16_t keySize_ = 0;
  bool unique_ = false;
  uint8_t compression_ = 0;
  bool noKeyStats_ = false;
};

}  // namespace ostrak
