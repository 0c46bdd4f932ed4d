// Running SQL in tests: small tables filled through the cursor, and a
// statement prepared and executed whose result comes back as text lines
// (fields by tab, NULL as \N, values printed as the tools print them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "dbengine/sql/StatementManager.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {

class SqlRunTest : public SqlTablesTest {
 protected:
  // Creates the table and appends the rows (values by field position).
  void Fill(const std::string& name, const std::vector<FieldShape>& fields,
            const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexShape>& secondary = {},
            const std::optional<IndexShape>& primary = std::nullopt);
  // Prepares and executes; the visible result rows, one line each. `plan`
  // receives the plan when given (the plan is wanted then).
  std::vector<std::string> Rows(const std::string& sql, std::string* plan = nullptr, int32_t maxRows = -1);
  // The rows as one sorted text (for results whose order is not fixed).
  std::string Sorted(const std::string& sql);
  // The rows joined by "|" in result order.
  std::string Ordered(const std::string& sql, std::string* plan = nullptr);
  // Asks the next statements for a live result.
  bool requestLive = false;
  // The statement of the last Rows call (kept until the next one).
  std::unique_ptr<TOstrakStatementManager> statement;
};

// A plan as one line: line breaks and runs of blanks become one blank, so
// texts the plan wraps can be searched whole.
std::string FlatPlan(const std::string& plan);

// The visible fields of a cursor's record, tab-separated.
std::string RecordLine(TOstrakCursor& cursor, const uint8_t* record);

}  // namespace ostrak::testing
