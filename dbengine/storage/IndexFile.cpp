// The index file. See IndexFile.h.
#include "dbengine/storage/IndexFile.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLayer.h"

namespace ostrak {

TOstrakIndexFile::TOstrakIndexFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io, TOstrakDataFile& dataFile)
    : TOstrakTableFileBase(owner, io), dataFile_(&dataFile) {
  // Pages are fetched one at a time: a miss would cost a read of one page.
  MapLoneMisses = true;
}

uint32_t TOstrakIndexFile::StoredUnitCount() const { return header_.UnitCount(); }

// The byte budget is divided by what a page holds beyond its header, then capped by the buffer
// count limit. Raising the unit size to at least kPageHeaderSize + 1 keeps the divisor at 1 or
// more. A budget of zero or less gives 0 here, which the last line lifts to 1, so the cache can
// hold one page at least.
int32_t TOstrakIndexFile::GetMaxBuffers() {
  const TOstrakEngineManager* m = GetEngineManager();
  const uint32_t size = std::max<uint32_t>(UnitSize(), kPageHeaderSize + 1) - kPageHeaderSize;
  const int64_t bySize = std::max<int32_t>(m->MaxTableIndexBufferSize, 0) / size;
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(bySize, m->MaxTableIndexBufferCount), 1));
}

TOstrakBuffer* TOstrakIndexFile::NewBuffer() { return new TOstrakPage(*this); }

void TOstrakIndexFile::CheckMaxSize() {
  // The size is worked out as if one more page were already there, in 64 bits so that the product
  // cannot wrap. With 4 pages stored, it is the offset of the pages plus 5 units. A size equal to
  // the limit still passes.
  const int64_t size = kIndexPagesOffset + static_cast<int64_t>(UnitSize()) * (int64_t{StoredUnitCount()} + 1);
  if (size > GetEngineManager()->MaxTableFileSize) Raise(OSTRAK_TABLEFULL);
}

void TOstrakIndexFile::IncNextBufferNumber() {
  header_.SetNextUnit(header_.NextUnit() + 1);
  SetChanged();
}

void TOstrakIndexFile::RaiseCorrupt() { Raise(OSTRAK_INDEXCORRUPT); }

const TOstrakIndexDesc& TOstrakIndexFile::GetIndexDef(uint32_t slot) const {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  return defs_[slot];
}

// Does not set defsChanged_. SetIndexDef and UpdateIndexDef set it themselves; a new caller must
// do so too, or WriteIndexDefs without force skips the change.
TOstrakIndexDesc& TOstrakIndexFile::IndexDef(uint32_t slot) {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  // Handed out to be changed.
  IndexDefsTouched();
  return defs_.Write(slot);
}

// The count comes from a file or a reply and then bounds loops over the definition slots, so it
// has to be checked before the header is taken over.
void TOstrakIndexFile::CheckOpenLimits(const TOstrakIndexHeader& h) const {
  if (h.SecondaryIndexCount() > kMaxSecondaryIndexes) Raise(OSTRAK_HEADERCORRUPT);
}

// Life cycle.

void TOstrakIndexFile::Open() {
  OpenBase();
  // A file that cannot hold its definitions is refused before anything is
  // read, so that the caller can keep it aside untouched.
  if (GetFileSizeChecked() < kIndexPagesOffset) Raise(OSTRAK_READERR);
  // The header is read into a local copy and reaches header_ only after the checks, so a refused
  // file leaves the header in memory as it was.
  TOstrakIndexHeader h;
  ReadExact(0, h.Bytes.data(), kTableHeaderSize);
  if (TableOwner().IsEncrypted()) TableOwner().DecryptBuffer(h.Bytes.data(), kTableHeaderSize);
  // header_ starts with its changed mark at 0, whatever the file held.
  h.SetChanged(0);
  CheckVersionAndSignature(h);
  CheckOpenLimits(h);
  header_ = h;
  // ReadIndexDefs fills just the slots in use, so definitions left from before must be dropped
  // first. It also takes the index count from header_, which is why header_ is set ahead of it.
  defs_.Clear();
  IndexDefsTouched();
  ReadIndexDefs();
  ResetCache();
}

void TOstrakIndexFile::CreateFile() {
  CreateBase();
  header_.Clear();
  defs_.Clear();
  IndexDefsTouched();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngineManager()->EngineSignatureDigest.data());
  // Page numbers start at 1. Page 0 means no page, as in the root pages and the free head that
  // Truncate resets.
  header_.SetNextUnit(1);
  SetChanged();
  ResetCache();
}

void TOstrakIndexFile::Close() {
  defs_.Clear();
  IndexDefsTouched();
  TOstrakBufferedFile::Close();
}

// Header.

void TOstrakIndexFile::ReadHeader() {
  // The checks get the header image as h and must look at that, not at header_. Besides the index
  // count, the page count is checked against the file.
  ReadHeaderImage(header_, TableOwner().IsEncrypted(), [this](const TOstrakIndexHeader& h) {
    CheckOpenLimits(h);
    CheckUnitsFit(h.UnitCount(), kIndexPagesOffset, UnitSize());
  });
}

bool TOstrakIndexFile::FlushHeader(bool force) {
  return WriteChangedHeader(header_, force, TableOwner().IsEncrypted(), [](TOstrakIndexHeader&) {});
}

void TOstrakIndexFile::MarkHeaderChanged() { MarkChanged(header_); }

void TOstrakIndexFile::Truncate() {
  TruncateToHeader();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetChangeCount(0);
  header_.SetNextUnit(1);
  header_.SetFreeHead(0);
  // Root pages are reset for each slot, but the definitions and the secondary index count stay:
  // the indexes are still defined and merely have no pages.
  for (uint32_t s = 0; s < kIndexSlotCount; ++s) {
    header_.SetRootPage(s, 0);
    header_.SetDataRootPage(s, 0);
  }
  SetChanged();
}

bool TOstrakIndexFile::HeaderChanged() { return RereadChanged(header_); }

// Definitions.

void TOstrakIndexFile::ReadIndexDefs() {
  // The block is read and deciphered as a whole because WriteDefsImage enciphers it as a whole;
  // single slots could not be deciphered on their own.
  std::vector<uint8_t> work(kIndexDefsSize);
  ReadExact(kTableHeaderSize, work.data(), static_cast<int32_t>(work.size()));
  if (TableOwner().IsEncrypted()) TableOwner().DecryptBuffer(work.data(), static_cast<int32_t>(work.size()));
  const uint32_t count = std::min<uint32_t>(header_.SecondaryIndexCount(), kMaxSecondaryIndexes);
  // The bound is inclusive, since slot 0 is the primary index and the secondary ones follow from
  // 1. With a count of 2, slots 0, 1 and 2 are decoded, then the text index slot, which has a
  // fixed place.
  for (uint32_t s = 0; s <= count; ++s) DecodeStoredIndexDesc(work.data() + s * kIndexDescSize, defs_.Write(s));
  DecodeStoredIndexDesc(work.data() + kTextIndexSlot * kIndexDescSize, defs_.Write(kTextIndexSlot));
  IndexDefsTouched();
  defsChanged_ = false;
}

// Returns whether anything was written.
bool TOstrakIndexFile::WriteIndexDefs(bool force) {
  if (!force && !defsChanged_) return false;
  WriteDefsImage(false, false);
  return true;
}

void TOstrakIndexFile::WriteHeaderAndIndexDefs(bool emptyFile) { WriteDefsImage(true, emptyFile); }

// Encodes the slots in use into the image, enciphers them if needed and writes them, with the
// header in front when asked. The image must be all zeros on entry, because unused slots are never
// filled in here.
void TOstrakIndexFile::WriteDefsImage(bool withHeader, bool emptyFile) {
  // Most of the image is unused slots, all zero: a zeroed image (with room
  // for the header before it) is kept per thread, and what was put into it
  // is zeroed again after the write (all of it when it was enciphered), so
  // every table created costs its few slots, not a fresh 24 KB.
  thread_local std::vector<uint8_t> image(kTableHeaderSize + kIndexDefsSize, 0);
  uint8_t* work = image.data() + kTableHeaderSize;
  const uint32_t count = std::min<uint32_t>(header_.SecondaryIndexCount(), kMaxSecondaryIndexes);
  const bool encrypted = TableOwner().IsEncrypted();
  // A destructor does the zeroing so that it also happens when a write leaves by an exception.
  // Otherwise the next table written on this thread would get slots of this one.
  struct TZeroAgain {
    std::vector<uint8_t>& image;
    uint32_t count;
    bool whole;
    ~TZeroAgain() {
      if (whole) {
        std::fill(image.begin(), image.end(), 0);
        return;
      }
      uint8_t* defs = image.data() + kTableHeaderSize;
      std::memset(image.data(), 0, kTableHeaderSize);
      // Slots 0 to count were filled, hence count + 1 descriptors.
      std::memset(defs, 0, (count + 1) * kIndexDescSize);
      std::memset(defs + kTextIndexSlot * kIndexDescSize, 0, kIndexDescSize);
    }
  } zeroAgain{image, count, encrypted};
  for (uint32_t s = 0; s <= count; ++s) EncodeStoredIndexDesc(defs_[s], work + s * kIndexDescSize);
  EncodeStoredIndexDesc(defs_[kTextIndexSlot], work + kTextIndexSlot * kIndexDescSize);
  if (encrypted) TableOwner().EncryptBuffer(work, static_cast<int32_t>(kIndexDefsSize));
  // In a new, empty file the gap before the text index slot need not be written, as skipped bytes
  // read as zeros. With a count of 2, the first write covers the header and slots 0 to 2, the
  // second the text index slot alone. A file that already has content must not come this way: old
  // definitions could survive in the gap.
  if (withHeader && emptyFile && !encrypted && count + 1 < kTextIndexSlot) {
    // Enciphered, the unused slots are not zeros: they are written then.
    const size_t used = kTableHeaderSize + (count + 1) * kIndexDescSize;
    WriteChangedHeader(header_, true, false, [](TOstrakIndexHeader&) {}, image.data(), static_cast<int32_t>(used));
    WriteExact(kTableHeaderSize + kTextIndexSlot * kIndexDescSize, work + kTextIndexSlot * kIndexDescSize,
               static_cast<int32_t>(kIndexDescSize));
  } else if (withHeader) {
    // The encrypted flag is passed on because EncryptBuffer above covered only the definitions,
    // not the room for the header.
    WriteChangedHeader(header_, true, encrypted, [](TOstrakIndexHeader&) {}, image.data(),
                       static_cast<int32_t>(image.size()));
  } else {
    WriteExact(kTableHeaderSize, work, static_cast<int32_t>(kIndexDefsSize));
  }
  FlushIfForced();
  // Cleared only after the writes, so a failed write leaves the definitions marked for the next
  // attempt.
  defsChanged_ = false;
}

void TOstrakIndexFile::ClearIndexDefs() {
  defs_.Clear();
  IndexDefsTouched();
}

// The slot is blanked and then filled value by value, so anything not copied here keeps its
// default. d must not refer to the slot's own entry, which is blanked before d is read. The data
// root page is left to the callers.
void TOstrakIndexFile::SetIndexDef(uint32_t slot, const TOstrakIndexDesc& d) {
  TOstrakIndexDesc& to = IndexDef(slot);
  to = TOstrakIndexDesc{};
  to.SetName(d.Name());
  to.SetKeySize(d.KeySize());
  to.SetDescending(d.Descending());
  to.SetCaseInsensitive(d.CaseInsensitive());
  to.SetUnique(d.Unique());
  to.SetCompression(d.Compression());
  to.SetNoKeyStats(d.NoKeyStats());
  to.SetFieldCount(d.FieldCount());
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    to.SetFieldNumber(i, d.FieldNumber(i));
    to.SetFieldDescending(i, d.FieldDescending(i));
  }
  // Pages built for the former definition do not fit the new one, so the index starts without a
  // root.
  header_.SetRootPage(slot, 0);
  SetChanged();
  defsChanged_ = true;
}

// Changes the name, field numbers and directions in place. Key size, uniqueness, compression and
// the root page stay, so the existing pages remain in use.
void TOstrakIndexFile::UpdateIndexDef(uint32_t slot, const TOstrakIndexDesc& d) {
  TOstrakIndexDesc& to = IndexDef(slot);
  to.SetName(d.Name());
  for (uint32_t i = 0; i < kMaxKeyFields; ++i) {
    to.SetFieldNumber(i, d.FieldNumber(i));
    to.SetFieldDescending(i, d.FieldDescending(i));
  }
  defsChanged_ = true;
}

void TOstrakIndexFile::CheckKeyFields(const TOstrakIndexDesc& d, const std::string& indexName) {
  // Checked before the loop, which uses the count as its bound for reading field numbers.
  if (d.FieldCount() > kMaxKeyFields) Raise(OSTRAK_INDEXLIMIT, {}, indexName);
  for (uint32_t i = 0; i < d.FieldCount(); ++i) {
    const uint16_t number = d.FieldNumber(i);
    // Field number 0 and numbers from kRecordHashFieldNumber up are not looked up among the fields
    // of the data file.
    if (number == 0 || number >= kRecordHashFieldNumber) continue;
    const TOstrakFieldDesc* f = dataFile_->FindFieldDefByNumber(number);
    if (f != nullptr && f->DataType() == kTypeBlob) Raise(OSTRAK_SEARCHCOLREQD, f->Name(), indexName);
  }
}

void TOstrakIndexFile::AddPrimaryIndex(const TOstrakIndexDesc& d) {
  // A primary index may be set when the slot is still blank (key size 0) or holds the default one;
  // any other must be deleted first.
  if (defs_[0].KeySize() != 0 && !IsDefaultPrimaryIndex()) Raise(OSTRAK_PRIMARYKEYREDEFINE, {}, "Primary");
  CheckKeyFields(d, "Primary");
  SetIndexDef(0, d);
  // Has to follow SetIndexDef, which copies the name and the unique flag from d. A primary index
  // is unique whatever d says.
  defs_.Write(0).SetName("");
  defs_.Write(0).SetUnique(1);
  IndexDefsTouched();
  header_.SetRootPage(0, 0);
  header_.SetDataRootPage(0, 0);
}

// The checks come before the first change, so a refused index leaves header and definitions
// untouched.
void TOstrakIndexFile::AddSecondaryIndex(const TOstrakIndexDesc& d) {
  const std::string name = d.Name();
  const uint32_t count = header_.SecondaryIndexCount();
  if (count >= kMaxSecondaryIndexes) Raise(OSTRAK_INDEXLIMIT, {}, name);
  if (d.FieldCount() > kMaxKeyFields) Raise(OSTRAK_INDEXLIMIT, {}, name);
  if (name.empty()) Raise(OSTRAK_INDEXNAMEREQUIRED, {}, name);
  if (!IsValidNameStart(name)) Raise(OSTRAK_INVALIDINDEXNAME, {}, name);
  const std::string trimmed = TrimName(name);
  for (uint32_t s = 1; s <= count; ++s)
    if (SameNameIgnoreCase(TrimName(defs_[s].Name()), trimmed)) Raise(OSTRAK_INDEXEXISTS, {}, name);
  CheckKeyFields(d, name);
  // Secondary indexes fill slots 1 to count without gaps: with 2 defined, the new one goes to slot
  // 3. DeleteIndex keeps this true by moving later ones down.
  const uint32_t slot = count + 1;
  header_.SetSecondaryIndexCount(static_cast<uint8_t>(slot));
  SetIndexDef(slot, d);
  header_.SetDataRootPage(slot, 0);
}

// Removing a secondary definition closes the gap, so later indexes change their slot numbers and
// callers must not keep old ones. Slot 0 falls back to the default primary index. Otherwise the
// definition stays and only its root page is reset. The pages themselves are not put on the free
// list here.
void TOstrakIndexFile::DeleteIndex(uint32_t slot, bool removeDefinition) {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  if (removeDefinition && slot >= 1 && slot <= kMaxSecondaryIndexes) {
    // With 4 indexes and slot 2 removed, 3 moves to 2, 4 to 3, and the blank slot 5 overwrites 4.
    // Root pages move along with their definitions; otherwise an index would be searched through
    // the tree of another.
    for (uint32_t s = slot; s < kMaxSecondaryIndexes; ++s) {
      if (defs_.InUse(s) || defs_.InUse(s + 1)) defs_.Write(s) = defs_[s + 1];
      header_.SetRootPage(s, header_.RootPage(s + 1));
      header_.SetDataRootPage(s, header_.DataRootPage(s + 1));
    }
    // The last slot has no successor to copy from, so it is blanked separately.
    if (defs_.InUse(kMaxSecondaryIndexes)) defs_.Write(kMaxSecondaryIndexes) = TOstrakIndexDesc{};
    header_.SetRootPage(kMaxSecondaryIndexes, 0);
    header_.SetDataRootPage(kMaxSecondaryIndexes, 0);
    // The guard keeps the count from wrapping below zero.
    if (header_.SecondaryIndexCount() > 0) header_.SetSecondaryIndexCount(header_.SecondaryIndexCount() - 1);
  } else if (slot == 0) {
    if (!IsDefaultPrimaryIndex()) {
      header_.SetRootPage(0, 0);
      defs_.Write(0) = MakeDefaultPrimaryIndexDesc();
    }
  } else {
    header_.SetRootPage(slot, 0);
  }
  IndexDefsTouched();
  SetChanged();
  defsChanged_ = true;
}

bool TOstrakIndexFile::IndexExists(const std::string& name) const {
  const uint32_t count = std::min<uint32_t>(header_.SecondaryIndexCount(), kMaxSecondaryIndexes);
  for (uint32_t s = 0; s <= count; ++s)
    if (SameNameIgnoreCase(defs_[s].Name(), name)) return true;
  return false;
}

// Decided by the first key field alone: an index that starts with the record ID counts as the
// default one.
bool TOstrakIndexFile::IsDefaultPrimaryIndex() const { return defs_[0].FieldNumber(0) == kRecordIDFieldNumber; }

uint32_t TOstrakIndexFile::GetRootPage(uint32_t slot) const {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  return header_.RootPage(slot);
}

void TOstrakIndexFile::SetRootPage(uint32_t slot, uint32_t page) {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  // Setting the same page again does not mark the header as changed.
  if (header_.RootPage(slot) != page) {
    header_.SetRootPage(slot, page);
    SetChanged();
  }
}

uint32_t TOstrakIndexFile::GetDataRootPage(uint32_t slot) const {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  return header_.DataRootPage(slot);
}

void TOstrakIndexFile::SetDataRootPage(uint32_t slot, uint32_t page) {
  if (slot >= kIndexSlotCount) Raise(OSTRAK_HEADERCORRUPT);
  if (header_.DataRootPage(slot) != page) {
    header_.SetDataRootPage(slot, page);
    SetChanged();
  }
}

uint32_t TOstrakIndexFile::GetNextFreePage() const { return NextFreeUnit(header_); }

void TOstrakIndexFile::SetFreePageHead(uint32_t page) { MoveFreeHead(header_, page); }

void TOstrakIndexFile::SetSecondaryIndexCount(uint8_t n) {
  if (n > kMaxSecondaryIndexes) Raise(OSTRAK_INDEXLIMIT);
  if (header_.SecondaryIndexCount() != n) {
    header_.SetSecondaryIndexCount(n);
    SetChanged();
  }
}

void TOstrakIndexFile::CopyHeader(uint8_t* out) const { std::memcpy(out, header_.Bytes.data(), kTableHeaderSize); }

bool TOstrakIndexFile::CheckFreePagePointer(uint32_t page) const { return FreeLinkFits(header_, page); }

// The reply holds the header, the descriptors of slots 0 to count, then that of the text index:
// with a count of 2, four descriptors. They are collected in locals and taken over at the end, so
// a reply that breaks off leaves the present state intact.
void TOstrakIndexFile::ReadRemoteHeader(TOstrakRemoteReplyReader& reply) {
  TOstrakIndexHeader h;
  if (reply.ReadReplyData(h.Bytes.data(), kTableHeaderSize) != kTableHeaderSize) Raise(OSTRAK_UNCOMPRESS);
  // Must come before the loop, which uses the count to index the fixed array.
  CheckOpenLimits(h);
  std::array<TOstrakIndexDesc, kIndexSlotCount> defs{};
  std::array<uint8_t, kIndexDescSize> image;
  for (uint32_t s = 0; s <= h.SecondaryIndexCount(); ++s) {
    if (reply.ReadReplyData(image.data(), kIndexDescSize) != kIndexDescSize) Raise(OSTRAK_UNCOMPRESS);
    std::memcpy(defs[s].Bytes.data(), image.data(), kIndexDescSize);
  }
  if (reply.ReadReplyData(image.data(), kIndexDescSize) != kIndexDescSize) Raise(OSTRAK_UNCOMPRESS);
  std::memcpy(defs[kTextIndexSlot].Bytes.data(), image.data(), kIndexDescSize);
  header_ = h;
  defs_.Clear();
  for (uint32_t s = 0; s <= h.SecondaryIndexCount(); ++s) defs_.Write(s) = defs[s];
  defs_.Write(kTextIndexSlot) = defs[kTextIndexSlot];
  IndexDefsTouched();
  defsChanged_ = false;
}

// Pages.

void TOstrakIndexFile::ReadPage(uint32_t number, TOstrakPage& page) {
  // Page 1 lies right at kIndexPagesOffset, hence the number - 1 below. A page pointer of 0 or
  // past the stored count is treated as a corrupt index before any read.
  if (number < 1 || number > StoredUnitCount()) RaiseCorrupt();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  ReadExact(kIndexPagesOffset + static_cast<int64_t>(size) * (number - 1), image.data(), static_cast<int32_t>(size));
  page.Number = static_cast<int32_t>(number);
  page.ReadFrom(image.data());
}

void TOstrakIndexFile::WritePage(TOstrakPage& page) {
  // The signed test comes first, so a negative number never reaches the cast.
  if (page.Number < 1 || static_cast<uint32_t>(page.Number) > StoredUnitCount()) RaiseCorrupt();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  page.WriteTo(image.data());
  WriteExact(kIndexPagesOffset + static_cast<int64_t>(size) * (page.Number - 1), image.data(),
             static_cast<int32_t>(size));
  TableOwner().SetChanged(true);
}

// Gives the page its number but does not write it. The size check comes first, so a full table
// raises before anything changes. The number is taken before the count goes up, and the count must
// go up before WritePage, which refuses numbers beyond it.
void TOstrakIndexFile::AppendPage(TOstrakPage& page, uint32_t slot) {
  CheckMaxSize();
  page.Clear(static_cast<uint8_t>(slot));
  page.Number = static_cast<int32_t>(StoredUnitCount() + 1);
  IncNextBufferNumber();
}

// Moving an unreadable index file aside.

std::string TOstrakIndexFile::MoveAsideUnreadable(const std::string& indexFileName, const std::string& tableName,
                                                  uint16_t error) {
  // The file is renamed, not deleted, and its new name is returned. If the extensions were .x and
  // .b, t.x would become t.b, then t.1.b, t.2.b and so on up to t.999.b.
  TOstrakEngineManager* m = GetEngineManager();
  std::string base = indexFileName;
  const std::string& ext = m->TableIndexExtension;
  if (base.size() >= ext.size() && SameNameIgnoreCase(base.substr(base.size() - ext.size()), ext))
    base.resize(base.size() - ext.size());
  const std::string& backupExt = m->TableIndexBackupExtension;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string candidate =
        attempt == 0 ? base + backupExt : base + "." + std::to_string(attempt) + backupExt;
    // A backup kept earlier is never chosen as the target.
    if (OsFileExists(candidate)) continue;
    if (OsRenameFile(indexFileName, candidate)) {
      m->LogDiagnostic("Index file of table '" + tableName + "' could not be read (error " + std::to_string(error) +
                       "); it was kept as '" + candidate + "' and a new index file is built");
      return candidate;
    }
    // Only a name taken meanwhile is worth another try; anything else (the
    // file is open elsewhere, no rights) fails the open.
    if (!OsFileExists(candidate)) m->RaiseError(OsErrorToEngineError(), {}, {}, {}, tableName);
  }
  // Reached only when none of the 1000 names could be used.
  m->RaiseError(OSTRAK_WRITEERR, {}, {}, {}, tableName);
}

}  // namespace ostrak
