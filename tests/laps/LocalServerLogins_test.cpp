// Who logs in to a copy's own database server over the network, as a peer on
// another machine would (the copy in a process of its own, a remote session
// here): once the site has set its secrets, the published passwords of the
// server user and of the built-in administrator "Admin" open nothing, and the
// site's own do; empty secrets count as unset, so the server stays on the
// loopback address and takes no empty password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dbengine/components/Session.h"
#include "platform/SettingKeys.h"
#include "tests/laps/DataBTestSupport.h"
#include "tests/laps/MasterCopy.h"

namespace laps_test {
namespace {

class LocalServerLogins : public DataBTest {
 protected:
  LocalServerLogins() { scope_ = std::make_unique<ostraktb::TOstrakEngineScope>(store_.get()); }

  // The copy's home with these settings.
  std::string CopyHome(const std::vector<std::pair<const char*, std::string>>& settings) {
    const std::string home = copyHome_.Path("copy");
    ::mkdir(home.c_str(), 0700);
    platform::SettingsStore store(home + "/config/Tarnquil/KorvexFree.ini");
    for (const auto& [key, value] : settings) store.SetString(key, value);
    return home;
  }

  // Whether the server on `address`:`port` takes `user` with `password`
  // (which may be empty), the connection enciphered with `key`. The login
  // callback gives the pair once; asked again after a refusal, it gives up.
  bool LogsIn(const std::string& address, uint16_t port, const std::string& key, const std::string& user,
              const std::string& password) {
    ostraktb::TOstrakSession session(nullptr);
    session.SetSessionName("Peer");
    session.SetSessionType(ostraktb::stRemote);
    session.SetRemoteAddress(address);
    session.SetRemotePort(port);
    session.SetRemoteEncryptionPassword(key);
    int asked = 0;
    session.OnRemoteLogin = [&](datalayer::TObject*, std::string& u, std::string& p, bool& goOn) {
      goOn = asked++ == 0;
      u = user;
      p = password;
    };
    try {
      session.SetActive(true);
    } catch (const std::exception&) {
      // refused, or no server there
    }
    const bool in = session.Active() && asked == 1;
    session.SetActive(false);
    return in;
  }

  korvextest::TempFolder copyHome_;
};

TEST_F(LocalServerLogins, OnceTheSiteSetsItsSecretsNoPublishedPasswordLogsIn) {
  const std::string home = CopyHome({{platform::kDbUserPasswordKey, "site-user"},
                                     {platform::kDbEncryptionPasswordKey, "site-key"},
                                     {platform::kDbServerAddressKey, "127.0.0.1"}});
  const struct {
    const char* adminSetting;  // ServerDefaultAdminPassword, set before that start
    const char* user;
    const char* password;
    bool in;
  } cases[] = {
      {nullptr, "Admin", platform::kDbDefaultAdminPassword, false},
      {nullptr, "usr_korvex", platform::kDbDefaultUserPassword, false},
      {nullptr, "usr_korvex", "site-user", true},
      // The site gives "Admin" a password of its own; the published one
      // stays shut.
      {"site-admin", "Admin", "site-admin", true},
      {"site-admin", "Admin", platform::kDbDefaultAdminPassword, false},
  };
  const char* started = "";
  std::unique_ptr<MasterCopy> copy;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.user) + " " + k.password);
    if (!copy || (k.adminSetting != nullptr && std::string(k.adminSetting) != started)) {
      if (copy) {
        EXPECT_EQ(copy->Quit(), 0);
      }
      if (k.adminSetting != nullptr) CopyHome({{platform::kServerDefaultAdminPasswordKey, k.adminSetting}});
      started = k.adminSetting != nullptr ? k.adminSetting : "";
      copy = std::make_unique<MasterCopy>(home, 0, 0);
      ASSERT_TRUE(copy->Ready()) << copy->Log();
    }
    EXPECT_EQ(LogsIn("127.0.0.1", copy->DbPort(), "site-key", k.user, k.password), k.in) << copy->Log();
  }
  EXPECT_EQ(copy->Quit(), 0);
  // Not even while the configuration was made.
  EXPECT_EQ(copy->Log().find("still has the built-in password"), std::string::npos) << copy->Log();
  // Who came in, and from where, is in the operator's log.
  EXPECT_NE(copy->Log().find("Login (user Admin) (from 127.0.0.1"), std::string::npos) << copy->Log();
}

TEST_F(LocalServerLogins, EmptySecretsLeaveTheServerOnLoopbackAndTakeNoEmptyPassword) {
  // 127.0.0.2 stands for the site's network: the server would listen there
  // if the secrets counted as set.
  const std::string home = CopyHome({{platform::kDbUserPasswordKey, ""},
                                     {platform::kDbEncryptionPasswordKey, " "},
                                     {platform::kDbServerAddressKey, "127.0.0.2"}});
  MasterCopy copy(home, 0, 0);
  ASSERT_TRUE(copy.Ready()) << copy.Log();
  const uint16_t port = copy.DbPort();
  for (const char* address : {"127.0.0.1", "127.0.0.2"})
    for (const char* key : {" ", platform::kDbDefaultPassword})
      EXPECT_FALSE(LogsIn(address, port, key, "usr_korvex", "")) << address << " key \"" << key << "\"";
  // Unset is the built-in pair, on loopback only.
  EXPECT_FALSE(LogsIn("127.0.0.2", port, platform::kDbDefaultPassword, "usr_korvex", platform::kDbDefaultUserPassword));
  EXPECT_TRUE(LogsIn("127.0.0.1", port, platform::kDbDefaultPassword, "usr_korvex", platform::kDbDefaultUserPassword))
      << copy.Log();
  EXPECT_EQ(copy.Quit(), 0);
}

// A copy with remote data enciphers its database session with the site's
// key once the site has set its secrets (the same on every copy), as the
// master's server then listens beyond loopback; with the built-in ones the
// server stays on loopback and the session in the clear. Either way the copy
// reads its master's tables.
TEST_F(LocalServerLogins, ACopysSessionIsEncipheredOnceTheSiteSetsItsSecrets) {
  // The built-in pair first: a server user made then takes the site's
  // password at the next start, not the other way round.
  for (const bool site : {false, true}) {
    SCOPED_TRACE(site ? "the site's secrets" : "the built-in secrets");
    const std::vector<std::pair<const char*, std::string>> secrets = {
        {platform::kDbUserPasswordKey, site ? "site-user" : ""},
        {platform::kDbEncryptionPasswordKey, site ? "site-key" : ""},
        {platform::kDbServerAddressKey, "127.0.0.1"}};
    MasterCopy master(CopyHome(secrets), 0, 0);
    ASSERT_TRUE(master.Ready()) << master.Log();
    for (const auto& [key, value] : secrets) store_->SetString(key, value);
    store_->SetBool(platform::kArchRemotoKey, true);
    store_->SetBool(platform::kClientKey, true);
    store_->SetString(platform::kAddrServerKey, "127.0.0.1:" + std::to_string(master.DbPort()));
    ASSERT_TRUE(Start()) << master.Log();
    EXPECT_EQ(db_->DBSession1->RemoteEncryption(), site);
    EXPECT_TRUE(db_->giri->Active()) << master.Log();
    StopModule();
    EXPECT_EQ(master.Quit(), 0);
  }
}

}  // namespace
}  // namespace laps_test
