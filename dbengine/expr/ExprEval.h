// Evaluation of a verified expression tree for the current row: the walk
// over the token kinds, the unary and extended operators and the LIKE
// matcher. Binary operators are ExprOperators.h, functions ExprFunctions.h,
// conversions ExprConvert.h.
//
// Rules kept here:
// - Every node keeps its own result (Value, DataSize, IsNull), written
//   bottom-up; the caller reads the root. EvalState is cleared on entry.
// - No value of an earlier row survives: a null result, and a null column
//   value, is null-and-clear; a type pair or argument an operation does not
//   compute gives a null (arithmetic) or false (comparison, predicate).
// - Wherever a truth value is read (NOT, AND, OR, IF, WHEN, the predicates)
//   the whole value counts by its type, and a null counts as false.
//   Predicates (LIKE, IN, BETWEEN) and AND, OR, NOT are never null.
// - Evaluation allocates nothing once every node has held one value, except
//   where a text grows past its buffer.
// - One tree is evaluated by one thread at a time; the walk recurses once per
//   tree level (at most MaxExprNesting levels, ExprLimits.h) through frames
//   that hold only pointers and scalars: what a node computes runs after its
//   operands, in routines of its own, so a tree at the limit evaluates on a
//   small worker stack.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakExprToken;

// The row reader: fills the column token's Value, DataSize and IsNull for the
// row `rowContext` stands for (the evaluator never reads that pointer). An
// object and a plain function, so that calling it costs no allocation; empty
// when Code is nil.
struct TOstrakGetColumnValue {
  using TCode = void (*)(void* object, void* rowContext, TOstrakExprToken& column);
  TCode Code = nullptr;
  void* Object = nullptr;

  explicit operator bool() const { return Code != nullptr; }
  void operator()(void* rowContext, TOstrakExprToken& column) const { Code(Object, rowContext, column); }

  // A reader calling `reader(rowContext, column)`; `reader` must outlive it.
  template <typename F>
  static TOstrakGetColumnValue Of(F& reader) {
    return {[](void* object, void* row, TOstrakExprToken& column) { (*static_cast<F*>(object))(row, column); },
            &reader};
  }
};

void EvaluateExpression(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                        const TOstrakGetColumnValue& getColumnValue);

// NOT (9), unary minus (15), unary plus (16) of an evaluated operand.
void EvaluateUnaryOperator(uint8_t code, const TOstrakExprToken* operand, TOstrakExprToken& result);

// The value as an extended float: the integer types converted, FLOAT as is,
// BCD as currency / 10000; any other type 0. A malformed BCD raises
// EConvertError.
long double ValueAsFloat(uint8_t dataType, const void* value);
// 32 bits: SMALLINT sign-extended, INTEGER as is, WORD zero-extended,
// LARGEINT its low 32 bits; any other type 0.
int32_t ValueAsInteger(uint8_t dataType, const void* value);
// The same of a node's value; a null reads as 0.
long double ValueAsFloat(const TOstrakExprToken& token);
int32_t ValueAsInteger(const TOstrakExprToken& token);

// A word whose low 16 bits are 0 or 1 is kept, any other becomes 1.
uint16_t NormalizeWordBool(uint16_t word);

// LIKE: "%" any run of characters, "_" one character, `escapeChar` (-1 for
// none) makes the next pattern character literal; case-sensitive by the
// locale's character comparison. A pattern ending in the escape character
// never matches.
bool MatchLikePattern(uint32_t locale, const char* text, const char* pattern, int escapeChar);
// The next character's position: one byte (Windows-1252 has no lead bytes),
// never past a terminator.
const char* NextChar(uint32_t locale, const char* position);
// Whether the characters at `a` and `b` are equal by the locale.
bool CompareCharsAt(uint32_t locale, const char* a, const char* b);

}  // namespace ostrak
