// The join tree built from the FROM list and the JOIN clauses, checked, and
// re-rooted so that RIGHT OUTER joins become LEFT OUTER ones
// (TOstrakQueryManager).
//
// Rules kept:
// - SourceTables is the FROM order after re-ordering; Position is the
//   1-based place in it once renumbered, and the first table drives.
// - A join is held by its source table and leads to a later table; a table
//   is the target of at most one non-CARTESIAN join.
// - Re-rooting moves a join from its parent to its target and reverses its
//   comparisons, from the top of the chain down, so every condition still
//   reads the source's columns on the left.
#include <algorithm>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/ConditionTree.h"
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

// The index is 0-based, one less than Position once the tables are numbered. A table that is not
// in the list gives SourceTables.size(), which callers must test before they use the result as an
// index.
size_t TOstrakQueryManager::SourceTableIndex(const TOstrakSourceTable* table) const {
  for (size_t i = 0; i < SourceTables.size(); ++i) {
    if (SourceTables[i].get() == table) return i;
  }
  return SourceTables.size();
}

// Chains the tables in list order: A, B, C gives A to B and B to C, each join held by the earlier
// table. With one table or none nothing is added and HasJoins stays as it was.
void TOstrakQueryManager::AddDefaultJoins() {
  for (size_t i = 0; i + 1 < SourceTables.size(); ++i) {
    SourceTables[i]->AddJoin(jtCartesian, nullptr, SourceTables[i + 1].get());
  }
  if (SourceTables.size() > 1) HasJoins = true;
}

// The table a side of a condition names (the first of several).
static TOstrakSourceTable* SideTable(TOstrakQueryManager& query, TOstrakExprToken* side) {
  std::string tables;
  query.TablesOfExpression(tables, side);
  if (tables.empty()) return nullptr;
  // The names are separated by semicolons: "a;b" gives "a", and a single name is taken whole
  // because find then returns npos.
  return query.FindSourceTableByName(tables.substr(0, tables.find(';')));
}

// Finds the table a JOIN clause starts from, that is, a table other than the target that the
// condition names. This is not a pure lookup: a comparison with the target on its left is turned
// round in place, also when it lies below AND, OR or NOT. Null means that no such table was found.
TOstrakSourceTable* TOstrakQueryManager::FindJoinClauseSource(TOstrakExprToken* condition,
                                                              const TOstrakSourceTable* target) {
  if (condition == nullptr) return nullptr;
  auto other = [&](TOstrakSourceTable* t) { return t != target ? t : nullptr; };
  switch (condition->Kind) {
    case tkUnaryOp:
      return condition->Code == opNot ? FindJoinClauseSource(condition->Left, target) : nullptr;
    case tkBinaryOp:
    case tkCompareOp: {
      if (condition->Code == opAnd || condition->Code == opOr) {
        TOstrakSourceTable* a = FindJoinClauseSource(condition->Left, target);
        TOstrakSourceTable* b = FindJoinClauseSource(condition->Right, target);
        if (a == nullptr) return b;
        if (b == nullptr) return a;
        // When the two sides name different sources, the later one in the list holds the join, so
        // the earlier table also comes before the target. For a.x = c.x AND b.y = c.y with the
        // tables in order a, b, c, the source is b.
        return SourceTableIndex(a) >= SourceTableIndex(b) ? a : b;
      }
      if (!IsComparisonOperator(condition->Code)) return nullptr;
      const bool leftColumn = ExprReferencesColumn(condition->Left);
      const bool rightColumn = ExprReferencesColumn(condition->Right);
      if (leftColumn && rightColumn) {
        TOstrakSourceTable* left = SideTable(*this, condition->Left);
        if (left != nullptr && left != target) return left;
        TOstrakSourceTable* right = other(SideTable(*this, condition->Right));
        // With target b, b.id = a.id becomes a.id = b.id and a is returned, so the source's column
        // stands on the left. A comparison of the target with itself gives null and is left as it
        // is.
        if (right != nullptr && left == target) condition->ReverseComparison();
        return right;
      }
      if (leftColumn) return other(SideTable(*this, condition->Left));
      if (rightColumn) return other(SideTable(*this, condition->Right));
      return nullptr;
    }
    case tkExtBinaryOp:
    case tkFunction:
      for (int32_t i = 0; i < condition->ParamCount(); ++i) {
        TOstrakExprToken* p = condition->GetParam(i);
        if (p == nullptr || !ExprReferencesColumn(p)) continue;
        TOstrakSourceTable* t = other(SideTable(*this, p));
        if (t != nullptr) return t;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// Binds the condition's columns to their source tables while checking them, so a true result also
// means that this query's columns have Source, FieldNumber and TableName set. After a false result
// the columns visited before the failing one stay bound.
bool TOstrakQueryManager::CheckJoinColumns(TOstrakExprToken* condition, uint16_t limit) {
  if (condition == nullptr) return true;
  switch (condition->Kind) {
    case tkColumn: {
      auto* owner = dynamic_cast<TOstrakQueryManager*>(condition->Context);
      // A column that belongs to another query is accepted here without being bound or held to the
      // limit.
      if (owner != nullptr && owner != this) return true;
      uint16_t fieldNumber = 0;
      TOstrakSourceTable* table = FindSourceTableForColumn(condition->TableName, condition->ColumnName, fieldNumber,
                                                           false);
      // The limit is the target's Position: for a target at 2, columns of tables 1 and 2 pass and
      // one of table 3 fails, as that table comes after the join. Position must therefore be up to
      // date before this runs.
      if (table == nullptr || table->Position > limit) return false;
      condition->Source = table;
      condition->FieldNumber = fieldNumber;
      condition->TableName = table->CorrelationName;
      return true;
    }
    case tkConstant:
      return true;
    case tkUnaryOp:
      return CheckJoinColumns(condition->Left, limit);
    case tkBinaryOp:
    case tkCompareOp:
      return CheckJoinColumns(condition->Left, limit) && CheckJoinColumns(condition->Right, limit);
    case tkExtBinaryOp:
    case tkFunction:
      for (int32_t i = 0; i < condition->ParamCount(); ++i) {
        TOstrakExprToken* p = condition->GetParam(i);
        // The column an IN sub-query stands for belongs to the sub-query.
        if (p != nullptr && !CheckJoinColumns(p, limit)) return false;
      }
      return true;
    default:
      return false;
  }
}

void TOstrakQueryManager::ApplyJoinClauses() {
  for (auto& clause : JoinExpressions) {
    TOstrakSourceTable* target = clause->Table;
    if (clause->Condition == nullptr || target == nullptr) continue;
    VerifyJoinCondition(clause->Condition, true);
    TOstrakExprToken* condition = clause->Condition;
    TOstrakSourceTable* source = FindJoinClauseSource(condition, target);
    if (source == nullptr) {
      Verifier().RaiseErrorAt(condition->Line, condition->Column,
                              "JOIN clause expression for table " + target->CorrelationName + " is invalid");
    }
    // The source has to stand before the target, since a join leads forward in the list. The test
    // short-circuits, so the columns are bound only once that order holds.
    if (SourceTableIndex(target) <= SourceTableIndex(source) ||
        !CheckJoinColumns(condition, target->Position)) {
      Verifier().RaiseErrorAt(condition->Line, condition->Column,
                              "Table correlation name " + source->CorrelationName +
                                  " in JOIN clause expression is invalid");
    }
    // The join owns the tree from here on; without this the clause's destructor would free it as
    // well.
    clause->Condition = nullptr;
    source->AddJoin(clause->JoinType, condition, target);
    HasJoins = true;
  }
}

void TOstrakQueryManager::SortSourceTables() {
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& a, const auto& b) { return a->Position < b->Position; });
}

void TOstrakQueryManager::RenumberSourceTables() {
  for (size_t i = 0; i < SourceTables.size(); ++i) SourceTables[i]->Position = static_cast<uint16_t>(i + 1);
}

// The index counts places after the table has been taken out: moving A to 1 in A, B, C leaves B, C
// and then gives B, A, C. An index past the end appends. Position is not touched, so the caller
// renumbers afterwards.
void TOstrakQueryManager::MoveSourceTable(TOstrakSourceTable* table, size_t index) {
  const size_t at = SourceTableIndex(table);
  if (at == SourceTables.size()) RaiseExecutionError("Internal error: join optimization error");
  // The pointer is moved out first, because erasing an entry that still owned its table would
  // destroy it.
  std::unique_ptr<TOstrakSourceTable> owned = std::move(SourceTables[at]);
  SourceTables.erase(SourceTables.begin() + static_cast<std::ptrdiff_t>(at));
  index = std::min(index, SourceTables.size());
  SourceTables.insert(SourceTables.begin() + static_cast<std::ptrdiff_t>(index), std::move(owned));
}

// Makes the table the root of its chain by turning round each join above it. For A INNER B RIGHT
// C, called on C, the recursion first makes B the source of A (list B, A, C), then C the source of
// B (list C, B, A). It ends at a table that no join of the kinds tried leads to.
void TOstrakQueryManager::ReverseJoin(uint8_t kind, TOstrakSourceTable* table) {
  TOstrakSourceTable* parent = FindJoinSource(kind, table);
  if (parent == nullptr && kind == jtRightOuter) parent = FindJoinSource(jtInner, table);
  if (parent == nullptr && kind == jtRightOuter) parent = FindJoinSource(jtCartesian, table);
  if (parent == nullptr) return;
  ReverseJoin(kind, parent);
  // Counted after the recursion, which may have given the parent a join to its own former parent,
  // and before this join is taken out. A count of 1 thus means that nothing else hangs from the
  // parent.
  const size_t parentJoins = parent->Joins.size();
  auto it = std::find_if(parent->Joins.begin(), parent->Joins.end(),
                         [&](const auto& j) { return j->Target == table; });
  if (it == parent->Joins.end()) RaiseExecutionError("Internal error: join optimization error");
  std::unique_ptr<TOstrakJoin> join = std::move(*it);
  parent->Joins.erase(it);
  // Must come before Target changes: the filter handle and the held index belong to the old
  // target's cursor.
  join->DropJoinFilter();
  join->Owner = table;
  join->Target = parent;
  join->ReverseCondition();
  if (join->JoinType == jtRightOuter) join->JoinType = jtLeftOuter;
  const size_t insertAt = std::min(table->JoinInsertPosition(*join), table->Joins.size());
  table->Joins.insert(table->Joins.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(join));
  const size_t tableIndex = SourceTableIndex(table);
  const size_t parentIndex = SourceTableIndex(parent);
  if (tableIndex == SourceTables.size() || parentIndex == SourceTables.size()) {
    RaiseExecutionError("Internal error: join optimization error");
  }
  if (parentJoins == 1) {
    MoveSourceTable(parent, tableIndex);
    return;
  }
  // The parent has other targets that must stay behind it, so the table goes in front of the
  // parent instead of the parent moving back. The table's own other targets are then placed
  // between the two.
  MoveSourceTable(table, parentIndex);
  for (const auto& j : table->Joins) {
    if (j->Target == parent) continue;
    MoveSourceTable(j->Target, SourceTableIndex(parent));
  }
}

void TOstrakQueryManager::ConvertRightJoins() {
  // The scan starts afresh each round because ReverseJoin reorders SourceTables. The bound only
  // stops a conversion that never settles: three tables allow ten rounds before the internal
  // error.
  for (size_t round = 0; round <= SourceTables.size() * SourceTables.size(); ++round) {
    TOstrakSourceTable* found = nullptr;
    for (const auto& t : SourceTables) {
      if (IsReachedBy(jtRightOuter, t.get())) {
        found = t.get();
        break;
      }
    }
    if (found == nullptr) return;
    TOstrakSourceTable* driver = FirstSourceTable();
    if (StatementType != stSelect && FindJoinRoot(found) == driver) {
      // The table being changed would become the target of the converted
      // join: the message names it.
      Verifier().RaiseErrorAt(static_cast<int32_t>(found->Line), static_cast<int32_t>(found->Column),
                              driver->TableName + " table cannot be the target of a RIGHT OUTER JOIN");
    }
    ReverseJoin(jtRightOuter, found);
    RenumberSourceTables();
  }
  RaiseExecutionError("Internal error: join optimization error");
}

void TOstrakQueryManager::CheckJoinTargets() {
  TOstrakSourceTable* first = FirstSourceTable();
  for (auto& table : SourceTables) {
    // Runs backwards so that erasing a join does not shift those still to be visited.
    for (size_t i = table->Joins.size(); i-- > 0;) {
      TOstrakJoin& join = *table->Joins[i];
      const bool otherTargets = IsJoinTarget(&join, join.Target);
      if (!otherTargets) {
        // The first table drives, so a CARTESIAN join leading back to it is dropped even when no
        // other join has it as target.
        if (join.JoinType == jtCartesian && join.Target == first) table->Joins.erase(table->Joins.begin() + i);
        continue;
      }
      if (join.JoinType != jtCartesian) {
        const TOstrakExprToken* c = join.Condition;
        Verifier().RaiseErrorAt(c != nullptr ? c->Line : 0, c != nullptr ? c->Column : 0,
                                "Table correlation name " + join.Target->CorrelationName +
                                    " is the target of multiple join conditions in the WHERE or JOIN clause");
      }
      table->Joins.erase(table->Joins.begin() + i);
    }
  }
}

void TOstrakQueryManager::VerifyJoinConditions(bool nullAllowed) {
  for (auto& table : SourceTables) table->VerifyJoinConditions(nullAllowed);
}

// TOstrakJoin::DistributeCondition acts only on INNER and LEFT OUTER joins, so RIGHT OUTER joins
// have to be converted before this.
void TOstrakQueryManager::PrepareJoinFilters() {
  for (auto& table : SourceTables) table->DistributeJoinConditions();
}

void TOstrakQueryManager::ResetSourceTables() {
  for (auto& table : SourceTables) {
    table->ResetJoins();
    // A table may have no cursor or a closed one at this point, so both are tested before the
    // filters are dropped.
    if (table->Cursor != nullptr && table->Cursor->IsOpen()) table->Cursor->DropAllFilters(false);
  }
  TriedDrivers.clear();
}

}  // namespace ostrak
