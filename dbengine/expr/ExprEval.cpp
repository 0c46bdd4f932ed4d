// Expression evaluation: the walk, unary and extended operators, LIKE (see
// ExprEval.h).
#include "dbengine/expr/ExprEval.h"

#include <cstring>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprErrors.h"
#include "dbengine/expr/ExprFunctions.h"
#include "dbengine/expr/ExprOperators.h"
#include "dbengine/expr/ExprSource.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/util/Bcd.h"

namespace ostrak {

namespace {

// The walk recurses once per tree level through the routines below, so they
// keep no objects of their own on the stack (only pointers and scalars) and
// leave messages and other cold work to separate functions: a tree at
// MaxExprNesting must evaluate on a worker thread's stack, whatever the
// compiler and sanitizers make of a frame.

[[noreturn]] void RaiseColumnWithoutReader(const TOstrakExprToken& column) {
  RaiseExprError(OSTRAK_SQLPARSE, std::string(), std::string(),
                 "Internal error: Column \"" + column.ColumnName + "\" specified illegally", 0, 0);
}

[[noreturn]] void RaiseSubQueryWithoutQuery() { RaiseInternalExprError("IN sub-query without a query to filter"); }

void EvaluateColumn(TOstrakExprToken& t, void* row, const TOstrakGetColumnValue& get) {
  // Cleared before the reader runs, so the flag of the previous row cannot stick when the reader
  // sets it for nulls alone.
  t.IsNull = false;
  if (!get) RaiseColumnWithoutReader(t);
  get(row, t);
  // The reader need only set the flag; bytes it left in the value are zeroed here.
  if (t.IsNull) SetNullClear(t);
}

void EvaluateBinaryNode(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  t.IsNull = false;
  if (t.Code == opAnd || t.Code == opOr) {
    // Short-circuit: the right operand is not evaluated when the left decides.
    EvaluateExpression(t.Left, row, locale, get);
    // A missing operand counts as false, like a null one.
    const bool left = t.Left != nullptr && ValueIsTrue(*t.Left);
    if ((t.Code == opAnd && !left) || (t.Code == opOr && left)) {
      // left is itself the answer here: false for AND, true for OR.
      WriteBoolean(t, left);
      return;
    }
    EvaluateExpression(t.Right, row, locale, get);
    // The left side has left the matter open (true for AND, false for OR), so the right operand
    // alone gives the result. Nulls have been read as false by now, so the result is not null.
    WriteBoolean(t, t.Right != nullptr && ValueIsTrue(*t.Right));
    return;
  }
  EvaluateExpression(t.Left, row, locale, get);
  EvaluateExpression(t.Right, row, locale, get);
  EvaluateBinaryOperator(t.Code, t.Left, t.Right, locale, t);
}

void EvaluateCompareNode(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  t.IsNull = false;
  EvaluateExpression(t.Left, row, locale, get);
  EvaluateExpression(t.Right, row, locale, get);
  // The left operand's type alone selects the text comparison, which also takes the length limit
  // and case flag of the node. Note that the right operand is passed before the left there, the
  // reverse of EvaluateBinaryOperator.
  if (t.Left != nullptr && IsTextValueType(t.Left->DataType)) {
    CompareTextOperands(t.Code, t.MaxCompareLength, t.CaseInsensitive, locale, t, t.Right, t.Left);
  } else {
    EvaluateBinaryOperator(t.Code, t.Left, t.Right, locale, t);
  }
}

// The escape character of an evaluated escape operand: its first byte; -1
// (none) for a null, '' or a zero byte.
int EscapeCharOf(TOstrakExprToken* escape) {
  if (escape == nullptr) return -1;
  const char first = TerminatedText(*escape)[0];
  // Cast through unsigned char so that a byte of 128 or more stays positive: 0xE9 gives 233. As a
  // negative number it would read as "no escape" in MatchLikePattern.
  return first != 0 ? static_cast<unsigned char>(first) : -1;
}

bool EvaluateLike(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  TOstrakExprToken* text = t.GetParam(0);
  TOstrakExprToken* pattern = t.GetParam(1);
  TOstrakExprToken* escape = t.GetParam(2);
  EvaluateExpression(text, row, locale, get);
  EvaluateExpression(pattern, row, locale, get);
  // The escape is evaluated too: a column or a parameter holds this row's
  // value.
  EvaluateExpression(escape, row, locale, get);
  const int escapeChar = EscapeCharOf(escape);
  // A null text or pattern gives false, which the NOT LIKE case turns into true.
  if (text == nullptr || pattern == nullptr || text->IsNull || pattern->IsNull) return false;
  return MatchLikePattern(locale, TerminatedText(*text), TerminatedText(*pattern), escapeChar);
}

bool EvaluateInList(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  TOstrakExprToken* value = t.GetParam(0);
  EvaluateExpression(value, row, locale, get);
  for (int32_t i = 1; i < t.ParamCount(); ++i) {
    TOstrakExprToken* item = t.GetParam(i);
    EvaluateExpression(item, row, locale, get);
    // The node's own value serves as scratch space for each comparison; EvaluateExtendedNode
    // overwrites it with the final truth value.
    EvaluateBinaryOperator(opEQ, value, item, locale, t);
    // Stops at the first match, so later items are not evaluated and keep whatever value they had.
    // A list without items gives false.
    if (ValueIsTrue(t)) return true;
  }
  return false;
}

bool EvaluateInSubQuery(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  TOstrakExprToken* query = t.GetParam(1);
  // The tested value has to be ready first, because the filter is handed the whole node and not
  // the value.
  EvaluateExpression(t.GetParam(0), row, locale, get);
  // A dynamic_cast of a null pointer gives null, so a missing query, an empty Context and a
  // Context of another kind all end in the same error.
  auto* result = query != nullptr ? dynamic_cast<IOstrakSubQueryResult*>(query->Context) : nullptr;
  if (result == nullptr) RaiseSubQueryWithoutQuery();
  return result->FilterSubQueryResult(t);
}

bool EvaluateBetween(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  TOstrakExprToken* value = t.GetParam(0);
  TOstrakExprToken* low = t.GetParam(1);
  TOstrakExprToken* high = t.GetParam(2);
  EvaluateExpression(value, row, locale, get);
  EvaluateExpression(low, row, locale, get);
  EvaluateExpression(high, row, locale, get);
  // Both bounds are inclusive: 5 lies between 5 and 9. The node holds the first comparison until
  // the second replaces it, and the upper one is skipped when the lower fails.
  EvaluateBinaryOperator(opGE, value, low, locale, t);
  if (!ValueIsTrue(t)) return false;
  EvaluateBinaryOperator(opLE, value, high, locale, t);
  return ValueIsTrue(t);
}

void EvaluateExtendedNode(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  t.IsNull = false;
  bool result = false;
  switch (t.Code) {
    case opLike: result = EvaluateLike(t, row, locale, get); break;
    // The NOT forms simply invert a two-valued answer. Whatever the helper reports as false
    // because of a null therefore comes out as true.
    case opNotLike: result = !EvaluateLike(t, row, locale, get); break;
    case opIn: result = EvaluateInList(t, row, locale, get); break;
    case opNotIn: result = !EvaluateInList(t, row, locale, get); break;
    case opInSelect: result = EvaluateInSubQuery(t, row, locale, get); break;
    case opNotInSelect: result = !EvaluateInSubQuery(t, row, locale, get); break;
    case opBetween: result = EvaluateBetween(t, row, locale, get); break;
    case opNotBetween: result = !EvaluateBetween(t, row, locale, get); break;
    default: break;
  }
  // Replaces the intermediate comparison left in the node, including a null one, with 0 or 1.
  WriteBoolean(t, result);
}

// Negation that wraps: the smallest value negates to itself.
template <typename T, typename U>
T WrapNegate(T v) {
  // Computed in the unsigned type U, since negating the smallest signed value is undefined in C++.
  // For 16-bit types the arithmetic widens to int and the outer cast cuts it back: 5 becomes
  // 65531, the bit pattern of -5.
  return static_cast<T>(static_cast<U>(0) - static_cast<U>(v));
}

void Negate(const TOstrakExprToken& operand, TOstrakExprToken& result) {
  switch (operand.DataType) {
    case dtDate:
    case dtInteger:
    case dtTime:
      WriteValue(result, WrapNegate<int32_t, uint32_t>(ReadValue<int32_t>(operand)));
      return;
    case dtSmallInt:
    case dtWord:
      // Both types share the unsigned path because negation modulo 65536 gives the same bits for
      // either.
      WriteValue(result, WrapNegate<uint16_t, uint16_t>(ReadValue<uint16_t>(operand)));
      return;
    case dtFloat:
    case dtTimestamp:
      WriteValue(result, -ReadValue<double>(operand));
      return;
    case dtLargeInt:
      WriteValue(result, WrapNegate<int64_t, uint64_t>(ReadValue<int64_t>(operand)));
      return;
    case dtBCD: {
      const int64_t currency = ReadCurrency(operand);
      // The smallest currency value has no positive counterpart in 64 bits, so its negation is
      // null rather than a wrapped amount.
      if (currency == INT64_MIN) {
        SetNullClear(result);
        return;
      }
      // Encoded with the operand's number of decimals, not with the result node's scale.
      WriteCurrency(result, -currency, operand.Scale);
      return;
    }
    default:
      SetNullClear(result);
      return;
  }
}

void Copy(const TOstrakExprToken& operand, TOstrakExprToken& result) {
  switch (operand.DataType) {
    case dtDate:
    case dtInteger:
    case dtTime:
      WriteValue(result, ReadValue<int32_t>(operand));
      return;
    case dtSmallInt:
    case dtWord:
      WriteValue(result, ReadValue<uint16_t>(operand));
      return;
    case dtFloat:
    case dtTimestamp:
    case dtLargeInt:
      // Eight bytes are moved as an integer, so a double keeps its exact bits, NaN included.
      WriteValue(result, ReadValue<int64_t>(operand));
      return;
    case dtBCD:
      // Decoding and encoding again means a malformed BCD raises an error here instead of being
      // copied on.
      WriteCurrency(result, ReadCurrency(operand), operand.Scale);
      return;
    default:
      // Unary plus is not a plain copy for other types: applied to a text or a BOOLEAN it gives
      // null.
      SetNullClear(result);
      return;
  }
}

}  // namespace

// Walks the tree depth first. Each node's result is left in its own token, where the parent reads
// it, so a tree cannot be evaluated by two threads at once. A null child is skipped here, and the
// parent has to allow for it.
void EvaluateExpression(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                        const TOstrakGetColumnValue& getColumnValue) {
  if (token == nullptr) return;
  TOstrakExprToken& t = *token;
  t.EvalState = 0;
  switch (t.Kind) {
    case tkUnaryOp:
      // Clears the flag of the previous row before the operand is evaluated; the operator sets it
      // again if this row gives a null.
      t.IsNull = false;
      EvaluateExpression(t.Left, rowContext, locale, getColumnValue);
      EvaluateUnaryOperator(t.Code, t.Left, t);
      return;
    case tkBinaryOp:
      EvaluateBinaryNode(t, rowContext, locale, getColumnValue);
      return;
    case tkCompareOp:
      EvaluateCompareNode(t, rowContext, locale, getColumnValue);
      return;
    case tkExtBinaryOp:
      EvaluateExtendedNode(t, rowContext, locale, getColumnValue);
      return;
    case tkColumn:
      EvaluateColumn(t, rowContext, getColumnValue);
      return;
    case tkFunction:
      t.IsNull = false;
      EvaluateFunction(token, rowContext, locale, getColumnValue);
      return;
    default:
      return;  // a constant's value and null flag stand
  }
}

void EvaluateUnaryOperator(uint8_t code, const TOstrakExprToken* operand, TOstrakExprToken& result) {
  switch (code) {
    case opNot:
      // Never null: NOT of a null is true, as the null counts as false.
      WriteBoolean(result, operand == nullptr || !ValueIsTrue(*operand));
      return;
    case opNeg:
    case opPos:
      if (operand == nullptr || operand->IsNull) {
        SetNullClear(result);
        return;
      }
      result.IsNull = false;
      if (code == opNeg) {
        Negate(*operand, result);
      } else {
        Copy(*operand, result);
      }
      break;
    default:
      // An unknown code leaves the result's value and null flag as they were.
      return;
  }
  // Negate and Copy write by the operand's type, so a BOOLEAN result can receive any word:
  // negating a SMALLINT 5 leaves 65531, which is reduced to 1 here.
  if (result.DataType == dtBoolean && !result.IsNull) {
    WriteValue(result, NormalizeWordBool(ReadValue<uint16_t>(result)));
  }
}

// A null pointer and non-numeric types, BOOLEAN among them, read as 0. A BCD goes through
// currency: 12345 ten-thousandths give 1.2345.
long double ValueAsFloat(uint8_t dataType, const void* value) {
  if (value == nullptr) return 0;
  switch (dataType) {
    case dtSmallInt: return LoadBytes<int16_t>(value);
    case dtWord: return LoadBytes<uint16_t>(value);
    case dtInteger: return LoadBytes<int32_t>(value);
    case dtLargeInt: return static_cast<long double>(LoadBytes<int64_t>(value));
    case dtFloat: return LoadBytes<double>(value);
    case dtBCD: return static_cast<long double>(BcdToCurrency(LoadBytes<TBcd>(value))) / 10000.0L;
    default: return 0;
  }
}

// Unlike ValueAsFloat, gives 0 for FLOAT and BCD. A LARGEINT keeps its low 32 bits, so 4294967301
// gives 5.
int32_t ValueAsInteger(uint8_t dataType, const void* value) {
  if (value == nullptr) return 0;
  switch (dataType) {
    case dtSmallInt: return LoadBytes<int16_t>(value);
    case dtWord: return LoadBytes<uint16_t>(value);
    case dtInteger: return LoadBytes<int32_t>(value);
    case dtLargeInt: return static_cast<int32_t>(static_cast<uint32_t>(LoadBytes<uint64_t>(value)));
    default: return 0;
  }
}

long double ValueAsFloat(const TOstrakExprToken& token) {
  if (token.IsNull) return 0;
  const char* value = token.Value;
  return ValueAsFloat(token.DataType, value);
}

int32_t ValueAsInteger(const TOstrakExprToken& token) {
  if (token.IsNull) return 0;
  // Taken from the const token, so the read view is used and nothing is allocated.
  const char* value = token.Value;
  return ValueAsInteger(token.DataType, value);
}

uint16_t NormalizeWordBool(uint16_t word) { return word <= 1 ? word : 1; }

// Advances one byte and stays put on the terminator, so repeated steps cannot run past the end of
// a text.
const char* NextChar(uint32_t, const char* position) { return *position != 0 ? position + 1 : position; }

bool CompareCharsAt(uint32_t locale, const char* a, const char* b) { return LocaleCompareChar(locale, *a, *b) == 0; }

// Matches greedily and remembers the latest "%" alone. For "abcd" and "%cd" the "%" first covers
// nothing; "a" and then "b" fail against "c", each failure giving the "%" one more character,
// until "cd" matches. An earlier "%" need not be retried: its part already matched as far left as
// possible, leaving the most text for the rest.
bool MatchLikePattern(uint32_t locale, const char* text, const char* pattern, int escapeChar) {
  const char* s = text;
  const char* p = pattern;
  const char* starText = nullptr;
  const char* starPattern = nullptr;
  bool star = false;
  // Back to the last "%" with the text one character further on; false when
  // there is none or the text has no character left for it.
  auto backtrack = [&]() {
    if (!star || *starText == 0) return false;
    p = starPattern;
    s = NextChar(locale, starText);
    // p is back on the "%" itself, so the loop reads it again and sets star and starText anew for
    // the longer stretch.
    star = false;
    return true;
  };
  for (;;) {
    // The rest of the pattern is exactly "%": it matches whatever is left.
    if (p[0] == '%' && p[1] == 0) return true;
    if (*s == 0 && *p != 0) {
      // The text ran out with pattern left over. A retry from the last "%" is still possible,
      // since the saved position may lie before the end.
      if (backtrack()) continue;
      return false;
    }
    if (*s == 0 && *p == 0) return true;
    bool literal = false;
    if (escapeChar >= 0 && static_cast<unsigned char>(*p) == escapeChar) {
      p = NextChar(locale, p);
      if (*p == 0) return false;  // an escape with nothing to escape
      // The escaped character is compared in this same pass, past the two wildcard tests. With "!"
      // as the escape, "50!%" matches "50%" but not "50x".
      literal = true;
    }
    if (!literal && *p == '%') {
      starPattern = p;
      starText = s;
      p = NextChar(locale, p);
      star = true;
      continue;
    }
    // The text has a character left here, as its end was dealt with above, so "_" consumes exactly
    // one.
    if (!literal && *p == '_') {
      s = NextChar(locale, s);
      p = NextChar(locale, p);
      continue;
    }
    // A pattern that has ended while text remains falls through to the retry: for "bab" and "%b"
    // the first "b" matches too early, and backtracking finds the last one.
    if (*p != 0 && CompareCharsAt(locale, s, p)) {
      s = NextChar(locale, s);
      p = NextChar(locale, p);
      continue;
    }
    if (backtrack()) continue;
    return false;
  }
}

}  // namespace ostrak
