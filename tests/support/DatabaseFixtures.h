// Fixtures of the database tests: a temporary folder, a started engine, a
// manual lock clock, forked children that report through a pipe, the
// open-file-description locks the kernel lists in /proc/locks, and test
// fixtures with a started engine and a fresh folder, with or without one
// database over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/core/LockWait.h"

namespace ostrak::testing {

// A fresh folder, removed with its contents at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  // With a trailing "/".
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> Read(const std::string& name) const;

 private:
  std::string path_;
};

// An engine manager, started and registered for the test's life.
class StartedEngine {
 public:
  StartedEngine();
  ~StartedEngine();
  TOstrakEngineManager Engine;
};

// Time moves only when the waiter sleeps; yields are counted.
class ManualClock : public TOstrakLockClock {
 public:
  uint32_t Now = 1000;
  uint64_t Yields = 0;
  uint64_t Sleeps = 0;
  uint64_t SleptMs = 0;
  uint32_t GetTickCount() override { return Now; }
  void Yield() override { ++Yields; }
  void Sleep(uint32_t ms) override {
    ++Sleeps;
    SleptMs += ms;
    Now += ms;
  }
};

// A forked child running `body`, which writes its report lines to the pipe
// through Report. The child ends with _exit(0), or _exit(1) when body raised.
class Child {
 public:
  explicit Child(const std::function<void(Child&)>& body);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // In the child: one line to the parent.
  void Report(const std::string& line);
  // In the parent: the next line (empty at the end of the pipe).
  std::string ReadLine();
  // In the child: waits for one line from the parent; in the parent: sends it.
  void Signal(const std::string& line);
  std::string AwaitSignal();
  // Waits for the child; its exit status (or 128 + signal).
  int Wait();
  void Kill(int signal);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int toParent_[2] = {-1, -1};
  int toChild_[2] = {-1, -1};
  std::string pending_;
  bool waited_ = false;
};

struct OfdLock {
  uint64_t Start = 0;
  uint64_t End = 0;  // last byte
  int64_t Pid = 0;   // -1 for open-file-description locks
};

// The OFD locks on the file at `path`, matched by device and inode.
std::vector<OfdLock> OfdLocksOf(const std::string& path);
bool HasLock(const std::vector<OfdLock>& locks, uint64_t start, uint64_t end);

}  // namespace ostrak::testing

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"

namespace ostrak::testing {

// The remote rerun of a test program (the environment's
// KORVEX_ENGINE_REMOTE=1, set by its engine-remote tests): the program's
// in-process server installs these, and the fixtures then make remote
// sessions on it instead of local ones.
struct RemoteFixtureHooks {
  // A remote session, connected and logged in, on the engine given.
  std::function<std::unique_ptr<TOstrakSessionManager>(TOstrakEngineManager& engine)> MakeSession;
  // The server offers `directory` as database `name`.
  std::function<void(const std::string& name, const std::string& directory)> OfferDatabase;
  // The server's port.
  std::function<uint16_t()> Port;
};
// The installed hooks; nullptr outside a remote rerun.
RemoteFixtureHooks* RemoteHooks();
void InstallRemoteHooks(RemoteFixtureHooks* hooks);
bool RemoteRerunAsked();
// The folder a remote database of the fixtures stands for ("" for others).
std::string LocalFolderOf(const TOstrakDatabaseManager& db);

// Runs `make` on `db`, or, for a remote fixture database, on a local
// database over the folder it stands for (fixture tables are made there).
void OnLocalDatabase(TOstrakDatabaseManager& db, const std::function<void(TOstrakDatabaseManager&)>& make);

// A session and one database ("db") over a folder, on the engine given;
// in a remote rerun a remote session on the server that offers the folder.
struct TestDatabase {
  TestDatabase(TOstrakEngineManager& engine, const std::string& directory);
  ~TestDatabase();
  std::unique_ptr<TOstrakSessionManager> Session;
  std::unique_ptr<TOstrakDatabaseManager> Db;
  TOstrakDatabaseManager* operator->() { return Db.get(); }
};

// A started engine and a fresh folder.
class EngineFolderTest : public ::testing::Test {
 protected:
  StartedEngine started;
  TOstrakEngineManager& engine = started.Engine;
  TempFolder folder;
};

// One database over the fresh folder; tables open the way the engine's own
// callers open them.
class DatabaseTest : public EngineFolderTest {
 protected:
  TestDatabase db{engine, folder.Path()};

  TOstrakTableManager* Open(const std::string& name, bool exclusive = false) {
    return db->OpenTable(name, name, exclusive, false, false, false, false, true);
  }
  void CloseIt(TOstrakTableManager* t) { db->CloseTable(t, false, false, false, false); }
};

// Creates a table (an integer field, and a BLOB field when asked) with
// `records` records, and closes it.
void MakeTable(TOstrakDatabaseManager& db, const std::string& name, bool withBlob = false,
               uint32_t records = 0);
// Appends records to an open table and writes its headers.
void AppendRecords(TOstrakTableManager& table, uint32_t count);
// Appends records through the table manager's cache, as a cursor does (a
// free slot, its own number, a RecordID, field 1 := value), without
// flushing; `value` counts up from `firstValue`.
void AppendCached(TOstrakTableManager& table, uint32_t count, uint32_t firstValue = 0);
// Field 1 (an integer) of record `record`, read and written through the cache.
uint32_t FieldOne(TOstrakTableManager& table, uint32_t record);
void SetFieldOne(TOstrakTableManager& table, uint32_t record, uint32_t value);
// The engine error code `f` raises, 0 when it returns.
uint16_t EngineErrorOf(const std::function<void()>& f);
// The files of a folder, sorted.
std::vector<std::string> FilesIn(const std::string& folder);

}  // namespace ostrak::testing
