// The shared-file registries: sharing rules over memory and disk files,
// lifetimes, renames, read-only openers, other processes, and concurrent use.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/ProcLocks.h"
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dbengine/core/EngineFile.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/core/SharedFiles.h"
#include "dbengine/os/OsLayer.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakFile;
using ostrak_test::EngineTest;
using ostrak_test::TempFolder;

// Drives the shared-file registry through create, open, rename, delete and close, first with rules
// that hold for memory and disk files alike and then with those of one kind. Create and open hand
// back a file object and a positive handle, and both are needed to close it again; a failure is a
// negative code, here -11013 for a name in use and -11010 for one not found. The tests with a
// parameter run once per storage kind. Later tests add spare files, read-only access, a second
// process and several threads.
class RegistryTest : public EngineTest, public ::testing::WithParamInterface<bool> {
 protected:
  // Each call makes a new registry object. The registered files belong to the manager, so the
  // objects all see the same state.
  ostrak::TOstrakSharedFileRegistry R() { return ostrak::SharedFiles(manager_); }
  bool InMemory() const { return GetParam(); }
  // A disk name has to lie in a real folder, here the temporary one; a memory name is just a key.
  std::string Name(const std::string& base) { return InMemory() ? "mem/" + base : dir_.Path(base); }

  // readOnly works in both directions: it carries the requested access in and the granted access
  // out.
  int32_t Open(const std::string& name, bool exclusive, TOstrakFile*& file, bool& readOnly) {
    bool forced = false;
    return R().OpenSharedFile(name, InMemory(), file, forced, readOnly, exclusive, false, false);
  }
  int32_t Open(const std::string& name, bool exclusive, TOstrakFile*& file) {
    bool readOnly = false;
    return Open(name, exclusive, file, readOnly);
  }

  TempFolder dir_;
};

TEST_P(RegistryTest, ExclusiveAndSharedRefuseEachOther) {
  std::string name = Name("t.dat");
  TOstrakFile* f = nullptr;
  int32_t h = R().CreateSharedFile(name, InMemory(), false, false, f);
  ASSERT_EQ(h, 1);
  // Closed so that the loop starts with no opener. The file is not temporary, so it outlives the
  // close.
  ASSERT_EQ(R().CloseSharedFile(f, InMemory(), h), 0);

  // Tries both orders, exclusive before shared and shared before exclusive; the later opener is
  // refused either way.
  for (bool exclusiveFirst : {true, false}) {
    TOstrakFile* a = nullptr;
    TOstrakFile* b = nullptr;
    int32_t ha = Open(name, exclusiveFirst, a);
    ASSERT_GT(ha, 0);
    EXPECT_EQ(Open(name, !exclusiveFirst, b), -11013) << exclusiveFirst;
    EXPECT_EQ(b, nullptr);
    // The second pass needs the file free again, or its first open would be refused.
    EXPECT_EQ(R().CloseSharedFile(a, InMemory(), ha), 0);
  }
  // Two shared openers get the one object and ids 1 and 2 on it.
  TOstrakFile* a = nullptr;
  TOstrakFile* b = nullptr;
  int32_t ha = Open(name, false, a);
  int32_t hb = Open(name, false, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hb, ha + 1);
  EXPECT_EQ(R().CloseSharedFile(a, InMemory(), ha), 0);
  EXPECT_EQ(R().CloseSharedFile(b, InMemory(), hb), 0);
  // With no opener left, a close answers -11010. That differs from a wrong handle on a file that
  // is still open, which gets 0 in the temporary file test below.
  EXPECT_EQ(R().CloseSharedFile(b, InMemory(), hb), -11010);
}

TEST_P(RegistryTest, RenameOntoARegisteredNameOrOfAnOpenFileChangesNothing) {
  std::string a = Name("a.dat");
  std::string b = Name("b.dat");
  TOstrakFile* fa = nullptr;
  TOstrakFile* fb = nullptr;
  int32_t ha = R().CreateSharedFile(a, InMemory(), false, false, fa);
  int32_t hb = R().CreateSharedFile(b, InMemory(), false, false, fb);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  EXPECT_EQ(R().RenameSharedFile(a, InMemory(), b), -11013);
  // The new name is free this time, so the refusal is due to the file being open.
  EXPECT_EQ(R().RenameSharedFile(a, InMemory(), Name("c.dat")), -11013);
  EXPECT_EQ(R().DeleteSharedFile(a, InMemory()), -11013);
  R().CloseSharedFile(fa, InMemory(), ha);
  // After the refused calls the file is still found under its old name and nothing has appeared
  // under the new one.
  EXPECT_TRUE(R().FileExists(a, InMemory(), false));
  EXPECT_FALSE(R().FileExists(Name("c.dat"), InMemory(), false));
  // Closed: the rename goes through and the new name is found.
  EXPECT_EQ(R().RenameSharedFile(a, InMemory(), Name("c.dat")), 0);
  EXPECT_FALSE(R().FileExists(a, InMemory(), false));
  EXPECT_TRUE(R().FileExists(Name("c.dat"), InMemory(), false));
  EXPECT_EQ(R().DeleteSharedFile(Name("c.dat"), InMemory()), 0);
  EXPECT_FALSE(R().FileExists(Name("c.dat"), InMemory(), false));
  EXPECT_EQ(R().DeleteSharedFile(Name("c.dat"), InMemory()), -11010);
  R().CloseSharedFile(fb, InMemory(), hb);
}

TEST_P(RegistryTest, TemporaryFileIsGoneAfterItsLastClose) {
  std::string name = Name("tmp.dat");
  TOstrakFile* f = nullptr;
  // The third argument makes the file temporary, which ties its life to its last handle.
  int32_t h = R().CreateSharedFile(name, InMemory(), true, false, f);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(R().FileExists(name, InMemory(), false));
  // A close naming another handle closes nothing and deletes nothing.
  EXPECT_EQ(R().CloseSharedFile(f, InMemory(), h + 1), 0);
  EXPECT_TRUE(R().FileExists(name, InMemory(), false));
  EXPECT_EQ(f->OpenCount(), 1);
  R().CloseSharedFile(f, InMemory(), h);
  EXPECT_FALSE(R().FileExists(name, InMemory(), false));
  // Asks the operating system too, so that the file itself is known to be gone and not just its
  // registry entry.
  if (!InMemory()) {
    EXPECT_FALSE(ostrak::OsFileExists(name));
  }
}

TEST_P(RegistryTest, OpenOfAnUnknownNameFails) {
  TOstrakFile* f = nullptr;
  EXPECT_EQ(Open(Name("none.dat"), false, f), -11010);
  EXPECT_EQ(f, nullptr);
}

// Runs each test for true and for false; the function turns the parameter into a readable suffix,
// Memory or Disk.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Memory" : "Disk"; });

class RegistryMemory : public EngineTest {};

TEST_F(RegistryMemory, KeepsDataAfterLastCloseAndComparesNamesIgnoringCase) {
  auto r = ostrak::SharedFiles(manager_);
  TOstrakFile* f = nullptr;
  int32_t h = r.CreateSharedFile("Memory/Laps.dat", true, false, false, f);
  ASSERT_EQ(h, 1);
  const char text[] = "lap data";
  f->Write(static_cast<uint32_t>(h), text, sizeof(text));
  r.CloseSharedFile(f, true, h);
  // Found again by another spelling; the next handle id is 2.
  bool forced = false;
  bool ro = false;
  TOstrakFile* g = nullptr;
  int32_t h2 = r.OpenSharedFile("  memory/laps.DAT ", true, g, forced, ro, false, false, false);
  // Handle ids go on counting on the same object after a close, so the first id is not given out
  // again.
  ASSERT_EQ(h2, 2);
  EXPECT_EQ(g, f);
  char back[sizeof(text)] = {};
  // The new handle starts at position 0, although the first one stood behind the text it had
  // written.
  EXPECT_EQ(g->Read(static_cast<uint32_t>(h2), back, sizeof(back)),
            static_cast<int32_t>(sizeof(back)));
  EXPECT_STREQ(back, text);
  r.CloseSharedFile(g, true, h2);

  std::vector<std::string> names;
  // The third argument keeps the folder in the result and the fourth keeps the extension, so the
  // same file is listed as Memory/Laps here and as Laps.dat below. The list is replaced by each
  // call, not added to.
  r.GetFileNames(true, "Memory/*.dat", true, false, names);
  EXPECT_EQ(names, std::vector<std::string>{"Memory/Laps"});
  r.GetFileNames(true, "*", false, true, names);
  EXPECT_EQ(names, std::vector<std::string>{"Laps.dat"});
}

class RegistryDisk : public EngineTest {
 protected:
  ostrak::TOstrakSharedFileRegistry R() { return ostrak::SharedFiles(manager_); }
  // Leaves an empty, closed file that is not temporary. A failed ASSERT in here ends this helper,
  // not the test that called it.
  void MakeFile(const std::string& name) {
    TOstrakFile* f = nullptr;
    int32_t h = R().CreateSharedFile(name, false, false, false, f);
    ASSERT_GT(h, 0);
    R().CloseSharedFile(f, false, h);
  }
  TempFolder dir_;
};

TEST_F(RegistryDisk, NamesAreCaseSensitiveOnDisk) {
  MakeFile(dir_.Path("laps.dat"));
  MakeFile(dir_.Path("LAPS.dat"));
  TOstrakFile* a = nullptr;
  TOstrakFile* b = nullptr;
  bool forced = false;
  bool ro = false;
  // Both opens are exclusive, so if the two spellings counted as one file the second would be
  // refused.
  int32_t ha = R().OpenSharedFile(dir_.Path("laps.dat"), false, a, forced, ro, true, false, false);
  int32_t hb = R().OpenSharedFile(dir_.Path("LAPS.dat"), false, b, forced, ro, true, false, false);
  ASSERT_GT(ha, 0);
  ASSERT_GT(hb, 0);
  EXPECT_NE(a, b);
  R().CloseSharedFile(a, false, ha);
  R().CloseSharedFile(b, false, hb);
}

// A temporary file of a session's own folder closed for the last time stays
// a spare: registered, open, exclusive, cut to nothing. Its create takes it
// as an empty file; any other use of the name closes it first; the folder
// keeps only so many; dropping a folder's spares deletes them.
TEST_F(RegistryDisk, SpareFilesServeTheNextCreateOfTheirName) {
  const auto create = [&](const std::string& name, TOstrakFile*& f) {
    const int32_t h = R().CreateSharedFile(name, false, true, false, f);
    // The mark is set after the create, on the object that came back; without it the last close
    // would delete the file.
    if (h > 0) f->OwnFolder = true;
    return h;
  };
  // Gives -1 for a missing file, so that 0 can mean present but empty.
  const auto size = [](const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : int64_t{-1};
  };
  const std::string name = dir_.Path("10.dat");
  TOstrakFile* f = nullptr;
  int32_t h = create(name, f);
  ASSERT_GT(h, 0);
  // Four bytes at offset 100 make the file 104 bytes long, which gives the close something to cut
  // off.
  ASSERT_EQ(f->WriteAt(static_cast<uint32_t>(h), "rows", 4, 100), 4);
  ASSERT_EQ(R().CloseSharedFile(f, false, h), 0);
  EXPECT_TRUE(R().IsSpareFile(name));
  EXPECT_EQ(size(name), 0);
  // Still held exclusively: another opener of the name is refused.
  EXPECT_NE(ostrak_test::ReadProcLocks(name), "");

  TOstrakFile* again = nullptr;
  h = create(name, again);
  ASSERT_GT(h, 0);
  // The same object comes back, so the file was reused and not opened anew.
  EXPECT_EQ(again, f);
  EXPECT_FALSE(R().IsSpareFile(name));
  char bytes[4] = {1, 1, 1, 1};
  // No bytes can be read where "rows" stood: the new user sees nothing of the old content.
  EXPECT_EQ(again->ReadAt(static_cast<uint32_t>(h), bytes, 4, 100), 0);
  EXPECT_EQ(again->GetSize(), 0);
  ASSERT_EQ(R().CloseSharedFile(again, false, h), 0);

  // Opened by name, it is an ordinary (empty) file again; deleted, gone.
  TOstrakFile* opened = nullptr;
  bool forced = false, ro = false;
  h = R().OpenSharedFile(name, false, opened, forced, ro, false, false, false);
  ASSERT_GT(h, 0);
  EXPECT_FALSE(R().IsSpareFile(name));
  R().CloseSharedFile(opened, false, h);
  // Opening it by name ended its temporary life, so this close leaves the file on disk.
  EXPECT_TRUE(ostrak::OsFileExists(name));
  EXPECT_EQ(R().DeleteSharedFile(name, false), 0);
  ASSERT_GT(h = create(name, f), 0);
  R().CloseSharedFile(f, false, h);
  EXPECT_TRUE(R().IsSpareFile(name));
  // A spare can be deleted although the registry still holds it open; a file held by a caller
  // would be refused.
  EXPECT_EQ(R().DeleteSharedFile(name, false), 0);
  EXPECT_FALSE(ostrak::OsFileExists(name));
  EXPECT_FALSE(R().IsSpareFile(name));

  // A file not of the own folder, or past the folder's spares, is deleted.
  h = R().CreateSharedFile(name, false, true, false, f);
  ASSERT_GT(h, 0);
  R().CloseSharedFile(f, false, h);
  EXPECT_FALSE(ostrak::OsFileExists(name));
  const int32_t kept = ostrak::TOstrakSharedFileRegistry::SpareFilesPerFolder;
  // Earlier spares have been deleted, so the folder's allowance is unused. The loop makes one file
  // more than it allows: the first ones stay as spares and the last, with i equal to kept, is
  // deleted on close.
  for (int32_t i = 0; i <= kept; ++i) {
    ASSERT_GT(h = create(dir_.Path("s" + std::to_string(i)), f), 0);
    R().CloseSharedFile(f, false, h);
    EXPECT_EQ(ostrak::OsFileExists(dir_.Path("s" + std::to_string(i))), i < kept) << i;
  }
  // Dropping must clear both the files on disk and their entries, so the loop below checks each.
  R().DropSpareFiles(dir_.Path(""));
  for (int32_t i = 0; i < kept; ++i) {
    EXPECT_FALSE(ostrak::OsFileExists(dir_.Path("s" + std::to_string(i)))) << i;
    EXPECT_FALSE(R().IsSpareFile(dir_.Path("s" + std::to_string(i)))) << i;
  }
}

TEST_F(RegistryDisk, ASecondOpenerLearnsTheHandlesReadOnlyAccess) {
  std::string name = dir_.Path("ro.dat");
  MakeFile(name);
  // The first opener asks for reading only: the one OS handle is read-only.
  TOstrakFile* a = nullptr;
  TOstrakFile* b = nullptr;
  // Starts as true to show that the open resets it: read-only access that was asked for is not
  // reported as forced.
  bool forced = true;
  bool ro = true;
  int32_t ha = R().OpenSharedFile(name, false, a, forced, ro, false, false, false);
  ASSERT_GT(ha, 0);
  EXPECT_FALSE(forced);
  // Asks for write access, but both openers share one OS handle, so the answer has to be
  // read-only.
  ro = false;
  int32_t hb = R().OpenSharedFile(name, false, b, forced, ro, false, false, false);
  ASSERT_GT(hb, 0);
  EXPECT_TRUE(ro);
  EXPECT_TRUE(a->ReadOnly);
  R().CloseSharedFile(a, false, ha);
  R().CloseSharedFile(b, false, hb);

  // A 0444 file is read-only for every opener, also for the superuser.
  ASSERT_EQ(::chmod(name.c_str(), 0444), 0);
  // The first pass adds a second opener while the file is open. The second pass opens it again
  // after the last close, so the result cannot come from a handle left over.
  for (int i = 0; i < 2; ++i) {
    ro = false;
    forced = false;
    TOstrakFile* f = nullptr;
    int32_t h = R().OpenSharedFile(name, false, f, forced, ro, false, false, false);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(ro);
    // Read-only was not requested here, so it is reported as imposed.
    EXPECT_TRUE(forced);
    if (i == 0) {
      TOstrakFile* g = nullptr;
      bool ro2 = false;
      bool forced2 = false;
      int32_t h2 = R().OpenSharedFile(name, false, g, forced2, ro2, false, false, false);
      EXPECT_TRUE(ro2);
      EXPECT_TRUE(forced2);
      R().CloseSharedFile(g, false, h2);
    }
    R().CloseSharedFile(f, false, h);
  }
}

TEST_F(RegistryDisk, UniqueNamesSkipTakenOnesAndStopAtTheLastCounter) {
  std::string name;
  uint32_t counter = 0;
  ASSERT_TRUE(R().NextUniqueFileName("C:/Temp", ".tmp", true, 123456, counter, name));
  // The name joins digits of the number given and the counter: 12345 and 0.
  EXPECT_EQ(name, "C:/Temp/123450.tmp");
  EXPECT_EQ(counter, 0u);
  MakeFile(dir_.Path("120.tmp"));
  counter = 0;
  ASSERT_TRUE(R().NextUniqueFileName(dir_.Path(), ".tmp", false, 12, counter, name));
  // 120.tmp is taken, so the counter moves on to 1 and the name to 121.tmp.
  EXPECT_EQ(name, dir_.Path("121.tmp"));
  // Past the last counter value the call fails instead of starting over.
  counter = 65536;
  EXPECT_FALSE(R().NextUniqueFileName(dir_.Path(), ".tmp", false, 12, counter, name));
  R().MakeUniqueFileName(dir_.Path(), ".tmp", false, false, name);
  // The rest of the name is not fixed in advance, so just the folder can be compared.
  EXPECT_EQ(name.rfind(dir_.Path() + "/", 0), 0u);
}

TEST_F(RegistryDisk, TemporaryCreateNeverFollowsAPlantedLink) {
  std::string target = dir_.Path("target.txt");
  {
    std::ofstream out(target);
    out << "keep";
  }
  // This is the first name the generator tries for 1234, so the link sits exactly where a
  // temporary file would go.
  std::string planted = dir_.Path("12340.tmp");
  ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
  TOstrakFile* f = nullptr;
  EXPECT_EQ(R().CreateSharedFile(planted, false, true, false, f), -11013);
  EXPECT_EQ(f, nullptr);
  std::ifstream in(target);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  // The caller goes on with the next free name.
  std::string name;
  uint32_t counter = 0;
  // A link counts as a taken name, so the search moves past it from 12340 to 12341.
  ASSERT_TRUE(R().NextUniqueFileName(dir_.Path(), ".tmp", false, 1234, counter, name));
  EXPECT_EQ(name, dir_.Path("12341.tmp"));
}

// A child process and the parent through two registries: share modes and
// byte-range locks hold across processes, and the ranges show in /proc/locks.
bool ProcLocksHas(ino_t inode, uint64_t start, uint64_t end) {
  std::istringstream in(ostrak_test::ReadProcLocks(inode));
  std::string line;
  std::ostringstream want;
  want << ":" << inode << " " << start << " " << end;
  while (std::getline(in, line))
    if (line.find("OFDLCK") != std::string::npos && line.find(want.str()) != std::string::npos)
      return true;
  return false;
}

TEST_F(RegistryDisk, OtherProcessesSeeExclusiveOpensAndRangeLocks) {
  std::string name = dir_.Path("shared.dat");
  MakeFile(name);
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  const uint64_t recordLock = 9223372036854775807ull - 5;  // record 5 at the data lock base

  // Same process: a second engine file of the same name is refused the range.
  {
    // Both files live in this inner block, so they are closed, and the range held by b is
    // released, before the fork. The child could not open the file exclusively otherwise.
    ostrak::TOstrakEngineFile a(&manager_);
    ostrak::TOstrakEngineFile b(&manager_);
    a.FileName = b.FileName = name;
    a.Open();
    b.Open();
    EXPECT_TRUE(a.SetRegionLock(true, recordLock, 1));
    EXPECT_FALSE(b.SetRegionLock(true, recordLock, 1));
    EXPECT_TRUE(ProcLocksHas(st.st_ino, recordLock, recordLock));
    EXPECT_TRUE(a.SetRegionLock(false, recordLock, 1));
    EXPECT_TRUE(b.SetRegionLock(true, recordLock, 1));
  }

  // One pipe for each direction keeps the two processes in step: the parent tests after the child
  // reports its open, and the child holds the file until the parent is done.
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(toParent, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      // The child gets a manager of its own, so a refusal in the parent has to come from the
      // operating system's locks and not from shared registry state.
      ostrak::TOstrakEngineManager child;
      ostrak::RegisterEngineManager(&child);
      // Declared in the inner block so that it is destroyed before _exit, which runs no
      // destructors.
      ostrak::TOstrakEngineFile f(&child);
      f.FileName = name;
      f.Exclusive = true;
      try {
        f.Open();
        if (!f.SetRegionLock(true, recordLock, 1)) code = 2;
      } catch (...) {
        code = 1;
      }
      // Reports the outcome as one digit: 0 for success, 1 if the open threw, 2 if the range was
      // refused. Codes 3 and 4, for a failed pipe, reach the parent as the exit status.
      char c = static_cast<char>('0' + code);
      if (::write(toParent[1], &c, 1) != 1) code = 3;
      // Blocks until the parent writes, which keeps the exclusive open and the range lock in place
      // meanwhile.
      if (::read(toChild[0], &c, 1) != 1) code = 4;
    }
    ::_exit(code);
  }
  char c = 0;
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(c, '0');
  TOstrakFile* f = nullptr;
  bool forced = false;
  bool ro = false;
  EXPECT_EQ(R().OpenSharedFile(name, false, f, forced, ro, false, false, false), -11013);
  EXPECT_TRUE(ProcLocksHas(st.st_ino, recordLock, recordLock));
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  // Waiting comes before the next lock check, as the child's locks are sure to be gone once it has
  // exited.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(ProcLocksHas(st.st_ino, recordLock, recordLock));
  ostrak::TOstrakEngineFile again(&manager_);
  again.FileName = name;
  again.Open();
  EXPECT_TRUE(again.SetRegionLock(true, recordLock, 1));
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

// Several threads open, write and close the same names and their own names
// while others list and test them.
class ThreadedRegistry : public EngineTest {};

TEST_F(ThreadedRegistry, ConcurrentOpensAndCloses) {
  TempFolder dir;
  auto r = ostrak::SharedFiles(manager_);
  for (bool mem : {true, false}) {
    TOstrakFile* f = nullptr;
    std::string name = mem ? "mem/common.dat" : dir.Path("common.dat");
    int32_t h = r.CreateSharedFile(name, mem, false, false, f);
    ASSERT_GT(h, 0);
    // Closed but kept: these two files exist before the threads start, so a failed open of them is
    // an error.
    r.CloseSharedFile(f, mem, h);
  }
  std::vector<std::thread> threads;
  // Atomic because all threads add to it; it is checked after they have been joined.
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is captured by value, since t changes while the threads run. The rest is
    // shared by reference and outlives them because of the join below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread alternates between memory and disk, and neighbours are out of step, so both
        // kinds are in use at the same time.
        bool mem = (i + t) % 2 == 0;
        std::string common = mem ? "mem/common.dat" : dir.Path("common.dat");
        std::string own = mem ? "mem/own" + std::to_string(t) + ".dat"
                              : dir.Path("own" + std::to_string(t) + ".dat");
        TOstrakFile* f = nullptr;
        bool forced = false;
        bool ro = false;
        int32_t h = r.OpenSharedFile(common, mem, f, forced, ro, false, false, false);
        if (h <= 0) {
          ++failures;
          // Without a handle there is nothing to write to or close.
          continue;
        }
        // Holds the file across the seek and the write, so another thread's calls on the shared
        // object cannot come between them.
        f->Lock();
        uint8_t b = static_cast<uint8_t>(i);
        f->Seek(static_cast<uint32_t>(h), 0, t);
        f->Write(static_cast<uint32_t>(h), &b, 1);
        f->Unlock();
        TOstrakFile* g = nullptr;
        // The name is this thread's own and the file is temporary, so every round must be able to
        // create it again after the last close.
        int32_t hg = r.CreateSharedFile(own, mem, true, false, g);
        if (hg <= 0) ++failures;
        // The answers here and from the listing are not checked; the calls are made to run
        // alongside opens and closes in other threads.
        r.FileExists(common, mem, false);
        std::vector<std::string> names;
        r.GetFileNames(true, "mem/*", false, true, names);
        if (hg > 0) r.CloseSharedFile(g, mem, hg);
        r.CloseSharedFile(f, mem, h);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(manager_.PhysicalFiles.Count(), 0);
  // mem/common.dat is the one left, as memory files outlive their last close unless temporary. The
  // disk registry is empty since its files leave it when closed.
  EXPECT_EQ(manager_.MemoryFiles.Count(), 1);
}

}  // namespace
