// Fixtures of the database tests: see DatabaseFixtures.h.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/ProcLocks.h"

namespace ostrak::testing {

// Supplies the database tests with folders, a started engine, forked children, lock listings and
// filled tables. A TestDatabase is local unless remote hooks are installed; then its database
// comes from a remote session, and gRemoteFolders remembers the folder behind it. MakeTable looks
// there and builds a remote database's tables through a short-lived local one over the same
// folder, so callers use one call in both modes. Records are added straight through the data file
// or through the table's cache. Hooks have to be installed before a TestDatabase is made, because
// its constructor reads them.
TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostrak-db-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the X characters in place. File() joins by plain concatenation, so the
  // slash must be part of the path.
  path_ = pattern + "/";
}

TempFolder::~TempFolder() {
  std::error_code ec;
  // A test may have taken away rights on the folder, and without them its entries could not be
  // removed. The error_code overloads report failures without throwing, which a destructor must
  // not do.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempFolder::Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
  std::ofstream out(File(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> TempFolder::Read(const std::string& name) const {
  std::ifstream in(File(name), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

StartedEngine::StartedEngine() {
  Engine.Startup("ostrak.lck", {}, {}, {}, 0, 0, {}, 0, 0, false, {}, {}, {}, 0);
  RegisterEngineManager(&Engine);
}

StartedEngine::~StartedEngine() {
  // The engine stays registered until Shutdown has returned, so a lookup made meanwhile still
  // finds it.
  Engine.Shutdown();
  RegisterEngineManager(nullptr);
}

Child::Child(const std::function<void(Child&)>& body) {
  if (pipe2(toParent_, O_CLOEXEC) != 0 || pipe2(toChild_, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // The child drops the ends it does not use. If it kept the write end of toChild_, AwaitSignal
    // could never see the end of that pipe after the parent is gone.
    close(toParent_[0]);
    close(toChild_[1]);
    int status = 0;
    try {
      body(*this);
    } catch (const std::exception& e) {
      Report(std::string("exception ") + e.what());
      status = 1;
    } catch (...) {
      Report("exception");
      status = 1;
    }
    // Leaves without static destructors, atexit handlers or stdio flushing, which belong to the
    // parent's test program, and keeps the child from returning into the test that forked it.
    _exit(status);
  }
  // With this write end still open here, ReadLine would block for ever once the child has exited.
  // The -1 tells the destructor that the descriptor is already closed.
  close(toParent_[1]);
  toParent_[1] = -1;
  close(toChild_[0]);
  toChild_[0] = -1;
}

Child::~Child() {
  // A child that was not waited for is killed and reaped, so it neither outlives the test nor
  // stays a zombie. After Wait the pid may belong to another process and must not be signalled.
  if (!waited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {toParent_[0], toParent_[1], toChild_[0], toChild_[1]})
    if (fd >= 0) close(fd);
}

void Child::Report(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(toParent_[1], text.data(), text.size());
  (void)ignored;
}

// Returns one line without its newline and keeps the surplus in `pending`. If a read delivers
// "a\nb\nc", this call gives "a", the next gives "b" without reading, and the one after reads on
// to complete "c". At the end of the pipe or on a read error the unfinished rest is returned, then
// empty strings, so an empty line looks the same as the end.
static std::string ReadLineFrom(int fd, std::string& pending) {
  for (;;) {
    size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      std::string rest;
      rest.swap(pending);
      return rest;
    }
    pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string Child::ReadLine() {
  return ReadLineFrom(toParent_[0], pending_);
}

void Child::Signal(const std::string& line) {
  std::string text = line + "\n";
  ssize_t ignored = write(toChild_[1], text.data(), text.size());
  (void)ignored;
}

std::string Child::AwaitSignal() {
  // Shares pending_ with ReadLine without mixing the two streams: fork gave each process its own
  // copy, and each reads from one pipe only.
  return ReadLineFrom(toChild_[0], pending_);
}

int Child::Wait() {
  int status = 0;
  waitpid(pid_, &status, 0);
  waited_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137, as in a shell.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void Child::Kill(int signal) {
  kill(pid_, signal);
}

std::vector<OfdLock> OfdLocksOf(const std::string& path) {
  std::vector<OfdLock> result;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return result;
  std::istringstream in(ostrak_test::ReadProcLocks(st.st_ino));
  std::string line;
  char wanted[64];
  // Builds the id as the kernel prints it, with hex device numbers and a decimal inode: major 8,
  // minor 1, inode 1234 becomes "08:01:1234".
  snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, id, start, end;
    // A line looks like "1: OFDLCK ADVISORY WRITE -1 08:01:1234 100 EOF"; a waiter has "->"
    // between the number and the kind.
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter: never for non-blocking locks
    fields >> mode >> access >> pid >> id >> start >> end;
    if (kind != "OFDLCK" || id != wanted) continue;
    OfdLock lock;
    lock.Start = std::stoull(start);
    // Ends are inclusive, so a lock on byte 100 alone reads "100 100". "EOF" stands for a lock
    // without an upper limit and becomes UINT64_MAX.
    lock.End = end == "EOF" ? UINT64_MAX : std::stoull(end);
    lock.Pid = std::stoll(pid);
    result.push_back(lock);
  }
  return result;
}

// Both ends must match exactly; a wider lock that covers the range does not count.
bool HasLock(const std::vector<OfdLock>& locks, uint64_t start, uint64_t end) {
  for (const auto& l : locks)
    if (l.Start == start && l.End == end) return true;
  return false;
}

}  // namespace ostrak::testing

#include <algorithm>
#include <map>
#include <mutex>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/os/OsLayer.h"

namespace ostrak::testing {

namespace {

RemoteFixtureHooks* gRemoteHooks = nullptr;
std::mutex gRemoteFoldersLock;
// Keyed by address, so an entry must go before its database is freed; otherwise a later database
// at the same address would pass for a remote one.
std::map<const TOstrakDatabaseManager*, std::string> gRemoteFolders;

}  // namespace

RemoteFixtureHooks* RemoteHooks() { return gRemoteHooks; }
void InstallRemoteHooks(RemoteFixtureHooks* hooks) { gRemoteHooks = hooks; }

bool RemoteRerunAsked() {
  const char* value = std::getenv("KORVEX_ENGINE_REMOTE");
  return value != nullptr && std::string(value) == "1";
}

std::string LocalFolderOf(const TOstrakDatabaseManager& db) {
  std::lock_guard<std::mutex> guard(gRemoteFoldersLock);
  const auto it = gRemoteFolders.find(&db);
  // Returned as a copy, which stays valid after the mutex is released. A database not in the map
  // is a local one.
  return it == gRemoteFolders.end() ? std::string() : it->second;
}

void OnLocalDatabase(TOstrakDatabaseManager& db, const std::function<void(TOstrakDatabaseManager&)>& make) {
  const std::string folder = LocalFolderOf(db);
  if (folder.empty()) {
    make(db);
    return;
  }
  // The local session and database end before this function returns, so `make` must not keep
  // pointers it got from them.
  TOstrakSessionManager local(&db.GetEngine());
  {
    TOstrakDatabaseManager localDb(&local, "db", folder);
    make(localDb);
  }
}

TestDatabase::TestDatabase(TOstrakEngineManager& engine, const std::string& directory) {
  RemoteFixtureHooks* hooks = RemoteHooks();
  if (hooks == nullptr) {
    Session = std::make_unique<TOstrakSessionManager>(&engine);
    Db = std::make_unique<TOstrakDatabaseManager>(Session.get(), "db", directory);
    return;
  }
  // The server has to know "db" before the session can open it by that name.
  hooks->OfferDatabase("db", directory);
  Session = hooks->MakeSession(engine);
  TOstrakDatabaseManager* db = Session->OpenDataDirectory("db", "", true, false, false);
  // Owned here, as the local one is: out of the session's list.
  Session->Databases.Remove(db, false);
  Db.reset(db);
  std::lock_guard<std::mutex> guard(gRemoteFoldersLock);
  gRemoteFolders[db] = directory;
}

TestDatabase::~TestDatabase() {
  {
    // The lock covers just the map and is released before the database and session are destroyed.
    // The erase comes first because it needs the address Db still holds.
    std::lock_guard<std::mutex> guard(gRemoteFoldersLock);
    gRemoteFolders.erase(Db.get());
  }
  // The database goes before the session it was opened on.
  Db.reset();
  Session.reset();
}

void MakeTable(TOstrakDatabaseManager& db, const std::string& name, bool withBlob,
               uint32_t records) {
  if (!LocalFolderOf(db).empty()) {
    // The recursion ends after one step, since the local database is not in gRemoteFolders.
    OnLocalDatabase(db, [&](TOstrakDatabaseManager& local) { MakeTable(local, name, withBlob, records); });
    return;
  }
  TOstrakTableManager::TCreateParams p;
  TOstrakFieldDesc f;
  f.SetName("n");
  f.SetDataType(6);
  p.Fields.push_back(f);
  if (withBlob) {
    TOstrakFieldDesc b;
    b.SetName("memo");
    b.SetDataType(3);
    p.Fields.push_back(b);
  }
  p.IndexPageSize = 1024;
  p.BlobBlockSize = 512;
  TOstrakTableManager* table = db.CreateTable(name, false, p);
  AppendRecords(*table, records);
  db.CloseTable(table, false, false, false, false);
}

// Goes round the table's cache: one record object is reused for all the slots, each written with
// its own RecordID and no field values set here. The headers are flushed once, after the loop.
void AppendRecords(TOstrakTableManager& table, uint32_t count) {
  TOstrakDataFile& data = table.DataFile();
  TOstrakRecord r(data);
  for (uint32_t i = 0; i < count; ++i) {
    data.AppendRecord(r);
    data.TakeRecordSlot(r);
    r.SetRecordID(data.NextRecordID());
    data.WriteRecord(r);
    data.IncRecordCount();
  }
  table.FlushBuffers(false, count > 0, false, false, false);
}

namespace {

// A record through the cache, released at the end of the scope.
class CachedRecord {
 public:
  CachedRecord(TOstrakTableManager& table, uint32_t number) : table_(table) {
    // When this throws, the destructor does not run, so a record that was refused is never
    // released.
    if (!table.GetRecord(nullptr, static_cast<int32_t>(number), buffer_, 1, false))
      throw std::runtime_error("record refused");
  }
  ~CachedRecord() { table_.ReleaseRecord(buffer_); }
  CachedRecord(const CachedRecord&) = delete;
  CachedRecord& operator=(const CachedRecord&) = delete;
  TOstrakRecord& Record() { return *static_cast<TOstrakRecord*>(buffer_); }
  // Points at field 1: a leading byte, set to 1 when a value is stored, then the four bytes of the
  // value. Use the pointer only while this object holds the record.
  uint8_t* Field() { return Record().FieldData(*table_.GetFieldDef(1)); }

 private:
  TOstrakTableManager& table_;
  TOstrakBuffer* buffer_ = nullptr;
};

}  // namespace

void AppendCached(TOstrakTableManager& table, uint32_t count, uint32_t firstValue) {
  for (uint32_t i = 0; i < count; ++i) {
    CachedRecord slot(table, table.GetNextFreeRecord());
    table.DataFile().TakeRecordSlot(slot.Record());
    slot.Record().SetStatus(0);
    slot.Record().SetRecordID(table.NextRecordID());
    // With firstValue 10 and count 3 the new records hold 10, 11 and 12.
    const uint32_t value = firstValue + i;
    slot.Field()[0] = 1;
    // The value starts one byte into the field and may be unaligned, hence memcpy and not a cast.
    std::memcpy(slot.Field() + 1, &value, 4);
    // The bytes were changed directly in the buffer, so the record has to be marked as changed by
    // hand.
    slot.Record().Dirty = true;
    table.IncRecordCount();
  }
}

uint32_t FieldOne(TOstrakTableManager& table, uint32_t record) {
  CachedRecord r(table, record);
  uint32_t value = 0;
  // The leading byte is not checked: a field that was never set gives whatever its four bytes
  // hold.
  std::memcpy(&value, r.Field() + 1, 4);
  return value;
}

void SetFieldOne(TOstrakTableManager& table, uint32_t record, uint32_t value) {
  CachedRecord r(table, record);
  r.Field()[0] = 1;
  std::memcpy(r.Field() + 1, &value, 4);
  r.Record().Dirty = true;
}

uint16_t EngineErrorOf(const std::function<void()>& f) { return ostrak_test::ErrorCodeOf(f); }

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // directory_iterator promises no order; sorted names can be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ostrak::testing
