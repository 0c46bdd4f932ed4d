// Statement preparation: when a SELECT is a live view of its table, the
// checks of ORDER BY, GROUP BY, DISTINCT, INSERT and UPDATE, the index
// shortcut of a single MIN, MAX or COUNT(*), and the extra hold a live result
// takes on its table.
#include <gtest/gtest.h>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/storage/DatabaseManager.h"
#include "dbengine/storage/SessionManager.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

// Prepares statements, mostly without running them, and reads the flags Prepare leaves on the
// statement and its query manager. Table t is built so that its columns take different paths: k
// has a plain index, name one that ignores case, j none, and m is a BLOB. Prepared turns an engine
// error into a null result with the message in error, so a loop over cases can examine failures as
// well. The last two tests watch state outside the statement instead: the hold count of a shared
// table and the rights a session is asked for.
class SqlPrepare : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    // Index "byk" on k; "bynamenc" on name without regard to case.
    Fill("t",
         {{"k", kTypeInteger}, {"name", kTypeString, 10}, {"m", kTypeBlob, 0, kSubTypeMemo}, {"j", kTypeInteger}},
         {{int64_t{1}, std::string("B"), FieldValue{}, int64_t{1}},
          {int64_t{2}, std::string("a"), FieldValue{}, int64_t{2}}},
         {IndexShape{"byk", {1}, {}}, IndexShape{"bynamenc", {2}, {}, false, true}});
    Fill("u", {{"k", kTypeInteger}, {"x", kTypeInteger}}, {{int64_t{1}, int64_t{7}}});
  }

  // The prepared statement, or nil with the message in `error`.
  std::unique_ptr<TOstrakStatementManager> Prepared(const std::string& text, bool live = true) {
    auto s = NewStatement();
    s->RequestLive = live;
    // Overwritten by each call, so it is empty after a success and never carries a message over
    // from an earlier case.
    error = EngineMessageOf([&] { s->Prepare(text, 1, 1); });
    // The move must be written out: s is an operand of the conditional here, not the returned
    // expression itself, so it would not be moved implicitly.
    return error.empty() ? std::move(s) : nullptr;
  }

  std::string error;
};

// A request alone is not enough. ORDER BY k can follow index byk, so that result stays live,
// whereas ORDER BY j has no index to follow. TOP, DISTINCT, INTO, a join or an IN sub-query also
// rule it out. A calculated column such as k * 2 does not, but a cast to BLOB does.
TEST_F(SqlPrepare, LiveOnlyWhenTheTableItselfCanServeTheResult) {
  const struct {
    const char* text;
    bool requestLive;
    bool live;
  } cases[] = {
      {"SELECT k, name FROM t WHERE k > 1", true, true},
      {"SELECT k, name FROM t WHERE k > 1 ORDER BY k", true, true},
      {"SELECT k, k * 2 AS d FROM t", true, true},
      {"SELECT k FROM t", false, false},
      {"SELECT k FROM t ORDER BY k TOP 10", true, false},
      {"SELECT DISTINCT k FROM t", true, false},
      {"SELECT t.k FROM t, u WHERE t.k = u.k", true, false},
      {"SELECT k, j FROM t ORDER BY j", true, false},
      {"SELECT name FROM t ORDER BY name", true, false},  // only a NOCASE index on name
      {"SELECT k, name FROM t ORDER BY name NOCASE", true, true},
      {"SELECT k, CAST(name AS BLOB) AS b FROM t", true, false},
      {"SELECT k INTO r FROM t", true, false},
      {"SELECT k FROM t WHERE k IN (SELECT k FROM u)", true, false},
  };
  for (const auto& c : cases) {
    auto s = Prepared(c.text, c.requestLive);
    // ASSERT, because the lines below dereference s.
    ASSERT_NE(s, nullptr) << c.text << ": " << error;
    EXPECT_EQ(s->LiveResult, c.live) << c.text;
    EXPECT_EQ(s->ResultIsSourceCursor, c.live) << c.text;
  }
  // The source query of an INSERT into its own table is never live.
  auto insert = Prepared("INSERT INTO t SELECT * FROM t");
  ASSERT_NE(insert, nullptr) << error;
  EXPECT_FALSE(insert->GetQueryManager()->SubQueries.front()->LiveResult);
  // The table read here is not the one written, so the same kind of source query, first in
  // SubQueries, may be live. Prepared asks for a live result by default.
  auto other = Prepared("INSERT INTO u SELECT k, j FROM t");
  ASSERT_NE(other, nullptr) << error;
  EXPECT_TRUE(other->GetQueryManager()->SubQueries.front()->LiveResult);
}

TEST_F(SqlPrepare, ChecksFailAtTheirToken) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"SELECT k, name FROM t ORDER BY 3", "Expected column number but instead found 3"},
      {"SELECT k, m FROM t ORDER BY m", "Invalid ORDER BY BLOB column name in SELECT SQL statement at line 1, column 29"},
      {"SELECT k, m FROM t ORDER BY 2", "Invalid ORDER BY BLOB column number"},
      {"SELECT k FROM t ORDER BY zz", "Expected column name but instead found zz"},
      {"SELECT k, m FROM t GROUP BY m", "Invalid GROUP BY BLOB column name"},
      {"SELECT DISTINCT k, m FROM t", "Invalid DISTINCT BLOB column"},
      {"SELECT k FROM t HAVING k > 1", "A GROUP BY clause must exist in order to use the HAVING clause"},
      {"INSERT INTO t (k, name) VALUES (1)",
       "The number of columns must match match the number of values in INSERT SQL statement at line 1, column 19"},
      {"INSERT INTO t (k, name) VALUES (1, 'a', 3)",
       "The number of columns must match match the number of values in INSERT SQL statement at line 1, column 19"},
      {"UPDATE t SET u.x = 1 FROM t JOIN u ON t.k = u.k",
       "Only columns from the table being updated can be assigned a value"},
      {"UPDATE t SET zz = 1", "Expected column name but instead found zz"},
      {"INSERT INTO t (k) VALUES ('x')", "Expected"},
  };
  for (const auto& c : cases) {
    // This call also sets error, which the next line reads, so the two must keep their order.
    EXPECT_EQ(Prepared(c.text), nullptr) << c.text;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
  // DISTINCT with GROUP BY prepares as GROUP BY alone.
  auto grouped = Prepared("SELECT DISTINCT k FROM t GROUP BY k");
  ASSERT_NE(grouped, nullptr) << error;
  EXPECT_FALSE(grouped->GetQueryManager()->Distinct);
}

TEST_F(SqlPrepare, OrderByWith127ItemsSortsAnd128Fail) {
  std::string items;
  // Alternates j and k, starting and ending with j, for 127 items. With "j DESC" in front, the
  // full text below has 128.
  for (int i = 0; i < 127; ++i) items += std::string(items.empty() ? "" : ", ") + (i % 2 == 0 ? "j" : "k");
  const std::string text = "SELECT k, j FROM t ORDER BY j DESC, " + items;
  // Cutting at the last comma drops one item and leaves the permitted 127. The leading j DESC
  // already decides the order, as j differs in the two rows, so row 2 comes before row 1 and the
  // repeated items change nothing.
  EXPECT_EQ(Ordered(text.substr(0, text.rfind(','))), "2\t2|1\t1");
  EXPECT_EQ(Prepared(text), nullptr);
  EXPECT_NE(error.find("Maximum number of ORDER BY columns (127) exceeded"), std::string::npos) << error;
}

// The shortcut needs one aggregate over a plain column with a fitting index, or COUNT(*) alone.
// MAX(k) takes index 1, byk. COUNT(*) is usable with index number 0, the same number the refused
// cases have, so the number says nothing without the flag.
TEST_F(SqlPrepare, AggregateIndexShortcut) {
  Fill("cs", {{"name", kTypeString, 10}}, {{std::string("B")}, {std::string("a")}}, {IndexShape{"byname", {1}, {}}});
  const struct {
    const char* text;
    bool usable;
    uint8_t index;
  } cases[] = {
      {"SELECT COUNT(*) FROM t", true, 0},
      {"SELECT MAX(k) FROM t", true, 1},
      {"SELECT MIN(j) FROM t", false, 0},
      {"SELECT MIN(name) FROM t", false, 0},  // its only index ignores case
      {"SELECT MIN(name) FROM cs", true, 1},
      {"SELECT COUNT(*), MAX(k) FROM t", false, 0},
      {"SELECT MAX(k + 1) FROM t", false, 0},
  };
  for (const auto& c : cases) {
    auto s = Prepared(c.text);
    ASSERT_NE(s, nullptr) << c.text << ": " << error;
    const TOstrakQueryManager& q = *s->GetQueryManager();
    EXPECT_TRUE(q.AggregatesWithoutGroupBy) << c.text;
    // An aggregate without a GROUP BY clause still counts as a grouped query, so code that tests
    // HasGroupBy alone meets these statements too.
    EXPECT_TRUE(q.HasGroupBy) << c.text;
    EXPECT_EQ(q.AggregateIndexUsable, c.usable) << c.text;
    EXPECT_EQ(q.AggregateIndexNumber, c.index) << c.text;
  }
}

TEST_F(SqlPrepare, LiveResultHoldIsGivenBackWhenTheStatementGoes) {
  // Keeps t open for the whole test, so that the table pointer stays valid and its count can be
  // read after the statements are gone.
  auto keeper = OpenCursor(*own, "t", false);
  TOstrakTableManager* table = keeper->Table();
  const uint16_t holds = table->HoldCount;
  {
    auto s = Prepared("SELECT k FROM t WHERE k > 0");
    ASSERT_NE(s, nullptr) << error;
    // Compared with the count taken before, since keeper's own cursor may account for holds.
    EXPECT_EQ(table->HoldCount, holds + 1);
  }
  // Here FreeStatement runs before the destructor, while the block above relied on the destructor
  // alone. The final count must be back at its start either way: a hold kept each time would add
  // 1000, and one given back twice would take the count below it.
  for (int i = 0; i < 1000; ++i) {
    auto s = NewStatement();
    s->RequestLive = true;
    s->Prepare("SELECT k FROM t", 1, 1);
    s->FreeStatement();
  }
  EXPECT_EQ(table->HoldCount, holds);
}

// A server session checks each statement's right on the database it reaches
// by name.
TEST_F(SqlPrepare, ServerSessionsCheckTheStatementsRight) {
  engine.ServerEngine = true;
  std::vector<int32_t> checked;
  // Only the name "db" leads to the test folder; another name raises the engine's error, so a
  // statement that reached a wrong database would fail to prepare.
  db.Session->OnDatabaseDirectory = [&](const std::string& name, std::string& directory) {
    if (name != "db") GetEngineManager()->RaiseError(OSTRAK_REMOTENODB);
    directory = folder.Path();
  };
  db.Session->OnDatabaseRights = [&](const std::string&, uint32_t& rights) { rights = 0x7FF; };
  // Records the right and refuses nothing, so preparation goes on and the list shows every check
  // in the order it was made.
  db.Session->OnCheckDatabaseRight = [&](TOstrakDatabaseManager*, int32_t right) { checked.push_back(right); };
  const struct {
    const char* text;
    std::vector<int32_t> rights;
  } cases[] = {
      {"SELECT k FROM t", {0}},
      {"INSERT INTO u (k) VALUES (1)", {0, 1}},
      {"UPDATE u SET x = 1", {0, 2}},
      {"DELETE FROM u", {0, 3}},
      {"EMPTY TABLE u", {3}},
      {"CREATE TABLE n (a INTEGER)", {4}},
      {"DROP TABLE u", {6}},
      {"START TRANSACTION", {}},
  };
  for (const auto& c : cases) {
    checked.clear();
    // Nothing is executed, so DROP TABLE u and the others leave the tables in place for the cases
    // after them.
    auto s = Prepared(c.text);
    // An ASSERT here could leave the test before ServerEngine is set back below.
    EXPECT_NE(s, nullptr) << c.text << ": " << error;
    // Compares order as well as content: the statements that change rows check right 0 first and
    // then their own, for example 0 and 2 for UPDATE, while EMPTY, CREATE and DROP check a single
    // right.
    EXPECT_EQ(checked, c.rights) << c.text;
  }
  engine.ServerEngine = false;
}

}  // namespace
}  // namespace ostrak::testing
