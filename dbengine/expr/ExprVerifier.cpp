// Expression verifier (see ExprVerifier.h).
#include "dbengine/expr/ExprVerifier.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprHost.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/util/TextConversions.h"

namespace ostrak {

namespace {

// Checks the operand types of a parsed expression tree and gives its nodes their result type,
// subtype, size and scale. Verify starts a walk that handles operands before the node above them,
// so a typing routine can rely on what its operands were given. Allowed types are bit sets over
// the entries below, and a mismatch raises an error with the token's position. On the way the tree
// itself may change: string constants beside dates are converted in place, and bare boolean tests
// are wrapped in "= TRUE". The null and boolean-test settings, the value byte count and the root
// are members set anew by Verify, while the resolver callbacks and the function list have to be in
// place before it runs.
enum Entry : int {
  eFixedChar, eGuid, eString, eBytes, eVarBytes, eBoolean, eSmallInt, eWord, eAutoInc, eInteger,
  eLargeInt, eCurrency, eFloat, eBCD, eDate, eTime, eTimestamp, eMemo, eGraphic, eBlob, eCount
};

// Indexed by Entry, so a new entry needs its name at the same position. The order is also the one
// in which error messages list the types.
const char* const kEntryNames[eCount] = {
    "FixedChar", "GUID", "String", "Bytes", "VarBytes", "Boolean", "SmallInt", "Word", "AutoInc", "Integer",
    "LargeInt", "Currency", "Float", "BCD", "Date", "Time", "Timestamp", "Memo", "Graphic", "BLOB"};

// The set type needs a bit for each entry and one more, because Any() shifts by eCount before
// subtracting 1: with 20 entries that is bit 20.
constexpr TOstrakTypeSet Bit(int e) { return TOstrakTypeSet(1) << e; }

// The entry of a type and subtype, -1 for none (wide strings, unknown types).
int EntryOf(uint8_t type, uint8_t subType) {
  switch (type) {
    case dtString:
      // A String with another subtype has no entry and so fits no set, while a BLOB with an
      // unlisted subtype still counts as a plain BLOB further down.
      return subType == stFixedChar ? eFixedChar : subType == stGuid ? eGuid : subType == 0 ? eString : -1;
    case dtBytes: return eBytes;
    case dtVarBytes: return eVarBytes;
    case dtBoolean: return eBoolean;
    case dtSmallInt: return eSmallInt;
    case dtWord: return eWord;
    case dtInteger: return subType == stAutoInc ? eAutoInc : eInteger;
    case dtLargeInt: return eLargeInt;
    case dtFloat: return subType == stCurrency ? eCurrency : eFloat;
    case dtBCD: return eBCD;
    case dtDate: return eDate;
    case dtTime: return eTime;
    case dtTimestamp: return eTimestamp;
    case dtBlob: return subType == stMemo ? eMemo : subType == stGraphic ? eGraphic : eBlob;
    default: return -1;
  }
}

// The test for a negative entry has to come before Bit(e), as a shift by -1 is undefined. A token
// without an entry is outside every set, even Any().
bool InSet(const TOstrakExprToken* t, TOstrakTypeSet set) {
  const int e = EntryOf(t->DataType, t->SubType);
  return e >= 0 && (set & Bit(e)) != 0;
}

bool IsIntegerType(uint8_t t) { return t == dtSmallInt || t == dtInteger || t == dtWord || t == dtLargeInt; }
bool IsNumericType(uint8_t t) { return IsIntegerType(t) || t == dtFloat || t == dtBCD; }
bool IsDateTimeType(uint8_t t) { return t == dtDate || t == dtTime || t == dtTimestamp; }
bool IsTextOrBlob(uint8_t t) { return t == dtString || t == dtBlob; }

// A result of -1 means the size depends on the value, as for String, Bytes and VarBytes; callers
// then leave DataSize alone or work it out from the operands.
int32_t SizeOfType(uint8_t type) {
  switch (type) {
    case dtDate: case dtInteger: case dtTime: return 4;
    case dtBlob: case dtFloat: case dtTimestamp: case dtLargeInt: return 8;
    case dtBoolean: case dtSmallInt: case dtWord: return 2;
    case dtBCD: return BcdValueSize;
    default: return -1;
  }
}

// Relies on the comparison codes lying in one unbroken run from opEQ to opLE. A code inserted into
// that run would be typed as a Boolean comparison.
bool IsComparison(uint8_t code) { return code >= opEQ && code <= opLE; }

// The integer value of an integer constant, a sign before one included.
bool ConstantInteger(const TOstrakExprToken* t, int64_t& v) {
  // Signs may be nested: for - - 5 the inner call gives 5, the next -5 and the outer one 5 again.
  // When the result is false, v may already hold an operand's value, so a caller must not use it.
  if (t != nullptr && t->Kind == tkUnaryOp && (t->Code == opNeg || t->Code == opPos)) {
    if (!ConstantInteger(t->Left, v)) return false;
    // Negating the smallest value would overflow; it is refused like any other.
    if (t->Code == opNeg) {
      if (v == INT64_MIN) return false;
      v = -v;
    }
    return true;
  }
  // A column, a function or a NULL constant has no value at this stage and gives false. Word is
  // read unsigned, so the bytes FF FF give 65535 there and -1 for a SmallInt.
  if (t == nullptr || t->Kind != tkConstant || t->IsNull || t->Value == nullptr) return false;
  switch (t->DataType) {
    case dtSmallInt: { int16_t x; std::memcpy(&x, t->Value, 2); v = x; return true; }
    case dtWord: { uint16_t x; std::memcpy(&x, t->Value, 2); v = x; return true; }
    case dtInteger: { int32_t x; std::memcpy(&x, t->Value, 4); v = x; return true; }
    case dtLargeInt: { int64_t x; std::memcpy(&x, t->Value, 8); v = x; return true; }
    default: return false;
  }
}

// The four fields move together because they describe one value: a BCD type taken without its
// scale, or a String without its size, would describe a different one.
void TakeType(TOstrakExprToken* node, const TOstrakExprToken* from) {
  node->DataType = from->DataType;
  node->SubType = from->SubType;
  node->SetDataSize(from->DataSize);
  node->Scale = from->Scale;
}

// Sets a result whose type alone fixes its size. For a type without a fixed size DataSize stays as
// it was, so such results go through TakeType, TextResultFrom or JoinedTextSize instead.
void SetResult(TOstrakExprToken* node, uint8_t type, uint8_t subType = 0) {
  node->DataType = type;
  node->SubType = subType;
  node->Scale = 0;
  const int32_t size = SizeOfType(type);
  if (size >= 0) node->SetDataSize(size);
}

// As UPPER: the argument's type and subtype (a BLOB becomes memo) and size.
void TextResultFrom(TOstrakExprToken* node, const TOstrakExprToken* arg) {
  node->DataType = arg->DataType;
  node->SubType = arg->DataType == dtBlob ? stMemo : arg->SubType;
  node->SetDataSize(arg->DataSize);
  node->Scale = 0;
}

// Gives the result type for the operands in this order, or 0 when no rule fits. Integer operands
// widen: SmallInt + SmallInt is Integer, and a LargeInt on either side makes it LargeInt. Division
// of two integers is Float, and it stays BCD only when a BCD is present and no Float is.
uint8_t ArithmeticType(uint8_t code, uint8_t a, uint8_t b) {
  if (IsNumericType(a) && IsNumericType(b)) {
    if (code == opMod) return (a == dtLargeInt || b == dtLargeInt) ? dtLargeInt : dtInteger;
    if (code == opDiv) return ((a == dtBCD || b == dtBCD) && a != dtFloat && b != dtFloat) ? dtBCD : dtFloat;
    if (code == opAdd || code == opSub || code == opMul) {
      if (a == dtFloat || b == dtFloat) return dtFloat;
      if (a == dtBCD || b == dtBCD) return dtBCD;
      if (a == dtLargeInt || b == dtLargeInt) return dtLargeInt;
      return dtInteger;
    }
    return 0;
  }
  if (code == opAdd) {
    if (a == dtString && b == dtString) return dtString;
    // BLOB + String and String + BLOB are both listed, so a text joined with a BLOB is a BLOB on
    // either side.
    if ((a == dtString && b == dtBlob) || (a == dtBlob && (b == dtString || b == dtBlob))) return dtBlob;
    if (IsDateTimeType(a) && IsIntegerType(b)) return a;
  }
  if (code == opSub) {
    if ((a == dtDate && b == dtDate) || (a == dtTime && b == dtTime)) return dtInteger;
    if (a == dtTimestamp && IsDateTimeType(b)) return dtFloat;
    if (IsDateTimeType(a) && IsIntegerType(b)) return a;
  }
  return 0;
}

uint8_t BinaryResultType(uint8_t code, uint8_t l, uint8_t r) {
  if (IsComparison(code) || code == opAnd || code == opOr) return dtBoolean;
  const uint8_t t = ArithmeticType(code, l, r);
  // The second try swaps the operands, so Integer + Date finds the rule for Date + Integer and
  // gives Date. The swap would also give Integer - Date a type, but CheckBinaryOperands, which
  // TypeBinary calls first, refuses that pair. Keep the check ahead of the typing.
  return t != 0 ? t : ArithmeticType(code, r, l);
}

uint8_t BinaryResultSubType(uint8_t code, const TOstrakExprToken* l, const TOstrakExprToken* r) {
  if (IsComparison(code) || code == opAnd || code == opOr || code == opMod) return 0;
  if (code == opAdd && (l->DataType == dtBlob || r->DataType == dtBlob)) return stMemo;
  if (code == opAdd && l->DataType == dtString && r->DataType == dtString) return 0;
  if (code == opAdd || code == opSub || code == opMul || code == opDiv) {
    // Currency is a subtype of Float and survives arithmetic with any numeric partner: Currency *
    // Integer is Float with the Currency subtype. Modulo has already returned 0 above.
    const bool lc = l->DataType == dtFloat && l->SubType == stCurrency;
    const bool rc = r->DataType == dtFloat && r->SubType == stCurrency;
    if ((lc && IsNumericType(r->DataType)) || (rc && IsNumericType(l->DataType))) return stCurrency;
  }
  return 0;
}

// Right-operand set of "=" (and the base of the others) by the left's entry.
TOstrakTypeSet EqualsRightSet(const TOstrakExprToken* left) {
  using namespace typesets;
  // The left operand decides, and the relation is not symmetric: a Float on the left refuses a
  // Boolean, while an integer accepts one. Date and Timestamp mix, but Time meets just Time. A
  // BLOB that is not a memo gets the empty set, so nothing but an allowed NULL passes on its
  // right.
  switch (left->DataType) {
    case dtString: return StringText() | Bit(eBlob) | Bit(eMemo);
    case dtBlob: return left->SubType == stMemo ? (StringText() | Bit(eBlob) | Bit(eMemo)) : 0;
    case dtSmallInt: case dtInteger: case dtWord: case dtLargeInt: return Bit(eBoolean) | Numeric();
    case dtFloat: case dtBCD: return Numeric();
    case dtDate: case dtTimestamp: return Bit(eDate) | Bit(eTimestamp);
    case dtTime: return Bit(eTime);
    case dtBoolean: return Bit(eBoolean) | Integer();
    case dtBytes: case dtVarBytes: return Bit(eBytes) | Bit(eVarBytes);
    default: return 0;
  }
}

}  // namespace

namespace typesets {
// One bit for each of the entries. It still refuses tokens that have no entry, such as wide
// strings and NULL, so checking against it is a real test and not a formality.
TOstrakTypeSet Any() { return (Bit(eCount) - 1); }
TOstrakTypeSet Integer() { return Bit(eSmallInt) | Bit(eWord) | Bit(eAutoInc) | Bit(eInteger) | Bit(eLargeInt); }
TOstrakTypeSet Numeric() { return Integer() | Bit(eCurrency) | Bit(eFloat) | Bit(eBCD); }
TOstrakTypeSet Condition() { return Bit(eBoolean) | Integer(); }
TOstrakTypeSet DateTime() { return Bit(eDate) | Bit(eTime) | Bit(eTimestamp); }
TOstrakTypeSet StringText() { return Bit(eFixedChar) | Bit(eGuid) | Bit(eString); }
TOstrakTypeSet Orderable() { return StringText() | Numeric() | DateTime(); }
TOstrakTypeSet NumericOrDateTime() { return Numeric() | DateTime(); }
TOstrakTypeSet Memo() { return Bit(eMemo); }
TOstrakTypeSet Blob() { return Bit(eMemo) | Bit(eGraphic) | Bit(eBlob); }
TOstrakTypeSet Boolean() { return Bit(eBoolean); }
}  // namespace typesets

// Lists the entries of a set for an error message. The last ", " is remembered and turned into ",
// or " once two or more were added: Boolean and SmallInt give "NULL, Boolean, or SmallInt
// expression", Boolean alone gives "NULL, Boolean expression", and the empty set gives "NULL
// expression".
std::string TypeSetText(TOstrakTypeSet set) {
  std::string text = "NULL";
  int added = 0;
  size_t lastComma = std::string::npos;
  for (int e = 0; e < eCount; ++e) {
    if ((set & Bit(e)) == 0) continue;
    lastComma = text.size();
    text += ", ";
    text += kEntryNames[e];
    ++added;
  }
  if (added >= 2) text.replace(lastComma, 2, ", or ");
  return text + " expression";
}

// Bit k of the mask stands for token kind k, and the table is indexed the same way, so it depends
// on the numeric values of the kinds. Kinds without a name are skipped. Bits 5 and 6 together give
// "column name, or constant value".
std::string KindSetText(uint32_t kinds) {
  static const char* const names[9] = {nullptr, "unary operator", "binary operator", "compare operator",
                                       "extended binary operator", "column name", "constant value", nullptr,
                                       "function name"};
  std::string text;
  int added = 0;
  size_t lastComma = std::string::npos;
  for (int k = 1; k <= 8; ++k) {
    if (names[k] == nullptr || (kinds & (1u << k)) == 0) continue;
    if (added > 0) {
      lastComma = text.size();
      text += ", ";
    }
    text += names[k];
    ++added;
  }
  if (added >= 2) text.replace(lastComma, 2, ", or ");
  return text;
}

// Errors.

void TOstrakExprVerifier::RaiseErrorAt(int32_t line, int32_t column, const std::string& message) {
  RaiseExprError(ErrorCode, DatabaseName, TableName, message + " in " + ContextName, line, column);
}

// Points at the token itself and quotes its name, whereas RaiseTokenError points at the token that
// LastTokenInText picks for the subtree and takes the whole message from its caller.
void TOstrakExprVerifier::RaiseExpected(TOstrakExprToken* token, const std::string& what) {
  RaiseErrorAt(token->Line, token->Column, "Expected " + what + " but instead found " + token->Name);
}

void TOstrakExprVerifier::RaiseTokenError(TOstrakExprToken* token, const std::string& message) {
  TOstrakExprToken* at = LastTokenInText(token);
  RaiseErrorAt(at->Line, at->Column, message);
}

// Single checks.

void TOstrakExprVerifier::CheckTypes(TOstrakExprToken* token, TOstrakTypeSet set, bool nullAllowed) {
  // With nullAllowed off a NULL goes on to InSet, where it has no entry, and is refused by
  // whatever set was asked for.
  if (nullAllowed && token->DataType == dtNull) return;
  if (!InSet(token, set)) RaiseExpected(token, TypeSetText(set));
}

// A wide-character String is refused as well: it is held against the string entries but has none
// of its own. An Integer is reported as "Expected NULL, Memo expression".
void TOstrakExprVerifier::ExpectText(TOstrakExprToken* token, bool nullAllowed) {
  // A token that is not a String is held against the memo set alone.
  CheckTypes(token, token->DataType == dtString ? typesets::StringText() : typesets::Memo(), nullAllowed);
}

void TOstrakExprVerifier::ExpectBlob(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::Blob(), n); }
void TOstrakExprVerifier::ExpectOrderable(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::Orderable(), n); }
void TOstrakExprVerifier::ExpectCondition(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::Condition(), n); }
void TOstrakExprVerifier::ExpectNumeric(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::Numeric(), n); }
void TOstrakExprVerifier::ExpectNumericOrDateTime(TOstrakExprToken* t, bool n) {
  CheckTypes(t, typesets::NumericOrDateTime(), n);
}
void TOstrakExprVerifier::ExpectInteger(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::Integer(), n); }
void TOstrakExprVerifier::ExpectDateTime(TOstrakExprToken* t, bool n) { CheckTypes(t, typesets::DateTime(), n); }

// Tests whether b can stand beside a as the same kind of value; a leads, so swapping the arguments
// can change the outcome. When a is an accepted NULL there is nothing to compare with, and b is
// not checked.
void TOstrakExprVerifier::CheckCompatible(TOstrakExprToken* a, TOstrakExprToken* b, bool nullAllowed) {
  CheckTypes(a, typesets::Any(), nullAllowed);
  if (a->DataType == dtNull) return;
  TOstrakTypeSet right = EqualsRightSet(a);
  // The sets for "=" would leave a plain or graphic BLOB without any partner. For choices and
  // parameters BLOBs of different subtypes do go together, so the set is replaced here.
  if (a->DataType == dtBlob) {
    right = a->SubType == stMemo ? (typesets::StringText() | typesets::Memo()) : typesets::Blob();
  }
  CheckTypes(b, right, nullAllowed);
}

// The target is the CAST node itself, which already carries the declared type. The sets are
// narrower than they may look: a Date can come from a Date or a Timestamp but not from a Time or a
// number, and a GUID or memo is not a source for numbers or dates.
void TOstrakExprVerifier::CheckCast(TOstrakExprToken* target, TOstrakExprToken* source, bool nullAllowed) {
  using namespace typesets;
  CheckTypes(target, Any(), nullAllowed);
  const TOstrakTypeSet plainString = Bit(eString) | Bit(eFixedChar);
  const TOstrakTypeSet raw = Bit(eBytes) | Bit(eVarBytes);
  TOstrakTypeSet set = Any();
  switch (target->DataType) {
    case dtBoolean: case dtSmallInt: case dtInteger: case dtFloat: case dtBCD: case dtWord: case dtLargeInt:
      set = plainString | Bit(eBoolean) | Numeric() | raw;
      break;
    case dtDate: set = plainString | Bit(eDate) | Bit(eTimestamp) | raw; break;
    case dtTime: set = plainString | Bit(eTime) | Bit(eTimestamp) | raw; break;
    case dtTimestamp: set = plainString | DateTime() | raw; break;
    default: return;  // String, BLOB, Bytes and VarBytes take anything
  }
  CheckTypes(source, set, nullAllowed);
}

// Gives a string constant the date or time type of the operand beside it, rewriting its buffer in
// place. Callers run it in both directions, as the constant may be on either side. Two strings are
// left alone, and a constant converted once is no longer a String, so verifying the tree again
// does not convert it twice.
void TOstrakExprVerifier::CoerceConstant(TOstrakExprToken* target, TOstrakExprToken* constant) {
  if (target == nullptr || constant == nullptr) return;
  if (!IsDateTimeType(target->DataType)) return;
  if (constant->Kind != tkConstant || constant->DataType != dtString) return;
  const uint8_t type = target->DataType;
  if (constant->IsNull) {
    // '' stands for NULL: it only takes the type.
    constant->SetDataSize(SizeOfType(type));
    std::memset(constant->Value, 0, static_cast<size_t>(constant->ValueCapacity));
  } else {
    // The length passed includes the hidden zero byte behind the capacity. Using Value on a
    // non-const token allocates the whole capacity first, so the conversion can write anywhere
    // within it.
    if (!TextToDateTimeField(constant->Value, static_cast<size_t>(constant->ValueCapacity) + 1, type)) {
      RaiseExpected(constant, TypeSetText(typesets::DateTime()));
    }
    constant->DataSize = SizeOfType(type);
  }
  constant->DataType = type;
  constant->SubType = 0;
  constant->Scale = target->Scale;
}

// Works out size and scale of a CAST from its parameters: 0 is the value, 1 the length and 2 the
// scale. The data type is already set and is not changed here. Length and scale refuse NULL even
// when the rest of the tree allows it.
void TOstrakExprVerifier::ResolveCastTarget(TOstrakExprToken* token) {
  TOstrakExprToken* arg0 = token->GetParam(0);
  TOstrakExprToken* length = token->GetParam(1);
  TOstrakExprToken* scale = token->GetParam(2);
  if (length != nullptr) ExpectInteger(length, false);
  if (scale != nullptr) ExpectInteger(scale, false);
  static const std::string kLengthError =
      "Length argument must be greater than 0 and less than or equal to " + std::to_string(512);
  auto lengthValue = [&](TOstrakExprToken* t) {
    int64_t v = 0;
    // A length that is not a plain integer constant counts as 0, which the range checks below then
    // refuse.
    if (!ConstantInteger(t, v)) v = 0;
    return v;
  };
  token->Scale = 0;
  switch (token->DataType) {
    case dtString:
      if (token->SubType == stGuid) {
        token->SetDataSize(39);
      } else if (length != nullptr) {
        const int64_t n = lengthValue(length);
        // The limit applies to bytes, and a wide character takes two: a length of 256 passes as
        // 512, while 257 becomes 514 and is refused. The stored size is counted in characters plus
        // one for the terminator, so 20 gives 21.
        const int64_t checked = token->SubType == stWideChar ? 2 * n : n;
        if (checked < 1 || checked > 512) RaiseTokenError(length, kLengthError);
        token->SetDataSize(static_cast<int32_t>(n + 1));
      } else {
        token->SetDataSize(arg0 != nullptr ? arg0->DataSize : 10);
      }
      break;
    case dtDate: case dtInteger: case dtTime: token->SetDataSize(4); break;
    case dtBoolean: case dtSmallInt: case dtWord: token->SetDataSize(2); break;
    case dtFloat: case dtTimestamp: case dtLargeInt: token->SetDataSize(8); break;
    case dtBlob:
      if (arg0 != nullptr) token->SetDataSize(arg0->DataSize);
      break;
    case dtBCD:
      token->SetDataSize(BcdValueSize);
      // The scale is looked at just when a length is given too; otherwise it stays at the 0 set
      // above.
      if (length != nullptr && scale != nullptr) {
        const int64_t s = lengthValue(scale);
        if (s < 0 || s > 4) {
          RaiseTokenError(scale, "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0");
        }
        token->Scale = static_cast<uint8_t>(s);
      }
      break;
    case dtBytes: case dtVarBytes: {
      // Bytes have no terminator, so the size is the length itself. Without a length the
      // argument's size is used and must lie within 1 to 512 as well; the error then points at the
      // CAST, since there is no length token.
      const int64_t n = length != nullptr ? lengthValue(length) : (arg0 != nullptr ? arg0->DataSize : 10);
      if (n < 1 || n > 512) RaiseTokenError(length != nullptr ? length : token, kLengthError);
      token->SetDataSize(static_cast<int32_t>(n));
      break;
    }
    default:
      break;
  }
}

void TOstrakExprVerifier::ExpectColumn(TOstrakExprToken* t) {
  if (t->Kind != tkColumn) RaiseExpected(t, KindSetText(1u << tkColumn));
}

void TOstrakExprVerifier::ExpectConstant(TOstrakExprToken* t) {
  if (t->Kind != tkConstant) RaiseExpected(t, KindSetText(1u << tkConstant));
}

void TOstrakExprVerifier::ExpectColumnOrConstant(TOstrakExprToken* t) {
  // Tests the kind of token and not its type, so an expression that yields the right type is still
  // refused here.
  if (t->Kind != tkColumn && t->Kind != tkConstant) RaiseExpected(t, KindSetText((1u << tkColumn) | (1u << tkConstant)));
}

bool TOstrakExprVerifier::IsUpperOrLowerFunction(const TOstrakExprToken* t) {
  return t != nullptr && t->Kind == tkFunction && (t->Code == fnUpper || t->Code == fnLower);
}

// The upper or lower call must wrap a bare column: UPPER(Name) qualifies, UPPER(Name + 'x') does
// not. A null token or parameter gives false, so callers need no test of their own.
bool TOstrakExprVerifier::IsUpperLowerOfColumn(const TOstrakExprToken* t) {
  return IsUpperOrLowerFunction(t) && t->ParamCount() == 1 && t->GetParam(0) != nullptr &&
         t->GetParam(0)->Kind == tkColumn;
}

bool TOstrakExprVerifier::IsTextSearchFunction(const TOstrakExprToken* t) {
  return t != nullptr && t->Kind == tkFunction && t->Code == fnTextSearch;
}

// The walk.

void TOstrakExprVerifier::Verify(TOstrakExprToken*& tree, bool booleanTests, bool nullAllowed) {
  if (tree == nullptr) return;
  booleanTests_ = booleanTests;
  nullAllowed_ = nullAllowed;
  valueBytes_ = 0;
  // The tree is passed by reference because its root can change: a lone Boolean column becomes the
  // left operand of a new "=". The walk keeps root_ current, and both exits copy it back; without
  // that the caller would hold an inner node and lose the new root.
  root_ = tree;
  try {
    VerifyNode(tree, nullptr);
  } catch (...) {
    // The root may have been placed under a new "=" before the failure.
    tree = root_;
    throw;
  }
  tree = root_;
}

// Wraps a bare Boolean or integer in "= TRUE" where a condition is expected: at the root, under
// NOT, and on either side of AND or OR. So Active AND Age becomes (Active = TRUE) AND (Age =
// TRUE). Since the node's parent is then the "=", a second Verify finds it no longer in such a
// place and does not wrap it again.
void TOstrakExprVerifier::CompleteBooleanTest(TOstrakExprToken* node) {
  if (!booleanTests_) return;
  const uint8_t t = node->DataType;
  if (t != dtBoolean && !IsIntegerType(t)) return;
  TOstrakExprToken* parent = node->Parent;
  const bool placed = parent == nullptr || (parent->Kind == tkUnaryOp && parent->Code == opNot) ||
                      (parent->Kind == tkBinaryOp && (parent->Code == opAnd || parent->Code == opOr));
  if (!placed) return;
  // The node stays what it is (a "?" keeps receiving its values) and a new
  // "=" takes its place, with the node as left operand and TRUE as right.
  auto eq = NewBooleanNode(tkBinaryOp, opEQ, "=");
  // The new tokens take the node's position and context, so an error raised on them later points
  // at the text the user wrote.
  eq->Line = node->Line;
  eq->Column = node->Column;
  eq->Context = node->Context;
  auto truth = std::make_unique<TOstrakExprToken>();
  truth->Kind = tkConstant;
  truth->Name = "TRUE";
  truth->DataType = dtBoolean;
  const uint16_t one = 1;
  truth->SetValue(&one, 2);
  truth->Line = node->Line;
  truth->Column = node->Column;
  truth->Context = node->Context;

  // Nothing below allocates.
  if (parent == nullptr) {
    // The tree is relinked with plain pointers first and ownership is released at the end. Until
    // the release, the smart pointers free both new tokens if something above throws, and the old
    // tree is still intact.
    root_ = eq.get();
  } else if (parent->Left == node) {
    parent->Left = eq.get();
  } else {
    parent->Right = eq.get();
  }
  eq->Parent = parent;
  eq->Left = node;
  truth->Parent = eq.get();
  eq->Right = truth.release();
  node->Parent = eq.release();
}

// Both sizes count a terminator and the joined text needs one, so the left one's is dropped: sizes
// 11 and 6 give 10 + 6 = 16. The sum is made in 64 bits, so two large sizes reach the limit check
// without wrapping.
int32_t TOstrakExprVerifier::JoinedTextSize(TOstrakExprToken* node, const TOstrakExprToken* left,
                                            const TOstrakExprToken* right) {
  const int64_t size = std::max<int64_t>(0, int64_t(left->DataSize) - 1) + std::max<int64_t>(0, right->DataSize);
  if (size > MaxTextResultSize) RaiseTokenError(node, TextSizeMessage);
  return static_cast<int32_t>(size);
}

// The walk recurses once per tree level through VerifyNode, VerifyNodeKind
// and the Verify... routine of the node's kind. Those only walk; what types
// and checks a node once its operands are verified is a separate routine
// (not inlined), so that the recursion never carries its locals and
// messages: a tree at MaxExprNesting must verify on a worker thread's stack.

TOstrakExprToken* TOstrakExprVerifier::VerifyNode(TOstrakExprToken* node, TOstrakExprToken* parent) {
  if (node == nullptr) return nullptr;
  VerifyNodeKind(node, parent);
  CountValueBytes(node);
  // The boolean test completion, always a node's last step, may have put a
  // new "=" in the node's place.
  return node->Parent != parent ? node->Parent : node;
}

void TOstrakExprVerifier::CountValueBytes(TOstrakExprToken* node) {
  // Every buffer above the default counts against one budget per Verify.
  if (node->ValueCapacity > 1024) {
    // Buffers above 1024 bytes are held whole as soon as their capacity is set, so many large text
    // results in one tree would add up to real memory. Those at the default capacity cost nothing
    // until written and are not counted.
    valueBytes_ += node->ValueCapacity;
    if (valueBytes_ > MaxExprValueBytes) RaiseTokenError(node, ValueBytesMessage);
  }
}

void TOstrakExprVerifier::VerifyNodeKind(TOstrakExprToken* node, TOstrakExprToken* parent) {
  // The parent has to be set before anything else: CompleteBooleanTest reads it to decide whether
  // the node stands in a condition, and VerifyNode compares against it afterwards.
  node->Parent = parent;
  switch (node->Kind) {
    case tkUnaryOp:
      if (node->Left != nullptr) TypeUnary(node, VerifyNode(node->Left, node));
      return;
    case tkBinaryOp:
      VerifyBinary(node);
      return;
    case tkExtBinaryOp:
      VerifyExtended(node);
      return;
    case tkColumn:
      VerifyColumn(node);
      return;
    case tkConstant:
      CompleteBooleanTest(node);
      return;
    case tkFunction:
      VerifyFunction(node);
      return;
    default:
      return;
  }
}

void TOstrakExprVerifier::TypeUnary(TOstrakExprToken* node, TOstrakExprToken* operand) {
  if (node->Code == opNot) {
    // An integer under NOT passes when boolean tests are on, because the operand handed in is then
    // the "=" that was put in its place. With them off, NOT 5 is refused.
    CheckTypes(operand, typesets::Boolean(), nullAllowed_);
    node->DataType = dtBoolean;
    node->SubType = 0;
  } else {
    ExpectNumeric(operand, nullAllowed_);
    node->DataType = operand->DataType;
    node->SubType = operand->SubType;
  }
  // The size follows the operand even for NOT, so NOT of an untyped operand may have a size below
  // the two bytes of a Boolean.
  node->SetDataSize(operand->DataSize);
  node->Scale = operand->Scale;
}

void TOstrakExprVerifier::VerifyColumn(TOstrakExprToken* node) {
  // For "*", or without a resolver, the column keeps the type it came with and is not completed to
  // a boolean test.
  if (node->ColumnName == "*" || !ColumnResolver) return;
  if (!ColumnResolver(*node)) RaiseExpected(node, KindSetText(1u << tkColumn));
  CompleteBooleanTest(node);
}

// Checks the left operand against what the operator takes, then the right one against a set that
// depends on the left. A left NULL that was let through ends the check, as it gives no type to
// compare the right side with. Expects string constants to be coerced already.
void TOstrakExprVerifier::CheckBinaryOperands(uint8_t code, TOstrakExprToken* left, TOstrakExprToken* right) {
  using namespace typesets;
  const bool n = nullAllowed_;
  if (code == opAnd || code == opOr) {
    CheckTypes(left, Boolean(), n);
    if (left->DataType != dtNull) CheckTypes(right, Boolean(), n);
    return;
  }
  if (code == opEQ || code == opNE) {
    CheckTypes(left, Any(), n);
    if (left->DataType != dtNull) CheckTypes(right, EqualsRightSet(left), n);
    return;
  }
  if (IsComparison(code)) {
    // Ordering is stricter than equality: Booleans and graphics cannot be ordered. Integers are
    // compared with numbers alone, so 5 = TRUE passes while 5 < TRUE is refused. For Bytes and
    // VarBytes on the left the right operand is not checked.
    CheckTypes(left, Any() & ~Bit(eBoolean) & ~Bit(eGraphic), n);
    if (left->DataType == dtNull || left->DataType == dtBytes || left->DataType == dtVarBytes) return;
    TOstrakTypeSet set = IsIntegerType(left->DataType) ? Numeric() : EqualsRightSet(left);
    CheckTypes(right, set, n);
    return;
  }
  switch (code) {
    case opAdd: {
      CheckTypes(left, StringText() | Bit(eDate) | Bit(eBlob) | Bit(eMemo) | Numeric() | Bit(eTime) | Bit(eTimestamp), n);
      if (left->DataType == dtNull) return;
      TOstrakTypeSet set = 0;
      if (left->DataType == dtString || (left->DataType == dtBlob && left->SubType == stMemo)) {
        set = EqualsRightSet(left);
      } else if (left->DataType == dtBlob) {
        // The empty set refuses any right operand except an allowed NULL, so a BLOB that is not a
        // memo cannot be the left side of a join.
        set = 0;
      } else if (IsIntegerType(left->DataType)) {
        // An integer may come before a date, as in 1 + Date; a Float or BCD may not, since a date
        // moves by whole numbers here.
        set = Numeric() | DateTime();
      } else if (left->DataType == dtFloat || left->DataType == dtBCD) {
        set = Numeric();
      } else {
        set = Integer();
      }
      CheckTypes(right, set, n);
      return;
    }
    case opSub: {
      CheckTypes(left, NumericOrDateTime(), n);
      if (left->DataType == dtNull) return;
      // The numeric default is replaced for the three date and time types. Date - Date and Time -
      // Time are typed Integer, Timestamp minus any of the three is Float, and subtracting an
      // integer keeps the left type.
      TOstrakTypeSet set = Numeric();
      if (left->DataType == dtDate) set = Bit(eDate) | Integer();
      if (left->DataType == dtTime) set = Bit(eTime) | Integer();
      if (left->DataType == dtTimestamp) set = DateTime() | Integer();
      CheckTypes(right, set, n);
      return;
    }
    case opMul:
    case opDiv:
      CheckTypes(left, Numeric(), n);
      if (left->DataType != dtNull) CheckTypes(right, Numeric(), n);
      return;
    case opMod:
      CheckTypes(left, Integer(), n);
      if (left->DataType != dtNull) CheckTypes(right, Integer(), n);
      return;
    default:
      return;
  }
}

void TOstrakExprVerifier::VerifyBinary(TOstrakExprToken* node) {
  if (node->Left == nullptr || node->Right == nullptr) return;
  // Use the returned pointers and not node->Left as read before: the operand of an AND may have
  // moved under a new "=", and the old pointer would then be an integer where a Boolean is
  // required.
  TOstrakExprToken* left = VerifyNode(node->Left, node);
  TypeBinary(node, left, VerifyNode(node->Right, node));
}

void TOstrakExprVerifier::TypeBinary(TOstrakExprToken* node, TOstrakExprToken* left, TOstrakExprToken* right) {
  // Coercion must come before the check, because the sets for dates contain no strings: a Date
  // compared with a string constant would be refused. The result type is read from the operands
  // afterwards, so Date minus a string constant is Date minus Date and gives Integer.
  CoerceConstant(left, right);
  CoerceConstant(right, left);
  CheckBinaryOperands(node->Code, left, right);
  const uint8_t code = node->Code;
  const uint8_t type = BinaryResultType(code, left->DataType, right->DataType);
  node->DataType = type;
  node->SubType = BinaryResultSubType(code, left, right);
  node->Scale = 0;
  // Joined texts need the sum of both sizes, so they are settled here, before the switch that goes
  // by result type.
  if (code == opAdd && IsTextOrBlob(left->DataType) && IsTextOrBlob(right->DataType)) {
    node->SetDataSize(JoinedTextSize(node, left, right));
    return;
  }
  switch (type) {
    case dtNull:
      return;  // the size stays as it was
    case dtString:
      node->SetDataSize(std::max(left->DataSize, right->DataSize));
      return;
    case dtBCD:
      node->SetDataSize(BcdValueSize);
      // The larger scale is kept so that no operand's decimals are lost: scales 2 and 4 give 4.
      node->Scale = std::max(left->Scale, right->Scale);
      return;
    default: {
      const int32_t size = SizeOfType(type);
      if (size >= 0) node->SetDataSize(size);
      return;
    }
  }
}

void TOstrakExprVerifier::VerifyExtended(TOstrakExprToken* node) {
  TOstrakExprToken* value = node->GetParam(0);
  if (value == nullptr) return;
  switch (node->Code) {
    case opLike:
    case opNotLike:
      // For LIKE up to three operands are verified, and all of them have to be text. The tested
      // value is the first, so it is not verified separately as in the cases below.
      for (int32_t i = 0; i < node->ParamCount() && i < 3; ++i) {
        TOstrakExprToken* p = node->GetParam(i);
        if (p != nullptr) ExpectText(VerifyNode(p, node), nullAllowed_);
      }
      break;
    case opIn:
    case opNotIn:
    case opBetween:
    case opNotBetween:
    case opInSelect:
    case opNotInSelect:
      // The tested value is verified once and then held against the items in turn. If it is a
      // string constant and an item is a date, it is converted at that item, and the later ones
      // are compared with the converted value.
      value = VerifyNode(value, node);
      for (int32_t i = 1; i < node->ParamCount(); ++i) {
        TOstrakExprToken* p = node->GetParam(i);
        if (p != nullptr) CheckListItem(value, VerifyNode(p, node));
      }
      break;
    default:
      return;
  }
  TypePredicate(node);
}

void TOstrakExprVerifier::CheckListItem(TOstrakExprToken* value, TOstrakExprToken* item) {
  CoerceConstant(value, item);
  CoerceConstant(item, value);
  // IN and BETWEEN are both held to the rules of "=", with the tested value as the left operand.
  CheckBinaryOperands(opEQ, value, item);
}

void TOstrakExprVerifier::TypePredicate(TOstrakExprToken* node) {
  node->DataType = dtBoolean;
  node->SubType = 0;
  node->Scale = 0;
  node->SetDataSize(2);
}

// Gives a node that returns one of several arguments a common type. The candidates run from first
// up to count, capped at the parameters present. At least one must not be NULL, since otherwise
// there is no type to take.
void TOstrakExprVerifier::ResolveChoiceType(const char* name, int32_t first, int32_t count,
                                            TOstrakExprToken* node) {
  const int32_t end = std::min(count, node->ParamCount());
  TOstrakExprToken* firstParam = node->GetParam(first);
  if (firstParam == nullptr) return;
  bool anyValue = false;
  for (int32_t i = first; i < end; ++i) {
    TOstrakExprToken* p = node->GetParam(i);
    if (p != nullptr && !p->IsNull) anyValue = true;
  }
  if (!anyValue) {
    RaiseTokenError(firstParam,
                    std::string("At least one of the ") + name + " expression " + "arguments must be a non-NULL value");
  }
  // Compares neighbours rather than all pairs. Conversions carry forward this way: in a date
  // column followed by two string constants, the first pair turns the second argument into a date,
  // and the next pair then converts the third. NULL is accepted whatever the setting of the walk.
  for (int32_t i = first; i + 1 < end; ++i) {
    TOstrakExprToken* a = node->GetParam(i);
    TOstrakExprToken* b = node->GetParam(i + 1);
    if (a == nullptr || b == nullptr) continue;
    CoerceConstant(a, b);
    CoerceConstant(b, a);
    CheckCompatible(a, b, true);
  }
  TakeType(node, firstParam);
  // Starts from the first argument and moves to a later one with a larger size or scale than the
  // node has so far: Integer, LargeInt, Integer ends as LargeInt. The type is taken along with the
  // size.
  for (int32_t i = first + 1; i < end; ++i) {
    TOstrakExprToken* p = node->GetParam(i);
    if (p != nullptr && (p->DataSize > node->DataSize || p->Scale > node->Scale)) TakeType(node, p);
  }
  CompleteBooleanTest(node);
}

void TOstrakExprVerifier::VerifyRepeatSize(TOstrakExprToken* node) {
  TOstrakExprToken* text = node->GetParam(0);
  int64_t count = 0;
  if (text == nullptr || !ConstantInteger(node->GetParam(1), count)) return;
  // 64-bit, so no count can wrap the size; nothing repeated is the empty text.
  int64_t size = 1;
  if (count > 0) {
    const int64_t unit = std::max<int64_t>(0, int64_t(text->DataSize) - 1);
    // Dividing first keeps the product below from overflowing, and the second test catches the
    // case where just the terminator exceeds the limit. A size of 11 repeated 3 times gives 10 * 3
    // + 1 = 31. When the count is not a constant, the size taken from the text argument stays.
    if (unit > 0 && count > MaxTextResultSize / unit) {
      RaiseTokenError(node, TextSizeMessage);
    }
    size = unit * count + 1;
    if (size > MaxTextResultSize) RaiseTokenError(node, TextSizeMessage);
  }
  node->SetDataSize(static_cast<int32_t>(size));
}

void TOstrakExprVerifier::VerifyFunction(TOstrakExprToken* node) {
  // NULLIF's third slot is the evaluator's, not an argument.
  const int32_t count = node->ParamCount();
  const int32_t argCount = node->Code == fnNullIf && count > 2 ? 2 : count;
  // The returned nodes can be ignored here: arguments of a function are not among the places where
  // a boolean test is completed, so none of them is replaced.
  for (int32_t i = 0; i < argCount; ++i) VerifyNode(node->GetParam(i), node);
  TypeFunction(node);
}

// Types a function from its verified arguments. Cases follow one pattern: need() makes sure the
// required arguments exist before they are dereferenced, the Expect calls check them, and the
// result is set last. Optional arguments are tested for null where they are used.
void TOstrakExprVerifier::TypeFunction(TOstrakExprToken* node) {
  const bool n = nullAllowed_;
  const uint8_t code = node->Code;
  auto arg = [&](int32_t i) { return node->GetParam(i); };
  auto need = [&](int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
      if (arg(i) == nullptr) RaiseExpected(node, "expression");
    }
  };
  switch (code) {
    case fnSum: case fnRunSum: case fnAvg: {
      need(1);
      TOstrakExprToken* a = arg(0);
      if (code == fnAvg) ExpectNumericOrDateTime(a, n); else ExpectNumeric(a, n);
      // Totals are widened to leave room: SmallInt and Word become Integer, Integer becomes
      // LargeInt. Other types are kept as they are, and an untyped NULL counts as Float.
      if (a->DataType == dtSmallInt || a->DataType == dtWord) SetResult(node, dtInteger);
      else if (a->DataType == dtInteger) SetResult(node, dtLargeInt);
      else if (a->DataType == dtNull) SetResult(node, dtFloat);
      else TakeType(node, a);
      return;
    }
    case fnCount:
      SetResult(node, dtInteger);
      return;
    case fnMin: case fnMax: {
      need(1);
      TOstrakExprToken* a = arg(0);
      ExpectOrderable(a, n);
      if (a->DataType == dtNull) {
        SetResult(node, dtFloat);
      } else {
        TakeType(node, a);
        // The smallest or largest value of an auto-increment column is an ordinary integer, so the
        // marker is not passed on.
        if (node->SubType == stAutoInc) node->SubType = 0;
      }
      return;
    }
    case fnStdDev:
      need(1);
      ExpectNumeric(arg(0), n);
      SetResult(node, dtFloat);
      return;
    case fnList:
      need(1);
      ExpectText(arg(0), n);
      if (arg(1) != nullptr) ExpectText(arg(1), n);
      SetResult(node, dtBlob, stMemo);
      return;
    case fnUpper: case fnLower:
      need(1);
      ExpectText(arg(0), n);
      TextResultFrom(node, arg(0));
      return;
    case fnSubstring:
      need(2);
      ExpectText(arg(0), n);
      ExpectInteger(arg(1), n);
      if (arg(2) != nullptr) ExpectInteger(arg(2), n);
      TextResultFrom(node, arg(0));
      return;
    case fnReplace:
      need(3);
      for (int i = 0; i < 3; ++i) ExpectText(arg(i), n);
      // The result follows the third argument here, and the second one for the trim functions, not
      // the first as in the other text functions.
      TextResultFrom(node, arg(2));
      return;
    case fnPos: case fnOccurs:
      need(2);
      ExpectText(arg(0), n);
      ExpectText(arg(1), n);
      SetResult(node, dtInteger);
      return;
    case fnTrimLeading: case fnTrimTrailing: case fnTrimBoth:
      need(2);
      ExpectText(arg(0), n);
      ExpectText(arg(1), n);
      TextResultFrom(node, arg(1));
      return;
    case fnLength:
      need(1);
      ExpectText(arg(0), n);
      SetResult(node, dtInteger);
      return;
    case fnLeft: case fnRight: case fnRepeat:
      need(2);
      ExpectText(arg(0), n);
      ExpectInteger(arg(1), n);
      TextResultFrom(node, arg(0));
      // Must run after TextResultFrom, which sets the argument's size; a constant count then
      // replaces it.
      if (code == fnRepeat) VerifyRepeatSize(node);
      return;
    case fnConcat: {
      need(2);
      TOstrakExprToken* a = arg(0);
      TOstrakExprToken* b = arg(1);
      ExpectText(a, n);
      ExpectText(b, n);
      node->DataType = BinaryResultType(opAdd, a->DataType, b->DataType);
      node->SubType = BinaryResultSubType(opAdd, a, b);
      node->Scale = 0;
      node->SetDataSize(JoinedTextSize(node, a, b));
      return;
    }
    case fnCast: {
      need(1);
      TOstrakExprToken* value = arg(0);
      ResolveCastTarget(node);
      // A NULL constant can be cast to any type, even where the walk does not allow NULL.
      if (!(value->Kind == tkConstant && value->DataType == dtNull)) CheckCast(node, value, n);
      CompleteBooleanTest(node);
      return;
    }
    case fnIf:
      need(3);
      ExpectCondition(arg(0), n);
      // The choices start at 1 because argument 0 is the condition. It may be an integer as well
      // as a Boolean, since conditions in arguments are not wrapped in "= TRUE".
      ResolveChoiceType("IF", 1, node->ParamCount(), node);
      return;
    case fnCoalesce:
      need(1);
      ResolveChoiceType("COALESCE", 0, node->ParamCount(), node);
      return;
    case fnIfNull:
      need(3);
      ResolveChoiceType("IFNULL", 1, node->ParamCount(), node);
      return;
    case fnNullIf:
      need(2);
      ResolveChoiceType("NULLIF", 0, 2, node);
      // A second Verify finds three parameters and adds nothing. The slot is released after
      // AddParam has returned, so it is freed if adding it throws.
      if (node->ParamCount() == 2) {
        // The evaluator's working slot, added once.
        auto slot = std::make_unique<TOstrakExprToken>();
        slot->DataType = dtBoolean;
        slot->SetDataSize(2);
        slot->Line = node->Line;
        slot->Column = node->Column;
        slot->Context = node->Context;
        slot->Parent = node;
        node->AddParam(slot.get());
        slot.release();
      }
      return;
    case fnCase: {
      need(2);
      // Both lists are nodes of their own and were verified as arguments, so the THEN list already
      // carries the common type of its items, and CASE copies it.
      TOstrakExprToken* thenList = arg(1);
      node->DataType = thenList->DataType;
      node->SubType = thenList->SubType;
      node->SetDataSize(thenList->DataSize);
      node->Scale = thenList->Scale;
      return;
    }
    case fnWhenList:
      for (int32_t i = 0; i < node->ParamCount(); ++i) {
        if (arg(i) != nullptr) ExpectCondition(arg(i), n);
      }
      return;
    case fnThenList:
      need(1);
      ResolveChoiceType("CASE..THEN", 0, node->ParamCount(), node);
      return;
    case fnAbs:
      need(1);
      ExpectNumeric(arg(0), n);
      TakeType(node, arg(0));
      return;
    case fnRound: case fnTruncate:
      need(1);
      ExpectNumeric(arg(0), n);
      if (arg(1) != nullptr) ExpectInteger(arg(1), n);
      TakeType(node, arg(0));
      return;
    case fnMod:
      need(2);
      ExpectInteger(arg(0), n);
      ExpectInteger(arg(1), n);
      // LargeInt when either argument is one. With a NULL argument there is no arithmetic type,
      // and the result is Integer.
      SetResult(node, BinaryResultType(opMod, arg(0)->DataType, arg(1)->DataType) == dtLargeInt ? dtLargeInt : dtInteger);
      return;
    case fnAcos: case fnAsin: case fnAtan: case fnCos: case fnCot: case fnDegrees: case fnExp: case fnLog:
    case fnLog10: case fnRadians: case fnSin: case fnSqrt: case fnTan:
      need(1);
      ExpectNumeric(arg(0), n);
      SetResult(node, dtFloat);
      return;
    case fnAtan2: case fnPower:
      need(2);
      ExpectNumeric(arg(0), n);
      ExpectNumeric(arg(1), n);
      SetResult(node, dtFloat);
      return;
    case fnCeiling: case fnFloor:
      need(1);
      ExpectNumeric(arg(0), n);
      SetResult(node, dtLargeInt);
      return;
    case fnPi:
      SetResult(node, dtFloat);
      return;
    case fnRand:
      if (arg(0) != nullptr) ExpectInteger(arg(0), n);
      SetResult(node, dtFloat);
      return;
    case fnTextSearch: case fnTextOccurs:
      need(2);
      ExpectText(arg(0), n);
      ExpectText(arg(1), n);
      // The second argument must be text and also a bare column; the type is checked first, so a
      // wrong type is reported before a wrong kind.
      ExpectColumn(arg(1));
      SetResult(node, code == fnTextSearch ? dtBoolean : dtInteger);
      if (code == fnTextSearch) CompleteBooleanTest(node);
      return;
    case fnLastAutoInc: case fnIdentCurrent: {
      need(1);
      TOstrakExprToken* table = arg(0);
      ExpectText(table, n);
      ExpectConstant(table);
      SetResult(node, dtInteger);
      // The source is looked up just while the node has none, so verifying a tree again does not
      // replace one already bound.
      if (node->Source == nullptr && AutoIncSource) {
        AutoIncSource(*node, table->Value != nullptr ? std::string(table->Value) : std::string());
      }
      return;
    }
    case fnCustom: {
      // An unknown function, or a missing function list, means the arguments are not checked. The
      // node's result type is not set here in either case.
      const TOstrakCustomFunctionInfo* info = Functions != nullptr ? Functions->FindCustomFunction(node->Name) : nullptr;
      if (info != nullptr) {
        for (size_t i = 0; i < info->ParamTypes.size(); ++i) {
          TOstrakExprToken* a = arg(static_cast<int32_t>(i));
          if (a == nullptr) continue;
          // A scratch token of the declared type, outside the tree.
          TOstrakExprToken scratch;
          // The scratch token leads the comparison, so the declared type decides what fits. It
          // borrows the argument's name and position so that an error raised on it still points
          // into the text.
          scratch.Name = a->Name;
          scratch.DataType = info->ParamTypes[i];
          scratch.SubType = i < info->ParamSubTypes.size() ? info->ParamSubTypes[i] : 0;
          scratch.Line = a->Line;
          scratch.Column = a->Column;
          CheckCompatible(&scratch, a, n);
        }
      }
      CompleteBooleanTest(node);
      return;
    }
    default:
      // Relies on the date part codes being consecutive, as does the test for the millisecond
      // functions below; a new code placed inside either run would be typed like its neighbours.
      if (code >= fnYear && code <= fnMSecond) {
        need(1);
        TOstrakExprToken* a = arg(0);
        if (a->Kind == tkConstant && a->DataType == dtString && !a->IsNull) {
          static const uint8_t order[] = {dtDate, dtTime, dtTimestamp};
          // The text is copied because an attempt may overwrite the buffer. It is put back before
          // the next type is tried, and again before the error, so a failed conversion leaves the
          // constant as it was. The first type that accepts the text wins, in the order date,
          // time, timestamp.
          const std::string text(a->Value);
          bool converted = false;
          for (uint8_t type : order) {
            std::memset(a->Value, 0, static_cast<size_t>(a->ValueCapacity));
            std::memcpy(a->Value, text.data(), text.size());
            if (TextToDateTimeField(a->Value, static_cast<size_t>(a->ValueCapacity) + 1, type)) {
              a->DataType = type;
              a->SubType = 0;
              a->DataSize = SizeOfType(type);
              converted = true;
              break;
            }
          }
          if (!converted) {
            std::memset(a->Value, 0, static_cast<size_t>(a->ValueCapacity));
            std::memcpy(a->Value, text.data(), text.size());
            RaiseExpected(a, TypeSetText(typesets::DateTime()));
          }
        }
        ExpectDateTime(a, n);
        SetResult(node, dtInteger);
        return;
      }
      if ((code >= fnYearsFromMSecs && code <= fnMSecsFromMSecs) || code == fnSign) {
        need(1);
        ExpectNumeric(arg(0), n);
        SetResult(node, dtInteger);
        return;
      }
      return;
  }
}

}  // namespace ostrak
