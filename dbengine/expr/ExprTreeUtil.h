// Whole-tree utilities: copy, free, compare, print, and the structural tests
// the verifier, the filter optimiser and the SQL preparation rely on.
//
// Invariants:
// - A copy shares no node with its original (Params lists are rebuilt, empty
//   slots stay empty) and its Parent links stay inside the copy; Source,
//   Context and the value bytes are copied.
// - FreeExprTree frees every node reachable through Left, Right and Params
//   exactly once and leaves the root reference nil.
// - Every routine recurses once per tree level; parsed trees are at most
//   MaxExprNesting levels deep (ExprLimits.h).
#pragma once

#include <string>

namespace ostrak {

class TOstrakExprToken;

TOstrakExprToken* CopyExprTree(const TOstrakExprToken* root);
void FreeExprTree(TOstrakExprToken*& root);
bool ExprTreesEqual(const TOstrakExprToken* a, const TOstrakExprToken* b);
void ExprTreeToText(const TOstrakExprToken* root, std::string& text);

bool ExprReferencesColumn(const TOstrakExprToken* token);
bool ExprReferencesColumnOutsideAggregate(const TOstrakExprToken* token);
bool ExprContainsConstant(const TOstrakExprToken* token);
bool ExprContainsNot(const TOstrakExprToken* token);
bool ExprContainsTextSearch(const TOstrakExprToken* token);
bool ExprContainsAggregate(const TOstrakExprToken* token);
TOstrakExprToken* FirstColumnToken(TOstrakExprToken* token);
TOstrakExprToken* LastTokenInText(TOstrakExprToken* token);

// True for the aggregate function codes 21 to 27 and 109.
bool IsAggregateCode(int code);

}  // namespace ostrak
