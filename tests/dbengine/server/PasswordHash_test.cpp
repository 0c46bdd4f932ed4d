// Users' passwords are salted hashes: they verify, clear entries of older
// files still verify and are replaced by hashes on load, and hashes made by
// another implementation of the crypt format verify too.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "dbengine/server/PasswordHash.h"
#include "platform/FdWait.h"
#include "tests/dbengine/server/ServerConfigFixture.h"
#include "tests/dbengine/server/ServerTestSupport.h"

namespace ostrak::testing {
namespace {

TEST(PasswordHash, HashesVerifyOnlyTheirOwnPassword) {
  const std::string hash = HashPassword("Kart Pit 7");
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_EQ(hash.find("Kart Pit 7"), std::string::npos);
  EXPECT_NE(HashPassword("Kart Pit 7"), hash);  // salted
  struct Case {
    std::string password;
    bool matches;
  } cases[] = {{"Kart Pit 7", true}, {"kart pit 7", false}, {"Kart Pit 7 ", false}, {"", false},
               {std::string("Kart Pit 7\0x", 12), false}};
  for (const auto& c : cases) EXPECT_EQ(VerifyPassword(hash, c.password), c.matches) << c.password;
  EXPECT_TRUE(VerifyPassword(HashPassword(""), ""));
}

TEST(PasswordHash, ClearEntriesVerifyExactly) {
  struct Case {
    std::string stored, password;
    bool matches;
  } cases[] = {{"QXTolve", "QXTolve", true}, {"QXTolve", "qxtolve", false}, {"QXTolve", "QXTolv", false},
               {"", "", true},           {"$", "$", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPassword(c.stored, c.password), c.matches) << c.stored;
  }
  EXPECT_FALSE(IsPasswordHash("QXTolve"));
  EXPECT_FALSE(IsPasswordHash("$"));
}

TEST(PasswordHash, HashesOfAnotherImplementationVerify) {
  const std::string hash = CommandOutput("openssl passwd -6 -salt s pw 2>/dev/null");
  if (hash.rfind("$6$", 0) != 0) GTEST_SKIP() << "openssl not found";
  EXPECT_TRUE(IsPasswordHash(hash));
  EXPECT_TRUE(VerifyPassword(hash, "pw"));
  EXPECT_FALSE(VerifyPassword(hash, "PW"));
}

// With its one slot held, the gate gets three waiters of one address and
// then one of another: the addresses take turns (A, B, A, A), so a login
// does not wait behind a whole crowd of another address, and each freed
// slot goes to one waiter. A wait ends without a slot at its deadline, or
// once its connection has ended, and the others' turns go on.
TEST(PasswordHashGate, AddressesTakeTurnsAndAWaitEndsWithItsConnection) {
  using TSlot = TOstrakPasswordHashGate::TSlot;
  TOstrakPasswordHashGate gate(1);
  auto holder = std::make_unique<TSlot>(gate);
  std::mutex lock;
  std::vector<std::string> served;
  std::vector<std::thread> waiters;
  const auto wait = [&](const std::string& who, const std::string& address) {
    const uint32_t queued = gate.Waiting();
    waiters.emplace_back([&, who, address] {
      TSlot slot(gate, {address, 0, {}});
      std::lock_guard<std::mutex> guard(lock);
      served.push_back(slot.Held() ? who : who + " without a slot");
    });
    // In the queue before the next one comes.
    ASSERT_TRUE(Within(10000, [&] { return gate.Waiting() == queued + 1; }));
  };
  for (const char* who : {"A1", "A2", "A3"}) wait(who, "127.0.0.2");
  wait("B1", "127.0.0.3");

  std::atomic<bool> ended{false};
  bool endedHeld = true, lateHeld = true;
  std::thread closed([&] { endedHeld = TSlot(gate, {"127.0.0.4", 0, [&] { return ended.load(); }}).Held(); });
  std::thread late([&] { lateHeld = TSlot(gate, {"127.0.0.5", platform::MonotonicMs() + 200, {}}).Held(); });
  late.join();
  EXPECT_FALSE(lateHeld);
  ended = true;
  closed.join();
  EXPECT_FALSE(endedHeld);
  EXPECT_EQ(gate.Waiting(), 4u);

  holder.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(served, (std::vector<std::string>{"A1", "B1", "A2", "A3"}));
  EXPECT_EQ(gate.Served(), 5u);
  EXPECT_EQ(gate.Peak(), 1u);
}

TEST_F(ConfigTest, StoredPasswordsAreHashes) {
  auto config = Loaded();
  ASSERT_TRUE(config->AddUser("timer", "Start Line", "", false, 3));
  ASSERT_TRUE(config->AddUser("judge", "Flag", "", false, 3));
  ASSERT_TRUE(config->SetUserPassword("judge", "Chequered"));
  ASSERT_TRUE(config->ModifyUser("timer", "Finish Line", "", false, 3));
  EXPECT_TRUE(config->CheckUserPassword("timer", "Finish Line"));
  EXPECT_FALSE(config->CheckUserPassword("timer", "Start Line"));
  EXPECT_TRUE(config->CheckUserPassword("JUDGE", "Chequered"));
  EXPECT_FALSE(config->CheckUserPassword("judge", "Flag"));
  for (const char* name : {"Admin", "timer", "judge"}) {
    std::string stored, description;
    uint16_t max = 0;
    bool admin = false;
    ASSERT_TRUE(config->GetUser(name, stored, max, admin, description));
    EXPECT_TRUE(IsPasswordHash(stored)) << name;
  }
  const auto body = BodyByPython("dbsrvr.scf");
  ASSERT_FALSE(body.empty());
  EXPECT_FALSE(Contains(body, "Finish Line"));
  EXPECT_FALSE(Contains(body, "Chequered"));
  EXPECT_FALSE(Contains(body, "QXTolve"));
}

TEST_F(ConfigTest, DefaultAdministratorTakesTheSetting) {
  auto config = Make("dbsrvr.scf", "Paddock 9");
  ASSERT_TRUE(config->LoadServerConfiguration());
  EXPECT_TRUE(config->CheckUserPassword("Admin", "Paddock 9"));
  EXPECT_FALSE(config->CheckUserPassword("Admin", "QXTolve"));
  EXPECT_FALSE(config->UsesBuiltInAdminPassword());
}

constexpr const char* kClearPasswordFile = R"({
  "version": 44600, "password": "quinbarrows",
  "allowed": ["*"], "blocked": [], "reject": 0, "maxconn": 100, "timeout": 300, "check": 30,
  "expiry": 43200, "maxdead": 64, "temp": "/tmp/",
  "users": [["starter", "", "green flag", "", 0, 4], ["Admin", "Server Administrator", "%HASH%", "", 1, 100]],
  "databases": [], "procedures": [], "events": []
})";

TEST_F(ConfigTest, ClearEntriesAreAcceptedAndReplacedByHashes) {
  const std::string foreign = CommandOutput("openssl passwd -6 -salt s pw 2>/dev/null");
  if (foreign.rfind("$6$", 0) != 0) GTEST_SKIP() << "openssl not found";
  std::string json = kClearPasswordFile;
  json.replace(json.find("%HASH%"), 6, foreign);
  ASSERT_TRUE(WriteWithPython(json));

  auto config = Loaded();
  EXPECT_TRUE(config->CheckUserPassword("starter", "green flag"));
  EXPECT_FALSE(config->CheckUserPassword("starter", "Green flag"));
  EXPECT_TRUE(config->CheckUserPassword("admin", "pw"));
  EXPECT_EQ(Logged("User passwords of the configuration file are now stored as hashes"), 1u);
  std::string stored, description;
  uint16_t max = 0;
  bool admin = false;
  ASSERT_TRUE(config->GetUser("Admin", stored, max, admin, description));
  EXPECT_EQ(stored, foreign);  // a hash stays as it was

  // Neither the file nor its previous version holds the clear password.
  for (const char* name : {"dbsrvr.scf", "dbsrvr.scb"}) {
    const auto body = BodyByPython(name);
    ASSERT_FALSE(body.empty()) << name;
    EXPECT_FALSE(Contains(body, "green flag")) << name;
    EXPECT_TRUE(Contains(body, foreign)) << name;
  }
  auto again = Loaded();
  EXPECT_TRUE(again->CheckUserPassword("starter", "green flag"));
  EXPECT_EQ(Logged("User passwords of the configuration file are now stored as hashes"), 1u);
}

}  // namespace
}  // namespace ostrak::testing
