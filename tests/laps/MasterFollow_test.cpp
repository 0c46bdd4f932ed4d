// A copy of the program on a real master's database server over loopback:
// the master (tests/laps/mastercopy) runs in a process of its own on its own
// data folder, the copy under test here on another. The start-up with remote
// data on a copy of this program (the shared lap table, no schema of its
// own) and on a server that is not one (the lap table of this copy's number,
// made there); and a client copy that follows its master across the
// master's restarts: it says so while it does not, then reconnects its
// database session and shows every lap the master stored.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <map>
#include <mutex>

#include "laps/NetMessages.h"
#include "laps/NetStatus.h"
#include "platform/SettingKeys.h"
#include "platform/TickSource.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/FeedTestSupport.h"
#include "tests/laps/MasterCopy.h"

namespace laps_test {
namespace {

// The main window as far as the data module and the feed's handlers go: the
// status panels, and the all-laps page always showing.
class ClientWindow : public laps::IDataBView, public laps::INetStatusView {
 public:
  explicit ClientWindow(laps::TDataB& db) : db_(db) {}
  void ShowStatusText(int panel, const std::string& text) override { panels[panel] = text; }
  void ShowProgress(int, int) override {}
  void HideProgress() override {}
  void SetWaitCursor(bool) override {}
  void ShowClientCount(const std::string&) override {}
  void ShowMasterLinkColour(uint32_t rgb) override { linkColour = rgb; }
  bool AllLapsPageActive() override { return true; }
  bool AllLapsGridBrowsing() override { return db_.giri->Active() && db_.giri->State() == datalayer::dsBrowse; }
  void RefreshAllLapsGrid() override {
    db_.giri->Refresh();
    db_.giri->First();
    ++refreshes;
  }
  std::map<int, std::string> panels;
  uint32_t linkColour = 0;
  int refreshes = 0;

 private:
  laps::TDataB& db_;
};

class MasterFollow : public DataBTest {
 protected:
  MasterFollow() { EnsureQtApp(); }
  // The module goes first: it holds the window's target and view.
  ~MasterFollow() override { Stop(); }

  std::string MasterHome() {
    const std::string home = masterHome_.Path("master");
    ::mkdir(home.c_str(), 0700);
    return home;
  }

  void SetUpCopy(uint16_t dbPort, bool client, int istanza = 0) {
    store_->SetBool(platform::kArchRemotoKey, true);
    store_->SetBool(platform::kClientKey, client);
    store_->SetString(platform::kAddrServerKey, "127.0.0.1:" + std::to_string(dbPort));
    store_->SetString(platform::kAddrMasterKey, "127.0.0.1");
    store_->SetInt(platform::kIstanzaKey, istanza);
  }

  // The main window's part once the module has started: the view, the
  // feed's handlers, the master link.
  void ConnectToMaster(uint16_t feedPort) {
    window_ = std::make_unique<ClientWindow>(*db_);
    db_->SetView(window_.get());
    netStatus_ = std::make_unique<laps::TNetStatusHandlers>(*window_, nullptr, db_->lastGridRefreshTick);
    netStatus_->Log = [this](const std::string& line) { logs_.push_back(line); };
    netStatus_->OnRefreshFailed = [this](const std::string& why) { db_->MasterDataFailed(why); };
    target_ = std::make_unique<platform::MessageTarget>([this](uint32_t msg, platform::WParam w, platform::LParam l) {
      if (msg == laps::WM_NETSTATUS) netStatus_->OnNetStatus(w, l);
      if (msg == laps::WM_MASTERLAP) netStatus_->OnMasterLap(w, l);
    });
    db_->masterLinkOptions.port = feedPort;
    db_->masterLinkOptions.retryMs = 100;
    db_->masterLinkOptions.heldMs = 300;
    db_->ConnectMaster(target_.get(), "127.0.0.1");
  }

  // Runs Qt's events and the window's messages until `done` or 60 s.
  bool PumpUntil(const std::function<bool()>& done) {
    QTimer tick;
    tick.start(5);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (target_) target_->ProcessPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
  }
  // Laps of the master shown: the next lap block refreshes the grid at once.
  bool ShowsRows(int rows) {
    db_->lastGridRefreshTick = platform::Ticks().Now() - laps::kGridRefreshMinMs - 1;
    return PumpUntil([&] { return db_->giri->Active() && db_->giri->RecordCount() == rows; });
  }
  int LogCount(const std::string& text) const {
    int n = 0;
    for (const std::string& line : logs_) n += line.find(text) != std::string::npos;
    return n;
  }

  korvextest::TempFolder masterHome_;
  std::unique_ptr<ClientWindow> window_;
  std::unique_ptr<laps::TNetStatusHandlers> netStatus_;
  std::unique_ptr<platform::MessageTarget> target_;
};

TEST_F(MasterFollow, AClientCopyFollowsItsMasterAcrossTheMastersRestarts) {
  auto master = std::make_unique<MasterCopy>(MasterHome(), 0, 0);
  ASSERT_TRUE(master->Ready()) << master->Log();
  const uint16_t dbPort = master->DbPort(), feedPort = master->FeedPort();
  ASSERT_EQ(master->Laps(28), 28);

  // Start-up on the master's server: the master's own lap table, no schema.
  SetUpCopy(dbPort, true);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(notifier_.Notices().empty()) << NoticeTexts()[0];
  EXPECT_FALSE(db_->localServer);
  EXPECT_EQ(db_->DBSession1->SessionType(), ostraktb::stRemote);
  EXPECT_EQ(db_->DBSession1->GetRemoteServerName(), laps::TDataB::kServerName);
  EXPECT_EQ(db_->giri->TableName(), "girifree");
  EXPECT_NE(db_->Q_selGiri->SQLText().find("FROM girifree G"), std::string::npos);
  ASSERT_TRUE(db_->giri->Active());
  EXPECT_EQ(db_->giri->RecordCount(), 28);

  ConnectToMaster(feedPort);
  ASSERT_TRUE(PumpUntil([&] { return window_->linkColour == laps::kMasterLinkUpColour; }));
  EXPECT_TRUE(db_->FollowsMaster());
  ASSERT_EQ(master->Laps(5), 33);
  ASSERT_TRUE(ShowsRows(33)) << db_->giri->RecordCount();

  int rows = 33;
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "the master killed" : "the master closed");
    if (crash)
      master->Kill();
    else
      EXPECT_EQ(master->Quit(), 0);
    master.reset();
    ASSERT_TRUE(PumpUntil([&] { return !db_->FollowsMaster(); }));
    EXPECT_EQ(window_->panels[laps::kNoticePanel], db_->Text("IDS_4"));
    EXPECT_EQ(window_->linkColour, laps::kMasterLinkDownColour);
    if (crash) {
      // A feed comes back before the master's database: the copy tries, and
      // keeps what it closed to reopen later.
      QTcpServer feed;
      ASSERT_TRUE(feed.listen(QHostAddress("127.0.0.1"), feedPort));
      ASSERT_TRUE(PumpUntil([&] { return LogCount("could not be reached again") >= 2; }));
      EXPECT_FALSE(db_->FollowsMaster());
      EXPECT_FALSE(db_->giri->Active());
      feed.close();
      while (QTcpSocket* s = feed.nextPendingConnection()) s->abort();
      ASSERT_TRUE(PumpUntil([&] { return window_->linkColour == laps::kMasterLinkDownColour; }));
    }

    master = std::make_unique<MasterCopy>(MasterHome(), dbPort, feedPort);
    ASSERT_TRUE(master->Ready()) << master->Log();
    ASSERT_TRUE(PumpUntil([&] { return db_->FollowsMaster(); })) << master->Log();
    EXPECT_EQ(window_->panels[laps::kNoticePanel], "");
    rows = master->Laps(37);
    ASSERT_EQ(rows, crash ? 107 : 70);
    ASSERT_TRUE(ShowsRows(rows)) << db_->giri->RecordCount();
    // The datasets the windows show are open again, on the new session.
    for (datalayer::TDataSet* d : std::initializer_list<datalayer::TDataSet*>{
             db_->giri, db_->gara, db_->giriGara, db_->blackList, db_->Q_nomeTransp, db_->Q_verDBnomi})
      EXPECT_TRUE(d->Active()) << d->Name();
  }
  EXPECT_EQ(LogCount(db_->Text("IDS_4")), 2);
  EXPECT_EQ(LogCount(db_->Text("IDS_5")), 2);
  EXPECT_TRUE(notifier_.Notices().empty());
  EXPECT_EQ(master->Quit(), 0);
}

// Remote data on a server that is not a copy of this program: the copy works
// on a lap table of its own, named with its number, made on that server; the
// master's own laps stay apart.
TEST_F(MasterFollow, OnAnotherServerTheCopyKeepsALapTableOfItsOwn) {
  MasterCopy other(MasterHome(), 0, 0, "DBSRVR");
  ASSERT_TRUE(other.Ready()) << other.Log();
  ASSERT_EQ(other.Laps(4), 4);
  SetUpCopy(other.DbPort(), false, 7);
  ASSERT_TRUE(Start());
  EXPECT_TRUE(notifier_.Notices().empty());
  EXPECT_EQ(db_->DBSession1->GetRemoteServerName(), "DBSRVR");
  EXPECT_EQ(db_->giri->TableName(), "girifree7");
  for (ostraktb::TOstrakQuery* q : {db_->Q_selGiri, db_->Q_contaGiri, db_->Q_loadRecord}) {
    EXPECT_EQ(q->SQLText().find("girifree "), std::string::npos) << q->Name();
    EXPECT_NE(q->SQLText().find("girifree7"), std::string::npos) << q->Name();
  }
  ASSERT_TRUE(db_->giri->Active());
  EXPECT_EQ(db_->giri->RecordCount(), 0);
  db_->giri->Append();
  db_->giri->FieldByName("transp")->SetAsInteger(707);
  db_->giri->Post();
  EXPECT_EQ(db_->giri->RecordCount(), 1);
  EXPECT_EQ(other.Laps(0), 4);  // the server's own lap table is untouched
  // A second start finds its table and keeps it.
  Stop();
  ASSERT_TRUE(Start());
  EXPECT_EQ(db_->giri->RecordCount(), 1);
  EXPECT_TRUE(notifier_.Notices().empty());
}

}  // namespace
}  // namespace laps_test
