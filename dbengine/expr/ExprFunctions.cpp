// Built-in and custom functions (see ExprFunctions.h).
#include "dbengine/expr/ExprFunctions.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/EngineManager.h"
#include "dbengine/expr/EngineFunctionTable.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprConvert.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprLimits.h"
#include "dbengine/expr/ExprOperators.h"
#include "dbengine/expr/ExprSource.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/FieldTransfer.h"
#include "dbengine/os/KeyEncoders.h"
#include "dbengine/os/OsLayer.h"
#include "dbengine/os/OsLocale.h"
#include "dbengine/os/StringHelpers.h"
#include "dbengine/storage/TableLayouts.h"
#include "dbengine/util/Compression.h"
#include "platform/DateTime.h"

namespace ostrak {

namespace {

using int128 = __int128;

// A function whose arguments are evaluated (EvaluateArguments below); its
// routine computes the result from them.
struct Args {
  // The function's own node. Its Code selects the variant inside a routine shared by several
  // functions, and the result is written back into it.
  TOstrakExprToken& T;
  uint32_t Locale;

  TOstrakExprToken* P(int32_t i) const { return T.GetParam(i); }
};

// A parameter that is absent and one that evaluated to null are treated alike, so callers may
// dereference the pointer once this returns false.
bool IsNullArg(const TOstrakExprToken* p) { return p == nullptr || p->IsNull; }

// The text of a parameter: empty for none or a null.
const char* TextArg(TOstrakExprToken* p, size_t& length) {
  length = 0;
  // The literal gives callers a terminated text even without a parameter, which is why Trim can
  // read its first character without a check.
  return p != nullptr ? TerminatedText(*p, length) : "";
}

// An empty text is stored as a null here, so a result of length 0 does not reach the caller as an
// empty string.
void TextOrNull(TOstrakExprToken& t, const char* text, size_t length) {
  if (length == 0) {
    SetNullClear(t);
    return;
  }
  WriteText(t, text, length);
}

void WriteInteger(TOstrakExprToken& t, int32_t v) {
  // The node still carries the flag of the row before, so a routine that produces a value has to
  // clear it itself.
  t.IsNull = false;
  WriteValue(t, v);
}

// --- Text functions ----------------------------------------------------------

void UpperLower(const Args& a) {
  TOstrakExprToken* s = a.P(0);
  if (IsNullArg(s)) {
    SetNullClear(a.T);
    return;
  }
  size_t n = 0;
  const char* text = TerminatedText(*s, n);
  // The argument is copied first and the case changed in the copy, so the argument node keeps its
  // own value.
  WriteText(a.T, text, n);
  // Value is read after WriteText because a longer text may have needed a larger buffer.
  char* p = a.T.Value;
  if (a.T.Code == fnUpper) {
    LocaleUpperCase(a.Locale, p);
  } else {
    LocaleLowerCase(a.Locale, p);
  }
}

void Substring(const Args& a) {
  TOstrakExprToken* s = a.P(0);
  TOstrakExprToken* from = a.P(1);
  TOstrakExprToken* count = a.P(2);
  size_t n = 0;
  const char* text = TextArg(s, n);
  // Positions count from 1. A missing start, a null (which reads as 0) and a negative start all
  // become 1, and the count is not shortened to make up for it.
  const int64_t start = std::max<int64_t>(1, from != nullptr ? ValueAsInteger(*from) : 1);
  // What remains from the start to the end of the text. For "abcdef" from 3 this is 6 - 3 + 1 = 4;
  // a count of 2 lowers it to 2 and the copy begins at offset 2, giving "cd". From 9 it is -2,
  // which ends as a null.
  int64_t length = static_cast<int64_t>(n) - start + 1;
  // A null count reads as 0 and so gives a null result, while a missing count takes the rest of
  // the text.
  if (count != nullptr) length = std::min<int64_t>(length, ValueAsInteger(*count));
  if (length <= 0) {
    SetNullClear(a.T);
    return;
  }
  WriteText(a.T, text + start - 1, static_cast<size_t>(length));
}

void Replace(const Args& a) {
  // The parameters are stored as old text, new text and then the text to search, the reverse of
  // the order in which they are read here.
  TOstrakExprToken* s = a.P(2);
  TOstrakExprToken* with = a.P(1);
  TOstrakExprToken* old = a.P(0);
  size_t sn = 0, wn = 0, on = 0;
  const char* text = TextArg(s, sn);
  const char* newText = TextArg(with, wn);
  const char* oldText = TextArg(old, on);
  // The final length is measured before anything is written, so the buffer can be sized once. Zero
  // covers both a null text and one whose content is replaced by nothing.
  const size_t length = StrReplacedLength(oldText, newText, text);
  if (length == 0) {
    SetNullClear(a.T);
    return;
  }
  // Equality is refused as well, because the terminator needs one byte beyond the length.
  if (length >= static_cast<size_t>(MaxTextResultSize)) RaiseTextSizeError();
  char* p = PrepareText(a.T, static_cast<int64_t>(length));
  StrReplaceAll(oldText, newText, text, p, length + 1);
}

void PosOccurs(const Args& a) {
  TOstrakExprToken* sub = a.P(0);
  TOstrakExprToken* s = a.P(1);
  // A null text takes the zero result instead of a null. A null search text is not caught here and
  // is passed on as an empty one.
  if (IsNullArg(s)) {
    WriteZero(a.T);
    return;
  }
  size_t n = 0;
  const char* what = TextArg(sub, n);
  const char* text = TerminatedText(*s);
  WriteInteger(a.T, a.T.Code == fnPos ? StrPosIndex(what, text) : StrCountOccurrences(what, text));
}

void Trim(const Args& a) {
  // The character comes first and the text second. A longer first argument counts by its first
  // byte alone.
  TOstrakExprToken* c = a.P(0);
  TOstrakExprToken* s = a.P(1);
  size_t n = 0;
  const char* text = TextArg(s, n);
  size_t cn = 0;
  const char ch = TextArg(c, cn)[0];  // 0 trims nothing
  if (n == 0) {
    SetNullClear(a.T);
    return;
  }
  WriteText(a.T, text, n);
  char* p = a.T.Value;
  switch (a.T.Code) {
    case fnTrimLeading: StrTrimLeftChar(p, ch); break;
    case fnTrimTrailing: StrTrimRightChar(p, ch); break;
    default: StrTrimChar(p, ch); break;
  }
  // The trimming works in place on the copied text and reports no length, so the length is
  // measured again. Trimming "x" from "xxx" leaves nothing and becomes a null.
  const size_t left = std::strlen(p);
  if (left == 0) {
    SetNullClear(a.T);
    return;
  }
  // The data size of a text includes its terminator, hence the extra byte; without this the node
  // would keep the size of the untrimmed text.
  a.T.SetDataSize(static_cast<int32_t>(left + 1));
}

void Length(const Args& a) {
  TOstrakExprToken* s = a.P(0);
  size_t n = 0;
  // Called for the length alone. A null or missing text leaves n at 0, so the result is 0 and not
  // a null.
  TextArg(s, n);
  WriteInteger(a.T, static_cast<int32_t>(n));
}

void LeftRightRepeat(const Args& a) {
  TOstrakExprToken* s = a.P(0);
  TOstrakExprToken* count = a.P(1);
  size_t n = 0;
  const char* text = TextArg(s, n);
  // A null or missing count reads as 0 and therefore leads to a null result below.
  const int32_t k = count != nullptr ? ValueAsInteger(*count) : 0;
  if (k <= 0 || n == 0) {
    SetNullClear(a.T);
    return;
  }
  const auto len = static_cast<int64_t>(n);
  switch (a.T.Code) {
    case fnLeft: {
      // A count beyond the text is cut to its length here, whereas the fnRight case answers it
      // with a null. For "abc" and 5, fnLeft gives "abc" and fnRight gives null.
      const int64_t m = std::min<int64_t>(k, len);
      StrLeft(text, static_cast<int>(m), PrepareText(a.T, m), static_cast<size_t>(m) + 1);
      return;
    }
    case fnRight:
      if (k > len) {
        SetNullClear(a.T);
        return;
      }
      StrRight(text, k, PrepareText(a.T, k), static_cast<size_t>(k) + 1);
      return;
    default: {
      // 64-bit size first: a count near 2^31 must not wrap or allocate.
      if (len > (MaxTextResultSize - 1) / k) RaiseTextSizeError();
      // The division above has already bounded this product to MaxTextResultSize - 1, which leaves
      // room for the terminator added below.
      const int64_t total = len * k;
      StrRepeat(text, k, PrepareText(a.T, total), static_cast<size_t>(total) + 1);
      return;
    }
  }
}

void Concat(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  TOstrakExprToken* y = a.P(1);
  // Joining is the addition operator applied to texts, so nulls and type pairs follow that
  // operator's rules and not rules of this routine.
  EvaluateBinaryOperator(opAdd, x, y, a.Locale, a.T);
}

// --- Conversion and choice -----------------------------------------------------

void AssignFrom(TOstrakExprToken& t, TOstrakExprToken* source) {
  if (source == nullptr) {
    SetNullClear(t);
    return;
  }
  // The target type is the one the node itself already has; this single step is the whole of CAST
  // and the last step of IF, IFNULL, COALESCE and CASE.
  AssignConvertedValue(t, *source);
}

void Cast(const Args& a) { AssignFrom(a.T, a.P(0)); }

void NullIf(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  TOstrakExprToken* y = a.P(1);
  // The verifier's working slot receives the comparison; without one the
  // result itself serves, as it is overwritten right after.
  TOstrakExprToken* slot = a.P(2) != nullptr ? a.P(2) : &a.T;
  EvaluateBinaryOperator(opEQ, x, y, a.Locale, *slot);
  // The comparison has to be read before the result is written, since the slot may be the result
  // node itself. A comparison that is null counts as false and keeps the first argument.
  if (x == nullptr || ValueIsTrue(*slot)) {
    SetNullClear(a.T);
    return;
  }
  a.T.IsNull = false;
  a.T.AssignValue(*x);
}

// The WHEN that holds, then its THEN; the ELSE when none does (nil when the
// lists are missing).
TOstrakExprToken* ChooseCase(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  // Parameter 0 holds the list of conditions and parameter 1 the list of results. The ELSE is
  // stored as one more entry behind the results: with two conditions, the results are at 0 and 1
  // and the ELSE at 2.
  TOstrakExprToken* whens = t.GetParam(0);
  TOstrakExprToken* thens = t.GetParam(1);
  if (whens == nullptr || thens == nullptr) return nullptr;
  const int32_t count = whens->ParamCount();
  for (int32_t i = 0; i < count; ++i) {
    TOstrakExprToken* when = whens->GetParam(i);
    // Conditions are evaluated in order and the loop stops at the first true one, so an expression
    // that would raise an error in a later branch is not reached.
    EvaluateExpression(when, row, locale, get);
    if (when != nullptr && ValueIsTrue(*when)) return thens->GetParam(i);
  }
  return thens->GetParam(count);
}

// IF, IFNULL, COALESCE and CASE evaluate only what they choose; the choice
// is evaluated and converted to the node's type (nil: null).
void EvaluateChoice(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  TOstrakExprToken* chosen = nullptr;
  switch (t.Code) {
    case fnIf: {
      TOstrakExprToken* condition = t.GetParam(0);
      EvaluateExpression(condition, row, locale, get);
      // A null condition counts as false and selects parameter 2.
      chosen = t.GetParam(condition != nullptr && ValueIsTrue(*condition) ? 1 : 2);
      break;
    }
    case fnIfNull: {
      TOstrakExprToken* x = t.GetParam(0);
      EvaluateExpression(x, row, locale, get);
      // This takes three parameters: the tested value, the result when it is null and the result
      // when it is not. The tested value itself is not returned unless it is repeated as the
      // third.
      chosen = t.GetParam(IsNullArg(x) ? 1 : 2);
      break;
    }
    case fnCoalesce:
      // The loop ends at the first value that is not null, leaving later parameters unevaluated.
      // With none found, the nil choice becomes a null.
      for (int32_t i = 0; i < t.ParamCount() && chosen == nullptr; ++i) {
        TOstrakExprToken* p = t.GetParam(i);
        EvaluateExpression(p, row, locale, get);
        if (!IsNullArg(p)) chosen = p;
      }
      // The chosen parameter was evaluated in the loop, so this case returns early instead of
      // evaluating it a second time below.
      AssignFrom(t, chosen);
      return;
    default:
      chosen = ChooseCase(t, row, locale, get);
      break;
  }
  EvaluateExpression(chosen, row, locale, get);
  AssignFrom(t, chosen);
}

void Aggregate(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  // The evaluated argument is merely handed on: nothing is accumulated over rows in this routine.
  if (x != nullptr) a.T.AssignValue(*x);
}

// --- Numeric functions -----------------------------------------------------------

template <typename T, typename U>
T WrapAbs(T v) {
  // Negating in the unsigned type avoids signed overflow at the lowest value. For 16 bits, -32768
  // becomes 0 - 32768, which converts back to -32768, so that one input is returned unchanged.
  return v < 0 ? static_cast<T>(static_cast<U>(0) - static_cast<U>(v)) : v;
}

void Abs(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  if (IsNullArg(x)) {
    SetNullClear(a.T);
    return;
  }
  a.T.IsNull = false;
  // The type of the argument, not of the result node, selects the width read and written. A type
  // without a numeric case gives a null.
  switch (x->DataType) {
    case dtSmallInt: WriteValue(a.T, WrapAbs<int16_t, uint16_t>(ReadValue<int16_t>(*x))); return;
    case dtInteger: WriteValue(a.T, WrapAbs<int32_t, uint32_t>(ReadValue<int32_t>(*x))); return;
    case dtLargeInt: WriteValue(a.T, WrapAbs<int64_t, uint64_t>(ReadValue<int64_t>(*x))); return;
    case dtWord: WriteValue(a.T, ReadValue<uint16_t>(*x)); return;
    case dtFloat: WriteValue(a.T, std::fabs(ReadValue<double>(*x))); return;
    case dtBCD: WriteCurrency(a.T, WrapAbs<int64_t, uint64_t>(ReadCurrency(*x)), x->Scale); return;
    default: SetNullClear(a.T); return;
  }
}

void RoundTruncate(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  TOstrakExprToken* n = a.P(1);
  if (IsNullArg(x)) {
    SetNullClear(a.T);
    return;
  }
  // A null or missing number of decimals means 0.
  const int32_t decimals = n != nullptr ? ValueAsInteger(*n) : 0;
  const bool round = a.T.Code == fnRound;
  a.T.IsNull = false;
  switch (x->DataType) {
    // Integer values have no decimals to drop, so the number of decimals has no effect on them.
    case dtSmallInt: case dtWord: WriteValue(a.T, ReadValue<uint16_t>(*x)); return;
    case dtInteger: WriteValue(a.T, ReadValue<int32_t>(*x)); return;
    case dtLargeInt: WriteValue(a.T, ReadValue<int64_t>(*x)); return;
    case dtFloat: {
      const long double v = ReadValue<double>(*x);
      WriteValue(a.T, static_cast<double>(round ? RoundFloat(decimals, v) : TruncateFloat(decimals, v)));
      return;
    }
    case dtBCD: {
      int64_t c = 0;
      // False means the result no longer fits the 64-bit currency value, which becomes a null
      // instead of a wrapped number.
      const bool ok = round ? RoundCurrency(decimals, ReadCurrency(*x), c) : TruncateCurrency(decimals, ReadCurrency(*x), c);
      if (!ok) {
        SetNullClear(a.T);
        return;
      }
      // A rounded value takes the scale of the result node, a truncated one keeps the scale of its
      // argument.
      WriteCurrency(a.T, c, round ? a.T.Scale : x->Scale);
      return;
    }
    default: SetNullClear(a.T); return;
  }
}

void Modulo(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  TOstrakExprToken* y = a.P(1);
  EvaluateBinaryOperator(opMod, x, y, a.Locale, a.T);
}

long double MathOf(uint8_t code, long double x) {
  constexpr long double pi = std::numbers::pi_v<long double>;
  // Codes without a case of their own come out as the tangent, so fnSign, fnCeiling and fnFloor
  // must be dealt with before this is called. Arguments outside a function's domain are not
  // checked: the square root of -1 yields NaN and raises nothing.
  switch (code) {
    case fnAcos: return std::acos(x);
    case fnAsin: return std::asin(x);
    case fnAtan: return std::atan(x);
    case fnCos: return std::cos(x);
    case fnCot: return std::cos(x) / std::sin(x);
    case fnDegrees: return x * 180.0L / pi;
    case fnExp: return std::exp(x);
    case fnLog: return std::log(x);
    case fnLog10: return std::log10(x);
    case fnRadians: return x * pi / 180.0L;
    case fnSin: return std::sin(x);
    case fnSqrt: return std::sqrt(x);
    default: return std::tan(x);
  }
}

void Math(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  if (IsNullArg(x)) {
    SetNullClear(a.T);
    return;
  }
  const long double v = ValueAsFloat(*x);
  a.T.IsNull = false;
  if (a.T.Code == fnCeiling || a.T.Code == fnFloor) {
    int64_t r = 0;
    // These two return a 64-bit integer, not a float: for -2.5, fnCeiling gives -2 and fnFloor
    // gives -3. A value beyond the 64-bit range gives a null.
    if (!TruncToInt64(a.T.Code == fnCeiling ? std::ceil(v) : std::floor(v), r)) {
      SetNullClear(a.T);
      return;
    }
    WriteValue(a.T, r);
    return;
  }
  if (a.T.Code == fnSign) {
    // NaN fails both comparisons and so gives 0.
    WriteInteger(a.T, v < 0 ? -1 : (v > 0 ? 1 : 0));
    return;
  }
  WriteValue(a.T, static_cast<double>(MathOf(a.T.Code, v)));
}

void TwoArgMath(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  TOstrakExprToken* y = a.P(1);
  if (IsNullArg(x) || IsNullArg(y)) {
    SetNullClear(a.T);
    return;
  }
  const long double u = ValueAsFloat(*x), v = ValueAsFloat(*y);
  a.T.IsNull = false;
  // The first argument is the numerator side of the arc tangent, or the base of the power;
  // swapping the two changes the result.
  WriteValue(a.T, static_cast<double>(a.T.Code == fnAtan2 ? std::atan2(u, v) : std::pow(u, v)));
}

std::mt19937_64& RandomGenerator() {
  // One per thread: a shared generator would race between server threads.
  thread_local std::mt19937_64 generator = [] {
    // Seeding runs on a thread's first call. The returned reference belongs to that thread and
    // must not be handed to another.
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return generator;
}

void Rand(const Args& a) {
  TOstrakExprToken* range = a.P(0);
  a.T.IsNull = false;
  std::mt19937_64& g = RandomGenerator();
  if (IsNullArg(range)) {
    // The upper 53 of the 64 bits are kept, as many as a double holds exactly. The largest result
    // is (2^53 - 1) / 2^53, so rounding cannot lift it to 1.
    WriteValue(a.T, static_cast<double>(g() >> 11) * 0x1.0p-53);  // [0, 1)
    return;
  }
  const int32_t n = ValueAsInteger(*range);
  // The distribution below requires its lower bound not to exceed its upper one, which a range of
  // 0 or less would break.
  if (n <= 0) {
    WriteValue(a.T, 0.0);
    return;
  }
  // With a range, the result is a whole number stored as a float: for 6, one of 0.0 to 5.0.
  WriteValue(a.T, static_cast<double>(std::uniform_int_distribution<int32_t>(0, n - 1)(g)));
}

void FromMSecs(const Args& a) {
  TOstrakExprToken* x = a.P(0);
  int64_t ms = 0;
  // A fraction of a millisecond is dropped, and a number beyond 64 bits gives a null.
  if (IsNullArg(x) || !TruncToInt64(ValueAsFloat(*x), ms)) {
    SetNullClear(a.T);
    return;
  }
  // The order of this table must follow the order of the function codes, since the distance from
  // fnYearsFromMSecs is the index. The range test in Dispatch keeps that index inside the table.
  static int32_t (*const parts[])(int64_t) = {YearsFromMSecs,   DaysFromMSecs,    HoursFromMSecs,
                                             MinutesFromMSecs, SecondsFromMSecs, MSecsFromMSecs};
  WriteInteger(a.T, parts[a.T.Code - fnYearsFromMSecs](ms));
}

// --- Engine values -------------------------------------------------------------------

void TextSearch(const Args& a) {
  TOstrakExprToken* words = a.P(0);
  TOstrakExprToken* column = a.P(1);
  // The search is done by the source of the column. Without a parameter, or when its source does
  // not offer this interface, there is nothing to ask, and the answer is false or zero.
  auto* source = column != nullptr ? dynamic_cast<IOstrakExprSource*>(column->Source) : nullptr;
  if (source == nullptr) {
    if (a.T.Code == fnTextSearch) {
      WriteBoolean(a.T, false);
    } else {
      WriteZero(a.T);
    }
    return;
  }
  size_t vn = 0, wn = 0;
  const char* value = TextArg(column, vn);
  const char* text = TextArg(words, wn);
  const auto valueLength = static_cast<int32_t>(vn), wordsLength = static_cast<int32_t>(wn);
  if (a.T.Code == fnTextSearch) {
    WriteBoolean(a.T, source->TextSearch(column->FieldNumber, column->ColumnName, valueLength, value, wordsLength, text));
  } else {
    WriteInteger(a.T, source->TextOccurs(column->FieldNumber, column->ColumnName, valueLength, value, wordsLength, text));
  }
}

void LastAutoInc(const Args& a) {
  // The source is taken from the function node itself, as no argument is evaluated for these
  // codes.
  auto* source = dynamic_cast<IOstrakExprSource*>(a.T.Source);
  WriteInteger(a.T, source != nullptr ? static_cast<int32_t>(source->GetLastAutoIncValue()) : 0);
}

void Clock(const Args& a) {
  int32_t day = 0, ms = 0;
  // Day and time come from one call, so a timestamp cannot combine the day before midnight with
  // the time after it.
  if (!CurrentDayAndTime(day, ms)) {
    SetNullClear(a.T);
    return;
  }
  a.T.IsNull = false;
  switch (a.T.Code) {
    case fnCurrentDate: WriteValue(a.T, day); return;
    case fnCurrentTime: WriteValue(a.T, ms); return;
    // A timestamp is a count of milliseconds held in a double. The product is formed in 64 bits
    // because 25 days already exceed the range of 32.
    default: WriteValue(a.T, static_cast<double>(int64_t{day} * kMsPerDay + ms)); return;
  }
}

void Guid(const Args& a) {
  const std::string guid = OsNewGuidString();
  TextOrNull(a.T, guid.data(), guid.size());
}

// --- Custom functions ---------------------------------------------------------------

constexpr uint16_t kCustomFieldCapacity = 1023;

// Kept on the function's node from its first evaluation on, so that lookup, checks and names are
// done once and the record's memory is reused from row to row.
class CustomCall : public TOstrakExprEvalCache {
 public:
  TOstrakCustomFunctionInfo Info;
  std::string UpperName;
  std::vector<TOstrakFieldDesc> Definitions;
  std::vector<uint8_t> Record;
  TOstrakFieldTransfer Transfer;
};

std::string ArgumentName(const TOstrakExprToken& function, const TOstrakExprToken& arg, int32_t number) {
  // The argument's number ends both forms of the name, which keeps the names distinct when a
  // column is passed twice. A computed second argument becomes "Param_2"; a column City of table
  // Customer, passed first, becomes "Customer_City_1".
  if (arg.Kind != tkColumn) return "Param_" + std::to_string(number);
  std::string table = arg.TableName;
  if (function.Source != nullptr) {
    if (auto* source = dynamic_cast<IOstrakExprSource*>(arg.Source)) table = source->GetTableName();
  }
  return table + "_" + arg.ColumnName + "_" + std::to_string(number);
}

CustomCall& PrepareCustomCall(TOstrakExprToken& t) {
  // Later rows leave here. The cast relies on a custom function's node holding no other kind of
  // cache.
  if (t.EvalCache != nullptr) return static_cast<CustomCall&>(*t.EvalCache);
  TOstrakEngineManager* manager = GetEngineManager();
  const uint8_t* record = manager != nullptr ? manager->FindCustomFunction(t.Name) : nullptr;
  if (record == nullptr) RaiseInternalExprError("custom function \"" + t.Name + "\" is not registered");
  auto call = std::make_unique<CustomCall>();
  call->Info = TOstrakEngineFunctionTable::DecodeDefinition(record);
  const auto count = static_cast<int32_t>(call->Info.ParamTypes.size());
  // The counts are compared once, and the nil check follows, because FillArguments later
  // dereferences a parameter for each definition without testing it.
  if (t.ParamCount() != count) {
    RaiseInternalExprError("custom function \"" + t.Name + "\" takes " + std::to_string(count) + " arguments, not " +
                           std::to_string(t.ParamCount()));
  }
  for (int32_t i = 0; i < count; ++i) {
    if (t.GetParam(i) == nullptr) RaiseInternalExprError("custom function \"" + t.Name + "\" without an argument");
  }
  for (char c : t.Name) call->UpperName += AnsiUpperChar(c);
  call->Definitions.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    TOstrakFieldDesc& d = call->Definitions[static_cast<size_t>(i)];
    d.SetNumber(static_cast<uint16_t>(i + 1));
    d.SetName(ArgumentName(t, *t.GetParam(i), i + 1));
  }
  // The pointer refers into the heap object. Moving the unique_ptr on the next line transfers
  // ownership without moving that object, so the pointer stays valid as long as the cache does. An
  // error raised earlier leaves the node unprepared.
  t.CustomFunction = &call->Info;
  t.EvalCache = std::move(call);
  return static_cast<CustomCall&>(*t.EvalCache);
}

// Lays the arguments out as field definitions and one record: a null byte,
// then the value, per argument.
void FillArguments(TOstrakExprToken& t, CustomCall& call) {
  const auto count = static_cast<int32_t>(call.Definitions.size());
  size_t total = 0;
  // The first pass fixes type, size and offset of each argument. Sizes are asked for again on
  // every row. Two arguments of 4 and 10 bytes get offsets 0 and 5, and the record is 1 + 4 + 1 +
  // 10 = 16 bytes long.
  for (int32_t i = 0; i < count; ++i) {
    const TOstrakExprToken& arg = *t.GetParam(i);
    TOstrakFieldDesc& d = call.Definitions[static_cast<size_t>(i)];
    const int32_t size = std::max(arg.GetFieldDataSize(), 0);
    // Offsets and sizes are stored in 16 bits, so a longer record is refused before a conversion
    // could wrap.
    if (total + 1 + static_cast<size_t>(size) > UINT16_MAX) {
      RaiseInternalExprError("custom function \"" + t.Name + "\" arguments are too large");
    }
    d.SetDataType(arg.GetFieldDataType());
    d.SetSubType(arg.GetFieldSubType());
    d.SetSize(static_cast<uint16_t>(size));
    d.SetPhysicalSize(static_cast<uint16_t>(size));
    d.SetScale(arg.Scale);
    d.SetOffset(static_cast<uint16_t>(total));
    total += 1 + static_cast<size_t>(size);
  }
  // Zeroing the whole record also clears the null bytes, so an argument skipped below as null is
  // already complete.
  call.Record.assign(total, 0);
  call.Transfer.Clear();
  for (int32_t i = 0; i < count; ++i) {
    const TOstrakExprToken& arg = *t.GetParam(i);
    const TOstrakFieldDesc& d = call.Definitions[static_cast<size_t>(i)];
    uint8_t* slot = call.Record.data() + d.Offset();
    if (arg.IsNull) continue;
    arg.GetFieldValue(slot + 1, call.Transfer);
    bool present = true;
    if (arg.DataType == dtString) {
      // A text whose field type is not dtString is not stored in the record itself: its slot holds
      // a 4-byte length followed by a 4-byte handle, which the transfer object resolves to the
      // data.
      const bool byReference = arg.GetFieldDataType() != dtString;
      uint32_t length = 0;
      const char* text = nullptr;
      if (byReference) {
        uint32_t handle = 0;
        std::memcpy(&length, slot + 1, 4);
        std::memcpy(&handle, slot + 5, 4);
        const TOstrakFieldTransfer::Entry* entry = call.Transfer.Resolve(handle);
        text = entry != nullptr ? static_cast<const char*>(entry->Data) : "";
        // A handle that does not resolve is read as an empty text, so the length must not keep its
        // old value.
        if (entry == nullptr) length = 0;
      } else {
        text = reinterpret_cast<const char*>(slot + 1);
        // A text may fill its field without a terminator, so the scan is bounded by the field's
        // size.
        length = static_cast<uint32_t>(strnlen(text, static_cast<size_t>(d.Size())));
      }
      // The text ends at its first zero byte even when the stored length reaches further.
      length = static_cast<uint32_t>(strnlen(text, length));
      // Trailing spaces do not count unless the argument is of the fixed-length kind: "ab"
      // followed by two spaces gets length 2.
      if (arg.SubType != stFixedChar) {
        while (length > 0 && text[length - 1] == ' ') --length;
      }
      if (byReference) {
        // For a referenced text the stored length alone is shortened; the text behind the handle
        // is left as it is.
        std::memcpy(slot + 1, &length, 4);
      } else {
        // The bytes behind the trimmed text are zeroed, so no removed spaces remain in the slot.
        std::memset(slot + 1 + length, 0, static_cast<size_t>(d.Size()) - length);
      }
      // A text that is empty after trimming is passed to the function as a null.
      present = length > 0;
    }
    slot[0] = present ? 1 : 0;
  }
}

// --- Dispatch -------------------------------------------------------------------------

bool IsMathCode(uint8_t code) {
  // The excluded codes lie within the range but have routines of their own. A new code placed
  // between fnAcos and fnTan counts as a one-argument function unless it is excluded here too.
  return (code >= fnAcos && code <= fnTan && code != fnAtan2 && code != fnPi && code != fnPower && code != fnRand) ||
         code == fnSign;
}

void Dispatch(const Args& a) {
  const uint8_t code = a.T.Code;
  switch (code) {
    case fnUpper: case fnLower: UpperLower(a); return;
    case fnSubstring: Substring(a); return;
    case fnReplace: Replace(a); return;
    case fnPos: case fnOccurs: PosOccurs(a); return;
    case fnTrimLeading: case fnTrimTrailing: case fnTrimBoth: Trim(a); return;
    case fnLength: Length(a); return;
    case fnLeft: case fnRight: case fnRepeat: LeftRightRepeat(a); return;
    case fnConcat: Concat(a); return;
    case fnCast: Cast(a); return;
    case fnNullIf: NullIf(a); return;
    case fnAbs: Abs(a); return;
    case fnRound: case fnTruncate: RoundTruncate(a); return;
    case fnMod: Modulo(a); return;
    case fnAtan2: case fnPower: TwoArgMath(a); return;
    // The constant is given as a bit pattern, so the result is the same double whatever the
    // rounding of a decimal literal.
    case fnPi: WriteValue(a.T, std::bit_cast<double>(uint64_t{0x400921FB54442D18})); a.T.IsNull = false; return;
    case fnRand: Rand(a); return;
    case fnTextSearch: case fnTextOccurs: TextSearch(a); return;
    case fnLastAutoInc: case fnIdentCurrent: LastAutoInc(a); return;
    case fnCurrentDate: case fnCurrentTime: case fnCurrentTimestamp: Clock(a); return;
    case fnCurrentGuid: Guid(a); return;
    default: break;
  }
  // The groups recognised by range or predicate follow the single codes. A code that matches none
  // of them writes nothing to the node.
  if (IsAggregateCode(code)) {
    Aggregate(a);
  } else if (code >= fnYear && code <= fnMSecond) {
    // The parameter is dereferenced unchecked: EvaluateFunction has already answered a nil one
    // with a null.
    EvaluateExtract(*a.P(0), a.T);
  } else if (code >= fnYearsFromMSecs && code <= fnMSecsFromMSecs) {
    FromMSecs(a);
  } else if (IsMathCode(code)) {
    Math(a);
  }
}

// How many leading parameters the routine of a function reads (-1: all),
// as Dispatch routes it.
int32_t ArgumentsRead(uint8_t code) {
  // These numbers must agree with the routines: a parameter a routine reads but that is not
  // counted here is not evaluated and still shows the value of an earlier row. fnNullIf counts 2
  // because its third parameter is a working slot, not an argument.
  switch (code) {
    case fnSubstring: case fnReplace:
      return 3;
    case fnPos: case fnOccurs: case fnTrimLeading: case fnTrimTrailing: case fnTrimBoth: case fnLeft: case fnRight:
    case fnRepeat: case fnConcat: case fnNullIf: case fnRound: case fnTruncate: case fnMod: case fnAtan2:
    case fnPower: case fnTextSearch: case fnTextOccurs: case fnList:
      return 2;
    case fnUpper: case fnLower: case fnLength: case fnCast: case fnAbs: case fnRand:
      return 1;
    case fnPi: case fnLastAutoInc: case fnIdentCurrent: case fnCurrentDate: case fnCurrentTime:
    case fnCurrentTimestamp: case fnCurrentGuid:
      return 0;
    default:
      break;
  }
  if (IsAggregateCode(code) || (code >= fnYear && code <= fnMSecond) ||
      (code >= fnYearsFromMSecs && code <= fnMSecsFromMSecs) || IsMathCode(code)) {
    return 1;
  }
  return code >= fnSum && code <= fnList ? -1 : 0;
}

// The arguments are evaluated here, before the routine that computes runs,
// so that the recursion into them passes through this small frame and never
// through a routine's locals (a tree nests up to MaxExprNesting calls, and a
// worker thread's stack is not the main thread's). REPLACE evaluates the
// text first, then the new and the old text.
void EvaluateArguments(TOstrakExprToken& t, void* row, uint32_t locale, const TOstrakGetColumnValue& get) {
  if (t.Code == fnReplace) {
    for (int32_t i = 2; i >= 0; --i) EvaluateExpression(t.GetParam(i), row, locale, get);
    return;
  }
  const int32_t read = ArgumentsRead(t.Code);
  // Optional arguments may be absent, so the count is limited to the parameters the node really
  // has.
  const int32_t count = read < 0 || read > t.ParamCount() ? t.ParamCount() : read;
  for (int32_t i = 0; i < count; ++i) EvaluateExpression(t.GetParam(i), row, locale, get);
}

// Kept out of line so that the locals of the routines do not enlarge the frame of
// EvaluateFunction, which stays on the stack while nested arguments are evaluated.
[[gnu::noinline]] void Compute(TOstrakExprToken& t, uint32_t locale) { Dispatch(Args{t, locale}); }

}  // namespace

void EvaluateFunction(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                      const TOstrakGetColumnValue& getColumnValue) {
  if (token == nullptr) return;
  TOstrakExprToken& t = *token;
  switch (t.Code) {
    // These go their own way because EvaluateArguments would also evaluate the branches that are
    // not chosen.
    case fnIf: case fnIfNull: case fnCoalesce: case fnCase:
      EvaluateChoice(t, rowContext, locale, getColumnValue);
      return;
    case fnCustom:
      EvaluateCustomFunction(token, rowContext, locale, getColumnValue);
      return;
    default:
      break;
  }
  if ((t.Code >= fnYear && t.Code <= fnMSecond) && t.GetParam(0) == nullptr) {
    SetNullClear(t);
    return;
  }
  EvaluateArguments(t, rowContext, locale, getColumnValue);
  Compute(t, locale);
}

long double TruncateFloat(int32_t decimals, long double value) {
  // The number of decimals is taken as an unsigned byte and capped at 20. A negative one therefore
  // does not round to tens: -1 becomes 255 and then 20.
  const int n = std::min(static_cast<int>(static_cast<uint8_t>(decimals)), 20);
  if (value == 0 || std::isnan(value)) return 0;
  if (n == 0) return std::trunc(value);
  const long double scale = std::pow(10.0L, n);
  // The division restores the magnitude after the cut: 12.75 with one decimal becomes 127.5, then
  // 127, then 12.7.
  return std::trunc(value * scale) / scale;
}

long double RoundFloat(int32_t decimals, long double value) {
  const int n = std::min(static_cast<int>(static_cast<uint8_t>(decimals)), 20);
  if (value == 0 || std::isnan(value)) return 0;
  // For 0.25 and one decimal the scale is 10: 2.5 + 0.5 gives 3 and the result is 0.3. For -2.5
  // and no decimals, -2.5 - 0.5 gives -3.
  const long double scale = std::pow(10.0L, n);
  // Halves away from zero.
  return std::trunc(value < 0 ? value * scale - 0.5L : value * scale + 0.5L) / scale;
}

namespace {

// 10^(4 - n) for the kept decimals n of a currency value.
int128 CurrencyStep(int32_t decimals) {
  // Currency has four decimals, so 2 kept decimals give a step of 100 and 0 give 10000. A request
  // for more than 4, or a negative one read as a large byte, gives a step of 1 and leaves the
  // value unchanged.
  const int n = std::min(static_cast<int>(static_cast<uint8_t>(decimals)), 4);
  int128 step = 1;
  for (int i = n; i < 4; ++i) step *= 10;
  return step;
}

bool FitsCurrency(int128 v, int64_t& result) {
  // The test is made in 128 bits, before narrowing; the result is left untouched on failure.
  if (v < INT64_MIN || v > INT64_MAX) return false;
  result = static_cast<int64_t>(v);
  return true;
}

}  // namespace

bool TruncateCurrency(int32_t decimals, int64_t value, int64_t& result) {
  const int128 step = CurrencyStep(decimals);
  // Integer division drops the remainder towards zero. 12.3456 is stored as 123456; with two
  // decimals 123456 / 100 * 100 gives 123400, which is 12.34.
  return FitsCurrency(value / step * step, result);
}

bool RoundCurrency(int32_t decimals, int64_t value, int64_t& result) {
  const int128 step = CurrencyStep(decimals);
  // For 123456 and two decimals, half is 50: 123506 / 100 * 100 gives 123500, or 12.35. The sum is
  // formed in 128 bits because it can pass the 64-bit limit: the largest value rounded to no
  // decimals no longer fits and returns false.
  const int128 half = step / 2;
  const int128 v = value;
  // Halves away from zero.
  return FitsCurrency((v < 0 ? v - half : v + half) / step * step, result);
}

// A year is a plain 365 days here, without leap years.
int32_t YearsFromMSecs(int64_t ms) { return static_cast<int32_t>(ms / (365 * kMsPerDay)); }

// Days left over after whole 365-day years: 400 days are 1 year and 35 days.
int32_t DaysFromMSecs(int64_t ms) { return static_cast<int32_t>(ms % (365 * kMsPerDay) / kMsPerDay); }

// This and the three below give the part within the next larger unit, not a total: 90061001 ms is
// 1 day, 1 hour, 1 minute, 1 second and 1 millisecond. The remainder keeps the sign, so a negative
// duration gives parts that are negative or zero.
int32_t HoursFromMSecs(int64_t ms) { return static_cast<int32_t>(ms % kMsPerDay / 3600000); }

int32_t MinutesFromMSecs(int64_t ms) { return static_cast<int32_t>(ms % 3600000 / 60000); }

int32_t SecondsFromMSecs(int64_t ms) { return static_cast<int32_t>(ms % 60000 / 1000); }

int32_t MSecsFromMSecs(int64_t ms) { return static_cast<int32_t>(ms % 1000); }

void EvaluateExtract(const TOstrakExprToken& source, TOstrakExprToken& result) {
  int32_t day = 0, ms = 0;
  bool hasDate = false, hasTime = false, valid = !source.IsNull;
  if (valid) {
    switch (source.DataType) {
      case dtDate:
        day = ReadValue<int32_t>(source);
        // Days outside the supported range are turned into a null before they can reach the
        // calendar functions.
        valid = day >= kFirstDayNumber && day <= kLastDayNumber;
        hasDate = true;
        break;
      case dtTime:
        ms = ReadValue<int32_t>(source);
        valid = ms >= 0 && ms < kMsPerDay;
        hasTime = true;
        break;
      case dtTimestamp:
        // A timestamp that cannot be split into a day and a time counts as invalid and gives a
        // null.
        valid = SplitTimestamp(ReadValue<double>(source), day, ms);
        hasDate = hasTime = true;
        break;
      default:
        valid = false;
        break;
    }
  }
  if (!valid) {
    SetNullClear(result);
    return;
  }
  const double date = DayNumberToDateTime(day);
  platform::DateParts parts;
  // The parts are filled only when there is a date, so each read of them below tests hasDate
  // first.
  if (hasDate) platform::DecodeDate(date, parts);
  int32_t part = 0;
  // A part the source does not have is 0, not null: the year of a TIME and the hour of a DATE are
  // both 0.
  switch (result.Code) {
    case fnYear: part = hasDate ? parts.year : 0; break;
    case fnMonth: part = hasDate ? parts.month : 0; break;
    case fnWeek: part = hasDate ? IsoWeekOfYear(date) : 0; break;
    case fnDay: part = hasDate ? parts.day : 0; break;
    case fnDayOfWeek: part = hasDate ? IsoDayOfWeek(date) : 0; break;
    case fnDayOfYear: part = hasDate ? DayOfYear(date) : 0; break;
    case fnHour: part = ms / 3600000; break;
    // The remainder removes whole hours: 3725004 ms is 62 minutes, so the minute is 2; the second
    // is 3725 % 60 = 5 and the millisecond 4.
    case fnMinute: part = ms / 60000 % 60; break;
    case fnSecond: part = ms / 1000 % 60; break;
    default: part = ms % 1000; break;
  }
  result.IsNull = false;
  WriteValue(result, part);
}

namespace {

// The handler's call and its result, after the arguments are evaluated.
[[gnu::noinline]] void CallCustomFunction(TOstrakExprToken& t) {
  // Requires that PrepareCustomCall has filled the cache and that the arguments hold the current
  // row's values.
  CustomCall& call = static_cast<CustomCall&>(*t.EvalCache);
  FillArguments(t, call);
  int32_t size = 0;
  void* block = nullptr;
  TOstrakEngineManager* manager = GetEngineManager();
  if (manager == nullptr) RaiseInternalExprError("custom function \"" + t.Name + "\" without an engine");
  manager->DoCustomFunction(call.UpperName, static_cast<uint16_t>(call.Definitions.size()),
                                       call.Definitions.data(), kCustomFieldCapacity, call.Record.data(), t.DataType,
                                       t.SubType, size, block, &call.Transfer);
  // The handles serve this one call, so the references to argument texts are dropped before the
  // result is looked at.
  call.Transfer.Clear();
  // A function that returns no block has returned a null.
  if (block == nullptr) {
    SetNullClear(t);
    return;
  }
  if (size < 0 || size > MaxTextResultSize) {
    // The block belongs to this routine after the call, so it is released before the error is
    // raised, just as it is after copying.
    FreeMemAndNil(block);
    RaiseInternalExprError("custom function \"" + t.Name + "\" returned " + std::to_string(size) + " bytes");
  }
  const int32_t fixed = FixedValueSize(t.DataType);
  if (fixed > 0) {
    // A fixed-size type keeps its size; missing bytes are zero.
    char* p = t.Value;
    std::memset(p, 0, static_cast<size_t>(fixed));
    // Surplus bytes are ignored: a 2-byte result for a 4-byte type fills the first two bytes, an
    // 8-byte one is cut to four.
    std::memcpy(p, block, static_cast<size_t>(std::min(size, fixed)));
  } else {
    // The size is set before Value is read, because a larger result may need a new buffer.
    t.SetDataSize(size);
    char* p = t.Value;
    std::memcpy(p, block, static_cast<size_t>(size));
    // The terminator is added when there is room for it and is not counted in the data size.
    if (size < t.ValueCapacity) p[size] = 0;
  }
  FreeMemAndNil(block);
  t.IsNull = false;
}

}  // namespace

void EvaluateCustomFunction(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                            const TOstrakGetColumnValue& getColumnValue) {
  TOstrakExprToken& t = *token;
  // Preparing first means that an unregistered function or a wrong number of arguments is reported
  // before any argument is evaluated.
  PrepareCustomCall(t);
  for (int32_t i = 0; i < t.ParamCount(); ++i) EvaluateExpression(t.GetParam(i), rowContext, locale, getColumnValue);
  // The call runs in a frame of its own after the arguments are done, so nested calls do not stack
  // up its locals.
  CallCustomFunction(t);
}

}  // namespace ostrak
