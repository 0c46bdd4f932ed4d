// A remote session against the server in this process: connect, login,
// session requests, databases, transactions, backup and restore with their
// callbacks, traces, re-connection after a lost connection, pings and
// logout.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "platform/Exceptions.h"
#include "platform/TickSource.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

// Tells a silent abort from the other outcomes: true when the action throws ESilentAbort, false
// when it returns normally. Any other exception passes through and fails the test, so an engine
// error cannot be mistaken for an abort.
template <class F>
bool AbortsSilently(F&& action) {
  try {
    action();
  } catch (const platform::ESilentAbort&) {
    return true;
  }
  return false;
}

// Polls `done` until it holds or 30 s pass (a hang, not a speed limit).
template <class F>
bool SessionEventually(F&& done) {
  // 3000 rounds of 10 ms make the 30 s. The condition is checked before the first sleep, so one
  // that already holds costs no wait.
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the final sleep, which the loop itself would miss.
  return done();
}

// Each test gets its own folder and a server in this process, which the client reaches through its
// port. The member order matters: server takes scratch.Path() in its initializer, so scratch has
// to be declared first, and since members are destroyed in reverse order the server goes before
// the folder.
class RemoteSession : public EngineFolderTest {
 protected:
  // Runs after the members are built, so the server object already exists while the database is
  // seeded. The seeding database is a local and is gone before the test body starts.
  void SetUp() override {
    TestDatabase seed(engine, folder.Path());
    MakeTable(*seed.Db, "laps", false, 3);
    MakeTable(*seed.Db, "karts", false, 0);
  }
  std::unique_ptr<TOstrakSessionManager> Session() { return LoggedInSession(engine, server.Port()); }

  TempFolder scratch;
  InProcessServer server{engine, folder.Path(), scratch.Path()};
};

TEST_F(RemoteSession, ConnectLoginAndTheSessionsRequests) {
  auto session = MakeRemoteSession(engine, server.Port());
  session->Connect();
  EXPECT_TRUE(session->Connected);
  EXPECT_NE(session->ServerSessionId, 0u);
  EXPECT_EQ(session->ServerVersion, 44600);
  EXPECT_EQ(session->ServerValue, 1u);
  EXPECT_FALSE(session->SessionText.empty());
  session->Login();
  EXPECT_TRUE(session->LoggedIn);
  session->SendSessionParams();
  EXPECT_EQ(session->GetRemoteServerName(), "Track");
  // A changed setting goes to the server at once.
  session->SetLockRetryCount(3);
  session->SetProgressSteps(4);

  // Passwords live on the server only.
  session->AddPassword("secret");
  session->RemovePassword("secret");
  session->RemoveAllPasswords();
  EXPECT_TRUE(session->Passwords.empty());

  // Opened as "DB" here and as "db" below. Both must give the same object, so the lookup has to
  // ignore case.
  TOstrakDatabaseManager* db = session->OpenDataDirectory("DB", "", true, false, false);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(db->ServerHandle, 0u);
  EXPECT_EQ(db->Directory, "");
  // The same name again is the same database with one more use.
  EXPECT_EQ(session->OpenDataDirectory("db", "", true, false, false), db);
  std::vector<std::string> names;
  db->GetTableNames(names);
  // The order of the listing is not part of the check, so the names are sorted first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"karts", "laps"}));

  // Unknown databases are the server's error, with its context.
  try {
    session->OpenDataDirectory("nowhere", "", true, false, false);
    ADD_FAILURE() << "opened";
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_REMOTENODB);
    EXPECT_EQ(e.RemoteServer, "127.0.0.1");
  }
  // Two opens succeeded above, so there are two closes, one for each use.
  session->CloseDataDirectory(db, false);
  session->CloseDataDirectory(db, false);
  // Logout has to end the connection as well as the login, with no separate Disconnect.
  session->Logout();
  EXPECT_FALSE(session->Connected);
  EXPECT_FALSE(session->LoggedIn);
}

TEST_F(RemoteSession, TransactionsBackupAndRestoreWithTheirCallbacks) {
  auto session = Session();
  TOstrakDatabaseManager* db = session->OpenDataDirectory("db", "", true, false, false);
  // Both ways out of a transaction, one after the other on the same database object: the flag must
  // fall after Rollback so that the second StartTransaction begins afresh.
  db->StartTransaction(false, {});
  EXPECT_TRUE(db->TransactionActive);
  db->Rollback(false);
  EXPECT_FALSE(db->TransactionActive);
  db->StartTransaction(false, {});
  db->Commit(false, true, false);
  EXPECT_FALSE(db->TransactionActive);

  std::vector<std::string> steps, lines;
  // Both callbacks stay set through the restore below. The checks ask only that something arrived,
  // not how many steps or lines.
  db->OnProgress = [&](const std::string& step, uint16_t) { steps.push_back(step); };
  db->OnLog = [&](const std::string& line) { lines.push_back(line); };
  EXPECT_TRUE(db->Backup("laps.bak", "nightly", 0, {"laps"}, true, true));
  EXPECT_FALSE(steps.empty());
  EXPECT_FALSE(lines.empty());
  std::string description;
  // Starts at zero so that the check for a greater value shows GetBackupInfo filled it in.
  double when = 0;
  std::vector<std::string> tables;
  EXPECT_TRUE(db->GetBackupInfo("laps.bak", description, when, tables));
  EXPECT_EQ(description, "nightly");
  EXPECT_GT(when, 0.0);
  EXPECT_EQ(tables, std::vector<std::string>{"laps"});
  // Emptied so that the lines found afterwards can only come from the restore.
  lines.clear();
  EXPECT_TRUE(db->Restore("laps.bak", {"laps"}, false, true));
  EXPECT_FALSE(lines.empty());
  // Names outside the database folder are the server's to refuse.
  EXPECT_NE(ErrorCodeOf([&] { db->Backup("../out.bak", "", 0, {"laps"}, false, false); }), 0);
  session->CloseDataDirectory(db, false);
}

TEST_F(RemoteSession, TracesCarryCodesNamesAndSizesOnly) {
  auto session = MakeRemoteSession(engine, server.Port());
  std::vector<TOstrakTraceRecord> records;
  // Tracing is set up before Connect, so that the connect itself is the first record.
  session->RemoteTrace = true;
  session->OnTrace = [&](const TOstrakTraceRecord& r) { records.push_back(r); };
  session->Connect();
  session->Login();
  session->AddPassword("hidden-word");
  session->Logout();
  // An assertion that ends the test, because front and back below are undefined on an empty
  // vector.
  ASSERT_GE(records.size(), 7u);
  EXPECT_EQ(records.front().EventType, tetConnect);
  EXPECT_EQ(records.back().EventType, tetDisconnect);
  // Without this flag the loop would also pass if the password request had never been traced.
  bool sawPassword = false;
  for (const TOstrakTraceRecord& r : records) {
    // Pointers spare copying the strings. The password must turn up in none of these six texts,
    // whatever the type of the record.
    for (const std::string* text : {&r.Host, &r.Address, &r.Service, &r.User, &r.RequestName, &r.ReplyName})
      EXPECT_EQ(text->find("hidden-word"), std::string::npos);
    if (r.EventType == tetRequest && r.RequestCode == REQUEST_ADDPASSWORD) {
      sawPassword = true;
      EXPECT_EQ(r.RequestName, "REQUEST_ADDPASSWORD");
      EXPECT_EQ(r.RequestSize % 8, 0u);
    }
    if (r.EventType == tetReply) {
      EXPECT_GE(r.ReplySize, 27u);
    }
  }
  EXPECT_TRUE(sawPassword);
}

struct LoginCase {
  const char* name;
  bool withCallback;
  int answers;  // how many times the callback supplies a wrong pair
  uint16_t error;  // 0: silent abort
};

// Runs the refusal test once for each LoginCase, each time with a fresh folder and server.
class RemoteLogin : public RemoteSession, public ::testing::WithParamInterface<LoginCase> {};

// The preset password is wrong, so the first attempt is refused. With no callback, or one that
// returns false, Login aborts silently; a callback that keeps answering ends in the engine error
// instead. Each of these ways must leave the session logged out and disconnected.
TEST_P(RemoteLogin, RefusalsEndDisconnected) {
  const LoginCase& c = GetParam();
  auto session = MakeRemoteSession(engine, server.Port(), kRemoteUser, "wrong");
  int asked = 0;
  if (c.withCallback) {
    // Returns true for the first c.answers calls: with 0 the very first call declines, and with 5
    // it would answer five times, but Login stops asking sooner.
    session->OnLogin = [&](std::string& user, std::string& password) {
      ++asked;
      user = kRemoteUser;
      password = "still-wrong";
      return asked <= c.answers;
    };
  }
  // Connecting does not depend on the password, so it succeeds here and the refusal falls to
  // Login.
  session->Connect();
  if (c.error == 0) {
    EXPECT_TRUE(AbortsSilently([&] { session->Login(); }));
  } else {
    EXPECT_EQ(ErrorCodeOf([&] { session->Login(); }), c.error);
  }
  EXPECT_FALSE(session->Connected);
  EXPECT_FALSE(session->LoggedIn);
  // After a refusal the callback is asked even though a pair was preset.
  EXPECT_EQ(asked, c.withCallback ? std::min(c.answers + 1, 2) : 0);
}

// Expected calls of the callback: none in NoCallback, min(0 + 1, 2) = 1 in CallbackDeclines, and
// min(5 + 1, 2) = 2 in ThreeRefusals, where the preset pair takes the first of the three tries.
// The last argument turns the name field into part of the test's name, so names must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, RemoteLogin,
                         ::testing::Values(LoginCase{"NoCallback", false, 0, 0},
                                           LoginCase{"CallbackDeclines", true, 0, 0},
                                           LoginCase{"ThreeRefusals", true, 5, OSTRAK_REMOTEINVLOGIN}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both preset values are empty, so the pair has to come from the callback. The user it supplies
// must then be kept in RemoteUser.
TEST_F(RemoteSession, ACallbackSuppliesTheLogin) {
  auto session = MakeRemoteSession(engine, server.Port(), "", "");
  session->OnLogin = [](std::string& user, std::string& password) {
    user = kRemoteUser;
    password = kRemotePassword;
    return true;
  };
  session->Connect();
  session->Login();
  EXPECT_TRUE(session->LoggedIn);
  EXPECT_EQ(session->RemoteUser, kRemoteUser);
}

TEST_F(RemoteSession, EncryptedSessionsNeedTheSameKey) {
  auto session = MakeRemoteSession(engine, server.Port());
  // Encryption is switched on before Connect and with no password set here; the second session
  // differs only in setting one.
  session->SetRemoteEncryption(true);
  session->Connect();
  session->Login();
  EXPECT_EQ(session->GetRemoteServerName(), "Track");
  session->Logout();

  auto other = MakeRemoteSession(engine, server.Port());
  other->SetRemoteEncryption(true);
  other->SetRemoteEncryptionPassword("another key");
  other->Connect();  // the handshake travels in the clear
  // The mismatch of keys shows at Login, not at Connect. The test accepts any nonzero error code.
  EXPECT_NE(ErrorCodeOf([&] { other->Login(); }), 0);
  EXPECT_FALSE(other->LoggedIn);
}

// In the clear and enciphered: an enciphered session comes back only with
// its client's proof, twice in a row (each proof's number serves once).
TEST_F(RemoteSession, ALostConnectionResumesTheSameServerSession) {
  for (const bool enciphered : {false, true}) {
    SCOPED_TRACE(enciphered ? "enciphered" : "in the clear");
    auto session = MakeRemoteSession(engine, server.Port());
    session->SetRemoteEncryption(enciphered);
    session->Connect();
    session->Login();
    TOstrakDatabaseManager* db = session->OpenDataDirectory("db", "", true, false, false);
    // Taken before the first loss, so that the comparison after each re-connection shows the
    // session was resumed and not replaced.
    const uint32_t id = session->ServerSessionId;
    for (int lost = 0; lost < 2; ++lost) {
      // Drops the connection only: unlike after Logout, the client still counts as logged in and
      // the server keeps the session.
      session->Disconnect();
      EXPECT_FALSE(session->Connected);
      EXPECT_TRUE(session->LoggedIn);
      // The next request reconnects first; the database handle is still the
      // server's.
      std::vector<std::string> names;
      db->GetTableNames(names);
      EXPECT_EQ(names.size(), 2u);
      EXPECT_TRUE(session->Connected);
      EXPECT_EQ(session->ServerSessionId, id);
      // A re-connection that made a new session would leave two. In the enciphered round the count
      // also relies on the Logout below having ended the first round's session.
      EXPECT_EQ(server.Manager().GetSessionCount(), 1);
    }
    session->CloseDataDirectory(db, false);
    session->Logout();
  }
}

// Setting goOn to false turns the lost connection into OSTRAK_REMOTECOMMLOST for the request that
// needed it. The session remembers stopAsking, so the second request fails with the same code and
// asked stays at 1.
TEST_F(RemoteSession, TheReconnectCallbackDecides) {
  auto session = Session();
  int asked = 0;
  session->OnReconnect = [&](bool& goOn, bool& stopAsking) {
    ++asked;
    goOn = false;
    stopAsking = true;
  };
  session->Disconnect();
  EXPECT_EQ(ErrorCodeOf([&] { session->GetRemoteServerName(); }), OSTRAK_REMOTECOMMLOST);
  EXPECT_EQ(asked, 1);
  // Asked not to ask again: later requests fail at once.
  EXPECT_EQ(ErrorCodeOf([&] { session->GetRemoteServerName(); }), OSTRAK_REMOTECOMMLOST);
  EXPECT_EQ(asked, 1);
  session->OnReconnect = nullptr;
  // The remembered answer is cleared along with the callback; with both gone, the next request
  // re-connects without asking.
  session->StopAsking = false;
  EXPECT_EQ(session->GetRemoteServerName(), "Track");
}

// A client whose connection was gone so long that the server swept its
// session: the re-connection is refused with the status a failed connect
// has, but the client says what happened, so nobody looks for a network
// fault that is not there.
TEST_F(RemoteSession, ARefusedReconnectionSaysTheSessionIsGone) {
  auto session = Session();
  TOstrakDatabaseManager* db = session->OpenDataDirectory("db", "", true, false, false);
  session->Disconnect();
  // Plays the part of the sweep: the session goes on the server while the client still holds its
  // id and an open database. Asserted, because the rest means nothing if the session is still
  // there.
  ASSERT_TRUE(server.Manager().RemoveSession(session->ServerSessionId));
  std::string gone;
  try {
    std::vector<std::string> names;
    db->GetTableNames(names);
    ADD_FAILURE() << "a request reached a swept session";
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_REMOTECONNECT);
    EXPECT_EQ(e.MessageText, "Re-connection rejected, session not found");
    EXPECT_EQ(e.RemoteServer, session->GetRemoteServerAddress());
    gone = e.what();
  }
  // The whole text is compared, so a change to the wording of this error has to be made here too.
  EXPECT_EQ(gone, "OSTRAK Engine Error # 11280 A connection to the database server at '" +
                      session->GetRemoteServerAddress() +
                      "' cannot be established, the server no longer holds the session of this client");
  EXPECT_FALSE(session->Connected);

  // The counterpart: a port nobody listens on gives the same error code, but its text must not
  // speak of a session the server dropped.
  auto nobody = MakeRemoteSession(engine, ClosedPort());
  std::string unreachable;
  try {
    nobody->Connect();
  } catch (const EOstrakEngineError& e) {
    EXPECT_EQ(e.ErrorCode, OSTRAK_REMOTECONNECT);
    unreachable = e.what();
  }
  EXPECT_EQ(unreachable.find("no longer holds"), std::string::npos) << unreachable;
}

// The server stops while the client is logged in. Logout still has to clear both flags on the
// client's side, though nobody is there to answer.
TEST_F(RemoteSession, LogoutToAServerThatIsGoneRaisesNothing) {
  auto session = Session();
  server.Stop();
  EXPECT_NO_THROW(session->Logout());
  EXPECT_FALSE(session->Connected);
  EXPECT_FALSE(session->LoggedIn);
}

TEST_F(RemoteSession, NobodyListening) {
  auto nobody = MakeRemoteSession(engine, ClosedPort());
  EXPECT_EQ(ErrorCodeOf([&] { nobody->Connect(); }), OSTRAK_REMOTECONNECT);
  EXPECT_FALSE(nobody->Connected);
}

// Pings run on their own thread while the application's requests go on.
class ThreadedRemotePing : public RemoteSession {};

TEST_F(ThreadedRemotePing, OneThreadPingsAtTheIntervalSet) {
  auto session = Session();
  // Guards pings, because the trace callback can run on the ping thread while this thread reads
  // the count.
  std::mutex lock;
  int pings = 0;
  session->RemoteTrace = true;
  session->OnTrace = [&](const TOstrakTraceRecord& r) {
    std::lock_guard<std::mutex> guard(lock);
    if (r.EventType == tetRequest && r.RequestCode == REQUEST_PING) ++pings;
  };
  session->SetRemotePingInterval(1);
  // Setting the interval alone starts no thread; SetRemotePing(true) does.
  EXPECT_EQ(session->PingThread(), nullptr);
  session->SetRemotePing(true);
  TOstrakThread* first = session->PingThread();
  ASSERT_NE(first, nullptr);
  // A change of interval while pings run must leave a ping thread in place. Whether it is still
  // the first one is not checked.
  session->SetRemotePingInterval(2);
  ASSERT_NE(session->PingThread(), nullptr);
  // Requests of this thread interleave with the pings, never inside them.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(session->GetRemoteServerName(), "Track");
  // The lock is held for one look at the count and not during the sleep, so the callback can get
  // in between polls.
  EXPECT_TRUE(SessionEventually([&] {
    std::lock_guard<std::mutex> guard(lock);
    return pings >= 1;
  }));
  // The thread must be gone by the time this call returns, since PingThread is read right after
  // it.
  session->SetRemotePing(false);
  EXPECT_EQ(session->PingThread(), nullptr);
  session->Logout();
}

TEST_F(ThreadedRemotePing, APingRepairsALostConnection) {
  auto session = Session();
  session->SetRemotePingInterval(1);
  session->SetRemotePing(true);
  session->Disconnect();
  // This thread sends no request between Disconnect and here, so only a ping can bring Connected
  // back. GetRemoteServerName would re-connect by itself and prove nothing if it came before this
  // wait.
  EXPECT_TRUE(SessionEventually([&] { return session->Connected.load(); }));
  EXPECT_EQ(session->GetRemoteServerName(), "Track");
  // Pinging is still switched on here, so Logout itself has to end the ping thread.
  session->Logout();
  EXPECT_EQ(session->PingThread(), nullptr);
}

}  // namespace
}  // namespace ostrak::testing
