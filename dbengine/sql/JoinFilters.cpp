// A join's condition as a filter of the joined (target) table's cursor, and
// the distribution of an ON condition between the join's filter, the
// statement's WHERE and the target's residual condition (see Join.h).
//
// Rules kept:
// - The target filter is a new tree: columns of the target stay columns;
//   every other part becomes a constant whose Source is the outer subtree
//   it came from, so a refresh re-evaluates it on the current outer row.
//   The condition itself is never changed by building its filter.
// - A target whose filter is one condition an index answers alone is read
//   by seeking that condition's records for each driver row; its rows and
//   their order are those the active filter would give. Its cursor stays on
//   that index while the join seeks and is back in physical order before
//   the filter is activated or dropped.
// - A node moved out of the condition is detached first; a binary node left
//   with one side is replaced by that side, so the condition stays a tree
//   whose Parent links are right.
#include <memory>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/cursor/Filter.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/sql/ConditionTree.h"
#include "dbengine/sql/Join.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SourceTable.h"

namespace ostrak {

namespace {

// Whether a column of the tree satisfies `holds`.
template <typename Pred>
bool AnyColumn(const TOstrakExprToken* node, const Pred& holds) {
  if (node == nullptr) return false;
  if (node->Kind == tkColumn) return holds(*node);
  if (AnyColumn(node->Left, holds) || AnyColumn(node->Right, holds)) return true;
  for (int32_t i = 0; i < node->ParamCount(); ++i) {
    if (AnyColumn(node->GetParam(i), holds)) return true;
  }
  return false;
}

bool RefersTo(const TOstrakExprToken* node, const TOstrakSourceTable* table) {
  return AnyColumn(node, [table](const TOstrakExprToken& column) { return column.Source == table; });
}

bool RefersToOther(const TOstrakExprToken* node, const TOstrakSourceTable* table) {
  return AnyColumn(node, [table](const TOstrakExprToken& column) { return column.Source != table; });
}

// A copy of the node alone: its children are set by the caller.
TOstrakExprToken* CopyNodeAlone(const TOstrakExprToken& node) {
  auto copy = std::make_unique<TOstrakExprToken>();
  copy->Assign(node);
  copy->Left = nullptr;
  copy->Right = nullptr;
  for (int32_t i = 0; i < copy->ParamCount(); ++i) copy->SetParam(i, nullptr);
  copy->Parent = nullptr;
  copy->Bitmap = nullptr;
  return copy.release();
}

void Attach(TOstrakExprToken* parent, TOstrakExprToken* child) {
  if (child != nullptr) child->Parent = parent;
}

}  // namespace

void TOstrakJoin::SetJoin(uint8_t joinType, TOstrakExprToken* condition) {
  ForgetKeptRows();
  JoinType = joinType;
  AndCondition(Condition, condition);
}

static void ReverseComparisons(TOstrakExprToken* node) {
  if (node == nullptr) return;
  if (node->Kind == tkUnaryOp && node->Code == opNot) {
    ReverseComparisons(node->Left);
  } else if ((node->Kind == tkBinaryOp || node->Kind == tkCompareOp) && (node->Code == opAnd || node->Code == opOr)) {
    ReverseComparisons(node->Left);
    ReverseComparisons(node->Right);
  } else if ((node->Kind == tkBinaryOp || node->Kind == tkCompareOp) && IsComparisonOperator(node->Code)) {
    node->ReverseComparison();
  }
}

void TOstrakJoin::ReverseCondition() {
  ForgetKeptRows();
  ReverseComparisons(Condition);
}

bool TOstrakJoin::ConditionRefersTo(const TOstrakSourceTable* table) const { return RefersTo(Condition, table); }

// Distribution of the condition.

int TOstrakJoin::Move(TOstrakExprToken* node, bool residual) {
  if (residual) {
    Target->AddResidualCondition(node);
    return 2;
  }
  Owner->Owner->AddWhereCondition(node);
  return 1;
}

// The join-type rule for a node in `slot`: 0 stays, otherwise moved.
int TOstrakJoin::JoinTypeRule(TOstrakExprToken* node, bool insideOr) {
  // Below an outer join WHERE would also remove the null-extended rows the
  // join must keep: there the condition stays with the join.
  if (JoinType == jtInner) return insideOr || Owner->Owner->IsOuterJoinTarget(Owner) ? 0 : 1;
  if (JoinType == jtLeftOuter) {
    if (insideOr || node->Parent != nullptr) return 0;
    return JoinConditionLevel(node) > 0 ? 0 : 2;
  }
  return 0;
}

// The holder's pointer to a node of the condition.
TOstrakExprToken*& TOstrakJoin::SlotOf(TOstrakExprToken* node) {
  TOstrakExprToken* parent = node->Parent;
  if (parent == nullptr) return Condition;
  return parent->Left == node ? parent->Left : parent->Right;
}

// A decided node goes where DistributeNode said: 1 WHERE, 2 the target's
// residual condition, 3 nowhere (both its sides went elsewhere).
void TOstrakJoin::Settle(TOstrakExprToken*& slot, int decision) {
  if (decision == 0) return;
  TOstrakExprToken* node = DetachCondition(slot);
  if (decision == 3) {
    FreeExprTree(node);
  } else {
    Move(node, decision == 2);
  }
}

// 0 stays, 1 to WHERE, 2 to the residual condition, 3 gone.
int TOstrakJoin::DistributeNode(TOstrakExprToken* node, bool insideOr) {
  TOstrakQueryManager& query = *Owner->Owner;
  std::string tables;
  const bool spans = query.TablesOfExpression(tables, node);
  switch (node->Kind) {
    case tkUnaryOp:
      if (node->Code != opNot) return 0;
      return spans ? 2 : JoinTypeRule(node, insideOr);
    case tkBinaryOp:
    case tkCompareOp: {
      if (node->Code == opAnd || node->Code == opOr) {
        if (node->Code == opOr && spans) return 2;
        if (!query.IsCrossTableCondition(node->Left) && !query.IsCrossTableCondition(node->Right)) {
          return JoinTypeRule(node, insideOr);
        }
        const bool sidesInsideOr = node->Code == opOr ? true : insideOr;
        const int left = DistributeNode(node->Left, sidesInsideOr);
        Settle(node->Left, left);
        const int right = DistributeNode(node->Right, sidesInsideOr);
        Settle(node->Right, right);
        if (left != 0 && right != 0) return 3;
        if (left != 0) KeepOneSide(SlotOf(node), node->Right);
        else if (right != 0) KeepOneSide(SlotOf(node), node->Left);
        return 0;
      }
      if (!IsComparisonOperator(node->Code)) return 0;
      const bool leftColumn = ExprReferencesColumn(node->Left);
      const bool rightColumn = ExprReferencesColumn(node->Right);
      if (leftColumn && rightColumn) return spans ? 2 : 0;
      if (!leftColumn && !rightColumn) return 0;
      if (rightColumn) node->ReverseComparison();
      if (spans) return 2;
      return JoinTypeRule(node, insideOr);
    }
    case tkExtBinaryOp:
    case tkFunction:
      if (spans) return 2;
      return JoinTypeRule(node, insideOr);
    default:
      return 0;
  }
}

// Whether `table` is reached from `root` through INNER joins only.
static bool IsBelowInner(const TOstrakSourceTable* root, const TOstrakSourceTable* table) {
  for (const auto& join : root->Joins) {
    if (join->JoinType != jtInner) continue;
    if (join->Target == table || IsBelowInner(join->Target, table)) return true;
  }
  return false;
}

// A turned-round RIGHT OUTER JOIN's condition may name a table joined below
// its new target (the other table of an earlier INNER join), whose row is
// not read yet when the target's filter is built. Such a conjunct becomes
// the residual condition of the lowest of those tables, read with everything
// above it in place; the INNER chain below the target fails as a whole, so
// the outer join still null-extends when no combination passes.
void TOstrakJoin::MoveConjunctsBelowTarget(TOstrakExprToken*& slot) {
  TOstrakExprToken* node = slot;
  if (node == nullptr) return;
  if ((node->Kind == tkBinaryOp || node->Kind == tkCompareOp) && node->Code == opAnd) {
    MoveConjunctsBelowTarget(node->Left);
    MoveConjunctsBelowTarget(node->Right);
    if (node->Left == nullptr && node->Right == nullptr) {
      TOstrakExprToken* empty = DetachCondition(slot);
      FreeExprTree(empty);
    } else if (node->Left == nullptr) {
      KeepOneSide(slot, node->Right);
    } else if (node->Right == nullptr) {
      KeepOneSide(slot, node->Left);
    }
    return;
  }
  const auto& tables = Owner->Owner->SourceTables;
  TOstrakSourceTable* lowest = nullptr;
  for (auto it = tables.rbegin(); it != tables.rend() && lowest == nullptr; ++it) {
    if (RefersTo(node, it->get()) && IsBelowInner(Target, it->get())) lowest = it->get();
  }
  if (lowest == nullptr) return;
  for (const auto& t : tables) {
    if (t.get() != lowest && RefersTo(node, t.get()) && IsBelowInner(Target, t.get()) &&
        !IsBelowInner(t.get(), lowest)) {
      return;  // two branches below the target: left as it is
    }
  }
  lowest->AddResidualCondition(DetachCondition(slot));
}

void TOstrakJoin::DistributeCondition() {
  if (Condition == nullptr || (JoinType != jtInner && JoinType != jtLeftOuter)) return;
  if (JoinType == jtLeftOuter) {
    MoveConjunctsBelowTarget(Condition);
    if (Condition == nullptr) return;
  }
  Settle(Condition, DistributeNode(Condition, false));
}

// The target filter.

TOstrakExprToken* TOstrakJoin::FoldForTarget(TOstrakExprToken* node) {
  TOstrakQueryManager& query = *Owner->Owner;
  const TOstrakGetColumnValue reader = query.SourceReader();
  if (!RefersTo(node, Target)) {
    TOstrakExprToken* constant = FoldToConstant(*node, *node, nullptr, query.LocaleID, reader);
    constant->Source = node;
    query.TablesOfExpression(constant->TableName, node);
    return constant;
  }
  // A part that names no other table is the target's own: rewrite it whole.
  if (!RefersToOther(node, Target)) return RewriteExprTree(node, query.LocaleID, false, false, reader);
  std::unique_ptr<TOstrakExprToken, void (*)(TOstrakExprToken*)> copy(CopyNodeAlone(*node), [](TOstrakExprToken* t) {
    FreeExprTree(t);
  });
  TOstrakExprToken* c = copy.get();
  switch (node->Kind) {
    case tkUnaryOp:
      c->Left = FoldForTarget(node->Left);
      Attach(c, c->Left);
      break;
    case tkBinaryOp:
    case tkCompareOp: {
      TOstrakExprToken* left = node->Left;
      TOstrakExprToken* right = node->Right;
      if (IsComparisonOperator(node->Code) && !RefersTo(left, Target)) {
        std::swap(left, right);
        c->MirrorComparison();
      }
      c->Left = FoldForTarget(left);
      Attach(c, c->Left);
      c->Right = RefersTo(right, Target) ? FoldForTarget(right)
                                         : [&] {
                                             TOstrakExprToken* k =
                                                 FoldToConstant(*c->Left, *right, nullptr, query.LocaleID, reader);
                                             k->Source = right;
                                             query.TablesOfExpression(k->TableName, right);
                                             return k;
                                           }();
      Attach(c, c->Right);
      if (IsComparisonOperator(node->Code) && TOstrakExprVerifier::IsUpperLowerOfColumn(left) &&
          TOstrakExprVerifier::IsUpperLowerOfColumn(right) && left->Code == right->Code) {
        c->CaseInsensitive = true;
      }
      break;
    }
    default:
      for (int32_t i = 0; i < node->ParamCount(); ++i) {
        TOstrakExprToken* p = node->GetParam(i);
        if (p == nullptr) continue;
        c->SetParam(i, FoldForTarget(p));
        Attach(c, c->GetParam(i));
      }
      break;
  }
  return copy.release();
}

TOstrakExprToken* TOstrakJoin::BuildTargetFilter(TOstrakExprToken* tree) {
  if (tree == nullptr) return nullptr;
  TOstrakExprToken* filter = FoldForTarget(tree);
  if (filter != nullptr) filter->Parent = nullptr;
  return filter;
}

uint8_t TOstrakJoin::JoinConditionLevel(TOstrakExprToken* tree) {
  TOstrakExprToken* filter = BuildTargetFilter(tree);
  if (filter == nullptr) return 0;
  uint8_t level = 0;
  try {
    level = Target->Cursor->OptimizeFilterCondition(filter, false);
  } catch (...) {
    FreeExprTree(filter);
    throw;
  }
  FreeExprTree(filter);
  return level;
}

void TOstrakJoin::ApplyJoinFilter() {
  if (Condition == nullptr) return;
  TOstrakQueryManager& query = *Owner->Owner;
  TOstrakCursor& cursor = *Target->Cursor;
  if (FilterHandle != 0) {
    if (!Seeks) {
      if (ServeScannedRows()) return;
      cursor.RefreshFilterParams(FilterHandle, query.SourceReader(), query.LocaleID);
      return;
    }
    if (ServeKeptRows()) return;
    StampForKeeping();
    TOstrakFilter& filter = *cursor.GetFilter(FilterHandle);
    const bool keyChanged = filter.RefreshParams(query.SourceReader(), query.LocaleID);
    if ((keyChanged || !cursor.ContentUnchanged(SoughtMark)) && !SeekTargetRecords(*filter.Tree)) ActivateInstead();
    KeepSoughtRows();
    return;
  }
  TOstrakExprToken* filter = BuildTargetFilter(Condition);
  uint32_t handle = 0;
  cursor.AddFilter(nullptr, filter, true, TOstrakMethodRef{}, true, query.JoinOptimizeCosts, false, false, handle);
  FilterHandle = handle;
  const TOstrakFilter* added = cursor.GetFilter(handle);
  Level = added != nullptr ? added->OptimizeLevel : 0;
  if (query.PlanWanted() && !PlanNoted) {
    PlanNoted = true;
    if (ExprContainsTextSearch(Condition)) {
      query.AddPlanLine(
          "NOTE: Optimized TEXTSEARCH() conditions do not use statistics and will show zero (0) for any I/O costs");
      query.AddPlanLine("");
    }
    if (ExprContainsNot(Condition)) {
      query.AddPlanLine(
          "NOTE: Using a NOT operator will force an optimized condition to be partially-optimized due to the need "
          "for an additional record scan to remove deleted records");
      query.AddPlanLine("");
    }
    query.AddPlanExpression(ExprTreeText(Condition));
    std::string line = (added != nullptr && added->Reordered) ? "has been rewritten and is " : "is ";
    line += OptimizationLevelText(Level);
    if (query.JoinOptimizeCosts) {
      const uint64_t cost = added != nullptr && added->Tree != nullptr ? added->Tree->EstimatedCost : 0;
      line += " and is estimated to cost " + std::to_string(cost) + " bytes per candidate row";
    }
    query.AddPlanLine(line);
    query.AddPlanLine("");
  }
  const bool seekTried = SeekPossible() && HoldSeekIndex();
  if (seekTried) {
    cursor.PrepareConditionSeek(*cursor.GetFilter(FilterHandle)->Tree, Lookup);
    // Rows kept by an execution before, while the target is as they saw it.
    Seeks = true;
    FindKeySource();
    if (ServeKeptRows()) return;
    StampForKeeping();
    Seeks = SeekTargetRecords(*cursor.GetFilter(FilterHandle)->Tree);
    if (Seeks) KeepSoughtRows();
  }
  if (Seeks) return;
  if (seekTried) {
    ActivateInstead();
    return;
  }
  // Rows kept by one pass (an execution before's while they stand); else
  // the filter just built has the driver row's values.
  Target->Seeking = false;
  cursor.ActivateFilter(FilterHandle);
  PrepareScanKeeping();
  ServeScannedRows();
}

// An equi-join on a key: seeking the driver row's key in the target's index
// gives the records the filter would, without building and settling the
// target's view for every driver row. Only when the filter is the target's
// one view change: no other filter, no range, physical order.
bool TOstrakJoin::SeekPossible() const {
  const TOstrakCursor& cursor = *Target->Cursor;
  const TOstrakFilter* filter = cursor.GetFilter(FilterHandle);
  return filter->OptimizeLevel == 2 && filter->Tree != nullptr && filter->Tree->OptimizeState != 0 &&
         cursor.IsPhysicalOrder() && !cursor.IsRangeActive() && cursor.FilterCount() == 1;
}

bool TOstrakJoin::SeekTargetRecords(TOstrakExprToken& tree) {
  TOstrakCursor& cursor = *Target->Cursor;
  Target->Seeking = Lookup.Condition == &tree ? cursor.SeekConditionRecords(Lookup, Target->SeekRecords)
                                              : cursor.ConditionRecords(tree, Target->SeekRecords);
  Target->SeekPosition = -1;
  Target->SoughtBy = this;
  SoughtMark = cursor.ContentMark();
  return Target->Seeking;
}

bool TOstrakJoin::SeekAgain() {
  const TOstrakFilter* filter = Seeks ? Target->Cursor->GetFilter(FilterHandle) : nullptr;
  if (filter == nullptr || filter->Tree == nullptr) return false;
  std::vector<uint32_t> before = Target->SeekRecords;
  const int64_t position = Target->SeekPosition;
  if (SeekTargetRecords(*filter->Tree)) return true;
  Target->SeekRecords = std::move(before);
  Target->SeekPosition = position;
  Target->Seeking = true;
  return false;
}

bool TOstrakJoin::HoldSeekIndex() {
  HoldsIndex = Target->Cursor->SelectConditionIndex(*Target->Cursor->GetFilter(FilterHandle)->Tree);
  return HoldsIndex;
}

void TOstrakJoin::ReleaseSeekIndex() {
  if (!HoldsIndex) return;
  HoldsIndex = false;
  Target->Cursor->SetIndexKeepingView(kPhysicalOrder);
}

// No index answers the condition (any more): the filter takes over, in
// physical order.
void TOstrakJoin::ActivateInstead() {
  ForgetKeptRows();
  Seeks = false;
  Target->Seeking = false;
  ReleaseSeekIndex();
  Target->Cursor->ActivateFilter(FilterHandle);
}

void TOstrakJoin::WriteResidualNote() {
  if (ResidualNoted || Target->ResidualCondition == nullptr) return;
  ResidualNoted = true;
  TOstrakQueryManager& query = *Owner->Owner;
  if (!query.PlanWanted()) return;
  query.AddPlanExpression(ExprTreeText(Target->ResidualCondition));
  query.AddPlanLine(std::string("is ") + OptimizationLevelText(0));
  query.AddPlanLine("");
}

void TOstrakJoin::DropJoinFilter() {
  if (FilterHandle != 0 && Target != nullptr && Target->Cursor != nullptr && Target->Cursor->IsOpen()) {
    ReleaseSeekIndex();
    Target->Cursor->DropFilter(FilterHandle, false);
  }
  HoldsIndex = false;
  if (Seeks && Target != nullptr) {
    Target->Seeking = false;
    Target->SeekRecords.clear();
  }
  if (Target != nullptr && Target->SoughtBy == this) Target->SoughtBy = nullptr;
  // The kept rows stay for the next execution (their stamp tells whether
  // they still stand); only their serving ends.
  if (Target != nullptr && Target->KeptBy == this) {
    Target->Kept = nullptr;
    Target->KeptBy = nullptr;
  }
  Seeks = false;
  Scans = false;
  ScanPassesFailed = 0;
  ScanTakenAsRead = false;
  Lookup = TOstrakConditionSeek{};
  KeySource = TKeySource{};
  SoughtMark = 0;
  FilterHandle = 0;
  PlanNoted = false;
}

}  // namespace ostrak
