// Rows of the fake "laps" table and evaluation helpers shared by the
// evaluator's tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/expr/ExprEval.h"
#include "tests/dbengine/expr/ExprTestSupport.h"

namespace exprtest {

// One row: per column of LapsColumns() its value as engine text (nullopt for
// null), and the stored bytes the table's reader hands over.
struct LapRow {
  std::vector<std::optional<std::string>> Text;
  std::vector<std::string> Bytes;
};

// About twenty rows: nulls, integer edges (0, -1, 32767, 32768, 65535,
// +-2^31, +-2^63), fractions, dates at midnight and noon, and texts holding
// "%", "_", "*" and "\" in both cases.
const std::vector<LapRow>& LapRows();
// The row of LapRows() whose every value is null.
constexpr size_t kNullRow = 2;
// The reader of the table (rowContext: a const LapRow*): texts with DataSize
// length + 1, a memo with its terminating zero, other types at their size.
ostrak::TOstrakGetColumnValue LapReader();

// The truth of a verified filter on one row.
bool FilterHolds(TOstrakExprToken* tree, const LapRow& row, uint32_t locale = 0);
// The truth on every row, forwards or backwards (the result in row order).
std::vector<bool> FilterRows(TOstrakExprToken* tree, uint32_t locale = 0, bool backwards = false);

// Parses `text` (options 4) and verifies it without boolean test completion.
Tree ParseExpression(const std::string& text);
// The value of an expression on a row (none: no columns), as the tools
// print it ("\N" for null).
std::string EvalText(const std::string& text, const LapRow* row = nullptr, uint32_t locale = 0);
// The value of an evaluated node as the tools print it.
std::string ValueText(const TOstrakExprToken& token);

}  // namespace exprtest
