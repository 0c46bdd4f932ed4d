// Which tables an expression refers to, and queries over the join lists of
// all source tables (TOstrakQueryManager).
//
// A table list is the ";"-joined correlation names of the tables a tree
// refers to; "spanning" means the tree mixes tables in a way no single
// table's filter can answer. A comparison whose two sides each hold a
// column is a join candidate and does not span, even across tables.
#include <algorithm>

#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/ConditionTree.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SourceAliasStringList.h"

namespace ostrak {

namespace {

// Works out which source tables a condition touches and how those tables hang together through
// their joins. TablesOfExpression walks a tree bottom up and lets MergeTableLists combine the
// operands' lists; IsCrossTableCondition uses both to tell whether a comparison relates different
// tables. The join queries rest on FindJoinSource or a scan like it, going from a join's target
// back to its source. Asking for a tree's tables also binds its column tokens to them, so the walk
// changes the tree.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= list.size()) {
    const size_t cut = list.find(';', start);
    names.push_back(list.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  return names;
}

// Whether every name of `small` is in the sorted `large`.
bool Contains(const TOstrakSourceAliasStringList& large, const TOstrakSourceAliasStringList& small) {
  for (int32_t i = 0; i < small.Count(); ++i) {
    int32_t at = 0;
    if (!large.Find(small.Strings(i), at)) return false;
  }
  return true;
}

}  // namespace

// True means that neither list covers the other. Two different single names still give a usable
// list ("A" and "B" make "A;B"), but once a longer list is involved a conflict empties `merged`
// ("A;B" and "C"). If one list contains the other, the larger comes back as written, not sorted.
bool TOstrakQueryManager::MergeTableLists(const std::string& a, const std::string& b, std::string& merged) {
  if (a.empty()) {
    merged = b;
    return false;
  }
  if (b.empty()) {
    merged = a;
    return false;
  }
  const bool singleA = a.find(';') == std::string::npos;
  const bool singleB = b.find(';') == std::string::npos;
  if (singleA && singleB) {
    if (CompareTextIgnoreCase(a, b) == 0) {
      merged = a;
      return false;
    }
    merged = a + ";" + b;
    return true;
  }
  TOstrakSourceAliasStringList listA(false), listB(false);
  for (const auto& name : SplitList(a)) listA.Add(name);
  for (const auto& name : SplitList(b)) listB.Add(name);
  // Both are sorted because each is searched in turn below.
  listA.Sort();
  listB.Sort();
  if (Contains(listA, listB)) {
    merged = a;
    return false;
  }
  if (Contains(listB, listA)) {
    merged = b;
    return false;
  }
  merged.clear();
  return true;
}

bool TOstrakQueryManager::TablesOfExpression(std::string& tables, TOstrakExprToken* tree) {
  tables.clear();
  if (tree == nullptr) return false;
  switch (tree->Kind) {
    case tkColumn: {
      auto* owner = dynamic_cast<TOstrakQueryManager*>(tree->Context);
      if (owner != nullptr && owner != this) {
        // A column of an IN sub-query without a live result counts as no table, so it merges with
        // anything. Other foreign columns are looked up by their own query, which then finds
        // itself as the context, ending the hand-over after one step.
        if (owner->SubQueryKind == sqIn && !owner->LiveResult) return false;
        return owner->TablesOfExpression(tables, tree);
      }
      uint16_t fieldNumber = 0;
      TOstrakSourceTable* table = FindSourceTableForColumn(tree->TableName, tree->ColumnName, fieldNumber, false);
      if (table != nullptr) {
        // With the correlation name stored, a qualified and an unqualified reference give the same
        // list entry. A column that no table has keeps its name as written.
        tree->Source = table;
        tree->FieldNumber = fieldNumber;
        tree->TableName = table->CorrelationName;
      }
      tables = tree->TableName;
      return false;
    }
    case tkConstant:
      tables = tree->TableName;
      return false;
    case tkUnaryOp:
      return TablesOfExpression(tables, tree->Left);
    case tkBinaryOp:
    case tkCompareOp: {
      std::string left, right;
      const bool spanLeft = TablesOfExpression(left, tree->Left);
      const bool spanRight = TablesOfExpression(right, tree->Right);
      if (spanLeft || spanRight) return true;
      const bool conflict = MergeTableLists(left, right, tables);
      // For A.x = B.y the merge reports a conflict, yet the result is false and the list "A;B" is
      // kept; A.x + B.y gives the same list but returns true.
      if (IsComparisonOperator(tree->Code) && ExprReferencesColumn(tree->Left) && ExprReferencesColumn(tree->Right)) {
        return false;
      }
      return conflict;
    }
    case tkExtBinaryOp:
    case tkFunction: {
      if (tree->Kind == tkExtBinaryOp && (tree->Code == opInSelect || tree->Code == opNotInSelect)) return true;
      for (int32_t i = 0; i < tree->ParamCount(); ++i) {
        std::string list;
        if (TablesOfExpression(list, tree->GetParam(i))) return true;
        std::string merged;
        if (MergeTableLists(tables, list, merged)) return true;
        tables = merged;
      }
      return false;
    }
    default:
      return false;
  }
}

// A.x = B.y is such a condition, A.x = A.y and A.x = 5 are not. Under AND and OR one such side is
// enough. Only the lists matter here, so the spanning results of TablesOfExpression are ignored.
bool TOstrakQueryManager::IsCrossTableCondition(TOstrakExprToken* tree) {
  if (tree == nullptr) return false;
  std::string left, right, merged;
  switch (tree->Kind) {
    case tkUnaryOp:
      return IsCrossTableCondition(tree->Left);
    case tkBinaryOp:
    case tkCompareOp:
      if (tree->Code == opAnd || tree->Code == opOr) {
        return IsCrossTableCondition(tree->Left) || IsCrossTableCondition(tree->Right);
      }
      if (!IsComparisonOperator(tree->Code) || !ExprReferencesColumn(tree->Left) || !ExprReferencesColumn(tree->Right)) {
        return false;
      }
      TablesOfExpression(left, tree->Left);
      TablesOfExpression(right, tree->Right);
      return MergeTableLists(left, right, merged);
    case tkExtBinaryOp: {
      TOstrakExprToken* first = tree->GetParam(0);
      if (first == nullptr || !ExprReferencesColumn(first)) return false;
      // For LIKE only the first two operands are compared. Later operands are held against the
      // first, not against one another.
      const int32_t last = tree->Code == opLike ? std::min<int32_t>(2, tree->ParamCount()) : tree->ParamCount();
      TablesOfExpression(left, first);
      for (int32_t i = 1; i < last; ++i) {
        TOstrakExprToken* p = tree->GetParam(i);
        if (p == nullptr || !ExprReferencesColumn(p)) continue;
        TablesOfExpression(right, p);
        if (MergeTableLists(left, right, merged)) return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Join lists.

TOstrakSourceTable* TOstrakQueryManager::FindJoinSource(uint8_t joinType, const TOstrakSourceTable* table) const {
  // A join is stored with its source and names only its target, so going upward means searching
  // the tables. The first match in SourceTables order wins.
  for (const auto& source : SourceTables) {
    for (const auto& join : source->Joins) {
      if (join->JoinType == joinType && join->Target == table) return source.get();
    }
  }
  return nullptr;
}

bool TOstrakQueryManager::HasInnerJoinSource(const TOstrakSourceTable* table) const {
  return FindJoinSource(jtInner, table) != nullptr;
}

// If A left-joins B and B inner-joins C, then C is reached by jtLeftOuter: C has no such source
// itself, but B, one step up, has.
bool TOstrakQueryManager::IsReachedBy(uint8_t joinType, const TOstrakSourceTable* table) const {
  // Each step goes up one INNER join; the table count bounds a cycle.
  for (size_t steps = 0; table != nullptr && steps <= SourceTables.size(); ++steps) {
    if (FindJoinSource(joinType, table) != nullptr) return true;
    table = FindJoinSource(jtInner, table);
  }
  return false;
}

// Climbs until no inner or outer join points at the table, trying INNER, then LEFT, then RIGHT at
// each level. A table that is no target is its own root, null gives null, and in a cycle the step
// count ends the climb.
TOstrakSourceTable* TOstrakQueryManager::FindJoinRoot(TOstrakSourceTable* table) const {
  for (size_t steps = 0; table != nullptr && steps <= SourceTables.size(); ++steps) {
    TOstrakSourceTable* up = FindJoinSource(jtInner, table);
    if (up == nullptr) up = FindJoinSource(jtLeftOuter, table);
    if (up == nullptr) up = FindJoinSource(jtRightOuter, table);
    if (up == nullptr) return table;
    table = up;
  }
  return table;
}

// Lets a caller ask whether joins other than `except` lead to the table; Cartesian joins do not
// count.
bool TOstrakQueryManager::IsJoinTarget(const TOstrakJoin* except, const TOstrakSourceTable* table) const {
  for (const auto& source : SourceTables) {
    for (const auto& join : source->Joins) {
      if (join.get() != except && join->JoinType != jtCartesian && join->Target == table) return true;
    }
  }
  return false;
}

bool TOstrakQueryManager::IsOuterJoinTarget(const TOstrakSourceTable* table) const {
  // A RIGHT OUTER join alone does not make its target count here.
  return IsReachedBy(jtLeftOuter, table);
}

}  // namespace ostrak
