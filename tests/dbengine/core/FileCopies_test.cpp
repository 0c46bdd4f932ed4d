// File copies: raw and compressed streams round trip, replace the target
// whole, skip exactly, refuse damaged input and report progress.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineFile.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/core/SharedFiles.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakEngineFile;
using ostrak_test::ErrorCodeOf;

// Copies engine files to named files and open streams and back, raw at level 0 and compressed
// above it, and checks the restored bytes. Pattern supplies repeatable data, Make puts it in a new
// open file and Contents reads a file back whole. A compressed stream starts with a 16-byte marker
// and a level byte, followed by blocks of up to 65536 source bytes, each behind its own length.
// Open streams carry a position from one call to the next, so the tests rewind them before reading
// what they wrote.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    // Unsigned arithmetic wraps, so the fixed seed gives the same bytes on every run. The noise
    // takes the top byte because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    // Half text-like, half noise, so compression does something either way.
    v[i] = (i / 1000) % 2 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>('a' + i % 7);
  }
  return v;
}

class FileCopiesTest : public ostrak_test::EngineTest {
 protected:
  // Returns an open file positioned at its start and owned by the caller. Memory files use the
  // bare name; disk files are placed in the test's temporary folder.
  std::unique_ptr<TOstrakEngineFile> Make(const std::string& name, const std::vector<uint8_t>& data,
                                          bool inMemory = true) {
    auto f = std::make_unique<TOstrakEngineFile>(&manager_);
    f->InMemory = inMemory;
    f->FileName = inMemory ? name : dir_.Path(name);
    f->CreateFile();
    // An empty vector may have no buffer to point to, so nothing is written for it.
    if (!data.empty()) f->Write(data.data(), static_cast<int32_t>(data.size()));
    f->Seek(0, 0);
    return f;
  }
  // Leaves the file positioned at its end, so a caller that goes on to read must seek first.
  std::vector<uint8_t> Contents(TOstrakEngineFile& f) {
    std::vector<uint8_t> v(static_cast<size_t>(f.GetFileSize()));
    f.Seek(0, 0);
    if (!v.empty()) f.Read(v.data(), static_cast<int32_t>(v.size()), false);
    return v;
  }
  ostrak_test::TempFolder dir_;
};

TEST_F(FileCopiesTest, MarkerIsTheDigestOfTheFixedText) {
  const auto& m = ostrak::CompressionMarker();
  // 32 hex digits and a terminator. Each snprintf writes two digits and a zero that the next round
  // overwrites; the last zero ends the string.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", m[i]);
  // md5sum of the 11 characters, without a line end.
  EXPECT_STREQ(hex, "793a1351a1dd88cd7c258eda7b03921b");
}

TEST_F(FileCopiesTest, RoundTripsThroughNamedFilesAndStreams) {
  // The sizes sit around the block size of 65536: nothing, one byte, one short of a block, exactly
  // one, one over, and 200000 for several blocks with a partial last one.
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{200000}}) {
    for (uint8_t level : {uint8_t{0}, uint8_t{6}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes, level " + std::to_string(level));
      auto data = Pattern(size);
      auto src = Make("src.dat", data);
      src->CopyToNamedFile("copy.bak", level, 10, {});
      // Restored over a longer file: nothing of its tail stays.
      auto target = Make("target.dat", std::vector<uint8_t>(size + 70000, 0xEE));
      target->CopyFromNamedFile("copy.bak", 10, {});
      EXPECT_EQ(Contents(*target), data);

      // Two streams back to back in one file, then read, skipped and read.
      auto stream = Make("stream.bak", {});
      // The second copy starts where the first one left the stream, so the two lie end to end with
      // no gap.
      src->CopyToFile(*stream, level, 10, {});
      src->CopyToFile(*stream, level, 10, {});
      // A sentinel behind both copies: if the copy and the skip together consumed one byte too
      // many or too few, the read below would not return 0x5A.
      uint8_t tail = 0x5A;
      stream->Write(&tail, 1);
      stream->Seek(0, 0);
      auto back = Make("back.dat", std::vector<uint8_t>(3, 1));
      // The count is in restored bytes, not stream bytes. It tells the copy where to stop, as the
      // stream goes on with a second copy.
      back->CopyFromFile(*stream, static_cast<int64_t>(size), 10, {});
      EXPECT_EQ(Contents(*back), data);
      back->SkipInFile(*stream, static_cast<int64_t>(size));
      uint8_t after = 0;
      EXPECT_EQ(stream->Read(&after, 1, false), 1);
      EXPECT_EQ(after, 0x5A);
      // An empty source still gets its header of 16 marker bytes and the level byte, and no block:
      // two copies and the sentinel make 2 * 17 + 1 = 35.
      if (level > 0 && size == 0) {
        EXPECT_EQ(stream->GetFileSize(), 2 * 17 + 1);
      }

      for (const char* n : {"src.dat", "copy.bak", "target.dat", "stream.bak", "back.dat"})
        ostrak::SharedFiles(manager_).DeleteSharedFile(n, true);
    }
  }
}

TEST_F(FileCopiesTest, SkippingRawDataMovesExactlyTheCount) {
  auto stream = Make("raw.bak", Pattern(100000));
  TOstrakEngineFile other(&manager_);
  other.SkipInFile(*stream, 70000);
  // Moving by 0 from the current position returns the position itself. 70000 lies 4464 bytes into
  // the second block, so the skip cannot have been rounded to whole blocks.
  EXPECT_EQ(stream->Seek(1, 0), 70000);
}

// A memory file that counts the reads made on it.
class CountingSource : public ostrak::TOstrakMemoryFile {
 public:
  CountingSource() : TOstrakMemoryFile(nullptr) {}
  int32_t Read(uint32_t handle, void* buffer, int32_t count) override {
    ++reads;
    return TOstrakMemoryFile::Read(handle, buffer, count);
  }
  int reads = 0;
};

TEST_F(FileCopiesTest, ARawCopyOfWholeBlocksReadsOnceMore) {
  // A read shorter than a block ends the copy. 65535 bytes come back short at once, so one read is
  // enough; 65536 fill a block and need a second read that finds nothing; 131072 need three.
  for (int32_t size : {65536, 65535, 131072}) {
    CountingSource source;
    int32_t h = source.CreateFile();
    auto data = Pattern(static_cast<size_t>(size));
    source.Write(static_cast<uint32_t>(h), data.data(), size);
    ostrak::TOstrakMemoryFile dest(nullptr);
    int32_t hd = dest.CreateFile();
    // Restarts the count so that it covers the copy alone.
    source.reads = 0;
    ostrak::SharedFiles(manager_).CopyFileToOpen(&source, h, &dest, hd, 0, {}, 10);
    EXPECT_EQ(source.reads, size / 65536 + 1) << size;
    EXPECT_EQ(dest.GetSize(), size);
  }
}

TEST_F(FileCopiesTest, OtherZlibReadsEachBlockAsOneSourceChunk) {
  // The independent check needs an interpreter with zlib; where there is none, the test is skipped
  // instead of failing.
  if (std::system("python3 -c 'import zlib' 2>/dev/null") != 0)
    GTEST_SKIP() << "python3 with zlib not found";
  auto data = Pattern(200000);
  // Made on disk, since another process has to open both the source and the copy.
  auto src = Make("src.dat", data, false);
  src->CopyToNamedFile(dir_.Path("copy.bak"), 9, 10, {});
  std::string script = dir_.Path("check.py");
  {
    std::ofstream py(script);
    // Walks the stream by its layout: marker, level at offset 16, then from offset 17 a
    // little-endian 32-bit length and that many bytes, which must inflate on their own. 200000
    // bytes split into three blocks of 65536 and a rest of 3392.
    py << "import sys, zlib, struct, hashlib\n"
          "raw = open(sys.argv[1], 'rb').read()\n"
          "s = open(sys.argv[2], 'rb').read()\n"
          "assert s[:16] == hashlib.md5(b'OSTRAK-COPY').digest(), 'marker'\n"
          "assert s[16] == 9, 'level'\n"
          "p, out, sizes = 17, b'', []\n"
          "while p < len(s):\n"
          "    (n,) = struct.unpack('<i', s[p:p + 4]); p += 4\n"
          "    block = zlib.decompress(s[p:p + n]); p += n\n"
          "    sizes.append(len(block)); out += block\n"
          "assert sizes == [65536, 65536, 65536, 3392], sizes\n"
          "assert out == raw, 'data'\n";
  }
  std::string cmd = "python3 " + script + " " + src->FileName + " " + dir_.Path("copy.bak");
  src->Close();
  // A failed assert ends the script with a nonzero status, so 0 means that every check in it held.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(FileCopiesTest, DamagedStreamsAreRefused) {
  const auto& marker = ostrak::CompressionMarker();
  auto header = [&] {
    std::vector<uint8_t> v(marker.begin(), marker.end());
    v.push_back(6);
    return v;
  };
  // Appends a length low byte first, as the stream stores it. The cast to unsigned makes -1 come
  // out as four 0xFF bytes.
  auto le = [](std::vector<uint8_t>& v, int32_t n) {
    for (int i = 0; i < 4; ++i)
      v.push_back(static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i)));
  };
  // A valid block of 65536 zeros and one of 10 bytes.
  auto src = Make("zeros.dat", std::vector<uint8_t>(65536 + 10, 0));
  auto good = Make("good.bak", {});
  src->CopyToFile(*good, 6, 10, {});
  auto goodBytes = Contents(*good);

  struct Case {
    const char* what;
    std::vector<uint8_t> stream;
    // How many restored bytes the copy asks for, which is independent of the length of the damaged
    // stream.
    int64_t count;
    uint16_t code;
  };
  std::vector<Case> cases;
  {
    auto v = header();
    le(v, -1);
    cases.push_back({"negative length", v, 100, ostrak::OSTRAK_UNCOMPRESS});
  }
  {
    auto v = header();
    // One more than 2 * 65536. All the announced bytes are present, so the refusal comes from the
    // length and not from missing input.
    le(v, 131073);
    v.resize(v.size() + 131073, 0);
    cases.push_back({"length above the limit", v, 100, ostrak::OSTRAK_UNCOMPRESS});
  }
  {
    // Two of the four length bytes, then the end of the stream.
    auto v = header();
    v.push_back(5);
    v.push_back(0);
    cases.push_back({"partial length", v, 100, ostrak::OSTRAK_UNCOMPRESS});
  }
  {
    auto v = header();
    // Announces 50 bytes and supplies 10.
    le(v, 50);
    v.resize(v.size() + 10, 0);
    cases.push_back({"partial block", v, 100, ostrak::OSTRAK_UNCOMPRESS});
  }
  // The first block restores 65536 bytes where 1000 were asked for; it is refused, not cut to fit.
  cases.push_back({"block inflating beyond the count", goodBytes, 1000, ostrak::OSTRAK_UNCOMPRESS});
  // The blocks hold 65546 bytes and the count asks for 65547. Running out between intact blocks is
  // a read error, unlike damage inside one.
  cases.push_back({"input ends before the count", goodBytes, 65536 + 11, ostrak::OSTRAK_READERR});
  {
    // A zero length carries no data, so it counts as the end of the input, here 10 bytes too
    // early.
    auto v = header();
    le(v, 0);
    cases.push_back({"a zero length before the count", v, 10, ostrak::OSTRAK_READERR});
  }
  cases.push_back({"raw input ends before the count", std::vector<uint8_t>(100, 1), 101,
                   ostrak::OSTRAK_READERR});
  {
    auto v = header();
    // The block starts with a regular zlib header, so the failure comes from the data behind it.
    le(v, 6);
    for (uint8_t b : {0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0xFF}) v.push_back(b);
    cases.push_back({"garbage block", v, 10, ostrak::OSTRAK_UNCOMPRESS});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto stream = Make("bad.bak", c.stream);
    auto target = Make("t.dat", {});
    EXPECT_EQ(ErrorCodeOf([&] { target->CopyFromFile(*stream, c.count, 10, {}); }), c.code);
    // The failed copy has moved the stream; the skip has to meet the same damage from the start.
    stream->Seek(0, 0);
    TOstrakEngineFile skipper(&manager_);
    uint16_t skip = ErrorCodeOf([&] { skipper.SkipInFile(*stream, c.count); });
    // A skip stops quietly where the input ends; damaged blocks still raise.
    if (c.code == ostrak::OSTRAK_UNCOMPRESS) {
      EXPECT_EQ(skip, c.code);
    }
    // Both files are closed before they are deleted, because an open file cannot be, and the next
    // case creates the same names again.
    stream->Close();
    target->Close();
    ostrak::SharedFiles(manager_).DeleteSharedFile("bad.bak", true);
    ostrak::SharedFiles(manager_).DeleteSharedFile("t.dat", true);
  }
  // A named restore of a damaged stream raises too and frees the source.
  auto bad = Make("named.bak", cases[0].stream);
  bad->Close();
  auto target = Make("t2.dat", {});
  EXPECT_EQ(ErrorCodeOf([&] { target->CopyFromNamedFile("named.bak", 10, {}); }),
            ostrak::OSTRAK_UNCOMPRESS);
  // A delete is refused while a file is open, so 0 shows that the failed restore closed its
  // source.
  EXPECT_EQ(ostrak::SharedFiles(manager_).DeleteSharedFile("named.bak", true), 0);
}

TEST_F(FileCopiesTest, ProgressSteps) {
  std::vector<std::pair<std::string, uint16_t>> calls;
  auto record = [&](const std::string& name, uint16_t percent) {
    calls.emplace_back(name, percent);
  };
  // With no bytes to copy there is no percentage to work out, yet the start and the end are still
  // reported.
  auto empty = Make("empty.dat", {});
  empty->CopyToNamedFile("empty.bak", 0, 25, record);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("empty.dat"), uint16_t{0}));
  EXPECT_EQ(calls[1].second, 100);

  calls.clear();
  auto big = Make("big.dat", Pattern(10 * 65536));
  big->CopyToNamedFile("big.bak", 0, 25, record);
  std::vector<uint16_t> percents;
  for (auto& c : calls) percents.push_back(c.second);
  // Each of the ten blocks adds 10 percent, and a call follows once at least 25 have passed since
  // the last one: 30, 60, 90. The final 100 comes from the end of the copy, as 90 to 100 is less
  // than a step.
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 30, 60, 90, 100}));

  calls.clear();
  auto back = Make("back.dat", {});
  back->CopyFromNamedFile("big.bak", 50, record);
  percents.clear();
  for (auto& c : calls) percents.push_back(c.second);
  // Here the last block reaches 100 by a full step and the end reports it once more, so a callback
  // must accept 100 twice.
  EXPECT_EQ(percents, (std::vector<uint16_t>{0, 50, 100, 100}));
  // The name passed is that of the file the method was called on, in a backup and in a restore
  // alike.
  EXPECT_EQ(calls[0].first, "back.dat");
}

}  // namespace
