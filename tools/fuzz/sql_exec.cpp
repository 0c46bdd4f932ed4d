// Fuzz target: SQL text prepared and executed on a three-table fixture in a
// server session that knows only the fixture's database, with a row cap,
// and every result row read back. Every statement runs, data changes and
// table statements too; the fixture's tables are restored after each input
// (a SELECT ... INTO table is removed again), and file names a statement
// gives stay inside the fixture's folder. Engine errors are expected
// results; any other exception, a crash, a leak or a file written beside
// the fixture's folder (a name that climbed out of it) is a finding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/OstrakEngineError.h"
#include "dbengine/expr/ExprToken.h"
#include "dbengine/expr/ExprValueText.h"
#include "dbengine/sql/ResultValues.h"
#include "dbengine/sql/StatementManager.h"
#include "tools/fuzz/SqlFixture.h"

namespace {

using namespace ostrak;

constexpr int32_t kRowCap = 50;

// Every visible field of every result row, printed.
void ReadRows(TOstrakCursor& result) {
  std::vector<uint8_t> record(result.GetRecordSize(), 0);
  result.SetToBegin();
  for (int32_t n = 0; n <= kRowCap && result.GetNextRecord(record.data()) == 0; ++n) {
    for (uint32_t p = 1; p <= result.GetFieldCount(); ++p) {
      const TOstrakFieldDesc& def = result.GetFieldDefByPosition(p);
      if (def.Hidden() != 0) continue;
      TOstrakExprToken token;
      ReadResultFieldValue(result, record.data(), def, token);
      (void)ExprValueToText(token);
    }
  }
}

sqlfuzz::Fixture& TheFixture() {
  static sqlfuzz::Fixture* fixture = new sqlfuzz::Fixture(true);
  return *fixture;
}

int RunText(const uint8_t* data, size_t size) {
  sqlfuzz::Fixture& fixture = TheFixture();
  const std::string text(reinterpret_cast<const char*>(data), size);
  {
    TOstrakStatementManager statement(fixture.Database);
    statement.SetMaxRowCount(kRowCap);
    try {
      statement.Prepare(text, 1, 1);
      TOstrakCursor* result = nullptr;
      std::string plan;
      statement.Execute(result, 0, nullptr, nullptr, 0, nullptr, (size & 1) != 0, plan, false, false, false);
      if (result != nullptr) ReadRows(*result);
    } catch (const EOstrakEngineError&) {
      // The expected answer to a statement that does not prepare or run.
    }
  }
  fixture.Restore();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return RunText(data, size); }
