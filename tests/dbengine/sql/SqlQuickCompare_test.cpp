// Comparisons of an integer column with a constant in a WHERE clause's chain
// of ANDs are judged on the record's bytes before the evaluation runs: they
// must answer as the evaluation does for every integer type, either operand
// order, NULLs and extreme values, alone, in chains and before conditions
// only the evaluation judges. NOT (NOT (...)) over a condition keeps its
// truth and is judged only by the evaluation, so each case is checked
// against it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlQuickCompare : public SqlRunTest {
 protected:
  void SetUp() override {
    const FieldValue null;
    Fill("q", {{"id", kTypeInteger}, {"s", kTypeSmallInt}, {"w", kTypeWord}, {"i", kTypeInteger},
               {"l", kTypeLargeInt}, {"t", kTypeString, 8}},
         {{int64_t{1}, int64_t{-3}, int64_t{65535}, int64_t{-2147483647}, int64_t{-9000000000}, std::string("a")},
          {int64_t{2}, int64_t{0}, int64_t{0}, int64_t{0}, int64_t{0}, std::string("b")},
          {int64_t{3}, int64_t{5}, int64_t{5}, int64_t{5}, int64_t{5}, std::string("c")},
          {int64_t{4}, null, null, null, null, null},
          {int64_t{5}, int64_t{32767}, int64_t{40000}, int64_t{2147483647}, int64_t{9000000000}, std::string("a")}});
  }
};

TEST_F(SqlQuickCompare, AnswersAsTheEvaluationDoes) {
  const struct {
    const char* where;
    const char* ids;  // the ids selected, in physical order
  } cases[] = {
      // A NULL compares unequal to a value and fails every ordering.
      {"i <> 5", "1|2|4|5"},
      {"i = 5", "3"},
      {"i < 5", "1|2"},
      {"s >= 0", "2|3|5"},
      {"s < 0", "1"},
      // WORD is unsigned.
      {"w > 32767", "1|5"},
      {"w <= 5", "2|3"},
      {"l > 8000000000", "5"},
      {"l < -8000000000", "1"},
      {"l <> 0", "1|3|4|5"},
      // The constant on the left.
      {"5 = s", "3"},
      {"0 < w", "1|3|5"},
      {"0 <> l", "1|3|4|5"},
      // Chains: all quick, quick before and after other conditions.
      {"i > 0 AND s > 0 AND w > 0", "3|5"},
      {"(i >= 0 AND s >= 0) AND (w >= 0 AND l >= 0)", "2|3|5"},
      {"i > 0 AND UPPER(t) = 'A'", "5"},
      {"UPPER(t) = 'A' AND i > 0", "5"},
      {"i <> 5 AND t = 'a'", "1|5"},
      {"i > 0 AND UPPER(t) = 'A' AND s > 100", "5"},
      {"(i >= 0 AND t = 'a') AND w > 0", "5"},
      {"i > 0 OR s < 0", "1|3|5"},
      {"NOT (i > 0)", "1|2|4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string where = c.where;
    EXPECT_EQ(Ordered("SELECT id FROM q WHERE " + where), c.ids);
    EXPECT_EQ(Ordered("SELECT id FROM q WHERE NOT (NOT (" + where + "))"), c.ids);
    // The same candidates feed the aggregates and the groups.
    EXPECT_EQ(Sorted("SELECT t, COUNT(*), MIN(i), MAX(l) FROM q WHERE " + where + " GROUP BY t"),
              Sorted("SELECT t, COUNT(*), MIN(i), MAX(l) FROM q WHERE NOT (NOT (" + where + ")) GROUP BY t"));
  }
}

}  // namespace
}  // namespace ostrak::testing
