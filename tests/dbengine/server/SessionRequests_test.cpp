// The session, database, transaction, backup and procedure requests of a
// logged-in session, run on a connection over lists of values.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/core/SharedFileRegistry.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/server/ServerCallbacks.h"
#include "dbengine/server/ServerRequests.h"
#include "dbengine/server/ServerSession.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "dbengine/storage/TableLayouts.h"
#include "tests/dbengine/server/RequestFixture.h"
#include "tests/dbengine/server/ServerFakes.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

// Drives the requests of logged-in sessions against a fake host and compares the error code and
// the reply values left on the client's connection. The host offers three databases with different
// user rights. A test logs users in, opens a database by name and passes the returned handle as
// the first value of later requests. Run returns zero on success, and the connection's ErrorCode
// gives the reason for a refusal. Sessions are ended before the folders they work in disappear.
class SessionRequests : public RequestFixture {
 protected:
  // The rights cover three cases: ann holds 0x7FF on laps where bob holds 1, only ann is listed on
  // pits, and karts lists nobody, which leaves it to the administrator. The table t exists only in
  // the laps folder.
  void SetUp() override {
    host.Databases["laps"] = {folder.Path(), {{"ann", 0x7FF}, {"bob", 1}}};
    host.Databases["pits"] = {other.Path(), {{"ann", 1}}};
    host.Databases["karts"] = {third.Path(), {}};
    host.Administrators.insert("root");
    host.Passwords = {{"ann", "a"}, {"bob", "b"}, {"root", "r"}};
    MakeTable(*Seed(), "t", true, 3);
  }
  // The sessions are inherited, and base class members outlive the ones declared here. Without
  // this clear they would still be alive while the folders of pits and karts were destroyed.
  void TearDown() override { sessions.clear(); }
  // A database manager over the first folder, to make fixture tables.
  TOstrakDatabaseManager* Seed() {
    // The fixture keeps the owner, so the returned pointer is good only until the next call or
    // until seed is reset.
    seed = std::make_unique<TestDatabase>(engine, folder.Path());
    return seed->Db.get();
  }

  // These hold pits and karts; laps lives in the inherited folder. The backup test also uses other
  // as a place outside laps.
  TempFolder other, third;
  std::unique_ptr<TestDatabase> seed;
};

// Database names match without regard to case, and opening one twice gives the same handle with
// two uses, which is why two closes are needed before a third one fails.
TEST_F(SessionRequests, DatabasesOpenOnlyWhereTheUserMayRead) {
  Client& bob = Login("bob");
  const uint32_t laps = Open(bob, "LAPS");
  EXPECT_EQ(Open(bob, "laps"), laps);  // one more use of the same database
  // In turn: a database that does not list bob, one that lists nobody, a name not configured, and
  // a path instead of a name. All give the same code, so the reply does not tell a forbidden
  // database from a missing one.
  for (const char* name : {"pits", "karts", "nowhere", "../laps"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(Run(bob, REQUEST_OPENDATADIR, {Str(name), Value<uint8_t>(0)}), 0);
    EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTENODB);
  }
  // Rights recorded on the database: bob reads, backs up nothing.
  EXPECT_EQ(Run(bob, REQUEST_BACKUP, {Value<uint32_t>(laps), Str("x.bak"), Str(""), Value<uint8_t>(0),
                                      Value<uint32_t>(0), Value<uint8_t>(0), Value<uint8_t>(0)}),
            11279);
  // The handle is valid here and only the right is lacking, so the code differs from the one an
  // unknown handle gets.
  EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTENOTAUTH);
  EXPECT_EQ(Run(bob, REQUEST_GETTABLENAMES, {Value<uint32_t>(laps)}), 0);
  // The reply is a count followed by the names, hence two values for one table.
  ASSERT_EQ(bob.c.Reply.size(), 2u);
  EXPECT_EQ(bob.c.Reply[1], "t");
  // Closing twice frees it; a third close names no database.
  EXPECT_EQ(Run(bob, REQUEST_CLOSEDATADIR, {Value<uint32_t>(laps)}), 0);
  EXPECT_EQ(Run(bob, REQUEST_CLOSEDATADIR, {Value<uint32_t>(laps)}), 0);
  EXPECT_NE(Run(bob, REQUEST_CLOSEDATADIR, {Value<uint32_t>(laps)}), 0);
  EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTEINVREQUEST);
  // An administrator opens every configured database.
  Client& root = Login("root");
  // root is in no database's user list; being an administrator is enough.
  for (const char* name : {"laps", "pits", "karts"}) EXPECT_NE(Open(root, name), 0u) << name;
}

// bob may read laps, so his refusal can only come from the handle, which belongs to ann's session.
TEST_F(SessionRequests, HandlesOfAnotherSessionAreNotFound) {
  Client& ann = Login("ann");
  Client& bob = Login("bob");
  const uint32_t mine = Open(ann, "laps");
  EXPECT_NE(Run(bob, REQUEST_GETTABLENAMES, {Value<uint32_t>(mine)}), 0);
  EXPECT_EQ(bob.c.ErrorCode, OSTRAK_REMOTEINVREQUEST);
  // None of these was handed to ann, and each must be refused, not used as an index.
  for (uint32_t handle : {0u, 513u, 0xFFFFFFFFu}) {
    EXPECT_NE(Run(ann, REQUEST_ROLLBACKTRANS, {Value<uint32_t>(handle)}), 0);
    EXPECT_EQ(ann.c.ErrorCode, OSTRAK_REMOTEINVREQUEST);
  }
}

TEST_F(SessionRequests, NamesListsAndOwnRights) {
  Client& bob = Login("bob");
  EXPECT_EQ(Run(bob, REQUEST_GETDBNAMES, {}), 0);
  // bob sees only the database that lists him, while root below sees all three in alphabetical
  // order.
  EXPECT_EQ(bob.c.Reply, (Values{Value<uint32_t>(1), "laps"}));
  Client& root = Login("root");
  EXPECT_EQ(Run(root, REQUEST_GETDBNAMES, {}), 0);
  EXPECT_EQ(root.c.Reply, (Values{Value<uint32_t>(3), "karts", "laps", "pits"}));

  EXPECT_EQ(Run(bob, REQUEST_GETDBUSER, {Str("laps"), Str("BOB")}), 0);
  // The value is the right recorded for bob in SetUp.
  EXPECT_EQ(bob.c.Reply, (Values{Value<uint32_t>(1)}));
  // A user may ask only about itself, and being an administrator does not change that. root also
  // fails on its own name because laps does not list it. An unknown database has its own code,
  // whereas bob asking about himself on pits gets the one for a missing user.
  struct Case {
    const char* who;
    const char* database;
    const char* user;
    uint16_t code;
  } cases[] = {{"bob", "laps", "ann", OSTRAK_REMOTENODBUSER},   {"root", "laps", "ann", OSTRAK_REMOTENODBUSER},
               {"bob", "nowhere", "bob", OSTRAK_REMOTENODB},    {"bob", "pits", "bob", OSTRAK_REMOTENODBUSER},
               {"root", "laps", "root", OSTRAK_REMOTENODBUSER}};
  for (const auto& k : cases) {
    Client& x = std::string(k.who) == "bob" ? bob : root;
    SCOPED_TRACE(std::string(k.who) + " " + k.database + " " + k.user);
    EXPECT_NE(Run(x, REQUEST_GETDBUSER, {Str(k.database), Str(k.user)}), 0);
    EXPECT_EQ(x.c.ErrorCode, k.code);
  }
  EXPECT_EQ(Run(bob, REQUEST_GETSERVERNAME, {}), 0);
  EXPECT_EQ(bob.c.Reply, (Values{"Track"}));
  // Local and UTC time differ by the zone's offset.
  EXPECT_EQ(Run(bob, REQUEST_GETDATETIME, {}), 0);
  const double local = Number<double>(bob.c.Reply.at(0));
  EXPECT_EQ(Run(bob, REQUEST_GETUTCDATETIME, {}), 0);
  // Times are counted in days, so two hours are 2/24, or about 0.0833. The tolerance of 1e-9 days
  // is under a tenth of a millisecond, so both requests must see practically the same instant.
  EXPECT_NEAR(local - Number<double>(bob.c.Reply.at(0)), 2.0 / 24, 1e-9);
}

TEST_F(SessionRequests, PasswordChangesOnlyTheOwnOnAnEncryptedConnection) {
  Client& ann = Login("ann");
  // The name is sent in capitals and must still change the entry stored as ann.
  EXPECT_EQ(Run(ann, REQUEST_CHANGEPASSWORD, {Str("ANN"), Str("new one")}), 0);
  EXPECT_EQ(host.Passwords["ann"], "new one");
  EXPECT_NE(Run(ann, REQUEST_CHANGEPASSWORD, {Str("bob"), Str("x")}), 0);
  EXPECT_EQ(ann.c.ErrorCode, OSTRAK_REMOTENOUSER);
  // The request below names ann's own account, so the missing encryption is the only ground for
  // refusing it.
  ann.c.IsEncrypted = false;
  EXPECT_NE(Run(ann, REQUEST_CHANGEPASSWORD, {Str("ann"), Str("plain")}), 0);
  EXPECT_EQ(ann.c.ErrorCode, OSTRAK_REMOTEENCRYPTREQ);
  // Reads the host's store, since a refusal must also leave the old passwords in place.
  EXPECT_EQ(host.Passwords["ann"], "new one");
  EXPECT_EQ(host.Passwords["bob"], "b");
}

TEST_F(SessionRequests, TransactionsOverListedOrAllTables) {
  MakeTable(*seed->Db, "u", false, 1);
  seed.reset();
  // After the handle, the newer version sends a table count: zero means the whole database, and
  // one followed by t means just that table. Version 40500 sends no count at all, so its request
  // ends with the handle.
  struct Case {
    int64_t version;
    Values list;
    bool overList;
  } cases[] = {{44600, {Value<uint32_t>(0)}, false}, {40500, {}, false}, {44600, {Value<uint32_t>(1), "t"}, true}};
  for (const auto& k : cases) {
    Client& ann = Login("ann", k.version);
    const uint32_t laps = Open(ann, "laps");
    Values values{Value<uint32_t>(laps)};
    values.insert(values.end(), k.list.begin(), k.list.end());
    EXPECT_EQ(Run(ann, REQUEST_STARTTRANS, values), 0) << ann.c.ErrorCode;
    TOstrakDatabaseManager* db = ann.s->GetRequestDatabase(laps);
    EXPECT_TRUE(db->TransactionActive);
    EXPECT_EQ(db->TransactionOverList, k.overList);
    // Ends the transaction before the next case starts its own on the same database.
    EXPECT_EQ(Run(ann, REQUEST_ROLLBACKTRANS, {Value<uint32_t>(laps)}), 0);
  }
}

TEST_F(SessionRequests, MemoryDatabasesAreTheSessionsOwn) {
  // Two clients claiming the same computer text still get two databases.
  Client& a = Login("ann", 44600, "SAME_1");
  Client& b = Login("bob", 44600, "SAME_1");
  const uint32_t ma = Open(a, "Memory"), mb = Open(b, "memory");
  TOstrakDatabaseManager* da = a.s->GetRequestDatabase(ma);
  TOstrakDatabaseManager* db = b.s->GetRequestDatabase(mb);
  // The directory, not the name Memory, keeps the two sessions apart.
  EXPECT_NE(da->Directory, db->Directory);
  EXPECT_EQ(a.s->RightsOn(*da), AllDatabaseRights());
  EXPECT_EQ(da->Directory.find(a.s->SessionId()), std::string::npos);
  // Both databases get a table of the same name, so a delete that reached too far would show in
  // the second one.
  MakeTable(*da, "m", false, 2);
  MakeTable(*db, "m", false, 3);
  // Request 41 ignores the name the client sends.
  for (const char* name : {"*", "", "SAME_1"}) EXPECT_EQ(Run(a, REQUEST_DELALLMEMTABLES, {Str(name)}), 0);
  EXPECT_FALSE(da->TableExists("m", false, false));
  EXPECT_TRUE(db->TableExists("m", false, false));
  // Freed sessions leave no memory files behind.
  sessions.clear();
  std::vector<std::string> left;
  // The pattern covers the whole engine's shared files, not just the two directories used above.
  SharedFiles(engine).GetFileNames(true, "*", true, true, left);
  // left.front() is evaluated only when the check fails, so it is not called on an empty list.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(SessionRequests, BackupNamesStayInsideTheDatabase) {
  Client& ann = Login("ann");
  const uint32_t laps = Open(ann, "laps");
  // Sends handle, file name, description, a flag byte, the table count with its one name, and two
  // last bytes. Those two stay zero, so no callbacks are expected from these backups.
  auto backup = [&](const std::string& name) {
    return Run(ann, REQUEST_BACKUP, {Value<uint32_t>(laps), name, Str("d"), Value<uint8_t>(0), Value<uint32_t>(1),
                                     Str("t"), Value<uint8_t>(0), Value<uint8_t>(0)});
  };
  EXPECT_EQ(backup("b.bak"), 0);
  EXPECT_EQ(ann.c.Reply, (Values{Value<uint8_t>(1)}));
  EXPECT_TRUE(OsFileExists(folder.File("b.bak")));
  // The first two names lead out of the database folder; the last two stay inside it and are
  // refused as well. Backup, backup info and restore must each apply the rule.
  for (const std::string& name : {other.File("x.bak"), Str("../x.bak"), Str("t.dat"), Str("dbsrvr.scf")}) {
    SCOPED_TRACE(name);
    EXPECT_NE(backup(name), 0);
    EXPECT_EQ(ann.c.ErrorCode, OSTRAK_OSEACCES);
    EXPECT_NE(Run(ann, REQUEST_BACKUPINFO, {Value<uint32_t>(laps), name}), 0);
    EXPECT_EQ(ann.c.ErrorCode, OSTRAK_OSEACCES);
    EXPECT_NE(Run(ann, REQUEST_RESTORE, {Value<uint32_t>(laps), name, Value<uint32_t>(0), Value<uint8_t>(0),
                                         Value<uint8_t>(0)}),
              0);
    EXPECT_EQ(ann.c.ErrorCode, OSTRAK_OSEACCES);
  }
  EXPECT_EQ(Run(ann, REQUEST_BACKUPINFO, {Value<uint32_t>(laps), Str("b.bak")}), 0);
  ASSERT_EQ(ann.c.Reply.size(), 5u);
  EXPECT_EQ(ann.c.Reply[1], "d");
  EXPECT_EQ(ann.c.Reply[4], "t");
  // Progress and log lines reach the client only when asked for.
  EXPECT_TRUE(ann.c.Callbacks.empty());
  // The two last bytes, zero in the restores above, are now one and ask for progress and log
  // lines.
  EXPECT_EQ(Run(ann, REQUEST_RESTORE, {Value<uint32_t>(laps), Str("b.bak"), Value<uint32_t>(1), Str("t"),
                                       Value<uint8_t>(1), Value<uint8_t>(1)}),
            0);
  size_t steps = 0, lines = 0;
  for (const auto& sent : ann.c.Callbacks) {
    steps += sent.Kind == sckSteppedProgress;
    lines += sent.Kind == sckLog;
    // These are notices: the server sends them without waiting for the client to answer.
    EXPECT_FALSE(sent.Awaited);
  }
  EXPECT_GT(steps, 0u);
  EXPECT_GT(lines, 0u);
}

TEST_F(SessionRequests, MemoryBackupsGoToThePrivateDirectory) {
  // Declared outside the block because the directory is looked up again after the session, and the
  // ann reference with it, is gone.
  std::string own;
  {
    Client& ann = Login("ann");
    const uint32_t memory = Open(ann, "Memory");
    MakeTable(*ann.s->GetRequestDatabase(memory), "m", false, 2);
    EXPECT_EQ(Run(ann, REQUEST_BACKUP, {Value<uint32_t>(memory), Str("m.bak"), Str(""), Value<uint8_t>(0),
                                        Value<uint32_t>(1), Str("m"), Value<uint8_t>(0), Value<uint8_t>(0)}),
              0)
        << ann.c.ErrorCode;
    own = ann.s->EngineSession().GetPrivateDirectory();
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(own.rfind(temp.Path(), 0), 0u);
    EXPECT_EQ(own.find(ann.s->SessionId()), std::string::npos);
    EXPECT_TRUE(OsFileExists(own + "m.bak"));
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    // The mask keeps the permission bits; 0700 gives access to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  sessions.clear();
  struct stat gone {};
  // The private directory must vanish together with its session.
  EXPECT_NE(stat(own.c_str(), &gone), 0);
}

TEST_F(SessionRequests, NestedRequestsCannotCloseWhatTheOuterOneUses) {
  Client& ann = Login("ann");
  const uint32_t laps = Open(ann, "laps");
  uint16_t nestedClose = 0, nestedTime = 0;
  TOstrakDatabaseManager* db = ann.s->GetRequestDatabase(laps);
  FakeConnection& c = ann.c;
  // What a request nested in a callback of the outer one does.
  auto nested = [&] {
    // The nested requests run on the same connection as the outer one, so its values and status
    // are put aside and restored at the end.
    const Values kept = c.Request;
    const uint16_t keptStatus = c.Status;
    TOstrakRequestContext context{c, *ann.s, host};
    c.Set({Value<uint32_t>(laps)});
    ServeSessionRequest(REQUEST_CLOSEDATADIR, context);
    // ErrorCode is -1 when no error was raised; that is mapped to 0 so a close that went through
    // would be told apart from a refusal.
    nestedClose = c.ErrorCode == -1 ? 0 : static_cast<uint16_t>(c.ErrorCode);
    c.Set({});
    ServeSessionRequest(REQUEST_GETDATETIME, context);
    nestedTime = c.Status;
    c.Request = kept;
    c.Status = keptStatus;
  };
  {
    // Marks the database as in use until the block ends, as an outer request would.
    TOstrakServerSession::TBusyMark mark(*ann.s, db);
    nested();
  }
  EXPECT_EQ(nestedClose, OSTRAK_REMOTEINVREQUEST);
  // A request that needs no database is still served while the mark is held.
  EXPECT_EQ(nestedTime, 0);
  EXPECT_EQ(ann.s->GetRequestDatabase(laps), db);
  // Free again once the outer request is over.
  EXPECT_EQ(Run(ann, REQUEST_CLOSEDATADIR, {Value<uint32_t>(laps)}), 0);
}

// Builds one parameter definition in its remote form. The offset is passed in so that tests can
// send a wrong one.
std::string Definition(uint8_t type, uint16_t size, uint16_t claimedOffset) {
  TOstrakFieldDesc d;
  d.SetDataType(type);
  d.SetSize(size);
  d.SetOffset(claimedOffset);  // the server recomputes offsets
  std::string image(kFieldDescSize, '\0');
  EncodeRemoteFieldDesc(d, reinterpret_cast<uint8_t*>(image.data()));
  return image;
}

TEST_F(SessionRequests, ProceduresTakeAndGiveParametersWithBlobs) {
  constexpr uint8_t kInteger = 5, kBlob = 3;
  // Only ann may run it. The lookup ignores case, while the handler receives the name as the
  // client spelled it.
  host.Procedures["lapcount"] = {"ann"};
  std::string seenBlob;
  uint32_t seenValue = 0;
  // Captures locals by reference, so it must be removed from the engine before the test returns.
  engine.ServerProcedureHandler = [&](TOstrakEngineSession* session, TOstrakServerProcedureCall& call) {
    EXPECT_EQ(call.ProcedureName, "LapCount");
    ASSERT_EQ(call.InParamCount, 2);
    const auto* in = static_cast<const TOstrakFieldDesc*>(call.InFieldDefs);
    const auto* record = static_cast<const uint8_t*>(call.InRecord);
    EXPECT_EQ(in[0].Offset(), 0);
    // Each field has one byte in front of its data, so a four-byte integer takes 5 and the second
    // field starts at 5, not at the 7 the client claimed.
    EXPECT_EQ(in[1].Offset(), 5);
    std::memcpy(&seenValue, record + 1, 4);
    uint32_t handle = 0;
    // The BLOB field starts at 5 with its lead byte and a four-byte length, which puts the handle
    // at 10.
    std::memcpy(&handle, record + 5 + 5, 4);
    const TOstrakFieldTransfer::Entry* blob = call.InTransfer->Resolve(handle);
    if (blob != nullptr) seenBlob.assign(static_cast<const char*>(blob->Data), blob->Length);
    // Two results: a number and a BLOB.
    auto* out = static_cast<TOstrakFieldDesc*>(call.OutFieldDefs);
    auto* outRecord = static_cast<uint8_t*>(call.OutRecord);
    out[0].SetDataType(kInteger);
    out[0].SetSize(4);
    out[0].SetOffset(0);
    out[1].SetDataType(kBlob);
    out[1].SetSize(8);
    out[1].SetOffset(5);
    // Fills the record by the same layout: lead byte at 0, number at 1 to 4, lead byte at 5,
    // length at 6 to 9, handle at 10 to 13, 14 bytes in all.
    outRecord[0] = 1;
    const uint32_t laps = seenValue * 2, length = 3, outHandle = call.OutTransfer.Add("xyz", 3);
    std::memcpy(outRecord + 1, &laps, 4);
    outRecord[5] = 1;
    std::memcpy(outRecord + 6, &length, 4);
    std::memcpy(outRecord + 10, &outHandle, 4);
    call.OutParamCount = 2;
    call.OutRecordSize = 14;
    (void)session;
  };
  Client& ann = Login("ann");
  // Lead byte, length 5 for hello, and four meaningless bytes where the handle belongs. The server
  // must put its own handle there, or the handler could not find the text.
  std::string blobSlot = std::string(1, '\1') + Value<uint32_t>(5) + "junk";
  Values in{Str("LapCount"), Value<uint16_t>(2), Definition(kInteger, 4, 900), Definition(kBlob, 9, 7),
            std::string(1, '\1') + Value<uint32_t>(21), blobSlot, Str("hello")};
  ASSERT_EQ(Run(ann, REQUEST_PROCEDURE, in), 0) << ann.c.ErrorCode;
  EXPECT_EQ(seenValue, 21u);
  EXPECT_EQ(seenBlob, "hello");
  // Count, two definitions, the number, the BLOB slot and then the BLOB's bytes.
  ASSERT_EQ(ann.c.Reply.size(), 6u);
  EXPECT_EQ(ann.c.Reply[0], Value<uint16_t>(2));
  EXPECT_EQ(ann.c.Reply[3], std::string(1, '\1') + Value<uint32_t>(42));
  EXPECT_EQ(ann.c.Reply[5], "xyz");

  // Malformed parameter values are refused before anything runs.
  const std::string bad = Str("LapCount");
  // In turn: a count of 1024 with no definitions, a definition one byte short, an integer of 4
  // bytes instead of 5, a BLOB slot of 4 bytes instead of 9, a BLOB announced as 9 bytes but sent
  // as 5, and two fields of 65000 bytes whose sum exceeds 16 bits.
  const Values refused[] = {
      {bad, Value<uint16_t>(1024)},
      {bad, Value<uint16_t>(1), Definition(kInteger, 4, 0).substr(1)},
      {bad, Value<uint16_t>(1), Definition(kInteger, 4, 0), std::string(4, '\1')},
      {bad, Value<uint16_t>(1), Definition(kBlob, 8, 0), std::string(4, '\1')},
      {bad, Value<uint16_t>(1), Definition(kBlob, 8, 0), std::string(1, '\1') + Value<uint32_t>(9), Str("short")},
      {bad, Value<uint16_t>(2), Definition(kInteger, 65000, 0), Definition(kInteger, 65000, 0)},
  };
  // Cleared so that the check after the loop can show the handler never stored a value.
  seenValue = 0;
  for (const auto& values : refused) {
    EXPECT_EQ(Run(ann, REQUEST_PROCEDURE, values), 11279);
    EXPECT_EQ(ann.c.ErrorCode, OSTRAK_UNCOMPRESS);
  }
  EXPECT_EQ(seenValue, 0u);
  // A procedure the user may not run.
  Client& bob = Login("bob");
  EXPECT_EQ(Run(bob, REQUEST_PROCEDURE, {Str("LapCount"), Value<uint16_t>(0)}), 11279);
  EXPECT_EQ(bob.c.ErrorCode, 11300);
  engine.ServerProcedureHandler = nullptr;
}

TEST_F(SessionRequests, CodesWithoutAHandlerGetTheInvalidRequestReply) {
  Client& ann = Login("ann");
  // No values are sent, so the answer rests on the code alone.
  for (uint16_t code : {770, 780, 850, 1080, 1110, 1230, 9999}) {
    EXPECT_EQ(Run(ann, code, {}), 11308) << code;
    EXPECT_TRUE(ann.c.InvalidRequest);
  }
}

}  // namespace
}  // namespace ostrak::testing
