// A join whose target no index answers keeps every record of the target from
// one pass, by the joined column's value, and serves each driver row from
// there: the rows, their order and the null-extended rows stay those of the
// target's filter evaluated per driver row (a condition the pass does not
// take: "AND u.id <> 0"). Changes committed by another session or process
// between two executions of the prepared join, or while it runs, are seen.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/DatabaseLockManager.h"
#include "dbengine/storage/DatabaseManager.h"
#include "tests/dbengine/sql/JoinCommitOrder.h"
#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {
namespace {

using ScannedJoinTargets = MidJoinCommits;

// The same joins over an unindexed target, kept from one pass and filtered
// per driver row, in result order: key types that agree byte for byte and
// ones that do not (those keep the filter), NULL keys on both sides,
// repeated keys, driver values the target lacks, deleted records, INNER and
// LEFT OUTER, and a second target joined below the first.
TEST_F(ScannedJoinTargets, RowsAreThoseOfTheFilteredTarget) {
  struct Case {
    const char* Name;
    uint8_t DriverType, TargetType;
  };
  const Case cases[] = {
      {"small integers", kTypeSmallInt, kTypeSmallInt},
      {"integers", kTypeInteger, kTypeInteger},
      {"large integers", kTypeLargeInt, kTypeLargeInt},
      {"an integer driver, a small integer target", kTypeInteger, kTypeSmallInt},
      {"an integer driver, a large integer target", kTypeInteger, kTypeLargeInt},
      {"an integer driver, a float target", kTypeInteger, kTypeFloat},
  };
  const auto key = [](int i, int nulls) -> FieldValue {
    if (i % nulls == 0) return std::monostate{};
    return int64_t{i % 23 - 5};  // negative values too
  };
  struct Join {
    const char* Kept;
    const char* Filtered;
  };
  const Join joins[] = {
      {"SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k",
       "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0"},
      {"SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON d.k = u.k",
       "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON d.k = u.k AND u.id <> 0"},
      {"SELECT d.id, u.id FROM d INNER JOIN u ON u.k = d.k",
       "SELECT d.id, u.id FROM d INNER JOIN u ON u.k = d.k AND u.id <> 0"},
      {"SELECT d.id, u.id, v.id FROM d LEFT OUTER JOIN u ON u.k = d.k LEFT OUTER JOIN v ON v.k = d.id",
       "SELECT d.id, u.id, v.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0 "
       "LEFT OUTER JOIN v ON v.k = d.id AND v.id <> 0"},
      {"SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k UNION SELECT d.id, d.id FROM d",
       "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0 UNION SELECT d.id, d.id FROM d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::vector<FieldValue>> driver, target, below;
    for (int i = 1; i <= 70; ++i) driver.push_back({int64_t{i}, key((i * 7) % 70, 17)});
    for (int i = 1; i <= 45; ++i) target.push_back({int64_t{100 + i}, key(i * 3, 13)});
    for (int i = 1; i <= 30; ++i) below.push_back({int64_t{300 + i}, int64_t{i % 11 * 7}});
    Fill("d", {{"id", kTypeInteger}, {"k", c.DriverType}}, driver);
    Fill("u", {{"id", kTypeInteger}, {"k", c.TargetType}}, target);
    Fill("v", {{"id", kTypeInteger}, {"k", kTypeInteger}}, below);
    Exec("DELETE FROM u WHERE id IN (104, 117, 133, 140)");
    for (const Join& j : joins) {
      SCOPED_TRACE(j.Kept);
      const std::string kept = Ordered(j.Kept);
      EXPECT_EQ(kept, Ordered(j.Filtered));
      EXPECT_NE(kept.find("\t1"), std::string::npos);  // some rows joined
    }
    for (const char* name : {"d", "u", "v"}) Exec(std::string("DROP TABLE ") + name);
  }
}

// A prepared join executed twice keeps the target's rows between the
// executions while the target is unchanged. A change committed between them
// by another session of this process or by another process is seen by the
// second execution; with none it gives the rows of the first.
TEST_F(ScannedJoinTargets, APreparedJoinSeesWhatWasCommittedBetweenItsExecutions) {
  const std::vector<FieldShape> fields = {{"id", kTypeInteger}, {"k", kTypeInteger}};
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t id = 1; id <= 12; ++id) rows.push_back({id, (id - 1) % 4 + 1});
  Fill("d", fields, rows);
  constexpr const char* kJoin = "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k";
  constexpr const char* kFiltered = "SELECT d.id, u.id FROM d LEFT OUTER JOIN u ON u.k = d.k AND u.id <> 0";
  struct Case {
    const char* Edit;
    const char* Sql;  // none: nothing changes
  };
  const Case cases[] = {
      {"nothing changed", nullptr},
      {"a row of key 1 added", "INSERT INTO u (id, k) VALUES (13, 1)"},
      {"a row of a key without rows added", "INSERT INTO u (id, k) VALUES (13, 4)"},
      {"a row of key 1 deleted", "DELETE FROM u WHERE id = 14"},
      {"a row of key 1 moved to key 3", "UPDATE u SET k = 3 WHERE id = 14"},
      {"key 2's row moved to key 1", "UPDATE u SET k = 1 WHERE id = 11"},
      {"a row's other field changed", "UPDATE u SET id = 15 WHERE id = 12"},
  };
  enum Writer { kOtherSession, kOtherProcess };
  for (const Writer by : {kOtherSession, kOtherProcess}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Edit) + (by == kOtherSession ? ", another session" : ", another process"));
      Fill("u", fields,
           {{int64_t{10}, int64_t{1}}, {int64_t{11}, int64_t{2}}, {int64_t{12}, int64_t{3}}, {int64_t{14}, int64_t{1}}});
      const std::string before = Ordered(kFiltered);
      {
        TOstrakStatementManager join(db.Db.get());
        join.Prepare(kJoin, 1, 1);
        TOstrakCursor* first = ExecutePrepared(join);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(JoinLines(ResultLines(*first), false), before);
        if (c.Sql != nullptr) CommitElsewhere(c.Sql, by == kOtherProcess);
        TOstrakCursor* second = ExecutePrepared(join);
        ASSERT_NE(second, nullptr);
        const std::string after = JoinLines(ResultLines(*second), false);
        if (c.Sql != nullptr) {
          EXPECT_NE(after, before);
        }
        EXPECT_EQ(after, Ordered(kFiltered));
      }
      Exec("DROP TABLE u");
    }
  }
}

// Another process changes the target while the join pauses; it commits at a
// yield of a read lock (every second read here), between two driver rows or
// between two target rows of one, as the pause falls. Every row given
// satisfies the join's condition, and each driver row gets its key's rows
// as before the commit or as after it: before up to some row, after from
// there on, and the last driver rows after it.
TEST_F(ScannedJoinTargets, AnotherProcesssCommitDuringTheJoinIsSeenByTheRowsAfterIt) {
  // Pauses a step apart: the commit lands at every place in the cycle of
  // driver rows and target reads (ten steps: keys 1, 2, 3 with 2, 1, 1
  // rows, a step for each driver row, each target row and each end).
  ExpectEditsSeenInMidJoin(
      "u", {}, 60, 70,
      {{"a row of key 1 added", "INSERT INTO u (id, k) VALUES (13, 1)", {{1, "10,13,14"}}},
       {"a row of key 1 moved to key 3",
        "UPDATE u SET k = 3 WHERE id = 14",
        {{1, "10"}, {3, "12,14"}}},
       {"key 2's row moved to key 1",
        "UPDATE u SET k = 1 WHERE id = 11",
        {{1, "10,11,14"}, {2, ""}}}});
}

}  // namespace
}  // namespace ostrak::testing
