// The WHERE clause divided between joins, the scan expression, cursor
// filters and the per-row remainder (TOstrakQueryManager).
//
// Rules kept:
// - Preparation (ExtractWhereJoins) takes comparisons of two tables' columns
//   out as INNER joins and conditions that still span tables out as the
//   scan expression; what stays in WHERE concerns one table each.
// - Execution (ApplyWhereConditions) hands every node it does not descend
//   into to one table, whatever the node's kind: a Boolean column, a
//   function or NULL is a condition like any comparison, and a condition
//   naming no table belongs to the first source table. Nothing of WHERE is
//   ever dropped. The optimized pass notes the conditions it placed, and
//   the other pass of the same execution leaves exactly those.
// - A condition on the target of an outer join is never a filter: the
//   filter would remove the null-extended rows the condition must see.
#include <algorithm>
#include <utility>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/sql/ConditionTree.h"
#include "dbengine/sql/QueryManager.h"

namespace ostrak {

namespace {

bool IsBinaryKind(uint8_t kind) { return kind == tkBinaryOp || kind == tkCompareOp; }

bool IsPlainColumn(const TOstrakExprToken* t) { return t != nullptr && t->Kind == tkColumn; }

std::string TableText(const TOstrakSourceTable& table) {
  return table.TableName + " table (" + table.CorrelationName + ")";
}

}  // namespace

// ANDs a condition into one of the query's condition trees.
static void AndInto(TOstrakExprToken*& expression, TOstrakExprToken* condition, bool& flag) {
  if (condition == nullptr) return;
  AndCondition(expression, condition);
  flag = true;
}

void TOstrakQueryManager::AddWhereCondition(TOstrakExprToken* condition) { AndInto(WhereExpr, condition, HasWhere); }

void TOstrakQueryManager::AddScanCondition(TOstrakExprToken* condition) {
  AndInto(ScanExpression, condition, HasScanExpression);
}

void TOstrakQueryManager::AddUnoptimizedCondition(TOstrakExprToken* condition) {
  AndInto(UnoptimizedWhere, condition, HasUnoptimizedWhere);
}

void TOstrakQueryManager::ReverseJoinCondition(TOstrakExprToken* condition, TOstrakSourceTable*& a,
                                               TOstrakSourceTable*& b) {
  condition->ReverseComparison();
  std::swap(a, b);
}

bool TOstrakQueryManager::IsJoinReachable(const TOstrakSourceTable* from, const TOstrakSourceTable* to) const {
  std::vector<const TOstrakSourceTable*> pending{from};
  std::vector<const TOstrakSourceTable*> seen;
  while (!pending.empty()) {
    const TOstrakSourceTable* t = pending.back();
    pending.pop_back();
    if (t == to) return true;
    if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
    seen.push_back(t);
    for (const auto& join : t->Joins) {
      if (join->JoinType != jtCartesian) pending.push_back(join->Target);
    }
  }
  return false;
}

void TOstrakQueryManager::MoveWhereJoins(bool noWhereJoins) {
  if (WhereExpr == nullptr) return;
  WhereWritten = true;
  if (ExtractWhereJoins(WhereExpr, noWhereJoins)) {
    FreeExprTree(WhereExpr);
    HasWhere = false;
  }
}

bool TOstrakQueryManager::CanMoveBehind(const TOstrakSourceTable* table) const {
  if (table == FirstSourceTable()) return false;
  for (const auto& join : table->Joins) {
    if (join->JoinType != jtCartesian || !IsJoinTarget(join.get(), join->Target)) return false;
  }
  for (const auto& source : SourceTables) {
    for (const auto& join : source->Joins) {
      if (join->ConditionRefersTo(table)) return false;
    }
  }
  return true;
}

bool TOstrakQueryManager::ExtractWhereJoins(TOstrakExprToken*& slot, bool noWhereJoins) {
  TOstrakExprToken* node = slot;
  if (node == nullptr) return false;
  std::string tables;
  const bool spans = TablesOfExpression(tables, node);
  auto toScan = [&] {
    AddScanCondition(DetachCondition(slot));
    return true;
  };
  if (node->Kind == tkUnaryOp) {
    if (node->Code == opNot && (spans || IsCrossTableCondition(node->Left))) return toScan();
    return false;
  }
  if (IsBinaryKind(node->Kind) && (node->Code == opAnd || node->Code == opOr)) {
    if (node->Code == opOr && (spans || IsCrossTableCondition(node))) return toScan();
    const bool left = ExtractWhereJoins(node->Left, noWhereJoins);
    const bool right = ExtractWhereJoins(node->Right, noWhereJoins);
    if (left && right) {
      TOstrakExprToken* empty = DetachCondition(slot);
      FreeExprTree(empty);
      return true;
    }
    if (left) KeepOneSide(slot, node->Right);
    if (right) KeepOneSide(slot, node->Left);
    return false;
  }
  if (IsBinaryKind(node->Kind) && IsComparisonOperator(node->Code)) {
    const bool leftColumn = ExprReferencesColumn(node->Left);
    const bool rightColumn = ExprReferencesColumn(node->Right);
    if (!leftColumn || !rightColumn) {
      if (!leftColumn && !rightColumn) return false;
      if (rightColumn) node->ReverseComparison();
      return spans ? toScan() : false;
    }
    std::string leftTables, rightTables;
    if (TablesOfExpression(leftTables, node->Left) || TablesOfExpression(rightTables, node->Right)) return toScan();
    if (CompareTextIgnoreCase(leftTables, rightTables) == 0) return false;
    if (noWhereJoins) return toScan();
    TOstrakSourceTable* a = FindSourceTableByName(leftTables);
    TOstrakSourceTable* b = FindSourceTableByName(rightTables);
    if (a == nullptr || b == nullptr || leftTables.empty() || rightTables.empty()) {
      Verifier().RaiseErrorAt(node->Line, node->Column,
                              "Internal error: cannot validate table correlation names involved in join");
    }
    // A join below an outer join would null-extend what WHERE must filter:
    // such a comparison is tested per row.
    if (IsOuterJoinTarget(a) || IsOuterJoinTarget(b)) return toScan();
    if (SourceTableIndex(a) > SourceTableIndex(b)) ReverseJoinCondition(node, a, b);
    if (!a->HasJoin(jtInner, b)) {
      if (a->HasJoin(jtLeftOuter, b) || b->HasJoin(jtLeftOuter, a)) return toScan();
      if (b->HasJoin(jtInner, a)) {
        ReverseJoinCondition(node, a, b);
      } else if (HasInnerJoinSource(b)) {
        if (IsJoinReachable(a, b) || HasInnerJoinSource(a)) return toScan();
        if (StatementType != stSelect && a == FirstSourceTable()) {
          ReverseJoin(jtInner, b);
          RenumberSourceTables();
        } else {
          // b already has its INNER source: the join runs from b to a, so a
          // comes after b. Only a table nothing else depends on can move:
          // not the driver, no joins of its own that still lead anywhere,
          // named by no other join's condition.
          if (!CanMoveBehind(a)) return toScan();
          ReverseJoinCondition(node, a, b);
          const size_t from = SourceTableIndex(b);
          const size_t behind = SourceTableIndex(a);
          MoveSourceTable(b, from < behind ? behind : behind + 1);
          RenumberSourceTables();
        }
      }
    }
    if (node->Right->Kind != tkConstant && !IsPlainColumn(node->Right)) return toScan();
    a->AddJoin(jtInner, DetachCondition(slot), b);
    HasJoins = true;
    return true;
  }
  if ((node->Kind == tkExtBinaryOp || node->Kind == tkFunction) && spans) return toScan();
  return false;
}

// Execution.

void TOstrakQueryManager::WriteWherePlanHeader(bool optimizedOnly) {
  if (!PlanWanted()) return;
  if (optimizedOnly) {
    AddPlanLine("WHERE Clause Execution (Optimized Only)");
    AddPlanLine(std::string(39, '-'));
  } else {
    AddPlanLine("WHERE Clause Execution (Optimized and Un-Optimized)");
    AddPlanLine(std::string(51, '-'));
  }
  AddPlanLine("");
  if (!NoWhereJoins) {
    AddPlanLine("Optimizer will attempt to move any joins in the WHERE clause into the JOIN clause");
    AddPlanLine(
        "Use the NOWHEREJOINS clause at the end of the SQL statement to force the optimizer to leave the joins in "
        "the WHERE clause so that they are evaluated after the JOIN clause expressions");
    AddPlanLine("");
  }
  if (WhereExpr != nullptr && ExprContainsTextSearch(WhereExpr)) {
    AddPlanLine(
        "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
    AddPlanLine("");
  }
  if (WhereExpr != nullptr && ExprContainsNot(WhereExpr)) {
    AddPlanLine(
        "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
        "for an additional record scan to remove deleted records");
    AddPlanLine("");
  }
}

void TOstrakQueryManager::ApplyWhereConditions(bool optimizedOnly) {
  // The optimized pass notes what it placed; the other, which follows it in
  // the same execution, takes the note (a live result runs only the other
  // pass: a note left by an execution that failed between them is dropped).
  std::vector<const TOstrakExprToken*> placed;
  placed.swap(WherePlaced);
  if (!optimizedOnly && LiveResult) placed.clear();
  if (WhereWritten) WriteWherePlanHeader(optimizedOnly);
  if (WhereExpr == nullptr) return;
  // Explicit stack: the WHERE tree of AND and OR nodes may be deep.
  std::vector<TOstrakExprToken*> pending{WhereExpr};
  while (!pending.empty()) {
    TOstrakExprToken* node = pending.back();
    pending.pop_back();
    if (!optimizedOnly && std::find(placed.begin(), placed.end(), node) != placed.end()) continue;
    std::string tables;
    const bool spans = TablesOfExpression(tables, node);
    if (spans && node->Kind == tkUnaryOp && node->Code == opNot) {
      pending.push_back(node->Left);
      continue;
    }
    if (spans && IsBinaryKind(node->Kind)) {
      pending.push_back(node->Right);
      pending.push_back(node->Left);
      continue;
    }
    if (spans) RaiseExecutionError("Internal error: table filter error");
    TOstrakSourceTable* table = FindSourceTableByName(tables.substr(0, tables.find(';')));
    if (table == nullptr) {
      RaiseExecutionError("Internal error: table correlation name " + tables +
                          " referenced in WHERE clause is not defined in the FROM clause");
    }
    ApplyWhereCondition(optimizedOnly, node, *table);
  }
}

void TOstrakQueryManager::ApplyWhereCondition(bool optimizedOnly, TOstrakExprToken* condition,
                                              TOstrakSourceTable& table) {
  TOstrakCursor& cursor = *table.Cursor;
  TOstrakExprToken* rewritten = RewriteExprTree(condition, LocaleID, false, false, SourceReader());
  if (rewritten == nullptr) rewritten = CopyExprTree(condition);
  rewritten->Parent = nullptr;
  std::string text;
  if (PlanWanted()) ExprTreeToText(condition, text);
  const auto addFilter = [&](TOstrakFilterRating rating) {
    uint32_t handle = 0;
    cursor.AddFilter(nullptr, rewritten, true, TOstrakMethodRef{}, true, true, false, false, handle,
                     std::move(rating));
    if (PlanWanted()) {
      const TOstrakFilter* filter = cursor.GetFilter(handle);
      const uint8_t level = filter != nullptr ? filter->OptimizeLevel : 0;
      const TOstrakExprToken* tree = filter != nullptr ? filter->Tree : nullptr;
      AddPlanExpression(text);
      AddPlanLine(std::string(filter != nullptr && filter->Reordered ? "has been rewritten and is " : "is ") +
                  OptimizationLevelText(level) + ", covers " +
                  std::to_string(tree != nullptr ? tree->EstimatedRecordCount : 0) +
                  " rows or index keys, costs " + std::to_string(tree != nullptr ? tree->EstimatedCost : 0) +
                  " bytes, and will be applied to the " + TableText(table) + " before any joins");
      AddPlanLine("");
    }
    cursor.ActivateFilter(handle);
  };
  const auto toRemainder = [&](uint8_t level, const std::string& how) {
    AddUnoptimizedCondition(rewritten);
    if (!PlanWanted()) return;
    AddPlanExpression(text);
    AddPlanLine(std::string("is ") + OptimizationLevelText(level) + " and " + how);
    AddPlanLine("");
  };
  if (LiveResult || AggregateIndexUsable) {
    addFilter({});
    return;
  }
  // The rating that places the condition is the one its filter takes (see
  // RateFilterCondition); a tree that goes anywhere else leaves it here.
  TOstrakFilterRating rating;
  try {
    rating = cursor.RateFilterCondition(rewritten);
  } catch (...) {
    FreeExprTree(rewritten);
    throw;
  }
  const uint8_t level = rating.Level;
  if ((level > 0) != optimizedOnly) {
    FreeExprTree(rewritten);
    return;
  }
  if (optimizedOnly) WherePlaced.push_back(condition);
  const bool outer = HasJoins && IsOuterJoinTarget(&table);
  if (outer) {
    toRemainder(level,
                "will be applied to each candidate row in the result set as the result set is generated due to the " +
                    TableText(table) + " being the target of an OUTER join");
  } else if (level > 0 && ReadFromKeys(condition, rewritten, table, text)) {
    // Read from the index's keys alone: no filter.
  } else if (level > 0 || HasJoins) {
    addFilter(std::move(rating));
  } else {
    toRemainder(level, "will be applied to each candidate row in the " + TableText(table) +
                           " as the result set is generated");
  }
}

bool TOstrakQueryManager::KeyOnlyFields(const TOstrakSourceTable& table, std::vector<uint16_t>& fields,
                                        bool ordered) const {
  fields.clear();
  if (StatementType != stSelect || LiveResult || ResultIsSourceCursor || SourceTables.size() != 1 ||
      SourceTables[0].get() != &table || table.Cursor == nullptr || HasJoins || !SubQueries.empty() ||
      !SetQueries.empty() || SetOperation != soNone || SubQueryKind != sqTop || HasGroupBy ||
      AggregatesWithoutGroupBy || HavingExpr != nullptr || HasScanExpression || ScanExpression != nullptr ||
      HasBlobColumns || !FunctionTables.empty())
    return false;
  // Ordered: every candidate is a row, so TOP n reads n entries at most; a
  // large TOP walks the records as they come rather than keep its keys.
  constexpr int32_t kMostOrderedKeys = 65536;
  if (ordered ? (!HasOrderBy || !OrderByIndexUsable || OrderByOnCalculated || TopCount < 0 ||
                 TopCount > kMostOrderedKeys || Distinct || HasAggregateColumns || HasAggregateExpressions ||
                 HasHaving || (HasWhere && WhereExpr != nullptr) || UnoptimizedWhere != nullptr)
              : (HasOrderBy || TopCount >= 0))
    return false;
  const TOstrakBaseObject* source = &table;
  for (const auto& field : ResultFields) {
    if (field->Calculated || field->HoldsAggregates || field->AggregateKind != akNone || field->Expression == nullptr)
      return false;
    const TOstrakExprToken& column = *field->Expression;
    if (column.Kind != tkColumn || column.Source != source) return false;
    const TOstrakFieldDesc* def = table.Cursor->GetTableFieldDef(column.FieldNumber);
    if (def == nullptr || def->Number() >= kRecordHashFieldNumber) return false;
    fields.push_back(column.FieldNumber);
  }
  return !fields.empty();
}

void TOstrakQueryManager::TakeOrderedKeyRows(TOstrakSourceTable* driver) {
  std::vector<uint16_t> fields;
  // Each execution walks anew: the last one's rows are not this one's.
  if (driver != nullptr && driver->KeyOrdered) driver->DropKeyRows();
  if (driver == nullptr || driver->KeyOnly() || driver->Seeking || driver->Kept != nullptr ||
      !KeyOnlyFields(*driver, fields, true))
    return;
  const size_t limit = static_cast<size_t>(TopCount);
  TOstrakKeyRows rows;
  if (!driver->Cursor->OrderedKeyRows(OrderByIndexNumber, fields, {}, limit, rows)) return;
  driver->UseOrderedKeyRows(std::move(fields), std::move(rows), limit);
  if (PlanWanted()) {
    AddPlanLine("The first " + std::to_string(limit) + " rows in the order of the index will be read from the keys " +
                "of an index of the " + TableText(*driver) + " alone");
    AddPlanLine("");
  }
}

// The rows come in record-number order, as the condition's filter shows
// them in physical order, so a result keeps its rows and their order.
bool TOstrakQueryManager::ReadFromKeys(TOstrakExprToken* condition, TOstrakExprToken* rewritten,
                                       TOstrakSourceTable& table, const std::string& text) {
  std::vector<uint16_t> fields;
  if (condition != WhereExpr || !KeyOnlyFields(table, fields)) return false;
  TOstrakKeyRows rows;
  if (!table.Cursor->ConditionKeyRows(*rewritten, fields, rows)) return false;
  const size_t count = rows.Records.size();
  table.UseKeyRows(rewritten, std::move(fields), std::move(rows));
  if (PlanWanted()) {
    AddPlanExpression(text);
    AddPlanLine("has been rewritten and is " + std::string(OptimizationLevelText(2)) + ", covers " +
                std::to_string(count) + " rows or index keys, and will be read from the keys of an index of the " +
                TableText(table) + " alone");
    AddPlanLine("");
  }
  return true;
}

}  // namespace ostrak
