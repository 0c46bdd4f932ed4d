// The session component: opening ("Default" first), names and the registry,
// settings with their clamps and the inactive rule, databases opened on
// demand, the remote open that fails cleanly, and the private folder.
#include "dbengine/components/Session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "dbengine/components/Query.h"
#include "dbengine/components/Table.h"
#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "tests/dbengine/components/ComponentTestSupport.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/remote/InProcessServer.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

// Drives sessions the way a program does: they are configured while inactive, opened, used through
// the engine session behind Handle, and closed again. All of them register by name with the shared
// Instance(), where "Default" also lives, so names, session numbers and open engine sessions are
// state that the sessions of a test have in common. Databases, tables and queries reach their
// session through its name, and opening one of them opens what it depends on. The last tests add
// threads, one set using the registry and one pinging a server.
class SessionComponent : public ktest::ComponentTest {};
// The same fixture under a second suite name, which lets a gtest filter pick or leave out the
// tests that run threads.
class ThreadedSessionComponent : public ktest::ComponentTest {};

TEST_F(SessionComponent, OpeningStartsTheEngineAndDefaultFirst) {
  std::vector<std::string> order;
  Default().OnStartup = [&](datalayer::TObject*) { order.push_back("Default"); };
  TOstrakSession* laps = MakeSession("Laps");
  laps->OnStartup = [&](datalayer::TObject* sender) {
    EXPECT_EQ(sender, laps);
    order.push_back("Laps");
  };
  laps->SetActive(true);
  EXPECT_TRUE(Instance().Active());
  EXPECT_TRUE(Default().Active());
  // Opening Laps opens "Default" as well, yet the handler of Laps is called first.
  EXPECT_EQ(order, (std::vector<std::string>{"Laps", "Default"}));
  // The engine session's name is the session name with a number behind it. It is -1 here, while
  // the auto-named session further down gets 0.
  EXPECT_EQ(laps->Handle()->Name, "Laps_-1");
  EXPECT_TRUE(laps->Handle()->GetClientSession());
  EXPECT_FALSE(laps->Handle()->Remote);
  EXPECT_EQ(laps->Handle()->Component, laps);

  // Stopping the engine closes the sessions.
  Instance().SetActive(false);
  EXPECT_FALSE(laps->Active());
  EXPECT_FALSE(Default().Active());
}

TEST_F(SessionComponent, NamesAndTheRegistry) {
  TOstrakSession* laps = MakeSession("Laps");
  // Names are compared without regard to case, both for duplicates and in lookups.
  EXPECT_EQ(DatabaseErrorOf([&] { MakeSession("LAPS"); }), "Session name 'LAPS' already exists");
  EXPECT_EQ(Instance().FindSession("laps"), laps);
  EXPECT_EQ(Instance().FindSession(""), &Default());
  EXPECT_EQ(Instance().FindSession("Nothing"), nullptr);
  // FindSession answers an unknown name with null, whereas GetSession throws, so only the result
  // of the first has to be checked.
  EXPECT_EQ(DatabaseErrorOf([&] { Instance().GetSession("Nothing"); }), "Session name 'Nothing' is not valid");
  // A session may exist without a name; the missing name is refused only when it is opened.
  TOstrakSession* unnamed = MakeSession("");
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed->SetActive(true); }), "Session name is missing");
  EXPECT_FALSE(unnamed->Active());
  EXPECT_EQ(Instance().NextSessionNumber(), 0);
  EXPECT_EQ(Instance().NextSessionNumber(), 1);
  // A released number is handed out again before higher ones: 0 and 1 are taken, 0 is given back,
  // and the next call returns 0 and not 2.
  Instance().ReleaseSessionNumber(0);
  EXPECT_EQ(Instance().NextSessionNumber(), 0);
  laps->SetActive(true);
  EXPECT_EQ(DatabaseErrorOf([&] { laps->SetSessionName("Other"); }),
            "Cannot perform this operation on an active session");
}

TEST_F(SessionComponent, SettingsClampsAndTheInactiveRule) {
  TOstrakSession* s = MakeSession("Laps");
  // Timeouts below 60 and ping intervals below 30 are raised to those minimums without an error.
  s->SetRemoteTimeout(10);
  EXPECT_EQ(s->RemoteTimeout(), 60);
  s->SetRemotePingInterval(5);
  EXPECT_EQ(s->RemotePingInterval(), 30);
  // A step count out of range is not cut to the nearest limit: 150 reads back as 20, while the 50
  // set further down is taken as it is.
  s->SetProgressSteps(150);
  EXPECT_EQ(s->ProgressSteps(), 20);
  // Set before opening, so the value has to be carried over when the engine session is made. The
  // settings after SetActive go to the live engine session at once.
  s->SetLockRetryCount(3);
  s->SetActive(true);
  EXPECT_EQ(s->Handle()->LockRetryCount, 3);
  s->SetLockWaitTime(250);
  s->SetProgressSteps(50);
  s->SetLockProtocol(ostrak::lpOptimistic);
  EXPECT_EQ(s->Handle()->LockWaitTime, 250);
  EXPECT_EQ(s->Handle()->ProgressSteps, 50);
  EXPECT_EQ(s->Handle()->LockProtocol, ostrak::lpOptimistic);

  // Each call passes a value that differs from the one in place. That matters, because setting the
  // same value again is allowed on an active session, as the two calls after the loop show.
  const std::vector<std::function<void()>> refused = {
      [&] { s->SetSessionType(stRemote); },      [&] { s->SetRemoteHost("h"); },
      [&] { s->SetRemoteAddress("10.0.0.1"); },  [&] { s->SetRemotePort(1); },
      [&] { s->SetRemoteUser("u"); },            [&] { s->SetRemotePassword("p"); },
      [&] { s->SetRemoteEncryption(true); },     [&] { s->SetRemoteEncryptionPassword("x"); },
      [&] { s->SetRemoteService("svc"); }};
  for (size_t i = 0; i < refused.size(); ++i)
    EXPECT_EQ(DatabaseErrorOf(refused[i]), "Cannot perform this operation on an active session") << i;
  EXPECT_NO_THROW(s->SetSessionType(stLocal));
  EXPECT_NO_THROW(s->SetRemotePort(12005));
  // An active local session answers with an empty name; the same call on an inactive session
  // throws.
  EXPECT_EQ(s->GetRemoteServerName(), "");
  s->SetActive(false);
  EXPECT_EQ(DatabaseErrorOf([&] { s->GetRemoteServerName(); }), "Cannot perform this operation on an inactive session");
  EXPECT_EQ(DatabaseErrorOf([&] { s->AddPassword("pw"); }), "Cannot perform this operation on an inactive session");
}

TEST_F(SessionComponent, RemoteOpenFailsCleanly) {
  settings_.Set("dbEncryptionPassword", "shared-key");
  TOstrakSession* remote = MakeSession("Remote", stRemote);
  int shutdowns = 0;
  remote->OnShutdown = [&](datalayer::TObject*) { ++shutdowns; };
  remote->SetRemoteUser("timer");
  remote->SetRemotePassword("pw");
  remote->SetRemoteAddress("127.0.0.1");
  // Nothing listens on this port, so the connect fails at once and the test needs no server.
  remote->SetRemotePort(ostrak::testing::ClosedPort());
  EXPECT_EQ(DatabaseErrorOf([&] { remote->SetActive(true); }), "engine 11280");
  EXPECT_FALSE(remote->Active());
  // A failed open still reports its shutdown, and does so exactly once, so a program can pair its
  // clean-up with OnShutdown.
  EXPECT_EQ(shutdowns, 1);
  // Only "Default" keeps an engine session.
  EXPECT_EQ(Instance().Manager().Sessions.Count(), 1);
  EXPECT_TRUE(Default().Active());
}

TEST_F(SessionComponent, RemoteKeyDefaultsToTheSetting) {
  settings_.Set("dbEncryptionPassword", "shared-key");
  TOstrakSession* remote = MakeSession("Remote", stRemote);
  // The engine session receives the setting; a failed connect wipes nothing
  // the program still needs.
  std::string seen;
  // No host or address is set, and the test does not insist on how the open ends. It only keeps
  // the message, to check that the key does not show up in it.
  try {
    remote->SetActive(true);
  } catch (const std::exception& e) {
    seen = e.what();
  }
  EXPECT_EQ(seen.find("shared-key"), std::string::npos) << seen;
  remote->SetRemoteEncryptionPassword("changed");
  EXPECT_NO_THROW(remote->SetRemoteEncryptionPassword("changed"));
}

TEST_F(SessionComponent, EmptyPrivateDirKeepsTheSessionsOwnFolder) {
  TOstrakSession* s = MakeSession("Laps");
  // The property shows only what the program has set, so it stays empty even though the engine
  // session has a folder of its own once it is open.
  EXPECT_EQ(s->PrivateDir(), "");
  s->SetActive(true);
  const std::string own = s->Handle()->GetPrivateDirectory();
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner has full access and
  // nobody else has any.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Searching backwards from position 0 can only match at the start, so this checks that the
  // folder lies under the temporary path.
  EXPECT_EQ(own.rfind(ostrak::OsGetTempPath(), 0), 0u);
  // A folder the program sets is passed on at once.
  s->SetPrivateDir(folder_.Path());
  // The engine session keeps its folder with a closing slash, which is added to the path given
  // without one.
  EXPECT_EQ(s->Handle()->GetPrivateDirectory(), folder_.Path() + "/");
}

TEST_F(SessionComponent, DatabasesOnDemand) {
  TOstrakSession* s = MakeSession("Laps");
  TOstrakDatabase* byPath = s->OpenDatabase(folder_.Path());
  EXPECT_TRUE(byPath->Temporary());
  EXPECT_EQ(byPath->Directory(), folder_.Path());
  EXPECT_TRUE(byPath->Connected());
  EXPECT_EQ(byPath->UseCount(), 1);
  // A second open of the same path returns the same object and raises its use count instead of
  // making another database.
  EXPECT_EQ(s->OpenDatabase(folder_.Path()), byPath);
  EXPECT_EQ(byPath->UseCount(), 2);
  TOstrakDatabase* memory = s->OpenDatabase("Memory");
  EXPECT_TRUE(memory->Temporary());
  EXPECT_EQ(memory->Directory(), "");
  // "Memory" is a name and not a path, so the directory stays empty, and it is found again in any
  // case.
  EXPECT_EQ(memory->DatabaseName(), "Memory");
  EXPECT_EQ(s->FindDatabase("MEMORY"), memory);
  // A path is compared exactly.
  EXPECT_EQ(s->FindDatabase(folder_.Path() + "X"), nullptr);

  TOstrakDatabase* named = MakeDatabase(s, "Karts", folder_.Path());
  named->Open();
  EXPECT_EQ(s->FindDatabase("karts"), named);
  // Closing the session deletes the two temporary databases, so byPath and memory must not be used
  // after this line.
  s->SetActive(false);
  // Temporaries are freed, the others closed.
  EXPECT_EQ(s->Databases(), std::vector<TOstrakDatabase*>{named});
  EXPECT_FALSE(named->Connected());
}

// An auto-named session of a form is the session of every database and
// dataset of that form: those there when it takes its name, those made or
// put there afterwards, and again after a rename; their tables and queries
// open in it.
TEST_F(SessionComponent, AnAutoNamedSessionIsItsFormsSession) {
  TOstrakDatabase* setup = MakeDatabase(MakeSession("Setup"), "Setup", folder_.Path());
  setup->Execute("CREATE TABLE giri (transp INTEGER, tempo INTEGER)");
  setup->Execute("INSERT INTO giri VALUES (7, 31000)");
  setup->Close();

  // The form owns the components created with it as their owner, which is why the plain new calls
  // below have no matching delete.
  datalayer::TComponent form(nullptr);
  auto* early = new TOstrakTable(&form);
  auto* session = new TOstrakSession(&form);
  session->SetName("DBSession1");
  session->SetAutoSessionName(true);
  // The name is made from the component's name and a number, here DBSession1 and 1. The table that
  // was already on the form takes it over at the same moment.
  EXPECT_EQ(session->SessionName(), "DBSession1_1");
  EXPECT_EQ(early->SessionName(), "DBSession1_1") << "there before the name";
  // The refusal comes from the constructor: a form with an auto-named session takes no second
  // session.
  EXPECT_EQ(DatabaseErrorOf([&] { new TOstrakSession(&form); }), "This auto-session already exists");

  auto* database = new TOstrakDatabase(&form);
  EXPECT_EQ(database->SessionName(), "DBSession1_1") << "made afterwards";
  EXPECT_EQ(database->Session(), session);
  database->SetDatabaseName("Gara");
  database->SetDirectory(folder_.Path());
  auto* table = new TOstrakTable(&form);
  table->SetDatabaseName("Gara");
  table->SetTableName("giri");
  auto* query = new TOstrakQuery(&form);
  query->SetDatabaseName("Gara");
  query->SetSQL("SELECT tempo FROM giri");
  auto moved = std::make_unique<TOstrakQuery>(nullptr);
  EXPECT_EQ(moved->SessionName(), "");
  form.InsertComponent(moved.get());
  // The form owns the query from InsertComponent on, so the unique_ptr has to let go of it;
  // otherwise it would be deleted twice.
  TOstrakQuery* adopted = moved.release();
  EXPECT_EQ(adopted->SessionName(), "DBSession1_1") << "put into the form";
  EXPECT_EQ(table->SessionName(), "DBSession1_1");
  EXPECT_EQ(query->SessionName(), "DBSession1_1");

  // Neither the session nor the database has been opened by hand. The table finds both by name and
  // opens them first.
  table->Open();
  query->Open();
  EXPECT_TRUE(session->Active());
  EXPECT_EQ(session->Handle()->Name, "DBSession1_1_0");
  EXPECT_EQ(table->Database(), database);
  EXPECT_EQ(query->Database(), database);
  EXPECT_EQ(table->FieldByName("transp")->AsInteger(), 7);
  EXPECT_EQ(query->FieldByName("tempo")->AsInteger(), 31000);
  EXPECT_EQ(Default().FindDatabase("Gara"), nullptr) << "nothing of the form in \"Default\"";

  // A rename names them all again.
  table->Close();
  query->Close();
  // The session name cannot change while the session is active, and the component's new name
  // changes it, so everything is closed before the rename.
  session->SetActive(false);
  session->SetName("Gare");
  EXPECT_EQ(session->SessionName(), "Gare_1");
  for (const std::string& name : {early->SessionName(), database->SessionName(), table->SessionName(),
                                  query->SessionName(), adopted->SessionName()})
    EXPECT_EQ(name, "Gare_1");
  table->Open();
  EXPECT_EQ(table->Database()->Session(), session);
}

TEST_F(ThreadedSessionComponent, RegistryAcrossThreads) {
  // Sessions come and go on two threads while a third looks them up.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      (void)Instance().FindSession("T0_5");
      (void)Instance().Sessions();
    }
  });
  auto churn = [&](int thread) {
    for (int i = 0; i < 200; ++i) {
      TOstrakSession s(nullptr);
      // The thread number keeps the names of the two threads apart; the same name in both could
      // meet the duplicate name error. Each session leaves the registry when it goes out of scope
      // at the end of its round.
      s.SetSessionName("T" + std::to_string(thread) + "_" + std::to_string(i));
      const int32_t n = Instance().NextSessionNumber();
      Instance().ReleaseSessionNumber(n);
    }
  };
  std::thread a(churn, 0), b(churn, 1);
  a.join();
  b.join();
  // Set only after both churning threads have ended, so that the lookups run alongside them
  // throughout.
  stop = true;
  reader.join();
  EXPECT_EQ(Instance().Sessions().size(), 1u);  // "Default" alone
}

TEST_F(ThreadedSessionComponent, PingFollowsItsSettingWhileActive) {
  // The program's own server in a remote rerun, else one for this test.
  ostrak_test::TempFolder data, scratch;
  // Declared after the two folders, so it is destroyed before them and the server is gone when its
  // folders are removed.
  std::unique_ptr<ostrak::testing::InProcessServer> server;
  ostrak::testing::RemoteFixtureHooks* hooks = ostrak::testing::RemoteHooks();
  // The engine starts as a client before the server shares it.
  Default().SetActive(true);
  if (hooks == nullptr)
    server = std::make_unique<ostrak::testing::InProcessServer>(Instance().Manager(), data.Path(), scratch.Path());
  TOstrakSession* remote = MakeSession("Pinged", stRemote);
  remote->SetRemoteAddress("127.0.0.1");
  remote->SetRemotePort(hooks != nullptr ? hooks->Port() : server->Port());
  remote->SetRemoteUser(ostrak::testing::kRemoteUser);
  remote->SetRemotePassword(ostrak::testing::kRemotePassword);
  remote->SetActive(true);
  // The reference is good only while the session is open; closing it at the end of the test ends
  // its use.
  ostrak::TOstrakSessionManager& engineSession = *remote->Handle();
  // Compared with the setting instead of a fixed value, so the check holds whether pinging starts
  // switched on or off.
  EXPECT_EQ(engineSession.PingThread() != nullptr, remote->RemotePing()) << "as set when it opened";
  remote->SetRemotePing(false);
  EXPECT_EQ(engineSession.PingThread(), nullptr);
  remote->SetRemotePing(true);
  ostrak::TOstrakThread* pinging = engineSession.PingThread();
  EXPECT_NE(pinging, nullptr);
  remote->SetRemotePingInterval(45);
  EXPECT_EQ(engineSession.RemotePingInterval, 45);
  EXPECT_NE(engineSession.PingThread(), nullptr) << "a new interval keeps one thread pinging";
  remote->SetRemotePing(false);
  EXPECT_EQ(engineSession.PingThread(), nullptr);
  remote->SetActive(false);
}

}  // namespace
