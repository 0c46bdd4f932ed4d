// Running SQL in tests: small tables filled through the cursor, and a
// statement prepared and executed whose result comes back as text lines
// (fields by tab, NULL as \N, values printed as the tools print them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/sql/StatementManager.h"
#include "dbengine/storage/TableLockManager.h"
#include "tests/dbengine/sql/SqlTestSupport.h"

namespace ostrak::testing {

class SqlRunTest : public SqlTablesTest {
 protected:
  // Creates the table and appends the rows (values by field position; a
  // text for a BLOB field is written as the BLOB's content).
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
  // Runs a statement through Rows; its rows affected.
  uint32_t Exec(const std::string& sql);
  // The query of the last Rows call.
  TOstrakQueryManager& Query() { return *statement->GetQueryManager(); }
  // Asks the next statements for a live result.
  bool requestLive = false;
  // The statement of the last Rows call (kept until the next one).
  std::unique_ptr<TOstrakStatementManager> statement;
};

// While it lives, a scan's yield waits up to ten seconds for a writer that
// waits on the table instead of one polling pause: the writer a test let
// begin gets in at the next yield however loaded the machine is (the yield
// ends as soon as the writer holds the table).
class WriterInAtNextYield {
 public:
  WriterInAtNextYield() : saved_(TOstrakTableLockManager::WriterPauseMs.exchange(10000)) {}
  ~WriterInAtNextYield() { TOstrakTableLockManager::WriterPauseMs = saved_; }
  WriterInAtNextYield(const WriterInAtNextYield&) = delete;
  WriterInAtNextYield& operator=(const WriterInAtNextYield&) = delete;

 private:
  uint32_t saved_;
};

// Executes a prepared statement without parameters; the result cursor (nil
// unless SELECT). `plan` receives the plan when given (the plan is wanted
// then); the flags say which of the statement's handlers are assigned.
TOstrakCursor* ExecutePrepared(TOstrakStatementManager& statement, std::string* plan = nullptr,
                               bool progressAssigned = false, bool logAssigned = false);

// Every record of a result cursor from its start, one line each: the
// visible fields, tab-separated.
std::vector<std::string> ResultLines(TOstrakCursor& result);

// Lines joined by "|", sorted first when asked.
std::string JoinLines(std::vector<std::string> lines, bool sorted);

// A plan as one line: line breaks and runs of blanks become one blank, so
// texts the plan wraps can be searched whole.
std::string FlatPlan(const std::string& plan);

// An expression tree as text ("" for none).
std::string TreeText(const TOstrakExprToken* tree);

// A statement's query progress: every percent reported, and a stop asked
// once `StopWhen` (when set) holds for the reports so far.
struct ProgressLog {
  std::vector<uint16_t> Reported;
  std::function<bool(const std::vector<uint16_t>& reported)> StopWhen;
  // The reference to assign as the statement's QueryProgressHandler.
  TOstrakMethodRef Handler();
};

}  // namespace ostrak::testing
