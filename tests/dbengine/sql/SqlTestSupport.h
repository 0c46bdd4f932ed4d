// Helpers of the SQL statement tests: the program's statements fixture, a
// parse that gives the dump or the engine error's full text, golden files,
// and small tables with open cursors for the tests that resolve columns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/cursor/Cursor.h"
#include "dbengine/sql/QueryManager.h"
#include "dbengine/sql/SqlParseContext.h"
#include "tests/dbengine/cursor/CursorTables.h"
#include "tests/support/DatabaseFixtures.h"

namespace ostrak::testing {

// One statement of tests/dbengine/sql/fixtures/program_statements.txt.
struct ProgramStatement {
  std::string Name;
  int32_t Line = 1;
  int32_t Column = 1;
  int32_t Parameters = 0;
  std::string Text;  // lines joined and ended with CR LF
};

std::vector<ProgramStatement> LoadProgramStatements();
const ProgramStatement& ProgramStatementNamed(const std::vector<ProgramStatement>& all, const std::string& name);

// The engine error's full message, or "" when `f` raises nothing.
std::string EngineMessageOf(const std::function<void()>& f);

// The dump of a parse, or "error: " and the engine message.
std::string ParseResult(TOstrakSqlParseContext& context, const std::string& text, int32_t line = 1,
                        int32_t column = 1);

// A golden file of tests/dbengine/sql/fixtures/golden/; with KORVEX_UPDATE_GOLDEN
// set the file is written from `actual` first.
std::string Golden(const std::string& name, const std::string& actual);

// A database over a fresh folder with small tables shaped like the program's,
// and query managers whose source tables get cursors on them.
class SqlTablesTest : public DatabaseTest {
 protected:
  // Lap, race, race-lap, driver, category and transponder-link tables, as
  // the program's schema makes them (no rows).
  void MakeProgramTables();
  // A table from the field shapes with the default primary index or `primary`.
  void MakeTable(const std::string& name, const std::vector<FieldShape>& fields,
                 const std::optional<IndexShape>& primary = std::nullopt);
  // Gives every source table of the query (and of its sub-queries and set
  // queries) an open cursor on its table, as preparation does.
  void OpenSourceTables(TOstrakQueryManager& query);
  // Parses and opens the source tables.
  std::unique_ptr<TOstrakQueryManager> Prepared(const std::string& text);
  // The visible result names after VerifyResultColumns, joined with ", ".
  static std::string VisibleNames(const TOstrakQueryManager& query);

  TOstrakSqlParseContext context{db.Db.get()};
};

// For a test that sets the engine's record handlers: clears them, and the
// answer beside them, when it ends.
struct RecordHandlersCleared {
  ~RecordHandlersCleared() {
    TOstrakEngineManager& engine = *GetEngineManager();
    engine.RecordTriggerHandler = nullptr;
    engine.RecordErrorHandler = nullptr;
    engine.AppendEventsSetHandler = nullptr;
  }
};

}  // namespace ostrak::testing
