// The data file and its records. See DataFile.h.
#include "dbengine/storage/DataFile.h"

#include <algorithm>
#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/os/KeyEncoders.h"

namespace ostrak {

// Gives each field its number from 1 and each stored field its place after the fixed part of the
// record. Failures come back in ErrorCode rather than as a raise, and by then some of the caller's
// fields may already have been renumbered.
TOstrakRecordLayout LayoutTableFields(std::vector<TOstrakFieldDesc>& fields) {
  TOstrakRecordLayout layout;
  uint32_t offset = kRecordFixedSize;
  for (size_t i = 0; i < fields.size(); ++i) {
    TOstrakFieldDesc& f = fields[i];
    f.SetNumber(static_cast<uint16_t>(i + 1));
    f.PreparePhysical();
    if (f.DataType() == kTypeBlob) {
      // The test precedes the one for calculated fields, so a calculated BLOB field also counts
      // towards the limit.
      if (layout.BlobFieldCount >= kMaxBlobFields) {
        layout.ErrorCode = OSTRAK_BLOBLIMIT;
        return layout;
      }
      ++layout.BlobFieldCount;
    }
    // A calculated field keeps its number but takes no room in the record, so no offset is set for
    // it.
    if (f.Calculated()) continue;
    // Offsets beyond 16 bits only occur in layouts refused below.
    f.SetOffset(static_cast<uint16_t>(offset & 0xFFFFu));
    // Each stored field takes one byte more than its physical size. Fields of 4 and 10 bytes that
    // start at offset F lie at F and F + 5, and the next would start at F + 16.
    offset += f.PhysicalSize() + 1u;
  }
  // Record sizes are rounded up to a multiple of 8, which CheckLayoutLimits demands on open: 41
  // becomes 48, and 48 stays 48.
  const uint32_t size = (offset + 7u) / 8u * 8u;
  if (size > kMaxRecordSize) {
    layout.ErrorCode = OSTRAK_RECTOOBIG;
    return layout;
  }
  layout.RecordSize = size;
  return layout;
}

// Records.

TOstrakRecord::TOstrakRecord(TOstrakDataFile& owner) : TOstrakBuffer(&owner), file_(&owner) {
  // A record always holds its fixed part, even before a layout exists.
  if (Size < static_cast<int32_t>(kMinStoredRecordSize)) SetSize(kMinStoredRecordSize);
}

void TOstrakRecord::Assign(const TOstrakBuffer& other) { TOstrakBuffer::Assign(other); }

void TOstrakRecord::ReadFrom(const uint8_t* image) {
  // Same rule as for blocks: a record in use or with unwritten changes is not overwritten from
  // disk, and WrittenDuringRun is dropped on the skip.
  if (UseCount > 0 || Dirty || WrittenDuringRun) {
    WrittenDuringRun = false;
    return;
  }
  const int32_t size = static_cast<int32_t>(file_->UnitSize());
  SetSize(size);
  std::memcpy(Data.data(), image, static_cast<size_t>(size));
  // Data is already the record's own copy, so it can be deciphered in place without touching the
  // caller's image.
  if (file_->IsEncrypted()) file_->TableOwner().DecryptBuffer(Data.data(), size);
  Dirty = false;
}

void TOstrakRecord::WriteTo(uint8_t* image) {
  const uint32_t size = file_->UnitSize();
  // The image may be longer than the record in memory; the rest is zero on disk.
  std::memset(image, 0, size);
  std::memcpy(image, Data.data(), std::min<size_t>(size, static_cast<size_t>(Size)));
  if (file_->IsEncrypted()) file_->TableOwner().EncryptBuffer(image, static_cast<int32_t>(size));
  Dirty = false;
  Queued = false;
}

// The fixed part holds the status in byte 0, the free link in bytes 1-4, the record ID in bytes
// 5-8 and the hash in bytes 9-24. Status 1 marks a free record.
void TOstrakRecord::SetStatus(uint8_t status) {
  BeforeChange();
  Data[0] = status;
  Dirty = true;
}

// Bytes 1-4 are a free-list link only while the status is 1. TakeRecordSlot stores the record's
// own number there, so for other records the answer is 0.
uint32_t TOstrakRecord::GetNextFree() const { return Data[0] == 1 ? GetLE32(&Data[1]) : 0; }

void TOstrakRecord::SetNextFree(uint32_t number) {
  BeforeChange();
  SetLE32(&Data[1], number);
  Dirty = true;
}

// Unlike SetNextFree, this does not set Dirty, so the change alone does not mark the record for
// writing.
void TOstrakRecord::SetNextFreeQuiet(uint32_t number) {
  BeforeChange();
  SetLE32(&Data[1], number);
}

void TOstrakRecord::SetRecordID(uint32_t id) {
  BeforeChange();
  SetLE32(&Data[5], id);
  Dirty = true;
}

void TOstrakRecord::GetRecordHash(uint8_t* hash) const { std::memcpy(hash, &Data[9], 16); }

void TOstrakRecord::SetRecordHash(const uint8_t* hash) {
  BeforeChange();
  std::memcpy(&Data[9], hash, 16);
  Dirty = true;
}

// The caller gets a writable pointer, so BeforeChange must run before it is handed out. Dirty is
// not set here and is left to the caller.
uint8_t* TOstrakRecord::FieldData(const TOstrakFieldDesc& field) {
  BeforeChange();
  return const_cast<uint8_t*>(static_cast<const TOstrakRecord*>(this)->FieldData(field));
}

const uint8_t* TOstrakRecord::FieldData(const TOstrakFieldDesc& field) const {
  // RecordHash and RecordID carry the highest field numbers and lack the extra byte that
  // LayoutTableFields reserves for a stored field.
  const bool system = field.Number() >= kRecordHashFieldNumber;
  const size_t end = static_cast<size_t>(field.Offset()) + (system ? 0u : 1u) + field.PhysicalSize();
  // A definition that reaches past the buffer or the file's record size is refused. A field at
  // offset 30 with 10 bytes ends at 41, so it does not fit a record of 40.
  if (end > static_cast<size_t>(std::max(Size, 0)) || end > file_->UnitSize()) file_->Raise(OSTRAK_HEADERCORRUPT);
  return Data.data() + field.Offset();
}

// Data file.

TOstrakDataFile::TOstrakDataFile(TOstrakTableFilesOwner& owner, TOstrakFileIO* io)
    : TOstrakTableFileBase(owner, io),
      recordIdDef_(MakeRecordIDFieldDesc()),
      recordHashDef_(MakeRecordHashFieldDesc()) {}

namespace {

// Offset of record 1 under a header: after its field definitions.
int64_t RecordsOffset(const TOstrakDataHeader& h) {
  // The header is a parameter because ReadHeader has to test an image that is not yet in header_.
  return static_cast<int64_t>(kTableHeaderSize) + static_cast<int64_t>(kFieldDescSize) * h.FieldCount();
}

}  // namespace

// The offset depends on the field count, so a change in the number of fields moves record 1 and
// every record after it.
int64_t TOstrakDataFile::UnitsOffset() const { return RecordsOffset(header_); }

uint32_t TOstrakDataFile::StoredUnitCount() const { return header_.UnitCount(); }

int32_t TOstrakDataFile::GetMaxBuffers() {
  const TOstrakEngineManager* m = GetEngineManager();
  // Before fields are defined the record size may be 0, and the division below needs at least 1.
  const uint32_t size = std::max<uint32_t>(header_.RecordSize(), 1);
  const int64_t bySize = std::max<int32_t>(m->MaxTableDataBufferSize, 0) / size;
  // The smaller of the byte budget and the count limit applies, but at least one buffer remains.
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(bySize, m->MaxTableDataBufferCount), 1));
}

// A quarter of the cache is the reserve: a capacity of 100 gives 25, and a capacity of 3 still
// gives 1.
int32_t TOstrakDataFile::GetBufferReserve() { return std::max<int32_t>(BufferCapacity / 4, 1); }

int32_t TOstrakDataFile::GetReadAheadCount(TOstrakBufferCursor* cursor, int32_t direction) {
  if (cursor == nullptr) return 1;
  // The cursor's wish is held within 1..Reserve, and the outer limit of 1 also covers a reserve of
  // 0.
  return std::max(std::min(cursor->GetReadAheadCount(Reserve, direction), Reserve), 1);
}

void TOstrakDataFile::GetReadAheadRun(TOstrakBufferCursor* cursor, int32_t direction,
                                      int32_t& below, int32_t& above) {
  below = above = 0;
  if (cursor == nullptr) return;
  cursor->GetReadAheadRun(Reserve, direction, below, above);
  // At most Reserve units in all, as a run the scan's way.
  const int32_t room = std::max(Reserve, 1) - 1;
  // Room leaves out the wanted record itself, and `above` is served first. With a reserve of 8 the
  // room is 7, so a wish for 5 above and 4 below ends as 5 and 2.
  above = std::clamp(above, 0, room);
  below = std::clamp(below, 0, room - above);
}

void TOstrakDataFile::CheckMaxSize() {
  const TOstrakEngineManager* m = GetEngineManager();
  const uint64_t count = StoredUnitCount();
  // The size includes the record about to be added, and UnitsOffset counts the field definitions
  // in front of record 1.
  const int64_t size = UnitsOffset() + static_cast<int64_t>(header_.RecordSize()) * static_cast<int64_t>(count + 1);
  // The count is compared with >= because it does not yet include the new record; a table holding
  // exactly MaxRecordCount records is full.
  if (count >= m->MaxRecordCount || size > m->MaxTableFileSize) Raise(OSTRAK_TABLEFULL);
}

void TOstrakDataFile::IncNextBufferNumber() {
  header_.SetNextUnit(header_.NextUnit() + 1);
  SetChanged();
}

void TOstrakDataFile::RaiseCorrupt() { Raise(OSTRAK_FILECORRUPT); }

void TOstrakDataFile::SetChanged() { header_.SetChanged(1); }

// Works on the given header rather than header_, so that a disk or server image can be refused
// before it is kept. Later reads take their buffer sizes and offsets from these values. The BLOB
// block size matters only when there are BLOB fields.
void TOstrakDataFile::CheckLayoutLimits(const TOstrakDataHeader& h) const {
  const uint32_t recordSize = h.RecordSize();
  const uint32_t pageSize = h.IndexPageSize();
  const uint32_t blockSize = h.BlobBlockSize();
  if (h.FieldCount() > kMaxFields || recordSize % 8 != 0 || recordSize < kMinStoredRecordSize ||
      recordSize > kMaxStoredRecordSize || pageSize < kMinIndexPageSize || pageSize > kMaxIndexPageSize ||
      (h.BlobFieldCount() > 0 && (blockSize < kMinBlobBlockSize || blockSize > kMaxBlobBlockSize)))
    Raise(OSTRAK_HEADERCORRUPT);
}

// The steps depend on each other: the header is read in clear, checked, and its password resolved
// before it is kept. The field definitions come after that, because ReadFieldDefs takes their
// count from header_ and deciphers them by the owner's encrypted flag.
void TOstrakDataFile::Open() {
  OpenBase();
  TOstrakDataHeader h;
  ReadExact(0, h.Bytes.data(), kTableHeaderSize);
  // The changed mark describes the copy in memory, so whatever the disk image holds there is
  // dropped.
  h.SetChanged(0);
  CheckVersionAndSignature(h);
  CheckLayoutLimits(h);
  if (h.Encrypted() == 1) TableOwner().ResolvePassword(h.PasswordDigest());
  header_ = h;
  TableOwner().SetEncrypted(h.Encrypted() == 1);
  // The former definitions go before the new ones are read, so a failed read cannot leave them
  // paired with the new header.
  fields_.clear();
  FieldDefsTouched();
  ReadFieldDefs();
  ResetCache();
  open_ = true;
}

void TOstrakDataFile::CreateFile() {
  CreateBase();
  header_.Clear();
  fields_.clear();
  FieldDefsTouched();
  header_.SetVersion(kCurrentTableVersion);
  header_.SetSignature(GetEngineManager()->EngineSignatureDigest.data());
  // Records count from 1, and 0 is left to mean none, as in the free-list head.
  header_.SetNextUnit(1);
  SetChanged();
  ResetCache();
  open_ = true;
}

void TOstrakDataFile::Close() {
  // Pointers that GetFieldDef and the find methods returned into fields_ are invalid from here on.
  fields_.clear();
  FieldDefsTouched();
  open_ = false;
  TOstrakBufferedFile::Close();
}

void TOstrakDataFile::ReadHeader() {
  // The data header is never enciphered.
  ReadHeaderImage(header_, false, [this](const TOstrakDataHeader& h) {
    CheckLayoutLimits(h);
    // Offset and record size are taken from the image under test, not from header_, which may
    // still describe an older state. The layout limits are tested first, so these values are
    // already within range.
    CheckUnitsFit(h.UnitCount(), RecordsOffset(h), h.RecordSize());
  });
}

bool TOstrakDataFile::FlushHeader(bool force) {
  // The data header is never enciphered; it records the time of each write.
  return WriteChangedHeader(header_, force, false, [this](TOstrakDataHeader& h) {
    // The stored time is the owner's time less a fixed delta; ReadRemoteCounters applies the same
    // shift to the server's time.
    h.SetLastUpdate(TableOwner().Now() - kStoredDateTimeDelta);
  });
}

void TOstrakDataFile::MarkHeaderChanged() { MarkChanged(header_); }

// Field definitions and record size stay, so the empty table keeps its structure. The BLOB stamp
// is not reset either, and NextBlobStamp goes on from its last value.
void TOstrakDataFile::Truncate() {
  TruncateToHeader();
  header_.SetChangeCount(0);
  header_.SetFreeHead(0);
  header_.SetNextUnit(1);
  header_.SetLastRecordID(0);
  header_.SetLastAutoInc(0);
  header_.SetRecordCount(0);
  SetChanged();
}

bool TOstrakDataFile::HeaderChanged() { return RereadChanged(header_); }

bool TOstrakDataFile::DiskHeaderMatches() {
  TOstrakDataHeader image;
  ReadExact(0, image.Bytes.data(), kTableHeaderSize);
  image.SetChanged(0);
  // A header with unwritten changes does not match, whatever is on disk. The mark was cleared in
  // the image above, so that it cannot make equal headers differ.
  return !header_.Changed() && image.Bytes == header_.Bytes;
}

// Reads the count into a local image and leaves header_ alone, so a caller can compare the two.
uint32_t TOstrakDataFile::ReadDiskChangeCount() {
  TOstrakDataHeader image;
  ReadExact(0, image.Bytes.data(), kTableHeaderSize);
  return image.ChangeCount();
}

// Definitions.

void TOstrakDataFile::DefineFields(const std::vector<TOstrakFieldDesc>& definitions) {
  // All limits are tested before fields_ or the header changes, so a refused set leaves the old
  // definitions in force. Numbers and offsets are taken over as given and not computed here.
  if (definitions.size() > kMaxFields) Raise(OSTRAK_HEADERCORRUPT);
  uint32_t blobs = 0;
  uint32_t size = kRecordFixedSize;
  for (const TOstrakFieldDesc& d : definitions) {
    if (d.DataType() == kTypeBlob) {
      if (blobs >= kMaxBlobFields) Raise(OSTRAK_BLOBLIMIT);
      ++blobs;
    }
    if (!d.Calculated()) size += d.PhysicalSize() + 1u;
  }
  // This must be the same arithmetic as in LayoutTableFields, or the header's record size would
  // not match the field offsets.
  size = (size + 7u) / 8u * 8u;
  if (size > kMaxRecordSize) Raise(OSTRAK_RECTOOBIG);
  fields_ = definitions;
  FieldDefsTouched();
  header_.SetFieldCount(static_cast<uint16_t>(definitions.size()));
  header_.SetBlobFieldCount(static_cast<uint16_t>(blobs));
  header_.SetRecordSize(static_cast<uint16_t>(size));
  SetChanged();
  // WriteFieldDefs writes nothing until this is set.
  fieldsChanged_ = true;
}

void TOstrakDataFile::ReadFieldDefs() {
  const uint32_t count = header_.FieldCount();
  if (count > kMaxFields) Raise(OSTRAK_HEADERCORRUPT);
  std::vector<uint8_t> work(static_cast<size_t>(count) * kFieldDescSize);
  if (!work.empty()) {
    ReadExact(kTableHeaderSize, work.data(), static_cast<int32_t>(work.size()));
    // The definitions are enciphered as one run, not one by one, so they have to be deciphered
    // over the same length.
    if (IsEncrypted()) TableOwner().DecryptBuffer(work.data(), static_cast<int32_t>(work.size()));
  }
  std::vector<TOstrakFieldDesc> fields(count);
  for (uint32_t i = 0; i < count; ++i) DecodeStoredFieldDesc(work.data() + i * kFieldDescSize, fields[i]);
  // Decoding goes to a local list, so fields_ is replaced only after the read and all decoding
  // went through.
  fields_ = std::move(fields);
  FieldDefsTouched();
  fieldsChanged_ = false;
}

// The result is clear text; each caller enciphers its own copy, and fields_ stays readable.
void TOstrakDataFile::EncodeFieldDefs(std::vector<uint8_t>& out) const {
  out.assign(fields_.size() * kFieldDescSize, 0);
  for (size_t i = 0; i < fields_.size(); ++i) EncodeStoredFieldDesc(fields_[i], out.data() + i * kFieldDescSize);
}

// Tells whether anything was written.
bool TOstrakDataFile::WriteFieldDefs() {
  if (!fieldsChanged_) return false;
  std::vector<uint8_t> work;
  EncodeFieldDefs(work);
  if (IsEncrypted() && !work.empty()) TableOwner().EncryptBuffer(work.data(), static_cast<int32_t>(work.size()));
  if (!work.empty()) WriteExact(kTableHeaderSize, work.data(), static_cast<int32_t>(work.size()));
  FlushIfForced();
  // Cleared only after the write, so definitions whose write raised are still pending.
  fieldsChanged_ = false;
  return true;
}

// Writes header and definitions as one image. WriteFieldDefs would need a write of its own, apart
// from the header's.
void TOstrakDataFile::WriteHeaderAndFieldDefs() {
  std::vector<uint8_t> defs;
  EncodeFieldDefs(defs);
  // The definitions are enciphered by themselves before they join the image, because the header in
  // front of them stays clear. The bytes come out as WriteFieldDefs would store them, which is
  // what ReadFieldDefs expects.
  if (IsEncrypted() && !defs.empty()) TableOwner().EncryptBuffer(defs.data(), static_cast<int32_t>(defs.size()));
  // The first 512 bytes are left free for the header.
  std::vector<uint8_t> work(kTableHeaderSize + defs.size());
  if (!defs.empty()) std::memcpy(work.data() + kTableHeaderSize, defs.data(), defs.size());
  WriteChangedHeader(
      header_, true, false, [this](TOstrakDataHeader& h) { h.SetLastUpdate(TableOwner().Now() - kStoredDateTimeDelta); },
      work.data(), static_cast<int32_t>(work.size()));
  FlushIfForced();
  fieldsChanged_ = false;
}

// Positions count from 1. The two system fields are not in fields_ and are told by their high
// numbers first; any other position outside the list raises. The pointer is good until fields_ is
// next replaced.
TOstrakFieldDesc* TOstrakDataFile::GetFieldDef(uint32_t position) {
  if (position >= kRecordIDFieldNumber) return &recordIdDef_;
  if (position == kRecordHashFieldNumber) return &recordHashDef_;
  if (position < 1 || position > fields_.size()) Raise(OSTRAK_HEADERCORRUPT);
  return &fields_[position - 1];
}

// Searches by the field's stored number, which need not equal its place in the list, and returns
// null if no field has it.
TOstrakFieldDesc* TOstrakDataFile::FindFieldDefByNumber(uint32_t number) {
  if (number >= kRecordIDFieldNumber) return &recordIdDef_;
  if (number == kRecordHashFieldNumber) return &recordHashDef_;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].Number() == number) {
      // The position is brought in line with the place found: a field found at index 2 gets
      // position 3.
      if (fields_[i].Position() != i + 1) {
        fields_[i].SetPosition(static_cast<uint16_t>(i + 1));
        FieldDefsTouched();
      }
      return &fields_[i];
    }
  }
  return nullptr;
}

// The system names are tested first, so a table field with one of those names is not reached by
// name. Case does not matter, and an unknown name gives null.
TOstrakFieldDesc* TOstrakDataFile::FindFieldDefByName(const std::string& name) {
  if (SameNameIgnoreCase(name, "RecordID")) return &recordIdDef_;
  if (SameNameIgnoreCase(name, "RecordHash")) return &recordHashDef_;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (SameNameIgnoreCase(fields_[i].Name(), name)) {
      if (fields_[i].Position() != i + 1) {
        fields_[i].SetPosition(static_cast<uint16_t>(i + 1));
        FieldDefsTouched();
      }
      return &fields_[i];
    }
  }
  return nullptr;
}

// Results count from 1, so 0 can mean that no field has the name.
uint16_t TOstrakDataFile::GetFieldNumber(const std::string& name) {
  if (SameNameIgnoreCase(name, "RecordID")) return kRecordIDFieldNumber;
  if (SameNameIgnoreCase(name, "RecordHash")) return kRecordHashFieldNumber;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (SameNameIgnoreCase(fields_[i].Name(), name)) return static_cast<uint16_t>(i + 1);
  return 0;
}

// Takes over only what leaves the stored records valid: data type, length and offset are not
// copied, as a change there would need the records rewritten.
void TOstrakDataFile::UpdateFieldDef(uint32_t position, const TOstrakFieldDesc& d) {
  TOstrakFieldDesc* f = GetFieldDef(position);
  // GetFieldDef also answers for the system fields, whose definitions are fixed.
  if (f == &recordIdDef_ || f == &recordHashDef_) Raise(OSTRAK_HEADERCORRUPT);
  FieldDefsTouched();
  f->SetNumber(d.Number());
  f->SetName(d.Name());
  f->SetSubType(d.SubType());
  f->SetDescription(d.Description());
  f->SetRequired(d.Required());
  f->SetMinValue(d.MinValue());
  f->SetMaxValue(d.MaxValue());
  f->SetDefaultValue(d.DefaultValue());
  fieldsChanged_ = true;
}

// Free records.

uint32_t TOstrakDataFile::GetNextFreeRecord() const { return NextFreeUnit(header_); }

void TOstrakDataFile::SetFreeRecordHead(uint32_t number) { MoveFreeHead(header_, number); }

// The caller fetches the record numbered GetNextFreeRecord first. With an empty list nothing is
// unlinked and only the record's own number is stored.
void TOstrakDataFile::TakeRecordSlot(TOstrakRecord& record) {
  const uint32_t head = header_.FreeHead();
  if (head != 0) {
    // A damaged list must not hand out a live record, nor link past the file.
    if (record.RecordNumber() != head || record.GetStatus() != 1 || record.GetNextFree() > StoredUnitCount())
      RaiseCorrupt();
    // The link must be read before the next step overwrites it. With head 12 and record 12 linking
    // to 5, the head becomes 5 and bytes 1-4 of the record then hold 12.
    SetFreeRecordHead(record.GetNextFree());
  }
  record.SetNextFreeQuiet(record.RecordNumber());
}

// Freed records form a stack, so the last one released is the first one reused. The old head must
// go into the record's link before the head moves, or the rest of the list would be lost. The
// record count is not changed here.
void TOstrakDataFile::ReleaseRecordSlot(TOstrakRecord& record) {
  record.SetStatus(1);
  record.SetNextFree(header_.FreeHead());
  SetFreeRecordHead(record.RecordNumber());
}

// Records.

void TOstrakDataFile::ReadRecord(uint32_t number, TOstrakRecord& record) {
  if (number < 1 || number > StoredUnitCount()) RaiseCorrupt();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  // Record n lies n - 1 record sizes after the field definitions, reckoned in 64 bits.
  ReadExact(UnitsOffset() + static_cast<int64_t>(size) * (number - 1), image.data(), static_cast<int32_t>(size));
  record.Number = static_cast<int32_t>(number);
  record.ReadFrom(image.data());
}

void TOstrakDataFile::WriteRecord(TOstrakRecord& record) {
  // The sign is tested first, since a negative number would turn into a large unsigned one.
  if (record.Number < 1 || record.RecordNumber() > StoredUnitCount()) RaiseCorrupt();
  const uint32_t size = UnitSize();
  std::vector<uint8_t> image(size);
  record.WriteTo(image.data());
  WriteExact(UnitsOffset() + static_cast<int64_t>(size) * (record.Number - 1), image.data(),
             static_cast<int32_t>(size));
  TableOwner().SetChanged(true);
}

void TOstrakDataFile::AppendRecord(TOstrakRecord& record) {
  CheckMaxSize();
  // The record may have been made before the layout was known, so it is brought to the present
  // record size first.
  record.SetSize(static_cast<int32_t>(UnitSize()));
  record.Clear(0);
  // The number is the old count plus one and must be taken before the count moves on.
  record.Number = static_cast<int32_t>(StoredUnitCount() + 1);
  IncNextBufferNumber();
}

// Counters.

void TOstrakDataFile::SetRecordCount(uint32_t n) {
  // An equal value does not mark the header changed, which spares a header write.
  if (header_.RecordCount() != n) {
    header_.SetRecordCount(n);
    SetChanged();
  }
}

void TOstrakDataFile::IncRecordCount() {
  header_.SetRecordCount(header_.RecordCount() + 1);
  SetChanged();
}

// There must be a counted record to take away, as the count is unsigned.
void TOstrakDataFile::DecRecordCount() {
  header_.SetRecordCount(header_.RecordCount() - 1);
  SetChanged();
}

void TOstrakDataFile::SetLastRecordID(uint32_t n) {
  if (header_.LastRecordID() != n) {
    header_.SetLastRecordID(n);
    SetChanged();
  }
}

uint32_t TOstrakDataFile::NextRecordID() {
  // The last ID is kept in the header and marked for writing, so that numbering goes on from it
  // after a reopen. It is advanced by the same step as the change count.
  header_.SetLastRecordID(static_cast<uint32_t>(IncrementChangeCount(static_cast<int32_t>(header_.LastRecordID()))));
  SetChanged();
  return header_.LastRecordID();
}

void TOstrakDataFile::SetLastAutoIncValue(uint32_t n) {
  if (header_.LastAutoInc() != n) {
    header_.SetLastAutoInc(n);
    SetChanged();
  }
}

uint32_t TOstrakDataFile::NextBlobStamp() {
  // Stamps are counted in the data header, although the BLOB blocks carry them.
  header_.SetBlobStamp(static_cast<uint32_t>(IncrementChangeCount(static_cast<int32_t>(header_.BlobStamp()))));
  SetChanged();
  return header_.BlobStamp();
}

void TOstrakDataFile::CopyHeader(uint8_t* out) const { std::memcpy(out, header_.Bytes.data(), kTableHeaderSize); }

void TOstrakDataFile::SetHeaderInfo(uint32_t localeId, uint16_t userMajor, uint16_t userMinor, bool encrypted,
                                    const uint8_t* passwordDigest, const std::string& description,
                                    uint32_t indexPageSize, uint32_t blobBlockSize, uint32_t lastAutoInc) {
  header_.SetLocaleID(localeId);
  header_.SetUserMajorVersion(userMajor);
  header_.SetUserMinorVersion(userMinor);
  header_.SetEncrypted(encrypted ? 1 : 0);
  // A null digest leaves the stored one as it is.
  if (passwordDigest != nullptr) header_.SetPasswordDigest(passwordDigest);
  header_.SetDescription(description);
  header_.SetIndexPageSize(indexPageSize);
  header_.SetBlobBlockSize(blobBlockSize);
  header_.SetLastAutoInc(lastAutoInc);
  // The owner's flag must follow the header's, because field definitions, records and blocks are
  // enciphered by the owner's flag.
  TableOwner().SetEncrypted(encrypted);
  SetChanged();
}

// Remote tables: every value must have exactly its size, and the header must
// pass the open checks before anything is kept.

void TOstrakDataFile::ReadRemoteHeader(TOstrakRemoteReplyReader& reply) {
  TOstrakDataHeader h;
  if (reply.ReadReplyData(h.Bytes.data(), kTableHeaderSize) != kTableHeaderSize) Raise(OSTRAK_UNCOMPRESS);
  // The field count is within its limit after this, so the list below cannot be sized by a damaged
  // reply.
  CheckLayoutLimits(h);
  std::string password;
  // Older servers send no password. Reading one anyway would consume the bytes of the first field
  // definition.
  const bool withPassword = reply.GetServerVersion() >= 41600;
  if (withPassword) password = reply.ReadReplyString();
  std::vector<TOstrakFieldDesc> fields(h.FieldCount());
  std::array<uint8_t, kFieldDescSize> image;
  for (TOstrakFieldDesc& f : fields) {
    if (reply.ReadReplyData(image.data(), kFieldDescSize) != kFieldDescSize) Raise(OSTRAK_UNCOMPRESS);
    DecodeRemoteFieldDesc(image.data(), f);
  }
  // The reply has been read in full by now, so a short or bad one raises with the old header and
  // definitions still in place.
  header_ = h;
  TableOwner().SetEncrypted(h.Encrypted() == 1);
  if (withPassword) TableOwner().SetRemotePassword(password);
  fields_ = std::move(fields);
  FieldDefsTouched();
  fieldsChanged_ = false;
}

// The values arrive in a fixed order: physical records, last autoinc, update time, record count.
// All four are read before header_ is touched, and the header is not marked changed.
void TOstrakDataFile::ReadRemoteCounters(TOstrakRemoteReplyReader& reply) {
  uint8_t v[8];
  if (reply.ReadReplyData(v, 4) != 4) Raise(OSTRAK_UNCOMPRESS);
  const uint32_t physical = GetLE32(v);
  if (reply.ReadReplyData(v, 4) != 4) Raise(OSTRAK_UNCOMPRESS);
  const uint32_t autoInc = GetLE32(v);
  if (reply.ReadReplyData(v, 8) != 8) Raise(OSTRAK_UNCOMPRESS);
  const double updated = GetLEDouble(v);
  if (reply.ReadReplyData(v, 4) != 4) Raise(OSTRAK_UNCOMPRESS);
  const uint32_t count = GetLE32(v);
  // The next number is one above the physical count, so the count must stay below the limit.
  if (physical >= GetEngineManager()->MaxRecordCount) Raise(OSTRAK_HEADERCORRUPT);
  header_.SetNextUnit(physical + 1);
  header_.SetLastAutoInc(autoInc);
  header_.SetLastUpdate(updated - kStoredDateTimeDelta);
  header_.SetRecordCount(count);
}

// Locks.

bool TOstrakDataFile::RegionLock(bool lock, uint64_t offset, uint64_t length) {
  // Without an open file handle there is nothing to lock, and the answer is false.
  return IO() != nullptr && IO()->SetRegionLock(lock, offset, length);
}

bool TOstrakDataFile::LockRecord(uint32_t n) {
  const TOstrakEngineManager* m = GetEngineManager();
  if (n < 1 || n > m->MaxRecordCount) return false;
  // Each record is stood for by one byte counted down from DataLockBase: with a base of 1000,
  // record 3 locks byte 997. The range test above keeps that byte inside the records' area.
  return RegionLock(true, static_cast<uint64_t>(m->DataLockBase) - n, 1);
}

bool TOstrakDataFile::UnlockRecord(uint32_t n) {
  const TOstrakEngineManager* m = GetEngineManager();
  if (n < 1 || n > m->MaxRecordCount) return false;
  // Must name the same byte as LockRecord, or the lock would stay held.
  return RegionLock(false, static_cast<uint64_t>(m->DataLockBase) - n, 1);
}

// Gathers the lock bytes so that the file layer gets them in one call, and passes on its result;
// without a file that is 0.
size_t TOstrakDataFile::UnlockRecords(const std::vector<uint32_t>& records) {
  const TOstrakEngineManager* m = GetEngineManager();
  std::vector<TOsLockRange> ranges;
  ranges.reserve(records.size());
  for (uint32_t n : records) {
    if (n < 1 || n > m->MaxRecordCount) break;
    ranges.push_back({static_cast<uint64_t>(m->DataLockBase) - n, 1});
  }
  return IO() != nullptr ? IO()->UnlockRegions(ranges) : 0;
}

bool TOstrakDataFile::LockTable() {
  const TOstrakEngineManager* m = GetEngineManager();
  // The range ends just below DataLockBase and so covers the bytes LockRecord uses. With a base of
  // 1000 and an area of 100 it spans bytes 900 to 999, the bytes of records 100 down to 1, which
  // is why a table lock and a record lock exclude each other.
  return RegionLock(true, static_cast<uint64_t>(m->DataLockBase - m->RecordAreaSize),
                    static_cast<uint64_t>(m->RecordAreaSize));
}

bool TOstrakDataFile::UnlockTable() {
  const TOstrakEngineManager* m = GetEngineManager();
  // Offset and length must equal those in LockTable, since the region is released as a whole.
  return RegionLock(false, static_cast<uint64_t>(m->DataLockBase - m->RecordAreaSize),
                    static_cast<uint64_t>(m->RecordAreaSize));
}

bool TOstrakDataFile::LockSemaphore(uint32_t n) {
  const TOstrakEngineManager* m = GetEngineManager();
  if (n < 1 || n > m->MaxSemaphore) return false;
  // Semaphores count down from a base of their own, in the same way as records; numbers outside
  // 1..MaxSemaphore are refused without a lock call.
  return RegionLock(true, static_cast<uint64_t>(m->SemaphoreBase) - n, 1);
}

bool TOstrakDataFile::UnlockSemaphore(uint32_t n) {
  const TOstrakEngineManager* m = GetEngineManager();
  if (n < 1 || n > m->MaxSemaphore) return false;
  return RegionLock(false, static_cast<uint64_t>(m->SemaphoreBase) - n, 1);
}

}  // namespace ostrak
