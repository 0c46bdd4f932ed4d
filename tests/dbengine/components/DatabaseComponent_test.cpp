// The database component: names, folders and sessions, connecting, the
// transaction texts, and disconnecting while clients close themselves.
#include "dbengine/components/Database.h"

#include <gtest/gtest.h>

#include "tests/dbengine/components/ComponentTestSupport.h"

namespace {

using namespace ostraktb;
using ktest::DatabaseErrorOf;

class DatabaseComponent : public ktest::ComponentTest {};

// A dataset stand-in that records each close and may do more meanwhile.
struct RecordingClient : IOstrakDatabaseClient {
  explicit RecordingClient(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void CloseFromDatabase(TOstrakDatabase* database) override {
    log_.push_back(name_);
    if (alsoDo) alsoDo(database);
  }
  std::vector<std::string>& log_;
  std::string name_;
  std::function<void(TOstrakDatabase*)> alsoDo;
};

TEST_F(DatabaseComponent, NamesFoldersAndTheOpenRule) {
  TOstrakSession* s = MakeSession("Laps");
  TOstrakDatabase* db = MakeDatabase(s, "Karts", folder_.Path() + "/");
  EXPECT_EQ(db->Session(), s);
  EXPECT_EQ(db->SessionName(), "Laps");
  EXPECT_EQ(db->Directory(), folder_.Path());  // without its trailing delimiter
  EXPECT_EQ(db->EngineVersion(), "4.46 Build 1");
  EXPECT_EQ(DatabaseErrorOf([&] { db->SetDatabaseName("/data/Karts"); }), "Database name '/data/Karts' is not valid");
  EXPECT_EQ(DatabaseErrorOf([&] { db->SetDatabaseName("C:\\data"); }), "Database name 'C:/data' is not valid");
  EXPECT_EQ(db->DatabaseName(), "Karts");
  EXPECT_EQ(DatabaseErrorOf([&] { MakeDatabase(s, "KARTS", folder_.Path()); }),
            "Database name 'KARTS' already exists");

  db->Open();
  EXPECT_TRUE(s->Active());
  ASSERT_NE(db->Handle(), nullptr);
  EXPECT_EQ(db->Handle()->Directory, folder_.Path() + "/");
  EXPECT_EQ(db->Handle()->Component, db);
  EXPECT_EQ(DatabaseErrorOf([&] { db->SetDirectory("/elsewhere"); }),
            "Cannot perform this operation on an open database");
  EXPECT_EQ(DatabaseErrorOf([&] { db->SetKeepTablesOpen(true); }),
            "Cannot perform this operation on an open database");
  EXPECT_EQ(DatabaseErrorOf([&] { db->SetSessionName("Default"); }),
            "Cannot perform this operation on an open database");
  db->Close();
  EXPECT_EQ(db->Handle(), nullptr);

  TOstrakDatabase* unnamed = MakeDatabase(s, "", "");
  EXPECT_EQ(DatabaseErrorOf([&] { unnamed->Open(); }), "Database name is missing");
}

TEST_F(DatabaseComponent, TransactionTexts) {
  TOstrakDatabase* db = MakeDatabase(MakeSession("Laps"), "Karts", folder_.Path());
  EXPECT_EQ(DatabaseErrorOf([&] { db->Commit(); }), "Cannot perform this operation on a closed database");
  db->Open();
  std::vector<std::string> events;
  db->OnStartTransaction = [&](datalayer::TObject*) { events.push_back("start"); };
  db->OnCommit = [&](datalayer::TObject*) { events.push_back("commit"); };
  db->OnRollback = [&](datalayer::TObject*) { events.push_back("rollback"); };
  EXPECT_EQ(DatabaseErrorOf([&] { db->Commit(); }), "Database 'Karts' has no active transaction");
  EXPECT_EQ(DatabaseErrorOf([&] { db->Rollback(); }), "Database 'Karts' has no active transaction");
  db->StartTransaction();
  EXPECT_TRUE(db->InTransaction());
  EXPECT_EQ(DatabaseErrorOf([&] { db->StartTransaction(); }), "Database 'Karts' already has an active transaction");
  db->Commit();
  EXPECT_FALSE(db->InTransaction());
  db->StartTransaction({});
  db->Rollback();
  EXPECT_EQ(events, (std::vector<std::string>{"start", "commit", "start", "rollback"}));
}

TEST_F(DatabaseComponent, TemporariesGiveWayAndUnusedOnesClose) {
  TOstrakSession* s = MakeSession("Laps");
  TOstrakDatabase* temporary = s->OpenDatabase("Memory");
  s->CloseDatabase(temporary);
  EXPECT_EQ(temporary->UseCount(), 0);
  // A named database takes the name of an unused temporary one.
  TOstrakDatabase* named = MakeDatabase(s, "memory", "");
  EXPECT_EQ(s->Databases(), std::vector<TOstrakDatabase*>{named});
  // A used one keeps it.
  TOstrakDatabase* used = s->OpenDatabase(folder_.Path());
  EXPECT_EQ(DatabaseErrorOf([&] { MakeDatabase(s, folder_.Path(), ""); }),
            "Database name '" + folder_.Path() + "' is not valid");
  named->Open();
  named->SetKeepConnection(false);
  EXPECT_FALSE(named->Connected());
  // Turning KeepConnection off on a used database leaves it open.
  used->SetKeepConnection(false);
  EXPECT_TRUE(used->Connected());
  s->CloseDatabase(used);  // the last use of a temporary frees it
  EXPECT_EQ(s->Databases(), std::vector<TOstrakDatabase*>{named});
}

TEST_F(DatabaseComponent, DisconnectTellsEachClientOnce) {
  TOstrakDatabase* db = MakeDatabase(MakeSession("Laps"), "Karts", folder_.Path());
  db->Open();
  std::vector<std::string> log;
  RecordingClient a(log, "a"), b(log, "b"), c(log, "c");
  db->AddClient(&a);
  db->AddClient(&b);
  db->AddClient(&c);
  // b leaves the list as it closes; a and c stay registered (their other
  // flags keep them): each is still told once.
  b.alsoDo = [&](TOstrakDatabase* d) { d->RemoveClient(&b); };
  db->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(db->ClientCount(), 0);
  EXPECT_FALSE(db->Connected());
}

TEST_F(DatabaseComponent, ClientsClosingATemporaryDatabaseDoNotFreeItMidDisconnect) {
  TOstrakSession* s = MakeSession("Laps");
  s->KeepConnections = false;
  TOstrakDatabase* temporary = s->OpenDatabase(folder_.Path());
  temporary->AddUse();  // a second dataset on it
  std::vector<std::string> log;
  RecordingClient first(log, "first"), second(log, "second");
  // Each client gives its use back as the dataset side does when it closes.
  auto giveBack = [&](TOstrakDatabase* d) { s->CloseDatabase(d); };
  first.alsoDo = giveBack;
  second.alsoDo = giveBack;
  temporary->AddClient(&first);
  temporary->AddClient(&second);
  ostrak::TOstrakSessionManager* engine = s->Handle();
  temporary->Close();
  EXPECT_EQ(log, (std::vector<std::string>{"second", "first"}));
  // Still alive and released once: the engine database left the session.
  EXPECT_FALSE(temporary->Connected());
  int32_t handle = 0;
  ostrak::TOstrakHandleObject* object = nullptr;
  EXPECT_FALSE(engine->Databases.FindNext(handle, object));
  s->SetActive(false);
  EXPECT_TRUE(s->Databases().empty());
}

}  // namespace
