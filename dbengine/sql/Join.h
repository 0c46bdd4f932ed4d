// The joins of a statement: TOstrakJoinExpression is one JOIN ... ON as the
// parser read it; TOstrakJoin is a join as the join tree holds it, kept by
// the source table it starts from (built at preparation).
//
// Both own their condition tree; the tables they name are the query's.
#pragma once

#include <cstdint>

#include "dbengine/cursor/KeyRange.h"
#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakQueryManager;
class TOstrakSourceTable;
class TOstrakExprToken;

// Join types.
inline constexpr uint8_t jtCartesian = 0, jtInner = 1, jtLeftOuter = 2, jtRightOuter = 3;

class TOstrakJoin : public TOstrakBaseObject {
 public:
  TOstrakJoin(TOstrakSourceTable* owner, uint8_t joinType, TOstrakSourceTable* target,
              TOstrakExprToken* condition)
      : Owner(owner), JoinType(joinType), Target(target), Condition(condition) {}
  ~TOstrakJoin() override;
  TOstrakJoin(const TOstrakJoin&) = delete;
  TOstrakJoin& operator=(const TOstrakJoin&) = delete;

  TOstrakSourceTable* Owner;
  uint8_t JoinType;
  TOstrakSourceTable* Target;  // not owned
  TOstrakExprToken* Condition;
  uint32_t FilterHandle = 0;  // the condition's filter on the target's cursor
  // The filter stays inactive and the target's rows are sought through the
  // index that answers it (SourceTable.h, Seeking).
  bool Seeks = false;
  // While seeking, the target's cursor stays on the index that answers the
  // condition, so no seek switches indexes; physical order again after.
  bool HoldsIndex = false;
  // The condition's seek prepared once per execution when it is a plain
  // "column = value" (not prepared otherwise: each seek goes the general way).
  TOstrakConditionSeek Lookup;
  // The target's contents the sought records are of (TOstrakCursor::
  // ContentMark): a driver row with the key of the one before reuses them
  // while they are unchanged.
  uint64_t SoughtMark = 0;
  uint8_t Level = 0;
  bool PlanNoted = false;
  // ---- Filters and distribution (JoinFilters.cpp) ------------------------
  TOstrakExprToken* GetCondition() const { return Condition; }
  void SetJoin(uint8_t joinType, TOstrakExprToken* condition);
  void ReverseCondition();
  void DistributeCondition();
  uint8_t JoinConditionLevel(TOstrakExprToken* tree);
  // A new tree: the condition as the target's cursor evaluates it.
  TOstrakExprToken* BuildTargetFilter(TOstrakExprToken* tree);
  void ApplyJoinFilter();
  // The target's records sought again for the same driver row, after its
  // contents changed while they were read; false (nothing changed) when no
  // seek answers now.
  bool SeekAgain();
  void WriteResidualNote();
  void DropJoinFilter();
  bool ConditionRefersTo(const TOstrakSourceTable* table) const;
  bool ResidualNoted = false;

 private:
  int DistributeNode(TOstrakExprToken* node, bool insideOr);
  TOstrakExprToken*& SlotOf(TOstrakExprToken* node);
  void Settle(TOstrakExprToken*& slot, int decision);
  int JoinTypeRule(TOstrakExprToken* node, bool insideOr);
  int Move(TOstrakExprToken* node, bool residual);
  TOstrakExprToken* FoldForTarget(TOstrakExprToken* node);
  void MoveConjunctsBelowTarget(TOstrakExprToken*& slot);
  // Whether the target's rows can be sought instead of filtered; the
  // sought records of the filter's current values.
  bool SeekPossible() const;
  bool SeekTargetRecords(TOstrakExprToken& tree);
  bool HoldSeekIndex();
  void ReleaseSeekIndex();
  void ActivateInstead();

 public:
  // ---- end of filters and distribution -----------------------------------
};

class TOstrakJoinExpression : public TOstrakBaseObject {
 public:
  TOstrakJoinExpression(TOstrakQueryManager* owner, TOstrakSourceTable* table, TOstrakExprToken* condition,
                        uint8_t joinType)
      : Owner(owner), JoinType(joinType), Table(table), Condition(condition) {}
  ~TOstrakJoinExpression() override;
  TOstrakJoinExpression(const TOstrakJoinExpression&) = delete;
  TOstrakJoinExpression& operator=(const TOstrakJoinExpression&) = delete;

  TOstrakQueryManager* Owner;
  uint8_t JoinType;
  TOstrakSourceTable* Table;  // the joined table, not owned
  TOstrakExprToken* Condition;
};

// "CARTESIAN JOIN", "INNER JOIN", "LEFT OUTER JOIN"; empty for other types.
const char* JoinTypeText(uint8_t joinType);

}  // namespace ostrak
