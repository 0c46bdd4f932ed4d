// The sqlite3 peer of the engine tests. See SqlitePeer.h.
#include "tests/support/SqlitePeer.h"

#include <sqlite3.h>

#include <stdexcept>

namespace ostrak_test {

namespace {

// The text of sqlite3_errmsg belongs to the connection and the next call on it may replace it, so
// it is copied into the message before the throw unwinds through any finalize.
[[noreturn]] void Fail(sqlite3* db, std::string_view what, std::string_view sql) {
  std::string message(what);
  message += " \"";
  message += sql;
  message += "\": ";
  message += db ? sqlite3_errmsg(db) : "out of memory";
  throw std::runtime_error(message);
}

// Owns one prepared statement.
class Statement {
 public:
  // When the prepare fails this constructor throws and the destructor does not run, but sqlite3
  // has then left stmt_ null, so there is nothing to finalize.
  Statement(sqlite3* db, std::string_view sql, const char** tail) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, tail) !=
        SQLITE_OK)
      Fail(db, "cannot prepare", sql);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Steps once: true with a row, false when done; raises on an error.
bool Step(sqlite3* db, sqlite3_stmt* stmt, std::string_view sql) {
  switch (sqlite3_step(stmt)) {
    case SQLITE_ROW: return true;
    case SQLITE_DONE: return false;
    default: Fail(db, "cannot run", sql);
  }
}

}  // namespace

SqlitePeer::SqlitePeer() {
  if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // The message is copied before the close, because the connection owns its text. A failed open
    // can still hand back a connection, and the destructor does not run after a throw here, so it
    // is closed by hand.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw std::runtime_error("cannot open an in-memory sqlite3 database: " + message);
  }
}

SqlitePeer::~SqlitePeer() { sqlite3_close(db_); }

// Each pass prepares the first statement left in sql, steps it to its end and cuts it off at tail.
// For "INSERT INTO t VALUES (2); INSERT INTO t VALUES (1);" the first pass takes 25 bytes and the
// second starts at the blank. When a later statement fails, those already run keep their effect.
void SqlitePeer::Exec(std::string_view sql) {
  while (!sql.empty()) {
    const char* tail = nullptr;
    Statement stmt(db_, sql, &tail);
    const std::string_view text = sql.substr(0, static_cast<size_t>(tail - sql.data()));
    if (text.empty()) break;  // nothing sqlite3 could read further
    // A stretch of blanks or comments prepares to a null statement, which is skipped while its
    // text is still removed below.
    if (stmt.get()) {
      while (Step(db_, stmt.get(), text)) {
      }
    }
    sql.remove_prefix(text.size());
  }
}

std::vector<SqlitePeer::Row> SqlitePeer::Query(std::string_view sql) {
  const char* tail = nullptr;
  Statement stmt(db_, sql, &tail);
  if (!stmt.get()) Fail(db_, "no statement in", sql);
  // Blanks and semicolons may follow the statement. "SELECT 1; SELECT 2" leaves " SELECT 2" and is
  // refused before a row is read.
  if (std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos)
    throw std::runtime_error("more than one statement in \"" + std::string(sql) + "\"");
  std::vector<Row> rows;
  while (Step(db_, stmt.get(), sql)) {
    const int columns = sqlite3_column_count(stmt.get());
    Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      // The text is fetched before its byte count, since sqlite3_column_text may convert the
      // value, and the count must be that of the converted text.
      const auto* text = sqlite3_column_text(stmt.get(), c);
      if (!text) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                     static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c))));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ostrak_test
