// Grid sorting rewrites only the statement's last real ORDER BY clause.
#include "laps/OrderByRewrite.h"

#include <gtest/gtest.h>

namespace laps {
namespace {

// Runs RewriteLastOrderBy over a table of statements and compares whole results, so the text
// around the clause, a closing semicolon included, must survive, and ORDER BY inside a string
// literal or a -- comment must not count.
TEST(OrderByRewrite, ReplacesTheLastClauseOnly) {
  struct Case {
    const char* sql;
    // An empty order leaves the statement as it is, its old clause included.
    const char* order;
    // A lower-case clause comes back in capitals: "order by b;" gives "ORDER BY c;".
    const char* result;
  } cases[] = {
      {"SELECT * FROM g\nGROUP BY idx\nORDER BY data DESC", "cognome",
       "SELECT * FROM g\nGROUP BY idx\nORDER BY cognome"},
      {"SELECT * FROM g ORDER BY data DESC", "", "SELECT * FROM g ORDER BY data DESC"},
      {"SELECT * FROM g WHERE n = 'ORDER BY x' ORDER BY data", "tempo DESC",
       "SELECT * FROM g WHERE n = 'ORDER BY x' ORDER BY tempo DESC"},
      {"SELECT * FROM g -- ORDER BY x\nORDER BY data", "nGiro",
       "SELECT * FROM g -- ORDER BY x\nORDER BY nGiro"},
      {"SELECT * FROM g -- ORDER BY x", "nGiro", "SELECT * FROM g -- ORDER BY x"},
      {"SELECT a FROM t ORDER BY a;\nSELECT b FROM u order by b;", "c",
       "SELECT a FROM t ORDER BY a;\nSELECT b FROM u ORDER BY c;"},
      {"SELECT * FROM g WHERE t = :Ptransp ORDER BY data DESC", "transp",
       "SELECT * FROM g WHERE t = :Ptransp ORDER BY transp"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteLastOrderBy(c.sql, c.order), c.result) << c.sql;
}

}  // namespace
}  // namespace laps
