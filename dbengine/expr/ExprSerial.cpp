// Serialised expression trees and the checks of trees from peers (see
// ExprSerial.h).
#include "dbengine/expr/ExprSerial.h"

#include <cstring>
#include <memory>
#include <string>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/util/Bcd.h"
#include "platform/Exceptions.h"

namespace ostrak {

namespace {

// --- Saving ---------------------------------------------------------------

[[noreturn]] void RaiseTreeTooLarge() { RaiseInternalExprError("expression tree too large to send"); }

// SaveNode raises this in the middle of the walk, when some descendants may already be written,
// but the partial buffer is a local of SaveExprTree and is dropped with the exception. The offset
// fields already changed in the live nodes keep their new values.
[[noreturn]] void RaiseEmptySlot() { RaiseInternalExprError("an empty parameter slot cannot be sent"); }

// Recurses once per tree level: the messages are raised elsewhere.
int64_t SaveNode(TOstrakExprToken& node, std::vector<uint8_t>& buffer, int64_t offset) {
  // The children start right behind this node's own record. A root whose record takes 113 bytes
  // and whose left child takes 115 gets LeftOffset 113 and, with a right child, RightOffset 228.
  int64_t next = offset + node.GetRecordSize();
  // This runs for each record before anything is cast, so every position handed on fits 32 bits
  // and the casts below lose nothing.
  if (next > INT32_MAX) RaiseTreeTooLarge();
  // The offsets are cleared first because the node may still carry values from an earlier save or
  // load, and a reader takes any non-zero offset as a child that follows. Zero is free for
  // "absent", since a child always has its parent's record in front of it.
  node.LeftOffset = 0;
  node.RightOffset = 0;
  node.ParamsOffset = 0;
  if (node.Left != nullptr) {
    node.LeftOffset = static_cast<int32_t>(next);
    next = SaveNode(*node.Left, buffer, next);
  }
  if (node.Right != nullptr) {
    node.RightOffset = static_cast<int32_t>(next);
    next = SaveNode(*node.Right, buffer, next);
  }
  if (node.ParamCount() > 0) {
    node.ParamsOffset = static_cast<int32_t>(next);
    for (int32_t i = 0; i < node.ParamCount(); ++i) {
      TOstrakExprToken* p = node.GetParam(i);
      // A reader takes each parameter from where the previous one ended; an
      // empty slot has no record to stand for it.
      if (p == nullptr) RaiseEmptySlot();
      next = SaveNode(*p, buffer, next);
    }
  }
  // The record goes in last, although it stands before the children, because RightOffset and
  // ParamsOffset are known only once the subtrees before them have been measured. The children
  // have by then grown the buffer past this gap.
  node.WriteRecord(buffer, static_cast<int32_t>(offset));
  return next;
}

// --- Loading --------------------------------------------------------------

[[noreturn]] void RaiseBadTree(const char* message) {
  RaiseExprError(ExprRecordErrorCode, std::string(), std::string(), message, 0, 0);
}

// Builds the tree with a strict rule: a node is hung into its parent before its record is read.
// When a bad record raises deep inside, everything built so far can still be reached from the
// root, and LoadExprTree frees it with one call.
class Loader {
 public:
  Loader(const uint8_t* buffer, int32_t length) : buffer_(buffer), length_(length) {}

  TOstrakExprToken* NewNode(TOstrakExprToken* parent) {
    // The count rises before the allocation, so a node over the limit is never created. The limit
    // covers the whole tree, because one Loader serves all levels.
    if (++nodes_ > MaxExprNodes) RaiseBadTree(ExprSizeMessage);
    auto* node = new TOstrakExprToken();
    node->Parent = parent;
    return node;
  }

  // Reads the record at `at` into the (already attached) node, then its
  // children; returns the position after its subtree.
  int32_t Load(TOstrakExprToken& node, int32_t at, int32_t depth) {
    if (depth > MaxExprNesting) RaiseBadTree(ExprNestingMessage);
    // From here on `next` alone decides where reading continues, and it only moves forward.
    // Offsets in the record therefore cannot make two children share bytes or lead back to an
    // ancestor.
    int32_t next = node.ReadRecord(buffer_, length_, at);
    // SaveNode sets ParamsOffset exactly when there are parameters, so a record in which the two
    // disagree was not written by it.
    if ((node.ParamCount() > 0) != (node.ParamsOffset != 0)) RaiseBadTree("Invalid expression record");
    if (node.LeftOffset != 0) {
      node.Left = NewNode(&node);
      next = Load(*node.Left, next, depth + 1);
    }
    if (node.RightOffset != 0) {
      node.Right = NewNode(&node);
      next = Load(*node.Right, next, depth + 1);
    }
    for (int32_t i = 0; i < node.ParamCount(); ++i) {
      // ReadRecord has already made the list ParamCount() slots long. The node goes into its slot
      // before Load fills it, so that a failure does not leak it.
      TOstrakExprToken* p = NewNode(&node);
      node.SetParam(i, p);
      next = Load(*p, next, depth + 1);
    }
    return next;
  }

 private:
  const uint8_t* buffer_;
  int32_t length_;
  int64_t nodes_ = 0;
};

// --- Renumbering ----------------------------------------------------------

template <typename F>
void Renumber(TOstrakExprToken* node, F&& map) {
  // A null child ends the recursion, which also makes an empty parameter slot and a null root
  // harmless here.
  if (node == nullptr) return;
  Renumber(node->Left, map);
  Renumber(node->Right, map);
  for (int32_t i = 0; i < node->ParamCount(); ++i) Renumber(node->GetParam(i), map);
  // Each kind passes through the map once. That matters because the maps overlap: with 5 to 4 and
  // 4 to 12, a second pass would turn a former 5 into 12.
  node->Kind = map(node->Kind);
}

// --- Checks of loaded trees ---------------------------------------------------

bool IsKnownType(uint8_t t) {
  switch (t) {
    case dtNull: case dtString: case dtDate: case dtBlob: case dtBoolean: case dtSmallInt: case dtInteger:
    case dtFloat: case dtBCD: case dtBytes: case dtTime: case dtTimestamp: case dtWord: case dtVarBytes:
    case dtLargeInt:
      return true;
    default:
      return false;
  }
}

// A subtype is valid only together with its base type: stMemo passes with dtBlob but fails with
// dtString. Every type may have stNone.
bool IsKnownSubType(uint8_t type, uint8_t sub) {
  switch (sub) {
    case stNone: return true;
    case stCurrency: return type == dtFloat;
    case stMemo: case stGraphic: return type == dtBlob;
    case stAutoInc: return type == dtInteger;
    case stFixedChar: case stWideChar: case stGuid: return type == dtString;
    default: return false;
  }
}

bool IsBinaryCode(uint8_t c) {
  // The two ranges rely on the numeric order of the operator codes. A new code placed between opEQ
  // and opLE or between opAdd and opDiv would be admitted here without further change.
  return (c >= opEQ && c <= opLE) || c == opAnd || c == opOr || (c >= opAdd && c <= opDiv) || c == opMod;
}

// Whether `count` arguments fit the grammar's forms of a function.
bool FunctionCountFits(uint8_t code, int32_t count) {
  // The default branch accepts one argument for any code at all, so Function must call
  // IsFunctionCode first. Custom functions do not come here; their count is taken from their
  // registration. CASE counts 2 however many branches it has, because its parameters are the two
  // lists.
  switch (code) {
    case fnPi: case fnCurrentDate: case fnCurrentTime: case fnCurrentTimestamp: case fnCurrentGuid:
      return count == 0;
    case fnRand: return count <= 1;
    case fnSubstring: return count == 2 || count == 3;
    case fnCast: return count >= 1 && count <= 3;
    case fnRound: case fnTruncate: return count == 1 || count == 2;
    case fnReplace: case fnIf: case fnIfNull: return count == 3;
    case fnNullIf: return count == 2 || count == 3;
    case fnCoalesce: return count >= 1;
    case fnCase: case fnPos: case fnOccurs: case fnTrimLeading: case fnTrimTrailing: case fnTrimBoth: case fnLeft:
    case fnRight: case fnRepeat: case fnConcat: case fnMod: case fnAtan2: case fnPower: case fnTextSearch:
    case fnTextOccurs:
      return count == 2;
    default:
      return count == 1;  // every other function takes one argument
  }
}

bool IsFunctionCode(uint8_t c) {
  // Aggregates and the two CASE lists count as known codes here although Function refuses them
  // afterwards. Aggregates thereby get a message of their own.
  return (c >= fnUpper && c <= fnLower) || (c >= fnSubstring && c <= fnCurrentGuid) || c == fnNullIf ||
         c == fnCase || IsAggregateCode(c) || c == fnWhenList || c == fnThenList;
}

// Works in two passes that must run in this order. Check goes from the root down, proves the shape
// of each node and overwrites types the sender must not choose; VerifyCompareOperands then goes
// from the leaves up and dereferences operands and parameters without testing them, relying on the
// first pass.
class TreeChecker {
 public:
  explicit TreeChecker(TOstrakExprVerifier& verifier) : verifier_(verifier) {}

  // Where a node stands: CASE lists only under a CASE, the verifier's
  // working slot only as NULLIF's third parameter.
  enum class Place { Anywhere, CaseList, NullIfSlot };

  // The walk recurses once per level through Check and CheckChildren; the
  // checks of one node are a routine of their own, so that the recursion
  // does not carry their messages (a tree at MaxExprNesting must be checked
  // on a worker thread's stack).
  void Check(TOstrakExprToken& node, int32_t depth, Place place = Place::Anywhere) {
    if (depth > MaxExprNesting) FailNestedTooDeeply();
    if (place == Place::NullIfSlot && node.Kind == 0) return;  // shape checked by NULLIF
    // A CASE list skips CheckNode, which would refuse its code as an unknown function. CaseLists
    // has already checked it while its parent CASE was being checked. The entries of the list are
    // ordinary expressions again and get the full check.
    if (place != Place::CaseList) CheckNode(node);
    CheckChildren(node, depth);
  }

  [[gnu::noinline]] void CheckNode(TOstrakExprToken& node) {
    if (!IsKnownType(node.DataType) || !IsKnownSubType(node.DataType, node.SubType)) Fail("unknown data type");
    for (int32_t i = 0; i < node.ParamCount(); ++i) {
      // CheckChildren and VerifyCompareOperands dereference every parameter, so an empty slot has
      // to be refused before either of them reaches it.
      if (node.GetParam(i) == nullptr) Fail("empty parameter slot");
    }
    switch (node.Kind) {
      case tkUnaryOp:
        if (node.Code != opNot && node.Code != opNeg && node.Code != opPos) Fail("unknown operator");
        Operands(node, true, false);
        break;
      case tkBinaryOp:
        if (!IsBinaryCode(node.Code)) Fail("unknown operator");
        Operands(node, true, true);
        break;
      case tkCompareOp:
        CompareOperator(node);
        break;
      case tkExtBinaryOp:
        Extended(node);
        break;
      case tkColumn:
        Operands(node, false, false);
        if (node.ColumnName.empty() || node.ColumnName == "*") Fail("invalid column");
        // The receiver's resolver alone decides what the column is.
        node.FieldNumber = 0;
        node.DataType = 0;
        node.SubType = 0;
        node.Scale = 0;
        node.Source = nullptr;
        // Remembered so that CheckLoadedExprTree can refuse the tree when the verifier has no
        // resolver; the type cleared above would otherwise have nobody to fill it in.
        hasColumns_ = true;
        break;
      case tkConstant:
        Operands(node, false, false);
        Constant(node);
        break;
      case tkFunction:
        Function(node);
        break;
      default:
        Fail("unknown token kind");
    }
  }

  [[noreturn, gnu::noinline]] void FailNestedTooDeeply() { Fail("nested too deeply"); }

  void CheckChildren(TOstrakExprToken& node, int32_t depth) {
    if (node.Left != nullptr) Check(*node.Left, depth + 1);
    if (node.Right != nullptr) Check(*node.Right, depth + 1);
    const bool isCase = node.Kind == tkFunction && node.Code == fnCase;
    const bool isNullIf = node.Kind == tkFunction && node.Code == fnNullIf;
    for (int32_t i = 0; i < node.ParamCount(); ++i) {
      // In a NULLIF with three parameters only index 2 is the working slot; indexes 0 and 1 are
      // checked like any other expression.
      const Place place = isCase ? Place::CaseList : (isNullIf && i == 2 ? Place::NullIfSlot : Place::Anywhere);
      Check(*node.GetParam(i), depth + 1, place);
    }
  }

  bool HasColumns() const { return hasColumns_; }

  // Verifies the left operands of compare operators, which the verifier
  // does not enter; children first.
  void VerifyCompareOperands(TOstrakExprToken& node) {
    if (node.Left != nullptr) VerifyCompareOperands(*node.Left);
    if (node.Right != nullptr) VerifyCompareOperands(*node.Right);
    for (int32_t i = 0; i < node.ParamCount(); ++i) VerifyCompareOperands(*node.GetParam(i));
    if (node.Kind == tkCompareOp) VerifyCompareOperand(node);
  }

  [[gnu::noinline]] void VerifyCompareOperand(TOstrakExprToken& node) {
    verifier_.Verify(node.Left, false, true);
    // The parent link is set again after the call, so that the operand points at its compare node
    // whatever Verify left there.
    node.Left->Parent = &node;
    // This test has to wait until the operand is verified: CheckNode set a column's type to 0, and
    // only the resolver gives it a real one.
    if (!IsTextValueType(node.Left->DataType)) Fail("compare operator on a value that is no text");
  }

  [[noreturn]] void Fail(const std::string& what) { verifier_.RaiseErrorAt(0, 0, "Invalid expression tree: " + what); }

 private:
  // Each flag demands an exact state: true means the operand must be present, false that it must
  // be absent. NOT with a right operand fails just like NOT without a left one. Extended operators
  // and functions keep their arguments in the parameter list and have their counts checked
  // separately.
  void Operands(const TOstrakExprToken& node, bool left, bool right) {
    if ((node.Left != nullptr) != left || (node.Right != nullptr) != right) Fail("wrong operands");
    if (node.Kind != tkExtBinaryOp && node.Kind != tkFunction && node.ParamCount() != 0) Fail("wrong operands");
  }

  void CompareOperator(TOstrakExprToken& node) {
    if (node.Code != opEQ && node.Code != opNE) Fail("unknown operator");
    Operands(node, true, true);
    const TOstrakExprToken& right = *node.Right;
    if (right.Kind != tkConstant || right.DataType != dtString) Fail("compare operator without a text constant");
    // The result type is fixed here because the verifier does not enter compare operators. A
    // Boolean value is two bytes wide.
    node.DataType = dtBoolean;
    node.SubType = 0;
    node.Scale = 0;
    node.SetDataSize(2);
  }

  void Extended(const TOstrakExprToken& node) {
    Operands(node, false, false);
    const int32_t n = node.ParamCount();
    switch (node.Code) {
      case opLike: case opNotLike:
        if (n != 2 && n != 3) Fail("wrong parameters");
        return;
      case opIn: case opNotIn:
        // The first parameter of IN is the tested value, so an empty list has one parameter and is
        // refused, while x IN (1, 2) has three.
        if (n < 2) Fail("wrong parameters");
        return;
      case opBetween: case opNotBetween:
        if (n != 3) Fail("wrong parameters");
        return;
      case opInSelect: case opNotInSelect:
        Fail("IN sub-query");
      default:
        Fail("unknown operator");
    }
  }

  void Constant(const TOstrakExprToken& node) {
    const int32_t fixed = FixedValueSize(node.DataType);
    // A later read takes the full width of the type, so a dtInteger constant, for example, may not
    // arrive with fewer bytes than that type has.
    if (fixed > 0 && node.DataSize != fixed) Fail("constant of the wrong size");
    if (node.DataType == dtNull && !node.IsNull) Fail("untyped constant");
    if (node.DataType == dtBCD) {
      try {
        // The conversion is tried only for its exception; the result is dropped. A malformed value
        // is thus reported as a bad tree now.
        ReadCurrency(node);
      } catch (const platform::EConvertError&) {
        Fail("malformed BCD constant");
      }
    }
    if (node.DataType == dtString) {
      const char* v = node.Value;
      // DataSize counts the terminator, so 'abc' has size 4 and its zero at index 3. The size is
      // tested first, since an empty value would be read at index -1. A null text constant must
      // meet the same rule.
      if (node.DataSize < 1 || v[node.DataSize - 1] != 0) Fail("text constant without its terminator");
    }
  }

  // The verifier keeps the type a parser gave these functions; a sender's
  // type is replaced by the receiver's.
  static void ParserType(TOstrakExprToken& node, uint8_t type, uint8_t subType) {
    node.DataType = type;
    node.SubType = subType;
    node.Scale = 0;
    const int32_t fixed = FixedValueSize(type);
    node.SetDataSize(fixed > 0 ? fixed : (subType == stGuid ? 39 : 1));
  }

  void Function(TOstrakExprToken& node) {
    Operands(node, false, false);
    const uint8_t code = node.Code;
    const int32_t n = node.ParamCount();
    if (!IsFunctionCode(code) || code == fnWhenList || code == fnThenList) Fail("unknown function");
    if (IsAggregateCode(code)) Fail("aggregate function");
    if (code == fnCustom) {
      const TOstrakCustomFunctionInfo* info =
          verifier_.Functions != nullptr ? verifier_.Functions->FindCustomFunction(node.Name) : nullptr;
      if (info == nullptr) Fail("unknown function " + node.Name);
      if (static_cast<size_t>(n) != info->ParamTypes.size()) Fail("wrong parameters");
      if (!IsKnownType(info->ResultType) || !IsKnownSubType(info->ResultType, info->ResultSubType)) {
        Fail("unknown data type");
      }
      ParserType(node, info->ResultType, info->ResultSubType);
      return;
    }
    if (!FunctionCountFits(code, n)) Fail("wrong parameters");
    switch (code) {
      case fnCurrentDate: ParserType(node, dtDate, 0); break;
      case fnCurrentTime: ParserType(node, dtTime, 0); break;
      case fnCurrentTimestamp: ParserType(node, dtTimestamp, 0); break;
      case fnCurrentGuid: ParserType(node, dtString, stGuid); break;
      default: break;
    }
    // With two parameters the slot is simply not there yet. With three, GetParam(2) cannot be
    // null, because CheckNode has refused empty slots before calling this routine.
    if (code == fnNullIf && n == 3) {
      // The verifier's working slot: a Boolean without operands.
      const TOstrakExprToken& slot = *node.GetParam(2);
      if ((slot.Kind != 0 && slot.Kind != tkConstant) || slot.DataType != dtBoolean || slot.Left != nullptr ||
          slot.Right != nullptr || slot.ParamCount() != 0) {
        Fail("wrong parameters");
      }
    }
    if (code == fnCase) CaseLists(node);
  }

  void CaseLists(const TOstrakExprToken& node) {
    const TOstrakExprToken& whens = *node.GetParam(0);
    const TOstrakExprToken& thens = *node.GetParam(1);
    // The THEN list must be exactly one longer than the WHEN list: two conditions need three
    // results. The kinds are tested before the counts, so that the counts are those of real lists.
    if (whens.Kind != tkFunction || whens.Code != fnWhenList || thens.Kind != tkFunction || thens.Code != fnThenList ||
        whens.ParamCount() < 1 || thens.ParamCount() != whens.ParamCount() + 1 || whens.Left != nullptr ||
        whens.Right != nullptr || thens.Left != nullptr || thens.Right != nullptr) {
      Fail("uneven CASE lists");
    }
    // The lists do not go through CheckNode, so their slots are tested here, before CheckChildren
    // dereferences them.
    for (int32_t i = 0; i < whens.ParamCount(); ++i) {
      if (whens.GetParam(i) == nullptr) Fail("empty parameter slot");
    }
    for (int32_t i = 0; i < thens.ParamCount(); ++i) {
      if (thens.GetParam(i) == nullptr) Fail("empty parameter slot");
    }
  }

  TOstrakExprVerifier& verifier_;
  bool hasColumns_ = false;
};

}  // namespace

std::vector<uint8_t> SaveExprTree(TOstrakExprToken* root) {
  std::vector<uint8_t> buffer;
  if (root == nullptr) return buffer;
  const int64_t size = SaveNode(*root, buffer, 0);
  buffer.resize(static_cast<size_t>(size));
  return buffer;
}

int32_t LoadExprTree(const uint8_t* buffer, int32_t length, TOstrakExprToken*& root) {
  if (buffer == nullptr) return 0;
  Loader loader(buffer, length);
  TOstrakExprToken* tree = nullptr;
  try {
    // The root is created inside the try block and kept in a local. The caller's pointer is
    // assigned only after the last record has been read, so a failure leaves it as it was.
    tree = loader.NewNode(nullptr);
    const int32_t end = loader.Load(*tree, 0, 1);
    root = tree;
    return end;
  } catch (...) {
    FreeExprTree(tree);
    throw;
  }
}

// Meant for a tree about to be saved for an older peer. It changes the live nodes, so a tree that
// is still needed afterwards has to be upgraded again: kind 5 goes out as 4 and comes back as 5.
void DowngradeExprTokenKinds(TOstrakExprToken* root) {
  Renumber(root, [](uint8_t kind) -> uint8_t {
    switch (kind) {
      case 4: return 12;
      case 5: return 4;
      case 6: return 5;
      case 7: return 6;
      case 8: return 10;
      default: return kind;
    }
  });
}

// Must run only on trees from older peers, and before CheckLoadedExprTree looks at the kinds.
// Applied to a tree in the current numbering it would turn a valid 5 into 6.
void UpgradeExprTokenKinds(TOstrakExprToken* root) {
  Renumber(root, [](uint8_t kind) -> uint8_t {
    switch (kind) {
      case 4: return 5;
      case 5: return 6;
      case 6: return 7;
      case 10: return 8;
      case 12: return 4;
      default: return kind;
    }
  });
}

void CheckLoadedExprTree(TOstrakExprToken*& root, TOstrakExprVerifier& verifier, bool booleanRoot) {
  if (root == nullptr) return;
  try {
    TreeChecker checker(verifier);
    checker.Check(*root, 1);
    // Asked after the whole tree has been walked, since a column may stand anywhere in it, and
    // before the first verification, which would need the resolver.
    if (checker.HasColumns() && !verifier.ColumnResolver) checker.Fail("columns cannot be resolved here");
    checker.VerifyCompareOperands(*root);
    verifier.Verify(root, false, true);
    // The root's type is final only after Verify; a filter made of a single Boolean column still
    // had type 0 before it.
    if (booleanRoot && root->DataType != dtBoolean) {
      verifier.RaiseErrorAt(0, 0, "filter expression must be a boolean expression");
    }
  } catch (...) {
    FreeExprTree(root);
    throw;
  }
}

}  // namespace ostrak
