// TOstrakTableAccess: the table manager's figures as the cursor sees them
// (free heads, roots, counters, sizes, header values), the locks that need
// no view, and flushing. A closed cursor reads its table's data header
// where the header holds the figure, and reads 0 where only the open files
// do.
#include <algorithm>
#include <cstring>

#include "dbengine/cursor/parts/TableAccess.h"

namespace ostrak {

// Table-manager accessors.

uint32_t TOstrakTableAccess::GetNextFreeIndexPage() const { return Table().GetNextFreeIndexPage(); }

// Slots run from 0 to kIndexSlotCount - 1. A description with a number outside that range gets 0
// here, before the table manager is asked.
uint32_t TOstrakTableAccess::GetIndexRootPage(const TOstrakCursorCore::TIndexDescription& tree) const {
  if (tree.Number >= kIndexSlotCount) return 0;
  return Table().GetIndexRootPage(tree.Number);
}

uint32_t TOstrakTableAccess::GetLastRecordID() const { return Table().GetLastRecordID(); }

// An open table answers with the manager's current value; a closed one has its header read again
// at each call, so nothing is kept between calls.
uint32_t TOstrakTableAccess::GetLastAutoIncValue() const {
  return IsOpenNow() ? Table().GetLastAutoIncValue() : ClosedDataHeader().LastAutoInc();
}

void TOstrakTableAccess::SetLastAutoIncValue(uint32_t value) { Table().SetLastAutoIncValue(value); }

// The hash lies in bytes 9 to 24 of the record image. The caller's buffer must hold 16 bytes, and
// no terminator is added.
void TOstrakTableAccess::GetRecordHash(const uint8_t* record, uint8_t* hash) {
  std::memcpy(hash, record + 9, 16);
}

// Stores a hash the caller has already worked out. Only bytes 9 to 24 change, so a later edit of
// the record needs a new call.
void TOstrakTableAccess::SetRecordHash(uint8_t* record, const uint8_t* hash) {
  std::memcpy(record + 9, hash, 16);
}

uint32_t TOstrakTableAccess::GetNextFreeRecord() const { return Table().GetNextFreeRecord(); }

uint32_t TOstrakTableAccess::GetNextFreeBlobBlock() const { return Table().GetNextFreeBlobBlock(); }

uint32_t TOstrakTableAccess::GetBlobBlockSize() const {
  return IsOpenNow() ? Table().GetBlobBlockSize() : ClosedDataHeader().BlobBlockSize();
}

// The room for content in one block. The test comes before the subtraction because both are
// unsigned: a size below the header's would wrap to a huge number instead of giving 0.
uint32_t TOstrakTableAccess::GetBlobBlockDataSize() const {
  const uint32_t size = GetBlobBlockSize();
  return size > kBlockHeaderSize ? size - static_cast<uint32_t>(kBlockHeaderSize) : 0;
}

uint32_t TOstrakTableAccess::GetIndexPageSize() const {
  return IsOpenNow() ? Table().GetIndexPageSize() : ClosedDataHeader().IndexPageSize();
}

// Same guard as for BLOB blocks: a page size no larger than its header gives 0, so callers that
// divide by this figure must test for it.
uint32_t TOstrakTableAccess::GetIndexPageDataSize() const {
  const uint32_t size = GetIndexPageSize();
  return size > kPageHeaderSize ? size - kPageHeaderSize : 0;
}

uint32_t TOstrakTableAccess::GetLocaleID() const {
  return IsOpenNow() ? Table().GetLocaleID() : ClosedDataHeader().LocaleID();
}

uint16_t TOstrakTableAccess::GetUserMajorVersion() const {
  return IsOpenNow() ? Table().GetUserMajorVersion() : ClosedDataHeader().UserMajorVersion();
}

uint16_t TOstrakTableAccess::GetUserMinorVersion() const {
  return IsOpenNow() ? Table().GetUserMinorVersion() : ClosedDataHeader().UserMinorVersion();
}

// Reads the whole header for one figure. A caller that needs the figure twice should keep the
// returned copy, as GetPhysicalRecordCount does, so that both uses come from the same read.
TOstrakDataHeader TOstrakTableAccess::ClosedDataHeader() const {
  TOstrakDataHeader header;
  GetDataHeader(header.Bytes.data());
  return header;
}

// The buffer must have room for a complete data header. The open test is made here too, so the
// method serves an open cursor as well as ClosedDataHeader.
void TOstrakTableAccess::GetDataHeader(uint8_t* header) const {
  if (IsOpenNow()) {
    Table().GetDataHeader(header);
    return;
  }
  cursor_.ReadClosedDataHeader(header);
}

// Counts and header values of the table.

uint32_t TOstrakTableAccess::GetTableRecordCount() const { return IsOpenNow() ? Table().GetRecordCount() : 0; }

// The open test stands first so that the manager is not asked about a closed table, which counts
// as outside a transaction.
bool TOstrakTableAccess::InTransaction() const { return IsOpenNow() && Table().InTrans(); }

uint32_t TOstrakTableAccess::GetPhysicalRecordCount() const {
  if (IsOpenNow()) return Table().GetPhysicalRecordCount();
  const TOstrakDataHeader header = ClosedDataHeader();
  // The header holds the next unit to hand out, one past the last in use: 11 means 10 physical
  // records. A header with 0 there gives 0 instead of going below zero.
  return header.NextUnit() > 0 ? header.NextUnit() - 1 : 0;
}

uint32_t TOstrakTableAccess::GetIndexPageCount() const { return IsOpenNow() ? Table().GetIndexPageCount() : 0; }

uint32_t TOstrakTableAccess::GetBlobBlockCount() const { return IsOpenNow() ? Table().GetBlobBlockCount() : 0; }

// The number of blocks that the bytes from `offset` to the end of a value of `size` bytes fill. An
// empty value, or an offset at or past the end, still counts as one block.
uint32_t TOstrakTableAccess::GetBlobBlockCount(uint32_t size, uint32_t offset) const {
  if (size == 0 || offset >= size) return 1;
  // A block size that leaves no room for data would make the divisor 0; 1 takes its place.
  const uint64_t block = std::max<uint32_t>(GetBlobBlockDataSize(), 1);
  // Rounds up. With 500 data bytes to a block, size 1200 and offset 100 leave 1100 bytes: (1100 +
  // 499) / 500 = 3. The sum is made in 64 bits because it could pass the 32-bit range for a very
  // large value.
  return static_cast<uint32_t>((static_cast<uint64_t>(size - offset) + block - 1) / block);
}

std::string TOstrakTableAccess::GetDescription() const {
  return IsOpenNow() ? Table().GetDescription() : ClosedDataHeader().Description();
}

// The delta is added only to the raw header value; the manager's figure is returned as it comes.
double TOstrakTableAccess::GetLastUpdated() const {
  return IsOpenNow() ? Table().GetLastUpdated() : ClosedDataHeader().LastUpdate() + kStoredDateTimeDelta;
}

// In a closed table only the stored value 1 means encrypted; any other value reads as not
// encrypted.
bool TOstrakTableAccess::IsEncrypted() const {
  return IsOpenNow() ? Table().IsEncrypted() : ClosedDataHeader().Encrypted() == 1;
}

std::string TOstrakTableAccess::GetPassword() const {
  if (IsOpenNow()) return Table().GetPassword();
  // The password of a closed table comes with its data header.
  (void)ClosedDataHeader();
  return {};
}

// Locks that need no view, flushing and sizes.

void TOstrakTableAccess::UnlockTable() {
  // The manager is left alone for a closed table, an exclusive cursor and read-only files.
  if (!IsOpenNow() || cursor_.Exclusive || filesReadOnly_) return;
  Table().UnlockTable();
}

// False covers both a closed table and a lock the manager did not give; the caller cannot tell
// them apart from the result.
bool TOstrakTableAccess::LockSemaphore(uint32_t number) {
  // Exclusive cursors take semaphores too: they are the application's.
  return IsOpenNow() && Table().LockSemaphore(number);
}

bool TOstrakTableAccess::UnlockSemaphore(uint32_t number) {
  return IsOpenNow() && Table().UnlockSemaphore(number);
}

void TOstrakTableAccess::FlushOSBuffers() {
  if (IsOpenNow()) Table().FlushOSBuffers();
}

void TOstrakTableAccess::FlushBuffers(bool force, bool trimCache, bool dataChanged, bool indexChanged,
                                      bool blobChanged) {
  if (!IsOpenNow()) return;
  // Stands before the counter and the writes, so an error raised at this point leaves both undone.
  Table().Fault(TOstrakTableManager::TFaultPoint::Flush);
  ++cursor_.Stats.FlushCalls;
  // An exclusive cursor puts the write off unless forced: its headers are only marked as changed,
  // and trimCache has no effect on that path. Change counts are saved after either branch.
  if (!cursor_.Exclusive || force)
    Table().FlushBuffers(trimCache, dataChanged, indexChanged, blobChanged, false);
  else
    Table().MarkHeadersChanged(dataChanged, indexChanged, blobChanged);
  // Our own change must not read as another writer's.
  SaveChangeCounts();
}

// The three file sizes are 64-bit, and so is their sum in GetTableSize, so large files do not
// overflow it.
int64_t TOstrakTableAccess::GetDataFileSize() const { return IsOpenNow() ? Table().GetDataFileSize() : 0; }
int64_t TOstrakTableAccess::GetIndexFileSize() const { return IsOpenNow() ? Table().GetIndexFileSize() : 0; }
int64_t TOstrakTableAccess::GetBlobFileSize() const { return IsOpenNow() ? Table().GetBlobFileSize() : 0; }

int64_t TOstrakTableAccess::GetTableSize() const {
  if (!IsOpenNow()) return 0;
  return GetDataFileSize() + GetIndexFileSize() + GetBlobFileSize();
}

}  // namespace ostrak
