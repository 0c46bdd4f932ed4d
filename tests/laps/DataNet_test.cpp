// The lap feed's server on 127.0.0.1 with the system's pick of port: what a
// new client and the clients already there read, the block numbers per
// client, the client limit, departures, the listen error, client input,
// the output cap and the allow list. Posts go to a recording window.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTcpServer>
#include <memory>
#include <set>

#include "laps/DataNet.h"
#include "laps/FeedAllowList.h"
#include "laps/NetMessages.h"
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

  // A client, once the server counts it and it has read `lines` lines.
  FeedClient& Connect(size_t lines = 2) {
    const int32_t before = net_->GetClientCount();
    clients_.push_back(std::make_unique<FeedClient>(net_->ListeningPort()));
    FeedClient& c = *clients_.back();
    EXPECT_TRUE(PumpUntil(&window_, [&] { return net_->GetClientCount() > before && c.LineCount() >= lines; }));
    return c;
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

TEST_F(LapBroadcast, The31stClientIsTurnedAwayAndTheCountFollows) {
  for (int i = 0; i < 30; ++i) Connect();
  window_.posts.clear();
  FeedClient extra(net_->ListeningPort());
  ASSERT_TRUE(PumpUntil(&window_, [&] { return extra.closed && net_->GetClientCount() == 30; }));
  ASSERT_EQ(extra.LineCount(), 2u);
  EXPECT_EQ(extra.Lines()[0].rfind("<RECORD_FREE>", 0), 0u);
  EXPECT_EQ(extra.Lines()[1], "Sorry, too many clients");
  EXPECT_EQ(window_.posts, (std::vector<Posted>{{WM_NETSTATUS, 31, kNetClientConnected}, {WM_NETSTATUS, 30, kNetClientLeft}}));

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

// A peer that connects with a small receive buffer and never reads.
int StuckPeer(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(LapBroadcast, AClientThatNeverReadsIsClosedAtTheCap) {
  FeedClient& a = Connect();
  const int stuck = StuckPeer(net_->ListeningPort());
  ASSERT_GE(stuck, 0);
  ASSERT_TRUE(PumpUntil(&window_, [&] { return net_->GetClientCount() == 2; }));
  FeedClient& b = Connect();
  const int laps = 100000;
  for (int i = 0; i < laps; ++i) {
    net_->SendLap(2);
    if (i % 50 == 0) QCoreApplication::processEvents();
  }
  ASSERT_TRUE(PumpUntil(&window_, [&] { return a.LineCount() == laps + 4 && b.LineCount() == laps + 2; }))
      << a.LineCount() << " " << b.LineCount() << " " << net_->GetCounters().overCapAborts << " " << net_->GetClientCount();
  ::close(stuck);
  const laps::TDataNet::Counters counters = net_->GetCounters();
  EXPECT_EQ(counters.overCapAborts, 1u);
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
  settings.Set("netListenAddress", "127.0.0.1");
  settings.Set("netAllowedClients", "10.0.0.0/8");
  options = laps::ReadLapFeedOptions(settings);
  EXPECT_EQ(options.listenAddress, "127.0.0.1");
  EXPECT_EQ(options.allowedClients, "10.0.0.0/8");
}

}  // namespace
}  // namespace laps_test
