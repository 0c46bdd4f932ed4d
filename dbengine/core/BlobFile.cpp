// The BLOB file, its blocks and BLOB buffers. See BlobFile.h.
#include "dbengine/core/BlobFile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/KeyEncoders.h"
#include "dbengine/core/OsBuffers.h"

namespace ostrak {

// Blocks.

TOstrakBlock::TOstrakBlock(TOstrakBlobFile& owner) : owner_(&owner) { data_.assign(DataCapacity(), 0); }

// Stores BLOB data in fixed-size blocks behind a table header and links the free blocks into a
// list. Each block begins with its own header, so its capacity is the block size less that header.
// A new block comes off the free list through TakeBlock or from the end of the file through
// AppendBlock; GetNextFreeBlock tells its number beforehand. Setters only mark the block or header
// as changed, and WriteBlock and WriteHeader carry them to the file. Encryption touches the
// images, so blocks and header stay plain in memory.
uint32_t TOstrakBlock::DataCapacity() const { return owner_->GetBufferDataSize(); }

// Number stays as it was: TakeBlock relies on that, and AppendBlock sets it afterwards.
void TOstrakBlock::Clear() {
  std::fill(data_.begin(), data_.end(), 0);
  header_ = TOstrakBlockHeader{};
  Dirty = Queued = WrittenDuringRun = false;
}

void TOstrakBlock::Assign(const TOstrakBlock& other) {
  Dirty = other.Dirty;
  Number = other.Number;
  // Blocks of different sizes share the shorter length; a longer target keeps its old bytes past
  // it. Queued and WrittenDuringRun are not copied.
  const size_t n = std::min(data_.size(), other.data_.size());
  std::memcpy(data_.data(), other.data_.data(), n);
  header_ = other.header_;
}

void TOstrakBlock::ReadFrom(uint8_t* image) {
  // A block that is in use, has unsaved changes or was written during the run keeps its contents,
  // and the image is dropped. WrittenDuringRun holds off one read only, as it is reset here.
  if (UseCount > 0 || Dirty || WrittenDuringRun) {
    WrittenDuringRun = false;
    return;
  }
  const uint32_t size = owner_->GetBufferSize();
  // Decrypts in the caller's buffer, which holds plain bytes afterwards.
  if (owner_->IsEncrypted()) owner_->Owner().DecryptBuffer(image, static_cast<int32_t>(size));
  std::memcpy(header_.Bytes.data(), image, kBlockHeaderSize);
  data_.assign(image + kBlockHeaderSize, image + size);
  Dirty = false;
}

void TOstrakBlock::WriteTo(uint8_t* image) {
  const uint32_t size = owner_->GetBufferSize();
  std::memcpy(image, header_.Bytes.data(), kBlockHeaderSize);
  std::memset(image + kBlockHeaderSize, 0, size - kBlockHeaderSize);
  std::memcpy(image + kBlockHeaderSize, data_.data(), std::min<size_t>(data_.size(), size - kBlockHeaderSize));
  if (owner_->IsEncrypted()) owner_->Owner().EncryptBuffer(image, static_cast<int32_t>(size));
  Dirty = false;
  Queued = false;
}

// This and the setters below mark Dirty only on a real change, so setting the same value again
// leaves a clean block clean.
void TOstrakBlock::SetUsedSize(uint16_t n) {
  if (header_.UsedBytes() != n) {
    header_.SetUsedBytes(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetBlobSize(uint32_t n) {
  if (header_.BlobSize() != n) {
    header_.SetBlobSize(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetBlobStamp(uint32_t stamp) {
  if (header_.BlobStamp() != stamp) {
    header_.SetBlobStamp(stamp);
    Dirty = true;
  }
}

void TOstrakBlock::SetPrevBlock(uint32_t n) {
  if (header_.PrevBlock() != n) {
    header_.SetPrevBlock(n);
    Dirty = true;
  }
}

void TOstrakBlock::SetNextBlock(uint32_t n) {
  if (header_.NextBlock() != n) {
    header_.SetNextBlock(n);
    Dirty = true;
  }
}

uint32_t TOstrakBlock::ReadData(uint32_t offset, uint32_t count, void* destination) const {
  const uint32_t capacity = DataCapacity();
  if (count > capacity) owner_->Raise(OSTRAK_INVALIDBLOBLEN);
  // The used size comes from the block header, so one above the capacity counts as corruption
  // before any copy. With 100 used bytes, a request for 500 at offset 0 copies and returns 100.
  const uint32_t used = header_.UsedBytes();
  if (used > capacity) owner_->RaiseCorrupt();
  const uint32_t n = std::min(count, used);
  // The sums are 64-bit because offset plus n could wrap in uint32_t and pass the test.
  if (static_cast<uint64_t>(offset) + n > capacity || static_cast<uint64_t>(offset) + n > data_.size())
    owner_->RaiseCorrupt();
  if (n > 0) std::memcpy(destination, data_.data() + offset, n);
  return n;
}

uint32_t TOstrakBlock::WriteData(uint32_t offset, uint32_t count, const void* source) {
  const uint32_t capacity = DataCapacity();
  if (count > capacity || static_cast<uint64_t>(offset) + count > capacity) owner_->Raise(OSTRAK_INVALIDBLOBLEN);
  if (data_.size() < capacity) data_.resize(capacity, 0);
  if (count > 0) std::memcpy(data_.data() + offset, source, count);
  // The used size becomes the end of this write: 50 bytes at offset 100 give 150, even if more was
  // used before. Parts of one block must therefore be written in ascending order.
  header_.SetUsedBytes(static_cast<uint16_t>(offset + count));
  Dirty = true;
  return count;
}

// BLOB file.

TOstrakBlobFile::TOstrakBlobFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io, TOstrakDataFile& dataFile)
    : TOstrakTableFileBase(owner, io), dataFile_(&dataFile) {}

uint32_t TOstrakBlobFile::GetBufferDataSize() const {
  const uint32_t bs = GetBufferSize();
  // Guards the unsigned subtraction, which would wrap for a block size below the header size.
  return bs > kBlockHeaderSize ? bs - kBlockHeaderSize : 0;
}

// Blocks count from 1 and NextUnit is the number the next new one gets: NextUnit 4 means 3 blocks.
uint32_t TOstrakBlobFile::GetBufferCount() const {
  const uint32_t next = header_.NextUnit();
  return next == 0 ? 0 : next - 1;
}

uint32_t TOstrakBlobFile::GetMaxBuffers() const {
  const TOstrakEngineManager* m = GetEngineManager();
  const uint32_t size = std::max<uint32_t>(GetBufferDataSize(), 1);
  // With a size limit of 1000000, 500 data bytes per block and a count limit of 1000, bySize is
  // 2000 and the result 1000. A zero or negative limit still gives 1.
  const int64_t bySize = std::max<int32_t>(m->MaxTableBlobBufferSize, 0) / size;
  return static_cast<uint32_t>(std::max<int64_t>(std::min<int64_t>(bySize, m->MaxTableBlobBufferCount), 1));
}

uint32_t TOstrakBlobFile::GetReadAheadCount(uint32_t blocksStillToRead, uint32_t reserve) const {
  return std::min(blocksStillToRead, reserve);
}

void TOstrakBlobFile::CheckMaxSize() const {
  // Counts one block more than there are, so the check must run before NextUnit is raised.
  const int64_t size = kTableHeaderSize + static_cast<int64_t>(GetBufferSize()) * (int64_t{GetBufferCount()} + 1);
  if (size > GetEngineManager()->MaxTableFileSize) Raise(OSTRAK_TABLEFULL);
}

void TOstrakBlobFile::IncNextBufferNumber() {
  header_.SetNextUnit(header_.NextUnit() + 1);
  SetChanged();
}

void TOstrakBlobFile::RaiseCorrupt() const { Raise(OSTRAK_MEMOCORRUPT); }

void TOstrakBlobFile::CheckBlockSize() const {
  const uint32_t bs = GetBufferSize();
  if (bs < kMinBlobBlockSize || bs > kMaxBlobBlockSize) Raise(OSTRAK_HEADERCORRUPT);
}

void TOstrakBlobFile::Open() {
  CheckBlockSize();
  // Read into a local so that header_ stays as it was if the read or the check raises. The Changed
  // flag is reset because WriteHeader stores the image before clearing it.
  TOstrakBlobHeader h;
  ReadExact(0, h.Bytes.data(), kTableHeaderSize);
  if (IsEncrypted()) Owner().DecryptBuffer(h.Bytes.data(), kTableHeaderSize);
  h.SetChanged(0);
  CheckVersionAndSignature(h);
  header_ = h;
}

void TOstrakBlobFile::CreateFile() {
  header_.Clear();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngineManager()->EngineSignatureDigest.data());
  header_.SetNextUnit(1);
  SetChanged();
}

// Checks neither version nor signature, unlike Open.
void TOstrakBlobFile::ReadHeader() {
  TOstrakBlobHeader h;
  ReadExact(0, h.Bytes.data(), kTableHeaderSize);
  if (IsEncrypted()) Owner().DecryptBuffer(h.Bytes.data(), kTableHeaderSize);
  h.SetChanged(0);
  header_ = h;
}

bool TOstrakBlobFile::WriteHeader(bool force) {
  if (!force && !header_.Changed()) return false;
  header_.SetChangeCount(static_cast<uint32_t>(IncrementChangeCount(static_cast<int32_t>(header_.ChangeCount()))));
  TOstrakBlobHeader copy = header_;
  if (IsEncrypted()) Owner().EncryptBuffer(copy.Bytes.data(), kTableHeaderSize);
  WriteExact(0, copy.Bytes.data(), kTableHeaderSize);
  Owner().SetChanged(true);
  // Cleared last, so a write that raises leaves the header marked for another try.
  header_.SetChanged(0);
  return true;
}

void TOstrakBlobFile::MarkHeaderChanged() {
  header_.SetChangeCount(static_cast<uint32_t>(IncrementChangeCount(static_cast<int32_t>(header_.ChangeCount()))));
  SetChanged();
  Owner().SetChanged(true);
}

void TOstrakBlobFile::Truncate() {
  TruncateToHeader();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetChangeCount(0);
  header_.SetNextUnit(1);
  // With NextUnit back at 1 there are no blocks, so an old free head would point at nothing.
  header_.SetFreeHead(0);
  SetChanged();
}

bool TOstrakBlobFile::HeaderChanged() {
  // Taken before ReadHeader replaces header_ whole, which also drops header changes not yet
  // written.
  const uint32_t before = header_.ChangeCount();
  ReadHeader();
  return header_.ChangeCount() != before;
}

uint32_t TOstrakBlobFile::GetNextFreeBlock() const {
  return header_.FreeHead() != 0 ? header_.FreeHead() : header_.NextUnit();
}

void TOstrakBlobFile::SetFreeBlockHead(uint32_t block) {
  if (header_.FreeHead() != block) {
    header_.SetFreeHead(block);
    SetChanged();
  }
}

void TOstrakBlobFile::CopyHeader(uint8_t* out) const { std::memcpy(out, header_.Bytes.data(), kTableHeaderSize); }

bool TOstrakBlobFile::CheckFreeBlockPointer(uint32_t block) const {
  // 0 ends the list and is valid; with no blocks it is the only valid link.
  if (header_.NextUnit() <= 1) return block == 0;
  return block <= GetBufferCount();
}

void TOstrakBlobFile::ReadRemoteHeader(TOstrakRemoteReplyReader& reply) {
  TOstrakBlobHeader h;
  if (reply.ReadReplyData(h.Bytes.data(), kTableHeaderSize) != kTableHeaderSize) Raise(OSTRAK_UNCOMPRESS);
  header_ = h;
}

void TOstrakBlobFile::ReadBlock(uint32_t number, TOstrakBlock& block) {
  if (number < 1 || number > GetBufferCount()) RaiseCorrupt();
  CheckBlockSize();
  const uint32_t size = GetBufferSize();
  std::vector<uint8_t> image(size);
  // Block 1 starts right after the header, so block 3 starts two block sizes beyond it. The
  // product is 64-bit, as offsets may pass the 32-bit range.
  ReadExact(kTableHeaderSize + static_cast<int64_t>(size) * (number - 1), image.data(), static_cast<int32_t>(size));
  block.Number = number;
  block.ReadFrom(image.data());
}

void TOstrakBlobFile::WriteBlock(TOstrakBlock& block) {
  if (block.Number < 1 || block.Number > GetBufferCount()) RaiseCorrupt();
  CheckBlockSize();
  const uint32_t size = GetBufferSize();
  std::vector<uint8_t> image(size);
  block.WriteTo(image.data());
  WriteExact(kTableHeaderSize + static_cast<int64_t>(size) * (block.Number - 1), image.data(),
             static_cast<int32_t>(size));
  Owner().SetChanged(true);
}

void TOstrakBlobFile::AppendBlock(TOstrakBlock& block) {
  // Checked first so that a full table leaves block and header untouched. With NextUnit 4 the new
  // block is 4 and NextUnit becomes 5; the block itself is not written here.
  CheckMaxSize();
  block.Clear();
  block.Number = GetBufferCount() + 1;
  IncNextBufferNumber();
}

void TOstrakBlobFile::TakeBlock(TOstrakBlock& block) {
  if (header_.FreeHead() != 0) {
    // The list's next link must stay inside the file.
    if (block.Number != header_.FreeHead() || block.GetNextBlock() > GetBufferCount()) RaiseCorrupt();
    // The link must be read before Clear wipes it. With head 5 linking to 9, taking block 5 makes
    // 9 the head.
    SetFreeBlockHead(block.GetNextBlock());
  }
  block.Clear();
}

// BLOB buffers.

void TOstrakBlobBuffer::SetSize(int32_t n) {
  if (n < 0) n = 0;
  if (n != Size()) {
    Modified = 1;
    Content.resize(static_cast<size_t>(n), 0);
  }
}

// The engine's output buffer is copied and then released here. Nothing records that Content is
// packed, so the caller must pair each call with Decompress; a second call would pack the packed
// bytes.
void TOstrakBlobBuffer::Compress() {
  if (FieldDef == nullptr || FieldDef->Compression() == 0 || Content.empty()) return;
  void* out = nullptr;
  int32_t outBytes = 0;
  GetEngineManager()->CompressBuffer(Content.data(), Size(), FieldDef->Compression(), out, outBytes);
  std::vector<uint8_t> packed(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
  FreeMemAndNil(out);
  Content = std::move(packed);
}

void TOstrakBlobBuffer::Decompress() {
  // The same conditions as in Compress, so a field without compression passes both unchanged.
  if (FieldDef == nullptr || FieldDef->Compression() == 0 || Content.empty()) return;
  void* out = nullptr;
  int32_t outBytes = 0;
  GetEngineManager()->DecompressBuffer(Content.data(), Size(), out, outBytes);
  std::vector<uint8_t> plain(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outBytes);
  FreeMemAndNil(out);
  Content = std::move(plain);
}

}  // namespace ostrak
