// Expression trees in one buffer, as they travel between a client and the
// database server: the pre-order sequence of node records (ExprToken.h),
// each node followed by its left subtree, its right subtree and its
// parameters. No header or length is written; the sender sends the size.
//
// Rules kept here:
// - A buffer from a peer is outside input. LoadExprTree reads only inside
//   the length it is given (ReadRecord checks every item and bounds the
//   parameter counts by what is left), builds at most MaxExprNodes nodes no
//   deeper than MaxExprNesting levels, and on any failure frees what it built
//   and raises 15002. Child offsets are read as presence marks only.
// - A loaded tree is not used as sent: CheckLoadedExprTree admits only the
//   shapes the parser and verifier make (kinds, codes, operand and parameter
//   counts, types, constant values), no IN sub-query and no aggregate, and
//   resolves every column again by name through the receiver's resolver
//   before it verifies the tree. A failure frees the tree and raises the
//   verifier's error.
// - Older peers (engine version below 40500) number the token kinds
//   differently; the sender downgrades before saving, the receiver upgrades
//   after loading. Downgrade followed by Upgrade restores every kind.
// - The routines recurse once per tree level (at most MaxExprNesting).
#pragma once

#include <cstdint>
#include <vector>

namespace ostrak {

class TOstrakExprToken;
class TOstrakExprVerifier;

// The engine version from which the current kind numbering is used.
inline constexpr int64_t ExprKindNumberingVersion = 40500;
// True for peers that use the older kind numbering.
inline bool IsOlderExprPeer(int64_t engineVersion) { return engineVersion < ExprKindNumberingVersion; }

// The tree's bytes (empty for nil). The offset fields of the live nodes are
// set as a side effect. A nil parameter slot cannot be written and raises
// "Internal error:" (11950).
std::vector<uint8_t> SaveExprTree(TOstrakExprToken* root);
// Builds a new tree from the first bytes of `buffer` (length bytes long) into
// root and returns the bytes consumed; a nil buffer gives 0 and leaves root
// unchanged.
int32_t LoadExprTree(const uint8_t* buffer, int32_t length, TOstrakExprToken*& root);
void DowngradeExprTokenKinds(TOstrakExprToken* root);
void UpgradeExprTokenKinds(TOstrakExprToken* root);

// Checks a loaded tree before any use (see above), then resolves its columns
// through verifier.ColumnResolver and verifies it (no boolean test
// completion). With booleanRoot the root must be Boolean (a filter).
void CheckLoadedExprTree(TOstrakExprToken*& root, TOstrakExprVerifier& verifier, bool booleanRoot);

}  // namespace ostrak
