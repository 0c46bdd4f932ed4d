// Engine manager: defaults, the lock layout, start-up and shutdown, and the
// server-administration forwards against a fake database server.
#include "dbengine/core/EngineManager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineSignature.h"
#include "dbengine/core/OstrakEngineError.h"
#include "platform/Exceptions.h"
#include "tests/support/FakeServer.h"

namespace ostrak {
namespace {

// Takes the engine manager through its life: defaults, Startup, use, Shutdown and a second
// Startup. StartClient and StartServer supply the long argument lists. For a server engine,
// ServerEngine and the factory must be set before Startup, which hands its settings to the factory
// and keeps the server it returns. In ServerEngineTest that is a FakeServer writing to log_, so
// the tests can tell what the manager forwarded from what it refused by itself. Other tests cover
// the lock layout, ownership of registered objects, random draws and the registered manager.
void StartClient(TOstrakEngineManager& m) {
  m.Startup("ostrak.lck", "", "", "", 0, 0, "", 0, 0, false, "", "", "", 0);
}

// The two ports differ, as do the two passwords, so that the start-up test can notice a mix-up
// between the main and the admin settings.
void StartServer(TOstrakEngineManager& m) {
  m.Startup("korvex.lck", "RevaZEDE", "OSTRAK Database Server", "127.0.0.1", 12005, 10, "127.0.0.1", 12006, 1,
            true, "secret-a", "dbsrvr.scf", "secret-b", 500);
}

class ServerEngineTest : public ::testing::Test {
 protected:
  ServerEngineTest() {
    manager_.ServerEngine = true;
    // The factory stays installed after Shutdown, so each server Startup calls it again and gets a
    // new fake.
    manager_.ServerManagerFactory = [this](const TOstrakServerSettings& settings) {
      log_.settings = settings;
      auto server = std::make_unique<FakeServer>(log_);
      // The plain pointer is taken before ownership passes to the manager; it is valid only until
      // the manager frees the server.
      server_ = server.get();
      return server;
    };
  }

  EOstrakEngineError CatchEngineError(const std::function<void()>& call) {
    try {
      call();
    } catch (const EOstrakEngineError& e) {
      return e;
    }
    ADD_FAILURE() << "no engine error";
    return EOstrakEngineError(0, TOstrakErrorInfo{}, "");
  }

  // Members are destroyed in reverse order, so manager_ goes before log_. A server still running
  // at the end of a test therefore finds its log in place when it is freed.
  FakeServerLog log_;
  FakeServer* server_ = nullptr;
  TOstrakEngineManager manager_;
};

TEST(EngineManager, DefaultsAfterCreate) {
  TOstrakEngineManager m;
  EXPECT_FALSE(m.Active);
  EXPECT_FALSE(m.ServerEngine);
  EXPECT_EQ(m.ServerManager, nullptr);
  EXPECT_EQ(m.LockFileName, "ostrak.lck");
  EXPECT_EQ(m.EngineSignature, DefaultEngineSignature);
  EXPECT_EQ(m.EngineSignature.size(), 10u);
  TOstrakMD5Digest digest;
  // The digest is worked out here separately, so signature and digest are shown to agree, both by
  // default and after SetEngineSignature.
  MD5DigestOfStr(DefaultEngineSignature, digest);
  EXPECT_EQ(m.EngineSignatureDigest, digest);

  const std::vector<std::string> extensions = {
      m.TableDataExtension,        m.TableIndexExtension,        m.TableBlobExtension,
      m.TableDataBackupExtension,  m.TableIndexBackupExtension,  m.TableBlobBackupExtension,
      m.TableDataUpgradeExtension, m.TableIndexUpgradeExtension, m.TableBlobUpgradeExtension,
      m.TableDataTempExtension,    m.TableIndexTempExtension,    m.TableBlobTempExtension};
  // The three temporary extensions at the end equal the ordinary ones at the start, so an
  // extension alone does not mark a temporary table.
  EXPECT_EQ(extensions, (std::vector<std::string>{".dat", ".idx", ".blb", ".dbk", ".ibk", ".bbk", ".dup", ".iup",
                                                   ".bup", ".dat", ".idx", ".blb"}));
  EXPECT_FALSE(m.CreateTempTablesInDatabase);
  EXPECT_EQ(m.MaxTableDataBufferSize, 32768);
  EXPECT_EQ(m.MaxTableDataBufferCount, 8192);
  EXPECT_EQ(m.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(m.MaxTableIndexBufferCount, 8192);
  EXPECT_EQ(m.MaxTableBlobBufferSize, 32768);
  EXPECT_EQ(m.MaxTableBlobBufferCount, 8192);
  EXPECT_EQ(m.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(m.TableReadLockTimeout, 90);
  EXPECT_EQ(m.TableWriteLockTimeout, 90);
  EXPECT_EQ(m.TableTransLockTimeout, 90);
  EXPECT_EQ(m.TableMaxReadLockCount, 100);
  EXPECT_EQ(m.CustomFunctionCount, 0);
  EXPECT_EQ(m.PendingOSError, 0u);
  EXPECT_FALSE(static_cast<bool>(m.CompressHandler));
  EXPECT_FALSE(static_cast<bool>(m.ServerProcedureHandler));

  m.SetEngineSignature("another one");
  MD5DigestOfStr("another one", digest);
  EXPECT_EQ(m.EngineSignatureDigest, digest);
}

TEST(EngineManager, StartupSetsTheLockLayout) {
  TOstrakEngineManager m;
  m.Startup("other.lck", "", "", "", 0, 0, "", 0, 0, false, "", "", "", 0);
  EXPECT_TRUE(m.Active);
  EXPECT_EQ(m.LockFileName, "other.lck");
  EXPECT_EQ(m.MaxTableFileSize, 128000000000LL);
  EXPECT_EQ(m.MaxRecordCount, 1000000000u);
  // This is 2^63 - 1, the largest signed 64-bit offset. The other bases lie at or below it, so a
  // larger region has to move them down, not up, or the offsets overflow.
  EXPECT_EQ(m.LockFileBase, INT64_C(9223372036854775807));
  EXPECT_EQ(m.DataLockBase, INT64_C(9223372036854775807));
  EXPECT_EQ(m.DirectoryRegionSize, 65535);
  EXPECT_EQ(m.TransactionByteCount, 4096);
  EXPECT_EQ(m.ReadRegionSize, 65535);
  EXPECT_EQ(m.WriteRegionSize, 65535);
  // Equal to 4096 x 65535, the transaction byte count times the size of one read or write region.
  EXPECT_EQ(m.AllTablesRegionSize, 268431360);
  EXPECT_EQ(m.RecordAreaSize, 1000000000);
  // 65535 below the lock file base, which is the size of the directory region.
  EXPECT_EQ(m.TransactionBase, INT64_C(9223372036854710272));  // 2^63 - 65536
  // A further 4096 down, the transaction byte count. The read and write regions start at the same
  // offset.
  EXPECT_EQ(m.ReadTableBase, INT64_C(9223372036854706176));    // 2^63 - 69632
  EXPECT_EQ(m.WriteTableBase, INT64_C(9223372036854706176));
  // One record area of 1,000,000,000 below the data lock base, so the semaphores lie clear of the
  // record locks.
  EXPECT_EQ(m.SemaphoreBase, INT64_C(9223372035854775807));  // 2^63 - 1,000,000,001
  EXPECT_EQ(m.MaxSemaphore, 1024);
  m.Shutdown();
  EXPECT_FALSE(m.Active);
}

TEST(EngineManager, ShutdownFreesCustomFunctionsAndStartupReloadsThem) {
  TOstrakEngineManager m;
  int loads = 0;
  // The handler fills the slots with blocks from malloc and reports how many it used; the manager
  // then owns the blocks and releases them.
  m.LoadCustomFunctionsHandler = [&](uint16_t& count, uint8_t** descriptions, uint16_t capacity) {
    ++loads;
    EXPECT_EQ(capacity, 1023);
    const char* names[] = {"Lap_Time", "BEST"};
    for (int i = 0; i < 2; ++i) {
      size_t n = std::strlen(names[i]);
      auto* block = static_cast<uint8_t*>(std::malloc(n + 1));
      // A name is stored as a length byte followed by its characters, with no terminator: "BEST"
      // takes five bytes, the first being 4.
      block[0] = static_cast<uint8_t>(n);
      std::memcpy(block + 1, names[i], n);
      descriptions[i] = block;
    }
    count = 2;
  };
  StartClient(m);
  EXPECT_EQ(loads, 1);
  ASSERT_NE(m.FindCustomFunction("LAP_TIME"), nullptr);
  // The lookup ignores case and hands back the stored block itself, not a copy.
  EXPECT_EQ(m.FindCustomFunction("best"), m.CustomFunctions[1]);
  // The whole name must match; the beginning of "Lap_Time" is not enough.
  EXPECT_EQ(m.FindCustomFunction("LAP"), nullptr);

  m.Shutdown();
  EXPECT_EQ(m.CustomFunctionCount, 2);  // the count outlives the blocks
  EXPECT_EQ(m.CustomFunctions[0], nullptr);
  // As the count is still 2 while the slots are null, the lookup has to pass over empty slots
  // instead of trusting the count.
  EXPECT_EQ(m.FindCustomFunction("best"), nullptr);

  StartClient(m);
  EXPECT_EQ(loads, 2);
  EXPECT_NE(m.FindCustomFunction("Best"), nullptr);
  // A second Startup without Shutdown reloads without leaking the first blocks.
  StartClient(m);
  EXPECT_EQ(loads, 3);
}

TEST(EngineManager, AFailingLoadOfCustomFunctionsLeaksNothing) {
  TOstrakEngineManager m;
  m.LoadCustomFunctionsHandler = [](uint16_t&, uint8_t** descriptions, uint16_t) {
    // A slot is filled but the count is left alone before the throw. A clean-up that went by the
    // count would miss this block.
    descriptions[0] = static_cast<uint8_t*>(std::calloc(1, 8));
    throw std::runtime_error("registration failed");
  };
  // The handler's exception leaves Startup with its type unchanged, and the engine stays inactive.
  EXPECT_THROW(StartClient(m), std::runtime_error);
  EXPECT_FALSE(m.Active);
  EXPECT_EQ(m.FindCustomFunction(""), nullptr);  // the count was never set
}

// A registry entry or session that counts its destruction.
struct CountedFile : TOstrakBaseObject {
  // The counter is held by reference because it is read after the manager has deleted the object.
  explicit CountedFile(int& freed) : freed_(freed) {}
  ~CountedFile() override { ++freed_; }
  int& freed_;
};

struct CountedSession : TOstrakEngineSession {
  explicit CountedSession(int& freed) : freed_(freed) {}
  ~CountedSession() override { ++freed_; }
  bool GetClientSession() const override { return false; }
  void SetClientSession(bool) override {}
  int& freed_;
};

TEST(EngineManager, ShutdownEmptiesRegistriesSessionsAndLocales) {
  TOstrakEngineManager m;
  StartClient(m);
  ASSERT_GT(m.Locales.Count(), 1);
  EXPECT_EQ(m.Locales.Item(0).Name, "ANSI Standard");
  // Locale names are matched without regard to case; the standard locale has ID 0.
  EXPECT_EQ(m.GetLocaleIDByName("ansi standard"), 0u);

  int filesFreed = 0;
  int sessionsFreed = 0;
  // Adding hands the object over: the lists delete what is still in them at Shutdown.
  m.PhysicalFiles.Add(new CountedFile(filesFreed));
  m.MemoryFiles.Add(new CountedFile(filesFreed));
  m.MemoryFiles.Add(new CountedFile(filesFreed));
  auto* kept = new CountedSession(sessionsFreed);
  auto* freed = new CountedSession(sessionsFreed);
  m.Sessions.Add(kept);
  m.Sessions.Add(freed);

  m.FreeSession(freed);
  EXPECT_EQ(sessionsFreed, 1);
  // This session lives on the stack, so FreeSession must not delete it. Its own destructor raises
  // the counter only at the end of the test, after the checks.
  CountedSession stranger(sessionsFreed);
  m.FreeSession(&stranger);  // not listed: nothing happens
  EXPECT_EQ(sessionsFreed, 1);
  EXPECT_EQ(m.Sessions.Count(), 1);

  m.Shutdown();
  EXPECT_EQ(filesFreed, 3);
  // One session freed by FreeSession and one by Shutdown; the stranger is still alive here.
  EXPECT_EQ(sessionsFreed, 2);
  EXPECT_EQ(m.PhysicalFiles.Count(), 0);
  EXPECT_EQ(m.MemoryFiles.Count(), 0);
  EXPECT_EQ(m.Sessions.Count(), 0);
  EXPECT_EQ(m.Locales.Count(), 0);
  EXPECT_EQ(m.PhysicalFilesLock.ReaderCount(), 0);
  // The registry locks are free again.
  EXPECT_TRUE(m.MemoryFilesLock.WriteLock(0));
  EXPECT_TRUE(m.MemoryFilesLock.WriteUnlock());

  StartClient(m);
  EXPECT_GT(m.Locales.Count(), 1);
}

// Without a server, the list calls still empty the caller's list, so old entries cannot pass for
// an answer.
TEST(EngineManager, ClientEngineForwardsNothing) {
  TOstrakEngineManager m;
  StartClient(m);
  std::vector<std::string> list = {"left over"};
  m.GetServerUserNames(list);
  EXPECT_TRUE(list.empty());
  list = {"left over"};
  m.GetServerDatabaseNames(list);
  EXPECT_TRUE(list.empty());
  m.AddServerUser("", "", "", false, 0);  // no server: nothing to refuse
  // A server engine refuses this database name with 11293; a client engine lets the call pass
  // without doing anything.
  m.AddServerDatabase("Memory", "", "");
  m.StartAdminServer();
  m.StartMainServer();
  EXPECT_EQ(m.ServerManager, nullptr);
}

TEST(EngineManager, ServerStartupWithoutADatabaseServerFails) {
  TOstrakEngineManager m;
  m.ServerEngine = true;
  // Written out instead of EXPECT_THROW because both the type and the text matter: the failure
  // must be a platform exception and not an engine error.
  try {
    StartServer(m);
    FAIL() << "started without a server";
  } catch (const EOstrakEngineError&) {
    FAIL() << "not an engine error";
  } catch (const platform::Exception& e) {
    EXPECT_STREQ(e.what(), "The database server is not available");
  }
  EXPECT_FALSE(m.Active);
}

TEST_F(ServerEngineTest, StartupCreatesTheServerAndShutdownFreesIt) {
  StartServer(manager_);
  ASSERT_EQ(log_.created, 1);
  EXPECT_EQ(log_.settings.ServerName, "RevaZEDE");
  EXPECT_EQ(log_.settings.ServerDescription, "OSTRAK Database Server");
  EXPECT_EQ(log_.settings.ServerMainPort, 12005);
  EXPECT_EQ(log_.settings.ServerAdminPort, 12006);
  EXPECT_EQ(log_.settings.ServerAdminThreadCacheSize, 1);
  EXPECT_TRUE(log_.settings.ServerEncryptedOnly);
  EXPECT_EQ(log_.settings.ServerEncryptionPassword, "secret-a");
  EXPECT_EQ(log_.settings.ServerConfigFileName, "dbsrvr.scf");
  EXPECT_EQ(log_.settings.ServerConfigPassword, "secret-b");
  EXPECT_EQ(log_.settings.ConnectionLimit, 500);
  // Startup creates the server but starts neither part. The counts of 1 below come from these two
  // calls alone.
  manager_.StartAdminServer();
  manager_.StartMainServer();
  EXPECT_EQ(log_.adminStarts, 1);
  EXPECT_EQ(log_.mainStarts, 1);

  manager_.Shutdown();
  EXPECT_EQ(log_.destroyed, 1);
  EXPECT_EQ(manager_.ServerManager, nullptr);
  // A second Startup after Shutdown must build a new server, not reuse the freed one.
  StartServer(manager_);
  EXPECT_EQ(log_.created, 2);
}

TEST_F(ServerEngineTest, ConfigurationForwards) {
  StartServer(manager_);
  manager_.AddServerUser("usr_korvex", "pw", "", false, 10);
  manager_.AddServerDatabase("Korvex5", "", "/data");
  manager_.AddServerDatabaseUser("Korvex5", "usr_korvex", 0x3F);
  std::vector<std::string> list = {"left over"};
  manager_.GetServerUserNames(list);
  EXPECT_EQ(list, std::vector<std::string>{"usr_korvex"});
  manager_.GetServerDatabaseNames(list);
  EXPECT_EQ(list, std::vector<std::string>{"Korvex5"});

  // Each case expects a refusal. The last field tells whether the manager had to ask the server's
  // configuration first: blank users and reserved or empty database names are refused without
  // asking, while duplicates, unknown databases and bad directories are found by asking.
  struct Case {
    const char* what;
    std::function<void()> call;
    uint16_t code;
    const char* user;
    const char* database;
    bool asksConfiguration;
  } cases[] = {
      {"blank user", [&] { manager_.AddServerUser("", "pw", "", false, 1); }, 11290, "", "", false},
      {"existing user", [&] { manager_.AddServerUser("usr_korvex", "pw", "", false, 1); }, 11292, "usr_korvex",
       "", true},
      {"memory", [&] { manager_.AddServerDatabase("memory", "", "/x"); }, 11293, "", "memory", false},
      {"remote query", [&] { manager_.AddServerDatabase("Remote_Query", "", "/x"); }, 11293, "", "Remote_Query",
       false},
      {"empty database", [&] { manager_.AddServerDatabase("", "", "/x"); }, 11293, "", "", false},
      {"bad directory", [&] { manager_.AddServerDatabase("New", "", "/unwritable"); }, 11293, "", "New", true},
      {"existing database", [&] { manager_.AddServerDatabase("Korvex5", "", "/data"); }, 11295, "", "Korvex5",
       true},
      {"unknown database", [&] { manager_.AddServerDatabaseUser("Nope", "usr_korvex", 1); }, 11294, "", "Nope",
       true},
      {"existing grant", [&] { manager_.AddServerDatabaseUser("Korvex5", "usr_korvex", 1); }, 11298,
       "usr_korvex", "Korvex5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The entries added above have already raised this counter, so each case compares with its
    // value just before the call.
    const int callsBefore = log_.configCalls;
    EOstrakEngineError e = CatchEngineError(c.call);
    EXPECT_EQ(e.ErrorCode, c.code);
    // The server name comes from the Startup settings, as none of the calls passes it.
    EXPECT_EQ(e.RemoteServer, "RevaZEDE");
    EXPECT_EQ(e.UserName, c.user);
    EXPECT_EQ(e.DatabaseName, c.database);
    EXPECT_EQ(log_.configCalls > callsBefore, c.asksConfiguration);
  }
}

// Despite its name, the method returns a 16-bit number from 1 to 65534; 0 and 65535 are left out.
TEST(EngineManager, RandomReadBytesStayInRange) {
  TOstrakEngineManager m;
  std::set<uint16_t> seen;
  for (int i = 0; i < 20000; ++i) {
    uint16_t b = m.RandomReadByte();
    ASSERT_GE(b, 1);
    ASSERT_LE(b, 65534);
    seen.insert(b);
  }
  // Even draws would give about 17,200 different values out of 20,000, so the limit of 10,000
  // leaves wide room for chance yet catches a generator stuck in a small range.
  EXPECT_GT(seen.size(), 10000u);
}

TEST(ThreadedEngineManager, RandomDrawsFromTwoThreads) {
  TOstrakEngineManager m;
  // Both threads draw from the same manager with no lock of their own, so guarding the generator
  // is the manager's task.
  auto draw = [&] {
    for (int i = 0; i < 5000; ++i) {
      uint16_t b = m.RandomReadByte();
      if (b == 0 || b == 65535) ADD_FAILURE() << b;
    }
  };
  std::thread a(draw);
  std::thread b(draw);
  a.join();
  b.join();
}

TEST(EngineManager, RegisteredManagerIsTheOneReturned) {
  TOstrakEngineManager m;
  RegisterEngineManager(&m);
  EXPECT_EQ(GetEngineManager(), &m);
  // The manager is a local variable, so it is taken out again before it goes; otherwise
  // GetEngineManager would return a dangling pointer to later tests.
  RegisterEngineManager(nullptr);
  EXPECT_EQ(GetEngineManager(), nullptr);
}

}  // namespace
}  // namespace ostrak
