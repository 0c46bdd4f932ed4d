// Shared files: memory blocks and their zero gaps, positions and sizes,
// handles, lock ranges, and the physical variant's first open.
#include "dbengine/core/SharedFiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakMemoryFile;
using ostrak::TOstrakPhysicalFile;

std::vector<uint8_t> Bytes(size_t n, uint8_t v) {
  return std::vector<uint8_t>(n, v);
}

TEST(SharedFiles, MemoryFilePositionsSizesAndBlocks) {
  TOstrakMemoryFile f(nullptr);
  uint32_t h = static_cast<uint32_t>(f.CreateFile());
  ASSERT_EQ(h, 1u);

  // 10 bytes across the first block boundary.
  std::vector<uint8_t> data{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(f.Seek(h, 0, 65530), 65530);
  EXPECT_EQ(f.Write(h, data.data(), 10), 10);
  EXPECT_EQ(f.GetSize(), 65540);
  EXPECT_EQ(f.BlockCount(), 2u);
  std::vector<uint8_t> back(10);
  f.Seek(h, 0, 65530);
  EXPECT_EQ(f.Read(h, back.data(), 10), 10);
  EXPECT_EQ(back, data);

  // Truncation at 100 keeps the blocks; at 0 frees them.
  f.Seek(h, 0, 100);
  EXPECT_EQ(f.Write(h, nullptr, 0), 0);
  EXPECT_EQ(f.GetSize(), 100);
  EXPECT_EQ(f.BlockCount(), 2u);
  f.Seek(h, 0, 0);
  EXPECT_EQ(f.Write(h, nullptr, 0), 0);
  EXPECT_EQ(f.GetSize(), 0);
  EXPECT_EQ(f.BlockCount(), 0u);

  // Reads at and past the end; seeks from the end.
  auto thousand = Bytes(1000, 7);
  f.Write(h, thousand.data(), 1000);
  std::vector<uint8_t> buf(100);
  f.Seek(h, 0, 950);
  EXPECT_EQ(f.Read(h, buf.data(), 100), 50);
  EXPECT_EQ(f.Seek(h, 1, 0), 1000);
  EXPECT_EQ(f.Read(h, buf.data(), 100), 0);
  f.Seek(h, 0, -5);
  EXPECT_EQ(f.Read(h, buf.data(), 10), 0);  // a negative position reads nothing
  auto tenThousand = Bytes(9000, 1);
  f.Seek(h, 0, 1000);
  f.Write(h, tenThousand.data(), 9000);
  EXPECT_EQ(f.Seek(h, 2, -512), 9488);
  EXPECT_EQ(f.Seek(h, 7, 123), 9488);  // unknown origin leaves the position
  EXPECT_EQ(f.Seek(99, 0, 10), 0);     // unknown handle
  EXPECT_EQ(f.Read(99, buf.data(), 10), 0);
}

TEST(SharedFiles, MemoryGapsAndCutRegionsReadAsZeros) {
  TOstrakMemoryFile f(nullptr);
  uint32_t h = static_cast<uint32_t>(f.CreateFile());
  // A gap that was never written.
  uint8_t one = 0xAB;
  f.Seek(h, 0, 70000);
  ASSERT_EQ(f.Write(h, &one, 1), 1);
  std::vector<uint8_t> gap(70000, 0xEE);
  f.Seek(h, 0, 0);
  ASSERT_EQ(f.Read(h, gap.data(), 70000), 70000);
  EXPECT_EQ(gap, std::vector<uint8_t>(70000, 0));

  // Written bytes, cut at 100, extended again: the old bytes do not return.
  auto full = Bytes(3000, 0xFF);
  f.Seek(h, 0, 0);
  f.Write(h, full.data(), 3000);
  f.Seek(h, 0, 100);
  f.Write(h, nullptr, 0);
  f.Seek(h, 0, 2999);
  f.Write(h, &one, 1);
  std::vector<uint8_t> back(3000);
  f.Seek(h, 0, 0);
  ASSERT_EQ(f.Read(h, back.data(), 3000), 3000);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(back[i], 0xFF) << i;
  for (int i = 100; i < 2999; ++i) ASSERT_EQ(back[i], 0) << i;
  EXPECT_EQ(back[2999], 0xAB);

  // Extension by a 0-byte write past the end reads zeros too.
  f.Seek(h, 0, 200000);
  f.Write(h, nullptr, 0);
  EXPECT_EQ(f.GetSize(), 200000);
  std::vector<uint8_t> tail(1000, 0xEE);
  f.Seek(h, 0, 199000);
  ASSERT_EQ(f.Read(h, tail.data(), 1000), 1000);
  EXPECT_EQ(tail, std::vector<uint8_t>(1000, 0));
}

TEST(SharedFiles, HandlesAreNeverReused) {
  TOstrakMemoryFile f(nullptr);
  int32_t first = f.OpenFile();
  EXPECT_EQ(first, 1);
  f.CloseFile(1);
  EXPECT_EQ(f.OpenCount(), 0);
  EXPECT_EQ(f.OpenFile(), 2);
  f.CloseFile(77);  // unknown: nothing changes
  EXPECT_EQ(f.OpenCount(), 1);
  uint8_t b = 0;
  EXPECT_EQ(f.Write(1, &b, 1), 0);  // the closed handle writes nothing
}

TEST(SharedFiles, LockRanges) {
  TOstrakMemoryFile f(nullptr);
  struct Step {
    bool lock;
    uint64_t offset, length;
    bool expected;
  } steps[] = {
      {true, 100, 100, true},                    // [100,199]
      {true, 200, 100, true},                    // [200,299]
      {true, 150, 101, false},                   // overlaps both
      {true, 199, 1, false},                     // last byte of the first
      {true, 100, 1, false},                     // same start
      {true, 50, 51, false},                     // reaches 100
      {true, 50, 50, true},                      // [50,99]
      {true, 0, 0, false},                       // empty range
      {true, UINT64_MAX, 2, false},              // past the last byte
      {true, 0x7FFFFFFFFFFFFFFFull, 1, true},    // the last byte
      {true, 0x7FFFFFFFFFFFFFF0ull, 17, false},  // beyond it
      {false, 100, 5, true},                     // any length releases the range at 100
      {false, 150, 10, false},                   // no range starts there
      {true, 150, 10, true},                     // the space is free now
  };
  for (const auto& s : steps) {
    bool r = s.lock ? f.LockRange(s.offset, s.length) : f.UnlockRange(s.offset, s.length);
    EXPECT_EQ(r, s.expected) << (s.lock ? "lock " : "unlock ") << s.offset << "+" << s.length;
  }
}

TEST(SharedFiles, PhysicalFirstOpen) {
  ostrak_test::TempFolder dir;
  {
    TOstrakPhysicalFile missing(nullptr);
    missing.FileName = dir.Path("none.dat");
    EXPECT_EQ(missing.OpenFile(), -11010);
  }
  std::string name = dir.Path("f.dat");
  TOstrakPhysicalFile f(nullptr);
  f.FileName = name;
  uint32_t h = static_cast<uint32_t>(f.CreateFile());
  ASSERT_EQ(h, 1u);
  auto data = Bytes(10000, 3);
  EXPECT_EQ(f.Write(h, data.data(), 10000), 10000);
  EXPECT_EQ(f.Seek(h, 2, -512), 9488);
  EXPECT_EQ(f.GetSize(), 10000);
  EXPECT_TRUE(f.Flush(h));
  f.CloseFile(h);
  EXPECT_FALSE(f.IsOsOpen());

  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  TOstrakPhysicalFile ro(nullptr);
  ro.FileName = name;
  EXPECT_EQ(ro.OpenFile(), 1);
  EXPECT_TRUE(ro.ReadOnly);
  EXPECT_TRUE(ro.ReadOnlyAttribute);
  uint8_t b = 1;
  EXPECT_EQ(ro.Write(1, &b, 1), -1);
  ro.CloseFile(1);
  ::chmod(name.c_str(), 0644);
}

// A file made here leaves out a cut to the size it knows the file has; every
// other cut reaches the disk, also after writes at the handle's position,
// whose end it does not follow.
TEST(SharedFiles, PhysicalCutsLeaveTheFileAtTheirSize) {
  ostrak_test::TempFolder dir;
  const std::string name = dir.Path("cut.dat");
  TOstrakPhysicalFile f(nullptr);
  f.FileName = name;
  f.Exclusive = true;
  const uint32_t h = static_cast<uint32_t>(f.CreateFile());
  ASSERT_EQ(h, 1u);
  const auto diskSize = [&] {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  const auto data = Bytes(300, 7);
  struct Step {
    const char* what;
    int64_t offset;  // of WriteAt; -1: Write at the handle's position
    int32_t count;   // 0: a cut at `offset`
    int64_t size;    // on disk afterwards
  };
  const Step steps[] = {
      {"cut of the new file", 0, 0, 0},        {"write past the end", 100, 50, 150},
      {"cut to nothing", 0, 0, 0},             {"write past the end again", 100, 50, 150},
      {"cut inside", 120, 0, 120},             {"cut at the end", 120, 0, 120},
      {"cut beyond the end", 200, 0, 200},     {"write inside", 10, 20, 200},
      {"write at the position", -1, 300, 300}, {"cut to the size before it", 200, 0, 200},
      {"cut at the end again", 200, 0, 200},   {"cut to nothing again", 0, 0, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.offset < 0) {
      ASSERT_EQ(f.Seek(h, 0, 0), 0);
      EXPECT_EQ(f.Write(h, data.data(), s.count), s.count);
    } else {
      EXPECT_EQ(f.WriteAt(h, data.data(), s.count, s.offset), s.count);
    }
    EXPECT_EQ(diskSize(), s.size);
  }
  f.CloseFile(h);
}

// The bytes of the file `name` on disk.
static std::vector<uint8_t> FileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A fresh temporary file of the session's own folder with a header at 0 and
// definitions at 24320 written to it (and so held); its handle.
static uint32_t CreateHeldFile(TOstrakPhysicalFile& f, const std::string& name, const std::vector<uint8_t>& header,
                               const std::vector<uint8_t>& defs) {
  f.FileName = name;
  f.Exclusive = true;
  f.Temporary = true;
  const auto h = static_cast<uint32_t>(f.CreateFile());
  f.OwnFolder = true;
  EXPECT_EQ(f.WriteAt(h, header.data(), static_cast<int32_t>(header.size()), 0), static_cast<int32_t>(header.size()));
  EXPECT_EQ(f.WriteAt(h, defs.data(), static_cast<int32_t>(defs.size()), 24320), static_cast<int32_t>(defs.size()));
  return h;
}

// A fresh temporary file of the session's own folder holds its first small
// writes (a table's header and definitions) instead of writing them: a
// positioned read sees them, and any other use of the file finds them on
// the disk first, in place, as if written at once; a spare or a cut to
// nothing drops them unwritten.
TEST(SharedFiles, PhysicalHeldWritesReachTheDiskBeforeAnyOtherUse) {
  ostrak_test::TempFolder dir;
  const std::string name = dir.Path("held.dat");
  const auto onDisk = [&] { return FileBytes(name); };
  auto header = Bytes(2048, 0x11), defs = Bytes(768, 0x22), unit = Bytes(512, 0x33), run = Bytes(65536, 0x55);
  // The file as written at once: the header, zeros, the definitions.
  std::vector<uint8_t> image(24320 + 768, 0);
  std::copy(header.begin(), header.end(), image.begin());
  std::copy(defs.begin(), defs.end(), image.begin() + 24320);
  struct Use {
    const char* what;
    std::function<void(TOstrakPhysicalFile&, uint32_t)> run;
    std::function<void(std::vector<uint8_t>&)> expect;  // on the image
  };
  const auto none = [](std::vector<uint8_t>&) {};
  const Use uses[] = {
      {"a write past them, too large to hold",
       [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_EQ(f.WriteAt(h, run.data(), 65536, 30000), 65536); },
       [&](std::vector<uint8_t>& v) {
         v.resize(30000 + 65536, 0);
         std::copy(run.begin(), run.end(), v.begin() + 30000);
       }},
      {"a small write past them, held with them",
       [&](TOstrakPhysicalFile& f, uint32_t h) {
         EXPECT_EQ(f.WriteAt(h, unit.data(), 512, 30000), 512);
         EXPECT_EQ(f.WriteAt(h, nullptr, 0, 30512), 0);
         f.CloseFile(h);
       },
       [&](std::vector<uint8_t>& v) {
         v.resize(30512, 0);
         std::copy(unit.begin(), unit.end(), v.begin() + 30000);
       }},
      {"a write over part of one", [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_EQ(f.WriteAt(h, unit.data(), 512, 1800), 512); },
       [&](std::vector<uint8_t>& v) { std::copy(unit.begin(), unit.end(), v.begin() + 1800); }},
      {"a read at the handle's position",
       [&](TOstrakPhysicalFile& f, uint32_t h) {
         uint8_t b[4] = {};
         ASSERT_EQ(f.Seek(h, 0, 24320), 24320);
         EXPECT_EQ(f.Read(h, b, 4), 4);
         EXPECT_EQ(b[3], 0x22);
       },
       none},
      {"the size", [&](TOstrakPhysicalFile& f, uint32_t) { EXPECT_EQ(f.GetSize(), 25088); }, none},
      {"a mapped read",
       [&](TOstrakPhysicalFile& f, uint32_t) {
         uint8_t b[4] = {};
         EXPECT_EQ(f.ReadMapped(b, 4, 2044, -1), 4);
         EXPECT_EQ(b[0], 0x11);
         EXPECT_EQ(b[3], 0x11);
       },
       none},
      {"a flush", [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_TRUE(f.Flush(h)); }, none},
      {"a cut inside", [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_EQ(f.WriteAt(h, nullptr, 0, 1000), 0); },
       [&](std::vector<uint8_t>& v) { v.resize(1000); }},
      {"a second open",
       [&](TOstrakPhysicalFile& f, uint32_t) {
         // Refused or not (the file is exclusive), its bytes are on disk.
         const int32_t second = f.OpenFile();
         if (second > 0) f.CloseFile(static_cast<uint32_t>(second));
       },
       none},
      {"the last close", [&](TOstrakPhysicalFile& f, uint32_t h) { f.CloseFile(h); }, none},
      {"a spare", [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_TRUE(f.KeepAsSpare(h)); },
       [&](std::vector<uint8_t>& v) { v.clear(); }},
      {"a cut to nothing", [&](TOstrakPhysicalFile& f, uint32_t h) { EXPECT_EQ(f.WriteAt(h, nullptr, 0, 0), 0); },
       [&](std::vector<uint8_t>& v) { v.clear(); }},
  };
  for (const Use& use : uses) {
    SCOPED_TRACE(use.what);
    TOstrakPhysicalFile f(nullptr);
    const uint32_t h = CreateHeldFile(f, name, header, defs);
    ASSERT_EQ(h, 1u);
    // A change inside a held run is held too.
    header[5] = 0x44;
    ASSERT_EQ(f.WriteAt(h, header.data() + 5, 1, 5), 1);
    std::vector<uint8_t> expected = image;
    expected[5] = 0x44;
    header[5] = 0x11;
    EXPECT_TRUE(onDisk().empty());
    EXPECT_EQ(f.SizeInPlace(), 25088);
    // Read back from what is held: zeros between the runs, short at the end.
    std::vector<uint8_t> back(30000, 0xEE);
    ASSERT_EQ(f.ReadAt(h, back.data(), 30000, 0), 25088);
    back.resize(25088);
    EXPECT_EQ(back, expected);
    EXPECT_EQ(f.ReadAt(h, back.data(), 10, 25088), 0);
    use.run(f, h);
    use.expect(expected);
    EXPECT_EQ(onDisk(), expected);
    if (f.IsOsOpen() && !f.IsSpare()) f.CloseFile(h);
    f.DropSpare();
    EXPECT_EQ(onDisk(), expected);
    std::remove(name.c_str());
  }
}

// Writing the held runs out can fail (here: a file size limit lets only
// part of the first run reach the disk). They stay held and read as
// written; the next use writes them all; a spare made after a failure is cut
// to nothing on disk.
TEST(SharedFiles, PhysicalHeldWritesStayHeldWhenWritingThemOutFails) {
  ostrak_test::TempFolder dir;
  const std::string name = dir.Path("failing.dat");
  const auto onDisk = [&] { return FileBytes(name); };
  const auto header = Bytes(2048, 0x11), defs = Bytes(768, 0x22);
  std::vector<uint8_t> image(24320 + 768, 0);
  std::copy(header.begin(), header.end(), image.begin());
  std::copy(defs.begin(), defs.end(), image.begin() + 24320);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  const auto limitTo = [&](rlim_t bytes) {
    rlimit limit = saved;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  };
  for (const bool spare : {false, true}) {
    SCOPED_TRACE(spare ? "made a spare after the failure" : "written on the next use");
    TOstrakPhysicalFile f(nullptr);
    const uint32_t h = CreateHeldFile(f, name, header, defs);
    ASSERT_EQ(h, 1u);
    limitTo(1000);
    EXPECT_FALSE(f.Flush(h));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(onDisk().size(), 1000u);
    std::vector<uint8_t> back(image.size(), 0xEE);
    EXPECT_EQ(f.ReadAt(h, back.data(), static_cast<int32_t>(back.size()), 0), static_cast<int32_t>(image.size()));
    EXPECT_EQ(back, image);
    // Nothing more is held meanwhile: this one is written at once.
    const auto unit = Bytes(100, 0x33);
    if (spare) {
      EXPECT_TRUE(f.KeepAsSpare(h));
      EXPECT_TRUE(onDisk().empty());
      f.DropSpare();
    } else {
      EXPECT_EQ(f.WriteAt(h, unit.data(), 100, 26000), 100);
      std::vector<uint8_t> expected = image;
      expected.resize(26100, 0);
      std::fill(expected.begin() + 26000, expected.end(), 0x33);
      EXPECT_EQ(onDisk(), expected);
      f.CloseFile(h);
    }
    std::remove(name.c_str());
  }
  ::signal(SIGXFSZ, previous);
}

}  // namespace
