// INSERT, UPDATE and DELETE against sqlite3: the same seeded tables in both
// engines, then a script of data changes; after every step the rows affected
// (sqlite's changes()) and the whole changed table must agree. The language
// mapping is SqlDiffData.h's; besides it:
//
//   ours                                   sqlite3
//   UPDATE t SET c = u.x FROM t            UPDATE t SET c = (SELECT x FROM u
//     INNER JOIN u ON u.id = t.id            WHERE u.id = t.id) WHERE EXISTS
//     (each row of t joins once)             (SELECT 1 FROM u WHERE u.id = t.id)
//   rows affected                          changes()
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/dbengine/sql/SqlDiff.h"

namespace ostrak::testing {
namespace {

struct DmlStep {
  std::string Ours;
  std::string Sqlite;
  std::string Table;  // the table compared after the step
};

class SqlDiffDml : public SqlDiffTest {
 protected:
  void SetUp() override {
    std::uniform_int_distribution<int> small(0, 9), pick(0, 5);
    const char* words[] = {"ab", "abc", "b", "Rossi", "bianchi", "z"};
    std::vector<std::vector<FieldValue>> t, u;
    for (int64_t id = 1; id <= 80; ++id) {
      const int r = small(rng);
      t.push_back({id, r == 0 ? FieldValue{} : FieldValue{int64_t{small(rng)}},
                   r == 1 ? FieldValue{} : FieldValue{int64_t{small(rng) * 10 - 30}},
                   r == 2 ? FieldValue{} : FieldValue{std::string(words[pick(rng)])}});
    }
    for (int64_t id = 1; id <= 80; id += 3) u.push_back({id, int64_t{small(rng)}});
    AddTable("t",
             {{{"id", kTypeInteger}, "INTEGER PRIMARY KEY"},
              {{"k", kTypeInteger}, "INTEGER"},
              {{"n", kTypeInteger}, "INTEGER"},
              {{"s", kTypeString, 12}, "TEXT"}},
             t, {IndexShape{"byk", {2}, {}, false}}, IndexShape{"", {1}, {}, true});
    AddTable("u", {{{"id", kTypeInteger}, "INTEGER"}, {{"m", kTypeInteger}, "INTEGER"}}, u);
    std::vector<std::vector<FieldValue>> laps;
    for (int64_t transp = 1; transp <= 4; ++transp) {
      for (int64_t lap = 1; lap <= 25; ++lap)
        laps.push_back({transp, lap, int64_t{50000 + small(rng) * 7}});
    }
    // Our primary key is (transp, nGiro); sqlite's table needs none for the
    // comparison.
    AddTable("giriGaraFree",
             {{{"transp", kTypeInteger}, "INTEGER"},
              {{"nGiro", kTypeInteger}, "INTEGER"},
              {{"tempo", kTypeInteger}, "INTEGER"}},
             laps, {}, IndexShape{"", {1, 2}, {}, true});
  }

  // Runs the steps in both engines and compares after each one.
  void CheckSteps(const std::vector<DmlStep>& steps) {
    for (const auto& step : steps) {
      const std::string error = EngineMessageOf([&] { Rows(step.Ours); });
      ASSERT_EQ(error, "") << step.Ours;
      const uint32_t affected = statement->RowsAffected;
      std::vector<std::string> ours = Rows("SELECT * FROM " + step.Table);
      peer.Exec(step.Sqlite);
      EXPECT_EQ(std::to_string(affected), PeerRows("SELECT changes()").at(0)) << step.Ours;
      std::vector<std::string> theirs = PeerRows("SELECT * FROM " + step.Table);
      for (auto& line : ours) line = Trimmed(line);
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs) << step.Ours;
    }
  }

 private:
  // Trailing blanks of each field go (fixed-width texts).
  static std::string Trimmed(const std::string& line) {
    std::string out;
    size_t start = 0;
    while (true) {
      const size_t tab = line.find('\t', start);
      std::string field =
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
      while (!field.empty() && field.back() == ' ') field.pop_back();
      out += field;
      if (tab == std::string::npos) break;
      out += '\t';
      start = tab + 1;
    }
    return out;
  }
};

TEST_F(SqlDiffDml, ScriptedChanges) {
  CheckSteps({
      {"INSERT INTO t (id, k, n, s) VALUES (100, NULL, 7, 'new')",
       "INSERT INTO t (id, k, n, s) VALUES (100, NULL, 7, 'new')", "t"},
      {"INSERT INTO t (id, s) VALUES (101, 'x')", "INSERT INTO t (id, s) VALUES (101, 'x')", "t"},
      {"INSERT INTO t (id, k, n) SELECT id + 200, m, m * 3 FROM u WHERE m > 4",
       "INSERT INTO t (id, k, n) SELECT id + 200, m, m * 3 FROM u WHERE COALESCE(m > 4, 0)", "t"},
      {"UPDATE t SET n = n * 2 + 1 WHERE k < 5",
       "UPDATE t SET n = n * 2 + 1 WHERE COALESCE(k < 5, 0)", "t"},
      {"UPDATE t SET s = s + '!' WHERE n >= 0 AND s LIKE 'a%'",
       "UPDATE t SET s = COALESCE(s, '') || '!' WHERE COALESCE(n >= 0, 0) AND COALESCE(s LIKE "
       "'a%', 0)",
       "t"},
      {"UPDATE t SET k = NULL, n = k WHERE id BETWEEN 10 AND 20",
       "UPDATE t SET k = NULL, n = k WHERE id BETWEEN 10 AND 20", "t"},
      {"UPDATE t SET n = u.m FROM t INNER JOIN u ON u.id = t.id WHERE t.k > 2",
       "UPDATE t SET n = (SELECT m FROM u WHERE u.id = t.id) WHERE EXISTS (SELECT 1 FROM u WHERE "
       "u.id = t.id) "
       "AND COALESCE(t.k > 2, 0)",
       "t"},
      {"DELETE FROM t WHERE n < 0 OR s = 'z'", "DELETE FROM t WHERE COALESCE(n < 0, 0) OR s IS 'z'",
       "t"},
      {"DELETE FROM t WHERE id IN (3, 6, 9, 12, 40)", "DELETE FROM t WHERE id IN (3, 6, 9, 12, 40)",
       "t"},
      // The WHERE column is the key the update moves: an optimised condition
      // whose rows leave it as they change.
      {"UPDATE t SET id = id + 500 WHERE id < 60", "UPDATE t SET id = id + 500 WHERE id < 60", "t"},
      {"UPDATE t SET k = k + 1 WHERE k >= 3", "UPDATE t SET k = k + 1 WHERE COALESCE(k >= 3, 0)",
       "t"},
      {"UPDATE t SET id = id + 1000", "UPDATE t SET id = id + 1000", "t"},
      // A key-moving UPDATE meets every record once.
      {"UPDATE giriGaraFree SET nGiro = nGiro + 1000",
       "UPDATE giriGaraFree SET nGiro = nGiro + 1000", "giriGaraFree"},
      {"DELETE FROM giriGaraFree WHERE tempo > 50030 AND transp <> 2",
       "DELETE FROM giriGaraFree WHERE tempo > 50030 AND transp <> 2", "giriGaraFree"},
      {"DELETE FROM t", "DELETE FROM t", "t"},
  });
}

}  // namespace
}  // namespace ostrak::testing
