// The buffer cache over a small counting table file: appends, run reads in
// both directions, victims and growth, flush runs, failed writes, writes
// inside a transaction, corrupt numbers and change detection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

#include "dbengine/core/BufferedFile.h"
#include "dbengine/core/ChangeUnit.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "tests/support/BufferCacheFakes.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakBuffer;
using ostrak_test::ErrorCodeOf;

using FakeOwner = ostrak_test::FakeBufferOwner;
using FakeCursor = ostrak_test::FakeBufferCursor;

// A unit whose image starts with 0xEE is refused, as a page whose counts do
// not fit is, after part of it was taken in.
class RefusingBuffer : public TOstrakBuffer {
 public:
  using TOstrakBuffer::TOstrakBuffer;
  void ReadFrom(const uint8_t* image) override {
    TOstrakBuffer::ReadFrom(image);
    if (image[0] == 0xEE) Owner->RaiseCorrupt();
  }
};

// A table file of 16-byte units after a 100-byte header, counting its reads
// and writes; `failWrites` makes that many writes fail as a full disk does.
class CountingFile : public ostrak_test::HeaderlessBufferFile {
 public:
  TOstrakBuffer* NewBuffer() override { return new RefusingBuffer(this); }
  CountingFile(FakeOwner* owner, ostrak::TOstrakEngineManager* engine)
      : HeaderlessBufferFile(owner, engine) {}
  ~CountingFile() override { Close(); }

  void RaiseCorrupt() override {
    Engine().RaiseError(ostrak::OSTRAK_FILECORRUPT, {}, {}, "db", "laps");
  }
  void IncNextBufferNumber() override { ++count; }
  int32_t GetMaxBuffers() override { return maxBuffers; }
  int32_t GetBufferReserve() override { return reserve; }
  int32_t GetBufferSize() override { return 16; }
  int32_t GetBufferDataSize() override { return 16; }
  int64_t GetDataOffset() override { return 100; }
  int32_t GetBufferCount() override { return count; }
  int32_t GetCacheGrowStep() override { return 4; }
  int32_t GetReadAheadCount(ostrak::TOstrakBufferCursor* cursor, int32_t direction) override {
    return cursor != nullptr ? cursor->GetReadAheadCount(Reserve, direction) : 1;
  }
  // With runBelow set, the run around the unit asked for is these units.
  void GetReadAheadRun(ostrak::TOstrakBufferCursor* cursor, int32_t direction, int32_t& below,
                       int32_t& above) override {
    if (runBelow < 0) return TOstrakBufferedFile::GetReadAheadRun(cursor, direction, below, above);
    below = runBelow;
    above = runAbove;
  }
  int32_t ReadAt(int64_t offset, void* buffer, int32_t n, bool allowShort) override {
    ++readCalls;
    return TOstrakBufferedFile::ReadAt(offset, buffer, n, allowShort);
  }
  void WriteAt(int64_t offset, const void* buffer, int32_t n) override {
    if (n > 0) {
      ++writeCalls;
      if (failAfter > 0 && --failAfter == 0) ++failWrites;
      if (failWrites > 0) {
        --failWrites;
        Engine().RaiseError(ostrak::OSTRAK_WRITEERR, {}, {}, {}, "laps");
      }
    }
    TOstrakBufferedFile::WriteAt(offset, buffer, n);
  }

  int32_t count = 0;
  int32_t maxBuffers = 64;
  int32_t reserve = 16;
  int readCalls = 0;
  int writeCalls = 0;
  int failWrites = 0;
  // Counts writes down; the write that brings it to 0 fails.
  int failAfter = 0;
  int32_t runBelow = -1;
  int32_t runAbove = 0;
};

class BufferCacheTest : public ostrak_test::EngineTest {
 protected:
  BufferCacheTest() : file_(&owner_, &manager_) {}

  // A file of `units` units; unit k is 16 bytes of the value k.
  void Start(int32_t units, int32_t maxBuffers = 64, int32_t reserve = 16, bool exclusive = false) {
    file_.InMemory = true;
    file_.FileName = "mem/laps.dat";
    file_.CreateFile();
    file_.Exclusive = exclusive;
    std::vector<uint8_t> image(100 + static_cast<size_t>(units) * 16, 0);
    for (int32_t k = 1; k <= units; ++k) std::memset(image.data() + 100 + (k - 1) * 16, k, 16);
    file_.Write(image.data(), static_cast<int32_t>(image.size()));
    file_.count = units;
    file_.maxBuffers = maxBuffers;
    file_.reserve = reserve;
    file_.ResetCache();
    file_.writeCalls = 0;
  }
  TOstrakBuffer* Get(int32_t number, bool readAhead = false, int32_t direction = 0) {
    TOstrakBuffer* b = nullptr;
    EXPECT_TRUE(file_.GetBuffer(&cursor_, 0, number, readAhead, direction, b));
    return b;
  }
  // Fetches, changes and releases a unit.
  void Dirty(int32_t number, uint8_t value) {
    TOstrakBuffer* b = Get(number);
    std::vector<uint8_t> data(16, value);
    b->SetData(data.data());
    file_.ReleaseBuffer(b);
  }
  // `count` bytes at `offset` set to `value` in place, kept as bytes by a
  // change unit running.
  void ChangeInPlace(int32_t number, size_t offset, size_t count, uint8_t value) {
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeBytes(offset, count);
    std::memset(b->Data.data() + offset, value, count);
    b->Dirty = true;
    file_.ReleaseBuffer(b);
  }
  // Units 2 and 3 hold bytes that differ from each other and from byte to
  // byte (16 * number + offset); the result is indexed by unit number.
  std::vector<std::vector<uint8_t>> NumberUnitsTwoAndThree() {
    std::vector<std::vector<uint8_t>> bytes(4);
    for (int32_t number : {2, 3}) {
      TOstrakBuffer* b = Get(number);
      std::vector<uint8_t> data(16);
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(number * 16 + i);
      b->SetData(data.data());
      bytes[static_cast<size_t>(number)] = data;
      file_.ReleaseBuffer(b);
    }
    return bytes;
  }
  // Unit `number` after a rollback: its 16 bytes as `bytes`, dirty or not.
  void ExpectPutBack(int32_t number, const std::vector<uint8_t>& bytes, bool dirty) {
    const TOstrakBuffer* b = file_.CachedBuffer(number);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Size, 16) << "unit " << number;
    EXPECT_EQ(std::vector<uint8_t>(b->Data.begin(), b->Data.begin() + 16), bytes) << "unit " << number;
    EXPECT_EQ(b->Dirty, dirty) << "unit " << number;
  }
  uint8_t OnDisk(int32_t number) {
    uint8_t v = 0;
    file_.Seek(0, 100 + (number - 1) * 16);
    file_.TOstrakBufferedFile::Read(&v, 1, false);
    return v;
  }
  bool Cached(int32_t number) {
    for (auto* b : file_.Buffers)
      if (b->Number == number) return true;
    return false;
  }

  FakeOwner owner_;
  FakeCursor cursor_;
  CountingFile file_;
};

TEST_F(BufferCacheTest, AppendGivesAClearedBufferInUse) {
  Start(5);
  TOstrakBuffer* b = Get(6);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Number, 6);
  EXPECT_EQ(b->UseCount, 1u);
  EXPECT_EQ(b->Data, std::vector<uint8_t>(16, 0));
  EXPECT_EQ(file_.count, 6);
  EXPECT_EQ(file_.readCalls, 0);
  EXPECT_EQ(file_.Hits, 1);
}

TEST_F(BufferCacheTest, ForwardRunStopsAtTheNextCachedUnit) {
  Start(30);
  Get(14);
  cursor_.readAhead = 8;
  TOstrakBuffer* b = Get(10, true, 1);
  EXPECT_EQ(b->Number, 10);
  EXPECT_EQ(b->Data[0], 10);
  EXPECT_EQ(file_.RunReads, 2);
  EXPECT_EQ(file_.BytesRead, 16 + 4 * 16);
  for (int n : {10, 11, 12, 13, 14}) EXPECT_TRUE(Cached(n)) << n;
  EXPECT_FALSE(Cached(15));
  // From the last units the run stops at the end of the file.
  Get(29, true, 1);
  EXPECT_TRUE(Cached(30));
  EXPECT_EQ(file_.BytesRead, 16 + 4 * 16 + 2 * 16);
}

// A run on both sides of the unit asked for (a walk whose records lie
// either way in the file): one transfer, within the file, upwards only to
// the next cached unit, dirty units left alone.
TEST_F(BufferCacheTest, RunAroundTheRequestedUnit) {
  Start(30);
  Dirty(8, 0xD1);
  Get(13);
  const int64_t before = file_.BytesRead;
  file_.runBelow = 5;
  file_.runAbove = 5;
  TOstrakBuffer* b = Get(10, true, 1);
  EXPECT_EQ(b->Data[0], 10);
  EXPECT_EQ(file_.BytesRead - before, 8 * 16) << "units 5 to 12";
  for (int n = 5; n <= 12; ++n) EXPECT_TRUE(Cached(n)) << n;
  EXPECT_FALSE(Cached(4));
  EXPECT_EQ(Get(8)->Data[0], 0xD1);
  file_.runBelow = 40;
  file_.runAbove = 40;
  const int64_t reads = file_.Reads;
  EXPECT_EQ(Get(2, true, 2)->Data[0], 2);
  EXPECT_EQ(file_.Reads, reads + 1);
  EXPECT_EQ(file_.BytesRead - before, 8 * 16 + 4 * 16) << "units 1 to 4: 5 is cached";
}

TEST_F(BufferCacheTest, BackwardRunNeverStartsBeforeUnitOne) {
  Start(30);
  cursor_.readAhead = 8;
  TOstrakBuffer* b = Get(3, true, 2);
  EXPECT_EQ(b->Data[0], 3);
  EXPECT_EQ(file_.BytesRead, 3 * 16);
  for (int n : {1, 2, 3}) EXPECT_TRUE(Cached(n));
  EXPECT_EQ(file_.Reads, 1);
}

TEST_F(BufferCacheTest, RunLeavesDirtyAndInUseBuffersAlone) {
  Start(30);
  Dirty(12, 0xD1);
  TOstrakBuffer* held = Get(13);
  held->Data[0] = 0xEE;  // changed by its user, not yet marked
  cursor_.readAhead = 8;
  Get(15, true, 2);  // units 8 .. 15
  EXPECT_TRUE(Cached(8));
  for (auto* b : file_.Buffers) {
    if (b->Number == 12) {
      EXPECT_EQ(b->Data[0], 0xD1);
    }
    if (b->Number == 13) {
      EXPECT_EQ(b->Data[0], 0xEE);
    }
  }
  // Releasing twice queues once.
  held = Get(13);
  std::vector<uint8_t> data(16, 0x13);
  held->SetData(data.data());
  file_.ReleaseBuffer(held);
  file_.ReleaseBuffer(held);
  file_.ReleaseBuffer(nullptr);
  EXPECT_EQ(file_.DirtyBuffers.size(), 2u);
  EXPECT_EQ(held->UseCount, 0u);
}

// A cache mostly full of changed units (a result just written) keeps only a
// few clean ones: a forward walk's runs are no longer than those, so no unit
// is decoded only to be pushed out by the rest of its run, and every unit is
// read once. A cache with room reads its full runs.
TEST_F(BufferCacheTest, RunIsNoLongerThanTheCleanRoomOfAFullCache) {
  struct Case {
    int32_t dirty;
    int64_t reads;
  } cases[] = {{20, 5}, {0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dirty);
    file_.Close();
    Start(100, 24, 16, true);
    for (int32_t n = 1; n <= c.dirty; ++n) Dirty(n, 0xCC);
    const int64_t bytes = file_.BytesRead, reads = file_.Reads;
    cursor_.readAhead = 16;
    for (int32_t n = 40; n < 60; ++n) {
      TOstrakBuffer* b = Get(n, true, 1);
      EXPECT_EQ(b->Data[0], n);
      file_.ReleaseBuffer(b);
    }
    EXPECT_EQ(file_.BytesRead - bytes, c.dirty > 0 ? 20 * 16 : 32 * 16);
    EXPECT_EQ(file_.Reads - reads, c.reads);
    for (int32_t n = 1; n <= c.dirty; ++n) EXPECT_TRUE(Cached(n)) << n;
    EXPECT_EQ(file_.writeCalls, 0);
  }
  cursor_.readAhead = 1;
}

TEST_F(BufferCacheTest, SharedFileEvictsOnlyBeyondDirtyPlusReserve) {
  struct Case {
    int32_t capacity;
    bool evicts;
  } cases[] = {{64, true}, {36, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    file_.Close();
    Start(200, c.capacity, 16);
    for (int32_t n = 1; n <= 20; ++n) Dirty(n, 0xAA);
    for (int32_t n = 21; n <= c.capacity; ++n) file_.ReleaseBuffer(Get(n));
    ASSERT_EQ(static_cast<int32_t>(file_.Buffers.size()), c.capacity);
    file_.ReleaseBuffer(Get(150));
    if (c.evicts) {
      EXPECT_EQ(static_cast<int32_t>(file_.Buffers.size()), c.capacity);
      EXPECT_FALSE(Cached(21));  // the least recently used clean one
    } else {
      EXPECT_EQ(static_cast<int32_t>(file_.Buffers.size()), c.capacity + 1);
      EXPECT_EQ(file_.BufferCapacity, c.capacity + 4);
    }
    for (int32_t n = 1; n <= 20; ++n) EXPECT_TRUE(Cached(n));
    EXPECT_EQ(file_.writeCalls, 0);
  }
}

TEST_F(BufferCacheTest, FlushWritesOneRunOfConsecutiveUnits) {
  Start(20);
  for (int32_t n : {5, 6, 7, 9}) Dirty(n, static_cast<uint8_t>(0xA0 + n));
  EXPECT_TRUE(file_.FlushBuffers());
  EXPECT_EQ(file_.writeCalls, 2);
  EXPECT_EQ(file_.RunWrites, 2);
  for (int32_t n : {5, 6, 7, 9}) EXPECT_EQ(OnDisk(n), 0xA0 + n);
  EXPECT_EQ(OnDisk(8), 8);
  EXPECT_TRUE(owner_.changed);
  EXPECT_FALSE(file_.FlushBuffers());
}

TEST_F(BufferCacheTest, AFailedWriteLosesNothing) {
  Start(100, 24, 2);
  for (int32_t n : {5, 6, 7, 9}) Dirty(n, static_cast<uint8_t>(0xA0 + n));
  file_.failWrites = 1;
  EXPECT_EQ(ErrorCodeOf([&] { file_.FlushBuffers(); }), ostrak::OSTRAK_WRITEERR);
  EXPECT_EQ(file_.DirtyBuffers.size(), 4u);
  for (auto* b : file_.Buffers) {
    EXPECT_TRUE(b->Dirty) << b->Number;
    EXPECT_TRUE(b->Queued) << b->Number;
  }
  // A full cache evicts around them.
  for (int32_t n = 30; n < 80; ++n) file_.ReleaseBuffer(Get(n));
  for (int32_t n : {5, 6, 7, 9}) EXPECT_TRUE(Cached(n)) << n;
  EXPECT_TRUE(file_.FlushBuffers());
  for (int32_t n : {5, 6, 7, 9}) EXPECT_EQ(OnDisk(n), 0xA0 + n);
}

// A long run (a commit of many appended records) goes out in pieces of
// 256 KB, laid out one after another in the same image: every unit lands
// whole. A piece whose write fails leaves itself and every later piece
// changed and queued, those before it written and clean, and the next flush
// writes the rest.
TEST_F(BufferCacheTest, ALongRunIsWrittenInPiecesThatEachLandWhole) {
  constexpr int32_t kPiece = 256 * 1024 / 16;  // units of a piece
  constexpr int32_t kUnits = 2 * kPiece + 100;
  for (const int failing : {0, 2}) {
    SCOPED_TRACE(failing);
    file_.Close();
    // Appended after four units on disk (never read back: no image refused).
    Start(4, kUnits + 10, 2);
    for (int32_t n = 5; n < 5 + kUnits; ++n) Dirty(n, static_cast<uint8_t>(n * 7));
    file_.writeCalls = 0;
    if (failing == 0) {
      EXPECT_TRUE(file_.FlushBuffers());
      EXPECT_EQ(file_.writeCalls, 3) << "two whole pieces and the rest";
    } else {
      // The first piece lands, the second fails.
      file_.failAfter = 2;
      EXPECT_EQ(ErrorCodeOf([&] { file_.FlushBuffers(); }), ostrak::OSTRAK_WRITEERR);
      EXPECT_EQ(file_.DirtyBuffers.size(), static_cast<size_t>(kUnits - kPiece));
      for (auto* b : file_.Buffers) {
        const bool written = b->Number < 5 + kPiece;
        if (b->Number < 5 || b->Number >= 5 + kUnits) continue;
        EXPECT_EQ(b->Dirty, !written) << b->Number;
        EXPECT_EQ(b->Queued, !written) << b->Number;
      }
      EXPECT_EQ(OnDisk(5 + kPiece - 1), static_cast<uint8_t>((5 + kPiece - 1) * 7));
      EXPECT_EQ(file_.GetFileSize(), 100 + int64_t{4 + kPiece} * 16) << "nothing of the failed piece on disk";
      EXPECT_TRUE(file_.FlushBuffers());
    }
    EXPECT_EQ(file_.GetFileSize(), 100 + int64_t{4 + kUnits} * 16);
    for (int32_t n = 1; n < 5 + kUnits; ++n) {
      const uint8_t expected = n >= 5 ? static_cast<uint8_t>(n * 7) : static_cast<uint8_t>(n);
      if (OnDisk(n) != expected) {
        ADD_FAILURE() << "unit " << n;
        break;
      }
    }
    EXPECT_TRUE(file_.DirtyBuffers.empty());
  }
}

TEST_F(BufferCacheTest, ExclusiveFileInATransactionNeverWritesForRoom) {
  for (bool inTransaction : {true, false}) {
    SCOPED_TRACE(inTransaction);
    file_.Close();
    Start(100, 8, 1, true);
    owner_.inTransaction = inTransaction;
    for (int32_t n = 1; n <= 8; ++n) Dirty(n, 0xBB);
    file_.ReleaseBuffer(Get(50));
    file_.TrimBuffers();
    if (inTransaction) {
      EXPECT_EQ(file_.writeCalls, 0);
      EXPECT_EQ(OnDisk(1), 1);
      for (int32_t n = 1; n <= 8; ++n) EXPECT_TRUE(Cached(n));
      EXPECT_FALSE(Cached(50));  // trimming dropped the clean one only
    } else {
      EXPECT_GT(file_.writeCalls, 0);
      EXPECT_EQ(OnDisk(1), 0xBB);
    }
  }
  owner_.inTransaction = false;
}

// Outside a transaction an exclusive file makes room by writing the changed
// units of the least recently used quarter of its chain, in one run where
// they are consecutive; the units changed since stay changed and cached
// until the flush writes them.
TEST_F(BufferCacheTest, ExclusiveFileWritesItsOldestChangedUnitsForRoom) {
  file_.Close();
  Start(100, 8, 1, true);
  for (int32_t n = 1; n <= 8; ++n) Dirty(n, 0xBB);
  Dirty(3, 0xBB);
  file_.ReleaseBuffer(Get(50));
  EXPECT_EQ(file_.writeCalls, 1);
  for (int32_t n : {1, 2}) EXPECT_EQ(OnDisk(n), 0xBB) << n;
  EXPECT_FALSE(Cached(1));
  for (int32_t n = 3; n <= 8; ++n) {
    EXPECT_EQ(OnDisk(n), n) << n;
    EXPECT_TRUE(Cached(n)) << n;
  }
  EXPECT_TRUE(file_.FlushBuffers());
  for (int32_t n = 3; n <= 8; ++n) EXPECT_EQ(OnDisk(n), 0xBB) << n;
}

// A transaction's changes fill the cache with dirty units, so it grows; as
// soon as a unit is clean and free again (released, or written at commit) the
// cache evicts once more instead of growing.
TEST_F(BufferCacheTest, AFullCacheOfChangedUnitsEvictsAgainOnceOneIsFree) {
  Start(300, 8, 1, true);
  owner_.inTransaction = true;
  for (int32_t n = 1; n <= 20; ++n) Dirty(n, 0xCC);
  ASSERT_EQ(file_.Buffers.size(), 20u);
  for (int32_t n = 100; n <= 103; ++n) file_.ReleaseBuffer(Get(n));
  const size_t grown = file_.Buffers.size();
  ASSERT_EQ(grown, 24u);
  file_.ReleaseBuffer(Get(104));
  EXPECT_EQ(file_.Buffers.size(), grown);
  EXPECT_FALSE(Cached(100));
  EXPECT_EQ(file_.writeCalls, 0);

  owner_.inTransaction = false;
  EXPECT_TRUE(file_.FlushBuffers());
  for (int32_t n = 200; n < 230; ++n) file_.ReleaseBuffer(Get(n));
  EXPECT_EQ(file_.Buffers.size(), grown);
  for (int32_t n = 1; n <= 20; ++n) EXPECT_FALSE(Cached(n)) << n;
  for (int32_t n = 1; n <= 20; ++n) EXPECT_EQ(OnDisk(n), 0xCC) << n;
}

// A long transaction grows the cache far past its capacity; once trimmed,
// the room its lists and number map kept for that goes back, and the units
// still cached are found by their numbers without a read.
TEST_F(BufferCacheTest, ATrimmedCacheGivesBackTheRoomATransactionGrewItTo) {
  Start(300, 8, 1, true);
  owner_.inTransaction = true;
  for (int32_t n = 1; n <= 200; ++n) Dirty(n, 0xDD);
  ASSERT_EQ(file_.Buffers.size(), 200u);
  owner_.inTransaction = false;
  EXPECT_TRUE(file_.FlushBuffers());
  file_.TrimBuffers();
  ASSERT_EQ(file_.Buffers.size(), 8u);
  ASSERT_GE(file_.Buffers.capacity(), 200u);

  file_.ReleaseSpareRoom();
  EXPECT_LE(file_.Buffers.capacity(), 16u);
  EXPECT_LE(file_.DirtyBuffers.capacity(), 16u);
  std::vector<int32_t> kept;
  for (auto* b : file_.Buffers) kept.push_back(b->Number);
  const int reads = file_.readCalls;
  for (int32_t n : kept) {
    TOstrakBuffer* b = Get(n);
    EXPECT_EQ(b->Number, n);
    EXPECT_EQ(b->Data[0], 0xDD) << n;
    file_.ReleaseBuffer(b);
  }
  EXPECT_EQ(file_.readCalls, reads);
  // And it goes on caching and evicting as before.
  for (int32_t n = 250; n < 270; ++n) file_.ReleaseBuffer(Get(n));
  EXPECT_EQ(file_.Buffers.size(), 8u);
  for (int32_t n = 1; n <= 200; n += 199) EXPECT_EQ(OnDisk(n), 0xDD) << n;
}

// The victim search resumes after the buffers it passed over, yet takes the
// least recently used clean and free buffer as a walk from the tail would:
// one it passed over while in use is taken once released, and so are the
// changed ones once written.
TEST_F(BufferCacheTest, VictimsAreTheOldestFreeOnesAlsoAfterBeingPassedOver) {
  Start(300, 8, 1, true);
  owner_.inTransaction = true;
  for (int32_t n = 1; n <= 4; ++n) Dirty(n, 0xCC);
  TOstrakBuffer* held = Get(5);
  for (int32_t n = 6; n <= 8; ++n) file_.ReleaseBuffer(Get(n));
  ASSERT_EQ(file_.Buffers.size(), 8u);
  const auto evicts = [&](int32_t fetched, int32_t victim) {
    SCOPED_TRACE(fetched);
    file_.ReleaseBuffer(Get(fetched));
    EXPECT_EQ(file_.Buffers.size(), 8u);
    EXPECT_FALSE(Cached(victim));
  };
  evicts(100, 6);
  file_.ReleaseBuffer(held);
  evicts(101, 5);
  evicts(102, 7);
  owner_.inTransaction = false;
  EXPECT_TRUE(file_.FlushBuffers());
  evicts(103, 1);
  evicts(104, 2);
  for (int32_t n : {3, 4, 8, 100, 101, 102, 103, 104}) EXPECT_TRUE(Cached(n)) << n;
}

// Victims take new numbers over and over (their lookup entries are reused):
// every unit is still found by its own number, with its own bytes, and a
// cached one without a read.
TEST_F(BufferCacheTest, RenumberedVictimsAreFoundByTheirNewNumbersOnly) {
  // Below 0xEE, whose units the file refuses.
  Start(200, 8, 1);
  for (int32_t pass = 0; pass < 2; ++pass) {
    for (int32_t n = 1; n <= 200; n += 1 + pass) {
      SCOPED_TRACE(n);
      TOstrakBuffer* b = Get(n);
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->Number, n);
      EXPECT_EQ(b->Data, std::vector<uint8_t>(16, static_cast<uint8_t>(n)));
      file_.ReleaseBuffer(b);
      ASSERT_LE(file_.Buffers.size(), 8u);
    }
  }
  for (TOstrakBuffer* cached : std::vector<TOstrakBuffer*>(file_.Buffers)) {
    const int reads = file_.readCalls;
    TOstrakBuffer* b = Get(cached->Number);
    EXPECT_EQ(b, cached);
    EXPECT_EQ(file_.readCalls, reads);
    file_.ReleaseBuffer(b);
  }
  EXPECT_FALSE(Cached(1));
}

// The hand-out of a unit past the end leaves the cache as GetBuffer's
// append does: the same units cached with the same bytes, the same writes
// for room, the same count, each unit found by its number and in its slot.
// Cases: room left; a full exclusive cache of changed units (its cold units
// written, a victim renumbered in place); a full shared one (grows); a
// stale unit of the number still cached; appends over and over past a
// small cache.
TEST_F(BufferCacheTest, AnAppendedUnitLeavesTheCacheAsAnAppendThroughGetBuffer) {
  struct State {
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> Units;  // cached, by number
    int Writes = 0;
    int32_t Count = 0;
    std::vector<uint8_t> Disk;
  };
  struct Case {
    const char* Name;
    int32_t Units, MaxBuffers;
    bool Exclusive;
    std::function<void()> Before;
    int Appends;
  };
  const Case cases[] = {
      {"room left", 10, 64, true, [] {}, 3},
      {"full exclusive cache of changed units", 20, 8, true,
       [&] {
         for (int32_t n = 1; n <= 8; ++n) Dirty(n, 0xAB);
       },
       12},
      {"full shared cache", 20, 8, false,
       [&] {
         for (int32_t n = 1; n <= 8; ++n) file_.ReleaseBuffer(Get(n));
       },
       12},
      {"a stale unit of the number cached", 20, 64, true,
       [&] {
         file_.ReleaseBuffer(Get(21));
         file_.count = 20;
       },
       2},
      {"many appends past a small cache", 4, 4, true, [] {}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    State states[2];
    for (int way = 0; way < 2; ++way) {
      file_.Close();
      Start(c.Units, c.MaxBuffers, 1, c.Exclusive);
      c.Before();
      for (int i = 0; i < c.Appends; ++i) {
        const int32_t number = file_.count + 1;
        TOstrakBuffer* b = way == 0 ? Get(number) : file_.GetAppendedBuffer(0, number);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->Number, number);
        ASSERT_EQ(b->UseCount, 1u);
        ASSERT_EQ(b->Data, std::vector<uint8_t>(16, 0));
        std::vector<uint8_t> data(16, static_cast<uint8_t>(0x40 + i));
        b->SetData(data.data());
        file_.ReleaseBuffer(b);
      }
      State& s = states[way];
      for (TOstrakBuffer* b : file_.Buffers) {
        ASSERT_EQ(file_.Buffers[b->Slot], b);
        ASSERT_EQ(file_.CachedBuffer(b->Number), b);
        s.Units.emplace_back(b->Number, std::vector<uint8_t>(b->Data.begin(), b->Data.begin() + 16));
      }
      std::sort(s.Units.begin(), s.Units.end());
      s.Writes = file_.writeCalls;
      s.Count = file_.count;
      for (int32_t n = 1; n <= c.Units; ++n) s.Disk.push_back(OnDisk(n));
    }
    EXPECT_EQ(states[1].Units, states[0].Units);
    EXPECT_EQ(states[1].Writes, states[0].Writes);
    EXPECT_EQ(states[1].Count, states[0].Count);
    EXPECT_EQ(states[1].Disk, states[0].Disk);
  }
  // Only the unit past the last is appended.
  file_.Close();
  Start(10);
  for (int32_t n : {0, 10, 12}) EXPECT_EQ(ErrorCodeOf([&] { file_.GetAppendedBuffer(0, n); }), ostrak::OSTRAK_FILECORRUPT) << n;
}

TEST_F(BufferCacheTest, NumbersOutsideTheFileAreCorrupt) {
  Start(10);
  for (int32_t n : {0, -1, 12, 1000000}) {
    TOstrakBuffer* b = reinterpret_cast<TOstrakBuffer*>(1);
    EXPECT_EQ(ErrorCodeOf([&] { file_.GetBuffer(&cursor_, 0, n, true, 1, b); }),
              ostrak::OSTRAK_FILECORRUPT)
        << n;
    EXPECT_EQ(b, nullptr);
  }
  EXPECT_EQ(file_.readCalls, 0);
  // A count of units below 0 counts as none: only unit 1 (an append) is valid.
  file_.count = -5;
  EXPECT_EQ(ErrorCodeOf([&] { Get(2); }), ostrak::OSTRAK_FILECORRUPT);
}

TEST_F(BufferCacheTest, ARunThatMissesTheRequestedUnitIsCorrupt) {
  // The header says 20 units, the file holds 10; a short read is allowed.
  Start(10, 64, 16, true);
  file_.count = 20;
  owner_.changed = true;
  cursor_.readAhead = 8;
  EXPECT_EQ(ErrorCodeOf([&] { Get(15, true, 2); }), ostrak::OSTRAK_FILECORRUPT);
  EXPECT_TRUE(Cached(8));  // the units that were read are the right ones
  for (auto* b : file_.Buffers) EXPECT_EQ(b->Data[0], b->Number);
  EXPECT_EQ(ErrorCodeOf([&] { Get(12, true, 1); }), ostrak::OSTRAK_FILECORRUPT);
  // Without the allowance a short read is a read error.
  owner_.changed = false;
  EXPECT_EQ(ErrorCodeOf([&] { Get(16, false, 0); }), ostrak::OSTRAK_READERR);
}

TEST_F(BufferCacheTest, ARefusedUnitLeavesTheCache) {
  Start(10);
  file_.Seek(0, 100 + 2 * 16);
  const uint8_t refused = 0xEE;
  file_.TOstrakBufferedFile::Write(&refused, 1);
  cursor_.readAhead = 4;
  TOstrakBuffer* b = nullptr;
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(ErrorCodeOf([&] { file_.GetBuffer(&cursor_, 0, 3, false, 0, b); }), ostrak::OSTRAK_FILECORRUPT);
    EXPECT_FALSE(Cached(3)) << "a later fetch reads it again instead of taking it half decoded";
  }
  EXPECT_EQ(file_.readCalls, 2);
  b = Get(2);
  EXPECT_EQ(b->Data[0], 2);
  file_.ReleaseBuffer(b);
}

TEST_F(BufferCacheTest, ChangeDetection) {
  Start(10);
  cursor_.tableChanged = true;
  TOstrakBuffer* b = nullptr;
  EXPECT_FALSE(file_.GetBuffer(&cursor_, 0, 3, false, 0, b));
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(cursor_.readLocks, 1);
  EXPECT_EQ(file_.readCalls, 0);
  owner_.strict = true;
  EXPECT_TRUE(file_.GetBuffer(&cursor_, 0, 3, false, 0, b));
  EXPECT_EQ(cursor_.readLocks, 1);
  file_.ReleaseBuffer(b);
  // A cached unit needs no read lock.
  owner_.strict = false;
  EXPECT_TRUE(file_.GetBuffer(&cursor_, 0, 3, false, 0, b));
  EXPECT_EQ(cursor_.readLocks, 1);
}

TEST_F(BufferCacheTest, TruncateToHeaderLeavesTheHeader) {
  Start(10);
  owner_.forceFlush = true;
  file_.TruncateToHeader();
  EXPECT_EQ(file_.GetFileSize(), 100);
  EXPECT_TRUE(owner_.changed);
  EXPECT_EQ(file_.GetFileEnd(), 100 + 10 * 16);
}

// A change unit puts back what a failed change did to the units the file
// had, and leaves nothing of the units it appended: it copies only the former.
TEST_F(BufferCacheTest, ChangeUnitPutsBackOldUnitsAndDropsAppendedOnes) {
  Start(3);
  Dirty(3, 0x33);
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  Dirty(2, 0x22);
  Dirty(3, 0x44);
  for (int32_t number : {4, 5}) {
    TOstrakBuffer* b = Get(number);
    std::vector<uint8_t> data(16, static_cast<uint8_t>(0x50 + number));
    b->SetData(data.data());
    file_.ReleaseBuffer(b);
  }
  EXPECT_EQ(file_.count, 5);
  EXPECT_EQ(unit.KeptCount(), 2u) << "units 2 and 3, not the appended 4 and 5";
  // The caller puts the file's count back first, as a table puts its header.
  file_.count = 3;
  ASSERT_TRUE(unit.Restore(file_, false));
  unit.End();
  EXPECT_EQ(Get(2)->Data, std::vector<uint8_t>(16, 2));
  EXPECT_FALSE(file_.CachedBuffer(2)->Dirty) << "clean before the unit, clean again";
  EXPECT_EQ(Get(3)->Data, std::vector<uint8_t>(16, 0x33));
  EXPECT_TRUE(file_.CachedBuffer(3)->Dirty);
  EXPECT_FALSE(Cached(4));
  EXPECT_FALSE(Cached(5));
}

// Bytes a change overwrote in place are kept as bytes, not as a copy, and
// come back as exactly as a copy would bring them: overlapping ranges, a
// unit changed whole after in place, a unit the cache wrote and let go of
// meanwhile, and a unit changed in place past the limit.
TEST_F(BufferCacheTest, ChangeUnitPutsBackBytesChangedInPlace) {
  Start(8, 4, 0);
  Dirty(3, 0x33);
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  ChangeInPlace(2, 4, 8, 0xA1);
  ChangeInPlace(2, 8, 8, 0xA2);
  ChangeInPlace(3, 0, 4, 0xB1);
  Dirty(3, 0x44);
  ChangeInPlace(4, 12, 4, 0xC1);
  for (int k = 0; k < 20; ++k) ChangeInPlace(5, static_cast<size_t>(k % 16), 1, static_cast<uint8_t>(0xD0 + k));
  EXPECT_EQ(unit.KeptCount(), 2u) << "unit 3, changed whole, and unit 5, changed in place too often";
  EXPECT_EQ(unit.KeptByteRanges(), 2u + 1u + 1u + 16u);
  // Everything is written; the two oldest units leave the cache, unit 2
  // with its copy taken as it goes. Unit 4 stays, clean, its bytes kept.
  ASSERT_TRUE(file_.FlushBuffers());
  EXPECT_EQ(OnDisk(3), 0x44);
  for (int32_t number : {6, 7}) file_.ReleaseBuffer(Get(number));
  ASSERT_FALSE(Cached(2));
  ASSERT_FALSE(Cached(3));
  ASSERT_TRUE(Cached(4));
  EXPECT_EQ(unit.KeptCount(), 3u);
  EXPECT_TRUE(unit.WrittenTo(file_));

  ASSERT_TRUE(unit.Restore(file_, true));
  unit.End();
  for (int32_t number = 1; number <= 8; ++number) {
    TOstrakBuffer* b = Get(number);
    const uint8_t value = number == 3 ? 0x33 : static_cast<uint8_t>(number);
    EXPECT_EQ(b->Data, std::vector<uint8_t>(16, value)) << "unit " << number;
    EXPECT_EQ(b->Dirty, number >= 2 && number <= 5) << "unit " << number << ": what the flush wrote is changed again";
    file_.ReleaseBuffer(b);
  }
  ASSERT_TRUE(file_.FlushBuffers());
  for (int32_t number : {2, 3, 4, 5}) EXPECT_EQ(OnDisk(number), number == 3 ? 0x33 : number) << "unit " << number;
}

// Ranges kept in place of every length around the few bytes a patch holds
// itself (1, 4, 8) and past them (9, 16), overlapping and in both orders,
// come back byte for byte over a unit whose bytes all differ: put back in
// the cache by the rollback, and into the whole copy a later change takes.
TEST_F(BufferCacheTest, ChangeUnitPutsBackShortAndLongRangesByteForByte) {
  Start(4);
  std::vector<uint8_t> before(16);
  for (size_t i = 0; i < 16; ++i) before[i] = static_cast<uint8_t>(0x10 + 7 * i);
  struct TRange {
    size_t Offset, Count;
  };
  const std::vector<TRange> ranges = {{3, 1}, {0, 8}, {6, 4}, {7, 9}, {0, 16}, {12, 4}, {8, 8}, {1, 9}};
  for (bool wholeCopyAfter : {false, true}) {
    SCOPED_TRACE(wholeCopyAfter);
    for (int32_t number : {2, 3}) {
      TOstrakBuffer* b = Get(number);
      b->SetData(before.data());
      file_.ReleaseBuffer(b);
    }
    ostrak::TOstrakChangeUnit unit;
    unit.Begin({&file_});
    uint8_t value = 0xE0;
    for (const TRange& r : ranges) {
      ChangeInPlace(2, r.Offset, r.Count, value++);
      ChangeInPlace(3, 16 - r.Offset - r.Count, r.Count, value++);
    }
    EXPECT_EQ(unit.KeptCount(), 0u);
    if (wholeCopyAfter) {
      Dirty(2, 0x77);
      Dirty(3, 0x78);
      EXPECT_EQ(unit.KeptCount(), 2u);
    }
    ASSERT_TRUE(unit.Restore(file_, false));
    unit.End();
    ExpectPutBack(2, before, true);
    ExpectPutBack(3, before, true);
  }
}

// A tail kept (the bytes from an offset to the end, the unit shortened
// after) comes back with its size, before and after bytes kept in place of
// the same unit, and also through the whole copy a later change of another
// kind takes.
TEST_F(BufferCacheTest, ChangeUnitPutsBackATailAndItsSize) {
  Start(4);
  auto cutTail = [&](int32_t number, size_t from, uint8_t value) {
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeTail(from);
    std::memset(b->Data.data() + from, value, static_cast<size_t>(b->Size) - from);
    b->SetSize(b->Size - 4);
    b->Dirty = true;
    file_.ReleaseBuffer(b);
  };
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  for (int32_t number : {2, 3}) {
    ChangeInPlace(number, 12, 2, 0xA1);
    cutTail(number, 6, 0xB2);
    ChangeInPlace(number, 0, 2, 0xC3);
    cutTail(number, 2, 0xD4);
  }
  EXPECT_EQ(file_.CachedBuffer(2)->Size, 8);
  EXPECT_EQ(unit.KeptCount(), 0u);
  Dirty(3, 0x77);
  EXPECT_EQ(unit.KeptCount(), 1u) << "unit 3, changed whole after its tails";
  ASSERT_TRUE(unit.Restore(file_, false));
  unit.End();
  for (int32_t number : {2, 3}) ExpectPutBack(number, std::vector<uint8_t>(16, static_cast<uint8_t>(number)), false);
}

// A cut kept (bytes taken out at an offset, the rest shifted down, the bytes
// after the offset rewritten) comes back byte for byte: cuts at the start,
// inside and at the end, bytes changed in place between them, a tail, and
// the whole copy a later change of another kind takes.
TEST_F(BufferCacheTest, ChangeUnitPutsBackACutAndTheBytesAfterIt) {
  Start(4);
  const std::vector<std::vector<uint8_t>> before = NumberUnitsTwoAndThree();
  auto cut = [&](int32_t number, size_t at, size_t removed, uint8_t value) {
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeCut(at, removed, 2);
    const size_t size = static_cast<size_t>(b->Size);
    std::memmove(b->Data.data() + at, b->Data.data() + at + removed, size - at - removed);
    b->SetSize(static_cast<int32_t>(size - removed));
    for (size_t i = at; i < std::min(at + 2, size - removed); ++i) b->Data[i] = value;
    b->Dirty = true;
    file_.ReleaseBuffer(b);
  };
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  for (int32_t number : {2, 3}) {
    cut(number, 5, 3, 0xA1);
    ChangeInPlace(number, 6, 2, 0xB2);
    cut(number, 0, 2, 0xC3);
    cut(number, 9, 2, 0xD4);  // the last two bytes: nothing after them
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeTail(4);
    b->SetSize(6);
    file_.ReleaseBuffer(b);
  }
  EXPECT_EQ(file_.CachedBuffer(2)->Size, 6);
  EXPECT_EQ(unit.KeptCount(), 0u);
  Dirty(3, 0x77);
  EXPECT_EQ(unit.KeptCount(), 1u) << "unit 3, changed whole after its cuts";
  ASSERT_TRUE(unit.Restore(file_, false));
  unit.End();
  for (int32_t number : {2, 3}) ExpectPutBack(number, before[static_cast<size_t>(number)], true);
}

// A gap kept (bytes opened at an offset, the rest shifted up unchanged, the
// opened bytes written) comes back byte for byte with no bytes copied: gaps
// at the start, inside and at the end, bytes changed in place inside a gap
// and after it, a cut and a tail after them, and the whole copy a later
// change of another kind takes.
TEST_F(BufferCacheTest, ChangeUnitPutsBackAGapAndTheBytesAfterIt) {
  Start(4);
  const std::vector<std::vector<uint8_t>> before = NumberUnitsTwoAndThree();
  auto gap = [&](int32_t number, size_t at, size_t inserted, uint8_t value) {
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeGap(at, inserted);
    const size_t size = static_cast<size_t>(b->Size);
    b->SetSize(static_cast<int32_t>(size + inserted));
    std::memmove(b->Data.data() + at + inserted, b->Data.data() + at, size - at);
    std::memset(b->Data.data() + at, value, inserted);
    b->Dirty = true;
    file_.ReleaseBuffer(b);
  };
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  for (int32_t number : {2, 3}) {
    gap(number, 5, 3, 0xA1);
    ChangeInPlace(number, 6, 4, 0xB2);  // inside the gap and past it
    gap(number, 0, 2, 0xC3);
    gap(number, 21, 4, 0xD4);  // at the end: nothing shifts
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeCut(1, 2, 2);
    std::memmove(b->Data.data() + 1, b->Data.data() + 3, static_cast<size_t>(b->Size) - 3);
    b->SetSize(b->Size - 2);
    file_.ReleaseBuffer(b);
    gap(number, 8, 6, 0xE5);
    b = Get(number);
    b->BeforeChangeTail(4);
    b->SetSize(9);
    file_.ReleaseBuffer(b);
  }
  EXPECT_EQ(file_.CachedBuffer(2)->Size, 9);
  EXPECT_EQ(unit.KeptCount(), 0u);
  Dirty(3, 0x77);
  EXPECT_EQ(unit.KeptCount(), 1u) << "unit 3, changed whole after its gaps";
  ASSERT_TRUE(unit.Restore(file_, false));
  unit.End();
  for (int32_t number : {2, 3}) ExpectPutBack(number, before[static_cast<size_t>(number)], true);
}

// Without a flush in between, a unit changed only in place is as clean or
// dirty after the rollback as before the change.
TEST_F(BufferCacheTest, ChangeUnitKeepsTheDirtyFlagOfBytesChangedInPlace) {
  Start(3);
  Dirty(3, 0x33);
  ostrak::TOstrakChangeUnit unit;
  unit.Begin({&file_});
  for (int32_t number : {2, 3}) {
    TOstrakBuffer* b = Get(number);
    b->BeforeChangeBytes(0, 2);
    b->Data[0] = b->Data[1] = 0xEE;
    b->Dirty = true;
    file_.ReleaseBuffer(b);
  }
  EXPECT_EQ(unit.KeptCount(), 0u);
  ASSERT_TRUE(unit.Restore(file_, false));
  unit.End();
  EXPECT_EQ(file_.CachedBuffer(2)->Data, std::vector<uint8_t>(16, 2));
  EXPECT_FALSE(file_.CachedBuffer(2)->Dirty);
  EXPECT_EQ(file_.CachedBuffer(3)->Data, std::vector<uint8_t>(16, 0x33));
  EXPECT_TRUE(file_.CachedBuffer(3)->Dirty);
}

// The file's count of unwritten units (cached buffers dirty or queued), which
// a commit asks instead of walking the cache, through every way a unit turns
// changed, written, dropped or put back: after each step it equals a walk
// over the cache.
TEST_F(BufferCacheTest, TheUnwrittenCountFollowsEveryChangeOfAUnit) {
  TOstrakBuffer* held = nullptr;
  ostrak::TOstrakChangeUnit unit;
  struct Step {
    const char* Name;
    std::function<void()> Act;
    bool Unwritten;
  };
  const Step steps[] = {
      {"clean units read", [&] { for (int32_t n = 1; n <= 6; ++n) file_.ReleaseBuffer(Get(n)); }, false},
      {"a unit changed while in use",
       [&] {
         held = Get(2);
         std::vector<uint8_t> data(16, 0x22);
         held->SetData(data.data());
       },
       true},
      {"released, so queued", [&] { file_.ReleaseBuffer(held); }, true},
      {"flushed", [&] { EXPECT_TRUE(file_.FlushBuffers()); }, false},
      {"a failed write leaves it changed",
       [&] {
         ChangeInPlace(3, 0, 4, 0x33);
         file_.failWrites = 1;
         EXPECT_EQ(ErrorCodeOf([&] { file_.FlushBuffers(); }), ostrak::OSTRAK_WRITEERR);
       },
       true},
      {"the retry writes it", [&] { EXPECT_TRUE(file_.FlushBuffers()); }, false},
      {"queued again", [&] { file_.Requeue(file_.CachedBuffer(4)); }, true},
      {"unqueued", [&] { file_.Unqueue(file_.CachedBuffer(4)); }, false},
      {"a written unit marked unwritten again",
       [&] {
         file_.TrackWrites = true;
         Dirty(5, 0x55);
         EXPECT_TRUE(file_.FlushBuffers());
         file_.RedirtyWritten();
         file_.TrackWrites = false;
       },
       true},
      {"written once more", [&] { EXPECT_TRUE(file_.FlushBuffers()); }, false},
      {"an appended unit dropped, one in use too",
       [&] {
         file_.ReleaseBuffer(Get(7));
         held = Get(8);
         Dirty(2, 0x24);
         file_.DropUnitsAbove(6);
         file_.count = 6;
       },
       true},
      {"the one in use released", [&] { file_.ReleaseBuffer(held); }, true},
      {"a unit clean before a rollback",
       [&] {
         EXPECT_TRUE(file_.FlushBuffers());
         unit.Begin({&file_});
         Dirty(3, 0x36);
         ChangeInPlace(4, 2, 2, 0x46);
       },
       true},
      {"is clean after it",
       [&] {
         ASSERT_TRUE(unit.Restore(file_, false));
         unit.End();
       },
       false},
      {"a unit changed before a rollback",
       [&] {
         Dirty(3, 0x37);
         unit.Begin({&file_});
         Dirty(3, 0x38);
         ASSERT_TRUE(unit.Restore(file_, false));
         unit.End();
       },
       true},
      {"the cache emptied with it", [&] { file_.FreeAllBuffers(); }, false},
      {"an exclusive file writes its oldest changed units for room",
       [&] {
         file_.Close();
         Start(100, 8, 1, true);
         for (int32_t n = 1; n <= 8; ++n) Dirty(n, 0xBB);
         file_.ReleaseBuffer(Get(50));
         EXPECT_EQ(file_.writeCalls, 1);
       },
       true},
      {"and the rest at the flush", [&] { EXPECT_TRUE(file_.FlushBuffers()); }, false},
      {"clean units trimmed beside changed ones",
       [&] {
         for (int32_t n = 20; n < 40; ++n) file_.ReleaseBuffer(Get(n));
         Dirty(21, 0x21);
         file_.TrimBuffers();
       },
       true},
      {"trimmed after the flush",
       [&] {
         EXPECT_TRUE(file_.FlushBuffers());
         file_.TrimBuffers();
       },
       false},
  };
  Start(6);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Act();
    EXPECT_EQ(file_.UnwrittenUnits(), file_.CountUnwrittenByWalk());
    EXPECT_EQ(file_.HasUnwrittenUnits(), step.Unwritten);
  }
}

// The number map against a reference map, through growth and removals that
// shift runs of colliding entries back (also across the array's end): every
// number finds exactly its buffer, and removed ones none.
TEST(BufferNumberMapTest, AgreesWithAReferenceMapThroughGrowthShrinkingAndRemovals) {
  std::vector<TOstrakBuffer*> buffers(8);
  for (size_t i = 0; i < buffers.size(); ++i) buffers[i] = reinterpret_cast<TOstrakBuffer*>(0x1000 + 0x10 * i);
  struct Case {
    const char* name;
    int32_t span;  // numbers drawn from 1 .. span
    int32_t step;  // and multiplied by this (equal low bits collide more)
  };
  for (const Case& c : {Case{"dense", 40, 1}, Case{"wide", 100000, 1}, Case{"strided", 300, 64},
                        Case{"negative", 50, -3}}) {
    SCOPED_TRACE(c.name);
    ostrak::TBufferNumberMap map;
    std::unordered_map<int32_t, TOstrakBuffer*> reference;
    std::mt19937 random(7);
    for (int op = 0; op < 20000; ++op) {
      const int32_t number = static_cast<int32_t>(random() % static_cast<uint32_t>(c.span) + 1) * c.step;
      if (random() % 3 == 0) {
        EXPECT_EQ(map.Erase(number), reference.erase(number) == 1) << number;
      } else {
        TOstrakBuffer* b = buffers[random() % buffers.size()];
        map.Assign(number, b);
        reference[number] = b;
      }
      // Giving back room rehashes into a smaller array, never losing a number.
      if (op % 1000 == 999) map.ShrinkTo(0);
      if (op % 97 == 0) {
        for (const auto& [n, b] : reference) ASSERT_EQ(map.Find(n), b) << n;
        for (int32_t n = 0; n <= std::min(c.span, 500); ++n) {
          const auto it = reference.find(n * c.step);
          ASSERT_EQ(map.Find(n * c.step), it != reference.end() ? it->second : nullptr) << n * c.step;
        }
      }
      ASSERT_EQ(map.Size(), reference.size());
    }
    for (const auto& [number, b] : reference) EXPECT_TRUE(map.Erase(number));
    EXPECT_EQ(map.Size(), 0u);
    map.Assign(5, buffers[0]);
    map.Clear();
    EXPECT_EQ(map.Find(5), nullptr);
    // A cleared map (its grown array let go) takes numbers again.
    map.Assign(7, buffers[1]);
    EXPECT_EQ(map.Find(7), buffers[1]);
    EXPECT_EQ(map.Size(), 1u);
  }
}

}  // namespace
