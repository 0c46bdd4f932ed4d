// Test helpers for the table files. See TableFilesSupport.h.
#include "tests/support/TableFilesSupport.h"

#include <cstring>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/storage/TableFlush.h"
#include "dbengine/util/Md5.h"
#include "tests/support/EngineTestSupport.h"

namespace ostrak::test {

// The manager is started before it is registered, because the helpers below reach it through
// GetEngineManager().
EngineScope::EngineScope() {
  Manager.Startup("ostrak.lck", "", "", "", 0, 0, "", 0, 0, false, "", "", "", 0);
  RegisterEngineManager(&Manager);
}

// The registration is cleared in the destructor body, while Manager still exists; members are
// destroyed after it.
EngineScope::~EngineScope() { RegisterEngineManager(nullptr); }

TestOwner::~TestOwner() { std::free(context_); }

void TestOwner::EncryptBuffer(void* buffer, int32_t size) {
  GetEngineManager()->EncryptBuffer(context_, buffer, size);
}

void TestOwner::DecryptBuffer(void* buffer, int32_t size) {
  GetEngineManager()->DecryptBuffer(context_, buffer, size);
}

// The plain digest serves twice: it is the key given to CryptoInit, and it stays in PasswordDigest
// for ResolvePassword to compare with. The old context is freed and nulled first, so a second call
// starts afresh.
void TestOwner::UsePassword(const std::string& password) {
  std::free(context_);
  context_ = nullptr;
  TOstrakMD5Digest digest;
  MD5DigestOfStr(password, digest);
  std::memcpy(PasswordDigest.data(), digest.data(), 16);
  int32_t size = 0;
  GetEngineManager()->CryptoInit(digest.data(), 16, context_, size);
}

// Enciphers a copy, so PasswordDigest stays plain. UsePassword must have run before, as it sets up
// the context used here.
std::array<uint8_t, 16> TestOwner::StoredDigest() const {
  std::array<uint8_t, 16> stored = PasswordDigest;
  GetEngineManager()->EncryptBuffer(context_, stored.data(), 16);
  return stored;
}

// Reverses StoredDigest: the 16 bytes are deciphered in a local copy and must equal the plain
// digest. An owner that was never given a password has no context and is refused before that.
void TestOwner::ResolvePassword(const uint8_t* storedDigest) {
  if (context_ == nullptr) GetEngineManager()->RaiseError(OSTRAK_INVALIDPASSWORD, {}, {}, Database, Table);
  std::array<uint8_t, 16> plain;
  std::memcpy(plain.data(), storedDigest, 16);
  GetEngineManager()->DecryptBuffer(context_, plain.data(), 16);
  if (plain != PasswordDigest) GetEngineManager()->RaiseError(OSTRAK_INVALIDPASSWORD, {}, {}, Database, Table);
}

uint16_t ErrorOf(const std::function<void()>& f) { return ostrak_test::ErrorCodeOf(f); }

TOstrakFieldDesc Field(const std::string& name, uint8_t type, uint16_t length, uint8_t subtype) {
  TOstrakFieldDesc f;
  f.SetName(name);
  f.SetDataType(type);
  f.SetSize(length);
  f.SetSubType(subtype);
  return f;
}

// The data file is built first, because the index and BLOB files take a reference to it.
TestTable::TestTable(uint32_t pageSize, uint32_t blockSize) : PageSize(pageSize), BlockSize(blockSize) {
  Data = std::make_unique<TOstrakDataFile>(Owner, &DataIO);
  Index = std::make_unique<TOstrakIndexFile>(Owner, &IndexIO, *Data);
  Blob = std::make_unique<TOstrakBlobFile>(Owner, &BlobIO, *Data);
}

void TestTable::Create(std::vector<TOstrakFieldDesc> fields, bool encrypted) {
  const TOstrakRecordLayout layout = LayoutTableFields(fields);
  // A layout error is raised before CreateFile, so bad field definitions leave the files
  // untouched.
  if (layout.ErrorCode != 0) GetEngineManager()->RaiseError(layout.ErrorCode);
  Data->CreateFile();
  Data->DefineFields(fields);
  std::array<uint8_t, 16> stored{};
  if (encrypted) {
    // The key has to exist before StoredDigest can encipher with it, and the header below needs
    // the result.
    Owner.UsePassword("secret");
    stored = Owner.StoredDigest();
  }
  Data->SetHeaderInfo(0, 1, 2, encrypted, stored.data(), "Lap table", PageSize, BlockSize, 0);
  Index->CreateFile();
  Index->SetIndexDef(0, MakeDefaultPrimaryIndexDesc());
  Index->SetIndexDef(kTextIndexSlot, MakeTextIndexDesc());
  Blob->CreateFile();
  FlushAll();
}

void TestTable::FlushAll() { FlushTableFiles(*Data, *Index, Blob.get(), {}); }

// The data file opens first, since its field count decides whether the BLOB file is opened. In a
// table without BLOB fields the BLOB file stays closed afterwards.
void TestTable::Reopen() {
  Data->Close();
  Index->Close();
  Blob->Close();
  Data->Open();
  Index->Open();
  if (Data->GetBlobFieldCount() > 0) Blob->Open();
}

// One record object is reused for the whole run; the slot and the record ID are set anew before
// each write, and the count goes up after it. FlushAll is left to the caller.
void TestTable::AppendRecords(uint32_t count) {
  TOstrakRecord r(*Data);
  for (uint32_t i = 0; i < count; ++i) {
    Data->AppendRecord(r);
    Data->TakeRecordSlot(r);
    r.SetRecordID(Data->NextRecordID());
    Data->WriteRecord(r);
    Data->IncRecordCount();
  }
}

}  // namespace ostrak::test
