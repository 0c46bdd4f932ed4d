// Binary operators and comparisons of evaluated operands: arithmetic, text
// concatenation, date and time arithmetic, AND, OR, MOD and the six
// comparisons; and the compare operator of rewritten text comparisons.
//
// Rules kept here:
// - Integer results wrap: they are computed in unsigned arithmetic of their
//   width (MIN MOD -1 is 0). Floats are computed as long double and stored
//   as double, not finite ones as they come.
// - BCD arithmetic goes through currency (ten-thousandths) in 128 bits;
//   products and quotients round to the nearest, ties to even; a result
//   outside the 64-bit currency range is null, as is a division or MOD by
//   zero.
// - Null rules: "=" holds for two nulls, "<>" for exactly one; an ordering
//   with a null is false, except that a text left operand reads a null text
//   (or an untyped right operand) as the empty text; arithmetic with a null
//   is null, except text concatenation, which reads a null text as empty. A
//   result the verifier left untyped (a text "+" the untyped NULL literal)
//   is null.
// - A pair the tables do not compute is false for a comparison and null for
//   arithmetic. Texts compare by LocaleCompareStr; BYTES and VARBYTES
//   unsigned over the shorter size, the shorter first on a tie; truth values
//   order false first.
// - A text result is sized in 64 bits first: past MaxTextResultSize it
//   raises the text-size error (11950) before any buffer grows.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakExprToken;

// Code: an operator code (its low 7 bits): 3..8 comparisons, 10 AND, 11 OR,
// 17 "+", 18 "-", 19 "*", 20 "/", 72 MOD. A BOOLEAN result is 0 or 1.
void EvaluateBinaryOperator(uint8_t code, TOstrakExprToken* left, TOstrakExprToken* right, uint32_t locale,
                            TOstrakExprToken& result);

// "=" (3) and "<>" (4) of two texts over at most `maxCompareLength`
// characters (0: whole texts), ignoring case when asked. Any other code is
// false.
void CompareTextOperands(uint8_t code, uint32_t maxCompareLength, bool caseInsensitive, uint32_t locale,
                         TOstrakExprToken& result, TOstrakExprToken* right, TOstrakExprToken* left);

}  // namespace ostrak
