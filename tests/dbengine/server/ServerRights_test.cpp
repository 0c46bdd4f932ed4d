// Rights through the wire: remote sessions of users who lack one right each
// against the server in this process, a request needing each right refused
// with 11288 while a user holding it is served; a reader who may not hold
// writers up with a transaction or a table lock, nor make tables and files
// with SELECT ... INTO and EXPORT; and what a statement cannot do to a
// session's rights: a SELECT ... INTO leaves backup, deletion and every
// other right refused, on that database and on the result's table alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/cursor/Cursor.h"
#include "dbengine/server/ServerManager.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/support/DatabaseFixtures.h"
#include "tests/support/EngineTestSupport.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

constexpr uint32_t kRead = 1u << 0;
constexpr uint32_t kCreate = 1u << 4;
constexpr uint32_t kBackup = 1u << 9;

void Sql(TOstrakDatabaseManager* db, const std::string& text) {
  TOstrakStatementManager statement(db);
  statement.Prepare(text, 1, 1);
  TOstrakCursor* result = nullptr;
  std::string plan;
  statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
}

std::unique_ptr<TOstrakCursor> OpenTableCursor(TOstrakDatabaseManager* db, const std::string& table) {
  std::unique_ptr<TOstrakCursor> cursor(TOstrakCursor::Create(db, false));
  cursor->SetTableName(table);
  cursor->Open();
  return cursor;
}

void DeleteTableNamed(TOstrakDatabaseManager* db, const std::string& table) {
  std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db, false));
  c->SetTableName(table);
  c->DeleteTable();
}

// The cursor on its first record, read into `record`.
std::vector<uint8_t> OnFirstRecord(TOstrakCursor& cursor) {
  std::vector<uint8_t> record(cursor.GetRecordSize());
  cursor.SetToBegin();
  cursor.GetNextRecord(record.data());
  return record;
}

class ServerRights : public EngineFolderTest {
 protected:
  void SetUp() override {
    TestDatabase seed(engine, folder.Path());
    for (const char* table : {"laps", "karts", "pits", "spare"}) MakeTable(*seed.Db, table, false, 3);
  }

  // A user holding `rights` on the database, logged in, with it open.
  struct UserSession {
    std::unique_ptr<TOstrakSessionManager> Session;
    TOstrakDatabaseManager* Db = nullptr;
  };
  UserSession As(const std::string& user, uint32_t rights) {
    server.Manager().AddUser(user, kRemotePassword, "", false, 10);
    server.Manager().AddDatabaseUser(kRemoteDatabase, user, rights);
    UserSession s;
    s.Session = LoggedInSession(engine, server.Port(), user);
    s.Db = s.Session->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
    return s;
  }

  TempFolder scratch;
  InProcessServer server{engine, folder.Path(), scratch.Path()};
};

struct RightCase {
  int Right;
  const char* What;
  // Runs the request on `db`; the table named is the case's own.
  std::function<void(TOstrakDatabaseManager* db, const std::string& table)> Request;
};

const std::vector<RightCase>& Cases() {
  static const std::vector<RightCase> cases = {
      {1, "270 append", [](TOstrakDatabaseManager* db, const std::string& table) {
         auto c = OpenTableCursor(db, table);
         std::vector<uint8_t> record(c->GetRecordSize());
         c->ClearRecordBuffer(record.data());
         const int32_t n = 77;
         c->SetFieldValue(1, record.data(), &n, false, 0);
         c->AppendRecord(record.data(), false, true, false, false, false);
       }},
      {2, "280 modify", [](TOstrakDatabaseManager* db, const std::string& table) {
         auto c = OpenTableCursor(db, table);
         std::vector<uint8_t> record = OnFirstRecord(*c);
         const int32_t n = 78;
         c->SetFieldValue(1, record.data(), &n, false, 0);
         c->ModifyRecord(record.data(), true, false, false);
       }},
      {3, "290 delete", [](TOstrakDatabaseManager* db, const std::string& table) {
         auto c = OpenTableCursor(db, table);
         std::vector<uint8_t> record = OnFirstRecord(*c);
         c->DeleteRecord(record.data(), false);
       }},
      {4, "CREATE TABLE", [](TOstrakDatabaseManager* db, const std::string& table) {
         Sql(db, "CREATE TABLE " + table + "_new (n INTEGER)");
       }},
      {5, "ALTER TABLE", [](TOstrakDatabaseManager* db, const std::string& table) {
         Sql(db, "ALTER TABLE " + table + " ADD COLUMN extra INTEGER");
       }},
      {6, "520 delete table", [](TOstrakDatabaseManager* db, const std::string& table) {
         DeleteTableNamed(db, table);
       }},
      {7, "530 rename table", [](TOstrakDatabaseManager* db, const std::string& table) {
         std::unique_ptr<TOstrakCursor> c(TOstrakCursor::Create(db, false));
         c->SetTableName(table);
         c->RenameTable(table + "_renamed");
       }},
      {8, "OPTIMIZE TABLE", [](TOstrakDatabaseManager* db, const std::string& table) {
         Sql(db, "OPTIMIZE TABLE " + table);
       }},
      {9, "131 backup", [](TOstrakDatabaseManager* db, const std::string& table) {
         db->Backup(table + "9.bak", "", 0, {table}, false, false);
       }},
      {10, "133 restore", [](TOstrakDatabaseManager* db, const std::string& table) {
         db->Restore(table + ".bak", {table}, false, false);
       }},
  };
  return cases;
}

TEST_F(ServerRights, EachRightIsCheckedThroughTheWire) {
  // Right 0 is the database itself: without it the database is not found.
  server.Manager().AddUser("blind", kRemotePassword, "", false, 10);
  server.Manager().AddDatabaseUser(kRemoteDatabase, "blind", AllDatabaseRights() & ~kRead);
  auto blind = LoggedInSession(engine, server.Port(), "blind");
  EXPECT_EQ(ErrorCodeOf([&] { blind->OpenDataDirectory(kRemoteDatabase, "", true, false, false); }),
            OSTRAK_REMOTENODB);

  // A backup for the restore cases to read, made by the user of all rights.
  auto tester = LoggedInSession(engine, server.Port());
  TOstrakDatabaseManager* full = tester->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  ASSERT_TRUE(full->Backup("pits.bak", "", 0, {"pits"}, false, false));

  for (const RightCase& c : Cases()) {
    SCOPED_TRACE(c.What);
    const uint32_t bit = 1u << c.Right;
    UserSession without = As("without" + std::to_string(c.Right), AllDatabaseRights() & ~bit);
    UserSession only = As("only" + std::to_string(c.Right), kRead | bit);
    EXPECT_EQ(ErrorCodeOf([&] { c.Request(without.Db, "pits"); }), OSTRAK_REMOTENOTAUTH);
    // The same request by a user holding the right (and reading) is served.
    EXPECT_EQ(ErrorCodeOf([&] { c.Request(only.Db, "pits"); }), 0);
    // What one case changed, the next starts again from.
    if (c.Right == 6) MakeTable(*TestDatabase(engine, folder.Path()).Db, "pits", false, 3);
    if (c.Right == 7) {
      std::unique_ptr<TOstrakCursor> back(TOstrakCursor::Create(full, false));
      back->SetTableName("pits_renamed");
      back->RenameTable("pits");
    }
  }
}

// A user who may read and create tables, and do nothing else, runs SELECT
// ... INTO on a shared database: the statement succeeds, and afterwards
// backup, deletion, every write and the result table itself stay refused,
// in this request and every later one.
TEST_F(ServerRights, SelectIntoWidensNoRight) {
  UserSession reader = As("looker", kRead | kCreate);
  const auto refusals = [&](const char* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ErrorCodeOf([&] { reader.Db->Backup("laps.bak", "", 0, {"laps"}, false, false); }),
              OSTRAK_REMOTENOTAUTH);
    EXPECT_EQ(ErrorCodeOf([&] { DeleteTableNamed(reader.Db, "laps"); }), OSTRAK_REMOTENOTAUTH);
    EXPECT_EQ(ErrorCodeOf([&] { Sql(reader.Db, "DELETE FROM laps"); }), OSTRAK_REMOTENOTAUTH);
  };
  refusals("before");

  std::string plan;
  {
    TOstrakStatementManager into(reader.Db);
    into.Prepare("SELECT * INTO x FROM laps", 1, 1);
    TOstrakCursor* result = nullptr;
    into.Execute(result, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetRecordCount(), 3u);
    refusals("while the SELECT ... INTO lives");
  }
  refusals("after the SELECT ... INTO");
  // Its result is a shared table like any other: read-only to it.
  EXPECT_EQ(OpenTableCursor(reader.Db, "x")->GetRecordCount(), 3u);
  EXPECT_EQ(ErrorCodeOf([&] { DeleteTableNamed(reader.Db, "x"); }), OSTRAK_REMOTENOTAUTH);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(reader.Db, "DELETE FROM x"); }), OSTRAK_REMOTENOTAUTH);
  // A result table of its own (no INTO) is the session's to read.
  TOstrakStatementManager canned(reader.Db);
  canned.Prepare("SELECT * FROM laps", 1, 1);
  TOstrakCursor* rows = nullptr;
  canned.Execute(rows, 0, nullptr, nullptr, 0, nullptr, false, plan, false, false, false);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->GetRecordCount(), 3u);
  refusals("after a result table of its own");
  EXPECT_TRUE(TestDatabase(engine, folder.Path())->TableExists("laps", false, false));
}

// A reader neither starts a transaction (110 or START TRANSACTION) nor
// locks a table (390): either held every writer of the database up until
// its wait ran out. A writer is served beside the refused reader; any one
// right that changes rows is enough to start a transaction.
TEST_F(ServerRights, OnlyAUserWhoChangesRowsHoldsWritersUp) {
  UserSession reader = As("looker", kRead);
  EXPECT_EQ(ErrorCodeOf([&] { reader.Db->StartTransaction(false, {}); }), OSTRAK_REMOTENOTAUTH);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(reader.Db, "START TRANSACTION"); }), OSTRAK_REMOTENOTAUTH);
  auto locked = OpenTableCursor(reader.Db, "laps");
  EXPECT_EQ(ErrorCodeOf([&] { locked->LockTable(); }), OSTRAK_REMOTENOTAUTH);

  // The writer waits little for a lock: a reader holding one shows at once.
  auto writer = MakeRemoteSession(engine, server.Port());
  writer->SetLockRetryCount(2);
  writer->SetLockWaitTime(100);
  writer->Connect();
  writer->Login();
  writer->SendSessionParams();
  TOstrakDatabaseManager* db = writer->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(db, "INSERT INTO laps (n) VALUES (7)"); }), 0);

  for (const int right : {1, 2, 3}) {
    SCOPED_TRACE(right);
    UserSession changer = As("changer" + std::to_string(right), kRead | (1u << right));
    EXPECT_EQ(ErrorCodeOf([&] { changer.Db->StartTransaction(false, {}); }), 0);
    changer.Db->Rollback(false);
  }
}

// SELECT ... INTO makes a table and EXPORT (the statement and request 570)
// writes a file into the shared folder: a reader does neither, a user with
// the right to create tables, or to back up and write files, does.
TEST_F(ServerRights, SelectIntoAndExportNeedTheirRights) {
  UserSession reader = As("looker", kRead);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(reader.Db, "SELECT * INTO copied FROM laps"); }),
            OSTRAK_REMOTENOTAUTH);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(reader.Db, "EXPORT TABLE laps TO \"laps.txt\""); }),
            OSTRAK_REMOTENOTAUTH);
  auto cursor = OpenTableCursor(reader.Db, "laps");
  const auto exportRequest = [](TOstrakCursor& c, const std::string& file) {
    const TOstrakFieldDesc* field = &c.GetFieldDefByName("n");
    c.ExportTable(file, ',', 1, &field, "", "", '.', false, false);
  };
  EXPECT_EQ(ErrorCodeOf([&] { exportRequest(*cursor, "cursor.txt"); }), OSTRAK_REMOTENOTAUTH);
  for (const char* file : {"copied.dat", "laps.txt", "cursor.txt"})
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + file)) << file;

  UserSession creator = As("creator", kRead | kCreate);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(creator.Db, "SELECT * INTO copied FROM laps"); }), 0);
  UserSession exporter = As("exporter", kRead | kBackup);
  EXPECT_EQ(ErrorCodeOf([&] { Sql(exporter.Db, "EXPORT TABLE laps TO \"laps.txt\""); }), 0);
  auto exporting = OpenTableCursor(exporter.Db, "laps");
  EXPECT_EQ(ErrorCodeOf([&] { exportRequest(*exporting, "cursor.txt"); }), 0);
  for (const char* file : {"copied.dat", "laps.txt", "cursor.txt"})
    EXPECT_TRUE(std::filesystem::exists(folder.Path() + file)) << file;
}

// Rights are asked for at every check: a right taken away counts at the
// next request on a database already open.
TEST_F(ServerRights, ARevokedRightCountsAtTheNextRequest) {
  UserSession s = As("marshal", kRead | (1u << 9));
  EXPECT_EQ(ErrorCodeOf([&] { s.Db->Backup("a.bak", "", 0, {"laps"}, false, false); }), 0);
  ASSERT_TRUE(server.Manager().Configuration().ModifyDatabaseUser(kRemoteDatabase, "marshal", kRead));
  EXPECT_EQ(ErrorCodeOf([&] { s.Db->Backup("b.bak", "", 0, {"laps"}, false, false); }), OSTRAK_REMOTENOTAUTH);
}

}  // namespace
}  // namespace ostrak::testing
