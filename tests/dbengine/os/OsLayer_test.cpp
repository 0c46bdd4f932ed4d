/*
 * Exercises the system layer against the real file system, threads, a forked process and the
 * environment. File calls report failure by their return value and leave a Windows error number
 * per thread, which is then translated to an engine code; the tests therefore read the error right
 * after the failing call. Names pass through in Windows-1252 and reach the disk as UTF-8. The last
 * tests cover the day-fraction date type that the platform code uses, checked by table and against
 * std::chrono.
 */
#include "dbengine/os/OsLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/os/OsErrorCodes.h"
#include "platform/DateTime.h"
#include "platform/Exceptions.h"
#include "platform/TickSource.h"
#include "platform/WinFile.h"

namespace ostrak {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder of its own, so listings and error cases see nothing but the files
// that the test has made.
class OsLayerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/oslayer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // With an error code remove_all does not throw on a file system error, so cleaning up cannot
    // hide the result of the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // `name` is UTF-8 here, as the system sees it.
  std::string MakeFile(const std::string& name, mode_t mode = 0644) {
    std::string p = dir_ + "/" + name;
    // The stream is a temporary and is closed at the end of this statement. The mode is set only
    // afterwards, since a file without write permission could not be opened for writing first, and
    // since the umask would alter a mode given at creation.
    std::ofstream(p) << "x";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string dir_;
};

// The way goes from errno to the Windows number and from there to the engine code, and both steps
// lose detail. EACCES, EPERM and EROFS all become 5, and 5, 32, 65 and 183 all end as
// OSTRAK_OSEACCES.
TEST(OsLayerErrors, OneTableFromErrnoToWindowsNumberToEngineCode) {
  struct Case {
    int errnoValue;  // 0: a number the layer sets itself
    uint32_t windows;
    uint16_t engine;
  } cases[] = {
      {ENOENT, 2, OSTRAK_OSENOENT},   {ENOTDIR, 3, OSTRAK_OSENOENT},  {EMFILE, 4, OSTRAK_OSEMFILE},
      {ENFILE, 4, OSTRAK_OSEMFILE},   {EACCES, 5, OSTRAK_OSEACCES},   {EPERM, 5, OSTRAK_OSEACCES},
      {EROFS, 5, OSTRAK_OSEACCES},    {EBADF, 6, OSTRAK_OSEBADF},     {ENOMEM, 8, OSTRAK_OSENOMEM},
      {ENODEV, 15, OSTRAK_OSENODEV},  {ENXIO, 15, OSTRAK_OSENODEV},   {EXDEV, 17, OSTRAK_OSENOTSAM},
      {EEXIST, 183, OSTRAK_OSEACCES}, {ENOSPC, 112, OSTRAK_OSUNKNOWN}, {ENAMETOOLONG, 206, OSTRAK_OSUNKNOWN},
      {0, 14, OSTRAK_OSENOMEM},       {0, 32, OSTRAK_OSEACCES},       {0, 33, OSTRAK_OSUNKNOWN},
      {0, 65, OSTRAK_OSEACCES},       {0, 87, OSTRAK_OSUNKNOWN},      {0, 158, OSTRAK_OSUNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.windows);
    if (c.errnoValue != 0) {
      EXPECT_EQ(platform::WinErrorFromErrno(c.errnoValue), c.windows);
      // Setting the error from errno also keeps the errno itself, so the original cause can still
      // be read although several causes share one number.
      platform::SetLastWinErrorFromErrno(c.errnoValue);
      EXPECT_EQ(platform::GetLastWinErrno(), c.errnoValue);
    } else {
      platform::SetLastWinError(c.windows);
    }
    EXPECT_EQ(OsGetLastError(), c.windows);
    EXPECT_EQ(OsErrorToEngineError(), c.engine);
    std::string text = OsErrorMessage(c.windows);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("Unknown error"), std::string::npos);
  }
  // A number without a text of its own still gives a message that names it.
  EXPECT_EQ(OsErrorMessage(10054), "Unknown error 10054");
}

TEST_F(OsLayerFiles, RealFailuresLeaveTheirCodes) {
  std::string path = MakeFile("t.dat");
  EXPECT_EQ(OsOpenFile(dir_ + "/missing.dat", false, false, false, false), -1);
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSENOENT);

  // This handle is opened for exclusive use and stays open, so the next open of the same path
  // fails with 32, the sharing violation.
  int32_t h = OsOpenFile(path, false, true, false, false);
  ASSERT_GE(h, 0);
  EXPECT_EQ(OsOpenFile(path, true, false, false, false), -1);
  EXPECT_EQ(OsGetLastError(), 32u);
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSEACCES);

  ASSERT_TRUE(OsLockFile(h, 1000, 10));
  // An unlock must name the very range that was locked. Half of 1000 to 1009 is refused with 158,
  // and the whole lock stays in force.
  EXPECT_FALSE(OsUnlockFile(h, 1000, 5));
  EXPECT_EQ(OsGetLastError(), 158u);
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSUNKNOWN);
  // Byte 1005 lies inside the held range, and the conflict arises even though the same handle
  // holds the lock.
  EXPECT_FALSE(OsLockFile(h, 1005, 1));
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSUNKNOWN);
  EXPECT_TRUE(OsUnlockFile(h, 1000, 10));
  EXPECT_TRUE(OsCloseFile(h));
  // The handle is gone after the first close, so closing again reports a bad handle.
  EXPECT_FALSE(OsCloseFile(h));
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSEBADF);

  // The target name exists already, here because it is the source itself, so renaming does not
  // overwrite it.
  EXPECT_FALSE(OsRenameFile(path, path));
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSEACCES);  // exists
}

TEST(ThreadedOsLayerErrors, EachThreadKeepsItsOwnLastError) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<int> mixed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable moves on. The counters are
    // shared by reference, but each thread writes its own element and they are read after the
    // joins, so no lock is needed.
    threads.emplace_back([t, &mixed] {
      const uint32_t mine = 1000 + uint32_t(t);
      for (int i = 0; i < 2000; ++i) {
        platform::SetLastWinError(mine);
        // Yielding gives other threads a chance to set their number in between, which would show
        // up at once if the error were shared.
        std::this_thread::yield();
        if (OsGetLastError() != mine) ++mixed[t];
        // A real failure in between sets only this thread's error.
        if (t % 2 == 0) {
          // Closing an invalid handle sets 6 for this thread. The odd threads make no such call
          // and would notice a 6 leaking over to them.
          OsCloseFile(-5);
          if (OsGetLastError() != 6) ++mixed[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mixed[t], 0) << t;
}

TEST_F(OsLayerFiles, ReadOnlyStateAgeAndExistence) {
  std::string writable = MakeFile("w.dat", 0644);
  std::string sealed = MakeFile("r.dat", 0444);  // read-only even for the superuser
  // Mode 0200 allows writing but not reading and counts as not read-only: the write permission
  // decides, not whether the file can be read.
  std::string ownerOnly = MakeFile("o.dat", 0200);
  struct Case {
    std::string path;
    int32_t readOnly;
  } cases[] = {{writable, 0}, {sealed, 1}, {ownerOnly, 0}, {dir_ + "/missing.dat", -1}};
  for (const Case& c : cases) {
    // Clearing the error first proves that the 2 checked below comes from this call.
    platform::SetLastWinError(0);
    EXPECT_EQ(OsIsFileReadOnly(c.path), c.readOnly) << c.path;
    if (c.readOnly < 0) {
      EXPECT_EQ(OsGetLastError(), 2u);
    }
  }

  // 2020-05-17 10:20:31 local time: DOS keeps seconds in twos.
  struct tm lt {};
  lt.tm_year = 120;
  lt.tm_mon = 4;
  lt.tm_mday = 17;
  lt.tm_hour = 10;
  lt.tm_min = 20;
  lt.tm_sec = 31;
  // A negative value lets mktime work out whether daylight saving time applied on that day.
  lt.tm_isdst = -1;
  timespec times[2] = {{std::mktime(&lt), 0}, {std::mktime(&lt), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, writable.c_str(), times, 0), 0);
  // The date fills the high 16 bits as years since 1980, month and day: 40, 5, 17. The time fills
  // the low 16 bits as hours, minutes and half seconds: 10, 20 and 31 / 2 = 15.
  const int32_t dos = int32_t((uint32_t((40 << 9) | (5 << 5) | 17) << 16) | uint32_t((10 << 11) | (20 << 5) | 15));
  EXPECT_EQ(OsFileAge(writable), dos);
  EXPECT_TRUE(OsFileExists(writable));

  // A time the DOS layout cannot hold has no age, but the file exists.
  timespec epoch[2] = {{0, 0}, {0, 0}};
  // 1970 lies before 1980, the first year of the DOS layout, so the age is -1. A caller must not
  // take that as a sign that the file is missing.
  ASSERT_EQ(::utimensat(AT_FDCWD, sealed.c_str(), epoch, 0), 0);
  EXPECT_EQ(OsFileAge(sealed), -1);
  EXPECT_TRUE(OsFileExists(sealed));

  ASSERT_EQ(::mkdir((dir_ + "/folder").c_str(), 0755), 0);
  // A folder has no age and does not count as an existing file.
  EXPECT_EQ(OsFileAge(dir_ + "/folder"), -1);
  EXPECT_FALSE(OsFileExists(dir_ + "/folder"));
  EXPECT_EQ(OsFileAge(dir_ + "/missing.dat"), -1);
  EXPECT_FALSE(OsFileExists(dir_ + "/missing.dat"));
}

TEST_F(OsLayerFiles, ListFilesMatchesSortsAndSkips) {
  // The names are written to disk as UTF-8. One of them has a character outside Windows-1252,
  // cannot be expressed as an engine name and therefore appears in none of the expected lists; the
  // hidden file is left out as well.
  for (const char* name : {"b.DAT", "a.dat", "C.dat", ".hidden.dat", "x.idx", "noext", "\xC3\xA9t\xC3\xA9.dat",
                           "\xE6\x97\xA5.dat", "two.parts.dat"})
    MakeFile(name);
  // The folder matches "*.dat" by name but must not be listed, while the link to a regular file
  // is.
  ASSERT_EQ(::mkdir((dir_ + "/sub.dat").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ + "/a.dat").c_str(), (dir_ + "/link.dat").c_str()), 0);

  const std::string e = "\xE9t\xE9";  // Windows-1252
  // The order ignores case, so "C.dat" follows "b.DAT", and the accented name comes last. Without
  // extensions only the final part is cut: "two.parts.dat" becomes "two.parts".
  struct Case {
    std::string mask;
    bool withExtensions;
    std::vector<std::string> want;
  } cases[] = {
      {"*.dat", true, {"a.dat", "b.DAT", "C.dat", "link.dat", "two.parts.dat", e + ".dat"}},
      {"*.DAT", false, {"a", "b", "C", "link", "two.parts", e}},
      {"*", true, {"a.dat", "b.DAT", "C.dat", "link.dat", "noext", "two.parts.dat", "x.idx", e + ".dat"}},
      {"?.dat", true, {}},  // only "*" is a wildcard
      {"*.zzz", true, {}},
      {"B*", false, {"b"}},
      {"**", true, {"a.dat", "b.DAT", "C.dat", "link.dat", "noext", "two.parts.dat", "x.idx", e + ".dat"}},
  };
  for (const Case& c : cases) {
    // Old entries must disappear, also when nothing matches.
    std::vector<std::string> list = {"stale"};
    OsListFiles(list, dir_ + "/" + c.mask, c.withExtensions);
    EXPECT_EQ(list, c.want) << c.mask;
    std::vector<std::string> again;
    OsListFiles(again, dir_ + "/" + c.mask, c.withExtensions);
    EXPECT_EQ(again, list) << c.mask;
  }
  std::vector<std::string> list = {"stale"};
  // A missing folder gives an empty list rather than leaving the earlier entries.
  OsListFiles(list, dir_ + "/nofolder/*", true);
  EXPECT_TRUE(list.empty());
  // "\\" is a delimiter in the mask too, also inside the folder part.
  ASSERT_EQ(::mkdir((dir_ + "/in").c_str(), 0755), 0);
  ASSERT_TRUE(std::ofstream(dir_ + "/in/laps.dat").good());
  OsListFiles(list, dir_ + "\\in\\*.dat", true);
  EXPECT_EQ(list, std::vector<std::string>{"laps.dat"});
}

TEST_F(OsLayerFiles, NamesAreWindows1252OnTheWayToTheSystem) {
  // The single byte E9 of the engine name must arrive on disk as the two bytes C3 A9. The check
  // through the file system uses the UTF-8 form, so an error that cancels out between creating and
  // opening would still be found.
  const std::string engineName = dir_ + "/caf\xE9.dat";
  int32_t h = OsCreateFile(engineName, false, true);
  ASSERT_GE(h, 0);
  EXPECT_EQ(OsWriteFile(h, "abc", 3), 3);
  EXPECT_TRUE(OsCloseFile(h));
  EXPECT_TRUE(fs::exists(dir_ + "/caf\xC3\xA9.dat"));
  EXPECT_TRUE(OsFileExists(engineName));
  h = OsOpenFile(engineName, true, false, true, true);
  ASSERT_GE(h, 0);
  char buf[4] = {};
  EXPECT_EQ(OsReadFile(h, buf, 3), 3);
  // The result is the position left by reading three bytes, so this call asks for the place
  // without moving it.
  EXPECT_EQ(OsSeekFile(h, 1, 0), 3);
  EXPECT_TRUE(OsCloseFile(h));
  // Code 80 is the euro sign in Windows-1252 but a control character in Latin-1, so a plain
  // byte-to-code-point conversion would fail here.
  EXPECT_TRUE(OsRenameFile(engineName, dir_ + "/\x80.dat"));  // the euro sign
  EXPECT_TRUE(fs::exists(dir_ + "/\xE2\x82\xAC.dat"));
  EXPECT_TRUE(OsDeleteFile(dir_ + "/\x80.dat"));
  EXPECT_FALSE(fs::exists(dir_ + "/\xE2\x82\xAC.dat"));

  // A temporary create takes new names only.
  h = OsCreateFile(dir_ + "/t1.tmp", true, false);
  ASSERT_GE(h, 0);
  EXPECT_TRUE(OsCloseFile(h));
  // The file of the first create still exists, so the second fails with 183 instead of emptying
  // it.
  EXPECT_EQ(OsCreateFile(dir_ + "/t1.tmp", true, false), -1);
  EXPECT_EQ(OsGetLastError(), 183u);
  EXPECT_EQ(OsErrorToEngineError(), OSTRAK_OSEACCES);
}

TEST(OsLayerIdentity, GuidsAreVersion4UpperCaseAndDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string g = OsNewGuidString();
    // 32 hex digits, four hyphens and two braces make 38 characters.
    ASSERT_EQ(g.size(), 38u);
    EXPECT_EQ(g.front(), '{');
    EXPECT_EQ(g.back(), '}');
    for (size_t k = 1; k < 37; ++k) {
      // The opening brace shifts the hyphens of the usual 8-4-4-4-12 layout by one place.
      if (k == 9 || k == 14 || k == 19 || k == 24) {
        EXPECT_EQ(g[k], '-') << g;
      } else {
        EXPECT_TRUE((g[k] >= '0' && g[k] <= '9') || (g[k] >= 'A' && g[k] <= 'F')) << g;
      }
    }
    // The first digit of the third group holds the version. The first digit of the fourth group
    // holds the variant, whose two leading bits 10 leave only 8, 9, A and B.
    EXPECT_EQ(g[15], '4') << g;
    EXPECT_NE(std::string("89AB").find(g[20]), std::string::npos) << g;
    EXPECT_TRUE(seen.insert(g).second) << g;
  }
}

TEST(OsLayerIdentity, ProcessTimeAndPlaces) {
  EXPECT_EQ(OsGetProcessId(), uint32_t(::getpid()));
  uint32_t other = 0;
  // The thread is joined in the same statement, so `other` is fully written before it is compared.
  std::thread([&] { other = OsGetThreadId(); }).join();
  EXPECT_NE(other, OsGetThreadId());
  // The id is known once per thread; a forked child's thread has its own
  // (temporary table names and lock owners are made from it).
  EXPECT_EQ(OsGetThreadId(), uint32_t(::gettid()));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since an expectation failing there would never
  // reach the parent. _exit leaves without running the exit handlers inherited from the test
  // program.
  if (child == 0) ::_exit(OsGetThreadId() == uint32_t(::gettid()) ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept its parent's thread id";

  double now = OsGetUtcNow();
  // 25569 is the day number of 1970-01-01, and the Unix seconds are added as a fraction of days.
  // Five seconds of difference are tolerated.
  double expected = 25569.0 + double(std::time(nullptr)) / 86400.0;
  EXPECT_NEAR(now, expected, 5.0 / 86400.0);

  std::string host = OsGetComputerName();
  EXPECT_FALSE(host.empty());
  EXPECT_LE(host.size(), 15u);

  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer hold it once setenv has run.
  std::string keep = saved ? saved : "";
  ::setenv("TMPDIR", "/var/tmp", 1);
  // A missing final slash is added and an existing one is not doubled, so callers can append a
  // file name directly.
  EXPECT_EQ(OsGetTempPath(), "/var/tmp/");
  ::setenv("TMPDIR", "/var/tmp/", 1);
  EXPECT_EQ(OsGetTempPath(), "/var/tmp/");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(OsGetTempPath(), "/tmp/");
  // Restores the variable for later tests in the same process. If it was not set before, the unset
  // above already left it that way.
  if (saved) ::setenv("TMPDIR", keep.c_str(), 1);

  EXPECT_EQ(OsGetCurrentDir(), fs::current_path().string());
  EXPECT_STREQ(OsPathDelimiter(), "/");
  EXPECT_STREQ(OsAltPathDelimiter(), "\\");
  EXPECT_STREQ(OsDriveDelimiter(), ":");
  EXPECT_STREQ(OsExtDelimiter(), ".");
}

TEST(DayFractionDateTime, EncodeDecodeAndWeekdaysByTable) {
  // The whole part counts days from 1899-12-30 and the fraction is the time of day without its
  // sign: -1.25 is day -1 at 6:00, not 18:00 of the day before. Rounding to midnight moves on to
  // the next day for negative values too, so -1.99999999999 is day 0.
  struct Case {
    double value;
    int y, m, d, h, n, s, ms;
    int weekday;  // 1 Sunday
  } cases[] = {
      {0.0, 1899, 12, 30, 0, 0, 0, 0, 7},
      {2.0, 1900, 1, 1, 0, 0, 0, 0, 2},
      {36526.5, 2000, 1, 1, 12, 0, 0, 0, 7},
      {46369.75, 2026, 12, 13, 18, 0, 0, 0, 1},
      {-1.0, 1899, 12, 29, 0, 0, 0, 0, 6},
      {-1.25, 1899, 12, 29, 6, 0, 0, 0, 6},  // day towards zero, absolute fraction
      {-0.5, 1899, 12, 30, 12, 0, 0, 0, 7},
      {-693593.0, 1, 1, 1, 0, 0, 0, 0, 2},
      {2958465.0, 9999, 12, 31, 0, 0, 0, 0, 6},
      {1.0 / 86400000.0 * 1234, 1899, 12, 30, 0, 0, 1, 234, 7},
      {0.99999999999, 1899, 12, 31, 0, 0, 0, 0, 1},  // rounds to midnight of the next day
      {-1.99999999999, 1899, 12, 30, 0, 0, 0, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    platform::DateParts date;
    platform::TimeParts time;
    ASSERT_TRUE(platform::DecodeDate(c.value, date));
    ASSERT_TRUE(platform::DecodeTime(c.value, time));
    EXPECT_EQ(date.year, c.y);
    EXPECT_EQ(date.month, c.m);
    EXPECT_EQ(date.day, c.d);
    EXPECT_EQ(time.hour, c.h);
    EXPECT_EQ(time.minute, c.n);
    EXPECT_EQ(time.second, c.s);
    EXPECT_EQ(time.millisecond, c.ms);
    EXPECT_EQ(platform::DayOfWeek(c.value), c.weekday);
    // Whole milliseconds in their canonical form (day 0 is never negative).
    if (!(c.value < 0 && c.value > -1) &&
        std::fabs(c.value - std::round(c.value * 86400000.0) / 86400000.0) < 1e-12) {
      // Composing must give back the value it came from. -0.5 is left out because it decodes to
      // day 0 at noon, which composes to 0.5, and the values next to midnight are left out because
      // rounding has changed them.
      double composed = platform::ComposeDateTime(platform::EncodeDate(c.y, c.m, c.d),
                                                  platform::EncodeTime(c.h, c.n, c.s, c.ms));
      EXPECT_NEAR(composed, c.value, 1e-9);
    }
  }
  double r = 0;
  // 1900 is divisible by 100 but not by 400 and so has no 29 February, unlike 2000. Years run from
  // 1 to 9999.
  EXPECT_FALSE(platform::TryEncodeDate(2001, 2, 29, r));
  EXPECT_TRUE(platform::TryEncodeDate(2000, 2, 29, r));
  EXPECT_FALSE(platform::TryEncodeDate(1900, 2, 29, r));
  EXPECT_FALSE(platform::TryEncodeDate(0, 1, 1, r));
  EXPECT_FALSE(platform::TryEncodeDate(10000, 1, 1, r));
  EXPECT_FALSE(platform::TryEncodeTime(24, 0, 0, 0, r));
  // The plain encoders throw on the kind of input for which the Try forms return false.
  EXPECT_THROW(platform::EncodeDate(2001, 13, 1), platform::EConvertError);
  EXPECT_THROW(platform::EncodeTime(0, 60, 0, 0), platform::EConvertError);
  platform::DateParts date;
  // NaN and days beyond 2958465, the last day of 9999, are refused.
  EXPECT_FALSE(platform::DecodeDate(NAN, date));
  EXPECT_FALSE(platform::DecodeDate(3e6, date));
}

TEST(DayFractionDateTime, RandomDaysAgreeWithTheCivilCalendar) {
  using namespace std::chrono;
  std::mt19937 rng(20261213);
  std::uniform_int_distribution<int32_t> dist(platform::kMinDateDay, platform::kMaxDateDay);
  // The calendar of std::chrono serves as an independent reference; adding n days to this start
  // gives the date the decoder must find.
  const sys_days day0 = sys_days(year(1899) / December / 30);
  for (int i = 0; i < 20000; ++i) {
    int32_t n = dist(rng);
    year_month_day want(day0 + days(n));
    platform::DateParts got;
    ASSERT_TRUE(platform::DecodeDate(double(n), got));
    ASSERT_EQ(got.year, int(want.year())) << n;
    ASSERT_EQ(got.month, int(unsigned(want.month()))) << n;
    ASSERT_EQ(got.day, int(unsigned(want.day()))) << n;
    ASSERT_EQ(platform::EncodeDate(got.year, got.month, got.day), double(n));
    // c_encoding counts from Sunday as 0, the platform function from Sunday as 1.
    ASSERT_EQ(platform::DayOfWeek(double(n)), int(weekday(day0 + days(n)).c_encoding()) + 1) << n;
  }
  EXPECT_DOUBLE_EQ(platform::UnixMillisecondsToDateTime(0), 25569.0);
  // One day and twelve hours in milliseconds, so 25569 becomes 25570.5.
  EXPECT_DOUBLE_EQ(platform::UnixMillisecondsToDateTime(86400000 + 43200000), 25570.5);
}

}  // namespace
}  // namespace ostrak
