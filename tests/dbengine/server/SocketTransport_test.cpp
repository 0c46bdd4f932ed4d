// The socket layer over loopback: connect failures and time-outs, the cache
// of connection threads, a prompt close with busy connections, resets
// without SIGPIPE, high descriptor numbers, peers that close or flood, and a
// listener that restarts on its port.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "platform/FdWait.h"
#include "platform/HostResolver.h"
#include "platform/WinSocket.h"
#include "tests/dbengine/server/ServerTestSupport.h"
#include "tests/support/ClosedPort.h"

namespace ostrak::testing {
namespace {

constexpr int64_t kTransportHangMs = 20000;  // tells a hang from progress, nothing more

int32_t SocketCodeOf(const std::function<void()>& f, std::string* message = nullptr) {
  try {
    f();
  } catch (const EOstrakSocketException& e) {
    if (message) *message = e.what();
    return e.ErrorCode;
  }
  return -1;
}

// A request of `total` bytes announced but only its first 20 bytes sent.
std::vector<uint8_t> HeaderOnly(uint32_t total) {
  std::vector<uint8_t> bytes(GetEngineManager()->EngineSignatureDigest.begin(),
                             GetEngineManager()->EngineSignatureDigest.end());
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(total >> (8 * i)));
  return bytes;
}

TEST(SocketTransportTest, ConnectFailuresAndSetters) {
  StartedEngine engine;
  std::string message;
  TOstrakClientSocket none;
  EXPECT_EQ(SocketCodeOf([&] { none.Open(); }, &message), 0);
  EXPECT_EQ(message, "No socket address specified");

  TOstrakClientSocket refused;
  refused.SetAddress("127.0.0.1");
  refused.SetPort(ClosedPort());
  EXPECT_EQ(SocketCodeOf([&] { refused.Open(); }, &message), 10061);
  EXPECT_NE(message.find("(10061), on API 'connect'"), std::string::npos) << message;
  EXPECT_EQ(engine.Engine.PendingSocketError, 10061u);  // for the engine error built next
  EXPECT_FALSE(refused.Active());

  uint32_t address = 1;
  uint16_t port = 1;
  ResolveAddress({"", "", "no-such-service-here", 99}, true, 1000, address, port);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(port, 0);
}

TEST(ThreadedSocketTransportTest, SettersRaiseOnAnOpenSocket) {
  ServerFixture server;
  TestClient client(server.Port());
  std::string message;
  EXPECT_EQ(SocketCodeOf([&] { client.Socket.SetPort(server.Port() + 1); }, &message), 0);
  EXPECT_EQ(message, "Cannot perform this operation when the socket is open");
  EXPECT_EQ(SocketCodeOf([&] { client.Socket.SetAddress("127.0.0.2"); }), 0);
  client.Socket.SetAddress("127.0.0.1");  // the same value is no change
  EXPECT_TRUE(client.Socket.Active());
  EXPECT_EQ(client.Socket.Endpoint().Port, server.Port());
  ExpectEcho(client, "still open");
}

TEST(ThreadedSocketTransportTest, ConnectTimesOutWithinItsTime) {
  StartedEngine engine;
  // A listener that never accepts: once its queue is full the kernel drops
  // further connection requests and a connect waits.
  const int listener = platform::SocketCreate();
  ASSERT_TRUE(platform::SocketBind(listener, *platform::NumericIPv4("127.0.0.1"), 0));
  ASSERT_TRUE(platform::SocketListen(listener, 1));
  const uint16_t port = platform::SocketBoundPort(listener);
  std::vector<std::unique_ptr<TOstrakClientSocket>> queued;
  int32_t code = 0;
  int64_t elapsed = 0;
  for (int i = 0; i < 20 && code != 10060; ++i) {
    auto client = std::make_unique<TOstrakClientSocket>();
    client->SetAddress("127.0.0.1");
    client->SetPort(port);
    client->SetConnectTimeoutMs(1000);
    const int64_t start = platform::MonotonicMs();
    code = SocketCodeOf([&] { client->Open(); });
    elapsed = platform::MonotonicMs() - start;
    queued.push_back(std::move(client));
  }
  platform::SocketClose(listener);
  ASSERT_EQ(code, 10060);
  EXPECT_GE(elapsed, 900);  // the whole time-out was given
  EXPECT_LT(elapsed, kTransportHangMs);
}

TEST(ThreadedSocketTransportTest, CacheOfOneKeepsOneIdleThread) {
  ServerFixture server(1);
  const int tasks = TaskCount();
  {
    // Two at once need two threads; the second to finish finds the cache full.
    TestClient a(server.Port()), b(server.Port());
    ExpectEcho(a, "a");
    ExpectEcho(b, "b");
    EXPECT_EQ(server.Socket.Wrapper().BusyCount(), 2);
  }
  ASSERT_TRUE(ServerEventually([&] { return server.Socket.Wrapper().BusyCount() == 0; }));
  {
    TestClient c(server.Port());
    ExpectEcho(c, "c");
  }
  ASSERT_TRUE(ServerEventually([&] {
    return server.Socket.Wrapper().BusyCount() == 0 && TaskCount() == tasks + 1 &&
           server.Socket.Wrapper().OpenConnections() == 0;
  })) << TaskCount() << " threads, " << tasks << " before";
  EXPECT_EQ(server.Socket.Wrapper().IdleCount(), 1);
  EXPECT_EQ(server.Host.ThreadsMade, 2);
}

TEST(ThreadedSocketTransportTest, CloseEndsBusyConnectionsPromptly) {
  StartedEngine engine;
  const int descriptors = OpenDescriptorCount();
  const int tasks = TaskCount();
  {
    std::vector<std::unique_ptr<TestClient>> clients;
    auto server = std::make_unique<ServerFixture>();
    server->Host.TimeoutMs = 120000;  // only the close may end these
    for (int i = 0; i < 19; ++i) {
      clients.push_back(std::make_unique<TestClient>(server->Port()));
      clients.back()->SendRaw(HeaderOnly(64));  // mid-request
    }
    // One peer asks for a large reply and reads nothing: the send blocks.
    clients.push_back(std::make_unique<TestClient>(server->Port()));
    clients.back()->Send(kSlow);
    ASSERT_TRUE(ServerEventually([&] { return server->Socket.Wrapper().BusyCount() == 20; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the big send fill the buffers

    const int64_t start = platform::MonotonicMs();
    server->Socket.Close();
    const int64_t closeMs = platform::MonotonicMs() - start;
    EXPECT_LT(closeMs, 5000);
    EXPECT_EQ(server->Socket.Wrapper().BusyCount(), 0);
    EXPECT_EQ(server->Socket.Wrapper().IdleCount(), 0);
    EXPECT_EQ(server->Socket.Wrapper().OpenConnections(), 0);
    EXPECT_EQ(server->Host.Detached, 20);
    EXPECT_EQ(TaskCount(), tasks);  // every thread joined before Close returned
    for (auto& client : clients) EXPECT_TRUE(client->ClosedByServer());
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors);
}

TEST(ThreadedSocketTransportTest, ResetPeerRaisesWithoutSigpipe) {
  StartedEngine engine;
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  const int listener = platform::SocketCreate();
  ASSERT_TRUE(platform::SocketBind(listener, *platform::NumericIPv4("127.0.0.1"), 0));
  ASSERT_TRUE(platform::SocketListen(listener, 5));
  TOstrakClientSocket client;
  client.SetAddress("127.0.0.1");
  client.SetPort(platform::SocketBoundPort(listener));
  client.Open();
  const int accepted = platform::SocketAccept(listener);
  ASSERT_GE(accepted, 0);
  linger reset{1, 0};
  setsockopt(accepted, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  platform::SocketClose(accepted);  // the peer resets
  const char bytes[1024] = {};
  const int32_t code = SocketCodeOf([&] {
    for (int i = 0; i < 1000; ++i) client.SendBuffer(bytes, sizeof bytes);
  });
  EXPECT_TRUE(code == 10054 || code == 10058) << code;
  EXPECT_FALSE(client.Active());  // a failed send closes the socket
  platform::SocketClose(listener);
  sigaction(SIGPIPE, &old, nullptr);
}

// A wait for a message due at once looks without sleeping for a moment, then
// sleeps as any wait: bytes early or late are seen, a closed peer is seen, a
// wait with nothing coming times out, and many such waits at once (more than
// may look) burn no processor while nothing comes.
TEST(ThreadedSocketTransportTest, ADueWaitSeesBytesEarlyOrLateAndBurnsNothingWhileIdle) {
  StartedEngine engine;
  const int listener = platform::SocketCreate();
  ASSERT_TRUE(platform::SocketBind(listener, *platform::NumericIPv4("127.0.0.1"), 0));
  ASSERT_TRUE(platform::SocketListen(listener, 64));
  constexpr int kWaits = 24;
  std::vector<std::unique_ptr<TOstrakClientSocket>> clients;
  std::vector<int> peers;
  for (int i = 0; i < kWaits; ++i) {
    clients.push_back(std::make_unique<TOstrakClientSocket>());
    clients.back()->SetAddress("127.0.0.1");
    clients.back()->SetPort(platform::SocketBoundPort(listener));
    clients.back()->Open();
    peers.push_back(platform::SocketAccept(listener));
    ASSERT_GE(peers.back(), 0);
  }
  // By wait: what its peer does, and when (microseconds after the waits start).
  enum What { kSend, kClose, kNothing };
  struct Case {
    What what;
    int afterUs;
  };
  const Case cases[] = {{kSend, 0}, {kSend, 20}, {kSend, 5000}, {kSend, 60000}, {kClose, 10}, {kClose, 30000}};
  auto caseOf = [&](int i) { return i < 6 ? cases[i] : Case{kNothing, 0}; };
  std::vector<int> seen(kWaits, -1);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const int64_t start = platform::MonotonicMs();
  std::vector<std::thread> waits;
  for (int i = 0; i < kWaits; ++i)
    waits.emplace_back([&, i] { seen[i] = clients[i]->WaitForDueData(caseOf(i).what == kNothing ? 600 : 5000); });
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::microseconds(caseOf(i).afterUs));
    if (caseOf(i).what == kSend) ASSERT_EQ(send(peers[i], "x", 1, MSG_NOSIGNAL), 1);
    if (caseOf(i).what == kClose) shutdown(peers[i], SHUT_WR);
  }
  for (std::thread& t : waits) t.join();
  const int64_t wall = platform::MonotonicMs() - start;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  for (int i = 0; i < kWaits; ++i) EXPECT_EQ(seen[i], caseOf(i).what == kNothing ? 0 : 1) << "wait " << i;
  EXPECT_GE(wall, 600);
  auto ms = [](const timeval& t) { return int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
  EXPECT_LT(ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime), wall / 2);
  for (int fd : peers) platform::SocketClose(fd);
  platform::SocketClose(listener);
}

TEST(ThreadedSocketTransportTest, DescriptorsAbove1024StillWork) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 1400) GTEST_SKIP() << "descriptor limit " << limit.rlim_max;
  const rlimit old = limit;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> filler;
  for (int i = 0; i < 1100; ++i) filler.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  {
    ServerFixture server;
    TestClient client(server.Port());
    ExpectEcho(client, "high numbers");
    TOstrakRemoteMessage nothing;
    EXPECT_FALSE(client.Receive(nothing, nullptr, 50));  // a wait that times out
  }
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ThreadedSocketTransportTest, PeerClosingMidMessageEndsTheConnection) {
  ServerFixture server;
  server.Host.TimeoutMs = 120000;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const int64_t start = platform::MonotonicMs();
  {
    TestClient client(server.Port());
    client.SendRaw(HeaderOnly(4096));
  }
  ASSERT_TRUE(ServerEventually([&] { return server.Host.Detached == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const int64_t wall = platform::MonotonicMs() - start;
  auto ms = [](const timeval& t) { return int64_t{t.tv_sec} * 1000 + t.tv_usec / 1000; };
  // A loop on zero-byte receives would burn a core all along, not wait.
  EXPECT_LT(ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime), wall / 2);
  // The connection is detached before its thread leaves the busy list.
  EXPECT_TRUE(ServerEventually([&] { return server.Socket.Wrapper().BusyCount() == 0; }));
}

TEST(ThreadedSocketTransportTest, PeerNotReadingIsCutOffAfterTheTimeOut) {
  ServerFixture server;
  server.Host.TimeoutMs = 1000;
  TestClient client(server.Port());
  client.Send(kSlow);  // a reply far larger than the socket buffers; never read
  ASSERT_TRUE(ServerEventually([&] { return server.Host.Detached == 1; }));
  EXPECT_TRUE(ServerEventually([&] { return server.Socket.Wrapper().BusyCount() == 0; }));
}

TEST(ThreadedSocketTransportTest, FullBusyListClosesTheNewConnectionAtOnce) {
  ServerFixture server(10, 1);
  TestClient served(server.Port());
  ExpectEcho(served, "one");
  TestClient refused(server.Port());
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_TRUE(server.Host.Logged("Connection refused"));
  ExpectEcho(served, "still served");
}

TEST(ThreadedSocketTransportTest, ListenerRestartsOnItsPortWhileConnectionsLinger) {
  StartedEngine engine;
  RecordingHost host;
  uint16_t port = 0;
  for (int round = 0; round < 2; ++round) {
    TOstrakServerSocket socket;
    socket.SetAddress("127.0.0.1");
    socket.SetPort(port);
    socket.SetThreadHook([&](TOstrakServerSocketWrapper& owner) { return host.CreateServerThread(owner); });
    socket.Open();
    port = socket.GetBoundPort();
    TestClient client(port);
    client.Send(kReject);  // the server closes first: its side lingers in TIME_WAIT
    TOstrakRemoteMessage reply;
    ASSERT_TRUE(client.Receive(reply));
    EXPECT_TRUE(client.ClosedByServer());
    socket.Close();
  }
}

// A forked child whose descriptors run out: the accept loop backs off
// instead of spinning, logs once, and serves again when descriptors return.
TEST(ThreadedSocketTransportTest, DescriptorShortageBacksOffAndRecovers) {
  StartedEngine engine;
  Child child([](Child& self) {
    ServerFixture server;
    const rlimit old = [] {
      rlimit l{};
      getrlimit(RLIMIT_NOFILE, &l);
      return l;
    }();
    self.Report(std::to_string(server.Port()));
    self.AwaitSignal();  // the parent connected
    // Every free number below the limit taken: the next accept finds none.
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptorCount() + 16);
    setrlimit(RLIMIT_NOFILE, &tight);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    self.Report("tight");
    self.AwaitSignal();  // a second has passed
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000 + t.tv_usec / 1000; };
    const long used = ms(after.ru_utime) + ms(after.ru_stime) - ms(before.ru_utime) - ms(before.ru_stime);
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    int failures = 0;
    for (const auto& entry : server.Host.Entries()) failures += entry.Message.find("Error accepting") == 0;
    self.Report(std::to_string(used) + " " + std::to_string(failures));
    self.AwaitSignal();  // served
  });
  const uint16_t port = static_cast<uint16_t>(std::stoi(child.ReadLine()));
  TestClient first(port);
  ExpectEcho(first, "before");
  child.Signal("go");
  ASSERT_EQ(child.ReadLine(), "tight");
  TestClient waiting(port);  // queued; the child cannot accept it yet
  waiting.Send(kEcho, [](TOstrakRemoteMessage& m) { m.WriteString("after"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  child.Signal("report");
  const std::string report = child.ReadLine();
  const long used = std::stol(report.substr(0, report.find(' ')));
  const int failures = std::stoi(report.substr(report.find(' ') + 1));
  EXPECT_LT(used, 500) << "the accept loop spun";
  EXPECT_EQ(failures, 1);
  TOstrakRemoteMessage reply;
  ASSERT_TRUE(waiting.Receive(reply));
  EXPECT_EQ(reply.ReadString(), "after");
  child.Signal("done");
  EXPECT_EQ(child.Wait(), 0);
}

}  // namespace
}  // namespace ostrak::testing
