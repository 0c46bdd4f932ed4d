// INSERT, UPDATE and DELETE: values and their conversion, the walk over the
// target, the statement's own transaction with its interim commits, the
// user's transaction, BLOBs and @@IDENTITY.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "platform/TickSource.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

class SqlDml : public SqlRunTest {
 protected:
  void SetUp() override {
    Fill("t", {{"k", kTypeInteger}, {"s", kTypeString, 10}, {"n", kTypeInteger}},
         {{int64_t{1}, std::string("a"), int64_t{10}},
          {int64_t{2}, std::string("b"), int64_t{20}},
          {int64_t{3}, std::string("c"), FieldValue{}}});
  }
};

TEST_F(SqlDml, InsertUpdateDeleteChangeTheTableAndCountRows) {
  const struct {
    const char* sql;
    uint32_t affected;
    const char* table;
  } steps[] = {
      {"INSERT INTO t (k, s, n) VALUES (4, 'd', 40)", 1, "1\ta\t10|2\tb\t20|3\tc\t\\N|4\td\t40"},
      // A FLOAT value into an INTEGER column is converted.
      {"INSERT INTO t (k, s) VALUES (12.0, 'x')", 1,
       "1\ta\t10|12\tx\t\\N|2\tb\t20|3\tc\t\\N|4\td\t40"},
      {"UPDATE t SET n = n + 1 WHERE k < 3", 2, "1\ta\t11|12\tx\t\\N|2\tb\t21|3\tc\t\\N|4\td\t40"},
      {"UPDATE t SET n = 0 WHERE n IS NULL", 2, "1\ta\t11|12\tx\t0|2\tb\t21|3\tc\t0|4\td\t40"},
      // Every SET value is taken from the row as read.
      {"UPDATE t SET k = n, n = k WHERE k = 1", 1, "11\ta\t1|12\tx\t0|2\tb\t21|3\tc\t0|4\td\t40"},
      {"DELETE FROM t WHERE n = 0", 2, "11\ta\t1|2\tb\t21|4\td\t40"},
      {"INSERT INTO t SELECT k + 100, s, n FROM t WHERE k > 3", 2,
       "104\td\t40|11\ta\t1|111\ta\t1|2\tb\t21|4\td\t40"},
      {"DELETE FROM t", 5, ""},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Exec(step.sql), step.affected) << step.sql;
    EXPECT_EQ(Sorted("SELECT * FROM t"), step.table) << step.sql;
  }
}

TEST_F(SqlDml, ValuesThatDoNotFitTheColumn) {
  // A text longer than the column is cut to it (and ends there).
  EXPECT_EQ(Exec("UPDATE t SET s = REPEAT('x', 1000) WHERE k = 1"), 1u);
  EXPECT_EQ(Sorted("SELECT s FROM t WHERE k = 1"), "xxxxxxxxxx");
  EXPECT_EQ(Exec("INSERT INTO t (k, s) VALUES (9, REPEAT('y', 600))"), 1u);
  EXPECT_EQ(Sorted("SELECT s FROM t WHERE k = 9"), "yyyyyyyyyy");
  // A text constant for a number column is refused when the statement is
  // prepared; a value the conversion cannot bring into the column fails
  // when it is assigned.
  EXPECT_NE(EngineMessageOf([&] {
              Exec("INSERT INTO t (k) VALUES ('12')");
            }).find("but instead found '12'"),
            std::string::npos);
  const std::string message = EngineMessageOf([&] { Exec("INSERT INTO t (k) VALUES (1e30)"); });
  EXPECT_NE(message.find("Internal error: type mismatch between column k and constant value 1"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(" in INSERT statement"), std::string::npos) << message;
  const std::string update =
      EngineMessageOf([&] { Exec("UPDATE t SET n = n * 1e30 WHERE k = 1"); });
  EXPECT_NE(update.find("type mismatch between column n and constant value 1"), std::string::npos)
      << update;
  EXPECT_NE(update.find(" in UPDATE statement"), std::string::npos) << update;
  EXPECT_EQ(Rows("SELECT k FROM t").size(), 4u) << "the failed row is not appended";
}

TEST_F(SqlDml, PlanOfAnUpdateWithWhereAndJoins) {
  Fill("u", {{"k", kTypeInteger}, {"m", kTypeInteger}},
       {{int64_t{1}, int64_t{5}}, {int64_t{2}, int64_t{6}}}, {}, IndexShape{"", {1}, {}, true});
  // A clock that stands still: the plan says 0 seconds.
  platform::FakeTickSource ticks{1000};
  platform::ScopedTickSource scope{&ticks};
  std::string plan;
  Rows("UPDATE t SET n = u.m FROM t INNER JOIN u ON u.k = t.k WHERE t.n > 5 AND t.s <> 'zz'",
       &plan);
  EXPECT_EQ(statement->RowsAffected, 2u);
  EXPECT_EQ(plan, Golden("dml_update_join_plan.txt", plan));
  EXPECT_EQ(Sorted("SELECT k, n FROM t"), "1\t5|2\t6|3\t\\N");
}

// Bulk statements over a target of about 100 bytes a record: the default
// commit interval is 2 x 32768 / the physical record size (630 rows for
// the 104 bytes of a 100-byte record rounded up). The statements run on a
// database the session opened, as the program's do, so that the user's
// transaction and the statement's tables share one database.
class SqlDmlCommits : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    MakeTarget("target", 80);
    const uint16_t size = OpenCursor(*db.Db, "target", false)->GetPhysicalRecordSize();
    ASSERT_GE(size, 72);
    ASSERT_LE(size, 128) << "row 1000 must fall between the first and the second commit";
    interval = 65536u / size;
  }
  void TearDown() override {
    // The database frees the statements still registered with it.
    statement.reset();
    SqlStatementTest::TearDown();
  }
  uint32_t interval = 0;
  void MakeTarget(const std::string& name, uint16_t textSize) {
    Fill(name, {{"k", kTypeInteger}, {"pad", kTypeString, textSize}}, {}, {},
         IndexShape{"", {1}, {}, true});
  }
  // A source of `count` rows numbered from 1, with `repeatAt` (when given)
  // repeating key 1 so that the insert fails there.
  void MakeSource(uint32_t count, uint32_t repeatAt) {
    std::vector<std::vector<FieldValue>> rows;
    for (uint32_t i = 1; i <= count; ++i) rows.push_back({int64_t{i == repeatAt ? 1 : i}});
    Fill("source", {{"k", kTypeInteger}}, rows);
  }
  uint32_t Exec(const std::string& sql) {
    statement = NewStatement();
    Run(*statement, sql);
    return statement->RowsAffected;
  }
  size_t TargetRows() { return OpenCursor(*db.Db, "target", false)->GetRecordCount(); }
};

TEST_F(SqlDmlCommits, AFailedInsertKeepsTheRowsOfItsInterimCommits) {
  MakeSource(1400, 1000);
  EXPECT_NE(EngineMessageOf([&] { Exec("INSERT INTO target (k) SELECT k FROM source"); }), "");
  EXPECT_EQ(TargetRows(), interval) << "committed at the interval's row, rolled back from there";
  const auto& sources = statement->GetQueryManager()->SourceTables;
  ASSERT_FALSE(sources.empty());
  EXPECT_FALSE(sources.front()->Cursor->NoChangeCheck);
  EXPECT_FALSE(own->TransactionActive);
}

TEST_F(SqlDmlCommits, AFailedUpdateEndsItsTransactionAndADeleteFollows) {
  MakeSource(1400, 0);
  EXPECT_EQ(Exec("INSERT INTO target (k) SELECT k FROM source"), 1400u);
  // The first row the walk changes (k = 700) takes the key 1, which exists.
  EXPECT_NE(EngineMessageOf([&] { Exec("UPDATE target SET k = k - 699 WHERE k >= 700"); }), "");
  EXPECT_FALSE(own->TransactionActive);
  const auto& sources = statement->GetQueryManager()->SourceTables;
  EXPECT_FALSE(sources.front()->Cursor->NoChangeCheck) << "cleared after the error";
  EXPECT_EQ(Exec("DELETE FROM target WHERE k > 100 COMMIT INTERVAL 0"), 1300u);
  EXPECT_EQ(TargetRows(), 100u);
}

TEST_F(SqlDmlCommits, IntervalsThatWouldDivideByZeroCommitAtTheEndOnly) {
  MakeSource(300, 0);
  EXPECT_EQ(Exec("INSERT INTO target (k) SELECT k FROM source COMMIT INTERVAL 0"), 300u);
  EXPECT_EQ(Exec("DELETE FROM target"), 300u);
  engine.MaxTableDataBufferCount = 0;
  EXPECT_EQ(Exec("INSERT INTO target (k) SELECT k FROM source"), 300u);
  engine.MaxTableDataBufferCount = 8192;
  EXPECT_EQ(TargetRows(), 300u);
}

TEST_F(SqlDmlCommits, InsideTheUsersTransactionRowsGoWithItsRollback) {
  MakeSource(700, 0);
  Exec("START TRANSACTION");
  EXPECT_EQ(Exec("INSERT INTO target (k) SELECT k FROM source"), 700u);
  EXPECT_TRUE(own->TransactionActive);
  Exec("ROLLBACK");
  EXPECT_EQ(TargetRows(), 0u) << "no interim commit without COMMIT INTERVAL";
  Exec("START TRANSACTION");
  EXPECT_EQ(Exec("INSERT INTO target (k) SELECT k FROM source COMMIT INTERVAL 300"), 700u);
  Exec("ROLLBACK");
  EXPECT_EQ(TargetRows(), 600u) << "two interim commits of the user's transaction";
}

TEST_F(SqlDml, KeyMovingUpdateChangesEachRowOnce) {
  std::vector<std::vector<FieldValue>> laps;
  for (int64_t transp = 1; transp <= 3; ++transp) {
    for (int64_t lap = 1; lap <= 40; ++lap) laps.push_back({transp, lap});
  }
  Fill("giri", {{"transp", kTypeInteger}, {"nGiro", kTypeInteger}}, laps, {},
       IndexShape{"", {1, 2}, {}, true});
  EXPECT_EQ(Exec("UPDATE giri SET nGiro = nGiro + 1000"), 120u);
  const std::vector<std::string> rows =
      Rows("SELECT nGiro FROM giri WHERE nGiro < 1001 OR nGiro > 1040");
  EXPECT_TRUE(rows.empty()) << rows.front();
  EXPECT_EQ(Rows("SELECT nGiro FROM giri").size(), 120u);
}

TEST_F(SqlDml, BlobsIdentityAndProgress) {
  Fill("m",
       {{"id", kTypeInteger, 0, stAutoInc},
        {"memo", kTypeBlob, 0, kSubTypeMemo},
        {"v", kTypeInteger}},
       {});
  EXPECT_EQ(Exec("INSERT INTO m (memo, v) VALUES ('first note', 1)"), 1u);
  EXPECT_EQ(Exec("INSERT INTO m (memo, v) VALUES ('second', 2)"), 1u);
  EXPECT_EQ(Ordered("SELECT @@IDENTITY"), "2");
  EXPECT_EQ(Ordered("SELECT id, memo FROM m WHERE v = 1"), "1\tfirst note");
  EXPECT_EQ(Ordered("SELECT @@IDENTITY"), "2") << "a canned SELECT leaves it";
  EXPECT_EQ(Exec("UPDATE m SET memo = NULL WHERE v = 1"), 1u);
  EXPECT_EQ(Ordered("SELECT memo FROM m WHERE v = 1"), "\\N");
  EXPECT_EQ(Exec("UPDATE m SET memo = 'third' WHERE v = 1"), 1u);
  EXPECT_EQ(Ordered("SELECT memo FROM m WHERE v = 1"), "third");

  std::vector<std::vector<FieldValue>> rows;
  for (int64_t i = 0; i < 250; ++i) rows.push_back({i});
  Fill("p", {{"k", kTypeInteger}}, rows);
  for (const char* sql : {"DELETE FROM p WHERE k >= 10", "UPDATE p SET k = k + 1"}) {
    ProgressLog log;
    statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
    statement->QueryProgressHandler = log.Handler();
    statement->Prepare(sql, 1, 1);
    ExecutePrepared(*statement, nullptr, true);
    ASSERT_FALSE(log.Reported.empty()) << sql;
    EXPECT_EQ(log.Reported.back(), 100) << sql;
    EXPECT_TRUE(std::is_sorted(log.Reported.begin(), log.Reported.end())) << sql;
    EXPECT_LE(*std::max_element(log.Reported.begin(), log.Reported.end()), 100) << sql;
  }
  // A stop asked through the progress handler rolls the statement back.
  ProgressLog stop;
  stop.StopWhen = [](const std::vector<uint16_t>& reported) { return reported.back() >= 50; };
  statement = std::make_unique<TOstrakStatementManager>(db.Db.get());
  statement->QueryProgressHandler = stop.Handler();
  statement->Prepare("DELETE FROM p", 1, 1);
  ExecutePrepared(*statement, nullptr, true);
  EXPECT_EQ(Rows("SELECT k FROM p").size(), 10u);
  EXPECT_FALSE(db.Db->TransactionActive);
}

}  // namespace
}  // namespace ostrak::testing
