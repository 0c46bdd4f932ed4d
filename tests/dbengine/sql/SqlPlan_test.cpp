// Query plans: golden plans of typical statements, the execution frame's
// header, sections and footer, the execution time, plans switched off, and
// the transaction statements.
#include <gtest/gtest.h>

#include <regex>

#include "dbengine/storage/DatabaseManager.h"
#include "platform/TickSource.h"
#include "tests/dbengine/sql/SqlStatementTesting.h"

namespace ostrak::testing {
namespace {

// Runs statements and checks the plan text that Run or ExecutePrepared leaves in planText, against
// a golden file, fragments or an expected footer. SetUp fills the small tables t, u and v, so the
// row counts in the footers are known in advance. A fake tick source that stands at 1000 makes the
// elapsed time 0 until a test installs another. PlanOf drops carriage returns and byte costs
// before a comparison, while tests that read planText directly see it as it came.
class SqlPlan : public SqlStatementTest {
 protected:
  void SetUp() override {
    SqlStatementTest::SetUp();
    Fill("t", {{"k", kTypeInteger}, {"name", kTypeString, 10}},
         {{int64_t{3}, std::string("c")}, {int64_t{1}, std::string("a")}, {int64_t{2}, std::string("b")},
          {int64_t{4}, std::string("b")}},
         {IndexShape{"byk", {1}, {}}});
    Fill("u", {{"k", kTypeInteger}, {"x", kTypeInteger}}, {{int64_t{1}, int64_t{7}}, {int64_t{2}, int64_t{8}}});
    Fill("v", {{"x", kTypeInteger}, {"w", kTypeString, 5}}, {{int64_t{7}, std::string("p")}});
  }

  // The plan of a statement, LF for CR LF, costs shown as "#".
  std::string PlanOf(const std::string& text, bool live = false) {
    auto s = NewStatement();
    s->RequestLive = live;
    Run(*s, text, true);
    std::string plan;
    for (char c : planText) {
      if (c != '\r') plan += c;
    }
    // The captured "s" keeps the plural, so "costs 512 bytes" becomes "costs # bytes". With the
    // figures gone, a change in an estimate alone does not break a golden plan.
    return std::regex_replace(plan, std::regex("cost(s?) [0-9]+ bytes"), "cost$1 # bytes");
  }

  platform::FakeTickSource ticks{1000};
  // Takes the address of ticks, so it must stay declared after it: members are built in this order
  // and destroyed in reverse.
  platform::ScopedTickSource scope{&ticks};
};

TEST_F(SqlPlan, GoldenPlans) {
  const struct {
    const char* text;
    bool live;
  } cases[] = {
      {"SELECT k, name FROM t WHERE k > 1 AND name <> 'x'", true},
      {"SELECT k, name FROM t WHERE name <> 'b' ORDER BY name", false},
      {"SELECT DISTINCT name FROM t WHERE k > 1", false},
      {"SELECT k FROM t ORDER BY k TOP 2", false},
      {"SELECT k, name FROM t ORDER BY name DESC, k TOP 2", false},
      {"SELECT t.k, u.x FROM t INNER JOIN u ON t.k = u.k", false},
      {"SELECT t.k, v.w FROM t, u, v WHERE t.k = u.k AND u.x = v.x NOJOINOPTIMIZE", false},
      {"SELECT t.k, v.w FROM t LEFT OUTER JOIN u ON t.k = u.k LEFT OUTER JOIN v ON u.x = v.x JOINOPTIMIZECOSTS",
       false},
      {"SELECT t.k FROM t, u WHERE t.k = u.k AND u.x > 7", false},
      {"SELECT k FROM t WHERE k IN (SELECT k FROM u WHERE x > 7)", false},
  };
  std::string all;
  for (const auto& c : cases) {
    std::string plan;
    // A statement the engine refuses puts its message where the plan would stand, so the loop goes
    // on and the refusal shows in the comparison with the golden text.
    const std::string error = EngineMessageOf([&] { plan = PlanOf(c.text, c.live); });
    all += "#### " + std::string(c.text) + (c.live ? " (live)" : "") + "\n" + (error.empty() ? plan : error) + "\n";
  }
  EXPECT_EQ(all, Golden("plans.txt", all));
}

TEST_F(SqlPlan, NoPlanGivesTheSameRowsAndNoEntries) {
  const std::string text = "SELECT t.k, u.x FROM t, u WHERE t.k = u.k ORDER BY t.k";
  auto s = NewStatement();
  Run(*s, text, false);
  EXPECT_EQ(planText, "");
  EXPECT_EQ(s->GetPlan().Count(), 0);
  std::string plan;
  // One run without a plan and one with it. The check that the plan is not empty shows that the
  // two runs really differed.
  EXPECT_EQ(Ordered(text), Ordered(text, &plan));
  EXPECT_NE(plan, "");
}

TEST_F(SqlPlan, SubQuerySectionsComeFirstInOrder) {
  const std::string plan =
      PlanOf("SELECT k FROM t WHERE k IN (SELECT k FROM u WHERE x = 7) OR k IN (SELECT k FROM u WHERE x = 8)");
  const size_t first = plan.find("Sub-query\n");
  // If the first search found nothing, first + 1 wraps to 0 and this search fails as well, so the
  // one ASSERT below covers both headings.
  const size_t second = plan.find("Sub-query\n", first + 1);
  ASSERT_NE(second, std::string::npos) << plan;
  EXPECT_LT(plan.find("x = 7"), plan.find("x = 8"));
  // The main statement's text contains this sub-query too, so its first occurrence after the
  // second heading also shows that the main text does not come earlier.
  EXPECT_LT(second, plan.find("SELECT k FROM u WHERE x = 8"));
  // Each sub-query section closes with dashes and a blank line before the
  // main statement's sections.
  EXPECT_NE(plan.find(std::string(80, '-') + "\n\nTables Involved"), std::string::npos) << plan;
  // x = 7 gives k 1 and x = 8 gives k 2, and t holds both: 2 rows.
  const std::string footer = std::string(80, '=') + "\n>>>>> 2 rows affected in 0 seconds\n" + std::string(80, '=');
  // Without this check a shorter plan would make the unsigned subtraction below wrap and substr
  // throw.
  ASSERT_GE(plan.size(), footer.size());
  EXPECT_EQ(plan.substr(plan.size() - footer.size()), footer);
}

// A tick source that jumps across the counter's wrap after the first read.
class WrappingTicks : public platform::TickSource {
 public:
  uint32_t Now() override { return reads_++ == 0 ? 0xFFFFFFF0u : 0x10u; }

 private:
  uint32_t reads_ = 0;
};

TEST_F(SqlPlan, ExecutionTimeCountsElapsedTicks) {
  auto s = NewStatement();
  Run(*s, "SELECT k FROM t", true);
  EXPECT_EQ(s->ExecutionTime, 0.0);
  EXPECT_NE(planText.find(">>>>> 4 rows affected in 0 seconds"), std::string::npos);
  // Prepared before the tick source changes, so that the one read before the wrap is left for the
  // execution's start.
  s->Prepare("SELECT k FROM t", 1, 1);
  WrappingTicks wrapping;
  platform::ScopedTickSource across(&wrapping);
  ExecutePrepared(*s, &planText);
  // 0x10 - 0xFFFFFFF0 in 32-bit unsigned arithmetic is 0x20, or 32 ticks of a millisecond each.
  EXPECT_DOUBLE_EQ(s->ExecutionTime, 0.032);
  EXPECT_NE(planText.find(">>>>> 4 rows affected in 0.032 seconds"), std::string::npos) << planText;
}

TEST_F(SqlPlan, HeaderShowsTheRedactedText) {
  const std::string plan = PlanOf("SELECT k INTO r FROM t ENCRYPTED WITH 'hush'");
  EXPECT_NE(plan.find("SELECT k INTO r FROM t ENCRYPTED WITH '********'\n"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("hush"), std::string::npos);
}

TEST_F(SqlPlan, TransactionStatements) {
  const std::string name = own->GetDatabaseName();
  auto s = NewStatement();
  EXPECT_EQ(EngineMessageOf([&] { Run(*s, "COMMIT"); }),
            "OSTRAK Engine Error # 11950 SQL execution error - No transaction in progress for " + name + " database");
  EXPECT_NE(EngineMessageOf([&] { Run(*s, "ROLLBACK"); }).find("No transaction in progress for " + name),
            std::string::npos);
  Run(*s, "START TRANSACTION");
  EXPECT_TRUE(own->TransactionActive);
  // The refused second start must leave the first transaction open, since the ROLLBACK that
  // follows has to succeed.
  EXPECT_NE(EngineMessageOf([&] { Run(*s, "START TRANSACTION"); }).find("Transaction already in progress for " + name + " database"),
            std::string::npos);
  Run(*s, "ROLLBACK");
  EXPECT_FALSE(own->TransactionActive);
  Run(*s, "START TRANSACTION WITH t, u", true);
  EXPECT_TRUE(own->TransactionActive);
  EXPECT_NE(planText.find(">>>>> 0 rows affected in 0 seconds"), std::string::npos) << planText;
  Run(*s, "COMMIT FLUSH");
  EXPECT_FALSE(own->TransactionActive);
}

}  // namespace
}  // namespace ostrak::testing
