// TOstrakBlobs: a BLOB's chain of blocks in the BLOB file, read into its
// buffer and written back from it (see Blobs.h).
#include "dbengine/cursor/parts/Blobs.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/FieldSet.h"
#include "dbengine/cursor/parts/IndexSet.h"
#include "dbengine/cursor/parts/TableAccess.h"

namespace ostrak {

// Fetches one block of the chain and holds it until ReleaseBlobBlock. A number outside 1 to the
// file's block count raises, while false means the cache did not deliver the block; block is null
// then, so a caller's cleanup has nothing to give back.
bool TOstrakBlobs::GetBlobBlock(uint32_t number, uint32_t readAhead, TOstrakBlock*& block) {
  block = nullptr;
  if (number < 1 || number > core_.table_->GetBlobBlockCount()) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  // Set before the fetch, because the cache may ask for it through GetBlobReadAheadCount while the
  // fetch runs. It is at least 1 even when a caller passes 0.
  readAhead_ = std::max<uint32_t>(readAhead, 1);
  TOstrakBuffer* buffer = nullptr;
  if (!core_.table_->GetBlobBlock(&core_.face_, static_cast<int32_t>(number), buffer, 1, readAhead > 1)) return false;
  block = static_cast<TOstrakBlock*>(buffer);
  return true;
}

void TOstrakBlobs::ReleaseBlobBlock(TOstrakBlock* block) {
  if (block != nullptr) core_.table_->ReleaseBlobBlock(block);
}

// Goes to the table directly, not through GetBlobBlock above, whose range check would refuse a
// block one past the end of the file.
TOstrakBlock* TOstrakBlobs::TakeFreeBlobBlock() {
  const uint32_t count = core_.table_->GetBlobBlockCount();
  const uint32_t n = core_.TableAccess().GetNextFreeBlobBlock();
  // With 10 blocks in the file, 1 to 11 pass: 11 is the block that extends the file.
  if (n < 1 || n > count + 1) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  readAhead_ = 1;
  TOstrakBuffer* buffer = nullptr;
  // Under the write lock (or alone on the table) no fetch finds a change.
  if (!core_.table_->GetBlobBlock(&core_.face_, static_cast<int32_t>(n), buffer, 1, false))
    core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  auto* block = static_cast<TOstrakBlock*>(buffer);
  try {
    core_.table_->BlobFile().TakeBlock(*block);
  } catch (...) {
    ReleaseBlobBlock(block);
    throw;
  }
  return block;
}

// Reads the chain into a local vector and moves it into the BLOB only once it is complete, so a
// stale or damaged chain leaves Content empty, not half filled. A first block of 0 means no chain
// and loads as an empty BLOB.
bool TOstrakBlobs::LoadBlobChain(TOstrakBlobBuffer& blob) {
  blob.Content.clear();
  blob.Modified = 0;
  if (blob.FirstBlock == 0) return true;
  const uint32_t dataSize = core_.TableAccess().GetBlobBlockDataSize();
  const uint32_t count = core_.table_->GetBlobBlockCount();
  if (dataSize == 0) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  TOstrakBlock* block = nullptr;
  if (!GetBlobBlock(blob.FirstBlock, 1, block)) return false;
  if (block->GetBlobStamp() != blob.Stamp) {
    // Another writer's chain. A table found changed has dropped its cached
    // blocks, this one with them: it is not given back then.
    if (!core_.ReadLock()) ReleaseBlobBlock(block);
    return false;
  }
  const uint64_t size = block->GetBlobSize();
  // A size no chain of this file can hold is damage, found before any
  // memory is sized for it.
  if (size > uint64_t{count} * dataSize || size > kMaxBlobSize) {
    ReleaseBlobBlock(block);
    core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  }
  std::vector<uint8_t> content(static_cast<size_t>(size));
  std::unordered_set<uint32_t> visited{blob.FirstBlock};
  uint64_t position = 0;
  try {
    for (;;) {
      if (block->UseCount > 1) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
      // For a size of 1200 and 500 data bytes per block the turns ask for 500, 500 and 200. A size
      // of 0 reads nothing and leaves the loop on the first turn.
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(dataSize, size - position));
      const uint32_t got = want > 0 ? block->ReadData(0, want, content.data() + position) : 0;
      position += got;
      // The link has to be read while the block is still held.
      const uint32_t next = block->GetNextBlock();
      ReleaseBlobBlock(block);
      // A raise further down runs the catch, which would otherwise give the same block back twice.
      block = nullptr;
      // A short read or a missing link ends the loop with position below size, which is raised
      // after it.
      if (got < want || position == size || next == 0) break;
      if (next > count || !visited.insert(next).second) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
      const uint64_t left = size - position;
      // Blocks still to come, rounded up: 700 bytes left at 500 per block give (700 + 499) / 500 =
      // 2.
      const uint32_t needed = static_cast<uint32_t>(std::min<uint64_t>((left + dataSize - 1) / dataSize, 0xFFFFFFFFu));
      // A block the cache could not deliver went with a change of the
      // table: the chain is read again from the record.
      if (!GetBlobBlock(next, needed, block)) return false;
    }
  } catch (...) {
    ReleaseBlobBlock(block);
    throw;
  }
  if (position < size) core_.RaiseNamedByTable(OSTRAK_ENDOFBLOB);
  blob.Content = std::move(content);
  blob.Decompress();
  // Cleared after unpacking, so that a freshly loaded BLOB does not count as changed.
  blob.Modified = 0;
  return true;
}

// Tries the chain named by the BLOB's buffer, and if that is stale takes the reference and stamp
// from the stored record and tries once more. It changes the caller's record as well as the BLOB.
void TOstrakBlobs::LoadBlob(TOstrakBlobBuffer& blob, uint8_t* record, const TOstrakFieldDesc& def) {
  if (LoadBlobChain(blob)) return;
  // Stale: the record may have been written meanwhile. Its stored image
  // says where the chain is now.
  const uint32_t number = blob.RecordNumber;
  if (number < 1 || number > core_.table_->GetPhysicalRecordCount()) core_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
  std::vector<uint8_t> stored(core_.Fields().RecordSize, 0);
  core_.ReadRecordInto(number, stored.data());
  // The slot may have been deleted or given to another record meanwhile; only the same record ID
  // makes its reference usable here.
  if (TOstrakCursor::GetRecordStatus(stored.data()) == 1 ||
      TOstrakCursor::GetRecordID(stored.data()) != TOstrakCursor::GetRecordID(record))
    core_.RaiseNamedByTable(OSTRAK_KEYORRECDELETED);
  const uint8_t* from = core_.FieldBytes(def, stored.data());
  uint8_t* to = core_.FieldBytes(def, record);
  // Bytes 1-4 are the reference and 5-8 the stamp. The null byte is left alone, since WriteHandle
  // sets it from the loaded size.
  std::memcpy(to + 1, from + 1, 8);
  const int32_t reference = static_cast<int32_t>(GetLE32(from + 1));
  blob.FirstBlock = reference > 0 ? static_cast<uint32_t>(reference) : 0;
  blob.Stamp = GetLE32(from + 5);
  if (!LoadBlobChain(blob)) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
}

// Writes over the blocks the BLOB already has, in link order, and takes free blocks only when the
// links run out. Every block but the first gets stamp and size 0, so only the first one identifies
// the chain.
void TOstrakBlobs::WriteBlobChain(TOstrakBlobBuffer& blob) {
  std::vector<uint8_t> packed;
  // The limit below and the size stored in the first block are those of the compressed bytes when
  // the field is compressed.
  const std::vector<uint8_t>& data = blob.CompressTo(packed) ? packed : blob.Content;
  if (data.size() > kMaxBlobSize) core_.RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  const uint32_t dataSize = core_.TableAccess().GetBlobBlockDataSize();
  if (dataSize == 0) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  TOstrakBlock* block = nullptr;
  if (blob.FirstBlock != 0) {
    if (!GetBlobBlock(blob.FirstBlock, core_.TableAccess().GetBlobBlockCount(static_cast<uint32_t>(data.size()), 0), block))
      core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
  } else {
    block = TakeFreeBlobBlock();
    // Known only now for a new chain; UpdateBlobHandles copies it into the record after the write.
    blob.FirstBlock = static_cast<uint32_t>(block->Number);
  }
  std::unordered_set<uint32_t> visited{blob.FirstBlock};
  try {
    block->SetBlobStamp(blob.Stamp);
    block->SetBlobSize(static_cast<uint32_t>(data.size()));
    size_t position = 0;
    for (;;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(dataSize, data.size() - position));
      if (block->WriteData(0, n, data.data() + position) < n) core_.RaiseNamedByTable(OSTRAK_ENDOFBLOB);
      position += n;
      // The last block keeps its link, so the tail of a longer old chain stays attached. Readers
      // stop at the stored size, and a later, longer write uses those blocks again.
      if (position == data.size()) break;
      // Asked on each turn, since taking a free block can extend the file.
      const uint32_t count = core_.table_->GetBlobBlockCount();
      const uint32_t next = block->GetNextBlock();
      TOstrakBlock* joining = nullptr;
      if (next != 0) {
        // Writing over a chain that comes back to itself would overwrite
        // its own start.
        if (next > count || !visited.insert(next).second) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
        const uint32_t needed =
            core_.TableAccess().GetBlobBlockCount(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(position));
        if (!GetBlobBlock(next, needed, joining)) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
      } else {
        joining = TakeFreeBlobBlock();
        visited.insert(static_cast<uint32_t>(joining->Number));
      }
      joining->SetPrevBlock(static_cast<uint32_t>(block->Number));
      joining->SetBlobStamp(0);
      joining->SetBlobSize(0);
      // Both blocks are held here so that each can be pointed at the other; only then is the
      // earlier one given back.
      block->SetNextBlock(static_cast<uint32_t>(joining->Number));
      ReleaseBlobBlock(block);
      block = joining;
    }
  } catch (...) {
    ReleaseBlobBlock(block);
    throw;
  }
  ReleaseBlobBlock(block);
  blob.Modified = 0;
  if (core_.Indexes().IsTextIndexField(blob.FieldDef->Number())) blob.SaveCurrentData();
}

// Keeps the chain and its links but stores size 0 with the new stamp, which LoadBlobChain reads
// back as an empty BLOB. A BLOB that never had a chain touches no block.
void TOstrakBlobs::WriteEmptyBlob(TOstrakBlobBuffer& blob) {
  if (blob.FirstBlock != 0) {
    TOstrakBlock* block = nullptr;
    if (!GetBlobBlock(blob.FirstBlock, 1, block)) core_.RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
    block->SetBlobSize(0);
    block->SetBlobStamp(blob.Stamp);
    ReleaseBlobBlock(block);
  }
  blob.Modified = 0;
  if (core_.Indexes().IsTextIndexField(blob.FieldDef->Number())) blob.SaveCurrentData();
}

}  // namespace ostrak
