// What the data, index and BLOB files of a table ask of the world around
// them: their owner (the table manager), the remote reply they read headers
// from, the log their verification writes to, and the bytes of the file.
//
// Rules kept here:
// - TOstrakTableFilesOwner is what the table manager adds to the buffer
//   cache's owner (names, remote and force-flush settings, the headers-changed
//   flag): encryption with the table's key, password resolution at open, the
//   server version, and the clock of "last update".
// - TOstrakRemoteReplyReader hands out the next value of a reply into a buffer
//   of stated capacity and says how long the value was; a value longer than
//   the capacity is never copied past it.
// - TOstrakFileIO is the narrow byte seam under the three files: positioned
//   reads and writes (each one access, so that a seek and its transfer stay
//   together), size, cut, flush and one-attempt byte-range locks.
//   TOstrakEngineFileIO puts it over an engine file (the shared file of that
//   name, on disk or in the in-memory database); TOstrakMemoryFileIO serves
//   bare images (tests, fuzzing).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/BufferedFile.h"

namespace ostrak {

class TOstrakTableFileBase;

class TOstrakTableFilesOwner : public TOstrakBufferedFileOwner {
 public:
  // Whether the table is encrypted; the data file sets it from its header.
  virtual bool IsEncrypted() const = 0;
  virtual void SetEncrypted(bool encrypted) = 0;
  // One unit enciphered or deciphered in place with the table's key.
  virtual void EncryptBuffer(void* buffer, int32_t size) = 0;
  virtual void DecryptBuffer(void* buffer, int32_t size) = 0;
  // Open of an encrypted table: find the password whose key deciphers the 16
  // stored bytes; raise the engine's error when there is none.
  virtual void ResolvePassword(const uint8_t* storedDigest) = 0;
  // A remote table's password as the server sent it.
  virtual void SetRemotePassword(const std::string& password) = 0;
  virtual int64_t GetServerVersion() const = 0;
  // Current date-time (days since 1899-12-30).
  virtual double Now() const = 0;
  // `count` bytes are about to be written at `offset` of `file` (0: the file
  // is about to be cut there).
  virtual void BeforeFileWrite(TOstrakTableFileBase& file, int64_t offset, int32_t count) {
    (void)file;
    (void)offset;
    (void)count;
  }
  // Whether a file syncs its units before its definitions and those before
  // its header. A journalled owner syncs once at the end instead.
  virtual bool SyncEachStep() { return ForceBufferFlush(); }
  // Whether a header read from a file must count no more units than the
  // file holds. An open that verifies and mends the headers itself (a
  // repair) takes them as they are.
  virtual bool ChecksUnitCounts() { return true; }
};

class TOstrakRemoteReplyReader {
 public:
  virtual ~TOstrakRemoteReplyReader() = default;
  // Reads the next value; copies at most `capacity` bytes into `buffer` and
  // returns the value's full length. Raises 15002 past the reply's end.
  virtual uint32_t ReadReplyData(void* buffer, uint32_t capacity) = 0;
  virtual std::string ReadReplyString() = 0;
  virtual int64_t GetServerVersion() const = 0;
};

// One line of a verification log.
using TOstrakLogLine = std::function<void(const std::string& line)>;

class TOstrakFileIO {
 public:
  virtual ~TOstrakFileIO() = default;
  // Reads `count` bytes at `offset`; the number read (short at the end), -1
  // on failure. Failures leave the operating-system error for the caller,
  // which raises with its table's names.
  virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count) = 0;
  // False unless every byte was written.
  virtual bool WriteAt(int64_t offset, const void* buffer, int32_t count) = 0;
  virtual int64_t GetFileSize() = 0;
  // The file ends at `size`.
  virtual bool TruncateAt(int64_t size) = 0;
  virtual bool Flush() = 0;
  // One attempt; false when refused.
  virtual bool SetRegionLock(bool lock, uint64_t offset, uint64_t length) = 0;
  // Unlocks `ranges` in order, stopping at the first refusal; the number
  // released.
  virtual size_t UnlockRegions(const std::vector<TOsLockRange>& ranges);
};

// An in-memory file. Locks follow the engine's rule: a range overlapping any
// held range is refused, whoever holds it.
class TOstrakMemoryFileIO : public TOstrakFileIO {
 public:
  TOstrakMemoryFileIO() = default;
  explicit TOstrakMemoryFileIO(std::vector<uint8_t> bytes) : Bytes(std::move(bytes)) {}
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override;
  bool WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  int64_t GetFileSize() override { return static_cast<int64_t>(Bytes.size()); }
  bool TruncateAt(int64_t size) override;
  bool Flush() override {
    ++Flushes;
    return true;
  }
  bool SetRegionLock(bool lock, uint64_t offset, uint64_t length) override;

  std::vector<uint8_t> Bytes;
  int32_t Flushes = 0;
  // Largest size a write may grow the file to; writes beyond fail.
  int64_t MaxSize = int64_t{1} << 32;

 private:
  std::set<std::pair<uint64_t, uint64_t>> locks_;
};

// An engine file (not owned), which must be open. Each transfer holds the
// shared file's access lock from its seek to its end; failures raise the
// engine file's errors.
class TOstrakEngineFileIO : public TOstrakFileIO {
 public:
  explicit TOstrakEngineFileIO(TOstrakEngineFile& file) : file_(&file) {}
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override;
  bool WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  int64_t GetFileSize() override { return file_->GetFileSize(); }
  bool TruncateAt(int64_t size) override;
  bool Flush() override {
    file_->Flush();
    return true;
  }
  bool SetRegionLock(bool lock, uint64_t offset, uint64_t length) override {
    return file_->SetRegionLock(lock, offset, length);
  }
  size_t UnlockRegions(const std::vector<TOsLockRange>& ranges) override {
    return file_->UnlockRegions(ranges);
  }

 private:
  TOstrakEngineFile* file_;
};

// A file on disk through the operating-system layer. Owns its handle.
class TOstrakDiskFileIO : public TOstrakFileIO {
 public:
  ~TOstrakDiskFileIO() override;
  // False with the thread's last error set.
  bool Open(const std::string& name, bool readOnly, bool exclusive);
  bool Create(const std::string& name);
  void Close();
  bool IsOpen() const { return handle_ >= 0; }
  int32_t ReadAt(int64_t offset, void* buffer, int32_t count) override;
  bool WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  int64_t GetFileSize() override;
  bool TruncateAt(int64_t size) override;
  bool Flush() override;
  bool SetRegionLock(bool lock, uint64_t offset, uint64_t length) override;
  size_t UnlockRegions(const std::vector<TOsLockRange>& ranges) override;

 private:
  std::mutex access_;
  int32_t handle_ = -1;
};

}  // namespace ostrak
