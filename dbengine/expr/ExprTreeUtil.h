// Whole-tree utilities: copy, free, compare, print, and the structural tests
// the verifier, the filter optimiser and the SQL preparation rely on.
//
// Invariants:
// - A copy shares no node with its original (Params lists are rebuilt, empty
//   slots stay empty). Every node of a copy has its Parent set to its copied
//   parent, whether or not the original was verified; the copied root has no
//   parent. Source, Context and the value bytes are copied.
// - Copying and freeing walk without recursion, so they handle a tree of any
//   height (a parser frees and copies partial trees before it measures them).
//   A failed copy frees what it made and leaves the original untouched.
// - FreeExprTree frees every node reachable through Left, Right and Params
//   exactly once and leaves the root reference nil. It reuses the Parent
//   links of the nodes it frees and never allocates.
// - The other routines recurse once per tree level; parsed trees are at most
//   MaxExprNesting levels high (ExprLimits.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ostrak {

class TOstrakExprToken;
class IOstrakExprHost;

// A copy whose "?" tokens are registered with no host: they receive no
// values when the statement's parameters are bound. Copy a tree holding
// parameters with the host overload below.
TOstrakExprToken* CopyExprTree(const TOstrakExprToken* root);
// A copy in which every copy of a token the host holds as a parameter is
// registered under the original's position (RegisterParameterCopy), so the
// copy receives the same values. On failure the copies registered so far are
// unregistered again and the copy is freed.
TOstrakExprToken* CopyExprTree(const TOstrakExprToken* root, IOstrakExprHost& host);
void FreeExprTree(TOstrakExprToken*& root);
bool ExprTreesEqual(const TOstrakExprToken* a, const TOstrakExprToken* b);
void ExprTreeToText(const TOstrakExprToken* root, std::string& text);
std::string ExprTreeText(const TOstrakExprToken* root);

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
// The function code of an aggregate name ignoring case: SUM 21, RUNSUM 22,
// COUNT 23, MIN 24, MAX 25, AVG 26, STDDEV 27, LIST 109; any other name 0.
int AggregateCodeFromName(std::string_view name);

// Two nodes trade places in their trees: where A's parent pointed to A it
// points to B and the other way round, and the two Parent links are
// exchanged. A node without a parent leaves that place to its holder (the
// caller's root reference). Nothing happens when one node lies under the
// other, or when they are the same node.
void SwapExprNodes(TOstrakExprToken* a, TOstrakExprToken* b);
// Expression becomes Term when nil, else a new "AND" node (kind 2, code 10,
// BOOLEAN) with the old expression left and Term right.
void AddAndTerm(TOstrakExprToken*& expression, TOstrakExprToken* term);
// A new Boolean node of `kind` and `code` (a comparison, AND, ...) without
// operands, named `name` for its text.
std::unique_ptr<TOstrakExprToken> NewBooleanNode(uint8_t kind, uint8_t code, const char* name);

}  // namespace ostrak
