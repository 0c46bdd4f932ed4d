// The BLOB file, its blocks and BLOB buffers. See BlobFile.h.
#include "dbengine/storage/BlobFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsBuffers.h"

namespace ostrak {

// Blocks.

TOstrakBlock::TOstrakBlock(TOstrakBlobFile& owner) : TOstrakBuffer(&owner), file_(&owner) {}

uint32_t TOstrakBlock::DataCapacity() const { return file_->DataAreaSize(); }

// The links, used bytes, size and stamp live in header_, outside the base buffer, so they are
// reset here as well; otherwise a reused buffer would keep the chain links of its former block.
void TOstrakBlock::Clear(uint8_t argument) {
  TOstrakBuffer::Clear(argument);
  header_ = TOstrakBlockHeader{};
}

void TOstrakBlock::Assign(const TOstrakBuffer& other) {
  TOstrakBuffer::Assign(other);
  // A source that is not a block carries no block header, so header_ then keeps its present value.
  if (const auto* block = dynamic_cast<const TOstrakBlock*>(&other)) header_ = block->header_;
}

void TOstrakBlock::ReadFrom(const uint8_t* source) {
  // A block that is in use or has unwritten changes keeps its bytes in memory, as the disk image
  // would overwrite them. WrittenDuringRun is dropped on such a skip, so by itself it holds off a
  // single read.
  if (UseCount > 0 || Dirty || WrittenDuringRun) {
    WrittenDuringRun = false;
    return;
  }
  const uint32_t size = file_->UnitSize();
  std::vector<uint8_t> image(source, source + size);
  // Header and data are enciphered together as one unit, so the split into header_ and Data has to
  // wait until the whole image is clear text.
  if (file_->IsEncrypted()) file_->TableOwner().DecryptBuffer(image.data(), static_cast<int32_t>(size));
  std::memcpy(header_.Bytes.data(), image.data(), kBlockHeaderSize);
  // Data must have its full length before the copy. With blocks of 512 bytes that is 512 - 18 =
  // 494.
  SetSize(static_cast<int32_t>(size - kBlockHeaderSize));
  std::memcpy(Data.data(), image.data() + kBlockHeaderSize, size - kBlockHeaderSize);
  Dirty = false;
}

void TOstrakBlock::WriteTo(uint8_t* image) {
  const uint32_t size = file_->UnitSize();
  std::memcpy(image, header_.Bytes.data(), kBlockHeaderSize);
  // Zeros go in first, so that a Data shorter than the data area leaves a defined tail on disk.
  std::memset(image + kBlockHeaderSize, 0, size - kBlockHeaderSize);
  std::memcpy(image + kBlockHeaderSize, Data.data(),
              std::min<size_t>(static_cast<size_t>(std::max(Size, 0)), size - kBlockHeaderSize));
  // Enciphering comes last, over the assembled image; header_ and Data stay clear text.
  if (file_->IsEncrypted()) file_->TableOwner().EncryptBuffer(image, static_cast<int32_t>(size));
  Dirty = false;
  Queued = false;
}

// As in the other header setters, an equal value leaves the block clean and costs no write, and
// BeforeChange runs while the old value is still in place.
void TOstrakBlock::SetUsedSize(uint16_t n) {
  if (header_.UsedBytes() != n) {
    BeforeChange();
    header_.SetUsedBytes(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetBlobSize(uint32_t n) {
  if (header_.BlobSize() != n) {
    BeforeChange();
    header_.SetBlobSize(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetBlobStamp(uint32_t stamp) {
  if (header_.BlobStamp() != stamp) {
    BeforeChange();
    header_.SetBlobStamp(stamp);
    Dirty = true;
  }
}

void TOstrakBlock::SetPrevBlock(uint32_t n) {
  if (header_.PrevBlock() != n) {
    BeforeChange();
    header_.SetPrevBlock(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetNextBlock(uint32_t n) {
  if (header_.NextBlock() != n) {
    BeforeChange();
    header_.SetNextBlock(n);
    Dirty = true;
  }
}

// The used bytes limit the transfer: a request for 494 bytes from a block with 100 used copies and
// returns 100, so callers must go by the result and not by their count.
uint32_t TOstrakBlock::ReadData(uint32_t offset, uint32_t count, void* destination) const {
  const uint32_t capacity = DataCapacity();
  if (count > capacity) file_->Raise(OSTRAK_INVALIDBLOBLEN);
  const uint32_t used = header_.UsedBytes();
  if (used > capacity) file_->RaiseCorrupt();
  const uint32_t n = std::min(count, used);
  // The sums are taken in 64 bits, since a large offset could wrap in 32 bits and pass.
  // Data.size() is tested too, because the buffer may be shorter than the data area.
  if (static_cast<uint64_t>(offset) + n > capacity || static_cast<uint64_t>(offset) + n > Data.size())
    file_->RaiseCorrupt();
  if (n > 0) std::memcpy(destination, Data.data() + offset, n);
  return n;
}

uint32_t TOstrakBlock::WriteData(uint32_t offset, uint32_t count, const void* source) {
  const uint32_t capacity = DataCapacity();
  if (count > capacity || static_cast<uint64_t>(offset) + count > capacity) file_->Raise(OSTRAK_INVALIDBLOBLEN);
  // Both limits are tested before this call, so a refused write leaves the block as it was.
  BeforeChange();
  // A short buffer grows to the whole data area before the copy, which then stays inside Data for
  // any accepted offset.
  if (static_cast<uint32_t>(std::max(Size, 0)) < capacity) SetSize(static_cast<int32_t>(capacity));
  if (count > 0) std::memcpy(Data.data() + offset, source, count);
  // The used bytes end where this write ends: 10 bytes at offset 20 leave 30, even if the block
  // held 100 before.
  header_.SetUsedBytes(static_cast<uint16_t>(offset + count));
  Dirty = true;
  return count;
}

// BLOB file.

TOstrakBlobFile::TOstrakBlobFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io, TOstrakDataFile& dataFile)
    : TOstrakTableFileBase(owner, io), dataFile_(&dataFile) {}

uint32_t TOstrakBlobFile::DataAreaSize() const {
  const uint32_t bs = UnitSize();
  // The subtraction is unsigned, so a block size of 18 or less gives 0 here instead of a huge
  // number.
  return bs > kBlockHeaderSize ? bs - kBlockHeaderSize : 0;
}

uint32_t TOstrakBlobFile::StoredUnitCount() const { return header_.UnitCount(); }

// The byte budget is turned into a number of blocks and capped by the count limit, with at least
// one buffer. A budget of 65536 bytes and data areas of 494 bytes give 132, and a count limit of
// 100 lowers that to 100.
int32_t TOstrakBlobFile::GetMaxBuffers() {
  const TOstrakEngineManager* m = GetEngineManager();
  const uint32_t size = std::max<uint32_t>(DataAreaSize(), 1);
  const int64_t bySize = std::max<int32_t>(m->MaxTableBlobBufferSize, 0) / size;
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(bySize, m->MaxTableBlobBufferCount), 1));
}

int32_t TOstrakBlobFile::GetReadAheadCount(TOstrakBufferCursor* cursor, int32_t /*direction*/) {
  // A BLOB is read forward through its chain: the cursor's BLOB question.
  if (cursor == nullptr) return 1;
  const uint32_t limit = static_cast<uint32_t>(std::max(Reserve, 1));
  // The answer is kept within 1..limit: with a reserve of 8, a cursor that asks for 20 gets 8, and
  // one that asks for 0 gets 1.
  return static_cast<int32_t>(
      std::max<uint32_t>(std::min(cursor->GetBlobReadAheadCount(limit), limit), 1));
}

void TOstrakBlobFile::CheckMaxSize() {
  // The size is that of the file with one more block: 10 blocks of 512 bytes are tested as 512 +
  // 512 x 11 = 6144.
  const int64_t size = kTableHeaderSize + static_cast<int64_t>(UnitSize()) * (int64_t{StoredUnitCount()} + 1);
  if (size > GetEngineManager()->MaxTableFileSize) Raise(OSTRAK_TABLEFULL);
}

void TOstrakBlobFile::IncNextBufferNumber() {
  header_.SetNextUnit(header_.NextUnit() + 1);
  SetChanged();
}

void TOstrakBlobFile::RaiseCorrupt() { Raise(OSTRAK_MEMOCORRUPT); }

// The block size comes from the data file's header, not from this file, so it is tested before
// buffers and offsets are built from it.
void TOstrakBlobFile::CheckBlockSize() const {
  const uint32_t bs = UnitSize();
  if (bs < kMinBlobBlockSize || bs > kMaxBlobBlockSize) Raise(OSTRAK_HEADERCORRUPT);
}

// The data file must be open first, because it supplies the block size and tells the owner whether
// the table is encrypted.
void TOstrakBlobFile::Open() {
  CheckBlockSize();
  OpenBase();
  TOstrakBlobHeader h;
  ReadExact(0, h.Bytes.data(), kTableHeaderSize);
  if (IsEncrypted()) TableOwner().DecryptBuffer(h.Bytes.data(), kTableHeaderSize);
  h.SetChanged(0);
  CheckVersionAndSignature(h);
  // The image is deciphered and checked in a local copy, so a failed check leaves the former
  // header in place.
  header_ = h;
  ResetCache();
}

void TOstrakBlobFile::CreateFile() {
  CreateBase();
  header_.Clear();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngineManager()->EngineSignatureDigest.data());
  // Blocks count from 1, so 1 is the next number in an empty file and 0 is left to mean no block.
  header_.SetNextUnit(1);
  SetChanged();
  ResetCache();
}

void TOstrakBlobFile::ReadHeader() {
  ReadHeaderImage(header_, IsEncrypted(),
                  [this](const TOstrakBlobHeader& h) { CheckUnitsFit(h.UnitCount(), kTableHeaderSize, UnitSize()); });
}

bool TOstrakBlobFile::FlushHeader(bool force) {
  // The BLOB header has nothing to refresh before a write, unlike the data header with its update
  // time.
  return WriteChangedHeader(header_, force, IsEncrypted(), [](TOstrakBlobHeader&) {});
}

void TOstrakBlobFile::MarkHeaderChanged() { MarkChanged(header_); }

void TOstrakBlobFile::Truncate() {
  TruncateToHeader();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetChangeCount(0);
  header_.SetNextUnit(1);
  // The free list must be emptied along with the count, since its links name blocks that are gone.
  header_.SetFreeHead(0);
  SetChanged();
}

bool TOstrakBlobFile::HeaderChanged() { return RereadChanged(header_); }

uint32_t TOstrakBlobFile::GetNextFreeBlock() const { return NextFreeUnit(header_); }

void TOstrakBlobFile::SetFreeBlockHead(uint32_t block) { MoveFreeHead(header_, block); }

void TOstrakBlobFile::CopyHeader(uint8_t* out) const { std::memcpy(out, header_.Bytes.data(), kTableHeaderSize); }

bool TOstrakBlobFile::CheckFreeBlockPointer(uint32_t block) const { return FreeLinkFits(header_, block); }

void TOstrakBlobFile::ReadRemoteHeader(TOstrakRemoteReplyReader& reply) {
  TOstrakBlobHeader h;
  if (reply.ReadReplyData(h.Bytes.data(), kTableHeaderSize) != kTableHeaderSize) Raise(OSTRAK_UNCOMPRESS);
  // A short reply raises before this point, so header_ is replaced by a whole header or not at
  // all.
  header_ = h;
}

void TOstrakBlobFile::ReadBlock(uint32_t number, TOstrakBlock& block) {
  if (number < 1 || number > StoredUnitCount()) RaiseCorrupt();
  CheckBlockSize();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  // Block 3 with a block size of 512 starts at 512 + 512 x 2 = 1536; the multiplication is done in
  // 64 bits.
  ReadExact(kTableHeaderSize + static_cast<int64_t>(size) * (number - 1), image.data(), static_cast<int32_t>(size));
  block.Number = static_cast<int32_t>(number);
  block.ReadFrom(image.data());
}

void TOstrakBlobFile::WriteBlock(TOstrakBlock& block) {
  if (block.Number < 1 || static_cast<uint32_t>(block.Number) > StoredUnitCount()) RaiseCorrupt();
  CheckBlockSize();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  block.WriteTo(image.data());
  WriteExact(kTableHeaderSize + static_cast<int64_t>(size) * (block.Number - 1), image.data(),
             static_cast<int32_t>(size));
  TableOwner().SetChanged(true);
}

void TOstrakBlobFile::AppendBlock(TOstrakBlock& block) {
  // The limit is tested first, so a full table raises before the block or the header changes.
  CheckMaxSize();
  block.Clear();
  // The number is taken before IncNextBufferNumber moves the header on.
  block.Number = static_cast<int32_t>(StoredUnitCount() + 1);
  IncNextBufferNumber();
}

void TOstrakBlobFile::TakeBlock(TOstrakBlock& block) {
  if (header_.FreeHead() != 0) {
    // The list's next link must stay inside the file.
    if (static_cast<uint32_t>(block.Number) != header_.FreeHead() || block.GetNextBlock() > StoredUnitCount())
      RaiseCorrupt();
    // The link is read before Clear wipes it. If the head is 7 and block 7 links to 4, the head
    // becomes 4; a link of 0 ends the list.
    SetFreeBlockHead(block.GetNextBlock());
  }
  block.Clear();
}

// BLOB buffers.

void TOstrakBlobBuffer::SetSize(int32_t n) {
  if (n < 0) n = 0;
  // Setting the present size does not mark the buffer modified. Growth adds zero bytes, and a
  // negative size counts as 0.
  if (n != Size()) {
    Modified = 1;
    Content.resize(static_cast<size_t>(n), 0);
  }
}

void TOstrakBlobBuffer::Compress() {
  std::vector<uint8_t> packed;
  // When CompressTo declines, Content keeps its plain bytes.
  if (CompressTo(packed)) Content = std::move(packed);
}

bool TOstrakBlobBuffer::CompressTo(std::vector<uint8_t>& out) const {
  out.clear();
  if (FieldDef == nullptr || FieldDef->Compression() == 0 || Content.empty()) return false;
  void* packed = nullptr;
  int32_t packedBytes = 0;
  GetEngineManager()->CompressBuffer(Content.data(), Size(), FieldDef->Compression(), packed, packedBytes);
  out.assign(static_cast<uint8_t*>(packed), static_cast<uint8_t*>(packed) + packedBytes);
  // The engine allocated the packed bytes; they are copied to `out` and must be released here.
  FreeMemAndNil(packed);
  return true;
}

void TOstrakBlobBuffer::Decompress() {
  // The tests mirror those in CompressTo, so content that was stored plain for lack of a
  // compression level is not unpacked.
  if (FieldDef == nullptr || FieldDef->Compression() == 0 || Content.empty()) return;
  void* out = nullptr;
  int32_t outBytes = 0;
  GetEngineManager()->DecompressBuffer(Content.data(), Size(), out, outBytes);
  std::vector<uint8_t> plain(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
  FreeMemAndNil(out);
  Content = std::move(plain);
}

}  // namespace ostrak
