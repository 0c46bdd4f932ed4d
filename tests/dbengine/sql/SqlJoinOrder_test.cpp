// Join ordering at execution: the INNER-joined table with the fewest rows
// after its WHERE filters drives, unless NOJOINOPTIMIZE, equal counts or an
// outer table's own ON condition keep the declared order.
#include <gtest/gtest.h>

#include "tests/dbengine/sql/SqlRun.h"

namespace ostrak::testing {
namespace {

class SqlJoinOrder : public SqlRunTest {
 protected:
  void SetUp() override {
    std::vector<std::vector<FieldValue>> big, small;
    for (int64_t k = 1; k <= 1000; ++k) big.push_back({k, k % 7});
    for (int64_t k = 1; k <= 100; ++k) small.push_back({k * 3, k % 10});
    Fill("a", {{"k", kTypeInteger}, {"m", kTypeInteger}}, big, {IndexShape{"byK", {1}, {}}});
    Fill("b", {{"k", kTypeInteger}, {"f", kTypeInteger}}, small, {IndexShape{"byK", {1}, {}}, IndexShape{"byF", {2}, {}}});
  }
  static bool Has(const std::string& plan, const std::string& text) {
    return FlatPlan(plan).find(text) != std::string::npos;
  }
};

TEST_F(SqlJoinOrder, TheSmallerFilteredTableDrives) {
  std::string plan;
  const std::string rows = Ordered("SELECT a.k, b.f FROM a INNER JOIN b ON a.k = b.k WHERE b.f = 3 ORDER BY a.k", &plan);
  EXPECT_TRUE(Has(plan, "Optimized Join Ordering")) << plan;
  EXPECT_TRUE(Has(plan, "The driver table is the b table (b)")) << plan;
  EXPECT_EQ(statement->GetQueryManager()->FirstSourceTable()->CorrelationName, "b");
  std::string kept;
  EXPECT_EQ(Ordered("SELECT a.k, b.f FROM a INNER JOIN b ON a.k = b.k WHERE b.f = 3 ORDER BY a.k NOJOINOPTIMIZE",
                    &kept),
            rows);
  EXPECT_TRUE(Has(kept, "The joins have not been attempted to be optimized due to the inclusion of the "
                        "NOJOINOPTIMIZE clause"))
      << kept;
  EXPECT_EQ(statement->GetQueryManager()->FirstSourceTable()->CorrelationName, "a");
  EXPECT_EQ(rows, "9\t3|39\t3|69\t3|99\t3|129\t3|159\t3|189\t3|219\t3|249\t3|279\t3");
}

TEST_F(SqlJoinOrder, EqualCountsAndOwnOnConditionsKeepTheOrder) {
  Fill("c", {{"k", kTypeInteger}}, {{int64_t{3}}, {int64_t{6}}}, {IndexShape{"byK", {1}, {}}});
  Fill("d", {{"k", kTypeInteger}}, {{int64_t{6}}, {int64_t{3}}}, {IndexShape{"byK", {1}, {}}});
  const char* kept[] = {
      "SELECT c.k FROM c INNER JOIN d ON c.k = d.k",
      "SELECT b.k FROM b INNER JOIN c ON b.k = c.k LEFT OUTER JOIN a ON b.k = a.k AND a.m + b.f > 1",
  };
  for (const char* sql : kept) {
    std::string plan;
    Rows(sql, &plan);
    EXPECT_TRUE(Has(plan, "The joins are already in optimal order and cannot be optimized any further")) << plan;
    EXPECT_EQ(statement->GetQueryManager()->FirstSourceTable()->CorrelationName, std::string(sql).substr(16, 1));
  }
}

// A chain of three: the smallest table drives, the others follow through
// reversed joins, and the rows stay those of the declared order.
TEST_F(SqlJoinOrder, AChainOfThreeIsReRooted) {
  Fill("c", {{"k", kTypeInteger}, {"w", kTypeInteger}},
       {{int64_t{9}, int64_t{1}}, {int64_t{30}, int64_t{2}}, {int64_t{31}, int64_t{3}}}, {IndexShape{"byK", {1}, {}}});
  const std::string sql = "SELECT a.k, b.f, c.w FROM a INNER JOIN b ON a.k = b.k INNER JOIN c ON b.k = c.k";
  std::string plan;
  const std::string rows = Sorted(sql);
  Rows(sql, &plan);
  EXPECT_TRUE(Has(plan, "The driver table is the c table (c)")) << plan;
  EXPECT_EQ(Sorted(sql + " NOJOINOPTIMIZE"), rows);
  EXPECT_EQ(rows, "30\t0\t2|9\t3\t1");
}

// The order kept by one execution is where the next starts; the rows agree.
TEST_F(SqlJoinOrder, RepeatedExecutionsAgree) {
  const std::string first = Sorted("SELECT a.k FROM a INNER JOIN b ON a.k = b.k WHERE b.f = 3");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(ExecutePrepared(*statement)->GetRecordCount(), 10u);
  EXPECT_EQ(first, "129|159|189|219|249|279|39|69|9|99");
}

}  // namespace
}  // namespace ostrak::testing
