// Shared services of the table files. See TableFileBase.h.
#include "dbengine/storage/TableFileBase.h"

#include <sys/stat.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"
#include "platform/TextEncoding.h"

namespace ostrak {

// Gives the table files checked access to their bytes through the seam io_, which is the file's
// own engine file unless the caller supplies another. ReadExact, WriteExact and CutFile go through
// that seam and turn failures into engine errors that carry the table's names. Write and WriteAt
// tell the owner before any byte changes, which lets a journal save the old contents first. The
// Raw transfers skip that notice by means of bypassOwner_. Tests of Opened apply only when the
// engine file is the seam.
TOstrakTableFileBase::TOstrakTableFileBase(TOstrakTableFilesOwner& owner, TOstrakFileIO* io)
    : TOstrakBufferedFile(&owner), tableOwner_(&owner), selfIO_(*this), io_(io != nullptr ? io : &selfIO_) {}

std::string TOstrakTableFileBase::TableName() const {
  std::string name;
  tableOwner_->GetTableName(name);
  return name;
}

std::string TOstrakTableFileBase::DatabaseName() const {
  std::string name;
  tableOwner_->GetDatabaseName(name);
  return name;
}

void TOstrakTableFileBase::Raise(uint16_t code, const std::string& field, const std::string& index) const {
  GetEngineManager()->RaiseError(code, {}, {}, DatabaseName(), TableName(), field, index);
}

int64_t TOstrakTableFileBase::GetFileSizeChecked() const {
  // A closed engine file counts as empty, so UnitsHeld gives 0 and CheckUnitsFit refuses any count
  // above 0.
  if (OnEngineFile() && !Opened) return 0;
  const int64_t size = io_->GetFileSize();
  if (size < 0) Raise(OsErrorToEngineError());
  return size;
}

int64_t TOstrakTableFileBase::UnitsHeld(int64_t unitsOffset, uint32_t unitSize) const {
  // A partial unit at the end is not counted: 1300 bytes with units of 256 from offset 512 leave
  // 788, which is 3 units. A file shorter than the offset gives 0.
  const int64_t area = GetFileSizeChecked() - unitsOffset;
  return area > 0 && unitSize > 0 ? area / unitSize : 0;
}

void TOstrakTableFileBase::CheckUnitsFit(uint32_t units, int64_t unitsOffset, uint32_t unitSize) const {
  if (!tableOwner_->ChecksUnitCounts()) return;
  if (units > UnitsHeld(unitsOffset, unitSize)) Raise(OSTRAK_HEADERCORRUPT);
}

void TOstrakTableFileBase::OpenBase() {
  if (!OnEngineFile()) return;
  TOstrakBufferedFile::Open();
  TakeIdentity();
}

void TOstrakTableFileBase::CreateBase() {
  if (!OnEngineFile()) return;
  TOstrakBufferedFile::CreateFile();
  TakeIdentity();
}

void TOstrakTableFileBase::TakeIdentity() {
  // Cleared first, so that an early return leaves 0 and not the identity of a file opened before.
  DeviceId = 0;
  InodeId = 0;
  struct stat st {};
  if (InMemory || Temporary || ::stat(platform::Cp1252ToUtf8(FileName).c_str(), &st) != 0) return;
  DeviceId = static_cast<uint64_t>(st.st_dev);
  InodeId = static_cast<uint64_t>(st.st_ino);
}

void TOstrakTableFileBase::Write(const void* buffer, int32_t count) {
  // Write has no offset argument, so the current position is asked for, and this must happen
  // before the write moves it.
  if (!bypassOwner_ && Opened) tableOwner_->BeforeFileWrite(*this, Seek(1, 0), count);
  TOstrakBufferedFile::Write(buffer, count);
}

void TOstrakTableFileBase::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (!bypassOwner_ && Opened) tableOwner_->BeforeFileWrite(*this, offset, count);
  TOstrakBufferedFile::WriteAt(offset, buffer, count);
}

namespace {

// Holds the access lock and puts the file's position back, also on failure.
class TKeepPosition {
 public:
  explicit TKeepPosition(TOstrakEngineFile& file) : file_(file) {
    // The lock is taken before the position is read and released after it is restored, so other
    // users of the lock do not see the moved position.
    file_.BeginAccess();
    position_ = file_.Seek(1, 0);
  }
  ~TKeepPosition() {
    file_.Seek(0, position_);
    file_.EndAccess();
  }
  TKeepPosition(const TKeepPosition&) = delete;
  TKeepPosition& operator=(const TKeepPosition&) = delete;

 private:
  TOstrakEngineFile& file_;
  int64_t position_ = 0;
};

}  // namespace

// Hands a short count back to the caller, unlike ReadExact, which raises on it.
int32_t TOstrakTableFileBase::RawReadAt(int64_t offset, void* buffer, int32_t count) {
  if (!Opened) Raise(OSTRAK_READERR);
  return ReadAt(offset, buffer, count, true);
}

void TOstrakTableFileBase::RawWriteAt(int64_t offset, const void* buffer, int32_t count) {
  if (!Opened) Raise(OSTRAK_WRITEERR);
  TKeepPosition keep(*this);
  Seek(0, offset);
  // Must be reset on a throw as well; left set, it would let later ordinary writes and cuts go
  // unannounced.
  bypassOwner_ = true;
  try {
    TOstrakBufferedFile::Write(buffer, count);
  } catch (...) {
    bypassOwner_ = false;
    throw;
  }
  bypassOwner_ = false;
}

// Relies on the engine file's Write taking a count of 0 as a cut at the current position.
void TOstrakTableFileBase::RawTruncate(int64_t size) {
  RawWriteAt(size, nullptr, 0);
}

void TOstrakTableFileBase::RawSync() {
  if (Opened) Flush();
}

int64_t TOstrakTableFileBase::RawSize() {
  return Opened ? GetFileSize() : 0;
}

void TOstrakTableFileBase::ReadExact(int64_t offset, void* buffer, int32_t count) const {
  if (OnEngineFile() && !Opened) Raise(OSTRAK_READERR);
  const int32_t n = io_->ReadAt(offset, buffer, count);
  // Catches both a short read and the -1 of a failed one.
  if (n != count) Raise(OSTRAK_READERR);
}

void TOstrakTableFileBase::WriteExact(int64_t offset, const void* buffer, int32_t count) const {
  if ((OnEngineFile() && !Opened) || !io_->WriteAt(offset, buffer, count)) Raise(OSTRAK_WRITEERR);
}

void TOstrakTableFileBase::FlushIfForced() const {
  if (OnEngineFile() && !Opened) return;
  if (tableOwner_->SyncEachStep() && !io_->Flush()) Raise(OsErrorToEngineError());
}

// Drops all units but leaves the header's counts as they are; those are the caller's to reset.
void TOstrakTableFileBase::TruncateToHeader() {
  CutFile(UnitsOffset());
  tableOwner_->SetChanged(true);
}

void TOstrakTableFileBase::CutFile(int64_t size) {
  // Checked before the owner is told, so no cut is announced for a closed file.
  if (OnEngineFile() && !Opened) Raise(OSTRAK_WRITEERR);
  // The engine file's cut bypasses Write, so the owner hears of it here.
  if (OnEngineFile() && !bypassOwner_) tableOwner_->BeforeFileWrite(*this, size, 0);
  ForgetDiskImages();
  if (!io_->TruncateAt(size)) Raise(OSTRAK_WRITEERR);
  FlushIfForced();
}

void TOstrakTableFileBase::CheckVersionAndSignature(const TOstrakHeaderBase& header) const {
  CheckVersionAndSignature(header, DatabaseName(), TableName());
}

// Static, with the names passed in, so it also serves a header read without a table file object.
void TOstrakTableFileBase::CheckVersionAndSignature(const TOstrakHeaderBase& header, const std::string& database,
                                                    const std::string& table) {
  auto raise = [&](uint16_t code) { GetEngineManager()->RaiseError(code, {}, {}, database, table); };
  const uint8_t version = header.Version();
  if (version == kCurrentTableVersion) {
    TOstrakMD5Digest stored;
    std::memcpy(stored.data(), header.Signature(), 16);
    TOstrakMD5Digest defaultDigest;
    // The default signature is accepted beside the engine's current one, so tables written under
    // the default still open after the engine's signature is changed.
    MD5DigestOfStr(DefaultEngineSignature, defaultDigest);
    if (SameMD5Digest(stored, GetEngineManager()->EngineSignatureDigest) || SameMD5Digest(stored, defaultDigest))
      return;
    raise(OSTRAK_BADSIGNATURE);
  }
  // Only an older version is reported as old. With version 6 current, 5 raises OSTRAK_OLDVERSION
  // and 7 raises OSTRAK_BADSIGNATURE.
  raise(version < kCurrentTableVersion ? OSTRAK_OLDVERSION : OSTRAK_BADSIGNATURE);
}

}  // namespace ostrak
