// The server before login, attacked through the wire by clients written from
// the message format: connections that hand-shake and never log in, idle
// sockets beyond an address's bound, logins for existing and unknown users
// all at once, and the timing of those answers. Logged-in clients and new
// logins must always get in; memory and processor spent on a peer that has
// not logged in stay bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/PasswordHash.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

// A main-port client that speaks the handshake and the login itself.
class WireClient {
 public:
  explicit WireClient(uint16_t port) : client_(port) {}

  // The handshake's status; 0xFFFF when no reply came (a closed socket).
  uint16_t Handshake() {
    try {
      client_.Send(REQUEST_CONNECTPARAMS, [](TOstrakRemoteMessage& m) {
        m.WriteI64(44600);
        m.WriteU8(0);
        m.WriteString("attacker_1");
        m.WriteU32(1);
      });
    } catch (const std::exception&) {
      return 0xFFFF;
    }
    TOstrakRemoteMessage reply;
    return client_.Receive(reply) ? reply.Header.Code : 0xFFFF;
  }
  // The login's status (the login block enciphered with the server's key).
  uint16_t Login(const std::string& user, const std::string& password) {
    std::vector<uint8_t> block;
    block.push_back(static_cast<uint8_t>(user.size()));
    block.insert(block.end(), user.begin(), user.end());
    block.push_back(static_cast<uint8_t>(password.size()));
    block.insert(block.end(), password.begin(), password.end());
    block.resize((block.size() + 7) / 8 * 8, 0);
    std::vector<uint8_t> key = KeyScheduleOf(DefaultRemoteEncryptionPassword);
    GetEngineManager()->EncryptBuffer(key.data(), block.data(), static_cast<int32_t>(block.size()));
    client_.Send(REQUEST_LOGIN, [&](TOstrakRemoteMessage& m) {
      m.WriteU32(static_cast<uint32_t>(block.size()));
      m.WriteData(block.data(), static_cast<uint32_t>(block.size()));
    });
    TOstrakRemoteMessage reply;
    return client_.Receive(reply, nullptr, 60000) ? reply.Header.Code : 0xFFFF;
  }
  void Ping() { client_.Send(REQUEST_PING); }
  bool ClosedByServer(uint32_t ms) { return client_.ClosedByServer(ms); }

 private:
  TestClient client_;
};

class PreLogin : public EngineFolderTest {
 protected:
  void SetUp() override { MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3); }
  void TearDown() override {
    engine.ServerLoginTimeoutSeconds = 10;
    engine.ServerPreLoginPerAddress = 8;
    engine.ServerPreLoginTotal = 64;
  }
  uint16_t Port() { return server.Port(); }
  // A real client: connect, log in, one request.
  std::string RealClientError() {
    try {
      auto session = LoggedInSession(engine, Port());
      if (session->GetRemoteServerName() != "Track") return "wrong server name";
      session->Logout();
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  TempFolder scratch;
  InProcessServer server{engine, folder.Path(), scratch.Path()};
};

// A hundred connections that hand-shake and never log in: they are counted
// apart from the logged-in connections, so a real client still gets in
// (each of them used to take one of the 100 connections).
TEST_F(PreLogin, HandshakesThatNeverLogInLockNobodyOut) {
  engine.ServerPreLoginPerAddress = 200;
  engine.ServerPreLoginTotal = 200;
  std::vector<std::unique_ptr<WireClient>> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(std::make_unique<WireClient>(Port()));
    ASSERT_EQ(idle.back()->Handshake(), 0) << i;
  }
  EXPECT_EQ(RealClientError(), "");
}

// Idle sockets of one address beyond its bound are closed at once; those
// within it at the login deadline, however often they ping; a real client
// is served all along, and stays once logged in.
TEST_F(PreLogin, IdleSocketsAreBoundedPerAddressAndClosedAtTheDeadline) {
  engine.ServerLoginTimeoutSeconds = 5;
  auto real = LoggedInSession(engine, Port());
  const int64_t started = platform::MonotonicMs();
  constexpr size_t kSockets = 40;
  std::vector<std::unique_ptr<WireClient>> idle;
  for (size_t i = 0; i < kSockets; ++i) idle.push_back(std::make_unique<WireClient>(Port()));
  // Those past the bound are closed at once: watched in turn for 1.5 s.
  std::vector<bool> closed(kSockets, false);
  const auto watch = [&](int64_t until, bool toTheEnd) {
    while (platform::MonotonicMs() < until) {
      for (size_t i = 0; i < kSockets; ++i)
        if (!closed[i] && idle[i]->ClosedByServer(5)) closed[i] = true;
      if (!toTheEnd && std::count(closed.begin(), closed.end(), false) == 0) return;
    }
  };
  watch(started + 1500, true);
  const uint32_t bound = engine.ServerPreLoginPerAddress.load();
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(kSockets - bound));
  EXPECT_EQ(server.Manager().PreLogin().Count(), bound);
  // Pings keep nothing alive before login: the rest go at the deadline.
  for (size_t i = 0; i < kSockets; ++i) {
    try {
      if (!closed[i]) idle[i]->Ping();
    } catch (const std::exception&) {
      closed[i] = true;
    }
  }
  watch(started + 15000, false);
  EXPECT_EQ(std::count(closed.begin(), closed.end(), true), static_cast<long>(kSockets));
  EXPECT_LT(platform::MonotonicMs() - started, 14000);
  EXPECT_EQ(real->GetRemoteServerName(), "Track");  // logged in: no deadline
}

// Admin connections are counted with the main port's: the bound is the
// address's, whichever listener it comes to.
TEST_F(PreLogin, AdminConnectionsCountLikeMainOnes) {
  engine.ServerPreLoginPerAddress = 2;
  server.Manager().StartAdminServer();
  WireClient a(Port()), b(Port());
  EXPECT_EQ(a.Handshake(), 0);
  EXPECT_EQ(b.Handshake(), 0);
  WireClient admin(server.Manager().AdminPort());
  EXPECT_TRUE(admin.ClosedByServer(5000));
}

// Logins of an existing user, all at once from many connections: at most a
// few password hashes run at the same time, the rest wait their turn, and
// every one is answered.
TEST_F(PreLogin, PasswordHashesRunAFewAtATime) {
  engine.ServerPreLoginPerAddress = 64;
  constexpr int kLogins = 24;
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < kLogins; ++i) {
    clients.push_back(std::make_unique<WireClient>(Port()));
    ASSERT_EQ(clients.back()->Handshake(), 0);
  }
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&refused, client = c.get()] {
      if (client->Login(kRemoteUser, "wrong") == OSTRAK_REMOTEINVLOGIN) ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), kLogins);
  EXPECT_LE(server.Manager().Configuration().PeakConcurrentHashes(), kConcurrentPasswordHashes);
  EXPECT_EQ(RealClientError(), "");
}

// A login for a name that does not exist takes as long as a wrong password
// for one that does: both cost one hash.
TEST_F(PreLogin, AnUnknownUserTakesAKnownUsersTime) {
  engine.ServerPreLoginPerAddress = 64;
  // The fastest of seven: other work on the machine only adds time, so the
  // fastest login shows what the server itself spends on it.
  const auto fastest = [&](const std::string& user) {
    std::vector<int64_t> times;
    for (int i = 0; i < 7; ++i) {
      WireClient c(Port());
      EXPECT_EQ(c.Handshake(), 0);
      const int64_t start = platform::MonotonicMs();
      EXPECT_EQ(c.Login(user, "wrong"), OSTRAK_REMOTEINVLOGIN);
      times.push_back(platform::MonotonicMs() - start);
    }
    return *std::min_element(times.begin(), times.end());
  };
  fastest("nobody");  // the first check makes the decoy: not measured
  const int64_t known = fastest(kRemoteUser);
  const int64_t unknown = fastest("nobody_at_all");
  // A hash takes tens of milliseconds at least; a bare name look-up none.
  EXPECT_GE(unknown * 10, known * 6) << "known " << known << " ms, unknown " << unknown << " ms";
  EXPECT_GE(known * 10, unknown * 6) << "known " << known << " ms, unknown " << unknown << " ms";
}

}  // namespace
}  // namespace ostrak::testing
