// Test helpers for the table files: an engine manager started for the test, a
// minimal owner (unencrypted, or with a fixed password), in-memory files and
// a small table made the way the table manager makes one.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/storage/BlobFile.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexFile.h"
#include "dbengine/storage/TableFileOwner.h"

namespace ostrak::test {

// Starts an engine manager and registers it for the lifetime of the object.
class EngineScope {
 public:
  EngineScope();
  ~EngineScope();
  TOstrakEngineManager Manager;
};

class TestOwner : public TOstrakTableFilesOwner {
 public:
  ~TestOwner() override;
  void GetTableName(std::string& name) override { name = Table; }
  void GetDatabaseName(std::string& name) override { name = Database; }
  bool InTransaction() override { return false; }
  bool GetChanged() override { return HeadersChanged; }
  void SetChanged(bool value) override { HeadersChanged = value; }
  bool StrictChangeDetection() override { return false; }
  bool IsEncrypted() const override { return Encrypted; }
  void SetEncrypted(bool encrypted) override { Encrypted = encrypted; }
  void EncryptBuffer(void* buffer, int32_t size) override;
  void DecryptBuffer(void* buffer, int32_t size) override;
  void ResolvePassword(const uint8_t* storedDigest) override;
  void SetRemotePassword(const std::string& password) override { RemotePassword = password; }
  bool IsRemote() override { return false; }
  bool ForceBufferFlush() override { return Forced; }
  int64_t GetServerVersion() const override { return 44600; }
  double Now() const override { return Clock; }

  // Gives the table a key from the password's digest.
  void UsePassword(const std::string& password);
  // The 16 bytes the header keeps for the password: its digest enciphered
  // with its own key.
  std::array<uint8_t, 16> StoredDigest() const;

  std::string Table = "laps";
  std::string Database = "timing";
  bool Encrypted = false;
  bool Forced = false;
  bool HeadersChanged = false;
  double Clock = 46000.25;
  std::string RemotePassword;
  std::array<uint8_t, 16> PasswordDigest{};

 private:
  void* context_ = nullptr;
};

// Code of the engine error `f` raises, 0 when it returns.
uint16_t ErrorOf(const std::function<void()>& f);

// A field definition of a type.
TOstrakFieldDesc Field(const std::string& name, uint8_t type, uint16_t length = 0, uint8_t subtype = 0);

// A table in three in-memory files.
struct TestTable {
  explicit TestTable(uint32_t pageSize = 1024, uint32_t blockSize = 512);
  // Creates the three files with these fields (laid out), the default
  // primary index and the full-text slot, and writes everything.
  void Create(std::vector<TOstrakFieldDesc> fields, bool encrypted = false);
  // Writes index and BLOB units, definitions and headers, then the data
  // definitions and the data header last.
  void FlushAll();
  // Closes and opens the three files again from the same bytes.
  void Reopen();
  // Appends `count` records with the given status byte.
  void AppendRecords(uint32_t count);

  TestOwner Owner;
  TOstrakMemoryFileIO DataIO, IndexIO, BlobIO;
  std::unique_ptr<TOstrakDataFile> Data;
  std::unique_ptr<TOstrakIndexFile> Index;
  std::unique_ptr<TOstrakBlobFile> Blob;
  uint32_t PageSize;
  uint32_t BlockSize;
};

}  // namespace ostrak::test
