// Differential runs against sqlite3: the same rows in both engines, a
// statement of ours against sqlite3's equivalent, results compared as text
// rows (numbers within a tolerance, optionally sorted).
#pragma once

#include <string>
#include <vector>

#include "tests/dbengine/sql/SqlRun.h"
#include "tests/support/SqlitePeer.h"

namespace ostrak::testing {

class SqlDiffTest : public SqlRunTest {
 protected:
  // Creates the table in both engines and appends the rows. sqlite3 gets
  // each value as stored here: DATE days and TIME milliseconds as integers,
  // DECIMAL as currency units (1/10000).
  void FillBoth(const std::string& name, const std::vector<FieldSpec>& fields,
                const std::vector<std::vector<FieldValue>>& rows, const std::vector<IndexSpec>& secondary = {});
  // sqlite3's rows as our text rows (tab-separated, NULL as \N).
  std::vector<std::string> PeerRows(const std::string& sql);
  // Our rows and sqlite3's are equal: cell by cell, numbers within
  // `tolerance` (relative, or absolute below 1), sorted first when the
  // order is not defined. `listCells` compares comma lists as sorted parts.
  void ExpectSame(const std::string& ours, const std::string& theirs, bool sorted = true, double tolerance = 1e-9,
                  bool listCells = false);

  ostrak_test::SqlitePeer peer;
};

// sqlite3 expressions giving our texts of stored DATE and TIME values.
std::string PeerDate(const std::string& days);
std::string PeerTime(const std::string& milliseconds);

}  // namespace ostrak::testing
