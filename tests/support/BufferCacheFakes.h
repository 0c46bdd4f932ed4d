// The owner, the cursor and the file base a buffered file is tested and
// measured with: the owner answers the table's questions from plain fields,
// the cursor counts its read locks and reads ahead as far as it is told, and
// the file base is a file of plain buffers without a header of its own.
//
// Invariants: nothing here touches a file or the engine by itself; a fresh
// owner is outside a transaction, unchanged, without forced flushes and with
// loose change detection, and a fresh cursor reads ahead one unit and sees no
// change of the table. A file derived from the base closes itself in its own
// destructor, so that the close still reaches its overrides.
#pragma once

#include <cstdint>
#include <string>

#include "dbengine/core/BufferedFile.h"

namespace ostrak_test {

class FakeBufferOwner : public ostrak::TOstrakBufferedFileOwner {
 public:
  bool IsRemote() override { return false; }
  void GetTableName(std::string& name) override { name = tableName; }
  void GetDatabaseName(std::string& name) override { name = databaseName; }
  bool InTransaction() override { return inTransaction; }
  bool GetChanged() override { return changed; }
  void SetChanged(bool value) override { changed = value; }
  bool ForceBufferFlush() override { return forceFlush; }
  bool StrictChangeDetection() override { return strict; }

  std::string tableName = "laps";
  std::string databaseName = "db";
  bool inTransaction = false;
  bool changed = false;
  bool forceFlush = false;
  bool strict = false;
};

class FakeBufferCursor : public ostrak::TOstrakBufferCursor {
 public:
  bool ReadLock() override {
    ++readLocks;
    return tableChanged;
  }
  int32_t GetReadAheadCount(int32_t, int32_t) override { return readAhead; }

  int readLocks = 0;
  bool tableChanged = false;
  int32_t readAhead = 1;
};

// Plain buffers, no header to read, write, check or watch, a change count of
// 0 and an MRU search depth of 4; the geometry is the derived file's.
class HeaderlessBufferFile : public ostrak::TOstrakBufferedFile {
 public:
  using TOstrakBufferedFile::TOstrakBufferedFile;

  ostrak::TOstrakBuffer* NewBuffer() override { return new ostrak::TOstrakBuffer(this); }
  void CheckMaxSize() override {}
  int32_t GetChangeCount() override { return 0; }
  uint8_t GetMRUSearchDepth() override { return 4; }
  void ReadHeader() override {}
  void WriteHeader(bool) override {}
  void MarkHeaderChanged() override {}
  void ValidateHeader() override {}
  void VerifyRepairHeader() override {}
  bool HeaderChanged() override { return false; }
};

}  // namespace ostrak_test
