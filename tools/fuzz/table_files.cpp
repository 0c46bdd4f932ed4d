// Fuzz target: a table's data, index and BLOB files from untrusted bytes, and
// the headers a server sends for a remote table. Whatever the bytes, opening,
// validating, verifying, repairing and reading every record, page and block
// (directly and through the engine's buffer cache) ends with at most an
// engine error: no crash, no read outside a buffer.
//
// Input: byte 0 chooses the mode.
// - Even: files. Bytes 1-4 and 5-8 are the data and index image lengths (cut
//   to what is left); the rest after them is the BLOB image. Each image gets
//   version 6 and the default signature's digest, so that mutations reach the
//   checks behind that gate. Byte 0's bit 1 makes the owner hold a password,
//   so that encrypted tables are deciphered.
// - Odd: a remote reply. Values follow as a u16 length and that many bytes;
//   they go to the data, index and BLOB files' ReadRemoteHeader.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/EngineManager.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/storage/BlobFile.h"
#include "dbengine/storage/DataFile.h"
#include "dbengine/storage/IndexFile.h"
#include "tools/fuzz/MemoryFiles.h"
#include "tools/fuzz/TableImages.h"

namespace {

using namespace ostrak;

constexpr uint32_t kMaxUnits = 64;

class FuzzOwner : public TOstrakTableFilesOwner {
 public:
  explicit FuzzOwner(bool withPassword) {
    if (withPassword) {
      int32_t size = 0;
      GetEngineManager()->CryptoInit("fuzz-password-key", 17, context_, size);
    }
  }
  ~FuzzOwner() override { std::free(context_); }
  void GetTableName(std::string& name) override { name = "fuzz"; }
  void GetDatabaseName(std::string& name) override { name = "db"; }
  bool InTransaction() override { return false; }
  bool GetChanged() override { return changed_; }
  void SetChanged(bool value) override { changed_ = value; }
  bool StrictChangeDetection() override { return false; }
  bool IsEncrypted() const override { return encrypted_; }
  void SetEncrypted(bool encrypted) override { encrypted_ = encrypted; }
  void EncryptBuffer(void* buffer, int32_t size) override {
    GetEngineManager()->EncryptBuffer(context_, buffer, size);
  }
  void DecryptBuffer(void* buffer, int32_t size) override {
    GetEngineManager()->DecryptBuffer(context_, buffer, size);
  }
  void ResolvePassword(const uint8_t*) override {
    if (context_ == nullptr) GetEngineManager()->RaiseError(OSTRAK_INVALIDPASSWORD);
  }
  void SetRemotePassword(const std::string&) override {}
  bool IsRemote() override { return false; }
  bool ForceBufferFlush() override { return true; }
  int64_t GetServerVersion() const override { return 44600; }
  double Now() const override { return 46000.0; }

 private:
  void* context_ = nullptr;
  bool encrypted_ = false;
  bool changed_ = false;
};

class FuzzReply : public TOstrakRemoteReplyReader {
 public:
  FuzzReply(const uint8_t* data, size_t size) {
    while (size >= 2) {
      const size_t n = std::min<size_t>(data[0] | (data[1] << 8), size - 2);
      values_.emplace_back(data + 2, data + 2 + n);
      data += 2 + n;
      size -= 2 + n;
    }
  }
  uint32_t ReadReplyData(void* buffer, uint32_t capacity) override {
    if (values_.empty()) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
    const std::vector<uint8_t> v = std::move(values_.front());
    values_.pop_front();
    const size_t n = std::min<size_t>(capacity, v.size());
    if (n > 0) std::memcpy(buffer, v.data(), n);
    return static_cast<uint32_t>(v.size());
  }
  std::string ReadReplyString() override {
    if (values_.empty()) GetEngineManager()->RaiseError(OSTRAK_UNCOMPRESS);
    const std::vector<uint8_t> v = std::move(values_.front());
    values_.pop_front();
    return std::string(v.begin(), v.end());
  }
  int64_t GetServerVersion() const override { return 44600; }

 private:
  std::deque<std::vector<uint8_t>> values_;
};

using fuzz::Try;

// Opens the three images and reads everything; repairs when asked.
void Exercise(std::vector<uint8_t> dataImage, std::vector<uint8_t> indexImage, std::vector<uint8_t> blobImage,
              bool withPassword, bool repair) {
  FuzzOwner owner(withPassword);
  TOstrakMemoryFileIO dataIO(std::move(dataImage)), indexIO(std::move(indexImage)), blobIO(std::move(blobImage));
  dataIO.MaxSize = indexIO.MaxSize = blobIO.MaxSize = 1 << 24;
  TOstrakDataFile data(owner, &dataIO);
  TOstrakIndexFile index(owner, &indexIO, data);
  TOstrakBlobFile blob(owner, &blobIO, data);
  try {
    data.Open();
  } catch (const EOstrakEngineError&) {
    return;
  }
  bool indexOpen = false, blobOpen = false;
  Try([&] {
    index.Open();
    indexOpen = true;
  });
  if (data.GetBlobFieldCount() > 0) Try([&] {
      blob.Open();
      blobOpen = true;
    });
  const TOstrakLogLine log = [](const std::string& line) {
    if (line.empty()) std::abort();
  };
  Try([&] { data.ValidateHeader(); });
  Try([&] { data.VerifyRepairHeader(log, !repair); });
  if (indexOpen) {
    Try([&] { index.ValidateHeader(); });
    Try([&] { index.VerifyRepairHeader(log, !repair); });
  }
  if (blobOpen) {
    Try([&] { blob.ValidateHeader(); });
    Try([&] { blob.VerifyRepairHeader(log, !repair); });
  }

  const uint32_t records = std::min(data.StoredUnitCount(), kMaxUnits);
  for (uint32_t n = 1; n <= records; ++n) {
    Try([&] {
      TOstrakRecord r(data);
      data.ReadRecord(n, r);
      (void)r.GetNextFree();
      for (uint32_t f = 1; f <= data.GetFieldCount(); ++f) (void)r.FieldData(*data.GetFieldDef(f));
      (void)r.FieldData(*data.GetFieldDef(kRecordIDFieldNumber));
      (void)r.FieldData(*data.GetFieldDef(kRecordHashFieldNumber));
    });
  }
  if (indexOpen) {
    const uint32_t pages = std::min(index.StoredUnitCount(), kMaxUnits);
    for (uint32_t n = 1; n <= pages; ++n) {
      for (uint32_t slot : {0u, n % 31u, kTextIndexSlot}) {
        Try([&] {
          TOstrakPage p(index);
          p.Clear(slot);
          index.ReadPage(n, p);
          std::vector<uint8_t> image(index.GetPageSize());
          p.WriteTo(image.data());
          (void)p.IsFull();
          (void)p.GetTotalKeyCount();
        });
      }
    }
  }
  if (blobOpen) {
    const uint32_t blocks = std::min(blob.StoredUnitCount(), kMaxUnits);
    for (uint32_t n = 1; n <= blocks; ++n) {
      Try([&] {
        TOstrakBlock b(blob);
        blob.ReadBlock(n, b);
        std::vector<uint8_t> out(blob.GetBufferDataSize());
        b.ReadData(0, static_cast<uint32_t>(out.size()), out.data());
        b.ReadData(b.GetUsedSize() % (out.size() + 1), 1, out.data());
      });
    }
  }
  if (repair) {
    Try([&] { data.WriteFieldDefs(); });
    Try([&] { data.WriteHeader(true); });
    if (indexOpen) Try([&] {
        index.WriteIndexDefs(true);
        index.WriteHeader(true);
      });
    if (blobOpen) Try([&] { blob.WriteHeader(true); });
  }
}

// The same images as shared files of the in-memory database, read through
// the engine's buffer cache with run reads in both directions.
void ThroughCache(const std::vector<uint8_t>& dataImage, const std::vector<uint8_t>& indexImage,
                  const std::vector<uint8_t>& blobImage, bool withPassword) {
  const char* names[3] = {"fuzz.dat", "fuzz.idx", "fuzz.blb"};
  const std::vector<uint8_t>* images[3] = {&dataImage, &indexImage, &blobImage};
  for (int f = 0; f < 3; ++f) {
    TOstrakEngineFile file;
    file.InMemory = true;
    file.FileName = names[f];
    file.CreateFile();
    if (!images[f]->empty()) file.Write(images[f]->data(), static_cast<int32_t>(images[f]->size()));
    file.Close();
  }
  {
    FuzzOwner owner(withPassword);
    TOstrakDataFile data(owner, nullptr);
    TOstrakIndexFile index(owner, nullptr, data);
    TOstrakBlobFile blob(owner, nullptr, data);
    TOstrakBufferedFile* files[3] = {&data, &index, &blob};
    for (int f = 0; f < 3; ++f) {
      files[f]->InMemory = true;
      files[f]->FileName = names[f];
    }
    bool open[3] = {false, false, false};
    Try([&] {
      data.Open();
      open[0] = true;
      index.Open();
      open[1] = true;
      if (data.GetBlobFieldCount() > 0) {
        blob.Open();
        open[2] = true;
      }
    });
    for (int f = 0; f < 3; ++f) {
      if (!open[f]) continue;
      const int32_t count = std::min<int32_t>(files[f]->GetBufferCount(), kMaxUnits);
      for (int32_t n = 1; n <= count; ++n) {
        Try([&] {
          TOstrakBuffer* unit = nullptr;
          const uint8_t slot = static_cast<uint8_t>(f == 1 ? n % 32 : 0);
          if (files[f]->GetBuffer(nullptr, slot, n, true, n % 2 ? 1 : 2, unit)) files[f]->ReleaseBuffer(unit);
        });
      }
    }
  }
  for (const char* name : names) {
    TOstrakEngineFile file;
    file.InMemory = true;
    file.FileName = name;
    Try([&] { file.DeleteFile(); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Engine();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    FuzzOwner owner(false);
    TOstrakDataFile d(owner, nullptr);
    TOstrakIndexFile i(owner, nullptr, d);
    TOstrakBlobFile b(owner, nullptr, d);
    FuzzReply reply(data, size);
    Try([&] {
      d.ReadRemoteHeader(reply);
      i.ReadRemoteHeader(reply);
      b.ReadRemoteHeader(reply);
      d.ReadRemoteCounters(reply);
    });
    return 0;
  }
  fuzz::TableImagesInput images;
  if (!fuzz::SplitTableImages(data, size, 0, images)) return 0;
  fuzz::Stamp(images);
  const bool withPassword = (mode & 2) != 0;
  Exercise(images.Data, images.Index, images.Blob, withPassword, false);
  Exercise(images.Data, images.Index, images.Blob, withPassword, true);
  ThroughCache(images.Data, images.Index, images.Blob, withPassword);
  return 0;
}
