// Small edits of condition trees that the join and WHERE division share:
// taking a node out of its holder, a binary node giving way to the one side
// it has left, and a condition ANDed into a tree.
//
// Rules kept: a node taken out has no parent; the side that stays takes the
// removed node's place and parent, and the removed node is freed alone; a
// tree held by its root (a WHERE part, a join condition, a residual
// condition) keeps a root without parent.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakExprToken;

// "=", "<>", "<", ">", "<=", ">=".
bool IsComparisonOperator(uint8_t code);
// The node in `slot`, taken out (the slot is cleared).
TOstrakExprToken* DetachCondition(TOstrakExprToken*& slot);
// The binary node in `slot` is replaced by `side`, one of its operands.
void KeepOneSide(TOstrakExprToken*& slot, TOstrakExprToken*& side);
// `condition` (nil: nothing) ANDed into the tree held by `root`.
void AndCondition(TOstrakExprToken*& root, TOstrakExprToken* condition);

}  // namespace ostrak
