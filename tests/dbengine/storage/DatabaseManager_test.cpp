// The database manager: the open conflicts, create, delete and rename around
// open and kept-open tables, temporary names, the leftovers of killed
// processes, cursors and statements; and database transactions, also between
// processes and across failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "dbengine/storage/MasterJournal.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak {
namespace {

using testing::AppendCached;
using testing::Child;
using testing::EngineErrorOf;
using testing::FilesIn;
using testing::MakeTable;
using testing::StartedEngine;
using testing::TestDatabase;

class DatabaseManager : public testing::DatabaseTest {};

TEST_F(DatabaseManager, OpenConflicts) {
  MakeTable(*db.Db, "t");
  enum State { OpenShared, OpenExclusive, KeptOpen, InTransactionOnly };
  struct Case {
    const char* what;
    State state;
    bool exclusive;
    uint16_t code;
  };
  const Case cases[] = {
      {"shared beside shared", OpenShared, false, 0},
      {"exclusive beside shared", OpenShared, true, OSTRAK_OSEACCES},
      {"shared beside exclusive", OpenExclusive, false, OSTRAK_OSEACCES},
      {"exclusive beside exclusive", OpenExclusive, true, OSTRAK_OSEACCES},
      {"shared on a kept-open table", KeptOpen, false, 0},
      {"exclusive on a kept-open table", KeptOpen, true, OSTRAK_OSEACCES},
      {"shared on a table only the transaction holds", InTransactionOnly, false, 0},
      {"exclusive on a table only the transaction holds", InTransactionOnly, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    db->KeepTablesOpen = c.state == KeptOpen;
    TOstrakTableManager* first = Open("t", c.state == OpenExclusive);
    if (c.state == InTransactionOnly) db->StartTransaction(false, {"t"});
    if (c.state == KeptOpen || c.state == InTransactionOnly) CloseIt(first);
    ASSERT_EQ(db->Tables.Count(), 1);
    TOstrakTableManager* second = nullptr;
    EXPECT_EQ(EngineErrorOf([&] { second = Open("T.dat", c.exclusive); }), c.code);
    if (second != nullptr) {
      EXPECT_EQ(second, first);
      CloseIt(second);
    }
    if (c.state == InTransactionOnly) db->Rollback(false);
    if (c.state == OpenShared || c.state == OpenExclusive) CloseIt(first);
    db->KeepTablesOpen = false;
    db->CloseUnusedTables();
    EXPECT_EQ(db->Tables.Count(), 0);
  }
}

TEST_F(DatabaseManager, OpenTablesRefuseDeleteRenameAndCreate) {
  MakeTable(*db.Db, "t");
  TOstrakTableManager* t = Open("t");
  EXPECT_EQ(EngineErrorOf([&] { db->DeleteTable("t"); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { db->RenameTable("t", nullptr, "u", false); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { MakeTable(*db.Db, "t"); }), OSTRAK_OSEACCES);
  CloseIt(t);
  // Open in another process: the files are refused to delete.
  Child child([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    other->OpenTable("t", "t", false, false, false, false, false, true);
    self.Report("open");
    self.AwaitSignal();
  });
  ASSERT_EQ(child.ReadLine(), "open");
  EXPECT_EQ(EngineErrorOf([&] { db->DeleteTable("t"); }), OSTRAK_OSEACCES);
  EXPECT_TRUE(OsFileExists(folder.File("t.dat")));
  child.Signal("done");
  EXPECT_EQ(child.Wait(), 0);
  db->DeleteTable("t");
  EXPECT_FALSE(OsFileExists(folder.File("t.dat")));
}

TEST_F(DatabaseManager, KeptOpenFilesCloseBeforeCreateDeleteRename) {
  db->KeepTablesOpen = true;
  for (const char* step : {"create", "rename", "delete"}) {
    SCOPED_TRACE(step);
    MakeTable(*db.Db, "t");
    CloseIt(Open("t"));
    ASSERT_EQ(db->Tables.Count(), 1);
    ASSERT_TRUE(db->FindTable("t")->Opened);  // the files stay open
    if (std::string(step) == "create") {
      MakeTable(*db.Db, "t", false, 1);
      EXPECT_EQ(db->Tables.Count(), 0);
      db->DeleteTable("t");
    } else if (std::string(step) == "rename") {
      db->RenameTable("t", nullptr, "u", false);
      EXPECT_TRUE(OsFileExists(folder.File("u.dat")));
      EXPECT_FALSE(OsFileExists(folder.File("t.dat")));
      db->DeleteTable("u");
    } else {
      db->DeleteTable("t");
      EXPECT_FALSE(OsFileExists(folder.File("t.dat")));
    }
    EXPECT_EQ(db->Tables.Count(), 0);
  }
}

TEST_F(DatabaseManager, TemporaryNamesSkipTakenOnes) {
  std::string first = db->MakeTempTableName();
  std::string id = std::to_string(OsGetThreadId()).substr(0, 5);
  EXPECT_EQ(first, id + "0.dat");
  folder.Write(id + "0.dat", {1});  // taken by someone else meanwhile
  EXPECT_EQ(db->MakeTempTableName(), id + "1.dat");
  EXPECT_TRUE(db->TableExists(id + "0", false, true));
  EXPECT_TRUE(db->TableExists(id + "0.DAT", false, true));
}

TEST_F(DatabaseManager, ReadOnlyLockFileMakesAReadOnlyDatabase) {
  MakeTable(*db.Db, "t");
  db.Db.reset();  // the process's open lock file would keep its access
  chmod(folder.File("ostrak.lck").c_str(), 0444);
  TestDatabase readOnly(engine, folder.Path());
  EXPECT_TRUE(readOnly->ReadOnly);
  EXPECT_EQ(EngineErrorOf([&] { MakeTable(*readOnly.Db, "u"); }), OSTRAK_OSEACCES);
  EXPECT_EQ(EngineErrorOf([&] { readOnly->DeleteTable("t"); }), OSTRAK_OSEACCES);
  TOstrakTableManager* t = readOnly->OpenTable("t", "t", false, false, false, false, false, true);
  EXPECT_TRUE(t->ReadOnly);
  readOnly->CloseTable(t, false, false, false, false);
}

TEST_F(DatabaseManager, InMemoryDatabase) {
  TOstrakSessionManager session(&engine);
  TOstrakDatabaseManager memory(&session, "MEMORY", "");
  EXPECT_TRUE(memory.IsMemoryDatabase());
  EXPECT_FALSE(memory.ReadOnly);
  MakeTable(memory, "m", true, 4);
  EXPECT_TRUE(memory.TableExists("M.dat", false, false));
  std::vector<std::string> names;
  memory.GetTableNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"m"}));
  TOstrakTableManager* m = memory.OpenTable("m", "m", false, false, false, false, false, true);
  EXPECT_EQ(m->GetRecordCount(), 4u);
  EXPECT_NE(m->LockFileEntry(), nullptr);
  memory.CloseTable(m, false, false, false, false);
  memory.DeleteTable("m");
  EXPECT_FALSE(memory.TableExists("m", false, false));
  EXPECT_TRUE(FilesIn(folder.Path()).empty() ||
              FilesIn(folder.Path()) == std::vector<std::string>{"ostrak.lck"});
}

// A process number that no longer exists: a child that has ended.
pid_t GonePid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// What killed restores, lock-file creators and commits leave in a database
// folder goes at the next open of the database; what live processes own
// stays, and so does what another machine sharing the folder owns (its
// process numbers mean nothing here), and a file with a master journal's
// name that is no master. Names without a host are this machine's. A
// master's temporary goes once its writer's lock is free.
TEST_F(DatabaseManager, LeftoversOfGoneProcessesAreRemovedAtOpen) {
  const std::string gone = std::to_string(GonePid());
  const std::string alive = std::to_string(getpid());
  const std::string here = TOstrakLeftoverSweep::OwnerTag();
  const std::string goneHere = gone + here.substr(here.find('@'));
  ASSERT_EQ(here, alive + here.substr(here.find('@')));
  const std::string goneElsewhere = gone + "@another-machine";
  std::vector<std::string> leftovers = {"~restore." + gone + ".0.tmp",
                                        "~restore." + goneHere + ".0.tmp",
                                        "~ostrak.lck." + gone + ".77.new",
                                        "~ostrak.lck." + goneHere + ".77.new",
                                        "~" + gone + ".5.0badc0de.mjt"};
  const std::vector<std::string> owned = {
      "~restore." + alive + ".0.tmp",           "~restore." + here + ".1.tmp",
      "~ostrak.lck." + alive + ".77.new",       "~ostrak.lck." + here + ".78.new",
      "~restore." + goneElsewhere + ".0.tmp",   "~ostrak.lck." + goneElsewhere + ".77.new",
      "~restore." + goneHere + "x.0.tmp",       "~notes.tmp",
      "~" + gone + ".4.0badc0de.mjn"};
  for (const auto& name : leftovers) folder.Write(name, {1, 2, 3});
  for (const auto& name : owned) folder.Write(name, {1, 2, 3});
  {
    // A master whose writer is gone (its lock is free once closed) and that
    // no journal names.
    TOstrakMasterJournal master;
    ASSERT_TRUE(master.Create(folder.Path(), {"laps.jnl"}, false, 0644));
    leftovers.push_back(master.Name());
  }
  TestDatabase reopened(engine, folder.Path());
  std::vector<std::string> files = FilesIn(folder.Path());
  for (const auto& name : leftovers)
    EXPECT_EQ(std::count(files.begin(), files.end(), name), 0) << name;
  for (const auto& name : owned) EXPECT_EQ(std::count(files.begin(), files.end(), name), 1) << name;
}

class FakeCursor : public TOstrakDatabaseCursor {
 public:
  explicit FakeCursor(uint32_t handle, int* cleanups) : handle_(handle), cleanups_(cleanups) {}
  uint32_t GetRemoteHandle() const override { return handle_; }
  void Cleanup() override { ++*cleanups_; }
  void SetCallbacks(const TOstrakMethodRef&, const TOstrakMethodRef& log, const TOstrakMethodRef&,
                    const TOstrakMethodRef&) override {
    Log = log;
  }
  void SetFilterCallbacks(const TOstrakMethodRef& filter) override { Filter = filter; }
  TOstrakMethodRef Log, Filter;

 private:
  uint32_t handle_;
  int* cleanups_;
};

class FakeStatement : public TOstrakDatabaseStatement {
 public:
  explicit FakeStatement(int* frees) : frees_(frees) {}
  void FreeStatement() override { ++*frees_; }
  void SetCallbacks(const TOstrakMethodRef callbacks[5]) override { Fifth = callbacks[4]; }
  TOstrakMethodRef Fifth;

 private:
  int* frees_;
};

TEST_F(DatabaseManager, CursorsAndStatements) {
  int cleanups = 0, frees = 0;
  auto* a = new FakeCursor(7, &cleanups);
  auto* b = new FakeCursor(9, &cleanups);
  auto* s = new FakeStatement(&frees);
  db->AddCursor(a);
  db->AddCursor(b);
  db->AddStatement(s);
  EXPECT_EQ(db->FindCursor(9), b);
  EXPECT_EQ(db->FindCursor(8), nullptr);
  int marker = 0;
  TOstrakMethodRef ref{&marker, &marker};
  db->SetCursorCallbacks({}, ref, {}, {}, ref);
  EXPECT_EQ(a->Log.Code, &marker);
  EXPECT_EQ(b->Filter.Data, &marker);
  TOstrakMethodRef five[5] = {{}, {}, {}, {}, ref};
  db->SetStatementCallbacks(five);
  EXPECT_EQ(s->Fifth.Code, &marker);
  db->RemoveCursor(a);
  delete a;
  db->CloseAll(true);
  EXPECT_EQ(cleanups, 1);
  EXPECT_EQ(frees, 1);
  // The database owns what is still in its lists and frees its statements
  // once more when it closes: the fakes count into this test's locals, so
  // they leave before the locals go.
  db->RemoveCursor(b);
  delete b;
  db->RemoveStatement(s);
  delete s;
}

// Transactions.

class DatabaseTransactions : public DatabaseManager {
 protected:
  std::vector<uint8_t> Bytes(const std::string& table) {
    auto d = folder.Read(table + ".dat"), i = folder.Read(table + ".idx");
    d.insert(d.end(), i.begin(), i.end());
    return d;
  }
};

TEST_F(DatabaseTransactions, RollbackAndCommitWithoutEnd) {
  MakeTable(*db.Db, "a", false, 2);
  MakeTable(*db.Db, "b", true, 2);
  for (bool wholeDatabase : {false, true}) {
    SCOPED_TRACE(wholeDatabase);
    TOstrakTableManager* a = Open("a");
    TOstrakTableManager* b = Open("b");
    auto beforeA = Bytes("a"), beforeB = Bytes("b");
    db->StartTransaction(
        false, wholeDatabase ? std::vector<std::string>{} : std::vector<std::string>{"a", "b"});
    for (int i = 0; i < 100; ++i) {
      a->DataFile().IncRecordCount();
      b->DataFile().IncRecordCount();
      a->FlushBuffers(false, true, true, true, false);
      b->FlushBuffers(false, true, true, true, false);
    }
    db->Rollback(false);
    EXPECT_EQ(Bytes("a"), beforeA);
    EXPECT_EQ(Bytes("b"), beforeB);
    EXPECT_EQ(a->GetRecordCount(), 2u);

    // A commit without end writes and goes on; a rollback drops only what
    // came after it.
    db->StartTransaction(
        false, wholeDatabase ? std::vector<std::string>{} : std::vector<std::string>{"a"});
    a->DataFile().IncRecordCount();
    a->FlushBuffers(false, true, false, false, false);
    EXPECT_TRUE(a->InTransaction());
    db->Commit(false, false, false);
    EXPECT_TRUE(db->TransactionActive);
    EXPECT_TRUE(a->InTransaction());
    auto committed = Bytes("a");
    a->DataFile().IncRecordCount();
    a->FlushBuffers(false, true, false, false, false);
    db->Rollback(false);
    EXPECT_FALSE(a->InTransaction());
    EXPECT_EQ(Bytes("a"), committed);
    EXPECT_EQ(a->GetRecordCount(), 3u);
    a->DataFile().SetRecordCount(2);
    a->FlushBuffers(false, true, false, false, false);
    CloseIt(a);
    CloseIt(b);
  }
}

// An exclusive table whose cache holds 4 records: 100 changed records in a
// transaction never reach the file to make room, and the rollback leaves the
// files as they were.
TEST_F(DatabaseTransactions, ExclusiveTableWithASmallCacheWritesNothingBeforeTheCommit) {
  MakeTable(*db.Db, "t", false, 120);
  engine.MaxTableDataBufferCount = 4;
  TOstrakTableManager* t = Open("t", true);
  const auto before = Bytes("t");
  auto change = [&](uint32_t n) {
    TOstrakBuffer* buffer = nullptr;
    ASSERT_TRUE(t->DataFile().GetBuffer(nullptr, 0, static_cast<int32_t>(n), false, 1, buffer));
    std::vector<uint8_t> image(static_cast<size_t>(buffer->Size));
    buffer->GetData(image.data());
    image.back() ^= 0x5A;
    buffer->SetData(image.data());
    t->DataFile().ReleaseBuffer(buffer);
  };
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    db->StartTransaction(false, {"t"});
    for (uint32_t n = 1; n <= 100; ++n) change(n);
    EXPECT_EQ(Bytes("t"), before);  // nothing written while the transaction runs
    if (!commit) {
      db->Rollback(false);
      EXPECT_EQ(Bytes("t"), before);
      continue;
    }
    db->Commit(false, true, false);
    EXPECT_NE(Bytes("t"), before);
  }
  CloseIt(t);
  engine.MaxTableDataBufferCount = 8192;
}

TEST_F(DatabaseTransactions, ListTransactionOpensAndClosesItsTables) {
  MakeTable(*db.Db, "a");
  MakeTable(*db.Db, "b");
  db->StartTransaction(false, {"b", "A.dat"});
  ASSERT_EQ(db->TransactionTables.Count(), 2);
  // Ascending slots: b got slot 1 when the start opened it first.
  auto* first = static_cast<TOstrakTableManager*>(db->TransactionTables.GetItem(0));
  auto* second = static_cast<TOstrakTableManager*>(db->TransactionTables.GetItem(1));
  EXPECT_EQ(first->Name, "b");
  EXPECT_LT(first->LockFileEntry()->Slot, second->LockFileEntry()->Slot);
  EXPECT_EQ(db->Tables.Count(), 2);
  db->Commit(true, true, false);
  EXPECT_FALSE(db->TransactionActive);
  EXPECT_EQ(db->Tables.Count(), 0);
  // Nothing to do without a transaction.
  db->Commit(true, true, false);
  db->Rollback(false);
}

TEST_F(DatabaseTransactions, FailedStartHoldsNothing) {
  MakeTable(*db.Db, "a");
  MakeTable(*db.Db, "b");
  Child holder([this](Child& self) {
    StartedEngine mine;
    TestDatabase other(mine.Engine, folder.Path());
    other->LockManager->GetTableLockManager("b")->TransactionLock();
    self.Report("holding");
    self.AwaitSignal();
    mine.Engine.TableTransLockTimeout = 0;
    self.Report(other->LockManager->GetTableLockManager("a")->TransactionLock() ? "free" : "held");
  });
  ASSERT_EQ(holder.ReadLine(), "holding");
  engine.TableTransLockTimeout = 0;
  EXPECT_EQ(EngineErrorOf([&] { db->StartTransaction(false, {"a", "b"}); }), OSTRAK_TRANSLOCK);
  EXPECT_FALSE(db->TransactionActive);
  EXPECT_EQ(db->Tables.Count(), 0);  // the tables opened for the start are closed
  holder.Signal("go");
  EXPECT_EQ(holder.ReadLine(), "free");
  EXPECT_EQ(holder.Wait(), 0);
}

TEST_F(DatabaseTransactions, CrossedTableListsNeverTimeOut) {
  MakeTable(*db.Db, "a");
  MakeTable(*db.Db, "b");
  engine.TableTransLockTimeout = 5;
  engine.TableWriteLockTimeout = 5;
  auto rounds = [](TOstrakDatabaseManager& d, std::vector<std::string> names) {
    for (int i = 0; i < 40; ++i) {
      d.StartTransaction(false, names);
      d.Commit(false, true, false);
    }
  };
  Child child([this, &rounds](Child& self) {
    StartedEngine mine;
    mine.Engine.TableTransLockTimeout = 5;
    mine.Engine.TableWriteLockTimeout = 5;
    TestDatabase other(mine.Engine, folder.Path());
    rounds(*other.Db, {"b", "a"});
    self.Report("done");
  });
  EXPECT_EQ(EngineErrorOf([&] { rounds(*db.Db, {"a", "b"}); }), 0);
  EXPECT_EQ(child.ReadLine(), "done");
  EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DatabaseTransactions, WholeDatabaseTransactionHoldsOffWriters) {
  MakeTable(*db.Db, "a");
  TOstrakTableManager* a = Open("a");
  db->StartTransaction(false, {});
  Child writer([this](Child& self) {
    StartedEngine mine;
    mine.Engine.TableWriteLockTimeout = 1;
    TestDatabase other(mine.Engine, folder.Path());
    TOstrakTableManager* theirs =
        other->OpenTable("a", "a", false, false, false, false, false, true);
    self.Report(std::to_string(EngineErrorOf([&] { theirs->WriteLock(); })));
    self.AwaitSignal();
    theirs->WriteLock();
    theirs->WriteUnlock();
    self.Report("wrote");
  });
  EXPECT_EQ(writer.ReadLine(), std::to_string(OSTRAK_WRITELOCK));
  db->Commit(true, true, false);
  writer.Signal("go");
  EXPECT_EQ(writer.ReadLine(), "wrote");
  EXPECT_EQ(writer.Wait(), 0);
  CloseIt(a);
}

// A write error in the second of three tables: the commit raises it, puts
// back the table already written, and leaves all three in the transaction;
// the rollback frees everything and the files are as before the commit.
TEST_F(DatabaseTransactions, FailedCommitPutsEveryTableBack) {
  MakeTable(*db.Db, "a");
  MakeTable(*db.Db, "b");
  MakeTable(*db.Db, "c");
  Child child([this](Child& self) {
    signal(SIGXFSZ, SIG_IGN);
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t[3];
    const char* names[3] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i)
      t[i] = d->OpenTable(names[i], names[i], false, false, false, false, false, true);
    d->StartTransaction(false, {"a", "b", "c"});
    for (auto* table : t) {
      table->DataFile().IncRecordCount();
      table->FlushBuffers(false, true, false, false, false);
    }
    // b's index definitions lie past the size limit set below.
    t[1]->IndexFile().SetIndexDef(31, t[1]->IndexFile().IndexDef(31));
    rlimit limit{1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    self.Report("commit " + std::to_string(EngineErrorOf([&] { d->Commit(false, true, false); })));
    self.Report(std::string("b in transaction ") +
                (t[1]->InTrans() && t[1]->InTransaction() ? "yes" : "no"));
    self.Report(std::string("c in transaction ") + (t[2]->InTrans() ? "yes" : "no"));
    self.Report("rollback " + std::to_string(EngineErrorOf([&] { d->Rollback(false); })));
    self.Report("active " + std::to_string(d->TransactionActive));
    self.Report("b count " + std::to_string(t[1]->GetRecordCount()) + " locks " +
                std::to_string(t[1]->LockFileEntry()->Locks));
    self.AwaitSignal();
  });
  EXPECT_EQ(child.ReadLine(), "commit " + std::to_string(OSTRAK_WRITEERR));
  EXPECT_EQ(child.ReadLine(), "b in transaction yes");
  EXPECT_EQ(child.ReadLine(), "c in transaction yes");
  EXPECT_EQ(child.ReadLine(), "rollback 0");
  EXPECT_EQ(child.ReadLine(), "active 0");
  EXPECT_EQ(child.ReadLine(), "b count 0 locks 0");
  // Other writers are not kept waiting while the child still runs.
  engine.TableTransLockTimeout = 0;
  engine.TableWriteLockTimeout = 0;
  TOstrakTableManager* b = Open("b");
  EXPECT_EQ(EngineErrorOf([&] {
              b->WriteLock();
              b->WriteUnlock();
            }),
            0);
  EXPECT_EQ(b->GetRecordCount(), 0u);
  CloseIt(b);
  TOstrakTableManager* c = Open("c");
  EXPECT_EQ(c->GetRecordCount(), 0u);  // written before the failure, then put back
  CloseIt(c);
  EXPECT_EQ(FilesIn(folder.Path()), (std::vector<std::string>{"a.dat", "a.idx", "b.dat", "b.idx",
                                                              "c.dat", "c.idx", "ostrak.lck"}));
  child.Signal("done");
  EXPECT_EQ(child.Wait(), 0);
}

// A commit that fails in the middle of writing a table's records, then a
// rollback: the records written past the table's end are cut off with the
// rest of the commit, so the table validates and a header repair brings
// nothing back.
TEST_F(DatabaseTransactions, RolledBackRecordsStayGone) {
  MakeTable(*db.Db, "laps", false, 200);
  const size_t size = folder.Read("laps.dat").size();
  Child child([&](Child& self) {
    signal(SIGXFSZ, SIG_IGN);
    StartedEngine mine;
    TestDatabase d(mine.Engine, folder.Path());
    TOstrakTableManager* t = d->OpenTable("laps", "laps", false, false, false, false, false, true);
    d->StartTransaction(false, {"laps"});
    AppendCached(*t, 60, 1000);
    // Room for a few of the new records, not all of them.
    rlimit limit{static_cast<rlim_t>(size + 10 * t->GetRecordSize()), RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &limit);
    self.Report("commit " + std::to_string(EngineErrorOf([&] { d->Commit(false, true, false); })));
    self.Report("rollback " + std::to_string(EngineErrorOf([&] { d->Rollback(false); })));
    d->CloseTable(t, false, false, false, false);
  });
  EXPECT_EQ(child.ReadLine(), "commit " + std::to_string(OSTRAK_WRITEERR));
  EXPECT_EQ(child.ReadLine(), "rollback 0");
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(folder.Read("laps.dat").size(), size);
  TOstrakTableManager* t = Open("laps");  // validated
  bool data = false, index = false, blob = false;
  t->VerifyHeaders([](const std::string&) {}, false, data, index, blob);
  EXPECT_TRUE(data);
  EXPECT_EQ(t->GetPhysicalRecordCount(), 200u);
  CloseIt(t);
}

// A rollback whose re-read of the headers fails still releases the
// transaction byte, the record locks and the table lock, and raises.
TEST_F(DatabaseTransactions, FailingRollbackReleasesItsLocks) {
  MakeTable(*db.Db, "laps", false, 3);
  TOstrakTableManager* t = Open("laps");
  db->StartTransaction(false, {"laps"});
  t->LockRecordWithRetry(2);
  t->UnlockRecord(2);  // deferred to the end of the transaction
  ASSERT_EQ(truncate(folder.File("laps.dat").c_str(), 100), 0);
  EXPECT_EQ(EngineErrorOf([&] { t->RollbackTransaction(); }), OSTRAK_READERR);
  EXPECT_FALSE(t->InTrans());
  EXPECT_FALSE(t->RecordLockHeld(2));
  EXPECT_EQ(t->LockFileEntry()->Locks, 0);
  TestDatabase other(engine, folder.Path());
  engine.TableTransLockTimeout = 0;
  EXPECT_EQ(
      EngineErrorOf([&] { other->LockManager->GetTableLockManager("laps")->TransactionLock(); }),
      0);
  db->Rollback(false);
}

}  // namespace
}  // namespace ostrak
