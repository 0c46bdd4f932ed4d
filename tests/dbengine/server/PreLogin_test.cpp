// The server before login, attacked through the wire by clients written from
// the message format: connections that hand-shake and never log in, idle
// sockets beyond an address's bound, a crowd from a hundred addresses past
// the total, logins for existing and unknown users all at once, and the
// timing of those answers. Logged-in clients and new logins must always get
// in; memory and processor spent on a peer that has not logged in stay
// bounded. The list of connections not logged in is also tried alone, over
// socket pairs and a clock the test moves.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RemoteMessage.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/PasswordHash.h"
#include "dbengine/server/PreLoginConnections.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/server/ServerSocketWrapper.h"
#include "dbengine/storage/SessionManager.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

// The values of a handshake of client `version`, in the clear.
void WriteHandshake(TOstrakRemoteMessage& m, int64_t version = 44600) {
  m.WriteI64(version);
  m.WriteU8(0);
  m.WriteString("attacker_1");
  m.WriteU32(1);
}

// The values of a login, its block enciphered with the server's key.
void WriteLogin(TOstrakRemoteMessage& m, const std::string& user, const std::string& password) {
  std::vector<uint8_t> block;
  block.push_back(static_cast<uint8_t>(user.size()));
  block.insert(block.end(), user.begin(), user.end());
  block.push_back(static_cast<uint8_t>(password.size()));
  block.insert(block.end(), password.begin(), password.end());
  block.resize((block.size() + 7) / 8 * 8, 0);
  std::vector<uint8_t> key = KeyScheduleOf(DefaultRemoteEncryptionPassword);
  GetEngineManager()->EncryptBuffer(key.data(), block.data(), static_cast<int32_t>(block.size()));
  m.WriteU32(static_cast<uint32_t>(block.size()));
  m.WriteData(block.data(), static_cast<uint32_t>(block.size()));
}

// A main-port client that speaks the handshake and the login itself.
class WireClient {
 public:
  explicit WireClient(uint16_t port) : client_(port) {}

  // The handshake's status; 0xFFFF when no reply came (a closed socket).
  uint16_t Handshake() {
    try {
      client_.Send(REQUEST_CONNECTPARAMS, [](TOstrakRemoteMessage& m) { WriteHandshake(m); });
    } catch (const std::exception&) {
      return 0xFFFF;
    }
    TOstrakRemoteMessage reply;
    return client_.Receive(reply) ? reply.Header.Code : 0xFFFF;
  }
  // The login's status.
  uint16_t Login(const std::string& user, const std::string& password) {
    try {
      client_.Send(REQUEST_LOGIN, [&](TOstrakRemoteMessage& m) { WriteLogin(m, user, password); });
    } catch (const std::exception&) {
      return 0xFFFF;
    }
    TOstrakRemoteMessage reply;
    return client_.Receive(reply, nullptr, 60000) ? reply.Header.Code : 0xFFFF;
  }
  void Ping() { client_.Send(REQUEST_PING); }
  bool ClosedByServer(uint32_t ms) { return client_.ClosedByServer(ms); }
  // The bytes of a request as this client would send it now.
  std::vector<uint8_t> Packed(uint16_t code, const std::function<void(TOstrakRemoteMessage&)>& write) {
    return client_.Packed(code, write);
  }

 private:
  TestClient client_;
};

// A connection from `source` (a loopback address) to the server's port, as
// a socket of the test's own; -1 when it cannot be made.
int ConnectFrom(const std::string& source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// True when the server has shut the connection down.
bool ShutByServer(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  char byte;
  return poll(&p, 1, 0) > 0 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

class PreLogin : public EngineFolderTest {
 protected:
  void SetUp() override {
    MakeTable(*TestDatabase(engine, folder.Path()).Db, "laps", false, 3);
    engine.ServerLogEventHandler = [this](const TLogRecord& record) {
      std::lock_guard<std::mutex> guard(logLock);
      log.push_back(record);
    };
  }
  void TearDown() override {
    server.Stop();
    engine.ServerLogEventHandler = nullptr;
    engine.ServerLoginTimeoutSeconds = 10;
    engine.ServerPreLoginPerAddress = 8;
    engine.ServerPreLoginTotal = 512;
  }
  // The messages logged so far that begin with `start`.
  std::vector<std::string> Logged(const std::string& start) {
    std::lock_guard<std::mutex> guard(logLock);
    std::vector<std::string> found;
    for (const TLogRecord& r : log) {
      const std::string message(reinterpret_cast<const char*>(r.Data + 11), r.Data[10]);
      if (message.rfind(start, 0) == 0) found.push_back(message);
    }
    return found;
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

  std::mutex logLock;
  std::vector<TLogRecord> log;
  TempFolder scratch;
  InProcessServer server{engine, folder.Path(), scratch.Path()};
};

// A hundred addresses, one connection each, keep the server's table of
// connections not logged in full and take each other's places; a client
// from 127.0.0.1 (the address that sorts first) hand-shakes and logs in
// all the same, three times over, and the log counts what the crowd lost.
// (The place used to go by the order of the addresses: the client's, at
// the same count as every other, was the first one put out.)
TEST_F(PreLogin, AClientLogsInBesideACrowdFromAHundredAddresses) {
  constexpr int kTotal = 64, kAddresses = 100;
  engine.ServerPreLoginTotal = kTotal;
  std::atomic<int64_t> clock{100'000};
  server.Manager().MonotonicClock = [&] { return clock.load(); };
  std::atomic<bool> done{false};
  std::thread crowd([&] {
    std::vector<int> sockets(kAddresses, -1);
    while (!done.load()) {
      for (int i = 0; i < kAddresses; ++i) {
        if (sockets[i] >= 0 && ShutByServer(sockets[i])) {
          close(sockets[i]);
          sockets[i] = -1;
        }
        if (sockets[i] < 0) sockets[i] = ConnectFrom("127.0.0." + std::to_string(2 + i), Port());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (int fd : sockets)
      if (fd >= 0) close(fd);
  });
  const auto full = [&] { return server.Manager().PreLogin().Count() == kTotal; };
  for (int round = 0; round < 3 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Within(30000, full));
    // The crowd's connections are past their grace now; the client's is new.
    clock += 10'000;
    WireClient client(Port());
    EXPECT_EQ(client.Handshake(), 0);
    EXPECT_EQ(client.Login(kRemoteUser, kRemotePassword), 0);
  }
  done = true;
  crowd.join();
  EXPECT_FALSE(Logged("Connection put out for one of 127.0.0.").empty());
  // The counts since the last entry are written once the crowd is gone.
  clock += 11'000;
  ASSERT_TRUE(Within(30000, [&] { return !Logged("Connections before login: ").empty(); }));
  EXPECT_NE(Logged("Connections before login: ").back().find(" put out since the last entry"),
            std::string::npos);
}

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
// for one that does: both cost exactly one hash, against a stored hash of the
// same method and cost. The hashes are counted rather than timed, so a busy
// machine cannot make the answer wrong.
TEST_F(PreLogin, AnUnknownUserTakesAKnownUsersTime) {
  engine.ServerPreLoginPerAddress = 64;
  auto& configuration = server.Manager().Configuration();
  const auto hashesFor = [&](const std::string& user) {
    const uint64_t before = configuration.PasswordHashesRun();
    WireClient c(Port());
    EXPECT_EQ(c.Handshake(), 0);
    EXPECT_EQ(c.Login(user, "wrong"), OSTRAK_REMOTEINVLOGIN);
    return configuration.PasswordHashesRun() - before;
  };
  for (const std::string user : {"nobody", kRemoteUser, "nobody_at_all", kRemoteUser})
    EXPECT_EQ(hashesFor(user), 1u) << user;
  // The decoy an unknown name is checked against costs what a stored hash
  // costs: the same method and parameters, only the salt differs.
  // A hash reads "$method$parameters$salt$digest": what precedes the salt.
  const auto method = [](const std::string& hash) {
    const std::string withSalt = hash.substr(0, hash.rfind('$'));
    return withSalt.substr(0, withSalt.rfind('$'));
  };
  const std::string decoy = DecoyPasswordHash();
  EXPECT_EQ(method(decoy), method(HashPassword("stored")));
  EXPECT_FALSE(method(decoy).empty()) << decoy;
}

// Sends `bytes` whole on a socket of the test's own; false when the server
// closed it first.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Three hundred connections of one address each send a handshake and a
// wrong login at once and shut their side down: each keeps its place among
// the address's connections not logged in until its thread is done with it,
// so the crowd holds no more threads than the address's bound, and a real
// client from another address logs in beside it without waiting for the
// crowd's hashes. (A half-closed connection used to be let go at once while
// its login still waited for the hash gate, which served all addresses
// first come: hundreds of threads, and a real login behind all of them.)
TEST_F(PreLogin, AHalfClosedCrowdKeepsItsBoundAndLocksNobodyOut) {
  constexpr int kCrowd = 300;
  std::vector<uint8_t> requests;
  {
    WireClient packer(Port());
    requests = packer.Packed(REQUEST_CONNECTPARAMS, [](TOstrakRemoteMessage& m) { WriteHandshake(m); });
    const std::vector<uint8_t> login =
        packer.Packed(REQUEST_LOGIN, [](TOstrakRemoteMessage& m) { WriteLogin(m, kRemoteUser, "wrong"); });
    requests.insert(requests.end(), login.begin(), login.end());
  }
  ASSERT_TRUE(Within(10000, [&] { return server.Manager().PreLogin().Count() == 0; }));
  const int tasks = TaskCount();
  std::atomic<bool> done{false};
  std::atomic<int> peak{tasks}, sent{0};
  std::thread watch([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), TaskCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> crowd;
  std::thread attacker([&] {
    for (int i = 0; i < kCrowd; ++i) {
      const int fd = ConnectFrom("127.0.0.2", Port());
      if (fd < 0) continue;
      if (SendAll(fd, requests)) ++sent;
      shutdown(fd, SHUT_WR);
      crowd.push_back(fd);
    }
  });
  ASSERT_TRUE(Within(30000, [&] { return sent.load() >= 20; }));
  const int64_t started = platform::MonotonicMs();
  EXPECT_EQ(RealClientError(), "");
  const int64_t took = platform::MonotonicMs() - started;
  attacker.join();
  // Every connection of the crowd is let go once its thread is done.
  EXPECT_TRUE(Within(30000, [&] { return server.Manager().PreLogin().Count() == 0; }));
  done = true;
  watch.join();
  for (int fd : crowd) close(fd);
  // The crowd's bound, the real client, the two test threads and a few
  // threads that end as others begin.
  EXPECT_LE(peak.load() - tasks, static_cast<int>(engine.ServerPreLoginPerAddress.load()) + 8);
  // A hang bound only: the crowd's cost is told by the threads above.
  EXPECT_LT(took, 20000);
}

// The refusals an entry stands for: its own (when it is not a count
// alone) and the count it carries ("N more refused ...").
size_t RefusalsIn(const std::string& entry, const std::string& refusal) {
  const size_t more = entry.find(" more ");
  size_t digits = more == std::string::npos ? 0 : more;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(entry[digits - 1]))) --digits;
  const size_t count = digits < more && more != std::string::npos ? std::stoul(entry.substr(digits, more - digits)) : 0;
  const bool own = entry.rfind(refusal, 0) == 0 && entry.compare(refusal.size(), 1, ":") != 0;
  return count + (own ? 1 : 0);
}

// A flood of refused handshakes (a client version the server does not take)
// from twelve addresses: each address's run is one entry as it begins (the
// first few addresses a run each, the others one together); past the
// interval the next entry carries the count since, and the counts left are
// written whole. So the entries before the flood stay among the last few.
// (Every refusal used to be a line: 2,400 a second rolled the operator's
// log over in 22 s.)
TEST_F(PreLogin, RefusedHandshakesAreLoggedInRunsPerAddress) {
  constexpr int kAddresses = 12, kEach = 20;
  std::atomic<int64_t> clock{100'000};
  server.Manager().MonotonicClock = [&] { return clock.load(); };
  ASSERT_EQ(RealClientError(), "");
  std::vector<uint8_t> refused;
  {
    WireClient packer(Port());
    refused = packer.Packed(REQUEST_CONNECTPARAMS, [](TOstrakRemoteMessage& m) { WriteHandshake(m, 30000); });
  }
  ASSERT_TRUE(Within(10000, [&] { return !Logged("Connection closed").empty(); }));
  size_t before = 0;
  {
    std::lock_guard<std::mutex> guard(logLock);
    before = log.size();
  }
  const auto refuse = [&](int address) {
    const int fd = ConnectFrom("127.0.0." + std::to_string(2 + address), Port());
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(SendAll(fd, refused));
    char reply[256];
    while (recv(fd, reply, sizeof reply, 0) > 0) {
      // the reply, then the server's close
    }
    close(fd);
  };
  const std::string refusal = "Connection rejected, incorrect client version";
  for (int a = 0; a < kAddresses; ++a)
    for (int i = 0; i < kEach; ++i) refuse(a);
  const size_t runs = TOstrakPreLoginConnections::kRefusalRuns + 1;
  ASSERT_TRUE(Within(10000, [&] { return Logged(refusal).size() >= runs; }));
  EXPECT_EQ(Logged(refusal).size(), runs);
  // Past the interval, the next refusal of an address says what it missed.
  clock += 11'000;
  refuse(0);
  ASSERT_TRUE(Within(10000, [&] { return Logged(refusal).size() == runs + 1; }));
  EXPECT_NE(Logged(refusal).back().find(" (" + std::to_string(kEach - 1) +
                                        " more refused from 127.0.0.2 since the last entry)"),
            std::string::npos)
      << Logged(refusal).back();
  // The other runs' counts once their interval has passed.
  server.Manager().PreLogin().FlushLog();
  EXPECT_EQ(Logged("Refusals before login: ").size(), 1u);
  std::lock_guard<std::mutex> guard(logLock);
  size_t counted = 0;
  for (size_t i = before; i < log.size(); ++i)
    counted += RefusalsIn(std::string(reinterpret_cast<const char*>(log[i].Data + 11), log[i].Data[10]), refusal);
  EXPECT_EQ(counted, size_t{kAddresses * kEach + 1});
  std::string entries;
  for (size_t i = before; i < log.size(); ++i)
    entries += std::string(reinterpret_cast<const char*>(log[i].Data + 11), log[i].Data[10]) + "\n";
  EXPECT_LE(log.size() - before, 2 * runs) << "against " << kAddresses * kEach + 1 << " refusals:\n" << entries;
}

}  // namespace
}  // namespace ostrak::testing
