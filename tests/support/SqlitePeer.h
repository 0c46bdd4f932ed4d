// The sqlite3 peer that engine tests compare their results with: a private
// in-memory database, statements run as text, and result rows read back as
// text. A test builds the same data in both engines and compares the rows.
//
// Invariants: each peer owns one connection, closed with the peer; every
// failure (open, prepare, step) raises std::runtime_error carrying the
// statement and sqlite3's message, so a test never compares against a
// half-run script. Values come back as sqlite3's own text for them
// (sqlite3_column_text); NULL is std::nullopt, never a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace ostrak_test {

class SqlitePeer {
 public:
  using Value = std::optional<std::string>;
  using Row = std::vector<Value>;

  SqlitePeer();
  ~SqlitePeer();
  SqlitePeer(const SqlitePeer&) = delete;
  SqlitePeer& operator=(const SqlitePeer&) = delete;

  // Runs one or more statements separated by ";"; their rows are dropped.
  void Exec(std::string_view sql);
  // Runs one statement and returns every row it yields.
  std::vector<Row> Query(std::string_view sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ostrak_test
