// Join ordering at execution: the INNER-joined table with the fewest
// candidate rows (after its optimised WHERE filters) becomes the driver
// (TOstrakQueryManager).
//
// Rules kept: a new order is kept only when the join conditions stay as well
// optimised and every condition still reads only tables before its target;
// otherwise it is undone, never reported. An outer join's own condition, a
// statement other than SELECT changing its driver, or NOJOINOPTIMIZE keep
// the order as it is. A kept order is the starting order of the next run.
#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

uint8_t TOstrakQueryManager::ComputeJoinLevel() {
  uint8_t level = 2;
  for (auto& table : SourceTables) {
    for (auto& join : table->Joins) {
      if (join->Condition == nullptr) continue;
      join->Level = join->JoinConditionLevel(join->Condition);
      level = TOstrakCursor::CombineOptimizeLevels(level, join->Level);
    }
  }
  return level;
}

TOstrakSourceTable* TOstrakQueryManager::HasBetterDriver() {
  if (NoJoinOptimize || SourceTables.empty()) return nullptr;
  for (const auto& table : SourceTables) {
    if (table->ResidualCondition != nullptr) return nullptr;
  }
  TOstrakSourceTable* driver = FirstSourceTable();
  TOstrakSourceTable* best = nullptr;
  uint32_t bestCount = 0;
  for (const auto& owned : SourceTables) {
    TOstrakSourceTable* t = owned.get();
    if (StatementType != stSelect && (t == driver || FindJoinRoot(t) == driver)) continue;
    TOstrakSourceTable* parent = FindJoinSource(jtInner, t);
    if (parent == nullptr || IsReachedBy(jtLeftOuter, parent)) continue;
    // Re-rooting turns only the INNER chain round: a chain reached from the
    // driver by a CARTESIAN join would leave its new root unreached.
    if (InnerChainRoot(t) != driver) continue;
    if (std::find(TriedDrivers.begin(), TriedDrivers.end(), t) != TriedDrivers.end()) continue;
    const uint32_t count = t->Cursor->GetRecordCount();
    if (best == nullptr || count < bestCount) {
      best = t;
      bestCount = count;
    }
  }
  if (best == nullptr || best == driver || bestCount >= driver->Cursor->GetRecordCount()) return nullptr;
  return best;
}

TOstrakSourceTable* TOstrakQueryManager::MakeBetterDriver(TOstrakSourceTable* winner) {
  TOstrakSourceTable* previous = FirstSourceTable();
  ReverseJoin(jtInner, winner);
  RenumberSourceTables();
  return previous;
}

void TOstrakQueryManager::RestoreDriver(TOstrakSourceTable* previous) {
  ReverseJoin(jtInner, previous);
  RenumberSourceTables();
}

TOstrakSourceTable* TOstrakQueryManager::InnerChainRoot(TOstrakSourceTable* table) const {
  for (size_t steps = 0; steps <= SourceTables.size(); ++steps) {
    TOstrakSourceTable* up = FindJoinSource(jtInner, table);
    if (up == nullptr) return table;
    table = up;
  }
  return table;
}

bool TOstrakQueryManager::JoinsAreValid() {
  // Every table but the driver is the target of a join from a table before it.
  for (size_t i = 1; i < SourceTables.size(); ++i) {
    bool reached = false;
    for (size_t j = 0; j < i && !reached; ++j) {
      for (const auto& join : SourceTables[j]->Joins) reached = reached || join->Target == SourceTables[i].get();
    }
    if (!reached) return false;
  }
  for (auto& table : SourceTables) {
    for (auto& join : table->Joins) {
      if (join->Condition != nullptr && !CheckJoinColumns(join->Condition, join->Target->Position)) return false;
    }
  }
  return true;
}

// A plan section: the title underlined, then the join description.
void TOstrakQueryManager::WriteJoinDescription(const std::string& title) {
  AddPlanLine(title);
  AddPlanLine(std::string(title.size(), '-'));
  AddPlanLine("");
  AddPlanLine(DescribeJoins());
  AddPlanLine("");
}

void TOstrakQueryManager::OptimizeJoinOrder() {
  const uint8_t level0 = ComputeJoinLevel();
  const bool plan = PlanWanted();
  if (plan) {
    WriteJoinDescription("Join Ordering");
    if (!NoJoinOptimize) {
      AddPlanLine("Optimizer will attempt to re-order the joins to a more optimal order");
      AddPlanLine(
          "Use the NOJOINOPTIMIZE clause at the end of the SQL statement to force the optimizer to leave the joins in "
          "their declared order");
      AddPlanLine("");
    }
  }
  TriedDrivers.clear();
  bool reordered = false;
  for (size_t round = 0; round < SourceTables.size() && !reordered; ++round) {
    TOstrakSourceTable* winner = HasBetterDriver();
    if (winner == nullptr) break;
    TOstrakSourceTable* previous = MakeBetterDriver(winner);
    TriedDrivers.push_back(winner);
    const uint8_t level1 = ComputeJoinLevel();
    if ((level0 != 2 || level1 == 2) && (level0 != 1 || level1 != 0) && JoinsAreValid()) {
      reordered = true;
    } else {
      RestoreDriver(previous);
      ComputeJoinLevel();
    }
  }
  if (!plan) return;
  if (reordered) {
    WriteJoinDescription("Optimized Join Ordering");
  } else if (NoJoinOptimize) {
    AddPlanLine("The joins have not been attempted to be optimized due to the inclusion of the NOJOINOPTIMIZE clause");
    AddPlanLine("");
  } else {
    AddPlanLine("The joins are already in optimal order and cannot be optimized any further");
    AddPlanLine("");
  }
}

}  // namespace ostrak
