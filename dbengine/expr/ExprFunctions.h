// The built-in functions of the expression language, the per-row part of the
// aggregates, and custom functions registered with the engine.
//
// Rules kept here:
// - A function result is written into its own node. Null results are
//   null-and-clear; text results whose length is 0 are null; a null text
//   argument reads as the empty text (a null search or replaced text is
//   empty, so OCCURS('' IN s) is 0 and REPLACE(NullCol WITH x IN s) is s).
// - Growing texts (REPEAT, REPLACE, CONCAT) are sized in 64 bits before
//   any buffer grows; past MaxTextResultSize they raise the text-size error
//   (11950). A count of 0 or less repeats nothing.
// - Float-to-integer steps (CEILING, FLOOR, ...FROMMSECS) go through the
//   checked helpers of ExprConvert.h: NaN, infinities and values out of
//   range give null. EXTRACT outside years 1 to 9999 is null.
// - RAND draws from one generator per thread, seeded from the system's
//   random device. The clock functions read the engine's injectable clock.
// - A function's arguments are evaluated in order (REPLACE: the text first)
//   before its routine computes, so the recursion into them passes through
//   small frames only; IF, IFNULL, COALESCE and CASE evaluate only what they
//   choose.
// - A custom function's argument definitions and record are built once per
//   node (kept in its EvalCache) and refilled per row; its result is the
//   handler's malloc block, which is always freed.
#pragma once

#include <cstdint>

namespace ostrak {

class TOstrakExprToken;
struct TOstrakGetColumnValue;

void EvaluateFunction(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                      const TOstrakGetColumnValue& getColumnValue);

// Rounding helpers. The number of decimals is the low 8 bits of `decimals`
// taken unsigned (so a negative count acts as a large one); floats keep at
// most 20 decimals, currency at most 4.
long double TruncateFloat(int32_t decimals, long double value);
long double RoundFloat(int32_t decimals, long double value);
// Currency in ten-thousandths; false when the result leaves the 64-bit range.
bool TruncateCurrency(int32_t decimals, int64_t value, int64_t& result);
bool RoundCurrency(int32_t decimals, int64_t value, int64_t& result);

// Parts of a millisecond count, with years of 365 days and divisions that
// truncate toward zero.
int32_t YearsFromMSecs(int64_t ms);
int32_t DaysFromMSecs(int64_t ms);
int32_t HoursFromMSecs(int64_t ms);
int32_t MinutesFromMSecs(int64_t ms);
int32_t SecondsFromMSecs(int64_t ms);
int32_t MSecsFromMSecs(int64_t ms);

// The part named by the result's code (YEAR .. MSECOND) of a DATE, TIME or
// TIMESTAMP source, as a 32-bit INTEGER; 0 for a part the type lacks.
void EvaluateExtract(const TOstrakExprToken& source, TOstrakExprToken& result);
void EvaluateCustomFunction(TOstrakExprToken* token, void* rowContext, uint32_t locale,
                            const TOstrakGetColumnValue& getColumnValue);

}  // namespace ostrak
