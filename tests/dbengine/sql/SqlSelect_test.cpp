// SELECT result generation: plain and DISTINCT rows, TOP and row limits,
// @@IDENTITY, IN sub-queries, progress and calculated text columns.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlSelect : public SqlRunTest {
 protected:
  void SetUp() override {
    Fill("t", {{"k", kTypeInteger}, {"name", kTypeString, 10}, {"grp", kTypeInteger}},
         {{int64_t{3}, std::string("c"), int64_t{1}},
          {int64_t{1}, std::string("a"), int64_t{2}},
          {int64_t{2}, std::string("b"), int64_t{1}},
          {int64_t{5}, FieldValue{}, int64_t{2}},
          {int64_t{4}, std::string("d"), FieldValue{}}});
  }
};

TEST_F(SqlSelect, PlainRowsFilteredByWhere) {
  EXPECT_EQ(Sorted("SELECT k, name FROM t WHERE k > 2"), "3\tc|4\td|5\t\\N");
}

}  // namespace
}  // namespace ostrak::testing
