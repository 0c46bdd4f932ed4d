// Type checking of parsed expression trees: every node gets its final
// DataType, SubType, DataSize and Scale, or the walk raises at the node that
// does not fit.
//
// Invariants:
// - Verify walks the tree once, leaves first; every node's Parent is set.
// - Verifying a verified tree again changes nothing: the added slot of NULLIF
//   and the "= TRUE" of boolean test completion are made only once.
// - Boolean test completion never turns a node into another: the "=" is a new
//   node put in the tested node's place, so a registered "?" stays the leaf
//   that receives its values however often the tree is verified. Its two new
//   nodes are made before anything is relinked (no leak, no half-linked tree
//   when an allocation fails).
// - A verified size is never negative; no text result (REPEAT, "+", CONCAT)
//   exceeds MaxTextResultSize, and the value buffers one Verify grows past
//   their default stay within MaxExprValueBytes together.
// - A failed verification leaves the tree partly typed; the owner frees it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dbengine/util/ObjectLists.h"

namespace ostrak {

class TOstrakExprToken;
class IOstrakFunctionTable;

// A set of accepted types: one bit per entry of the type-name order
// (FixedChar, GUID, String, Bytes, VarBytes, Boolean, SmallInt, Word, AutoInc,
// Integer, LargeInt, Currency, Float, BCD, Date, Time, Timestamp, Memo,
// Graphic, BLOB).
using TOstrakTypeSet = uint32_t;

namespace typesets {
TOstrakTypeSet Any();
TOstrakTypeSet Numeric();
TOstrakTypeSet Integer();
TOstrakTypeSet Condition();
TOstrakTypeSet Orderable();
TOstrakTypeSet NumericOrDateTime();
TOstrakTypeSet DateTime();
TOstrakTypeSet StringText();  // the String members of TEXT
TOstrakTypeSet Memo();
TOstrakTypeSet Blob();
TOstrakTypeSet Boolean();
}  // namespace typesets

// "NULL, ... or ... expression" for a set.
std::string TypeSetText(TOstrakTypeSet set);
// "column name, or constant value" style text of kinds 1..8 (bit k = kind k).
std::string KindSetText(uint32_t kinds);

class TOstrakExprVerifier : public TOstrakBaseObject {
 public:
  explicit TOstrakExprVerifier(TOstrakBaseObject* owner) : Owner(owner) {}

  TOstrakBaseObject* Owner;
  uint16_t ErrorCode = 0;
  std::string DatabaseName;
  std::string TableName;
  std::string ContextName;
  // Fills the column token's FieldNumber, type, subtype, size and scale; false
  // when there is no such column. Empty: columns are not resolved.
  std::function<bool(TOstrakExprToken&)> ColumnResolver;
  // Gives a LASTAUTOINC or IDENT_CURRENT node without Source its source table
  // (the statement side); empty: no Source.
  std::function<void(TOstrakExprToken& node, const std::string& tableName)> AutoIncSource;
  // Custom functions; none when nil.
  const IOstrakFunctionTable* Functions = nullptr;

  // The root may be replaced: a root that is a bare boolean value (a column,
  // a constant, a bound "?", a boolean function) gets a new "=" node above
  // it, and `tree` then points at that node.
  void Verify(TOstrakExprToken*& tree, bool booleanTests, bool nullAllowed);

  // Single checks.
  void CheckTypes(TOstrakExprToken* token, TOstrakTypeSet set, bool nullAllowed);
  void ExpectText(TOstrakExprToken* token, bool nullAllowed);
  void ExpectBlob(TOstrakExprToken* token, bool nullAllowed);
  void ExpectOrderable(TOstrakExprToken* token, bool nullAllowed);
  void ExpectCondition(TOstrakExprToken* token, bool nullAllowed);
  void ExpectNumeric(TOstrakExprToken* token, bool nullAllowed);
  void ExpectNumericOrDateTime(TOstrakExprToken* token, bool nullAllowed);
  void ExpectInteger(TOstrakExprToken* token, bool nullAllowed);
  void ExpectDateTime(TOstrakExprToken* token, bool nullAllowed);
  void CheckCompatible(TOstrakExprToken* a, TOstrakExprToken* b, bool nullAllowed);
  void CheckCast(TOstrakExprToken* target, TOstrakExprToken* source, bool nullAllowed);
  void CoerceConstant(TOstrakExprToken* target, TOstrakExprToken* constant);
  void ResolveCastTarget(TOstrakExprToken* token);
  void ExpectColumn(TOstrakExprToken* token);
  void ExpectConstant(TOstrakExprToken* token);
  void ExpectColumnOrConstant(TOstrakExprToken* token);

  // Error raisers.
  [[noreturn]] void RaiseExpected(TOstrakExprToken* token, const std::string& what);
  // A fixed message at the position of the token's last operand.
  [[noreturn]] void RaiseTokenError(TOstrakExprToken* token, const std::string& message);
  [[noreturn]] void RaiseErrorAt(int32_t line, int32_t column, const std::string& message);

  static bool IsUpperOrLowerFunction(const TOstrakExprToken* token);
  static bool IsUpperLowerOfColumn(const TOstrakExprToken* token);
  static bool IsTextSearchFunction(const TOstrakExprToken* token);

 private:
  // The walk (one frame each per level; see the .cpp). Returns the node
  // standing in `node`'s place afterwards.
  TOstrakExprToken* VerifyNode(TOstrakExprToken* node, TOstrakExprToken* parent);
  void VerifyNodeKind(TOstrakExprToken* node, TOstrakExprToken* parent);
  void VerifyBinary(TOstrakExprToken* node);
  void VerifyExtended(TOstrakExprToken* node);
  void VerifyFunction(TOstrakExprToken* node);
  // A node's own checks and type once its operands are verified; kept out of
  // the walk's frames.
  [[gnu::noinline]] void CountValueBytes(TOstrakExprToken* node);
  [[gnu::noinline]] void TypeUnary(TOstrakExprToken* node, TOstrakExprToken* operand);
  [[gnu::noinline]] void VerifyColumn(TOstrakExprToken* node);
  [[gnu::noinline]] void TypeBinary(TOstrakExprToken* node, TOstrakExprToken* left, TOstrakExprToken* right);
  [[gnu::noinline]] void CheckListItem(TOstrakExprToken* value, TOstrakExprToken* item);
  [[gnu::noinline]] void TypePredicate(TOstrakExprToken* node);
  [[gnu::noinline]] void TypeFunction(TOstrakExprToken* node);
  int32_t JoinedTextSize(TOstrakExprToken* node, const TOstrakExprToken* left, const TOstrakExprToken* right);
  void CheckBinaryOperands(uint8_t code, TOstrakExprToken* left, TOstrakExprToken* right);
  void ResolveChoiceType(const char* name, int32_t first, int32_t count, TOstrakExprToken* node);
  void CompleteBooleanTest(TOstrakExprToken* node);
  void VerifyRepeatSize(TOstrakExprToken* node);

  TOstrakExprToken* root_ = nullptr;  // the tree's root during Verify
  bool booleanTests_ = false;
  bool nullAllowed_ = false;
  int64_t valueBytes_ = 0;
};

}  // namespace ostrak
