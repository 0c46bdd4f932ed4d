// TOstrakCursorCore: the data header of the cursor's table for clients,
// open or closed, with the password that opens it. A table of an older
// version gives the image it would have in the current layout, with its old
// version byte.
//
// Rules kept here:
// - A closed table's file may be short: versions 0 to 5 need their 127-byte
//   header, version 6 its 512 bytes (else 9217); the version and the
//   signature are checked (12036).
// - An encrypted older table gives its image with an empty description and
//   no password, and asks nothing: its texts are scrambled with seeds this
//   engine does not have. Delete and rename work all the same.
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/parts/Core.h"
#include "dbengine/cursor/parts/Parts.h"
#include "dbengine/cursor/maintenance/OldTableFormat.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/util/Md5.h"

namespace ostrak {

namespace {

// The current layout's image of an older header.
void ImageOfOldHeader(const uint8_t* old, uint8_t* header) {
  TOstrakOldTable t;
  t.ReadHeader(old);
  TOstrakDataHeader h;
  h.SetChangeCount(t.ChangeCount);
  h.SetVersion(t.Version);
  if (TOstrakEngineManager* engine = GetEngineManager()) h.SetSignature(engine->EngineSignatureDigest.data());
  h.SetFreeHead(t.FreeHead);
  h.SetNextUnit(t.NextRecord);
  h.SetLastRecordID(t.LastCounter);
  h.SetLastAutoInc(t.LastCounter);
  h.SetRecordCount(0);
  h.SetRecordSize(t.RecordSize);
  h.SetFieldCount(t.FieldCount);
  h.SetBlobFieldCount(t.BlobFieldCount);
  h.SetBlobBlockSize(t.BlockSize);
  h.SetBlobStamp(GetLE32(old + 112));
  h.SetIndexPageSize(4096);
  std::memcpy(&h.Bytes[63], t.LastUpdate.data(), 8);
  if (!t.Encrypted) h.SetDescription(t.Description.substr(0, 100));
  h.SetEncrypted(t.Encrypted ? 1 : 0);
  h.SetLocaleID((uint32_t{t.SortId} << 16) | t.LanguageId);
  h.SetUserMajorVersion(t.UserMajor);
  h.SetUserMinorVersion(t.UserMinor);
  std::memcpy(header, h.Bytes.data(), kTableHeaderSize);
}

}  // namespace

void TOstrakCursorCore::GetDataHeader(uint8_t* header, std::string& password) const {
  password.clear();
  if (IsOpenNow()) {
    table_->GetDataHeader(header);
    TOstrakDataHeader h;
    std::memcpy(h.Bytes.data(), header, kTableHeaderSize);
    if (h.Encrypted() != 0 && Session() != nullptr)
      if (TOstrakPassword* p = Session()->FindPasswordForDigest(h.PasswordDigest())) password = p->Text;
    return;
  }
  if (IsRemote()) {
    // Reading the header changes nothing of the cursor.
    auto* self = const_cast<TOstrakCursorCore*>(this);
    self->parts_->remote.RemoteCall(
        REQUEST_GETDATAHEADER, [&] { self->parts_->remote.WriteRequestString(tableName_); },
        [&] {
          self->parts_->remote.ReadReplyExact(header, kTableHeaderSize);
          password = self->parts_->remote.ReadReplyString();
        });
    return;
  }
  const auto raise = [&](uint16_t code) { Engine().RaiseError(code, {}, {}, GetDatabaseName(), tableName_); };
  TOstrakTableManager names(database_);
  TOstrakEngineFile file(&Engine());
  file.FileName = names.FileNameWith(database_->Directory, tableName_, Engine().TableDataExtension);
  file.InMemory = database_->IsMemoryDatabase();
  std::vector<uint8_t> image(kTableHeaderSize, 0);
  int32_t got = 0;
  file.Open();
  try {
    file.BeginAccess();
    try {
      file.Seek(0, 0);
      got = file.Read(image.data(), static_cast<int32_t>(image.size()), true);
    } catch (...) {
      file.EndAccess();
      throw;
    }
    file.EndAccess();
  } catch (...) {
    Quietly([&] { file.Close(); });
    throw;
  }
  file.Close();
  if (got < 9) raise(OSTRAK_READERR);
  const uint8_t version = image[8];
  if (!IsValidTableVersion(version)) raise(OSTRAK_BADSIGNATURE);
  if (version == kCurrentTableVersion) {
    if (got < static_cast<int32_t>(kTableHeaderSize)) raise(OSTRAK_READERR);
    TOstrakMD5Digest stored, defaultDigest;
    std::memcpy(stored.data(), &image[9], 16);
    MD5DigestOfStr(DefaultEngineSignature, defaultDigest);
    if (!SameMD5Digest(stored, Engine().EngineSignatureDigest) && !SameMD5Digest(stored, defaultDigest))
      raise(OSTRAK_BADSIGNATURE);
    TOstrakDataHeader h;
    std::memcpy(h.Bytes.data(), image.data(), kTableHeaderSize);
    // The changed flag is the writer's working flag, ignored when read, so
    // a closed table reads as it does open.
    h.SetChanged(0);
    std::memcpy(header, h.Bytes.data(), kTableHeaderSize);
    if (h.Encrypted() == 0) return;
    TOstrakSessionManager* session = Session();
    TOstrakPassword* found = nullptr;
    while ((found = session != nullptr ? session->FindPasswordForDigest(h.PasswordDigest()) : nullptr) == nullptr)
      if (session == nullptr || !session->DoPassword()) raise(OSTRAK_NOTSUFFTABLERIGHTS);
    password = found->Text;
    return;
  }
  if (got < static_cast<int32_t>(TOstrakOldTable::kHeaderSize)) raise(OSTRAK_READERR);
  ImageOfOldHeader(image.data(), header);
}

void TOstrakCursorCore::ReadClosedDataHeader(uint8_t* header) const {
  // The header query of clients reads closed tables of every version.
  std::string password;
  GetDataHeader(header, password);
}

}  // namespace ostrak
