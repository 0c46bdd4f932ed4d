// Joins against sqlite3 (the mapping is in SqlDiffData.h): INNER, LEFT and
// RIGHT joins written with JOIN or through WHERE, of two and three tables,
// nested LEFT joins and the anti-join, then seeded join shapes with seeded
// conditions. Joins nest in the engine: a join written after an outer join
// and starting from its target belongs to the target's side, which sqlite3
// writes with parentheses.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlDiffData.h"

namespace ostrak::testing {
namespace {

// Run without indexes and with the join keys indexed: a target whose
// condition one index answers is then sought by key instead of filtered.
class SqlDiffJoin : public SqlDiffTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { AddDiffTables(*this, rng, 40, 30, 12, GetParam()); }
};

TEST_P(SqlDiffJoin, HandWrittenPairs) {
  const std::vector<DiffCase> cases = {
      {"SELECT a.id, b.id FROM a INNER JOIN b ON a.k = b.k", "SELECT a.id, b.id FROM a INNER JOIN b ON a.k IS b.k"},
      {"SELECT a.id, b.id FROM a, b WHERE a.k = b.k", "SELECT a.id, b.id FROM a, b WHERE a.k IS b.k"},
      {"SELECT a.id, b.id FROM a, b WHERE a.k = b.k NOWHEREJOINS", "SELECT a.id, b.id FROM a, b WHERE a.k IS b.k"},
      {"SELECT a.id, b.id FROM a, b WHERE b.k = a.k AND b.m > 2",
       "SELECT a.id, b.id FROM a, b WHERE b.k IS a.k AND COALESCE(b.m > 2, 0)"},
      {"SELECT a.id, b.id FROM a LEFT OUTER JOIN b ON a.k = b.k",
       "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k IS b.k"},
      {"SELECT a.id, b.id, b.t FROM a LEFT OUTER JOIN b ON a.k = b.k AND b.m = 3",
       "SELECT a.id, b.id, b.t FROM a LEFT JOIN b ON a.k IS b.k AND b.m IS 3"},
      {"SELECT a.id, b.id FROM a LEFT OUTER JOIN b ON a.k = b.k WHERE b.id IS NULL",
       "SELECT a.id, b.id FROM a LEFT JOIN b ON a.k IS b.k WHERE b.id IS NULL"},
      {"SELECT a.id, b.id FROM a RIGHT OUTER JOIN b ON a.k = b.k",
       "SELECT a.id, b.id FROM b LEFT JOIN a ON a.k IS b.k"},
      {"SELECT a.id, b.id FROM a RIGHT OUTER JOIN b ON a.k = b.k WHERE a.n > 4",
       "SELECT a.id, b.id FROM b LEFT JOIN a ON a.k IS b.k WHERE COALESCE(a.n > 4, 0)"},
      {"SELECT a.id, b.id, c.id FROM a INNER JOIN b ON a.k = b.k INNER JOIN c ON b.m = c.m",
       "SELECT a.id, b.id, c.id FROM a JOIN b ON a.k IS b.k JOIN c ON b.m IS c.m"},
      {"SELECT a.id, b.id, c.id FROM a, b, c WHERE a.k = b.k AND b.m = c.m AND a.n > 4",
       "SELECT a.id, b.id, c.id FROM a, b, c WHERE a.k IS b.k AND b.m IS c.m AND COALESCE(a.n > 4, 0)"},
      {"SELECT a.id, b.id, c.id FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON b.m = c.m",
       "SELECT a.id, b.id, c.id FROM a LEFT JOIN b ON a.k IS b.k LEFT JOIN c ON b.m IS c.m"},
      {"SELECT a.id, c.w FROM a LEFT OUTER JOIN b ON a.k = b.k LEFT OUTER JOIN c ON b.m = c.m WHERE c.id IS NULL",
       "SELECT a.id, c.w FROM a LEFT JOIN b ON a.k IS b.k LEFT JOIN c ON b.m IS c.m WHERE c.id IS NULL"},
      {"SELECT a.id, b.id, c.id FROM a LEFT OUTER JOIN b ON a.k = b.k INNER JOIN c ON b.m = c.m",
       "SELECT a.id, b.id, c.id FROM a LEFT JOIN (b JOIN c ON b.m IS c.m) ON a.k IS b.k"},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON a.k = b.k NOJOINOPTIMIZE",
       "SELECT a.id, b.id FROM a JOIN b ON a.k IS b.k"},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON a.k = b.k JOINOPTIMIZECOSTS",
       "SELECT a.id, b.id FROM a JOIN b ON a.k IS b.k"},
      {"SELECT a.id, c.id FROM a, c WHERE a.n > c.m AND c.m > 5",
       "SELECT a.id, c.id FROM a, c WHERE COALESCE(a.n > c.m, 0) AND COALESCE(c.m > 5, 0)"},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON a.k = b.k WHERE a.s LIKE 'a%' OR b.t LIKE 'b%'",
       "SELECT a.id, b.id FROM a JOIN b ON a.k IS b.k WHERE COALESCE(a.s LIKE 'a%', 0) OR COALESCE(b.t LIKE 'b%', 0)"},
      {"SELECT DISTINCT a.k, b.m FROM a INNER JOIN b ON a.k = b.k",
       "SELECT DISTINCT a.k, b.m FROM a JOIN b ON a.k IS b.k"},
      {"SELECT a.id, b.id FROM a INNER JOIN b ON a.k = b.k ORDER BY a.id, b.id TOP 6",
       "SELECT a.id, b.id FROM a JOIN b ON a.k IS b.k ORDER BY a.id, b.id LIMIT 6", true},
  };
  Check(cases);
}

TEST_P(SqlDiffJoin, SeededJoins) {
  const char* const oursJoins[] = {"INNER JOIN", "LEFT OUTER JOIN", "RIGHT OUTER JOIN"};
  // sqlite3 writes a RIGHT join as the swapped LEFT join.
  const char* const sqliteJoins[] = {"a JOIN b", "a LEFT JOIN b", "b LEFT JOIN a"};
  std::vector<DiffCase> cases;
  for (int i = 0; i < 160; ++i) {
    const int first = static_cast<int>(rng() % 4);  // 3: through WHERE
    const bool three = rng() % 2 == 0;
    // A RIGHT join below a LEFT one makes a table the target of two joins,
    // which the engine refuses; the second join is INNER or LEFT.
    const int second = static_cast<int>(rng() % 2);
    const DiffText where = RandomCondition(rng, "a", 2);
    std::string ours = "SELECT a.id, b.id" + std::string(three ? ", c.id" : "") + " FROM ";
    std::string sqlite = ours;
    std::string oursWhere, sqliteWhere;
    if (first == 3) {
      ours += "a, b";
      sqlite += "a, b";
      oursWhere = "a.k = b.k";
      sqliteWhere = "a.k IS b.k";
    } else {
      ours += std::string("a ") + oursJoins[first] + " b ON a.k = b.k";
      sqlite += std::string(sqliteJoins[first]) + " ON a.k IS b.k";
    }
    if (three) {
      if (first == 3) {
        ours += ", c";
        sqlite += ", c";
        oursWhere += " AND b.m = c.m";
        sqliteWhere += " AND b.m IS c.m";
      } else if (first == 1 && second == 0) {
        // Joins nest: an INNER join below the outer-joined b belongs to b's
        // side, so a row of a without a (b, c) pair stays, null-extended.
        ours += " INNER JOIN c ON b.m = c.m";
        sqlite = "SELECT a.id, b.id, c.id FROM a LEFT JOIN (b JOIN c ON b.m IS c.m) ON a.k IS b.k";
      } else {
        ours += std::string(" ") + oursJoins[second] + " c ON b.m = c.m";
        sqlite += std::string(second == 0 ? " JOIN" : " LEFT JOIN") + " c ON b.m IS c.m";
      }
    }
    if (rng() % 3 != 0) {
      oursWhere += (oursWhere.empty() ? "" : " AND ") + ("(" + where.Ours + ")");
      sqliteWhere += (sqliteWhere.empty() ? "" : " AND ") + ("(" + where.Sqlite + ")");
    }
    if (!oursWhere.empty()) {
      ours += " WHERE " + oursWhere;
      sqlite += " WHERE " + sqliteWhere;
    }
    cases.push_back({ours, sqlite, false});
  }
  EXPECT_EQ(Check(cases), cases.size());
}

INSTANTIATE_TEST_SUITE_P(KeysIndexed, SqlDiffJoin, ::testing::Bool());

// Joins over a target "keyed" (its join field indexed, so it is sought) and
// over the same rows in "plain" (filtered): "@" in a shape stands for the
// target table, and both give the same rows in the same order.
class SoughtJoinTargets : public SqlRunTest {
 protected:
  void ExpectKeyedAsPlain(const std::vector<std::string>& shapes) {
    for (const std::string& shape : shapes) {
      const size_t at = shape.find('@');
      const std::string keyed = std::string(shape).replace(at, 1, "keyed");
      const std::string plain = std::string(shape).replace(at, 1, "plain");
      SCOPED_TRACE(keyed);
      EXPECT_EQ(Ordered(keyed), Ordered(plain));
    }
  }
};

// A sought target gives its rows in the order its filter gives them (record
// number order), also after deletes and appends reused slots, and with
// outer-join null rows.
TEST_F(SoughtJoinTargets, KeepTheFilteredOrder) {
  const std::vector<FieldShape> fields = {{"id", kTypeInteger}, {"k", kTypeInteger}};
  std::vector<std::vector<FieldValue>> rows;
  for (int64_t i = 1; i <= 60; ++i) rows.push_back({i, i % 7 == 0 ? FieldValue{} : FieldValue{i % 5}});
  Fill("d", fields, {{int64_t{1}, int64_t{0}}, {int64_t{2}, int64_t{3}}, {int64_t{3}, FieldValue{}},
                     {int64_t{4}, int64_t{9}}, {int64_t{5}, int64_t{1}}});
  Fill("keyed", fields, rows, {{"byK", {2}, {}, false}});
  Fill("plain", fields, rows);
  for (const char* table : {"keyed", "plain"}) {
    Exec(std::string("DELETE FROM ") + table + " WHERE id < 20 AND k = 1");
    Exec(std::string("INSERT INTO ") + table + " (id, k) VALUES (101, 1)");
    Exec(std::string("INSERT INTO ") + table + " (id, k) VALUES (102, 3)");
  }
  // Outer joins keep d the driver.
  ExpectKeyedAsPlain({"SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON d.k = t.k",
                      "SELECT d.id, t.id, t.k FROM d LEFT OUTER JOIN @ t ON t.k = d.k + 1",
                      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON t.k IN (d.k, 4)"});
}

// A driver value the index cannot answer (a text longer than the target's
// field) stops the seeking halfway: the filter takes over and still gives
// the target's rows in record-number order, not in the index's order.
TEST_F(SoughtJoinTargets, StoppingHalfwayKeepsTheFilteredOrder) {
  const std::vector<FieldShape> target = {{"id", kTypeInteger}, {"s", kTypeString, 4}};
  std::vector<std::vector<FieldValue>> rows;
  const char* const names[] = {"cd", "ab", "zz", "bb", "ab", "ca", "b"};
  for (int64_t i = 1; i <= 7; ++i) rows.push_back({i, std::string(names[i - 1])});
  Fill("keyed", target, rows, {{"byS", {2}, {}, false}});
  Fill("plain", target, rows);
  Fill("d", {{"id", kTypeInteger}, {"s", kTypeString, 12}},
       {{int64_t{1}, std::string("b")}, {int64_t{2}, std::string("c")}, {int64_t{3}, std::string("bbbbbbbbbb")},
        {int64_t{4}, std::string("a")}, {int64_t{5}, std::string("ca")}});
  ExpectKeyedAsPlain({"SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON t.s >= d.s",
                      "SELECT d.id, t.id FROM d INNER JOIN @ t ON t.s = d.s"});
}

// Targets sought by key per driver row against the same rows filtered: the
// key's field of each type, ascending, descending and case-insensitive
// indexes, drivers whose value repeats, is null, is the empty text, needs a
// conversion or comes from an expression.
TEST_F(SoughtJoinTargets, LookupsGiveTheFilteredRows) {
  const std::vector<FieldShape> target = {
      {"id", kTypeInteger}, {"k", kTypeInteger}, {"s", kTypeString, 6}, {"f", kTypeFloat}};
  std::vector<std::vector<FieldValue>> rows;
  const char* const texts[] = {"ab", "AB", "", "b", "zz", "Ab", "ab"};
  for (int64_t i = 1; i <= 40; ++i) {
    rows.push_back({i, i % 9 == 0 ? FieldValue{} : FieldValue{i % 6},
                    i % 8 == 0 ? FieldValue{} : FieldValue{std::string(texts[i % 7])},
                    i % 10 == 0 ? FieldValue{} : FieldValue{static_cast<double>(i % 4) / 2}});
  }
  Fill("plain", target, rows);
  Fill("ascending", target, rows, {{"byK", {2}, {}, false}, {"byS", {3}, {}, false}, {"byF", {4}, {}, false}});
  Fill("descending", target, rows,
       {{"byK", {2}, {1}, false}, {"byS", {3}, {1}, false}, {"byF", {4}, {1}, false}});
  Fill("anycase", target, rows, {{"byS", {3}, {}, false, true}});
  const std::vector<FieldShape> driver = {
      {"id", kTypeInteger}, {"k", kTypeInteger}, {"s", kTypeString, 12}, {"f", kTypeFloat}, {"w", kTypeSmallInt}};
  const FieldValue none;
  Fill("d", driver,
       {{int64_t{1}, int64_t{2}, std::string("ab"), 0.5, int64_t{3}},
        {int64_t{2}, int64_t{2}, std::string("ab"), 0.5, int64_t{3}},
        {int64_t{3}, none, none, none, none},
        {int64_t{4}, none, none, none, none},
        {int64_t{5}, int64_t{0}, std::string(""), 0.0, int64_t{0}},
        {int64_t{6}, int64_t{5}, std::string("AB"), 1.5, int64_t{5}},
        {int64_t{7}, int64_t{9}, std::string("abcdefghij"), 7.0, int64_t{-1}},
        {int64_t{8}, int64_t{1}, std::string("zz"), 1.0, int64_t{1}}});
  const char* const shapes[] = {
      "SELECT d.id, t.id FROM d INNER JOIN @ t ON t.k = d.k",
      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON d.k = t.k",
      "SELECT d.id, t.id FROM d INNER JOIN @ t ON t.s = d.s",
      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON t.s = d.s",
      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON UPPER(t.s) = UPPER(d.s)",
      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON t.f = d.f",
      "SELECT d.id, t.id FROM d LEFT OUTER JOIN @ t ON t.k = d.w",
      "SELECT d.id, t.id FROM d INNER JOIN @ t ON t.k = d.k + d.w - 3",
      "SELECT d.id, t.id, u.id FROM d INNER JOIN @ t ON t.k = d.k INNER JOIN @ u ON u.s = t.s",
  };
  for (const char* shape : shapes) {
    const std::string text(shape);
    std::string plain = text;
    for (size_t at; (at = plain.find('@')) != std::string::npos;) plain.replace(at, 1, "plain");
    const std::string expected = Ordered(plain);
    for (const char* table : {"ascending", "descending", "anycase"}) {
      std::string keyed = text;
      for (size_t at; (at = keyed.find('@')) != std::string::npos;) keyed.replace(at, 1, table);
      SCOPED_TRACE(keyed);
      EXPECT_EQ(Ordered(keyed), expected);
    }
  }
}

}  // namespace
}  // namespace ostrak::testing
