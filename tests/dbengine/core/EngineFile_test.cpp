// The engine file: failures become engine errors with the file's name,
// short strings, sizes, region locks, and failed writes and flushes.
#include "dbengine/core/EngineFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/SharedFiles.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakEngineFile;
using ostrak_test::ErrorCodeOf;
using ostrak_test::ErrorTableOf;

class EngineFileTest : public ostrak_test::EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  void Name(TOstrakEngineFile& f, const std::string& base) {
    f.InMemory = GetParam();
    f.FileName = GetParam() ? "mem/" + base : dir_.Path(base);
  }
  ostrak_test::TempFolder dir_;
};

TEST_P(EngineFileTest, OpenFailuresCarryTheFileName) {
  TOstrakEngineFile f(&manager_);
  Name(f, "missing.dat");
  EXPECT_EQ(ErrorCodeOf([&] { f.Open(); }), ostrak::OSTRAK_OSENOENT);
  EXPECT_EQ(ErrorTableOf([&] { f.Open(); }), f.FileName);
  EXPECT_FALSE(f.Opened);
  EXPECT_EQ(f.Handle, 0);

  TOstrakEngineFile owner(&manager_);
  Name(owner, "held.dat");
  owner.CreateFile();  // a create is always for one opener
  TOstrakEngineFile other(&manager_);
  Name(other, "held.dat");
  EXPECT_EQ(ErrorCodeOf([&] { other.Open(); }), ostrak::OSTRAK_OSEACCES);
  EXPECT_EQ(ErrorCodeOf([&] { other.DeleteFile(); }), ostrak::OSTRAK_OSEACCES);
  owner.Close();
  EXPECT_EQ(owner.Handle, 0);
  other.Open();
  EXPECT_TRUE(other.Opened);
}

TEST_P(EngineFileTest, TransfersShortStringsAndSizes) {
  TOstrakEngineFile f(&manager_);
  Name(f, "s.dat");
  EXPECT_FALSE(f.SetRegionLock(true, 10, 1));
  EXPECT_EQ(f.Seek(0, 10), 0);
  EXPECT_EQ(f.GetFileSize(), 0);
  uint8_t b = 0;
  EXPECT_EQ(ErrorCodeOf([&] { f.Read(&b, 1, true); }), ostrak::OSTRAK_READERR);
  EXPECT_EQ(ErrorCodeOf([&] { f.Write(&b, 1); }), ostrak::OSTRAK_WRITEERR);
  f.Flush();  // nothing when not open

  f.CreateFile();
  f.WriteShortString(std::string(300, 'x'));
  EXPECT_EQ(f.GetFileSize(), 256);
  f.Seek(0, 0);
  EXPECT_EQ(f.Read(&b, 1, false), 1);
  EXPECT_EQ(b, 255);
  EXPECT_EQ(f.Seek(1, 0), 1);
  EXPECT_EQ(f.GetFileSize(), 256);
  EXPECT_EQ(f.Seek(1, 0), 1);  // the size leaves the position

  // At the end: the length byte is missing even for a short read.
  std::string text;
  f.Seek(2, 0);
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadShortString(text, true); }), ostrak::OSTRAK_READERR);
  // A length of 10 with 3 characters behind it.
  f.Seek(0, 0);
  f.Write(nullptr, 0);
  uint8_t image[] = {10, 'a', 'b', 'c'};
  f.Write(image, sizeof(image));
  f.Seek(0, 0);
  EXPECT_EQ(f.ReadShortString(text, true), 3);
  EXPECT_EQ(text, "abc");
  f.Seek(0, 0);
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadShortString(text, false); }), ostrak::OSTRAK_READERR);
  std::vector<uint8_t> buf(10);
  f.Seek(0, 0);
  EXPECT_EQ(f.Read(buf.data(), 10, true), 4);
  f.Seek(0, 0);
  EXPECT_EQ(ErrorCodeOf([&] { f.Read(buf.data(), 10, false); }), ostrak::OSTRAK_READERR);

  EXPECT_TRUE(f.SetRegionLock(true, 1000, 10));
  EXPECT_FALSE(f.SetRegionLock(true, 1005, 1));
  EXPECT_TRUE(f.SetRegionLock(false, 1000, 10));
  f.Flush();

  EXPECT_EQ(ErrorCodeOf([&] { f.RenameFile(f.FileName + ".x"); }), ostrak::OSTRAK_OSEACCES);
  f.Close();
  f.RenameFile(f.FileName + ".x");
  EXPECT_TRUE(f.FileExists());
  f.DeleteFile();
  EXPECT_FALSE(f.FileExists());
}

// Positioned transfers in memory and on disk: the bytes land where asked,
// a read past the end is short (an error unless allowed), a count of 0
// cuts nothing, and the position of the other transfers stays.
TEST_P(EngineFileTest, PositionedTransfersMeetTheSameBytes) {
  TOstrakEngineFile f(&manager_);
  Name(f, "at.dat");
  uint8_t b = 0;
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadAt(0, &b, 1, true); }), ostrak::OSTRAK_READERR);
  EXPECT_EQ(ErrorCodeOf([&] { f.WriteAt(0, &b, 1); }), ostrak::OSTRAK_WRITEERR);
  f.CreateFile();
  const uint8_t head[] = {1, 2, 3, 4};
  f.Write(head, sizeof(head));
  f.Seek(0, 1);
  const uint8_t tail[] = {8, 9};
  f.WriteAt(6, tail, sizeof(tail));
  f.WriteAt(2, nullptr, 0);  // no cut
  EXPECT_EQ(f.GetFileSize(), 8);
  std::vector<uint8_t> buf(8, 0xFF);
  EXPECT_EQ(f.ReadAt(0, buf.data(), 8, false), 8);
  EXPECT_EQ(buf, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 8, 9}));
  EXPECT_EQ(f.ReadAt(6, buf.data(), 8, true), 2);
  EXPECT_EQ(ErrorCodeOf([&] { f.ReadAt(6, buf.data(), 8, false); }), ostrak::OSTRAK_READERR);
  // A sequential read goes on from the position set before.
  EXPECT_EQ(f.Seek(1, 0), 1);
  EXPECT_EQ(f.Read(&b, 1, false), 1);
  EXPECT_EQ(b, 2);
  f.Close();
  f.DeleteFile();
}

// A cut at a size, in memory and on disk: shorter, longer (zeros) or at the
// end; the bytes before it stay, sequential transfers go on from their own
// position, and a closed file refuses.
TEST_P(EngineFileTest, TruncateAtSetsTheEndAndKeepsTheBytesBefore) {
  TOstrakEngineFile f(&manager_);
  Name(f, "cut.dat");
  EXPECT_EQ(ErrorCodeOf([&] { f.TruncateAt(0); }), ostrak::OSTRAK_WRITEERR);
  f.CreateFile();
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const struct {
    int64_t size;
    std::vector<uint8_t> left;
  } cases[] = {
      {5, {1, 2, 3, 4, 5}}, {8, {1, 2, 3, 4, 5, 6, 7, 8}}, {10, {1, 2, 3, 4, 5, 6, 7, 8, 0, 0}}, {0, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    f.WriteAt(0, bytes, sizeof(bytes));
    f.TruncateAt(8);
    f.Seek(0, 2);
    f.TruncateAt(c.size);
    EXPECT_EQ(f.GetFileSize(), c.size);
    std::vector<uint8_t> read(16, 0xFF);
    read.resize(static_cast<size_t>(f.ReadAt(0, read.data(), 16, true)));
    EXPECT_EQ(read, c.left);
  }
  f.WriteAt(0, bytes, sizeof(bytes));
  f.Seek(0, 3);
  f.TruncateAt(6);
  uint8_t b = 0;
  EXPECT_EQ(f.Read(&b, 1, false), 1);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(ErrorCodeOf([&] { f.TruncateAt(-1); }), ostrak::OSTRAK_WRITEERR);
  f.Close();
  EXPECT_EQ(ErrorCodeOf([&] { f.TruncateAt(0); }), ostrak::OSTRAK_WRITEERR);
  f.DeleteFile();
}

INSTANTIATE_TEST_SUITE_P(EngineFile, EngineFileTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

class EngineFileDisk : public ostrak_test::EngineTest {
 protected:
  ostrak_test::TempFolder dir_;
};

TEST_F(EngineFileDisk, DiskFullIsAWriteError) {
  std::string name = dir_.Path("full.dat");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    int code = 0;
    {
      TOstrakEngineFile f(&manager_);
      f.FileName = name;
      f.CreateFile();
      std::vector<uint8_t> data(4000, 1);
      code = ErrorCodeOf([&] { f.Write(data.data(), 4000); }) == ostrak::OSTRAK_WRITEERR ? 0 : 1;
      if (code == 0 && ErrorTableOf([&] { f.Write(data.data(), 4000); }) != name) code = 2;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A shared file whose system refuses flushes and truncations.
class RefusingFile : public ostrak::TOstrakMemoryFile {
 public:
  RefusingFile() : TOstrakMemoryFile(nullptr) {}
  bool Flush(uint32_t) override { return false; }
  int32_t Write(uint32_t handle, const void* buffer, int32_t count) override {
    return count == 0 ? -1 : TOstrakMemoryFile::Write(handle, buffer, count);
  }
};

TEST_F(EngineFileDisk, RefusedFlushAndTruncationAreWriteErrors) {
  RefusingFile shared;
  TOstrakEngineFile f(&manager_);
  f.FileName = "refusing.dat";
  f.SharedFile = &shared;
  f.Handle = shared.CreateFile();
  f.Opened = true;
  EXPECT_EQ(ErrorCodeOf([&] { f.Flush(); }), ostrak::OSTRAK_WRITEERR);
  EXPECT_EQ(ErrorTableOf([&] { f.Flush(); }), "refusing.dat");
  EXPECT_EQ(ErrorCodeOf([&] { f.Write(nullptr, 0); }), ostrak::OSTRAK_WRITEERR);
  uint8_t b = 1;
  f.Write(&b, 1);
  // Not through the registry: detach before the engine file goes.
  f.SharedFile = nullptr;
  f.Handle = 0;
  f.Opened = false;
}

}  // namespace
