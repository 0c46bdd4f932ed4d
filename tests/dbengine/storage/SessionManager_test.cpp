// The local session: defaults and setters, its private folder (made when
// needed, removed after a killed process), databases by directory and name,
// passwords, and the client-session password slots.
#include "dbengine/storage/SessionManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/LeftoverSweep.h"
#include "tests/support/ClosedPort.h"
#include "tests/support/EngineTestSupport.h"

namespace {

using ostrak::TOstrakDatabaseManager;
using ostrak::TOstrakSessionManager;
using ostrak_test::ErrorCodeOf;
using ostrak::testing::ClosedPort;

// Runs against a real local session: each test gets a fresh one from the inherited manager_,
// changes it through its setters or public fields, and reads back what the session, its databases
// or the file system show. Remote behaviour is driven without a server, by pointing the session at
// a closed port and expecting the connect error. The destructor frees whatever session_ points to,
// so a test that frees the session itself must put a new one there, and tests that switch to
// remote switch back before they end.
class SessionManagerTest : public ostrak_test::EngineTest {
 protected:
  SessionManagerTest() : session_(manager_.CreateSession()) {}
  ~SessionManagerTest() override { manager_.FreeSession(session_); }
  TOstrakSessionManager* session_;
};

TEST_F(SessionManagerTest, DefaultsAndAPrivateFolder) {
  EXPECT_EQ(session_->LockRetryCount, 15);
  EXPECT_EQ(session_->LockWaitTime, 100);
  EXPECT_EQ(session_->ProgressSteps, 20);
  EXPECT_EQ(session_->RemotePort, 12005);
  EXPECT_EQ(session_->RemoteAddress, "127.0.0.1");
  EXPECT_EQ(session_->RemoteTimeout, 300);
  EXPECT_EQ(session_->RemotePingInterval, 60);
  EXPECT_EQ(session_->RemoteEncryptionPassword, ostrak::DefaultRemoteEncryptionPassword);
  EXPECT_EQ(session_->LockProtocol, ostrak::lpPessimistic);
  EXPECT_FALSE(session_->Remote);
  EXPECT_EQ(manager_.Sessions.Count(), 1);

  // The private folder: the session's own, mode 0700, under the temporary
  // path, made when first asked for, with the process in its name.
  const std::string own = ostrak::OsGetTempPath() + "ostrak-" + std::to_string(getpid()) + "-";
  // Counts by prefix, as rfind with start position 0 can match only at the beginning of the path.
  // Other folders of this process count too, which is why the test compares with an earlier count
  // and not with 1.
  auto ownFolders = [&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(ostrak::OsGetTempPath()))
      n += e.path().string().rfind(own, 0) == 0;
    return n;
  };
  // Taken after the session exists but before its folder is asked for, so before + 1 shows that
  // the getter made the folder and not CreateSession.
  const int before = ownFolders();
  std::string dir = session_->GetPrivateDirectory();
  EXPECT_EQ(ownFolders(), before + 1);
  EXPECT_EQ(dir.rfind(own, 0), 0u);
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(dir.rfind(ostrak::OsGetTempPath(), 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // Same process, so both names share the process number; the rest of the name has to keep the
    // two sessions apart.
    TOstrakSessionManager other(&manager_);
    EXPECT_NE(other.GetPrivateDirectory(), dir);
  }
  // A file left inside makes the folder non-empty, so freeing the session has to remove the
  // contents as well: a plain rmdir would fail.
  std::string leftover = dir + "temp.dat";
  FILE* f = std::fopen(leftover.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  manager_.FreeSession(session_);
  EXPECT_NE(::stat(dir.c_str(), &st), 0);  // removed with the session
  // The destructor of the fixture frees session_ again, so it needs a live session here.
  session_ = manager_.CreateSession();
}

// Session folders of processes that are gone are removed (their plain files
// with them, links unfollowed); folders of live processes and foreign names
// stay.
TEST_F(SessionManagerTest, FoldersOfGoneSessionsAreRemoved) {
  ostrak_test::TempFolder temp;
  // Yields a process number that no longer runs. The child leaves through _exit so that it runs
  // none of the parent's exit handlers, and waitpid reaps it; unreaped, it would stay a zombie
  // whose number still looks alive.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string base = temp.Path() + "/";
  const std::string dead = base + "ostrak-" + std::to_string(gone) + "-Ab12Cd";
  const std::string live = base + "ostrak-" + std::to_string(getpid()) + "-Ab12Cd";
  // Has the prefix, but "db" stands where the process number would be.
  const std::string foreign = base + "ostrak-db-Ab12Cd";
  const std::string kept = base + "kept";
  for (const auto& d : {dead, live, foreign, kept}) mkdir(d.c_str(), 0700);
  std::ofstream(dead + "/temp.dat") << "x";
  std::ofstream(kept + "/table.dat") << "x";
  // The link carries the gone process's number, so its name qualifies for removal, while its
  // target is a folder that must survive. A sweep that followed it would delete kept/table.dat,
  // which the last check looks for.
  symlink(kept.c_str(), (base + "ostrak-" + std::to_string(gone) + "-link").c_str());
  ostrak::TOstrakLeftoverSweep::SweepSessionFolders(base);
  struct stat st {};
  EXPECT_NE(stat(dead.c_str(), &st), 0);
  EXPECT_EQ(stat(live.c_str(), &st), 0);
  EXPECT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(stat((kept + "/table.dat").c_str(), &st), 0);
}

TEST_F(SessionManagerTest, SettersAndSteps) {
  // The percentage is 100 / steps in whole numbers: 3 steps give 33, and 200 steps give 0. Zero
  // steps can't be divided by and is expected to give 100.
  struct {
    uint16_t steps, percent;
  } cases[] = {{20, 5}, {0, 100}, {3, 33}, {1, 100}, {200, 0}};
  for (auto c : cases) {
    session_->SetProgressSteps(c.steps);
    EXPECT_EQ(session_->GetProgressPercentStep(), c.percent) << c.steps;
  }
  // Surrounding blanks go and a closing slash is added; the next call shows that a path already
  // ending in a slash doesn't get a second one.
  session_->SetPrivateDirectory("  /data/private  ");
  EXPECT_EQ(session_->GetPrivateDirectory(), "/data/private/");
  session_->SetPrivateDirectory("/data/private/");
  EXPECT_EQ(session_->StoredPrivateDirectory(), "/data/private/");
  session_->SetPrivateDirectory("");
  std::string cwd;
  EXPECT_EQ(session_->GetPrivateDirectory().back(), '/');

  // Set by hand, with no connection behind it: while Connected is true the three remote setters
  // must leave their values alone. Once it is false again, the same SetRemote(true) takes effect.
  session_->Connected = true;
  session_->SetRemoteEncryption(true);
  session_->SetRemote(true);
  session_->SetRemoteEncryptionPassword("other");
  EXPECT_FALSE(session_->RemoteEncryption);
  EXPECT_FALSE(session_->Remote);
  EXPECT_EQ(session_->RemoteEncryptionPassword, ostrak::DefaultRemoteEncryptionPassword);
  session_->Connected = false;
  EXPECT_EQ(session_->GetRemoteServerAddress(), "");
  session_->SetRemote(true);
  EXPECT_EQ(session_->GetRemoteServerAddress(), "127.0.0.1");
  session_->RemoteHost = "timing";
  EXPECT_EQ(session_->GetRemoteServerAddress(), "timing");
  // Remote requests go to the server, which is not there.
  session_->RemoteHost.clear();
  session_->RemotePort = ClosedPort();
  // The failure must come before any local change: the password list and the database list are
  // checked to be still empty afterwards.
  EXPECT_EQ(ErrorCodeOf([&] { session_->AddPassword("x"); }), ostrak::OSTRAK_REMOTECONNECT);
  EXPECT_EQ(ErrorCodeOf([&] { session_->OpenDataDirectory("db", "", false, false, false); }),
            ostrak::OSTRAK_REMOTECONNECT);
  EXPECT_TRUE(session_->Passwords.empty());
  int32_t handle = 0;
  ostrak::TOstrakHandleObject* object = nullptr;
  EXPECT_FALSE(session_->Databases.FindNext(handle, object));
  session_->SetRemote(false);
}

TEST_F(SessionManagerTest, DatabasesByDirectoryAndName) {
  // With no directory the name alone identifies the database, compared without regard to case. The
  // second open returns the same manager and raises UseCount to 2.
  TOstrakDatabaseManager* m1 = session_->OpenDataDirectory("Memory", "", true, false, false);
  TOstrakDatabaseManager* m2 = session_->OpenDataDirectory("memory", "", true, false, true);
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1->UseCount, 2);
  EXPECT_EQ(m1->Directory, "");
  EXPECT_FALSE(m1->KeepTablesOpen);  // kept from the first open

  // The two opens differ in the case of the name, in blanks and in the closing slash, and must
  // still meet in one manager whichever way matching is done. Closing both uses brings the count
  // to 0, so the second round starts with a new manager.
  for (bool matchName : {true, false}) {
    TOstrakDatabaseManager* a =
        session_->OpenDataDirectory("Laps", "/data/laps", matchName, false, false);
    TOstrakDatabaseManager* b =
        session_->OpenDataDirectory("LAPS", " /data/laps/ ", matchName, false, false);
    EXPECT_EQ(a, b) << matchName;
    EXPECT_EQ(a->Directory, "/data/laps/");
    std::string name;
    a->GetDatabaseName(name);
    EXPECT_EQ(name, "/data/laps");
    session_->CloseDataDirectory(b, false);
    session_->CloseDataDirectory(a, false);
  }
  // Without name matching the directory decides, and its case counts: laps and LAPS are two
  // databases.
  TOstrakDatabaseManager* lower =
      session_->OpenDataDirectory("Laps", "/data/laps", false, false, false);
  TOstrakDatabaseManager* upper =
      session_->OpenDataDirectory("Laps", "/data/LAPS", false, false, false);
  EXPECT_NE(lower, upper);
  // With name matching an equal directory isn't enough; a different name gets its own manager.
  TOstrakDatabaseManager* other =
      session_->OpenDataDirectory("Other", "/data/laps", true, false, false);
  EXPECT_NE(other, lower);

  // Closing drops a use and frees at 0; a stranger is ignored.
  session_->CloseDataDirectory(m1, false);
  EXPECT_EQ(m1->UseCount, 1);
  session_->CloseDataDirectory(m1, false);
  // The manager is gone by now, so m1 serves only as an address to compare and must not be
  // dereferenced. IsValidHandle comes first so that GetObject is asked only for a handle in use.
  EXPECT_FALSE(session_->Databases.IsValidHandle(1) && session_->Databases.GetObject(1) == m1);
  TOstrakDatabaseManager stranger(session_, "x", "/x/");
  // Gives the stranger a use that a wrong close would take away. It lives on the stack, so being
  // freed by the session would be fatal too.
  stranger.AddUse();
  session_->CloseDataDirectory(&stranger, false);
  EXPECT_EQ(stranger.UseCount, 1);
  session_->CloseAllDatabases(true);
}

// Three adds leave one entry, as a duplicate and an empty password are ignored. Removing a
// password doesn't destroy its object: adding it again returns the same pointer, so first stays
// usable through the whole test.
TEST_F(SessionManagerTest, Passwords) {
  session_->AddPassword("secret");
  session_->AddPassword("secret");
  session_->AddPassword("");
  EXPECT_EQ(session_->Passwords.size(), 1u);
  EXPECT_TRUE(session_->HasPassword("secret"));
  EXPECT_FALSE(session_->HasPassword("Secret"));
  ostrak::TOstrakPassword* first = session_->FindPassword("secret");
  session_->RemovePassword("secret");
  EXPECT_FALSE(session_->HasPassword("secret"));
  session_->AddPassword("secret");
  EXPECT_EQ(session_->FindPassword("secret"), first);
  session_->AddPassword("other");

  // A table stores its password's digest encrypted with that password's key.
  uint8_t stored[16];
  std::memcpy(stored, first->Digest.data(), 16);
  // Encrypts the 16 bytes in place, giving the form a table would hold. The lookup has to find the
  // password whose own key and digest fit; with a single bit flipped none may match.
  manager_.EncryptBuffer(first->KeySchedule, stored, 16);
  EXPECT_EQ(session_->FindPasswordForDigest(stored), first);
  stored[0] ^= 1;
  EXPECT_EQ(session_->FindPasswordForDigest(stored), nullptr);

  session_->RemoveAllPasswords();
  EXPECT_TRUE(session_->Passwords.empty());
  // Both "secret" and "other" are held here; the earlier removal and return of "secret" leaves no
  // extra entry.
  EXPECT_EQ(session_->RemovedPasswords.size(), 2u);
}

TEST_F(SessionManagerTest, ClientSessionSwapsThePasswordSlots) {
  int calls1 = 0;
  int calls2 = 0;
  EXPECT_FALSE(session_->DoPassword());
  // Each handler returns true after raising its own counter, so the counters tell which of the two
  // answered.
  session_->SetPasswordHandler([&] { return ++calls1 > 0; });
  session_->SetClientSession(true);
  EXPECT_TRUE(static_cast<bool>(session_->ReservePasswordHandler()));
  // A handler set during a client session has to wait: the one set before it still answers.
  // Leaving the client session brings the new one into use and empties the reserve slot.
  session_->SetPasswordHandler([&] { return ++calls2 > 0; });
  EXPECT_TRUE(session_->DoPassword());
  EXPECT_EQ(calls1, 1);
  EXPECT_EQ(calls2, 0);
  session_->SetClientSession(false);
  EXPECT_TRUE(session_->DoPassword());
  EXPECT_EQ(calls2, 1);
  EXPECT_FALSE(static_cast<bool>(session_->ReservePasswordHandler()));
  EXPECT_FALSE(session_->IsServerSession());
  // Being a server session takes both the manager's flag and not being a client session, so
  // switching to client turns the answer to false with the flag still set.
  manager_.ServerEngine = true;
  EXPECT_TRUE(session_->IsServerSession());
  session_->SetClientSession(true);
  EXPECT_FALSE(session_->IsServerSession());
  manager_.ServerEngine = false;
}

TEST_F(SessionManagerTest, RemoteCallsWithoutAServer) {
  // Local: nothing to do and no server name.
  EXPECT_NO_THROW(session_->Connect());
  EXPECT_NO_THROW(session_->Login());
  EXPECT_NO_THROW(session_->SendSessionParams());
  EXPECT_NO_THROW(session_->Logout());
  EXPECT_EQ(session_->GetRemoteServerName(), "");

  session_->SetRemote(true);
  session_->RemotePort = ClosedPort();
  session_->RemoteUser = "Admin";
  session_->RemotePassword = "secret";
  // The unary plus turns each lambda into a plain function pointer. Without it the four would have
  // four different types and the braced list could not be deduced.
  for (auto call : {+[](ostrak::TOstrakSessionManager& s) { s.Connect(); },
                    +[](ostrak::TOstrakSessionManager& s) { s.Login(); },
                    +[](ostrak::TOstrakSessionManager& s) { s.SendSessionParams(); },
                    +[](ostrak::TOstrakSessionManager& s) { s.GetRemoteServerName(); }}) {
    EXPECT_EQ(ErrorCodeOf([&] { call(*session_); }), ostrak::OSTRAK_REMOTECONNECT);
    EXPECT_FALSE(session_->Connected);
  }
  // A closing session logs out without a connection: never an error.
  EXPECT_NO_THROW(session_->Logout());
  // Set by hand so that Logout has a state to undo: it must clear the flag even though the server
  // can't be reached.
  session_->LoggedIn = true;
  EXPECT_NO_THROW(session_->Logout());
  EXPECT_FALSE(session_->LoggedIn);
  session_->SetRemote(false);
}

// A wrapper that records its end, and how many databases its session still
// had then.
struct RecordingWrapper : ostrak::TOstrakBaseObject {
  RecordingWrapper(std::vector<std::string>& log, std::string name, TOstrakSessionManager* session)
      : log_(log), name_(std::move(name)), session_(session) {}
  // With a session given, the destructor walks its databases, FindNext moving handle forward from
  // 0, so the session must still be usable at that moment. Without one it logs just the name.
  ~RecordingWrapper() override {
    if (session_ == nullptr) {
      log_.push_back(name_);
      return;
    }
    int count = 0;
    int32_t handle = 0;
    ostrak::TOstrakHandleObject* object = nullptr;
    while (session_->Databases.FindNext(handle, object)) ++count;
    log_.push_back(name_ + " dbs=" + std::to_string(count));
  }
  // Held by reference, so the log must outlive every wrapper writing to it.
  std::vector<std::string>& log_;
  std::string name_;
  TOstrakSessionManager* session_;
};

// Uses a session of its own, so that it can be freed inside the test and the log read afterwards.
TEST_F(SessionManagerTest, BridgeWrappersAreFreedWithTheirOwnersDatabasesFirst) {
  std::vector<std::string> log;
  TOstrakSessionManager* session = manager_.CreateSession();
  TOstrakDatabaseManager* kept = session->OpenDataDirectory("Laps", "/data/laps", false, false, false);
  TOstrakDatabaseManager* closed = session->OpenDataDirectory("Old", "/data/old", false, false, false);
  kept->OwnedComponent = std::make_unique<RecordingWrapper>(log, "kept", nullptr);
  closed->OwnedComponent = std::make_unique<RecordingWrapper>(log, "closed", nullptr);
  session->OwnedComponent = std::make_unique<RecordingWrapper>(log, "session", session);
  session->Component = session->OwnedComponent.get();
  EXPECT_EQ(session->Component, session->OwnedComponent.get());  // the link does not own

  session->CloseDataDirectory(closed, false);
  EXPECT_EQ(log, std::vector<std::string>{"closed"});
  // Expected order: the database still open goes first, taking its wrapper with it, and then the
  // session's wrapper, which therefore counts 0 databases.
  manager_.FreeSession(session);
  EXPECT_EQ(log, (std::vector<std::string>{"closed", "kept", "session dbs=0"}));
}

}  // namespace
