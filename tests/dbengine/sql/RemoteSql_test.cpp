// Statements of a remote session against the database server in the test
// program: canned and live SELECTs give the rows a local run gives, DML
// reports its rows, transaction statements carry the local database along,
// a result is saved on the server, and a table's definition block reaches
// every client cursor that needs it.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/sql/StatementTypes.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/remote/InProcessServer.h"

namespace ostrak::testing {
namespace {

// SetUp fills the tables through the local engine; a test then calls StartServer, and from there
// its statements go through `remote`.
class RemoteSql : public SqlRunTest {
 protected:
  void SetUp() override {
    // The NULLs and the key counts feed the queries below. Row 2 has no memo, so IS NOT NULL
    // leaves two rows. In `u`, key 3 stands twice and key 2 is absent, so the join on k gives
    // 1/10, 3/30 and 3/31, and the groups sum to 10 and 61.
    Fill("t", {{"k", kTypeInteger}, {"name", kTypeString, 10}, {"memo", kTypeBlob}},
         {{int64_t{1}, std::string("a"), std::string("first")},
          {int64_t{2}, std::string("b"), FieldValue{}},
          {int64_t{3}, FieldValue{}, std::string("third")}});
    Fill("u", {{"k", kTypeInteger}, {"w", kTypeInteger}},
         {{int64_t{1}, int64_t{10}}, {int64_t{3}, int64_t{30}}, {int64_t{3}, int64_t{31}}});
  }
  void TearDown() override {
    // The session goes first, while the server it talks to still runs. Statements and cursors of a
    // test are its locals and are gone by now.
    remoteSession.reset();
    server.reset();
  }
  // The server starts after the local runs: while it lives the engine is a
  // server's, and the local session would be a server session.
  void StartServer() {
    // Drops what a local run left in the fixture's statement before the engine becomes a server's.
    statement.reset();
    server = std::make_unique<InProcessServer>(engine, folder.Path(), scratch.Path());
    remoteSession = LoggedInSession(engine, server->Port());
    remote = remoteSession->OpenDataDirectory(kRemoteDatabase, "", true, false, false);
  }
  // The statement comes back prepared but not executed, and the caller owns it. It needs
  // StartServer to have set `remote`, and RequestLive has to be set before Prepare.
  std::unique_ptr<TOstrakStatementManager> RemoteStatement(const std::string& sql, bool live = false) {
    auto s = std::make_unique<TOstrakStatementManager>(remote);
    s->RequestLive = live;
    s->Prepare(sql, 1, 1);
    return s;
  }
  std::string RemoteRows(const std::string& sql, bool live, bool sorted) {
    auto s = RemoteStatement(sql, live);
    TOstrakCursor* result = ExecutePrepared(*s);
    // The rows are turned into text while `s` still lives, so nothing returned points into the
    // statement. A missing cursor gives the empty string, which fails a comparison with rows
    // instead of crashing.
    return result == nullptr ? std::string() : JoinLines(ResultLines(*result), sorted);
  }

  TempFolder scratch;
  std::unique_ptr<InProcessServer> server;
  std::unique_ptr<TOstrakSessionManager> remoteSession;
  // Null until StartServer; the fixture never deletes it.
  TOstrakDatabaseManager* remote = nullptr;
};

TEST_F(RemoteSql, SelectsGiveTheRowsOfALocalRun) {
  const struct {
    const char* sql;
    bool live;
    // Handed to JoinLines for the local and the remote run alike. It is false where the order of
    // the rows is part of the check, as with ORDER BY k DESC.
    bool sorted;
  } cases[] = {
      {"SELECT k, name FROM t", true, false},
      {"SELECT * FROM t WHERE k >= 2", true, false},
      {"SELECT k, name FROM t ORDER BY k DESC", false, false},
      {"SELECT t.k, u.w FROM t, u WHERE t.k = u.k", false, true},
      {"SELECT k, COUNT(*), SUM(w) FROM u GROUP BY k", false, true},
      {"SELECT k * 2 AS twice, UPPER(name) FROM t", true, true},
      {"SELECT memo FROM t WHERE memo IS NOT NULL", false, true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    requestLive = c.live;
    std::string rows;
    EXPECT_EQ(EngineMessageOf([&] { rows = JoinLines(Rows(c.sql), c.sorted); }), "") << "locally: " << c.sql;
    // Pushed even after a failed query, so that expected[i] stays the result of cases[i].
    expected.push_back(rows);
  }
  StartServer();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].sql);
    std::string rows;
    EXPECT_EQ(EngineMessageOf([&] { rows = RemoteRows(cases[i].sql, cases[i].live, cases[i].sorted); }), "");
    EXPECT_EQ(rows, expected[i]);
  }
}

TEST_F(RemoteSql, ChangesReportTheirRowsAndTransactionsFollowLocally) {
  StartServer();
  // Each call uses a new statement manager, so a transaction begun by one call and ended by
  // another has to be kept by the database, not by the statement.
  auto run = [&](const std::string& sql) {
    auto s = RemoteStatement(sql);
    ExecutePrepared(*s);
    return s->RowsAffected;
  };
  EXPECT_EQ(run("INSERT INTO t (k, name) VALUES (4, 'd')"), 1u);
  // Both rows with key 3 change, 30 to 31 and 31 to 32, which the read of `u` near the end
  // expects.
  EXPECT_EQ(run("UPDATE u SET w = w + 1 WHERE k = 3"), 2u);
  EXPECT_EQ(run("START TRANSACTION"), 0u);
  EXPECT_TRUE(remote->TransactionActive);
  EXPECT_EQ(run("DELETE FROM t WHERE k < 3"), 2u);
  run("ROLLBACK");
  EXPECT_FALSE(remote->TransactionActive);
  // Rows 1 and 2 are back after the rollback. Row 4 was inserted before the transaction began, so
  // it stays.
  EXPECT_EQ(RemoteRows("SELECT k FROM t", false, true), "1|2|3|4");
  run("START TRANSACTION");
  run("DELETE FROM t WHERE k = 4");
  run("COMMIT");
  EXPECT_FALSE(remote->TransactionActive);
  EXPECT_EQ(RemoteRows("SELECT k, w FROM u", false, true), "1\t10|3\t31|3\t32");
  // Row 4 is gone for good this time, since its delete was committed.
  EXPECT_EQ(RemoteRows("SELECT k FROM t", false, true), "1|2|3");
}

TEST_F(RemoteSql, PreparedStatementsRunAgainAndSaveTheirResult) {
  StartServer();
  auto s = RemoteStatement("SELECT k, w FROM u WHERE w > 10", false);
  EXPECT_EQ(s->StatementType, stSelect);
  TOstrakCursor* first = ExecutePrepared(*s);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(JoinLines(ResultLines(*first), true), "3\t30|3\t31");
  // Runs without a new Prepare. The rows are read a second time below, because the same pointer
  // alone would not show that the cursor was filled properly again.
  TOstrakCursor* again = ExecutePrepared(*s);
  EXPECT_EQ(again, first) << "the result cursor is kept across executions";
  EXPECT_EQ(JoinLines(ResultLines(*again), true), "3\t30|3\t31");
  // Reading `saved` back through a new remote SELECT shows that the result became a table in the
  // server's database.
  s->SaveResult(kRemoteDatabase, "saved", 0);
  EXPECT_EQ(RemoteRows("SELECT * FROM saved", false, true), "3\t30|3\t31");
  // This DELETE is never executed: the check is that Prepare alone fills in TableName.
  auto other = RemoteStatement("DELETE FROM u WHERE k = 99");
  EXPECT_EQ(other->TableName, "u");
}

TEST_F(RemoteSql, ErrorsComeBackWithTheServersTexts) {
  StartServer();
  // Built by hand instead of by RemoteStatement, because Prepare itself has to fail here and the
  // same object is used again after both failures.
  auto s = std::make_unique<TOstrakStatementManager>(remote);
  EXPECT_EQ(EngineErrorOf([&] { s->Prepare("SELEC k FROM t", 1, 1); }), OSTRAK_SQLPARSE);
  // Any engine error will do for the missing table; the syntax error above must have its exact
  // code.
  EXPECT_NE(EngineErrorOf([&] { s->Prepare("SELECT k FROM missing", 1, 1); }), 0);
  s->Prepare("SELECT k FROM t", 1, 1);
  EXPECT_EQ(JoinLines(ResultLines(*ExecutePrepared(*s)), true), "1|2|3") << "the statement still works";
}

TEST_F(RemoteSql, EveryCursorOnATableGetsItsDefinitions) {
  StartServer();
  // A live SELECT holds its table on the server once more; the cursors the
  // client opens after it still read the table's definitions right.
  auto live = RemoteStatement("SELECT k, name FROM t", true);
  // `live` stays in scope to the end of the test, so its result is still open while the two
  // cursors below are opened and read.
  TOstrakCursor* result = ExecutePrepared(*live);
  ASSERT_NE(result, nullptr);
  auto first = OpenCursor(*remote, "t");
  auto second = OpenCursor(*remote, "t");
  for (TOstrakCursor* c : {result, first.get(), second.get()}) {
    EXPECT_EQ(c->GetRecordCount(), 3u);
    // The buffer takes its size from the cursor being read: the live result has two fields, the
    // table's own cursors three.
    std::vector<uint8_t> record(c->GetRecordSize());
    c->SetToBegin();
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    // Fields count from 1, so 1 is `k` and 2 is `name` in the SELECT's result as well as in the
    // table. Wrong definitions would show as wrong values here.
    EXPECT_EQ(IntOf(*c, record.data(), 1), 1);
    EXPECT_EQ(TextOf(*c, record.data(), 2), "a");
  }
}

}  // namespace
}  // namespace ostrak::testing
