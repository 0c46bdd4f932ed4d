// Expression evaluation per row: four lap filters over 10^6 in-memory rows,
// each as parsed and verified, as rewritten for a table cursor, and as a
// hand-written C++ predicate over the same rows in the same run. Prints ns
// per row of each and the ratio to the hand-written predicate; the three
// must select the same number of rows.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprRewrite.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"

namespace {

using namespace ostrak;

// MakeLaps allocates this many rows, but the table heading in main spells out 10^6 as text, so the
// two change together.
constexpr int kRows = 1'000'000;

struct Lap {
  int32_t Transponder;
  int32_t LapTime;  // milliseconds
  int32_t LapDate;  // day number
  char Name[32];
};

struct Column {
  const char* Name;
  uint8_t Type;
  int32_t Size;
};
// The order is a contract: position plus one becomes the FieldNumber that ReadLap switches on, so
// a column moved here must move there too. The sizes are those of the Lap members.
const Column kColumns[] = {{"Transponder", dtInteger, 4}, {"LapTime", dtInteger, 4}, {"LapDate", dtDate, 4},
                           {"Name", dtString, 32}};

// Column names match without regard to case, and an unknown name returns false with the token
// untouched. For example, LapDate is found at i = 2 and becomes field 3, a dtDate of 4 bytes.
bool Resolve(TOstrakExprToken& t) {
  for (uint16_t i = 0; i < 4; ++i) {
    if (CompareTextIgnoreCase(t.ColumnName, kColumns[i].Name) != 0) continue;
    t.FieldNumber = static_cast<uint16_t>(i + 1);
    t.DataType = kColumns[i].Type;
    t.SubType = 0;
    t.SetDataSize(kColumns[i].Size);
    t.Scale = 0;
    return true;
  }
  return false;
}

// The table cursor's reader: fixed fields at their size, a text at its length.
void ReadLap(void* row, TOstrakExprToken& column) {
  const Lap& lap = *static_cast<const Lap*>(row);
  // The same column token is filled again for each row, so the null flag is set on every read.
  column.IsNull = false;
  switch (column.FieldNumber) {
    case 1: WriteValue(column, lap.Transponder); return;
    case 2: WriteValue(column, lap.LapTime); return;
    case 3: WriteValue(column, lap.LapDate); return;
    default: {
      const size_t n = std::strlen(lap.Name);
      // The size counts the terminating zero: "Rossi" sets 6, not the declared 32.
      column.SetDataSize(static_cast<int32_t>(n + 1));
      char* p = column.Value;
      std::memcpy(p, lap.Name, n + 1);
      return;
    }
  }
}

std::vector<Lap> MakeLaps() {
  static const char* const names[] = {"Rossi", "rossi", "Rosberg", "Verstappen", "ROSSI", "Hamilton", "Ross", "Alonso"};
  // The fixed seed gives the same rows on every run, so timings of different runs compare like
  // with like.
  std::mt19937 g(7);
  std::vector<Lap> laps(kRows);
  for (Lap& lap : laps) {
    lap.Transponder = static_cast<int32_t>(g() % 400);
    // Times run from 45000 to 74999, so about half pass LapTime < 60000. With one transponder in
    // 400, the first filter keeps roughly 1 row in 800.
    lap.LapTime = 45000 + static_cast<int32_t>(g() % 30000);
    // Days run from 738900 to 739019; the March filter covers 31 of these 120.
    lap.LapDate = 738900 + static_cast<int32_t>(g() % 120);
    std::snprintf(lap.Name, sizeof lap.Name, "%s", names[g() % 8]);
  }
  return laps;
}

struct FreeTree {
  void operator()(TOstrakExprToken* t) const { FreeExprTree(t); }
};
using Owned = std::unique_ptr<TOstrakExprToken, FreeTree>;

// Parses and then verifies the text, handing the caller a tree that FreeTree releases. The
// resolver is set before Verify, since the field numbers it assigns are what ReadLap needs during
// evaluation.
Owned Filter(const std::string& text) {
  TOstrakExprParser parser(nullptr);
  parser.ErrorCode = OSTRAK_INVALIDFILTER;
  parser.ContextName = "filter expression";
  parser.SetExpression(text, 1, 1);
  parser.NextToken();
  TOstrakExprToken* tree = parser.ParseExpression(4);
  TOstrakExprVerifier verifier(nullptr);
  verifier.ErrorCode = OSTRAK_INVALIDFILTER;
  verifier.ContextName = "filter expression";
  verifier.ColumnResolver = Resolve;
  verifier.Verify(tree, true, true);
  return Owned(tree);
}

// Seconds per row and the rows selected.
double Time(const std::function<bool(const Lap&)>& holds, const std::vector<Lap>& laps, int64_t& selected) {
  selected = 0;
  const auto start = std::chrono::steady_clock::now();
  // All three variants are called through std::function, so each figure includes the same kind of
  // call overhead. Counting the hits also keeps the results in use.
  for (const Lap& lap : laps) selected += holds(lap) ? 1 : 0;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds / static_cast<double>(laps.size());
}

}  // namespace

int main() {
  const std::vector<Lap> laps = MakeLaps();
  auto reader = [](void* row, TOstrakExprToken& column) { ReadLap(row, column); };
  const TOstrakGetColumnValue read = TOstrakGetColumnValue::Of(reader);
  const int32_t march1 = 738946, march31 = 738976;  // 2024-03-01 .. 2024-03-31
  const struct {
    const char* Text;
    std::function<bool(const Lap&)> Hand;
  } filters[] = {
      {"Transponder = 123 AND LapTime < 60000",
       [](const Lap& l) { return l.Transponder == 123 && l.LapTime < 60000; }},
      {"LapDate BETWEEN '2024-03-01' AND '2024-03-31'",
       [=](const Lap& l) { return l.LapDate >= march1 && l.LapDate <= march31; }},
      {"Name LIKE 'Ros%'", [](const Lap& l) { return std::strncmp(l.Name, "Ros", 3) == 0; }},
      {"UPPER(Name) = UPPER('rossi')",
       [](const Lap& l) {
         // As large as Lap::Name, so any terminated name fits with its zero.
         char upper[32];
         size_t i = 0;
         for (; l.Name[i] != 0; ++i) upper[i] = AnsiUpperChar(l.Name[i]);
         upper[i] = 0;
         return std::strcmp(upper, "ROSSI") == 0;
       }},
  };
  std::printf("%-48s %12s %12s %12s %10s %10s\n", "filter (10^6 rows)", "tree ns/row", "rewritten", "C++ ns/row",
              "tree/C++", "rewr./C++");
  for (const auto& f : filters) {
    Owned tree = Filter(f.Text);
    // A second tree with its own owner; the original stays alive because it is timed as well.
    Owned rewritten(RewriteExprTree(tree.get(), 0, false, true, read));
    auto evaluate = [&](TOstrakExprToken* t) {
      // The tree pointer is captured by value because the parameter is gone once evaluate returns.
      return [&, t](const Lap& lap) {
        // The result is left in the root token, so ValueIsTrue must come after this call. The cast
        // only fits the void* row parameter: ReadLap reads the lap as const.
        EvaluateExpression(t, const_cast<Lap*>(&lap), 0, read);
        return ValueIsTrue(*t);
      };
    };
    int64_t a = 0, b = 0, c = 0;
    const double original = Time(evaluate(tree.get()), laps, a);
    const double rewrittenTime = Time(evaluate(rewritten.get()), laps, b);
    const double hand = Time(f.Hand, laps, c);
    std::printf("%-48s %12.1f %12.1f %12.1f %10.1f %10.1f%s\n", f.Text, original * 1e9, rewrittenTime * 1e9, hand * 1e9,
                original / hand, rewrittenTime / hand, (a == b && b == c) ? "" : "  ROWS DIFFER");
  }
  return 0;
}
