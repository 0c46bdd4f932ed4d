// The BLOB file: header, chains of blocks, checked block transfers, BLOB
// buffers, and the read-ahead question it asks the cursor.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "tests/support/BufferCacheFakes.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/TableFilesSupport.h"

namespace ostrak {
namespace {

using test::ErrorOf;
using test::Field;

// Writes a BLOB as a chain the way the cursor does: full blocks but the last,
// size and stamp in the first.
uint32_t WriteChain(test::TestTable& t, const std::vector<uint8_t>& value, uint32_t stamp) {
  TOstrakBlock b(*t.Blob);
  // A block's data area is its size less an 18-byte header, so 494 bytes for blocks of 512.
  const uint32_t room = t.Blob->GetBufferDataSize();
  uint32_t first = 0, prev = 0;
  std::vector<std::unique_ptr<TOstrakBlock>> chain;
  // A value of 1000 bytes is cut at 0, 494 and 988 into pieces of 494, 494 and 12. An empty value
  // makes no block and gives 0.
  for (uint32_t at = 0; at < value.size(); at += room) {
    auto block = std::make_unique<TOstrakBlock>(*t.Blob);
    t.Blob->AppendBlock(*block);
    t.Blob->TakeBlock(*block);
    block->SetPrevBlock(prev);
    block->WriteData(0, std::min<uint32_t>(room, static_cast<uint32_t>(value.size()) - at), value.data() + at);
    // Block numbers start at 1, so 0 can stand for "no first block yet".
    if (first == 0) {
      first = block->Number;
      block->SetBlobSize(static_cast<uint32_t>(value.size()));
      block->SetBlobStamp(stamp);
    } else {
      // A block's successor is known only after that one has been appended, so the blocks are kept
      // in memory and written together once their links are complete.
      chain.back()->SetNextBlock(block->Number);
    }
    prev = block->Number;
    chain.push_back(std::move(block));
  }
  for (auto& block : chain) t.Blob->WriteBlock(*block);
  return first;
}

TEST(BlobFile, ChainOfBlocksWithGoldenHeaders) {
  test::EngineScope engine;
  test::TestTable t(1024, 512);
  t.Create({Field("A", kTypeInteger), Field("Memo", kTypeBlob, 0, 22)});
  std::vector<uint8_t> value(1000);
  // The pattern changes from byte to byte, so data copied from a shifted position would not match.
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(WriteChain(t, value, 77), 1u);
  t.FlushAll();
  const std::vector<uint8_t>& f = t.BlobIO.Bytes;
  ASSERT_EQ(f.size(), 512u + 3 * 512u);
  EXPECT_EQ(f[8], 6);
  EXPECT_EQ(GetLE32(&f[29]), 4u);  // next block
  // A block header holds the previous block at offset 0, the next at 4, the used bytes at 8, the
  // stamp at 10 and the BLOB's size at 14. Stamp and size are zero in the blocks after the first.
  struct Want {
    uint32_t prev, next;
    uint16_t used;
    uint32_t stamp, size;
  } want[] = {{0, 2, 494, 77, 1000}, {1, 3, 494, 0, 0}, {2, 0, 12, 0, 0}};
  for (int n = 0; n < 3; ++n) {
    const uint8_t* b = &f[512 + 512 * n];
    EXPECT_EQ(GetLE32(b), want[n].prev);
    EXPECT_EQ(GetLE32(b + 4), want[n].next);
    EXPECT_EQ(GetLE16(b + 8), want[n].used);
    EXPECT_EQ(GetLE32(b + 10), want[n].stamp);
    EXPECT_EQ(GetLE32(b + 14), want[n].size);
  }
  // The third block starts at 512 + 2 * 512 and its data 18 bytes later. It carries the last 12
  // bytes of the value, from 2 * 494 = 988, and the rest of the block stays zero.
  EXPECT_EQ(0, std::memcmp(&f[512 + 1024 + 18], value.data() + 988, 12));
  EXPECT_TRUE(std::all_of(f.begin() + 512 + 1024 + 30, f.end(), [](uint8_t b) { return b == 0; }));

  // A read asks for more than the used bytes and gets only those.
  TOstrakBlock b(*t.Blob);
  t.Blob->ReadBlock(3, b);
  std::vector<uint8_t> out(494);
  EXPECT_EQ(b.ReadData(0, 494, out.data()), 12u);
  EXPECT_EQ(0, std::memcmp(out.data(), value.data() + 988, 12));
  EXPECT_EQ(ErrorOf([&] { b.ReadData(0, 495, out.data()); }), OSTRAK_INVALIDBLOBLEN);
  EXPECT_EQ(ErrorOf([&] { b.WriteData(0, 495, out.data()); }), OSTRAK_INVALIDBLOBLEN);
  // The count alone would fit, but 10 + 490 = 500 passes the end of the 494-byte area.
  EXPECT_EQ(ErrorOf([&] { b.WriteData(10, 490, out.data()); }), OSTRAK_INVALIDBLOBLEN);
  EXPECT_EQ(b.WriteData(0, 494, out.data()), 494u);
}

TEST(BlobFile, UsedBytesBeyondTheDataAreaAreCorrupt) {
  test::EngineScope engine;
  test::TestTable t(1024, 64);
  t.Create({Field("Memo", kTypeBlob)});
  WriteChain(t, std::vector<uint8_t>(30, 1), 1);
  SetLE16(&t.BlobIO.Bytes[512 + 8], 47);  // BS - 18 is 46
  TOstrakBlock b(*t.Blob);
  t.Blob->ReadBlock(1, b);
  EXPECT_EQ(b.GetUsedSize(), 47);  // the raw value stays readable
  uint8_t out[46];
  EXPECT_EQ(ErrorOf([&] { b.ReadData(0, 46, out); }), OSTRAK_MEMOCORRUPT);
  // Even a single byte that lies well inside the area is refused, because a block with an
  // impossible used size is corrupt as a whole.
  EXPECT_EQ(ErrorOf([&] { b.ReadData(0, 1, out); }), OSTRAK_MEMOCORRUPT);
  SetLE16(&t.BlobIO.Bytes[512 + 8], 46);
  t.Blob->ReadBlock(1, b);
  EXPECT_EQ(ErrorOf([&] { b.ReadData(1, 46, out); }), OSTRAK_MEMOCORRUPT);  // offset + count past the area
}

TEST(BlobFile, FreeBlockPointerAndEmptyFile) {
  test::EngineScope engine;
  test::TestTable t;
  t.Create({Field("Memo", kTypeBlob)});
  // In an empty file the next free block is the one an append would make, number 1, while a free
  // head of 0 says that the free list is empty. The check below accepts 0 as the end of a list,
  // but 1 only after that block exists.
  EXPECT_EQ(t.Blob->GetNextFreeBlock(), 1u);
  EXPECT_EQ(t.Blob->Header().FreeHead(), 0u);
  EXPECT_FALSE(t.Blob->CheckFreeBlockPointer(1));
  EXPECT_TRUE(t.Blob->CheckFreeBlockPointer(0));
  WriteChain(t, std::vector<uint8_t>(10, 1), 1);
  EXPECT_TRUE(t.Blob->CheckFreeBlockPointer(1));
  // A free list whose link leaves the file is refused when taken.
  TOstrakBlock b(*t.Blob);
  t.Blob->ReadBlock(1, b);
  // The file has one block, so a link to 9 leads nowhere. Taking block 1 would make 9 the new
  // head; the call must fail and leave the head at 1.
  b.SetNextBlock(9);
  t.Blob->WriteBlock(b);
  t.Blob->SetFreeBlockHead(1);
  t.Blob->ReadBlock(1, b);
  EXPECT_EQ(ErrorOf([&] { t.Blob->TakeBlock(b); }), OSTRAK_MEMOCORRUPT);
  EXPECT_EQ(t.Blob->GetNextFreeBlock(), 1u);
}

TEST(BlobFile, EncryptedHeaderAndBlocks) {
  test::EngineScope engine;
  test::TestTable t(1024, 100);  // 100 bytes: a 4-byte tail stays clear
  t.Create({Field("Memo", kTypeBlob)}, true);
  // 82 bytes fill the block exactly, 100 less the header of 18, so its last byte is data and can
  // be checked in the file below.
  WriteChain(t, std::vector<uint8_t>(82, 9), 5);
  t.FlushAll();
  uint8_t header[512];
  t.Blob->CopyHeader(header);
  // The copy gets the value this byte has in the file before it is enciphered, since one differing
  // byte would alter the enciphered result.
  header[33] = 1;
  t.Owner.EncryptBuffer(header, 512);
  EXPECT_EQ(0, std::memcmp(header, t.BlobIO.Bytes.data(), 512));
  t.Reopen();
  TOstrakBlock b(*t.Blob);
  t.Blob->ReadBlock(1, b);
  EXPECT_EQ(b.GetBlobStamp(), 5u);
  EXPECT_EQ(b.GetUsedSize(), 82);
  EXPECT_EQ(t.BlobIO.Bytes[512 + 99], 9);  // tail under 8 bytes stays clear
}

TEST(BlobFile, BlobBufferSizesAndCompression) {
  test::EngineScope engine;
  TOstrakFieldDesc memo = Field("Memo", kTypeBlob, 0, 22);
  TOstrakBlobBuffer plain(nullptr);
  plain.FieldDef = &memo;
  plain.SetSize(0);
  EXPECT_EQ(plain.Modified, 0);  // same size: nothing changes
  plain.SetSize(600);
  EXPECT_EQ(plain.Modified, 1);
  EXPECT_EQ(plain.Size(), 600);
  plain.Compress();  // level 0: stored as is
  EXPECT_EQ(plain.Size(), 600);

  memo.SetCompression(6);
  TOstrakBlobBuffer packed(nullptr);
  packed.FieldDef = &memo;
  packed.Content.assign(5000, 'a');
  // Keeps a copy of the content, against which the decompressed bytes are compared.
  packed.SaveCurrentData();
  packed.Compress();
  EXPECT_LT(packed.Size(), 5000);
  packed.Decompress();
  EXPECT_EQ(packed.Content, packed.SavedContent);
  packed.DecOpenCount();
  EXPECT_EQ(packed.OpenCount, 0);
}

// A cursor that counts which read-ahead question the caches ask.
class CountingCursor : public ostrak_test::FakeBufferCursor {
 public:
  uint32_t GetBlobReadAheadCount(uint32_t maxCount) const override {
    ++blobQuestions;
    return maxCount;
  }
  mutable int blobQuestions = 0;
};

// A BLOB block read from disk for a cursor asks the cursor's BLOB question,
// not the record one.
TEST(BlobFileCache, AsksTheCursorsBlobReadAhead) {
  testing::StartedEngine started;
  testing::TempFolder folder;
  testing::TestDatabase db(started.Engine, folder.Path());
  testing::MakeTable(*db.Db, "laps", true, 1);
  auto open = [&] {
    return db->OpenTable("laps", "laps", false, false, false, false, false, true);
  };
  TOstrakTableManager* t = open();
  t->WriteLock();
  for (uint32_t n = 1; n <= 3; ++n) {
    TOstrakBuffer* block = nullptr;
    ASSERT_TRUE(t->GetBlobBlock(nullptr, static_cast<int32_t>(n), block, 1, false));
    static_cast<TOstrakBlock*>(block)->WriteData(0, 3, "lap");
    t->ReleaseBlobBlock(block);
  }
  t->FlushBuffers(false, false, false, false, false);
  t->WriteUnlock();
  db->CloseTable(t, false, false, false, false);
  // The table is closed and opened again so that the block has to come from disk; one still held
  // in the cache would raise no read-ahead question.
  t = open();
  CountingCursor cursor;
  cursor.readAhead = 3;
  TOstrakBuffer* block = nullptr;
  ASSERT_TRUE(t->GetBlobBlock(&cursor, 1, block, 1, true));
  t->ReleaseBlobBlock(block);
  EXPECT_EQ(cursor.blobQuestions, 1);
  TOstrakBuffer* record = nullptr;
  ASSERT_TRUE(t->GetRecord(&cursor, 1, record, 1, true));
  t->ReleaseRecord(record);
  EXPECT_EQ(cursor.blobQuestions, 1);  // records ask the other question
  db->CloseTable(t, false, false, false, false);
}

}  // namespace
}  // namespace ostrak
