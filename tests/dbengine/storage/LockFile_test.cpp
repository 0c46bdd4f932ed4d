// The lock file: its directory on disk, its creation by racing processes, and
// the byte ranges of the database and table locks as the kernel lists them.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <set>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::Child;
using testing::EngineErrorOf;
using testing::HasLock;
using testing::ManualClock;
using testing::OfdLocksOf;
using testing::StartedEngine;
using testing::TempFolder;

// Stands in for an open database as the owner of a lock file, so a lock manager can run on a bare
// folder. The directory must end with its separator, because the database name is the path less
// its last character. The engine is held by reference and must outlive the owner.
class FolderOwner : public TOstrakLockFileOwner {
 public:
  FolderOwner(TOstrakEngineManager& engine, std::string directory)
      : engine_(engine), directory_(std::move(directory)) {}
  TOstrakEngineManager& GetEngine() override { return engine_; }
  std::string GetDatabaseName() override { return directory_.substr(0, directory_.size() - 1); }
  std::string GetDirectory() override { return directory_; }
  bool IsMemoryDatabase() override { return false; }
  void GetTableNames(std::vector<std::string>& list) override {
    // Only *.dat files count as tables. The tests expect bare names from this call: alpha.dat
    // gives "alpha", and notes.txt gives nothing.
    OsListFiles(list, directory_ + "*.dat", false);
  }

 private:
  TOstrakEngineManager& engine_;
  std::string directory_;
};

// Builds the expected bytes of a lock file: a 4-byte little-endian counter, a 4-byte little-endian
// size S, then each name behind a length byte. Directory(1, {"a"}) gives 1 0 0 0, 6 0 0 0, 1 'a'.
// The length is cast to one byte, so a name may have at most 255 characters.
std::vector<uint8_t> Directory(uint32_t counter, const std::vector<std::string>& names) {
  std::vector<uint8_t> entries;
  for (const auto& n : names) {
    entries.push_back(static_cast<uint8_t>(n.size()));
    entries.insert(entries.end(), n.begin(), n.end());
  }
  // S counts its own four bytes as well as the entries, so a directory without tables has S = 4
  // and any smaller value is damage.
  uint32_t size = static_cast<uint32_t>(entries.size() + 4);
  std::vector<uint8_t> bytes;
  for (uint32_t v : {counter, size})
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
  bytes.insert(bytes.end(), entries.begin(), entries.end());
  return bytes;
}

class LockFile : public testing::EngineFolderTest {
 protected:
  FolderOwner owner{engine, folder.Path()};
};

TEST_F(LockFile, NewFileHoldsTheFolderTablesThenAppends) {
  for (const char* t : {"alpha.dat", "beta.dat", "gamma.dat", "notes.txt"}) folder.Write(t, {1});
  TOstrakDatabaseLockManager locks(&owner);
  locks.OpenLockFile();
  ASSERT_FALSE(locks.NoLocking);
  EXPECT_EQ(folder.Read("ostrak.lck"), Directory(1, {"alpha", "beta", "gamma"}));

  // Slots count from 1 in directory order, so the first name after the three tables gets 4. The
  // append also moves the counter from 1 to 2.
  EXPECT_EQ(locks.GetTableLockManager("delta")->Slot, 4);
  EXPECT_EQ(folder.Read("ostrak.lck"), Directory(2, {"alpha", "beta", "gamma", "delta"}));
  // Names that differ only in case share a slot; nothing is written.
  EXPECT_EQ(locks.GetTableLockManager("BETA")->Slot, 2);
  EXPECT_EQ(locks.GetTableLockManager("Delta")->Slot, 4);
  // The counter still being 2 shows that the lookups in other case did not rewrite the directory,
  // not merely that they added no name.
  EXPECT_EQ(folder.Read("ostrak.lck"), Directory(2, {"alpha", "beta", "gamma", "delta"}));
  // No private file of the creation is left behind.
  std::vector<std::string> files;
  OsListFiles(files, folder.Path() + "*", true);
  EXPECT_EQ(files, (std::vector<std::string>{"alpha.dat", "beta.dat", "gamma.dat", "notes.txt",
                                             "ostrak.lck"}));

  // A second opener learns the directory and reuses the slots.
  TOstrakDatabaseLockManager other(&owner);
  other.OpenLockFile();
  EXPECT_EQ(other.EntryCount(), 4);
  EXPECT_EQ(other.GetTableLockManager("GAMMA")->Slot, 3);
}

// A file too short for the 8-byte header is taken as not yet written and gets a new directory. A
// full header whose sizes contradict each other is an error, and the file keeps its bytes.
TEST_F(LockFile, ShortOrDamagedDirectories) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint16_t code;  // of the first table lookup
  };
  std::vector<uint8_t> pastEnd = Directory(1, {"a"});
  // Byte 4 is the low byte of S. The true value is 6 (four for S, two for the entry), so 100
  // points far past the ten bytes of the file.
  pastEnd[4] = 100;  // S beyond the end
  std::vector<uint8_t> entryOutside = Directory(1, {"abc"});
  // Byte 8 is the length of the first entry. S is 8 here, which leaves four bytes for entries, so
  // a name of nine cannot fit.
  entryOutside[8] = 9;  // the entry runs past S
  std::vector<uint8_t> sizeTooSmall = Directory(1, {});
  sizeTooSmall[4] = 3;
  const std::vector<Case> cases = {
      {"empty file", {}, 0},
      {"creator died mid-way", {1, 0, 0, 0, 8}, 0},
      {"S past the end", pastEnd, OSTRAK_HEADERCORRUPT},
      {"entry outside S", entryOutside, OSTRAK_HEADERCORRUPT},
      {"S below 4", sizeTooSmall, OSTRAK_HEADERCORRUPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    folder.Write("ostrak.lck", c.bytes);
    TOstrakDatabaseLockManager locks(&owner);
    // Opening must succeed even on a damaged directory; the error is due at the first table
    // lookup, which alone is wrapped in EngineErrorOf below.
    locks.OpenLockFile();
    EXPECT_FALSE(locks.NoLocking);
    int32_t slot = 0;
    EXPECT_EQ(EngineErrorOf([&] { slot = locks.GetTableLockManager("t")->Slot; }), c.code);
    if (c.code == 0) {
      EXPECT_EQ(slot, 1);
      EXPECT_EQ(folder.Read("ostrak.lck"), Directory(1, {"t"}));
    } else {
      EXPECT_EQ(folder.Read("ostrak.lck"), c.bytes);  // a bad directory is never rewritten
    }
  }
}

TEST_F(LockFile, ReadOnlyLockFileMeansNoLocking) {
  folder.Write("ostrak.lck", Directory(1, {"a"}));
  // The mode bits stop only an ordinary user: a process with root's privileges can open the file
  // for writing in spite of 0444.
  chmod(folder.File("ostrak.lck").c_str(), 0444);
  TOstrakDatabaseLockManager locks(&owner);
  locks.OpenLockFile();
  EXPECT_TRUE(locks.NoLocking);
  // Every lock succeeds at once and nothing is written.
  TOstrakTableLockManager* entry = locks.GetTableLockManager("b");
  EXPECT_TRUE(entry->WriteLock(true));
  entry->WriteUnlock(true);
  EXPECT_EQ(folder.Read("ostrak.lck"), Directory(1, {"a"}));
  EXPECT_TRUE(OfdLocksOf(folder.File("ostrak.lck")).empty());
}

TEST_F(LockFile, UncreatableLockFileMeansNoLocking) {
  // The folder does not exist, so the lock file can be neither opened nor created, and the manager
  // must fall back to granting locks without a file.
  FolderOwner missing(engine, folder.Path() + "missing/");
  TOstrakDatabaseLockManager locks(&missing);
  locks.OpenLockFile();
  EXPECT_TRUE(locks.NoLocking);
  EXPECT_TRUE(locks.GetTableLockManager("t")->WriteLock(true));
}

TEST_F(LockFile, DatabaseFullAtSlot4097) {
  std::vector<std::string> names;
  // t0 to t4095 fill slots 1 to 4096, so the lookup of T4095 finds the last slot and one more name
  // would need slot 4097.
  for (int i = 0; i < 4096; ++i) names.push_back("t" + std::to_string(i));
  folder.Write("ostrak.lck", Directory(7, names));
  TOstrakDatabaseLockManager locks(&owner);
  locks.OpenLockFile();
  EXPECT_EQ(locks.GetTableLockManager("T4095")->Slot, 4096);
  EXPECT_EQ(EngineErrorOf([&] { locks.GetTableLockManager("one-more"); }), OSTRAK_DATABASEFULL);
  // The directory write lock was given back.
  EXPECT_TRUE(OfdLocksOf(folder.File("ostrak.lck")).empty());
}

TEST_F(LockFile, AFolderOfMoreThan4096TablesGetsTheFirst4096) {
  // Starting at 10000 gives all names the same number of digits, so name order equals number order
  // and the first 4096 are t10000 to t14095. The file t14096 exists on disk but has no slot, and
  // asking for it fails like any new name.
  for (int i = 0; i < 4100; ++i) folder.Write("t" + std::to_string(10000 + i) + ".dat", {});
  TOstrakDatabaseLockManager locks(&owner);
  locks.OpenLockFile();
  ASSERT_EQ(locks.EntryCount(), 4096);
  EXPECT_EQ(locks.Entry(0)->TableName, "t10000");
  // Entry counts from 0 while Slot counts from 1: entry 4095 is slot 4096.
  EXPECT_EQ(locks.Entry(4095)->TableName, "t14095");
  EXPECT_EQ(locks.GetTableLockManager("t14095")->Slot, 4096);
  EXPECT_EQ(EngineErrorOf([&] { locks.GetTableLockManager("t14096"); }), OSTRAK_DATABASEFULL);
}

TEST_F(LockFile, RacingProcessesCreateOneDirectory) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    // A new folder for each round makes the children race to create the lock file again, not just
    // to append to it.
    TempFolder db;
    for (const char* t : {"one.dat", "two.dat", "three.dat"}) db.Write(t, {1});
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p) {
      // p is captured by value because the loop changes it while children are being started; each
      // child needs its own number for its case of "new" and its private name.
      children.push_back(std::make_unique<Child>([&db, p](Child& self) {
        StartedEngine mine;
        FolderOwner dbOwner(mine.Engine, db.Path());
        TOstrakDatabaseLockManager locks(&dbOwner);
        locks.OpenLockFile();
        std::string names = p % 2 == 0 ? "new" : "NEW";
        // The line reads "lock", the slot of the shared name, the slot of the private name. The
        // two lookups may run in either order, which is harmless since only the shared slot is
        // compared.
        self.Report((locks.NoLocking ? "nolock " : "lock ") +
                    std::to_string(locks.GetTableLockManager(names)->Slot) + " " +
                    std::to_string(locks.GetTableLockManager("p" + std::to_string(p))->Slot));
      }));
    }
    std::set<std::string> newSlots;
    for (auto& c : children) {
      std::string line = c->ReadLine();
      ASSERT_EQ(line.rfind("lock ", 0), 0u) << line;
      // Cuts the first number out of the line: "lock 4 7" gives "4". One distinct value over all
      // children means they agree on the slot, whichever case they asked with.
      newSlots.insert(line.substr(5, line.find(' ', 5) - 5));
      EXPECT_EQ(c->Wait(), 0);
    }
    EXPECT_EQ(newSlots.size(), 1u);
    // One entry per name: the three tables first, then the appended ones.
    std::vector<uint8_t> bytes = db.Read("ostrak.lck");
    ASSERT_GE(bytes.size(), 8u);
    std::multiset<std::string> entries;
    std::vector<std::string> order;
    // Entries begin after the counter and S, at byte 8, and each takes its length byte plus its
    // name.
    for (size_t at = 8; at < bytes.size(); at += 1 + bytes[at]) {
      std::string name(bytes.begin() + static_cast<long>(at) + 1,
                       bytes.begin() + static_cast<long>(at) + 1 + bytes[at]);
      // The stored case depends on which child appended first, "new" or "NEW", so names are
      // lowered before they are compared.
      for (auto& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      entries.insert(name);
      order.push_back(name);
    }
    // Three tables, one shared name and one private name per child: 12 entries. A lost append
    // would make it fewer, a doubled one more.
    ASSERT_EQ(entries.size(), 3u + 1u + kProcesses);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
              (std::vector<std::string>{"one", "three", "two"}));
    for (const auto& n : entries) EXPECT_EQ(entries.count(n), 1u) << n;
    // A failed EXPECT does not leave the test, so this stops after the first bad round instead of
    // repeating the failure.
    if (::testing::Test::HasFailure()) break;
  }
}

// Each pause is followed by another try, and the last sleep is not cut to the limit. For 1000 ms:
// 1 + 2 + 4 + 8 = 15, then 99 sleeps of 10 make 1005; 3 yields and 103 sleeps plus the first try
// give 107 tries. A limit of 0 still tries once.
TEST(LockFileWaits, ManualClockCountsTriesAndPauses) {
  struct Case {
    uint32_t limit;
    uint64_t tries;
    uint64_t yields;
    uint64_t sleptMs;
  };
  // Three yields, then 1, 2, 4, 8, 10, 10, ... ms.
  for (const Case& c :
       {Case{0, 1, 0, 0}, Case{1, 5, 3, 1}, Case{15, 8, 3, 15}, Case{1000, 107, 3, 1005}}) {
    SCOPED_TRACE(c.limit);
    ManualClock clock;
    uint64_t tries = 0;
    EXPECT_FALSE(WaitForLock(clock, c.limit, [&] {
      ++tries;
      return false;
    }));
    EXPECT_EQ(tries, c.tries);
    EXPECT_EQ(clock.Yields, c.yields);
    EXPECT_EQ(clock.SleptMs, c.sleptMs);
  }
  ManualClock clock;
  int tries = 0;
  // The third try falls among the yields, and success ends the wait at once without a further try.
  EXPECT_TRUE(WaitForLock(clock, 5, [&] { return ++tries == 3; }));
  EXPECT_EQ(tries, 3);
}

class TableLocks : public LockFile {
 protected:
  // Leaves a lock file with a in slot 1 and b in slot 2. The child processes rely on that order
  // when they take Entry(0) for table a.
  void SetUp() override {
    for (const char* t : {"a.dat", "b.dat"}) folder.Write(t, {1});
    TOstrakDatabaseLockManager creator(&owner);
    creator.OpenLockFile();
  }
};

TEST_F(TableLocks, ReadersCoexistAndAWriterTimesOut) {
  Child reader([this](Child& self) {
    StartedEngine mine;
    FolderOwner dbOwner(mine.Engine, folder.Path());
    TOstrakDatabaseLockManager locks(&dbOwner);
    locks.OpenLockFile();
    locks.Entry(0)->ReadLock();
    self.Report("reading");
    // The lock is held until the parent signals, and the parent waits for the report first, so
    // neither side depends on timing.
    self.AwaitSignal();
  });
  ASSERT_EQ(reader.ReadLine(), "reading");

  ManualClock clock;
  TOstrakDatabaseLockManager locks(&owner);
  // With the manual clock the two-second timeout passes without real waiting.
  locks.Clock = &clock;
  locks.OpenLockFile();
  TOstrakTableLockManager* a = locks.GetTableLockManager("a");
  // Many reads beside the other process's reader.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(a->ReadLock());
    a->ReadUnlock();
  }
  engine.TableWriteLockTimeout = 2;
  uint32_t before = clock.Now;
  EXPECT_EQ(EngineErrorOf([&] { a->WriteLock(true); }), OSTRAK_WRITELOCK);
  EXPECT_GE(clock.Now - before, 2000u);
  // The timeout is in seconds and the wait may overshoot by its last sleep of 10 ms: 15 + 199 * 10
  // = 2005 ms.
  EXPECT_LT(clock.Now - before, 2011u);
  EXPECT_EQ(a->Locks, 0);
  // Its transaction byte is free again: a transaction lock takes it at once.
  engine.TableTransLockTimeout = 0;
  EXPECT_TRUE(a->TransactionLock());
  a->TransactionUnlock();
  // A second process's reader keeps other tables' writers free.
  EXPECT_TRUE(locks.GetTableLockManager("b")->WriteLock(true));
  locks.GetTableLockManager("b")->WriteUnlock(true);
  reader.Signal("done");
  EXPECT_EQ(reader.Wait(), 0);
  // The child has ended and its read lock with it, so the same write lock that timed out is now
  // granted.
  EXPECT_TRUE(a->WriteLock(true));
  a->WriteUnlock(true);
}

// Half of a region held elsewhere: a reader whose byte is refused draws
// another and gets in.
TEST_F(TableLocks, ReaderCollisionsDrawAgain) {
  TOstrakDatabaseLockManager holder(&owner), locks(&owner);
  holder.OpenLockFile();
  locks.OpenLockFile();
  ManualClock clock;
  locks.Clock = &clock;
  TOstrakTableLockManager* a = locks.GetTableLockManager("a");
  // Takes bytes 1 to 32767 of the region. Read bytes are drawn from 1 to 65534, so about half the
  // draws are refused and the one kept must lie above 32767.
  ASSERT_TRUE(holder.LockFile->SetRegionLock(true, a->RegionStart(), 32767));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(a->ReadLock());
    EXPECT_GT(a->ReadByte, 32767);
    a->ReadUnlock();
  }
  EXPECT_GT(clock.Yields, 0u);  // some draws collided
  ASSERT_TRUE(holder.LockFile->SetRegionLock(false, a->RegionStart(), 32767));
}

// The locks belong to the open file, not to the process, so two managers in one process conflict
// as two processes would. With timeouts of 0 each refusal comes after a single try.
TEST_F(TableLocks, InProcessManagersRefuseEachOther) {
  TOstrakDatabaseLockManager first(&owner), second(&owner);
  first.OpenLockFile();
  second.OpenLockFile();
  engine.TableWriteLockTimeout = 0;
  engine.TableReadLockTimeout = 0;
  ASSERT_TRUE(first.GetTableLockManager("a")->WriteLock(true));
  // Without the transaction byte, this is refused on the table's region itself.
  EXPECT_EQ(EngineErrorOf([&] { second.GetTableLockManager("a")->WriteLock(false); }), OSTRAK_WRITELOCK);
  EXPECT_EQ(EngineErrorOf([&] { second.GetTableLockManager("a")->ReadLock(); }), OSTRAK_READLOCK);
  // WriteLock (true) refused on the transaction byte.
  EXPECT_EQ(EngineErrorOf([&] { second.GetTableLockManager("a")->WriteLock(true); }), OSTRAK_WRITELOCK);
  EXPECT_EQ(second.GetTableLockManager("a")->Locks, 0);
  first.GetTableLockManager("a")->WriteUnlock(true);
  // True means the lock was newly taken; the repeated calls below return false because there was
  // nothing to take. A transaction lock may be added to a read lock already held.
  EXPECT_TRUE(second.GetTableLockManager("a")->ReadLock());
  // Any lock already held: ReadLock does nothing.
  EXPECT_FALSE(second.GetTableLockManager("a")->ReadLock());
  EXPECT_TRUE(second.GetTableLockManager("a")->TransactionLock());
  EXPECT_FALSE(second.GetTableLockManager("a")->TransactionLock());
}

// A contended wait of about a second sleeps: the waiter uses little CPU.
TEST_F(TableLocks, WaitingTakesNoCore) {
  Child writer([this](Child& self) {
    StartedEngine mine;
    FolderOwner dbOwner(mine.Engine, folder.Path());
    TOstrakDatabaseLockManager locks(&dbOwner);
    locks.OpenLockFile();
    locks.Entry(0)->WriteLock(true);
    self.Report("writing");
    self.AwaitSignal();
  });
  ASSERT_EQ(writer.ReadLine(), "writing");
  TOstrakDatabaseLockManager locks(&owner);
  locks.OpenLockFile();
  engine.TableReadLockTimeout = 1;
  rusage before{}, after{};
  // RUSAGE_THREAD limits the figures to the waiting thread. The real clock is used here, since the
  // point is what the sleeps cost.
  getrusage(RUSAGE_THREAD, &before);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(EngineErrorOf([&] { locks.GetTableLockManager("a")->ReadLock(); }), OSTRAK_READLOCK);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_THREAD, &after);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  // User and system time together, because a busy wait would spend much of its time inside the
  // kernel's lock calls.
  double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
               seconds(before.ru_stime);
  EXPECT_GE(wall, 0.99);
  EXPECT_LT(cpu, 0.1 * wall);
  writer.Signal("done");
  EXPECT_EQ(writer.Wait(), 0);
}

// The lock layout, read back from the kernel while a child holds the locks.
TEST_F(TableLocks, LayoutInProcLocks) {
  TempFolder& db = folder;
  const uint64_t D = static_cast<uint64_t>(engine.TransactionBase);
  const uint64_t T = static_cast<uint64_t>(engine.ReadTableBase);
  // D - T is 4096, one transaction byte per slot: slot n has D - n. Below T lie the table regions
  // of 65535 bytes each, slot n starting at T - n * 65535.
  ASSERT_EQ(D, 0x7FFFFFFFFFFF0000ull);
  ASSERT_EQ(T, 0x7FFFFFFFFFFEF000ull);
  // The kernel merges adjacent ranges of one open file, so each phase holds
  // ranges that do not touch.
  Child child([&db](Child& self) {
    StartedEngine mine;
    FolderOwner dbOwner(mine.Engine, db.Path());
    TOstrakDatabaseLockManager locks(&dbOwner);
    locks.OpenLockFile();
    TOstrakTableLockManager* ta = locks.GetTableLockManager("a");
    TOstrakTableLockManager* tb = locks.GetTableLockManager("b");
    // The fixture made only a and b, so c is appended as slot 3. Its transaction byte D - 3 leaves
    // a gap below the directory lock at D; slot 1's byte D - 1 would merge with it.
    TOstrakTableLockManager* tc = locks.GetTableLockManager("c");
    locks.WriteLockDirectory();
    ta->ReadLock();
    self.Report(std::to_string(ta->ReadByte));
    tb->WriteLock(false);
    tc->TransactionLock();
    self.Report("held");
    self.AwaitSignal();
    locks.WriteUnlockDirectory();
    ta->ReadUnlock();
    tb->WriteUnlock(false);
    tc->TransactionUnlock();
    locks.TransactionLock();
    self.Report("transactions");
    self.AwaitSignal();
    // Must come before WriteLockAll: the regions end at T - 1 and the transaction bytes start at
    // T, so holding both would show as one range.
    locks.TransactionUnlock();
    locks.WriteLockAll();
    self.Report("regions");
    self.AwaitSignal();
  });
  uint64_t readByte = std::stoull(child.ReadLine());
  ASSERT_EQ(child.ReadLine(), "held");
  auto held = OfdLocksOf(db.File("ostrak.lck"));
  struct Range {
    const char* what;
    uint64_t start, end;
  };
  // A read byte of 1 touches slot 2's region and merges with it.
  const uint64_t readAt = T - 65535 + readByte - 1;
  // With a read byte of 1, at T - 65535, the second and third rows both describe the one merged
  // range from T - 131070 to T - 65535, and the count below is 3 instead of 4.
  for (const Range& r : {Range{"directory write lock", D, 0x7FFFFFFFFFFFFFFEull},
                         Range{"slot 1 read byte", readByte == 1 ? T - 131070 : readAt, readAt},
                         Range{"slot 2 region", T - 131070, readByte == 1 ? readAt : T - 65536},
                         Range{"slot 3 transaction byte", D - 3, D - 3}}) {
    EXPECT_TRUE(HasLock(held, r.start, r.end)) << r.what;
  }
  EXPECT_GE(readByte, 1u);
  EXPECT_LE(readByte, 65534u);
  EXPECT_EQ(held.size(), readByte == 1 ? 3u : 4u);
  for (const auto& l : held) EXPECT_LT(l.End, 0x7FFFFFFFFFFFFFFFull);  // 2^63 - 1 is never locked

  child.Signal("next");
  ASSERT_EQ(child.ReadLine(), "transactions");
  held = OfdLocksOf(db.File("ostrak.lck"));
  EXPECT_TRUE(HasLock(held, T, D - 1)) << "all transaction bytes";
  EXPECT_EQ(held.size(), 1u);
  child.Signal("next");
  ASSERT_EQ(child.ReadLine(), "regions");
  held = OfdLocksOf(db.File("ostrak.lck"));
  EXPECT_TRUE(HasLock(held, T - 4096ull * 65535ull, T - 1)) << "all table regions";
  EXPECT_EQ(held.size(), 1u);

  // SIGKILL gives the child no chance to unlock. Waiting for its end before the last check
  // matters, since the kernel drops the locks when it closes the dead process's files.
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  EXPECT_TRUE(OfdLocksOf(db.File("ostrak.lck")).empty());
}

}  // namespace
}  // namespace ostrak
