// The lap feed's server on 127.0.0.1 with the system's pick of port: what a
// new client and the clients already there read, the block numbers per
// client, the client limit and who makes room, the bound per address,
// departures, the listen error, client input, the output cap, clients that
// take nothing, the allow list and the log of all that. Posts go to a
// recording window; clients come from addresses of 127/8, each standing for
// a machine of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <algorithm>
#include <chrono>
#include <memory>
#include <set>

#include "laps/DataNet.h"
#include "laps/FeedAllowList.h"
#include "laps/FeedChurn.h"
#include "laps/NetMessages.h"
#include "platform/TickSource.h"
#include "tests/laps/FeedTestSupport.h"

namespace laps_test {
namespace {

using laps::kNetClientConnected;
using laps::kNetClientLeft;
using laps::WM_NETSTATUS;

const std::string kWelcome = "Welcome to KorvexSplindar\r\n";

std::string IdOf(const std::string& block) {
  const size_t at = block.find("<id = ");
  return at == std::string::npos ? "" : block.substr(at + 6, block.find('>', at) - at - 6);
}

class LapBroadcast : public ::testing::Test {
 protected:
  LapBroadcast() {
    EnsureQtApp();
    ring_[2].transp = 77;
    ring_[2].name = "ROSSI";
    Make({});
  }

  void Make(laps::TDataNetOptions options) {
    options.listenAddress = "127.0.0.1";
    options.port = 0;
    net_.reset();
    net_ = std::make_unique<laps::TDataNet>(ring_, [this] { return &records_; }, options);
    net_->Log = [this](const std::string& line) { logs_.push_back(line); };
    net_->SetNotifyWindow(window_.Target());
    net_->SetActive(true);
  }

  // A client from `from` (by default an address of its own), once it has
  // read `lines` lines.
  FeedClient& Connect(size_t lines = 2, std::string from = {}) {
    if (from.empty()) from = "127.0.0." + std::to_string(clients_.size() + 1);
    clients_.push_back(std::make_unique<FeedClient>(net_->ListeningPort(), from.c_str()));
    FeedClient& c = *clients_.back();
    EXPECT_TRUE(PumpUntil(&window_, [&] { return c.LineCount() >= lines; })) << from;
    return c;
  }
  // A peer from `from` that never reads, as the second client, with small
  // system buffers on both ends so that its queue grows soon; its socket.
  int ConnectStuck(const char* from) {
    const int stuck = StuckPeer(net_->ListeningPort(), from);
    EXPECT_GE(stuck, 0) << from;
    EXPECT_TRUE(PumpUntil(&window_, [&] { return net_->GetClientCount() == 2; }));
    if (net_->GetClientCount() == 2)
      net_->Clients()[1]->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
    return stuck;
  }
  // Lap blocks of ring slot 2, with the event loop run now and then.
  void SendLaps(int laps) {
    for (int i = 0; i < laps; ++i) {
      net_->SendLap(2);
      if (i % 50 == 0) QCoreApplication::processEvents();
    }
  }
  size_t LogCount(const std::string& text) const {
    return static_cast<size_t>(
        std::count_if(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  laps::LapRing ring_{};
  laps::TCategoryRecords records_;
  RecordingWindow window_;
  std::unique_ptr<laps::TDataNet> net_;
  std::vector<std::unique_ptr<FeedClient>> clients_;
  std::vector<std::string> logs_;
};

TEST_F(LapBroadcast, ANewClientReadsTheRecordsThenTheBannerAndTheOthersTheRecords) {
  FeedClient& first = Connect();
  EXPECT_EQ(first.Lines(), (std::vector<std::string>{"<RECORD_FREE><id = 0><END_RECORD_FREE>", kWelcome}));
  records_.Add(std::make_unique<laps::TDatiRecord>(laps::TDatiRecord{60000, "ROSSI Ada", "Junior"}));
  FeedClient& second = Connect();
  const std::string block = "<RECORD_FREE><Record = T0.0006944444,N\"ROSSI Ada\",C\"Junior\"><id = 1><END_RECORD_FREE>";
  EXPECT_EQ(second.bytes, block + "\x03" + kWelcome + "\x03");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return first.LineCount() == 3; }));
  EXPECT_EQ(first.Lines()[2], block);
  EXPECT_EQ(window_.posts, (std::vector<Posted>{{WM_NETSTATUS, 1, kNetClientConnected}, {WM_NETSTATUS, 2, kNetClientConnected}}));
  EXPECT_GE(net_->Clients()[1]->connectTime, net_->Clients()[0]->connectTime);
}

TEST_F(LapBroadcast, OneLapGoesToEveryClientWithItsOwnNumberInConnectOrder) {
  for (int i = 0; i < 3; ++i) Connect();
  // Each client has read the records of every later arrival.
  ASSERT_TRUE(PumpUntil(&window_, [&] { return clients_[0]->LineCount() == 4 && clients_[1]->LineCount() == 3; }));
  net_->blockCounter = 17;
  net_->SendLap(2);
  std::vector<std::string> ids;
  for (size_t i = 0; i < clients_.size(); ++i) {
    FeedClient& c = *clients_[i];
    ASSERT_TRUE(PumpUntil(&window_, [&] { return c.LineCount() == 5 - i; }));
    const std::string block = c.Lines().back();
    EXPECT_NE(block.find(",T77,N\"ROSSI\","), std::string::npos) << block;
    ids.push_back(IdOf(block));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"17", "18", "19"}));
  // A slot outside the ring sends only the line end, and numbers nothing.
  net_->SendLap(15);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return clients_[2]->LineCount() == 4; }));
  EXPECT_EQ(clients_[2]->Lines()[3], "");
  EXPECT_EQ(net_->blockCounter, 20);
}

TEST_F(LapBroadcast, RecordBlocksChooseEntriesByIndex) {
  records_.Add(std::make_unique<laps::TDatiRecord>(laps::TDatiRecord{60000, "A", "X"}));
  records_.Add(std::make_unique<laps::TDatiRecord>(laps::TDatiRecord{120000, "B", "Y"}));
  FeedClient& c = Connect();
  const struct {
    int index;
    std::string items;
  } cases[] = {
      {-1, "<Record = T0.0006944444,N\"A\",C\"X\"><Record = T0.0013888889,N\"B\",C\"Y\">"},
      {1, "<Record = T0.0013888889,N\"B\",C\"Y\">"},
      {2, ""},
      {-2, ""},
  };
  int32_t id = net_->blockCounter;
  for (const auto& k : cases) {
    const size_t before = c.LineCount();
    net_->SendCategoryRecords(k.index);
    ASSERT_TRUE(PumpUntil(&window_, [&] { return c.LineCount() == before + 1; }));
    EXPECT_EQ(c.Lines().back(), "<RECORD_FREE>" + k.items + "<id = " + std::to_string(id++) + "><END_RECORD_FREE>")
        << k.index;
  }
}

// Every place taken: the newcomer gets the place of the newest connection of
// the address holding the most; the window sees the leaving, then the coming.
TEST_F(LapBroadcast, WhenEveryPlaceIsTakenTheNewestOfTheFullestAddressGivesWay) {
  Connect(2, "127.0.0.100");
  Connect(2, "127.0.0.100");
  for (int i = 2; i < 30; ++i) Connect();
  ASSERT_EQ(net_->GetClientCount(), 30);
  window_.posts.clear();
  FeedClient& newcomer = Connect(2, "127.0.0.200");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return clients_[1]->closed; }));
  EXPECT_EQ(newcomer.Lines()[1], kWelcome);
  EXPECT_EQ(net_->GetClientCount(), 30);
  EXPECT_EQ(window_.posts, (std::vector<Posted>{{WM_NETSTATUS, 29, kNetClientLeft}, {WM_NETSTATUS, 30, kNetClientConnected}}));
  for (size_t i = 0; i < clients_.size(); ++i) EXPECT_EQ(clients_[i]->closed, i == 1) << i;
  EXPECT_EQ(LogCount("lap feed: made room for 127.0.0.200 by closing a connection of 127.0.0.100 (30 clients)"), 1u);

  clients_[3]->socket.disconnectFromHost();
  ASSERT_TRUE(PumpUntil(&window_, [&] { return net_->GetClientCount() == 29; }));
  EXPECT_EQ(window_.posts.back(), (Posted{WM_NETSTATUS, 29, kNetClientLeft}));
  FeedClient& again = Connect(2);
  EXPECT_EQ(again.Lines()[1], kWelcome);
  EXPECT_EQ(net_->GetClientCount(), 30);
}

TEST_F(LapBroadcast, StoppingClosesEveryClientAndABusyPortIsReported) {
  FeedClient& a = Connect();
  FeedClient& b = Connect();
  const uint16_t port = net_->ListeningPort();
  net_->SetActive(false);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return a.closed && b.closed; }));
  EXPECT_EQ(net_->GetClientCount(), 0);
  EXPECT_EQ(window_.posts.back(), (Posted{WM_NETSTATUS, 0, kNetClientLeft}));
  QTcpSocket refused;
  refused.connectToHost("127.0.0.1", port);
  EXPECT_FALSE(refused.waitForConnected(kHangMs));
  EXPECT_EQ(refused.error(), QAbstractSocket::ConnectionRefusedError);

  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress("127.0.0.1"), 0));
  laps::TDataNetOptions busy;
  busy.listenAddress = "127.0.0.1";
  busy.port = holder.serverPort();
  laps::TDataNet second(ring_, nullptr, busy);
  try {
    second.SetActive(true);
    FAIL() << "listening on a busy port succeeded";
  } catch (const std::exception& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("127.0.0.1:" + std::to_string(busy.port) + ": "), std::string::npos) << text;
    EXPECT_GT(text.size(), text.find(": ", text.find(std::to_string(busy.port))) + 2) << "no reason: " << text;
  }
  EXPECT_FALSE(second.Active());
}

TEST_F(LapBroadcast, WhatAClientSendsIsCutIntoBoundedLines) {
  FeedClient& c = Connect();
  laps::TTcpSrvClient* server = net_->Clients()[0];
  c.socket.write("hello \x03");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return server->lastLine() == "hello"; }));
  size_t most = 0;
  std::string flood(5000, 'x');
  for (size_t at = 0; at < flood.size(); at += 700) {
    c.socket.write(flood.data() + at, static_cast<qint64>(std::min<size_t>(700, flood.size() - at)));
    c.socket.flush();
    PumpUntil(&window_, [&] { return c.socket.bytesToWrite() == 0; });
    PumpFor(&window_, 20);
    most = std::max(most, server->input.Held());
  }
  ASSERT_TRUE(PumpUntil(&window_, [&] { return net_->GetCounters().discardedLines == 1; }));
  EXPECT_LE(most, laps::kClientLineLimit);
  EXPECT_EQ(server->lastLine(), "hello");
  net_->SendLap(2);  // still served
  ASSERT_TRUE(PumpUntil(&window_, [&] { return c.LineCount() == 3; }));
  EXPECT_FALSE(c.closed);
  c.socket.write("\x03 after \x03");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return server->lastLine() == "after"; }));
}

// Connections the server took in, refused ones aside.
size_t Accepted(const RecordingWindow& window) {
  return static_cast<size_t>(std::count_if(window.posts.begin(), window.posts.end(),
                                           [](const Posted& p) { return p.l == kNetClientConnected; }));
}

TEST_F(LapBroadcast, AClientThatNeverReadsIsClosedAtTheCap) {
  FeedClient& a = Connect();
  const int stuck = ConnectStuck("127.0.0.99");
  FeedClient& b = Connect();
  const int laps = 20000;  // over 2 MB for each client
  SendLaps(laps);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return a.LineCount() == laps + 4 && b.LineCount() == laps + 2; }));
  ::close(stuck);
  const laps::TDataNet::Counters counters = net_->GetCounters();
  EXPECT_EQ(counters.overCapAborts, 1u);
  EXPECT_EQ(LogCount("lap feed: closed 127.0.0.99: it left more than 1048576 bytes unread"), 1u);
  EXPECT_LE(counters.peakQueuedBytes, int64_t{1} << 20);
  EXPECT_EQ(net_->GetClientCount(), 2);
  // Every lap reached both readers; no number is used twice, and once the
  // stuck client was gone each lap's two blocks are numbered one after the other.
  const std::vector<std::string> la = a.Lines(), lb = b.Lines();
  std::set<std::string> seen;
  for (size_t i = 0; i < laps; ++i) {
    const std::string ia = IdOf(la[la.size() - laps + i]), ib = IdOf(lb[lb.size() - laps + i]);
    ASSERT_TRUE(seen.insert(ia).second && seen.insert(ib).second) << i;
  }
  EXPECT_EQ(std::stol(IdOf(lb.back())), std::stol(IdOf(la.back())) + 1);
  EXPECT_EQ(std::stol(IdOf(la.back())), std::stol(IdOf(lb[lb.size() - 2])) + 1);
}

// Sockets that connect and never read hold no place against a follower,
// whether thirty come from one address or from thirty: a follower that was
// there first keeps its place, and one that comes after them is welcomed and
// gets the next lap.
TEST_F(LapBroadcast, IdleSocketsHoldNoPlaceAgainstAFollower) {
  for (const int addresses : {1, 30}) {
    SCOPED_TRACE(std::to_string(addresses) + " addresses");
    clients_.clear();
    window_.posts.clear();
    Make({});
    FeedClient& first = Connect(2, "127.0.1.1");
    std::vector<int> idle;
    for (int i = 0; i < 30; ++i) {
      const std::string from = "127.0.2." + std::to_string(i % addresses + 1);
      idle.push_back(StuckPeer(net_->ListeningPort(), from.c_str()));
      ASSERT_GE(idle.back(), 0);
    }
    ASSERT_TRUE(PumpUntil(&window_, [&] { return Accepted(window_) == 31; }));
    FeedClient& later = Connect(2, "127.0.1.2");
    EXPECT_EQ(later.Lines()[1], kWelcome);
    net_->SendLap(2);
    // The arrivals' records blocks reach `first` bounded (see the flood below).
    ASSERT_TRUE(PumpUntil(&window_, [&] {
      const std::vector<std::string> lines = first.Lines();
      return later.LineCount() == 3 && std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
               return l.find(",T77,N\"ROSSI\",") != std::string::npos;
             });
    }));
    EXPECT_NE(later.Lines()[2].find(",T77,N\"ROSSI\","), std::string::npos) << later.Lines()[2];
    EXPECT_FALSE(first.closed);
    EXPECT_LE(net_->GetClientCount(), 30);
    for (const int fd : idle) ::close(fd);
  }
}

// A flood of sockets that never read, from more addresses than there are
// places and from one address over its bound, each back as soon as it is
// closed: a copy that comes in the middle of it gets in and stays, and reads
// every lap. The reconnections cost it no records block each.
TEST_F(LapBroadcast, ACopyJoiningAFloodOfChurningAddressesGetsInAndStays) {
  std::vector<std::string> from;
  for (int i = 1; i <= 32; ++i) from.push_back("127.0.3." + std::to_string(i));
  for (int i = 0; i < 3; ++i) from.push_back("127.0.4.1");
  ChurningPeers flood(net_->ListeningPort(), from);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return flood.Step() >= 100; }));

  const auto start = std::chrono::steady_clock::now();
  FeedClient copy(net_->ListeningPort(), "127.0.1.1");
  const size_t before = flood.reconnects;
  const int laps = 40;
  int sent = 0;
  auto next = start;
  ASSERT_TRUE(PumpUntil(&window_, [&] {
    flood.Step();
    const auto now = std::chrono::steady_clock::now();
    if (copy.LineCount() >= 2 && sent < laps && now >= next) {
      net_->SendLap(2);
      ++sent;
      next = now + std::chrono::milliseconds(20);
    }
    return copy.closed || (sent == laps && copy.LineCount() >= size_t{laps} + 2);
  }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_FALSE(copy.closed);
  const std::vector<std::string> lines = copy.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], kWelcome);
  size_t lapBlocks = 0, recordBlocks = 0;
  for (const std::string& line : lines) {
    lapBlocks += line.find(",T77,N\"ROSSI\",") != std::string::npos;
    recordBlocks += line.rfind("<RECORD_FREE>", 0) == 0;
  }
  EXPECT_EQ(lapBlocks, size_t{laps});
  // Its own, and at most a few a second for the others' arrivals.
  EXPECT_LE(recordBlocks, 5 + 2 * static_cast<size_t>(seconds)) << seconds << " s";
  EXPECT_GE(flood.reconnects - before, 100u) << "the flood stopped";
  EXPECT_LE(net_->GetClientCount(), 30);
}

// One address keeps netClientsPerAddress connections: the newest comes in,
// the oldest of that address goes; other addresses are left alone.
TEST_F(LapBroadcast, AnAddressHoldsItsBoundAndANewcomerReplacesItsOldest) {
  for (const int bound : {2, 1}) {
    SCOPED_TRACE(bound);
    clients_.clear();
    logs_.clear();
    laps::TDataNetOptions options;
    options.maxPerAddress = bound;
    Make(options);
    FeedClient& other = Connect(2, "127.0.0.8");
    for (int i = 0; i <= bound; ++i) Connect(2, "127.0.0.7");
    ASSERT_TRUE(PumpUntil(&window_, [&] { return clients_[1]->closed; }));
    for (size_t i = 2; i < clients_.size(); ++i) EXPECT_FALSE(clients_[i]->closed) << i;
    EXPECT_FALSE(other.closed);
    EXPECT_EQ(net_->GetClientCount(), bound + 1);
    EXPECT_EQ(LogCount("lap feed: a new connection from 127.0.0.7 replaced its oldest (netClientsPerAddress " +
                       std::to_string(bound) + ")"),
              1u);
  }
}

// A client that takes nothing of what it was sent for the unread limit is
// closed; a client that reads stays, however long nothing is sent.
TEST_F(LapBroadcast, AClientThatTakesNothingIsClosedAfterTheUnreadLimit) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource scoped(&clock);
  laps::TDataNetOptions options;
  options.unreadMs = 1000;  // checked every 250 ms
  Make(options);
  FeedClient& reader = Connect();
  const int stuck = ConnectStuck("127.0.0.50");
  const int laps = 2000;  // far more than the stuck peer's window, far less than the cap
  SendLaps(laps);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return reader.LineCount() == laps + 3; }));
  // The clock runs 20 times faster than real time.
  ASSERT_TRUE(PumpUntil(&window_, [&] {
    clock.Advance(100);
    return net_->GetClientCount() == 1;
  }));
  EXPECT_EQ(LogCount("lap feed: closed 127.0.0.50: it took nothing of what it was sent for 1 s"), 1u);
  EXPECT_EQ(net_->GetCounters().overCapAborts, 0u);
  // A few checks later, each well past the limit.
  const uint32_t later = clock.Now() + 20000;
  PumpUntil(&window_, [&] {
    clock.Advance(100);
    return clock.Now() > later;
  });
  EXPECT_FALSE(reader.closed);
  EXPECT_EQ(net_->GetClientCount(), 1);
  ::close(stuck);
}

// Every place held by clients whose addresses did not come straight back: a
// newcomer whose address did reads the records block and the too-busy
// banner and is closed, unseen by the window and at no cost to the others.
TEST_F(LapBroadcast, ANewcomerThatChurnsMoreThanEveryoneThereIsTurnedAway) {
  platform::FakeTickSource clock(1000);  // every return is at once
  platform::ScopedTickSource scoped(&clock);
  laps::TDataNetOptions options;
  options.maxClients = 2;
  Make(options);
  FeedClient& first = Connect(2, "127.0.0.1");
  {
    FeedClient gone(net_->ListeningPort(), "127.0.0.9");
    ASSERT_TRUE(PumpUntil(&window_, [&] { return gone.LineCount() == 2; }));
    gone.socket.disconnectFromHost();
    ASSERT_TRUE(PumpUntil(&window_, [&] { return net_->GetClientCount() == 1; }));
  }
  FeedClient& second = Connect(2, "127.0.0.2");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return first.LineCount() == 4; }));
  const size_t posts = window_.posts.size();
  FeedClient back(net_->ListeningPort(), "127.0.0.9");
  ASSERT_TRUE(PumpUntil(&window_, [&] { return back.closed; }));
  EXPECT_EQ(back.Lines(), (std::vector<std::string>{"<RECORD_FREE><id = 3><END_RECORD_FREE>", "Sorry, too many clients"}));
  PumpFor(&window_, 100);
  EXPECT_EQ(first.LineCount(), 4u);
  EXPECT_EQ(second.LineCount(), 2u);
  EXPECT_EQ(window_.posts.size(), posts);
  EXPECT_EQ(net_->GetClientCount(), 2);
  EXPECT_EQ(LogCount("lap feed: turned away 127.0.0.9: "), 1u);
}

// Every place taken: a client that has taken nothing of what waits for it
// gives way before the readers, however new they are.
TEST_F(LapBroadcast, AClientThatTakesNothingGivesWayBeforeNewerReaders) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource scoped(&clock);
  laps::TDataNetOptions options;
  options.maxClients = 3;
  Make(options);
  FeedClient& reader = Connect();
  const int stuck = ConnectStuck("127.0.0.50");
  FeedClient& newest = Connect();
  const int laps = 2000;  // far more than the stuck peer's window
  SendLaps(laps);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return reader.LineCount() == laps + 4 && newest.LineCount() == laps + 2; }));
  PumpFor(&window_, 1100);  // a check notes where the stuck peer stopped
  clock.Advance(3000);
  Connect(2, "127.0.0.60");
  EXPECT_EQ(LogCount("lap feed: made room for 127.0.0.60 by closing a connection of 127.0.0.50 (3 clients)"), 1u);
  EXPECT_EQ(net_->GetClientCount(), 3);
  EXPECT_FALSE(reader.closed);
  EXPECT_FALSE(newest.closed);
  ::close(stuck);
}

// An address refused again and again leaves one line as it starts and one
// with the count once it has been quiet for a while.
TEST_F(LapBroadcast, AFloodOfRefusalsIsLoggedAtItsStartAndCountedAtItsEnd) {
  platform::FakeTickSource clock(1000);
  platform::ScopedTickSource scoped(&clock);
  laps::TDataNetOptions options;
  options.allowedClients = "127.0.0.1";
  Make(options);
  for (int i = 0; i < 40; ++i) {
    FeedClient c(net_->ListeningPort(), "127.0.0.9");
    ASSERT_TRUE(PumpUntil(&window_, [&] { return c.closed; }));
  }
  EXPECT_EQ(logs_, std::vector<std::string>{"lap feed: refused 127.0.0.9 (not in netAllowedClients)"});
  clock.Advance(laps::FeedEventLog::kQuietMs);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return logs_.size() == 2; }));
  EXPECT_EQ(logs_[1], "lap feed: refused 127.0.0.9: 39 more times");
}

TEST(LapFeedEventLog, RunsPerKindAndAddressEndWithTheirCount) {
  platform::FakeTickSource clock(5);
  platform::ScopedTickSource scoped(&clock);
  std::vector<std::string> lines;
  laps::FeedEventLog log([&](const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 3; ++i) {
    log.Event("refused", "10.0.0.1", "first 10.0.0.1");
    log.Event("closed unread", "10.0.0.1", "closed 10.0.0.1");
    log.Event("refused", "10.0.0.2", "first 10.0.0.2");
    clock.Advance(laps::FeedEventLog::kQuietMs - 1);  // each keeps its run going
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first 10.0.0.1", "closed 10.0.0.1", "first 10.0.0.2"}));
  log.Flush(false);  // nothing quiet yet
  EXPECT_EQ(lines.size(), 3u);
  clock.Advance(1);
  // A run that ended unflushed gives its count before it starts again.
  log.Event("refused", "10.0.0.1", "again 10.0.0.1");
  log.Flush(false);
  EXPECT_EQ(lines, (std::vector<std::string>{"first 10.0.0.1", "closed 10.0.0.1", "first 10.0.0.2",
                                             "lap feed: refused 10.0.0.1: 2 more times", "again 10.0.0.1",
                                             "lap feed: closed unread 10.0.0.1: 2 more times",
                                             "lap feed: refused 10.0.0.2: 2 more times"}));
  log.Flush(true);
  lines.clear();
  // Beyond the runs it follows, addresses are counted together: one line
  // for each of the first kMaxRuns, one for the first of the others, and
  // the others' count.
  for (size_t i = 0; i < laps::FeedEventLog::kMaxRuns + 5; ++i) log.Event("refused", "a" + std::to_string(i), "x");
  log.Flush(true);
  EXPECT_EQ(lines.size(), laps::FeedEventLog::kMaxRuns + 2);
  EXPECT_EQ(lines.back(), "lap feed: refused other addresses: 4 more times");
}

// Only a return within kQuickMs of a departure counts; the count halves
// every half-life; beyond the bound the stalest address is forgotten.
TEST(LapFeedChurn, QuickReturnsCountAndFade) {
  using laps::FeedChurn;
  FeedChurn churn;
  uint32_t t = 4294967000u;  // the tick count wraps on the way
  const auto returns = [&](const std::string& a, uint32_t after) {
    churn.Left(a, t);
    t += after;
    churn.Came(a, t);
  };
  churn.Came("a", t);
  EXPECT_EQ(churn.Count("a", t), 0u);
  for (int i = 0; i < 5; ++i) returns("a", 1);
  returns("a", FeedChurn::kQuickMs);  // as a copy comes back: not counted
  returns("b", FeedChurn::kQuickMs - 1);
  EXPECT_EQ(churn.Count("a", t), 5u);
  EXPECT_EQ(churn.Count("b", t), 1u);
  EXPECT_EQ(churn.Count("c", t), 0u);
  EXPECT_EQ(churn.Count("a", t + FeedChurn::kHalfLifeMs), 2u);
  EXPECT_EQ(churn.Count("a", t + 3 * FeedChurn::kHalfLifeMs), 0u);

  for (size_t i = 0; i + 2 < FeedChurn::kMaxAddresses; ++i) returns("x" + std::to_string(i), 1);
  returns("new", 1);
  EXPECT_EQ(churn.Count("a", t), 5u);
  EXPECT_EQ(churn.Count("b", t), 0u);  // the least churn and the stalest: forgotten for "new"
  EXPECT_EQ(churn.Count("new", t), 1u);
}

TEST_F(LapBroadcast, TheAllowListRefusesOtherPeersBeforeAnyByte) {
  const struct {
    const char* list;
    bool admitted;
    size_t badEntries;
  } cases[] = {
      {"127.0.0.2", false, 0},
      {"127.0.0.0/8", true, 0},
      {"10.0.0.1, 127.0.0.1", true, 0},
      {"127.0.0.l", false, 1},
      {"bogus; 127.0.0.1", true, 1},
  };
  for (const auto& k : cases) {
    logs_.clear();
    window_.posts.clear();
    laps::TDataNetOptions options;
    options.allowedClients = k.list;
    Make(options);
    EXPECT_EQ(logs_.size(), k.badEntries) << k.list;
    FeedClient c(net_->ListeningPort());
    if (k.admitted) {
      EXPECT_TRUE(PumpUntil(&window_, [&] { return c.LineCount() == 2; })) << k.list;
      EXPECT_EQ(net_->GetClientCount(), 1) << k.list;
    } else {
      EXPECT_TRUE(PumpUntil(&window_, [&] { return c.closed; })) << k.list;
      EXPECT_EQ(c.bytes, "") << k.list;
      EXPECT_EQ(net_->GetClientCount(), 0) << k.list;
      EXPECT_TRUE(window_.posts.empty()) << k.list;
    }
  }
}

TEST(LapBroadcastAllowList, AddressesAndPrefixes) {
  const struct {
    const char* list;
    const char* peer;
    bool admitted;
  } cases[] = {
      {"", "192.0.2.9", true},
      {" ,; ", "192.0.2.9", true},  // only separators: empty
      {"192.0.2.0/24", "192.0.2.9", true},
      {"192.0.2.0/24", "192.0.3.9", false},
      {"192.0.2.0/24", "::ffff:192.0.2.9", true},
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "192.0.2.7", false},
      {"192.0.2.0/33", "192.0.2.7", false},
      {"host.example", "192.0.2.7", false},
  };
  for (const auto& k : cases) {
    const laps::FeedAllowList list(k.list, nullptr);
    EXPECT_EQ(list.Admits(QHostAddress(QString(k.peer))), k.admitted) << k.list << " " << k.peer;
  }
}

TEST(LapBroadcastAllowList, TheSettingsGiveTheAddressAndTheList) {
  platform::MemorySettings settings;
  laps::TDataNetOptions options = laps::ReadLapFeedOptions(settings);
  EXPECT_EQ(options.listenAddress, "0.0.0.0");
  EXPECT_EQ(options.allowedClients, "");
  EXPECT_EQ(options.port, 6648);
  EXPECT_EQ(options.maxClients, 30);
  EXPECT_EQ(options.maxPerAddress, 2);
  EXPECT_EQ(options.unreadMs, 60000u);
  settings.Set("netListenAddress", "127.0.0.1");
  settings.Set("netAllowedClients", "10.0.0.0/8");
  options = laps::ReadLapFeedOptions(settings);
  EXPECT_EQ(options.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.allowedClients, "10.0.0.0/8");

  const struct {
    const char* perAddress;
    const char* unreadSeconds;
    int32_t maxPerAddress;
    uint32_t unreadMs;
  } cases[] = {
      {"1", "5", 1, 5000},
      {"30", "86400", 30, 86400000},
      {"0", "0", 2, 60000},  // wrong forms read as the defaults
      {"31", "86401", 2, 60000},
      {"x", "-1", 2, 60000},
  };
  for (const auto& k : cases) {
    platform::MemorySettings limits;
    limits.SetWrongFormHook([](const std::string&) {});
    limits.Set("netClientsPerAddress", k.perAddress);
    limits.Set("netUnreadSeconds", k.unreadSeconds);
    options = laps::ReadLapFeedOptions(limits);
    EXPECT_EQ(options.maxPerAddress, k.maxPerAddress) << k.perAddress;
    EXPECT_EQ(options.unreadMs, k.unreadMs) << k.unreadSeconds;
    EXPECT_EQ(limits.WrongFormCount(), size_t{k.maxPerAddress != std::atoi(k.perAddress)} +
                                           size_t{k.unreadMs != 1000u * static_cast<uint32_t>(std::atoi(k.unreadSeconds))});
  }
}

}  // namespace
}  // namespace laps_test
