// TOstrakCursorCore: the thin accessors over the table manager: record
// buffers and record reads.
//
// Numbers that come from the files (root, child and link pages, free heads,
// record numbers of index entries) are checked against the file's unit count
// before a fetch: only the tree's NewIndexPage and TakeFreeRecord may append a unit.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "platform/Exceptions.h"

namespace ostrak {
namespace {

// The records of an index walk that go through the cache before the walk
// copies the rest; at most an eighth of the data cache, so a small cache
// keeps its other units.
constexpr int32_t kCachedWalkReads = 16;

}  // namespace

std::unique_ptr<TOstrakRecord> TOstrakCursorCore::AllocRecordBuffer() const {
  std::unique_ptr<TOstrakRecord> record(static_cast<TOstrakRecord*>(table_->DataFile().NewOrSpareBuffer()));
  std::fill(record->Data.begin(), record->Data.end(), uint8_t{0});
  record->SetSize(parts_->fields.RecordSize);
  return record;
}

void TOstrakCursorCore::KeepSpareBuffers() {
  if (table_ == nullptr) {
    for (auto& r : RecordBuffers) r.reset();
    parts_->position.ReleaseLeafBuffer();
    return;
  }
  for (auto& r : RecordBuffers) table_->DataFile().KeepSpareBuffer(r.release());
  table_->IndexFile().KeepSpareBuffer(parts_->position.ReleaseLeafBuffer().release());
}

namespace {

bool WalkReadMayCache(uint32_t cachedWalkReads, int32_t maxBuffers) {
  return static_cast<int32_t>(cachedWalkReads) < kCachedWalkReads &&
         static_cast<int32_t>(cachedWalkReads) < maxBuffers / 8;
}

}  // namespace

bool TOstrakCursorCore::IndexWalkCopies(uint8_t direction) {
  // ReadRecordInto's decision below for a walk of the current index, with
  // the cached reads of a source table's walk spent.
  if (direction == kNoDirection || evaluationRun_ != nullptr || IsPhysicalOrder() || !IsOpenNow()) return false;
  if (!(Exclusive || parts_->table.FilesReadOnly() || table_->InScan())) return false;
  TOstrakDataFile& data = table_->DataFile();
  if (data.IsEncrypted()) return false;
  if (!ResultSet && WalkReadMayCache(parts_->position.CachedWalkReads(), data.GetMaxBuffers())) return false;
  return !parts_->position.DataFitsCache();
}

bool TOstrakCursorCore::CopyRecordBlock(uint32_t first, uint32_t count, TRecordBlock& block) {
  block.Numbers.clear();
  if (!IsOpenNow() || evaluationRun_ == nullptr || count < 2 || first < 1) return false;
  // ReadRecordInto's decision for a forward read of the run.
  TOstrakDataFile& data = table_->DataFile();
  if (data.IsEncrypted() || parts_->position.DataFitsCache()) return false;
  const uint32_t records = table_->GetPhysicalRecordCount();
  if (first > records) return false;
  count = std::min(count, records - first + 1);
  const auto stride = static_cast<uint32_t>(std::min<size_t>(data.UnitSize(), parts_->fields.RecordSize));
  block.Numbers.resize(count);
  std::iota(block.Numbers.begin(), block.Numbers.end(), first);
  block.Copied.resize(count);
  if (block.Bytes.size() < static_cast<size_t>(count) * stride) block.Bytes.resize(static_cast<size_t>(count) * stride);
  block.First = first;
  block.Stride = stride;
  const int32_t copied = data.CopyUnitsInto(&face_, block.Numbers.data(), static_cast<int32_t>(count),
                                            block.Bytes.data(), static_cast<int32_t>(stride),
                                            static_cast<int32_t>(stride), block.Copied.data());
  if (copied <= 0) {
    block.Numbers.clear();
    return false;
  }
  block.Keys = data.CopyKeysNow();
  return true;
}

bool TOstrakCursorCore::ReadFromRecordBlock(const TRecordBlock& block, uint32_t number, uint8_t* buffer) {
  if (block.Numbers.empty() || number < block.First || number - block.First >= block.Numbers.size()) return false;
  const uint32_t slot = number - block.First;
  if (block.Copied[slot] == 0 || !(table_->DataFile().CopyKeysNow() == block.Keys)) return false;
  const size_t size = parts_->fields.RecordSize;
  std::memcpy(buffer, block.Bytes.data() + static_cast<size_t>(slot) * block.Stride, block.Stride);
  if (block.Stride < size) std::memset(buffer + block.Stride, 0, size - block.Stride);
  // The number put right in the copy, as ReadRecordInto does.
  if (!SourceCopy && block.Stride >= 5 && TOstrakCursor::GetRecordStatus(buffer) != 1 && GetLE32(buffer + 1) != number)
    SetLE32(buffer + 1, number);
  return true;
}

void TOstrakCursorCore::ReadRecordInto(uint32_t number, uint8_t* buffer, uint8_t direction) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    TOstrakRecord* record = nullptr;
    // A forward scan of a table larger than the cache (a filter's
    // evaluation, a walk in physical order) copies each record and keeps
    // nothing: the records of its runs stay out of the cache, whose other
    // units they would only push out. The number is put right in the copy
    // as it would be in a cached record. So does an index walk either way
    // (a query's own result read back among them) while its read lock is
    // held across steps (a scan bracket, or no lock at all): its records
    // lie anywhere in the file, and a unit decoded
    // into the cache would cost a victim for a record read once. Without
    // that lock every step gives the lock up, which voids the copy's run,
    // and the cache keeps the run instead.
    bool indexWalk = direction != kNoDirection && evaluationRun_ == nullptr && !IsPhysicalOrder() &&
                     (Exclusive || parts_->table.FilesReadOnly() || table_->InScan());
    // Except the first records of a source table's walk: the first rows of
    // an order (a TOP n, the best laps) are read again by the next
    // statement, which then finds them cached while the table's change
    // counter says nobody wrote it. A long walk pays a few victims once.
    // (The cache's size asked only while the walk may still cache.)
    if (indexWalk && !ResultSet && attempt == 0 &&
        WalkReadMayCache(parts_->position.CachedWalkReads(), table_->DataFile().GetMaxBuffers())) {
      parts_->position.NoteCachedWalkRead();
      indexWalk = false;
    }
    const bool copy =
        (indexWalk || (direction == kForward && (evaluationRun_ != nullptr || IsPhysicalOrder()))) &&
        !parts_->position.DataFitsCache();
    bool got = false;
    if (copy) {
      // The data file asks the cursor for the run of this read, and with it
      // whether the data fit the cache: the answer just taken, for this read
      // only (the table's size may move before the next).
      const TOstrakPosition::TCopyingRead copying(parts_->position);
      if (number < 1 || number > table_->GetPhysicalRecordCount()) RaiseNamedByTable(OSTRAK_FILECORRUPT);
      // The stored bytes straight from the run's image or the mapping into
      // the buffer (they are the record as it lies in the file): no copy
      // buffer between. Encrypted records are decoded on the buffer's way.
      TOstrakDataFile& data = table_->DataFile();
      if (!data.IsEncrypted()) {
        const size_t n = std::min<size_t>(data.UnitSize(), parts_->fields.RecordSize);
        const int32_t copied = data.CopyUnitInto(&face_, static_cast<int32_t>(number), direction, buffer,
                                                 static_cast<int32_t>(n));
        if (copied < 0) {
          ++Stats.Restarts;
          continue;
        }
        if (copied > 0) {
          if (n < parts_->fields.RecordSize) std::memset(buffer + n, 0, parts_->fields.RecordSize - n);
          if (!SourceCopy && n >= 5 && TOstrakCursor::GetRecordStatus(buffer) != 1 && GetLE32(buffer + 1) != number)
            SetLE32(buffer + 1, number);
          return;
        }
      }
      TOstrakBuffer* unit = nullptr;
      got = table_->GetRecordForCopy(&face_, static_cast<int32_t>(number), unit, direction);
      record = static_cast<TOstrakRecord*>(unit);
    } else {
      got = parts_->table.GetRecordBuffer(number, record, true, direction);
    }
    if (!got) {
      ++Stats.Restarts;
      continue;
    }
    const size_t have = static_cast<size_t>(record->Size > 0 ? record->Size : 0);
    const size_t n = std::min<size_t>(have, parts_->fields.RecordSize);
    std::memcpy(buffer, record->Data.data(), n);
    if (n < parts_->fields.RecordSize) std::memset(buffer + n, 0, parts_->fields.RecordSize - n);
    if (copy && !SourceCopy && record->GetStatus() != 1 &&
        GetLE32(record->Data.data() + 1) != number) {
      if (!table_->IsRecordCopy(record)) record->SetNextFreeQuiet(number);
      if (n >= 5) SetLE32(buffer + 1, number);
    }
    table_->ReleaseRecord(record);
    return;
  }
  // Under the read lock the second read cannot fail for a change: the lock
  // or the file is broken. Leave no old bytes behind.
  std::memset(buffer, 0, parts_->fields.RecordSize);
  RaiseNamedByTable(OSTRAK_FILECORRUPT);
}

const TOstrakIndexDesc& TOstrakCursorCore::GetIndexDef(uint32_t slot) const {
  if (slot >= kIndexSlotCount) RaiseNamedByDisplay(OSTRAK_INDEXCORRUPT);
  return table_->GetIndexDef(slot);
}

void TOstrakCursorCore::DiscardBuffers(bool trimCache, bool rereadHeaders, bool rereadIndexDefs) {
  table_->DiscardBuffers(trimCache, rereadHeaders, rereadIndexDefs);
}

}  // namespace ostrak
