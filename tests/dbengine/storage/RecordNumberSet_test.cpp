// The lock set against std::set over the orders a table's locks come in:
// ascending walks, descending walks, scattered numbers past the vector's
// bound, erases from the front, middle and back, and the release of the
// smallest after a commit; every answer and the ascending list must match
// after each step.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/storage/RecordNumberSet.h"

namespace ostrak::testing {
namespace {

struct SetOp {
  enum Kind { Insert, Erase, EraseSmallest, Clear } Kind;
  uint32_t N;
};

void ExpectSameNumbers(const TRecordNumberSet& set, const std::set<uint32_t>& model, const std::string& where) {
  ASSERT_EQ(set.size(), model.size()) << where;
  ASSERT_EQ(set.empty(), model.empty()) << where;
  ASSERT_EQ(set.Ascending(), std::vector<uint32_t>(model.begin(), model.end())) << where;
}

void RunSetOps(const std::vector<SetOp>& ops, const std::string& name) {
  TRecordNumberSet set;
  std::set<uint32_t> model;
  for (size_t i = 0; i < ops.size(); ++i) {
    const SetOp& op = ops[i];
    switch (op.Kind) {
      case SetOp::Insert:
        set.insert(op.N);
        model.insert(op.N);
        break;
      case SetOp::Erase:
        set.erase(op.N);
        model.erase(op.N);
        break;
      case SetOp::EraseSmallest: {
        set.EraseSmallest(op.N);
        auto end = model.begin();
        for (uint32_t k = 0; k < op.N && end != model.end(); ++k) ++end;
        model.erase(model.begin(), end);
        break;
      }
      case SetOp::Clear:
        set.clear();
        model.clear();
        break;
    }
    // Membership of the number touched and of its neighbours.
    for (uint32_t n : {op.N - 1, op.N, op.N + 1})
      ASSERT_EQ(set.contains(n), model.count(n) != 0) << name << " step " << i << " n " << n;
    if (i % 97 == 0 || i + 1 == ops.size()) ExpectSameNumbers(set, model, name + " step " + std::to_string(i));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(RecordNumberSet, AnswersAsATreeWouldInEveryOrder) {
  std::mt19937 random(20261216);
  const auto scattered = [&](size_t count, uint32_t range) {
    std::vector<SetOp> ops;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t n = 1 + random() % range;
      ops.push_back({random() % 3 == 0 ? SetOp::Erase : SetOp::Insert, n});
    }
    return ops;
  };
  struct Case {
    const char* Name;
    std::vector<SetOp> Ops;
  };
  std::vector<Case> cases;
  {
    // A deleting walk: lock n, release it into the deferred set, then the
    // commit's release of the smallest; twice, past the bound.
    std::vector<SetOp> ops;
    for (uint32_t n = 1; n <= 500; ++n) ops.push_back({SetOp::Insert, n});
    ops.push_back({SetOp::EraseSmallest, 200});
    for (uint32_t n = 501; n <= 700; ++n) ops.push_back({SetOp::Insert, n});
    for (uint32_t n = 700; n >= 650; --n) ops.push_back({SetOp::Erase, n});
    ops.push_back({SetOp::EraseSmallest, 10000});
    for (uint32_t n = 1; n <= 100; ++n) ops.push_back({SetOp::Insert, n * 3});
    cases.push_back({"ascending walk", ops});
  }
  {
    std::vector<SetOp> ops;
    for (uint32_t n = 300; n >= 1; --n) ops.push_back({SetOp::Insert, n});
    for (uint32_t n = 1; n <= 300; n += 2) ops.push_back({SetOp::Erase, n});
    cases.push_back({"descending walk", ops});
  }
  {
    // Below the bound every kind of change stays in the vector.
    std::vector<SetOp> ops;
    for (uint32_t n : {50u, 10u, 30u, 20u, 40u, 10u, 60u, 5u}) ops.push_back({SetOp::Insert, n});
    for (uint32_t n : {30u, 5u, 60u, 99u, 0u}) ops.push_back({SetOp::Erase, n});
    ops.push_back({SetOp::EraseSmallest, 2});
    cases.push_back({"small", ops});
  }
  {
    // Ascending past the bound, then one number in the middle, a front
    // erase, and emptied back to the vector.
    std::vector<SetOp> ops;
    for (uint32_t n = 10; n <= 1000; n += 10) ops.push_back({SetOp::Insert, n});
    ops.push_back({SetOp::Insert, 505});
    ops.push_back({SetOp::Erase, 10});
    for (uint32_t n = 20; n <= 1000; n += 10) ops.push_back({SetOp::Erase, n});
    ops.push_back({SetOp::Erase, 505});
    for (uint32_t n = 1; n <= 80; ++n) ops.push_back({SetOp::Insert, n});
    ops.push_back({SetOp::Erase, 40});
    ops.push_back({SetOp::Clear, 0});
    ops.push_back({SetOp::Insert, 7});
    cases.push_back({"spill and back", ops});
  }
  cases.push_back({"scattered few", scattered(2000, 100)});
  cases.push_back({"scattered many", scattered(20000, 1u << 20)});
  {
    std::vector<SetOp> ops = scattered(5000, 4000);
    ops.push_back({SetOp::EraseSmallest, 700});
    const std::vector<SetOp> more = scattered(3000, 4000);
    ops.insert(ops.end(), more.begin(), more.end());
    cases.push_back({"scattered with commits", ops});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    RunSetOps(c.Ops, c.Name);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace ostrak::testing
