/*
 * Checks the sqlite3 peer against rows worked out by hand. One test covers how values turn into
 * text, with NULL kept apart from the word NULL; the other covers which calls raise and what a
 * failed script leaves behind. Each test has its own peer and so its own empty database.
 */
#include "tests/support/SqlitePeer.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrak_test {
namespace {

TEST(SqlitePeer, RowsComeBackAsTextWithNullApart) {
  SqlitePeer peer;
  peer.Exec(
      "CREATE TABLE laps(kart INTEGER, ms INTEGER, driver TEXT);"
      "INSERT INTO laps VALUES (7, 61234, 'Ann'), (3, 59870, NULL), (7, 60001, 'NULL');");
  // Dividing by 1000.0 gives a real, so 59870 reads back as "59.87" without a trailing zero, and
  // it sorts first.
  const auto rows = peer.Query("SELECT kart, ms / 1000.0, driver FROM laps ORDER BY ms");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SqlitePeer::Row{"3", "59.87", std::nullopt}));
  EXPECT_EQ(rows[1], (SqlitePeer::Row{"7", "60.001", "NULL"}));
  EXPECT_EQ(rows[2], (SqlitePeer::Row{"7", "61.234", "Ann"}));
  EXPECT_TRUE(peer.Query("SELECT * FROM laps WHERE kart = 99").empty());
}

TEST(SqlitePeer, FailuresRaiseWithTheStatement) {
  SqlitePeer peer;
  peer.Exec("CREATE TABLE t(a INTEGER PRIMARY KEY);INSERT INTO t VALUES (1);");
  try {
    peer.Exec("INSERT INTO t VALUES (2); INSERT INTO t VALUES (1);");
    FAIL() << "a duplicate key was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("INSERT INTO t VALUES (1)"), std::string::npos) << e.what();
  }
  // The rows are key 1 from the setup and key 2, which went in before the duplicate failed; with
  // no transaction open, each insert stands by itself.
  EXPECT_EQ(peer.Query("SELECT count(*) FROM t"), (std::vector<SqlitePeer::Row>{{"2"}}));
  EXPECT_THROW(peer.Query("SELECT nosuch FROM t"), std::runtime_error);
  EXPECT_THROW(peer.Query("SELECT 1; SELECT 2"), std::runtime_error);
}

}  // namespace
}  // namespace ostrak_test
