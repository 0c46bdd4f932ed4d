// Binary operators and comparisons (see ExprOperators.h).
#include "dbengine/expr/ExprOperators.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/os/OsLocale.h"

namespace ostrak {

namespace {

using int128 = __int128;

// Operand classes of the operator tables.
enum class Cls { None, Int, Large, Float, Bcd, Date, Time, Stamp, Text, Boolean, Raw, Untyped };

// Maps the operand to the row it takes in the pair tables below. A missing operand and any type
// not listed become None, which no table accepts, so such a pair ends as false for a comparison
// and null for arithmetic.
Cls ClassOf(const TOstrakExprToken* t) {
  if (t == nullptr) return Cls::None;
  switch (t->DataType) {
    case dtSmallInt: case dtWord: case dtInteger: return Cls::Int;
    case dtLargeInt: return Cls::Large;
    case dtFloat: return Cls::Float;
    case dtBCD: return Cls::Bcd;
    case dtDate: return Cls::Date;
    case dtTime: return Cls::Time;
    case dtTimestamp: return Cls::Stamp;
    case dtString: case dtBlob: return Cls::Text;
    case dtBoolean: return Cls::Boolean;
    case dtBytes: case dtVarBytes: return Cls::Raw;
    case dtNull: return Cls::Untyped;
    default: return Cls::None;
  }
}

bool IsIntegral(Cls c) { return c == Cls::Int || c == Cls::Large; }
bool IsNumber(Cls c) { return IsIntegral(c) || c == Cls::Float || c == Cls::Bcd; }

enum class Order { Less, Equal, Greater, Unordered, None };

// Uses only "<" and "==", so a NaN on either side fails all three tests and comes out as Unordered
// instead of being taken for Equal.
template <typename T>
Order OrderOf(T a, T b) {
  if (a < b) return Order::Less;
  if (b < a) return Order::Greater;
  if (a == b) return Order::Equal;
  return Order::Unordered;  // a NaN
}

Order OrderOfSign(int sign) { return sign < 0 ? Order::Less : (sign > 0 ? Order::Greater : Order::Equal); }

// The value as a long double for the float rows: a TIMESTAMP counts its
// milliseconds, a DATE or TIME its number.
long double AsFloat(const TOstrakExprToken& t) {
  switch (t.DataType) {
    case dtTimestamp: return ReadValue<double>(t);
    case dtDate: case dtTime: return ReadValue<int32_t>(t);
    default: return ValueAsFloat(t);
  }
}

// Currency units of an integer or BCD operand.
int128 AsCurrency(const TOstrakExprToken& t) {
  if (t.DataType == dtBCD) return ReadCurrency(t);
  // Widened to 128 bits before the multiplication, since a large LARGEINT times 10000 does not fit
  // in 64 bits. The integer 3 becomes 30000, the same units as the BCD 3.0000.
  return static_cast<int128>(ReadInteger(t)) * 10000;
}

Order CompareBytesOf(const TOstrakExprToken& l, const TOstrakExprToken& r) {
  // A negative size counts as zero bytes, which keeps the cast to size_t from turning it into a
  // huge length. 01 02 against 01 02 00 ties over two bytes, then 2 < 3 gives Less.
  const int32_t ls = std::max(l.DataSize, 0), rs = std::max(r.DataSize, 0);
  const char* a = l.Value;
  const char* b = r.Value;
  const int common = std::memcmp(a, b, static_cast<size_t>(std::min(ls, rs)));
  if (common != 0) return OrderOfSign(common);
  return OrderOf(ls, rs);
}

// A BCD against a FLOAT in currency units: the float times 10000 rounded to
// the nearest ten-thousandth (ties to even), so that the FLOAT 1.2345 equals
// the BCD 1.2345; a float beyond the currency range compares as it is.
Order CompareWithFloat(const TOstrakExprToken& l, const TOstrakExprToken& r) {
  const bool floatLeft = l.DataType == dtFloat;
  const long double f = ValueAsFloat(floatLeft ? l : r) * 10000.0L;
  const int64_t currency = ReadCurrency(floatLeft ? r : l);
  int64_t rounded = 0;
  // Has to come before the rounding: a NaN has no nearest integer. Unordered makes "<>" true and
  // the other five comparisons false, in either operand order, so it needs no turning round.
  if (std::isnan(f)) return Order::Unordered;
  const Order o = RoundToInt64(f, rounded) ? OrderOf(rounded, currency) : OrderOf(f, static_cast<long double>(currency));
  // `o` orders the float against the BCD; turned round when the BCD is left.
  if (floatLeft || o == Order::Equal) return o;
  // Only Less and Greater get here. For BCD 2.5 against FLOAT 3.0 the float side gives 30000
  // against 25000, Greater, and the caller asked about the BCD, so the answer is Less.
  return o == Order::Less ? Order::Greater : Order::Less;
}

// Both operands present and not null (texts may be null: read as empty).
Order CompareValues(TOstrakExprToken& l, TOstrakExprToken& r, uint32_t locale) {
  // Picks the comparison by the pair of classes and converts both sides to one common form first.
  // The caller settles the null cases beforehand, so apart from texts and the untyped right
  // operand of a text, the values read here are present.
  const Cls a = ClassOf(&l), b = ClassOf(&r);
  if (a == Cls::Text && (b == Cls::Text || b == Cls::Untyped)) {
    return OrderOfSign(LocaleCompareStr(locale, TerminatedText(l), TerminatedText(r), false, 0));
  }
  // With a BOOLEAN on either side both operands are reduced to their truth value, so an integer is
  // compared as true or false here and not by its number. This row must stay apart from the
  // integer row, which reads numbers.
  if ((a == Cls::Boolean && (b == Cls::Boolean || IsIntegral(b))) || (b == Cls::Boolean && IsIntegral(a))) {
    return OrderOf(ValueIsTrue(l), ValueIsTrue(r));
  }
  if (IsIntegral(a) && IsIntegral(b)) return OrderOf(ReadInteger(l), ReadInteger(r));
  if ((a == Cls::Float && (IsIntegral(b) || b == Cls::Float)) || (b == Cls::Float && IsIntegral(a))) {
    return OrderOf(ValueAsFloat(l), ValueAsFloat(r));
  }
  // Without a FLOAT both sides go to currency units and compare exactly: BCD 2.5 against the
  // integer 2 is 25000 against 20000, Greater.
  if ((a == Cls::Bcd && IsNumber(b)) || (b == Cls::Bcd && IsNumber(a))) {
    if (a == Cls::Float || b == Cls::Float) return CompareWithFloat(l, r);
    return OrderOf(AsCurrency(l), AsCurrency(r));
  }
  if (a == Cls::Date && b == Cls::Date) return OrderOf(ReadValue<int32_t>(l), ReadValue<int32_t>(r));
  if ((a == Cls::Date && b == Cls::Stamp) || (a == Cls::Stamp && b == Cls::Date)) {
    // A DATE holds a day number and a TIMESTAMP milliseconds, so the day is scaled to the midnight
    // that starts it. A timestamp later on that same day is therefore Greater than the date, not
    // Equal.
    const long double x = a == Cls::Date ? ReadValue<int32_t>(l) * static_cast<long double>(kMsPerDay)
                                         : static_cast<long double>(ReadValue<double>(l));
    const long double y = b == Cls::Date ? ReadValue<int32_t>(r) * static_cast<long double>(kMsPerDay)
                                         : static_cast<long double>(ReadValue<double>(r));
    return OrderOf(x, y);
  }
  if (a == Cls::Time && b == Cls::Time) return OrderOf(ReadValue<int32_t>(l), ReadValue<int32_t>(r));
  if (a == Cls::Stamp && b == Cls::Stamp) return OrderOf(ReadValue<double>(l), ReadValue<double>(r));
  if (a == Cls::Raw && b == Cls::Raw) return CompareBytesOf(l, r);
  // No rule for this pair. None is distinct from Unordered so that Holds can answer false for
  // every operator, "<>" included.
  return Order::None;
}

bool Holds(uint8_t code, Order o) {
  switch (code) {
    case opEQ: return o == Order::Equal;
    // Lists the three orders instead of testing for "not Equal": a NaN differs from everything,
    // but a pair that cannot be compared (None) must not satisfy "<>" either.
    case opNE: return o == Order::Less || o == Order::Greater || o == Order::Unordered;
    case opGT: return o == Order::Greater;
    case opLT: return o == Order::Less;
    case opGE: return o == Order::Greater || o == Order::Equal;
    case opLE: return o == Order::Less || o == Order::Equal;
    default: return false;
  }
}

bool IsNullOperand(const TOstrakExprToken* t) { return t == nullptr || t->IsNull; }

// Settles nulls first, then lets CompareValues order the values and Holds turn that order into the
// answer. The dereference at the end relies on these tests: "=" and "<>" go on only when neither
// side is null, and an ordering goes on only when both tokens exist.
bool Compare(uint8_t code, TOstrakExprToken* l, TOstrakExprToken* r, uint32_t locale) {
  const bool ln = IsNullOperand(l), rn = IsNullOperand(r);
  // Decided before any value is read, so a null text equals another null but never the empty text.
  // This differs from the orderings below, where a null text is read as empty.
  if (code == opEQ && (ln || rn)) return ln && rn;
  if (code == opNE && (ln || rn)) return ln != rn;
  if (code != opEQ && code != opNE) {
    // A text left operand reads a null text, or an untyped right operand, as
    // the empty text; any other ordering with a null is false.
    const bool textLeft = l != nullptr && ClassOf(l) == Cls::Text && r != nullptr &&
                          (ClassOf(r) == Cls::Text || ClassOf(r) == Cls::Untyped);
    if (!textLeft && (ln || rn)) return false;
  }
  return Holds(code, CompareValues(*l, *r, locale));
}

// Rounds a 128-bit quotient to the nearest, ties to even; d != 0.
int128 DivideRoundEven(int128 n, int128 d) {
  // Division truncates towards zero, and the remainder then decides whether to step one away from
  // zero. 25 / 10 gives 2 with remainder 5, a tie, and 2 is even, so it stays 2; 35 / 10 gives 3
  // with a tie, and 3 is odd, so it becomes 4.
  int128 q = n / d;
  int128 rem = n % d;
  if (rem == 0) return q;
  const int128 twice = (rem < 0 ? -rem : rem) * 2;
  const int128 ad = d < 0 ? -d : d;
  // The sign comes from the operands because a truncated quotient of 0 has lost it: -7 / 10 gives
  // 0 with remainder -7, and must step to -1.
  const bool negative = (n < 0) != (d < 0);
  if (twice > ad || (twice == ad && (q % 2 != 0))) q += negative ? -1 : 1;
  return q;
}

// Keeps the low 32 bits and reads them as signed, which is how a small integer result wraps:
// 2147483647 + 1 is stored as -2147483648.
void WriteInt32(TOstrakExprToken& t, uint64_t v) { WriteValue(t, static_cast<int32_t>(static_cast<uint32_t>(v))); }
void WriteInt64(TOstrakExprToken& t, uint64_t v) { WriteValue(t, static_cast<int64_t>(v)); }
void WriteFloat(TOstrakExprToken& t, long double v) { WriteValue(t, static_cast<double>(v)); }

void WriteBcd(TOstrakExprToken& t, int128 currency, int scale) {
  // The range is tested while the value still has 128 bits; after the narrowing cast an overflow
  // could no longer be told from a valid amount.
  if (currency < INT64_MIN || currency > INT64_MAX) {
    SetNullClear(t);
    return;
  }
  WriteCurrency(t, static_cast<int64_t>(currency), scale);
}

// Wrapping integer arithmetic on the operands' 64-bit values (a DATE or TIME
// is its 32-bit number).
uint64_t U(const TOstrakExprToken& t) {
  // Sign-extended to 64 bits before it becomes unsigned, so that a negative day or time number
  // adds and subtracts correctly modulo 2^64.
  if (t.DataType == dtDate || t.DataType == dtTime) return static_cast<uint64_t>(int64_t{ReadValue<int32_t>(t)});
  return static_cast<uint64_t>(ReadInteger(t));
}

// "+", "-", "*" on integers: int32 for two small integer types, else int64.
void IntegerArithmetic(uint8_t code, const TOstrakExprToken& l, const TOstrakExprToken& r, bool wide,
                       TOstrakExprToken& result) {
  // One unsigned 64-bit calculation serves both widths, since the low 32 bits of a sum, difference
  // or product depend only on the low 32 bits of the operands. Signed arithmetic would be
  // undefined on overflow.
  uint64_t v = 0;
  switch (code) {
    case opAdd: v = U(l) + U(r); break;
    case opSub: v = U(l) - U(r); break;
    default: v = U(l) * U(r); break;
  }
  if (wide) {
    WriteInt64(result, v);
  } else {
    WriteInt32(result, v);
  }
}

// Computes in 128-bit ten-thousandths and leaves the range check to WriteBcd. At least one operand
// is a BCD; the other is a BCD or an integer, never a FLOAT, because Arithmetic sends those pairs
// to FloatArithmetic.
void BcdArithmetic(uint8_t code, const TOstrakExprToken& l, const TOstrakExprToken& r, int scale,
                   TOstrakExprToken& result) {
  const bool lb = l.DataType == dtBCD, rb = r.DataType == dtBCD;
  int128 v = 0;
  switch (code) {
    case opAdd: v = AsCurrency(l) + AsCurrency(r); break;
    case opSub: v = AsCurrency(l) - AsCurrency(r); break;
    case opMul:
      // An integer operand multiplies the currency as it is.
      if (lb && rb) {
        // Both factors carry the 10000, so one of them is divided out: 1.5 * 2.25 is 15000 * 22500
        // = 337500000, and over 10000 that is 33750, or 3.3750.
        v = DivideRoundEven(static_cast<int128>(ReadCurrency(l)) * ReadCurrency(r), 10000);
      } else {
        v = static_cast<int128>(lb ? ReadCurrency(l) : ReadInteger(l)) * (rb ? ReadCurrency(r) : ReadInteger(r));
      }
      break;
    default: {
      const int128 divisor = rb ? ReadCurrency(r) : ReadInteger(r);
      if (divisor == 0) {
        SetNullClear(result);
        return;
      }
      // Currency quotient: l / r in ten-thousandths.
      const int128 dividend = lb ? static_cast<int128>(ReadCurrency(l)) : static_cast<int128>(ReadInteger(l)) * 10000;
      // A BCD divisor carries its own factor of 10000, which the dividend must make up for: 1 /
      // 0.5 is 10000 * 10000 / 5000 = 20000, or 2.0000. An integer divisor needs none: 10.0000 / 4
      // is 100000 / 4 = 25000, or 2.5000.
      v = DivideRoundEven(dividend * (rb ? 10000 : 1), divisor);
      break;
    }
  }
  WriteBcd(result, v, scale);
}

void FloatArithmetic(uint8_t code, const TOstrakExprToken& l, const TOstrakExprToken& r, TOstrakExprToken& result) {
  long double a = AsFloat(l), b = AsFloat(r);
  // TIMESTAMP - DATE: milliseconds since that date's midnight.
  if (l.DataType == dtTimestamp && r.DataType == dtDate) b *= static_cast<long double>(kMsPerDay);
  switch (code) {
    case opAdd: WriteFloat(result, a + b); return;
    case opSub: WriteFloat(result, a - b); return;
    case opMul: WriteFloat(result, a * b); return;
    default:
      // Tested here so that a division by zero gives null, as in the BCD and MOD paths, and not an
      // infinity or a NaN. A negative zero is caught too.
      if (b == 0) {
        SetNullClear(result);
        return;
      }
      WriteFloat(result, a / b);
      return;
  }
}

void Modulo(const TOstrakExprToken& l, const TOstrakExprToken& r, bool wide, TOstrakExprToken& result) {
  const int64_t a = ReadInteger(l), b = ReadInteger(r);
  // Must precede the remainder, because an integer remainder by zero is undefined in C++.
  if (b == 0) {
    SetNullClear(result);
    return;
  }
  int64_t v = 0;
  if (b != -1) {
    // Truncating remainder (the dividend's sign); -1 always leaves 0, which
    // keeps MIN MOD -1 defined.
    v = wide ? a % b : static_cast<int64_t>(static_cast<int32_t>(a) % static_cast<int32_t>(b));
  }
  if (wide) {
    WriteInt64(result, static_cast<uint64_t>(v));
  } else {
    WriteInt32(result, static_cast<uint64_t>(v));
  }
}

void Concatenate(TOstrakExprToken& l, TOstrakExprToken& r, TOstrakExprToken& result) {
  size_t ln = 0, rn = 0;
  const char* a = TerminatedText(l, ln);
  const char* b = TerminatedText(r, rn);
  // The lengths are added in 64 bits, and PrepareText gets the total before a byte is copied, so
  // an oversized result is refused at this point.
  char* p = PrepareText(result, static_cast<int64_t>(ln) + static_cast<int64_t>(rn));
  std::memcpy(p, a, ln);
  std::memcpy(p + ln, b, rn);
  result.Scale = 0;
}

// The pair tables of "+", "-", "*", "/" and MOD; false when not computed.
bool Arithmetic(uint8_t code, const TOstrakExprToken& l, const TOstrakExprToken& r, TOstrakExprToken& result) {
  // Chooses the calculation by operand classes and writes the result; a result may still be null
  // when this returns true, for example after a division by zero. False means the pair has no
  // rule, and the caller sets the null.
  const Cls a = ClassOf(&l), b = ClassOf(&r);
  const bool wide = a == Cls::Large || b == Cls::Large;
  if (code == opMod) {
    if (!IsIntegral(a) || !IsIntegral(b)) return false;
    Modulo(l, r, wide, result);
    return true;
  }
  if (IsNumber(a) && IsNumber(b)) {
    // Division leaves the integer path even for two integers: 7 / 2 goes to the float path and
    // gives 3.5. A BCD without a FLOAT beside it stays in exact currency, taking the left
    // operand's scale when that one is the BCD.
    if (code != opDiv && IsIntegral(a) && IsIntegral(b)) {
      IntegerArithmetic(code, l, r, wide, result);
    } else if (a == Cls::Float || b == Cls::Float || (code == opDiv && a != Cls::Bcd && b != Cls::Bcd)) {
      FloatArithmetic(code, l, r, result);
    } else {
      BcdArithmetic(code, l, r, a == Cls::Bcd ? l.Scale : r.Scale, result);
    }
    return true;
  }
  const bool dayOrTime = a == Cls::Date || a == Cls::Time;
  if (code == opAdd) {
    // Days or milliseconds added, in 32 bits (the low bits of a LARGEINT).
    if ((dayOrTime && IsIntegral(b)) || (a == Cls::Int && (b == Cls::Date || b == Cls::Time))) {
      IntegerArithmetic(code, l, r, false, result);
      return true;
    }
    // Operand order decides the width: LARGEINT + DATE is written as 64 bits, while DATE +
    // LARGEINT matched the 32-bit row above.
    if (a == Cls::Large && (b == Cls::Date || b == Cls::Time)) {
      IntegerArithmetic(code, l, r, true, result);
      return true;
    }
    if ((a == Cls::Stamp && IsIntegral(b)) || (IsIntegral(a) && b == Cls::Stamp)) {
      FloatArithmetic(code, l, r, result);
      return true;
    }
    return false;
  }
  if (code == opSub) {
    // Subtraction is not symmetric: a DATE or TIME may lose an integer or its own kind, but an
    // integer minus a DATE, or a DATE minus a TIME, has no row and falls through to false.
    if ((a == Cls::Date && (b == Cls::Date || IsIntegral(b))) || (a == Cls::Time && (b == Cls::Time || IsIntegral(b)))) {
      IntegerArithmetic(code, l, r, false, result);
      return true;
    }
    if (a == Cls::Stamp && (IsIntegral(b) || b == Cls::Date || b == Cls::Time || b == Cls::Stamp)) {
      FloatArithmetic(code, l, r, result);
      return true;
    }
  }
  return false;
}

}  // namespace

void EvaluateBinaryOperator(uint8_t code, TOstrakExprToken* left, TOstrakExprToken* right, uint32_t locale,
                            TOstrakExprToken& result) {
  // Only the low seven bits name the operator, so a code with its high bit set acts like the plain
  // one.
  code &= 0x7F;
  switch (code) {
    case opEQ: case opNE: case opGT: case opLT: case opGE: case opLE:
      WriteBoolean(result, Compare(code, left, right, locale));
      return;
    case opAnd:
      // A missing operand makes AND false, while OR can still be true through its other side. The
      // result is 0 or 1 here, not null.
      WriteBoolean(result, left != nullptr && right != nullptr && ValueIsTrue(*left) && ValueIsTrue(*right));
      return;
    case opOr:
      WriteBoolean(result, (left != nullptr && ValueIsTrue(*left)) || (right != nullptr && ValueIsTrue(*right)));
      return;
    case opAdd: case opSub: case opMul: case opDiv: case opMod:
      break;
    default:
      return;
  }
  // An operand missing, or a result the verifier left untyped (a text "+"
  // an untyped NULL), holds no value.
  if (left == nullptr || right == nullptr || result.DataType == dtNull) {
    SetNullClear(result);
    return;
  }
  const Cls a = ClassOf(left), b = ClassOf(right);
  // At least one side must be a text and the other a text or untyped. A text plus a number does
  // not qualify and ends as null below, since Arithmetic has no row for it.
  if (code == opAdd && (a == Cls::Text || b == Cls::Text) && (a == Cls::Text || a == Cls::Untyped) &&
      (b == Cls::Text || b == Cls::Untyped)) {
    // No null test: a null text (or an untyped NULL) concatenates as empty.
    Concatenate(*left, *right, result);
    return;
  }
  if (left->IsNull || right->IsNull) {
    SetNullClear(result);
    return;
  }
  // Cleared before the tables run, because they may set the result to null themselves on a zero
  // divisor or a currency overflow, and that must be the last word.
  result.IsNull = false;
  if (!Arithmetic(code, *left, *right, result)) SetNullClear(result);
}

// Takes `right` before `left`, the reverse of EvaluateBinaryOperator, so check the argument order
// at a call.
void CompareTextOperands(uint8_t code, uint32_t maxCompareLength, bool caseInsensitive, uint32_t locale,
                         TOstrakExprToken& result, TOstrakExprToken* right, TOstrakExprToken* left) {
  code &= 0x7F;
  if (code != opEQ && code != opNE) {
    WriteBoolean(result, false);
    return;
  }
  const bool ln = IsNullOperand(left), rn = IsNullOperand(right);
  bool equal = false;
  if (ln || rn) {
    equal = ln && rn;
  } else if (ClassOf(left) == Cls::Text && ClassOf(right) == Cls::Text) {
    // The length is passed on as an int; without the cap a value above INT_MAX would turn
    // negative.
    const int length = maxCompareLength > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(maxCompareLength);
    equal = LocaleCompareStr(locale, TerminatedText(*left), TerminatedText(*right), caseInsensitive, length) == 0;
  }
  // A pair of non-null operands that are not both texts leaves `equal` false, so "<>" is true for
  // it, unlike in Compare, where an unknown pair satisfies neither operator.
  WriteBoolean(result, code == opEQ ? equal : !equal);
}

}  // namespace ostrak
