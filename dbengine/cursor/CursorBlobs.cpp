// TOstrakCursor: BLOB fields opened on record buffers, read, written,
// truncated, freed and posted with their records, and the small count and
// header getters.
//
// Rules kept here:
// - While a BLOB is open its field holds minus its handle (bytes 0-3 of the
//   field, after the null byte) and the first block number lives in the
//   BLOB's buffer; freeing puts the number back. The null byte is 0 exactly
//   when the BLOB is empty.
// - Every operation on an open BLOB first checks the field: a reference of
//   0 or more, or a handle that is not registered, is 10030; opening a field
//   that names a handle this cursor does not know is 9998.
// - Offsets and sizes are computed in 64 bits; a BLOB never grows past
//   2^31 - 1 bytes (10029).
// - Posting writes the BLOBs the posted record refers to, so that a BLOB
//   opened on another record's buffer never lends its chain to this one.
// - Errors name the table by its table name.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak {

namespace {

constexpr uint64_t kMaxBlobSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

int32_t Reference(const uint8_t* field) { return static_cast<int32_t>(GetLE32(field + 1)); }

void SetReference(uint8_t* field, int32_t reference) { SetLE32(field + 1, static_cast<uint32_t>(reference)); }

// The field of an open BLOB: minus the handle, null exactly when empty.
void WriteHandle(uint8_t* field, const TOstrakBlobBuffer& blob) {
  SetReference(field, -blob.Handle);
  field[0] = blob.Size() == 0 ? 0 : 1;
}

}  // namespace

const TOstrakFieldDesc& TOstrakCursor::BlobFieldDef(uint32_t fieldNo, bool useTableDefs) const {
  const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDef(fieldNo) : &GetFieldDef(fieldNo);
  if (def == nullptr || def->DataType() != kTypeBlob) RaiseOutOfRange(std::to_string(fieldNo));
  return *def;
}

TOstrakBlobBuffer& TOstrakCursor::GetOpenBlob(int32_t handle) const {
  if (handle <= 0 || !BlobHandles->IsValidHandle(handle)) RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return *static_cast<TOstrakBlobBuffer*>(BlobHandles->GetObject(handle));
}

TOstrakBlobBuffer& TOstrakCursor::BlobOfField(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(FieldBytes(def, record));
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min())
    RaiseNamedByTable(OSTRAK_INVALIDBLOBHANDLE);
  return GetOpenBlob(-reference);
}

TOstrakBlobBuffer* TOstrakCursor::OpenBlobOf(const TOstrakFieldDesc& def, const uint8_t* record) const {
  const int32_t reference = Reference(FieldBytes(def, record));
  if (reference >= 0 || reference == std::numeric_limits<int32_t>::min()) return nullptr;
  if (!BlobHandles->IsValidHandle(-reference)) return nullptr;
  return static_cast<TOstrakBlobBuffer*>(BlobHandles->GetObject(-reference));
}

// Opening.

void TOstrakCursor::OpenBlob(uint16_t fieldNo, uint8_t* record, uint8_t mode, bool useTableDefs, bool transient,
                             uint32_t& size, bool noRequest) {
  size = 0;
  // A remote open is a request, or (NoRequest) the content of a reply.
  (void)noRequest;
  if (IsRemote()) RaiseRemoteRequest(REQUEST_OPENBLOB);
  Bracketed([&] { OpenBlobHere(fieldNo, record, mode, useTableDefs, transient, size); });
}

TOstrakBlobBuffer& TOstrakCursor::OpenBlobHere(uint16_t fieldNo, uint8_t* record, uint8_t mode,
                                               bool useTableDefs, bool transient, uint32_t& size) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  uint8_t* field = FieldBytes(def, record);
  const int32_t reference = Reference(field);
  if (reference < 0) {
    TOstrakBlobBuffer* open = OpenBlobOf(def, record);
    if (open == nullptr) RaiseNamedByTable(OSTRAK_INVALIDBLOBOFFSET);
    if (mode == kBlobReadWrite && open->Transient != 0 && !transient)
      open->Transient = 0;
    else
      open->IncOpenCount();
    size = static_cast<uint32_t>(open->Size());
    return *open;
  }
  // Errors leave the record's field as it was.
  uint8_t saved[9];
  std::memcpy(saved, field, sizeof saved);
  auto blob = std::make_unique<TOstrakBlobBuffer>(this);
  BlobHandles->Add(blob.get(), false);
  try {
    blob->FieldDef = &def;
    blob->FirstBlock = static_cast<uint32_t>(reference);
    blob->RecordNumber = GetRecordPhysicalNo(record);
    blob->Mode = mode;
    blob->Transient = transient ? 1 : 0;
    blob->Stamp = GetLE32(field + 5);
    LoadBlob(*blob, record, def);
    blob->OpenCount = 1;
    if (IsTextIndexField(def.Number())) blob->SaveCurrentData();
    WriteHandle(field, *blob);
  } catch (...) {
    BlobHandles->Remove(blob.get(), false);
    std::memcpy(field, saved, sizeof saved);
    throw;
  }
  size = static_cast<uint32_t>(blob->Size());
  return *blob.release();
}

// Reading and writing an open BLOB.

void TOstrakCursor::GetBlob(uint16_t fieldNo, const uint8_t* record, uint32_t offset, void* buffer, uint32_t count,
                            uint32_t& bytesRead, bool useTableDefs) {
  bytesRead = 0;
  const TOstrakBlobBuffer& blob = BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record);
  const uint64_t size = static_cast<uint64_t>(blob.Size());
  const uint64_t end = uint64_t{offset} + count;
  if (size >= end)
    bytesRead = count;
  else if (size > offset)
    bytesRead = static_cast<uint32_t>(size - offset);
  if (bytesRead > 0) std::memcpy(buffer, blob.Content.data() + offset, bytesRead);
}

void TOstrakCursor::PutBlob(uint16_t fieldNo, uint8_t* record, uint32_t offset, const void* buffer, uint32_t count,
                            bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  if (blob.Mode != kBlobReadWrite) return;
  const uint64_t end = uint64_t{offset} + count;
  if (end > kMaxBlobSize) RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  blob.Modified = 1;
  if (end > static_cast<uint64_t>(blob.Size())) blob.Content.resize(static_cast<size_t>(end), 0);
  if (count > 0) std::memcpy(blob.Content.data() + offset, buffer, count);
  WriteHandle(FieldBytes(def, record), blob);
}

void TOstrakCursor::TruncateBlob(uint16_t fieldNo, uint8_t* record, uint32_t newSize, bool useTableDefs) {
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  if (blob.Mode != kBlobReadWrite) return;
  if (newSize > kMaxBlobSize) RaiseNamedByTable(OSTRAK_INVALIDBLOBLEN);
  blob.Modified = 1;
  blob.Content.resize(newSize, 0);
  WriteHandle(FieldBytes(def, record), blob);
}

void TOstrakCursor::GetBlobSize(uint16_t fieldNo, const uint8_t* record, uint32_t& size, bool useTableDefs) {
  size = static_cast<uint32_t>(BlobOfField(BlobFieldDef(fieldNo, useTableDefs), record).Size());
}

// Freeing.

void TOstrakCursor::FreeBlobBuffer(TOstrakBlobBuffer* blob) {
  BlobHandles->Remove(blob, false);
  delete blob;
}

void TOstrakCursor::FreeBlob(uint16_t fieldNo, uint8_t* record, bool useTableDefs, bool remoteFlag) {
  (void)remoteFlag;  // travels with the remote request only
  const TOstrakFieldDesc& def = BlobFieldDef(fieldNo, useTableDefs);
  TOstrakBlobBuffer& blob = BlobOfField(def, record);
  uint8_t* field = FieldBytes(def, record);
  if (IsRemote() && blob.OpenCount <= 1) RaiseRemoteRequest(REQUEST_FREEBLOB);
  blob.DecOpenCount();
  if (blob.OpenCount > 0) {
    SetReference(field, -blob.Handle);
    return;
  }
  const uint32_t first = blob.FirstBlock;
  FreeBlobBuffer(&blob);
  SetReference(field, static_cast<int32_t>(first));
}

void TOstrakCursor::FreeAllBlobs(bool all, bool localOnly) {
  if (!BlobHandles) return;
  if (IsRemote() && !localOnly) RaiseRemoteRequest(REQUEST_FREEALLBLOBS);
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  std::vector<TOstrakBlobBuffer*> doomed;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (all || blob->Transient != 0) doomed.push_back(blob);
  }
  for (TOstrakBlobBuffer* blob : doomed) FreeBlobBuffer(blob);
}

void TOstrakCursor::FreeRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= FieldDefs.size(); ++p) {
    const TOstrakFieldDesc& def = FieldDefs[p - 1];
    if (def.DataType() != kTypeBlob || def.Calculated() != 0) continue;
    const uint8_t* field = FieldBytes(def, record);
    TOstrakBlobBuffer* blob = OpenBlobOf(def, record);
    // An empty BLOB opened and not posted (its field null) stays open.
    if (field[0] == 0 || blob == nullptr) continue;
    if (blob->Modified == 0 || blob->Transient != 0) FreeBlob(static_cast<uint16_t>(p), record, false);
  }
}

void TOstrakCursor::OpenRecordBlobs(uint8_t* record, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    uint32_t size = 0;
    OpenBlob(static_cast<uint16_t>(AlterMode ? def->Number() : p), record, kBlobPreloaded, useTableDefs, false,
             size, true);
  }
}

// Posting steps.

std::vector<TOstrakBlobBuffer*> TOstrakCursor::OpenBlobsToPost() const {
  std::vector<TOstrakBlobBuffer*> blobs;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    if (blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

std::vector<TOstrakBlobBuffer*> TOstrakCursor::BlobsOfRecord(const uint8_t* record) const {
  std::vector<TOstrakBlobBuffer*> blobs;
  for (uint32_t p = 1; p <= table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    TOstrakBlobBuffer* blob = OpenBlobOf(*def, record);
    if (blob != nullptr && blob->Mode != kBlobPreloaded) blobs.push_back(blob);
  }
  return blobs;
}

void TOstrakCursor::CopyBlobReferences(const uint8_t* source, uint8_t* destination, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    const uint8_t* from = FieldBytes(*def, source);
    uint8_t* to = FieldBytes(*def, destination);
    // A slot's reference is a block number; a negative one in the file is
    // no chain.
    SetReference(to, std::max(Reference(from), 0));
    SetLE32(to + 5, GetLE32(from + 5));
    to[0] = 0;
  }
}

void TOstrakCursor::UpdateBlobHandles(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record,
                                      bool takeOver) {
  for (TOstrakBlobBuffer* blob : blobs) {
    uint8_t* field = FieldBytes(*blob->FieldDef, record);
    if (takeOver && blob->FirstBlock == 0) {
      const int32_t reference = Reference(field);
      if (reference > 0) blob->FirstBlock = static_cast<uint32_t>(reference);
      continue;
    }
    SetReference(field, static_cast<int32_t>(blob->FirstBlock));
    field[0] = blob->Size() == 0 ? 0 : 1;
  }
}

void TOstrakCursor::UpdateRecordBlobHandles(uint8_t* record, bool takeOver, bool useTableDefs) {
  (void)useTableDefs;  // each BLOB knows its field
  UpdateBlobHandles(OpenBlobsToPost(), record, takeOver);
}

void TOstrakCursor::StampBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    blob->Stamp = NextBlobID();
    SetLE32(FieldBytes(*blob->FieldDef, record) + 5, blob->Stamp);
  }
}

void TOstrakCursor::StampModifiedBlobs(uint8_t* record, bool useTableDefs) {
  (void)useTableDefs;
  StampBlobs(OpenBlobsToPost(), record);
}

bool TOstrakCursor::WriteBlobs(const std::vector<TOstrakBlobBuffer*>& blobs) {
  bool written = false;
  bool first = true;
  uint32_t record = 0;
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    if (!first && blob->RecordNumber != record) RaiseNamedByTable(OSTRAK_MEMOCORRUPT);
    record = blob->RecordNumber;
    first = false;
  }
  for (TOstrakBlobBuffer* blob : blobs) {
    if (blob->Modified == 0) continue;
    if (blob->Size() == 0)
      WriteEmptyBlob(*blob);
    else
      WriteBlobChain(*blob);
    written = true;
  }
  return written;
}

bool TOstrakCursor::WriteModifiedBlobs() { return WriteBlobs(OpenBlobsToPost()); }

bool TOstrakCursor::PostRecordBlobs(const std::vector<TOstrakBlobBuffer*>& blobs, uint8_t* record) {
  StampBlobs(blobs, record);
  const bool written = WriteBlobs(blobs);
  UpdateBlobHandles(blobs, record, false);
  return written;
}

void TOstrakCursor::TruncateRecordBlobs(uint8_t* record) {
  for (uint32_t p = 1; p <= table_->GetFieldCount(); ++p) {
    const TOstrakFieldDesc* def = GetTableFieldDefByPosition(p);
    if (def == nullptr || def->DataType() != kTypeBlob) continue;
    const uint16_t fieldNo = static_cast<uint16_t>(AlterMode ? def->Number() : p);
    uint32_t size = 0;
    TOstrakBlobBuffer& blob = OpenBlobHere(fieldNo, record, kBlobReadWrite, true, true, size);
    if (blob.Mode != kBlobReadWrite) continue;
    TruncateBlob(fieldNo, record, 0, true);
  }
}

void TOstrakCursor::ReleaseRecordBlobHandles(uint8_t* record, bool useTableDefs) {
  const uint32_t fields = useTableDefs ? table_->GetFieldCount() : static_cast<uint32_t>(FieldDefs.size());
  for (uint32_t p = 1; p <= fields; ++p) {
    const TOstrakFieldDesc* def = useTableDefs ? GetTableFieldDefByPosition(p) : &FieldDefs[p - 1];
    if (def == nullptr || def->DataType() != kTypeBlob || def->Calculated() != 0) continue;
    TOstrakBlobBuffer* blob = OpenBlobOf(*def, record);
    if (blob == nullptr) continue;
    uint8_t* field = FieldBytes(*def, record);
    blob->DecOpenCount();
    if (blob->OpenCount > 0) continue;
    const uint32_t first = blob->FirstBlock;
    FreeBlobBuffer(blob);
    SetReference(field, static_cast<int32_t>(first));
  }
}

// What a failed post must put back of the BLOBs it wrote, and the BLOBs it
// opened itself.

std::vector<TOstrakCursor::TBlobState> TOstrakCursor::SaveBlobStates() const {
  std::vector<TBlobState> states;
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  while (BlobHandles->FindNext(handle, object)) {
    const auto* blob = static_cast<const TOstrakBlobBuffer*>(object);
    states.push_back({blob->Handle, blob, blob->Modified, blob->Stamp, blob->FirstBlock, blob->SavedContent});
  }
  return states;
}

void TOstrakCursor::RestoreBlobStates(const std::vector<TBlobState>& states) {
  int32_t handle = 0;
  TOstrakHandleObject* object = nullptr;
  std::vector<TOstrakBlobBuffer*> opened;
  while (BlobHandles->FindNext(handle, object)) {
    auto* blob = static_cast<TOstrakBlobBuffer*>(object);
    auto it = std::find_if(states.begin(), states.end(),
                           [&](const TBlobState& s) { return s.Handle == blob->Handle && s.Blob == blob; });
    if (it == states.end()) {
      opened.push_back(blob);
      continue;
    }
    blob->Modified = it->Modified;
    blob->Stamp = it->Stamp;
    blob->FirstBlock = it->FirstBlock;
    blob->SavedContent = it->SavedContent;
  }
  for (TOstrakBlobBuffer* blob : opened) FreeBlobBuffer(blob);
}

// Count and header getters.

uint32_t TOstrakCursor::GetPhysicalRecordCount() const {
  if (IsOpenNow()) return table_->GetPhysicalRecordCount();
  const TOstrakDataHeader header = ClosedDataHeader();
  return header.NextUnit() > 0 ? header.NextUnit() - 1 : 0;
}

uint32_t TOstrakCursor::GetIndexPageCount() const { return IsOpenNow() ? table_->GetIndexPageCount() : 0; }

uint32_t TOstrakCursor::GetBlobBlockCount() const { return IsOpenNow() ? table_->GetBlobBlockCount() : 0; }

std::string TOstrakCursor::GetDescription() const {
  return IsOpenNow() ? table_->GetDescription() : ClosedDataHeader().Description();
}

double TOstrakCursor::GetLastUpdated() const {
  return IsOpenNow() ? table_->GetLastUpdated() : ClosedDataHeader().LastUpdate() + kStoredDateTimeDelta;
}

bool TOstrakCursor::IsEncrypted() const {
  return IsOpenNow() ? table_->IsEncrypted() : ClosedDataHeader().Encrypted() == 1;
}

std::string TOstrakCursor::GetPassword() const {
  if (IsOpenNow()) return table_->GetPassword();
  // The password of a closed table comes with its data header.
  (void)ClosedDataHeader();
  return {};
}

}  // namespace ostrak
