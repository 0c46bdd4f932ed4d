// The data module's link to a fake master on 127.0.0.1: when it connects at
// all, which reads post WM_MASTERLAP, and the link state the window hears
// through failed attempts, a master that goes away and one that returns.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <QTcpServer>
#include <algorithm>
#include <chrono>

#include "laps/DataNet.h"
#include "laps/LapFeedText.h"
#include "laps/NetMessages.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/FeedTestSupport.h"

namespace laps_test {
namespace {

using laps::kNetMasterLink;
using laps::WM_MASTERLAP;
using laps::WM_NETSTATUS;

const Posted kUp{WM_NETSTATUS, 1, kNetMasterLink};
const Posted kDown{WM_NETSTATUS, 0, kNetMasterLink};
const Posted kLap{WM_MASTERLAP, 0, laps::kMasterLapArrived};
const std::string kGreeting = "<RECORD_FREE><id = 0><END_RECORD_FREE>\x03Welcome to KorvexSplindar\r\n\x03";
const std::string kLapBlock =
    "<LAP_FREE><Lap = 00:01:02.345,D43534.586806,T1234,N\"A\",G5,V57.299999><id = 1><END_LAP_FREE>\x03";

// A master's lap feed that greets each client and sends what it is told;
// with `closeAtOnce`, it closes each connection right after the greeting.
class FakeMaster {
 public:
  FakeMaster() {
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        peers.push_back(s);
        s->write(kGreeting.data(), static_cast<qint64>(kGreeting.size()));
        if (closeAtOnce) s->disconnectFromHost();
      }
    });
  }
  bool Listen(uint16_t port = 0) { return server.listen(QHostAddress("127.0.0.1"), port); }
  void Stop() {
    server.close();
    for (QTcpSocket* s : peers) s->abort();
    peers.clear();
  }
  void Send(const std::string& bytes) {
    for (QTcpSocket* s : peers) s->write(bytes.data(), static_cast<qint64>(bytes.size()));
  }
  bool Flushed() const {
    for (QTcpSocket* s : peers)
      if (s->bytesToWrite() > 0) return false;
    return true;
  }
  QTcpServer server;
  std::vector<QTcpSocket*> peers;  // children of the server
  bool closeAtOnce = false;
};

// A loopback port with nobody listening.
uint16_t ClosedPort() {
  QTcpServer probe;
  probe.listen(QHostAddress("127.0.0.1"), 0);
  return probe.serverPort();
}

class MasterLink : public DataBTest {
 protected:
  MasterLink() {
    EnsureQtApp();
    scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get());
    db_ = std::make_unique<laps::TDataB>(*store_, notifier_);
    db_->client = true;
    db_->masterLinkOptions.retryMs = 50;
  }

  void Connect(uint16_t port, const std::string& address = "127.0.0.1") {
    db_->masterLinkOptions.port = port;
    db_->ConnectMaster(window_.Target(), address);
  }
  // Runs events until the master's bytes have been sent and read.
  void Deliver(FakeMaster& master) {
    ASSERT_TRUE(PumpUntil(&window_, [&] { return master.Flushed(); }));
    PumpFor(&window_, 100);
  }

  RecordingWindow window_;
};

TEST_F(MasterLink, NothingWithoutClientModeOrAnAddress) {
  FakeMaster master;
  ASSERT_TRUE(master.Listen());
  const struct {
    bool client;
    const char* address;
  } cases[] = {{false, "127.0.0.1"}, {true, ""}};
  for (const auto& k : cases) {
    db_->client = k.client;
    Connect(master.server.serverPort(), k.address);
    PumpFor(&window_, 100);
    EXPECT_EQ(db_->WSocketMaster, nullptr) << k.address;
    EXPECT_EQ(db_->masterLapWindow, nullptr) << k.address;
    EXPECT_TRUE(master.peers.empty()) << k.address;
  }
  EXPECT_TRUE(window_.posts.empty());
}

TEST_F(MasterLink, OnlyAReadHoldingALapBlockPostsAMasterLap) {
  FakeMaster master;
  ASSERT_TRUE(master.Listen());
  Connect(master.server.serverPort());
  ASSERT_TRUE(PumpUntil(&window_, [&] { return !master.peers.empty(); }));
  Deliver(master);
  EXPECT_EQ(window_.posts, std::vector<Posted>{kUp});  // banner and records: no lap

  // Keep-alive notices a master that vanished without closing.
  const int fd = static_cast<int>(db_->WSocketMaster->socketDescriptor());
  int on = 0, idle = 0, interval = 0;
  socklen_t n = sizeof(int);
  getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &n);
  getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &n);
  EXPECT_EQ((std::vector<int>{on, idle, interval}), (std::vector<int>{1, 10, 3}));

  master.Send(kLapBlock);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return window_.posts.size() == 2; }));
  EXPECT_EQ(window_.posts.back(), kLap);

  // A block split over two reads posts nothing: nothing is kept between reads.
  master.Send(kLapBlock.substr(0, 30));
  Deliver(master);
  master.Send(kLapBlock.substr(30));
  Deliver(master);
  EXPECT_EQ(window_.posts.size(), 2u);
}

TEST_F(MasterLink, TheLinkIsDownUntilTheMasterListensAndComesBackAfterARestart) {
  const uint16_t port = ClosedPort();
  Connect(port);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return !window_.posts.empty(); }));
  PumpFor(&window_, 300);  // several refused attempts: told once
  EXPECT_EQ(window_.posts, std::vector<Posted>{kDown});

  FakeMaster master;
  ASSERT_TRUE(master.Listen(port));
  ASSERT_TRUE(PumpUntil(&window_, [&] { return window_.posts.size() == 2; }));
  master.Stop();
  ASSERT_TRUE(PumpUntil(&window_, [&] { return window_.posts.size() == 3; }));
  PumpFor(&window_, 200);
  ASSERT_TRUE(master.Listen(port));
  ASSERT_TRUE(PumpUntil(&window_, [&] { return window_.posts.size() == 4; }));
  PumpFor(&window_, 100);
  EXPECT_EQ(window_.posts, (std::vector<Posted>{kDown, kUp, kDown, kUp}));
}

// A feed that takes the copy in and closes it at once, as one making room
// for others would: the link never holds, so the copy does not say at each
// try that it follows its master again. Once a link holds, it says so once.
TEST_F(MasterLink, FollowingAgainIsSaidOnceALinkHasHeld) {
  std::vector<std::string> logs;
  db_->Log = [&](const std::string& line) { logs.push_back(line); };
  db_->masterLinkOptions.heldMs = 1000;
  const auto said = [&](const char* key) {
    const std::string text = db_->Text(key);
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.rfind(text, 0) == 0; });
  };
  FakeMaster master;
  master.closeAtOnce = true;
  ASSERT_TRUE(master.Listen());
  Connect(master.server.serverPort());
  ASSERT_TRUE(PumpUntil(&window_, [&] { return master.peers.size() >= 10; }));
  EXPECT_EQ(said("IDS_5"), 0);
  EXPECT_EQ(said("IDS_4"), 1);
  EXPECT_FALSE(db_->FollowsMaster());

  master.closeAtOnce = false;
  ASSERT_TRUE(PumpUntil(&window_, [&] { return db_->FollowsMaster(); }));
  PumpFor(&window_, 300);
  EXPECT_EQ(said("IDS_5"), 1);
  EXPECT_EQ(said("IDS_4"), 1);
}

// A copy that starts while sockets that never read churn on its master's
// feed, from more addresses than the feed has places: its link gets in and
// holds, the laps reach it, and it never loses its master.
TEST_F(MasterLink, ACopyFollowsAFeedFloodedByChurningAddresses) {
  std::vector<std::string> logs;
  db_->Log = [&](const std::string& line) { logs.push_back(line); };
  db_->masterLinkOptions.heldMs = 300;
  laps::LapRing ring{};
  ring[2].transp = 77;
  laps::TDataNetOptions options;
  options.listenAddress = "127.0.0.1";
  options.port = 0;
  laps::TDataNet feed(ring, nullptr, options);
  feed.Log = [](const std::string&) {};
  feed.SetActive(true);
  std::vector<std::string> from;
  for (int i = 1; i <= 32; ++i) from.push_back("127.0.3." + std::to_string(i));
  ChurningPeers flood(feed.ListeningPort(), from);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return flood.Step() >= 100; }));

  Connect(feed.ListeningPort());
  const size_t before = flood.reconnects;
  // Laps 20 ms apart, well past the time the link needs to hold.
  const int laps = 40;
  int sent = 0;
  auto next = std::chrono::steady_clock::now();
  const auto arrived = [&] { return std::count(window_.posts.begin(), window_.posts.end(), kLap); };
  EXPECT_TRUE(PumpUntil(&window_, [&] {
    flood.Step();
    const auto now = std::chrono::steady_clock::now();
    if (sent < laps && now >= next) {
      feed.SendLap(2);
      ++sent;
      next = now + std::chrono::milliseconds(20);
    }
    return sent == laps && arrived() >= 10;
  }));
  ASSERT_FALSE(window_.posts.empty());
  EXPECT_EQ(window_.posts.front(), kUp);
  EXPECT_EQ(std::count(window_.posts.begin(), window_.posts.end(), kDown), 0);
  EXPECT_TRUE(db_->FollowsMaster());
  EXPECT_TRUE(logs.empty()) << logs.front();
  EXPECT_GE(flood.reconnects - before, 100u) << "the flood stopped";
}

TEST_F(MasterLink, AnUnresolvableMasterIsDown) {
  Connect(ClosedPort(), "no-such-host.invalid");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return !window_.posts.empty(); }));
  EXPECT_EQ(window_.posts, std::vector<Posted>{kDown});
}

TEST_F(MasterLink, DestroyingTheModuleStopsTheLink) {
  FakeMaster master;
  ASSERT_TRUE(master.Listen());
  for (const bool up : {false, true}) {
    db_.reset();  // one module at a time
    db_ = std::make_unique<laps::TDataB>(*store_, notifier_);
    db_->client = true;
    db_->masterLinkOptions.retryMs = 20;
    window_.posts.clear();
    Connect(up ? master.server.serverPort() : ClosedPort());
    ASSERT_TRUE(PumpUntil(&window_, [&] { return !window_.posts.empty(); }));
    PumpFor(&window_, 60);  // a retry is pending or the session is open
    db_.reset();
    const size_t told = window_.posts.size();
    master.Stop();
    ASSERT_TRUE(master.Listen());
    PumpFor(&window_, 100);
    EXPECT_EQ(window_.posts.size(), told) << up;
  }
}

}  // namespace
}  // namespace laps_test
