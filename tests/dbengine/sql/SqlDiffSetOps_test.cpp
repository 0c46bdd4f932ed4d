// UNION, INTERSECT and EXCEPT against sqlite3. Mapping:
//
//   ours                                 sqlite3
//   t INTERSECT ALL u, t EXCEPT ALL u    INTERSECT / EXCEPT on (cols, ROW_NUMBER() OVER (PARTITION BY cols))
//   ... UNION SELECT a FROM u TOP 3      ... UNION SELECT * FROM (SELECT a FROM u LIMIT 3)
//   AVG of an integer type               SUM(x) / COUNT(x)
//
// Both apply a chain left to right, and both treat NULLs as equal here.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlDiffData.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {
namespace {

// Checks that combining query results gives the same rows in our engine as in sqlite3, including
// how often a duplicate survives. SetUp fills the shared random tables, and two of the tests add
// small fixed tables of their own where exact values matter. Each test pairs our text with
// sqlite's and passes the pairs to Check, whose count must equal the number of pairs. The ALL
// forms of INTERSECT and EXCEPT, which sqlite3 lacks, go through AllForm first.
class SqlDiffSetOps : public SqlDiffTest {
 protected:
  void SetUp() override { AddDiffTables(*this, rng, 60, 30, 12); }
};

// Numbers the copies of each k, which makes every (k, number) pair distinct, so the plain
// operation counts copies instead of merging them. With k = 2 three times on the left and twice on
// the right, INTERSECT keeps (2, 1) and (2, 2), and EXCEPT keeps (2, 3). PARTITION BY puts nulls
// in one group, so they match each other as well. Both queries must name their single column k.
std::string AllForm(const char* operation, const std::string& left, const std::string& right) {
  const auto numbered = [](const std::string& query) {
    return "SELECT k, ROW_NUMBER() OVER (PARTITION BY k) FROM (" + query + ")";
  };
  // The outer SELECT drops the numbers without removing duplicates, so the surviving copies come
  // back as separate rows.
  return "SELECT k FROM (" + numbered(left) + " " + operation + " " + numbered(right) + ")";
}

TEST_F(SqlDiffSetOps, OperationsChainsAndConversions) {
  // AVG of an integer column is written as an integer division because ours truncates: 7 over 2
  // rows gives 3, where sqlite's AVG gives 3.5. TOP without ORDER BY belongs to the last SELECT,
  // but sqlite applies a LIMIT to the whole chain, hence the inner SELECT; after ORDER BY the two
  // mean the same.
  const std::vector<DiffCase> cases = {
      {"SELECT k FROM a UNION SELECT k FROM b", "SELECT k FROM a UNION SELECT k FROM b"},
      {"SELECT k FROM a UNION ALL SELECT k FROM b", "SELECT k FROM a UNION ALL SELECT k FROM b"},
      {"SELECT k FROM a INTERSECT SELECT k FROM b", "SELECT k FROM a INTERSECT SELECT k FROM b"},
      {"SELECT k FROM a EXCEPT SELECT k FROM b", "SELECT k FROM a EXCEPT SELECT k FROM b"},
      {"SELECT k, s FROM a UNION SELECT k, t FROM b", "SELECT k, s FROM a UNION SELECT k, t FROM b"},
      {"SELECT k, s FROM a WHERE n > 3 INTERSECT SELECT k, t FROM b",
       "SELECT k, s FROM a WHERE COALESCE(n > 3, 0) INTERSECT SELECT k, t FROM b"},
      {"SELECT k FROM a INTERSECT ALL SELECT k FROM b",
       AllForm("INTERSECT", "SELECT k FROM a", "SELECT k FROM b")},
      {"SELECT k FROM a EXCEPT ALL SELECT k FROM b", AllForm("EXCEPT", "SELECT k FROM a", "SELECT k FROM b")},
      {"SELECT k FROM b EXCEPT ALL SELECT k FROM a", AllForm("EXCEPT", "SELECT k FROM b", "SELECT k FROM a")},
      {"SELECT k FROM a UNION SELECT k FROM b EXCEPT SELECT m FROM c",
       "SELECT k FROM a UNION SELECT k FROM b EXCEPT SELECT m FROM c"},
      {"SELECT k FROM a INTERSECT SELECT k FROM b INTERSECT SELECT m FROM c",
       "SELECT k FROM a INTERSECT SELECT k FROM b INTERSECT SELECT m FROM c"},
      {"SELECT m FROM c UNION ALL SELECT m FROM b UNION SELECT k FROM a",
       "SELECT m FROM c UNION ALL SELECT m FROM b UNION SELECT k FROM a"},
      {"SELECT f FROM a WHERE f IS NOT NULL UNION SELECT k FROM b",
       "SELECT f FROM a WHERE f IS NOT NULL UNION SELECT CAST(k AS REAL) FROM b"},
      {"SELECT k, AVG(n) FROM a GROUP BY k UNION SELECT k, AVG(m) FROM b GROUP BY k",
       "SELECT k, SUM(n) / COUNT(n) FROM a GROUP BY k UNION SELECT k, SUM(m) / COUNT(m) FROM b GROUP BY k"},
      {"SELECT k FROM a UNION SELECT k FROM b TOP 3",
       "SELECT k FROM a UNION SELECT * FROM (SELECT k FROM b LIMIT 3)"},
      {"SELECT k FROM a UNION SELECT m FROM b ORDER BY k TOP 4",
       "SELECT k FROM a UNION SELECT m FROM b ORDER BY k LIMIT 4", true},
  };
  EXPECT_EQ(Check(cases), cases.size());
}

// TOP after ORDER BY counts every merged row, also the rows UNION ALL
// appends; 0 and -0 (an integer 0 divided by a negative) are one value for
// the duplicate tests of DISTINCT and the set operations, as for "=".
TEST_F(SqlDiffSetOps, TopCountsAppendedRowsAndNegativeZeroIsZero) {
  const auto ints = [](std::initializer_list<int64_t> values) {
    std::vector<std::vector<FieldValue>> rows;
    for (int64_t v : values) rows.push_back({v});
    return rows;
  };
  AddTable("one", {{{"x", kTypeInteger}, "INTEGER"}}, ints({1}));
  AddTable("two", {{{"x", kTypeInteger}, "INTEGER"}}, ints({2, 3}));
  // The quotients n / k are 0, -0, -0 and 0.5, so DISTINCT must leave two values and GROUP BY must
  // count three rows for zero and one for 0.5.
  AddTable("z", {{{"n", kTypeInteger}, "INTEGER"}, {{"k", kTypeInteger}, "INTEGER"}},
           {{int64_t{0}, int64_t{1}}, {int64_t{0}, int64_t{-1}}, {int64_t{0}, int64_t{-2}}, {int64_t{1}, int64_t{2}}});
  // Splitting on the sign of k puts 0 on one side and both -0 on the other, so the operation
  // itself has to see them as equal: INTERSECT gives one row, and neg EXCEPT pos gives none.
  const std::string pos = "SELECT n / k FROM z WHERE k > 0", neg = "SELECT n / k FROM z WHERE k < 0";
  // Without the cast sqlite would divide integers, which have no negative zero, and 1 / 2 would
  // become 0.
  const std::string sqlPos = "SELECT CAST(n AS REAL) / k FROM z WHERE k > 0",
                    sqlNeg = "SELECT CAST(n AS REAL) / k FROM z WHERE k < 0";
  // Putting two before one places the smallest value among the appended rows: TOP 1 must give 1,
  // while a limit applied before the append would give 2. With one on both ends, TOP 2 gives 1 and
  // 1. TOP 5 exceeds the three rows and returns them all.
  const std::vector<DiffCase> cases = {
      {"SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY 1 TOP 1",
       "SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY 1 LIMIT 1", true},
      {"SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY x DESC TOP 2",
       "SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY x DESC LIMIT 2", true},
      {"SELECT x FROM two UNION ALL SELECT x FROM one ORDER BY x TOP 1",
       "SELECT x FROM two UNION ALL SELECT x FROM one ORDER BY x LIMIT 1", true},
      {"SELECT x FROM one UNION ALL SELECT x FROM two UNION ALL SELECT x FROM one ORDER BY x TOP 2",
       "SELECT x FROM one UNION ALL SELECT x FROM two UNION ALL SELECT x FROM one ORDER BY x LIMIT 2", true},
      {"SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY x TOP 5",
       "SELECT x FROM one UNION ALL SELECT x FROM two ORDER BY x LIMIT 5", true},
      {"SELECT DISTINCT n / k FROM z", "SELECT DISTINCT CAST(n AS REAL) / k FROM z"},
      {"SELECT DISTINCT n / k, n FROM z", "SELECT DISTINCT CAST(n AS REAL) / k, n FROM z"},
      {"SELECT DISTINCT n / k FROM z ORDER BY 1 TOP 1",
       "SELECT DISTINCT CAST(n AS REAL) / k FROM z ORDER BY 1 LIMIT 1", true},
      {pos + " UNION " + neg, sqlPos + " UNION " + sqlNeg},
      {neg + " UNION " + pos, sqlNeg + " UNION " + sqlPos},
      {pos + " INTERSECT " + neg, sqlPos + " INTERSECT " + sqlNeg},
      {neg + " EXCEPT " + pos, sqlNeg + " EXCEPT " + sqlPos},
      {"SELECT n / k, COUNT(*) FROM z GROUP BY 1", "SELECT CAST(n AS REAL) / k, COUNT(*) FROM z GROUP BY 1"},
  };
  EXPECT_EQ(Check(cases), cases.size());
}

// A UNION sees every row of the result it merges into, whatever put it
// there: rows a UNION ALL appended to an empty, one-row or DISTINCT first
// result, and what an EXCEPT or INTERSECT left of one; EXCEPT and INTERSECT
// after a UNION ALL meet its rows too.
TEST_F(SqlDiffSetOps, EveryRowOfTheMergedResultCountsWhateverAppendedIt) {
  const std::vector<std::string> firsts = {
      "SELECT k FROM a WHERE k > 100",  // empty
      "SELECT k FROM a WHERE id = 1",   // one row
      "SELECT DISTINCT k FROM a",
      "SELECT k FROM a",
  };
  // Four starts times eleven chains make 44 cases. The conditions in the starts read the same in
  // both languages, since a null k fails k > 100 in either.
  const std::vector<std::string> chains = {
      " UNION ALL SELECT k FROM b UNION SELECT m FROM c",
      " UNION ALL SELECT k FROM b UNION SELECT m FROM c UNION SELECT k FROM a",
      " UNION ALL SELECT k FROM b UNION ALL SELECT m FROM c UNION SELECT k FROM b",
      " UNION ALL SELECT k FROM b EXCEPT SELECT m FROM c",
      " UNION ALL SELECT k FROM b INTERSECT SELECT m FROM c",
      " UNION ALL SELECT k FROM b INTERSECT ALL SELECT m FROM c UNION SELECT m FROM c",
      " EXCEPT SELECT k FROM b UNION ALL SELECT m FROM c UNION SELECT k FROM b",
      " INTERSECT SELECT k FROM b UNION ALL SELECT m FROM c UNION SELECT m FROM c",
      " UNION SELECT k FROM b UNION ALL SELECT m FROM c UNION SELECT k FROM a",
      " EXCEPT SELECT m FROM c UNION SELECT k FROM b",
      " INTERSECT SELECT m FROM c UNION SELECT k FROM b",
  };
  std::vector<DiffCase> cases;
  for (const std::string& first : firsts) {
    for (const std::string& chain : chains) {
      const std::string text = first + chain;
      if (text.find("INTERSECT ALL") == std::string::npos) {
        cases.push_back({text, text});
        continue;
      }
      // Chains apply left to right, so everything before INTERSECT ALL is its left operand. This
      // repeats the beginning of that one chain, and the last UNION is added outside AllForm; the
      // three pieces must stay in step with the chain's text. The alias m AS k supplies the column
      // name AllForm selects.
      const std::string head = first + " UNION ALL SELECT k FROM b";
      cases.push_back(
          {text, AllForm("INTERSECT", head, "SELECT m AS k FROM c") + " UNION SELECT m FROM c"});
    }
  }
  EXPECT_EQ(Check(cases), cases.size());
}

// The program's driver list: LEFT JOINs under UNION.
TEST_F(SqlDiffSetOps, ProgramDriverList) {
  const FieldValue null;
  // Row 1 has two entries in linkTransp. Row 2 has 102 in transp, transp2 and linkTransp, so the
  // same number can be reached by several ways. Row 3 has a null transp2, a cat without a match
  // and no link, which leaves a LEFT JOIN on those nothing to find.
  AddTable("nomi",
           {{{"idx", kTypeInteger}, "INTEGER"},
            {{"transp", kTypeInteger}, "INTEGER"},
            {{"transp2", kTypeInteger}, "INTEGER"},
            {{"nome", kTypeString, 20}, "TEXT"},
            {{"cognome", kTypeString, 20}, "TEXT"},
            {{"cat", kTypeInteger}, "INTEGER"},
            {{"pagato", kTypeInteger}, "INTEGER"}},
           {{int64_t{1}, int64_t{101}, int64_t{201}, std::string("Mario"), std::string("Rossi"), int64_t{1}, int64_t{1}},
            {int64_t{2}, int64_t{102}, int64_t{102}, std::string("Anna"), std::string("Verdi"), int64_t{2}, int64_t{0}},
            {int64_t{3}, int64_t{103}, null, std::string("Luca"), std::string("Neri"), int64_t{9}, int64_t{0}}});
  AddTable("cat", {{{"num", kTypeInteger}, "INTEGER"}, {{"descriz", kTypeString, 10}, "TEXT"}},
           {{int64_t{1}, std::string("Junior")}, {int64_t{2}, std::string("Senior")}});
  AddTable("linkTransp", {{{"nomeid", kTypeInteger}, "INTEGER"}, {{"transp", kTypeInteger}, "INTEGER"}},
           {{int64_t{1}, int64_t{301}}, {int64_t{1}, int64_t{302}}, {int64_t{2}, int64_t{102}}});
  // The same text goes to both engines unmapped, so this statement has to stay within what both
  // languages read alike.
  const std::string text = ProgramStatementNamed(LoadProgramStatements(), "Q_nomeTransp").Text;
  EXPECT_EQ(Check({{text, text}}), 1u);
}

}  // namespace
}  // namespace ostrak::testing
