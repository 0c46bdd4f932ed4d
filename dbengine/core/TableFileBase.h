// TOstrakTableFileBase: what the data, index and BLOB files share until they
// stand on the engine's buffered file: their owner, the byte seam of their
// file, the raising of engine errors with the table's names, positioned
// transfers that raise the engine file's errors, the cut after the header and
// the open-time version and signature check.
//
// Rules kept here:
// - Every error carries the table name and the database name.
// - A short read raises 9217 and a failed write 9218; nothing reads or writes
//   outside the requested range.
// - The version and signature check runs before anything else of a header is
//   trusted: version 6 with the current or the default signature's digest.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/TableFileOwner.h"
#include "dbengine/core/TableLayouts.h"

namespace ostrak {

class TOstrakTableFileBase {
 public:
  TOstrakTableFileBase(TOstrakTableFilesOwner& owner, TOstrakFileIO* io) : owner_(&owner), io_(io) {}
  virtual ~TOstrakTableFileBase() = default;
  TOstrakTableFileBase(const TOstrakTableFileBase&) = delete;
  TOstrakTableFileBase& operator=(const TOstrakTableFileBase&) = delete;

  // Slot 0: the table's name as error context.
  std::string GetFileName() const { return TableName(); }
  std::string TableName() const;
  std::string DatabaseName() const;
  TOstrakTableFilesOwner& Owner() const { return *owner_; }
  TOstrakFileIO* IO() const { return io_; }
  void SetIO(TOstrakFileIO* io) { io_ = io; }

  [[noreturn]] void Raise(uint16_t code, const std::string& field = {}, const std::string& index = {}) const;

  // Cache parameters every file answers.
  virtual uint32_t GetBufferSize() const = 0;
  virtual int64_t GetDataOffset() const = 0;
  virtual uint32_t GetBufferCount() const = 0;
  // GetDataOffset + GetBufferSize x GetBufferCount.
  int64_t GetFileEnd() const;
  int64_t GetFileSize() const;

 protected:
  // Reads exactly `count` bytes or raises 9217.
  void ReadExact(int64_t offset, void* buffer, int32_t count) const;
  void WriteExact(int64_t offset, const void* buffer, int32_t count) const;
  void FlushIfForced() const;
  // The file ends after the header area; flushed when forced; the owner's
  // headers-changed flag is set.
  void TruncateToHeader();
  // Cuts the file at `size` (repair of a partial unit).
  void CutFile(int64_t size);
  // Raises 12035 / 12036 unless the header is version 6 with a known digest.
  void CheckVersionAndSignature(const TOstrakHeaderBase& header) const;

 private:
  TOstrakTableFilesOwner* owner_;
  TOstrakFileIO* io_;
};

}  // namespace ostrak
