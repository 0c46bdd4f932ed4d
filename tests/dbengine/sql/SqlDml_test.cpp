// INSERT, UPDATE and DELETE: values and their conversion, the walk over the
// target, the statement's own transaction with its interim commits, the
// user's transaction, BLOBs and @@IDENTITY.
#include <gtest/gtest.h>

#include <algorithm>

#include "dbengine/core/EngineManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/sql/SqlRun.h"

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
  // Runs a data-changing statement; its rows affected.
  uint32_t Exec(const std::string& sql) {
    Rows(sql);
    return statement->RowsAffected;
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
      {"INSERT INTO t (k, s) VALUES (12.0, 'x')", 1, "1\ta\t10|12\tx\t\\N|2\tb\t20|3\tc\t\\N|4\td\t40"},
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
  EXPECT_NE(EngineMessageOf([&] { Exec("INSERT INTO t (k) VALUES ('12')"); }).find("but instead found '12'"),
            std::string::npos);
  const std::string message = EngineMessageOf([&] { Exec("INSERT INTO t (k) VALUES (1e30)"); });
  EXPECT_NE(message.find("Internal error: type mismatch between column k and constant value 1"), std::string::npos)
      << message;
  EXPECT_NE(message.find(" in INSERT statement"), std::string::npos) << message;
  const std::string update = EngineMessageOf([&] { Exec("UPDATE t SET n = n * 1e30 WHERE k = 1"); });
  EXPECT_NE(update.find("type mismatch between column n and constant value 1"), std::string::npos) << update;
  EXPECT_NE(update.find(" in UPDATE statement"), std::string::npos) << update;
  EXPECT_EQ(Rows("SELECT k FROM t").size(), 4u) << "the failed row is not appended";
}

}  // namespace
}  // namespace ostrak::testing
