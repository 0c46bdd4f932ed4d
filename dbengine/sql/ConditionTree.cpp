// Condition tree edits (see ConditionTree.h).
#include "dbengine/sql/ConditionTree.h"

#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

bool IsComparisonOperator(uint8_t code) { return code >= opEQ && code <= opLE; }

TOstrakExprToken* DetachCondition(TOstrakExprToken*& slot) {
  TOstrakExprToken* node = slot;
  slot = nullptr;
  if (node != nullptr) node->Parent = nullptr;
  return node;
}

void KeepOneSide(TOstrakExprToken*& slot, TOstrakExprToken*& side) {
  TOstrakExprToken* node = slot;
  TOstrakExprToken* keep = side;
  // side may be the node's own Left or Right, so keep takes the pointer before this clears it.
  side = nullptr;
  keep->Parent = node->Parent;
  // With both links cleared, FreeExprTree frees the node alone; the other operand must already be
  // detached, or its pointer is lost here.
  node->Left = nullptr;
  node->Right = nullptr;
  slot = keep;
  FreeExprTree(node);
}

void AndCondition(TOstrakExprToken*& root, TOstrakExprToken* condition) {
  if (condition == nullptr) return;
  condition->Parent = nullptr;
  AddAndTerm(root, condition);
  root->Parent = nullptr;
}

}  // namespace ostrak
