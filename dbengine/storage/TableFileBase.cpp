// Shared services of the table files. See TableFileBase.h.
#include "dbengine/storage/TableFileBase.h"

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/util/Md5.h"

namespace ostrak {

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
  if (OnEngineFile() && !Opened) return 0;
  const int64_t size = io_->GetFileSize();
  if (size < 0) Raise(OsErrorToEngineError());
  return size;
}

void TOstrakTableFileBase::OpenBase() {
  if (OnEngineFile()) TOstrakBufferedFile::Open();
}

void TOstrakTableFileBase::CreateBase() {
  if (OnEngineFile()) TOstrakBufferedFile::CreateFile();
}

void TOstrakTableFileBase::ReadExact(int64_t offset, void* buffer, int32_t count) const {
  if (OnEngineFile() && !Opened) Raise(OSTRAK_READERR);
  const int32_t n = io_->ReadAt(offset, buffer, count);
  if (n != count) Raise(OSTRAK_READERR);
}

void TOstrakTableFileBase::WriteExact(int64_t offset, const void* buffer, int32_t count) const {
  if ((OnEngineFile() && !Opened) || !io_->WriteAt(offset, buffer, count)) Raise(OSTRAK_WRITEERR);
}

void TOstrakTableFileBase::FlushIfForced() const {
  if (OnEngineFile() && !Opened) return;
  if (tableOwner_->ForceBufferFlush() && !io_->Flush()) Raise(OsErrorToEngineError());
}

void TOstrakTableFileBase::TruncateToHeader() {
  CutFile(UnitsOffset());
  tableOwner_->SetChanged(true);
}

void TOstrakTableFileBase::CutFile(int64_t size) {
  if ((OnEngineFile() && !Opened) || !io_->TruncateAt(size)) Raise(OSTRAK_WRITEERR);
  FlushIfForced();
}

void TOstrakTableFileBase::CheckVersionAndSignature(const TOstrakHeaderBase& header) const {
  const uint8_t version = header.Version();
  if (version == kCurrentTableVersion) {
    TOstrakMD5Digest stored;
    std::memcpy(stored.data(), header.Signature(), 16);
    TOstrakMD5Digest defaultDigest;
    MD5DigestOfStr(DefaultEngineSignature, defaultDigest);
    if (SameMD5Digest(stored, GetEngineManager()->EngineSignatureDigest) || SameMD5Digest(stored, defaultDigest))
      return;
    Raise(OSTRAK_BADSIGNATURE);
  }
  Raise(version < kCurrentTableVersion ? OSTRAK_OLDVERSION : OSTRAK_BADSIGNATURE);
}

}  // namespace ostrak
