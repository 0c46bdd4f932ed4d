// The differential runner of the SQL tests: the same seeded rows in our
// engine (through the cursor) and in the sqlite3 peer (LIKE case-sensitive,
// as ours), and cases that are a pair of texts, ours and sqlite's, whose
// rows must agree.
//
// Rows compare as ordered lists when a case's ORDER BY keys are unique, else
// as multisets; fields compare as text with trailing blanks removed, or as
// numbers within 1e-12 relative when both read as numbers.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/SqlitePeer.h"

namespace ostrak::testing {

// A "?" value of our text: its engine type and value (sqlite's text holds
// the values as literals).
struct DiffParam {
  uint8_t Type;
  FieldValue Value;
};

struct DiffCase {
  std::string Ours;
  std::string Sqlite;
  bool Ordered = false;
  std::vector<DiffParam> Params = {};
  // Our result columns compared (0-based), all when empty.
  std::vector<size_t> Columns = {};
};

// A column of a differential table: our field and sqlite's type name.
struct DiffColumn {
  FieldShape Field;
  const char* SqliteType;
};

class SqlDiffTest : public SqlRunTest {
 public:
  SqlDiffTest();
  // Creates the table in both engines with the rows (values by column).
  void AddTable(const std::string& name, const std::vector<DiffColumn>& columns,
                const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexShape>& secondary = {},
                const std::optional<IndexShape>& primary = std::nullopt);
  // Runs every case in both engines; each disagreement is one failure. The
  // count of cases both engines ran is returned.
  size_t Check(const std::vector<DiffCase>& cases);

 protected:
  // sqlite's rows of a statement, printed as ours are (fields by tab, NULL
  // as \N).
  std::vector<std::string> PeerRows(const std::string& sql);

  ostrak_test::SqlitePeer peer;
  std::mt19937 rng{20241213};

 private:
  std::vector<std::string> OurRows(const DiffCase& c);
};

// sqlite's literal of a value.
std::string SqliteLiteral(const FieldValue& value);

}  // namespace ostrak::testing
