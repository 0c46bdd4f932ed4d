// Rewriting of a verified condition into the form a table cursor evaluates
// fast and matches against its indexes: column-free parts folded into
// constants, constants brought to the type of the column they meet, text
// comparisons with a trailing wildcard made prefix comparisons (compare
// operators, kind 3).
//
// Rules kept here:
// - The result selects exactly the rows the input selects (with
//   NoPartialCompare and without CaseInsensitive; those two options change
//   what "=" means by definition: "*" marks a prefix, case is ignored).
// - A constant takes its column's type only when the evaluator's "=" finds
//   the converted value equal to the original, and a Boolean constant never
//   takes a non-Boolean type. Otherwise it keeps its own type and value and
//   gets EvalState 1 (evaluation clears it again): a node whose constant's
//   type differs from its column's is one no index may answer.
// - LIKE becomes a prefix comparison only for a constant pattern made of a
//   literal prefix (escapes read left to right as the matcher reads them,
//   each escape dropped and what it escapes kept) and exactly one unescaped
//   final "%", and only where the locale compares by bytes (with a
//   collation table a prefix comparison of strings and LIKE's character
//   comparison can differ where letters expand). "%" alone becomes
//   Col <> NULL (LIKE) or Col = NULL (NOT LIKE), at any locale.
// - The result shares no node with the input; every node's Parent is its new
//   parent. A fold that raises frees what was built. The input's column-free
//   parts are evaluated, so no other thread may evaluate it meanwhile.
#pragma once

#include <cstdint>
#include <string>

namespace ostrak {

class TOstrakExprToken;
struct TOstrakGetColumnValue;

// A new tree; nil for kinds 3 and 7 and any kind above 8.
TOstrakExprToken* RewriteExprTree(TOstrakExprToken* token, uint32_t locale, bool caseInsensitive,
                                  bool noPartialCompare, const TOstrakGetColumnValue& getColumnValue);
// A new constant holding the value of `subtree`, brought to the template's
// type where that keeps it equal (above).
TOstrakExprToken* FoldToConstant(const TOstrakExprToken& templateToken, TOstrakExprToken& subtree,
                                 void* rowContext, uint32_t locale, const TOstrakGetColumnValue& getColumnValue);
// Whether a pattern is a literal prefix followed only by wildcards W (a W
// right after the escape E counts as escaped; E -1 for none).
bool IsPrefixPattern(const char* pattern, char wildcard, int escape);
// The literal prefix of a LIKE pattern that is that prefix and exactly one
// unescaped final "%"; false for any other pattern.
bool LikePatternPrefix(const char* pattern, int escape, std::string& prefix);

}  // namespace ostrak
