// The SQL statement requests of a logged-in session: the statement text and
// parameter counts a hostile client announces, the definition block of a
// live result beside cursors on its table, version gates of the replies,
// transaction log lines, and query progress answered by the client.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/RequestCodes.h"
#include "dbengine/storage/TableLayouts.h"
#include "tests/dbengine/server/RequestFixture.h"
#include "tests/support/EngineTestSupport.h"

namespace ostrak::testing {
namespace {

using ostrak_test::ErrorCodeOf;

class SqlRequests : public RequestFixture {
 protected:
  void SetUp() override {
    host.Databases["laps"] = {folder.Path(), {{"ann", 0x7FF}}};
    x = &Login("ann");
    db = Open(*x, "laps");
    Sql(*x, db, "CREATE TABLE t (n INTEGER, PRIMARY KEY (n))");
    for (int i = 1; i <= 4; ++i) Sql(*x, db, "INSERT INTO t (n) VALUES (" + std::to_string(i) + ")");
  }
  uint32_t NewStatement() {
    EXPECT_EQ(Run(*x, REQUEST_CREATESTMT, {Value<uint32_t>(db)}), 0);
    return Number<uint32_t>(x->c.Reply.at(0));
  }
  uint16_t Prepare(uint32_t statement, const std::string& text, uint8_t live = 0) {
    Values v{Value<uint32_t>(statement), Value<uint32_t>(static_cast<uint32_t>(text.size())), text, Value<uint8_t>(live),
             Value<uint32_t>(0xFFFFFFFF)};
    if (x->c.Version >= 40900) v.insert(v.end(), {Value<uint32_t>(1), Value<uint32_t>(1)});
    return Run(*x, REQUEST_PREPARESTMT, v);
  }
  uint16_t Execute(uint32_t statement, Values params = {Value<uint16_t>(0)}, uint8_t progress = 0) {
    Values v{Value<uint32_t>(statement)};
    v.insert(v.end(), params.begin(), params.end());
    v.insert(v.end(), {Value<uint8_t>(0), Value<uint8_t>(progress), Value<uint8_t>(0), Value<uint8_t>(0)});
    return Run(*x, REQUEST_EXECUTESTMT, v);
  }

  Client* x = nullptr;
  uint32_t db = 0;
};

TEST_F(SqlRequests, TextAndParameterCountsAreWhatTheyAnnounce) {
  const uint32_t s = NewStatement();
  const std::string text = "SELECT n FROM t";
  struct Case {
    const char* what;
    uint32_t length;
  } cases[] = {{"shorter", 5}, {"longer", 16}, {"all bits", 0xFFFFFFFF}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_NE(Run(*x, REQUEST_PREPARESTMT,
                  {Value<uint32_t>(s), Value<uint32_t>(k.length), text, Value<uint8_t>(0), Value<uint32_t>(0),
                   Value<uint32_t>(1), Value<uint32_t>(1)}),
              0);
    EXPECT_EQ(x->c.ErrorCode, OSTRAK_UNCOMPRESS);
  }
  ASSERT_EQ(Prepare(s, "SELECT n FROM t WHERE n > ?"), 0) << x->c.ErrorCode;
  // 1024 parameters are beyond the server's arrays.
  Values many{Value<uint16_t>(1024)};
  TOstrakFieldDesc integer;
  integer.SetDataType(6);
  integer.SetSize(4);
  uint8_t image[kFieldDescSize];
  EncodeRemoteFieldDesc(integer, image);
  for (int i = 0; i < 1024; ++i) many.emplace_back(reinterpret_cast<const char*>(image), sizeof image);
  EXPECT_NE(Execute(s, many), 0);
  EXPECT_EQ(x->c.ErrorCode, OSTRAK_UNCOMPRESS);
  const Values one{Value<uint16_t>(1), std::string(reinterpret_cast<const char*>(image), sizeof image),
                   Value<uint8_t>(1) + Value<int32_t>(2)};
  ASSERT_EQ(Execute(s, one), 0) << x->c.ErrorCode;
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1)), 2u);
}

TEST_F(SqlRequests, ALiveResultSendsTheDefinitionBlockWithTheTablesFirstHold) {
  const uint32_t s = NewStatement();
  ASSERT_EQ(Prepare(s, "SELECT * FROM t", 1), 0) << x->c.ErrorCode;
  const Values prepared = x->c.Reply;
  ASSERT_EQ(prepared.at(1), Value<uint8_t>(1)) << "a live result";
  // Properties (5), database name and handle, cursor handle, table name,
  // four flags, then the block (its first value one byte long).
  EXPECT_EQ(prepared.at(5), "laps");
  EXPECT_EQ(Number<uint32_t>(prepared.at(6)), db);
  EXPECT_EQ(prepared.at(8), "t");
  EXPECT_EQ(prepared.at(13).size(), 1u);
  // Two cursors on the same table in the same session: no block.
  OpenCursor(*x, db, "t");
  EXPECT_EQ(x->c.Reply.at(0).size(), 4u);
  OpenCursor(*x, db, "t");
  EXPECT_EQ(x->c.Reply.at(0).size(), 4u);
  ASSERT_EQ(Execute(s), 0) << x->c.ErrorCode;
  EXPECT_EQ(x->c.Reply.size(), 2 + kStateValues);
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(2 + 2)), 4u);
}

// A result cursor is one entry of the session's cursor list however often
// its statement runs, and leaves it with the statement: a re-connection
// then touches no freed cursor.
TEST_F(SqlRequests, AResultCursorLeavesTheSessionWithItsStatement) {
  for (const uint8_t live : {0, 1}) {
    SCOPED_TRACE(live);
    const uint32_t s = NewStatement();
    ASSERT_EQ(Prepare(s, "SELECT n FROM t WHERE n > 1", live), 0) << x->c.ErrorCode;
    const uint32_t handle = Number<uint32_t>(x->c.Reply.at(live ? 7 : 5));
    for (int run = 0; run < 3; ++run) ASSERT_EQ(Execute(s), 0) << x->c.ErrorCode;
    EXPECT_NE(x->s->GetRequestCursor(handle), nullptr);
    EXPECT_EQ(Run(*x, REQUEST_FREESTMT, {Value<uint32_t>(s)}), 0) << x->c.ErrorCode;
    EXPECT_EQ(ErrorCodeOf([&] { x->s->GetRequestCursor(handle); }), OSTRAK_REMOTEINVREQUEST);
    x->s->DoReconnect();
  }
}

TEST_F(SqlRequests, RepliesFollowTheClientsVersion) {
  struct Case {
    int64_t version;
    size_t propertyValues;
  } cases[] = {{40300, 4}, {40800, 5}, {44600, 5}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    x->c.Version = k.version;
    const uint32_t s = NewStatement();
    ASSERT_EQ(Prepare(s, "INSERT INTO t (n) VALUES (" + std::to_string(k.version) + ")"), 0) << x->c.ErrorCode;
    EXPECT_EQ(x->c.Reply.size(), k.propertyValues + 1);  // then the table name
    EXPECT_EQ(x->c.Reply.back(), "t");
  }
  // A live result names its database's handle from 42400 on; a plan is
  // asked for from 41100 on.
  for (int64_t version : {42300, 42400}) {
    x->c.Version = version;
    const uint32_t s = NewStatement();
    ASSERT_EQ(Prepare(s, "SELECT * FROM t", 1), 0) << x->c.ErrorCode;
    EXPECT_EQ(x->c.Reply.at(version >= 42400 ? 8 : 7), "t") << version;
  }
  for (int64_t version : {41000, 41100}) {
    x->c.Version = version;
    const uint32_t s = NewStatement();
    ASSERT_EQ(Prepare(s, "SELECT * FROM t"), 0) << x->c.ErrorCode;
    Values v{Value<uint32_t>(s), Value<uint16_t>(0)};
    if (version >= 41100) v.push_back(Value<uint8_t>(1));
    v.insert(v.end(), {Value<uint8_t>(0), Value<uint8_t>(0), Value<uint8_t>(0)});
    ASSERT_EQ(Run(*x, REQUEST_EXECUTESTMT, v), 0) << x->c.ErrorCode;
    EXPECT_TRUE(x->c.Request.empty());
    // Time, rows, then (asked) the plan's length and text, then the state.
    EXPECT_EQ(x->c.Reply.size(), (version >= 41100 ? 4u : 2u) + kStateValues) << version;
  }
}

TEST_F(SqlRequests, TransactionsAreLoggedByTheClientsVersion) {
  struct Case {
    int64_t version;
    const char* text;
    Values reply;
    const char* logged;
  } cases[] = {{44600, "START TRANSACTION", {Value<uint32_t>(0)}, "Transaction started [START TRANSACTION]"},
               {44600, "COMMIT", {}, "Transaction committed [COMMIT]"},
               {40500, "START TRANSACTION", {}, nullptr},
               {44600, "ROLLBACK", {}, "Transaction rolled back [ROLLBACK]"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    x->c.Version = k.version;
    host.Log.clear();
    const uint32_t s = NewStatement();
    ASSERT_EQ(Prepare(s, k.text), 0) << x->c.ErrorCode;
    ASSERT_EQ(Execute(s), 0) << x->c.ErrorCode;
    EXPECT_EQ(Values(x->c.Reply.begin() + 2, x->c.Reply.end()), k.reply);
    ASSERT_EQ(host.Log.size(), k.logged != nullptr ? 1u : 0u);
    if (k.logged != nullptr) {
      EXPECT_EQ(host.Log[0].Message, k.logged);
    }
  }
}

TEST_F(SqlRequests, AFailedStatementIsLoggedWithoutItsPasswords) {
  const uint32_t s = NewStatement();
  ASSERT_EQ(Prepare(s, "SELECT n INTO x FROM t WHERE n > ? ENCRYPTED WITH 'hunter2'"), 0) << x->c.ErrorCode;
  // A parameter count the server has no room for.
  EXPECT_NE(Execute(s, {Value<uint16_t>(1024)}), 0);
  EXPECT_NE(x->c.LastErrorInfo, "");
  EXPECT_EQ(x->c.LastErrorInfo.find("hunter2"), std::string::npos) << x->c.LastErrorInfo;
  EXPECT_NE(x->c.LastErrorInfo.find("INTO x"), std::string::npos) << x->c.LastErrorInfo;
}

TEST_F(SqlRequests, QueryProgressAnsweredWithAbortStopsAnUpdate) {
  const uint32_t s = NewStatement();
  ASSERT_EQ(Prepare(s, "UPDATE t SET n = n + 100"), 0) << x->c.ErrorCode;
  x->c.Answer = [](const SentCallback& sent) -> std::optional<Values> {
    if (sent.Kind != 3) return std::nullopt;
    return Values{Value<uint8_t>(1)};
  };
  const uint16_t status = Execute(s, {Value<uint16_t>(0)}, 1);
  ASSERT_FALSE(x->c.Callbacks.empty());
  // The first answer stops it: an error, or fewer rows than the table has.
  if (status == 0) {
    EXPECT_LT(Number<uint32_t>(x->c.Reply.at(1)), 4u);
  }
  EXPECT_EQ(x->c.Callbacks.size(), 1u);
  x->c.Answer = nullptr;
  x->c.Callbacks.clear();
  // Without the progress flag nothing is asked.
  ASSERT_EQ(Prepare(s, "UPDATE t SET n = n + 100"), 0);
  ASSERT_EQ(Execute(s), 0) << x->c.ErrorCode;
  EXPECT_TRUE(x->c.Callbacks.empty());
  EXPECT_EQ(Number<uint32_t>(x->c.Reply.at(1)), 4u);
}

}  // namespace
}  // namespace ostrak::testing
