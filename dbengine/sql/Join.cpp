// Joins free their conditions (see Join.h).
#include "dbengine/sql/Join.h"

#include "dbengine/expr/ExprTreeUtil.h"

namespace ostrak {

TOstrakJoin::~TOstrakJoin() { FreeExprTree(Condition); }

// A clause frees only a condition it still holds: ApplyJoinClauses clears the pointer when a join
// takes the tree, so it is not freed twice.
TOstrakJoinExpression::~TOstrakJoinExpression() { FreeExprTree(Condition); }

const char* JoinTypeText(uint8_t joinType) {
  switch (joinType) {
    case jtCartesian: return "CARTESIAN JOIN";
    case jtInner: return "INNER JOIN";
    case jtLeftOuter: return "LEFT OUTER JOIN";
    default: return "";
  }
}

}  // namespace ostrak
