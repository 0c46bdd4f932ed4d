#include "platform/WinFile.h"

#include "platform/FileEvents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTop = 0x7FFFFFFFFFFFFFFFull;  // 2^63 - 1
// The engine's lock layout.
constexpr uint64_t kDataLockBase = kTop;
constexpr uint64_t kRecordAreaSize = 1000000000ull;
constexpr uint64_t kRegionSize = 65535;
constexpr uint64_t kTransactionBase = kTop - 65535;      // 2^63 - 65536
constexpr uint64_t kReadTableBase = kTransactionBase - 4096;
constexpr uint64_t kSemaphoreBase = kDataLockBase - kRecordAreaSize;

// Refusals come back without waiting for the holder: the calls never block
// or retry. The bound only tells such a wait from a reply; the peer's round
// trip through its pipes takes milliseconds.
constexpr auto kAtOnce = std::chrono::seconds(10);

// A forked process that makes file calls on command, one at a time, through
// a pair of pipes, so that the test orders every step. It opens its own files
// and closes everything it inherited.
class Peer {
 public:
  enum Op : int32_t { kOpen, kClose, kLock, kUnlock, kDelete, kRename, kDropPrivileges, kExit };
  struct Request {
    Op op;
    int32_t handle;
    uint64_t a, b;
    bool readOnly, exclusive;
    char path[1024];
    char path2[1024];
  };
  struct Reply {
    int64_t value;
    uint32_t error;
  };

  Peer() {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      for (int fd = 3; fd < 1024; ++fd)
        if (fd != down[0] && fd != up[1]) ::close(fd);
      Serve(down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = up[0];
  }
  ~Peer() {
    if (pid_ > 0) Exit();
    ::close(to_);
    ::close(from_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Reply Call(Request r) {
    if (!WriteAll(to_, &r, sizeof r)) return {-1, 9999};
    Reply rep{};
    if (!ReadAll(from_, &rep, sizeof rep)) return {-1, 9999};
    return rep;
  }
  Reply Open(const std::string& p, bool readOnly, bool exclusive) {
    return Call(Make(kOpen, -1, 0, 0, p, "", readOnly, exclusive));
  }
  Reply Close(int32_t h) { return Call(Make(kClose, h, 0, 0)); }
  Reply Lock(int32_t h, uint64_t off, uint64_t len) { return Call(Make(kLock, h, off, len)); }
  Reply Unlock(int32_t h, uint64_t off, uint64_t len) { return Call(Make(kUnlock, h, off, len)); }
  Reply DropPrivileges() { return Call(Make(kDropPrivileges, -1, 0, 0)); }
  // Ends the child without closing anything: the system must free its locks.
  void Exit() {
    Request r = Make(kExit, -1, 0, 0);
    (void)WriteAll(to_, &r, sizeof r);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static Request Make(Op op, int32_t h, uint64_t a, uint64_t b, const std::string& p = "",
                      const std::string& p2 = "", bool readOnly = false, bool exclusive = false) {
    Request r{};
    r.op = op;
    r.handle = h;
    r.a = a;
    r.b = b;
    r.readOnly = readOnly;
    r.exclusive = exclusive;
    std::snprintf(r.path, sizeof r.path, "%s", p.c_str());
    std::snprintf(r.path2, sizeof r.path2, "%s", p2.c_str());
    return r;
  }
  static bool WriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, c, n);
      if (w <= 0) return false;
      c += w;
      n -= size_t(w);
    }
    return true;
  }
  static bool ReadAll(int fd, void* p, size_t n) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
      ssize_t r = ::read(fd, c, n);
      if (r <= 0) return false;
      c += r;
      n -= size_t(r);
    }
    return true;
  }
  [[noreturn]] static void Serve(int in, int out) {
    Request r{};
    while (ReadAll(in, &r, sizeof r)) {
      Reply rep{};
      switch (r.op) {
        case kOpen: rep.value = WinOpenFile(r.path, r.readOnly, r.exclusive); break;
        case kClose: rep.value = WinCloseFile(r.handle); break;
        case kLock: rep.value = WinLockFile(r.handle, r.a, r.b); break;
        case kUnlock: rep.value = WinUnlockFile(r.handle, r.a, r.b); break;
        case kDelete: rep.value = WinDeleteFile(r.path); break;
        case kRename: rep.value = WinRenameFile(r.path, r.path2); break;
        case kDropPrivileges:
          rep.value = ::geteuid() != 0 || (::setgid(65534) == 0 && ::setuid(65534) == 0);
          break;
        case kExit: ::_exit(0);
      }
      rep.error = GetLastWinError();
      if (!WriteAll(out, &rep, sizeof rep)) break;
    }
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/winfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);  // reachable by a child that gave up root
  }
  void TearDown() override {
    winfile_testing::ForceNetworkShare(false);
    winfile_testing::ForceCrossDevice(false);
    winfile_testing::FailCrossDeviceCopyAfter(-1);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string MakeFile(const std::string& name, const std::string& bytes, mode_t mode = 0644) {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    ::chmod(p.c_str(), mode);
    return p;
  }
  static std::string Contents(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

// Runs `f` and checks that it returned without waiting.
template <typename F>
auto AtOnce(F&& f) {
  auto start = std::chrono::steady_clock::now();
  auto r = f();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  return r;
}

TEST_F(WinFileTest, ByteRangeLocksFollowWindowsRulesAcrossHandlesAndProcesses) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network share path" : "local path");
    winfile_testing::ForceNetworkShare(network);
    std::string path = MakeFile(network ? "net.dat" : "local.dat", "data");
    Peer child;
    int32_t p1 = WinOpenFile(path, false, false);
    int32_t p2 = WinOpenFile(path, false, false);
    auto c = child.Open(path, false, false);
    ASSERT_GE(p1, 0);
    ASSERT_GE(p2, 0);
    ASSERT_GE(c.value, 0) << c.error;
    int32_t ch = int32_t(c.value);

    enum Who { P1, P2, C };
    struct Step {
      Who who;
      bool lock;
      uint64_t offset, length;
      bool ok;
      uint32_t error;
    } steps[] = {
        {P1, true, 100, 10, true, 0},
        {P1, true, 100, 10, false, kErrorLockViolation},  // the same range through the same handle
        {P1, true, 105, 10, false, kErrorLockViolation},  // overlapping, same handle
        {P2, true, 109, 1, false, kErrorLockViolation},   // another handle of this process
        {C, true, 95, 10, false, kErrorLockViolation},    // another process
        {C, true, 110, 5, true, 0},                       // adjacent above
        {P2, true, 90, 10, true, 0},                      // adjacent below
        {P1, false, 100, 5, false, kErrorNotLocked},      // partial
        {P1, false, 101, 10, false, kErrorNotLocked},     // shifted
        {P2, false, 100, 10, false, kErrorNotLocked},     // held by another handle
        {P1, false, 100, 10, true, 0},                    // exact
        {P1, false, 100, 10, false, kErrorNotLocked},     // no longer held
        {C, true, 100, 10, true, 0},                      // free for others now
        // The last lockable byte; on network shares it carries the share
        // locks of the other handles, so it is refused there.
        {P1, true, kTop, 1, !network, kErrorLockViolation},
        {P1, true, kTop, 2, false, kErrorInvalidParameter},
        {P1, true, kTop + 1, 1, false, kErrorInvalidParameter},
        {P1, true, 0, 0, false, kErrorInvalidParameter},
        {P1, false, kTop, 1, !network, kErrorNotLocked},
    };
    int n = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE("step " + std::to_string(n++));
      bool ok;
      uint32_t err;
      if (s.who == C) {
        auto r = AtOnce([&] { return s.lock ? child.Lock(ch, s.offset, s.length) : child.Unlock(ch, s.offset, s.length); });
        ok = r.value != 0;
        err = r.error;
      } else {
        int32_t h = s.who == P1 ? p1 : p2;
        ok = AtOnce([&] { return s.lock ? WinLockFile(h, s.offset, s.length) : WinUnlockFile(h, s.offset, s.length); });
        err = GetLastWinError();
      }
      EXPECT_EQ(ok, s.ok);
      if (!s.ok) {
        EXPECT_EQ(err, s.error);
      }
    }
    EXPECT_TRUE(WinCloseFile(p1));
    EXPECT_TRUE(WinCloseFile(p2));
    EXPECT_FALSE(WinLockFile(p1, 0, 1));
    EXPECT_EQ(GetLastWinError(), kErrorInvalidHandle);
  }
}

// A list of ranges is unlocked in order, a run of ranges that adjoin in the
// file (either way) by one call: exactly the listed bytes go, the bytes
// between runs, a range held on and everything after the first range that is
// not held stay locked, and the handle's own list agrees with the kernel.
TEST_F(WinFileTest, UnlockingRangesFreesExactlyThemInOrder) {
  for (bool network : {false, true}) {
    for (bool readOnly : {false, true}) {
      SCOPED_TRACE(std::string(network ? "network share path" : "local path") +
                   (readOnly ? ", read-only handle" : ""));
      winfile_testing::ForceNetworkShare(network);
      std::string path = MakeFile(std::string("runs") + (network ? "-net" : "") + (readOnly ? "-ro" : ""), "x");
      int32_t mine = WinOpenFile(path, readOnly, false);
      int32_t probe = WinOpenFile(path, false, false);
      ASSERT_GE(mine, 0);
      ASSERT_GE(probe, 0);
      // Records 1-5 and 7 at the layout's descending bytes, ten bytes at 1000
      // and the byte above them.
      std::vector<uint64_t> bytes;
      for (uint64_t n = 1; n <= 8; ++n) bytes.push_back(kDataLockBase - n);
      for (uint64_t b = 999; b <= 1011; ++b) bytes.push_back(b);
      for (uint64_t n : {1, 2, 3, 4, 5, 7}) ASSERT_TRUE(WinLockFile(mine, kDataLockBase - n, 1)) << n;
      ASSERT_TRUE(WinLockFile(mine, 1000, 10));
      ASSERT_TRUE(WinLockFile(mine, 1010, 1));
      // The bytes another description cannot lock now.
      const auto locked = [&] {
        std::set<uint64_t> out;
        for (uint64_t b : bytes) {
          if (WinLockFile(probe, b, 1)) {
            EXPECT_TRUE(WinUnlockFile(probe, b, 1));
          } else {
            EXPECT_EQ(GetLastWinError(), kErrorLockViolation);
            out.insert(b);
          }
        }
        return out;
      };
      const uint64_t top = kDataLockBase;
      struct Step {
        std::vector<WinLockRange> list;
        size_t released;
        uint32_t error;
        std::set<uint64_t> lockedAfter;
      } steps[] = {
          // A descending run, a lone byte, an ascending run.
          {{{top - 1, 1}, {top - 2, 1}, {top - 3, 1}, {top - 5, 1}, {1000, 10}, {1010, 1}},
           6,
           kErrorSuccess,
           {top - 4, top - 7}},
          // Stops at the first range not held; the rest stays.
          {{{top - 4, 1}, {1005, 1}, {top - 7, 1}}, 1, kErrorNotLocked, {top - 7}},
          {{{top - 7, 2}}, 0, kErrorNotLocked, {top - 7}},  // not exactly a held range
          {{{0, 0}, {top - 7, 1}}, 0, kErrorInvalidParameter, {top - 7}},
          {{{top - 7, 1}, {top - 7, 1}}, 1, kErrorNotLocked, {}},  // named twice
          {{}, 0, kErrorSuccess, {}},
      };
      int n = 0;
      for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        EXPECT_EQ(WinUnlockFileRanges(mine, step.list), step.released);
        EXPECT_EQ(GetLastWinError(), step.error);
        EXPECT_EQ(locked(), step.lockedAfter);
      }
      // The handle's own list lets every byte go and be taken again.
      EXPECT_FALSE(WinUnlockFile(mine, top - 1, 1));
      EXPECT_EQ(GetLastWinError(), kErrorNotLocked);
      EXPECT_TRUE(WinLockFile(mine, top - 1, 1));
      EXPECT_TRUE(WinLockFile(mine, 1000, 11));
      EXPECT_EQ(WinUnlockFileRanges(mine, {{1000, 11}, {top - 1, 1}}), 2u);
      EXPECT_TRUE(locked().empty());
      EXPECT_TRUE(WinCloseFile(mine));
      EXPECT_EQ(WinUnlockFileRanges(mine, {{1000, 1}}), 0u);
      EXPECT_EQ(GetLastWinError(), kErrorInvalidHandle);
      EXPECT_TRUE(WinCloseFile(probe));
    }
  }
}

// A transaction's thousands of record locks through one handle, taken in a
// walk's order and then out of it, while another process holds and lets go
// of records among them: the handle refuses a byte it holds itself (which the
// kernel would grant it, merging), a byte the other process holds is refused
// and not counted as held, and one list lets go of exactly what was taken.
TEST_F(WinFileTest, AWalksRecordLocksKeepTheirAnswersBesideAnotherProcess) {
  std::string path = MakeFile("walk.dat", "x");
  Peer child;
  int32_t mine = WinOpenFile(path, false, false);
  auto c = child.Open(path, false, false);
  ASSERT_GE(mine, 0);
  ASSERT_GE(c.value, 0) << c.error;
  const int32_t ch = int32_t(c.value);
  const auto byte = [](uint64_t record) { return kDataLockBase - record; };
  constexpr uint64_t kRecords = 2000;
  ASSERT_EQ(child.Lock(ch, byte(500), 1).value, 1);
  ASSERT_EQ(child.Lock(ch, byte(1500), 1).value, 1);
  // Ascending records: each byte below all that are held.
  for (uint64_t r = 1; r <= kRecords; ++r) {
    const bool other = r == 500 || r == 1500;
    ASSERT_EQ(WinLockFile(mine, byte(r), 1), !other) << r;
    if (other) {
      ASSERT_EQ(GetLastWinError(), kErrorLockViolation) << r;
    }
  }
  // Held here: refused again, alone or inside a wider range, at the ends and
  // in the middle.
  for (uint64_t r : {1ull, 2ull, 499ull, 501ull, 1000ull, 1999ull, 2000ull}) {
    EXPECT_FALSE(WinLockFile(mine, byte(r), 1)) << r;
    EXPECT_EQ(GetLastWinError(), kErrorLockViolation) << r;
    EXPECT_FALSE(WinLockFile(mine, byte(r + 1), 3)) << r;
    EXPECT_EQ(GetLastWinError(), kErrorLockViolation) << r;
  }
  // The other process's records are not held here.
  EXPECT_FALSE(WinUnlockFile(mine, byte(1500), 1));
  EXPECT_EQ(GetLastWinError(), kErrorNotLocked);
  // It lets record 500 go in the middle of ours; this handle takes it, and a
  // byte past both ends.
  ASSERT_EQ(child.Unlock(ch, byte(500), 1).value, 1);
  EXPECT_TRUE(WinLockFile(mine, byte(500), 1));
  EXPECT_FALSE(WinLockFile(mine, byte(500), 1));
  EXPECT_EQ(GetLastWinError(), kErrorLockViolation);
  EXPECT_TRUE(WinLockFile(mine, byte(kRecords + 10), 1));
  EXPECT_TRUE(WinLockFile(mine, 1000, 10));
  EXPECT_FALSE(WinLockFile(mine, 1009, 1));
  EXPECT_EQ(GetLastWinError(), kErrorLockViolation);
  // The other process meets every record this handle holds (and its own
  // 1500, which a handle never locks twice).
  std::vector<uint64_t> sample = {500, 1500};
  for (uint64_t r = 1; r <= kRecords; r += 37) sample.push_back(r);
  for (uint64_t r : sample) {
    auto got = child.Lock(ch, byte(r), 1);
    EXPECT_EQ(got.value, 0) << r;
    EXPECT_EQ(got.error, kErrorLockViolation) << r;
  }
  // Let go in ascending records, around the other process's 1500.
  std::vector<WinLockRange> list;
  for (uint64_t r = 1; r <= kRecords; ++r)
    if (r != 1500) list.push_back({byte(r), 1});
  EXPECT_EQ(WinUnlockFileRanges(mine, list), kRecords - 1);
  for (uint64_t r : sample) {
    auto got = child.Lock(ch, byte(r), 1);
    EXPECT_EQ(got.value, r == 1500 ? 0 : 1) << r;
  }
  EXPECT_EQ(child.Lock(ch, byte(kRecords + 10), 1).value, 0);
  EXPECT_TRUE(WinUnlockFile(mine, byte(kRecords + 10), 1));
  EXPECT_TRUE(WinUnlockFile(mine, 1000, 10));
  EXPECT_FALSE(WinUnlockFile(mine, byte(1), 1));
  EXPECT_EQ(GetLastWinError(), kErrorNotLocked);
  EXPECT_TRUE(WinCloseFile(mine));
}

// (start, end) of the OFD locks that lslocks reports for the inode. lslocks
// reads the kernel's table in pieces, which may skip a line while parallel
// tests change their locks, so three readings are joined.
std::set<std::pair<uint64_t, uint64_t>> OfdLocksOf(ino_t inode) {
  std::set<std::pair<uint64_t, uint64_t>> out;
  for (int reading = 0; reading < 3; ++reading) {
    FILE* p = ::popen("lslocks --raw --noheadings -o TYPE,START,END,INODE 2>/dev/null", "r");
    if (!p) return out;
    char type[32];
    unsigned long long start, end, ino;
    while (std::fscanf(p, "%31s %llu %llu %llu", type, &start, &end, &ino) == 4)
      if (std::string(type) == "OFDLCK" && ino == inode) out.insert({start, end});
    ::pclose(p);
  }
  return out;
}

TEST_F(WinFileTest, LayoutOffsetsLockAsOfdLocksAndExitOrCloseReleasesThem) {
  // Record and semaphore locks live in a table's data file, directory, slot
  // and transaction locks in the database's lock file.
  std::string dataPath = MakeFile("table.dat", "records");
  std::string lockPath = MakeFile("ostrak.lck", "");
  struct Range {
    uint64_t offset, length;
  };
  const Range record1{kDataLockBase - 1, 1};  // one byte at 2^63 - 2
  const Range table{kDataLockBase - kRecordAreaSize, kRecordAreaSize};
  const Range semaphore1{kSemaphoreBase - 1, 1};
  const Range directory{kTransactionBase, kRegionSize};
  const Range slot1{kReadTableBase - 1 * kRegionSize, kRegionSize};
  const Range transaction1{kTransactionBase - 1, 1};
  struct FileRanges {
    std::string path;
    std::vector<Range> childHolds;
    std::vector<std::pair<Range, bool>> parentTries;  // range, granted
  } files[] = {
      {dataPath,
       {record1, semaphore1},
       {{table, false}, {record1, false}, {{kDataLockBase - 2, 1}, true}, {{kSemaphoreBase - 2, 1}, true}}},
      {lockPath,
       {directory, slot1, transaction1},
       {{directory, false},
        {{kReadTableBase - 2 * kRegionSize, kRegionSize}, true},
        {{kTransactionBase - 2, 1}, true},
        {slot1, false}}},
  };

  Peer child;
  std::vector<int32_t> mine;
  for (const FileRanges& f : files) {
    auto c = child.Open(f.path, false, false);
    ASSERT_GE(c.value, 0);
    for (Range r : f.childHolds) ASSERT_TRUE(child.Lock(int32_t(c.value), r.offset, r.length).value) << r.offset;
  }
  if (::system("command -v lslocks >/dev/null 2>&1") == 0) {
    for (const FileRanges& f : files) {
      struct stat st {};
      ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
      auto shown = OfdLocksOf(st.st_ino);
      // Adjacent ranges of one description show merged, so look for cover.
      for (Range r : f.childHolds) {
        bool covered = false;
        for (auto [first, last] : shown) covered |= first <= r.offset && last >= r.offset + r.length - 1;
        EXPECT_TRUE(covered) << "not listed as OFD lock: " << r.offset;
      }
    }
  }
  for (const FileRanges& f : files) {
    int32_t h = WinOpenFile(f.path, false, false);
    ASSERT_GE(h, 0);
    mine.push_back(h);
    for (const auto& [r, granted] : f.parentTries) {
      const Range range = r;  // clang 14 cannot capture a structured binding in a lambda
      EXPECT_EQ(AtOnce([&] { return WinLockFile(h, range.offset, range.length); }), granted)
          << r.offset;
      if (!granted) {
        EXPECT_EQ(GetLastWinError(), kErrorLockViolation);
      }
    }
  }

  child.Exit();  // ends without closing: the system drops its locks
  EXPECT_TRUE(WinLockFile(mine[0], record1.offset, record1.length));
  EXPECT_TRUE(WinLockFile(mine[1], directory.offset, directory.length));

  // Closing a handle drops its locks too.
  int32_t other = WinOpenFile(dataPath, false, false);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(WinLockFile(other, table.offset, table.length));
  EXPECT_TRUE(WinCloseFile(mine[0]));
  EXPECT_TRUE(WinLockFile(other, table.offset, table.length));
  EXPECT_TRUE(WinCloseFile(other));
  EXPECT_TRUE(WinCloseFile(mine[1]));
}

TEST_F(WinFileTest, ShareModesAcrossProcessesAndCreateKeepsHeldBytes) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network share path" : "local path");
    winfile_testing::ForceNetworkShare(network);
    std::string path = MakeFile("shared.dat", "keep me");
    struct Case {
      bool firstExclusive, secondExclusive, ok;
    } cases[] = {
        {false, false, true},
        {true, false, false},
        {false, true, false},
        {true, true, false},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(std::to_string(k.firstExclusive) + "/" + std::to_string(k.secondExclusive));
      for (bool childFirst : {true, false}) {
        Peer child;
        if (childFirst) {
          auto c = child.Open(path, false, k.firstExclusive);
          ASSERT_GE(c.value, 0);
          int32_t h = AtOnce([&] { return WinOpenFile(path, true, k.secondExclusive); });
          EXPECT_EQ(h >= 0, k.ok);
          if (h < 0) {
        EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
      }
          if (h >= 0) WinCloseFile(h);
          // A second handle inside this process meets the same rule.
          int32_t a = WinOpenFile(path, false, k.firstExclusive);
          int32_t b = a >= 0 ? WinOpenFile(path, false, k.secondExclusive) : -1;
          EXPECT_EQ(a >= 0 && b >= 0, k.ok);
          if (a >= 0) WinCloseFile(a);
          if (b >= 0) WinCloseFile(b);
        } else {
          int32_t h = WinOpenFile(path, false, k.firstExclusive);
          ASSERT_GE(h, 0);
          auto c = AtOnce([&] { return child.Open(path, true, k.secondExclusive); });
          EXPECT_EQ(c.value >= 0, k.ok);
          if (c.value < 0) {
        EXPECT_EQ(c.error, kErrorSharingViolation);
      }
          WinCloseFile(h);
        }
      }
    }
    // Creating a file that another process holds fails and keeps its bytes.
    Peer child;
    auto c = child.Open(path, false, false);
    ASSERT_GE(c.value, 0);
    EXPECT_EQ(AtOnce([&] { return WinCreateFile(path, false); }), -1);
    EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
    EXPECT_EQ(Contents(path), "keep me");
    child.Close(int32_t(c.value));
    int32_t h = WinCreateFile(path, false);
    ASSERT_GE(h, 0);
    EXPECT_EQ(Contents(path), "");
    // The created file is held exclusively.
    EXPECT_LT(child.Open(path, true, false).value, 0);
    WinCloseFile(h);
    ::unlink(path.c_str());
  }
}

TEST_F(WinFileTest, DeleteRenameAndCrossDeviceMoveRespectHoldersAndTargets) {
  std::string a = MakeFile("a.dat", "alpha");
  std::string b = MakeFile("b.dat", "beta");
  std::string moved = Path("moved.dat");
  {
    Peer child;
    auto c = child.Open(a, true, false);
    ASSERT_GE(c.value, 0);
    EXPECT_FALSE(AtOnce([&] { return WinDeleteFile(a); }));
    EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
    EXPECT_FALSE(AtOnce([&] { return WinRenameFile(a, moved); }));
    EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
    winfile_testing::ForceCrossDevice(true);
    EXPECT_FALSE(WinRenameFile(a, moved));
    EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
    winfile_testing::ForceCrossDevice(false);
    EXPECT_FALSE(fs::exists(moved));
    child.Close(int32_t(c.value));
  }
  // A rename never replaces.
  EXPECT_FALSE(WinRenameFile(a, b));
  EXPECT_EQ(GetLastWinError(), kErrorAlreadyExists);
  EXPECT_EQ(Contents(a), "alpha");
  EXPECT_EQ(Contents(b), "beta");
  // Free now.
  EXPECT_TRUE(WinRenameFile(a, moved));
  EXPECT_EQ(Contents(moved), "alpha");
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(WinDeleteFile(moved));
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_FALSE(WinDeleteFile(moved));
  EXPECT_EQ(GetLastWinError(), kErrorFileNotFound);

  // Publishing a private file never replaces either, and takes no share lock,
  // so a process racing to open the new name is never refused.
  std::string fresh = MakeFile("fresh.new", "gamma");
  EXPECT_FALSE(WinPublishFile(fresh, b));
  EXPECT_EQ(GetLastWinError(), kErrorAlreadyExists);
  EXPECT_EQ(Contents(b), "beta");
  {
    Peer child;
    auto held = child.Open(fresh, true, false);
    ASSERT_GE(held.value, 0);
    EXPECT_TRUE(WinPublishFile(fresh, moved));
    child.Close(int32_t(held.value));
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(Contents(moved), "gamma");
  ASSERT_TRUE(WinDeleteFile(moved));

  // Across file systems: copy, sync, delete; a failed copy leaves no target.
  winfile_testing::ForceCrossDevice(true);
  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  std::string src = MakeFile("big.dat", big, 0640);
  winfile_testing::FailCrossDeviceCopyAfter(100000);
  EXPECT_FALSE(WinRenameFile(src, moved));
  EXPECT_EQ(GetLastWinError(), kErrorDiskFull);
  EXPECT_FALSE(fs::exists(moved));
  EXPECT_EQ(Contents(src), big);
  winfile_testing::FailCrossDeviceCopyAfter(-1);
  EXPECT_FALSE(WinRenameFile(src, b));  // still no replacing
  EXPECT_EQ(GetLastWinError(), kErrorAlreadyExists);
  EXPECT_EQ(Contents(b), "beta");
  EXPECT_TRUE(WinRenameFile(src, moved));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(Contents(moved), big);
  struct stat st {};
  ASSERT_EQ(::stat(moved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(WinFileTest, TemporaryCreateNeverReusesANameNorFollowsALink) {
  std::string victim = MakeFile("victim.dat", "precious");
  std::string link = Path("tmp1.tmp");
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::string existing = MakeFile("tmp2.tmp", "old");
  EXPECT_EQ(WinCreateFile(link, true), -1);
  EXPECT_EQ(GetLastWinError(), kErrorAlreadyExists);
  EXPECT_EQ(Contents(victim), "precious");
  EXPECT_EQ(WinCreateFile(existing, true), -1);
  EXPECT_EQ(GetLastWinError(), kErrorAlreadyExists);
  EXPECT_EQ(Contents(existing), "old");

  std::string fresh = Path("tmp3.tmp");
  int32_t h = WinCreateFile(fresh, true);
  ASSERT_GE(h, 0);
  struct stat st {};
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(WinWriteFile(h, "abcdef", 6), 6);
  EXPECT_EQ(WinSeekFile(h, 0, 3), 3);
  EXPECT_TRUE(WinTruncateFile(h));
  EXPECT_EQ(WinSeekFile(h, 2, 0), 3);
  EXPECT_EQ(WinSeekFile(h, 0, 0), 0);
  char buf[8] = {};
  EXPECT_EQ(WinReadFile(h, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf), "abc");
  EXPECT_TRUE(WinFlushFile(h));
  EXPECT_TRUE(WinCloseFile(h));
  // An ordinary create of an existing name empties it.
  h = WinCreateFile(existing, false);
  ASSERT_GE(h, 0);
  EXPECT_EQ(Contents(existing), "");
  WinCloseFile(h);
}

// A delete through an open handle stands for a delete by name only when the
// handle's share lock keeps every other opener out and the name still names
// the handle's file; the handle stays usable until it closes.
TEST_F(WinFileTest, DeleteThroughAnOpenHandleNeedsAnExclusiveHandleOfTheNamedFile) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network);
    winfile_testing::ForceNetworkShare(network);
    const std::string temp = Path("result.dat");
    int32_t h = WinCreateFile(temp, true);
    ASSERT_GE(h, 0);
    EXPECT_EQ(WinWriteFile(h, "abc", 3), 3);
    EXPECT_TRUE(WinDeleteOpenFile(h, temp));
    EXPECT_FALSE(fs::exists(temp));
    char buf[4] = {};
    EXPECT_EQ(WinReadFileAt(h, buf, 3, 0), 3);
    EXPECT_EQ(std::string(buf), "abc");
    EXPECT_TRUE(WinCloseFile(h));
    // Without the name check (a folder nobody else writes) the same.
    h = WinCreateFile(temp, true);
    ASSERT_GE(h, 0);
    EXPECT_TRUE(WinDeleteOpenFile(h, temp, false));
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_TRUE(WinCloseFile(h));

    // Shared: others may hold the file, so nothing is deleted.
    const std::string shared = MakeFile("shared.dat", "keep");
    h = WinOpenFile(shared, false, false);
    ASSERT_GE(h, 0);
    EXPECT_FALSE(WinDeleteOpenFile(h, shared));
    EXPECT_EQ(GetLastWinError(), kErrorAccessDenied);
    EXPECT_FALSE(WinDeleteOpenFile(h, shared, false));
    EXPECT_EQ(GetLastWinError(), kErrorAccessDenied);
    EXPECT_TRUE(WinCloseFile(h));
    EXPECT_EQ(Contents(shared), "keep");
    ASSERT_TRUE(WinDeleteFile(shared));

    // The name now names another file: that one stays.
    const std::string named = MakeFile("named.dat", "old");
    h = WinOpenFile(named, false, true);
    ASSERT_GE(h, 0);
    ASSERT_EQ(::rename(named.c_str(), Path("aside.dat").c_str()), 0);
    MakeFile("named.dat", "new");
    EXPECT_FALSE(WinDeleteOpenFile(h, named));
    EXPECT_EQ(GetLastWinError(), kErrorFileNotFound);
    EXPECT_EQ(Contents(named), "new");
    EXPECT_TRUE(WinCloseFile(h));
    ASSERT_TRUE(WinDeleteFile(named));
    ASSERT_TRUE(WinDeleteFile(Path("aside.dat")));

    EXPECT_FALSE(WinDeleteOpenFile(h, named));
    EXPECT_EQ(GetLastWinError(), kErrorInvalidHandle);
  }
}

TEST_F(WinFileTest, FileSizeKeepsThePosition) {
  const std::string path = MakeFile("size.dat", "abcdef");
  int32_t h = WinOpenFile(path, false, false);
  ASSERT_GE(h, 0);
  ASSERT_EQ(WinSeekFile(h, 0, 2), 2);
  EXPECT_EQ(WinGetFileSize(h), 6);
  EXPECT_EQ(WinSeekFile(h, 1, 0), 2);
  EXPECT_EQ(WinWriteFileAt(h, "XY", 2, 8), 2);
  EXPECT_EQ(WinGetFileSize(h), 10);
  EXPECT_EQ(WinSeekFile(h, 1, 0), 2);
  EXPECT_TRUE(WinCloseFile(h));
  EXPECT_EQ(WinGetFileSize(h), -1);
  EXPECT_EQ(GetLastWinError(), kErrorInvalidHandle);
}

std::vector<file_events::Event> g_events;
void Record(const file_events::Event& e) { g_events.push_back(e); }

// Positioned transfers move their bytes where asked, leave the handle's
// position alone and are recorded at their own offset.
TEST_F(WinFileTest, PositionedTransfersKeepThePositionAndAreRecordedWhereTheyWrite) {
  std::string path = MakeFile("at.dat", "abcdef");
  int32_t h = WinOpenFile(path, false, false);
  ASSERT_GE(h, 0);
  ASSERT_EQ(WinSeekFile(h, 0, 2), 2);
  g_events.clear();
  file_events::SetRecorder(&Record);
  EXPECT_EQ(WinWriteFileAt(h, "XY", 2, 8), 2);
  file_events::SetRecorder(nullptr);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].Offset, 8);
  EXPECT_EQ(g_events[0].Bytes, "XY");
  EXPECT_EQ(WinSeekFile(h, 1, 0), 2);
  EXPECT_EQ(Contents(path), std::string("abcdef\0\0XY", 10));

  struct Case {
    int64_t offset;
    uint32_t count;
    int64_t result;
    std::string bytes;
  } cases[] = {{0, 4, 4, "abcd"}, {4, 20, 6, std::string("ef\0\0XY", 6)}, {10, 4, 0, ""}, {99, 4, 0, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    char buf[32] = {};
    EXPECT_EQ(WinReadFileAt(h, buf, c.count, c.offset), c.result);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<int64_t>(c.result, 0))), c.bytes);
    EXPECT_EQ(WinSeekFile(h, 1, 0), 2);
  }
  char buf[4] = {};
  EXPECT_EQ(WinReadFileAt(h, buf, 4, -1), -1);
  EXPECT_EQ(GetLastWinError(), kErrorInvalidParameter);
  EXPECT_EQ(WinWriteFileAt(h, "z", 1, -1), -1);
  EXPECT_TRUE(WinCloseFile(h));

  int32_t ro = WinOpenFile(path, true, false);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(WinWriteFileAt(ro, "z", 1, 0), -1);
  EXPECT_EQ(GetLastWinError(), kErrorAccessDenied);
  EXPECT_EQ(Contents(path).substr(0, 1), "a");
  EXPECT_TRUE(WinCloseFile(ro));
}

TEST_F(WinFileTest, ReadOnlyHandlesLockThroughAWriteTwinOnlyWithWriteAccess) {
  for (bool network : {false, true}) {
    SCOPED_TRACE(network ? "network share path" : "local path");
    winfile_testing::ForceNetworkShare(network);
    std::string path = MakeFile(network ? "rw-net.dat" : "rw.dat", "x");
    int32_t ro = WinOpenFile(path, true, false);
    ASSERT_GE(ro, 0);
    EXPECT_EQ(WinWriteFile(ro, "y", 1), -1);
    EXPECT_TRUE(WinLockFile(ro, kDataLockBase - 1, 1));
    EXPECT_FALSE(WinLockFile(ro, kDataLockBase - 1, 1));
    {
      Peer child;
      auto c = child.Open(path, true, false);
      ASSERT_GE(c.value, 0);
      EXPECT_FALSE(child.Lock(int32_t(c.value), kDataLockBase - 1, 1).value);
      EXPECT_TRUE(child.Lock(int32_t(c.value), kDataLockBase - 2, 1).value);
    }
    EXPECT_TRUE(WinUnlockFile(ro, kDataLockBase - 1, 1));
    EXPECT_TRUE(WinCloseFile(ro));

    // Without write access there is no lock (a child gives up root first).
    std::string sealed = MakeFile(network ? "sealed-net.dat" : "sealed.dat", "x", 0444);
    Peer child;
    ASSERT_TRUE(child.DropPrivileges().value);
    auto c = child.Open(sealed, true, false);
    ASSERT_GE(c.value, 0) << c.error;
    auto r = AtOnce([&] { return child.Lock(int32_t(c.value), kDataLockBase - 1, 1); });
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.error, kErrorLockViolation);
    // And the share rules still hold for such a reader.
    EXPECT_EQ(WinOpenFile(sealed, true, true), -1);
    EXPECT_EQ(GetLastWinError(), kErrorSharingViolation);
  }
}

TEST_F(WinFileTest, OpenErrorsCarryWindowsNumbers) {
  struct Case {
    std::string path;
    uint32_t error;
  } cases[] = {
      {Path("missing.dat"), kErrorFileNotFound},
      {Path("nofolder/x.dat"), kErrorFileNotFound},
      {dir_, kErrorAccessDenied},
      {std::string(5000, 'a'), kErrorFilenameTooLong},
      {std::string("a\0b", 3), kErrorInvalidName},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WinOpenFile(c.path, true, false), -1) << c.path.size();
    EXPECT_EQ(GetLastWinError(), c.error) << c.path.size();
  }
  // A FIFO under a file's name is refused at once instead of stalling the open.
  std::string fifo = Path("pipe.dat");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(AtOnce([&] { return WinOpenFile(fifo, true, false); }), -1);
  EXPECT_EQ(GetLastWinError(), kErrorAccessDenied);
  std::string file = MakeFile("plain.dat", "x");
  EXPECT_EQ(WinOpenFile(file + "/below", true, false), -1);
  EXPECT_EQ(GetLastWinError(), kErrorPathNotFound);
  EXPECT_EQ(WinReadFile(12345, nullptr, 0), -1);
  EXPECT_EQ(GetLastWinError(), kErrorInvalidHandle);
}

// Check, lock and record happen under the handle's mutex: of several threads
// racing for one range through one handle exactly one wins, every time.
class ThreadedWinFileTest : public WinFileTest {};

TEST_F(ThreadedWinFileTest, SameHandleLockHasOneWinner) {
  std::string path = MakeFile("race.dat", "x");
  int32_t h = WinOpenFile(path, false, false);
  ASSERT_GE(h, 0);
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        if (WinLockFile(h, kDataLockBase - 1 - uint64_t(t % 2), 2)) ++wins;
      });
    for (auto& th : threads) th.join();
    ASSERT_EQ(wins.load(), 1) << round;
    bool unlocked = WinUnlockFile(h, kDataLockBase - 1, 2) || WinUnlockFile(h, kDataLockBase - 2, 2);
    ASSERT_TRUE(unlocked);
  }
  EXPECT_TRUE(WinCloseFile(h));
}

}  // namespace
}  // namespace platform
