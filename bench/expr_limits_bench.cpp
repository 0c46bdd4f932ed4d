// How long the hostile expression texts of the limit tests take: the parse of
// each (ending in its budget error or a tree) and the evaluation of each text
// that would grow past the text cap (ending in the text-size error). Prints
// seconds and the outcome per text. The tests check the outcome and the
// memory only; the times are watched here.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/core/EngineErrorCodes.h"
#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprAccess.h"
#include "dbengine/expr/ExprEval.h"
#include "dbengine/expr/ExprParser.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprTreeUtil.h"
#include "dbengine/expr/ExprVerifier.h"
#include "dbengine/os/OsLocale.h"
#include "tests/dbengine/expr/HostileExprTexts.h"

namespace {

using namespace ostrak;

struct FreeTree {
  void operator()(TOstrakExprToken* t) const { FreeExprTree(t); }
};
using Owned = std::unique_ptr<TOstrakExprToken, FreeTree>;

// One INTEGER column, Qty, valued 32768 (the row the tests use).
constexpr int32_t kQty = 32768;

bool ResolveQty(TOstrakExprToken& t) {
  if (CompareTextIgnoreCase(t.ColumnName, "Qty") != 0) return false;
  t.FieldNumber = 1;
  t.DataType = dtInteger;
  t.SubType = 0;
  t.SetDataSize(4);
  t.Scale = 0;
  return true;
}

Owned Parse(const std::string& text, uint32_t options) {
  TOstrakExprParser parser(nullptr);
  parser.ErrorCode = OSTRAK_INVALIDFILTER;
  parser.TableName = "laps";
  parser.ContextName = "filter expression";
  parser.SetExpression(text, 1, 1);
  parser.NextToken();
  return Owned(parser.ParseExpression(options));
}

void Evaluate(const std::string& text) {
  Owned tree = Parse(text, 4);
  TOstrakExprVerifier verifier(nullptr);
  verifier.ErrorCode = OSTRAK_INVALIDFILTER;
  verifier.TableName = "laps";
  verifier.ContextName = "filter expression";
  verifier.ColumnResolver = ResolveQty;
  TOstrakExprToken* root = tree.release();
  try {
    verifier.Verify(root, false, true);
  } catch (...) {
    FreeExprTree(root);
    throw;
  }
  tree.reset(root);
  auto reader = [](void*, TOstrakExprToken& column) {
    column.IsNull = false;
    WriteValue(column, kQty);
  };
  EvaluateExpression(tree.get(), nullptr, 0, TOstrakGetColumnValue::Of(reader));
}

// Runs `f`, prints its seconds and its outcome (the engine error or `done`).
void Timed(const std::string& what, size_t bytes, const std::function<void()>& f, const char* done) {
  std::string outcome = done;
  const auto start = std::chrono::steady_clock::now();
  try {
    f();
  } catch (const EOstrakEngineError& e) {
    outcome = e.MessageText;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%-60.60s %9zu bytes %8.3f s  %s\n", what.c_str(), bytes, seconds, outcome.c_str());
}

}  // namespace

int main() {
  std::printf("parse of hostile texts\n");
  for (const exprtest::HostileText& c : exprtest::HostileTexts())
    Timed(c.What, c.Text.size(), [&] { (void)Parse(c.Text, 4 | 8 | 32); }, "parsed");
  std::printf("evaluation of texts growing past the cap (Qty = %d)\n", kQty);
  for (const std::string& text : exprtest::GrowingTexts())
    Timed(text, text.size(), [&] { Evaluate(text); }, "a value");
  return 0;
}
