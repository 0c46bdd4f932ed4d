// The data module's start-up flows: the local database server and its
// set-up (empty or blank secrets counting as unset, the built-in
// administrator's password), a copy whose server cannot start still working
// on local data, the program's log file (the lap feed's lines included), a
// lap table held by another session, the remote failure path, and secrets
// kept out of every message.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/EngineManager.h"
#include "laps/DataNet.h"
#include "laps/VersionText.h"
#include "platform/Exceptions.h"
#include "platform/SettingKeys.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/FeedTestSupport.h"
#include "tests/support/ClosedPort.h"

namespace laps_test {
namespace {

using platform::TAnswer;

class DataModuleStartup : public DataBTest {
 protected:
  void ExpectAllOpenAndALapPosts() {
    for (datalayer::TDataSet* d : std::initializer_list<datalayer::TDataSet*>{
             db_->giri, db_->gara, db_->giriGara, db_->blackList, db_->Q_nomeTransp, db_->Q_verDBnomi})
      EXPECT_TRUE(d->Active()) << d->Name();
    db_->giri->Append();
    db_->giri->FieldByName("transp")->SetAsInteger(42);
    db_->giri->Post();
    EXPECT_EQ(db_->giri->RecordCount(), 1);
  }
};

TEST_F(DataModuleStartup, LocalServerIsSetUpOnceWithItsUserAndRights) {
  UseFakeServer();
  store_->SetString(platform::kDbUserPasswordKey, "user-secret");
  ASSERT_TRUE(Start());
  EXPECT_TRUE(NoticeTexts().empty());
  EXPECT_TRUE(db_->localServer);
  EXPECT_EQ(serverLog_.settings.ServerName, "RevaZEDE");
  EXPECT_EQ(serverLog_.databaseFolders["Korvex5"], DataFolder());
  EXPECT_EQ(serverLog_.userPasswords["usr_korvex"], "user-secret");
  EXPECT_EQ(serverLog_.userConnections["usr_korvex"], 100);
  EXPECT_EQ(serverLog_.grantRights["Korvex5/usr_korvex"], 0x003Fu);
  ExpectAllOpenAndALapPosts();
  EXPECT_TRUE(db_->ownDriverArchive);
  Stop();

  // A second start finds both and adds nothing, even with another password.
  store_->SetString(platform::kDbUserPasswordKey, "changed");
  serverLog_.grantRights.clear();
  const int calls = serverLog_.configCalls;
  ASSERT_TRUE(Start());
  EXPECT_EQ(serverLog_.configCalls, calls + 2);  // the two name lists
  EXPECT_EQ(serverLog_.userPasswords["usr_korvex"], "user-secret");
  EXPECT_TRUE(serverLog_.grantRights.empty());
  EXPECT_EQ(db_->giri->RecordCount(), 1);
}

TEST_F(DataModuleStartup, WithoutAServerTheCopyWorksOnItsLocalData) {
  ASSERT_TRUE(Start());
  EXPECT_EQ(NoticeTexts(), std::vector<std::string>{std::string("Local serverDB error!!\n") +
                                                    ostrak::ServerNotAvailableMessage});
  EXPECT_EQ(db_->OstrakEngine1->Instance().EngineType(), ostraktb::etClient);
  ExpectAllOpenAndALapPosts();
}

TEST_F(DataModuleStartup, AFailingServerLeavesALocalEngine) {
  Start();  // creates the tables; the failing server comes with the next start
  Stop();
  const size_t before = notifier_.Notices().size();
  scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get());
  scope_->Instance().Manager().ServerManagerFactory =
      [](const ostrak::TOstrakServerSettings&) -> std::unique_ptr<ostrak::TOstrakServerManagerIntf> {
    throw platform::Exception("port 12005 is in use");
  };
  ASSERT_TRUE(Start());
  const auto texts = NoticeTexts();
  ASSERT_EQ(texts.size(), before + 1);
  EXPECT_EQ(texts.back(), "Local serverDB error!!\nport 12005 is in use");
  ExpectAllOpenAndALapPosts();
}

// With the built-in secrets the program's server listens on the loopback
// address only, whatever dbServerAddress says, and never opens an admin
// port; once the site sets both secrets it listens where the setting says,
// and a server user made earlier takes the site's password before it does.
TEST_F(DataModuleStartup, TheServerStaysOnLoopbackUntilTheSiteSetsItsSecrets) {
  UseFakeServer();
  store_->SetString(platform::kDbServerAddressKey, "192.168.7.2");
  ASSERT_TRUE(Start());
  EXPECT_EQ(serverLog_.settings.ServerMainAddress, "127.0.0.1");
  EXPECT_EQ(serverLog_.adminStarts, 0);
  EXPECT_EQ(serverLog_.mainStarts, 1);
  EXPECT_EQ(serverLog_.userPasswords["usr_korvex"], platform::kDbDefaultUserPassword);
  Stop();

  store_->SetString(platform::kDbUserPasswordKey, "site-user");
  ASSERT_TRUE(Start());  // one secret is not enough
  EXPECT_EQ(serverLog_.settings.ServerMainAddress, "127.0.0.1");
  EXPECT_EQ(serverLog_.passwordChanges, 0);
  Stop();

  store_->SetString(platform::kDbEncryptionPasswordKey, "site-key");
  ASSERT_TRUE(Start());
  EXPECT_EQ(serverLog_.settings.ServerMainAddress, "192.168.7.2");
  EXPECT_EQ(serverLog_.userPasswords["usr_korvex"], "site-user");
  EXPECT_EQ(serverLog_.passwordChanges, 1);
  EXPECT_EQ(serverLog_.adminStarts, 0);
  EXPECT_EQ(serverLog_.mainStarts, 3);
  Stop();

  store_->SetString(platform::kDbServerAddressKey, "");
  ASSERT_TRUE(Start());
  EXPECT_EQ(serverLog_.settings.ServerMainAddress, "");  // every address
  EXPECT_TRUE(NoticeTexts().empty());
}

// An empty or blank secret is unset: the server stays on loopback and its
// user keeps the built-in password, never an empty one; "Admin" is left as
// it is. Once both secrets are the site's own, "Admin" takes the site's
// ServerDefaultAdminPassword, or a random password while that is unset or
// built in.
TEST_F(DataModuleStartup, EmptyOrBlankSecretsCountAsUnset) {
  UseFakeServer();
  const char* const kRandom = nullptr;
  const struct {
    const char* user;
    const char* key;
    const char* admin;
    const char* listen;
    const char* userPassword;
    const char* adminPassword;
  } cases[] = {
      {"", "", "", "127.0.0.1", "k", "QXTolve"},
      {" ", "\t", "site-admin", "127.0.0.1", "k", "QXTolve"},
      {"site-user", "  ", "", "127.0.0.1", "site-user", "QXTolve"},
      {"", "site-key", "", "127.0.0.1", "k", "QXTolve"},
      {"site-user", "site-key", " ", "", "site-user", kRandom},
      {"site-user", "site-key", "QXTolve", "", "site-user", kRandom},
      {"site-user", "site-key", "site-admin", "", "site-user", "site-admin"},
  };
  std::set<std::string> randoms;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("user \"") + k.user + "\" key \"" + k.key + "\" admin \"" + k.admin + "\"");
    Stop();
    serverLog_ = ostrak::FakeServerLog{};
    serverLog_.userPasswords["Admin"] = "QXTolve";  // a configuration made earlier
    store_->SetString(platform::kDbUserPasswordKey, k.user);
    store_->SetString(platform::kDbEncryptionPasswordKey, k.key);
    store_->SetString(platform::kServerDefaultAdminPasswordKey, k.admin);
    ASSERT_TRUE(Start());
    EXPECT_EQ(serverLog_.settings.ServerMainAddress, k.listen);
    EXPECT_EQ(serverLog_.userPasswords["usr_korvex"], k.userPassword);
    const std::string admin = serverLog_.userPasswords["Admin"];
    // A configuration made at this start has it from the first.
    if (std::string(k.listen).empty()) {
      EXPECT_EQ(serverLog_.settings.ServerDefaultAdminPassword, admin);
    }
    if (k.adminPassword != kRandom) {
      EXPECT_EQ(admin, k.adminPassword);
    } else {
      EXPECT_GE(admin.size(), 32u) << admin;
      EXPECT_TRUE(randoms.insert(admin).second) << "the same password at two starts: " << admin;
    }
  }
}

// The lap feed made by the data module writes to the program's log file.
TEST_F(DataModuleStartup, TheLapFeedWritesToTheProgramLog) {
  EnsureQtApp();
  UseFakeServer();
  store_->SetString(platform::kNetAllowedClientsKey, "bogus-entry");
  store_->SetString(platform::kNetListenAddressKey, "no-address");  // so that no port is taken
  ASSERT_TRUE(Start());
  laps::TDataNet net(*db_, *store_);
  EXPECT_THROW(net.SetActive(true), platform::Exception);
  std::ifstream in(db_->programLog->Path());
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("lap feed: \"bogus-entry\" in netAllowedClients"), std::string::npos) << text;
}

// A server that cannot start is kept in view (the status text the main
// window shows) and in the program's log file beside the data folder.
TEST_F(DataModuleStartup, AServerThatCannotStartIsInTheStatusTextAndTheLogFile) {
  scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get());
  scope_->Instance().Manager().ServerManagerFactory =
      [](const ostrak::TOstrakServerSettings&) -> std::unique_ptr<ostrak::TOstrakServerManagerIntf> {
    throw platform::Exception("port 12005 is in use");
  };
  ASSERT_TRUE(Start());
  EXPECT_EQ(db_->serverStatusText, "Local serverDB error: port 12005 is in use");
  const std::string logFile = home_.Path("data") + "/Tarnquil/KorvexLog/korvex.log";
  ASSERT_EQ(db_->programLog->Path(), logFile);
  std::ifstream in(logFile);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Local serverDB error: port 12005 is in use"), std::string::npos) << text;
  EXPECT_NE(text.find("listens on 127.0.0.1 only"), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another copy of the program (here a child process) keeps the lap table
// open: the optimisation cannot have it to itself, the tables still open.
TEST_F(DataModuleStartup, ALapTableHeldByAnotherCopyStillOpens) {
  UseFakeServer();
  ASSERT_TRUE(Start());
  Stop();
  TableHolder holder(DataFolder(), "girifree");
  ASSERT_TRUE(holder.Holding());
  logs_.clear();
  const size_t before = notifier_.Notices().size();
  EXPECT_TRUE(Start());
  EXPECT_EQ(notifier_.Notices().size(), before);
  ExpectAllOpenAndALapPosts();
  std::string logged;
  for (const std::string& line : logs_) logged += line + "\n";
  EXPECT_NE(logged.find("the lap table was not optimised"), std::string::npos) << logged;
}

// A loopback listener that accepts every connection and hangs up at once,
// without a word.
class HangUpListener {
 public:
  HangUpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) return;  // shut down
        ::close(client);
      }
    });
  }
  ~HangUpListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A database server that cannot be had, on loopback only, so the test runs
// alike with no route off this machine: a port nobody listens on (refused at
// once) and a peer that hangs up without a word. Either way the operator is
// told the address, asked IDS_2, and the program ends; the log names why.
TEST_F(DataModuleStartup, RemoteFailureAsksAndEndsTheProgram) {
  HangUpListener hangUp;
  const struct {
    const char* name;
    uint16_t port;
    std::string code;
  } servers[] = {
      {"refused", ostrak::testing::ClosedPort(), std::to_string(ostrak::OSTRAK_REMOTECONNECT)},
      {"hangs up", hangUp.Port(), std::to_string(ostrak::OSTRAK_REMOTECOMMLOST)},
  };
  for (const auto& server : servers) {
    for (TAnswer answer : {TAnswer::No, TAnswer::Yes}) {
      SCOPED_TRACE(server.name);
      store_->SetBool(platform::kArchRemotoKey, true);
      store_->SetString(platform::kAddrServerKey, "127.0.0.1:" + std::to_string(server.port));
      notifier_.ScriptAnswer(answer);
      logs_.clear();
      EXPECT_FALSE(Start());
      const auto notices = notifier_.Notices();
      ASSERT_GE(notices.size(), 2u);
      EXPECT_EQ(notices[notices.size() - 2].text, "Server connection error!!\nAddress: 127.0.0.1");
      EXPECT_TRUE(notices.back().question);
      EXPECT_EQ(notices.back().text, db_->Text("IDS_2"));
      EXPECT_EQ(db_->DBSession1->RemotePort(), server.port);
      ASSERT_EQ(logs_.size(), 1u);
      EXPECT_NE(logs_[0].find(server.code), std::string::npos) << logs_[0];
      EXPECT_EQ(store_->Get(platform::kArchRemotoKey), answer == TAnswer::Yes ? "false" : "true");
      Stop();
    }
  }
}

TEST_F(DataModuleStartup, VersionTextsAndFoldersAndNoSecretInAnyMessage) {
  UseFakeServer();
  const std::vector<std::string> secrets = {"enc-Secret-1", "cfg-Secret-2", "usr-Secret-3"};
  store_->SetString(platform::kDbEncryptionPasswordKey, secrets[0]);
  store_->SetString(platform::kDbConfigPasswordKey, secrets[1]);
  store_->SetString(platform::kDbUserPasswordKey, secrets[2]);
  store_->SetString(platform::kPathDBKey, home_.Path("missing archive"));
  ASSERT_TRUE(Start());
  EXPECT_EQ(db_->dataFolder, DataFolder());
  EXPECT_EQ(db_->versionText + "." + db_->buildText, laps::FileVersion());
  EXPECT_EQ(serverLog_.settings.ServerConfigFileName, home_.Path("config/Tarnquil/dbsrvr.scf"));
  // The session keeps a private folder of its own.
  const std::string priv = db_->DBSession1->Handle()->GetPrivateDirectory();
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0) << priv;
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(priv, "/tmp/");
  Stop();
  store_->SetBool(platform::kArchRemotoKey, true);
  Start();
  Stop();
  std::vector<std::string> shown = logs_;
  for (const auto& n : notifier_.Notices()) shown.push_back(n.text);
  ASSERT_GE(shown.size(), 3u);  // the archive warning, the remote failure, its question
  for (const std::string& text : shown)
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

}  // namespace
}  // namespace laps_test
