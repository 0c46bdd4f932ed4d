// BLOB fields through the cursor: round trips at the block boundaries with
// and without compression (python3's zlib inflates what is stored), chains
// kept when a BLOB shrinks, open counts, read-only opens, null for empty,
// chains rewritten elsewhere, the container's limit, damaged chains, and a
// compressed BLOB that stays open across posts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "platform/Exceptions.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "dbengine/cursor/parts/Parts.h"
#include "tests/dbengine/cursor/CursorParts.h"

namespace ostrak::testing {
namespace {

// Small blocks let a few hundred bytes fill a chain of several blocks.
constexpr uint32_t kBlock = 128;
// 128 - 18 = 110 bytes of content per block; the other 18 are the block header that Chain takes
// apart.
constexpr uint32_t kData = kBlock - 18;

// The tests share one cursor, c. Those that write into the files directly reset it first and open
// a new one afterwards.
class BlobAccess : public DatabaseTest {
 protected:
  void SetUp() override {
    TableShape tableShape;
    tableShape.Fields = {{"n", kTypeInteger}, {"m", kTypeBlob, 0, kSubTypeMemo}, {"z", kTypeBlob, 0, kSubTypeMemo}};
    // Only z is compressed, so each test can compare m, stored as is, with z under the same
    // operations. z is also the field in the full-text index.
    tableShape.Fields[2].Compression = 6;
    tableShape.BlockSize = kBlock;
    tableShape.TextFields = {3};
    CreateTestTable(*db.Db, "blobs", tableShape);
    c = OpenCursor(*db.Db, "blobs");
  }
  // Appends a record with these contents (empty: left alone).
  uint32_t Append(int64_t n, const std::string& m, const std::string& z) {
    // Returns the physical number, which the tests hand to Record to read the stored record later,
    // whatever the cursor's position is by then.
    std::vector<uint8_t> r = NewRecord(*c, {n});
    for (const auto& [field, text] : {std::pair<uint16_t, const std::string*>{2, &m}, {3, &z}}) {
      if (!text->empty()) PutBlobText(*c, r.data(), field, *text);
    }
    c->AppendRecord(r.data(), true, true, false, false, false);
    // The number is in the buffer only after the append, which writes it there.
    return TOstrakCursor::GetRecordPhysicalNo(r.data());
  }
  // Reads by physical number into a separate buffer, so the cursor stays on its record.
  std::vector<uint8_t> Record(TOstrakCursor& cursor, uint32_t number) {
    std::vector<uint8_t> r(cursor.GetRecordSize());
    CoreOf(cursor).ReadRecordInto(number, r.data());
    return r;
  }
  // Takes the record by value: while a BLOB is open its field holds a handle instead of the first
  // block, and the caller's buffer should not see that.
  std::string Read(TOstrakCursor& cursor, uint16_t field, std::vector<uint8_t> r) {
    return BlobText(cursor, r.data(), field);
  }
  // The stored bytes of a chain, followed in the file.
  std::string Chain(uint32_t first) {
    // Reads the file without the engine. In a block header, bytes 4 to 7 link to the next block,
    // bytes 8 and 9 give the content bytes in this block, and bytes 14 to 17 hold the total size,
    // taken from the first block.
    std::ifstream in(folder.File("blobs.blb"), std::ios::binary);
    std::string bytes;
    uint32_t total = 0;
    // The count of steps bounds the walk, so a chain that runs in a circle cannot hang the test.
    for (uint32_t block = first, k = 0; block != 0 && k < 100000; ++k) {
      uint8_t head[18];
      // Blocks are numbered from 1 and start after 512 bytes: block 1 lies at 512, block 3 at 512
      // + 2 * 128 = 768.
      in.seekg(512 + static_cast<std::streamoff>(kBlock) * (block - 1));
      in.read(reinterpret_cast<char*>(head), 18);
      if (k == 0) total = GetLE32(head + 14);
      std::string data(GetLE16(head + 8), '\0');
      in.read(data.data(), static_cast<std::streamsize>(data.size()));
      bytes += data;
      // The total ends the walk, not the link: a chain that once held more keeps its extra blocks
      // linked behind the content.
      if (bytes.size() >= total) break;
      block = GetLE32(head + 4);
    }
    bytes.resize(std::min<size_t>(bytes.size(), total));
    return bytes;
  }
  // Checks the stored bytes with a second zlib user, so an error the engine makes alike in packing
  // and unpacking still shows.
  std::string PythonInflate(const std::string& stored) {
    const std::string in = folder.File("stored.bin"), out = folder.File("plain.bin");
    // The temporary stream closes at the end of this statement, so the file is complete before
    // python3 opens it.
    std::ofstream(in, std::ios::binary) << stored;
    const std::string cmd = "python3 -c \"import zlib; open('" + out + "','wb').write(zlib.decompress(open('" + in +
                            "','rb').read()))\"";
    // Returned as content on purpose: the caller's comparison then fails with this text in its
    // message.
    if (std::system(cmd.c_str()) != 0) return "python3 failed";
    std::ifstream f(out, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  }
  // The field's first block (or minus a handle while open); the fields'
  // places are the table's, whatever cursor reads them.
  uint32_t FirstBlock(const std::vector<uint8_t>& r, uint16_t field) {
    // After 25 bytes of record header, n takes 5 bytes (a flag byte and 4 of value) and m takes 9,
    // so m starts at 5 and z at 14. The + 1 steps over the field's flag byte: m's block number
    // lies at 31, z's at 40.
    return GetLE32(r.data() + 25 + (field == 2 ? 5 : 14) + 1);
  }
  // Overwrites 4 bytes, low byte first, at an offset within a block. This goes past the engine, so
  // the cursor must be closed before and opened anew after.
  void Patch(uint32_t block, uint32_t offset, uint32_t value) {
    std::fstream f(folder.File("blobs.blb"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(512 + static_cast<std::streamoff>(kBlock) * (block - 1) + offset);
    for (int i = 0; i < 4; ++i) f.put(static_cast<char>(value >> (8 * i)));
  }
  std::unique_ptr<TOstrakCursor> c;
};

TEST_F(BlobAccess, RoundTripsAtBlockBoundaries) {
  // A fixed seed, so every run writes the same bytes.
  std::mt19937 random(7);
  std::vector<std::pair<uint32_t, std::string>> written;
  uint32_t n = 0;
  // With 110 bytes per block these sizes sit on and beside the edges: 110 fills one block, 111
  // needs two, 220 fills two, 221 needs three, 331 needs four.
  for (uint32_t size : {0u, 1u, kData, kData + 1, 2 * kData - 1, 2 * kData, 2 * kData + 1, 3 * kData + 1, 5000u}) {
    std::string raw(size, '\0'), text;
    // Arbitrary bytes, zeros among them, show that lengths and not terminators decide where
    // content ends. The text below uses few letters, so that it compresses.
    for (char& ch : raw) ch = static_cast<char>(random());
    for (uint32_t i = 0; i < size; ++i) text += "lap pit kart "[random() % 13];
    const uint32_t record = Append(++n, raw, text);
    written.emplace_back(record, raw);
    written.emplace_back(record, text);
  }
  c.reset();
  auto fresh = OpenCursor(*db.Db, "blobs");
  // Each record left two entries, m's content and then z's, both under the same number, hence the
  // step of 2.
  for (size_t i = 0; i < written.size(); i += 2) {
    const std::vector<uint8_t> r = Record(*fresh, written[i].first);
    const std::string& raw = written[i].second;
    const std::string& text = written[i + 1].second;
    EXPECT_EQ(Read(*fresh, 2, r), raw) << raw.size();
    EXPECT_EQ(Read(*fresh, 3, r), text) << text.size();
    EXPECT_EQ(IsNullOf(*fresh, r.data(), 2), raw.empty());
    // An empty BLOB is null and has no chain to follow.
    if (raw.empty()) continue;
    EXPECT_EQ(Chain(FirstBlock(r, 2)), raw) << "stored as is";
    const std::string stored = Chain(FirstBlock(r, 3));
    // Very short text grows when compressed, since the zlib format adds its own header and
    // checksum; the 16 bytes leave room for that.
    EXPECT_LT(stored.size(), text.size() + 16);
    EXPECT_EQ(PythonInflate(stored), text) << text.size();
  }
}

TEST_F(BlobAccess, ShrinkingThenGrowingTakesNoNewBlocks) {
  Append(1, std::string(1000, 'x'), "");
  const uint32_t blocks = c->GetBlobBlockCount();
  // (1000 + 109) / 110 = 10 blocks, rounded up.
  EXPECT_EQ(blocks, (1000 + kData - 1) / kData);
  // The order matters: the record is fetched with a lock, the BLOB opened for writing, emptied and
  // filled, and only then is the record posted. Without the truncation the end of a longer old
  // content would remain.
  auto rewrite = [&](const std::string& content) {
    std::vector<uint8_t> r(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
    ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
    uint32_t size = 0;
    c->OpenBlob(2, r.data(), 2, false, true, size);
    c->TruncateBlob(2, r.data(), 0, false);
    c->PutBlob(2, r.data(), 0, content.data(), static_cast<uint32_t>(content.size()), false);
    c->ModifyRecord(r.data(), true, true, false);
  };
  rewrite(std::string(10, 'y'));
  // 990 bytes need exactly 9 blocks, which the 10 of the first version cover if the shrink to 10
  // bytes left them in the chain.
  rewrite(std::string(990, 'z'));
  EXPECT_EQ(c->GetBlobBlockCount(), blocks);
  EXPECT_EQ(Read(*c, 2, std::vector<uint8_t>(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize())),
            std::string(990, 'z'));
}

TEST_F(BlobAccess, OpenCountsModesAndNull) {
  const uint32_t n = Append(1, "some memo", "");
  std::vector<uint8_t> r = Record(*c, n);
  const uint32_t first = FirstBlock(r, 2);
  uint32_t a = 0, b = 0;
  // Opening replaces the block number in the record buffer with a handle, which is why first was
  // read before this.
  c->OpenBlob(2, r.data(), 1, false, false, a);
  const int32_t handle = static_cast<int32_t>(FirstBlock(r, 2));
  c->OpenBlob(2, r.data(), 1, false, false, b);
  EXPECT_EQ(static_cast<int32_t>(FirstBlock(r, 2)), handle) << "the same handle";
  // Handles are negative and block numbers are not, so the sign tells which of the two the field
  // holds.
  EXPECT_LT(handle, 0);
  EXPECT_EQ(a, b);
  // Two opens through one buffer share one BLOB and only raise its count; the lookup takes the
  // handle with its sign turned.
  EXPECT_EQ(c->GetOpenBlob(-handle).OpenCount, 2u);
  // Read-only: PutBlob and TruncateBlob change nothing.
  c->PutBlob(2, r.data(), 0, "XXXX", 4, false);
  c->TruncateBlob(2, r.data(), 0, false);
  uint32_t size = 0, read = 0;
  c->GetBlobSize(2, r.data(), size, false);
  EXPECT_EQ(size, 9u);
  char part[32] = {};
  // From offset 5 of 9 bytes only 4 are left, so 4 are read although 100 are asked for.
  c->GetBlob(2, r.data(), 5, part, 100, read, false);
  EXPECT_EQ(std::string(part, read), "memo") << "what is left from the offset";
  c->GetBlob(2, r.data(), 9, part, 10, read, false);
  EXPECT_EQ(read, 0u);
  // In 32 bits 0xFFFFFFF0 + 100 would wrap round to 84.
  c->GetBlob(2, r.data(), 0xFFFFFFF0u, part, 100, read, false);
  EXPECT_EQ(read, 0u) << "offset and count in 64 bits";
  // Each open needs its own free: the first takes the count from 2 to 1 and the handle stays, the
  // second closes the BLOB and restores the block number.
  c->FreeBlob(2, r.data(), false);
  EXPECT_EQ(static_cast<int32_t>(FirstBlock(r, 2)), handle) << "still open once";
  c->FreeBlob(2, r.data(), false);
  EXPECT_EQ(FirstBlock(r, 2), first) << "the first block back";
  EXPECT_EQ(OpenBlobCount(*c), 0u);
  EXPECT_EQ(EngineErrorOf([&] { c->GetBlobSize(2, r.data(), size, false); }), OSTRAK_INVALIDBLOBHANDLE);
  // Empty means null; an empty BLOB opened and not posted stays open through
  // FreeRecordBlobs.
  std::vector<uint8_t> fresh = NewRecord(*c, {int64_t{2}});
  c->OpenBlob(2, fresh.data(), 2, false, false, size);
  c->PutBlob(2, fresh.data(), 0, "", 0, false);
  EXPECT_TRUE(IsNullOf(*c, fresh.data(), 2));
  // The count is given explicitly; a length found by looking for a terminator would be 0 here.
  c->PutBlob(2, fresh.data(), 0, "\0bc", 3, false);
  EXPECT_FALSE(IsNullOf(*c, fresh.data(), 2)) << "a leading zero byte is content";
  c->TruncateBlob(2, fresh.data(), 0, false);
  EXPECT_TRUE(IsNullOf(*c, fresh.data(), 2));
  c->FreeRecordBlobs(fresh.data());
  EXPECT_EQ(OpenBlobCount(*c), 1u);
  c->PutBlob(2, fresh.data(), 0, "abc", 3, false);
  // Another record's BLOB, opened but not changed, sits beside the changed one, so that the count
  // afterwards shows which of the two was released.
  std::vector<uint8_t> other = Record(*c, n);
  c->OpenBlob(2, other.data(), 1, false, false, size);
  c->FreeRecordBlobs(other.data());
  c->FreeRecordBlobs(fresh.data());
  EXPECT_EQ(OpenBlobCount(*c), 1u) << "the unchanged BLOB goes, the changed one stays";
  // Clears the changed BLOB that FreeRecordBlobs left open, so the next checks start with none.
  c->FreeAllBlobs(true, false);
  // A read-write open of a transient BLOB keeps the count and drops the mark.
  c->OpenBlob(2, r.data(), 1, false, true, size);
  c->OpenBlob(2, r.data(), 2, false, false, size);
  TOstrakBlobBuffer& blob = c->GetOpenBlob(-static_cast<int32_t>(FirstBlock(r, 2)));
  EXPECT_EQ(blob.OpenCount, 1u);
  EXPECT_EQ(blob.Transient, 0);
  // A field naming a handle this cursor does not know.
  std::vector<uint8_t> forged = NewRecord(*c, {int64_t{3}});
  // The value -200 has the sign of a handle, but no BLOB is open under 200.
  SetLE32(forged.data() + 25 + 5 + 1, static_cast<uint32_t>(-200));
  EXPECT_EQ(EngineErrorOf([&] { c->OpenBlob(2, forged.data(), 1, false, true, size); }),
            OSTRAK_INVALIDBLOBOFFSET);
}

TEST_F(BlobAccess, ARewrittenChainIsReadAnewAndADeletedRecordIsGone) {
  const uint32_t n = Append(1, "the first version", "");
  // Taken before the other session's rewrite and kept as it is, to be used once for the new
  // content and once after the delete.
  const std::vector<uint8_t> old = Record(*c, n);
  {
    // A second database on the same folder stands for another session. The scope closes it before
    // c goes on.
    TestDatabase other(engine, folder.Path());
    auto o = OpenCursor(*other.Db, "blobs");
    std::vector<uint8_t> r = Record(*o, n);
    o->SetToBegin();
    std::vector<uint8_t> cur(o->GetRecordSize());
    o->GetNextRecord(cur.data());
    ASSERT_EQ(o->GetCurRecord(cur.data(), true), 0);
    uint32_t size = 0;
    o->OpenBlob(2, cur.data(), 2, false, true, size);
    o->TruncateBlob(2, cur.data(), 0, false);
    o->PutBlob(2, cur.data(), 0, "the second version, longer", 26, false);
    o->ModifyRecord(cur.data(), true, true, false);
  }
  // Without the refresh c could go on with what it knew before the other session posted.
  c->Refresh();
  EXPECT_EQ(Read(*c, 2, old), "the second version, longer") << "through the old record buffer";
  std::vector<uint8_t> cur(c->GetRecordSize());
  c->SetToBegin();
  c->GetNextRecord(cur.data());
  c->DeleteRecord(cur.data(), true);
  uint32_t size = 0;
  // A copy, so that the buffer after the failed open can be compared with what it was before.
  std::vector<uint8_t> stale = old;
  EXPECT_EQ(EngineErrorOf([&] { c->OpenBlob(2, stale.data(), 1, false, true, size); }), OSTRAK_KEYORRECDELETED);
  EXPECT_EQ(stale, old) << "a failed open leaves the buffer alone";
  EXPECT_EQ(OpenBlobCount(*c), 0u);
}

TEST_F(BlobAccess, TheContainerHolds256Blobs) {
  std::vector<std::vector<uint8_t>> records;
  uint32_t size = 0;
  // Each open uses its own record buffer, as the handle is kept in the buffer; none of them is
  // transient, so all 256 stay open together.
  for (int i = 0; i < 256; ++i) {
    records.push_back(NewRecord(*c, {int64_t{i}}));
    c->OpenBlob(2, records.back().data(), 2, false, false, size);
  }
  std::vector<uint8_t> one = NewRecord(*c, {int64_t{999}});
  // Caught by hand because this is a platform exception known by its text, not an engine error
  // with a code.
  try {
    c->OpenBlob(2, one.data(), 2, false, false, size);
    ADD_FAILURE() << "the 257th opened";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Handle objects container capacity (256) exceeded");
  }
  // The refused open must leave no handle in the field, as nothing would stand behind it.
  EXPECT_EQ(FirstBlock(one, 2), 0u);
  c->FreeAllBlobs(true, false);
  EXPECT_EQ(OpenBlobCount(*c), 0u);
}

TEST_F(BlobAccess, DamagedChains) {
  // Offset 4 is a block's link and offset 14 the chain's total size. In the second case block 2
  // links to nothing, so the chain ends after 220 of its 330 bytes.
  struct Case {
    const char* what;
    int block;  // 1..3 of the chain
    uint32_t offset, value;
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"link past the block count", 1, 4, 999, OSTRAK_MEMOCORRUPT},
      {"chain shorter than its size", 2, 4, 0, OSTRAK_ENDOFBLOB},
      {"size no chain of the file holds", 1, 14, 0xFFFFFFF0u, OSTRAK_MEMOCORRUPT},
      {"loop", 2, 4, 0xFFFFFFFFu, OSTRAK_MEMOCORRUPT},  // back to the chain's first block
  };
  const std::string content(3 * kData, 'q');
  // Damage from earlier cases stays in the file; each case appends a record with a chain of its
  // own and looks only at that.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    c = OpenCursor(*db.Db, "blobs");
    const uint32_t n = Append(10, content, "");
    const uint32_t first = FirstBlock(Record(*c, n), 2);
    c.reset();
    // The chain's blocks are numbered in a row, so block 2 is first + 1. The loop's target is
    // known only now, after the append, and is put in here.
    Patch(first + static_cast<uint32_t>(k.block) - 1, k.offset, k.value == 0xFFFFFFFFu ? first : k.value);
    c = OpenCursor(*db.Db, "blobs");
    std::vector<uint8_t> r = Record(*c, n);
    uint32_t size = 0;
    EXPECT_EQ(EngineErrorOf([&] { c->OpenBlob(2, r.data(), 1, false, true, size); }), k.code);
    // An open that fails halfway must not leave its BLOB in the container.
    EXPECT_EQ(OpenBlobCount(*c), 0u);
  }
  // A loop met while writing: the chain's unused tail leads back to its start.
  c = OpenCursor(*db.Db, "blobs");
  const uint32_t n = Append(20, content, "");
  std::vector<uint8_t> r = Record(*c, n);
  const uint32_t first = FirstBlock(r, 2);
  ASSERT_EQ(c->SetToRecNo(static_cast<int32_t>(c->GetRecordCount())), true);
  r.assign(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  uint32_t size = 0;
  c->OpenBlob(2, r.data(), 2, false, true, size);
  // 110 bytes remain, exactly the first block. Blocks 2 and 3 hold no content any more but stay
  // linked behind it.
  c->TruncateBlob(2, r.data(), kData, false);
  c->ModifyRecord(r.data(), true, true, false);
  c.reset();
  Patch(first + 1, 4, first);  // block 2, past the content now, leads to block 1
  // The two links now run 1, 2, 1. Reading stops in block 1 and never follows them.
  Patch(first, 4, first + 1);
  c = OpenCursor(*db.Db, "blobs");
  ASSERT_TRUE(c->SetToRecNo(static_cast<int32_t>(c->GetRecordCount())));
  r.assign(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  c->OpenBlob(2, r.data(), 2, false, true, size);
  EXPECT_EQ(size, kData) << "the content ends before the loop";
  // 330 bytes need three blocks. PutBlob changes only the open BLOB in memory, so it succeeds; the
  // post then writes blocks 1 and 2 and is led back to 1, where it must stop with an error.
  c->PutBlob(2, r.data(), 0, content.data(), static_cast<uint32_t>(content.size()), false);
  EXPECT_EQ(EngineErrorOf([&] { c->ModifyRecord(r.data(), true, true, false); }), OSTRAK_MEMOCORRUPT);
  // The edit is cancelled and the BLOB dropped, so that the read below takes the stored record and
  // not the failed version.
  c->CancelRecord();
  c->FreeAllBlobs(true, false);
  EXPECT_EQ(Read(*c, 2, std::vector<uint8_t>(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize())),
            content.substr(0, kData))
      << "the record as it was";
}

// A compressed BLOB that stays open after its post keeps its plain content:
// it reads back plain, is not compressed twice, and its words move in the
// full-text index at the next post.
TEST_F(BlobAccess, ACompressedBlobPostedTwice) {
  const uint32_t n = Append(1, "", "kart alpha beta");
  std::vector<uint8_t> r = Record(*c, n);
  ASSERT_TRUE(c->SetToRecNo(1));
  r.assign(c->CurrentRecord(), c->CurrentRecord() + c->GetRecordSize());
  ASSERT_EQ(c->GetCurRecord(r.data(), true), 0);
  uint32_t size = 0;
  c->OpenBlob(3, r.data(), 2, false, false, size);  // not transient: stays open
  // The repeated words make it compress well, so stored and plain content are clearly different.
  const std::string first = "kart gamma delta gamma delta gamma delta gamma delta";
  c->TruncateBlob(3, r.data(), 0, false);
  c->PutBlob(3, r.data(), 0, first.data(), static_cast<uint32_t>(first.size()), false);
  c->ModifyRecord(r.data(), true, true, false);
  std::string back(first.size(), '\0');
  uint32_t read = 0;
  // Had the post left its compressed bytes in the open BLOB, they would be read here and packed
  // again by the next post.
  c->GetBlob(3, r.data(), 0, back.data(), static_cast<uint32_t>(back.size()), read, false);
  EXPECT_EQ(back.substr(0, read), first) << "plain after the post";
  // The second post of the same buffer, its BLOB still attached (the
  // pessimistic protocol compares no hash at the post).
  const std::string second = "pit finish split";
  c->TruncateBlob(3, r.data(), 0, false);
  c->PutBlob(3, r.data(), 0, second.data(), static_cast<uint32_t>(second.size()), false);
  EXPECT_EQ(EngineErrorOf([&] { c->ModifyRecord(r.data(), true, true, false); }), 0);
  // The open BLOB still holds the plain text; dropping it makes the next read go through the
  // stored bytes.
  c->FreeAllBlobs(true, false);
  std::vector<uint8_t> stored = Record(*c, n);
  EXPECT_EQ(Read(*c, 3, stored), second);
  // Inflating once has to give the text; content compressed twice would give zlib data here.
  EXPECT_EQ(PythonInflate(Chain(FirstBlock(stored, 3))), second) << "compressed once";
  // The words must have moved with the content: the full-text index is compared with the record as
  // stored, then its tree is checked from the root.
  EXPECT_TRUE(PartsOf(*c).text.CheckRecordText(stored.data(), n));
  EXPECT_TRUE(c->TextSearch("z", "finish", 6, second.data(), static_cast<int32_t>(second.size())));
  // The text index has to be selected first, since the root page and the current index below are
  // those of the selected one.
  CoreOf(*c).SelectIndex(kTextIndexSlot);
  EXPECT_EQ(c->Table()->GetIndexRootPage(kTextIndexSlot) != 0, true);
  const uint32_t root = c->GetIndexRootPage();
  EXPECT_TRUE(PartsOf(*c).tree.VerifyIndexSubtree(CoreOf(*c).CurrentIndex(), root, nullptr, 0));
}

}  // namespace
}  // namespace ostrak::testing
