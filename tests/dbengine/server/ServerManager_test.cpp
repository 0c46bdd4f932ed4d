// The server manager in process: the dead-session sweep, ages on its own
// clock, the log routine and its record, the take-over rule, and the start
// of a server-mode engine through the factory.
#include "dbengine/server/ServerManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "dbengine/components/EngineInstance.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/ReconnectProof.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/server/ServerLogRecord.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/server/ServerFakes.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

constexpr char kOwnerPassword[] = "site password";

// A proof as the connection's key deciphers it: tagged with the secret of
// `password` for the session `id` unless `tagged` is false (what any holder
// of the site's key can make).
TOstrakReconnectProof ProofFor(const std::string& id, uint64_t number, const std::string& password,
                               bool tagged = true) {
  TOstrakReconnectProof proof;
  proof.Given = true;
  proof.Number = number;
  proof.SessionId = id;
  proof.Tagged = tagged;
  if (tagged) proof.Tag = ReconnectProofTag(SessionProofSecret(id, password), number, id);
  return proof;
}

class ServerManagerTest : public EngineFolderTest {
 protected:
  void SetUp() override {
    engine.ServerEngine = true;
    engine.ServerLogEventHandler = [this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(logLock);
      messages.emplace_back(reinterpret_cast<const char*>(record.Data + 11), record.Data[10]);
    };
    TOstrakServerSettings settings;
    settings.ServerName = "Track";
    settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
    settings.ServerConfigFileName = folder.File("server");
    server = std::make_unique<TOstrakServerManager>(engine, settings);
    server->MonotonicClock = [this] { return now.load(); };
    TOstrakConfigServerSettings limits;
    server->Configuration().GetServerSettings(limits);
    limits.TempDirectory = folder.File("temp");
    server->Configuration().ModifyServerSettings(limits);
  }
  void TearDown() override {
    server.reset();
    engine.ServerLogEventHandler = nullptr;
    engine.ServerEngine = false;
  }
  void Limits(uint16_t maxDead, uint16_t expirySeconds) {
    TOstrakConfigServerSettings limits;
    server->Configuration().GetServerSettings(limits);
    limits.MaxDeadSessions = maxDead;
    limits.DeadSessionExpiry = expirySeconds;
    server->Configuration().ModifyServerSettings(limits);
  }
  // A logged-in session whose connection ended.
  uint32_t DeadSession(FakeConnection& c) {
    TOstrakServerSession* s = server->CreateServerSession(c);
    server->LoginServerSession(*s, "Admin", kOwnerPassword);
    const auto handle = static_cast<uint32_t>(s->Handle);
    server->UnlockSession(s);
    EXPECT_TRUE(server->DisconnectSession(handle, &c));
    return handle;
  }
  std::set<uint32_t> Handles() {
    std::set<uint32_t> handles;
    TOstrakSessionInfo info;
    for (int32_t n = 1; server->GetSessionInfo(n, info); ++n) handles.insert(info.Handle);
    return handles;
  }
  size_t Count(const std::string& message) {
    std::lock_guard<std::mutex> guard(logLock);
    return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
  }

  std::atomic<int64_t> now{1000};
  std::mutex logLock;
  std::vector<std::string> messages;
  std::unique_ptr<TOstrakServerManager> server;
};

TEST_F(ServerManagerTest, TheSweepKeepsTheFirstDeadSessionsByHandle) {
  Limits(2, 0);
  FakeConnection c[5];
  for (auto& connection : c) DeadSession(connection);
  EXPECT_EQ(server->GetSessionCount(), 5);
  EXPECT_EQ(server->GetConnectedSessionCount(), 0);
  now += 100'000'000;  // no expiry: age alone never removes
  server->RemoveDeadSessions();
  EXPECT_EQ(Handles(), (std::set<uint32_t>{1, 2}));
  EXPECT_EQ(Count("Dead session removed"), 3u);
}

TEST_F(ServerManagerTest, DeadSessionsExpireOnTheManagersClock) {
  Limits(64, 10);
  FakeConnection a, b, live;
  DeadSession(a);
  now += 5000;
  DeadSession(b);
  TOstrakServerSession* attached = server->CreateServerSession(live);
  server->UnlockSession(attached);
  now += 5001;  // a is 10.001 s old, b 5.001 s
  server->RemoveDeadSessions();
  EXPECT_EQ(Handles(), (std::set<uint32_t>{2, 3}));
  now += 10'000;
  server->RemoveDeadSessions();
  EXPECT_EQ(Handles(), (std::set<uint32_t>{3}));  // an attached session is not dead
}

TEST_F(ServerManagerTest, AnEmptyServerWipesTheMemoryTables) {
  {
    TOstrakSessionManager session(&engine);
    TOstrakDatabaseManager memory(&session, "Memory", "abc/");
    MakeTable(memory, "m", false, 1);
  }
  std::vector<std::string> files;
  SharedFiles(engine).GetFileNames(true, "*", true, true, files);
  ASSERT_FALSE(files.empty());
  server->RemoveDeadSessions();
  SharedFiles(engine).GetFileNames(true, "*", true, true, files);
  EXPECT_TRUE(files.empty()) << files.front();
}

TEST_F(ServerManagerTest, UptimeCountsOnlyWhileTheMainListenerRuns) {
  EXPECT_EQ(server->GetUptime(), -1);
  server->StartMainServer();
  EXPECT_NE(server->MainPort(), 0);
  now += 7999;
  EXPECT_EQ(server->GetUptime(), 7);
  server->StopMainServer();
  EXPECT_EQ(server->GetUptime(), -1);
  server->StartMainServer();  // and again, on a new port
  EXPECT_EQ(server->GetUptime(), 0);
}

// A host gives "Admin" the site's password after the configuration is read
// and before the server listens: the warning about the built-in password
// is written only when that password still logs in as a listener opens,
// once however many open.
TEST_F(ServerManagerTest, TheBuiltInAdminPasswordIsReportedOnlyWhileItOpensTheServer) {
  const std::string warning = "The administrator \"Admin\" still has the built-in password";
  ASSERT_TRUE(server->Configuration().UsesBuiltInAdminPassword());
  EXPECT_EQ(Count(warning), 0u);  // nothing listens yet
  server->StartMainServer();
  server->StartAdminServer();
  server->StopMainServer();
  server->StartMainServer();
  EXPECT_EQ(Count(warning), 1u);

  server.reset();
  messages.clear();
  TOstrakServerSettings settings;
  settings.ServerName = "Track";
  settings.ServerMainAddress = settings.ServerAdminAddress = "127.0.0.1";
  settings.ServerConfigFileName = folder.File("server");
  server = std::make_unique<TOstrakServerManager>(engine, settings);
  ASSERT_TRUE(server->EnsureUserPassword("Admin", "site admin"));
  server->StartMainServer();
  server->StartAdminServer();
  EXPECT_EQ(Count(warning), 0u);
}

TEST_F(ServerManagerTest, FailingLogHandlersLeaveTheServerServing) {
  engine.ServerLogEventHandler = [](const TLogRecord&) { throw std::runtime_error("host log full"); };
  engine.ServerLogCountHandler = [](int32_t&) { throw std::runtime_error("no count"); };
  engine.ServerLogRecordHandler = [](int32_t, TLogRecord& record) {
    record.Data[0] = 1;
    throw std::runtime_error("no record");
  };
  EXPECT_NO_THROW(server->StartMainServer());
  EXPECT_NO_THROW(server->StopMainServer());
  EXPECT_EQ(server->GetLogCount(), 0);
  const TLogRecord record = server->GetLogRecord(1);
  EXPECT_EQ(std::count(record.Data, record.Data + sizeof record.Data, 0), 416);
  FakeConnection c;
  EXPECT_NE(DeadSession(c), 0u);
}

// Byte for byte as Python's struct packs the record from its table.
TEST(ServerLogRecord, MatchesAnIndependentPacking) {
  TOstrakLogEntry entry;
  entry.LogDateTime = 46000.25;
  entry.EventType = 1;
  entry.Category = 12;
  entry.Message = std::string(300, 'm');
  entry.ClientVersion = 43800;
  entry.ClientAddress = std::string(70, '1');
  entry.Encrypted = true;
  entry.UserName = "a user name longer than thirty characters";
  entry.RequestCode = 1251;
  entry.ThreadID = 0x01020304;
  entry.SessionID = 77;
  const TLogRecord record = PackLogRecord(entry);
  const std::string script =
      "import struct,sys\n"
      "def t(s,n):\n b=s[:n].encode(); return bytes([len(b)])+b+bytes(n-len(b))\n"
      "r=struct.pack('<dBB',46000.25,1,12)+t('m'*300,255)+struct.pack('<qq',44600,43800)+t('1'*70,60)"
      "+bytes([1])+t('a user name longer than thirty characters',30)+struct.pack('<H',1251)"
      "+t('REQUEST_PROCEDURE',30)+struct.pack('<II',0x01020304,77)\n"
      "assert len(r)==416\n"
      "sys.stdout.write(r.hex())\n";
  FILE* p = popen(("python3 -c \"" + script + "\"").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char hex[1024] = {};
  const size_t n = fread(hex, 1, sizeof hex - 1, p);
  pclose(p);
  ASSERT_EQ(n, 832u);
  std::string ours;
  char byte[3];
  for (uint8_t b : record.Data) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    ours += byte;
  }
  EXPECT_EQ(ours, std::string(hex, n));
}

// Who may take a session back: the id names the session, but it travels in
// the clear; the client proves that it owns the session with a proof tagged
// with the session's secret (made from the password the session logged in
// with), a proof serves once, an enciphered session comes back only
// enciphered and only with a proof, and one never enciphered also without a
// proof from its own address. A refused attempt leaves the owner's
// connection alone.
TEST_F(ServerManagerTest, TakeOverNeedsProofOfOwnership) {
  using R = TOstrakServerManager::TReconnect;
  enum Proof { kNone, kValid, kOtherId, kReplayed, kSiteKeyOnly, kOtherUsers, kOtherUsersLast };
  struct Case {
    const char* what;
    int64_t madeBy;       // the version of the client that made the session
    int64_t comesBackAs;  // the version the re-connecting client claims
    bool sendsId, enciphered, sameAddress, encrypted;
    Proof proof;
    R result;
  } cases[] = {
      {"enciphered, own address, no proof", 44600, 44600, true, true, true, true, kNone, R::NotProved},
      {"sniffed id from elsewhere", 44600, 44600, true, true, false, true, kNone, R::NotProved},
      {"proof from elsewhere", 44600, 44600, true, true, false, true, kValid, R::Attached},
      {"proof from its own address", 44600, 44600, true, true, true, true, kValid, R::Attached},
      {"proof of another session", 44600, 44600, true, true, false, true, kOtherId, R::NotProved},
      {"proof seen before", 44600, 44600, true, true, false, true, kReplayed, R::NotProved},
      {"wrong proof, own address", 44600, 44600, true, true, true, true, kOtherId, R::NotProved},
      {"site's key alone", 44600, 44600, true, true, false, true, kSiteKeyOnly, R::NotProved},
      {"site's key alone, own address", 44600, 44600, true, true, true, true, kSiteKeyOnly, R::NotProved},
      {"another user's own proof", 44600, 44600, true, true, false, true, kOtherUsers, R::NotProved},
      {"another user's proof numbered last", 44600, 44600, true, true, false, true, kOtherUsersLast,
       R::NotProved},
      {"in the clear", 44600, 44600, true, true, true, false, kValid, R::EncryptionRequired},
      {"clear session, own address", 44600, 44600, true, false, true, false, kNone, R::Attached},
      {"clear session, elsewhere", 44600, 44600, true, false, false, false, kNone, R::NotProved},
      {"clear session, older proof", 44600, 44600, true, false, true, false, kSiteKeyOnly, R::Attached},
      {"clear session, proof from elsewhere", 44600, 44600, true, false, false, false, kValid, R::Attached},
      {"no id", 44600, 43700, false, true, true, true, kNone, R::NotFound},
      {"old client, own address", 43700, 43700, false, false, true, false, kNone, R::Attached},
      {"old client, enciphered", 43700, 43700, false, true, true, true, kNone, R::NotProved},
      {"old client elsewhere", 43700, 43700, false, false, false, false, kNone, R::NotFound},
      {"old session, new client", 43700, 44600, true, true, false, true, kValid, R::Attached},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    FakeConnection first, second, owner;
    first.Version = k.madeBy;
    first.IsEncrypted = k.enciphered;
    TOstrakServerSession* s = server->CreateServerSession(first);
    server->LoginServerSession(*s, "Admin", kOwnerPassword);
    const auto handle = static_cast<uint32_t>(s->Handle);
    const std::string id = s->SessionId();
    server->UnlockSession(s);
    second.Version = k.comesBackAs;
    second.IsEncrypted = k.encrypted;
    if (!k.sameAddress) second.Address = "127.0.0.9";
    TOstrakReconnectProof proof;
    switch (k.proof) {
      case kNone:
        break;
      case kValid:
        proof = ProofFor(id, 2, kOwnerPassword);
        break;
      case kOtherId:
        proof = ProofFor("{00000000-0000-4000-8000-000000000000}", 2, kOwnerPassword);
        break;
      case kReplayed: {
        // The owner came back with number 1 before.
        proof = ProofFor(id, 1, kOwnerPassword);
        TOstrakServerSession* owner = nullptr;
        ASSERT_EQ(server->ReconnectServerSession(first, handle, id, proof, owner), R::Attached);
        server->UnlockSession(owner);
        first.Closed = false;
        break;
      }
      case kSiteKeyOnly:
        proof = ProofFor(id, 2, kOwnerPassword, false);
        break;
      case kOtherUsers:
        proof = ProofFor(id, 2, "read-only user's password");
        break;
      case kOtherUsersLast:
        proof = ProofFor(id, UINT64_MAX, "read-only user's password");
        break;
    }
    TOstrakServerSession* back = nullptr;
    const auto result =
        server->ReconnectServerSession(second, handle, k.sendsId ? Lower(id) : "", proof, back);
    EXPECT_EQ(result, k.result);
    if (result == R::Attached) {
      EXPECT_TRUE(first.Closed);  // the old connection is ended
      EXPECT_TRUE(back->IsAttachedTo(second));
      server->UnlockSession(back);
      second.SetAttachedSession(handle);
      EXPECT_FALSE(server->DisconnectSession(handle, &first));  // not first's any more
    } else {
      EXPECT_FALSE(first.Closed);
      if (k.proof != kNone && k.sendsId && k.encrypted) {
        // Nothing refused took a number: the owner still comes back with its next one.
        owner.Address = "127.0.0.7";
        TOstrakServerSession* again = nullptr;
        EXPECT_EQ(server->ReconnectServerSession(owner, handle, id, ProofFor(id, 3, kOwnerPassword), again),
                  R::Attached);
        if (again != nullptr) server->UnlockSession(again);
      }
    }
    EXPECT_TRUE(server->RemoveSession(handle));
  }
  std::lock_guard<std::mutex> guard(logLock);
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "Session taken back from another address than 127.0.0.1"),
            10);
}

TEST(ServerSessionIds, AreDistinctVersionFourGuids) {
  StartedEngine started;
  TempFolder temp;
  FakeHost host(started.Engine, temp.Path());
  std::set<std::string> ids;
  for (int i = 0; i < 10000; ++i) {
    TOstrakAdminSession session(host, 44600);
    const std::string& id = session.SessionId();
    ASSERT_EQ(id.size(), 38u);
    ASSERT_EQ(id[15], '4');
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 10000u);
}

class ThreadedServerSessions : public ServerManagerTest {};

// A listener replays the proof its owner just sent while the owner's
// re-connection waits for its busy session: the number is the owner's from
// the moment its re-connection is judged, so the replay is refused at once
// and the owner gets the session when the busy request ends.
TEST_F(ThreadedServerSessions, AReplayedProofNeverWinsBesideItsOwnersWait) {
  using R = TOstrakServerManager::TReconnect;
  // Tells another thread that the session's connection was asked to let go.
  struct WatchedConnection : FakeConnection {
    std::atomic<bool> Asked{false};
    void CloseConnection() override {
      FakeConnection::CloseConnection();
      Asked = true;
    }
  } before;
  FakeConnection owner, thief;
  owner.Address = "127.0.0.3";
  thief.Address = "127.0.0.2";
  TOstrakServerSession* s = server->CreateServerSession(before);  // held, as by a long request
  server->LoginServerSession(*s, "Admin", kOwnerPassword);
  const auto handle = static_cast<uint32_t>(s->Handle);
  const std::string id = s->SessionId();
  const TOstrakReconnectProof proof = ProofFor(id, 1, kOwnerPassword);
  std::atomic<int> ownerResult{-1};
  std::thread ownerThread([&] {
    TOstrakServerSession* back = nullptr;
    try {
      ownerResult = static_cast<int>(server->ReconnectServerSession(owner, handle, id, proof, back));
      if (back != nullptr) server->UnlockSession(back);
    } catch (const EOstrakEngineError& e) {
      ownerResult = 1000 + e.ErrorCode;
    }
  });
  // The owner's re-connection was judged once it asked the busy connection to let go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!before.Asked.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(before.Asked.load());
  TOstrakServerSession* stolen = nullptr;
  R replay = R::Attached;
  try {
    replay = server->ReconnectServerSession(thief, handle, id, proof, stolen);
  } catch (const EOstrakEngineError&) {
    // it waited for the session like the owner: not refused at once
  }
  EXPECT_EQ(replay, R::NotProved);
  // Refused before any wait: the owner still waits for the busy session.
  EXPECT_EQ(ownerResult.load(), -1);
  if (stolen != nullptr) server->UnlockSession(stolen);
  server->UnlockSession(s);  // the long request ends
  ownerThread.join();
  EXPECT_EQ(ownerResult.load(), static_cast<int>(R::Attached));
  EXPECT_EQ(thief.AttachedSession(), 0u);
  EXPECT_TRUE(server->RemoveSession(handle, true));
}

TEST_F(ThreadedServerSessions, ABusySessionIsWaitedForAtMostTwoSeconds) {
  FakeConnection owner, other;
  TOstrakServerSession* s = server->CreateServerSession(owner);  // held, as by a long request
  server->LoginServerSession(*s, "Admin", kOwnerPassword);
  const auto handle = static_cast<uint32_t>(s->Handle);
  const std::string id = s->SessionId();
  uint16_t code = 0;
  const auto started = std::chrono::steady_clock::now();
  std::thread([&] {
    TOstrakServerSession* back = nullptr;
    try {
      server->ReconnectServerSession(other, handle, id, ProofFor(id, 1, kOwnerPassword), back);
    } catch (const EOstrakEngineError& e) {
      code = e.ErrorCode;
    }
  }).join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(code, 10243);
  EXPECT_TRUE(owner.Closed);  // asked to let go
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(60));
  server->UnlockSession(s);
}

// Sessions made, counted, listed, taken back and swept from several threads
// at once: the descriptive fields are copied under their own lock.
TEST_F(ThreadedServerSessions, ListsAndTakeOversRunTogether) {
  Limits(1, 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    TOstrakSessionInfo info;
    while (!done.load()) {
      server->GetConnectedSessionCount();
      for (int32_t n = 1; server->GetSessionInfo(n, info); ++n) {
      }
    }
  });
  std::thread sweeper([&] {
    while (!done.load()) server->RemoveDeadSessions();
  });
  for (int round = 0; round < 50; ++round) {
    FakeConnection first, second;
    TOstrakServerSession* s = server->CreateServerSession(first);
    server->LoginServerSession(*s, "Admin", kOwnerPassword);
    const auto handle = static_cast<uint32_t>(s->Handle);
    const std::string id = s->SessionId();
    server->UnlockSession(s);
    TOstrakServerSession* back = nullptr;
    try {
      if (server->ReconnectServerSession(second, handle, id, ProofFor(id, 1, kOwnerPassword), back) ==
          TOstrakServerManager::TReconnect::Attached)
        server->UnlockSession(back);
    } catch (const EOstrakEngineError&) {
      // The sweep held it longer than the wait: a refusal, not a fault.
    }
    server->DisconnectSession(handle, &second);
    server->DisconnectSession(handle, &first);
  }
  done = true;
  reader.join();
  sweeper.join();
  server->RemoveDeadSessions();
  EXPECT_LE(server->GetSessionCount(), 1);
}

TEST(ServerFactory, AServerModeStartNeedsTheInstalledFactory) {
  TempFolder folder;
  ostraktb::TOstrakEngineScope scope;
  ostraktb::TOstrakEngineInstance& instance = scope.Instance();
  instance.SetEngineType(ostraktb::etServer);
  instance.SetServerText(&ostraktb::TOstrakEngineSettings::ServerMainAddress, "127.0.0.1");
  instance.SetServerText(&ostraktb::TOstrakEngineSettings::ServerAdminAddress, "127.0.0.1");
  instance.SetServerNumber(&ostraktb::TOstrakEngineSettings::ServerMainPort, 0);
  instance.SetServerNumber(&ostraktb::TOstrakEngineSettings::ServerAdminPort, 0);
  instance.SetServerText(&ostraktb::TOstrakEngineSettings::ServerConfigFileName, folder.File("server"));
  try {
    instance.SetActive(true);
    ADD_FAILURE() << "started without a server";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), ServerNotAvailableMessage);
  }
  EXPECT_FALSE(instance.Active());
  InstallServerManagerFactory(instance.Manager());
  instance.SetActive(true);
  ASSERT_TRUE(instance.Active());
  auto* server = dynamic_cast<TOstrakServerManager*>(instance.Manager().ServerManager.get());
  ASSERT_NE(server, nullptr);
  EXPECT_NE(server->MainPort(), 0);
  instance.SetActive(false);
  EXPECT_FALSE(instance.Active());
}

}  // namespace
}  // namespace ostrak::testing
